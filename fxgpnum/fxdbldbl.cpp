// Weights, inverse weights, word bit positions and twist factors of the
// FFT numbers, computed in double-double and rounded to double at the end,
// so that their rounding does not add to the round-off of every squaring.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <qd/dd_real.h>
#include <qd/fpu.h>

#include "fxgpnum/fxdbldbl.h"   // after the QD header: declares the double-double accessor

namespace {

struct fxdbldbl_data {
    dd_real base;
    dd_real log_base;
    dd_real bits_per_word;
    int32_t c_is_one;
    dd_real log_c_over_fftlen;
    dd_real fftlen_inverse;
    dd_real over_fftlen;
    double base_double, base_inverse;
    double frac_bits_per_word;
    double log_c_over_fftlen_double;
    uint64_t small_word_bits;
};

// The double-double operations need 53-bit precision on an x87 unit.
struct fpu53 {
    unsigned int old;
    fpu53() { fpu_fix_start(&old); }
    ~fpu53() { fpu_fix_end(&old); }
};

const double TINY = 1e-22;

// Ceiling of a double-double: ceil of the high part, and when that is the
// high part itself, plus the ceiling of the low part.
dd_real dd_ceil(const dd_real &a)
{
    double hi = std::ceil(a.x[0]);
    double lo = 0.0;
    if (hi == a.x[0])
        lo = std::ceil(a.x[1]);
    return dd_real(hi) + lo;
}

dd_real dd_floor(const dd_real &a)
{
    double hi = std::floor(a.x[0]);
    double lo = 0.0;
    if (hi == a.x[0])
        lo = std::floor(a.x[1]);
    return dd_real(hi) + lo;
}

// Exponent of word j: (ceil(j*bpw - 1e-22) - j*bpw) + j*log_c/FFTLEN.
dd_real exponent_of(const fxdbldbl_data *d, unsigned long j)
{
    dd_real jb = d->bits_per_word * (double)j;
    dd_real e = dd_ceil(jb - TINY) - jb;
    if (!d->c_is_one)
        e += d->log_c_over_fftlen * (double)j;
    return e;
}

}  // namespace

void *fxdbldbl_data_alloc(void)
{
    return malloc(sizeof(fxdbldbl_data));
}

void fxfft_weight_setup(void *dd, int zero_pad, double k, unsigned long b, unsigned long n, long c,
                        unsigned long fftlen)
{
    fpu53 guard;
    fxdbldbl_data *d = (fxdbldbl_data *)dd;
    d->base = dd_real((double)b);
    d->log_base = log(d->base);
    d->fftlen_inverse = dd_real(1.0) / dd_real((double)fftlen);
    if (zero_pad) {
        d->bits_per_word = dd_real(2.0 * (double)n) * d->fftlen_inverse;
        d->c_is_one = 1;
        d->log_c_over_fftlen = dd_real(0.0);
        d->over_fftlen = d->fftlen_inverse * 2.0;
    } else {
        d->bits_per_word = (dd_real((double)n) + log(dd_real(k)) / d->log_base) * d->fftlen_inverse;
        int32_t c32 = (int32_t)(uint32_t)(uint64_t)c;
        int64_t m = c32 < 0 ? -(int64_t)c32 : (int64_t)c32;
        d->c_is_one = (m == 1);
        d->log_c_over_fftlen = (log(dd_real((double)m)) / d->log_base) * d->fftlen_inverse;
        d->over_fftlen = dd_real(2.0 * k) * d->fftlen_inverse;
    }
    d->base_double = (double)b;
    d->base_inverse = 1.0 / (double)b;
    d->small_word_bits = (uint64_t)to_double(dd_floor(d->bits_per_word + TINY));
    d->frac_bits_per_word = to_double(d->bits_per_word - (double)d->small_word_bits);
    d->log_c_over_fftlen_double = to_double(d->log_c_over_fftlen);
}

double fxfft_weight(void *dd, unsigned long j)
{
    fpu53 guard;
    const fxdbldbl_data *d = (const fxdbldbl_data *)dd;
    return to_double(exp(d->log_base * exponent_of(d, j)));
}

dd_real fxfft_weight_inverse(void *dd, unsigned long j)
{
    fpu53 guard;
    const fxdbldbl_data *d = (const fxdbldbl_data *)dd;
    return exp(-(d->log_base * exponent_of(d, j)));
}

double fxfft_weight_inverse_over_fftlen(void *dd, unsigned long j)
{
    fpu53 guard;
    const fxdbldbl_data *d = (const fxdbldbl_data *)dd;
    return to_double(fxfft_weight_inverse(dd, j) * 0.5 * d->over_fftlen);
}

unsigned long fxfft_base(void *dd, unsigned long j)
{
    if (j == 0)
        return 0;
    const fxdbldbl_data *d = (const fxdbldbl_data *)dd;
    // Quick path when j*bpw is clearly not near an integer.
    double x = d->frac_bits_per_word * (double)j;
    double u = std::ceil(x);
    if (u - x > 0.001 && u - x < 0.999)
        return (unsigned long)(j * d->small_word_bits + (uint64_t)u);
    fpu53 guard;
    dd_real t = dd_ceil(d->bits_per_word * (double)j - TINY);
    return (unsigned long)(int32_t)to_double(t);
}

double fftcosp(unsigned long i, int n)
{
    fpu53 guard;
    dd_real x = dd_real::_pi * (double)i * (dd_real(1.0) / dd_real((double)n));
    if (x.x[0] == 0.0)
        return 1.0;
    return to_double(cos(x));
}

double fftsinp(unsigned long i, int n)
{
    fpu53 guard;
    dd_real x = dd_real::_pi * (double)i * (dd_real(1.0) / dd_real((double)n));
    if (x.x[0] == 0.0)
        return 0.0;
    return to_double(sin(x));
}
