// Set-up wrappers of the Lucas and Frobenius test: the parameter choice
// (BPSW or from PBase), the FFT set-up and a new set-up per restart.
#include <cstdio>
#include <cstdlib>
#include <gmp.h>

#include "primality/frobenius.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpform.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// Q = globalb^e with e >= 1.
int is_positive_power(int64_t Q, uint64_t b)
{
    // Rejects negative Q, and also b = 1, for which the loop below would not end. Q = 9 with b = 3
    // is divided down to 1 and matches; Q = 6 stops at 2 and does not.
    if (Q < 2 || b < 2)
        return 0;
    uint64_t q = (uint64_t)Q;
    while (q % b == 0)
        q /= b;
    return q == 1;
}

void say(const char *fmt, const char *text, long g)
{
    char *m = prp_fmt(fmt, text, g);
    OutputBoth(m);
    free(m);
}

int frobenius_wrapper(int fast, double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    *res = 0;
    prp_small_decided = 0;
    if (!N || N->sign <= 0) {
        OutputBoth("Probable prime test called without a number to test.\n");
        return 1;
    }
    // The parameter search passes over Q that are powers of b when k = 1:
    // it reads the k and b of this number, not those of an earlier one.
    work_unit *wu = prp_unit();
    globalk = fast ? k : wu->k;
    globalb = fast ? b : wu->b;
    int64_t P, Q, D;
    if (!frobeniusParameters(text, &P, &Q, &D))
        return 1;
    // The Frobenius stage multiplies by Q inside its squarings.
    unsigned long maxmul = bpsw ? 2 : 3;
    unsigned long aq = (unsigned long)(Q < 0 ? -Q : Q);
    if (aq > maxmul)
        maxmul = aq;
    giant modn = (quotient && M && fast) ? M : N;
    int preset = generic;
    int r;
    do {
        generic = preset;
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        fxgpsetmaxmulbyconst(maxmul);
        if (recovering)
            cufftonly = 1;
        int su = fast ? fxgpsetup(k, (unsigned long)b, (unsigned long)n, (long)c, modn)
                      : fxgpsetup_general_mod_giant(N);
        if (su != 0) {
            fxgpdone();
            generic = preset;
            prp_small_decided = 1;
            // setupok rebuilds string_rep from its text: hand it a copy.
            char *t = prp_fmt("%s", quotient ? string_rep : text);
            setupok(N, t, res, nullptr);
            free(t);
            return 1;
        }
        r = commonFrobeniusPRP(P, Q, res, text);
        fxgpdone();
    } while (r == -1);
    generic = preset;
    return r;
}

}  // namespace

int frobeniusParameters(const char *text, int64_t *P, int64_t *Q, int64_t *D)
{
    if (bpsw) {
        // A square makes every Jacobi symbol non-negative: no D exists.
        mpz_t z;
        mpz_init(z);
        gtompz(N, z);
        int square = mpz_perfect_square_p(z);
        mpz_clear(z);
        if (!square) {
            int ndigit0 = N->sign > 0 ? N->digits[0] : 0;
            int n1mod4 = (ndigit0 & 3) == 1;
            // Tries D = 5, -7, 9, -11, 13 and so on. These are all 1 modulo 4, so Q = (1 - D) / 4
            // is a whole number: -1, 2, -2, 3, -3.
            for (int64_t i = 5; i < 2147483647LL; i += 2) {
                int minus = (i & 3) == 3;
                // s is the Jacobi symbol (i/N) that makes (D/N) = -1. For negative D the factor
                // (-1/N) counts as well, which is 1 for N = 1 mod 4 and -1 for N = 3 mod 4.
                int s = minus ? (n1mod4 ? -1 : 1) : -1;
                int ans = isLucasBaseQ(N, (uint64_t)i, s);
                if (ans < 0) {
                    say("%s has a small factor : %ld !!\n", text, -(long)ans);
                    return 0;
                }
                if (ans == 0)
                    continue;
                int64_t d = minus ? -i : i;
                int64_t q = (1 - d) / 4;
                if (q == 1)
                    continue;
                // With globalb = 2 this passes over D = -7, where Q = 2. Modulo b^n+1 or b^n-1 the
                // powers of b take at most 2n values, so the power of Q would tell little.
                if (globalk == 1.0 && globalb >= 2 && is_positive_power(q, globalb))
                    continue;
                *P = 1;
                *Q = q;
                *D = d;
                return 1;
            }
        }
        char *m = prp_fmt("Unable to further test %s ; it may be a perfect square !!\n", text);
        OutputBoth(m);
        free(m);
        return 0;
    }
    uint64_t p = (uint64_t)IniGetInt(INI_FILE, "PBase", 3);
    uint64_t q = 0;
    int64_t d = generalLucasBase(N, &p, &q);
    // The value -1 means that no D was found and has to be tested first, since other negative
    // values carry a factor with its sign changed.
    if (d == -1) {
        char *m = prp_fmt("Cannot compute D to test %s...\nThis is surprising, please, let me know that!!\n", text);
        OutputBoth(m);
        free(m);
        return 0;
    }
    if (d < 0) {
        say("%s has a small factor : %ld !!\n", text, (long)-d);
        return 0;
    }
    *P = (int64_t)p;
    *Q = (int64_t)q;
    *D = d;
    return 1;
}

int fastIsFrobeniusPRP(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    return frobenius_wrapper(1, k, b, n, c, text, res);
}

int slowIsFrobeniusPRP(const char *text, int *res)
{
    // The zeros are not used: the general set-up takes its modulus from N alone.
    return frobenius_wrapper(0, 0.0, 0, 0, 0, text, res);
}
