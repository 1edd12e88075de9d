// Set-up and release of the FFT library: refusal, representation choice,
// tables, constants against GMP, counters, description, debug lines.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <malloc.h>

#include <gmp.h>

#include "gpu/gpu.h"
#include "fxgpnum/fxgpnum.h"

namespace {

// Drives the library through set-up, inspection and release, and checks the global state it leaves
// after each step. Numbers are built in GMP and handed over as giants, a set-up fills the global
// tables, constants and counters, and the tests compare these with values computed independently
// or read back from the device. The library's printed lines are collected in one shared string,
// where an empty string after fxgpdone means the release found its allocations balanced. Since
// nearly everything is global, the fixture rewrites the settings around each test, and a giant
// must outlive the set-up made from it.
std::string captured;
// Has the plain function-pointer form that fxgpsetoutputs takes, which is why the text goes to a
// global string instead of a captured variable.
int capture(const char *text)
{
    captured += text;
    return 0;
}

// N = k*b^n + c as a giant (released with free()).
giant make_kbnc(unsigned long k, unsigned long b, unsigned long n, long c)
{
    mpz_t z;
    mpz_init(z);
    // The power comes first, then k, then c, so c is not scaled. GMP's _ui calls take unsigned
    // operands, so a negative c is negated and subtracted.
    mpz_ui_pow_ui(z, b, n);
    mpz_mul_ui(z, z, k);
    if (c >= 0)
        mpz_add_ui(z, z, (unsigned long)c);
    else
        mpz_sub_ui(z, z, (unsigned long)-c);
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16) + 8);
    mpztog(z, g);
    mpz_clear(z);
    return g;
}

// A random odd number of exactly nbits bits.
giant make_general(unsigned long nbits, unsigned long seed)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, seed);
    mpz_t z;
    mpz_init(z);
    // The draw lies below 2^(nbits-1). Setting bit nbits-1 therefore fixes the length at exactly
    // nbits, and setting bit 0 makes the number odd. The same seed gives the same number on each
    // run.
    mpz_urandomb(z, st, nbits - 1);
    mpz_setbit(z, nbits - 1);
    mpz_setbit(z, 0);
    giant g = newgiant((int)(nbits / 16) + 8);
    mpztog(z, g);
    mpz_clear(z);
    gmp_randclear(st);
    return g;
}

// Value of FFT words with bit positions j*bits (rational bases).
void words_value(const double *x, int len, uint64_t wbits, mpz_t out)
{
    mpz_set_ui(out, 0);
    mpz_t t;
    mpz_init(t);
    // Horner's scheme from the top word down. Words may be negative, since they are added as
    // signed integers: with 17 bits per word, the words {-3, 2} stand for 2 * 131072 - 3 = 262141.
    for (int j = len - 1; j >= 0; j--) {
        mpz_mul_2exp(out, out, wbits);
        mpz_set_d(t, x[j]);
        mpz_add(out, out, t);
    }
    mpz_clear(t);
}

// Gives each test the same starting globals. SetUp writes the defaults, and TearDown runs it again
// so that a changed setting does not leak into the tests that follow.
struct SetupLifecycle : ::testing::Test {
    void SetUp() override
    {
        captured.clear();
        fxgpsetoutputs(capture, capture);
        generic = 0;
        cufftonly = 0;
        zcomplex = 1;
        debug = 0;
        tdebug = 0;
        verbose = 0;
        MAXBPD = 37.0;
        FFTINC = 0;
        s_FFTLEN = 0;
        g_fftlen = 0;
        MAXMULCONST = 1.0;
    }
    void TearDown() override
    {
        // Comes first because a failed ASSERT leaves a test early with its set-up still live.
        // Without a live set-up the call changes nothing.
        fxgpdone();
        fxgpsetoutputs(nullptr, nullptr);
        printfunction = nullptr;
        SetUp();
        captured.clear();
    }
};

TEST_F(SetupLifecycle, RefusesBelow1024BitsAndSetsUpAt1024)
{
    giant small = make_kbnc(1, 2, 1022, 1);   // 1023 bits
    ASSERT_EQ(bitlen(small), 1023);
    // A refusal returns 1 and must leave nothing behind: no set-up flag, no counted allocation and
    // no table.
    EXPECT_EQ(fxgpsetup(1.0, 2, 1022, 1, small), 1);
    EXPECT_EQ(setup, 0);
    EXPECT_EQ(nb_malloc, 0);
    EXPECT_EQ(nb_cudamalloc, 0);
    EXPECT_EQ(fftbase, nullptr);

    generic = 1;   // a caller's preset survives a refusal
    EXPECT_EQ(fxgpsetup_general_mod_giant(small), 1);
    EXPECT_EQ(generic, 1);
    fxgpdone();    // nothing live: changes nothing
    EXPECT_EQ(generic, 1);
    generic = 0;

    giant big = make_kbnc(1, 2, 1023, 1);     // 1024 bits
    ASSERT_EQ(bitlen(big), 1024);
    EXPECT_EQ(fxgpsetup(1.0, 2, 1023, 1, big), 0);
    EXPECT_EQ(setup, 1);
    EXPECT_GE(FFTLEN, 512);
    // The library keeps the caller's pointer, not a copy, so N may be freed only after fxgpdone.
    EXPECT_EQ(gmodulus, big);
    EXPECT_EQ(bit_length, 1024u);
    fxgpdone();
    free(small);
    free(big);
}

