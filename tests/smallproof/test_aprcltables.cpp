// The APR-CL tables against an independent computation: the q lists from the
// divisors of each t, primitive roots by brute force, the Jacobi sums by their
// definition (small q) and by the norm identity J * conj(J) = q (every row).
#include <gtest/gtest.h>
#include <algorithm>
#include <map>
#include <vector>
#include "smallproof/aprcl.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

// Plain trial division, independent of the code under test. The largest argument is near 7 * 10^9,
// so the loop makes at most about 84000 steps and d * d stays far inside 64 bits.
bool word_isprime(uint64_t n)
{
    if (n < 2) return false;
    for (uint64_t d = 2; d * d <= n; d++)
        if (n % d == 0) return false;
    return true;
}

// Distinct prime factors in rising order, each listed once: 60 gives 2, 3, 5. What is left above 1
// after the loop has no divisor up to its root and is itself prime.
std::vector<uint64_t> prime_factors(uint64_t n)
{
    std::vector<uint64_t> f;
    for (uint64_t d = 2; d * d <= n; d++)
        if (n % d == 0) {
            f.push_back(d);
            while (n % d == 0) n /= d;
        }
    if (n > 1) f.push_back(n);
    return f;
}

// Returns the exponent k of p in x and stores p^k in *pk: x = 48, p = 2 gives 4 and 16. x must not
// be 0, or the loop would not end; callers pass q - 1.
int vp(uint64_t x, uint64_t p, uint64_t *pk)
{
    int k = 0;
    *pk = 1;
    while (x % p == 0) { x /= p; *pk *= p; k++; }
    return k;
}

// Coefficients of sum_{x=2}^{q-1} zeta^(a ind x + b ind(1-x)) by the definition.
std::vector<long> brute_jacobi(uint64_t q, uint64_t g, int p, int pk, int a, int b)
{
    // Table of discrete logarithms: ind[g^i mod q] = i. It is filled completely only if g is a
    // primitive root of q.
    std::vector<uint64_t> ind(q, 0);
    uint64_t x = 1;
    for (uint64_t i = 0; i < q - 1; i++) { ind[x] = i; x = x * g % q; }
    std::vector<long> c(pk, 0);
    // q + 1 - y stands for 1 - y mod q. As y runs from 2 to q - 1 it stays in that same range, so
    // the logarithm of 0 is never asked for.
    for (uint64_t y = 2; y < q; y++) c[(a * ind[y] + b * ind[q + 1 - y]) % pk]++;
    int pm = pk / p, PL = (p - 1) * pm;
    // Reduces to the basis 1 .. zeta^(PL-1), using 1 + zeta^pm + ... + zeta^((p-1)pm) = 0. For q =
    // 5, g = 2, pk = 4 and a = b = 1 the counts are 0, 0, 1, 2, and folding the upper two down
    // gives -1, -2.
    for (int i = pk - 1; i >= PL; i--) {
        for (int j = 1; j < p; j++) c[i - j * pm] -= c[i];
        c[i] = 0;
    }
    c.resize(PL);
    return c;
}

} // namespace

