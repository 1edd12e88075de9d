// Division, remainder, reciprocal cache, inverse, gcd and powering against GMP.
#include <vector>
#include "tests/giants/giant_oracle.h"

namespace {

// Fixed seed, so a failing operand comes back on the next run. It must not be copied, as both
// copies would clear one state.
struct Rand {
    gmp_randstate_t rs;
    explicit Rand(unsigned long seed) {
        gmp_randinit_default(rs);
        gmp_randseed_ui(rs, seed);
    }
    ~Rand() { gmp_randclear(rs); }
};

struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    explicit Z(long v) { mpz_init_set_si(z, v); }
    ~Z() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
};

// Owns a giant for the length of a scope. The default room of 64 digits is there because the
// operations write their results over the operand.
struct G {
    giant g;
    explicit G(long v, int room = 64) {
        Z z(v);
        g = mkgiant(z, room);
    }
    G(mpz_ptr z, int room) { g = mkgiant(z, room); }
    ~G() { free(g); }
    operator giant() const { return g; }
    // Meant for results that fit a long; larger ones, such as 65536^5 = 2^80, are compared as GMP
    // integers instead.
    long val() const {
        Z z;
        tompz(g, z);
        return mpz_get_si(z);
    }
};

int big_digits() { return sanitized_run() ? 6000 : 20800; }

// Checks divg and modg of n by d against GMP (truncating quotient,
// non-negative remainder), and that d is left as it was.
void check_divmod(mpz_ptr n, mpz_ptr d) {
    int room = (int)(mpz_sizeinbase(n, 2) / 16 + mpz_sizeinbase(d, 2) / 16 + 8);
    giant gd = mkgiant(d), gq = mkgiant(n, room), gr = mkgiant(n, room);
    Z q, r;
    // Quotient and remainder round differently for negative n, so they do not recombine to n: -100
    // by 7 gives -14 and 5, and -14*7 + 5 is -93.
    mpz_tdiv_q(q, n, d);
    mpz_fdiv_r(r, n, d);
    divg(gd, gq);
    modg(gd, gr);
    EXPECT_GIANT_EQ(gq, q) << "divg n bits " << mpz_sizeinbase(n, 2) << " d bits " << mpz_sizeinbase(d, 2);
    EXPECT_GIANT_EQ(gr, r) << "modg n bits " << mpz_sizeinbase(n, 2) << " d bits " << mpz_sizeinbase(d, 2);
    EXPECT_GIANT_EQ(gd, d);
    free(gd);
    free(gq);
    free(gr);
}

TEST(GiantDiv, SmallCases) {
    // One divisor serves all rows. An exact negative multiple such as -7 must leave 0 and not 7,
    // while -1 leaves 6 with quotient 0.
    G d(7);
    struct { long n, q, r; } cases[] = {{100, 14, 2}, {-100, -14, 5}, {6, 0, 6}, {7, 1, 0},
                                       {-14, -2, 0}, {3, 0, 3}, {0, 0, 0}, {-1, 0, 6}, {-7, -1, 0}};
    for (auto &c : cases) {
        G q(c.n), r(c.n);
        divg(d, q);
        modg(d, r);
        EXPECT_EQ(q.val(), c.q) << c.n;
        EXPECT_EQ(r.val(), c.r) << c.n;
    }
}

TEST(GiantDiv, ReciprocalValues) {
    // With s the bit length of d - 1, these are floor(2^(2s) / d). For d = 5, s is 3 and 64/5
    // gives 12; for d = 7, 64/7 gives 9; a power of two is its own reciprocal.
    struct { long d, r; } cases[] = {{3, 5}, {1, 1}, {2, 2}, {4, 4}, {1024, 1024}, {65536, 65536}, {5, 12}, {7, 9}};
    for (auto &c : cases) {
        G d(c.d), r(0);
        make_recip(d, r);
        EXPECT_EQ(r.val(), c.r) << c.d;
    }
    // d*r <= 2^(2s) and close to it, for assorted sizes.
    Rand rnd(11);
    for (int digits : {1, 2, 5, 41, 300, 2000}) {
        Z d, r, lhs, p;
        mpz_urandomb(d, rnd.rs, 16 * digits);
        // Adding 2 keeps d - 1 at least 1, since mpz_sizeinbase reports one bit for zero and s
        // would come out wrong.
        mpz_add_ui(d, d, 2);
        giant gd = mkgiant(d), gr = newgiant(digits + 8);
        make_recip(gd, gr);
        tompz(gr, r);
        Z dm1;
        mpz_sub_ui(dm1, d, 1);
        size_t s = mpz_sizeinbase(dm1, 2);
        mpz_setbit(p, 2 * s);
        mpz_mul(lhs, d, r);
        EXPECT_LE(mpz_cmp(lhs, p), 0);
        // Three more multiples of d must pass 2^(2s), so d*(r + 3) > 2^(2s): the reciprocal may
        // fall short of the floor by at most 2, and the check before it forbids overshoot.
        mpz_add(lhs, lhs, d);
        mpz_add(lhs, lhs, d);
        mpz_add(lhs, lhs, d);
        EXPECT_GT(mpz_cmp(lhs, p), 0) << "reciprocal far below the floor";
        free(gd);
        free(gr);
    }
}

