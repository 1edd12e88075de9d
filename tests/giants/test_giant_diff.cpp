// Differential tests of the giants against GMP: every sign combination,
// sizes around the dispatch thresholds, long carry chains, aliasing.
#include <vector>
#include "tests/giants/giant_oracle.h"
#include "giants/giantpriv.h"

namespace {

// Owns a GMP random state with a fixed seed, so a test draws the same operands in the same order
// on each run; an added draw shifts the operands that follow it. A copy would clear the same state
// twice, so it is handed on as r.rs.
struct Rand {
    gmp_randstate_t rs;
    Rand(unsigned long seed) {
        gmp_randinit_default(rs);
        gmp_randseed_ui(rs, seed);
    }
    ~Rand() { gmp_randclear(rs); }
};

// Scope-bound mpz_t. The conversion lets a Z stand where a GMP function wants an mpz_ptr, but
// macros that read the struct's fields, such as mpz_sgn, need the member z itself. Like Rand it
// must not be copied, since both copies would clear the same limbs.
struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    ~Z() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
};

const Shape kShapes[] = {SHAPE_RANDOM, SHAPE_ONES, SHAPE_SPARSE, SHAPE_POW2};
const int kSigns[][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

// 20800 digits of 16 bits are 332800 bits, or about 100180 decimal digits; the sanitized size of
// 6000 is about 28900.
int big_digits() { return sanitized_run() ? 6000 : 20800; }  // about 10^5 decimal digits

TEST(GiantDiff, AddSubAllSignsAndShapes) {
    Rand r(1);
    std::vector<int> sizes = {0, 1, 2, 3, 7, 40, 41, 200, 201, 1000, big_digits()};
    for (int p : sizes)
        for (int q : {0, 1, 5, 41, 1000, p, p + 1})
            for (Shape sa : kShapes)
                for (auto &sg : kSigns) {
                    Z a, b, want;
                    shaped(a, r.rs, p, sa);
                    // With b all 0xFFFF a carry runs its full length: a = 0xFFFF plus five such
                    // digits is 2^80 + 65534, which needs a sixth digit.
                    shaped(b, r.rs, q, SHAPE_ONES);
                    if (sg[0] < 0) mpz_neg(a, a);
                    if (sg[1] < 0) mpz_neg(b, b);
                    giant ga = mkgiant(a), gb = mkgiant(b, q + p + 4);
                    addg(ga, gb);
                    mpz_add(want, b, a);
                    EXPECT_GIANT_EQ(gb, want);
                    // Undoing the sum in place also shows that addg left gb in a state the next
                    // operation can use.
                    subg(ga, gb);  // back to b
                    EXPECT_GIANT_EQ(gb, b);
                    subg(ga, gb);
                    mpz_sub(want, b, a);
                    EXPECT_GIANT_EQ(gb, want);
                    free(ga);
                    free(gb);
                    // This leaves the sign loop after its first pair, so at the big size the
                    // shapes other than random run with both operands positive and nothing else.
                    if (p > 1000 && sa != SHAPE_RANDOM) break;
                }
}

// Opposite values must cancel to a sign field of exactly 0, with no leading zero digits counted.
TEST(GiantDiff, AddSubEqualMagnitudes) {
    Rand r(2);
    for (int p : {1, 2, 50, 300}) {
        Z a, want;
        shaped(a, r.rs, p, SHAPE_RANDOM);
        giant ga = mkgiant(a), gb = mkgiant(a);
        gb->sign = -gb->sign;
        addg(ga, gb);
        EXPECT_EQ(gb->sign, 0);
        gtog(ga, gb);
        subg(ga, gb);
        EXPECT_EQ(gb->sign, 0);
        gtog(ga, gb);
        // Both arguments are one object, so addg reads the digits it is overwriting. The block
        // from mkgiant has at least one digit to spare for the carry out of the doubling.
        addg(gb, gb);
        mpz_mul_2exp(want, a, 1);
        EXPECT_GIANT_EQ(gb, want);
        free(ga);
        free(gb);
    }
}

// The rows fit one rule: Karatsuba when both lengths lie in 41..200, otherwise GMP once p*q
// reaches 40000, otherwise schoolbook. So 200 x 200 = 40000 is still Karatsuba, 201 x 199 = 39999
// is schoolbook, and 2 x 20000 goes to GMP.
TEST(GiantDiff, DispatchPicksTheMethodBySize) {
    struct { int p, q, method; } cases[] = {
        {41, 200, MUL_KARATSUBA}, {200, 41, MUL_KARATSUBA}, {41, 41, MUL_KARATSUBA}, {200, 200, MUL_KARATSUBA},
        {40, 200, MUL_SCHOOLBOOK}, {41, 201, MUL_SCHOOLBOOK}, {201, 199, MUL_SCHOOLBOOK}, {199, 201, MUL_SCHOOLBOOK},
        {201, 201, MUL_GMP}, {2, 20000, MUL_GMP}, {2, 19999, MUL_SCHOOLBOOK}, {39, 39, MUL_SCHOOLBOOK},
        {40, 40, MUL_SCHOOLBOOK}, {0, 100000, MUL_SCHOOLBOOK}, {1, 40000, MUL_GMP}, {1, 39999, MUL_SCHOOLBOOK},
        {100, 400, MUL_GMP}, {40, 999, MUL_SCHOOLBOOK}, {40, 1000, MUL_GMP},
    };
    for (auto &c : cases) EXPECT_EQ(mul_method(c.p, c.q), c.method) << c.p << " x " << c.q;
    // Squares: 199 and 200 digits by Karatsuba, 39 schoolbook, 201 GMP.
    EXPECT_EQ(mul_method(199, 199), MUL_KARATSUBA);
    EXPECT_EQ(mul_method(39, 39), MUL_SCHOOLBOOK);
    EXPECT_EQ(mul_method(201, 201), MUL_GMP);
    // Modes 1 to 3 force a method whatever the size: 300 x 300 = 90000 would go to GMP by size,
    // yet modes 1 and 3 override that.
    int modes[] = {1, 2, 3, 7};
    int want[] = {MUL_SCHOOLBOOK, MUL_GMP, MUL_KARATSUBA, MUL_NONE};
    for (int i = 0; i < 4; i++) {
        setmulmode(modes[i]);
        EXPECT_EQ(mul_method(300, 300), want[i]);
    }
    // An unknown mode leaves the operand untouched.
    giant g = newgiant(8);
    itog(12345, g);
    mulg(g, g);
    squareg(g);
    EXPECT_EQ(gtoi(g), 12345);
    free(g);
    // The mode is shared by the whole process. Left at 7, later products in the same run would
    // leave their operands unchanged.
    setmulmode(0);
}

TEST(GiantDiff, MulAcrossDispatchThresholds) {
    Rand r(3);
    // (p, q) pairs on both sides of every cut-off of the dispatch.
    std::vector<std::pair<int, int>> pq = {
        {0, 5}, {5, 0}, {1, 1}, {3, 3}, {4, 4}, {4, 5}, {5, 5}, {3, 20000}, {2, 20000},
        {4, 10000}, {5, 8000}, {39, 39}, {40, 40}, {40, 41}, {41, 41}, {41, 200}, {200, 41},
        {200, 200}, {200, 201}, {201, 200}, {201, 199}, {199, 201}, {201, 201}, {50, 190},
        {41, 120}, {100, 399}, {400, 401}, {1000, 1000}, {17, 5000}, {3000, 7000},
    };
    for (auto [p, q] : pq)
        for (Shape sh : {SHAPE_RANDOM, SHAPE_ONES})
            for (auto &sg : kSigns) {
                Z a, b, want;
                shaped(a, r.rs, p, sh);
                shaped(b, r.rs, q, sh);
                if (sg[0] < 0) mpz_neg(a, a);
                if (sg[1] < 0) mpz_neg(b, b);
                // The product is written over gb, which therefore needs p + q digits although b
                // has q.
                giant ga = mkgiant(a), gb = mkgiant(b, p + q + 2);
                mulg(ga, gb);
                mpz_mul(want, a, b);
                EXPECT_GIANT_EQ(gb, want) << " p=" << p << " q=" << q;
                // The first operand is an input and must come out unchanged.
                EXPECT_GIANT_EQ(ga, a);
                free(ga);
                free(gb);
            }
}

TEST(GiantDiff, EveryMethodInEveryMode) {
    Rand r(4);
    for (int mode = 0; mode <= 3; mode++) {
        setmulmode(mode);
        for (auto [p, q] : std::vector<std::pair<int, int>>{{1, 1}, {6, 9}, {41, 45}, {90, 150}, {150, 33}, {300, 260}, {513, 77}})
            for (auto &sg : kSigns) {
                Z a, b, want;
                shaped(a, r.rs, p, SHAPE_RANDOM);
                shaped(b, r.rs, q, SHAPE_ONES);
                if (sg[0] < 0) mpz_neg(a, a);
                if (sg[1] < 0) mpz_neg(b, b);
                // ga gets more room than its own digits because the aliased square further down is
                // written over it.
                giant ga = mkgiant(a, 2 * (p + q) + 4), gb = mkgiant(b, 2 * (p + q) + 4);
                mulg(ga, gb);
                mpz_mul(want, a, b);
                EXPECT_GIANT_EQ(gb, want) << "mode " << mode << " p=" << p << " q=" << q;
                mulg(ga, ga);  // aliasing squares
                mpz_mul(want, a, a);
                EXPECT_GIANT_EQ(ga, want) << "mode " << mode << " square p=" << p;
                free(ga);
                free(gb);
            }
    }
    // The loop ends in mode 3; mode 0 brings back the choice by size before the routines are
    // called directly.
    setmulmode(0);
    // Each routine directly, including very unequal Karatsuba halves.
    for (auto [p, q] : std::vector<std::pair<int, int>>{{41, 200}, {200, 41}, {45, 190}, {120, 120}, {7, 3}}) {
        Z a, b, want;
        shaped(a, r.rs, p, SHAPE_RANDOM);
        shaped(b, r.rs, q, SHAPE_RANDOM);
        mpz_mul(want, a, b);
        void (*fns[])(giant, giant) = {grammarmulg, karatmulg, FFTmulg, auxmulg};
        for (auto fn : fns) {
            // Each routine overwrites its second operand, so each starts from a fresh pair.
            giant ga = mkgiant(a), gb = mkgiant(b, p + q + 2);
            fn(ga, gb);
            EXPECT_GIANT_EQ(gb, want) << p << "x" << q;
            free(ga);
            free(gb);
        }
        mpz_mul(want, a, a);
        void (*sq[])(giant) = {grammarsquareg, karatsquareg, FFTsquareg, squareg};
        for (auto fn : sq) {
            giant ga = mkgiant(a, 2 * p + 2);
            fn(ga);
            EXPECT_GIANT_EQ(ga, want) << p << " squared";
            free(ga);
        }
    }
}

TEST(GiantDiff, SquaresAroundThresholds) {
    Rand r(5);
    for (int p : {0, 1, 2, 3, 4, 5, 39, 40, 41, 100, 199, 200, 201, 202, 1000, big_digits()})
        for (Shape sh : kShapes) {
            Z a, want;
            shaped(a, r.rs, p, sh);
            // A negative operand makes the sign matter: the square must come out non-negative by
            // squareg and by the aliased mulg alike.
            mpz_neg(a, a);
            giant g = mkgiant(a, 2 * p + 2), h = mkgiant(a, 2 * p + 2);
            squareg(g);
            mulg(h, h);
            mpz_mul(want, a, a);
            EXPECT_GIANT_EQ(g, want) << p;
            EXPECT_GIANT_EQ(h, want) << p;
            EXPECT_GE(g->sign, 0);
            free(g);
            free(h);
        }
}

TEST(GiantDiff, BigProducts) {
    Rand r(6);
    int n = big_digits();
    // At 20800 digits even n x 3 = 62400 is past the 40000 cut-off; at the sanitized 6000 it is
    // 18000 and stays with schoolbook.
    for (auto [p, q] : std::vector<std::pair<int, int>>{{n, n}, {n, 3}, {n, 150}, {n / 2, n}})
        for (auto &sg : kSigns) {
            Z a, b, want;
            shaped(a, r.rs, p, SHAPE_RANDOM);
            shaped(b, r.rs, q, SHAPE_ONES);
            if (sg[0] < 0) mpz_neg(a, a);
            if (sg[1] < 0) mpz_neg(b, b);
            giant ga = mkgiant(a), gb = mkgiant(b, p + q + 2);
            mulg(ga, gb);
            mpz_mul(want, a, b);
            EXPECT_GIANT_EQ(gb, want);
            free(ga);
            free(gb);
        }
}

TEST(GiantDiff, ShiftsAndSmallMultipliers) {
    Rand r(7);
    for (int p : {1, 2, 10, 333, 5000})
        for (int bits : {0, 1, 15, 16, 17, 31, 32, 100, 1600, 16 * p - 1, 16 * p, 16 * p + 1})
            for (int s : {1, -1}) {
                Z a, want;
                shaped(a, r.rs, p, SHAPE_RANDOM);
                if (s < 0) mpz_neg(a, a);
                giant g = mkgiant(a, p + bits / 16 + 4);
                gshiftleft(bits, g);
                mpz_mul_2exp(want, a, bits);
                EXPECT_GIANT_EQ(g, want);
                giant orig = mkgiant(a);
                gtog(orig, g);
                free(orig);
                gshiftright(bits, g);
                // Right shifts round towards zero, so -5 shifted by 1 is -2 and not -3.
                mpz_tdiv_q_2exp(want, a, bits);
                EXPECT_GIANT_EQ(g, want);
                free(g);
            }
    for (int p : {1, 3, 400})
        for (int m : {1, 2, 3, 10, 255, 4096, 65535, 65537, 131071})
            for (Shape sh : {SHAPE_RANDOM, SHAPE_ONES}) {
                Z a, want;
                shaped(a, r.rs, p, sh);
                mpz_neg(a, a);
                giant g = mkgiant(a, p + 4);
                smulg(m, g);
                // smulg multiplies by the low 16 bits of its argument: 65537 acts as 1 and 131071
                // as 65535.
                mpz_mul_ui(want, a, (unsigned)m & 0xFFFF);
                EXPECT_GIANT_EQ(g, want) << m;
                free(g);
            }
}

TEST(GiantDiff, WordAdditionOnLongChains) {
    Rand r(8);
    // Values from 65536 up need two digits, and the most negative int has no positive int
    // counterpart. Against one-digit operands they also flip the sign: 32768 - 65535 = -32767.
    int vals[] = {1, -1, 2, -2, 65535, -65535, 65536, -65536, 2147483647, -2147483647 - 1};
    for (int p : {1, 2, 3, 50})
        for (Shape sh : kShapes)
            for (int s : {1, -1})
                for (int v : vals) {
                    Z a, want;
                    shaped(a, r.rs, p, sh);
                    if (s < 0) mpz_neg(a, a);
                    giant g = mkgiant(a, p + 4);
                    iaddg(v, g);
                    mpz_set_si(want, v);
                    mpz_add(want, want, a);
                    EXPECT_GIANT_EQ(g, want) << v;
                    EXPECT_EQ(gcompg(g, g), 0);
                    free(g);
                }
}

TEST(GiantDiff, CompareMatchesGmp) {
    Rand r(9);
    for (int i = 0; i < 400; i++) {
        Z a, b;
        int p = i % 7, q = (i / 7) % 7;
        shaped(a, r.rs, p, SHAPE_RANDOM);
        // Every third round compares equal magnitudes, and the low two bits of i set the signs.
        // For i = 9, b is a copy of a and a alone is negated, so the answer is -1.
        if (i % 3 == 0) mpz_set(b, a); else shaped(b, r.rs, q, (Shape)(i % 4));
        if (i & 1) mpz_neg(a, a);
        if (i & 2) mpz_neg(b, b);
        giant ga = mkgiant(a), gb = mkgiant(b);
        int c = mpz_cmp(a, b);
        // mpz_cmp promises no more than a sign, while gcompg must return exactly -1, 0 or 1.
        EXPECT_EQ(gcompg(ga, gb), (c > 0) - (c < 0));
        // bitlen counts the magnitude and gives 0 for zero, where mpz_sizeinbase gives 1.
        EXPECT_EQ(bitlen(ga), mpz_sgn(a.z) ? (int)mpz_sizeinbase(a, 2) : 0);
        free(ga);
        free(gb);
    }
}

}  // namespace
