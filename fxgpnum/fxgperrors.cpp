// Fatal exits of the library: a failed device-runtime or FFT call ends the
// process with exit code -1 after naming the source and line.
#include <cstdio>
#include <cstdlib>

#include "gpu.h"

#include "fxgpnum.h"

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
    fprintf(stderr, "%s(%i) : cufftSafeCall() CUFFT error %d: ", file, line, r);
    if (r >= 1 && r <= 9)
        fputs(names[r - 1], stderr);
    else
        fputs("CUFFT Unknown error code\n", stderr);
    exit(-1);
}
