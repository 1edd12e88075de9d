/*
 * Compares the verdicts of the GMP probable-prime tests with a sieve and with oracles that work on
 * 64-bit words. In these calls 0 means composite, 1 or 2 a pass, and -1 a refused parameter. The
 * oracles accept less than the library does: word_sprp needs an odd n of at least 3, and
 * word_lucas an odd composite that is not a square. The tests therefore settle primes and squares
 * before they ask word_lucas.
 */
#include <gtest/gtest.h>
#include <gmp.h>
#include <vector>
#include "smallproof/gmpprp.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

int sprp_u(uint64_t n, unsigned long a)
{
    mpz_t N, A;
    mpz_init_set_ui(N, n);
    mpz_init_set_ui(A, a);
    int r = mpz_sprp(N, A);
    mpz_clears(N, A, NULL);
    return r;
}

// The function under test is a template argument, so one wrapper owns the mpz_t for every test
// that takes n alone.
template <int (*F)(mpz_t)> int call_u(uint64_t n)
{
    mpz_t N;
    mpz_init_set_ui(N, n);
    int r = F(N);
    mpz_clear(N);
    return r;
}

// Independent strong test on words.
bool word_sprp(uint64_t n, uint64_t a)
{
    // Needs odd n >= 3, because n = 1 would give d = 0 and the halving loop would never end. For n
    // = 2047, d = 1023 and s = 1; since 2^11 = 1 mod 2047 and 1023 = 11 * 93, y is 1 and this
    // composite passes for base 2.
    uint64_t d = n - 1;
    int s = 0;
    while (!(d & 1)) { d >>= 1; s++; }
    uint64_t y = sp_powmod(a, d, n);
    if (y == 1 || y == n - 1) return true;
    // Starts at 1 because y = a^d was already compared with n - 1. At most s - 1 squarings follow,
    // so a^(n-1) itself is never formed.
    for (int i = 1; i < s; i++) {
        y = sp_mulmod(y, y, n);
        if (y == n - 1) return true;
    }
    return false;
}

// U_k and U_(k+1) from the matrix [[P, -Q], [1, 0]]^k mod n (independent of the
// Lucas chain of the library).
void matrix_lucas(uint64_t n, int64_t P, int64_t Q, uint64_t k, uint64_t *Uk, uint64_t *Uk1)
{
    // The % operator keeps the sign of its left side, hence the extra + n. With Q = 2 and n = 7,
    // mq becomes (-2 + 7) % 7 = 5.
    uint64_t p = (uint64_t)((P % (int64_t)n + (int64_t)n) % (int64_t)n);
    uint64_t mq = (uint64_t)(((-Q) % (int64_t)n + (int64_t)n) % (int64_t)n);
    uint64_t M[2][2] = {{p, mq}, {1 % n, 0}}, R[2][2] = {{1 % n, 0}, {0, 1 % n}};
    // The product is collected in C first, since mul(M, M) passes the same array as both operands.
    auto mul = [n](uint64_t A[2][2], uint64_t B[2][2]) {
        uint64_t C[2][2];
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++)
                C[i][j] = (sp_mulmod(A[i][0], B[0][j], n) + sp_mulmod(A[i][1], B[1][j], n)) % n;
        for (int i = 0; i < 2; i++)
            for (int j = 0; j < 2; j++) A[i][j] = C[i][j];
    };
    // R gathers the powers of M that belong to the set bits of k, lowest first. For P = 1, Q = -1,
    // k = 2 it ends as [[2, 1], [1, 1]], giving U_2 = 1 and U_3 = 2.
    while (k) {
        if (k & 1) mul(R, M);
        mul(M, M);
        k >>= 1;
    }
    *Uk = R[1][0];
    *Uk1 = R[0][0];
}

int word_jacobi(int64_t a, uint64_t n)
{
    mpz_t N;
    mpz_init_set_ui(N, n);
    int j = mpz_si_kronecker((long)a, N);
    mpz_clear(N);
    return j;
}

