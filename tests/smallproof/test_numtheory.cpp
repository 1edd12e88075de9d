/*
 * Checks number-theory helpers on words and giants: a Kronecker symbol, powers of two with the
 * order of 2, and searches for the bases and parameters of Proth and Lucas tests. Each search is
 * compared with a plain enumeration built on GMP. A negative result other than -1 carries a
 * divisor of the number that the search ran into, while -1 means that nothing was found. The
 * general Lucas search also depends on globalk and globalb, so tests that set them hold a guard
 * that puts the old values back. Its P and Q are passed by pointer and advanced in place, so they
 * are results too.
 */
#include <gtest/gtest.h>
#include <gmp.h>
#include <cstdlib>
#include <vector>
#include "numtheory.h"
#include "sp_testutil.h"

namespace {

// Owns one giant and frees it at the end of the scope, also when a failed ASSERT leaves the test
// early. It must not be copied, since the implicit copy would hold the same pointer and free it
// again.
struct G {
    giant g;
    explicit G(const mpz_t z) : g(newgiant((int)mpz_size(z) * 4 + 8)) { mpztog(z, g); }
    explicit G(const char *s) : g(nullptr)
    {
        mpz_t z;
        mpz_init_set_str(z, s, 10);
        // The room depends on the limb count, which is known only once the text has been parsed; g
        // is null until then.
        g = newgiant((int)mpz_size(z) * 4 + 8);
        mpztog(z, g);
        mpz_clear(z);
    }
    ~G() { free(g); }
};

uint64_t gcd64(uint64_t a, uint64_t b)
{
    // A zero argument yields the other one: gcd64(0, 15) swaps once and returns 15, the value
    // expected of kronecker(0, 15).
    while (b) { uint64_t t = a % b; a = b; b = t; }
    return a;
}

int jac_si(long a, const mpz_t n) { return mpz_si_kronecker(a, n); }

// The member initialisers save the globals when the guard is created, so it has to be declared
// before the test assigns them.
struct GlobalsGuard {
    double k = globalk;
    uint64_t b = globalb;
    ~GlobalsGuard() { globalk = k; globalb = b; }
};

} // namespace

TEST(NumTheory, KroneckerAgainstGmp)
{
    for (uint64_t b = 1; b < 600; b += 2)
        for (uint64_t a = 0; a < 700; a++) {
            int r = kronecker(a, b);
            uint64_t g = gcd64(a, b);
            if (b == 1) {
                ASSERT_EQ(r, 1) << a;
            } else if (g > 1) {
                // Unlike the usual symbol, which is 0 for arguments with a common factor, this
                // function returns the gcd itself, so 6 over 9 gives 3.
                ASSERT_EQ(r, (int)g) << a << "/" << b;
            } else {
                mpz_t A, B;
                mpz_init_set_ui(A, a);
                mpz_init_set_ui(B, b);
                ASSERT_EQ(r, mpz_jacobi(A, B)) << a << "/" << b;
                mpz_clears(A, B, NULL);
            }
        }
    EXPECT_EQ(kronecker(6, 9), 3);
    EXPECT_EQ(kronecker(0, 15), 15);
    EXPECT_EQ(kronecker(0, 1), 1);
    EXPECT_EQ(kronecker(2, 7), 1);
    EXPECT_EQ(kronecker(3, 7), -1);
    // An a larger than b must act like its remainder: 3000000021 mod 2147483647 is 852516374.
    EXPECT_EQ(kronecker(1000000007ULL * 3, 2147483647ULL), kronecker(3000000021ULL % 2147483647ULL, 2147483647ULL));
}