TEST(AprclTables, LevelsAndPrimes)
{
    ASSERT_EQ(LEVELmax, 9);
    const uint64_t t[9] = {60, 5040, 55440, 720720, 4324320, 73513440, 367567200, 1396755360, 6983776800ULL};
    const int nq[9] = {8, 27, 45, 81, 134, 245, 351, 424, 618};
    const int np[9] = {3, 4, 5, 6, 6, 7, 7, 8, 8};
    for (int l = 0; l < 9; l++) {
        EXPECT_EQ(aiT[l], t[l]);
        EXPECT_EQ(aiNQ[l], nq[l]);
        EXPECT_EQ(aiNP[l], np[l]);
        // The first np[l] primes of aiP must divide t and the remaining ones must not, so the list
        // works as a prefix for each level.
        for (int j = 0; j < 8; j++) EXPECT_EQ(t[l] % aiP[j] == 0, j < np[l]) << l << " " << aiP[j];
    }
    // the eighth t is no multiple of the seventh: 5^2 divides only the seventh
    EXPECT_NE(aiT[7] % aiT[6], 0u);
    ASSERT_EQ(aprcl_nq_total, 618);
    std::vector<uint64_t> all(aiQ, aiQ + 618);
    EXPECT_EQ(std::vector<uint64_t>(all.begin(), all.begin() + 10),
              (std::vector<uint64_t>{2, 3, 5, 7, 11, 13, 31, 61, 17, 19}));
    std::vector<uint64_t> sorted = all;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_TRUE(std::adjacent_find(sorted.begin(), sorted.end()) == sorted.end());
    // every prime q with q-1 | t of a level, and nothing else, in the level's list
    for (int l = 0; l < 9; l++) {
        std::vector<uint64_t> expect;
        // Takes divisors in pairs d and t/d, so the search stops at the root of t; the test e != d
        // keeps a square root from counting twice. For t = 60 the primes found are 2, 3, 5, 7, 11,
        // 13, 31, 61, the 8 of nq[0].
        for (uint64_t d = 1; d * d <= t[l]; d++) {
            if (t[l] % d) continue;
            if (word_isprime(d + 1)) expect.push_back(d + 1);
            uint64_t e = t[l] / d;
            if (e != d && word_isprime(e + 1)) expect.push_back(e + 1);
        }
        std::sort(expect.begin(), expect.end());
        std::vector<uint64_t> got;
        int prev = -1;
        // A level's list is the half-open range between two neighbouring starts, and its entries
        // are indexes into aiQ, not primes.
        for (int i = aiLQstart[l]; i < aiLQstart[l + 1]; i++) {
            EXPECT_GT(aiLQ[i], prev); // table order
            prev = aiLQ[i];
            got.push_back(aiQ[aiLQ[i]]);
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, expect) << "level " << l;
    }
}

TEST(AprclTables, LeastPrimitiveRoots)
{
    for (int i = 0; i < aprcl_nq_total; i++) {
        uint64_t q = aiQ[i], g = aiG[i];
        // q - 1 = 1 has no prime factor to test with, so this case is settled apart.
        if (q == 2) {
            EXPECT_EQ(g, 1u);
            continue;
        }
        std::vector<uint64_t> f = prime_factors(q - 1);
        // x generates the group mod q exactly when no power x^((q-1)/r), r a prime factor of q -
        // 1, equals 1.
        auto primitive = [&](uint64_t x) {
            for (uint64_t r : f)
                if (sp_powmod(x, (q - 1) / r, q) == 1) return false;
            return true;
        };
        ASSERT_TRUE(primitive(g)) << q;
        for (uint64_t x = 2; x < g; x++) ASSERT_FALSE(primitive(x)) << q << " " << x;
    }
}

TEST(AprclTables, JacobiSumRows)
{
    // Rows expected for each q: p | q-1 (p = 2 only when 4 | q-1), and for
    // 8 | q-1 also the markers 1 and 4.
    std::map<std::pair<uint64_t, int>, int> rows;
    int n = 0;
    long coeffs = 0;
    // The table ends at a row whose q is 0, which is not counted in n.
    for (; jpqs[n][0] != 0; n++) {
        rows[{(uint64_t)jpqs[n][0], (int)jpqs[n][2]}] = n;
        // Rows lie back to back in sls, so each offset must equal the number of coefficients
        // before it. The row for q = 5 takes 2, and the row for q = 7, p = 3 starts at 2.
        EXPECT_EQ(jpqs[n][1], coeffs) << n;
        uint64_t q = jpqs[n][0];
        // Markers 1 and 4 name the two extra sums for p = 2, so their length is computed with p =
        // 2.
        int p = jpqs[n][2] == 1 || jpqs[n][2] == 4 ? 2 : (int)jpqs[n][2];
        uint64_t pk;
        vp(q - 1, p, &pk);
        coeffs += (long)(p - 1) * (long)(pk / p);
    }
    EXPECT_EQ(n, aprcl_njpqs);
    EXPECT_EQ(n + 1, 3494);
    EXPECT_EQ(coeffs, aprcl_nsls);
    int expected = 0;
    for (int i = 0; i < aprcl_nq_total; i++) {
        uint64_t q = aiQ[i];
        for (int j = 0; j < 8; j++) {
            int p = aiP[j];
            if ((q - 1) % p) continue;
            uint64_t pk;
            int k = vp(q - 1, p, &pk);
            if (p == 2 && k < 2) continue;
            EXPECT_TRUE(rows.count({q, p})) << q << " " << p;
            expected++;
            if (p == 2 && k >= 3) {
                EXPECT_TRUE(rows.count({q, 1})) << q;
                EXPECT_TRUE(rows.count({q, 4})) << q;
                expected += 2;
            }
        }
    }
    // Each expected row was found above, so equal counts also rule out surplus rows.
    EXPECT_EQ(expected, n);
    // the worked examples
    ASSERT_TRUE(rows.count(std::make_pair((uint64_t)5, 2)));
    const int r5 = rows[std::make_pair((uint64_t)5, 2)], r7 = rows[std::make_pair((uint64_t)7, 3)];
    // These are J = -1 - 2i with norm 1 + 4 = 5, and for q = 7, J = -1 - 3 zeta with norm 1 - 3 +
    // 9 = 7.
    EXPECT_EQ(sls[jpqs[r5][1]], -1);
    EXPECT_EQ(sls[jpqs[r5][1] + 1], -2);
    EXPECT_EQ(jpqs[r7][1], 2);
    EXPECT_EQ(sls[2], -1);
    EXPECT_EQ(sls[3], -3);
}