// Selfridge D for odd n, or 0 when the search meets a common factor.
int64_t selfridge_D(uint64_t n)
{
    for (int64_t d = 5;; d += 2) {
        // The candidates run 5, -7, 9, -11 and so on. Each is 1 mod 4, which makes Q = (1 - D) / 4
        // an exact integer: D = 5 gives -1 and D = -7 gives 2.
        int64_t D = (d % 4 == 1) ? d : -d;
        int j = word_jacobi(D, n);
        if (j == -1) return D;
        if (j == 0) return 0;
    }
}

// Oracle of the (strong) Lucas-Selfridge test for odd composite n that is not a square.
bool word_lucas(uint64_t n, bool strong)
{
    int64_t D = selfridge_D(n);
    // A common factor counts as composite, which is right only because n is known to be composite.
    // The prime 5 would also land here, with D = 5.
    if (D == 0) return false;
    int64_t P = 1, Q = (1 - D) / 4;
    uint64_t delta = n + 1;
    uint64_t U, U1;
    if (!strong) {
        matrix_lucas(n, P, Q, delta, &U, &U1);
        return U == 0;
    }
    uint64_t d = delta;
    int s = 0;
    while (!(d & 1)) { d >>= 1; s++; }
    matrix_lucas(n, P, Q, d, &U, &U1);
    if (U == 0) return true;
    // The strong test passes if U_d = 0 or if V_(d*2^r) = 0 for some r < s. Each index gets a
    // fresh matrix power, so no doubling formula is relied on.
    for (int r = 0; r < s; r++) {
        uint64_t m = d << r;
        matrix_lucas(n, P, Q, m, &U, &U1);
        // V_m = 2 U_(m+1) - P U_m
        uint64_t V = (2 * (unsigned __int128)U1 % n + n - (uint64_t)(P % (int64_t)n) * U % n) % n;
        if (V == 0) return true;
    }
    return false;
}

bool is_square(uint64_t n)
{
    uint64_t r = 0;
    while ((r + 1) * (r + 1) <= n) r++;
    return r * r == n;
}

} // namespace

TEST(GmpPrp, BpswAgreesWithSieve)
{
    const uint32_t lim = sp_sanitized() ? 100000 : 1000000;
    std::vector<char> comp = sp_sieve(lim);
    for (uint32_t n = 0; n <= lim; n++) {
        int r = call_u<mpz_bpsw_prp>(n);
        int rs = call_u<mpz_strongbpsw_prp>(n);
        // Relies on the sieve marking 0 and 1 as composite, because both BPSW functions have to
        // return 0 there.
        if (comp[n]) {
            ASSERT_EQ(r, 0) << n;
            ASSERT_EQ(rs, 0) << n;
        } else {
            ASSERT_TRUE(r == 1 || r == 2) << n;
            ASSERT_TRUE(rs == 1 || rs == 2) << n;
        }
    }
}

TEST(GmpPrp, StrongBase2AgreesWithWordTest)
{
    const uint32_t lim = sp_sanitized() ? 100000 : 1000000;
    std::vector<char> comp = sp_sieve(lim);
    std::vector<uint32_t> psp;
    for (uint32_t n = 3; n <= lim; n += 2) {
        int r = sprp_u(n, 2);
        ASSERT_EQ(r, word_sprp(n, 2) ? 1 : 0) << n;
        if (r == 1 && comp[n]) psp.push_back(n);
    }
    // Must be an ASSERT, because the three lines after it index into psp.
    ASSERT_GE(psp.size(), 3u);
    EXPECT_EQ(psp[0], 2047u);
    EXPECT_EQ(psp[1], 3277u);
    EXPECT_EQ(psp[2], 4033u);
    if (!sp_sanitized()) {
        EXPECT_EQ(psp.size(), 46u); // strong base-2 pseudoprimes below 10^6
    }
}

