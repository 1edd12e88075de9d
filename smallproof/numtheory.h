// Word-size number theory and the Proth and Lucas parameter searches.
// Search results: the parameter (> 0), -d for a factor d > 1 met on the way,
// -1 when the word range is exhausted.
#ifndef KBN_NUMTHEORY_H
#define KBN_NUMTHEORY_H

#include <cstdint>
#include "giants.h"

extern double globalk;     // k of the last DivPhi line (1.0 at start)
extern uint64_t globalb;   // base of the number under test (2 at start)

// Jacobi symbol (a/b) for odd b >= 1; a common divisor > 1 is returned instead of 0.
int kronecker(uint64_t a, uint64_t b);
// 2^n mod m; for odd m > 1 also ord = order of 2 mod m and r = n mod ord,
// for even m ord = 0 and r = n.
uint64_t twopownmodm(uint64_t n, uint64_t m, uint64_t *ord, uint64_t *r);
// Proth base a of N = k*2^n + 1.
int genProthBase(giant k, uint64_t n);
// 1 when (D/N) = s, 0 when not, -d for a factor d of N.
int isLucasBaseQ(giant N, uint64_t D, int s);
// Least P' >= P with ((P'^2 - 4)/N) = -1.
int genLucasBaseP(giant N, uint64_t P);
// D = P^2 - 4Q of the first acceptable pair from (P, Q) on; P and Q updated.
int64_t generalLucasBase(giant N, uint64_t *P, uint64_t *Q);

#endif
