// Giant operations done by GMP: exact division, gcd and modular inverse.
#include <cstdio>
#include "giants/giantpriv.h"
#include "frameio/output.h"

// These operations take non-negative giants only.
static void refuse_negative(giant g, const char *op) {
    if (g->sign < 0) {
        fprintf(stderr, "%s: negative giant refused.\n", op);
        giant_fatal(3);
    }
}

// The quotient is right only when u divides g, because mpz_divexact never checks for a remainder:
// 84 by 7 gives 12, but 85 by 7 gives a meaningless number and no error.
void fxgpuldivg(uint64_t u, giant g) {
    if (u == 0) giant_fatal(3);
    refuse_negative(g, "fxgpuldivg");
    mpz_t zg, zu;
    mpz_init(zg);
    mpz_init(zu);
    gtompz(g, zg);
    mpz_set_ui(zu, (unsigned long)u);
    mpz_divexact(zg, zg, zu);
    mpztog(zg, g);
    mpz_clear(zg);
    mpz_clear(zu);
}

// Shares the exactness rule of fxgpuldivg; a zero or negative divisor ends the process before GMP
// can meet it.
void fxgpdivg(giant d, giant g) {
    if (d->sign <= 0 || isZero(d)) giant_fatal(3);
    refuse_negative(g, "fxgpdivg");
    mpz_t zd, zg;
    mpz_init(zd);
    mpz_init(zg);
    gtompz(d, zd);
    gtompz(g, zg);
    mpz_divexact(zg, zg, zd);
    mpztog(zg, g);
    mpz_clear(zd);
    mpz_clear(zg);
}

// Zero operands are accepted: gcd(0, b) is b, and two zeros give 0.
void fxgpgcdg(giant a, giant b) {
    refuse_negative(a, "fxgpgcdg");
    refuse_negative(b, "fxgpgcdg");
    mpz_t za, zb;
    mpz_init(za);
    mpz_init(zb);
    gtompz(a, za);
    gtompz(b, zb);
    mpz_gcd(zb, za, zb);
    mpztog(zb, b);
    mpz_clear(za);
    mpz_clear(zb);
}

int fxgpinvg(giant n, giant x) {
    if (n->sign <= 0 || isZero(n)) giant_fatal(3);
    refuse_negative(x, "fxgpinvg");
    mpz_t zn, zx, zr;
    mpz_init(zn);
    mpz_init(zx);
    mpz_init(zr);
    gtompz(n, zn);
    gtompz(x, zx);
    int ok = mpz_invert(zr, zx, zn);
    // mpz_invert leaves zr undefined when it returns 0, so the gcd must overwrite it before the
    // copy back into x. With n = 15 and x = 6, x becomes 3 and the result is 0; with n = 7 and x =
    // 3, x becomes 5.
    if (!ok) {
        mpz_gcd(zr, zn, zx);
        OutputBoth("inverse does not exist, so, gcd is returned in second operand...\n");
    }
    mpztog(zr, x);
    mpz_clear(zn);
    mpz_clear(zx);
    mpz_clear(zr);
    return ok;
}
