// Giant division and remainder through a cached reciprocal; inverse, gcd and
// powering built on them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "giants/giantpriv.h"

giant cur_den = nullptr;
static giant cur_recip = nullptr;  // reciprocal of cur_den
static size_t den_room = 0, recip_room = 0;
static int recip_shift = 0;   // 2s, with s = bitlen(cur_den - 1)

// The cache grows with its divisor instead of reserving the size limit.
static void ensure_room(giant *g, size_t *room, size_t need) {
    if (*g && *room >= need) return;
    free(*g);
    size_t r = need + need / 4 + 8;
    *g = giant_alloc(r);
    *room = r;
}

static int same_value(giant a, giant b) {
    if (a->sign != b->sign) return 0;
    int n = gabs_len(a);
    return n == 0 || memcmp(a->digits, b->digits, 2 * (size_t)n) == 0;
}

static int positive(giant d) { return d->sign > 0 && !isZero(d); }

void make_recip(giant d, giant r) {
    if (!positive(d)) giant_fatal(3);
    size_t n = (size_t)gabs_len(d);
    giant dm1 = popgn(n + 4), t = popgn(2 * n + 8), old = popgn(n + 4), p2 = popgn(2 * n + 8);
    gtog(d, dm1);
    iaddg(-1, dm1);
    int s = bitlen(dm1);
    itog(1, r);
    gshiftleft(s, r);
    for (;;) {
        gtog(r, old);
        gtog(r, t);
        squareg(t);
        gshiftright(s, t);
        mulg(d, t);
        gshiftright(s, t);
        gshiftleft(1, r);
        subg(t, r);
        if (gcompg(r, old) <= 0) break;
    }
    // Make sure d*r <= 2^(2s).
    itog(1, p2);
    gshiftleft(2 * s, p2);
    gtog(d, t);
    mulg(r, t);
    while (gcompg(t, p2) > 0) {
        iaddg(-1, r);
        subg(d, t);
    }
    pushg(4);
}

static void ensure_cache(giant d) {
    if (cur_den && same_value(cur_den, d)) return;
    size_t n = (size_t)gabs_len(d);
    ensure_room(&cur_den, &den_room, n + 2);
    ensure_room(&cur_recip, &recip_room, n + 4);
    gtog(d, cur_den);
    make_recip(cur_den, cur_recip);
    recip_shift = 2 * (bitlen(cur_recip) - 1);
}

// x (non-negative, at most about 2|d| digits) becomes x mod d by rounds of
// the reciprocal estimate; the quotient is added into q when q is given.
static void recip_rounds(giant x, giant q) {
    giant d = cur_den, r = cur_recip;
    if (gcompg(x, d) < 0) return;
    size_t nx = (size_t)gabs_len(x), nr = (size_t)gabs_len(r);
    giant t = popgn(nx + nr + 4), p = popgn(nx + nr + 4);
    int b = recip_shift / 2 + 1;   // bitlen(r)
    while (gcompg(x, d) >= 0) {
        // floor(floor(x / 2^(b-2)) * r / 2^b): the low bits of x cannot move
        // the estimate by more than one, and it never exceeds the quotient.
        gtog(x, t);
        gshiftright(b - 2, t);
        mulg(r, t);
        gshiftright(b, t);
        if (q) addg(t, q);
        gtog(t, p);
        mulg(d, p);
        subg(p, x);
        if (gcompg(x, d) >= 0) {
            subg(d, x);
            if (q) iaddg(1, q);
        }
    }
    pushg(2);
}

