// Host-path squaring and multiplication, careful operations, add-in and
// multiplier, carries and reductions, checked against GMP.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "tests/common/fxgp_oracle.h"

using namespace fxgptest;

namespace {

// One modulus per representation and transform kind, at a given size.
std::vector<Modulus> kinds_at(unsigned long n)
{
    return {
        {"ibdwt_real", 5, 2, n, -1, 0, 1, REP_IBDWT},
        {"ibdwt_complex", 5, 2, n, +1, 0, 1, REP_IBDWT},
        {"zp_complex", 1000001, 2, n, +1, 0, 1, REP_ZP},
        {"zp_real", 1000001, 2, n, -1, 0, 0, REP_ZP},
        {"generic_complex", 3, 2, n, +1, 1, 1, REP_GENERIC},
        {"generic_real", 3, 2, n, -1, 1, 0, REP_GENERIC},
    };
}

// Moduli with k = 1 and with c other than +-1 in the irrational-base DWT.
std::vector<Modulus> extra_kinds_at(unsigned long n)
{
    return {
        {"ibdwt_k1_real", 1, 2, n, -1, 0, 1, REP_IBDWT},
        {"ibdwt_k1_complex", 1, 2, n, +1, 0, 1, REP_IBDWT},
        {"ibdwt_k1_cm3", 1, 2, n, -3, 0, 1, REP_IBDWT},
        {"ibdwt_k7_cp5", 7, 2, n, +5, 0, 1, REP_IBDWT},
        {"zp_cp3", 3000001, 2, n, +3, 0, 1, REP_ZP},
        {"b3_generic", 2, 3, (unsigned long)(n / 1.585) + 1, +1, 0, 1, REP_GENERIC},
    };
}

std::string label(const Modulus &m)
{
    return std::string(m.name) + " n=" + std::to_string(m.n);
}

struct Oracle {
    Live L;
    gmp_randstate_t rs;
    mpz_t a, b, want, got;
    Oracle()
    {
        gmp_randinit_default(rs);
        gmp_randseed_ui(rs, 2024);
        mpz_inits(a, b, want, got, nullptr);
    }
    ~Oracle()
    {
        mpz_clears(a, b, want, got, nullptr);
        gmp_randclear(rs);
    }
};

void expect_value(double *x, const mpz_t want, const std::string &what)
{
    mpz_t got;
    mpz_init(got);
    read_back(x, got);
    EXPECT_EQ(mpz_cmp(got, want), 0) << what << ": got " << mpz_text(got) << " want " << mpz_text(want);
    mpz_clear(got);
}

class HostPathSetup : public ::testing::Test {
protected:
    void SetUp() override
    {
        init_giants_once();
        E_CHK = 1;
        MULBYCONST = 0;
        MAXBPD = 37.0;
    }
    void TearDown() override
    {
        E_CHK = 0;
        MULBYCONST = 0;
        MAXBPD = 37.0;
    }
};

// Squares and products of random residues, chained so that the unreduced
// outputs of one operation are the inputs of the next.
void square_and_multiply(const Modulus &m, int rounds)
{
    Oracle o;
    ASSERT_TRUE(live_setup(o.L, m)) << label(m);
    ASSERT_EQ(current_rep(), m.expect) << label(m);
    EXPECT_EQ((int)compl2, m.expect == REP_IBDWT ? (int)(m.c > 0) : m.zc) << label(m);
    double *x = fxgpalloc();
    double *y = fxgpalloc();
    mpz_urandomm(o.a, o.rs, o.L.N);
    mpz_urandomm(o.b, o.rs, o.L.N);
    load(o.a, x);
    load(o.b, y);
    fxgp_clear_maxerr();
    for (int r = 0; r < rounds; r++) {
        fxgpsquare(x);
        mpz_mul(o.a, o.a, o.a);
        mpz_mod(o.a, o.a, o.L.N);
        expect_value(x, o.a, label(m) + " square round " + std::to_string(r));
        EXPECT_EQ(balerr, 0) << label(m);
        fxgpmul(x, y);
        mpz_mul(o.b, o.b, o.a);
        mpz_mod(o.b, o.b, o.L.N);
        expect_value(y, o.b, label(m) + " product round " + std::to_string(r));
        EXPECT_EQ(balerr, 0) << label(m);
    }
    // x is unchanged by the product.
    expect_value(x, o.a, label(m) + " first operand");
    EXPECT_LT(MAXERR, 0.4) << label(m);
    EXPECT_GT(MAXERR, 0.0) << label(m);
    free(x);
    free(y);
    live_done(o.L);
}

TEST_F(HostPathSetup, SquareAndMultiplyMatchGmpInEveryKind)
{
    std::vector<unsigned long> sizes = {1024, 9000, 60000, 300000, 1000003};
    if (sanitized())
        sizes = {1100, 20000};
    for (unsigned long n : sizes)
        for (const Modulus &m : kinds_at(n))
            square_and_multiply(m, n > 100000 ? 1 : 3);
}

TEST_F(HostPathSetup, SquareAndMultiplyMatchGmpForOtherForms)
{
    std::vector<unsigned long> sizes = {1100, 5000, 30000};
    if (sanitized())
        sizes = {1100};
    for (unsigned long n : sizes)
        for (const Modulus &m : extra_kinds_at(n))
            square_and_multiply(m, 3);
}

// With cufftonly the set-up makes only the transform buffers; the host path
// needs no more.
TEST_F(HostPathSetup, HostPathUnderCufftonly)
{
    cufftonly = 1;
    for (unsigned long n : {1100UL, 20000UL})
        for (const Modulus &m : kinds_at(n))
            square_and_multiply(m, 2);
    cufftonly = 0;
}

// 2000 chained squarings of 3 equal 3^(2^2000) mod N.
TEST_F(HostPathSetup, ChainedSquaringsOfThreeMatchPowm)
{
    const int iters = sanitized() ? 200 : 2000;
    std::vector<Modulus> cases = kinds_at(1500);
    for (const Modulus &m : extra_kinds_at(1500))
        cases.push_back(m);
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc();
        itofxgp(3, x);
        E_CHK = 0;
        for (int i = 0; i < iters; i++)
            fxgpsquare(x);
        E_CHK = 1;
        mpz_set_ui(o.b, 1);
        mpz_mul_2exp(o.b, o.b, (unsigned long)iters);
        mpz_set_ui(o.a, 3);
        mpz_powm(o.want, o.a, o.b, o.L.N);
        expect_value(x, o.want, label(m) + " 3^(2^iters)");
        free(x);
        live_done(o.L);
    }
}

