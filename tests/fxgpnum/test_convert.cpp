// Conversions between giants and FFT numbers, checked against GMP.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "tests/common/fxgp_oracle.h"

using namespace fxgptest;

namespace {

// Converts numbers to FFT words and back and compares the results with GMP arithmetic, for moduli
// k*b^n+c in three representations. The parameterised tests run over this table, whose last column
// is the representation that live_setup has to end up with; the remaining tests pick their own
// moduli. FFTLEN, word_bit and the representation flags are globals describing the current
// modulus, so each test calls live_setup before it allocates or converts anything and finishes
// with live_done.
const Modulus kConvertCases[] = {
    {"k1_cm1", 1, 2, 1279, -1, 0, 1, REP_IBDWT},
    {"k1_cp1", 1, 2, 1300, +1, 0, 1, REP_IBDWT},
    {"k1_cp3", 1, 2, 1500, +3, 0, 1, REP_IBDWT},
    {"k1_cm5", 1, 2, 1500, -5, 0, 1, REP_IBDWT},
    {"k3_cm1", 3, 2, 1200, -1, 0, 1, REP_IBDWT},
    {"k5_cp1", 5, 2, 1200, +1, 0, 1, REP_IBDWT},
    {"k7_cm5", 7, 2, 1400, -5, 0, 1, REP_IBDWT},
    {"k5_cp7", 5, 2, 1400, +7, 0, 1, REP_IBDWT},
    {"k262143_cm1", 262143, 2, 3000, -1, 0, 1, REP_IBDWT},
    {"k1000001_cp1_zp", 1000001, 2, 1300, +1, 0, 1, REP_ZP},
    {"k1000001_cm1_zp", 1000001, 2, 1300, -1, 0, 0, REP_ZP},
    {"k1000003_cp5_zp", 1000003, 2, 5000, +5, 0, 1, REP_ZP},
    {"k1000003_cm3_zp_real", 1000003, 2, 5000, -3, 0, 0, REP_ZP},
    {"k1_cm1_generic", 1, 2, 1500, -1, 1, 1, REP_GENERIC},
    {"k3_cp1_generic_real", 3, 2, 1500, +1, 1, 0, REP_GENERIC},
    {"b3_generic", 2, 3, 700, +1, 0, 1, REP_GENERIC},
    {"b3_generic_real", 2, 3, 700, -1, 0, 0, REP_GENERIC},
    {"k1_cp1_big", 1, 2, 40000, +1, 0, 1, REP_IBDWT},
    {"k9_cm7_big", 9, 2, 40000, -7, 0, 1, REP_IBDWT},
    {"zp_big", 3000001, 2, 40000, -1, 0, 1, REP_ZP},
    {"generic_big", 5, 2, 40000, +3, 1, 0, REP_GENERIC},
};

class ConvertTest : public ::testing::TestWithParam<Modulus> {};

// Values to convert: 0, 1, 2, N-1, N-2, random residues, and values whose
// words sit on the balance bound.
std::vector<std::string> values_for(const mpz_t N, gmp_randstate_t rs)
{
    std::vector<std::string> v;
    mpz_t t;
    mpz_init(t);
    v.push_back("0");
    v.push_back("1");
    v.push_back("2");
    mpz_sub_ui(t, N, 1);
    v.push_back(hex_of(t));
    mpz_sub_ui(t, N, 2);
    v.push_back(hex_of(t));
    // Half of N, rounded down. For 2^1279-1 this is 2^1278-1, an unbroken run of one bits, so
    // balancing the lowest word starts a carry that runs through the words above it.
    mpz_tdiv_q_2exp(t, N, 1);
    v.push_back(hex_of(t));
    for (int i = 0; i < 6; i++) {
        mpz_urandomm(t, rs, N);
        v.push_back(hex_of(t));
    }
    // Every word at 2^(d-1): each one overflows into the next.
    mpz_set_ui(t, 0);
    // Sets the top bit of each word: with word offsets 0, 20 and 39 these are bits 19 and 38. The
    // loop stops before a word that reaches the top bits of N, which keeps the value below N, so
    // the reduction afterwards does not disturb the pattern.
    for (int j = 0; j + 1 < FFTLEN; j++) {
        unsigned long d = word_bit(j + 1) - word_bit(j);
        if (word_bit(j + 1) >= mpz_sizeinbase(N, 2) - 1)
            break;
        mpz_setbit(t, word_bit(j) + d - 1);
    }
    mpz_mod(t, t, N);
    v.push_back(hex_of(t));
    mpz_clear(t);
    return v;
}

// Checks each value in three stages: the size of its words, the number those words stand for, and
// the result of reading them back.
TEST_P(ConvertTest, RoundTripAndBalance)
{
    const Modulus &m = GetParam();
    Live L;
    ASSERT_TRUE(live_setup(L, m)) << m.name;
    EXPECT_EQ(current_rep(), m.expect) << m.name;

    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    // A fixed seed gives the same residues on every run, so a failure can be repeated.
    gmp_randseed_ui(rs, 12345);
    double *x = fxgpalloc();
    mpz_t v, back, val;
    mpz_inits(v, back, val, nullptr);
    for (const std::string &s : values_for(L.N, rs)) {
        mpz_set_str(v, s.c_str(), 16);
        load(v, x);
        // Balanced words (the top word keeps its plain digits).
        int d_limit = zp || generic ? (int)bits : 0;
        for (int j = 0; j + 1 < FFTLEN; j++) {
            // A zero d_limit means that word widths may differ, so the width comes from
            // neighbouring offsets; otherwise every word has the same width. A 19-bit word must
            // lie within plus or minus 2^18 = 262144.
            int d = d_limit ? d_limit : (int)(word_bit(j + 1) - word_bit(j));
            ASSERT_LE(std::fabs(x[j]), std::ldexp(1.0, d - 1)) << m.name << " word " << j;
            ASSERT_EQ(x[j], std::floor(x[j]));
        }
        // The words are evaluated before read_back is used, so that errors in the two conversions
        // which cancel each other in a round trip still show up.
        fft_value(x, L.N, m.k, val);
        EXPECT_EQ(mpz_cmp(val, v), 0) << m.name << " oracle value of " << mpz_text(v);
        read_back(x, back);
        EXPECT_EQ(mpz_cmp(back, v), 0) << m.name << " round trip of " << mpz_text(v) << " gave "
                                       << mpz_text(back);
    }
    // Zero converts to all-zero words.
    mpz_set_ui(v, 0);
    // x still holds the last value from the loop, so this passes only if load overwrites every
    // word, the top one included.
    load(v, x);
    for (int j = 0; j < FFTLEN; j++)
        ASSERT_EQ(x[j], 0.0);
    mpz_clears(v, back, val, nullptr);
    gmp_randclear(rs);
    free(x);
    live_done(L);
}

TEST_P(ConvertTest, SmallIntegers)
{
    const Modulus &m = GetParam();
    Live L;
    ASSERT_TRUE(live_setup(L, m)) << m.name;
    double *x = fxgpalloc();
    mpz_t back, want;
    mpz_inits(back, want, nullptr);
    const int ints[] = {0, 1, 2, 3, 5, 8, 12, 65537, -1, -3};
    // A pending add-in survives itofxgp.
    fxgpsetaddin(5);
    // Captured once the add-in is set and compared only after all ten conversions, so neither
    // itofxgp nor read_back may leave these globals changed.
    int ai = addinindex;
    double av = addinvalue;
    for (int i : ints) {
        itofxgp(i, x);
        read_back(x, back);
        mpz_set_si(want, i);
        // mpz_mod never returns a negative result, so -3 is expected back as N-3.
        mpz_mod(want, want, L.N);
        EXPECT_EQ(mpz_cmp(back, want), 0) << m.name << " itofxgp(" << i << ")";
    }
    EXPECT_EQ(addinindex, ai);
    EXPECT_EQ(addinvalue, av);
    mpz_clears(back, want, nullptr);
    free(x);
    live_done(L);
}

// The name column becomes the suffix of the test name, so each entry must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Moduli, ConvertTest, ::testing::ValuesIn(kConvertCases),
                         [](const ::testing::TestParamInfo<Modulus> &p) { return std::string(p.param.name); });

