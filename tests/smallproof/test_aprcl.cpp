/*
 * Checks the verdicts of mpz_aprtcle, where 0 means composite, 2 proven prime and 1 probable
 * prime, against answers known by other means: a sieve, GMP's own test, products built from known
 * factors, and Mersenne primes. Small helpers build N from a machine word or a digit count, and
 * the tests pass it on with a verbosity as second argument. Verbosity 0 is used where the verdict
 * matters; tests of the printed text capture stdout around the call. Sizes and repeat counts
 * shrink under the sanitizers, and the largest primes wait for an environment variable.
 */
#include <gtest/gtest.h>
#include <gmp.h>
#include <cstring>
#include <string>
#include <vector>
#include "smallproof/aprcl.h"
#include "smallproof/gmpprp.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

int aprcl_u(uint64_t n)
{
    mpz_t N;
    mpz_init_set_ui(N, n);
    int r = mpz_aprtcle(N, 0);
    mpz_clear(N);
    return r;
}

int digits(mpz_t n)
{
    char *s = mpz_get_str(NULL, 10, n);
    int d = (int)strlen(s);
    free(s);
    return d;
}

// First prime above 10^(d-1) + offset (a prime of d digits for small offsets).
void prime_of_digits(mpz_t p, int d, unsigned long offset)
{
    mpz_ui_pow_ui(p, 10, d - 1);
    // Different offsets give different primes of the same length, which the tests need for
    // products of two distinct factors.
    mpz_add_ui(p, p, offset);
    // The search is strictly above its start: for d = 5 and offset 0 it begins at 10000 and gives
    // 10007.
    mpz_nextprime(p, p);
}

} // namespace

TEST(Aprcl, AgreesWithSieveOnSmallNumbers)
{
    const uint32_t lim = sp_sanitized() ? 3000 : 100000;
    std::vector<char> comp = sp_sieve(lim);
    // The sieve marks composites, and the loop starts at 0, so it has to mark 0 and 1 as well:
    // both are expected to give 0.
    for (uint32_t n = 0; n <= lim; n++) ASSERT_EQ(aprcl_u(n), comp[n] ? 0 : 2) << n;
}

TEST(Aprcl, EdgeCases)
{
    EXPECT_EQ(aprcl_u(1), 0);
    EXPECT_EQ(aprcl_u(0), 0);
    EXPECT_EQ(aprcl_u(2), 2);
    EXPECT_EQ(aprcl_u(4), 0);
    EXPECT_EQ(aprcl_u(3), 2);
    EXPECT_EQ(aprcl_u(7), 2);
    EXPECT_EQ(aprcl_u(11), 2);
    mpz_t a, b, n;
    mpz_inits(a, b, n, NULL);
    prime_of_digits(a, 50, 151);
    EXPECT_EQ(mpz_aprtcle(a, 0), 2);
    // The short form without a verbosity must agree with the call above.
    EXPECT_EQ(mpz_aprcl(a), 2);
    prime_of_digits(a, 25, 7);
    prime_of_digits(b, 25, 1000);
    mpz_mul(n, a, b);
    EXPECT_EQ(mpz_aprtcle(n, 0), 0);
    mpz_clears(a, b, n, NULL);
}

TEST(Aprcl, RandomPrimesAndComposites)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    // A fixed seed keeps the chosen primes the same from run to run, so a failure can be repeated.
    gmp_randseed_ui(st, 20240601);
    std::vector<int> sizes = {5, 8, 12, 16, 22, 30, 40, 60, 80, 100, 130, 160, 200, 250};
    if (!sp_sanitized()) sizes.insert(sizes.end(), {300, 350});
    else sizes.resize(9);
    mpz_t p, q, n;
    mpz_inits(p, q, n, NULL);
    for (int d : sizes) {
        prime_of_digits(p, d, 0);
        mpz_t r;
        mpz_init(r);
        mpz_ui_pow_ui(r, 10, d - 1);
        mpz_urandomm(r, st, r);
        // The factor 8 spreads the primes without adding a digit. For d = 5, r is at most 9999, so
        // p is at most 10007 + 79992 = 89999 before the search for the next prime.
        mpz_mul_ui(r, r, 8);
        mpz_add(p, p, r);
        mpz_nextprime(p, p);
        mpz_clear(r);
        ASSERT_EQ(mpz_probab_prime_p(p, 30) > 0, true);
        EXPECT_EQ(mpz_aprtcle(p, 0), 2) << d << " digits";
        // composite: product of two primes of about half the size
        prime_of_digits(q, d / 2 + 1, (unsigned long)d * 7919);
        mpz_mul(n, p, q);
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << d << " digits times " << d / 2 + 1;
        // composite: an odd number next to the prime
        mpz_add_ui(n, p, 2);
        // p + 2 may itself be prime (a twin), so the composite verdict is demanded only when GMP
        // calls it composite.
        if (mpz_probab_prime_p(n, 30) == 0) {
            EXPECT_EQ(mpz_aprtcle(n, 0), 0) << d;
        }
    }
    mpz_clears(p, q, n, NULL);
    gmp_randclear(st);
}

