// Choice of the Lucas parameter P (V1) that makes the Lucas-Lehmer-Riesel
// test of N = k*2^n - 1 a proof: ((P-2)/N) = +1 and ((P+2)/N) = -1.
#ifndef KBN_V1CHOICE_H
#define KBN_V1CHOICE_H

#include "giants/giants.h"

// k odd (> 0), n >= 2.  Options from the configuration: general (Vgeneral)
// skips the quick rule for 3 not dividing k, eps2 (Veps2) searches only
// P = l^2 + 2, debug (Vdebug) prints the choice through OutputBoth.
// Returns P >= 3; -d when d > 1 is found to divide N; -1 when no P is found
// up to the search bound.  Every symbol comes from k mod d and 2^n mod d.
int gen_v1(giant k, unsigned long n, int general, int eps2, int debug);

#endif
