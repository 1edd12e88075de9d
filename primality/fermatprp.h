// Fermat and strong probable-prime loop of the general PRP path: a^(N-1)
// modulo the modulus the caller has set up, by left-to-right binary powering
// (one squaring per exponent bit, times a where the bit is 1), run in the
// classic loop frame (loopframe.h), with its verdict.
//
// The caller sets the FFT library up (for N, for the full number M of a
// cofactor, or for the divisor candidate M of the DivPhi form), with
// fxgpsetmaxmulbyconst(a) at least, fills N (and M where used) and calls
// commonPRP; on -1 it releases the set-up, sets up again and calls again,
// which resumes from the 'z' checkpoint.
#ifndef KBN_FERMATPRP_H
#define KBN_FERMATPRP_H

#include <cstdint>

// The loop also reads N, M, quotient, string_rep (testglobals.h, settings.h),
// strong, format and usingDivPhi_m (testglobals.h) and writes Nlen
// (loopframe.h), nbdg and res64.
// Base text of the current input: set by the main loop and the data-line
// readers per line; read by the DivPhi search and verdicts and the N+-1 texts.
#define SGB_LEN 20002
extern char sgb[SGB_LEN];

// Largest multiplier the generic reduction carries exactly: its reciprocal
// has 10 bits beyond N^2, so a larger one leaves the residue too large for
// the next product (wrong residues, no round-off error, from about 2^12 on).
#define GENERIC_MULTIPLIER_LIMIT 1024

// Checkpoint letter of the loop (plain family).
#define FERMAT_CHECKPOINT_LETTER 'z'

// Runs the test with base a.  Returns 1 when finished (*res = 1 probable
// prime, or M divides 2^(b^D)-1 in the DivPhi form; checkpoint deleted), 0
// when stopped (checkpoint written) or aborted with StopOnAbort set, -1 when
// the caller must set up again and call again.  A base below 2, above
// INT_MAX, above the set-up's multiplier bound, or above 1024 on a generic
// set-up is refused with a message, *res = 0 and result 1.
int commonPRP(int64_t a, int *res, const char *text);

#endif