TEST_F(SetupLifecycle, RepresentationRules)
{
    // The rows sit on both sides of each boundary. 262143 = 2^18 - 1 still takes the irrational
    // base, while 262144 needs 19 bits and goes to zero padding. A base other than 2, or k times
    // the multiplier above 5e9 (3 * 2e9 = 6e9), leads to generic reduction. With an irrational
    // base the sign of c picks the real or complex transform; with a rational base zcomplex does.
    struct {
        const char *what;
        double k;
        unsigned long b, n;
        long c;
        int preset_generic;   // 1: fxgpsetup_general_mod_giant
        double maxmul;
        int zc;
        int want_zp, want_generic, want_compl2;
        const char *text;
    } cases[] = {
        {"k of 18 bits", 262143, 2, 2000, -1, 0, 1, 1, 0, 0, 0, "Using real irrational base DWT, FFT length = "},
        {"k of 18 bits, c > 0", 262143, 2, 2000, 1, 0, 1, 1, 0, 0, 1, "Using complex irrational base DWT, FFT length = "},
        {"k of 19 bits", 262144, 2, 2000, -1, 0, 1, 1, 1, 0, 1, "Using complex zero-padded rational base DWT, FFT length = "},
        {"k of 19 bits, real", 262145, 2, 2000, 1, 0, 1, 0, 1, 0, 0, "Using real zero-padded rational base DWT, FFT length = "},
        {"b = 3", 1, 3, 700, -1, 0, 1, 1, 0, 1, 1, "Using complex rational base DWT and generic reduction, FFT length = "},
        {"b = 3, real", 2, 3, 700, 1, 0, 1, 0, 0, 1, 0, "Using real rational base DWT and generic reduction, FFT length = "},
        {"k*MAXMULCONST above 5e9", 3, 2, 3000, 1, 0, 2e9, 1, 0, 1, 1, "Using complex rational base DWT and generic reduction, FFT length = "},
        {"k above 5e9", 5000000001.0, 2, 3000, 1, 0, 1, 1, 0, 1, 1, nullptr},
        {"general N of special form", 3, 2, 3000, 1, 1, 1, 1, 0, 1, 1, nullptr},
        {"k = 0 (general N)", 0, 2, 1, -1, 1, 1, 0, 0, 1, 0, "Using real rational base DWT and generic reduction, FFT length = "},
    };
    for (const auto &c : cases) {
        captured.clear();
        zcomplex = c.zc;
        // Has to be repeated for each row, because fxgpdone puts MAXMULCONST back to 1.
        fxgpsetmaxmulbyconst((unsigned long)c.maxmul);
        giant N = (c.k == 0) ? make_general(3000, 7) : make_kbnc((unsigned long)c.k, c.b, c.n, c.c);
        // Per-operation state left by an earlier candidate is reset.
        SMALLMULCONST = 7.0;
        MULBYCONST = 1;
        addinindex = 5;
        addinvalue = -2.0;
        MAXERR = 0.3;
        int r = c.preset_generic ? fxgpsetup_general_mod_giant(N) : fxgpsetup(c.k, c.b, c.n, c.c, N);
        ASSERT_EQ(r, 0) << c.what;
        EXPECT_EQ(zp, c.want_zp) << c.what;
        EXPECT_EQ(generic, c.want_generic) << c.what;
        EXPECT_EQ(compl2, c.want_compl2) << c.what;
        EXPECT_EQ(bg, 2u) << c.what;
        // With a rational base kg, ng and cg no longer mirror the caller's k, n and c: kg is 1, ng
        // is the full width FFTLEN * bits, and cg is +1 for complex and -1 for real transforms.
        // With an irrational base they keep the caller's values.
        if (c.want_zp || c.want_generic) {
            EXPECT_EQ(kg, 1.0) << c.what;
            EXPECT_EQ(cg, c.zc ? 1 : -1) << c.what;
            EXPECT_EQ(ng, (uint64_t)FFTLEN * bits) << c.what;
        } else {
            EXPECT_EQ(kg, c.k) << c.what;
            EXPECT_EQ(cg, c.c) << c.what;
        }
        EXPECT_EQ(inc, c.preset_generic ? -1 : (int)c.c) << c.what;   // the general form passes c = -1
        char buf[128];
        int len = fxgpfft_description(buf);
        // The returned value is the length of the text without its terminating null.
        EXPECT_EQ(len, (int)strlen(buf));
        if (c.text) {
            EXPECT_EQ(std::string(buf), std::string(c.text) + std::to_string(FFTLEN)) << c.what;
        }
        EXPECT_EQ(SMALLMULCONST, 1.0);
        EXPECT_EQ(MULBYCONST, 0);
        EXPECT_EQ(addinindex, 0);
        EXPECT_EQ(addinvalue, 0.0);
        EXPECT_EQ(MAXERR, 0.0);
        fxgpdone();
        EXPECT_EQ(captured, "") << c.what;   // no allocation-mismatch line
        EXPECT_EQ(MAXMULCONST, 1.0);
        EXPECT_EQ(generic, 0);
        EXPECT_EQ(zp, 0);
        EXPECT_EQ(setup, 0);
        free(N);
    }
}

