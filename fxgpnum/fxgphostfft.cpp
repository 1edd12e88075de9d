// Transform steps of the host path: the staged host buffers go to the device
// for each transform and come back for the pointwise square or product.
#include "fxgpnum/fxgparith.h"
#include "gpu/gpu.h"

namespace {

// The length counts doubles, not complex values, so callers moving h complex values pass 2 * h.
void to_device(double *dst, const double *src, size_t doubles)
{
    cudaSafeCall(gpuMemcpyHtoD(dst, src, doubles * sizeof(double)));
}

void to_host(double *dst, const double *src, size_t doubles)
{
    cudaSafeCall(gpuMemcpyDtoH(dst, src, doubles * sizeof(double)));
}

// dir is -1 for the forward and +1 for the inverse transform, and both run on cuda_fwpx. Timer 6
// runs inside timer 5, which lucas_square and lucas_mul keep open around the whole step.
void exec_z2z(double *in, double *out, int dir)
{
    if (tdebug)
        fxgpstart_timer(6);
    cufftSafeCall(gpuFftExecZ2Z(cuda_fwpx, in, out, dir));
    if (tdebug)
        fxgpend_timer(6);
}

void exec_d2z(double *in, double *out)
{
    if (tdebug)
        fxgpstart_timer(6);
    cufftSafeCall(gpuFftExecD2Z(cuda_fwpx, in, out));
    if (tdebug)
        fxgpend_timer(6);
}

void exec_z2d(double *in, double *out)
{
    if (tdebug)
        fxgpstart_timer(6);
    cufftSafeCall(gpuFftExecZ2D(cuda_bwpx, in, out));
    if (tdebug)
        fxgpend_timer(6);
}

// Right-angle twist: value i times exp(+-i*pi*i/S).
void twist(double *c, int h, double sign)
{
    // sign = 1 turns each value before the forward transform, and sign = -1 turns it back after
    // the inverse.
    for (int i = 0; i < h; i++) {
        double re = c[2 * i], im = c[2 * i + 1];
        double co = cnp[i], si = sign * snp[i];
        c[2 * i] = re * co - im * si;
        c[2 * i + 1] = re * si + im * co;
    }
}

void square_values(double *c, int count)
{
    // re and im are copied first because the square overwrites them; 3 + 4i becomes -7 + 24i.
    for (int i = 0; i < count; i++) {
        double re = c[2 * i], im = c[2 * i + 1];
        c[2 * i] = re * re - im * im;
        c[2 * i + 1] = 2.0 * re * im;
    }
}

// b = a*b for count complex values.
void mul_values(const double *a, double *b, int count)
{
    for (int i = 0; i < count; i++) {
        double ar = a[2 * i], ai = a[2 * i + 1];
        double br = b[2 * i], bi = b[2 * i + 1];
        b[2 * i] = ar * br - ai * bi;
        b[2 * i + 1] = ar * bi + ai * br;
    }
}

} // namespace

// Works on what stage left in cxin or xin and puts the result back there for unstage. Nothing here
// divides by the transform length.
void fftwsquare_g(int n)
{
    const int h = n / 2;
    if (compl2) {
        // Word i is the real and word i + h the imaginary part of value i. With S = n, a product
        // wrapping past h gains a factor i, which makes the wrap negative: for n = 4, a 1 in word
        // 3 squares to -1 in word 2.
        twist(cxin, h, 1.0);
        to_device(cuda_cxin, cxin, 2 * (size_t)h);
        exec_z2z(cuda_cxin, cuda_cxout, -1);
        to_host(cxout, cuda_cxout, 2 * (size_t)h);
        square_values(cxout, h);
        to_device(cuda_cxout, cxout, 2 * (size_t)h);
        exec_z2z(cuda_cxout, cuda_cxin, +1);
        to_host(cxin, cuda_cxin, 2 * (size_t)h);
        twist(cxin, h, -1.0);
    } else {
        to_device(cuda_xin, xin, (size_t)n);
        exec_d2z(cuda_xin, cuda_cxout);
        // A real transform of n values yields h + 1 distinct complex ones, the rest being
        // conjugates, so copies and squaring must cover h + 1.
        to_host(cxout, cuda_cxout, 2 * (size_t)(h + 1));
        square_values(cxout, h + 1);
        to_device(cuda_cxout, cxout, 2 * (size_t)(h + 1));
        exec_z2d(cuda_cxout, cuda_xin);
        to_host(xin, cuda_xin, (size_t)n);
    }
}

// The product replaces the second operand's buffer, the one lucas_mul unstages; x itself is never
// written, so fxgpmul_carefully can use Q again.
void fftwmul_g(int n)
{
    const int h = n / 2;
    if (compl2) {
        twist(cxin, h, 1.0);
        twist(cyin, h, 1.0);
        to_device(cuda_cxin, cxin, 2 * (size_t)h);
        exec_z2z(cuda_cxin, cuda_cxout, -1);
        to_host(cxout, cuda_cxout, 2 * (size_t)h);
        to_device(cuda_cyin, cyin, 2 * (size_t)h);
        exec_z2z(cuda_cyin, cuda_cyout, -1);
        to_host(cyout, cuda_cyout, 2 * (size_t)h);
        mul_values(cxout, cyout, h);
        to_device(cuda_cyout, cyout, 2 * (size_t)h);
        exec_z2z(cuda_cyout, cuda_cyin, +1);
        to_host(cyin, cuda_cyin, 2 * (size_t)h);
        // Only the product is turned back. cxin stays twisted, so it must be staged again before
        // another call.
        twist(cyin, h, -1.0);
    } else {
        to_device(cuda_xin, xin, (size_t)n);
        exec_d2z(cuda_xin, cuda_cxout);
        to_host(cxout, cuda_cxout, 2 * (size_t)(h + 1));
        to_device(cuda_yin, yin, (size_t)n);
        exec_d2z(cuda_yin, cuda_cyout);
        to_host(cyout, cuda_cyout, 2 * (size_t)(h + 1));
        mul_values(cxout, cyout, h + 1);
        to_device(cuda_cyout, cyout, 2 * (size_t)(h + 1));
        exec_z2d(cuda_cyout, cuda_yin);
        to_host(yin, cuda_yin, (size_t)n);
    }
}
