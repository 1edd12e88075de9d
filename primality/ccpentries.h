// Entries and set-up wrappers of the Cunningham-chain proofs: a member N of
// a chain of the first kind (format 9, Pocklington) or of the second kind
// (format 10, Morrison), proven from its predecessor.  Results as in
// prpentries.h.
#ifndef KBN_CCPENTRIES_H
#define KBN_CCPENTRIES_H

#include <cstdint>

#include "giants/giants.h"

int IsCCP(uint64_t format, const char *sgk, uint64_t b, uint64_t n, int32_t c, uint64_t shift, int *res);
int gIsCCP(uint64_t format, const char *sgk, const char *sgbtext, giant B, uint64_t n, int32_t c,
           uint64_t shift, int *res);

int fastIsCC1P(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res);
int slowIsCC1P(const char *text, int *res);
int fastIsCC2P(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res);
int slowIsCC2P(const char *text, int *res);

#endif
