// Test helpers: giants built from and checked against GMP integers, with a
// conversion written independently of the library's own bridge.
#ifndef KBN_TEST_GIANT_ORACLE_H
#define KBN_TEST_GIANT_ORACLE_H

#include <gmp.h>
#include <gtest/gtest.h>
#include <cstdlib>
#include <string>
#include "giants/giants.h"

inline bool sanitized_run() {
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && *s != '0';
}

// A giant holding z, with room for at least `room` digits.
inline giant mkgiant(const mpz_t z, size_t room = 0) {
    size_t need = mpz_sizeinbase(z, 2) / 16 + 2;
    if (room < need) room = need;
    giant g = newgiant((int)room);
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    if (mpz_sgn(z) == 0) count = 0;
    g->sign = mpz_sgn(z) < 0 ? -(int)count : (int)count;
    return g;
}

inline giant mkgiant_str(const char *dec, size_t room = 0) {
    mpz_t z;
    mpz_init_set_str(z, dec, 10);
    giant g = mkgiant(z, room);
    mpz_clear(z);
    return g;
}

inline void tompz(giant g, mpz_t z) {
    int n = g->sign < 0 ? -g->sign : g->sign;
    mpz_import(z, (size_t)n, -1, 2, 0, 0, g->digits);
    if (g->sign < 0) mpz_neg(z, z);
}

inline bool normalised(giant g) {
    int n = g->sign < 0 ? -g->sign : g->sign;
    return n == 0 || g->digits[n - 1] != 0;
}

inline std::string gstr(giant g) {
    mpz_t z;
    mpz_init(z);
    tompz(g, z);
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    mpz_clear(z);
    return r;
}

// g is normalised and equal to z.
inline ::testing::AssertionResult GiantIs(giant g, mpz_srcptr z) {
    mpz_t got;
    mpz_init(got);
    tompz(g, got);
    int c = mpz_cmp(got, z);
    mpz_clear(got);
    if (!normalised(g)) return ::testing::AssertionFailure() << "not normalised, sign " << g->sign;
    if (c != 0)
        return ::testing::AssertionFailure() << "value differs (" << mpz_sizeinbase(z, 2) << " bits expected, sign field " << g->sign << ")";
    return ::testing::AssertionSuccess();
}
#define EXPECT_GIANT_EQ(g, z) EXPECT_TRUE(GiantIs((g), (z)))

// Operand shapes for the differential tests.
enum Shape { SHAPE_RANDOM, SHAPE_ONES, SHAPE_SPARSE, SHAPE_POW2 };

// z = a value of exactly `digits` base-65536 digits (0 for digits = 0).
inline void shaped(mpz_t z, gmp_randstate_t rs, int digits, Shape shape) {
    if (digits == 0) {
        mpz_set_ui(z, 0);
        return;
    }
    unsigned long bits = 16ul * (unsigned long)digits;
    switch (shape) {
    case SHAPE_ONES:
        mpz_set_ui(z, 1);
        mpz_mul_2exp(z, z, bits);
        mpz_sub_ui(z, z, 1);
        break;
    case SHAPE_SPARSE: {
        mpz_set_ui(z, 0);
        mpz_setbit(z, bits - 1);
        mpz_setbit(z, 0);
        mpz_t r;
        mpz_init(r);
        mpz_urandomb(r, rs, 64);
        mpz_setbit(z, mpz_get_ui(r) % bits);
        mpz_clear(r);
        break;
    }
    case SHAPE_POW2:
        mpz_set_ui(z, 0);
        mpz_setbit(z, bits - 1);
        break;
    default:
        mpz_urandomb(z, rs, bits);
        mpz_setbit(z, bits - 1 - (mpz_get_ui(z) & 15));
        // keep exactly `digits` digits
        mpz_clrbit(z, bits);
        break;
    }
}

#endif