// (3^2 - 2) = 7 and (9 - 2)*3 = 21 in every representation; the add-in
// enters before the multiplier, in products too.
TEST_F(HostPathSetup, AddInAndMultiplier)
{
    std::vector<Modulus> cases = kinds_at(1200);
    cases.push_back({"ibdwt_k1_cm3", 1, 2, 1200, -3, 0, 1, REP_IBDWT});
    cases.push_back({"ibdwt_k1_cp1", 1, 2, 1200, +1, 0, 1, REP_IBDWT});
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        EXPECT_EQ(SMALLMULCONST, 1.0);
        EXPECT_EQ(addinvalue, 0.0);
        double *x = fxgpalloc();
        double *y = fxgpalloc();

        itofxgp(3, x);
        fxgpsetaddin(-2);
        fxgpsquare(x);
        mpz_set_ui(o.want, 7);
        expect_value(x, o.want, label(m) + " 3^2 - 2");

        itofxgp(3, x);
        MULBYCONST = 1;
        fxgpsetmulbyconst(3);
        fxgpsquare(x);
        mpz_set_ui(o.want, 21);
        expect_value(x, o.want, label(m) + " (9 - 2)*3");

        itofxgp(3, x);
        itofxgp(4, y);
        fxgpmul(x, y);
        mpz_set_ui(o.want, 30);
        expect_value(y, o.want, label(m) + " (12 - 2)*3");

        // A large residue: (a^2 - 2)*3 mod N.
        mpz_urandomm(o.a, o.rs, o.L.N);
        load(o.a, x);
        fxgpsquare(x);
        mpz_mul(o.want, o.a, o.a);
        mpz_sub_ui(o.want, o.want, 2);
        mpz_mul_ui(o.want, o.want, 3);
        mpz_mod(o.want, o.want, o.L.N);
        expect_value(x, o.want, label(m) + " (a^2 - 2)*3");

        MULBYCONST = 0;
        fxgpsetaddin(0);
        EXPECT_EQ(addinvalue, 0.0);
        itofxgp(3, x);
        fxgpsquare(x);
        mpz_set_ui(o.want, 9);
        expect_value(x, o.want, label(m) + " no add-in");
        free(x);
        free(y);
        live_done(o.L);
    }
}