// At the default MAXBPD every k*MAXMULCONST above 5e9 also makes the
// irrational-base estimate too large; with MAXBPD raised that search fits, and
// the product rule alone sends the number to generic reduction.
TEST_F(SetupLifecycle, MultiplierRuleDecidesAloneWithRaisedMaxbpd)
{
    giant N = make_kbnc(3, 2, 3000, 1);
    MAXBPD = 60.0;
    struct {
        unsigned long maxmul;
        int want_generic;
    } cases[] = {{1000000000UL, 0}, {1666666666UL, 0}, {1666666667UL, 1}, {2000000000UL, 1}};
    // The multipliers enclose the limit: 3 * 1666666666 = 4999999998 keeps the irrational base,
    // while 3 * 1666666667 = 5000000001 goes to generic reduction.
    for (const auto &c : cases) {
        fxgpsetmaxmulbyconst(c.maxmul);
        ASSERT_EQ(MAXMULCONST, (double)c.maxmul);
        // Starts at the opposite of the expected answer, so a search that never wrote its result
        // would fail the check. The later check of a search that must not fit starts at 1 for the
        // same reason.
        int fits = 0;
        fftlen_search_irrational(3002, 3.0, 2, 3000, 1, &fits);
        EXPECT_EQ(fits, 1) << c.maxmul;
        ASSERT_EQ(fxgpsetup(3, 2, 3000, 1, N), 0) << c.maxmul;
        EXPECT_EQ(generic, c.want_generic) << c.maxmul;
        EXPECT_EQ(zp, 0) << c.maxmul;
        fxgpdone();
    }
    MAXBPD = 37.0;
    fxgpsetmaxmulbyconst(2000000000UL);
    int fits = 1;
    fftlen_search_irrational(3002, 3.0, 2, 3000, 1, &fits);
    EXPECT_EQ(fits, 0);
    MAXMULCONST = 1.0;
    free(N);
}

TEST_F(SetupLifecycle, WorkedExamplesThroughTheSetUp)
{
    // Where bits are given, FFTLEN * bits has to cover twice the size of N plus a margin: 12288 *
    // 17 = 208896 for 100000 bits, and 1216 * 17 = 20672 for 10000 bits. A want_bits of 0 means
    // the value is not checked.
    struct {
        const char *what;
        double k;
        unsigned long n;
        long c;
        unsigned long general_bits;   // non-zero: a general N of that size
        int fftinc;
        int fftlen;
        int want_zp, want_generic;
        uint64_t want_bits;
    } cases[] = {
        {"3*2^100000+1", 3, 100000, 1, 0, 0, 6144, 0, 0, 0},
        {"3*2^100000+1 inc 1", 3, 100000, 1, 0, 1, 6144, 0, 0, 0},
        {"2^86243-1", 1, 86243, -1, 0, 0, 4096, 0, 0, 0},
        {"1000001*2^100000+1", 1000001, 100000, 1, 0, 0, 12288, 1, 0, 17},
        {"general 100000 bits", 0, 0, 0, 100000, 0, 12288, 0, 1, 17},
        {"general 100000 bits inc 1", 0, 0, 0, 100000, 1, 17408, 0, 1, 12},
        {"general 100000 bits inc 2", 0, 0, 0, 100000, 2, 27648, 0, 1, 8},
        {"general 10000 bits", 0, 0, 0, 10000, 0, 1216, 0, 1, 17},
    };
    for (const auto &c : cases) {
        // A larger count need not change the final length. For 3*2^100000+1 a count of 1 moves the
        // searched length from 8320 to 8448, yet both re-round to 6144.
        fxgpset_larger_fftlen_count(c.fftinc);
        giant N = c.general_bits ? make_general(c.general_bits, 11) : make_kbnc((unsigned long)c.k, 2, c.n, c.c);
        int r = c.general_bits ? fxgpsetup_general_mod_giant(N) : fxgpsetup(c.k, 2, c.n, c.c, N);
        ASSERT_EQ(r, 0) << c.what;
        EXPECT_EQ(FFTLEN, c.fftlen) << c.what;
        EXPECT_EQ(zp, c.want_zp) << c.what;
        EXPECT_EQ(generic, c.want_generic) << c.what;
        if (c.want_bits) {
            EXPECT_EQ(bits, c.want_bits) << c.what;
        }
        // g_fftlen remembers an irrational-base length. The release must clear it, or the next
        // set-up would take it as a length to step beyond.
        if (!c.want_zp && !c.want_generic) {
            EXPECT_EQ(g_fftlen, c.fftlen) << c.what;
        }
        fxgpdone();
        EXPECT_EQ(g_fftlen, 0);
        free(N);
    }
    fxgpset_larger_fftlen_count(0);
}

