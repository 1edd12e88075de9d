// Small helpers of the device-layer tests.
#pragma once

#include <cstdlib>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"

// False when the variable is unset, empty or starts with '0'; "1" or "yes" gives true. The FFT
// tests shrink their sizes when it is true.
inline bool gpu_test_sanitized()
{
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && *s != '0';
}

// Device buffer of doubles released at scope end.
struct DevBuf {
    double *p = nullptr;
    size_t n = 0;
    explicit DevBuf(size_t count) : n(count)
    {
        // EXPECT, because gtest's ASSERT macros return from the function and do not compile in a
        // constructor.
        EXPECT_EQ(GPU_SUCCESS, gpuMalloc(&p, count * sizeof(double)));
    }
    // A test that frees p early sets it to null, so nothing is released twice.
    ~DevBuf() { gpuFree(p); }
    DevBuf(const DevBuf &) = delete;
    DevBuf &operator=(const DevBuf &) = delete;
    void put(const std::vector<double> &v) { ASSERT_EQ(GPU_SUCCESS, gpuMemcpyHtoD(p, v.data(), v.size() * sizeof(double))); }
    std::vector<double> get(size_t count) const
    {
        std::vector<double> v(count);
        EXPECT_EQ(GPU_SUCCESS, gpuMemcpyDtoH(v.data(), p, count * sizeof(double)));
        return v;
    }
};
