// The device interface: everything the rest of the program asks of a GPU.
//
// Two back-ends implement it, chosen when the build is configured:
//   host (KBN_BACKEND_HOST): "device memory" is 64-byte-aligned host memory,
//     copies are memcpy, FFT plans run on FFTW3 with its threads, kernel
//     launches run on the CPU cores (see kernel.h).  One device, number 0.
//   cuda (KBN_BACKEND_CUDA): one-to-one calls of the CUDA runtime and cuFFT.
//
// Naming: functions are gpuCamelCase (gpuMalloc, gpuMemcpyHtoD, gpuFftPlan1d),
// constants GPU_UPPER_CASE; runtime status numbers are GPU_SUCCESS and
// GPU_ERROR_*, FFT status numbers GPU_FFT_*.  Every call returns its status
// as a plain int, 0 meaning success.  The numbers are those of the CUDA
// runtime and of cuFFT, so messages built from them read the same on both
// back-ends.
//
// Errors.  A failed call returns its status and records it as the calling
// thread's last error (gpuGetLastError returns and clears it,
// gpuPeekAtLastError only returns it).  A failed device-side assertion
// (KBN_DEVICE_ASSERT in kernel.h) leaves a sticky error,
// GPU_ERROR_ASSERT: from then on every checked call (allocation, release,
// copies, synchronisation, the last-error queries) returns it, FFT calls
// fail with GPU_FFT_EXEC_FAILED (plan creation with GPU_FFT_SETUP_FAILED)
// and launches do nothing.  Only gpuDeviceReset clears it.  On the host
// back-end gpuFree still releases the memory and gpuFftDestroy the plan while
// the error is set, so nothing leaks.
//
// FFTs.  One-dimensional, batch 1, unnormalised; a plan is created for a
// length and a type and executed on whatever arrays a call passes, in place
// (in == out) or out of place.  Complex data are interleaved doubles, real
// part first.
//   D2Z: n reals -> n/2+1 complex values (forward, sign -1).  In place the
//        array holds 2*(n/2+1) doubles, the n reals at its start.
//   Z2D: n/2+1 complex values -> n reals (inverse, sign +1).  The input is
//        overwritten, in place or not.
//   Z2Z: n complex values -> n complex values, direction GPU_FFT_FORWARD
//        (-1) or GPU_FFT_INVERSE (+1).
#pragma once

#include <cstddef>

// ---------------------------------------------------------------- status

enum {
    GPU_SUCCESS = 0,
    GPU_ERROR_INVALID_VALUE = 1,           // "invalid argument"
    GPU_ERROR_MEMORY_ALLOCATION = 2,       // "out of memory"
    GPU_ERROR_INVALID_CONFIGURATION = 9,   // "invalid configuration argument"
    GPU_ERROR_NO_DEVICE = 100,             // "no CUDA-capable device is detected"
    GPU_ERROR_INVALID_DEVICE = 101,        // "invalid device ordinal"
    GPU_ERROR_ASSERT = 710,                // "device-side assert triggered"
    GPU_ERROR_UNKNOWN = 999                // "unknown error"
};

// The runtime's text for a status number (never null).
const char *gpuGetErrorString(int err);

// The last error of the calling thread (or the sticky error); Get clears a
// non-sticky one, Peek leaves it.
int gpuGetLastError(void);
int gpuPeekAtLastError(void);

// ---------------------------------------------------------------- devices

enum {
    GPU_DEVICE_SCHEDULE_AUTO = 0,
    GPU_DEVICE_SCHEDULE_SPIN = 1,
    GPU_DEVICE_SCHEDULE_YIELD = 2,
    GPU_DEVICE_SCHEDULE_BLOCKING_SYNC = 4
};

struct gpuDeviceProp {
    char name[256];
    int major, minor;          // compute capability
    size_t totalGlobalMem;     // bytes
    int multiProcessorCount;   // host back-end: OpenMP threads
};

