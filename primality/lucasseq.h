// Lucas half of the N+1 proof: the Lucas V sequence up to E = (N+1)/b by a
// ladder on FFT numbers, U from V, the Lucas matrix raised to b for U(N+1),
// and for every prime q of b still taken, gcd(U((N+1)/q), N) (Morrison).
//
// The caller has set the FFT library up for N (with the multiplier bound
// at least P), filled the base factor slots (basefactor.h) and chosen P and
// Q with (P^2 - 4Q / N) = -1.  Results:
//    1  decided: *res = 1 (prime) or 0 (composite), the verdict is in buffer;
//       also an abort with StopOnAbort 0 (*res = 0);
//    0  stopped (the 'L' checkpoint was written), or aborted with StopOnAbort
//       set (PgenLine advanced); *res = 0;
//   -1  round-off recovery: FFT_Increment raised, checkpoint deleted; set up
//       again and call again;
//   -2  new parameters needed (N divides some U((N+1)/q), or P and Q are
//       unusable for N), or a composite result is to be retried on the next
//       FFT length (possiblyfalsenegative > 0: keep P and Q); checkpoint deleted.
// On entry buffer holds the start line, printed when the call does not
// resume; it receives the verdict.  bufsize is its size (at least 1).
#ifndef KBN_LUCASSEQ_H
#define KBN_LUCASSEQ_H

#include <cstddef>
#include <cstdint>

#include "giants/giants.h"

// Checkpoint letter of the sequence (BCQ family).
#define LUCAS_CHECKPOINT_LETTER 'L'

// Times in a row the current number was retried on the next FFT length
// because U(N+1) was not 0. Written by the Lucas loop, read by the N+1 driver.
extern uint64_t possiblyfalsenegative;
// Restarts of the current number (NRestarts), kept in the checkpoints.
// Written by the Lucas loop and the N+-1 drivers (reset per candidate).
extern uint64_t nrestarts;

// Word base b (below 2^32): E = M/b, the slots' b/q in bpc.
int Lucasequence(giant N, giant M, uint64_t *P, uint64_t *Q, uint64_t b, int F, int L,
                 const char *display, char *buffer, size_t bufsize, int *res);
// Giant base: E = M/base exactly, b/q in gbpc, giant primes in gbpf.
int gLucasequence(giant N, giant M, uint64_t *P, uint64_t *Q, giant base, int F, int L,
                  const char *display, char *buffer, size_t bufsize, int *res);

#endif
