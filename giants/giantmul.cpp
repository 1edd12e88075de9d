// Giant multiplication: schoolbook, Karatsuba and GMP, chosen by size.
#include <cstdlib>
#include <cstring>
#include "giants/giantpriv.h"

static int mulmode = 0;  // 0 by size, 1 schoolbook, 2 GMP, 3 Karatsuba; set by setmulmode

void setmulmode(int mode) { mulmode = mode; }

static int has_nonzero(giant g) {
    // Looks at the digits and not just the count, since a giant may carry zero digits at the top.
    int n = gabs_len(g);
    for (int i = 0; i < n; i++)
        if (g->digits[i]) return 1;
    return 0;
}

// r[0..p+q) = a[0..p) * b[0..q); returns the trimmed length.
static int mag_mul(const uint16_t *a, int p, const uint16_t *b, int q, uint16_t *r) {
    // r is cleared before a and b are read, so it must not overlap either of them.
    memset(r, 0, 2 * (size_t)(p + q));
    for (int j = 0; j < q; j++) {
        uint32_t bj = b[j];
        if (!bj) continue;
        uint32_t c = 0;
        uint16_t *rr = r + j;
        for (int i = 0; i < p; i++) {
            // Cannot overflow: 65535 * 65535 + 65535 + 65535 is exactly 2^32 - 1.
            uint32_t t = (uint32_t)a[i] * bj + rr[i] + c;
            rr[i] = (uint16_t)t;
            c = t >> 16;
        }
        // Earlier rows ended one digit lower, so this place is still zero and the carry can be
        // stored instead of added.
        rr[p] = (uint16_t)c;
    }
    int n = p + q;
    while (n > 0 && r[n - 1] == 0) n--;
    return n;
}

void grammarmulg(giant a, giant b) {
    if (!has_nonzero(a) || !has_nonzero(b)) {
        b->sign = 0;
        return;
    }
    int p = gabs_len(a), q = gabs_len(b);
    int neg = (a->sign < 0) != (b->sign < 0);
    // The product is built in scratch because b is still being read as an operand. This also makes
    // a == b work.
    giant r = popgn((size_t)p + q + 1);
    int n = mag_mul(a->digits, p, b->digits, q, r->digits);
    memcpy(b->digits, r->digits, 2 * (size_t)n);
    b->sign = neg ? -n : n;
    pushg(1);
}

void grammarsquareg(giant g) {
    int p = gabs_len(g);
    if (!has_nonzero(g)) {
        g->sign = 0;
        return;
    }
    giant r = popgn(2 * (size_t)p + 1);
    uint16_t *a = g->digits, *d = r->digits;
    memset(d, 0, 4 * (size_t)p);
    // Cross products once, then doubled, then the squares on the diagonal.
    for (int i = 0; i < p; i++) {
        uint32_t ai = a[i];
        if (!ai) continue;
        uint32_t c = 0;
        for (int j = i + 1; j < p; j++) {
            // Each pair i < j is multiplied once. For digits 3, 2 (low first) the only cross
            // product is 6, doubled to 12, and the diagonal adds 9 and 4, giving 9, 12, 4.
            uint32_t t = ai * a[j] + d[i + j] + c;
            d[i + j] = (uint16_t)t;
            c = t >> 16;
        }
        d[i + p] = (uint16_t)c;
    }
    uint32_t c = 0;
    for (int k = 0; k < 2 * p; k++) {
        // Twice the cross sum is at most the full square, which fits in 2p digits, so no carry is
        // left after the last digit.
        uint32_t t = ((uint32_t)d[k] << 1) | c;
        d[k] = (uint16_t)t;
        c = t >> 16;
    }
    c = 0;
    for (int i = 0; i < p; i++) {
        uint32_t sq = (uint32_t)a[i] * a[i];
        // The square of digit i covers places 2i and 2i + 1, and the carry goes on to the next
        // pair.
        uint32_t lo = (uint32_t)d[2 * i] + (sq & 0xFFFF) + c;
        d[2 * i] = (uint16_t)lo;
        uint32_t hi = (uint32_t)d[2 * i + 1] + (sq >> 16) + (lo >> 16);
        d[2 * i + 1] = (uint16_t)hi;
        c = hi >> 16;
    }
    int n = 2 * p;
    while (n > 0 && d[n - 1] == 0) n--;
    memcpy(g->digits, d, 2 * (size_t)n);
    g->sign = n;
    pushg(1);
}

// dst = the low r digits of |src|, normalised.
static void low_digits(giant src, int r, giant dst) {
    int n = gabs_len(src);
    if (r > n) r = n;
    memcpy(dst->digits, src->digits, 2 * (size_t)r);
    dst->sign = r;
    // The cut can fall just above zero digits, and the length tests in the callers need a trimmed
    // count.
    gtrim(dst);
}

