// CUDA back-end of the device interface: one-to-one calls of the CUDA
// runtime and cuFFT.  Status numbers pass through unchanged; the few checks
// made here keep the statuses of gpu.h the same on both back-ends.
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#include <cuda_runtime.h>
#include <cufft.h>

#include "gpu/gpu.h"
#include "gpu/kernel.h"

// The numbers of gpu.h are the runtime's and cuFFT's: statuses pass through
// unchanged, and flags, types and directions go to the calls as they are.
static_assert((int)GPU_SUCCESS == (int)cudaSuccess, "status");
static_assert((int)GPU_ERROR_INVALID_VALUE == (int)cudaErrorInvalidValue, "status");
static_assert((int)GPU_ERROR_MEMORY_ALLOCATION == (int)cudaErrorMemoryAllocation, "status");
static_assert((int)GPU_ERROR_INVALID_CONFIGURATION == (int)cudaErrorInvalidConfiguration, "status");
static_assert((int)GPU_ERROR_NO_DEVICE == (int)cudaErrorNoDevice, "status");
static_assert((int)GPU_ERROR_INVALID_DEVICE == (int)cudaErrorInvalidDevice, "status");
static_assert((int)GPU_ERROR_ASSERT == (int)cudaErrorAssert, "status");
static_assert((int)GPU_ERROR_UNKNOWN == (int)cudaErrorUnknown, "status");

// gpuSetDeviceFlags hands its argument on without translation, so a differing value here would
// silently select another scheduling mode.
static_assert((int)GPU_DEVICE_SCHEDULE_AUTO == (int)cudaDeviceScheduleAuto, "schedule");
static_assert((int)GPU_DEVICE_SCHEDULE_SPIN == (int)cudaDeviceScheduleSpin, "schedule");
static_assert((int)GPU_DEVICE_SCHEDULE_YIELD == (int)cudaDeviceScheduleYield, "schedule");
static_assert((int)GPU_DEVICE_SCHEDULE_BLOCKING_SYNC == (int)cudaDeviceScheduleBlockingSync, "schedule");

// FFT statuses are a separate number space from the runtime's: 2 is GPU_FFT_ALLOC_FAILED here but
// GPU_ERROR_MEMORY_ALLOCATION there, and 1 is a bad plan here but a bad argument there. A status
// can only be read by knowing which family of call returned it.
static_assert((int)GPU_FFT_SUCCESS == (int)CUFFT_SUCCESS, "fft status");
static_assert((int)GPU_FFT_INVALID_PLAN == (int)CUFFT_INVALID_PLAN, "fft status");
static_assert((int)GPU_FFT_ALLOC_FAILED == (int)CUFFT_ALLOC_FAILED, "fft status");
static_assert((int)GPU_FFT_INVALID_TYPE == (int)CUFFT_INVALID_TYPE, "fft status");
static_assert((int)GPU_FFT_INVALID_VALUE == (int)CUFFT_INVALID_VALUE, "fft status");
static_assert((int)GPU_FFT_INTERNAL_ERROR == (int)CUFFT_INTERNAL_ERROR, "fft status");
static_assert((int)GPU_FFT_EXEC_FAILED == (int)CUFFT_EXEC_FAILED, "fft status");
static_assert((int)GPU_FFT_SETUP_FAILED == (int)CUFFT_SETUP_FAILED, "fft status");
static_assert((int)GPU_FFT_INVALID_SIZE == (int)CUFFT_INVALID_SIZE, "fft status");
static_assert((int)GPU_FFT_UNALIGNED_DATA == (int)CUFFT_UNALIGNED_DATA, "fft status");
static_assert((int)GPU_FFT_INVALID_DEVICE == (int)CUFFT_INVALID_DEVICE, "fft status");
static_assert((int)GPU_FFT_NO_WORKSPACE == (int)CUFFT_NO_WORKSPACE, "fft status");
static_assert((int)GPU_FFT_NOT_IMPLEMENTED == (int)CUFFT_NOT_IMPLEMENTED, "fft status");
static_assert((int)GPU_FFT_NOT_SUPPORTED == (int)CUFFT_NOT_SUPPORTED, "fft status");
static_assert((int)GPU_FFT_MISSING_DEPENDENCY == (int)CUFFT_MISSING_DEPENDENCY, "fft status");
static_assert((int)GPU_FFT_NVRTC_FAILURE == (int)CUFFT_NVRTC_FAILURE, "fft status");
static_assert((int)GPU_FFT_NVJITLINK_FAILURE == (int)CUFFT_NVJITLINK_FAILURE, "fft status");
static_assert((int)GPU_FFT_NVSHMEM_FAILURE == (int)CUFFT_NVSHMEM_FAILURE, "fft status");