TEST(Aprcl, CarmichaelAndStrongPseudoprimes)
{
    // Mixes Carmichael numbers (561 to 8911), strong pseudoprimes to base 2 such as 2047, and
    // strong Lucas pseudoprimes such as 5459, so neither kind of simple test alone would reject
    // the whole list.
    for (uint64_t c : {561ULL, 1105ULL, 1729ULL, 2465ULL, 2821ULL, 6601ULL, 8911ULL, 2047ULL, 3277ULL,
                       4033ULL, 3215031751ULL, 25326001ULL, 5459ULL, 5777ULL, 10877ULL})
        EXPECT_EQ(aprcl_u(c), 0) << c;
    mpz_t n, f, k, a, b, cc;
    mpz_inits(n, f, k, a, b, cc, NULL);
    // Carmichael numbers (6k+1)(12k+1)(18k+1) of about 60 and 120 digits.
    for (int d : {20, 40}) {
        mpz_ui_pow_ui(k, 10, d - 2);
        for (;;) {
            // Looks for a k that makes all three factors prime. The product is then a Carmichael
            // number, because 36k divides n - 1 and so do 6k, 12k and 18k. For k = 1: 7 * 13 * 19
            // = 1729, and 1728 = 36 * 48.
            mpz_add_ui(k, k, 1);
            mpz_mul_ui(a, k, 6); mpz_add_ui(a, a, 1);
            mpz_mul_ui(b, k, 12); mpz_add_ui(b, b, 1);
            mpz_mul_ui(cc, k, 18); mpz_add_ui(cc, cc, 1);
            if (mpz_probab_prime_p(a, 25) && mpz_probab_prime_p(b, 25) && mpz_probab_prime_p(cc, 25)) break;
        }
        mpz_mul(n, a, b);
        mpz_mul(n, n, cc);
        mpz_set_ui(f, 2);
        EXPECT_EQ(mpz_prp(n, f), 1); // a Fermat pseudoprime to base 2
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << digits(n) << "-digit Carmichael number";
    }
    // 2^p - 1 with p prime is a strong pseudoprime to base 2 when composite.
    std::vector<unsigned long> mexp = {67, 257};
    if (!sp_sanitized()) mexp.push_back(1277);
    for (unsigned long p : mexp) {
        mpz_ui_pow_ui(n, 2, p);
        mpz_sub_ui(n, n, 1);
        mpz_set_ui(f, 2);
        // The odd part of n - 1 is 2^(p-1) - 1, a multiple of p by Fermat, so 2 raised to it is 1
        // mod n. For p = 11, n = 2047 and the odd part is 1023 = 11 * 93.
        EXPECT_EQ(mpz_sprp(n, f), 1) << p;
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << "2^" << p << "-1";
    }
    // Mersenne primes
    for (unsigned long p : {61UL, 89UL, 107UL, 127UL, 521UL}) {
        mpz_ui_pow_ui(n, 2, p);
        mpz_sub_ui(n, n, 1);
        EXPECT_EQ(mpz_aprtcle(n, 0), 2) << "2^" << p << "-1";
    }
    mpz_clears(n, f, k, a, b, cc, NULL);
}

// Primes on both sides of the digit counts where the level changes.
class AprclBoundary : public ::testing::TestWithParam<int> {};

TEST_P(AprclBoundary, PrimeAndCompositeDecided)
{
    int d = GetParam();
    // Leaves out 474 and 476 in sanitized builds; the sizes up to 214 still run.
    if (sp_sanitized() && d > 220) GTEST_SKIP() << "slow under the sanitizers";
    mpz_t p, q, n;
    mpz_inits(p, q, n, NULL);
    prime_of_digits(p, d, 12345);
    EXPECT_EQ(mpz_aprtcle(p, 0), 2) << d << " digits";
    prime_of_digits(q, 12, 777);
    mpz_mul(n, p, q);
    EXPECT_EQ(mpz_aprtcle(n, 0), 0) << d + 12 << " digits";
    mpz_clears(p, q, n, NULL);
}

