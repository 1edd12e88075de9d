// Prime factors of the base b of an N-1 or N+1 proof (N -+ 1 = k*b^n).
//
// Thirty slots, slot 0 first; a slot not in use is all zero. bpf[i] is the
// prime of slot i, or 1 when the prime is a giant held in gbpf[i]; the
// proof drivers write 0 into a slot whose factor they have proven coprime.
#ifndef KBN_BASEFACTOR_H
#define KBN_BASEFACTOR_H

#include <cstdint>

#include "giants/giants.h"

#define NBPF 30

// Written by findbpf and findgbpf (and cleared slot by slot by the N+-1
// drivers); read by the N-1 and N+1 proof drivers.
extern uint64_t bpf[NBPF];     // prime of the slot, 1 = giant prime in gbpf
extern uint64_t vpf[NBPF];     // its exponent in b
extern uint64_t bpc[NBPF];     // word base: b divided by the prime
extern giant gbpf[NBPF];       // giant base: the giant prime of a slot with bpf = 1
extern giant gbpc[NBPF];       // giant base: b divided by the prime of the slot
extern char bpfstring[20000];  // decimal text of a giant prime, for the drivers' messages

// Factors a word base completely by trial division (bpf, vpf, bpc).
void findbpf(uint64_t b);
// Factors a giant base (unchanged): trial division to 2^20, APR-CL for a
// large cofactor, else a split by gfact. 1 when every slot holds a proven
// prime and the slots multiply to B; 0 when a factor stays unproven; -1
// when a stop request is pending (THREAD_STOP is left set for the caller,
// and the slots still multiply to B).
int findgbpf(giant B);

uint64_t gcd(uint64_t a, uint64_t b);

#endif
