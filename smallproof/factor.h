// Factoring of giant cofactors: Pollard rho, Pollard p-1, then ECM on
// Montgomery curves (Suyama's parametrisation), all on giants reduced
// modulo the number after each product.
//
// gfact divides every prime it finds out of N and appends it to gfactors,
// so that the product of gfactors[0 .. ngfactors-1] times N is always the
// number it was given (also after a stop request).
#ifndef KBN_FACTOR_H
#define KBN_FACTOR_H

#include "giants/giants.h"

#define NPR 6542               // primes below 65536

// Written and read by gfact (factor.cpp); the tests look at them.
extern int pr[NPR];            // 2, 3, 5, ..., 65521, rebuilt by every gfact call
extern int display;            // progress switch of the running gfact call; set by gfact
extern char prline[80];        // text of the ECM progress lines

// Work giants of gfact: allocated by ensure, released by wclear (and at
// every exit of gfact).
extern giant xr, zr;           // current ECM point (X : Z)
extern giant xs, zs;           // second point (ladder, second stage)
extern giant xorg, zorg;       // base point of a ladder
extern giant t1, t2, t3;       // scratch: rho's walkers, p-1's power
extern giant gg;               // accumulated product for the gcds
extern giant An, Ad;           // (A+2)/4 = An/(4*Ad)
extern giant xb[102], zb[102], xzb[102]; // second-stage table

// Primes divided out by the last gfact call, in the order found (one may
// have been exchanged with N by the final ordering). They belong to
// factor.cpp and live until the next call of gfact or gfactfree. Read by
// the base factoring of the N+-1 proofs and the tests.
extern giant *gfactors;
extern int ngfactors;

// Seed time of the curve parameters: -1 (default) takes the clock. A test
// sets it to replay curves; with ecmonly the generator is then seeded with
// this value alone (no process id).
extern long long ecm_fixed_time;

// Curves ECM tries on one composite before it gives up on splitting it.
#define ECM_CURVE_LIMIT 200
extern int ecm_curve_limit;    // ECM_CURVE_LIMIT, read by gfact; a test may lower it

// Splits N into primes: the primes below 65536 by trial division, then rho,
// p-1 and ECM, a composite factor being split in turn. Every prime test is
// Baillie-PSW. On return, in bounded time:
// - N is prime (also when it was already prime or <= 1: nothing is
//   recorded), the largest of the primes, and f is the last one recorded
//   (1 when none was);
// - or a stop request (THREAD_STOP) was seen, which is left set for the
//   caller to honour, or ECM ran out of curves: N holds the composite rest,
//   the primes found so far are recorded, and f = 1.
// ecmonly: ECM only, with large bounds. minbits: an ECM factor of at most
// minbits bits is ignored. display: progress on the screen when VERBOSE or
// MENUING.
void gfact(giant N, giant f, int ecmonly, int minbits, int display);
void gfactfree(void);          // releases gfactors

int bigprimeq(giant N);        // 1 when 5^(N-1) == 1 (mod N)
int isprime_pr(long l);        // l prime, by trial division with pr (l < 2^32)

// Montgomery curve operations on projective (X : Z), modulo N.
void ell_even(giant x, giant z, giant x2, giant z2, giant An, giant Ad, giant N);
void ell_odd(giant x1, giant z1, giant x2, giant z2, giant x0, giant z0, giant N);
void ell_mul(giant x, giant z, int m, giant An, giant Ad, giant N);
void choose12(giant x, giant z, int s, giant An, giant Ad, giant N);

void fillpr(void);             // builds pr
void ensure(int bits);         // work giants for a number of bits bits
void wclear(void);             // frees the work giants
void dot(void);                // "." when displaying

#endif