TEST_F(SetupLifecycle, CheckpointLengthIsTakenOnceAndSmallOnesIgnored)
{
    giant N = make_kbnc(3, 2, 100000, 1);
    // A restored length at least the searched one is taken, once.
    s_FFTLEN = 8192;
    ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
    EXPECT_EQ(FFTLEN, 8192);
    EXPECT_EQ(s_FFTLEN, 0);
    fxgpdone();
    // Nothing is requested this time, so falling back to 6144 shows that the restored length
    // served one set-up only.
    ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
    EXPECT_EQ(FFTLEN, 6144);
    fxgpdone();

    // Shorter than the searched length: products would not stay exact, so
    // the request is dropped and the searched length is used.
    for (int restored : {500, 2048, 6143}) {
        s_FFTLEN = restored;
        ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
        // 6143 is the tight case, one below the searched length. It must be dropped just like 500
        // or 2048.
        EXPECT_EQ(FFTLEN, 6144) << restored;
        EXPECT_EQ(s_FFTLEN, 0) << restored;
        fxgpdone();
    }

    // A rational-base set-up leaves the checkpoint length for the next one.
    giant Z = make_kbnc(1000001, 2, 100000, 1);
    s_FFTLEN = 8192;
    ASSERT_EQ(fxgpsetup(1000001, 2, 100000, 1, Z), 0);
    EXPECT_EQ(zp, 1);
    // The value is still pending after this set-up, so the test clears it by hand once the release
    // is done.
    EXPECT_EQ(s_FFTLEN, 8192);
    fxgpdone();
    s_FFTLEN = 0;
    free(N);
    free(Z);
}

TEST_F(SetupLifecycle, SecondSetUpWithoutDoneReleasesTheFirstAndStepsTheLength)
{
    giant N = make_kbnc(3, 2, 100000, 1);
    ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
    EXPECT_EQ(FFTLEN, 6144);
    // A careful operation's random residue belongs to the set-up.
    FXP_RANDOM = fxgpalloc();
    // Again without fxgpdone: the length steps beyond the first one.
    ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
    // 8192 is the next irrational-base length after 6144. The step happens because g_fftlen still
    // holds the first length when the second set-up starts.
    EXPECT_EQ(FFTLEN, 8192);
    // The release inside the second set-up also covers the random residue, and the pointer must be
    // null afterwards so that it cannot be used or freed again.
    EXPECT_EQ(FXP_RANDOM, nullptr);
    // The counters cover this set-up only, and its release balances them.
    int mallocs = nb_malloc, cudamallocs = nb_cudamalloc;
    // The counts were copied before this call because the release sets the counters to zero.
    fxgpdone();
    EXPECT_EQ(captured, "");
    EXPECT_GT(mallocs, 5);
    EXPECT_GT(cudamallocs, 5);

    // Host memory in use does not grow over repeated set-ups without a release.
    const int rounds = getenv("KBN_SANITIZED") ? 3 : 20;
    for (int i = 0; i < rounds; i++) {
        // Without this reset each round would count as a retry and step to a longer length.
        g_fftlen = 0;
        ASSERT_EQ(fxgpsetup(3, 2, 100000, 1, N), 0);
    }
    fxgpdone();
    EXPECT_EQ(captured, "");
    free(N);
}

TEST_F(SetupLifecycle, CountersBalanceInEveryModeWithAndWithoutHostPath)
{
    // k = 0 stands for a general N. Between them, the rows reach the irrational, zero-padded and
    // generic forms in both real and complex kinds, and the outer loop repeats them with the host
    // path switched on.
    struct {
        double k;
        unsigned long n;
        long c;
        int zc;
    } cases[] = {
        {3, 5000, -1, 1}, {3, 5000, 1, 1},             // irrational base, real and complex
        {1000001, 5000, 1, 0}, {1000001, 5000, 1, 1},  // zero-padded
        {0, 0, 0, 0}, {0, 0, 0, 1},                    // generic
    };
    for (int host = 0; host <= 1; host++) {
        for (const auto &c : cases) {
            captured.clear();
            cufftonly = host;
            zcomplex = c.zc;
            giant N = c.k == 0 ? make_general(5000, 3) : make_kbnc((unsigned long)c.k, 2, c.n, c.c);
            int r = c.k == 0 ? fxgpsetup_general_mod_giant(N) : fxgpsetup(c.k, 2, c.n, c.c, N);
            ASSERT_EQ(r, 0);
            EXPECT_GT(nb_malloc, 0);
            EXPECT_GT(nb_cudamalloc, 0);   // the transform buffers exist also for the host path
            // Nothing freed by the set-up but the three limit tables that the
            // word classes stand in for.
            int let_go = 0;
#if defined(KBN_FUSED_ENTRIES)
            if (limit_classes.cls) {
                let_go = 4;
                EXPECT_EQ(limitbv, nullptr);
                EXPECT_EQ(invlimit, nullptr);
                EXPECT_EQ(flimit, nullptr);
                EXPECT_EQ(hlimit, nullptr);
                EXPECT_EQ(g_hlimit, nullptr);
            }
#endif
            EXPECT_EQ(nb_free, let_go);
            // The host path makes no device copy of the number and no device round-off slots, so
            // code using cuda_x or g_err has to look at cufftonly first.
            if (host) {
                EXPECT_EQ(cuda_x, nullptr);
                EXPECT_EQ(g_err, nullptr);
            } else {
                EXPECT_NE(cuda_x, nullptr);
                EXPECT_NE(g_err, nullptr);
            }
            fxgpdone();
            // The release zeroes the counters whether or not they balanced, so a mismatch shows up
            // in the printed text and not in the counter checks below.
            EXPECT_EQ(captured, "") << host << " " << c.k << " " << c.c;
            EXPECT_EQ(nb_malloc, 0);
            EXPECT_EQ(nb_cudamalloc, 0);
            EXPECT_EQ(fftbase, nullptr);
            EXPECT_EQ(cuda_cxout, nullptr);
            free(N);
        }
    }
    cufftonly = 0;
}

