// Conversions between giants and FFT numbers.
//
// Word j of an FFT number holds d_j binary digits: fftbase[j] in the
// irrational-base DWT, `bits` in the two rational-base representations. In the
// irrational-base DWT with k != 1 a number is held divided by k, so values are
// multiplied by k^-1 on the way in and by k (the global giant gk) on the way out.
#include <cstdlib>
#include <cstring>
#include <cmath>

#include "fxgpnum/fxgparith.h"

giant gk = nullptr;

namespace {

bool irrational_base() { return !zp && !generic; }

// Digits of word j in the current representation.
int word_digits(int j)
{
    if (irrational_base())
        return fftbase[j];
    return (int)bits;
}

// The nb bits of |t| that start at bit pos (zero beyond the top), nb <= 48.
uint64_t take_bits(giant t, uint64_t pos, int nb)
{
    int ndig = t->sign < 0 ? -t->sign : t->sign;
    uint64_t r = 0;
    int got = 0;
    uint64_t idx = pos >> 4;
    int off = (int)(pos & 15);
    while (got < nb && idx < (uint64_t)ndig) {
        uint64_t d = (uint64_t)t->digits[idx] >> off;
        r |= d << got;
        got += 16 - off;
        off = 0;
        idx++;
    }
    if (nb < 64)
        r &= ((uint64_t)1 << nb) - 1;
    return r;
}

// Appends bits to the 16-bit digits of a giant, least significant first.
struct DigitSink {
    uint16_t *dig;
    int count;
    uint64_t acc;
    int nacc;
};

void sink_put(DigitSink &s, uint64_t v, int nb)
{
    // nb <= 48 and nacc < 16, so the accumulator never overflows.
    s.acc |= v << s.nacc;
    s.nacc += nb;
    while (s.nacc >= 16) {
        s.dig[s.count++] = (uint16_t)(s.acc & 0xFFFF);
        s.acc >>= 16;
        s.nacc -= 16;
    }
}

// Low nb bits of the running value s, and s moved down by nb bits (floor).
uint64_t split_low(int64_t &s, int nb)
{
    uint64_t mask = ((uint64_t)1 << nb) - 1;
    uint64_t low = (uint64_t)s & mask;
    s = (s - (int64_t)low) / ((int64_t)1 << nb);
    return low;
}

// Number of words of x that carry the value in the generic representation:
// above the significant words the word pattern settles to 0 or -1.
int generic_word_count(const double *x)
{
    int p = FFTLEN / 2 + 4;
    int e = -1;
    for (int j = p; j < FFTLEN; j++) {
        if (x[j] == 0.0 || x[j] == -1.0) {
            e = j;
            break;
        }
    }
    if (e < 0)
        return FFTLEN;
    int j = e - 1;
    while (j >= 0 && x[j] == x[e])
        j--;
    int count = j + 2;
    if (count < 2)
        count = 2;
    if (count > FFTLEN)
        count = FFTLEN;
    return count;
}

} // namespace

