// FFT length tables and the three length searches.
#include <gtest/gtest.h>

#include <cmath>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgpbuffers.h"
#include "fxgpnum/fxgpnum.h"

namespace {

struct SetupLengths : ::testing::Test {
    void SetUp() override
    {
        FFTINC = 0;
        MAXBPD = 37.0;
        MAXMULCONST = 1.0;
    }
    void TearDown() override { SetUp(); }
};

int rows(const int (*t)[2])
{
    int r = 0;
    while (t[r][0] || t[r][1])
        r++;
    return r;
}

TEST_F(SetupLengths, TablesAreIncreasingAndComplete)
{
    ASSERT_EQ(rows(xfxtablep), 93);
    ASSERT_EQ(rows(xfxtable), 156);
    for (const int(*t)[2] : {xfxtablep, xfxtable}) {
        int n = rows(t);
        for (int r = 1; r < n; r++) {
            EXPECT_GT(t[r][0], t[r - 1][0]) << r;
            EXPECT_GT(t[r][1], t[r - 1][1]) << r;
        }
        EXPECT_EQ(t[0][1], 32);
        EXPECT_EQ(t[n - 1][1], 33554432);
    }
    EXPECT_EQ(xfxtablep[0][0], 739);
    EXPECT_EQ(xfxtablep[92][0], 594800000);
    EXPECT_EQ(xfxtable[0][0], 743);
    EXPECT_EQ(xfxtable[155][0], 595800000);
}

TEST_F(SetupLengths, BitsPerWordEstimateRounds)
{
    EXPECT_EQ(fftlen_bw(800, 512), 3.0);   // a rounding, not a ceiling
    EXPECT_EQ(fftlen_bw(200052, 12288), 17.0);
    EXPECT_EQ(fftlen_bw(200052, 17408), 12.0);
    EXPECT_EQ(fftlen_bw(200052, 27648), 8.0);
}

// The worked examples: one row per number and setting.
TEST_F(SetupLengths, WorkedExamples)
{
    struct {
        const char *what;
        char kind;        // 'i' irrational, 'z' zero-padded, 'g' generic
        uint64_t V;
        double k;
        unsigned long n;
        long c;
        int fftinc;
        int table_len;    // length found by the search
        int fftlen;       // after the grid re-rounding (irrational only)
        int bits;         // bits per word (rational bases)
    } cases[] = {
        {"3*2^100000+1", 'i', 100002, 3.0, 100000, 1, 0, 8320, 6144, 0},
        {"3*2^100000+1 inc 1", 'i', 100002, 3.0, 100000, 1, 1, 8448, 6144, 0},
        {"3*2^100000+1 inc 2", 'i', 100002, 3.0, 100000, 1, 2, 8960, 6144, 0},
        {"2^86243-1", 'i', 86243, 1.0, 86243, -1, 0, 6400, 4096, 0},
        {"1000001*2^100000+1", 'z', 100020, 1000001.0, 100000, 1, 0, 12288, 12288, 17},
        {"N of 100000 bits", 'g', 100000, 0.0, 1, -1, 0, 12288, 12288, 17},
        {"N of 100000 bits inc 1", 'g', 100000, 0.0, 1, -1, 1, 17408, 17408, 12},
        {"N of 100000 bits inc 2", 'g', 100000, 0.0, 1, -1, 2, 27648, 27648, 8},
        {"N of 10000 bits", 'g', 10000, 0.0, 1, -1, 0, 1216, 1216, 17},
    };
    for (const auto &c : cases) {
        FFTINC = c.fftinc;
        int fits = -1;
        if (c.kind == 'i') {
            int Li = fftlen_search_irrational(c.V, c.k, 2, c.n, c.c, &fits);
            EXPECT_EQ(Li, c.table_len) << c.what;
            EXPECT_EQ(fftlen_grid_next(Li / 2), c.fftlen) << c.what;
        } else if (c.kind == 'z') {
            int Lz = fftlen_search_zeropad(c.V, 2, c.n, &fits);
            EXPECT_EQ(Lz, c.table_len) << c.what;
            EXPECT_EQ(fftlen_bw(2.0 * c.V + 32, Lz), c.bits) << c.what;
            // The irrational-base search fits too: k's 20 bits alone decide.
            int ifits = 0;
            fftlen_search_irrational(c.V, c.k, 2, c.n, c.c, &ifits);
            EXPECT_EQ(ifits, 1) << c.what;
        } else {
            int Lg = fftlen_search_generic(c.V, 2, c.n, &fits);
            EXPECT_EQ(Lg, c.table_len) << c.what;
            EXPECT_EQ(fftlen_bw(2.0 * c.V + 52, Lg), c.bits) << c.what;
        }
        EXPECT_EQ(fits, 1) << c.what;
    }
}

TEST_F(SetupLengths, GridReRounding)
{
    // Table length -> irrational-base FFT length (lengths below 512 fall back).
    const int pairs[][2] = {
        {512, 512},     {640, 640},     {768, 768},     {896, 512},     {1024, 640},    {1280, 768},
        {1536, 896},    {1792, 1024},   {2048, 1280},   {2560, 1536},   {3072, 1792},   {3584, 2048},
        {4096, 2560},   {61440, 40960}, {65536, 40960}, {73728, 49152}, {573440, 393216},
    };
    for (const auto &p : pairs) {
        int L = fftlen_grid_next(p[0] / 2);
        if (L < 512)
            L = p[0];
        EXPECT_EQ(L, p[1]) << p[0];
    }
    // The grid: 5, 6, 7, 8 times 2^i from 80 up.
    EXPECT_EQ(fftlen_grid_next(1), 96);
    EXPECT_EQ(fftlen_grid_next(80), 96);
    EXPECT_EQ(fftlen_grid_next(81), 112);
    EXPECT_EQ(fftlen_grid_next(128), 160);
}

TEST_F(SetupLengths, IncrementGivesIncreasingRationalLengths)
{
    int last = 0;
    for (int inc = 0; inc <= 3; inc++) {
        FFTINC = inc;
        int Lg = fftlen_search_generic(50000, 2, 1, nullptr);
        int Lz = fftlen_search_zeropad(50000, 2, 1, nullptr);
        EXPECT_GT(Lg, last);
        EXPECT_GE(Lg, Lz);
        last = Lg;
    }
}

TEST_F(SetupLengths, GenericHasTwoBitsMoreMargin)
{
    // At the same size the generic estimate is the zero-padded one plus 2.
    // Sizes where the zero-padded estimate fits with less than 2 bits to
    // spare push the generic search further.
    bool differ = false;
    for (uint64_t V = 2000; V < 200000; V += 997) {
        int Lz = fftlen_search_zeropad(V, 2, 1, nullptr);
        int Lg = fftlen_search_generic(V + 10, 2, 1, nullptr);   // Y = H + 20 with V + 10
        ASSERT_GE(Lg, Lz) << V;
        differ |= (Lg != Lz);
    }
    EXPECT_TRUE(differ);
}

TEST_F(SetupLengths, IrrationalSearchFailsForHugeK)
{
    int fits = 1;
    fftlen_search_irrational(100000 + 35, 17179869184.0 * 2, 2, 100000, 1, &fits);   // k = 2^35
    EXPECT_EQ(fits, 0);
    // Lowering the limit of bits per double lengthens the transforms.
    int L37 = fftlen_search_generic(100000, 2, 1, nullptr);
    MAXBPD = 30.0;
    int L30 = fftlen_search_generic(100000, 2, 1, nullptr);
    EXPECT_GT(L30, L37);
}

TEST_F(SetupLengths, MultiplierCostsBits)
{
    int L1 = fftlen_search_irrational(100002, 3.0, 2, 100000, 1, nullptr);
    MAXMULCONST = 1 << 10;
    int L2 = fftlen_search_irrational(100002, 3.0, 2, 100000, 1, nullptr);
    EXPECT_GT(L2, L1);
}

}  // namespace