TEST_F(SetupLifecycle, IrrationalBaseTables)
{
    struct {
        unsigned long k, n;
        long c;
    } cases[] = {{3, 100000, 1}, {1, 86243, -1}, {262143, 20000, -1}, {5, 9000, 3}};
    for (const auto &c : cases) {
        giant N = make_kbnc(c.k, 2, c.n, c.c);
        ASSERT_EQ(fxgpsetup((double)c.k, 2, c.n, c.c, N), 0);
        ASSERT_EQ(zp, 0);
        ASSERT_EQ(generic, 0);
        double kk = (double)c.k;
        EXPECT_EQ(compl2, c.c > 0 ? 1 : 0);
        uint64_t total = 0;
        // Running sums of the word sizes: B[j] is the bit position where word j starts, and
        // B[FFTLEN] is the total number of bits.
        std::vector<uint64_t> B(FFTLEN + 1, 0);
        for (int j = 0; j < FFTLEN; j++) {
            // A word's size is the difference of two neighbouring start positions, so sizes vary
            // by word while their sum stays exact.
            ASSERT_EQ(fftbase[j], (int)(fxfft_base(dd_data_arg, j + 1) - fxfft_base(dd_data_arg, j)));
            const double f = fxgp_radix(j);
            ASSERT_EQ(f, std::ldexp(1.0, fftbase[j])) << j;
            ASSERT_EQ(fxgp_limit_inv(j), 1.0 / f);
            ASSERT_EQ(fxgp_hlimit(j), f / 2);
            // For a radix below 4 the subtraction of BIGVAL2 is left out, so both forms of the
            // bound have to be checked.
            ASSERT_EQ(fxgp_limit_bv(j), f >= 4 ? f * BIGVAL2 - BIGVAL2 : f * BIGVAL2);
            ASSERT_EQ(two_to_phi[j], fxfft_weight(dd_data_arg, j));
            // weight times inverse weight is k/FFTLEN (2k/FFTLEN for complex transforms)
            double prod = two_to_phi[j] * two_to_minusphi[j] * FFTLEN / kk / (compl2 ? 2.0 : 1.0);
            ASSERT_NEAR(prod, 1.0, 4e-16) << j;
            total += fftbase[j];
            B[j + 1] = total;
        }
        EXPECT_EQ(maxbitsinfftlen, total);
        // The words together hold exactly the bits of k*2^n: for 3*2^100000 the exponent sum is
        // 100001.58, so the total is 100002.
        EXPECT_EQ(total, (uint64_t)std::ceil(c.n + std::log2(kk) - 1e-12));
        EXPECT_EQ(ttmp, two_to_minusphi[0]);
        EXPECT_EQ(BIGVAL, 6755399441055744.0);
        EXPECT_DOUBLE_EQ(avg_num_b_per_word, (c.n + std::log2(kk)) / FFTLEN);
        // With k = 1 the words end exactly at bit n, so a carry out of the top is worth -c alone
        // and no second term has to be folded in.
        if (c.k == 1) {
            EXPECT_EQ(wrapindex, 0);
            EXPECT_EQ(wrapfactor, 1.0);
        } else {
            // wrapfactor = (2^e - k) * 2^(n - B(wrapindex)), e = ceil(log2 k),
            // wrapindex the last word starting below bit n.
            int e = (int)std::ceil(std::log2(kk));
            int wi = 0;
            // Stops at the first word that ends at or beyond bit n. That word starts strictly
            // below n, so the exponent n - B[wi] used below is at least 1.
            while (B[wi + 1] < c.n)
                wi++;
            EXPECT_EQ(wrapindex, wi);
            // Modulo N, k*2^n equals -c, so a carry out of the top, worth 2^(n+e), equals (2^e -
            // k)*2^n - c. The wrap factor is the first part, scaled to the start of word wi. For k
            // = 5, e is 3 and the factor is 3 * 2^(n - B[wi]).
            EXPECT_EQ(wrapfactor, std::ldexp((double)((1UL << e) - c.k), (int)(c.n - B[wi])));
        }
        fxgpdone();
        EXPECT_EQ(captured, "");
        free(N);
    }
}