// The add-in of 8 is placed at bit n + 3, negated for c = +1, and at word 0
// in the rational-base representations.
TEST_F(HostPathSetup, AddInPlacement)
{
    for (long c : {-1L, +1L}) {
        Oracle o;
        Modulus m = {"m", 1, 2, 2000, c, 0, 1, REP_IBDWT};
        ASSERT_TRUE(live_setup(o.L, m));
        fxgpsetaddin(8);
        unsigned long base = word_bit(addinindex);
        unsigned long next = addinindex + 1 < FFTLEN ? word_bit(addinindex + 1) : ~0UL;
        EXPECT_LE(base, 2003UL);
        EXPECT_GT(next, 2003UL);
        EXPECT_EQ(addinvalue, (c < 0 ? 1.0 : -1.0) * std::ldexp(1.0, (int)(2003 - base)));
        live_done(o.L);
    }
    Oracle o;
    Modulus m = {"zp", 1000001, 2, 2000, -1, 0, 1, REP_ZP};
    ASSERT_TRUE(live_setup(o.L, m));
    fxgpsetaddin(8);
    EXPECT_EQ(addinindex, 0);
    EXPECT_EQ(addinvalue, 8.0);
    live_done(o.L);
}

// Careful and plain operations give the same residue, with and without
// add-in and multiplier.
TEST_F(HostPathSetup, CarefulMatchesPlain)
{
    std::vector<Modulus> cases = kinds_at(sanitized() ? 1300 : 20000);
    cases.push_back({"ibdwt_k7_cp5", 7, 2, 3000, +5, 0, 1, REP_IBDWT});
    for (const Modulus &m : cases) {
        for (int variant = 0; variant < 2; variant++) {
            Oracle o;
            ASSERT_TRUE(live_setup(o.L, m)) << label(m);
            if (variant) {
                if (m.expect != REP_IBDWT || m.k == 1 || m.c == 1 || m.c == -1)
                    fxgpsetaddin(-2);
                MULBYCONST = 1;
                fxgpsetmulbyconst(5);
            }
            double *x1 = fxgpalloc(), *x2 = fxgpalloc();
            double *y1 = fxgpalloc(), *y2 = fxgpalloc();
            mpz_urandomm(o.a, o.rs, o.L.N);
            mpz_urandomm(o.b, o.rs, o.L.N);
            load(o.a, x1);
            load(o.a, x2);
            load(o.b, y1);
            load(o.b, y2);
            fxgpsquare(x1);
            fxgpsquare_carefully(x2);
            read_back(x1, o.want);
            expect_value(x2, o.want, label(m) + " careful square, variant " + std::to_string(variant));
            fxgpmul(x1, y1);
            fxgpmul_carefully(x2, y2);
            read_back(y1, o.want);
            expect_value(y2, o.want, label(m) + " careful product, variant " + std::to_string(variant));
            // x is left unchanged by the careful product.
            read_back(x1, o.want);
            expect_value(x2, o.want, label(m) + " careful product operand");
            EXPECT_NE(FXP_RANDOM, nullptr);
            MULBYCONST = 0;
            free(x1);
            free(x2);
            free(y1);
            free(y2);
            live_done(o.L);
            EXPECT_EQ(FXP_RANDOM, nullptr);
        }
    }
}

// Round-off stays well below 0.4 at the chosen lengths, over a sweep of sizes.
TEST_F(HostPathSetup, RoundoffStaysLowAtChosenLengths)
{
    std::vector<unsigned long> sizes = {1024, 1500, 3000, 7000, 15000, 20000, 33000, 70000, 150000, 300000, 1000000};
    if (sanitized())
        sizes = {1024, 3000, 15000};
    for (unsigned long n : sizes) {
        for (const Modulus &m : kinds_at(n)) {
            Oracle o;
            ASSERT_TRUE(live_setup(o.L, m)) << label(m);
            double *x = fxgpalloc(), *y = fxgpalloc();
            mpz_urandomm(o.a, o.rs, o.L.N);
            mpz_urandomm(o.b, o.rs, o.L.N);
            load(o.a, x);
            load(o.b, y);
            fxgp_clear_maxerr();
            for (int i = 0; i < 3; i++) {
                fxgpsquare(x);
                fxgpmul(x, y);
            }
            EXPECT_LT(MAXERR, 0.2) << label(m) << " FFTLEN " << FFTLEN;
            free(x);
            free(y);
            live_done(o.L);
        }
    }
}

