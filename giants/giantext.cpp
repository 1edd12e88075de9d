// Decimal text and machine-word operations on giants.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "giants/giantpriv.h"

// Reads the run of decimal digits at the start of s and stops at the first other character, so
// text that begins with a sign or a space gives 0. g needs room for the whole value.
void ctog(const char *s, giant g) {
    size_t n = 0;
    while (s[n] >= '0' && s[n] <= '9') n++;
    g->sign = 0;
    if (n == 0) return;
    if (n > 300) {
        // GMP's subquadratic conversion gives the same value.
        char *t = (char *)malloc(n + 1);
        if (!t) giant_fatal_msg(4, "Cannot allocate decimal text.\n");
        // mpz_set_str rejects a string with trailing text, so only the digit run is copied and
        // terminated.
        memcpy(t, s, n);
        t[n] = 0;
        mpz_t z;
        mpz_init(z);
        mpz_set_str(z, t, 10);
        mpztog(z, g);
        mpz_clear(z);
        free(t);
        return;
    }
    // Four decimal digits per step: g = g * 10^k + chunk.
    size_t i = 0;
    // The odd-sized chunk goes first so that each later one has exactly four digits. "123456"
    // gives first = 2: chunk 12, then 12 * 10000 + 3456.
    size_t first = n % 4 ? n % 4 : 4;
    while (i < n) {
        size_t k = i == 0 ? first : 4;
        int chunk = 0, mult = 1;
        for (size_t j = 0; j < k; j++) {
            chunk = chunk * 10 + (s[i + j] - '0');
            mult *= 10;
        }
        // mult is at most 10000, within the 16 bits smulg uses. On the first pass g is zero and
        // stays so, and iaddg then stores the chunk.
        smulg(mult, g);
        iaddg(chunk, g);
        i += k;
    }
}

int gmodi(uint64_t n, giant g) {
    if (n == 0) giant_fatal(3);
    int len = gabs_len(g);
    // Horner's scheme from the top digit down. The remainder stays below n, so shifted by 16 it
    // can need 80 bits, hence the 128-bit type.
    unsigned __int128 a = 0;
    for (int i = len - 1; i >= 0; i--) a = ((a << 16) | g->digits[i]) % n;
    uint32_t low = (uint32_t)(uint64_t)a;
    // The remainder takes the sign of g, as C's % does: -7 with n = 5 returns -2, not 3.
    if (g->sign < 0) low = 0u - low;
    return (int)low;
}

void ulmulg(uint64_t u, giant g) {
    // Only the low 32 bits of u take part, so callers must keep the multiplier below 2^32.
    uint32_t v = (uint32_t)u;
    if (v == 0) {
        g->sign = 0;
        return;
    }
    struct {
        int32_t sign;
        uint16_t d[2];
    } t;
    t.d[0] = (uint16_t)v;
    t.d[1] = (uint16_t)(v >> 16);
    // The count must not include a zero top digit. 70000 is stored as 4464 and 1 with count 2,
    // while 5 has count 1.
    t.sign = t.d[1] ? 2 : 1;
    mulg((giant)&t, g);
}

// Binary exponentiation: t runs through g, g^2, g^4 and so on, and g collects those whose bit is
// set in e. For e = 5 it multiplies t and t^4. An exponent of 0 gives 1, and g needs room for the
// full result.
void power(giant g, int e) {
    if (e < 0) giant_fatal_msg(4, "Negative exponent refused by power.\n");
    size_t room = (size_t)gabs_len(g) * (size_t)(e > 0 ? e : 1) + 8;
    giant t = popgn(room);
    gtog(g, t);
    itog(1, g);
    for (;;) {
        if (e & 1) mulg(t, g);
        e >>= 1;
        // Leaving before the squaring keeps t no larger than the result, which is what its room
        // was sized for.
        if (e == 0) break;
        squareg(t);
    }
    pushg(1);
}

int gnbdg(giant g, int base) {
    if (base == 2) return bitlen(g);
    if (base < 2) giant_fatal_msg(4, "Digit count asked for a base below 2.\n");
    // base^r starts at no more than about 2^bitlen(g), so the loop below has few steps left. For
    // 1001 in base 10, 10 bits give r = 3, and as 1000 < 1001 r becomes 4.
    int r = (int)floor(bitlen(g) * log(2.0) / log((double)base));
    giant t = popgn((size_t)gabs_len(g) + 4);
    itog(base, t);
    power(t, r);
    while (gcompg(t, g) < 0) {
        ulmulg((uint64_t)(unsigned)base, t);
        r++;
    }
    pushg(1);
    return r;
}

// Decimal text of |g| (g non-negative): returns a malloc'ed string, "" for 0.
static char *decimal_text(giant g, size_t *outlen) {
    int n = gabs_len(g);
    char *s;
    size_t L = 0;
    if (n > 64) {
        mpz_t z;
        mpz_init(z);
        gtompz(g, z);
        // mpz_sizeinbase leaves out the sign and the terminator, hence the 2 extra bytes.
        s = (char *)malloc(mpz_sizeinbase(z, 10) + 2);
        if (!s) giant_fatal_msg(4, "Cannot allocate decimal text.\n");
        mpz_get_str(s, 10, z);
        mpz_clear(z);
        L = strlen(s);
    } else {
        // Word division by 10^4, four decimal digits per pass.
        uint16_t w[64];
        // The division destroys its input, so it works on a copy and g keeps its value.
        memcpy(w, g->digits, 2 * (size_t)n);
        // A 16-bit digit is worth less than five decimal digits.
        s = (char *)malloc(5 * (size_t)n + 8);
        if (!s) giant_fatal_msg(4, "Cannot allocate decimal text.\n");
        while (n > 0) {
            uint32_t rem = 0;
            for (int i = n - 1; i >= 0; i--) {
                uint32_t cur = (rem << 16) | w[i];
                w[i] = (uint16_t)(cur / 10000);
                rem = cur % 10000;
            }
            while (n > 0 && w[n - 1] == 0) n--;
            for (int j = 0; j < 4; j++) {
                // Only the last pass may stop early, which avoids leading zeros. Earlier passes
                // must write all four: 120003 gives 3,0,0,0 and then 2,1, reversed afterwards.
                if (n == 0 && rem == 0) break;
                s[L++] = (char)('0' + rem % 10);
                rem /= 10;
            }
        }
        for (size_t i = 0; i < L / 2; i++) {
            char c = s[i];
            s[i] = s[L - 1 - i];
            s[L - 1 - i] = c;
        }
        s[L] = 0;
    }
    *outlen = L;
    return s;
}

void gtoc(giant g, char *buf, int len) {
    if (!(g->sign >= 0)) {
        // The same text as a failed assert(), kept in release builds too.
        fprintf(stderr, "%s: %s:%d: %s: Assertion `%s' failed.\n", program_invocation_short_name,
                "giantext.cpp", 76, "void gtoc(giant, char*, int)", "g->sign >= 0");
        fflush(stderr);
        abort();
    }
    if (len <= 0) return;
    size_t L;
    char *s = decimal_text(g, &L);
    // A short buffer gets the last digits, not the first: 123456 with len 4 gives "456". Zero
    // gives an empty string.
    size_t keep = L < (size_t)(len - 1) ? L : (size_t)(len - 1);
    memcpy(buf, s + (L - keep), keep);
    buf[keep] = 0;
    free(s);
}
