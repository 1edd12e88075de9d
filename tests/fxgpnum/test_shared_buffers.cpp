// Where device memory is host memory, the constant tables are their own
// device copies and the host path stages in the device buffers: the set-up
// holds each once, releases each once, and host-path and pipeline squarings
// mixed in any order still give x^2 mod N.
#include <gtest/gtest.h>

#include <vector>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgppipeline.h"
#include "gpu/gpu.h"

using namespace fxgptest;

namespace {

struct Case {
    const char *name;
    double k;
    unsigned long n;
    long c;
    bool complex_transform;
};

// Lengths from 2^16 words up share; the two forms give both transform kinds.
const Case cases[] = {
    {"2^1200007-1 (real)", 1, 1200007, -1, false},
    {"3*2^1200000+1 (complex)", 3, 1200000, 1, true},
};

class SharedBuffers : public ::testing::TestWithParam<Case> {};

TEST_P(SharedBuffers, TablesAndStagingHeldOnceAndSquaresStayRight)
{
    if (!GPU_DEVICE_MEMORY_IS_HOST)
        GTEST_SKIP() << "device memory is separate";
    const Case &c = GetParam();
    Modulus m{c.name, c.k, 2, c.n, c.c, 0, 1, REP_IBDWT};
    Live L;
    cufftonly = 0;
    E_CHK = 1;
    MAXERR = 0.0;
    ASSERT_TRUE(live_setup(L, m));
    ASSERT_GE(FFTLEN, 65536);
    ASSERT_EQ(compl2, c.complex_transform ? 1 : 0);
    EXPECT_EQ(cuda_two_to_phi, two_to_phi);
    EXPECT_EQ(cuda_two_to_minusphi, two_to_minusphi);
    EXPECT_EQ(g_hlimit, hlimit);
#if defined(KBN_TILE_CARRIES)
    EXPECT_NE(g_invlimit, invlimit);   // tile order: a copy of its own
#else
    EXPECT_EQ(g_invlimit, nullptr);    // natural-order carries read the host tables
#endif
    if (compl2) {
        EXPECT_EQ(cuda_cnp, cnp);
        EXPECT_EQ(cuda_snp, snp);
        EXPECT_EQ(cxin, cuda_cxin);
        EXPECT_EQ(cxout, cuda_cxout);
        EXPECT_EQ(cyin, cuda_cyin);
        EXPECT_EQ(cyout, cuda_cyout);
    } else {
        EXPECT_EQ(xin, cuda_xin);
        EXPECT_EQ(yin, cuda_yin);
        EXPECT_EQ(cxout, cuda_cxout);
        EXPECT_EQ(cyout, cuda_cyout);
    }

    // x = 3, then squarings alternating between the pipeline (the number
    // resident between them) and the host path (which stages in the device
    // buffers, so the next pipeline call uploads), against GMP.
    const int steps = sanitized() ? 6 : 12;
    std::vector<double> x(FFTLEN + 16, 0.0);
    mpz_t want, got;
    mpz_init_set_ui(want, 3);
    mpz_init(got);
    load(want, x.data());
    int upload = 1;
    for (int i = 0; i < steps; i++) {
        mpz_mul(want, want, want);
        mpz_mod(want, want, L.N);
        if (i % 4 == 2) {
            fxgpsquare(x.data());
            upload = 1;
        } else {
            int last = i == steps - 1 || i % 4 == 1;
            cuda_fxgpsquare(x.data(), upload | (last ? 2 : 0));
            upload = 0;
        }
        if (i % 4 == 1 || i == steps - 1) {
            read_back(x.data(), got);
            ASSERT_EQ(mpz_cmp(got, want), 0) << c.name << " step " << i;
        }
    }
    EXPECT_LT(MAXERR, 0.4);
    mpz_clears(want, got, nullptr);

    // Each buffer released once: the counters balance and no line is printed.
    testing::internal::CaptureStdout();
    live_done(L);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("mallocs"), std::string::npos) << out;
    EXPECT_EQ(two_to_phi, nullptr);
    EXPECT_EQ(cuda_two_to_phi, nullptr);
    EXPECT_EQ(cuda_cxout, nullptr);
    EXPECT_EQ(cxout, nullptr);
    E_CHK = 0;
}

INSTANTIATE_TEST_SUITE_P(Forms, SharedBuffers, ::testing::ValuesIn(cases));

TEST(SharedBuffersSmall, ShortLengthsKeepSeparateDeviceTables)
{
    Modulus m{"2^20011-1", 1, 2, 20011, -1, 0, 1, REP_IBDWT};
    Live L;
    cufftonly = 0;
    ASSERT_TRUE(live_setup(L, m));
    ASSERT_LT(FFTLEN, 32768);
    // The kernels read whole tiles, more than these tables hold.
    EXPECT_NE(cuda_two_to_phi, two_to_phi);
#if defined(KBN_FUSED_ENTRIES)
    // The balance bounds come from the word classes: no table on either side.
    EXPECT_EQ(g_hlimit, nullptr);
    EXPECT_EQ(hlimit, nullptr);
#else
    EXPECT_NE(g_hlimit, hlimit);
#endif
    testing::internal::CaptureStdout();
    live_done(L);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("mallocs"), std::string::npos);
}

}  // namespace