static_assert((int)GPU_FFT_D2Z == (int)CUFFT_D2Z, "fft type");
static_assert((int)GPU_FFT_Z2D == (int)CUFFT_Z2D, "fft type");
static_assert((int)GPU_FFT_Z2Z == (int)CUFFT_Z2Z, "fft type");
// The direction reaches cufftExecZ2Z as a plain int, so these two must agree in sign as well as in
// size.
static_assert((int)GPU_FFT_FORWARD == (int)CUFFT_FORWARD, "fft direction");
static_assert((int)GPU_FFT_INVERSE == (int)CUFFT_INVERSE, "fft direction");

// A plan handle travels as a gpuFftHandle.
static_assert(sizeof(gpuFftHandle) == sizeof(cufftHandle), "fft handle");
// Handles are cast in both directions by plain conversions. Equal size and an integral type let
// the value survive the round trip; a pointer or struct handle would stop the build here.
static_assert(std::is_integral<cufftHandle>::value, "fft handle");

// Device bodies assert on the device; a body run on the host by mistake has
// no device to mark, so it stops the process as a host assertion would.
void kbn_device_assert_failed(const char *cond, const char *file, int line)
{
    fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, cond);
    // abort does not return, so on this path no sticky error is left for later calls to report.
    abort();
}

// ---------------------------------------------------------------- errors

const char *gpuGetErrorString(int err)
{
    // Takes runtime statuses only. An FFT status passed here would get the text of the unrelated
    // runtime error that has the same number.
    return cudaGetErrorString((cudaError_t)err);
}

int gpuGetLastError(void)
{
    return (int)cudaGetLastError();
}

int gpuPeekAtLastError(void)
{
    return (int)cudaPeekAtLastError();
}

// ---------------------------------------------------------------- devices

int gpuGetDeviceCount(int *count)
{
    return (int)cudaGetDeviceCount(count);
}

int gpuSetDeviceFlags(unsigned flags)
{
    return (int)cudaSetDeviceFlags(flags);
}

int gpuSetDevice(int device)
{
    // The choice holds for the calling host thread, so each thread that allocates, launches or
    // makes plans on a device other than the default must select it itself.
    return (int)cudaSetDevice(device);
}

int gpuGetDevice(int *device)
{
    return (int)cudaGetDevice(device);
}

int gpuGetDeviceProperties(gpuDeviceProp *prop, int device)
{
    if (!prop)
        return (int)cudaErrorInvalidValue;
    // The runtime fills its own, much larger structure, from which the few fields of gpuDeviceProp
    // are copied. On failure the function leaves before the first copy, so *prop keeps its old
    // contents.
    cudaDeviceProp p;
    cudaError_t r = cudaGetDeviceProperties(&p, device);
    if (r != cudaSuccess)
        return (int)r;
    // Bounded by the destination's size, so an overlong name would be cut and still end in a null
    // character.
    snprintf(prop->name, sizeof prop->name, "%s", p.name);
    prop->major = p.major;
    prop->minor = p.minor;
    prop->totalGlobalMem = p.totalGlobalMem;
    prop->multiProcessorCount = p.multiProcessorCount;
    return GPU_SUCCESS;
}

int gpuDeviceSynchronize(void)
{
    // Launches run asynchronously, so a failure inside an earlier kernel may first show up as the
    // status of this wait.
    return (int)cudaDeviceSynchronize();
}

int gpuDeviceReset(void)
{
    // Acts on the current device for the whole process: device pointers and FFT plans made on it
    // before the reset must not be used again.
    return (int)cudaDeviceReset();
}

// ---------------------------------------------------------------- memory