TEST(NumTheory, TwoPowersAndOrders)
{
    for (uint64_t m = 1; m < 400; m++)
        for (uint64_t n = 0; n < 150; n++) {
            // Both outputs are preset for every pair, so a value left unwritten does not pass as
            // the previous pair's answer.
            uint64_t ord = 99, r = 99;
            uint64_t v = twopownmodm(n, m, &ord, &r);
            ASSERT_EQ(v, m == 1 ? 0 : sp_powmod(2, n, m)) << n << " " << m;
            if (m > 1 && (m & 1)) {
                // The order is counted by doubling until 1 comes back, which happens only for odd
                // m. For m = 7 the powers are 2, 4, 1, so the order is 3; with n = 10 the reduced
                // exponent is 1 and the result 2. For m = 1 or even m the order is reported as 0
                // and the exponent stays n.
                uint64_t o = 1, x = 2 % m;
                while (x != 1) { x = x * 2 % m; o++; }
                ASSERT_EQ(ord, o) << m;
                ASSERT_EQ(r, n % o) << n << " " << m;
            } else {
                ASSERT_EQ(ord, 0u);
                ASSERT_EQ(r, n);
            }
        }
    uint64_t ord, r;
    EXPECT_EQ(twopownmodm(10, 7, &ord, &r), 2u);
    EXPECT_EQ(ord, 3u);
    EXPECT_EQ(r, 1u);
    // a large odd prime modulus and a large exponent
    EXPECT_EQ(twopownmodm(1000000, 2147483647ULL, &ord, &r), sp_powmod(2, 1000000, 2147483647ULL));
    // The modulus is 2^31 - 1, so 2^31 is 1 and no smaller power is.
    EXPECT_EQ(ord, 31u);
}

// Oracle: walk odd primes i; skip i | k; i | N gives -i; (N/i) = -1 gives i.
static int proth_oracle(const mpz_t k, unsigned long n)
{
    mpz_t N, I;
    mpz_inits(N, I, NULL);
    mpz_mul_2exp(N, k, n);
    mpz_add_ui(N, N, 1);
    int res = -1;
    for (unsigned long i = 3; i < 100000; i += 2) {
        mpz_set_ui(I, i);
        if (!mpz_probab_prime_p(I, 20)) continue;
        // If i divides k then N is 1 mod i and the symbol is always 1, so such an i can never
        // serve as a base.
        if (mpz_divisible_ui_p(k, i)) continue;
        // Divisibility is tested before the symbol, which would be 0 here and let the divisor slip
        // by.
        if (mpz_divisible_ui_p(N, i)) { res = -(int)i; break; }
        if (mpz_jacobi(N, I) == -1) { res = (int)i; break; }
    }
    mpz_clears(N, I, NULL);
    return res;
}

TEST(NumTheory, ProthBaseAgainstOracle)
{
    mpz_t k;
    mpz_init(k);
    for (unsigned long kk = 1; kk < 120; kk += 2)
        for (unsigned long n = 3; n < 40; n++) {
            mpz_set_ui(k, kk);
            G gk(k);
            ASSERT_EQ(genProthBase(gk.g, n), proth_oracle(k, n)) << kk << "*2^" << n << "+1";
        }
    // multi-digit k, including multiples of small primes
    for (const char *ks : {"123456789", "300000000000000000003", "999999999999999999999999", "4294967297"}) {
        mpz_set_str(k, ks, 10);
        for (unsigned long n : {1UL, 2UL, 5UL, 64UL, 1000UL}) {
            G gk(k);
            ASSERT_EQ(genProthBase(gk.g, n), proth_oracle(k, n)) << ks << "*2^" << n << "+1";
        }
    }
    mpz_clear(k);
    G g3("3"), g1("1"), g5("5");
    // 3 is skipped because it divides k, and 5 divides 3 * 8 + 1 = 25.
    EXPECT_EQ(genProthBase(g3.g, 3), -5); // 25
    EXPECT_EQ(genProthBase(g1.g, 1), 2);  // 3
    // For one-digit k and n below 3 the expected values do not follow the oracle's rule: N is 7
    // here, where the oracle would answer 5 since (7/5) = -1. The loop over small k starts at n =
    // 3.
    EXPECT_EQ(genProthBase(g3.g, 1), -1);
    EXPECT_EQ(genProthBase(g5.g, 2), 2);
    EXPECT_EQ(genProthBase(g5.g, 1), -1);
}

