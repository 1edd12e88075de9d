// Host carry normalisation and the zero-padded reduction modulo k*2^n+c.
//
// Rounding is done with the BIGVAL2 trick: adding and subtracting 3*2^51
// rounds a double below 2^51 in magnitude to the nearest integer, and adding
// and subtracting R*BIGVAL2 - BIGVAL2 rounds to the nearest multiple of R.
#include <cmath>
#include <cstring>

#include "fxgpnum/fxgparith.h"

namespace {

inline double round_int(double v)
{
    return (v + BIGVAL2) - BIGVAL2;
}

// Carry c out of the top word re-enters at the bottom as -cg*c, and in the
// irrational-base DWT with k != 1 also as c*wrapfactor at word wrapindex.
// Each part ripples upward; a ripple through the top word wraps again.
// Lim gives word j's (limitbv, invlimit) pair.
template <typename Lim>
void wrap_top_carry(double *x, int n, double carry, Lim lim_of, int windex, double wfactor)
{
    double a = carry * (double)(-cg);
    double w = windex != 0 ? carry * wfactor : 0.0;
    int j = 0;
    while (a != 0.0 || w != 0.0) {
        // A NaN or infinite carry never dies out; leave it in a word for the
        // balance check instead of walking the ring for ever.
        if (!std::isfinite(a) || !std::isfinite(w)) {
            x[0] = a + w;
            return;
        }
        int word = (a == 0.0) ? windex : j;
        double s = a + x[word];
        if (w != 0.0 && word == windex) {
            s += w;
            w = 0.0;
        }
        double lim, il;
        lim_of(word, lim, il);
        double v = (s + lim) - lim;
        a = v * il;
        x[word] = s - v;
        j = word + 1;
        if (j >= n) {
            double c = a;
            j = 0;
            a = c * (double)(-cg);
            if (windex != 0)
                w += c * wfactor;
        }
    }
}

// The irrational-base pass with word j's limits from lim_of.
template <typename Lim>
double inormalize_with(double *x, int n, int error_log, int noadd, int nomul, Lim lim_of)
{
    if (!noadd)
        x[addinindex] += addinvalue;
    const bool mul = MULBYCONST && !nomul;
    const double m = SMALLMULCONST;
    double carry = 0.0, maxerr = 0.0;
    for (int j = 0; j < n; j++) {
        double y = x[j];
        if (mul)
            y *= m;
        double r = round_int(y);
        if (error_log) {
            double e = std::fabs(y - r);
            if (e > maxerr)
                maxerr = e;
        }
        double s = carry + r;
        double lim, il;
        lim_of(j, lim, il);
        double v = (s + lim) - lim;
        carry = v * il;
        x[j] = s - v;
    }
    if (carry != 0.0)
        wrap_top_carry(x, n, carry, lim_of, wrapindex, wrapfactor);
    return error_log ? maxerr : 0.0;
}

} // namespace

double inormalize(double *x, int n, int error_log, int noadd, int nomul)
{
    if (limitbv && invlimit) {
        const double *bv = limitbv, *iv = invlimit;
        return inormalize_with(x, n, error_log, noadd, nomul, [bv, iv](int j, double &lim, double &il) {
            lim = bv[j];
            il = iv[j];
        });
    }
    const uint8_t *cls = limit_classes.cls;
    const double *bv = limit_classes.bv, *iv = limit_classes.inv;
    return inormalize_with(x, n, error_log, noadd, nomul, [cls, bv, iv](int j, double &lim, double &il) {
        lim = bv[cls[j]];
        il = iv[cls[j]];
    });
}