namespace {

// The irrational-base length of set_fftlen for 2^n - 1 (V = n).
int irrational_length(unsigned long n, int *plain)
{
    bit_length = n;
    g_fftlen = 0;
    s_FFTLEN = 0;
    generic = 0;
    EXPECT_EQ(set_fftlen(1.0, 2, n, -1), 0u);
    EXPECT_EQ(generic, 0);
    int Li = fftlen_search_irrational(n, 1.0, 2, n, -1, nullptr);
    *plain = fftlen_grid_next(Li / 2);
    if (*plain < 512)
        *plain = Li;
    g_fftlen = 0;
    return FFTLEN;
}

TEST_F(SetupLengths, ReRoundedLengthStaysWithinTheTableCapacity)
{
    // 20000 bits: the grid gives 896, whose row holds 19639 bits only; the
    // length steps to 1024 (row 22477). Likewise 40000 bits: 1792 -> 2048.
    int plain;
    EXPECT_EQ(irrational_length(20000, &plain), 1024);
    EXPECT_EQ(plain, 896);
    EXPECT_EQ(irrational_length(40000, &plain), 2048);
    EXPECT_EQ(plain, 1792);
    // The worked example keeps its length.
    EXPECT_EQ(irrational_length(86243, &plain), 4096);

    int stepped = 0, total = 0;
    for (double n = 1100; n < 3.0e6; n *= 1.013) {
        int L = irrational_length((unsigned long)n, &plain);
        ASSERT_GE(L, plain);
        ASSERT_GE(fftlen_table_capacity(xfxtable, L), (int)n) << (unsigned long)n << " " << L;
        stepped += (L != plain);
        total++;
    }
    EXPECT_GT(stepped, 0);
    EXPECT_LT(stepped, total / 2);   // most lengths are the grid's own
    bit_length = 0;
}

// The re-rounded length also keeps the search's estimate, taken with the
// exact bits per word, within the bound at which squares stay exact; only
// the searched length itself may exceed it. The worked example 2^86243-1
// (21.06 bits per word at 4096, estimate 50.3) keeps its length.
TEST_F(SetupLengths, ReRoundedLengthKeepsTheEstimateWithinBound)
{
    struct {
        double k;
        long c;
    } forms[] = {{1, -1}, {1, 3}, {3, 1}, {5, -1}, {17, 1}, {255, -1}, {65537, 1}, {262143, -1}};
    int stepped = 0;
    for (const auto &fm : forms) {
        int f = 0;
        std::frexp(fm.k, &f);
        for (double nd = 1100; nd < 3.0e6; nd *= 1.02) {
            unsigned long n = (unsigned long)nd;
            uint64_t V = n + (uint64_t)f;   // bit length of k*2^n+c for these k and c
            bit_length = V;
            g_fftlen = 0;
            s_FFTLEN = 0;
            generic = 0;
            ASSERT_EQ(set_fftlen(fm.k, 2, n, fm.c), 0u) << fm.k << " " << n;
            ASSERT_EQ(generic, 0) << fm.k << " " << n;
            int Li = fftlen_search_irrational(V, fm.k, 2, n, fm.c, nullptr);
            double est = 2.0 * ((double)V / FFTLEN + 0.5 * std::log2(std::fabs((double)fm.c))) + f +
                         0.6 * std::log2((double)FFTLEN);
            if (FFTLEN < Li) {
                EXPECT_LE(est, 50.5) << "k " << fm.k << " n " << n << " FFTLEN " << FFTLEN;
            }
            stepped += (FFTLEN != fftlen_grid_next(Li / 2) && fftlen_grid_next(Li / 2) >= 512);
        }
    }
    EXPECT_GT(stepped, 0);
    bit_length = 0;
    g_fftlen = 0;
    int plain;
    EXPECT_EQ(irrational_length(86243, &plain), 4096);
}

TEST_F(SetupLengths, TableCapacity)
{
    EXPECT_EQ(fftlen_table_capacity(xfxtable, 16), 0);
    EXPECT_EQ(fftlen_table_capacity(xfxtable, 896), 19639);
    EXPECT_EQ(fftlen_table_capacity(xfxtable, 1000), 19639);
    EXPECT_EQ(fftlen_table_capacity(xfxtable, 1024), 22477);
    EXPECT_EQ(fftlen_table_capacity(xfxtable, 1 << 26), 595800000);
}

}  // namespace

