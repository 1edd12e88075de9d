// Host-side arithmetic on FFT numbers: conversions between giants and FFT
// form, the host carry passes, the zero-padded reduction, the host squaring
// and multiplication (transforms through the device layer's FFT plans), the
// careful operations through a random offset, add-in and small multiplier,
// and the word-by-word operations.
//
// Every FFT number is FFTLEN doubles in natural word order; results go to the
// LAST argument (fxgpadd(x, y): y = y + x; fxgpmul(x, y): y = x * y).
#ifndef KBN_FXGPARITH_H
#define KBN_FXGPARITH_H

#include <cstdint>

#include "fxgpnum/fxgpnum.h"

// The k of the number under test, as a giant; the test entries (and the
// tests) set it before a set-up with k != 1 and keep it until fxgpdone; read
// by the conversions and the entries' residue code.
extern giant gk;

// ---- Conversions ----
void gianttofxgp(giant g, double *x);          // x = FFT form of g, 0 <= g < N
void itofxgp(int i, double *x);                // x = FFT form of i
int fxgptogiantnomodulo(double *x, giant g);   // g = value of x (times k), not reduced
int fxgptogiant(double *x, giant g);           // g = value of x mod N

// ---- Carry normalisation and zero-padded reduction ----
double inormalize(double *x, int n, int error_log, int noadd, int nomul);
double rnormalize(double *x, int n, int error_log, int noadd, int nomul);
void modred(double *x);

// ---- Host squaring and multiplication ----
double lucas_square(double *x, int n, int error_log, int noadd, int nomul);
double lucas_mul(double *x, double *y, int n, int error_log, int noadd, int nomul);
void fftwsquare_g(int n);
void fftwmul_g(int n);
void generic_modred(double *x);
void fxgpsquare(double *x);                    // x = (x^2 + add-in) * multiplier mod N
void fxgpmul(double *x, double *y);            // y = (x*y + add-in) * multiplier mod N
void fxgpsquare_carefully(double *x);
void fxgpmul_carefully(double *x, double *y);

// ---- Add-in and multiplier ----
void fxgpsetaddin(int64_t v);
void fxgpsetaddinatpowerofb(int64_t v, uint64_t p);
void fxgpsetmulbyconst(int64_t m);

// ---- Word-by-word operations ----
double fxgprawnormalize(double *x);            // carries without add-in and multiplier
void fxgpadd(double *x, double *y);            // y = y + x
void fxgpsub(double *x, double *y);            // y = y - x
void fxgpadd3(double *x, double *y, double *z); // z = x + y
void fxgpsub3(double *x, double *y, double *z); // z = x - y
void fxgpcopy(double *x, double *y);           // y = x
void fxgpzero(double *x);
void fxgpsubquick(double *x, double *y);       // y = y - x, no carries

// ---- Queries ----
int fxgpiszero(double *x);                     // 1 when x = 0 mod N
void fxgp_random_number(double *x);            // x = random residue mod N

#endif