TEST(GmpPrp, LucasSelfridgeAgreesWithMatrixOracle)
{
    const uint32_t lim = sp_sanitized() ? 20000 : 100000;
    std::vector<char> comp = sp_sieve(lim);
    std::vector<uint32_t> lpsp, slpsp;
    for (uint32_t n = 3; n <= lim; n += 2) {
        int r = call_u<mpz_selfridge_prp>(n);
        int rs = call_u<mpz_strongselfridge_prp>(n);
        if (!comp[n]) {
            ASSERT_TRUE(r == 1 || r == 2) << n;
            ASSERT_TRUE(rs == 1 || rs == 2) << n;
            continue;
        }
        // For a square, (D/n) is 0 or 1 for every D, so the search can never reach -1 and the
        // expected verdict is fixed here.
        if (is_square(n)) {
            ASSERT_EQ(r, 0) << n;
            ASSERT_EQ(rs, 0) << n;
            continue;
        }
        ASSERT_EQ(r, word_lucas(n, false) ? 1 : 0) << n;
        ASSERT_EQ(rs, word_lucas(n, true) ? 1 : 0) << n;
        if (r == 1) lpsp.push_back(n);
        if (rs == 1) slpsp.push_back(n);
    }
    ASSERT_GE(lpsp.size(), 3u);
    EXPECT_EQ(lpsp[0], 323u);
    EXPECT_EQ(lpsp[1], 377u);
    EXPECT_EQ(lpsp[2], 1159u);
    ASSERT_GE(slpsp.size(), 3u);
    EXPECT_EQ(slpsp[0], 5459u);
    EXPECT_EQ(slpsp[1], 5777u);
    EXPECT_EQ(slpsp[2], 10877u);
    // every strong Lucas pseudoprime is a Lucas pseudoprime
    for (uint32_t n : slpsp) EXPECT_EQ(call_u<mpz_selfridge_prp>(n), 1) << n;
}

TEST(GmpPrp, SquaresOfPrimesAreComposite)
{
    std::vector<char> comp = sp_sieve(5000);
    for (uint32_t p = 3; p <= 5000; p += 2) {
        if (comp[p]) continue;
        uint64_t n = (uint64_t)p * p;
        EXPECT_EQ(call_u<mpz_selfridge_prp>(n), 0) << n;
        EXPECT_EQ(call_u<mpz_strongselfridge_prp>(n), 0) << n;
        EXPECT_EQ(call_u<mpz_bpsw_prp>(n), 0) << n;
    }
}

TEST(GmpPrp, EdgeCases)
{
    EXPECT_EQ(sprp_u(2047, 2), 1);
    EXPECT_EQ(call_u<mpz_bpsw_prp>(2047), 0);
    mpz_t n, a;
    mpz_init_set_ui(n, 101);
    mpz_init_set_ui(a, 1);
    EXPECT_EQ(mpz_sprp(n, a), -1);
    EXPECT_EQ(mpz_prp(n, a), -1);
    EXPECT_EQ(mpz_euler_prp(n, a), -1);
    // P = 2 with Q = 1 gives P^2 - 4Q = 0, a degenerate Lucas sequence.
    EXPECT_EQ(mpz_lucas_prp(n, 2, 1), -1);
    EXPECT_EQ(mpz_stronglucas_prp(n, 2, 1), -1);
    EXPECT_EQ(mpz_extrastronglucas_prp(n, 2), -1);
    EXPECT_EQ(mpz_fibonacci_prp(n, 1, 2), -1);
    EXPECT_EQ(mpz_fibonacci_prp(n, 0, 1), -1);
    // parameter checks come before the prologue
    mpz_set_ui(n, 4);
    EXPECT_EQ(mpz_sprp(n, a), -1);
    mpz_clears(n, a, NULL);
    EXPECT_EQ(call_u<mpz_selfridge_prp>(25), 0);
    // 1849 = 43^2, so the symbol is 1 for every candidate until |D| reaches 43.
    EXPECT_EQ(call_u<mpz_selfridge_prp>(1849), 0);
    EXPECT_EQ(call_u<mpz_selfridge_prp>(5), 2);
    EXPECT_EQ(call_u<mpz_selfridge_prp>(7), 1); // (5/7) = -1: the Lucas test runs
    EXPECT_EQ(call_u<mpz_selfridge_prp>(9), 0);
    EXPECT_EQ(call_u<mpz_bpsw_prp>(2), 2);
    EXPECT_EQ(call_u<mpz_bpsw_prp>(1), 0);
    EXPECT_EQ(call_u<mpz_bpsw_prp>(0), 0);
    EXPECT_EQ(call_u<mpz_bpsw_prp>(4), 0);
    EXPECT_EQ(sprp_u(2, 2), 2);
    EXPECT_EQ(sprp_u(1, 2), 0);
    EXPECT_EQ(sprp_u(100, 3), 0);
}

