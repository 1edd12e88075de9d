// Pieces shared by the Lucas-sequence ladders of the classic loops (the
// Lucas and Frobenius loop, the chain proofs): operations that always move
// both operands, the constant added after a product, and the texts.
#ifndef KBN_LADDEROPS_H
#define KBN_LADDEROPS_H

#include <cstddef>
#include <cstdint>

#include "giants/giants.h"
#include "primality/loopframe.h"

// x = x^2 (add-in and multiplier as set) by the kind lf_choose picks; on the
// GPU with transfer flags 3.  Then lf_check: 1 when the round-off exceeded
// the limit (call lf_roundoff_error).
int ladder_square(loopframe *f, uint64_t j, int c, double *x);

// The second half of a ladder step: sq = sq^2 - 2 (the 2 as an add-in when
// it enters exactly, else subtracted from two afterwards), its round-off
// check with check number cs, and the end of iteration *j.  LF_CONTINUE, or
// what the loop returns (after a stop, an abort or for a restart).
int ladder_square_minus_two(loopframe *f, unsigned long *j, int cs, double *sq, double *two, int exact);

// 1 when an add-in of the set-up enters the residue unscaled.  In the
// irrational base the words hold residue/k, and only for c = +-1 does the
// add-in account for that; other set-ups subtract the constant afterwards.
int ladder_addin_exact(void);

// printf into a fresh malloc'd text (never null; the caller frees it).
char *ladder_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A copy of text with every '%' doubled, usable inside a format.
char *ladder_escape(const char *text);
// Screen (with -d or -m), and the results file when Verbose is set.
void ladder_start_line(const char *line);
// The FFT description followed by tail: on the screen ending with "\r",
// and with Verbose set in the results file ending with "\n".
void ladder_description(const char *tail);
// "  Time : " and timer 1, through OutputBoth, or on the screen alone.
void ladder_time_line(int screen_only);
// The verdict line, in reverse video when positive, and the time line.
// With OutputPrimes / OutputComposites set for it the verdict goes to the
// results file once as a whole line, and the screen alone gets the time.
void ladder_verdict(const char *verdict, int positive);
// RES64 of a non-negative mpz value.
void ladder_res64(const mpz_t v, char *buf);
// Greatest common divisor of two words (0 and 0 give 0).
uint64_t ladder_gcd(uint64_t a, uint64_t b);

#endif
