// The split and join of one pair of spectrum values, shared by the split
// passes of the FFT back-end and the four-step squaring (internal to the
// back-end).
//
// A real transform of n = 2h points done as the complex transform Z of the
// h points x[2j] + i x[2j+1]: with w = exp(-2 pi i k / n),
//   X[k] = E + w O, X[h-k] = conj(E - w O),
//   E = (Z[k] + conj Z[h-k]) / 2, O = (Z[k] - conj Z[h-k]) / 2i,
// and back, scaled by 2 so that the complex inverse gives n x as the real
// one does: Z[k] = P + iQ, Z[h-k] = conj P + i conj Q with
//   P = X[k] + conj X[h-k], Q = (X[k] - conj X[h-k]) conj w.
#pragma once

#include "gpu/host/fft_host.h"

// a = Z[k], b = Z[h-k] (one value when k = h/2: the split then gives its
// second value for both) into lo = X[k], hi = X[h-k].
inline void split_pair(const double *a, const double *b, double wr, double wi, double *lo, double *hi)
{
    double ar = a[0], ai = a[1], br = b[0], bi = -b[1];   // A = Z[k], B = conj Z[h-k]
    double er = 0.5 * (ar + br), ei = 0.5 * (ai + bi);
    double orr = 0.5 * (ai - bi), oi = -0.5 * (ar - br);   // (A - B) / 2i
    double tr = wr * orr - wi * oi, ti = wr * oi + wi * orr;   // w O
    hi[0] = er - tr;
    hi[1] = -(ei - ti);
    lo[0] = a == b ? hi[0] : er + tr;
    lo[1] = a == b ? hi[1] : ei + ti;
}

// lo = X[k], hi = X[h-k] back into a = Z[k] and b = Z[h-k] (a first, so that
// where they are one value b's stands).
inline void join_pair(const double *lo, const double *hi, double wr, double wi, double *a, double *b)
{
    double xr = lo[0], xi = lo[1], yr = hi[0], yi = -hi[1];   // X[k], conj X[h-k]
    double pr = xr + yr, pi = xi + yi;
    double dr = xr - yr, di = xi - yi;
    double cr = wr, ci = -wi;                                 // conj w
    double qr = dr * cr - di * ci, qi = dr * ci + di * cr;
    a[0] = pr - qi;
    a[1] = pi + qr;
    b[0] = pr + qi;
    b[1] = qr - pi;
}

// The values at 0 and h, both from Z[0] = c[0] + i c[1]: each mapped (on
// copies), the mapped value at h kept in end[0 .. 1], and Z[0] joined back.
inline void map_ends(double *c, double *end, gpu_host_pointwise pointwise, void *ctx)
{
    double z0r = c[0], z0i = c[1];
    double x0[2] = {z0r + z0i, 0.0}, xh[2] = {z0r - z0i, 0.0};
    pointwise(x0, 1, ctx);
    pointwise(xh, 1, ctx);
    end[0] = xh[0];
    end[1] = xh[1];
    c[0] = x0[0] + xh[0];
    c[1] = x0[0] - xh[0];
}
