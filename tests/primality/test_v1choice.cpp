// V1 choice: the Jacobi conditions of the chosen P checked with GMP on the
// whole N, a brute-force search over P as the oracle, factors of N, the
// options, and the debug lines of worked examples.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <gmp.h>
#include <string>
#include <vector>

#include "tests/common/classic_tmpdir.h"
#include "giants/giants.h"
#include "primality/v1choice.h"

namespace {

// Holds one number N = k*2^n-1 twice over: k and N as GMP values for the oracle and the checks,
// and k as a giant for gen_v1. It owns all three, and copying is deleted because two destructors
// would free the same memory.
struct Candidate {
    mpz_t k, N;
    unsigned long n;
    giant gk;
    Candidate(const mpz_t kk, unsigned long nn) : n(nn)
    {
        mpz_init_set(k, kk);
        mpz_init(N);
        mpz_mul_2exp(N, k, n);
        mpz_sub_ui(N, N, 1);
        // Only k is stored as a giant, so n does not enter the size: a 20-bit k gets 20/16 + 4 = 5
        // digits.
        gk = newgiant((int)(mpz_sizeinbase(k, 2) / 16 + 4));
        mpztog(k, gk);
    }
    Candidate(unsigned long kk, unsigned long nn) : n(nn)
    {
        mpz_init_set_ui(k, kk);
        mpz_init(N);
        mpz_mul_2exp(N, k, n);
        mpz_sub_ui(N, N, 1);
        gk = newgiant((int)(mpz_sizeinbase(k, 2) / 16 + 4));
        mpztog(k, gk);
    }
    ~Candidate()
    {
        // The null pointer ends the variable argument list and must stay last.
        mpz_clears(k, N, nullptr);
        free(gk);
    }
    Candidate(const Candidate &) = delete;
    Candidate &operator=(const Candidate &) = delete;
};

// The double root can be off by rounding for large v, so the two loops move r to the exact integer
// root before squaring. For 24 the root is 4 and 16 is not 24; 0 counts as a square.
bool isSquare(uint64_t v)
{
    uint64_t r = (uint64_t)std::sqrt((double)v);
    while (r * r > v) r--;
    while ((r + 1) * (r + 1) <= v) r++;
    return r * r == v;
}

// D = b^2 * d with 4s and odd squares removed.
uint64_t reduce(uint64_t D, bool oddOnlyAbove8)
{
    while (D % 4 == 0) D /= 4;
    if (oddOnlyAbove8 && D <= 8) return D;
    // Runs after the 4s are gone, so odd J suffice and at most one factor 2 remains. P = 7 gives
    // 45, loses 9 and leaves 5; P = 10 gives 96, then 24, then 6. D must not be 0, which would
    // never leave the loop that removes 4s; the callers start at D = 5.
    for (uint64_t J = 3; J * J <= D; J += 2)
        while (D % (J * J) == 0) D /= J * J;
    return D;
}

// The result is 0 when a and N share a factor. N must be odd, which holds for k*2^n-1 with n at
// least 1.
int jac(long a, const mpz_t N)
{
    mpz_t t;
    mpz_init_set_si(t, a);
    int r = mpz_jacobi(t, N);
    mpz_clear(t);
    return r;
}

// With a null result argument GMP only returns the gcd, which fits a word because v does.
unsigned long gcdN(const mpz_t N, unsigned long v) { return mpz_gcd_ui(nullptr, N, v); }

// The search spelled out with GMP's symbols on the whole N.
long oracle(const Candidate &c, bool eps2)
{
    // In the second kind P = t^2+2, so P^2-4 = t^2*(t^2+4) and t^2+4 has the same square-free
    // part: t = 5 gives P = 27 and D = 29. The standard search starts at 3 since P = 2 would give
    // D = 0.
    for (uint64_t t = eps2 ? 1 : 3; t < 2000; t++) {
        uint64_t P = eps2 ? t * t + 2 : t;
        uint64_t D = eps2 ? t * t + 4 : P * P - 4;
        uint64_t d = reduce(D, eps2);
        uint64_t v = d % 2 ? d : d / 2;
        // Skips a d whose odd part divides k. It also skips v = 1: t = 2 of the second kind has D
        // = 8, d = 2, v = 1, so P = 6 is never returned.
        if (mpz_fdiv_ui(c.k, v) == 0) continue;
        unsigned long g = gcdN(c.N, v);
        // The gcd comes before the symbol, which would be 0 here and merely pass on to the next P.
        // For 95 = 5*19, P = 3 has v = 5 and the answer is -5.
        if (g > 1) return -(long)g;
        if (jac((long)d, c.N) != -1) continue;
        // No second condition is needed: P - 2 is t^2, a square, so its symbol cannot be -1.
        if (eps2) return (long)P;
        uint64_t i = P - 2;
        if (isSquare(i)) return (long)P;
        uint64_t S = i;
        while (S % 2 == 0) S /= 2;
        unsigned long g2 = gcdN(c.N, S);
        // A common factor of P - 2 and N is reported as a divisor before the last symbol is taken.
        // Twos are stripped first because N is odd.
        if (S > 1 && g2 > 1) return -(long)g2;
        // With (P^2-4 / N) = -1 already known, a symbol of 1 for P - 2 forces -1 for P + 2, the
        // pair that checkResult tests.
        if (jac((long)i, c.N) == 1) return (long)P;
    }
    return 0;  // not reached for the numbers below
}

// What every result must satisfy, whatever the path.
void checkResult(const Candidate &c, int r, const char *what)
{
    // A failed ASSERT leaves only this helper; the calling test goes on with its next number.
    ASSERT_NE(r, -1) << what;
    if (r < 0) {
        EXPECT_TRUE(mpz_divisible_ui_p(c.N, (unsigned long)-r)) << what << ": " << -r << " !| N";
        return;
    }
    ASSERT_GE(r, 3) << what;
    if (c.n < 3) return;  // (2/N) = -1: the quick rule's 4 is not a proof there
    long P = r;
    // A common factor makes one of the two symbols 0, so the conditions below could not hold.
    if (gcdN(c.N, (unsigned long)(P * P - 4)) != 1) return;
    EXPECT_EQ(jac(P - 2, c.N), 1) << what << " P = " << P;
    EXPECT_EQ(jac(P + 2, c.N), -1) << what << " P = " << P;
}

int scaled(int normal, int sanitized) { return classicSanitized() ? sanitized : normal; }

TEST(V1Choice, QuickRuleForKPrimeToThree)
{
    for (unsigned long k = 1; k < 400; k += 2) {
        if (k % 3 == 0) continue;
        for (unsigned long n = 2; n < 40; n++) {
            Candidate c(k, n);
            int r = gen_v1(c.gk, n, 0, 0, 0);
            // N = 3 itself has no factor 3.
            bool three = mpz_divisible_ui_p(c.N, 3) && mpz_cmp_ui(c.N, 3) != 0;
            // 3 divides N when k*2^n is 1 mod 3: 7*2^2-1 = 27 for an even n, 5*2^3-1 = 39 for an
            // odd one.
            ASSERT_EQ(r, three ? -3 : 4) << k << "*2^" << n << "-1";
            checkResult(c, r, "quick");
            ASSERT_EQ(gen_v1(c.gk, n, 0, 1, 0), r) << "eps2 does not change the quick rule";
        }
    }
}

TEST(V1Choice, StandardSearchMatchesTheBruteForceOracle)
{
    int kmax = scaled(4000, 400);
    int count = 0;
    for (unsigned long k = 3; k < (unsigned long)kmax; k += 2) {
        for (unsigned long n : {2UL, 3UL, 4UL, 5UL, 6UL, 7UL, 8UL, 11UL, 16UL, 31UL, 64UL, 127UL, 521UL}) {
            Candidate c(k, n);
            int general = k % 3 != 0;  // 3 | k takes the search without the option
            int r = gen_v1(c.gk, n, general, 0, 0);
            ASSERT_EQ(r, oracle(c, false)) << k << "*2^" << n << "-1";
            checkResult(c, r, "standard");
            count++;
        }
    }
    // Odd k from 3 to 3999 are 1999 values, times 13 exponents makes 25987; the short range gives
    // 199*13 = 2587.
    EXPECT_EQ(count, (kmax - 2) / 2 * 13);
}

TEST(V1Choice, SecondKindMatchesTheBruteForceOracle)
{
    int kmax = scaled(4000, 400);
    for (unsigned long k = 3; k < (unsigned long)kmax; k += 2) {
        for (unsigned long n : {2UL, 3UL, 6UL, 9UL, 20UL, 33UL, 100UL, 607UL}) {
            Candidate c(k, n);
            int general = k % 3 != 0;
            int r = gen_v1(c.gk, n, general, 1, 0);
            ASSERT_EQ(r, oracle(c, true)) << k << "*2^" << n << "-1";
            checkResult(c, r, "eps2");
            if (r > 0) {
                // Rounding to the nearest integer recovers l even if the root comes out slightly
                // low: 27 gives l = 5, and 5*5+2 is 27 again.
                long l = std::lround(std::sqrt((double)(r - 2)));
                EXPECT_EQ(l * l + 2, r);
            }
        }
    }
}

TEST(V1Choice, LargeKAndLargeNUseWordResiduesOnly)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    // The fixed seed repeats the same k on each run, so a failing round t can be reproduced.
    gmp_randseed_ui(st, 5130);
    mpz_t k;
    mpz_init(k);
    int rounds = scaled(300, 60);
    for (int t = 0; t < rounds; t++) {
        // Bit lengths run from 20 to at most 319. Setting bit 0 makes k odd, and the tripling
        // below keeps it odd.
        mpz_urandomb(k, st, 20 + (t * 13) % 300);
        mpz_setbit(k, 0);
        if (t % 2) mpz_mul_ui(k, k, 3);  // half of them take the search
        // Starting at 3 keeps checkResult from returning early for n < 3.
        unsigned long n = 3 + (unsigned long)(t * 97) % 3000;
        Candidate c(k, n);
        for (int eps2 = 0; eps2 < 2; eps2++) {
            int r = gen_v1(c.gk, n, 1, eps2, 0);
            ASSERT_EQ(r, oracle(c, eps2)) << t;
            checkResult(c, r, eps2 ? "eps2 large" : "standard large");
        }
    }
    mpz_clear(k);
    gmp_randclear(st);
}