TEST_F(SetupLifecycle, ZeroPaddedConstants)
{
    giant N = make_kbnc(1000001, 2, 100000, 1);
    // Has to be on before the set-up, which prints its constants while it runs.
    debug = 1;
    ASSERT_EQ(fxgpsetup(1000001, 2, 100000, 1, N), 0);
    ASSERT_EQ(zp, 1);
    EXPECT_EQ(FFTLEN, 12288);
    EXPECT_EQ(bits, 17u);
    // 12288 words of 17 bits.
    EXPECT_EQ(ng, 208896u);
    EXPECT_EQ(hwcount, 6405u);
    EXPECT_EQ(rem, 11u);
    EXPECT_EQ(lwcount, 6408u);
    // Bit 100000 falls inside word 5882, so the high part starts at the next word, 5883. That is
    // bit 5883 * 17 = 100011, which is where rem = 11 comes from, and the magnitude of shift is
    // 2^11 = 2048.
    EXPECT_EQ(hwoffset, 5883u);
    EXPECT_EQ(hwcount, (uint64_t)FFTLEN - hwoffset);
    EXPECT_EQ(shift, -2048.0);
    EXPECT_EQ(mult, 1000001.0);
    EXPECT_EQ(invmult, 1.0 / 1000001.0);
    EXPECT_EQ(limit_high, 131072.0);
    EXPECT_EQ(limit_high_bigval, 131072.0 * BIGVAL2 - BIGVAL2);
    EXPECT_EQ(avg_num_b_per_word, 2.0 * 208896 / 12288);
    ASSERT_NE(scral, nullptr);
    // The weight block gives 2*bits per word; the limits follow it.
    EXPECT_EQ(fftbase[0], 34);
    EXPECT_EQ(fftbase[FFTLEN - 1], 34);
    // Half of the word's radix 2^34. The tables follow the doubled width, while limit_high above
    // stays at 2^17.
    EXPECT_EQ(fxgp_hlimit(5), std::ldexp(1.0, 33));
    EXPECT_EQ(maxbitsinfftlen, (uint64_t)34 * FFTLEN);
    EXPECT_NE(captured.find("bits = 17, ng = 208896, hwcount = 6405, lwcount = 6408, hwoffset = 5883\n"),
              std::string::npos)
        << captured;
    // Printed with six significant digits, so 1000001 appears as 1e+06. The exact values are the
    // ones compared above.
    EXPECT_NE(captured.find("mult = 1e+06, invmult = 9.99999e-07, rem = 11, shift = -2048\n"), std::string::npos)
        << captured;
    debug = 0;
    fxgpdone();
    free(N);
}

TEST_F(SetupLifecycle, GenericConstantsAgainstGmp)
{
    const unsigned long sizes[] = {1024, 10000, 100000};
    for (unsigned long V : sizes) {
        for (int zc = 0; zc <= 1; zc++) {
            zcomplex = zc;
            giant N = make_general(V, V + zc);
            ASSERT_EQ(fxgpsetup_general_mod_giant(N), 0);
            ASSERT_EQ(generic, 1);
            mpz_t n, r, w;
            mpz_inits(n, r, w, nullptr);
            gtompz(N, n);
            // grecip = floor(2^(2V+10)/N) * 2^(ng-2V-10)
            mpz_set_ui(r, 0);
            mpz_setbit(r, 2 * V + 10);
            mpz_fdiv_q(r, r, n);
            // The reciprocal is moved up to the transform's full width. For V = 10000 the width ng
            // is 1216 * 17 = 20672, and the shift is 20672 - 20010 = 662. The exponent is
            // unsigned, but ng is at least 2V + 52, so it cannot wrap below zero.
            mpz_mul_2exp(r, r, ng - 2 * V - 10);
            gtompz(grecip, w);
            EXPECT_EQ(mpz_cmp(w, r), 0) << V;
            // modulus and recip in FFT form stand for N and grecip.
            words_value(modulus, FFTLEN, bits, w);
            // The words are added up exactly, so equality here means the FFT form lost no bit of
            // N.
            EXPECT_EQ(mpz_cmp(w, n), 0) << V;
            words_value(recip, FFTLEN, bits, w);
            EXPECT_EQ(mpz_cmp(w, r), 0) << V;
            EXPECT_EQ(zerowordslow, (V - 10) / bits);
            // The clearing starts no higher than the word holding the lowest
            // bit of the quotient estimate's fraction.
            uint64_t frac = zerowordslow * bits + ng - 2 * V - 10;
            // Worked through for V = 10000, 17 bits and length 1216: zerowordslow is 9990 / 17 =
            // 587 and frac is 587 * 17 + 662 = 10641. The two candidates are 10016 / 16 = 626 and
            // 10641 / 17 = 625. The smaller one wins, so zerowordshigh is 1216 - 625 = 591.
            EXPECT_EQ(zerowordshigh,
                      (uint64_t)FFTLEN - std::min((bits + V - 1) / (bits - 1), frac / bits));
            EXPECT_EQ(limit_high, std::ldexp(1.0, (int)bits));
            EXPECT_EQ(avg_num_b_per_word, 2.0 / FFTLEN);
            EXPECT_EQ(ng, (uint64_t)FFTLEN * bits);
            EXPECT_GE((double)ng, 2.0 * V + 52);
            for (int j = 0; j < FFTLEN; j += 101)
                ASSERT_EQ(fftbase[j], (int)bits);
            mpz_clears(n, r, w, nullptr);
            fxgpdone();
            EXPECT_EQ(captured, "");
            free(N);
        }
    }
}