void gianttofxgp(giant g, double *x)
{
    // Room for g itself (the generic reciprocal is longer than N^2 when a
    // larger FFT length was asked for) and for g shifted up by ng bits.
    uint64_t gbits = (uint64_t)bitlen(g);
    uint64_t room = (gbits > 2 * bit_length ? gbits : 2 * bit_length) + (kg != 1.0 ? ng : 0);
    giant t = newgiant((int)(room / 16) + 8);

    if (kg != 1.0) {
        // t = g / k mod N, the form in which the irrational-base DWT keeps it.
        if (cg == -1) {                      // k^-1 = 2^n mod N
            gtog(g, t);
            gshiftleft((int)ng, t);
            modg(gmodulus, t);
        } else if (cg == 1) {                // k^-1 = -2^n mod N
            gtog(gmodulus, t);
            subg(g, t);
            gshiftleft((int)ng, t);
            modg(gmodulus, t);
        } else {
            gtog(gk, t);
            invg(gmodulus, t);
            mulg(g, t);
            modg(gmodulus, t);
        }
    } else {
        gtog(g, t);
    }

    uint64_t L = (uint64_t)bitlen(t);
    double w = zp ? (double)bits : avg_num_b_per_word;
    long m = (long)std::ceil((double)L / w);
    if (m > FFTLEN)
        m = FFTLEN;
    if (m < 0)
        m = 0;

    uint64_t pos = 0;
    int c0 = 0;
    long j = 0;
    // Also go on while bits of t remain, in case the word estimate fell short.
    while (j < FFTLEN && (j < m || pos < L)) {
        int d = word_digits((int)j);
        int nb = d;
        // The top word also takes the bits above the FFT's capacity, so that
        // 2^n (N - 1 for k = 1, c = +1) survives.
        if (j == FFTLEN - 1 && pos + (uint64_t)d < L)
            nb = L - pos > 48 ? 48 : (int)(L - pos);
        int64_t v = (int64_t)take_bits(t, pos, nb) + c0;
        pos += (uint64_t)d;
        if (d > 1 && j != FFTLEN - 1 && v >= ((int64_t)1 << (d - 1))) {
            v -= (int64_t)1 << d;
            c0 = 1;
        } else {
            c0 = 0;
        }
        x[j] = (double)v;
        j++;
    }
    if (c0 && j < FFTLEN)
        x[j++] = 1.0;
    for (; j < FFTLEN; j++)
        x[j] = 0.0;
    free(t);
}

void itofxgp(int i, double *x)
{
    if (irrational_base() && kg != 1.0 && cg != 1 && cg != -1) {
        giant t = newgiant((int)(bit_length / 16) * 2 + 4);
        itog(i, t);
        if (t->sign < 0)
            modg(gmodulus, t);
        gianttofxgp(t, x);
        free(t);
        return;
    }
    int saveindex = addinindex;
    double savevalue = addinvalue;
    fxgpsetaddin((int64_t)i);
    for (int j = 0; j < FFTLEN; j++)
        x[j] = 0.0;
    x[addinindex] = addinvalue;
    addinindex = saveindex;
    addinvalue = savevalue;
}

int fxgptogiantnomodulo(double *x, giant g)
{
    int count;
    if (irrational_base())
        count = FFTLEN;
    else if (zp)
        count = FFTLEN / 2 + 4;
    else
        count = generic_word_count(x);
    if (count > FFTLEN)
        count = FFTLEN;

    DigitSink sink = {g->digits, 0, 0, 0};
    int64_t s = 0;
    for (int j = 0; j < count; j++) {
        int d = word_digits(j);
        // Words of a sound number are integers below 2^53; anything larger is
        // garbage from a failed operation, clamped so that the sum stays defined.
        double w = x[j];
        if (!(w >= -9007199254740992.0))
            w = -9007199254740992.0;
        else if (w > 9007199254740992.0)
            w = 9007199254740992.0;
        s += (int64_t)w;
        while (d > 0) {                       // words wider than 48 bits in two steps
            int nb = d > 32 ? 32 : d;
            sink_put(sink, split_low(s, nb), nb);
            d -= nb;
        }
    }
    if (sink.nacc > 0) {
        int nb = 16 - sink.nacc;
        sink_put(sink, split_low(s, nb), nb);
    }
    while (s != 0 && s != -1)
        sink_put(sink, split_low(s, 16), 16);

    int n = sink.count;
    if (s == -1) {
        // Two's complement: magnitude = (inverted digits) + 1.
        for (int i = 0; i < n; i++)
            g->digits[i] = (uint16_t)~g->digits[i];
        while (n > 0 && g->digits[n - 1] == 0)
            n--;
        g->sign = n;
        iaddg(1, g);
        g->sign = -g->sign;
    } else {
        while (n > 0 && g->digits[n - 1] == 0)
            n--;
        g->sign = n;
    }

    if (kg != 1.0) {
        giant t = newgiant((int)(bit_length / 16) + 64);
        gtog(g, t);
        mulg(gk, t);
        gtog(t, g);
        free(t);
    }
    return 0;
}

int fxgptogiant(double *x, giant g)
{
    fxgptogiantnomodulo(x, g);
    modg(gmodulus, g);
    return 0;
}