// Sizes where the grid re-rounding alone would give 22.3 bits per word (k = 1
// and k = 3 at 20000 bits -> FFTLEN 896, 40000 bits -> 1792): there the
// round-off reached 0.375 to 0.5 and products came out wrong. The length
// choice steps such lengths up; the squares must stay exact with margin.
TEST_F(HostPathSetup, RoundoffAtTwentyTwoBitsPerWord)
{
    const Modulus cases[] = {
        {"k1_real", 1, 2, 20000, -1, 0, 1, REP_IBDWT},   {"k1_complex", 1, 2, 20000, +1, 0, 1, REP_IBDWT},
        {"k3_real", 3, 2, 20000, -1, 0, 1, REP_IBDWT},   {"k3_complex", 3, 2, 20000, +1, 0, 1, REP_IBDWT},
        {"k1_real_40k", 1, 2, 40000, -1, 0, 1, REP_IBDWT}, {"k3_real_300k", 3, 2, 300000, -1, 0, 1, REP_IBDWT},
    };
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m));
        double *x = fxgpalloc();
        mpz_urandomm(o.a, o.rs, o.L.N);
        load(o.a, x);
        fxgp_clear_maxerr();
        for (int i = 0; i < 3; i++) {
            fxgpsquare(x);
            mpz_mul(o.a, o.a, o.a);
            mpz_mod(o.a, o.a, o.L.N);
        }
        EXPECT_LT(MAXERR, 0.3) << label(m) << " FFTLEN " << FFTLEN;
        expect_value(x, o.a, label(m) + " three squares");
        free(x);
        live_done(o.L);
    }
}

// Small k at the densest grid lengths: the estimate of the search taken at the
// re-rounded length counts the bits of k and of |c|. These sizes used to get
// 19.9 to 22.1 bits per word and wrong squares (MAXERR 0.5 or 1.0).
TEST_F(HostPathSetup, DenseIrrationalLengthsWithSmallKStayExact)
{
    const Modulus cases[] = {
        {"k5_11320", 5, 2, 11320, +1, 0, 1, REP_IBDWT},   {"k17_11176", 17, 2, 11176, +1, 0, 1, REP_IBDWT},
        {"k9_22326", 9, 2, 22326, -1, 0, 1, REP_IBDWT},   {"k5_c3_11076", 5, 2, 11076, +3, 0, 1, REP_IBDWT},
        {"k5_44334", 5, 2, 44334, -1, 0, 1, REP_IBDWT},   {"k3_87509", 3, 2, 87509, -1, 0, 1, REP_IBDWT},
        {"k3_171184", 3, 2, 171184, +1, 0, 1, REP_IBDWT}, {"k9_328903", 9, 2, 328903, -1, 0, 1, REP_IBDWT},
        {"k1_c3_1316437", 1, 2, 1316437, +3, 0, 1, REP_IBDWT}, {"k3_2614049", 3, 2, 2614049, -1, 0, 1, REP_IBDWT},
    };
    for (const Modulus &m : cases) {
        if (sanitized() && m.n > 400000)
            continue;
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        ASSERT_EQ(current_rep(), REP_IBDWT) << label(m);
        double *x = fxgpalloc();
        mpz_urandomm(o.a, o.rs, o.L.N);
        load(o.a, x);
        fxgp_clear_maxerr();
        for (int i = 0; i < 3; i++) {
            fxgpsquare(x);
            mpz_mul(o.a, o.a, o.a);
            mpz_mod(o.a, o.a, o.L.N);
        }
        EXPECT_LT(MAXERR, 0.35) << label(m) << " FFTLEN " << FFTLEN;
        expect_value(x, o.a, label(m) + " three squares, FFTLEN " + std::to_string(FFTLEN));
        free(x);
        live_done(o.L);
    }
}

