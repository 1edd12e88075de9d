// Internal helpers shared by the giants sources.
#ifndef KBN_GIANTPRIV_H
#define KBN_GIANTPRIV_H

#include <cstddef>
#include "giants/giants.h"

// Ends the process with a library error code.
[[noreturn]] void giant_fatal(int code);
// Same, with a message on standard error first.
[[noreturn]] void giant_fatal_msg(int code, const char *msg);

// Lends a scratch giant with room for at least ndigits digits.
giant popgn(size_t ndigits);

// Allocates a giant block with room for ndigits digits; exits on failure.
giant giant_alloc(size_t ndigits);

// Current size limit in digits (2^29 before anything set it).
int giant_limit(void);

// The routine mulg and squareg pick for operands of p and q digits.
enum { MUL_NONE, MUL_SCHOOLBOOK, MUL_KARATSUBA, MUL_GMP };
int mul_method(int p, int q);

static inline int gabs_len(giant g) { return g->sign < 0 ? -g->sign : g->sign; }

// Lowers the digit count past every zero top digit, keeping the sign.
static inline void gtrim(giant g) {
    int n = gabs_len(g);
    while (n > 0 && g->digits[n - 1] == 0) n--;
    g->sign = g->sign < 0 ? -n : n;
}

#endif
