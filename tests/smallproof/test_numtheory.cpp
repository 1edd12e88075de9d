/*
 * Checks the number theory helpers by rebuilding each answer with GMP or plain loops. The same N
 * is usually held twice, as a giant inside G for the helper and as an mpz_t for the oracle.
 * Several base searches share a return convention: a value below -1 is minus a divisor of N, and
 * -1 means that no base was found. The generalLucasBase tests also depend on the globals globalk
 * and globalb, which they set under a GlobalsGuard. The form tests pair form_init with form_clear,
 * with form_set between them when a form is known.
 */
#include <gtest/gtest.h>
#include <gmp.h>
#include <cstdlib>
#include <vector>
#include "smallproof/numtheory.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

// Owns the giant and releases it with free(). It must not be copied, since the implicit copy would
// hold the same pointer and both destructors would free it.
struct G {
    giant g;
    explicit G(const mpz_t z) : g(newgiant((int)mpz_size(z) * 4 + 8)) { mpztog(z, g); }
    explicit G(const char *s) : g(nullptr)
    {
        mpz_t z;
        mpz_init_set_str(z, s, 10);
        // The size is known only once the decimal text is parsed, which is why g starts as
        // nullptr.
        g = newgiant((int)mpz_size(z) * 4 + 8);
        mpztog(z, g);
        mpz_clear(z);
    }
    ~G() { free(g); }
};

uint64_t gcd64(uint64_t a, uint64_t b)
{
    while (b) { uint64_t t = a % b; a = b; b = t; }
    return a;
}

int jac_si(long a, const mpz_t n) { return mpz_si_kronecker(a, n); }

// Captures both globals when it is built and puts them back when it goes out of scope. This also
// covers a failed ASSERT, which returns from the test early and would otherwise leave changed
// values to later tests.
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
                // A common factor is reported as the gcd itself, not as the usual 0. As it is then
                // at least 2, it cannot be confused with a symbol of 1 or -1.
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
    EXPECT_EQ(kronecker(1000000007ULL * 3, 2147483647ULL), kronecker(3000000021ULL % 2147483647ULL, 2147483647ULL));
}