// With MAXBPD raised the lengths get shorter and the round-off grows: above
// 0.4 in the irrational-base DWT; in the rational bases the table rows cap the
// word size near 21 bits, so it grows many times over but stays lower.
TEST_F(HostPathSetup, RoundoffRisesWhenMaxbpdRaised)
{
    for (const Modulus &m : kinds_at(sanitized() ? 20000 : 60000)) {
        double err[2];
        int len[2];
        for (int raised = 0; raised < 2; raised++) {
            Oracle o;
            MAXBPD = raised ? 60.0 : 37.0;
            ASSERT_TRUE(live_setup(o.L, m)) << label(m);
            len[raised] = FFTLEN;
            double *x = fxgpalloc();
            mpz_urandomm(o.a, o.rs, o.L.N);
            load(o.a, x);
            fxgp_clear_maxerr();
            for (int i = 0; i < 3; i++)
                fxgpsquare(x);
            err[raised] = MAXERR;
            free(x);
            live_done(o.L);
        }
        MAXBPD = 37.0;
        EXPECT_LT(len[1], len[0]) << label(m);
        EXPECT_LT(err[0], 0.2) << label(m);
        if (m.expect == REP_IBDWT)
            EXPECT_GT(err[1], 0.4) << label(m) << " FFTLEN " << len[1] << " (normally " << len[0] << ")";
        else
            EXPECT_GT(err[1], 4 * err[0]) << label(m) << " FFTLEN " << len[1] << " (normally " << len[0] << ")";
    }
}

// Carries: words far outside their radix are normalised to the same residue,
// including the wrap of the top carry (with k != 1 and c other than +-1).
TEST_F(HostPathSetup, NormalisationKeepsResidue)
{
    std::vector<Modulus> cases = kinds_at(1500);
    for (const Modulus &m : extra_kinds_at(1500))
        cases.push_back(m);
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc();
        int used = (zp || generic) ? FFTLEN / 2 - 2 : FFTLEN;
        for (int trial = 0; trial < 4; trial++) {
            fxgpzero(x);
            for (int j = 0; j < used; j++) {
                long v = (long)(gmp_urandomb_ui(o.rs, 40)) - (1L << 39);
                x[j] = (double)v;
            }
            if (trial == 1 && !zp && !generic)       // a large top word forces a wrap
                x[FFTLEN - 1] = std::ldexp(1.0, 45);
            if (trial == 2 && !zp && !generic)
                x[FFTLEN - 1] = -std::ldexp(1.0, 45);
            fft_value(x, o.L.N, m.k, o.want);
            double e = fxgprawnormalize(x);
            EXPECT_EQ(e, 0.0);
            int d_limit = zp || generic ? (int)bits : 0;
            for (int j = 0; j < FFTLEN; j++) {
                int d = d_limit ? d_limit : (int)fftbase[j];
                ASSERT_LE(std::fabs(x[j]), std::ldexp(1.0, d - 1)) << label(m) << " word " << j;
            }
            fft_value(x, o.L.N, m.k, o.got);
            EXPECT_EQ(mpz_cmp(o.got, o.want), 0) << label(m) << " trial " << trial;
        }
        // Round-off is measured when asked: a word of 0.25 off an integer.
        fxgpzero(x);
        x[2] = 5.25;
        double e = (zp || generic) ? rnormalize(x, FFTLEN, 1, 1, 1) : inormalize(x, FFTLEN, 1, 1, 1);
        EXPECT_DOUBLE_EQ(e, 0.25);
        e = (zp || generic) ? rnormalize(x, FFTLEN, 0, 1, 1) : inormalize(x, FFTLEN, 0, 1, 1);
        EXPECT_EQ(e, 0.0);
        free(x);
        live_done(o.L);
    }
}

