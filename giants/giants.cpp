// Giant integers: allocation, scratch stack, queries and additive arithmetic.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "giants/giantpriv.h"
#include "frameio/settings.h"

// Size limit in digits, read through giant_limit. 0 means not set yet; newgiant raises it and
// popgn sets it to the maximum if it is still unset.
int current_max_size = 0;
int stack_glen = 0;
int cur_stack_size = 0;
// Number of slots now lent out. Slots from this index up are free but keep their blocks for the
// next popgn.
int cur_stack_elem = 0;

static giant *stack = nullptr;       // scratch slots
static size_t *stack_room = nullptr; // digits each slot's block can hold
static int giant_error = 0;          // code of the last fatal error
// Room given to a scratch giant lent by popg(): twice the largest giant the
// caller made, so a product of two of them fits. Slots grow when it rises.
static size_t scratch_hint = 64;

// The code selects the message and is also the exit status: 2 for size, 3 for a divisor or
// modulus, anything else for a general failure.
void giant_fatal(int code) {
    giant_error = code;
    if (code == 2)
        refuseCandidateIfGuarded("the number is beyond the size limit of the big-integer library");
    else if (code == 3)
        refuseCandidateIfGuarded("a divisor or modulus of the big-integer library is not positive");
    else
        refuseCandidateIfGuarded("the big-integer library failed");
    fflush(stdout);
    exit(code);
}

void giant_fatal_msg(int code, const char *msg) {
    giant_error = code;
    // Passes on the specific text before giant_fatal passes its general one for the code.
    refuseCandidateIfGuarded(msg);
    fputs(msg, stderr);
    fflush(stderr);
    giant_fatal(code);
}

int giant_limit(void) { return current_max_size > 0 ? current_max_size : GIANT_MAX_DIGITS; }

giant giant_alloc(size_t ndigits) {
    // Two bytes per digit, plus a little slack. The digits are left uninitialised; a sign of 0
    // alone makes the value zero.
    size_t bytes = sizeof(giantstruct) + 2 * ndigits + 4;
    giant g = (giant)malloc(bytes);
    if (!g) {
        fprintf(stderr, "Cannot allocate a giant of %zu digits.\n", ndigits);
        giant_fatal(4);
    }
    g->sign = 0;
    return g;
}

giant newgiant(int n) {
    // Zero or a negative n asks for a giant of the largest size.
    size_t room = n > 0 ? (size_t)n + 2 : (size_t)GIANT_MAX_DIGITS + 2;
    long long cand;
    if (n > 0 && n <= GIANT_MAX_DIGITS) {
        // The limit is set at twice the request so that a product of two such giants stays within
        // it. newgiant(1000) allocates 1002 digits, raises the limit to at least 2000 and the
        // scratch hint to at least 2012.
        cand = 2LL * n;
        if (cand > GIANT_MAX_DIGITS) cand = GIANT_MAX_DIGITS;
    } else {
        cand = GIANT_MAX_DIGITS;
    }
    if (n > GIANT_MAX_DIGITS) {
        fputs("Requested giant too big.\n", stderr);
        fflush(stderr);
    }
    giant g = giant_alloc(room);
    // Only ever raised here, so a small giant made later does not shrink the limit for larger
    // ones.
    if (cand > current_max_size) current_max_size = (int)cand;
    if (stack_glen == 0) stack_glen = current_max_size;
    if (n > 0) {
        size_t want = 2 * room + 8;
        size_t cap = (size_t)GIANT_MAX_DIGITS + 2;
        if (want > cap) want = cap;
        if (want > scratch_hint) scratch_hint = want;
    }
    return g;
}

// Lends the next slot of a stack; every call must be matched by a count in pushg. The result is
// zero, but its digits may be left over from earlier use, so callers must write digits before
// counting them.
giant popgn(size_t ndigits) {
    if (current_max_size <= 0) current_max_size = GIANT_MAX_DIGITS;
    if (stack_glen == 0) stack_glen = current_max_size;
    if (cur_stack_elem >= cur_stack_size) {
        int ns = cur_stack_size + 16;
        // Moves only the table of pointers. The giants are separate blocks, so those already lent
        // stay valid.
        giant *s = (giant *)realloc(stack, ns * sizeof(giant));
        if (!s) giant_fatal_msg(4, "Cannot grow the giant scratch stack.\n");
        stack = s;
        size_t *r = (size_t *)realloc(stack_room, ns * sizeof(size_t));
        if (!r) giant_fatal_msg(4, "Cannot grow the giant scratch stack.\n");
        stack_room = r;
        // The check below relies on a null pointer to see that a slot has no block yet.
        for (int i = cur_stack_size; i < ns; i++) {
            stack[i] = nullptr;
            stack_room[i] = 0;
        }
        cur_stack_size = ns;
    }
    int k = cur_stack_elem;
    if (ndigits < scratch_hint) ndigits = scratch_hint;
    if (!stack[k] || stack_room[k] < ndigits) {
        // The slot is free, so its old block holds nothing worth keeping.
        size_t room = stack[k] ? ndigits + ndigits / 2 : ndigits;
        // Freed before the new block is requested, so both are never held at once. A slot that
        // grows again gets half as much extra, which makes further growth rarer.
        free(stack[k]);
        stack[k] = giant_alloc(room);
        stack_room[k] = room;
    }
    giant g = stack[k];
    g->sign = 0;
    cur_stack_elem++;
    return g;
}