// x (non-negative) becomes x mod d; when q is given (and is not x) it
// receives floor(x / d). The cache must hold d.
static void divmod_mag(giant x, giant q) {
    giant d = cur_den;
    int nd = gabs_len(d), nx = gabs_len(x);
    if (q) q->sign = 0;
    if (gcompg(x, d) < 0) return;
    if (nd <= 3) {
        // A divisor below 2^48: one word of remainder, digit by digit.
        uint64_t dv = 0;
        for (int i = nd - 1; i >= 0; i--) dv = (dv << 16) | d->digits[i];
        uint64_t rem = 0;
        for (int i = nx - 1; i >= 0; i--) {
            rem = (rem << 16) | x->digits[i];
            uint64_t qd = rem / dv;
            rem -= qd * dv;
            if (q) q->digits[i] = (uint16_t)qd;
        }
        if (q) {
            q->sign = nx;
            gtrim(q);
        }
        int n = 0;
        while (rem) {
            x->digits[n++] = (uint16_t)rem;
            rem >>= 16;
        }
        x->sign = n;
        return;
    }
    if (nx <= 2 * nd + 2) {
        recip_rounds(x, q);
        return;
    }
    // Long dividend: reduce it from the top one block of |d| digits at a
    // time, so each step works on at most 2|d| digits.
    giant w = popgn(2 * (size_t)nd + 4), qc = popgn(2 * (size_t)nd + 4);
    w->sign = 0;
    int cur = nx;
    while (cur > 0) {
        int lo = cur > nd ? cur - nd : 0;
        int len = cur - lo;
        int nw = gabs_len(w);
        memmove(w->digits + len, w->digits, 2 * (size_t)nw);
        memcpy(w->digits, x->digits + lo, 2 * (size_t)len);
        w->sign = nw + len;
        gtrim(w);
        qc->sign = 0;
        recip_rounds(w, q ? qc : nullptr);
        if (q) {
            int nq = gabs_len(qc);
            memcpy(q->digits + lo, qc->digits, 2 * (size_t)nq);
            memset(q->digits + lo + nq, 0, 2 * (size_t)(len - nq));
        }
        cur = lo;
    }
    if (q) {
        q->sign = nx;
        gtrim(q);
    }
    gtog(w, x);
    pushg(2);
}

void divg(giant d, giant n) {
    if (!positive(d)) giant_fatal(3);
    ensure_cache(d);
    int sigma = n->sign < 0 ? -1 : 1;
    int nx = gabs_len(n);
    if (nx == 0) return;
    giant x = popgn((size_t)nx + 4);
    gtog(n, x);
    x->sign = nx;
    divmod_mag(x, n);
    n->sign *= sigma;
    pushg(1);
}

void modg(giant d, giant n) {
    if (same_value(n, d)) {
        n->sign = 0;
        return;
    }
    if (n->sign > 0 && gcompg(n, d) < 0) return;
    if (!positive(d)) giant_fatal(3);
    ensure_cache(d);
    int sigma = n->sign;
    if (sigma == 0) return;
    n->sign = gabs_len(n);
    divmod_mag(n, nullptr);
    if (sigma < 0 && n->sign != 0) reverse_subg(d, n);
}

// ---- Inverse ----

int invg(giant n, giant x) {
    if (!positive(n)) giant_fatal(3);
    modg(n, x);
    if (isone(x)) return 1;
    int nn = gabs_len(n);
    if (nn > 16) {
        // Same result as the Euclid loop below, at GMP's speed for big moduli.
        mpz_t zn, zx, zr;
        mpz_init(zn);
        mpz_init(zx);
        mpz_init(zr);
        gtompz(n, zn);
        gtompz(x, zx);
        int ok = mpz_invert(zr, zx, zn);
        if (!ok) mpz_gcd(zr, zn, zx);
        mpztog(zr, x);
        mpz_clear(zn);
        mpz_clear(zx);
        mpz_clear(zr);
        return ok ? 1 : 0;
    }
    size_t room = 2 * (size_t)nn + 8;
    giant c = popgn(room), e = popgn(room), u = popgn(room), w = popgn(room), q = popgn(room);
    giant y = popgn(room);
    gtog(n, c);
    gtog(x, e);
    u->sign = 0;
    itog(1, w);
    while (!isZero(e)) {
        gtog(c, q);
        divg(e, q);
        // (c, e) = (e, c - q e)
        gtog(e, y);
        mulg(q, y);
        subg(y, c);          // c = c - q e
        gtog(c, y);
        gtog(e, c);
        gtog(y, e);
        // (u, w) = (w, u - q w)
        gtog(w, y);
        mulg(q, y);
        subg(y, u);
        gtog(u, y);
        gtog(w, u);
        gtog(y, w);
    }
    int result;
    if (!isone(c)) {
        gtog(c, x);
        result = 0;
    } else {
        gtog(u, x);
        if (x->sign < 0) addg(n, x);
        result = 1;
    }
    pushg(6);
    return result;
}