TEST(AprclTables, JacobiSumsByDefinition)
{
    // The definition costs time and memory in proportion to q for each row, so larger q are left
    // to the norm test.
    const uint64_t qmax = sp_sanitized() ? 3000 : 200000;
    int checked = 0;
    for (int r = 0; jpqs[r][0] != 0; r++) {
        uint64_t q = jpqs[r][0];
        if (q > qmax) continue;
        int marker = (int)jpqs[r][2];
        int p = marker == 1 || marker == 4 ? 2 : marker;
        uint64_t pk;
        int k = vp(q - 1, p, &pk);
        uint64_t g = 0;
        for (int i = 0; i < aprcl_nq_total; i++)
            if (aiQ[i] == q) g = aiG[i];
        int a = 1, b = 1;
        if (marker == 1) b = 2;
        // Rows with this marker need 8 | q - 1, so k is at least 3 and the shift is not negative.
        // For q = 17, k = 4 gives a = 2, b = 6.
        if (marker == 4) { a = 1 << (k - 3); b = 3 * a; }
        std::vector<long> c = brute_jacobi(q, g, p, (int)pk, a, b);
        for (size_t i = 0; i < c.size(); i++) ASSERT_EQ(sls[jpqs[r][1] + i], c[i]) << q << " marker " << marker;
        checked++;
    }
    // Guards against a pass in which the loop compared hardly anything.
    EXPECT_GT(checked, 100);
}

TEST(AprclTables, EveryJacobiSumHasNormQ)
{
    for (int r = 0; jpqs[r][0] != 0; r++) {
        uint64_t q = jpqs[r][0];
        int marker = (int)jpqs[r][2];
        int p = marker == 1 || marker == 4 ? 2 : marker;
        uint64_t pk64;
        vp(q - 1, p, &pk64);
        int pk = (int)pk64, pm = pk / p, PL = (p - 1) * pm;
        const int32_t *c = sls + jpqs[r][1];
        std::vector<__int128> prod(pk, 0);
        // Multiplies J by its conjugate, whose exponents are negated, hence i - j. Adding pk
        // before the second remainder keeps the index from being negative. For q = 5 the entries
        // become 5, 2, 0, 2, and the reduction below leaves 5, 0.
        for (int i = 0; i < PL; i++)
            for (int j = 0; j < PL; j++) prod[((i - j) % pk + pk) % pk] += (__int128)c[i] * c[j];
        for (int i = pk - 1; i >= PL; i--) {
            for (int j = 1; j < p; j++) prod[i - j * pm] -= prod[i];
            prod[i] = 0;
        }
        ASSERT_TRUE(prod[0] == (__int128)q) << q << " marker " << marker;
        for (int i = 1; i < PL; i++) ASSERT_TRUE(prod[i] == 0) << q << " marker " << marker;
    }
}
