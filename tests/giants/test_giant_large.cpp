// Operands of 10^5 base-65536 digits against GMP: products, long carry and
// borrow chains, division through the reciprocal, inverse, gcd and text.
#include <string>
#include <vector>
#include "tests/giants/giant_oracle.h"

namespace {

// Ties an mpz_t to a scope; the conversion lets it be passed straight to the mpz functions.
struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    ~Z() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
};

int large_digits() { return sanitized_run() ? 20000 : 100000; }

const int kSigns[][2] = {{1, 1}, {1, -1}, {-1, 1}, {-1, -1}};

class GiantLarge : public ::testing::Test {
  protected:
    gmp_randstate_t rs;
    // Runs before each test, so the operands of a test do not depend on which tests ran earlier.
    void SetUp() override {
        gmp_randinit_default(rs);
        gmp_randseed_ui(rs, 31);
    }
    void TearDown() override { gmp_randclear(rs); }
};

TEST_F(GiantLarge, ProductsAndSquares) {
    int n = large_digits();
    for (auto &sg : kSigns) {
        Z a, b, want;
        shaped(a, rs, n, SHAPE_RANDOM);
        // With a negative first factor both operands have n digits; otherwise the second is seven
        // digits shorter, so equal and unequal lengths are both multiplied.
        shaped(b, rs, sg[0] < 0 ? n : n - 7, SHAPE_ONES);
        if (sg[0] < 0) mpz_neg(a, a);
        if (sg[1] < 0) mpz_neg(b, b);
        // mulg leaves the product in its second operand, which therefore needs room for about 2n
        // digits; the first must come back unchanged.
        giant ga = mkgiant(a), gb = mkgiant(b, 2 * (size_t)n + 4);
        mulg(ga, gb);
        mpz_mul(want, a, b);
        EXPECT_GIANT_EQ(gb, want) << sg[0] << " " << sg[1];
        EXPECT_GIANT_EQ(ga, a);
        free(ga);
        free(gb);
    }
    Z a, want;
    shaped(a, rs, n, SHAPE_ONES);
    mpz_neg(a, a);
    mpz_mul(want, a, a);
    giant g = mkgiant(a, 2 * (size_t)n + 4), h = mkgiant(a, 2 * (size_t)n + 4);
    squareg(g);
    EXPECT_GIANT_EQ(g, want);
    mulg(h, h);  // the same giant twice squares it
    EXPECT_GIANT_EQ(h, want);
    free(g);
    free(h);
    EXPECT_EQ(cur_stack_elem, 0);
}

TEST_F(GiantLarge, CarryAndBorrowChains) {
    int n = large_digits();
    Z ones, one, want;
    shaped(ones, rs, n, SHAPE_ONES);  // 2^(16n) - 1
    mpz_set_ui(one, 1);
    // Adding 1 yields 2^(16n), one digit longer than the operand, hence the spare room. With n =
    // 2, {65535, 65535} becomes {0, 0, 1}.
    giant g = mkgiant(ones, (size_t)n + 4), u = mkgiant(one);
    addg(u, g);  // carry through every digit
    mpz_add_ui(want, ones, 1);
    EXPECT_GIANT_EQ(g, want);
    subg(u, g);  // borrow through every digit
    EXPECT_GIANT_EQ(g, ones);
    iaddg(1, g);
    EXPECT_GIANT_EQ(g, want);
    iaddg(-1, g);
    EXPECT_GIANT_EQ(g, ones);
    addg(g, g);
    mpz_mul_2exp(want, ones, 1);
    EXPECT_GIANT_EQ(g, want);
    subg(g, g);
    EXPECT_EQ(g->sign, 0);
    free(g);
    free(u);
}

TEST_F(GiantLarge, DivisionAndRemainder) {
    int n = large_digits();
    struct {
        // Digit counts of dividend and divisor. They cover a quotient as long as the divisor, a
        // very short divisor and, with n + 5 by n, a very short quotient.
        int nd, dd;
    } cases[] = {{2 * n, n}, {2 * n - 1, n}, {n, n / 2}, {n, 300}, {n, 3}, {n + 5, n}};
    for (auto &c : cases)
        for (int s : {1, -1}) {
            SCOPED_TRACE(testing::Message() << c.nd << " by " << c.dd << " sign " << s);
            Z num, d, q, r;
            shaped(num, rs, c.nd, SHAPE_RANDOM);
            shaped(d, rs, c.dd, SHAPE_RANDOM);
            if (s < 0) mpz_neg(num, num);
            giant gd = mkgiant(d), gq = mkgiant(num), gr = mkgiant(num);
            divg(gd, gq);
            modg(gd, gr);
            // The quotient rounds toward zero but the remainder is never negative for these
            // positive divisors. For -7 by 3 that means -2 and 2, so for a negative dividend the
            // two need not add back to it.
            mpz_tdiv_q(q, num, d);
            mpz_fdiv_r(r, num, d);
            EXPECT_GIANT_EQ(gq, q);
            EXPECT_GIANT_EQ(gr, r);
            EXPECT_GIANT_EQ(gd, d);
            free(gd);
            free(gq);
            free(gr);
        }
    EXPECT_EQ(cur_stack_elem, 0);
}

TEST_F(GiantLarge, InverseGcdAndText) {
    int n = large_digits();
    Z m, x, c, want;
    shaped(m, rs, n, SHAPE_RANDOM);
    // An odd modulus rules out 2 as a common factor, which makes an inverse more likely; the
    // branches below accept either outcome.
    mpz_setbit(m, 0);
    shaped(x, rs, n - 1, SHAPE_RANDOM);
    giant gm = mkgiant(m), gx = mkgiant(x, (size_t)n + 4);
    int ok = invg(gm, gx);
    if (mpz_invert(want, x, m)) {
        EXPECT_EQ(ok, 1);
    } else {
        // Without an inverse invg returns 0 and leaves the gcd in gx. want must be computed anew,
        // as mpz_invert does not define it on failure.
        mpz_gcd(want, m, x);
        EXPECT_EQ(ok, 0);
    }
    EXPECT_GIANT_EQ(gx, want);
    free(gx);

    // Multiplying both numbers by c forces a long common divisor. gm keeps the old modulus and is
    // freed at the end.
    shaped(c, rs, n / 3, SHAPE_RANDOM);
    mpz_mul(x, x, c);
    mpz_mul(m, m, c);
    giant ga = mkgiant(m), gb = mkgiant(x, 2 * (size_t)n);
    gcdg(ga, gb);
    mpz_gcd(want, m, x);
    EXPECT_GIANT_EQ(gb, want);
    free(ga);
    free(gb);

    // Decimal text both ways, and the low digits only.
    char *s = mpz_get_str(nullptr, 10, m);
    std::string dec(s);
    void (*freefunc)(void *, size_t);
    // The string came from GMP's allocator and has to go back through the matching free function,
    // with its full size including the terminator.
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    // A 16-bit digit holds more than four decimal digits, so a quarter of the text length is
    // enough room.
    giant t = newgiant((int)(dec.size() / 4 + 8));
    ctog(dec.c_str(), t);
    EXPECT_GIANT_EQ(t, m);
    std::vector<char> buf(dec.size() + 1);
    gtoc(t, buf.data(), (int)buf.size());
    EXPECT_EQ(std::string(buf.data()), dec);
    // The size counts the terminator, so 11 leaves room for the ten lowest decimal digits.
    gtoc(t, buf.data(), 11);
    EXPECT_EQ(std::string(buf.data()), dec.substr(dec.size() - 10));
    free(t);
    free(gm);
    EXPECT_EQ(cur_stack_elem, 0);
}

}  // namespace
