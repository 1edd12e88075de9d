// Devices, memory, copies and error texts of the device layer.
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "tests/gpu/gpu_test_util.h"

TEST(GpuDevice, SelectionAsStartUpDoesIt)
{
    int count = -1;
    ASSERT_EQ(GPU_SUCCESS, gpuGetDeviceCount(&count));
    ASSERT_GE(count, 1);
    // The flags are set before the device is selected, and the selection is then read back through
    // gpuGetDevice.
    EXPECT_EQ(GPU_SUCCESS, gpuSetDeviceFlags(GPU_DEVICE_SCHEDULE_BLOCKING_SYNC));
    // The number is pinned as well; CUDA's blocking-sync flag has the same value.
    EXPECT_EQ(4, GPU_DEVICE_SCHEDULE_BLOCKING_SYNC);
    EXPECT_EQ(GPU_SUCCESS, gpuSetDevice(0));
    int dev = -1;
    EXPECT_EQ(GPU_SUCCESS, gpuGetDevice(&dev));
    EXPECT_EQ(0, dev);
    gpuDeviceProp prop;
    ASSERT_EQ(GPU_SUCCESS, gpuGetDeviceProperties(&prop, 0));
    EXPECT_GT(strlen(prop.name), 0u);
    // Holds when the terminating zero lies inside the array, so the name can be printed as a C
    // string.
    EXPECT_LT(strlen(prop.name), sizeof prop.name);
    // Double precision: never one of the refused capabilities 1.0 to 1.2.
    EXPECT_FALSE(prop.major == 1 && prop.minor <= 2);
    // Stricter than the check above: a 1.3 device would pass that one and fail here.
    EXPECT_GE(prop.major, 2);
    EXPECT_GT(prop.totalGlobalMem, (size_t)0);
    EXPECT_GE(prop.multiProcessorCount, 1);
}

TEST(GpuDevice, DeviceNumberAtOrAboveCountIsRefused)
{
    int count = 0;
    ASSERT_EQ(GPU_SUCCESS, gpuGetDeviceCount(&count));
    // Clears any error an earlier test left, so the checks below see the one made here.
    gpuGetLastError();
    // Devices count from 0, so count itself is the first number out of range.
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuSetDevice(count));
    // Peeking leaves the error in place; the first gpuGetLastError returns and clears it, and the
    // second finds none.
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuPeekAtLastError());
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuGetLastError());
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
    gpuDeviceProp prop;
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuGetDeviceProperties(&prop, count));
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuGetDeviceProperties(&prop, -1));
    gpuGetLastError();
    // Ends with device 0 selected and no error pending for the tests that follow.
    EXPECT_EQ(GPU_SUCCESS, gpuSetDevice(0));
}

TEST(GpuDevice, ErrorTexts)
{
    struct {
        int err;
        const char *text;
    } table[] = {
        {GPU_SUCCESS, "no error"},
        {GPU_ERROR_INVALID_VALUE, "invalid argument"},
        {GPU_ERROR_MEMORY_ALLOCATION, "out of memory"},
        {GPU_ERROR_INVALID_CONFIGURATION, "invalid configuration argument"},
        {GPU_ERROR_INVALID_DEVICE, "invalid device ordinal"},
        {GPU_ERROR_ASSERT, "device-side assert triggered"},
    };
    for (auto &c : table)
        EXPECT_STREQ(c.text, gpuGetErrorString(c.err)) << c.err;
    EXPECT_EQ(710, GPU_ERROR_ASSERT);
    EXPECT_EQ(2, GPU_ERROR_MEMORY_ALLOCATION);
    // An unknown code must still give a text that can be printed. ASSERT stops here on null,
    // before strlen would read it.
    ASSERT_NE(nullptr, gpuGetErrorString(123456));
    EXPECT_GT(strlen(gpuGetErrorString(123456)), 0u);
}

