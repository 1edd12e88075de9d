// The host back-end's fused weighting-and-twist passes of the irrational-base
// complex squaring against the separate launches they replace (every word the
// same, on one thread and on the pool), and whole complex squarings and
// multiplications through the pipeline against GMP.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <omp.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpkernels.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "gpu/gpu.h"

#if defined(KBN_BACKEND_HOST)

namespace {

bool sanitized()
{
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && strcmp(s, "0") != 0;
}

struct Threads {
    int saved;
    explicit Threads(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(saved); }
};

struct DevBuf {
    double *d = nullptr;
    size_t count;
    explicit DevBuf(size_t n) : count(n) { EXPECT_EQ(gpuMalloc((void **)&d, n * sizeof(double)), GPU_SUCCESS); }
    ~DevBuf() { gpuFree(d); }
    void put(const std::vector<double> &h) { ASSERT_EQ(gpuMemcpyHtoD(d, h.data(), count * sizeof(double)), GPU_SUCCESS); }
    std::vector<double> get() const
    {
        std::vector<double> h(count);
        EXPECT_EQ(gpuMemcpyDtoH(h.data(), d, count * sizeof(double)), GPU_SUCCESS);
        return h;
    }
};

std::vector<double> noise(size_t n, unsigned seed, double lo, double hi)
{
    std::mt19937_64 g(seed);
    std::uniform_real_distribution<double> u(lo, hi);
    std::vector<double> v(n);
    for (auto &e : v) e = u(g);
    return v;
}

bool same_words(const std::vector<double> &a, const std::vector<double> &b)
{
    return a.size() == b.size() && memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Transform lengths n (h = n/2 complex points): below and above the serial
// limit, not a multiple of the fused block, and the large tile shapes.
const int kLengths[] = {2, 384, 4096, 20480, 65536 + 1000, 98304, 131072, 262144};
const int kThreads[] = {1, 4};

class ComplexFuse : public ::testing::TestWithParam<int> {};

// Both fused passes give exactly the words of the two launches each replaces,
// and write nothing outside the h points (the guard words stay).
TEST_P(ComplexFuse, EqualsTheSeparateLaunches)
{
    const int n = GetParam(), h = n / 2, guard = 64;
    const size_t hn = (size_t)n + guard, hc = (size_t)n + guard;
    std::vector<double> x0 = noise(hn, 11u + n, -4096.0, 4096.0), w = noise(hn, 12u + n, 0.5, 2.0);
    std::vector<double> c0 = noise(hc, 13u + n, -1e9, 1e9), cs = noise((size_t)h + guard, 14u + n, -1.0, 1.0),
                        sn = noise((size_t)h + guard, 15u + n, -1.0, 1.0);
    DevBuf x(hn), c(hc), dw(hn), dcs((size_t)h + guard), dsn((size_t)h + guard);
    dw.put(w);
    dcs.put(cs);
    dsn.put(sn);
    const kbn_dim grid((h + KBN_ELEM_THREADS - 1) / KBN_ELEM_THREADS), block(KBN_ELEM_THREADS);

    // Reference: the separate launches, one thread.
    std::vector<double> want_fx, want_fc, want_bx, want_bc;
    {
        Threads one(1);
        x.put(x0);
        c.put(c0);
        cuda_mul_two_to_phi_kernel(grid, block, x.d, c.d, dw.d, h);
        cuda_cnp_m_snp_kernel(grid, block, c.d, dcs.d, dsn.d, h);
        want_fx = x.get();
        want_fc = c.get();
        x.put(x0);
        c.put(c0);
        cuda_cnp_p_snp_kernel(grid, block, c.d, dcs.d, dsn.d, h);
        cuda_mul_two_to_minusphi_kernel(grid, block, x.d, c.d, dw.d, h);
        want_bx = x.get();
        want_bc = c.get();
    }
    // The guard words past the h points are untouched by the reference.
    for (int i = 0; i < guard; i++) {
        ASSERT_EQ(want_fx[(size_t)n + i], x0[(size_t)n + i]);
        ASSERT_EQ(want_fc[(size_t)n + i], c0[(size_t)n + i]);
    }
    // The forward pass really changed every point it owns.
    ASSERT_NE(want_fc[0], c0[0]);
    ASSERT_NE(want_fc[(size_t)n - 1], c0[(size_t)n - 1]);
    ASSERT_NE(want_bx[(size_t)n - 1], x0[(size_t)n - 1]);

    for (bool wide : {true, false})
        for (int threads : kThreads) {
            Threads t(threads);
            const std::string what = "n=" + std::to_string(n) + " on " + std::to_string(threads) + " thread(s)" +
                                     (wide ? "" : ", 128-bit vectors");
            const bool was = kbn_natural_wide_vectors(wide);
            x.put(x0);
            c.put(c0);
            weight_and_twist(x.d, c.d, dw.d, dcs.d, dsn.d, h);
            EXPECT_TRUE(same_words(x.get(), want_fx)) << "weight_and_twist x " << what;
            EXPECT_TRUE(same_words(c.get(), want_fc)) << "weight_and_twist c " << what;
            x.put(x0);
            c.put(c0);
            untwist_and_unweight(x.d, c.d, dw.d, dcs.d, dsn.d, h);
            kbn_natural_wide_vectors(was);
            EXPECT_TRUE(same_words(x.get(), want_bx)) << "untwist_and_unweight x " << what;
            EXPECT_TRUE(same_words(c.get(), want_bc)) << "untwist_and_unweight c " << what;
        }
}

// The square between the transforms gives exactly the launch's words, for
// odd and even counts of values (the vector form takes two at a time), and
// leaves the words past them alone.
TEST(SquareValues, EqualsTheLaunch)
{
    for (int m : {1, 2, 3, 257, 4096, 65537}) {
        const int guard = 8;
        std::vector<double> c0 = noise(2 * (size_t)m + guard, 21u + m, -1e9, 1e9);
        c0[0] = 0.0;   // a zero part, and a value whose square's parts overflow
        if (m > 2) {
            c0[4] = 1e300;
            c0[5] = -3e299;
        }
        DevBuf c(c0.size());
        const kbn_dim grid((m + KBN_ELEM_THREADS - 1) / KBN_ELEM_THREADS), block(KBN_ELEM_THREADS);
        c.put(c0);
        cuda_square_complex_kernel(grid, block, c.d, m);
        const std::vector<double> want = c.get();
        ASSERT_NE(memcmp(want.data(), c0.data(), 2 * sizeof(double)), 0);
        for (bool wide : {true, false}) {
            const bool was = kbn_natural_wide_vectors(wide);
            c.put(c0);
            kbn_square_values(c.d, m, nullptr);
            kbn_natural_wide_vectors(was);
            EXPECT_TRUE(same_words(c.get(), want)) << "m=" << m << (wide ? "" : ", 128-bit vectors");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, ComplexFuse, ::testing::ValuesIn(kLengths),
                         [](const ::testing::TestParamInfo<int> &i) { return "n" + std::to_string(i.param); });

// No points: nothing is read or written.
TEST(ComplexFuseShape, ZeroPointsTouchNothing)
{
    std::vector<double> x0 = {1.0, 2.0}, c0 = {3.0, 4.0}, one = {1.0};
    DevBuf x(2), c(2), w(1), cs(1), sn(1);
    x.put(x0);
    c.put(c0);
    w.put(one);
    cs.put(one);
    sn.put(one);
    weight_and_twist(x.d, c.d, w.d, cs.d, sn.d, 0);
    untwist_and_unweight(x.d, c.d, w.d, cs.d, sn.d, 0);
    EXPECT_TRUE(same_words(x.get(), x0));
    EXPECT_TRUE(same_words(c.get(), c0));
}

struct Shape {
    const char *name;
    double k;
    long c;
    int fftlen;
};

void PrintTo(const Shape &s, std::ostream *os)
{
    *os << s.name;
}

// An irrational-base set-up of k*2^bits+c (c > 0: complex transforms) at a
// forced length.
struct Ring {
    giant N = nullptr;
    mpz_t n;
    explicit Ring(const Shape &s)
    {
        unsigned long bits = (unsigned long)s.fftlen * 16UL;
        mpz_init_set_d(n, s.k);
        mpz_mul_2exp(n, n, bits);
        mpz_add_ui(n, n, (unsigned long)s.c);
        N = newgiant((int)(mpz_sizeinbase(n, 2) / 16 + 8));
        mpztog(n, N);
        gk = newgiant(8);
        itog((int)s.k, gk);
        zcomplex = 1;
        generic = 0;
        cufftonly = 0;
        E_CHK = 0;
        MULBYCONST = 0;
        s_FFTLEN = s.fftlen;
        int r = fxgpsetup(s.k, 2, bits, s.c, N);
        s_FFTLEN = 0;
        EXPECT_EQ(r, 0) << s.name;
        EXPECT_EQ(FFTLEN, s.fftlen) << s.name;
        EXPECT_TRUE(compl2 && !zp && !generic) << s.name;
    }
    ~Ring()
    {
        fxgpdone();
        free(N);
        free(gk);
        gk = nullptr;
        mpz_clear(n);
    }
};

const Shape kShapes[] = {
    {"small", 3.0, 1, 4096},
    {"k1_c3", 1.0, 3, 20480},
    {"partial_second_tile", 3.0, 1, 98304},
    {"two_tiles", 5.0, 1, 131072},
};

class ComplexChain : public ::testing::TestWithParam<std::tuple<Shape, int>> {};

// Chained squarings, then a multiplication, through the pipeline (which takes
// the fused passes) against GMP, on one thread and on the pool.
TEST_P(ComplexChain, SquaringsAndProductEqualGmp)
{
    const Shape &sh = std::get<0>(GetParam());
    const int threads = std::get<1>(GetParam());
    Threads t(threads);
    Ring s(sh);
    mpz_t a0, b0, want, got;
    mpz_inits(a0, b0, want, got, nullptr);
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 777u + (unsigned)FFTLEN);
    mpz_urandomm(a0, st, s.n);
    mpz_urandomm(b0, st, s.n);
    gmp_randclear(st);
    std::vector<double> x(FFTLEN + 16, 0.0), y(FFTLEN + 16, 0.0);
    giant g = newgiant(FFTLEN * 8 + 16);
    mpztog(a0, g);
    gianttofxgp(g, x.data());
    mpztog(b0, g);
    gianttofxgp(g, y.data());

    const int count = sanitized() ? 3 : 20;
    mpz_set(want, a0);
    for (int i = 0; i < count; i++) {
        cuda_fxgpsquare(x.data(), i == 0 ? 1 : (i == count - 1 ? 2 : 0));
        mpz_mul(want, want, want);
        mpz_mod(want, want, s.n);
    }
    fxgptogiant(x.data(), g);
    gtompz(g, got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << sh.name << " squarings";

    // y = x * y with both uploaded and y read back.
    cuda_fxgpmul(x.data(), y.data(), 3);
    mpz_mul(want, want, b0);
    mpz_mod(want, want, s.n);
    fxgptogiant(y.data(), g);
    gtompz(g, got);
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << sh.name << " product";
    free(g);
    mpz_clears(a0, b0, want, got, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ComplexChain,
                         ::testing::Combine(::testing::ValuesIn(kShapes), ::testing::ValuesIn(kThreads)),
                         [](const ::testing::TestParamInfo<std::tuple<Shape, int>> &i) {
                             return std::string(std::get<0>(i.param).name) + "_" +
                                    std::to_string(std::get<1>(i.param)) + "t";
                         });

}  // namespace

#endif