// With k = 1 and c = -1 the value 3 is placed as 3*2^n in the top word.
TEST(Convert, ThreeSitsInTopWordForMersenne)
{
    Live L;
    Modulus m = {"m", 1, 2, 2203, -1, 0, 1, REP_IBDWT};
    ASSERT_TRUE(live_setup(L, m));
    double *x = fxgpalloc();
    // Modulo 2^2203-1 the power 2^2203 equals 1, so 3*2^2203 and 3 are the same residue, and
    // read_back must return 3.
    itofxgp(3, x);
    for (int j = 0; j + 1 < FFTLEN; j++)
        EXPECT_EQ(x[j], 0.0);
    EXPECT_NE(x[FFTLEN - 1], 0.0);
    mpz_t back;
    mpz_init(back);
    read_back(x, back);
    EXPECT_EQ(mpz_cmp_ui(back, 3), 0);
    mpz_clear(back);
    free(x);
    live_done(L);
}

// Unreduced read-back: the value times k, not reduced, and negative values.
TEST(Convert, NoModuloKeepsSignAndMultipliesByK)
{
    Live L;
    Modulus m = {"m", 7, 2, 1500, -1, 0, 1, REP_IBDWT};
    ASSERT_TRUE(live_setup(L, m));
    double *x = fxgpalloc();
    fxgpzero(x);
    // The words stand for 2*2^w - 5 with w = word_bit(3), mixing signs between words; the expected
    // result is 7 times that, built separately in want.
    x[0] = -5.0;
    x[3] = 2.0;
    giant g = newgiant(FFTLEN * 8 + 16);
    fxgptogiantnomodulo(x, g);
    mpz_t got, want;
    mpz_inits(got, want, nullptr);
    to_mpz(g, got);
    mpz_set_ui(want, 2);
    mpz_mul_2exp(want, want, word_bit(3));
    mpz_sub_ui(want, want, 5);
    mpz_mul_ui(want, want, 7);
    EXPECT_EQ(mpz_cmp(got, want), 0);

    fxgpzero(x);
    // The only non-zero word is negative, so the total is -7*2^word_bit(1) and must come back
    // below zero rather than as a residue between 0 and N.
    x[1] = -1.0;
    fxgptogiantnomodulo(x, g);
    to_mpz(g, got);
    mpz_set_si(want, -7);
    mpz_mul_2exp(want, want, word_bit(1));
    EXPECT_EQ(mpz_cmp(got, want), 0);
    // -1 exactly, with k = 7.
    fxgpzero(x);
    x[0] = -1.0;
    fxgptogiantnomodulo(x, g);
    // The minus is carried by the sign field while digits[0] holds the magnitude, so -1 times 7
    // appears as sign -1 and digit 7.
    EXPECT_EQ(g->sign, -1);
    EXPECT_EQ(g->digits[0], 7);
    mpz_clears(got, want, nullptr);
    free(g);
    free(x);
    live_done(L);
}

