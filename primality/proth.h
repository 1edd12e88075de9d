// Test entries for k*2^n+1 (Proth's theorem on the Gerbicz-checked loop),
// for the Gaussian-Mersenne norm and the Gaussian-quotient cofactor (one
// exponentiation modulo 4^p+1), and the wrappers that send k*2^n+1 and
// k*2^n-1 to the Wieferich test.
//
// Every entry returns 1 when the candidate is finished (verdict in *res:
// 1 prime or probable prime, else 0) and 0 when the run must stop.
#ifndef KBN_PROTH_H
#define KBN_PROTH_H

#include <cstdint>

#include "giants/giants.h"

// Verdicts of the last Gaussian-Mersenne test, read by the output of primes.
// Written by that test (proth.cpp; NP also by the (2^n+1)/3 tests); res1 and
// res2 read by the data-line readers, the others by the tests.
extern int res1;      // the norm 2^p+1 +- 2^((p+1)/2) is prime
extern int res2;      // the quotient (2^p+1 -+ 2^((p+1)/2))/5 is prime or a probable prime
extern giant NP;      // the quotient while the test runs
extern int nbdg1;     // decimal digits of the norm
extern int nbdg2;     // decimal digits of the quotient
extern long a;        // base of the quotient's probable-prime verdict; 0 when it was proven

// N = k*m^n*2^(e2+shift)+1, k from its decimal text; b and n are the input's
// base and exponent (b = m*2^j, e2 = j*n).  Formats 23 and 24 take
// k = b^ndiff-1 instead of the text.  Proves or refutes N by Proth's theorem
// when k < 2^e2; otherwise numbers above 400 digits get a PRP test and the
// others the small-number proof.
int isProthP(uint64_t format, const char *sgk, uint64_t m, uint64_t e2, uint64_t b, uint64_t n,
             uint64_t shift, int *res);

// Gaussian-Mersenne norm and Gaussian-quotient cofactor of the exponent p,
// which the caller has found to be an odd prime; sgk is the text of the line
// (2^((p+1)/2)), used in the display texts.
int isGMNP(const char *sgk, uint64_t p, int *res);
// The same after checking that p is an odd prime.
int guardedIsGMNP(const char *sgk, uint64_t p, int *res);

// Wieferich test of k*2^(e2+shift)+1 and of k*2^(e2+shift)-1.
int isProthW(uint64_t format, const char *sgk, uint64_t e2, uint64_t shift, int *res);
int isKBNW(uint64_t format, const char *sgk, uint64_t e2, uint64_t shift, int *res);

#endif
