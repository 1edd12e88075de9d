// The device squaring pipeline against the host path and GMP, in every
// representation and transform kind.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "gpu/gpu.h"

#include <omp.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// The small lengths here run on one thread: waking a thread team per
// transform and kernel costs more than the work (and much more on a loaded
// machine).  The partial-tile case uses a few threads.
struct Threads {
    int saved;
    explicit Threads(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(saved); }
};

bool sanitized()
{
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && strcmp(s, "0") != 0;
}

struct Form {
    const char *name;
    double k;
    unsigned long n;
    long c;
    int general;     // 1: a general N (generic reduction) of about n bits
    int zcomplex;
    int fftlen;      // forced irrational-base length (0: the set-up's choice)
    // expected representation
    int zp, generic, compl2;
};

// A set-up for one form, with N as a giant and as a GMP integer.
struct Rig {
    Threads threads;
    giant N = nullptr;
    mpz_t n;
    explicit Rig(const Form &f) : threads(f.fftlen > 65536 ? std::min(4, omp_get_max_threads()) : 1)
    {
        mpz_init(n);
        if (f.general) {
            // 3^e + 2 with about f.n bits: no special form.
            mpz_ui_pow_ui(n, 3, (unsigned long)(f.n / 1.585));
            mpz_add_ui(n, n, 2);
        } else {
            mpz_set_d(n, f.k);
            mpz_mul_2exp(n, n, f.n);
            if (f.c >= 0) mpz_add_ui(n, n, (unsigned long)f.c);
            else mpz_sub_ui(n, n, (unsigned long)(-f.c));
        }
        N = giant_of(n);
        gk = newgiant(8);
        itog(1, gk);
        if (!f.general) {
            mpz_t kk;
            mpz_init_set_d(kk, f.k);
            mpztog(kk, gk);
            mpz_clear(kk);
        }
        zcomplex = f.zcomplex;
        generic = 0;
        cufftonly = 0;
        E_CHK = 0;
        MULBYCONST = 0;
        if (f.fftlen) s_FFTLEN = f.fftlen;
        int r = f.general ? fxgpsetup_general_mod_giant(N) : fxgpsetup(f.k, 2, f.n, f.c, N);
        s_FFTLEN = 0;
        EXPECT_EQ(r, 0) << f.name;
        EXPECT_EQ(zp, f.zp) << f.name;
        EXPECT_EQ(generic, f.generic) << f.name;
        EXPECT_EQ(compl2, f.compl2) << f.name;
        if (f.fftlen) {
            EXPECT_EQ(FFTLEN, f.fftlen) << f.name;
        }
    }
    ~Rig()
    {
        fxgpdone();
        free(N);
        free(gk);
        gk = nullptr;
        mpz_clear(n);
    }
    static giant giant_of(const mpz_t z)
    {
        giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
        mpztog(z, g);
        return g;
    }
    // FFT number of z (0 <= z < N).
    std::vector<double> fft_of(const mpz_t z) const
    {
        std::vector<double> x(FFTLEN + 16, 0.0);
        giant g = giant_of(z);
        gianttofxgp(g, x.data());
        free(g);
        return x;
    }
    // Residue held by an FFT number.
    void residue(double *x, mpz_t out) const
    {
        giant g = newgiant(FFTLEN * 8 + 16);
        fxgptogiant(x, g);
        gtompz(g, out);
        free(g);
    }
    // Short text of the residue held by x: bit length and low 64 bits.
    std::string hex(double *x) const
    {
        mpz_t r;
        mpz_init(r);
        residue(x, r);
        std::string t = short_text(r);
        mpz_clear(r);
        return t;
    }
    static std::string short_text(const mpz_t z)
    {
        mpz_t lo;
        mpz_init(lo);
        mpz_fdiv_r_2exp(lo, z, 64);
        char *h = mpz_get_str(nullptr, 16, lo);
        std::string t = std::to_string(mpz_sizeinbase(z, 2)) + " bits, low " + h;
        free(h);
        mpz_clear(lo);
        return t;
    }
};

std::string hex_of(const mpz_t z)
{
    return Rig::short_text(z);
}

// A fixed pseudo-random residue below N.
void start_value(const mpz_t n, mpz_t x, unsigned long seed)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, seed);
    mpz_urandomm(x, st, n);
    gmp_randclear(st);
}