// dst = |src| shifted right by r digits.
static void high_digits(giant src, int r, giant dst) {
    int n = gabs_len(src);
    if (r >= n) {
        dst->sign = 0;
        return;
    }
    memcpy(dst->digits, src->digits + r, 2 * (size_t)(n - r));
    dst->sign = n - r;
}

// Adds src[0..n) into d at offset off with a ripple carry (d has room).
static void add_at(uint16_t *d, int dn, const uint16_t *src, int n, int off) {
    uint32_t c = 0;
    int i;
    for (i = 0; i < n; i++) {
        uint32_t s = (uint32_t)d[off + i] + src[i] + c;
        d[off + i] = (uint16_t)s;
        c = s >> 16;
    }
    // i changes here from an index into src to an index into d, so that the carry can run on past
    // the added part.
    for (i += off; c && i < dn; i++) {
        uint32_t s = (uint32_t)d[i] + c;
        d[i] = (uint16_t)s;
        c = s >> 16;
    }
}

// b = (hi * 2^(16 r) + mid) * 2^(16 r) + lo, all non-negative. Built in a
// scratch giant so b needs room only for the product itself.
static void karat_combine(giant hi, giant mid, giant lo, int r, giant b) {
    int nh = gabs_len(hi), nm = gabs_len(mid), nl = gabs_len(lo);
    // The three parts overlap, so the size is that of the one reaching highest, plus a digit for a
    // carry.
    int n = 2 * r + nh;
    if (r + nm > n) n = r + nm;
    if (nl > n) n = nl;
    n += 1;
    giant t = popgn((size_t)n);
    memset(t->digits, 0, 2 * (size_t)n);
    memcpy(t->digits, lo->digits, 2 * (size_t)nl);
    add_at(t->digits, n, mid->digits, nm, r);
    add_at(t->digits, n, hi->digits, nh, 2 * r);
    while (n > 0 && t->digits[n - 1] == 0) n--;
    memcpy(b->digits, t->digits, 2 * (size_t)n);
    b->sign = n;
    pushg(1);
}

// Three half-size products replace four: (A0 + A1)(B0 + B1) - A0 B0 - A1 B1 leaves the middle term
// A0 B1 + A1 B0. The parts are magnitudes, so the sign is worked out once and applied at the end.
// b is overwritten only by karat_combine, after its halves have been copied.
void karatmulg(giant a, giant b) {
    int p = gabs_len(a), q = gabs_len(b);
    // Short operands go to the schoolbook routine, which also ends the recursion.
    if (p <= 40 || q <= 40 || !has_nonzero(b)) {
        grammarmulg(a, b);
        return;
    }
    if (a == b) {
        karatsquareg(b);
        return;
    }
    int neg = (a->sign < 0) != (b->sign < 0);
    // Half the average length, used for both operands: 100 and 60 digits split at 40. If one
    // operand has no more than r digits, its high part is zero and so is that product.
    int r = (p + q + 2) / 4;
    size_t room = (size_t)p + q + 4;
    giant a0 = popgn(room), a1 = popgn(room), b0 = popgn(room), b1 = popgn(room);
    giant la = popgn(room), lb = popgn(room);
    low_digits(a, r, a0);
    high_digits(a, r, a1);
    low_digits(b, r, b0);
    high_digits(b, r, b1);
    gtog(a0, la);
    normal_addg(a1, la);
    gtog(b0, lb);
    normal_addg(b1, lb);
    karatmulg(la, lb);   // lb = (A0 + A1)(B0 + B1)
    karatmulg(b0, a0);   // a0 = A0 B0
    karatmulg(b1, a1);   // a1 = A1 B1
    // Both subtractions stay non-negative, as normal_subg demands, because lb contains a0 and a1
    // as summands.
    normal_subg(a0, lb);
    normal_subg(a1, lb);
    karat_combine(a1, lb, a0, r, b);
    if (neg) b->sign = -b->sign;
    // Must match the six popgn calls above; the recursive calls return their own slots.
    pushg(6);
}

void karatsquareg(giant g) {
    int p = gabs_len(g);
    if (p <= 40) {
        grammarsquareg(g);
        return;
    }
    // Rounding up keeps the high half no longer than the low one: 41 digits split into 21 and 20.
    int h = (p + 1) / 2;
    size_t room = 2 * (size_t)p + 4;
    giant a0 = popgn(room), a1 = popgn(room), s = popgn(room);
    low_digits(g, h, a0);
    high_digits(g, h, a1);
    gtog(a0, s);
    normal_addg(a1, s);
    karatsquareg(s);
    karatsquareg(a0);
    karatsquareg(a1);
    // (A0 + A1)^2 less both squares leaves 2 A0 A1, the middle term. It cannot go negative.
    normal_subg(a1, s);
    normal_subg(a0, s);
    karat_combine(a1, s, a0, h, g);
    pushg(3);
}