giant popg(void) { return popgn(0); }

// Returns the k giants lent last. Their blocks stay allocated, so pointers to them must not be
// used afterwards: the next popgn hands out the same memory. A k above the number lent empties the
// stack, and a negative k does nothing.
void pushg(int k) {
    if (k < 0) return;
    cur_stack_elem = k > cur_stack_elem ? 0 : cur_stack_elem - k;
}

// ---- Queries ----

int bitlen(giant g) {
    // Zero digits at the top are skipped in a local count, and g itself is not changed.
    int n = gabs_len(g);
    while (n > 0 && g->digits[n - 1] == 0) n--;
    if (n == 0) return 0;
    unsigned top = g->digits[n - 1];
    int b = 0;
    while (top) {
        b++;
        top >>= 1;
    }
    // A bit count must fit its int: 2^31 bits and more are refused.
    if (n - 1 > (INT_MAX - 16) / 16) {
        refuseCandidateIfGuarded("the number has 2^31 bits or more, more than this program handles");
        giant_fatal(2);
    }
    // Full digits below the top one count 16 bits each: 65536 has digits 0, 1 and gives 16 + 1 =
    // 17.
    return 16 * (n - 1) + b;
}

// Bit 20 is bit 4 of digit 1. The index is not checked against the length, and digits past the
// count may hold old data, so i must lie within the digits in use.
int bitval(giant g, int i) { return (g->digits[i >> 4] >> (i & 15)) & 1; }

// Expects a trimmed count; a 1 with zero digits above it is not recognised.
int isone(giant g) { return g->sign == 1 && g->digits[0] == 1; }

int isZero(giant g) {
    int n = gabs_len(g);
    for (int i = 0; i < n; i++)
        if (g->digits[i]) return 0;
    return 1;
}

// The signed counts are compared first, which orders by sign and length at once: -3 digits is
// below -2 digits. This holds only if both giants are trimmed.
int gcompg(giant a, giant b) {
    int sa = a->sign, sb = b->sign;
    if (sa > sb) return 1;
    if (sa < sb) return -1;
    int n = sa < 0 ? -sa : sa;
    for (int i = n - 1; i >= 0; i--) {
        if (a->digits[i] != b->digits[i]) {
            int r = a->digits[i] > b->digits[i] ? 1 : -1;
            // Among negative numbers of equal length the larger magnitude is the smaller value.
            return sa < 0 ? -r : r;
        }
    }
    return 0;
}

// ---- Copies ----

void gtog(giant src, giant dst) {
    if (src == dst) return;
    // Only the digits in use are copied, so dst needs room for those and not for all of src's
    // block.
    int n = gabs_len(src);
    memmove(dst->digits, src->digits, 2 * (size_t)n);
    dst->sign = src->sign;
}

void itog(int i, giant g) {
    // Negating as unsigned also works for INT_MIN, whose magnitude 2^31 does not fit an int.
    unsigned u = i < 0 ? 0u - (unsigned)i : (unsigned)i;
    int n;
    if (u == 0) {
        n = 0;
    } else if (u < 65536u) {
        g->digits[0] = (uint16_t)u;
        n = 1;
    } else {
        g->digits[0] = (uint16_t)(u & 0xFFFF);
        g->digits[1] = (uint16_t)(u >> 16);
        n = 2;
    }
    g->sign = i < 0 ? -n : n;
}

int gtoi(giant g) {
    int n = gabs_len(g);
    // Two digits are all that 32 bits can hold. A longer giant returns 0, which the caller cannot
    // tell from a real zero except by the message.
    if (n > 2) {
        fputs("Giant too large for gtoi\n", stderr);
        return 0;
    }
    uint32_t v = 0;
    if (n >= 1) v = g->digits[0];
    if (n == 2) v |= (uint32_t)g->digits[1] << 16;
    if (g->sign < 0) v = 0u - v;
    return (int)v;
}

// ---- Magnitude kernels on digit arrays ----

