// Helpers of the factoring tests: GMP conversions, primes of chosen shapes,
// and a scale switch for sanitised runs.
#ifndef KBN_FACTOR_TESTUTIL_H
#define KBN_FACTOR_TESTUTIL_H

#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <string>

#include "giants/giants.h"

inline bool factor_sanitized(void) {
    const char *s = getenv("KBN_SANITIZED");
    return s && strcmp(s, "1") == 0;
}

// A giant with room for digits decimal digits (at least the value's size).
inline giant giant_of(const mpz_t z, int room_digits = 0) {
    int need = (int)(mpz_sizeinbase(z, 2) / 16) + 4;
    int room = room_digits / 4 + 4;
    giant g = newgiant(need > room ? need : room);
    mpztog(z, g);
    return g;
}

inline void mpz_of(mpz_t z, giant g) { gtompz(g, z); }

// Exact count of decimal digits (mpz_sizeinbase may be one too high).
inline int decimal_digits(const mpz_t z) {
    char *s = mpz_get_str(nullptr, 10, z);
    int n = (int)strlen(s) - (s[0] == '-');
    free(s);
    return n;
}

inline std::string giant_text(giant g) {
    mpz_t z;
    mpz_init(z);
    gtompz(g, z);
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    mpz_clear(z);
    return r;
}

// A random prime of exactly digits decimal digits.
inline void random_prime(mpz_t p, int digits, gmp_randstate_t st) {
    mpz_t lo;
    mpz_init(lo);
    mpz_ui_pow_ui(lo, 10, digits - 1);
    do {
        mpz_urandomm(p, st, lo);
        mpz_mul_ui(p, p, 9);
        mpz_add(p, p, lo);
        mpz_nextprime(p, p);
    } while (decimal_digits(p) != digits);
    mpz_clear(lo);
}

// A prime p of exactly digits decimal digits with p - 1 = 2 * (distinct
// primes in [minq, maxq]), so that p - 1 is smooth for the p-1 method.
inline void smooth_prime(mpz_t p, int digits, gmp_randstate_t st, unsigned minq, unsigned maxq) {
    mpz_t m, q;
    mpz_inits(m, q, nullptr);
    for (;;) {
        mpz_set_ui(m, 2);
        while (mpz_sizeinbase(m, 10) < (size_t)digits - 1) {
            unsigned r = minq + (unsigned)gmp_urandomm_ui(st, maxq - minq);
            mpz_set_ui(q, r);
            mpz_nextprime(q, q);
            if (mpz_cmp_ui(q, maxq) > 0 || mpz_divisible_p(m, q)) continue;
            mpz_mul(m, m, q);
        }
        mpz_add_ui(p, m, 1);
        if (decimal_digits(p) == digits && mpz_probab_prime_p(p, 30)) break;
    }
    mpz_clears(m, q, nullptr);
}

#endif