// The zero-padded reduction: unreduced products of two residues reduce to
// the residue mod N; a number with nothing from hwoffset up is unchanged.
TEST_F(HostPathSetup, ZeroPaddedReduction)
{
    const Modulus cases[] = {
        {"zp_small", 1000001, 2, 1100, +1, 0, 1, REP_ZP},
        {"zp_small_real", 524289, 2, 1030, -1, 0, 0, REP_ZP},
        {"zp_k25bits", 33554433, 2, 1024, -1, 0, 1, REP_ZP},
        {"zp_c7", 16777259, 2, 1100, +7, 0, 1, REP_ZP},
        {"zp_cm5", 1048583, 2, 3000, -5, 0, 0, REP_ZP},
        {"zp_mid", 3000001, 2, 25000, +1, 0, 1, REP_ZP},
    };
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        ASSERT_EQ(zp, 1) << label(m);
        double *x = fxgpalloc();
        for (int trial = 0; trial < 6; trial++) {
            mpz_urandomm(o.a, o.rs, o.L.N);
            mpz_urandomm(o.b, o.rs, o.L.N);
            if (trial == 0)
                mpz_sub_ui(o.a, o.L.N, 1), mpz_sub_ui(o.b, o.L.N, 1);
            mpz_mul(o.a, o.a, o.b);
            // The unreduced product, in balanced words of `bits` digits.
            giant g = new_giant_from(o.a);
            unsigned long save_bl = bit_length;
            bit_length = 2 * save_bl + 64;
            gianttofxgp(g, x);
            bit_length = save_bl;
            free(g);
            modred(x);
            mpz_mod(o.want, o.a, o.L.N);
            fft_value(x, o.L.N, 1.0, o.got);
            EXPECT_EQ(mpz_cmp(o.got, o.want), 0) << label(m) << " trial " << trial;
            for (int j = (int)hwoffset + 8; j < FFTLEN; j++)
                ASSERT_EQ(x[j], 0.0) << label(m) << " word " << j;
        }
        mpz_urandomm(o.a, o.rs, o.L.N);
        mpz_tdiv_r_2exp(o.a, o.a, hwoffset * bits - 2 * bits);
        load(o.a, x);
        std::vector<double> before(x, x + FFTLEN);
        modred(x);
        for (int j = 0; j < FFTLEN; j++)
            ASSERT_EQ(x[j], before[j]) << label(m) << " word " << j;
        free(x);
        live_done(o.L);
    }
}

TEST_F(HostPathSetup, ZeroTest)
{
    for (const Modulus &m : kinds_at(1300)) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc();
        fxgpzero(x);
        EXPECT_EQ(fxgpiszero(x), 1) << label(m);
        itofxgp(1, x);
        EXPECT_EQ(fxgpiszero(x), 0) << label(m);
        // N itself is zero mod N (read through the giant reduction).
        load(o.L.N, x);
        if (generic) {
            EXPECT_EQ(fxgpiszero(x), 1) << label(m);
        }
        // x - x after a square is zero.
        mpz_urandomm(o.a, o.rs, o.L.N);
        load(o.a, x);
        double *y = fxgpalloc();
        fxgpcopy(x, y);
        fxgpsub(x, y);
        EXPECT_EQ(fxgpiszero(y), 1) << label(m);
        free(y);
        free(x);
        live_done(o.L);
    }
    // k = 1, c = +1: the two words 1 and 2^n hold N; eleven non-zero words
    // answer 0 at once.
    Oracle o;
    Modulus m = {"m", 1, 2, 2000, +1, 0, 1, REP_IBDWT};
    ASSERT_TRUE(live_setup(o.L, m));
    double *x = fxgpalloc();
    fxgpzero(x);
    x[0] = 1.0;
    x[FFTLEN - 1] = std::ldexp(1.0, (int)(2000 - word_bit(FFTLEN - 1)));
    EXPECT_EQ(fxgpiszero(x), 1);
    x[5] = 1.0;
    EXPECT_EQ(fxgpiszero(x), 0);
    fxgpzero(x);
    for (int j = 0; j < 11; j++)
        x[j * 3] = 1.0;
    EXPECT_EQ(fxgpiszero(x), 0);
    free(x);
    live_done(o.L);
}

TEST_F(HostPathSetup, WordByWordOperations)
{
    for (const Modulus &m : kinds_at(1400)) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc(), *y = fxgpalloc(), *z = fxgpalloc();
        mpz_urandomm(o.a, o.rs, o.L.N);
        mpz_urandomm(o.b, o.rs, o.L.N);
        // An add-in must not enter the word operations.
        fxgpsetaddin(7);
        load(o.a, x);
        load(o.b, y);
        fxgpadd3(x, y, z);
        mpz_add(o.want, o.a, o.b);
        mpz_mod(o.want, o.want, o.L.N);
        expect_value(z, o.want, label(m) + " add3");
        fxgpsub3(x, y, z);
        mpz_sub(o.want, o.a, o.b);
        mpz_mod(o.want, o.want, o.L.N);
        expect_value(z, o.want, label(m) + " sub3");
        fxgpadd(x, x);
        mpz_mul_2exp(o.want, o.a, 1);
        mpz_mod(o.want, o.want, o.L.N);
        expect_value(x, o.want, label(m) + " add(x, x)");
        fxgpsub(y, x);
        mpz_sub(o.want, o.want, o.b);
        mpz_mod(o.want, o.want, o.L.N);
        expect_value(x, o.want, label(m) + " sub");
        fxgpcopy(x, z);
        expect_value(z, o.want, label(m) + " copy");
        fxgpsubquick(y, z);
        mpz_sub(o.want, o.want, o.b);
        mpz_mod(o.want, o.want, o.L.N);
        fft_value(z, o.L.N, m.k, o.got);
        EXPECT_EQ(mpz_cmp(o.got, o.want), 0) << label(m) << " subquick";
        free(x);
        free(y);
        free(z);
        live_done(o.L);
    }
}

