// Checkpoint names: a letter and the seven digits of (M mod 19999981) mod 10^7,
// checked against GMP.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <gmp.h>
#include <string>

#include "primality/checkpoint.h"
#include "giants/giants.h"

namespace {

// The residue mod 19999981 can reach 19999980, which has eight digits, so the second reduction
// keeps the last seven and the padding keeps the length fixed at eight characters. For example,
// 19999980 gives F9999980 with the letter F, and 10000000 gives seven zeros.
std::string expected(char c, const mpz_t m)
{
    unsigned long r = mpz_fdiv_ui(m, 19999981UL) % 10000000UL;
    char b[16];
    snprintf(b, sizeof b, "%c%07lu", c, r);
    return b;
}

std::string named(char c, const mpz_t m)
{
    size_t bits = mpz_sizeinbase(m, 2);
    // One unit is taken for every 16 bits, plus four spare. GMP reports a size of 1 bit for zero,
    // so the value 0 still gets a buffer of four units.
    giant g = newgiant((int)(bits / 16 + 4));
    mpztog(m, g);
    char b[16];
    EXPECT_EQ(tempFileName(b, sizeof b, c, g), 1);
    free(g);
    return b;
}

TEST(CheckpointNames, EdgeValues)
{
    mpz_t m;
    mpz_init(m);
    struct {
        const char *value;
        char c;
        const char *name;
    } cases[] = {
        {"0", 'z', "z0000000"},
        {"1", 'u', "u0000001"},
        {"9999999", 's', "s9999999"},
        {"10000000", 'L', "L0000000"},       // residue 10^7: the digits wrap
        {"19999980", 'F', "F9999980"},       // largest residue
        {"19999981", 'z', "z0000000"},
        {"19999982", 'z', "z0000001"},
        {"39999962", 'z', "z0000000"},
    };
    for (auto &c : cases) {
        mpz_set_str(m, c.value, 10);
        EXPECT_EQ(named(c.c, m), c.name) << c.value;
        EXPECT_EQ(named(c.c, m), expected(c.c, m)) << c.value;
    }
    mpz_clear(m);
}

TEST(CheckpointNames, RandomNumbersOfEveryFormMatchGMP)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 20261222);
    mpz_t m;
    mpz_init(m);
    const char letters[] = "zusLF";
    for (int t = 0; t < 400; t++) {
        // The bit bound starts at 1, where the number is 0 or 1, and moves by 37 per step, so
        // short and long numbers are mixed.
        mpz_urandomb(m, st, 1 + (t * 37) % 5000);
        char c = letters[t % 5];
        std::string n = named(c, m);
        ASSERT_EQ(n.size(), 8u);
        ASSERT_EQ(n, expected(c, m)) << t;
    }
    // k*2^n-1 numbers as the tests name them.
    for (unsigned long n = 1000; n < 1100; n++) {
        // The multiplier 3+2n is odd and changes with n; n = 1000 gives 2003*2^1000-1.
        mpz_set_ui(m, 3 + 2 * n);
        mpz_mul_2exp(m, m, n);
        mpz_sub_ui(m, m, 1);
        ASSERT_EQ(named('z', m), expected('z', m)) << n;
    }
    mpz_clear(m);
    gmp_randclear(st);
}

TEST(CheckpointNames, BufferTooSmallIsRefused)
{
    giant g = newgiant(4);
    itog(12345, g);
    char b[9];
    // A name is eight characters and a terminator: size 8 is one short, and size 9 just fits.
    EXPECT_EQ(tempFileName(b, 8, 'z', g), 0);
    EXPECT_EQ(tempFileName(b, sizeof b, 'z', g), 1);
    EXPECT_STREQ(b, "z0012345");
    free(g);
}

}  // namespace