TEST(V1Choice, GeneralSkipsTheQuickRule)
{
    // 7*2^5-1 = 223 is prime and 3 mod 5: the search takes P = 3 before 4.
    Candidate c(7, 5);
    EXPECT_EQ(gen_v1(c.gk, 5, 0, 0, 0), 4);
    EXPECT_EQ(gen_v1(c.gk, 5, 1, 0, 0), 3);
    checkResult(c, 3, "general");
    // 7*2^3-1 = 55: the quick rule gives 4, the search meets 5.
    Candidate e(7, 3);
    EXPECT_EQ(gen_v1(e.gk, 3, 0, 0, 0), 4);
    EXPECT_EQ(gen_v1(e.gk, 3, 1, 0, 0), -5);
    // k = 1 mod 3 with n even: -3 without any search, in every mode.
    Candidate d(7, 10);
    EXPECT_EQ(gen_v1(d.gk, 10, 0, 0, 0), -3);
    EXPECT_EQ(gen_v1(d.gk, 10, 1, 0, 0), 3);  // 7167 mod 5 = 2: P = 3 comes first
    // For l = 1 the second kind has P = 3 and D = 5, and (5/7167) = -1, so it stops at 3 as well.
    EXPECT_EQ(gen_v1(d.gk, 10, 1, 1, 0), oracle(d, true));
}

