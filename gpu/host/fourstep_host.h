// The four-step squaring of the host back-end (internal to the back-end and
// its tests).
//
// On several threads a real transform of n = 2h points runs as a complex
// transform of h points.  Written as h = n1 x n2 (n1 columns of n2 points
// each way round), the forward transform is n2 transforms of n1 points down
// the columns, a twiddle, and n1 transforms of n2 points along the rows; its
// values come out in row order (row k1, place k2 holds value k1 + n1 k2).
// A squaring never needs them in their own order: the rows are transformed,
// split into the real spectrum, mapped, joined and transformed back one
// pair of rows at a time while they are in cache (the partner of value k,
// h - k, lies in row n1 - k1), and the inverse goes back down the columns.
// That is three passes over memory where FFTW's threaded complex pair and
// the split pass take more, and each pass is split into independent pieces
// for the pool (FFTW's own parallel loops keep four threads waiting on one
// another a third of the time here).  FFTW does the short transforms.
#pragma once

#include "gpu/host/fft_host.h"

struct fourstep_plan;

// Whether h complex points factor as the four-step needs: rows of a power of
// two from 16 points, an even number of them, each side at least 16.
bool fourstep_shape(int h, int *n1, int *n2);

// The plan for h complex points on `threads` threads (planning its pieces as
// the back-end plans every transform), or null where h has no shape or FFTW
// cannot plan a piece.
fourstep_plan *fourstep_make(int h, int threads);
void fourstep_destroy(fourstep_plan *p);

// Whether the spectrum (or complex) array suits the pieces' plans (FFTW's
// alignment).
bool fourstep_suits(const double *spectrum);

// gpu_host_fft_real_pointwise on the plan: x (2h doubles, the real points)
// forward into spectrum (at least 2h + 2 doubles, in the plan's own order),
// pointwise(values, m, ctx) over every value of the real spectrum (the value
// at h on a copy, and the mapped one left at spectrum[2h]), and back into x
// times 2h, as the real pair would give it to within round-off.  False (the
// arrays then undefined) when a thread's block buffer cannot be allocated.
bool fourstep_real_pointwise(const fourstep_plan *p, double *x, double *spectrum, gpu_host_pointwise pointwise,
                             void *ctx);

// The complex squaring: the h complex values c forward, pointwise over every
// value of the transform (in the plan's own order), and back into c (times
// h), as FFTW's forward and backward transforms would give it to within
// round-off.  c must suit the pieces' plans (fourstep_suits).  False as above.
bool fourstep_complex_pointwise(const fourstep_plan *p, double *c, gpu_host_pointwise pointwise, void *ctx);