TEST(GiantDiv, DividendsAroundTheDivisor) {
    Rand rnd(12);
    std::vector<int> dsizes = {1, 2, 3, 4, 5, 20, 41, 200, 201, 1500};
    for (int dd : dsizes) {
        for (int shape = 0; shape < 4; shape++) {
            Z d;
            shaped(d, rnd.rs, dd, (Shape)shape);
            // Pointers, because a growing vector would copy Z objects and two of them would then
            // clear the same limbs. The loop below deletes each one after use.
            std::vector<Z *> ns;
            auto add = [&](auto f) {
                Z *n = new Z;
                f(n->z);
                ns.push_back(n);
            };
            add([&](mpz_ptr n) { mpz_set_ui(n, 1); });                       // far below
            add([&](mpz_ptr n) { mpz_sub_ui(n, d, 1); });                    // just below
            add([&](mpz_ptr n) { mpz_set(n, d); });                          // equal
            add([&](mpz_ptr n) { mpz_add_ui(n, d, 1); });                    // just above
            add([&](mpz_ptr n) { mpz_mul(n, d, d); });                       // the square
            // d*d - 1 = (d - 1)*d + (d - 1), the largest possible remainder, so a quotient
            // estimate off by one shows up at once. For d = 7, 48 is 6*7 + 6.
            add([&](mpz_ptr n) { mpz_mul(n, d, d); mpz_sub_ui(n, n, 1); });  // below the square
            add([&](mpz_ptr n) { mpz_mul(n, d, d); mpz_mul_2exp(n, n, 3); mpz_add_ui(n, n, 5); });
            add([&](mpz_ptr n) { shaped(n, rnd.rs, 2 * dd, SHAPE_ONES); });  // all 0xFFFF
            add([&](mpz_ptr n) { shaped(n, rnd.rs, 2 * dd + 3, SHAPE_RANDOM); });
            // Here the quotient, about 6*dd + 11 digits, is far longer than the divisor.
            add([&](mpz_ptr n) { shaped(n, rnd.rs, 7 * dd + 11, SHAPE_RANDOM); });  // far above
            for (Z *n : ns) {
                check_divmod(n->z, d);
                mpz_neg(n->z, n->z);
                check_divmod(n->z, d);
                delete n;
            }
        }
    }
}

TEST(GiantDiv, SpecialDivisors) {
    Rand rnd(13);
    std::vector<Z *> ds;
    auto push = [&](auto f) {
        Z *d = new Z;
        f(d->z);
        ds.push_back(d);
    };
    push([](mpz_ptr d) { mpz_set_ui(d, 1); });
    push([](mpz_ptr d) { mpz_set_ui(d, 2); });
    push([](mpz_ptr d) { mpz_set_ui(d, 10); });
    // The exponents sit around digit boundaries. For k = 16 the divisors are 65536, 65535 and
    // 65537: a lone bit, a full digit, and a value just over one digit.
    for (unsigned k : {15u, 16u, 17u, 31u, 32u, 33u, 48u, 49u, 64u, 127u, 1000u, 3217u}) {
        push([k](mpz_ptr d) { mpz_set_ui(d, 0); mpz_setbit(d, k); });
        push([k](mpz_ptr d) { mpz_set_ui(d, 0); mpz_setbit(d, k); mpz_sub_ui(d, d, 1); });
        push([k](mpz_ptr d) { mpz_set_ui(d, 0); mpz_setbit(d, k); mpz_add_ui(d, d, 1); });
    }
    for (Z *d : ds) {
        // Length 0 gives a zero dividend, whose quotient and remainder must both be 0.
        for (int nd : {0, 1, 3, 9, 80, 700}) {
            Z n;
            shaped(n, rnd.rs, nd, SHAPE_RANDOM);
            check_divmod(n, d->z);
            mpz_neg(n, n);
            check_divmod(n, d->z);
            shaped(n, rnd.rs, nd, SHAPE_ONES);
            check_divmod(n, d->z);
        }
        delete d;
    }
}