// Odd test numbers: primes and composites with small factors, both residues mod 4 and 8.
static std::vector<std::string> lucas_numbers()
{
    std::vector<std::string> v;
    mpz_t n;
    mpz_init(n);
    const char *bases[] = {"1000000000000000000000007", "340282366920938463463374607431768211507",
                           "618970019642690137449562111"};
    for (const char *b : bases) {
        mpz_set_str(n, b, 10);
        // Each odd base yields four consecutive odd numbers, one for each odd residue mod 8. The
        // base must be odd, because steps of 2 from an even number would never meet the residue.
        for (int mod8 = 1; mod8 < 8; mod8 += 2) {
            while (mpz_fdiv_ui(n, 8) != (unsigned long)mod8) mpz_add_ui(n, n, 2);
            char *s = mpz_get_str(NULL, 10, n);
            v.push_back(s);
            free(s);
            mpz_add_ui(n, n, 2);
        }
    }
    // small factors: 3 * prime, 5 * 7 * prime, 31^2 * prime
    mpz_set_str(n, "1000000000000000000000007", 10);
    // These products have known small divisors, which drives the searches into the branch that
    // reports a factor.
    for (unsigned long f : {3UL, 35UL, 961UL, 97UL}) {
        mpz_t m;
        mpz_init(m);
        mpz_mul_ui(m, n, f);
        char *s = mpz_get_str(NULL, 10, m);
        v.push_back(s);
        free(s);
        mpz_clear(m);
    }
    mpz_clear(n);
    return v;
}

TEST(NumTheory, LucasBaseQAgainstJacobi)
{
    for (const std::string &ns : lucas_numbers()) {
        G N(ns.c_str());
        mpz_t n;
        mpz_init_set_str(n, ns.c_str(), 10);
        // D starts at 1 because halving 0 would never reach an odd number; D = 0 gets its own
        // checks after the loop.
        for (uint64_t D = 1; D < 400; D++) {
            uint64_t d = D;
            while (!(d & 1)) d >>= 1;
            uint64_t g = mpz_gcd_ui(NULL, n, d);
            for (int s : {-1, 1}) {
                int r = isLucasBaseQ(N.g, D, s);
                if (g > 1) {
                    ASSERT_LT(r, 0) << ns << " D=" << D;
                    // Which divisor comes back is left open: a D with several primes in common
                    // with n may report any of them.
                    ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns << " D=" << D << " r=" << r;
                } else {
                    // With no common factor the symbol is 1 or -1, and the function says whether
                    // it equals the requested sign s.
                    ASSERT_EQ(r, jac_si((long)D, n) == s ? 1 : 0) << ns << " D=" << D;
                }
            }
        }
        // D = 0 answers at once
        EXPECT_EQ(isLucasBaseQ(N.g, 0, -1), 0);
        EXPECT_EQ(isLucasBaseQ(N.g, 0, 1), 0);
        mpz_clear(n);
    }
}

TEST(NumTheory, LucasBasePAgainstOracle)
{
    for (const std::string &ns : lucas_numbers()) {
        G N(ns.c_str());
        mpz_t n;
        mpz_init_set_str(n, ns.c_str(), 10);
        for (uint64_t P0 : {2ULL, 3ULL, 4ULL, 10ULL, 100ULL}) {
            int want = -1;
            bool factor = false;
            // The bound keeps P * P below 2^31, so the last P tried is 46340. P = 2 gives D = 0
            // and is passed over.
            for (uint64_t P = P0; P * P < 0x80000000ULL; P++) {
                uint64_t D = P * P - 4;
                if (D == 0) continue;
                uint64_t d = D;
                while (!(d & 1)) d >>= 1;
                if (mpz_gcd_ui(NULL, n, d) > 1) { factor = true; break; }
                if (jac_si((long)D, n) == -1) { want = (int)P; break; }
            }
            int r = genLucasBaseP(N.g, P0);
            if (factor) {
                // Strictly below -1, since -1 itself means that no P was found.
                ASSERT_LT(r, -1) << ns;
                ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns;
            } else {
                ASSERT_EQ(r, want) << ns << " P0=" << P0;
            }
        }
        mpz_clear(n);
    }
    G n11("11");
    // P = 3 and P = 4 give D = 5 and D = 12, both squares mod 11; P = 5 gives D = 21, which is 10
    // mod 11 and not a square.
    EXPECT_EQ(genLucasBaseP(n11.g, 3), 5);
}

