// Classic probable-prime tests on GMP integers.
// Results: 2 prime (n = 2, or a Selfridge D with |D| = n), 1 probable prime,
// 0 composite or n < 2, -1 invalid parameters / no Selfridge parameter found.
#ifndef KBN_GMPPRP_H
#define KBN_GMPPRP_H

#include <gmp.h>

int mpz_sprp(mpz_t n, mpz_t a);
int mpz_lucas_prp(mpz_t n, long P, long Q);
int mpz_stronglucas_prp(mpz_t n, long P, long Q);
int mpz_selfridge_prp(mpz_t n);
int mpz_strongselfridge_prp(mpz_t n);
int mpz_bpsw_prp(mpz_t n);

// Further members of the family.
int mpz_prp(mpz_t n, mpz_t a);
int mpz_euler_prp(mpz_t n, mpz_t a);
int mpz_fibonacci_prp(mpz_t n, long P, long Q);
int mpz_extrastronglucas_prp(mpz_t n, long P);
int mpz_strongbpsw_prp(mpz_t n);

#endif