TEST_F(HostPathSetup, RandomResidue)
{
    for (const Modulus &m : kinds_at(1300)) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc();
        fxgp_random_number(x);
        read_back(x, o.a);
        EXPECT_LT(mpz_cmp(o.a, o.L.N), 0);
        EXPECT_GT(mpz_sizeinbase(o.a, 2), mpz_sizeinbase(o.L.N, 2) - 40) << label(m);
        fft_value(x, o.L.N, m.k, o.got);
        EXPECT_EQ(mpz_cmp(o.got, o.a), 0);
        free(x);
        live_done(o.L);
    }
}

// balerr is set by error-checked host products and kept without E_CHK.
TEST_F(HostPathSetup, BalanceFlag)
{
    Oracle o;
    Modulus m = {"m", 3, 2, 1500, -1, 0, 1, REP_IBDWT};
    ASSERT_TRUE(live_setup(o.L, m));
    double *x = fxgpalloc();
    itofxgp(3, x);
    balerr = 1;
    fxgpsquare(x);
    EXPECT_EQ(balerr, 0);
    balerr = 1;
    E_CHK = 0;
    fxgpsquare(x);
    EXPECT_EQ(balerr, 1);
    E_CHK = 1;
    free(x);
    live_done(o.L);
}

} // namespace

namespace {

// v*2^p as an add-in (k = 1), negative v included.
TEST_F(HostPathSetup, AddInAtPowerOfTwo)
{
    for (long c : {-1L, +1L}) {
        for (int64_t v : {int64_t(3), int64_t(-3), int64_t(12), int64_t(-40)}) {
            Oracle o;
            Modulus m = {"m", 1, 2, 3000, c, 0, 1, REP_IBDWT};
            ASSERT_TRUE(live_setup(o.L, m));
            double *x = fxgpalloc();
            mpz_urandomm(o.a, o.rs, o.L.N);
            load(o.a, x);
            fxgpsetaddinatpowerofb(v, 1234);
            fxgpsquare(x);
            mpz_mul(o.want, o.a, o.a);
            mpz_set_si(o.b, (long)v);
            mpz_mul_2exp(o.b, o.b, 1234);
            mpz_add(o.want, o.want, o.b);
            mpz_mod(o.want, o.want, o.L.N);
            expect_value(x, o.want, "c=" + std::to_string(c) + " v=" + std::to_string(v));
            free(x);
            live_done(o.L);
        }
    }
}

// noadd and nomul of the cores suppress the add-in and the multiplier.
TEST_F(HostPathSetup, CoreFlagsSuppressAddInAndMultiplier)
{
    for (const Modulus &m : kinds_at(1300)) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc(), *y = fxgpalloc();
        fxgpsetaddin(5);
        MULBYCONST = 1;
        fxgpsetmulbyconst(7);
        const int flags[][2] = {{0, 0}, {1, 0}, {0, 1}, {1, 1}};
        for (const auto &f : flags) {
            itofxgp(3, x);
            itofxgp(4, y);
            lucas_square(x, FFTLEN, 1, f[0], f[1]);
            lucas_mul(x, y, FFTLEN, 1, f[0], f[1]);
            if (generic) {
                // The cores leave the reduction to their callers.
                generic_modred(y);
            }
            long sq = (9 + (f[0] ? 0 : 5)) * (f[1] ? 1 : 7);
            long pr = (sq * 4 + (f[0] ? 0 : 5)) * (f[1] ? 1 : 7);
            mpz_set_si(o.want, pr);
            expect_value(y, o.want, label(m) + " noadd=" + std::to_string(f[0]) + " nomul=" + std::to_string(f[1]));
        }
        MULBYCONST = 0;
        free(x);
        free(y);
        live_done(o.L);
    }
}