TEST(GiantDiv, BigOperands) {
    Rand rnd(14);
    int big = big_digits();
    // The pairs vary the quotient's length against the divisor's: about equal for big/2, a little
    // shorter for big/2 + 3, one or two digits for big - 1, and nearly the whole dividend for
    // one-digit divisors.
    for (auto [nd, dd] : std::vector<std::pair<int, int>>{{big, big / 2}, {big, big / 2 + 3}, {big, 3}, {big, 1},
                                                          {big, 350}, {big, big - 1}, {2 * big - 1, big}})
        for (int sgn : {1, -1}) {
            Z n, d;
            shaped(n, rnd.rs, nd, SHAPE_RANDOM);
            shaped(d, rnd.rs, dd, SHAPE_RANDOM);
            if (sgn < 0) mpz_neg(n, n);
            check_divmod(n, d);
        }
}

// Follows one cache entry through a change of object, a change of value and alternating divisors.
// The 70-digit dividend is well above the 30-digit divisor, so modg cannot answer by its fast
// paths and has to use the entry.
TEST(GiantDiv, CacheKeyedByValue) {
    Rand rnd(15);
    Z d, n, want;
    shaped(d, rnd.rs, 30, SHAPE_RANDOM);
    shaped(n, rnd.rs, 70, SHAPE_RANDOM);
    giant d1 = mkgiant(d), d2 = mkgiant(d);
    giant g = mkgiant(n, 80);
    modg(d1, g);
    mpz_fdiv_r(want, n, d);
    EXPECT_GIANT_EQ(g, want);
    ASSERT_NE(cur_den, nullptr);
    EXPECT_NE(cur_den, d1);  // the cache holds its own copy
    // Another object with the same value hits the same entry.
    free(d1);
    // d1 is already freed here, so an entry that merely pointed at its digits would now compare d2
    // with released memory.
    giant h = mkgiant(n, 80);
    modg(d2, h);
    EXPECT_GIANT_EQ(h, want);
    // The divisor changes after use: the entry must not be reused.
    iaddg(2, d2);
    // The GMP copy follows the giant; a stale reciprocal would give the quotient for the old
    // divisor.
    mpz_add_ui(d, d, 2);
    giant k = mkgiant(n, 80);
    divg(d2, k);
    mpz_tdiv_q(want, n, d);
    EXPECT_GIANT_EQ(k, want);
    // Alternating divisors (N and 10) rebuild the reciprocal each time.
    giant ten = newgiant(4);
    itog(10, ten);
    for (int i = 0; i < 6; i++) {
        giant x = mkgiant(n, 80);
        modg(i & 1 ? ten : d2, x);
        // The remainder by 10 is the answer for odd i; even rounds, which divide by d2, replace it
        // on the next line.
        mpz_fdiv_r_ui(want, n, 10);
        if (!(i & 1)) mpz_fdiv_r(want, n, d);
        EXPECT_GIANT_EQ(x, want) << i;
        free(x);
    }
    free(ten);
    free(d2);
    free(g);
    free(h);
    free(k);
}

TEST(GiantDiv, Invg) {
    // invg(n, x) leaves the inverse in x and returns 1, or leaves the gcd and returns 0. In 7 and
    // -3, x reduces to 4 and 4*2 = 8 gives 2; 12 and 8 share 4; modulo 1 the inverse is 0.
    struct { long n, x, want, ret; } cases[] = {
        {7, 3, 5, 1}, {7, 10, 5, 1}, {7, 0, 7, 0}, {12, 8, 4, 0}, {7, 1, 1, 1}, {7, -3, 2, 1}, {1, 5, 0, 1},
        {65537, 65536, 65536, 1}, {1000003, 2, 500002, 1},
    };
    for (auto &c : cases) {
        G n(c.n), x(c.x);
        EXPECT_EQ(invg(n, x), c.ret) << c.n << " " << c.x;
        EXPECT_EQ(x.val(), c.want) << c.n << " " << c.x;
    }
    Rand rnd(16);
    for (int nd : {2, 8, 16, 17, 40, 300, 3000, big_digits()}) {
        for (int trial = 0; trial < 4; trial++) {
            Z n, x, want, g;
            shaped(n, rnd.rs, nd, SHAPE_RANDOM);
            // Odd trials make x a digit longer than n, so it has to be reduced first.
            shaped(x, rnd.rs, nd + (trial & 1), SHAPE_RANDOM);
            if (trial == 3) {
                mpz_mul_ui(n, n, 6);  // share a factor with x
                mpz_mul_ui(x, x, 3);
            }
            giant gn = mkgiant(n), gx = mkgiant(x, 2 * nd + 8);
            int ok = invg(gn, gx);
            // Random pairs can share a factor as well, so GMP decides which outcome to expect, not
            // the trial number.
            if (mpz_invert(want, x, n)) {
                EXPECT_EQ(ok, 1);
                EXPECT_GIANT_EQ(gx, want);
            } else {
                mpz_mod(want, x, n);
                mpz_gcd(g, n, want);
                EXPECT_EQ(ok, 0);
                EXPECT_GIANT_EQ(gx, g);
            }
            free(gn);
            free(gx);
        }
    }
}

