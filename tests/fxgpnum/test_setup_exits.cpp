// Fatal exits of the FFT library: message texts and exit status 255.
#include <gtest/gtest.h>

#include <string>

#include "gpu/gpu.h"
#include "giants/giants.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include "fxgpnum/fxgpnum.h"
#include "frameio/settings.h"

namespace {

// Death tests re-run in a fresh process: the FFT threads of earlier tests
// may exist.
struct SetupFatalExits : ::testing::Test {
    std::string saved;
    void SetUp() override
    {
        saved = GTEST_FLAG_GET(death_test_style);
        GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    void TearDown() override { GTEST_FLAG_SET(death_test_style, saved); }
};

TEST_F(SetupFatalExits, CufftResultNamesAndStatus255)
{
    struct {
        int r;
        const char *text;
    } cases[] = {
        {1, "CUFFT_INVALID_PLAN"},  {2, "CUFFT_ALLOC_FAILED"},   {3, "CUFFT_INVALID_TYPE"},
        {4, "CUFFT_INVALID_VALUE"}, {5, "CUFFT_INTERNAL_ERROR"}, {6, "CUFFT_EXEC_FAILED"},
        {7, "CUFFT_SETUP_FAILED"},  {8, "CUFFT_INVALID_SIZE"},   {9, "CUFFT_UNALIGNED_DATA"},
        {10, "CUFFT Unknown error code"}, {-3, "CUFFT Unknown error code"},
        {11, "CUFFT_INVALID_DEVICE"},     {12, "CUFFT Unknown error code"},
        {13, "CUFFT_NO_WORKSPACE"},       {14, "CUFFT_NOT_IMPLEMENTED"},
        {15, "CUFFT Unknown error code"}, {16, "CUFFT_NOT_SUPPORTED"},
        {17, "CUFFT_MISSING_DEPENDENCY"}, {18, "CUFFT_NVRTC_FAILURE"},
        {19, "CUFFT_NVJITLINK_FAILURE"},  {20, "CUFFT_NVSHMEM_FAILURE"},
        {21, "CUFFT Unknown error code"},
    };
    for (const auto &c : cases) {
        std::string re = std::string("^fxgpnum\\(77\\) : cufftSafeCall\\(\\) CUFFT error ") +
                         (c.r < 0 ? "-" : "") + std::to_string(c.r < 0 ? -c.r : c.r) + ": " + c.text + "\n$";
        EXPECT_EXIT(__cufftSafeCall(c.r, "fxgpnum", 77), ::testing::ExitedWithCode(255), re);
    }
}

TEST_F(SetupFatalExits, CudaRuntimeErrorLineAndStatus255)
{
    EXPECT_EXIT(__cudaSafeCall(2, "fxgpnum", 123), ::testing::ExitedWithCode(255),
                "^fxgpnum\\(123\\) : cudaSafeCall\\(\\) Runtime API error 2: out of memory\\.\n$");
    EXPECT_EXIT(__cudaSafeCall(710, "fxgpnum", 9), ::testing::ExitedWithCode(255),
                "^fxgpnum\\(9\\) : cudaSafeCall\\(\\) Runtime API error 710: device-side assert triggered\\.\n$");
}

TEST_F(SetupFatalExits, FailedDeviceCallThroughTheMacroNamesTheLibrary)
{
    // A release of a pointer the device layer never made is refused.
    static double not_device[4];
    EXPECT_EXIT(cudaSafeCall(gpuFree(not_device)), ::testing::ExitedWithCode(255),
                "^fxgpnum\\([0-9]+\\) : cudaSafeCall\\(\\) Runtime API error 1: invalid argument\\.\n$");
    EXPECT_EXIT(cufftSafeCall(gpuFftDestroy(123456)), ::testing::ExitedWithCode(255),
                "^fxgpnum\\([0-9]+\\) : cufftSafeCall\\(\\) CUFFT error 1: CUFFT_INVALID_PLAN\n$");
}

TEST_F(SetupFatalExits, SuccessReturns)
{
    __cudaSafeCall(0, "fxgpnum", 1);
    __cufftSafeCall(0, "fxgpnum", 1);
    cudaSafeCall(0);
    cufftSafeCall(0);
    SUCCEED();
}

}  // namespace

// A multiplier no FFT length can carry ends the process with a message
// instead of a division by zero in the reduction constants.
TEST_F(SetupFatalExits, MultiplierNoLengthCanCarry)
{
    EXPECT_EXIT(
        {
#if defined(__SANITIZE_ADDRESS__)
            // The fatal exit leaves the giants' scratch stack and N alive on purpose.
            __lsan_disable();
#endif
            newgiant(-1);
            giant N = newgiant(400);
            itog(1, N);
            gshiftleft(5000, N);
            iaddg(-1, N);
            fxgpsetmaxmulbyconst(4294967296UL);
            fxgpsetup_general_mod_giant(N);
        },
        ::testing::ExitedWithCode(255), "^fxgpnum : no FFT length up to 33554432 holds the products of a 5000-bit "
                                        "number with multiplier 4294967296\\.\n$");
}

// While a candidate is tested the same refusal refuses the candidate: the
// set-up so far is released and the next set-up works.
TEST(SetupRefusal, NoLengthRefusesTheCandidateWhileOneIsTested)
{
    giant N = newgiant(400);
    itog(1, N);
    gshiftleft(5000, N);
    iaddg(-1, N);
    fxgpsetmaxmulbyconst(4294967296UL);
    CANDIDATE_GUARD++;
    std::string reason;
    try {
        fxgpsetup_general_mod_giant(N);
    } catch (const CandidateRefused &r) {
        reason = r.reason;
    }
    CANDIDATE_GUARD--;
    EXPECT_EQ(reason, "no FFT length up to 33554432 holds the products of a 5000-bit number with multiplier 4294967296");
    EXPECT_EQ(setup, 0);
    EXPECT_EQ(MAXMULCONST, 1.0);
    EXPECT_EQ(fxgpsetup_general_mod_giant(N), 0);
    EXPECT_EQ(setup, 1);
    fxgpdone();
    free(N);
}

// A larger-length count read from a configuration file is kept within the
// tables, so neither the row walk nor the step-down loop can overflow or run on.
TEST(SetupRefusal, LargerLengthCountIsBounded)
{
    struct {
        int count, want;
    } cases[] = {{-5, 0}, {0, 0}, {3, 3}, {32, 32}, {FFTINC_MAX, FFTINC_MAX}, {FFTINC_MAX + 1, 0}, {2147483647, 0}};
    for (const auto &c : cases) {
        fxgpset_larger_fftlen_count(c.count);
        EXPECT_EQ(FFTINC, c.want) << c.count;
    }
    giant N = newgiant(400);
    itog(3, N);
    gshiftleft(5000, N);
    iaddg(-1, N);
    fxgpset_larger_fftlen_count(2147483647);
    EXPECT_EQ(fxgpsetup(3.0, 2, 5000, -1, N), 0);
    fxgpdone();
    fxgpset_larger_fftlen_count(0);
    free(N);
}
