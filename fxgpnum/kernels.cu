// CUDA back-end of the kernels: each per-thread body of fxgpkernels.h wrapped
// in a __global__ function, and the host entries that launch them.  The
// entries do not wait or check: a launch that cannot run leaves the last
// error, which the pipeline checks once per squaring or multiplication call.
#include "fxgpnum/fxgpkernels.h"

namespace {

__device__ inline int thread_index()
{
    return (int)(blockIdx.x * blockDim.x + threadIdx.x);
}

__global__ void k_mul(double *z, double *x, double *w, int n)
{
    cuda_mul_kernel_body(thread_index(), z, x, w, n);
}

__global__ void k_mul_two_to_phi(double *x, double *c, double *w, int h)
{
    cuda_mul_two_to_phi_kernel_body(thread_index(), x, c, w, h);
}

__global__ void k_fold(double *x, double *c, int h)
{
    cuda_fold_kernel_body(thread_index(), x, c, h);
}

__global__ void k_mul_two_to_minusphi(double *x, double *c, double *w, int h)
{
    cuda_mul_two_to_minusphi_kernel_body(thread_index(), x, c, w, h);
}

__global__ void k_unfold(double *x, double *c, double s, int h)
{
    cuda_unfold_kernel_body(thread_index(), x, c, s, h);
}

__global__ void k_cnp_m_snp(double *c, double *cs, double *sn, int h)
{
    cuda_cnp_m_snp_kernel_body(thread_index(), c, cs, sn, h);
}

__global__ void k_cnp_p_snp(double *c, double *cs, double *sn, int h)
{
    cuda_cnp_p_snp_kernel_body(thread_index(), c, cs, sn, h);
}

__global__ void k_square_complex(double *c, int m)
{
    cuda_square_complex_kernel_body(thread_index(), c, m);
}

__global__ void k_mul_complex(double *a, double *b, int m)
{
    cuda_mul_complex_kernel_body(thread_index(), a, b, m);
}

__global__ void k_copyzero(double *x, double *z, size_t low, size_t n)
{
    cuda_fxgpcopyzero_kernel_body(thread_index(), x, z, low, n);
}

__global__ void k_setzero(double *z, size_t count, size_t n)
{
    cuda_fxgpsetzero_kernel_body(thread_index(), z, count, n);
}

__global__ void k_addquick(double *x, double *y, int n)
{
    cuda_fxgpaddquick_kernel_body(thread_index(), x, y, n);
}

__global__ void k_subquick(double *x, double *y, int n)
{
    cuda_fxgpsubquick_kernel_body(thread_index(), x, y, n);
}

__global__ void k_check_balanced(double *x, double *hl, int n, int *err)
{
    cuda_check_balanced_kernel_body(thread_index(), x, hl, n, err);
}

// The four tile kernels: scaling MODE on the way in (IN) and out (OUT).
template <int IN, int OUT>
__global__ void k_transpose(double *out, double *in, double s, const double *w, int width, int height)
{
    __shared__ double tile[KBN_TILE_DIM * KBN_TILE_PITCH];
    kbn_transpose_load<IN>(blockIdx.x, blockIdx.y, threadIdx.x, threadIdx.y, tile, in, width, height, s, w);
    __syncthreads();
    kbn_transpose_store<OUT>(blockIdx.x, blockIdx.y, threadIdx.x, threadIdx.y, tile, out, width, height, w);
}

template <int IN, int OUT>
__global__ void k_transpose_tiles(double *out, double *in, double s, const double *w, int fold_y)
{
    __shared__ double tile[KBN_TILE_DIM * KBN_TILE_PITCH];
    kbn_tiles_load<IN>(blockIdx.x, blockIdx.y, threadIdx.x, threadIdx.y, tile, in, s, w, fold_y);
    __syncthreads();
    kbn_tiles_store<OUT>(blockIdx.x, blockIdx.y, threadIdx.x, threadIdx.y, tile, out, w, fold_y);
}

__global__ void k_carry1(kbn_carry_args a)
{
    kbn_carry_pass1(thread_index(), a);
}

__global__ void k_carry2(kbn_carry_args a)
{
    kbn_carry_pass2(thread_index(), a);
}

__global__ void k_handoff(kbn_carry_args a)
{
    kbn_carry_handoff(thread_index(), a);
}

inline dim3 d3(kbn_dim d)
{
    return dim3(d.x, d.y, d.z);
}

}  // namespace