// The phase timers are started and ended in pairs (none left running).
TEST_F(HostPathSetup, PhaseTimersBalanced)
{
    for (const Modulus &m : kinds_at(1300)) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << label(m);
        double *x = fxgpalloc(), *y = fxgpalloc();
        itofxgp(3, x);
        itofxgp(5, y);
        fxgpclear_timers();
        tdebug = 1;
        fxgpsquare(x);
        fxgpmul(x, y);
        fxgpsquare_carefully(x);
        tdebug = 0;
        for (int i = 2; i <= 6; i++) {
            EXPECT_EQ(fxgptimers[10 + i], 0.0) << label(m) << " timer " << i;
            EXPECT_GE(fxgptimers[i], 0.0) << label(m) << " timer " << i;
            EXPECT_LT(fxgptimers[i], 1e6) << label(m) << " timer " << i;
        }
        fxgpclear_timers();
        free(x);
        free(y);
        live_done(o.L);
    }
}

// E_CHK = 0: no round-off is measured and MAXERR keeps its value.
TEST_F(HostPathSetup, NoErrorCheckKeepsMaxerr)
{
    Oracle o;
    Modulus m = {"m", 5, 2, 3000, +1, 0, 1, REP_IBDWT};
    ASSERT_TRUE(live_setup(o.L, m));
    double *x = fxgpalloc();
    mpz_urandomm(o.a, o.rs, o.L.N);
    load(o.a, x);
    MAXERR = 0.123;
    E_CHK = 0;
    fxgpsquare(x);
    EXPECT_EQ(MAXERR, 0.123);
    EXPECT_EQ(lucas_square(x, FFTLEN, 0, 0, 0), 0.0);
    E_CHK = 1;
    free(x);
    live_done(o.L);
}

} // namespace

namespace {

// A carry of 1 out of the top word enters word 0 as -cg: added for cg = -1,
// subtracted for cg = +1, times 3 for cg = -3; with k != 1 also wrapfactor at
// word wrapindex.
TEST_F(HostPathSetup, TopCarryWrap)
{
    const Modulus cases[] = {
        {"zp_real", 1000001, 2, 1500, -1, 0, 0, REP_ZP},   {"zp_complex", 1000001, 2, 1500, +1, 0, 1, REP_ZP},
        {"gen_real", 3, 2, 1500, -1, 1, 0, REP_GENERIC},   {"gen_complex", 3, 2, 1500, +1, 1, 1, REP_GENERIC},
        {"k1_cm3", 1, 2, 1500, -3, 0, 1, REP_IBDWT},       {"k1_cp1", 1, 2, 1500, +1, 0, 1, REP_IBDWT},
        {"k5_cm1", 5, 2, 1500, -1, 0, 1, REP_IBDWT},
    };
    for (const Modulus &m : cases) {
        Oracle o;
        ASSERT_TRUE(live_setup(o.L, m)) << m.name;
        double *x = fxgpalloc();
        fxgpzero(x);
        x[FFTLEN - 1] = (zp || generic) ? limit_high : fxgp_radix(FFTLEN - 1);
        fft_value(x, o.L.N, m.k, o.want);
        fxgprawnormalize(x);
        if (!zp && !generic && wrapindex != 0) {
            // k != 1: -cg at word 0 and wrapfactor at word wrapindex (near the
            // top), each rippled into balanced words.
            fft_value(x, o.L.N, m.k, o.got);
            EXPECT_EQ(mpz_cmp(o.got, o.want), 0) << m.name;
            EXPECT_EQ(x[0], (double)(-cg)) << m.name;
            for (int j = 0; j < FFTLEN; j++)
                ASSERT_LE(std::fabs(x[j]), fxgp_hlimit(j)) << m.name << " word " << j;
        } else {
            EXPECT_EQ(x[FFTLEN - 1], 0.0) << m.name;
            EXPECT_EQ(x[0], (double)(-cg)) << m.name;
            for (int j = 1; j + 1 < FFTLEN; j++)
                ASSERT_EQ(x[j], 0.0) << m.name << " word " << j;
        }
        free(x);
        live_done(o.L);
    }
}

} // namespace
