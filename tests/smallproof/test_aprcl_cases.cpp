// APR-CL on numbers chosen to reach the less travelled paths: primes and
// composites right at the edge of a level, composites that pass strong tests
// to many bases, primes that need extra q for Lenstra's condition, and the
// primes of the tables themselves as N.
#include <gtest/gtest.h>
#include <gmp.h>
#include <set>
#include <string>
#include "smallproof/aprcl.h"
#include "smallproof/gmpprp.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

// s of a level with every q it has: 2 * prod q^(v_q(t)+1) over the primes q
// with q-1 | t, computed from t alone.
void level_s(mpz_t s, uint64_t t)
{
    mpz_t q, f;
    mpz_inits(q, f, NULL);
    mpz_set_ui(s, 2);
    for (uint64_t d = 1; d <= t; d++) {
        if (t % d) continue;
        mpz_set_ui(q, (unsigned long)(d + 1));
        if (!mpz_probab_prime_p(q, 30)) continue;
        int e = 0;
        for (uint64_t x = t; x % (d + 1) == 0; x /= d + 1) e++;
        mpz_pow_ui(f, q, (unsigned long)e + 1);
        mpz_mul(s, s, f);
    }
    mpz_clears(q, f, NULL);
}

void prev_prime(mpz_t p, const mpz_t n)
{
    mpz_sub_ui(p, n, 1);
    if (mpz_even_p(p)) mpz_sub_ui(p, p, 1);
    while (!mpz_probab_prime_p(p, 30)) mpz_sub_ui(p, p, 2);
}

// Q values of the progress lines of one run at verbosity 1.
std::set<uint64_t> progress_q(mpz_t n, int *res)
{
    testing::internal::CaptureStdout();
    *res = mpz_aprtcle(n, 1);
    std::string out = testing::internal::GetCapturedStdout();
    std::set<uint64_t> qs;
    for (size_t at = out.find("Q = "); at != std::string::npos; at = out.find("Q = ", at + 4))
        qs.insert(strtoull(out.c_str() + at + 4, nullptr, 10));
    return qs;
}

} // namespace

// S = s of the level with all its q; N just below S^2 is the largest the level
// can take, N just above goes to the next level.
class AprclLevelEdge : public ::testing::TestWithParam<int> {};

TEST_P(AprclLevelEdge, NeighboursOfSquareOfS)
{
    const int lvl = GetParam();
    if (sp_sanitized() && lvl > 2) GTEST_SKIP() << "slow under the sanitizers";
    mpz_t S, S2, n, a, b;
    mpz_inits(S, S2, n, a, b, NULL);
    level_s(S, aiT[lvl]);
    mpz_mul(S2, S, S);

    prev_prime(n, S2);
    EXPECT_EQ(mpz_aprtcle(n, 0), 2) << "largest prime below S^2, level " << lvl;

    mpz_nextprime(n, S2);
    EXPECT_EQ(mpz_aprtcle(n, 0), 2) << "least prime above S^2, level " << lvl;

    mpz_sub_ui(n, S2, 1); // (S-1)(S+1)
    EXPECT_EQ(mpz_aprtcle(n, 0), 0);
    mpz_add_ui(n, S2, 1);
    if (!mpz_probab_prime_p(n, 30)) {
        EXPECT_EQ(mpz_aprtcle(n, 0), 0);
    }

    prev_prime(a, S); // two close primes around S: the product is near S^2
    mpz_nextprime(b, S);
    mpz_mul(n, a, b);
    EXPECT_EQ(mpz_aprtcle(n, 0), 0);
    mpz_clears(S, S2, n, a, b, NULL);
}

INSTANTIATE_TEST_SUITE_P(Levels, AprclLevelEdge, ::testing::Values(0, 1, 2, 3));

TEST(AprclCases, StrongPseudoprimesToManyBases)
{
    // least strong pseudoprimes to all prime bases up to 7, 11, 13, 17, 23, 37, 41
    const char *spsp[] = {"3215031751", "2152302898747", "3474749660383", "341550071728321",
                          "3825123056546413051", "318665857834031151167461", "3317044064679887385961981"};
    const unsigned long lastbase[] = {7, 11, 13, 17, 23, 37, 41};
    mpz_t n, a;
    mpz_inits(n, a, NULL);
    for (int i = 0; i < 7; i++) {
        mpz_set_str(n, spsp[i], 10);
        for (unsigned long b = 2; b <= lastbase[i]; b++) {
            mpz_set_ui(a, b);
            if (mpz_probab_prime_p(a, 10)) {
                ASSERT_EQ(mpz_sprp(n, a), 1) << spsp[i] << " base " << b;
            }
        }
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << spsp[i];
    }
    // composite Fermat numbers 2^(2^m)+1 are strong pseudoprimes to base 2
    for (int m = 5; m <= (sp_sanitized() ? 8 : 10); m++) {
        mpz_set_ui(n, 1);
        mpz_mul_2exp(n, n, 1UL << m);
        mpz_add_ui(n, n, 1);
        mpz_set_ui(a, 2);
        ASSERT_EQ(mpz_sprp(n, a), 1) << "F" << m;
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << "F" << m;
    }
    mpz_clears(n, a, NULL);
}