const Form kForms[] = {
    // name                    k        n      c  gen zc  len  zp gen cpl
    {"irrational_real",        3.0,     45000, -1, 0, 1,  0,   0, 0, 0},
    {"irrational_complex",     5.0,     45000, +1, 0, 1,  0,   0, 0, 1},
    {"irrational_k1",          1.0,     21001, -1, 0, 1,  0,   0, 0, 0},
    {"irrational_c_minus3",    7.0,     30000, -3, 0, 1,  0,   0, 0, 0},
    {"zeropadded_real",        1000003.0, 9000, -1, 0, 0, 0,   1, 0, 0},
    {"zeropadded_complex",     1000003.0, 9000, +1, 0, 1, 0,   1, 0, 1},
    // 3^6309 + 2 has 10000 bits, a size with the least room between the
    // reduction's quotient and the fraction it clears.
    {"generic_real",           0.0,     10000,  0, 1, 0,  0,   0, 1, 0},
    {"generic_complex",        0.0,     10000,  0, 1, 1,  0,   0, 1, 1},
};

class Chain : public ::testing::TestWithParam<Form> {};

// Chained squarings through the pipeline (the number resident on the device
// where the representation allows it) equal the host path and GMP.
TEST_P(Chain, SquaringsMatchHostPathAndGmp)
{
    const Form &f = GetParam();
    const int count = sanitized() ? 500 : 10000;
    Rig s(f);
    ASSERT_LT(FFTLEN, 65536) << "one tile";
    mpz_t x0, want, got;
    mpz_inits(x0, want, got, nullptr);
    start_value(s.n, x0, 17);
    bool resident = !zp && !generic;

    std::vector<double> x = s.fft_of(x0);
    double worst = 0.0;
    for (int i = 0; i < count; i++) {
        E_CHK = (i % 16 == 0);
        int flags = resident ? (i == 0 ? 1 : 0) | (i == count - 1 ? 2 : 0) : 3;
        double e = cuda_fxgpsquare(x.data(), flags);
        worst = std::max(worst, e);
    }
    EXPECT_LT(worst, 0.35);

    std::vector<double> y = s.fft_of(x0);
    for (int i = 0; i < count; i++) {
        E_CHK = (i % 16 == 0);
        fxgpsquare(y.data());
    }

    mpz_set(want, x0);
    for (int i = 0; i < count; i++) {
        mpz_mul(want, want, want);
        mpz_mod(want, want, s.n);
    }
    EXPECT_EQ(s.hex(x.data()), hex_of(want)) << "pipeline vs GMP, FFTLEN " << FFTLEN;
    EXPECT_EQ(s.hex(y.data()), hex_of(want)) << "host path vs GMP";
    // The whole residue, not only its length and low bits.
    s.residue(x.data(), got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "pipeline vs GMP, every bit";
    s.residue(y.data(), got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "host path vs GMP, every bit";
    mpz_clears(x0, want, got, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, Chain, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

// Lengths past one tile, on several threads: two tiles, the second one
// partial (FFTLEN = 98304); and 2^20, where the squaring's transforms (real
// and complex) run in four steps.  Squarings and a product against GMP, every bit.
const Form kPartialTile[] = {
    {"partial_tile_real", 3.0, 98304UL * 17, -1, 0, 1, 98304, 0, 0, 0},
    {"partial_tile_complex", 3.0, 98304UL * 17, +1, 0, 1, 98304, 0, 0, 1},
};
const Form kFourStep[] = {
    {"four_step_real", 3.0, 1048576UL * 16, -1, 0, 1, 1048576, 0, 0, 0},
    {"four_step_complex", 3.0, 1048576UL * 16, +1, 0, 1, 1048576, 0, 0, 1},
};

class Tiles : public ::testing::TestWithParam<Form> {};

TEST_P(Tiles, SquaringsAndAProductMatchGmp)
{
    const Form &f = GetParam();
    const bool big = f.fftlen > (1 << 19);   // GMP's own squarings take seconds there
    const int count = sanitized() ? (big ? 1 : 2) : (big ? 3 : 12);
    Rig s(f);
    mpz_t x0, y0, want, wanty, got;
    mpz_inits(x0, y0, want, wanty, got, nullptr);
    start_value(s.n, x0, 5);
    start_value(s.n, y0, 6);
    std::vector<double> x = s.fft_of(x0), y = s.fft_of(y0);
    E_CHK = 1;
    for (int i = 0; i < count; i++)
        EXPECT_LT(cuda_fxgpsquare(x.data(), (i == 0 ? 1 : 0) | (i == count - 1 ? 2 : 0)), 0.4);
    cuda_fxgpmul(x.data(), y.data(), 3);
    mpz_set(want, x0);
    for (int i = 0; i < count; i++) {
        mpz_mul(want, want, want);
        mpz_mod(want, want, s.n);
    }
    mpz_mul(wanty, want, y0);
    mpz_mod(wanty, wanty, s.n);
    EXPECT_EQ(s.hex(x.data()), hex_of(want));
    EXPECT_EQ(s.hex(y.data()), hex_of(wanty));
    s.residue(x.data(), got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << f.name << ": squarings, every bit";
    s.residue(y.data(), got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, wanty), 0) << f.name << ": product, every bit";
    mpz_clears(x0, y0, want, wanty, got, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, Tiles, ::testing::ValuesIn(kPartialTile),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });
INSTANTIATE_TEST_SUITE_P(FourStep, Tiles, ::testing::ValuesIn(kFourStep),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

// In the irrational base a product leaves its first operand resident: the
// next squaring without upload squares x.
class MulThenSquare : public ::testing::TestWithParam<Form> {};

TEST_P(MulThenSquare, LeavesXSquaredInZ)
{
    const Form &f = GetParam();
    Rig s(f);
    mpz_t x0, y0, xy, xx;
    mpz_inits(x0, y0, xy, xx, nullptr);
    start_value(s.n, x0, 101);
    start_value(s.n, y0, 202);
    std::vector<double> x = s.fft_of(x0), y = s.fft_of(y0), z(FFTLEN + 16, 12345.0);
    E_CHK = 1;
    cuda_fxgpmul(x.data(), y.data(), 3);
    cuda_fxgpsquare(z.data(), 2);
    mpz_mul(xy, x0, y0);
    mpz_mod(xy, xy, s.n);
    mpz_mul(xx, x0, x0);
    mpz_mod(xx, xx, s.n);
    EXPECT_EQ(s.hex(y.data()), hex_of(xy));
    EXPECT_EQ(s.hex(z.data()), hex_of(xx));
    mpz_clears(x0, y0, xy, xx, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Irrational, MulThenSquare, ::testing::Values(kForms[0], kForms[1], kForms[3]),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

// Products in every representation, with the multiplier and an add-in, equal
// the host path: (x*y + add-in) * m.
class Products : public ::testing::TestWithParam<Form> {};

TEST_P(Products, MatchHostPathWithAddinAndMultiplier)
{
    const Form &f = GetParam();
    Rig s(f);
    mpz_t x0, y0, r;
    mpz_inits(x0, y0, r, nullptr);
    start_value(s.n, x0, 7);
    start_value(s.n, y0, 8);
    fxgpsetaddin(-2);
    fxgpsetmulbyconst(3);
    MULBYCONST = 1;
    E_CHK = 1;
    std::vector<double> x = s.fft_of(x0), y = s.fft_of(y0), hy = s.fft_of(y0);
    cuda_fxgpmul(x.data(), y.data(), 3);
    fxgpmul(x.data(), hy.data());
    mpz_mul(r, x0, y0);
    mpz_sub_ui(r, r, 2);
    mpz_mul_ui(r, r, 3);
    mpz_mod(r, r, s.n);
    EXPECT_EQ(s.hex(y.data()), s.hex(hy.data()));
    // With k != 1 and |c| != 1 the add-in lands at word 0 of the held value,
    // which stands for the residue divided by k: GMP applies only elsewhere.
    if (zp || generic || kg == 1.0 || cg == 1 || cg == -1) {
        EXPECT_EQ(s.hex(y.data()), hex_of(r));
    }
    MULBYCONST = 0;
    mpz_clears(x0, y0, r, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, Products, ::testing::ValuesIn(kForms),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

// Zero-padded: the host array comes back reduced by modred, while the device
// keeps the unreduced product.
class ZeroPadded : public ::testing::TestWithParam<Form> {};

TEST_P(ZeroPadded, SquaringReturnsTheReducedResult)
{
    const Form &f = GetParam();
    Rig s(f);
    mpz_t x0, want, dev;
    mpz_inits(x0, want, dev, nullptr);
    start_value(s.n, x0, 33);
    std::vector<double> x = s.fft_of(x0);
    E_CHK = 1;
    cuda_fxgpsquare(x.data(), 3);
    mpz_mul(want, x0, x0);
    mpz_mod(want, want, s.n);
    EXPECT_EQ(s.hex(x.data()), hex_of(want));
    // Above the window remainder (at most k/2) the reduced words are all 0.
    int top_used = -1;
    for (int j = 0; j < FFTLEN; j++)
        if (x[j] != 0.0) top_used = j;
    int window = (int)hwoffset + (int)std::ceil(std::log2(mult) / (double)bits) + 1;
    EXPECT_LE(top_used, window);
    std::vector<double> onDevice(FFTLEN);
    ASSERT_EQ(gpuMemcpyDtoH(onDevice.data(), cuda_x, FFTLEN * sizeof(double)), 0);
    int dev_top = -1;
    for (int j = 0; j < FFTLEN; j++)
        if (onDevice[j] != 0.0) dev_top = j;
    EXPECT_GT(dev_top, window) << "the device holds the unreduced product";
    // The unreduced product fills the words beyond those the conversion reads.
    mpz_t t;
    mpz_init(t);
    mpz_set_ui(dev, 0);
    for (int j = FFTLEN - 1; j >= 0; j--) {
        mpz_mul_2exp(dev, dev, bits);
        mpz_set_d(t, onDevice[j]);
        mpz_add(dev, dev, t);
    }
    mpz_mod(dev, dev, s.n);
    mpz_clear(t);
    EXPECT_EQ(hex_of(dev), hex_of(want));
    mpz_clears(x0, want, dev, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, ZeroPadded, ::testing::Values(kForms[4], kForms[5]),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

// An add-in in the chunk of a carry thread that is neither the first nor the
// last gives the same value as the host carry twin, on repeated runs.
class MiddleAddin : public ::testing::TestWithParam<Form> {};

TEST_P(MiddleAddin, EqualsTheHostTwin)
{
    const Form &f = GetParam();
    Rig s(f);
    int chunks = (FFTLEN + 255) / 256;
    ASSERT_GE(chunks, 3);
    mpz_t x0, want, a;
    mpz_inits(x0, want, a, nullptr);
    start_value(s.n, x0, 44);
    int word = 256 * (chunks / 2) + 100;
    if (zp || generic) word = 256 * (chunks / 4) + 100;   // inside the significant lower half
    addinindex = word;
    addinvalue = -77.0;
    E_CHK = 1;
    long bitpos = (long)fxfft_base(dd_data_arg, word);
    if (zp) bitpos = (long)word * (long)bits;
    mpz_mul(want, x0, x0);
    mpz_set_si(a, -77);
    mpz_mul_2exp(a, a, bitpos);
    if (!zp && !generic && kg != 1.0) {
        // The irrational base holds its residue divided by k.
        mpz_t kk;
        mpz_init_set_d(kk, kg);
        mpz_mul(a, a, kk);
        mpz_clear(kk);
    }
    mpz_add(want, want, a);
    mpz_mod(want, want, s.n);
    for (int run = 0; run < 3; run++) {
        std::vector<double> x = s.fft_of(x0), h = s.fft_of(x0);
        cuda_fxgpsquare(x.data(), 3);
        fxgpsquare(h.data());
        EXPECT_EQ(s.hex(x.data()), s.hex(h.data())) << "run " << run;
        EXPECT_EQ(s.hex(x.data()), hex_of(want)) << "run " << run;
    }
    mpz_clears(x0, want, a, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Forms, MiddleAddin, ::testing::Values(kForms[0], kForms[1], kForms[2], kForms[4], kForms[7]),
                         [](const ::testing::TestParamInfo<Form> &i) { return std::string(i.param.name); });

TEST(PipelineRoundoff, NoCheckReturnsZeroAndLeavesMaxerr)
{
    Rig s(kForms[0]);
    mpz_t x0;
    mpz_init(x0);
    start_value(s.n, x0, 3);
    std::vector<double> x = s.fft_of(x0), y = s.fft_of(x0);
    MAXERR = 0.123;
    E_CHK = 0;
    EXPECT_EQ(cuda_fxgpsquare(x.data(), 3), 0.0);
    EXPECT_EQ(cuda_fxgpmul(x.data(), y.data(), 3), 0.0);
    EXPECT_EQ(MAXERR, 0.123);
    E_CHK = 1;
    double e = cuda_fxgpsquare(x.data(), 3);
    EXPECT_GT(e, 0.0);
    EXPECT_EQ(MAXERR, std::max(0.123, e));
    mpz_clear(x0);
}

// Without E_CHK nothing is checked: a word that no squaring can balance
// neither trips the device assertion nor leaves an error behind.
TEST(PipelineRoundoff, NoCheckRunsNoBalanceCheck)
{
    Rig s(kForms[0]);
    mpz_t x0;
    mpz_init(x0);
    start_value(s.n, x0, 4);
    std::vector<double> x = s.fft_of(x0);
    x[FFTLEN / 2 + 3] = (double)NAN;
    E_CHK = 0;
    EXPECT_EQ(cuda_fxgpsquare(x.data(), 3), 0.0);
    EXPECT_EQ(cuda_fxgpsquare(x.data(), 2), 0.0);
    EXPECT_EQ(gpuDeviceSynchronize(), GPU_SUCCESS);
    EXPECT_EQ(gpuGetLastError(), GPU_SUCCESS);
    mpz_clear(x0);
}

// Words far above their radix make a product with a large round-off; the
// value read back stays at least that large until the next set-up.
TEST(PipelineRoundoff, BadOperationStaysUntilTheNextSetup)
{
    mpz_t x0;
    mpz_init(x0);
    double bad_e = 0.0, normal_e = 0.0;
    {
        Rig s(kForms[0]);
        start_value(s.n, x0, 9);
        std::vector<double> good = s.fft_of(x0), bad = s.fft_of(x0);
        E_CHK = 1;
        normal_e = cuda_fxgpsquare(good.data(), 3);
        for (int j = 0; j < FFTLEN; j++) bad[j] = bad[j] * 16.0;
        bad_e = cuda_fxgpsquare(bad.data(), 3);
        ASSERT_GT(bad_e, 4 * normal_e) << "the bad operation must stand out";
        good = s.fft_of(x0);
        EXPECT_GE(cuda_fxgpsquare(good.data(), 3), bad_e);
        fxgp_clear_maxerr();
        EXPECT_GE(cuda_fxgpsquare(good.data(), 3), bad_e);
        EXPECT_GE(MAXERR, bad_e);
    }
    {
        Rig s(kForms[0]);
        std::vector<double> good = s.fft_of(x0);
        E_CHK = 1;
        EXPECT_LT(cuda_fxgpsquare(good.data(), 3), bad_e);
    }
    mpz_clear(x0);
}

// Device and host allocations belong to the set-up; squarings and products
// allocate nothing.
TEST(PipelineResources, NoAllocationPerSquaring)
{
    for (const Form &f : kForms) {
        Rig s(f);
        mpz_t x0;
        mpz_init(x0);
        start_value(s.n, x0, 21);
        std::vector<double> x = s.fft_of(x0), y = s.fft_of(x0);
        E_CHK = 1;
        cuda_fxgpsquare(x.data(), 3);
        int m = nb_malloc, f2 = nb_free, cm = nb_cudamalloc, cf = nb_cudafree;
        for (int i = 0; i < 50; i++) {
            cuda_fxgpsquare(x.data(), (zp || generic) ? 3 : 0);
            cuda_fxgpmul(y.data(), x.data(), 3);
        }
        EXPECT_EQ(nb_malloc, m) << f.name;
        EXPECT_EQ(nb_free, f2) << f.name;
        EXPECT_EQ(nb_cudamalloc, cm) << f.name;
        EXPECT_EQ(nb_cudafree, cf) << f.name;
        mpz_clear(x0);
    }
}

// A word that the squaring cannot balance (NaN, or an overflow to infinity)
// trips the device assertion of the balance check; the round-off read-back
// right after it is the next checked call and ends the process.
void square_with_bad_word(double bad)
{
#if defined(__SANITIZE_ADDRESS__)
    // The fatal exit leaves the set-up (and its FFT plans) alive on purpose.
    __lsan_disable();
#endif
    Rig s(kForms[0]);
    mpz_t x0;
    mpz_init(x0);
    start_value(s.n, x0, 1);
    std::vector<double> x = s.fft_of(x0);
    x[FFTLEN / 2 + 3] = bad;
    E_CHK = 1;
    cuda_fxgpsquare(x.data(), 3);
    fprintf(stderr, "no fatal exit\n");
    mpz_clear(x0);
}

class BalanceDeath : public ::testing::TestWithParam<double> {};

TEST_P(BalanceDeath, NextCheckedCallEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(square_with_bad_word(GetParam()), ::testing::ExitedWithCode(255),
                "(^|\n)fxgpnum\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 710: "
                "device-side assert triggered\\.\n");
}

INSTANTIATE_TEST_SUITE_P(Words, BalanceDeath, ::testing::Values((double)NAN, 1e300));

}  // namespace