namespace {

// With a large |c| the chosen irrational-base length keeps the estimate, with
// the cost of |c|, within the bound where squares stay exact, and is at most
// three times the generic length; where no such length exists the number goes
// to generic reduction.  |c| = 1 costs nothing, and the cost never falls
// below log2 |c|.
TEST_F(SetupLengths, LargeCLengthKeepsTheEstimateWithinBound)
{
    EXPECT_EQ(fftlen_c_cost(1), 0.0);
    EXPECT_EQ(fftlen_c_cost(-1), 0.0);
    for (long c : {2L, 3L, 5L, 17L, 4097L, 1048633L, 2147483647L}) {
        EXPECT_GE(fftlen_c_cost(c), std::log2((double)c)) << c;
        EXPECT_EQ(fftlen_c_cost(c), fftlen_c_cost(-c)) << c;
        EXPECT_LE(fftlen_c_cost(c), 2.0 * std::log2((double)c)) << c;
    }
    struct {
        double k;
        long c;
    } forms[] = {{1, 4097},     {1, -65537},   {3, 262147},    {1, 1048633}, {7, -1048633},
                 {1, 4194319},  {5, 16777259}, {1, -2147483647}, {255, 65539}, {262145, 4097}};
    int irrational = 0, gen = 0;
    for (const auto &fm : forms) {
        int f = 0;
        std::frexp(fm.k, &f);
        for (double nd = 1100; nd < 8.0e4; nd *= 1.5) {
            unsigned long n = (unsigned long)nd;
            // The generic constants divide by N: the choice needs N itself.
            fxgptest::Modulus m = {"", fm.k, 2, n, fm.c, 0, 1, fxgptest::REP_IBDWT};
            fxgptest::init_giants_once();
            mpz_t N;
            mpz_init(N);
            fxgptest::build_modulus(m, N);
            uint64_t V = mpz_sizeinbase(N, 2);
            giant Ng = fxgptest::new_giant_from(N);
            mpz_clear(N);
            gmodulus = Ng;
            bit_length = V;
            g_fftlen = 0;
            s_FFTLEN = 0;
            generic = 0;
            int Lg = fftlen_search_generic(V, 2, n, nullptr);
            ASSERT_EQ(set_fftlen(fm.k, 2, n, fm.c), 0u) << fm.k << " " << n << " " << fm.c;
            if (generic) {
                gen++;
                EXPECT_EQ(FFTLEN, Lg);
                fxgp_release_setup();
                free(Ng);
                gmodulus = nullptr;
                continue;
            }
            free(Ng);
            gmodulus = nullptr;
            irrational++;
            double est = 2.0 * (double)V / FFTLEN + fftlen_c_cost(fm.c) + f + 0.6 * std::log2((double)FFTLEN);
            EXPECT_LE(est, 50.5) << "k " << fm.k << " n " << n << " c " << fm.c << " FFTLEN " << FFTLEN;
            EXPECT_LE(FFTLEN, 3 * Lg) << "k " << fm.k << " n " << n << " c " << fm.c;
        }
    }
    EXPECT_GT(irrational, 0);
    EXPECT_GT(gen, 0);
    bit_length = 0;
    g_fftlen = 0;
    generic = 0;
}

}  // namespace
