// A kernel launch that cannot run ends the squaring or multiplication call
// that follows it through the checked-call exit, as it must on a GPU, where
// the next copy would succeed and the words would silently be wrong.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpkernels.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "gpu/gpu.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace {

// N = 3 * 2^4500 - 1 (irrational base), or a general N of about 10000 bits
// (generic reduction); x = 12345 as an FFT number.
struct Live {
    giant N = nullptr;
    std::vector<double> x;
    explicit Live(bool general)
    {
        mpz_t n;
        mpz_init(n);
        if (general) {
            mpz_ui_pow_ui(n, 3, 6309);
            mpz_add_ui(n, n, 2);
        } else {
            mpz_set_ui(n, 3);
            mpz_mul_2exp(n, n, 4500);
            mpz_sub_ui(n, n, 1);
        }
        N = newgiant((int)(mpz_sizeinbase(n, 2) / 16 + 8));
        mpztog(n, N);
        mpz_clear(n);
        gk = newgiant(8);
        itog(general ? 1 : 3, gk);
        zcomplex = 0;
        generic = 0;
        cufftonly = 0;
        E_CHK = 0;
        MULBYCONST = 0;
        int r = general ? fxgpsetup_general_mod_giant(N) : fxgpsetup(3.0, 2, 4500, -1, N);
        EXPECT_EQ(r, 0);
        EXPECT_EQ(generic, general ? 1 : 0);
        x.assign(FFTLEN + 16, 0.0);
        giant g = newgiant(8);
        itog(12345, g);
        gianttofxgp(g, x.data());
        free(g);
    }
    ~Live()
    {
        fxgpdone();
        free(N);
        free(gk);
        gk = nullptr;
    }
};

enum Fault {
    NONE,
    OVERSIZED_BLOCK_BEFORE,   // an earlier launch of 2048 threads per block
    ZERO_BLOCKS_INSIDE,       // a launch of the call itself gets no blocks
};

void square_with(Fault fault, bool mul)
{
#if defined(__SANITIZE_ADDRESS__)
    // The fatal exit leaves the set-up alive on purpose.
    __lsan_disable();
#endif
    Live s(fault == ZERO_BLOCKS_INSIDE);
    gpuGetLastError();
    std::vector<double> y = s.x;
    if (fault == OVERSIZED_BLOCK_BEFORE) {
        double *d = nullptr;
        cudaSafeCall(gpuMalloc((void **)&d, 64 * sizeof(double)));
        cuda_fxgpsetzero_kernel(kbn_dim(1), kbn_dim(2048), d, 64, 64);
    }
    // The generic reduction clears the top zerowordshigh words of the
    // quotient with a launch of that many threads.
    if (fault == ZERO_BLOCKS_INSIDE) zerowordshigh = 0;
    if (mul) cuda_fxgpmul(s.x.data(), y.data(), 3);
    else cuda_fxgpsquare(s.x.data(), 3);
    fprintf(stderr, "no fatal exit\n");
    exit(0);
}

const char *const kLaunchExit =
    "(^|\n)fxgpnum\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 9: invalid configuration argument\\.\n$";

struct Case {
    const char *name;
    Fault fault;
    bool mul;
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

class LaunchFailure : public ::testing::TestWithParam<Case> {};

TEST_P(LaunchFailure, EndsTheCallWithTheCheckedCallExit)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const Case &c = GetParam();
    EXPECT_EXIT(square_with(c.fault, c.mul), ::testing::ExitedWithCode(255), kLaunchExit) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Faults, LaunchFailure,
                         ::testing::Values(Case{"oversized_square", OVERSIZED_BLOCK_BEFORE, false},
                                           Case{"oversized_mul", OVERSIZED_BLOCK_BEFORE, true},
                                           Case{"zero_blocks_square", ZERO_BLOCKS_INSIDE, false},
                                           Case{"zero_blocks_mul", ZERO_BLOCKS_INSIDE, true}),
                         [](const ::testing::TestParamInfo<Case> &i) { return std::string(i.param.name); });

// Without a fault the calls leave no error behind and the process goes on.
TEST(LaunchFailure, SoundLaunchesLeaveNoError)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(square_with(NONE, false), ::testing::ExitedWithCode(0), "no fatal exit");
    EXPECT_EXIT(square_with(NONE, true), ::testing::ExitedWithCode(0), "no fatal exit");
    {
        Live s(false);
        cuda_fxgpsquare(s.x.data(), 3);
        EXPECT_EQ(GPU_SUCCESS, gpuPeekAtLastError());
    }
}

}  // namespace
