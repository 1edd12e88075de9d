// The door between the input-file main loop and the tests: process_num
// applies the StopOnPrimedK/N/B limits, reads the base, moves the factors 2
// of a word base into the exponent and calls the test entry that fits the
// form, the size of the base and the keys ForcePRP, LargeBase and TestW.
//
// Result convention of every test entry: 1 = the candidate is finished
// (decided, skipped, refused with a message, or aborted without StopOnAbort),
// 0 = the run must stop (a stop request honoured after saving, or an abort
// with StopOnAbort).  *res is 1 for a prime or probable prime, else 0.
#ifndef KBN_DISPATCH_H
#define KBN_DISPATCH_H

#include <cstdint>

#include "giants/giants.h"

// The base of the current call as a giant (null between calls); set and
// freed by the dispatch (which hands it to the entries), read by the tests.
extern giant gb;

// format: format code of the input line; k, b: decimal texts of k and of the
// base (k is passed on unchanged, formats 6 and 8 take it as display text);
// n: exponent; c: additive constant; shift: k is multiplied by 2^shift.
// Returns 1 (go on with the next candidate) or 0 (stop the input loop).
int process_num(uint64_t format, const char *k, const char *b, uint64_t n, int32_t c,
                uint64_t shift, int *res);

// 1 when x is a power of two, else 0 (also for 0).
int ispoweroftwo(uint64_t x);

// The entry a candidate goes to.
enum dispatch_entry {
    DISPATCH_BAD_INPUT,   // refused with a message (base 0, texts that are not numbers)
    DISPATCH_EXPONENT_TOO_LARGE,  // refused: j*n of b = m*2^j does not fit in 64 bits
    DISPATCH_GM_REFUSED,  // format 6 with an exponent that is not an odd prime
    DISPATCH_GMN,         // isGMNP
    DISPATCH_WSPRP,       // isWSPRP
    DISPATCH_GIS_CCP,     // gIsCCP
    DISPATCH_GIS_PRP,     // gIsPRP
    DISPATCH_GPLUSMINUS,  // gplusminustest
    DISPATCH_IS_PRP,      // IsPRP
    DISPATCH_IS_CCP,      // IsCCP
    DISPATCH_PLUSMINUS,   // plusminustest
    DISPATCH_PROTH_P,     // isProthP
    DISPATCH_PROTH_W,     // isProthW
    DISPATCH_KBN_P,       // isKBNP
    DISPATCH_KBN_W        // isKBNW
};

// What the routing decided for one candidate (after the StopOnPrimed gate).
struct dispatch_route {
    dispatch_entry entry;
    uint64_t base;      // word base handed on (general route), 2 on the base-2 route
    uint64_t exponent;  // exponent handed on (e2 on the base-2 route)
    uint64_t m;         // odd multiplier of the Proth and LLR tests (1 unless folded)
    uint64_t e2;        // exponent of two j*n of b^n
    uint64_t globalb;   // value given to globalb
    int halvings;       // times the giant base is halved
};

// Called with the entry just after it has returned (null: nothing called);
// lets tests see the route taken. Set by the tests, called by the dispatch.
extern void (*dispatch_hook)(dispatch_entry entry);

// The routing of process_num for the configuration values given (no files
// read, nothing called).  A word base is below 2^32 and not a giant base; a
// power of two of any size (LargeBase or not) takes the base-2 route.
dispatch_route dispatch_decide(uint64_t format, const char *b, uint64_t n, int32_t c,
                               int forceprp, int largebase, int testw);

#endif