TEST(AprclCases, LargerCarmichaelNumbersAndCloseFactors)
{
    mpz_t n, k, a, b, c, two;
    mpz_inits(n, k, a, b, c, two, NULL);
    mpz_set_ui(two, 2);
    // (6k+1)(12k+1)(18k+1) of about 94, 184 and 304 digits
    std::vector<int> ks = {30, 60};
    if (!sp_sanitized()) ks.push_back(100);
    for (int d : ks) {
        mpz_ui_pow_ui(k, 10, d);
        for (;;) {
            mpz_add_ui(k, k, 1);
            mpz_mul_ui(a, k, 6); mpz_add_ui(a, a, 1);
            if (!mpz_probab_prime_p(a, 25)) continue;
            mpz_mul_ui(b, k, 12); mpz_add_ui(b, b, 1);
            if (!mpz_probab_prime_p(b, 25)) continue;
            mpz_mul_ui(c, k, 18); mpz_add_ui(c, c, 1);
            if (mpz_probab_prime_p(c, 25)) break;
        }
        mpz_mul(n, a, b);
        mpz_mul(n, n, c);
        ASSERT_EQ(mpz_prp(n, two), 1);
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << "Carmichael number with k near 10^" << d;
    }
    // products of two consecutive primes
    for (int d : {10, 25, 50, 100, 200}) {
        mpz_ui_pow_ui(a, 10, d);
        mpz_add_ui(a, a, 12345);
        mpz_nextprime(a, a);
        mpz_nextprime(b, a);
        mpz_mul(n, a, b);
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << "two consecutive primes of " << d + 1 << " digits";
    }
    mpz_clears(n, k, a, b, c, two, NULL);
}

TEST(AprclCases, LenstraConditionNeedsMoreQ)
{
    // N = 1 mod 4 and mod p^2 for every odd p of the tables: no p starts with
    // Lenstra's condition met, so it must come from the pairs, often from q
    // beyond the first choice.
    mpz_t M, k, n, m;
    mpz_inits(M, k, n, m, NULL);
    mpz_set_ui(M, 4);
    for (unsigned long p : {3UL, 5UL, 7UL, 11UL, 13UL, 17UL, 19UL}) mpz_mul_ui(M, M, p * p);
    std::vector<int> sizes = {30, 80};
    if (!sp_sanitized()) sizes.push_back(150);
    for (int d : sizes) {
        mpz_ui_pow_ui(k, 10, d);
        mpz_fdiv_q(k, k, M);
        mpz_t p[2];
        for (int j = 0; j < 2; j++) {
            mpz_init(p[j]);
            do {
                mpz_add_ui(k, k, 1);
                mpz_mul(p[j], k, M);
                mpz_add_ui(p[j], p[j], 1);
            } while (!mpz_probab_prime_p(p[j], 30));
            EXPECT_EQ(mpz_aprtcle(p[j], 0), 2) << d << " digits, 1 mod M";
        }
        mpz_mul(n, p[0], p[1]);
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << 2 * d << " digits, both factors 1 mod M";
        mpz_clears(p[0], p[1], NULL);
    }
    // a small prime that runs through every q of the first level and
    // restarts on the second
    mpz_set_ui(n, 99251);
    int r = 0;
    std::set<uint64_t> used = progress_q(n, &r);
    EXPECT_EQ(r, 2);
    EXPECT_EQ(used.count(17), 1u);
    mpz_clears(M, k, n, m, NULL);
}

TEST(AprclCases, PrimesOfTheTablesAsN)
{
    mpz_t n, a, b;
    mpz_inits(n, a, b, NULL);
    for (int i = 0; i < aprcl_nq_total; i++) {
        mpz_set_ui(n, (unsigned long)aiQ[i]);
        ASSERT_EQ(mpz_aprtcle(n, 0), 2) << aiQ[i];
        mpz_nextprime(a, n);
        mpz_mul(b, n, a);
        ASSERT_EQ(mpz_aprtcle(b, 0), 0) << aiQ[i] << " times the next prime";
    }
    // a factor that is one of the q of the test, times a large prime
    mpz_ui_pow_ui(a, 10, 60);
    mpz_nextprime(a, a);
    for (unsigned long f : {3UL, 5UL, 7UL, 11UL, 13UL, 31UL, 61UL, 2521UL, 55441UL}) {
        mpz_mul_ui(n, a, f);
        EXPECT_EQ(mpz_aprtcle(n, 0), 0) << f;
    }
    mpz_clears(n, a, b, NULL);
}

TEST(AprclCases, CompositesCaughtOnlyByOddCharacters)
{
    // N = r(2r-1) with both factors prime: these pass every pair with p = 2
    // (their quadratic and quartic behaviour matches a prime's), and only a
    // cubic Jacobi sum shows that they are composite.
    const unsigned long r[] = {7621, 23581, 61381, 129841, 156421};
    mpz_t n;
    mpz_init(n);
    for (unsigned long x : r) {
        mpz_set_ui(n, x);
        mpz_mul_ui(n, n, 2 * x - 1);
        testing::internal::CaptureStdout();
        int res = mpz_aprtcle(n, 2);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(res, 0) << x << " * " << 2 * x - 1;
        EXPECT_NE(out.find(" : P-1=2\n"), std::string::npos) << "caught by a cubic Jacobi sum: " << out;
    }
    mpz_clear(n);
}