void cuda_mul_kernel(kbn_dim grid, kbn_dim block, double *z, double *x, double *w, int n)
{
    k_mul<<<d3(grid), d3(block)>>>(z, x, w, n);
}

void cuda_mul_two_to_phi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    k_mul_two_to_phi<<<d3(grid), d3(block)>>>(x, c, w, h);
}

void cuda_fold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, int h)
{
    k_fold<<<d3(grid), d3(block)>>>(x, c, h);
}

void cuda_mul_two_to_minusphi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    k_mul_two_to_minusphi<<<d3(grid), d3(block)>>>(x, c, w, h);
}

void cuda_unfold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double s, int h)
{
    k_unfold<<<d3(grid), d3(block)>>>(x, c, s, h);
}

void cuda_cnp_m_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    k_cnp_m_snp<<<d3(grid), d3(block)>>>(c, cs, sn, h);
}

void cuda_cnp_p_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    k_cnp_p_snp<<<d3(grid), d3(block)>>>(c, cs, sn, h);
}

void cuda_square_complex_kernel(kbn_dim grid, kbn_dim block, double *c, int m)
{
    k_square_complex<<<d3(grid), d3(block)>>>(c, m);
}

void cuda_mul_complex_kernel(kbn_dim grid, kbn_dim block, double *a, double *b, int m)
{
    k_mul_complex<<<d3(grid), d3(block)>>>(a, b, m);
}

void cuda_fxgpcopyzero_kernel(kbn_dim grid, kbn_dim block, double *x, double *z, size_t low, size_t n)
{
    k_copyzero<<<d3(grid), d3(block)>>>(x, z, low, n);
}

void cuda_fxgpsetzero_kernel(kbn_dim grid, kbn_dim block, double *z, size_t count, size_t n)
{
    k_setzero<<<d3(grid), d3(block)>>>(z, count, n);
}

void cuda_fxgpaddquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    k_addquick<<<d3(grid), d3(block)>>>(x, y, n);
}

void cuda_fxgpsubquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    k_subquick<<<d3(grid), d3(block)>>>(x, y, n);
}

void cuda_check_balanced_kernel(kbn_dim grid, kbn_dim block, double *x, double *hl, int n, int *err)
{
    k_check_balanced<<<d3(grid), d3(block)>>>(x, hl, n, err);
}

void transpose(kbn_dim grid, kbn_dim block, double *out, double *in, int width, int height)
{
    k_transpose<KBN_TR_PLAIN, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, 1.0, nullptr, width, height);
}

void mul_const_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int width, int height)
{
    k_transpose<KBN_TR_CONST, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, s, nullptr, width, height);
}

void mul_0_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    k_transpose<KBN_TR_WEIGHT, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, 1.0, w, width, height);
}

void mul_1_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    k_transpose<KBN_TR_PLAIN, KBN_TR_WEIGHT><<<d3(grid), d3(block)>>>(out, in, 1.0, w, width, height);
}

void transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, int fold_y)
{
    k_transpose_tiles<KBN_TR_PLAIN, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, 1.0, nullptr, fold_y);
}

void mul_const_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int fold_y)
{
    k_transpose_tiles<KBN_TR_CONST, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, s, nullptr, fold_y);
}

void mul_0_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y)
{
    k_transpose_tiles<KBN_TR_WEIGHT, KBN_TR_PLAIN><<<d3(grid), d3(block)>>>(out, in, 1.0, w, fold_y);
}

void mul_1_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y)
{
    k_transpose_tiles<KBN_TR_PLAIN, KBN_TR_WEIGHT><<<d3(grid), d3(block)>>>(out, in, 1.0, w, fold_y);
}

void cuda_inormalize_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    k_carry1<<<d3(grid), d3(block)>>>(KBN_ICARRY_ARGS);
}

void cuda_inormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    k_carry2<<<d3(grid), d3(block)>>>(KBN_ICARRY_ARGS);
}

void cuda_inormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    k_handoff<<<d3(grid), d3(block)>>>(KBN_ICARRY_ARGS);
}

void cuda_rnormalize_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    k_carry1<<<d3(grid), d3(block)>>>(KBN_RCARRY_ARGS);
}

void cuda_rnormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    k_carry2<<<d3(grid), d3(block)>>>(KBN_RCARRY_ARGS);
}

void cuda_rnormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    k_handoff<<<d3(grid), d3(block)>>>(KBN_RCARRY_ARGS);
}