int gpuGetDeviceCount(int *count);
int gpuSetDeviceFlags(unsigned flags);
int gpuSetDevice(int device);
int gpuGetDevice(int *device);
int gpuGetDeviceProperties(gpuDeviceProp *prop, int device);
int gpuDeviceSynchronize(void);
// Releases everything the device holds and clears the sticky error (the
// host back-end clears only the error: callers still free their memory).
int gpuDeviceReset(void);

// ---------------------------------------------------------------- memory

// Device memory of bytes bytes (*p = null for 0 bytes); failure returns
// GPU_ERROR_MEMORY_ALLOCATION and sets *p to null.
int gpuMalloc(void **p, size_t bytes);
template <typename T> inline int gpuMalloc(T **p, size_t bytes)
{
    void *v = nullptr;
    int r = gpuMalloc(&v, bytes);
    *p = (T *)v;
    return r;
}
// Null is accepted; a pointer gpuMalloc did not return is an invalid value.
int gpuFree(void *p);

// Nonzero when device memory is host memory (the host back-end): host code
// may then read and write a device buffer directly, so a table the host
// already holds can serve as its own device copy.
#if defined(KBN_BACKEND_HOST)
enum { GPU_DEVICE_MEMORY_IS_HOST = 1 };
#else
enum { GPU_DEVICE_MEMORY_IS_HOST = 0 };
#endif

// Synchronous copies: they wait for earlier launches and transforms.
int gpuMemcpyHtoD(void *dst, const void *src, size_t bytes);
int gpuMemcpyDtoH(void *dst, const void *src, size_t bytes);
int gpuMemcpyDtoD(void *dst, const void *src, size_t bytes);

// ---------------------------------------------------------------- FFT plans

enum {
    GPU_FFT_SUCCESS = 0,
    GPU_FFT_INVALID_PLAN = 1,
    GPU_FFT_ALLOC_FAILED = 2,
    GPU_FFT_INVALID_TYPE = 3,
    GPU_FFT_INVALID_VALUE = 4,
    GPU_FFT_INTERNAL_ERROR = 5,
    GPU_FFT_EXEC_FAILED = 6,
    GPU_FFT_SETUP_FAILED = 7,
    GPU_FFT_INVALID_SIZE = 8,
    GPU_FFT_UNALIGNED_DATA = 9,
    // Later cuFFT versions (10, 12 and 15 are no longer used).
    GPU_FFT_INVALID_DEVICE = 11,
    GPU_FFT_NO_WORKSPACE = 13,
    GPU_FFT_NOT_IMPLEMENTED = 14,
    GPU_FFT_NOT_SUPPORTED = 16,
    GPU_FFT_MISSING_DEPENDENCY = 17,
    GPU_FFT_NVRTC_FAILURE = 18,
    GPU_FFT_NVJITLINK_FAILURE = 19,
    GPU_FFT_NVSHMEM_FAILURE = 20
};

enum { GPU_FFT_D2Z = 0x6a, GPU_FFT_Z2D = 0x6c, GPU_FFT_Z2Z = 0x69 };
enum { GPU_FFT_FORWARD = -1, GPU_FFT_INVERSE = 1 };

// Largest transform length a plan accepts.
enum { GPU_FFT_MAX_LENGTH = 1 << 27 };

typedef int gpuFftHandle;

// A plan of n points (1 <= n <= GPU_FFT_MAX_LENGTH, else GPU_FFT_INVALID_SIZE)
// of the given type; batch must be 1 (else GPU_FFT_INVALID_VALUE); an unknown
// type gives GPU_FFT_INVALID_TYPE.  *plan is written only on success.
int gpuFftPlan1d(gpuFftHandle *plan, int n, int type, int batch);
int gpuFftDestroy(gpuFftHandle plan);

// An unknown plan gives GPU_FFT_INVALID_PLAN, a plan of another type or a
// direction other than +-1 GPU_FFT_INVALID_VALUE (null arrays too).
int gpuFftExecD2Z(gpuFftHandle plan, double *in, double *out);
int gpuFftExecZ2D(gpuFftHandle plan, double *in, double *out);
int gpuFftExecZ2Z(gpuFftHandle plan, double *in, double *out, int direction);
