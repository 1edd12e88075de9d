// N-1 and N+1 proofs of N = k*b^n+c (c = +1 or -1) for a base b that is
// not a power of two, and of the forms b^n*(b^ndiff-1)+c (formats 23 and
// 24) and (b^n+-1)^2-2 (format 29, always by the N+1 test).
//
// c = +1: a Fermat test to the base a, then gcd(a^((N-1)/q)-1, N) = 1 for
// the largest primes q of b whose part of b^n exceeds the square root of N
// (Pocklington).  c = -1 and format 29: a Fermat pre-test, then the Lucas
// sequence and the Morrison checks (lucasseq.h).  Only primes of b enter
// the factored part; when it cannot pass the square root of N the number
// is decided on the small-number path (at most 400 digits) or by a
// probable-prime test.
//
// Both entries return 1 when the candidate is finished (verdict in *res:
// 1 prime or probable prime, 0 otherwise; a small factor found by the
// parameter search leaves *res as it was) and 0 when the run must stop (a
// stop request, or an abort with StopOnAbort set).  Round-off recoveries
// and restarts with a new base run inside the call.
#ifndef KBN_PLUSMINUS_H
#define KBN_PLUSMINUS_H

#include <cstdint>

#include "giants/giants.h"

// Fermat part checkpoint letter (family B).
#define PLUSMINUS_CHECKPOINT_LETTER 'z'

// Word base b < 2^32; B is not used.  k text is decimal; k is multiplied by
// 2^shift first.
int plusminustest(const char *sgk, uint64_t b, giant B, uint64_t n, int32_t c, uint64_t shift,
                  int *res);
// Giant base: sgb is its decimal text, B its value.
int gplusminustest(const char *sgk, const char *sgb, giant B, uint64_t n, int32_t c,
                   uint64_t shift, int *res);

// Fermat base tried after a = 2 gives 1 in the gcd phase: 3 after 2, else
// the least odd prime above a.
uint64_t plusminus_next_base(uint64_t a);

#endif