TEST(GmpPrp, FermatEulerFibonacciAndExtraStrong)
{
    // Fermat and Euler tests against word arithmetic for every odd n below 20000.
    for (uint64_t n = 3; n < 20000; n += 2) {
        mpz_t N, A;
        mpz_init_set_ui(N, n);
        mpz_init_set_ui(A, 2);
        bool f = sp_powmod(2, n - 1, n) == 1;
        int j = word_jacobi(2, n);
        uint64_t e = sp_powmod(2, (n - 1) / 2, n);
        // With base 2 and odd n the symbol is never 0, so j is 1 or -1. n = 341 tells the two
        // tests apart: 2^170 = 1, so Fermat passes, but (2/341) = -1 asks for n - 1, so Euler
        // fails.
        bool eu = j == 1 ? e == 1 : e == n - 1;
        ASSERT_EQ(mpz_prp(N, A), f ? 1 : 0) << n;
        ASSERT_EQ(mpz_euler_prp(N, A), eu ? 1 : 0) << n;
        mpz_clears(N, A, NULL);
    }
    mpz_t n, a;
    mpz_init_set_ui(n, 561); // Carmichael number
    mpz_init_set_ui(a, 2);
    EXPECT_EQ(mpz_prp(n, a), 1);
    mpz_set_ui(a, 3); // shares the factor 3: composite without powering
    EXPECT_EQ(mpz_prp(n, a), 0);
    EXPECT_EQ(mpz_euler_prp(n, a), 0);
    mpz_clears(n, a, NULL);
    // Fibonacci test: every prime passes; extra strong test with the least
    // P >= 3 having ((P^2-4)/n) = -1: every prime passes, and the composites
    // below 10^4 that pass are 989, 3239 and 5777.
    std::vector<char> comp = sp_sieve(10000);
    std::vector<uint32_t> xpsp;
    for (uint32_t m = 3; m <= 10000; m += 2) {
        mpz_t N;
        mpz_init_set_ui(N, m);
        if (!comp[m]) {
            EXPECT_EQ(mpz_fibonacci_prp(N, 1, -1), 1) << m;
        }
        if (is_square(m)) {
            mpz_clear(N);
            continue;
        }
        // P = 2 would give P^2 - 4 = 0, so 3 is the least useful start. The prime 5 leaves through
        // the j == 0 branch, because P = 3 gives 5.
        long P = 3;
        int j;
        while ((j = word_jacobi(P * P - 4, m)) == 1) P++;
        if (j == 0) { // a common factor: composite, the search stops
            mpz_clear(N);
            continue;
        }
        int xs = mpz_extrastronglucas_prp(N, P);
        if (!comp[m]) {
            EXPECT_EQ(xs, 1) << m;
        } else if (xs == 1) {
            xpsp.push_back(m);
        }
        mpz_clear(N);
    }
    EXPECT_EQ(xpsp, (std::vector<uint32_t>{989, 3239, 5777}));
}