TEST(V1Choice, SmallDivisorsOfNAreReported)
{
    Candidate a(3, 5);  // 95 = 5*19: P = 3 has d = 5
    EXPECT_EQ(gen_v1(a.gk, 5, 0, 0, 0), -5);
    // 3 | k and 7 | N: P = 5 has d = 21 and the symbol meets gcd 7.
    for (unsigned long k = 3; k < 3000; k += 6) {
        for (unsigned long n = 3; n < 12; n++) {
            Candidate c(k, n);
            if (!mpz_divisible_ui_p(c.N, 7) || mpz_divisible_ui_p(c.N, 5)) continue;
            if (mpz_fdiv_ui(c.N, 5) == 2 || mpz_fdiv_ui(c.N, 5) == 3) continue;  // P = 3 would do
            if (k % 5 == 0) continue;
            // What is left has N = 1 or 4 mod 5, so P = 3 fails on its symbol, and P = 4 is
            // skipped because d = 3 divides k. P = 5 has d = 21, of which only 7 can divide N, as
            // N is -1 mod 3. Example: 9*2^11-1 = 18431 = 7*2633.
            EXPECT_EQ(gen_v1(c.gk, n, 0, 0, 0), -7) << k << "*2^" << n << "-1";
        }
    }
    // Any negative result names a divisor of N: scan many forms.
    int negatives = 0;
    for (unsigned long k = 3; k < 2000; k += 2)
        for (unsigned long n = 2; n < 14; n++) {
            Candidate c(k, n);
            // Bit 0 of mode is the general option and bit 1 is eps2, so the four modes cover each
            // combination.
            for (int mode = 0; mode < 4; mode++) {
                int r = gen_v1(c.gk, n, mode & 1, mode >> 1, 0);
                ASSERT_NE(r, -1);
                if (r < 0) {
                    negatives++;
                    ASSERT_TRUE(mpz_divisible_ui_p(c.N, (unsigned long)-r)) << k << " " << n;
                }
            }
        }
    // Keeps the scan from passing without having met enough factors.
    EXPECT_GT(negatives, 100);
}