// ---- Greatest common divisor ----

static int trailing_zero_bits(giant g) {
    int n = gabs_len(g);
    for (int i = 0; i < n; i++) {
        if (g->digits[i]) return 16 * i + __builtin_ctz(g->digits[i]);
    }
    return 0;
}

// b = gcd(|a|, |b|) for non-zero operands, by the binary algorithm.
static void binary_gcd(giant a, giant b) {
    size_t room = (size_t)(gabs_len(a) > gabs_len(b) ? gabs_len(a) : gabs_len(b)) + 4;
    giant u = popgn(room), v = popgn(room), t = popgn(room);
    gtog(a, u);
    u->sign = gabs_len(u);
    gtog(b, v);
    v->sign = gabs_len(v);
    int ku = trailing_zero_bits(u), kv = trailing_zero_bits(v);
    int k = ku < kv ? ku : kv;
    gshiftright(k, u);
    gshiftright(k, v);
    if (u->digits[0] & 1) {
        gtog(v, t);
        t->sign = -t->sign;
    } else {
        gtog(u, t);
    }
    while (!isZero(t)) {
        gshiftright(trailing_zero_bits(t), t);
        if (t->sign < 0) {
            gtog(t, v);
            v->sign = -v->sign;
        } else {
            gtog(t, u);
        }
        gtog(u, t);
        subg(v, t);
    }
    gshiftleft(k, u);
    gtog(u, b);
    pushg(3);
}

void gcdg(giant a, giant b) {
    if (isZero(b)) {
        if (!isZero(a))
            gtog(a, b);
        else
            itog(1, b);
        return;
    }
    if (isZero(a)) return;
    if (gabs_len(a) > 64 || gabs_len(b) > 64) {
        // The binary loop is quadratic in bits; GMP gives the same gcd.
        mpz_t za, zb;
        mpz_init(za);
        mpz_init(zb);
        gtompz(a, za);
        gtompz(b, zb);
        mpz_gcd(zb, za, zb);
        mpztog(zb, b);
        mpz_clear(za);
        mpz_clear(zb);
        return;
    }
    binary_gcd(a, b);
}

// ---- Powering ----

static size_t max_len(giant a, giant b) {
    int x = gabs_len(a), y = gabs_len(b);
    return (size_t)(x > y ? x : y);
}

void powermod(giant x, int e, giant m) {
    if (e < 0) giant_fatal_msg(4, "Negative exponent refused by powermod.\n");
    if (!positive(m)) giant_fatal(3);
    if (e == 0) {
        itog(1, x);
        return;
    }
    size_t room = 2 * max_len(x, m) + 8;
    giant t = popgn(room), acc = popgn(room);
    gtog(x, t);
    itog(1, acc);
    for (;;) {
        if (e & 1) {
            mulg(t, acc);
            modg(m, acc);
        }
        e >>= 1;
        if (e == 0) break;
        squareg(t);
        modg(m, t);
    }
    gtog(acc, x);
    pushg(2);
}

void powermodg(giant x, giant e, giant m) {
    if (!positive(m)) giant_fatal(3);
    int L = bitlen(e);
    if (L == 0) {
        itog(1, x);
        return;
    }
    size_t room = 2 * max_len(x, m) + 8;
    giant t = popgn(room), acc = popgn(room);
    gtog(x, t);
    itog(1, acc);
    for (int i = 0;; i++) {
        if (bitval(e, i)) {
            mulg(t, acc);
            modg(m, acc);
        }
        if (i == L - 1) break;
        squareg(t);
        modg(m, t);
    }
    gtog(acc, x);
    pushg(2);
}

void powerg(int b, int e, giant g) {
    if (e < 0) giant_fatal_msg(4, "Negative exponent refused by powerg.\n");
    unsigned ub = b < 0 ? 0u - (unsigned)b : (unsigned)b;
    int bl = 0;
    while (ub) {
        bl++;
        ub >>= 1;
    }
    size_t room = ((size_t)bl * (size_t)e) / 16 + 8;
    giant t = popgn(room);
    itog(b, t);
    itog(1, g);
    for (;;) {
        if (e & 1) mulg(t, g);
        e >>= 1;
        if (e == 0) break;
        squareg(t);
    }
    pushg(1);
}
