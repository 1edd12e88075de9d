// Front of the general probable-prime path: the entries that build k, N and
// the display text of a candidate, the PRP dispatch (Fermat test, then the
// Lucas and Frobenius test, or a resumed Frobenius stage), and the set-up
// wrappers that choose a loop's parameters, set the FFT library up for the
// special form k*b^n+c ("fast") or for a general modulus ("slow"), run the
// loop and set up again after every restart.
//
// Every entry, dispatch and wrapper returns 1 when the candidate is finished
// (verdict in *res: 1 prime or probable prime, else 0) and 0 when the run
// must stop; -1 never leaves a wrapper.
#ifndef KBN_PRPENTRIES_H
#define KBN_PRPENTRIES_H

#include <cstdint>

#include "giants/giants.h"

// Values of the current input line read by the entries.
#define SGD_LEN 20002
extern uint64_t gformat;      // format code of this candidate (copy of format); set by the dispatch, read by the entries
extern uint64_t n_orig;       // n before factors 2 of b moved into it; set by the dispatch, read by the entries' texts
extern unsigned long mask;    // NewPGen header mode mask (bit 0x8000: k field holds c); set by the main loop per header,
                              // read by the PRP entry for its display text
extern char sgd[SGD_LEN];     // divisor text of a known-factor line ('/' or '.' separated); set by the main loop and
                              // the data-line readers per line, read (and '.' turned into '/') by the PRP entry
extern unsigned long ndiff;   // n - m of the b^n - b^m forms; set by the data-line readers, read by the entries
extern int klen;              // bit length of gk; set by each entry for its candidate, read by the same entry

// Entries.  k text is decimal; k is multiplied by 2^shift.  IsPRP takes a
// word base b < 2^32, gIsPRP the base's decimal text and its giant B.
int IsPRP(uint64_t format, const char *sgk, uint64_t b, uint64_t n, int32_t c, uint64_t shift,
          int *res);
int gIsPRP(uint64_t format, const char *sgk, const char *sgbtext, giant B, uint64_t n, int32_t c,
           uint64_t shift, int *res);

// Dispatch on the N (and M) the caller has built; text is its display form.
// k >= 1 (and b >= 2) selects the special-form set-up of k*b^n+c, which must
// be N or a multiple of it; k = 0.0 the general set-up of N.
int isPRPinternal(const char *text, double k, uint64_t b, uint64_t n, int64_t c, int *res);
// The same with B's word value as b (0 when B needs more than 32 bits).
int gisPRPinternal(const char *text, double k, giant B, uint64_t n, int64_t c, int *res);
// 1 when a^N = a (mod N) for a = FBase (default 3), else 0 (also for N < 2).
int isProbablePrime(void);

// Set-up wrappers.
int fastIsPRP(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res);
int slowIsPRP(const char *text, int *res);
int fastIsFrobeniusPRP(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res);
int slowIsFrobeniusPRP(const char *text, int *res);

// Lucas parameters of the Frobenius wrappers: the BPSW choice (P = 1,
// Q = (1-D)/4) or the general one from PBase.  Returns 1 with *P, *Q (and
// *D) set, or 0 after printing why no test can run (verdict 0).
int frobeniusParameters(const char *text, int64_t *P, int64_t *Q, int64_t *D);

// Word value of B when it fits in 32 bits, else 0.
uint64_t wordBase(giant B);

#endif
