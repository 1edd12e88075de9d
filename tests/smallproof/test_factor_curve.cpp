// Montgomery curve arithmetic of the factoring unit against an affine
// oracle in GMP, and its prime helpers.
#include <gtest/gtest.h>

#include <gmpxx.h>
#include <vector>

#include "smallproof/factor.h"
#include "tests/common/factor_testutil.h"

namespace {

// Affine point on B y^2 = x^3 + A x^2 + x modulo p; inf marks the neutral element.
struct Aff {
    mpz_class x, y;
    bool inf;
};

mpz_class modp(const mpz_class &a, const mpz_class &p) {
    mpz_class r = a % p;
    if (r < 0) r += p;
    return r;
}

mpz_class inv(const mpz_class &a, const mpz_class &p) {
    mpz_class r;
    mpz_invert(r.get_mpz_t(), modp(a, p).get_mpz_t(), p.get_mpz_t());
    return r;
}

struct Curve {
    mpz_class A, B, p;
};

Aff aff_add(const Curve &c, const Aff &P, const Aff &Q) {
    if (P.inf) return Q;
    if (Q.inf) return P;
    mpz_class lam;
    if (modp(P.x - Q.x, c.p) == 0) {
        if (modp(P.y + Q.y, c.p) == 0) return {0, 0, true};
        lam = modp((3 * P.x * P.x + 2 * c.A * P.x + 1) * inv(2 * c.B * P.y, c.p), c.p);
    } else {
        lam = modp((Q.y - P.y) * inv(Q.x - P.x, c.p), c.p);
    }
    mpz_class x3 = modp(c.B * lam * lam - c.A - P.x - Q.x, c.p);
    mpz_class y3 = modp(lam * (P.x - x3) - P.y, c.p);
    return {x3, y3, false};
}

Aff aff_mul(const Curve &c, Aff P, unsigned long m) {
    Aff R{0, 0, true};
    while (m) {
        if (m & 1) R = aff_add(c, R, P);
        P = aff_add(c, P, P);
        m >>= 1;
    }
    return R;
}

mpz_class val(giant g) {
    mpz_class z;
    gtompz(g, z.get_mpz_t());
    return z;
}

giant big(const mpz_class &z) { return giant_of(z.get_mpz_t(), 200); }

// The curve and point of choose12(s) modulo p, as giants and as an affine oracle.
struct CurveCase {
    giant N, x, z, an, ad;
    Curve c;
    Aff P;
};

CurveCase make(const mpz_class &p, int s) {
    CurveCase S;
    S.N = big(p);
    S.x = big(0);
    S.z = big(0);
    S.an = big(0);
    S.ad = big(0);
    choose12(S.x, S.z, s, S.an, S.ad, S.N);
    S.c.p = p;
    S.c.A = modp(val(S.an) * inv(val(S.ad), p) - 2, p);
    S.P.x = modp(val(S.x) * inv(val(S.z), p), p);
    S.P.y = 1;
    S.P.inf = false;
    S.c.B = modp(S.P.x * S.P.x * S.P.x + S.c.A * S.P.x * S.P.x + S.P.x, p);
    return S;
}

void drop(CurveCase &S) {
    for (giant g : {S.N, S.x, S.z, S.an, S.ad}) free(g);
}

// (X : Z) stands for the affine point Q (up to sign).
void expect_same(const CurveCase &S, giant X, giant Z, const Aff &Q, const char *what, long m) {
    mpz_class x = val(X), z = val(Z);
    if (Q.inf) {
        EXPECT_TRUE(modp(z, S.c.p) == 0) << what << " m=" << m;
    } else {
        ASSERT_TRUE(modp(z, S.c.p) != 0) << what << " m=" << m;
        EXPECT_TRUE(modp(x - Q.x * z, S.c.p) == 0) << what << " m=" << m;
    }
}

const char *kP127 = "170141183460469231731687303715884105727";   // 2^127 - 1

TEST(FactorCurve, Choose12FollowsSuyama) {
    mpz_class p(kP127);
    for (int s : {6, 7, 12345, 2147483647}) {
        CurveCase S = make(p, s);
        mpz_class u = modp(mpz_class(s) * s - 5, p), v = modp(mpz_class(4) * s, p);
        mpz_class x0 = modp(u * u * u * inv(v * v * v, p), p);
        mpz_class A = modp((v - u) * (v - u) * (v - u) * (3 * u + v) * inv(4 * u * u * u * v, p) - 2, p);
        EXPECT_TRUE(S.P.x == x0) << s;
        EXPECT_TRUE(S.c.A == A) << s;
        // (A+2)/4 = An/(4 Ad)
        EXPECT_TRUE(modp((A + 2) * 4 * val(S.ad) - 4 * val(S.an), p) == 0) << s;
        drop(S);
    }
}

TEST(FactorCurve, DoublingAndAdditionMatchAffineLaw) {
    mpz_class p(kP127);
    CurveCase S = make(p, 4242);
    giant x2 = big(0), z2 = big(0);
    ell_even(S.x, S.z, x2, z2, S.an, S.ad, S.N);
    expect_same(S, x2, z2, aff_mul(S.c, S.P, 2), "double", 2);
    // 3P = 2P + P with difference P
    ell_odd(S.x, S.z, x2, z2, S.x, S.z, S.N);
    expect_same(S, x2, z2, aff_mul(S.c, S.P, 3), "add", 3);
    free(x2);
    free(z2);
    drop(S);
}

TEST(FactorCurve, LadderMatchesRepeatedAddition) {
    mpz_class p(kP127);
    CurveCase S = make(p, 987654);
    const int K = factor_sanitized() ? 60 : 300;
    // R[k] = kP by repeated addition: R[k] = R[k-1] + P with difference R[k-2].
    std::vector<giant> rx(K + 1), rz(K + 1);
    rx[1] = big(val(S.x));
    rz[1] = big(val(S.z));
    rx[2] = big(val(S.x));
    rz[2] = big(val(S.z));
    ell_even(rx[2], rz[2], rx[2], rz[2], S.an, S.ad, S.N);
    for (int k = 3; k <= K; k++) {
        rx[k] = big(val(S.x));
        rz[k] = big(val(S.z));
        gtog(rx[k - 1], rx[k]);
        gtog(rz[k - 1], rz[k]);
        ell_odd(S.x, S.z, rx[k], rz[k], rx[k - 2], rz[k - 2], S.N);
    }
    giant x = big(0), z = big(0);
    for (int m = 1; m <= K; m++) {
        gtog(S.x, x);
        gtog(S.z, z);
        ell_mul(x, z, m, S.an, S.ad, S.N);
        mpz_class lhs = modp(val(x) * val(rz[m]) - val(rx[m]) * val(z), p);
        EXPECT_TRUE(lhs == 0) << "m=" << m;
        EXPECT_TRUE(modp(val(z), p) != 0) << "m=" << m;
    }
    // and both against the affine law at a few points
    for (int m : {1, 2, 3, 17, K / 2, K}) expect_same(S, rx[m], rz[m], aff_mul(S.c, S.P, m), "repeated", m);
    for (int k = 1; k <= K; k++) {
        free(rx[k]);
        free(rz[k]);
    }
    free(x);
    free(z);
    drop(S);
    wclear();
}

TEST(FactorCurve, LadderOfStageOneMultipliers) {
    mpz_class p(kP127);
    CurveCase S = make(p, 31337);
    giant x = big(0), z = big(0);
    for (long m : {4L, 5L, 65536L, 177147L, 78125L, 4913L, 1000003L, 2147483647L}) {
        gtog(S.x, x);
        gtog(S.z, z);
        ell_mul(x, z, (int)m, S.an, S.ad, S.N);
        expect_same(S, x, z, aff_mul(S.c, S.P, (unsigned long)m), "ladder", m);
    }
    // m = 1 leaves the point alone
    gtog(S.x, x);
    gtog(S.z, z);
    ell_mul(x, z, 1, S.an, S.ad, S.N);
    EXPECT_EQ(gcompg(x, S.x), 0);
    EXPECT_EQ(gcompg(z, S.z), 0);
    free(x);
    free(z);
    drop(S);
    wclear();
}

TEST(FactorCurve, LadderReachesTheNeutralElementAtTheOrder) {
    // A small prime: find the order of P by the affine oracle, then the
    // ladder's Z must vanish exactly at multiples of it.
    mpz_class p("1000003");
    CurveCase S = make(p, 77);
    unsigned long order = 0;
    Aff R = S.P;
    for (unsigned long k = 1; k < 2100000; k++) {
        if (R.inf) {
            order = k;
            break;
        }
        R = aff_add(S.c, R, S.P);
    }
    ASSERT_GT(order, 0u);
    EXPECT_EQ(order % 2, 0u);  // Suyama curves have a point of order 12, so even orders are typical
    giant x = big(0), z = big(0);
    for (unsigned long m : {order, 2 * order, order - 1, order + 1}) {
        gtog(S.x, x);
        gtog(S.z, z);
        ell_mul(x, z, (int)m, S.an, S.ad, S.N);
        bool zero = modp(val(z), p) == 0;
        EXPECT_EQ(zero, m % order == 0) << "m=" << m << " order=" << order;
    }
    free(x);
    free(z);
    drop(S);
    wclear();
}

TEST(FactorPrimes, TableHoldsThePrimesBelow65536) {
    fillpr();
    EXPECT_EQ(pr[0], 2);
    EXPECT_EQ(pr[1], 3);
    EXPECT_EQ(pr[NPR - 1], 65521);
    mpz_class q(1);
    for (int i = 0; i < NPR; i++) {
        mpz_nextprime(q.get_mpz_t(), q.get_mpz_t());
        ASSERT_TRUE(q == pr[i]) << i;
    }
}

TEST(FactorPrimes, TrialDivisionKeepsSmallPrimes) {
    fillpr();
    // Candidates below 65536 are primes of the table itself: they must not be
    // rejected as their own divisors.
    std::vector<char> comp(300001, 0);
    for (long i = 2; i * i <= 300000; i++)
        if (!comp[i])
            for (long j = i * i; j <= 300000; j += i) comp[j] = 1;
    for (long l = 0; l <= 300000; l++) ASSERT_EQ(isprime_pr(l), l >= 2 && !comp[l]) << l;
    EXPECT_EQ(isprime_pr(65521), 1);
    EXPECT_EQ(isprime_pr(65521L * 65521L), 0);
    EXPECT_EQ(isprime_pr(99999989), 1);
    EXPECT_EQ(isprime_pr(4294967291L), 1);   // largest prime below 2^32
    EXPECT_EQ(isprime_pr(4294835969L), 0);   // 65519 * 65551
}

TEST(FactorPrimes, BigPrimeqIsTheBaseFiveFermatTest) {
    struct {
        const char *n;
        int want;
    } cases[] = {
        {"0", 0}, {"1", 0}, {"2", 1}, {"3", 1},
        {"4", 1},                                           // 5^3 = 125 = 1 (mod 4)
        {"5", 0},                                           // 5 divides itself: 5^4 = 0 (mod 5)
        {"7", 1}, {"561", 1},                               // a Carmichael number passes
        {"4294967291", 1}, {"4294835969", 0},
        {"170141183460469231731687303715884105727", 1},
        {"170141183460469231731687303715884105729", 0},
    };
    for (auto &c : cases) {
        mpz_class n(c.n);
        giant g = big(n);
        EXPECT_EQ(bigprimeq(g), c.want) << c.n;
        free(g);
    }
}

}  // namespace