// The GMP limb is 64 bits on the platforms we build for, and the digits of a
// giant laid out in memory are then exactly the little-endian limbs.
static_assert(sizeof(mp_limb_t) == 8, "64-bit GMP limbs expected");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "little-endian host expected");

static void digits_to_mpz(const uint16_t *d, int n, mpz_t z) {
    // Zero needs its own path, since the code below writes to limb limbs - 1.
    if (n == 0) {
        mpz_set_ui(z, 0);
        return;
    }
    mp_size_t limbs = (n + 3) / 4;
    mp_limb_t *l = mpz_limbs_write(z, limbs);
    // The copy may fill only part of the top limb, so it is cleared first. With n = 5 there are
    // two limbs and the second receives a single digit.
    l[limbs - 1] = 0;
    memcpy(l, d, 2 * (size_t)n);
    // Drops zero limbs at the top, so an untrimmed giant still gives a valid mpz_t.
    mpz_limbs_finish(z, limbs);
}

// Writes |z| into d; returns the digit count.
static int mpz_to_digits(const mpz_t z, uint16_t *d) {
    size_t limbs = mpz_size(z);
    if (limbs == 0) return 0;
    const mp_limb_t *l = mpz_limbs_read(z);
    mp_limb_t top = l[limbs - 1];
    int n = (int)(4 * (limbs - 1));
    memcpy(d, l, 8 * (limbs - 1));
    // The top limb is split digit by digit until nothing is left, so the count has no zero top
    // digit and d needs room only for the value itself.
    while (top) {
        d[n++] = (uint16_t)top;
        top >>= 16;
    }
    return n;
}

void gtompz(giant g, mpz_t z) {
    digits_to_mpz(g->digits, gabs_len(g), z);
    if (g->sign < 0) mpz_neg(z, z);
}

void mpztog(const mpz_t z, giant g) {
    int n = mpz_to_digits(z, g->digits);
    // The digits hold the magnitude alone, so the sign has to be read from z.
    g->sign = mpz_sgn(z) < 0 ? -n : n;
}

// Multiplies through GMP. Both operands are copied into mpz_t values before b is written, so b
// needs room for the product only.
void FFTmulg(giant a, giant b) {
    int p = gabs_len(a), q = gabs_len(b);
    if (p <= 4 || q <= 4 || a->sign == 0) {
        grammarmulg(a, b);
        return;
    }
    int neg = (a->sign < 0) != (b->sign < 0);
    mpz_t x, y;
    mpz_init(x);
    mpz_init(y);
    digits_to_mpz(a->digits, p, x);
    digits_to_mpz(b->digits, q, y);
    mpz_mul(y, x, y);
    int n = mpz_to_digits(y, b->digits);
    b->sign = neg ? -n : n;
    mpz_clear(x);
    mpz_clear(y);
}

void FFTsquareg(giant g) {
    int p = gabs_len(g);
    if (p <= 3) {
        grammarmulg(g, g);
        return;
    }
    mpz_t x;
    mpz_init(x);
    digits_to_mpz(g->digits, p, x);
    mpz_mul(x, x, x);
    g->sign = mpz_to_digits(x, g->digits);
    mpz_clear(x);
}

int mul_method(int p, int q) {
    switch (mulmode) {
    case 0:
        // Karatsuba applies only if both lengths are 41 to 200. Otherwise the product of the
        // lengths decides: 300 by 100 is 30000 and goes to schoolbook, 300 by 200 is 60000 and
        // goes to GMP.
        if (p >= 41 && p <= 200 && q >= 41 && q <= 200) return MUL_KARATSUBA;
        // Computed in float because the product of two long lengths would overflow an int.
        if ((float)p * (float)q < 40000.0f) return MUL_SCHOOLBOOK;
        return MUL_GMP;
    case 1:
        return MUL_SCHOOLBOOK;
    case 2:
        return MUL_GMP;
    case 3:
        return MUL_KARATSUBA;
    default:
        return MUL_NONE;
    }
}

static void dispatch(giant a, giant b, int p, int q) {
    // Compares pointers, not values: equal numbers in two different giants take the general
    // multiplication.
    int same = a == b;
    switch (mul_method(p, q)) {
    case MUL_KARATSUBA:
        if (same)
            karatsquareg(b);
        else
            karatmulg(a, b);
        break;
    case MUL_SCHOOLBOOK:
        if (same)
            grammarsquareg(b);
        else
            grammarmulg(a, b);
        break;
    case MUL_GMP:
        if (same)
            FFTsquareg(b);
        else
            FFTmulg(a, b);
        break;
    // A mode other than 0 to 3 ends here, and b keeps its old value.
    default:
        break;
    }
}

// b = a * b. a is left unchanged unless it is b itself, and b needs room for the product.
void mulg(giant a, giant b) { dispatch(a, b, gabs_len(a), gabs_len(b)); }

void auxmulg(giant a, giant b) { mulg(a, b); }

void squareg(giant g) { dispatch(g, g, gabs_len(g), gabs_len(g)); }