INSTANTIATE_TEST_SUITE_P(Levels, AprclBoundary, ::testing::Values(19, 20, 21, 103, 104, 105, 212, 213, 214, 474, 476));

// Large primes: minutes each, run when KBN_APRCL_LARGE=1 (never under the sanitizers).
class AprclLarge : public ::testing::TestWithParam<int> {};

TEST_P(AprclLarge, LargePrime)
{
    int d = GetParam();
    if (sp_sanitized() && d > 1000) GTEST_SKIP() << "too slow under the sanitizers";
    const char *e = getenv("KBN_APRCL_LARGE");
    // The first character alone is checked, so an unset variable or a value that starts otherwise
    // skips the test.
    if (!(e && e[0] == '1')) GTEST_SKIP() << "set KBN_APRCL_LARGE=1 to run";
    mpz_t p;
    mpz_init(p);
    prime_of_digits(p, d, 3);
    EXPECT_EQ(mpz_aprtcle(p, 0), 2) << d << " digits";
    mpz_clear(p);
}

INSTANTIATE_TEST_SUITE_P(Digits, AprclLarge, ::testing::Values(911, 913, 1000, 1500, 1933, 2000, 2500));

TEST(Aprcl, TooLargeGoesToBpsw)
{
    if (sp_sanitized()) GTEST_SKIP() << "slow under the sanitizers";
    mpz_t n;
    mpz_init(n);
    mpz_ui_pow_ui(n, 2, 34350); // 3*2^34350+1: a prime of 10342 digits
    mpz_mul_ui(n, n, 3);
    mpz_add_ui(n, n, 1);
    testing::internal::CaptureStdout();
    int r = mpz_aprtcle(n, 2);
    std::string out = testing::internal::GetCapturedStdout();
    // A number this large gets 1, not 2: the fallback finds a probable prime and proves nothing.
    EXPECT_EQ(r, 1);
    EXPECT_EQ(out, " Info: Number too large, returning BPSW(N)\n");
    // Gives 3*2^34350 + 3, a multiple of 3, so the same fallback must also be able to answer 0.
    mpz_add_ui(n, n, 2);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpz_aprtcle(n, 2), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), " Info: Number too large, returning BPSW(N)\n");
    mpz_clear(n);
}

TEST(Aprcl, ProgressLineAndDiagnostics)
{
    mpz_t p, q, n;
    mpz_inits(p, q, n, NULL);
    prime_of_digits(p, 30, 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpz_aprtcle(p, 1), 2);
    std::string out = testing::internal::GetCapturedStdout();
    // This has to be an assertion that ends the test, because back() below is undefined on an
    // empty string.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.substr(0, 9), "P =  2, Q");
    // The line ends in a carriage return with no newline, so on a terminal each progress line
    // overwrites the one before.
    EXPECT_EQ(out.back(), '\r');
    EXPECT_EQ(out.find('\n'), std::string::npos);
    // silent at verbosity 0
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpz_aprtcle(p, 0), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    // a composite prints its diagnostic at verbosity 2 only
    prime_of_digits(q, 30, 99);
    mpz_mul(n, p, q);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpz_aprtcle(n, 1), 0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("Failed"), std::string::npos);
    testing::internal::CaptureStdout();
    EXPECT_EQ(mpz_aprtcle(n, 2), 0);
    out = testing::internal::GetCapturedStdout();
    // Either text is accepted: a composite may be exposed by a failed check or by a factor that
    // turns up on the way.
    EXPECT_TRUE(out.find("Failed: ") != std::string::npos || out.find(" *** Found factor: ") != std::string::npos)
        << out;
    mpz_clears(p, q, n, NULL);
}

TEST(Aprcl, RepeatedCallsAreIndependent)
{
    // state is rebuilt at every call: alternating verdicts stay right
    mpz_t p, c;
    mpz_inits(p, c, NULL);
    prime_of_digits(p, 40, 0);
    // Moves up in steps of 2 from the prime to the nearest odd composite, so both numbers have
    // about the same size and the alternating calls do similar work.
    mpz_add_ui(c, p, 2);
    while (mpz_probab_prime_p(c, 25)) mpz_add_ui(c, c, 2);
    for (int i = 0; i < (sp_sanitized() ? 5 : 200); i++) {
        ASSERT_EQ(mpz_aprtcle(p, 0), 2);
        ASSERT_EQ(mpz_aprtcle(c, 0), 0);
    }
    mpz_clears(p, c, NULL);
}