TEST(GiantDiv, Gcd) {
    // Zero operands have rules of their own that differ from mpz_gcd: the other operand comes back
    // with its sign, so 0 and -4 give -4, and two zeros give 1. With both non-zero the result is
    // positive.
    struct { long a, b, want; } cases[] = {{12, 18, 6}, {-12, 18, 6}, {5, 0, 5}, {0, 0, 1}, {0, -4, -4},
                                          {-5, 0, -5}, {12, -18, 6}, {1, 65536, 1}, {65536, 1 << 20, 65536}};
    for (auto &c : cases) {
        G a(c.a), b(c.b);
        gcdg(a, b);
        EXPECT_EQ(b.val(), c.want) << c.a << " " << c.b;
    }
    Rand rnd(17);
    for (int nd : {1, 3, 30, 64, 65, 500, 4000, big_digits()}) {
        for (int trial = 0; trial < 4; trial++) {
            Z a, b, c, want;
            shaped(a, rnd.rs, nd, SHAPE_RANDOM);
            shaped(b, rnd.rs, nd / 2 + 1, trial == 2 ? SHAPE_POW2 : SHAPE_RANDOM);
            shaped(c, rnd.rs, nd / 3 + 1, SHAPE_RANDOM);
            // The common factor c makes the gcd at least nd/3 + 1 digits long; unrelated random
            // operands would mostly have a tiny one.
            mpz_mul(a, a, c);
            mpz_mul(b, b, c);
            if (trial & 1) mpz_neg(a, a);
            giant ga = mkgiant(a), gb = mkgiant(b, nd + 8);
            gcdg(ga, gb);
            mpz_gcd(want, a, b);
            EXPECT_GIANT_EQ(gb, want) << nd;
            free(ga);
            free(gb);
        }
    }
}

TEST(GiantDiv, Powering) {
    G x(3), m(7);
    powermod(x, 0, m);
    EXPECT_EQ(x.val(), 1);
    G y(3), e(5);
    // 3^5 = 243 = 34*7 + 5.
    powermodg(y, e, m);
    EXPECT_EQ(y.val(), 5);
    G z(3), e0(0);
    powermodg(z, e0, m);
    EXPECT_EQ(z.val(), 1);
    G p(0);
    powerg(10, 3, p);
    EXPECT_EQ(p.val(), 1000);
    powerg(-2, 3, p);
    EXPECT_EQ(p.val(), -8);
    powerg(7, 0, p);
    EXPECT_EQ(p.val(), 1);
    powerg(65536, 5, p);
    Z want;
    mpz_ui_pow_ui(want, 65536, 5);
    EXPECT_GIANT_EQ(p.g, want);

    Rand rnd(18);
    for (int md : {1, 3, 45, 210, 900}) {
        for (int trial = 0; trial < 3; trial++) {
            Z mm, base, ex, w;
            shaped(mm, rnd.rs, md, SHAPE_RANDOM);
            // The base is two digits longer than the modulus and in trial 1 negative, yet the
            // result must lie in 0..mm-1.
            shaped(base, rnd.rs, md + 2, SHAPE_RANDOM);
            if (trial == 1) mpz_neg(base, base);
            shaped(ex, rnd.rs, trial == 2 ? 8 : 2, SHAPE_RANDOM);
            giant gm = mkgiant(mm), gx = mkgiant(base, 2 * md + 8), ge = mkgiant(ex);
            powermodg(gx, ge, gm);
            mpz_powm(w, base, ex, mm);
            EXPECT_GIANT_EQ(gx, w) << md;
            // powermod takes an int exponent and refuses negative ones, so the low 31 bits are
            // kept.
            unsigned long small = mpz_get_ui(ex) & 0x7FFFFFFF;
            free(gx);
            // The first power overwrote gx, so the base is built again.
            gx = mkgiant(base, 2 * md + 8);
            powermod(gx, (int)small, gm);
            mpz_powm_ui(w, base, small, mm);
            EXPECT_GIANT_EQ(gx, w) << md;
            free(gm);
            free(gx);
            free(ge);
        }
    }
    // A modulus of about 10^5 decimal digits with a short exponent.
    int big = big_digits();
    Z mm, base, w;
    shaped(mm, rnd.rs, big, SHAPE_RANDOM);
    // All ones at the modulus's own length is never below the modulus, so the base needs reducing
    // here too.
    shaped(base, rnd.rs, big, SHAPE_ONES);
    giant gm = mkgiant(mm), gx = mkgiant(base, 2 * big + 8);
    powermod(gx, 5, gm);
    mpz_powm_ui(w, base, 5, mm);
    EXPECT_GIANT_EQ(gx, w);
    free(gm);
    free(gx);
}

}  // namespace
