// Proofs of members of Cunningham chains from their proven predecessor p,
// run on the FFT modulus the caller has set up for N, in the classic loop
// frame (loopframe.h).
//
//   first kind,  N = 2p+1: Pocklington with base a: a^(N-1) = 1 (mod N) and
//                gcd(a^2-1, N) = 1 prove N prime (checkpoint 'z');
//   second kind, N = 2p-1: Morrison with the Lucas sequence of parameters
//                (P, 1), D = P^2-4: U_(N+1) = 0 (mod N) and gcd(P, N) = 1
//                prove N prime (checkpoint 'L').
#ifndef KBN_CHAINPROOF_H
#define KBN_CHAINPROOF_H

#include <cstdint>

// FFT length of the last set-up reported in SetupOnly mode (0 at start);
// written and read by the SetupOnly reports of the chain and LLR tests.
extern int OLDFFTLEN;

// Both return 1 when finished (*res = 1 prime; checkpoint deleted), also
// when a small factor or an unusable parameter ends the test (*res = 0,
// with a message); 0 when stopped (checkpoint written) or aborted with
// StopOnAbort set; -1 when the caller must set up again and call again
// (the call resumes from the checkpoint).  Preconditions: the FFT library
// is set up for N with fxgpsetmaxmulbyconst at least a (at least P and 2);
// N holds the number.
//
// With SetupOnly set, commonCC1P reports the set-up ("text : description")
// when the FFT length differs from OLDFFTLEN and ends without testing
// (*res = 0; 0 when a stop request is pending, which it clears, else 1).
int commonCC1P(uint64_t a, int *res, const char *text);
int commonCC2P(uint64_t P, int *res, const char *text);

#endif
