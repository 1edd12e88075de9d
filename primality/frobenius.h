// Lucas and Frobenius probable-prime loop: the second stage of the general
// PRP path, run on the FFT modulus the caller has set up for N, in the
// classic loop frame (loopframe.h).
//
// With A = P^2/Q - 2 (mod N), m = (N+1)/2 and V the Lucas sequence of
// parameters (A, 1) (V_0 = 2, V_1 = A), a prime N with (D/N) = -1,
// D = P^2 - 4Q, satisfies
//   Lucas:     A*V_m - 2*V_(m+1) = 0 (mod N)
//   Frobenius: V_m * Q^((N-1)/2) = 2 (mod N).
// The Lucas stage runs a ladder over the bits of m (checkpoint 'L'), the
// Frobenius stage a left-to-right powering of Q (checkpoint 'F'); a readable
// 'F' file always wins, so a resumed test goes on in the right stage.
#ifndef KBN_FROBENIUS_H
#define KBN_FROBENIUS_H

#include <cstdint>

// Checkpoint letters of the two stages (plain family, two FFT numbers).
#define LUCAS_CHECKPOINT_LETTER 'L'
#define FROBENIUS_CHECKPOINT_LETTER 'F'

// Runs both stages with parameters P and Q; the verdict texts name the
// Fermat test before it unless LucasPRPtest is set, and BPSW when bpsw is
// set.  Preconditions: the FFT library is set up for N (special form or
// general modulus) with fxgpsetmaxmulbyconst at least |Q|; N holds the
// number.  Returns 1 when finished (*res = 1 probable prime; checkpoints
// deleted), 0 when stopped (checkpoint of the stage written) or aborted
// with StopOnAbort set, -1 when the caller must set up again and call
// again (the call resumes from the checkpoint of the current stage).
// Parameters that cannot be used (Q = 0 mod N, |Q| above the set-up's
// multiplier bound) and a Q sharing a factor with N end the test with a
// message, *res = 0 and result 1.
int commonFrobeniusPRP(int64_t P, int64_t Q, int *res, const char *text);

#endif
