// Results of the Gerbicz-checked loop: RES64 text, undoing the shift, the
// final multiplication, residue comparison, the probable-prime decision,
// verdict and progress texts, and the packed error counter.
#ifndef KBN_PRPRESULT_H
#define KBN_PRPRESULT_H

#include <cstddef>
#include <cstdint>
#include "primality/gerbicz.h"
#include "giants/giants.h"

extern char res64[17];      // 64-bit residue text of the last verdict; written by the residue code (and the Wieferich
                            // and (2^n+1)/3 tests), read by the verdict lines
extern char alt_res64[17];  // residue text of the alternative result; written and read by the residue code
extern int32_t mul_final;   // final multiplier of the residue; set by the Gerbicz loop, read by the residue code

// Packed error counter fields (shift, width in bits).
#define ERRCNT_SUMOUT_SHIFT 0
#define ERRCNT_JACOBI_SHIFT 4
#define ERRCNT_ROUNDOFF_SHIFT 8
#define ERRCNT_FLAG14 (1ULL << 14)
#define ERRCNT_FLAG15 (1ULL << 15)
#define ERRCNT_BADDATA_SHIFT 16
#define ERRCNT_CHECK_SHIFT 20
#define ERRCNT_REPEAT_SHIFT 24

// Raises the counter at shift (4 bits, or 6 for round-off and repeatable),
// saturating at its maximum.
void inc_error_count(int shift, uint64_t *count);

// RES64 text of g: "%04X%04X%04X%04X" of its four lowest 16-bit digits.
void formatresidue(giant g, char *buf);

// Period of the shift count for the modulus k*2^n'+c with k = 1: 2^n' is 1
// (c < 0) or -1 (c > 0), so shifts are kept modulo n' or 2n'.
uint64_t shiftPeriod(uint64_t nprime, int64_t c);
// Doubles a shift count, keeping it below the period.
uint64_t doubleShift(uint64_t shift, uint64_t nprime, int64_t c);
// Adds one to a shift count, keeping it below the period.
uint64_t incShift(uint64_t shift, uint64_t nprime, int64_t c);

// g = g * 2^-shift mod (K*2^n'+c), K and c from the work unit. Returns 1.
int rotategp(giant g, uint64_t nprime, uint64_t shift);
// g = g * base^e mod (k*2^n+c), k from gk, n and c from the work unit.
void basemulg(giant g, work_unit *wu, uint64_t base, int64_t e);
// Both FFT numbers as giants with their shifts undone: 1 when equal and non-zero.
int areTwoPRPValsEqual(uint64_t nprime, double *x, uint64_t sx, double *y, uint64_t sy);
// Probable-prime decision on the final residue r of a type.
int isPRPg(giant r, giant Nmod, work_unit *wu, uint64_t base, int type);

void formatETA(double seconds, char *buf, size_t size);
int make_error_count_message(uint64_t count, int style_word, char *buf, int size);

// Verdict line of the loop (without newline).
void formatPRPVerdict(char *buf, size_t size, const char *text, int type, uint64_t base, int prime,
                      const char *res, int digits);

// Writes or prints the square root of -1 x of a prime N as the Svgsqrtm1,
// Prtsqrtm1, Svtsqrtm1 and Svzsqrtm1 keys ask; the names use Nmod.
void outputSqrtm1(giant x, giant Nmod, double *fftx, uint64_t iterations, const char *text,
                  const char *errword);

#endif