double rnormalize(double *x, int n, int error_log, int noadd, int nomul)
{
    if (!noadd)
        x[addinindex] += addinvalue;
    const bool mul = MULBYCONST && !nomul;
    const double m = SMALLMULCONST;
    const double lbv = limit_high_bigval, linv = limit_inverse_high;
    double carry = 0.0, maxerr = 0.0;
    for (int j = 0; j < n; j++) {
        double y = x[j];
        if (mul)
            y *= m;
        double r = round_int(y);
        if (error_log) {
            double e = std::fabs(y - r);
            if (e > maxerr)
                maxerr = e;
        }
        double s = carry + r;
        double v = (s + lbv) - lbv;
        carry = v * linv;
        x[j] = s - v;
    }
    if (carry != 0.0)
        wrap_top_carry(x, n, carry, [lbv, linv](int, double &lim, double &il) {
            lim = lbv;
            il = linv;
        }, 0, 0.0);
    return error_log ? maxerr : 0.0;
}

// Reduction of a normalised zero-padded product modulo N = k*2^n + c.
// The words from hwoffset up hold H*2^(n+rem); with H = Q*k + s,
// H*2^(n+rem) = Q*(-c)*2^rem + s*2^(n+rem) (mod N). The quotient digits,
// times shift = -c*2^rem, are folded into the low words; the few words above
// bit n that this leaves are divided by k once more.
void modred(double *x)
{
    const int len = FFTLEN;
    const int hwo = (int)hwoffset;
    const int hwc = (int)hwcount;
    const int lwc = (int)lwcount;
    const double L = limit_high;
    const double lbv = limit_high_bigval, linv = limit_inverse_high;
    const double k = mult, ik = invmult, sh = shift;
    double *d = (double *)scral;

    if (tdebug)
        fxgpstart_timer(3);

    // High division: quotient digits of H by k, times shift, saved by position.
    for (int i = 0; i < 12; i++)
        d[hwc + i] = 0.0;
    double s = 0.0;
    for (int w = len - 1; w >= hwo; w--) {
        double t = s * L + x[w];
        x[w] = 0.0;
        double q = round_int(t * ik);
        s = t - k * q;
        d[w - hwo] = q * sh;
    }
    x[hwo] = s;

    // Low fold. The carry dies a few words past the last saved digit; what is
    // left of it is kept in the next word rather than dropped.
    int top = lwc < len ? lwc : len;
    double carry = 0.0;
    for (int j = 0; j < top; j++) {
        double a = x[j] + carry + (j < hwc + 12 ? d[j] : 0.0);
        double v = (a + lbv) - lbv;
        carry = v * linv;
        x[j] = a - v;
    }
    if (carry != 0.0 && top < len)
        x[top++] += carry;

    // Window division: the words from hwoffset up to the end of the fold hold
    // the part above bit n again; divide it by k from the top down.
    double qd[64];
    int wtop = top - 1 > hwo ? top - 1 : hwo;
    while (wtop > hwo && x[wtop] == 0.0)
        wtop--;
    int nw = wtop - hwo + 1;
    if (nw > 64)
        nw = 64, wtop = hwo + 63;   // cannot happen with balanced input
    double t = 0.0;
    for (int w = wtop; w >= hwo; w--) {
        t = t * L + x[w];
        x[w] = 0.0;
        double q = round_int(t * ik);
        t -= k * q;
        qd[w - hwo] = q;
    }

    // The remainder, at most about k/2, spread in balanced words from hwoffset up.
    double E = t;
    int word = hwo;
    while ((E > L / 2 || E < -L / 2) && word < len - 1) {
        double R = round_int(E * linv);
        x[word++] = E - R * L;
        E = R;
    }
    x[word] = E;

    // Bottom fold of the window quotient, rippled until the carry dies.
    carry = 0.0;
    int j = 0;
    for (; j < nw || (carry != 0.0 && j < hwo); j++) {
        double a = x[j] + carry + (j < nw ? qd[j] * sh : 0.0);
        double v = (a + lbv) - lbv;
        carry = v * linv;
        x[j] = a - v;
    }
    if (carry != 0.0)
        x[j] += carry;

    if (tdebug)
        fxgpend_timer(3);
}