TEST(V1Choice, KDivisibleByTheReducedDiscriminantSkipsIt)
{
    // 15*2^n-1: P = 3 (d = 5) and P = 4 (d = 3) divide k and are skipped.
    for (unsigned long n = 3; n < 60; n++) {
        Candidate c(15, n);
        int r = gen_v1(c.gk, n, 0, 0, 0);
        EXPECT_EQ(r, oracle(c, false)) << n;
        EXPECT_NE(r, 3);
        EXPECT_NE(r, 4);
        checkResult(c, r, "k = 15");
    }
    // 105 = 3*5*7 also skips P = 5 (d = 21 divides k).
    for (unsigned long n = 3; n < 60; n++) {
        Candidate c(105, n);
        int r = gen_v1(c.gk, n, 0, 0, 0);
        EXPECT_EQ(r, oracle(c, false)) << n;
        // 3, 5 and 7 divide k, so N is -1 modulo each of them and none can be the reported factor.
        // A result of 0 fails here too.
        EXPECT_TRUE(r > 5 || r < -5) << r;
        checkResult(c, r, "k = 105");
    }
}

class V1Debug : public ClassicTmpDir {};

TEST_F(V1Debug, WorkedExamplesPrintTheirLines)
{
    // In the expected v1 lines a is P + 2, then P - 2, and b^2*d is P^2-4. r is the size of a^2 -
    // b^2*d and the last number its sign: for P = 4, 36 - 12 = 24 gives +1 and 4 - 12 = -8 gives r
    // = 8, -1.
    struct {
        unsigned long k, n;
        int general, eps2, want;
        const char *lines;
    } cases[] = {
        {5, 4, 0, 0, 4,
         "epsilon = 2+sqrt(3)\n"
         "k = 2 (mod 3), n = 0 (mod 2)\n"
         "v1 = 4, d = 3, a = 6, b = 2, r = 24, +1\n"
         "v1 = 4, d = 3, a = 2, b = 2, r = 8, -1\n"},
        {7, 10, 0, 0, -3, "d = 3 divides N !\n"},
        {3, 5, 0, 0, -5, "d = 5 divides N !\n"},
        // 191 is prime: P = 3 and P = 4 fail, P = 5 (d = 21) is the first.
        {3, 6, 0, 0, 5,
         "epsilon = [5+sqrt(21)]/2\n"
         "k = 3 (mod 21), n = 0 (mod 6) and n = 0 (mod 2)\n"
         "v1 = 5, d = 21, a = 7, b = 1, r = 28, +1\n"
         "v1 = 5, d = 21, a = 3, b = 1, r = 12, -1\n"},
        // 23: P = 3 has P - 2 = 1, a square.
        {3, 3, 0, 0, 3,
         "epsilon = [1+sqrt(5)]/2\n"
         "k = 3 (mod 5), n = 3 (mod 4)\n"
         "v1 = 3, d = 5, a = 5, b = 1, r = 20, +1,eps2\n"
         "v1 = 3, d = 5, a = 1, b = 1, r = 4, -1,eps2\n"},
        // 191 with the second kind: l = 5, P = 27, d = 29.
        {3, 6, 0, 1, 27,
         "epsilon = [5+sqrt(29)]/2\n"
         "k = 3 (mod 29), n = 6 (mod 28)\n"
         "v1 = 27, d = 29, a = 29, b = 5, r = 116, +1,eps2\n"
         "v1 = 27, d = 29, a = 25, b = 5, r = 100, -1,eps2\n"},
    };
    for (auto &c : cases) {
        unlink(RESFILE);
        Candidate cand(c.k, c.n);
        EXPECT_EQ(gen_v1(cand.gk, c.n, c.general, c.eps2, 1), c.want) << c.k << " " << c.n;
        EXPECT_EQ(slurp(RESFILE), c.lines) << c.k << "*2^" << c.n << "-1";
        // Removed again so that the second call, with debug off, shows by the absent file that it
        // wrote nothing.
        unlink(RESFILE);
        EXPECT_EQ(gen_v1(cand.gk, c.n, c.general, c.eps2, 0), c.want);
        EXPECT_EQ(slurp(RESFILE), "<missing>") << "silent without Vdebug";
    }
}

TEST_F(V1Debug, EveryFactorFoundIsNamedInItsLine)
{
    int seen = 0;
    for (unsigned long k = 3; k < 1200; k += 2)
        for (unsigned long n = 3; n < 10; n++) {
            Candidate c(k, n);
            for (int eps2 = 0; eps2 < 2; eps2++) {
                unlink(RESFILE);
                // The general option is on so that k prime to 3 also goes through the search, not
                // the quick rule.
                int r = gen_v1(c.gk, n, 1, eps2, 1);
                if (r >= 0) continue;
                std::string out = slurp(RESFILE);
                char num[32];
                // Printed without the sign, since the line names the factor itself.
                snprintf(num, sizeof num, "%d", -r);
                ASSERT_NE(out.find(" divides "), std::string::npos) << out;
                ASSERT_NE(out.find(num), std::string::npos) << out << " for " << -r;
                seen++;
            }
        }
    EXPECT_GT(seen, 50);
}

}  // namespace