static int mag_cmp(const uint16_t *a, int na, const uint16_t *b, int nb) {
    // A longer number is taken as larger, which is true only without zero digits at the top.
    if (na != nb) return na > nb ? 1 : -1;
    for (int i = na - 1; i >= 0; i--)
        if (a[i] != b[i]) return a[i] > b[i] ? 1 : -1;
    return 0;
}

// b[0..nb) += a[0..na); returns the new length. b may be a.
static int mag_add(const uint16_t *a, int na, uint16_t *b, int nb) {
    if (na > nb) {
        // Extend b with a's upper digits first so the loop below is in place.
        for (int i = nb; i < na; i++) b[i] = 0;
        nb = na;
    }
    uint32_t c = 0;
    int i = 0;
    for (; i < na; i++) {
        // Each place is read before it is written, so a giant can be added to itself.
        uint32_t s = (uint32_t)a[i] + b[i] + c;
        b[i] = (uint16_t)s;
        c = s >> 16;
    }
    for (; c && i < nb; i++) {
        uint32_t s = (uint32_t)b[i] + c;
        b[i] = (uint16_t)s;
        c = s >> 16;
    }
    // A carry out of the top is always 1, so b needs room for one digit more than the longer
    // operand.
    if (c) b[nb++] = 1;
    return nb;
}

// b[0..nb) -= a[0..na) with |a| <= |b|; returns the trimmed length.
static int mag_sub(const uint16_t *a, int na, uint16_t *b, int nb) {
    int32_t br = 0;
    int i = 0;
    for (; i < na; i++) {
        int32_t d = (int32_t)b[i] - a[i] - br;
        // A negative difference borrows 65536 from the next digit: 3 - 5 = -2 is stored as 65534
        // with br = 1.
        br = d < 0;
        b[i] = (uint16_t)(d + (br << 16));
    }
    // The borrow may run through zero digits above a. It ends within b because |a| <= |b|.
    for (; br && i < nb; i++) {
        int32_t d = (int32_t)b[i] - br;
        br = d < 0;
        b[i] = (uint16_t)(d + (br << 16));
    }
    while (nb > 0 && b[nb - 1] == 0) nb--;
    return nb;
}

// b = a - b with |a| > |b|; returns the trimmed length.
static int mag_rsub(const uint16_t *a, int na, uint16_t *b, int nb) {
    int32_t br = 0;
    for (int i = 0; i < na; i++) {
        // Digits of b past nb may hold old data, so they count as zero. b is the destination too
        // and needs room for na digits.
        int32_t bi = i < nb ? b[i] : 0;
        int32_t d = (int32_t)a[i] - bi - br;
        br = d < 0;
        b[i] = (uint16_t)(d + (br << 16));
    }
    int n = na;
    while (n > 0 && b[n - 1] == 0) n--;
    return n;
}

// Adds magnitudes: both signs are ignored and the result is non-negative. Signed values must go
// through addg.
void normal_addg(giant a, giant b) {
    b->sign = mag_add(a->digits, gabs_len(a), b->digits, gabs_len(b));
}

// Magnitudes again, with |a| <= |b| required; a larger a would leave a borrow that is dropped.
void normal_subg(giant a, giant b) {
    b->sign = mag_sub(a->digits, gabs_len(a), b->digits, gabs_len(b));
}

void reverse_subg(giant a, giant b) {
    // The counterpart of normal_subg for |a| >= |b|: b becomes |a| - |b|.
    b->sign = mag_rsub(a->digits, gabs_len(a), b->digits, gabs_len(b));
}

// b = b + (asign * |a|), asign = +1 or -1 applied to a's own sign.
static void add_signed(giant a, int flip, giant b) {
    int na = gabs_len(a), nb = gabs_len(b);
    int sa = a->sign < 0 ? -1 : 1;
    // Subtraction is addition with the sign of a turned round; a itself is not modified.
    if (flip) sa = -sa;
    if (na == 0) return;
    if (nb == 0) {
        gtog(a, b);
        b->sign = sa * na;
        return;
    }
    int sb = b->sign < 0 ? -1 : 1;
    if (sa == sb) {
        b->sign = sb * mag_add(a->digits, na, b->digits, nb);
        return;
    }
    // With opposite signs the smaller magnitude is taken from the larger, whose sign wins. For b =
    // 5 and a = -8, mag_rsub gives 3 and the result is -3.
    int c = mag_cmp(a->digits, na, b->digits, nb);
    if (c == 0) {
        b->sign = 0;
    } else if (c < 0) {
        b->sign = sb * mag_sub(a->digits, na, b->digits, nb);
    } else {
        b->sign = sa * mag_rsub(a->digits, na, b->digits, nb);
    }
}