// Oracle of generalLucasBase by direct enumeration with GMP.
static int64_t general_oracle(const mpz_t n, uint64_t *P, uint64_t *Q)
{
    while (*P * *P < 0x80000000ULL) {
        uint64_t P2 = *P * *P;
        // D has to stay positive, so P grows while Q is kept: P = 3, Q = 3 has 12 >= 9 and moves
        // on to P = 4 with D = 4.
        if (4 * *Q >= P2) { (*P)++; continue; }
        uint64_t D = P2 - 4 * *Q;
        mpz_t z;
        mpz_init_set_ui(z, D);
        bool sq = mpz_perfect_square_p(z);
        mpz_clear(z);
        // A square D can never have the symbol -1. This also disposes of Q = 0, where D is P * P.
        if (sq) { (*Q)++; continue; }
        uint64_t d = D;
        while (!(d & 1)) d >>= 1;
        uint64_t g = mpz_gcd_ui(NULL, n, d);
        if (g > 1) return -1000; // a factor met in the Jacobi step
        if (jac_si((long)D, n) != -1) { (*Q)++; continue; }
        bool pow = false;
        if (globalb >= 2) {
            uint64_t q = *Q;
            // Divides out globalb to see whether Q is a power of it: with 2, Q = 8 ends at 1 and
            // counts, while Q = 6 stops at 3. Q = 1 counts as the zeroth power. Zero is kept out
            // because its division loop would not end.
            if (q) { while (q % globalb == 0) q /= globalb; pow = q == 1; }
        }
        if (globalk == 1.0 && ((globalb == 0 && *Q == 0) || (globalb == 1 && *Q == 1) || (globalb >= 2 && pow))) {
            (*Q)++;
            continue;
        }
        // P, Q and D must all be prime to n. The product is formed in GMP because it can exceed 64
        // bits.
        mpz_t m, gg;
        mpz_inits(m, gg, NULL);
        mpz_set_ui(m, *P);
        mpz_mul_ui(m, m, *Q);
        mpz_mul_ui(m, m, D);
        mpz_gcd(gg, m, n);
        // -2000 and the earlier -1000 are markers for a shared factor; neither can be mistaken for
        // a D, which is positive, or for the -1 of an exhausted search.
        int64_t r = mpz_cmp_ui(gg, 1) == 0 ? (int64_t)D : -2000;
        mpz_clears(m, gg, NULL);
        return r;
    }
    return -1;
}

TEST(NumTheory, GeneralLucasBaseAgainstOracle)
{
    GlobalsGuard guard;
    struct Combo { double k; uint64_t b; };
    for (Combo c : {Combo{1.0, 2}, Combo{1.0, 3}, Combo{1.0, 0}, Combo{1.0, 1}, Combo{3.0, 2}, Combo{1.0, 10}}) {
        globalk = c.k;
        globalb = c.b;
        for (const std::string &ns : lucas_numbers()) {
            G N(ns.c_str());
            mpz_t n;
            mpz_init_set_str(n, ns.c_str(), 10);
            for (uint64_t P0 : {3ULL, 5ULL}) {
                for (uint64_t Q0 : {0ULL, 1ULL, 2ULL}) {
                    // The function and the oracle each get their own copies, as both advance P and
                    // Q while searching.
                    uint64_t P = P0, Q = Q0, Po = P0, Qo = Q0;
                    int64_t r = generalLucasBase(N.g, &P, &Q);
                    int64_t w = general_oracle(n, &Po, &Qo);
                    if (w == -1000 || w == -2000) {
                        ASSERT_LT(r, -1) << ns;
                        ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns;
                    } else {
                        ASSERT_EQ(r, w) << ns << " k=" << c.k << " b=" << c.b;
                        ASSERT_EQ(P, Po);
                        ASSERT_EQ(Q, Qo);
                        ASSERT_EQ((int64_t)(P * P - 4 * Q), r);
                        if (c.k == 1.0 && c.b == 2) {
                            // Q & (Q - 1) is 0 for a power of two, and for 0 as well: 8 & 7 is 0,
                            // while 6 & 5 is 4.
                            ASSERT_TRUE(Q & (Q - 1)) << "Q = " << Q << " is a power of 2";
                        }
                    }
                }
            }
            mpz_clear(n);
        }
    }
}

