// Squaring and multiplication modulo N of FFT numbers on the device.
//
// One number stays resident in the device buffers between calls.  flags bit 0
// (1) uploads the host operand(s) first, bit 1 (2) downloads the result into
// the host array afterwards (x for a square, y for a multiplication).
#pragma once

// x = (x^2 + add-in) * multiplier mod N; returns the round-off read back
// (0.0 when E_CHK is 0) and raises MAXERR to it.
double cuda_fxgpsquare(double *x, int flags);

// y = (x*y + add-in) * multiplier mod N; the same round-off rule.  In the
// irrational base x, not the product, stays resident.
double cuda_fxgpmul(double *x, double *y, int flags);

// The device buffers of the resident number are gone or new: nothing of it
// is left to give back (the set-up's release and allocation call it).
void cuda_resident_forget(void);

// Cores: n = FFTLEN; error_log reads back the round-off and checks balance;
// noadd and nomul suppress the add-in and the multiplier.  The first two
// serve the irrational-base and the zero-padded representations.
double cuda_lucas_square(double *x, int n, int error_log, int noadd, int nomul, int flags);
double cuda_lucas_mul(double *x, double *y, int n, int error_log, int noadd, int nomul, int flags);
double cuda_lucas_square_generic(double *x, int n, int error_log, int noadd, int nomul, int flags);
double cuda_lucas_mul_generic(double *x, double *y, int n, int error_log, int noadd, int nomul, int flags);

// Transform steps on the staged device buffers: transform, pointwise square or
// product (times the spectrum of the reciprocal or of N), inverse transform.
void cuda_fftwsquare_g(int n);
void cuda_fftwmul_g(int n);
void cuda_fftwmulbyr_g(int n);
void cuda_fftwmulbym_g(int n);
