// Wieferich test: whether a^(N-1) = 1 (mod N^2) for the base a (FBase,
// default 2), by the exponentiation modulo N^2 on the generic reduction;
// numbers whose square is too small for the FFT, and bases above the
// generic multiplier limit (fermatprp.h), are decided with GMP.
#ifndef KBN_WIEFERICH_H
#define KBN_WIEFERICH_H

#include "giants/giants.h"

// Tests the global N; M is set to N^2 and freed.  The last result of
// isexpdiv: 1 finished (*res 1 = Wieferich prime to base a), 0 stopped.
int slowIsWieferich(char *text, int *res);
// a^(N-1) modulo the set-up modulus by left-to-right squarings in the
// classic loop frame.  1 finished (*res 1 when the power is 1), 0 stopped
// or aborted with StopOnAbort (1 when aborted without it), -1 restart.
// N is lowered by one while it runs and restored before every return, so
// the set-up modulus must be another giant; the third argument is not used.
int isexpdiv(long a, giant N, giant M, int *res);
// slowIsWieferich on every odd prime below 10001.
void TestWieferich(void);

#endif