void addg(giant a, giant b) { add_signed(a, 0, b); }

void subg(giant a, giant b) {
    // The difference of a giant with itself is known to be zero, so the digits need not be
    // touched.
    if (a == b) {
        b->sign = 0;
        return;
    }
    add_signed(a, 1, b);
}

void iaddg(int i, giant g) {
    // Catches a zero whose count is not 0 as well, and replaces it instead of adding to it.
    if (isZero(g)) {
        itog(i, g);
        return;
    }
    if (i == 0) return;
    // A small giant on the stack: the general addition gets carries, borrows
    // past the top digit and sign changes right.
    struct {
        // Same layout as a giant, with two digits, enough for the magnitude of any int.
        int32_t sign;
        uint16_t d[2];
    } t;
    itog(i, (giant)&t);
    addg((giant)&t, g);
}

void smulg(int m, giant g) {
    // Only the low 16 bits of m are used, so m must be between 0 and 65535. The sign of g is kept.
    uint32_t mult = (uint32_t)m & 0xFFFFu;
    int n = gabs_len(g);
    if (mult == 0 || n == 0) {
        g->sign = 0;
        return;
    }
    uint32_t c = 0;
    for (int i = 0; i < n; i++) {
        uint32_t p = (uint32_t)g->digits[i] * mult + c;
        g->digits[i] = (uint16_t)p;
        c = p >> 16;
    }
    if (c) {
        // The limit applies to the whole process and says nothing about the block of g, so the
        // caller must still have provided room for the extra digit.
        if (n + 1 >= giant_limit()) giant_fatal(2);
        g->digits[n++] = (uint16_t)c;
    }
    g->sign = g->sign < 0 ? -n : n;
    gtrim(g);
}

static void shift_right_mag(long long bits, giant g);

static void shift_left_mag(long long bits, giant g) {
    int n = gabs_len(g);
    if (n == 0 || bits == 0) return;
    // The shift splits into whole digits and remaining bits: 20 becomes ds = 1 and bs = 4.
    long long ds = bits / 16;
    int bs = (int)(bits % 16);
    // Checked before anything is written. Room in the block of g itself remains the caller's duty.
    if (n + ds >= giant_limit()) giant_fatal(2);
    int neg = g->sign < 0;
    uint16_t *d = g->digits;
    int nn = n + (int)ds;
    if (bs == 0) {
        memmove(d + ds, d, 2 * (size_t)n);
    } else {
        // Saved first, because the loop may overwrite the top digit. The loop runs downwards so
        // that each source digit is read before a write reaches it.
        uint16_t top = (uint16_t)(d[n - 1] >> (16 - bs));
        for (int i = n - 1; i > 0; i--)
            d[i + ds] = (uint16_t)((d[i] << bs) | (d[i - 1] >> (16 - bs)));
        d[ds] = (uint16_t)(d[0] << bs);
        if (top) d[nn++] = top;
    }
    // Cleared last, since these places held source digits until now. For g = 1 and 20 bits the
    // result is 0, 16, which is 2^20.
    memset(d, 0, 2 * (size_t)ds);
    g->sign = neg ? -nn : nn;
}

// Shifts the magnitude and keeps the sign, so it rounds toward zero: -5 shifted by one bit gives
// -2.
static void shift_right_mag(long long bits, giant g) {
    int n = gabs_len(g);
    if (n == 0 || bits == 0) return;
    long long ds = bits / 16;
    int bs = (int)(bits % 16);
    // Every digit would be shifted out, so the result is zero.
    if (ds >= n) {
        g->sign = 0;
        return;
    }
    int neg = g->sign < 0;
    uint16_t *d = g->digits;
    int nn = n - (int)ds;
    if (bs == 0) {
        memmove(d, d + ds, 2 * (size_t)nn);
    } else {
        // Runs upwards, opposite to the left shift, because here the sources lie at or above the
        // destination.
        for (int i = 0; i < nn - 1; i++)
            d[i] = (uint16_t)((d[i + ds] >> bs) | (d[i + ds + 1] << (16 - bs)));
        // The top digit has no higher neighbour to take bits from.
        d[nn - 1] = (uint16_t)(d[n - 1] >> bs);
    }
    while (nn > 0 && d[nn - 1] == 0) nn--;
    g->sign = neg ? -nn : nn;
}

// A negative count shifts the other way. It is widened before the negation so that INT_MIN can be
// negated too.
void gshiftleft(int bits, giant g) {
    if (bits < 0)
        shift_right_mag(-(long long)bits, g);
    else
        shift_left_mag(bits, g);
}

void gshiftright(int bits, giant g) {
    if (bits < 0)
        shift_left_mag(-(long long)bits, g);
    else
        shift_right_mag(bits, g);
}