TEST(NumTheory, TwoPowersAndOrders)
{
    for (uint64_t m = 1; m < 400; m++)
        for (uint64_t n = 0; n < 150; n++) {
            // The value 99 lets an output that was never written show up as a mismatch wherever 99
            // is not the right answer.
            uint64_t ord = 99, r = 99;
            uint64_t v = twopownmodm(n, m, &ord, &r);
            ASSERT_EQ(v, m == 1 ? 0 : sp_powmod(2, n, m)) << n << " " << m;
            if (m > 1 && (m & 1)) {
                // Walks the powers of 2 until they return to 1; for m = 7 they are 2, 4, 1 and the
                // order is 3. For even m, or m = 1, the walk would never reach 1, so those cases
                // go to the other branch, where the order is 0 and r is n unreduced.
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
    // The modulus is 2^31 - 1, so 2^31 = 1, and as 31 is prime the order is exactly 31.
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
        // If i divides k then N = 1 mod i, so i neither divides N nor gives -1. Skipping it does
        // not change the result.
        if (mpz_divisible_ui_p(k, i)) continue;
        if (mpz_divisible_ui_p(N, i)) { res = -(int)i; break; }
        // For n >= 2, N is 1 mod 4 and reciprocity makes (N/i) equal to (i/N), so i is a
        // non-residue of N as Proth's theorem wants. With k = 1 and n = 4, N = 17 is 2 mod 3 and
        // the result is 3.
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
    // These small forms are pinned by value; the loop over small k above starts at n = 3 and does
    // not reach them, except for 3*2^3+1 = 25.
    G g3("3"), g1("1"), g5("5");
    EXPECT_EQ(genProthBase(g3.g, 3), -5); // 25
    EXPECT_EQ(genProthBase(g1.g, 1), 2);  // 3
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
        // Steps of 2 keep n odd, so all four odd residues mod 8 are reached. 10^24 + 7 is 7 mod 8,
        // so the first base yields 10^24 + 9, + 11, + 13 and + 15.
        for (int mod8 = 1; mod8 < 8; mod8 += 2) {
            while (mpz_fdiv_ui(n, 8) != (unsigned long)mod8) mpz_add_ui(n, n, 2);
            // Given NULL, GMP allocates the text itself; free() is the right release for its
            // default allocator.
            char *s = mpz_get_str(NULL, 10, n);
            v.push_back(s);
            free(s);
            mpz_add_ui(n, n, 2);
        }
    }
    // small factors: 3 * prime, 5 * 7 * prime, 31^2 * prime
    mpz_set_str(n, "1000000000000000000000007", 10);
    // In 961 = 31^2 the square adds a factor of 1 to every symbol, unless 31 divides D. The
    // multiple of 961 therefore has the symbol of its cofactor while still having a small factor
    // to find.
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
        for (uint64_t D = 1; D < 400; D++) {
            uint64_t d = D;
            while (!(d & 1)) d >>= 1;
            // N is odd, so taking the twos out of D does not alter the gcd.
            uint64_t g = mpz_gcd_ui(NULL, n, d);
            for (int s : {-1, 1}) {
                // The answer is 1 when (D/N) equals s, 0 when it does not, and minus a divisor of
                // N when D and N share a factor.
                int r = isLucasBaseQ(N.g, D, s);
                if (g > 1) {
                    ASSERT_LT(r, 0) << ns << " D=" << D;
                    ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns << " D=" << D << " r=" << r;
                } else {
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
            // The bound is 2^31, so the last P tried is 46340; 46341^2 = 2147488281 is already
            // past it.
            for (uint64_t P = P0; P * P < 0x80000000ULL; P++) {
                uint64_t D = P * P - 4;
                // P = 2 gives D = 0, for which the loop that strips the twos would never end.
                if (D == 0) continue;
                uint64_t d = D;
                while (!(d & 1)) d >>= 1;
                if (mpz_gcd_ui(NULL, n, d) > 1) { factor = true; break; }
                if (jac_si((long)D, n) == -1) { want = (int)P; break; }
            }
            int r = genLucasBaseP(N.g, P0);
            if (factor) {
                ASSERT_LT(r, -1) << ns;
                ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns;
            } else {
                ASSERT_EQ(r, want) << ns << " P0=" << P0;
            }
        }
        mpz_clear(n);
    }
    G n11("11");
    // P = 3 gives D = 5 and P = 4 gives 12, both residues mod 11. P = 5 gives 21 = -1 mod 11, a
    // non-residue.
    EXPECT_EQ(genLucasBaseP(n11.g, 3), 5);
}

// Oracle of generalLucasBase by direct enumeration with GMP.
static int64_t general_oracle(const mpz_t n, uint64_t *P, uint64_t *Q)
{
    // Returns D and leaves the chosen pair in *P and *Q, or -1 when P runs out. The values -1000
    // and -2000 only say that a factor was met, without naming it.
    while (*P * *P < 0x80000000ULL) {
        uint64_t P2 = *P * *P;
        // Q is not reset when P grows. From (3, 1) a rejected D = 5 leads to Q = 2, where D = 1 is
        // a square, then to Q = 3, where 12 >= 9 moves on to (4, 3). The library has to follow the
        // same order, as P and Q are compared too.
        if (4 * *Q >= P2) { (*P)++; continue; }
        uint64_t D = P2 - 4 * *Q;
        mpz_t z;
        mpz_init_set_ui(z, D);
        bool sq = mpz_perfect_square_p(z);
        mpz_clear(z);
        // A square D has symbol 1 or 0 and can never give -1.
        if (sq) { (*Q)++; continue; }
        uint64_t d = D;
        while (!(d & 1)) d >>= 1;
        uint64_t g = mpz_gcd_ui(NULL, n, d);
        if (g > 1) return -1000; // a factor met in the Jacobi step
        if (jac_si((long)D, n) != -1) { (*Q)++; continue; }
        bool pow = false;
        if (globalb >= 2) {
            uint64_t q = *Q;
            // Divides out globalb to see whether Q is a power of it, with Q = 1 counting as one.
            // The test for q != 0 matters, because 0 % globalb stays 0 and the loop would not end.
            if (q) { while (q % globalb == 0) q /= globalb; pow = q == 1; }
        }
        if (globalk == 1.0 && ((globalb == 0 && *Q == 0) || (globalb == 1 && *Q == 1) || (globalb >= 2 && pow))) {
            (*Q)++;
            continue;
        }
        mpz_t m, gg;
        mpz_inits(m, gg, NULL);
        mpz_set_ui(m, *P);
        mpz_mul_ui(m, m, *Q);
        mpz_mul_ui(m, m, D);
        mpz_gcd(gg, m, n);
        // D is already known to be prime to N here, so a gcd above 1 comes from P or Q.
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
    // The values of b select each branch of the exclusion of Q, namely 0, 1 and at least 2. The
    // entry with k = 3.0 turns that exclusion off.
    for (Combo c : {Combo{1.0, 2}, Combo{1.0, 3}, Combo{1.0, 0}, Combo{1.0, 1}, Combo{3.0, 2}, Combo{1.0, 10}}) {
        globalk = c.k;
        globalb = c.b;
        for (const std::string &ns : lucas_numbers()) {
            G N(ns.c_str());
            mpz_t n;
            mpz_init_set_str(n, ns.c_str(), 10);
            for (uint64_t P0 : {3ULL, 5ULL}) {
                for (uint64_t Q0 : {0ULL, 1ULL, 2ULL}) {
                    uint64_t P = P0, Q = Q0, Po = P0, Qo = Q0;
                    int64_t r = generalLucasBase(N.g, &P, &Q);
                    int64_t w = general_oracle(n, &Po, &Qo);
                    // When a factor turns up, the test only asks that the result divides N. The
                    // factor itself, P and Q are not compared.
                    if (w == -1000 || w == -2000) {
                        ASSERT_LT(r, -1) << ns;
                        ASSERT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns;
                    } else {
                        ASSERT_EQ(r, w) << ns << " k=" << c.k << " b=" << c.b;
                        ASSERT_EQ(P, Po);
                        ASSERT_EQ(Q, Qo);
                        ASSERT_EQ((int64_t)(P * P - 4 * Q), r);
                        if (c.k == 1.0 && c.b == 2) {
                            // Q & (Q - 1) is zero exactly for 0 and the powers of 2, 1 included.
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
    const uint64_t P0 = 39989; // prime
    int found = 0;
    for (uint64_t Q0 = 300000000; Q0 < 300000400 && !found; Q0 += 7) {
        mpz_mul_ui(n, p, P0);
        G N(n);
        uint64_t P = P0, Q = Q0;
        int64_t r = generalLucasBase(N.g, &P, &Q);
        // A run in which the search moved on to another P says nothing about the factor P0, so the
        // next Q0 is tried.
        if (P != P0) continue;
        mpz_t m;
        mpz_init_set_ui(m, P);
        mpz_mul_ui(m, m, Q);
        mpz_mul_ui(m, m, (unsigned long)(P * P - 4 * Q));
        EXPECT_GT(mpz_sizeinbase(m, 2), 64u);
        mpz_clear(m);
        // P0 divides both N and the true product P * Q * D, which is about 4.8 * 10^21. A product
        // reduced mod 2^64 would in general no longer be a multiple of P0, and the factor would be
        // missed.
        EXPECT_EQ(r, -(int64_t)P0);
        found = 1;
    }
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
    // 4Q is 2^64 + 4, which wraps to 4. With P = 3 that would look like a valid D = 9 - 4 = 5, so
    // the range check must not rely on the wrapped product. Q has to come back unchanged.
    Q = 0x4000000000000001ULL; // 4Q wraps in 64 bits
    EXPECT_EQ(generalLucasBase(N.g, &P, &Q), -1);
    EXPECT_EQ(Q, 0x4000000000000001ULL);
    EXPECT_EQ(genLucasBaseP(N.g, 46341), -1);
    // This start has 36 bits, so its square does not fit in 64 bits.
    EXPECT_EQ(genLucasBaseP(N.g, 0xFFFFFFFFFULL), -1);
    // starts below 3 behave as a start at 3
    for (uint64_t p0 : {0ULL, 1ULL, 2ULL})
        EXPECT_EQ(genLucasBaseP(N.g, p0), genLucasBaseP(N.g, 3)) << p0;
    uint64_t ord = 7, r = 7;
    EXPECT_EQ(twopownmodm(5, 0, &ord, &r), 0u);
    EXPECT_EQ(ord, 0u);
    EXPECT_EQ(r, 5u);
}

// ---------------------------------------------------------------- bases for a form

// N = (k*b^n+c)/d as a G, with its form.
struct FormCase {
    const char *k, *b;
    unsigned long n;
    long c;
    unsigned long d;
};

static std::string form_value(const FormCase &f)
{
    mpz_t v, b;
    mpz_init_set_str(v, f.k, 10);
    mpz_init_set_str(b, f.b, 10);
    // From here on b holds b^n, not the base.
    mpz_pow_ui(b, b, f.n);
    mpz_mul(v, v, b);
    if (f.c >= 0)
        mpz_add_ui(v, v, (unsigned long)f.c);
    else
        mpz_sub_ui(v, v, (unsigned long)-f.c);
    // Exact division is defined only when d divides the value, so each table entry has to ensure
    // it. For example 8^300 - 1 is divisible by 7 because 8 = 1 mod 7.
    mpz_divexact_ui(v, v, f.d);
    char *t = mpz_get_str(nullptr, 10, v);
    std::string s(t);
    free(t);
    mpz_clears(v, b, NULL);
    return s;
}

TEST(NumTheory, BasesTrivialForTheForm)
{
    struct C {
        FormCase f;
        uint64_t a;
        int trivial;
    } cases[] = {
        {{"1", "2", 1723, 1, 3}, 2, 1},     // (2^p+1)/3: 2^(2p) = 1
        {{"1", "2", 1723, 1, 3}, 4, 1},
        {{"1", "2", 1723, 1, 3}, 8, 1},
        {{"1", "2", 1723, 1, 3}, 3, 0},
        {{"1", "2", 1723, 1, 3}, 6, 0},
        {{"1", "3", 1093, -1, 2}, 3, 1},    // (3^p-1)/2
        {{"1", "3", 1093, -1, 2}, 9, 1},
        {{"1", "3", 1093, -1, 2}, 27, 1},
        {{"1", "3", 1093, -1, 2}, 5, 0},
        {{"1", "9", 300, 1, 1}, 3, 1},      // a root of b
        {{"1", "8", 300, -1, 7}, 4, 1},     // a and b powers of 2
        {{"1", "12", 300, 1, 1}, 144, 1},
        {{"1", "12", 300, 1, 1}, 6, 0},
        {{"4", "2", 300, -1, 1}, 2, 1},     // k a power of the same root
        {{"3", "2", 300, -1, 1}, 2, 0},     // k = 3: 2 has no small order
        {{"1", "2", 300, 3, 1}, 2, 0},      // c = 3
        {{"27", "9", 200, 1, 1}, 3, 1},
        {{"5", "9", 200, 1, 1}, 3, 0},
    };
    // A base is trivial when it, k and b are powers of one root r and c is 1 or -1, because a
    // small power of r is then 1 modulo N. For 27*9^200+1, 3^403 = -1 and so 3^806 = 1, whereas k
    // = 5 breaks this.
    for (const C &t : cases) {
        std::string ns = form_value(t.f);
        G N(ns.c_str());
        number_form f;
        form_init(&f);
        mpz_t k, b;
        mpz_init_set_str(k, t.f.k, 10);
        mpz_init_set_str(b, t.f.b, 10);
        form_set(&f, k, b, t.f.c);
        EXPECT_EQ(base_is_trivial(t.a, &f, N.g), t.trivial)
            << t.f.k << "*" << t.f.b << "^" << t.f.n << " " << t.f.c << " /" << t.f.d << " a=" << t.a;
        // Oracle: a trivial base has an order dividing 2*e, e = log_r(k*b^n).
        if (t.trivial) {
            mpz_t n, x;
            mpz_init_set_str(n, ns.c_str(), 10);
            mpz_init_set_ui(x, (unsigned long)t.a);
            mpz_t e;
            mpz_init(e);
            bool one = false;
            // The bound covers twice the exponent of the root for every trivial row. For 9^300+1
            // the root 3 has 3^600 = -1, so its order divides 1200, and the loop runs to 2464.
            for (unsigned long m = 1; m <= 8 * t.f.n + 64 && !one; m++) {
                mpz_powm_ui(e, x, m, n);
                one = mpz_cmp_ui(e, 1) == 0;
            }
            EXPECT_TRUE(one) << "a = " << t.a << " has no small order";
            mpz_clears(n, x, e, NULL);
        }
        // Without a form only 0 and +-1 modulo N are trivial.
        number_form none;
        form_init(&none);
        EXPECT_EQ(base_is_trivial(t.a, &none, N.g), 0);
        EXPECT_EQ(base_is_trivial(1, &none, N.g), 1);
        form_clear(&none);
        form_clear(&f);
        mpz_clears(k, b, NULL);
    }
}

TEST(NumTheory, FermatBaseChoice)
{
    // (2^1723+1)/3 and (3^1093-1)/2: the next usable prime, and with a
    // non-residue wanted, the first prime with (a/N) = -1 (GMP's symbol).
    const FormCase forms[] = {{"1", "2", 1723, 1, 3}, {"1", "3", 1093, -1, 2}, {"1", "6", 600, 1, 1}};
    for (const FormCase &fc : forms) {
        std::string ns = form_value(fc);
        G N(ns.c_str());
        mpz_t n, k, b, x;
        mpz_init_set_str(n, ns.c_str(), 10);
        mpz_init_set_str(k, fc.k, 10);
        mpz_init_set_str(b, fc.b, 10);
        mpz_init(x);
        number_form f;
        form_init(&f);
        form_set(&f, k, b, fc.c);
        for (uint64_t a0 : {2ULL, 3ULL, 4ULL, 8ULL, 9ULL, 10ULL}) {
            // Starts at -1, which is neither answer of base_is_trivial, so a flag left unwritten
            // fails the next check.
            int moved = -1;
            uint64_t a = choose_fermat_base(a0, &f, N.g, 0, &moved);
            EXPECT_EQ(moved, base_is_trivial(a0, &f, N.g)) << ns.substr(0, 10) << " a0=" << a0;
            EXPECT_FALSE(base_is_trivial(a, &f, N.g));
            if (moved) {
                EXPECT_GT(a, a0);
                mpz_set_ui(x, (unsigned long)a);
                EXPECT_NE(mpz_probab_prime_p(x, 20), 0) << a;
            } else {
                // A starting base that is not trivial is kept even when it is composite; only a
                // replacement has to be prime.
                EXPECT_EQ(a, a0);
            }
            uint64_t r = choose_fermat_base(a0, &f, N.g, 1, nullptr);
            mpz_set_ui(x, (unsigned long)r);
            // Compared with 1 rather than -1, so that a base with symbol 0, which shares a factor
            // with N, is also accepted.
            EXPECT_NE(mpz_jacobi(x, n), 1) << "a0=" << a0 << " r=" << r;
            EXPECT_FALSE(base_is_trivial(r, &f, N.g));
            // No usable prime is skipped.
            for (uint64_t p = a0 + 1; p < r; p++) {
                mpz_set_ui(x, (unsigned long)p);
                if (!mpz_probab_prime_p(x, 20)) continue;
                EXPECT_TRUE(mpz_jacobi(x, n) == 1 || base_is_trivial(p, &f, N.g)) << p;
            }
            uint64_t nx = next_fermat_base(r, &f, N.g, 1);
            // The result must grow strictly, so that a caller retrying with new bases cannot meet
            // the same one again.
            EXPECT_GT(nx, r);
            mpz_set_ui(x, (unsigned long)nx);
            EXPECT_NE(mpz_jacobi(x, n), 1);
        }
        form_clear(&f);
        mpz_clears(n, k, b, x, NULL);
    }
}

TEST(NumTheory, FormLucasBaseWantsANonResidueQ)
{
    for (const std::string &ns : lucas_numbers()) {
        G N(ns.c_str());
        mpz_t n, q, d;
        mpz_init_set_str(n, ns.c_str(), 10);
        mpz_inits(q, d, NULL);
        // A square N has no D with symbol -1, so no pair could be expected for it.
        if (mpz_even_p(n) || mpz_perfect_square_p(n)) {
            mpz_clears(n, q, d, NULL);
            continue;
        }
        number_form f;
        form_init(&f);
        uint64_t P = 3, Q = 1;
        int64_t r = formLucasBase(N.g, &P, &Q, &f, 1);
        if (r > 0) {
            EXPECT_EQ((int64_t)(P * P - 4 * Q), r);
            mpz_set_ui(q, (unsigned long)Q);
            mpz_set_si(d, (long)r);
            EXPECT_EQ(mpz_jacobi(q, n), -1) << ns << " Q=" << Q;
            EXPECT_EQ(mpz_jacobi(d, n), -1) << ns;
        } else if (r < -1) {
            EXPECT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r)) << ns;
        }
        // Without the wish Q = 1 stays, as genLucasBaseP gives it.
        P = 3;
        Q = 1;
        r = formLucasBase(N.g, &P, &Q, &f, 0);
        int p = genLucasBaseP(N.g, 3);
        // The two searches are comparable only when they stop at the same P. With Q = 1 the
        // discriminant is P^2 - 4, the one that genLucasBaseP uses.
        if (p > 0 && r > 0 && P == (uint64_t)p) {
            EXPECT_EQ(Q, 1u);
        }
        form_clear(&f);
        mpz_clears(n, q, d, NULL);
    }
}

namespace {

// Decimal text of z (GMP's buffer freed).
std::string mpzText(const mpz_t z)
{
    char *t = mpz_get_str(nullptr, 10, z);
    std::string s(t);
    free(t);
    return s;
}

// U_k(P, Q) mod n, P and Q taken as integers (D = P^2 - 4Q may be < 0), from
// x^k = U_k x - Q U_(k-1) in Z/n[x]/(x^2 - Px + Q).
void lucas_u(mpz_t u, const mpz_t k, long P, long Q, const mpz_t n)
{
    mpz_t a, b, c, d, t1, t2;
    mpz_inits(a, b, c, d, t1, t2, NULL);
    mpz_set_ui(a, 0);  // result A x + B, start 1
    mpz_set_ui(b, 1);
    // Reads k from its top bit, squaring each time and multiplying by x for a set bit. With P = 1,
    // Q = -1 and k = 3 the pair (A, B) goes (0, 1), (1, 0), (1, 1), (2, 1), so U_3 = 2.
    for (long i = (long)mpz_sizeinbase(k, 2) - 1; i >= 0; i--) {
        // square: (Ax + B)^2 = A^2 x^2 + 2AB x + B^2
        mpz_mul(c, a, a);
        mpz_mul(t1, a, b);
        mpz_mul_2exp(t1, t1, 1);
        mpz_mul(t2, b, b);
        // Since x^2 = Px - Q, the term A^2 x^2 adds A^2 P to the x part and takes A^2 Q from the
        // constant. a may be overwritten only now, when c, t1 and t2 hold the products of the old
        // values.
        mpz_mul_si(a, c, P);
        mpz_add(a, a, t1);
        mpz_mul_si(c, c, Q);
        mpz_sub(b, t2, c);
        mpz_mod(a, a, n);
        mpz_mod(b, b, n);
        if (mpz_tstbit(k, (mp_bitcnt_t)i)) {
            // times x: A x^2 + B x = (AP + B) x - AQ
            mpz_mul_si(t1, a, P);
            mpz_add(t1, t1, b);
            // Still needs the old A, so a takes its new value from t1 only afterwards.
            mpz_mul_si(b, a, -Q);
            mpz_mod(a, t1, n);
            mpz_mod(b, b, n);
        }
    }
    mpz_set(u, a);
    mpz_clears(a, b, c, d, t1, t2, NULL);
}

// Odd numbers N = 2 mod 3: 2*3^n - 1 for the n below 700, and k*6^n - 1,
// k*12^n - 1, k*3^n - 1 and k*9^n - 1 (3 alone, or 9, dividing N+1).
std::vector<std::string> cubic_numbers()
{
    std::vector<std::string> v;
    mpz_t N;
    mpz_init(N);
    for (unsigned n = 1; n < 700; n++) {
        mpz_ui_pow_ui(N, 3, n);
        mpz_mul_ui(N, N, 2);
        mpz_sub_ui(N, N, 1);
        if (mpz_probab_prime_p(N, 25)) v.push_back(mpzText(N));
    }
    struct F {
        unsigned long b, n;
    } forms[] = {{6, 120}, {12, 90}, {3, 200}, {9, 150}, {6, 7}, {3, 5}};
    for (const F &f : forms)
        for (unsigned long k = 1, found = 0; found < 6 && k < 5000; k++) {
            mpz_ui_pow_ui(N, f.b, f.n);
            mpz_mul_ui(N, N, k);
            mpz_sub_ui(N, N, 1);
            // For b = 3 and b = 9 an odd k makes N even, so only even k can pass. The search stops
            // after six primes for each form.
            if (mpz_odd_p(N) && mpz_fdiv_ui(N, 3) == 2 && mpz_probab_prime_p(N, 25)) {
                v.push_back(mpzText(N));
                found++;
            }
        }
    // Primes with 3 alone in N+1, where w itself is no cube.
    mpz_ui_pow_ui(N, 10, 40);
    for (int found = 0; found < 12;) {
        mpz_nextprime(N, N);
        unsigned long r = mpz_fdiv_ui(N, 9);
        // N mod 9 of 2 or 5 means N + 1 is 3 or 6 mod 9, so 3 divides it just once. A residue of 8
        // would bring in 9.
        if (r == 2 || r == 5) {
            v.push_back(mpzText(N));
            found++;
        }
    }
    mpz_clear(N);
    return v;
}

}  // namespace

// For primes N = 2 mod 3 the chosen (P, Q) passes the check of 3 in N+1 (and
// that of 2 when asked), computed here from the Lucas sequence itself.
TEST(NumTheory, CubicLucasBasePassesTheCheckOfThree)
{
    std::vector<std::string> ns = cubic_numbers();
    ASSERT_GT(ns.size(), 40u);
    size_t nine = 0;
    for (const std::string &s : ns) {
        SCOPED_TRACE(s.size() > 60 ? s.substr(0, 60) + "..." : s);
        G N(s.c_str());
        mpz_t n, e, u, g, d;
        mpz_init_set_str(n, s.c_str(), 10);
        mpz_inits(e, u, g, d, NULL);
        mpz_add_ui(e, n, 1);
        if (mpz_divisible_ui_p(e, 9)) nine++;
        number_form f;
        form_init(&f);
        for (int two = 0; two <= 1; two++) {
            uint64_t P = 0, Q = 0;
            ASSERT_EQ(cubicLucasBase(N.g, &P, &Q, &f, two), 1);
            ASSERT_GT(P, 0u);
            EXPECT_EQ(Q % 6, 1u);
            mpz_set_ui(d, (unsigned long)Q);
            EXPECT_EQ(mpz_probab_prime_p(d, 25), 2) << Q;
            // D = -3b^2 means 4Q = P^2 + 3b^2. Q = 7 with P = 1 and b = 3 fits: 1 + 27 = 28 and D
            // = -27. For N = 2 mod 3, (-3/N) = -1, so (D/N) is -1 whatever b is, provided b is
            // prime to N.
            long D = (long)(P * P) - 4 * (long)Q;
            ASSERT_LT(D, 0);
            EXPECT_EQ(-D % 27, 0) << "D = -3b^2 with 3 | b";
            mpz_set_si(d, D);
            EXPECT_EQ(mpz_jacobi(d, n), -1);
            mpz_set_ui(d, (unsigned long)Q);
            if (two) {
                // For prime N with (D/N) = -1, N divides U((N+1)/2) exactly when (Q/N) = 1. A
                // non-residue Q is thus what the check of 2 below depends on.
                EXPECT_EQ(mpz_jacobi(d, n), -1);
            }
            // U(N+1) = 0, U((N+1)/3) and with two U((N+1)/2) prime to N.
            lucas_u(u, e, (long)P, (long)Q, n);
            EXPECT_EQ(mpz_sgn(u), 0);
            mpz_divexact_ui(g, e, 3);
            lucas_u(u, g, (long)P, (long)Q, n);
            mpz_gcd(g, u, n);
            EXPECT_EQ(mpz_cmp_ui(g, 1), 0) << "P = " << P << ", Q = " << Q;
            if (two && mpz_even_p(e)) {
                mpz_divexact_ui(g, e, 2);
                lucas_u(u, g, (long)P, (long)Q, n);
                mpz_gcd(g, u, n);
                EXPECT_EQ(mpz_cmp_ui(g, 1), 0) << "P = " << P << ", Q = " << Q;
            }
        }
        form_clear(&f);
        mpz_clears(n, e, u, g, d, NULL);
    }
    EXPECT_GT(nine, 5u);
    // The last twelve entries have N mod 9 equal to 2 or 5 and so can never be counted in nine.
    EXPECT_LE(nine, ns.size() - 12);
}

// Composites end the search: a pair, a factor of N, or none (a cube N is a
// cube modulo every p); N = 1 mod 3 gets none.
TEST(NumTheory, CubicLucasBaseEndsOnComposites)
{
    mpz_t n;
    mpz_init(n);
    std::vector<std::string> ns = {"8", "125", "35", "77", "65", "1"};
    mpz_ui_pow_ui(n, 1000001, 3);  // a cube, 2 mod 3
    ns.push_back(mpzText(n));
    mpz_ui_pow_ui(n, 3, 400);
    mpz_mul_ui(n, n, 2);
    mpz_sub_ui(n, n, 1);
    mpz_mul_ui(n, n, 7);           // 7 | N
    ns.push_back(mpzText(n));
    mpz_set_str(n, "1000000000000000000000000000000000000000000000000000000000000000000000000007", 10);
    mpz_mul(n, n, n);              // a square, 1 mod 3
    ns.push_back(mpzText(n));
    ns.push_back("340282366920938463463374607431768211457");  // 2^128 + 1 = 2 mod 3, composite
    for (const std::string &s : ns) {
        SCOPED_TRACE(s);
        mpz_set_str(n, s.c_str(), 10);
        G N(s.c_str());
        number_form f;
        form_init(&f);
        uint64_t P = 0, Q = 0;
        int64_t r = cubicLucasBase(N.g, &P, &Q, &f, 1);
        if (r < -1) {
            EXPECT_TRUE(mpz_divisible_ui_p(n, (unsigned long)-r));
            // A reported factor has to be proper; handing back N itself would prove nothing.
            EXPECT_NE(mpz_cmp_ui(n, (unsigned long)-r), 0);
        } else if (r == 1) {
            EXPECT_EQ(mpz_fdiv_ui(n, 3), 2u);
        } else {
            EXPECT_EQ(r, -1);
        }
        // Covers the entry 1 and the square, both 1 mod 3, where neither a pair nor a factor is
        // accepted.
        if (mpz_fdiv_ui(n, 3) != 2) {
            EXPECT_EQ(r, -1);
        }
        if (s == "8" || s == "125") {
            EXPECT_EQ(r, -1) << "a cube has no pair";
        }
        form_clear(&f);
    }
    mpz_clear(n);
}