// In the generic representation a number with non-zero upper words is read
// in full, never beyond FFTLEN.
TEST(Convert, GenericReadsFullLength)
{
    Live L;
    Modulus m = {"m", 1, 2, 1500, -1, 1, 1, REP_GENERIC};
    ASSERT_TRUE(live_setup(L, m));
    double *x = fxgpalloc();
    for (int j = 0; j < FFTLEN; j++)
        x[j] = 3.0;
    giant g = newgiant(FFTLEN * 8 + 16);
    fxgptogiantnomodulo(x, g);
    mpz_t got, want, t;
    mpz_inits(got, want, t, nullptr);
    to_mpz(g, got);
    // mpz_inits leaves want at 0, so this sums 3*2^word_bit(j) over all FFTLEN words. With k = 1
    // there is no further factor, and skipping any word would make got too small.
    for (int j = 0; j < FFTLEN; j++) {
        mpz_set_ui(t, 3);
        mpz_mul_2exp(t, t, word_bit(j));
        mpz_add(want, want, t);
    }
    EXPECT_EQ(mpz_cmp(got, want), 0);
    mpz_clears(got, want, t, nullptr);
    free(g);
    free(x);
    live_done(L);
}

} // namespace

namespace {

// A word whose bits are exactly 2^(d-1) becomes -2^(d-1) and carries 1 into
// the next word; in the zero-padded representation a value of nearly N bits
// fills the lower half and leaves the upper words 0.
TEST(Convert, BoundaryWordAndZeroPaddedHalf)
{
    const Modulus cases[] = {
        {"ibdwt", 1, 2, 3000, -1, 0, 1, REP_IBDWT},
        {"zp", 1000001, 2, 3000, +1, 0, 1, REP_ZP},
        {"generic", 1, 2, 3000, -1, 1, 0, REP_GENERIC},
    };
    for (const Modulus &m : cases) {
        Live L;
        ASSERT_TRUE(live_setup(L, m)) << m.name;
        double *x = fxgpalloc();
        unsigned long d0 = word_bit(1);
        mpz_t v;
        mpz_init(v);
        // If the first word has 20 bits, v is 2^19, which becomes -524288 in x[0] and 1 in x[1],
        // since 2^20 - 2^19 = 2^19.
        mpz_setbit(v, d0 - 1);
        load(v, x);
        EXPECT_EQ(x[0], -std::ldexp(1.0, (int)d0 - 1)) << m.name;
        EXPECT_EQ(x[1], 1.0) << m.name;
        for (int j = 2; j < FFTLEN; j++)
            ASSERT_EQ(x[j], 0.0) << m.name << " word " << j;
        if (zp) {
            mpz_sub_ui(v, L.N, 1);
            load(v, x);
            // Word FFTLEN/2 is left out of the check, which leaves room for a carry out of the
            // lower half; everything above it must be 0.
            for (int j = FFTLEN / 2 + 1; j < FFTLEN; j++)
                ASSERT_EQ(x[j], 0.0) << m.name << " word " << j;
        }
        mpz_clear(v);
        free(x);
        live_done(L);
    }
}

} // namespace
