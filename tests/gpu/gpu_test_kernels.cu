// The test kernels as __global__ functions (cuda back-end only).
#define KBN_KERNEL_INSTANTIATE
#include "tests/gpu/gpu_test_kernels.h"
