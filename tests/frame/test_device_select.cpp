// Device selection at start-up: a device count that cannot be read, a device
// number out of range, and a device older than the binary's code.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "gpu/gpu.h"
#include "frame/startup.h"

namespace {

// Calls deviceCountRefused with stdout captured. The verdict comes back through refused and the
// printed text as the result, so a test can compare both.
std::string countRefusal(int status, int count, int dev, int *refused)
{
    testing::internal::CaptureStdout();
    *refused = deviceCountRefused(status, count, dev);
    fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

TEST(DeviceSelect, CountFailureNamesTheRuntimeError)
{
    int refused = 0;
    // A failed count is not a count of 0: the runtime says why.
    std::string out = countRefusal(GPU_ERROR_NO_DEVICE, 0, 0, &refused);
    EXPECT_EQ(1, refused);
    EXPECT_EQ("The CUDA devices cannot be counted: no CUDA-capable device is detected (error 100) ... exiting\n", out);
    // With 3 devices, device 0 would be in range, so only the failed status can cause this
    // refusal.
    out = countRefusal(GPU_ERROR_UNKNOWN, 3, 0, &refused);
    EXPECT_EQ(1, refused) << "a failed call's count is not used";
    EXPECT_EQ("The CUDA devices cannot be counted: unknown error (error 999) ... exiting\n", out);
}

// The call succeeds here, so only the range 0 to count - 1 decides. Device 1 of 2 passes, device 1
// of 1 does not, and a count of 0 refuses even device 0. A negative number has a message of its
// own.
TEST(DeviceSelect, DeviceNumberAgainstTheCount)
{
    struct {
        int count, dev, refused;
        const char *text;
    } cases[] = {
        {1, 0, 0, ""},
        {2, 1, 0, ""},
        {1, 1, 1, "device_number = 1 >= device_count = 1 ... exiting\n"},
        {0, 0, 1, "device_number = 0 >= device_count = 0 ... exiting\n"},
        {2, -1, 1, "device_number = -1 is not a device number ... exiting\n"},
    };
    for (const auto &c : cases) {
        // Starts at a value that no case expects, so a verdict that was never stored shows up as a
        // mismatch.
        int refused = -1;
        std::string out = countRefusal(GPU_SUCCESS, c.count, c.dev, &refused);
        EXPECT_EQ(c.refused, refused) << c.count << " " << c.dev;
        EXPECT_EQ(c.text, out) << c.count << " " << c.dev;
    }
}

// The lowest architecture is given as major * 10 + minor. With 75 as the limit, 7.5 gives 75 and
// passes, 7.0 gives 70 and is refused, and 12.0 gives 120 and passes although its minor number is
// 0. With 13 as the limit, 1.2 is refused with the double precision message, which names no
// device.
TEST(DeviceSelect, DeviceBelowTheLowestArchitectureIsRefused)
{
    struct {
        int major, minor, lowest, refused;
        const char *text;
    } cases[] = {
        {7, 5, 75, 0, ""},
        {12, 0, 75, 0, ""},
        {8, 6, 80, 0, ""},
        {7, 0, 75, 1,
         "A GPU with compute capability >= 7.5 is required (the lowest architecture of this build); "
         "device 2 (Card) has compute capability 7.0\n"},
        {5, 2, 75, 1,
         "A GPU with compute capability >= 7.5 is required (the lowest architecture of this build); "
         "device 2 (Card) has compute capability 5.2\n"},
        {7, 5, 80, 1,
         "A GPU with compute capability >= 8.0 is required (the lowest architecture of this build); "
         "device 2 (Card) has compute capability 7.5\n"},
        // The host back-end carries no device code: only double precision counts.
        {1, 3, 13, 0, ""},
        {1, 2, 13, 1, "A GPU with compute capability >= 1.3 is required for double precision arithmetic\n"},
    };
    for (const auto &c : cases) {
        gpuDeviceProp prop;
        // Fields that the test does not set are zero instead of stack leftovers.
        memset(&prop, 0, sizeof prop);
        snprintf(prop.name, sizeof prop.name, "Card");
        prop.major = c.major;
        prop.minor = c.minor;
        testing::internal::CaptureStdout();
        // The device number 2 serves only the message, which must show it as "device 2 (Card)".
        int refused = deviceCapabilityRefused(2, &prop, c.lowest);
        fflush(stdout);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.refused, refused) << c.major << "." << c.minor << " / " << c.lowest;
        EXPECT_EQ(c.text, out) << c.major << "." << c.minor << " / " << c.lowest;
    }
}

}  // namespace
