// Host back-end of the kernels: the per-thread bodies of fxgpkernels.h run
// from the device layer's launch loops.
#include "fxgpkernels.h"

namespace {

// One-dimensional thread index of the element and carry kernels.
template <class F>
void launch1(kbn_dim grid, kbn_dim block, F body)
{
    kbn_launch(grid, block, [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, unsigned bdx, unsigned bdy) {
        (void)by;
        (void)ty;
        (void)bdy;
        body((int)(bx * bdx + tx));
    });
}

template <class F1, class F2>
void launch_tile(kbn_dim grid, kbn_dim block, F1 load, F2 store)
{
    kbn_launch_tile(grid, block,
                    [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
                        load((int)bx, (int)by, (int)tx, (int)ty, tile);
                    },
                    [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
                        store((int)bx, (int)by, (int)tx, (int)ty, tile);
                    });
}

}  // namespace

void cuda_mul_kernel(kbn_dim grid, kbn_dim block, double *z, double *x, double *w, int n)
{
    launch1(grid, block, [=](int t) { cuda_mul_kernel_body(t, z, x, w, n); });
}

void cuda_mul_two_to_phi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    launch1(grid, block, [=](int t) { cuda_mul_two_to_phi_kernel_body(t, x, c, w, h); });
}

void cuda_fold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, int h)
{
    launch1(grid, block, [=](int t) { cuda_fold_kernel_body(t, x, c, h); });
}

void cuda_mul_two_to_minusphi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    launch1(grid, block, [=](int t) { cuda_mul_two_to_minusphi_kernel_body(t, x, c, w, h); });
}

void cuda_unfold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double s, int h)
{
    launch1(grid, block, [=](int t) { cuda_unfold_kernel_body(t, x, c, s, h); });
}

void cuda_cnp_m_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    launch1(grid, block, [=](int t) { cuda_cnp_m_snp_kernel_body(t, c, cs, sn, h); });
}

void cuda_cnp_p_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    launch1(grid, block, [=](int t) { cuda_cnp_p_snp_kernel_body(t, c, cs, sn, h); });
}

void cuda_square_complex_kernel(kbn_dim grid, kbn_dim block, double *c, int m)
{
    launch1(grid, block, [=](int t) { cuda_square_complex_kernel_body(t, c, m); });
}

void cuda_mul_complex_kernel(kbn_dim grid, kbn_dim block, double *a, double *b, int m)
{
    launch1(grid, block, [=](int t) { cuda_mul_complex_kernel_body(t, a, b, m); });
}

void cuda_fxgpcopyzero_kernel(kbn_dim grid, kbn_dim block, double *x, double *z, size_t low, size_t n)
{
    launch1(grid, block, [=](int t) { cuda_fxgpcopyzero_kernel_body(t, x, z, low, n); });
}

void cuda_fxgpsetzero_kernel(kbn_dim grid, kbn_dim block, double *z, size_t count, size_t n)
{
    launch1(grid, block, [=](int t) { cuda_fxgpsetzero_kernel_body(t, z, count, n); });
}

void cuda_fxgpaddquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    launch1(grid, block, [=](int t) { cuda_fxgpaddquick_kernel_body(t, x, y, n); });
}

void cuda_fxgpsubquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    launch1(grid, block, [=](int t) { cuda_fxgpsubquick_kernel_body(t, x, y, n); });
}

void cuda_check_balanced_kernel(kbn_dim grid, kbn_dim block, double *x, double *hl, int n, int *err)
{
    launch1(grid, block, [=](int t) { cuda_check_balanced_kernel_body(t, x, hl, n, err); });
}

void transpose(kbn_dim grid, kbn_dim block, double *out, double *in, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load(bx, by, tx, ty, tile, in, width, height, 1.0, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_const_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load(bx, by, tx, ty, tile, in, width, height, s, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_0_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load(bx, by, tx, ty, tile, in, width, height, 1.0, w);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_1_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load(bx, by, tx, ty, tile, in, width, height, 1.0, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store(bx, by, tx, ty, tile, out, width, height, w);
        });
}

void cuda_inormalize_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_pass1(t, a); });
}

void cuda_inormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_pass2(t, a); });
}

void cuda_inormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_handoff(t, a); });
}

void cuda_rnormalize_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_pass1(t, a); });
}

void cuda_rnormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_pass2(t, a); });
}

void cuda_rnormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch1(grid, block, [&](int t) { kbn_carry_handoff(t, a); });
}