TEST(NumTheory, GeneralLucasBaseGcdBeyondSixtyFourBits)
{
    // P * Q * D exceeds 2^64 here; N shares the prime P with it.
    GlobalsGuard guard;
    globalk = 3.0;
    globalb = 2;
    mpz_t n, p;
    mpz_inits(n, p, NULL);
    mpz_set_str(p, "1000000000000000000000007", 10);
    // P0 squared is 1599120121 and 4 * Q0 stays near 1200000000, so D is positive from the start
    // and P need not move. The product P * Q * D is then about 4.8 * 10^21, beyond 2^64.
    const uint64_t P0 = 39989; // prime
    int found = 0;
    for (uint64_t Q0 = 300000000; Q0 < 300000400 && !found; Q0 += 7) {
        mpz_mul_ui(n, p, P0);
        G N(n);
        uint64_t P = P0, Q = Q0;
        int64_t r = generalLucasBase(N.g, &P, &Q);
        // If the search had to move to another P, the prime shared with N is gone and this Q0
        // proves nothing.
        if (P != P0) continue;
        mpz_t m;
        mpz_init_set_ui(m, P);
        mpz_mul_ui(m, m, Q);
        mpz_mul_ui(m, m, (unsigned long)(P * P - 4 * Q));
        EXPECT_GT(mpz_sizeinbase(m, 2), 64u);
        mpz_clear(m);
        EXPECT_EQ(r, -(int64_t)P0);
        found = 1;
    }
    // Without this check the test would pass even if every Q0 had been skipped.
    EXPECT_TRUE(found);
    mpz_clears(n, p, NULL);
}

TEST(NumTheory, SearchRangeEdges)
{
    GlobalsGuard guard;
    globalk = 1.0;
    globalb = 2;
    G N("1000000000000000000000007");
    // a start past the word range is exhausted at once, without wrapping
    uint64_t P = 46341, Q = 1;
    EXPECT_EQ(generalLucasBase(N.g, &P, &Q), -1);
    P = 3;
    // Reduced to 64 bits, 4Q would be 4, which looks smaller than P * P = 9 and would give D = 5.
    // The search must instead report failure and leave Q as it was.
    Q = 0x4000000000000001ULL; // 4Q wraps in 64 bits
    EXPECT_EQ(generalLucasBase(N.g, &P, &Q), -1);
    EXPECT_EQ(Q, 0x4000000000000001ULL);
    EXPECT_EQ(genLucasBaseP(N.g, 46341), -1);
    EXPECT_EQ(genLucasBaseP(N.g, 0xFFFFFFFFFULL), -1);
    // starts below 3 behave as a start at 3
    for (uint64_t p0 : {0ULL, 1ULL, 2ULL})
        EXPECT_EQ(genLucasBaseP(N.g, p0), genLucasBaseP(N.g, 3)) << p0;
    uint64_t ord = 7, r = 7;
    // A zero modulus is answered without dividing: value 0, order 0 and the exponent handed back
    // unchanged. The presets of 7 show that both outputs are written.
    EXPECT_EQ(twopownmodm(5, 0, &ord, &r), 0u);
    EXPECT_EQ(ord, 0u);
    EXPECT_EQ(r, 5u);
}