int gpuMalloc(void **p, size_t bytes)
{
    if (!p)
        return (int)cudaErrorInvalidValue;
    *p = nullptr;
    cudaError_t r = cudaMalloc(p, bytes);
    // Null is restored after a failure whatever the runtime did to *p. The typed gpuMalloc
    // template copies the pointer out without looking at the status, so this is what gives its
    // callers a null too.
    if (r != cudaSuccess)
        *p = nullptr;
    return (int)r;
}

int gpuFree(void *p)
{
    return (int)cudaFree(p);
}

int gpuMemcpyHtoD(void *dst, const void *src, size_t bytes)
{
    // The size counts bytes, not elements: 1024 doubles need 8192. The direction is fixed by the
    // function chosen, so dst must be device memory and src host memory.
    return (int)cudaMemcpy(dst, src, bytes, cudaMemcpyHostToDevice);
}

int gpuMemcpyDtoH(void *dst, const void *src, size_t bytes)
{
    return (int)cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToHost);
}

int gpuMemcpyDtoD(void *dst, const void *src, size_t bytes)
{
    // The two ranges must not overlap, since cudaMemcpy does not define the result if they do.
    return (int)cudaMemcpy(dst, src, bytes, cudaMemcpyDeviceToDevice);
}

// ---------------------------------------------------------------- FFT plans

int gpuFftPlan1d(gpuFftHandle *plan, int n, int type, int batch)
{
    if (!plan)
        return GPU_FFT_INVALID_VALUE;
    cufftType t;
    // The checks run in the order type, length, batch, and the first that fails decides the
    // status: an unknown type with n = 0 gives GPU_FFT_INVALID_TYPE, not GPU_FFT_INVALID_SIZE.
    switch (type) {
    case GPU_FFT_D2Z: t = CUFFT_D2Z; break;
    case GPU_FFT_Z2D: t = CUFFT_Z2D; break;
    case GPU_FFT_Z2Z: t = CUFFT_Z2Z; break;
    default: return GPU_FFT_INVALID_TYPE;
    }
    // Both ends are inclusive: 1 and 134217728 (2^27) pass, 0 and 134217729 are refused without
    // calling cuFFT.
    if (n < 1 || n > GPU_FFT_MAX_LENGTH)
        return GPU_FFT_INVALID_SIZE;
    if (batch != 1)
        return GPU_FFT_INVALID_VALUE;
    // Creating into a local handle means that a failed call cannot overwrite a handle the caller
    // still has to destroy.
    cufftHandle h;
    cufftResult r = cufftPlan1d(&h, n, t, batch);
    if (r == CUFFT_SUCCESS)
        *plan = (gpuFftHandle)h;
    return (int)r;
}

int gpuFftDestroy(gpuFftHandle plan)
{
    return (int)cufftDestroy((cufftHandle)plan);
}

int gpuFftExecD2Z(gpuFftHandle plan, double *in, double *out)
{
    // The casts only reinterpret the caller's doubles as interleaved pairs. For n = 8 the
    // transform reads 8 doubles and writes 5 complex values, so out must hold 10 doubles.
    return (int)cufftExecD2Z((cufftHandle)plan, (cufftDoubleReal *)in, (cufftDoubleComplex *)out);
}

int gpuFftExecZ2D(gpuFftHandle plan, double *in, double *out)
{
    // Nothing is scaled here: after gpuFftExecD2Z and this call with n = 8, an original 3.0 comes
    // back as about 24.0, and the caller must divide by n.
    return (int)cufftExecZ2D((cufftHandle)plan, (cufftDoubleComplex *)in, (cufftDoubleReal *)out);
}

int gpuFftExecZ2Z(gpuFftHandle plan, double *in, double *out, int direction)
{
    // Tested before the call because direction is passed on unconverted; 0 or 2, for instance,
    // returns GPU_FFT_INVALID_VALUE and leaves both arrays untouched.
    if (direction != GPU_FFT_FORWARD && direction != GPU_FFT_INVERSE)
        return GPU_FFT_INVALID_VALUE;
    return (int)cufftExecZ2Z((cufftHandle)plan, (cufftDoubleComplex *)in, (cufftDoubleComplex *)out, direction);
}