TEST_F(SetupLifecycle, LimitsReachTheDevice)
{
    // 98304 words: two tiles, the second one partly beyond FFTLEN.
    giant N = make_kbnc(1, 2, 1500007, -1);
    // Requests the length through the checkpoint setting. 98304 is one and a half tiles of 65536
    // words, so it tests a partly filled last tile.
    s_FFTLEN = 98304;
    ASSERT_EQ(fxgpsetup(1, 2, 1500007, -1, N), 0);
    ASSERT_EQ(FFTLEN, 98304);
    // The tiled tables are padded to whole tiles, so they are read back at 131072 words and not at
    // FFTLEN.
    size_t words = 2 * 65536;
    std::vector<double> inv(words), lbv(words), hl(FFTLEN), w(FFTLEN), wi(FFTLEN);
#if defined(KBN_TILE_CARRIES)
    cudaSafeCall(gpuMemcpyDtoH(inv.data(), g_invlimit, words * sizeof(double)));
    cudaSafeCall(gpuMemcpyDtoH(lbv.data(), g_limitbv, words * sizeof(double)));
#else
    // Natural-order carries: no tiled tables, no tile-order working copy,
    // and the balance bounds from the word classes.
    EXPECT_EQ(g_invlimit, nullptr);
    EXPECT_EQ(g_limitbv, nullptr);
    EXPECT_EQ(cuda_tmp, nullptr);
#endif
    // The half-limit table may be absent from the device. The expected values then come from
    // fxgp_hlimit, and the comparison below checks that function instead.
    if (g_hlimit)
        cudaSafeCall(gpuMemcpyDtoH(hl.data(), g_hlimit, FFTLEN * sizeof(double)));
    else
        for (int j = 0; j < FFTLEN; j++) hl[j] = fxgp_hlimit(j);
    cudaSafeCall(gpuMemcpyDtoH(w.data(), cuda_two_to_phi, FFTLEN * sizeof(double)));
    cudaSafeCall(gpuMemcpyDtoH(wi.data(), cuda_two_to_minusphi, FFTLEN * sizeof(double)));
    for (int j = 0; j < FFTLEN; j++) {
        // Tile order swaps the two low bytes of the index and keeps the tile number above them:
        // word 0x10203 is stored at 0x10302.
        size_t p = (j & 0xFFFF0000) | ((j & 0xFF) << 8) | ((j >> 8) & 0xFF);
#if defined(KBN_TILE_CARRIES)
        ASSERT_EQ(inv[p], invlimit[j]) << j;
        ASSERT_EQ(lbv[p], limitbv[j]) << j;
#else
        (void)p;
#endif
        ASSERT_EQ(hl[j], std::ldexp(1.0, fftbase[j]) / 2) << j;
        ASSERT_EQ(w[j], two_to_phi[j]);
        ASSERT_EQ(wi[j], two_to_minusphi[j]);
    }
    // One round-off slot per carry thread, each cleared.
    const int slots = (FFTLEN + 255) / 256;
    // Filled with ones first, so the zeros found below must have been copied from the device. At
    // this length there are 98304 / 256 = 384 slots.
    std::vector<float> err((size_t)slots, 1.0f);
    cudaSafeCall(gpuMemcpyDtoH(err.data(), g_err, (size_t)slots * sizeof(float)));
    for (int j = 0; j < slots; j++)
        ASSERT_EQ(err[j], 0.0f) << j;
    fxgpdone();
    s_FFTLEN = 0;
    free(N);
}

TEST_F(SetupLifecycle, TwistTablesAndPlansOfTheComplexTransforms)
{
    giant N = make_kbnc(3, 2, 5000, 1);
    ASSERT_EQ(fxgpsetup(3, 2, 5000, 1, N), 0);
    ASSERT_EQ(compl2, 1);
    // The twist tables are built for at least 512 points. The same S must serve as the angle's
    // denominator here and as the size of the device copies.
    int S = FFTLEN > 512 ? FFTLEN : 512;
    for (int i = 0; i < FFTLEN; i += 13) {
        ASSERT_EQ(cnp[i], fftcosp(i, S));
        ASSERT_EQ(snp[i], fftsinp(i, S));
    }
    std::vector<double> c(S), s(S);
    cudaSafeCall(gpuMemcpyDtoH(c.data(), cuda_cnp, S * sizeof(double)));
    cudaSafeCall(gpuMemcpyDtoH(s.data(), cuda_snp, S * sizeof(double)));
    // On the device the first FFTLEN / 2 entries are compared with the host table, which the
    // sampled loop above has tied to fftcosp and fftsinp.
    for (int i = 0; i < FFTLEN / 2; i++) {
        ASSERT_EQ(c[i], cnp[i]);
        ASSERT_EQ(s[i], snp[i]);
    }
    fxgpdone();
    free(N);
}

TEST_F(SetupLifecycle, DoneTwiceAndItsLines)
{
    giant N = make_kbnc(3, 2, 5000, -1);
    ASSERT_EQ(fxgpsetup(3, 2, 5000, -1, N), 0);
    // Switched on after the set-up, so the captured text holds the lines of the release alone.
    debug = 1;
    tdebug = 1;
    MAXERR = 0.125;
    // Timers count in milliseconds. The two values show both print forms: 999 stays in ms, while
    // 1500 is printed as 1.500 sec.
    fxgptimers[6] = 999.0;
    fxgptimers[5] = 1500.0;
    captured.clear();
    fxgpdone();
    EXPECT_EQ(captured,
              "Maximum Round off : 0.1250000000\n"
              "CUFFT time : 999.000 ms.\n"
              "Squaring and/or Mult. time : 1.500 sec.\n");
    EXPECT_EQ(fxgptimers[6], 0.0);
    EXPECT_EQ(fxgptimers[5], 0.0);
    captured.clear();
    // debug and tdebug are still on, so the silence comes from there being no live set-up to
    // report on.
    fxgpdone();
    EXPECT_EQ(captured, "");
    debug = tdebug = 0;
    free(N);
}