TEST(GpuMemory, CopiesRoundTripAtEveryAlignmentAndSize)
{
    // The sizes straddle 8 and 64 bytes, where a copy may change its method, and add an empty copy
    // and a large odd one.
    const size_t sizes[] = {0, 1, 7, 8, 63, 64, 65, 4096, 100003};
    for (size_t bytes : sizes) {
        std::vector<unsigned char> src(bytes + 16), back(bytes + 16, 0xEE);
        // The factor 131 is odd, so the pattern repeats after 256 bytes and not sooner. Adding the
        // size shifts it between rounds, so data left from an earlier round would be noticed.
        for (size_t i = 0; i < src.size(); i++)
            src[i] = (unsigned char)(i * 131 + bytes);
        void *a = nullptr, *b = nullptr;
        // The 8 extra bytes make room for the device copy that lands at +8; with size 0 the block
        // is still not empty.
        ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&a, bytes + 8));
        ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&b, bytes + 8));
        EXPECT_EQ(0u, (uintptr_t)a % 64) << bytes;
        EXPECT_EQ(0u, (uintptr_t)b % 64) << bytes;
        // Host sides at odd offsets, device sides at their start and at +8.
        ASSERT_EQ(GPU_SUCCESS, gpuMemcpyHtoD(a, src.data() + 3, bytes));
        ASSERT_EQ(GPU_SUCCESS, gpuMemcpyDtoD((char *)b + 8, a, bytes));
        ASSERT_EQ(GPU_SUCCESS, gpuMemcpyDtoH(back.data() + 5, (char *)b + 8, bytes));
        EXPECT_EQ(0, memcmp(src.data() + 3, back.data() + 5, bytes)) << bytes;
        // The copy fills back[5] to back[4 + bytes], so the bytes on either side must keep their
        // fill. For size 0 these two checks are what tests the copy.
        EXPECT_EQ(0xEE, back[4]);
        EXPECT_EQ(0xEE, back[5 + bytes]);
        EXPECT_EQ(GPU_SUCCESS, gpuFree(a));
        EXPECT_EQ(GPU_SUCCESS, gpuFree(b));
    }
}

TEST(GpuMemory, ZeroBytesAndNullRelease)
{
    // Starts as a bad address: gpuMalloc must overwrite it even for zero bytes, with a value that
    // gpuFree accepts.
    void *p = (void *)1;
    EXPECT_EQ(GPU_SUCCESS, gpuMalloc(&p, 0));
    EXPECT_EQ(GPU_SUCCESS, gpuFree(p));
    EXPECT_EQ(GPU_SUCCESS, gpuFree(nullptr));
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
}

TEST(GpuMemory, AllocationFailureReturnsItsStatus)
{
    gpuGetLastError();
    // A non-null start value shows that the failing call itself writes null.
    double *p = (double *)8;
    // Far beyond any device's (or host's) memory.
    EXPECT_EQ(GPU_ERROR_MEMORY_ALLOCATION, gpuMalloc(&p, (size_t)1 << 60));
    EXPECT_EQ(nullptr, p);
    // The text is fetched through a peek, so the error is still there for the next line to read
    // and clear.
    EXPECT_STREQ("out of memory", gpuGetErrorString(gpuPeekAtLastError()));
    EXPECT_EQ(GPU_ERROR_MEMORY_ALLOCATION, gpuGetLastError());
    // Not sticky: the device stays usable.
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
    ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&p, 1024));
    EXPECT_EQ(GPU_SUCCESS, gpuFree(p));
}

#if defined(KBN_BACKEND_HOST)
TEST(GpuMemory, ForeignAndRepeatedReleasesAreRefused)
{
    int local = 0;
    // The address of a local variable did not come from gpuMalloc and must be refused.
    EXPECT_EQ(GPU_ERROR_INVALID_VALUE, gpuFree(&local));
    void *p = nullptr;
    ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&p, 100));
    EXPECT_EQ(GPU_SUCCESS, gpuFree(p));
    // p still holds the old address, which is no longer a live block.
    EXPECT_EQ(GPU_ERROR_INVALID_VALUE, gpuFree(p));
    // Drops any error the refused releases recorded, so it does not reach the next test.
    gpuGetLastError();
}

TEST(GpuMemory, HostDeviceIsNumberZero)
{
    int count = 0;
    ASSERT_EQ(GPU_SUCCESS, gpuGetDeviceCount(&count));
    // The host back-end has exactly one device, so 1 is already out of range.
    EXPECT_EQ(1, count);
    EXPECT_EQ(GPU_ERROR_INVALID_DEVICE, gpuSetDevice(1));
    EXPECT_EQ(GPU_ERROR_INVALID_VALUE, gpuSetDeviceFlags(3));
    // A null destination with a nonzero size must come back as a status, not as a crash.
    EXPECT_EQ(GPU_ERROR_INVALID_VALUE, gpuMemcpyHtoD(nullptr, &count, sizeof count));
    gpuGetLastError();
}
#endif
