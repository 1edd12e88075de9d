// Word-size number theory and the Proth and Lucas parameter searches.
// Search results: the parameter (> 0), -d for a factor d > 1 met on the way,
// -1 when the word range is exhausted.
#ifndef KBN_NUMTHEORY_H
#define KBN_NUMTHEORY_H

#include <cstdint>
#include <gmp.h>
#include "giants/giants.h"

// k and b of the number under test for generalLucasBase (Q = 1 and the powers
// of b are passed over when k = 1). The Frobenius wrapper sets both for its
// number before the search; the DivPhi search, the dispatch and the N+-1
// entry also write them. 1.0 and 2 at start.
extern double globalk;
extern uint64_t globalb;

// Jacobi symbol (a/b) for odd b >= 1; a common divisor > 1 is returned instead of 0.
int kronecker(uint64_t a, uint64_t b);
// 2^n mod m; for odd m > 1 also ord = order of 2 mod m and r = n mod ord,
// for even m ord = 0 and r = n.
uint64_t twopownmodm(uint64_t n, uint64_t m, uint64_t *ord, uint64_t *r);
// Proth base a of N = k*2^n + 1.
int genProthBase(giant k, uint64_t n);
// 1 when (D/N) = s, 0 when not, -d for a factor d of N.
int isLucasBaseQ(giant N, uint64_t D, int s);
// Least P' >= P with ((P'^2 - 4)/N) = -1.
int genLucasBaseP(giant N, uint64_t P);
// D = P^2 - 4Q of the first acceptable pair from (P, Q) on; P and Q updated.
int64_t generalLucasBase(giant N, uint64_t *P, uint64_t *Q);

// What the base and parameter choices know of the number N under test: N
// divides k*b^n + c (known = 0: nothing is known of its form).
struct number_form {
    int known;
    mpz_t k, b;
    int64_t c;
};
void form_init(number_form *f);  // known = 0
void form_set(number_form *f, const mpz_t k, const mpz_t b, int64_t c);
void form_set_words(number_form *f, double k, uint64_t b, int64_t c);  // k exact below 2^53
void form_clear(number_form *f);

// 1 when a tells nothing of N: a = 0 or +-1 modulo N (N above 64 bits), or
// a is a power of the same number r as b and k (k = 1 included) while
// c = +-1, so that a^(2*e) = 1 (mod N) for the e of k*b^n = r^e, prime or not.
int base_is_trivial(uint64_t a, const number_form *f, giant N);
// The base itself when it is usable, else the next prime above it that is.
// With nonresidue set, usable also means (a/N) = -1 (or a factor of N),
// which a proof with 2 in its factored part needs.  *moved is set when the
// base was replaced.  The search ends 10000 above a (N a square has no
// non-residue).
uint64_t choose_fermat_base(uint64_t a, const number_form *f, giant N, int nonresidue, int *moved);
// The next usable base above a (as choose_fermat_base).
uint64_t next_fermat_base(uint64_t a, const number_form *f, giant N, int nonresidue);
// generalLucasBase with the form passed: Q is passed over when it is trivial
// for the form (Q = 1 excepted), and with nonresidue set unless (Q/N) = -1.
int64_t formLucasBase(giant N, uint64_t *P, uint64_t *Q, const number_form *f, int nonresidue);

// N = 2 mod 3: (P, Q) = (P, p) with D = -3b^2 from the first prime
// p = 1 mod 3 below 100000 that N is not a cube modulo, so that a prime N
// passes the check of 3 in N+1; with nonresidue set also (p/N) = -1, and
// Q is passed over when trivial for the form.  1, -d for a factor d of N,
// or -1 when none fits.
int64_t cubicLucasBase(giant N, uint64_t *P, uint64_t *Q, const number_form *f, int nonresidue);

#endif