TEST_F(SetupLifecycle, PhaseTimesByRepresentation)
{
    // The normalization line belongs to the host path. The modular reduction line appears for zero
    // padding on either path, and the copyzero and setzero line for generic reduction on the host
    // path only.
    struct {
        double k;
        int general, host;
        const char *tail;   // lines after the two common ones
    } cases[] = {
        {3, 0, 0, ""},
        {3, 0, 1, "Normalization time : 2.000 ms.\n"},
        {1000001, 0, 0, "Modular reduction time : 3.000 ms.\n"},
        {1000001, 0, 1, "Normalization time : 2.000 ms.\nModular reduction time : 3.000 ms.\n"},
        {0, 1, 0, ""},
        {0, 1, 1, "Normalization time : 2.000 ms.\nGeneric copyzero + setzero time : 4.000 ms.\n"},
    };
    for (const auto &c : cases) {
        cufftonly = c.host;
        giant N = c.general ? make_general(3000, 5) : make_kbnc((unsigned long)c.k, 2, 3000, 1);
        ASSERT_EQ(c.general ? fxgpsetup_general_mod_giant(N) : fxgpsetup(c.k, 2, 3000, 1, N), 0);
        tdebug = 1;
        // Each timer holds its own index, so the number in a printed line tells which timer was
        // read: 3.000 ms can only be timer 3.
        for (int i = 2; i <= 6; i++)
            fxgptimers[i] = i;
        captured.clear();
        fxgpdone();
        EXPECT_EQ(captured, std::string("CUFFT time : 6.000 ms.\nSquaring and/or Mult. time : 5.000 ms.\n") + c.tail)
            << c.k << " " << c.host;
        tdebug = 0;
        free(N);
    }
    cufftonly = 0;
    for (int i = 2; i <= 6; i++)
        fxgptimers[i] = 0.0;
}

TEST_F(SetupLifecycle, PrintsThroughTheResultsPrinterWhenVerbose)
{
    std::string both;
    static std::string *sink;
    // A lambda that converts to a plain function pointer cannot capture, so it reaches the local
    // string through this static pointer.
    sink = &both;
    fxgpsetoutputs(capture, [](const char *t) { *sink += t; return 0; });
    verbose = 1;
    giant N = make_kbnc(3, 2, 5000, -1);
    ASSERT_EQ(fxgpsetup(3, 2, 5000, -1, N), 0);
    MAXERR = 0.5;
    debug = 1;
    fxgpdone();
    // With verbose set the line goes to the second printer and must not appear in the first one as
    // well.
    EXPECT_NE(both.find("Maximum Round off : 0.5000000000\n"), std::string::npos);
    EXPECT_EQ(captured.find("Maximum Round off"), std::string::npos);
    debug = 0;
    verbose = 0;
    free(N);
}

TEST_F(SetupLifecycle, AllocatedNumberHasTheSetUpLength)
{
    giant N = make_kbnc(1, 2, 86243, -1);
    ASSERT_EQ(fxgpsetup(1, 2, 86243, -1, N), 0);
    double *x = fxgpalloc();
    ASSERT_NE(x, nullptr);
    for (int j = 0; j < FFTLEN; j++)   // the whole length is writable
        x[j] = j;
    // Numbers from fxgpalloc belong to the caller and are released with plain free, separately
    // from the set-up.
    free(x);
    fxgpdone();
    free(N);
}

// After the heap policy an FFT-size block is mapped on its own (and so goes
// back to the system when freed), also once a bigger block has come and gone,
// which by default moves the threshold up and such blocks into the heap,
// where a freed block stays resident.  In a process of its own, as the
// program sets the policy before its first big block.
void big_blocks_are_mapped()
{
    // Must precede the first big allocation, because glibc adjusts its mapping threshold when a
    // mapped block is freed.
    fxgp_heap_policy();
    // Through a volatile pointer: the compiler may not drop the blocks.
    static void *(*volatile alloc)(size_t) = malloc;
    // The first block is larger than the second on purpose. By default, freeing a mapped 24 MiB
    // block raises the threshold to about that size, and an 8 MiB request would then come from the
    // heap.
    const size_t big = (size_t)24 << 20, fft = (size_t)8 << 20;
    char *p = (char *)alloc(big);
    // Status 2 marks a failed allocation, status 1 a broken policy.
    if (!p) exit(2);
    memset(p, 1, big);
    free(p);
    // hblkhd counts the bytes in separately mapped blocks. The baseline is taken after the big
    // block is gone, so the next change comes from the FFT-size block.
    const size_t mapped0 = mallinfo2().hblkhd;
    p = (char *)alloc(fft);
    if (!p) exit(2);
    memset(p, 1, fft);
    // A mapping is rounded up to whole pages and includes a header, so the count grows by at least
    // the requested size.
    if (mallinfo2().hblkhd < mapped0 + fft) {
        fprintf(stderr, "an FFT-size block came from the heap\n");
        exit(1);
    }
    free(p);
    // Exact equality: the freed block must have been unmapped in full, not kept for reuse.
    if (mallinfo2().hblkhd != mapped0) {
        fprintf(stderr, "a freed FFT-size block stayed mapped\n");
        exit(1);
    }
    exit(0);
}

TEST(HeapPolicy, BigBlocksAreMappedOnTheirOwn)
{
    if (getenv("KBN_SANITIZED")) GTEST_SKIP() << "the sanitizer's allocator keeps its own policy";
    // This style runs the test program afresh for the child, so its heap has no earlier big blocks
    // that could have moved the threshold.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(big_blocks_are_mapped(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
