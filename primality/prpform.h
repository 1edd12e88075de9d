// Pieces shared by the PRP and chain entries: formatted texts of any length,
// giants from GMP values, the k value handed to the set-up wrappers, the
// work unit, and the small decisions the wrappers leave to the dispatch.
#ifndef KBN_PRPFORM_H
#define KBN_PRPFORM_H

#include <cstdint>
#include <gmp.h>

#include "primality/gerbicz.h"
#include "giants/giants.h"

// printf into a fresh allocation (free()); never null.
char *prp_fmt(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// A giant holding z (z >= 0 or < 0), with room for it.
giant prp_giant(const mpz_t z);
// k as a double when it has at most 53 bits, else 0.0.
double prp_kvalue(giant k);
// The run's work unit; a zero-filled one of this file when w is null.
work_unit *prp_unit(void);
// Decimal text of z (free()).
char *prp_mpztext(const mpz_t z);
// k of the text (its leading decimal digits, as ctog reads them).
void prp_ktext_value(const char *sgk, mpz_t kz);
// N = k*b^n + c, or (b^n + c)^2 - 2 for format 29.  0 when N would exceed the
// giants' size limit (nothing is computed then).
int prp_form_value(uint64_t format, const mpz_t kz, const mpz_t bz, uint64_t n, int32_t c, mpz_t Nz);

// Set by a wrapper whose set-up was refused, so that the small-number path
// decided the number and printed its verdict: no second stage follows.
// Cleared and set by the set-up wrappers, read by the PRP dispatch.
extern int prp_small_decided;

// Prints "text is not a valid candidate (why).\n" through OutputBoth.
void prp_refuse(const char *text, const char *why);

// The Fermat or strong base for X, which divides k*b^n+c (k = 0: form not
// known): a itself, or, when a tells nothing about such numbers (a power of
// the same number as b and k, or +-1 mod X), the next prime that does, with
// a message naming text.
long prp_fermat_base(long a, giant X, double k, uint64_t b, int64_t c, const char *text);

#endif
