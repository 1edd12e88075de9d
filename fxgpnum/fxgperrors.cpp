// Fatal exits of the library: a failed device-runtime or FFT call ends the
// process with exit code -1 after naming the source and line.
#include <cstdio>
#include <cstdlib>

#include "gpu/gpu.h"

#include "fxgpnum/fxgpnum.h"

void __cudaSafeCall(int err, const char *file, int line)
{
    if (err == 0)
        return;
    fprintf(stderr, "%s(%i) : cudaSafeCall() Runtime API error %d: %s.\n", file, line, err, gpuGetErrorString(err));
    exit(-1);
}

void __cufftSafeCall(int r, const char *file, int line)
{
    if (r == 0)
        return;
    static const char *const names[] = {
        "CUFFT_INVALID_PLAN\n",   "CUFFT_ALLOC_FAILED\n", "CUFFT_INVALID_TYPE\n",
        "CUFFT_INVALID_VALUE\n",  "CUFFT_INTERNAL_ERROR\n", "CUFFT_EXEC_FAILED\n",
        "CUFFT_SETUP_FAILED\n",   "CUFFT_INVALID_SIZE\n", "CUFFT_UNALIGNED_DATA\n",
    };
    // Codes the toolkit added later; 10, 12 and 15 are no longer used.
    static const struct {
        int r;
        const char *name;
    } later[] = {
        {GPU_FFT_INVALID_DEVICE, "CUFFT_INVALID_DEVICE\n"},
        {GPU_FFT_NO_WORKSPACE, "CUFFT_NO_WORKSPACE\n"},
        {GPU_FFT_NOT_IMPLEMENTED, "CUFFT_NOT_IMPLEMENTED\n"},
        {GPU_FFT_NOT_SUPPORTED, "CUFFT_NOT_SUPPORTED\n"},
        {GPU_FFT_MISSING_DEPENDENCY, "CUFFT_MISSING_DEPENDENCY\n"},
        {GPU_FFT_NVRTC_FAILURE, "CUFFT_NVRTC_FAILURE\n"},
        {GPU_FFT_NVJITLINK_FAILURE, "CUFFT_NVJITLINK_FAILURE\n"},
        {GPU_FFT_NVSHMEM_FAILURE, "CUFFT_NVSHMEM_FAILURE\n"},
    };
    fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: ", file, line, r);
    const char *text = "CUFFT Unknown error code\n";
    if (r >= 1 && r <= 9)
        text = names[r - 1];
    for (const auto &l : later)
        if (l.r == r)
            text = l.name;
    fputs(text, stderr);
    exit(-1);
}
