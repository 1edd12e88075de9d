// Decision of numbers too small for the FFT: trial division for one 16-bit
// digit, APR-CL up to maxaprcl decimal digits, BPSW above.
#ifndef KBN_SMALLPATH_H
#define KBN_SMALLPATH_H

#include <cstddef>
#include "giants/giants.h"

#define GREATBUF_LEN 10001
#define STRING_REP_LEN 80

// State of the small-number path (smallpath.cpp) and of the display text.
extern int maxaprcl;                       // 400: most digits proven by APR-CL; read here, tests change it
extern char greatbuf[GREATBUF_LEN];        // decimal text handed to the GMP tests; written and read here
extern char string_rep[STRING_REP_LEN];    // display form of the number; built here for the entries, read by the
                                           // verdict lines of the loops
extern int string_rep_truncated;           // 1 when the known factors are not shown in it; set with string_rep
                                           // (reset by the entries), read by the verdict lines
extern int nbdg;                           // decimal digits of the number under test; set by each entry and here,
                                           // read by the loops' verdict lines

// Set-up contract: code 0 returns 1 (the caller runs its test); any other code
// (1: refused as too small) decides N here, prints the verdict, sets *res and
// returns 0. known_factors is the work unit's factor text, or null.
int setupok(int code, giant N, const char *text, int *res, const char *known_factors = nullptr);
// The deciding step; always returns 0.
int setupok(giant N, const char *text, int *res, const char *known_factors = nullptr);

// Builds string_rep and string_rep_truncated from the display text and the
// known-factor text (null: none); an over-long result is shortened and ends
// with "...". Returns 1 when the factor text is too long to be shown (40
// characters or more).
int build_string_rep(const char *text, const char *known_factors);

// Verdict message of a deciding code, built from string_rep and nbdg;
// returns the verdict (1 only for the prime and probable-prime codes).
int smallpath_message(int code, char *buf, size_t len);

// Decides the number whose decimal text is in greatbuf: 0 composite, 1 BPSW
// probable prime, 2 prime, 6 not a number, 7 error inside the test.
int aprcltest(int bpsw, int verbosity);
int saprcltest(const char *text, int bpsw, int verbosity);
int gaprcltest(giant g, int bpsw, int verbosity);

#endif
