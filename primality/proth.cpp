// Proth, Gaussian-Mersenne and Wieferich entries.
#include "proth.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "fxgpnum.h"
#include "gerbicz.h"
#include "inifile.h"
#include "loopframe.h"
#include "numtheory.h"
#include "output.h"
#include "prpentries.h"
#include "prpresult.h"
#include "settings.h"
#include "smallpath.h"
#include "testglobals.h"
#include "wieferich.h"

int res1 = 0;
int res2 = 0;
giant NP = nullptr;
int nbdg1 = 0;
int nbdg2 = 0;
long a = 0;

namespace {

// Below this many decimal digits a number is proven by the small-number path.
const int small_digits = 400;

char *fmtText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
char *fmtText(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0)
        len = 0;
    char *s = (char *)malloc((size_t)len + 1);
    if (!s) {
        fprintf(stderr, "Out of memory for a display text.\n");
        exit(4);
    }
    va_start(ap, fmt);
    vsnprintf(s, (size_t)len + 1, fmt, ap);
    va_end(ap);
    return s;
}

// Prints a whole text of any length through OutputBoth.
void outputBothText(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void outputBothText(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int len = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (len < 0)
        return;
    char *s = (char *)malloc((size_t)len + 1);
    if (!s) {
        fprintf(stderr, "Out of memory for a message.\n");
        exit(4);
    }
    va_start(ap, fmt);
    vsnprintf(s, (size_t)len + 1, fmt, ap);
    va_end(ap);
    OutputBoth(s);
    free(s);
}

void refuse(const char *text, const char *why)
{
    outputBothText("%s is not a valid candidate (%s).\n", text, why);
}

// A verdict line: the progress line cleared first, a prime in reverse video.
void showVerdict(const char *line, int prime)
{
    clearline(100);
    if (prime)
        OutputStr("\033[7m");
    OutputBoth(line);
    if (prime)
        OutputStr("\033[0m");
}

giant giantOf(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

// The value of the leading decimal digits of a k text (as ctog reads it).
void ktextValue(const char *sgk, mpz_t kz)
{
    size_t nd = 0;
    while (sgk && sgk[nd] >= '0' && sgk[nd] <= '9')
        nd++;
    mpz_set_ui(kz, 0);
    if (nd == 0)
        return;
    char *digits = (char *)malloc(nd + 1);
    if (!digits) {
        fprintf(stderr, "Out of memory for a k text.\n");
        exit(4);
    }
    memcpy(digits, sgk, nd);
    digits[nd] = 0;
    mpz_set_str(kz, digits, 10);
    free(digits);
}

// Whether a number of about this many bits stays inside the giants' limit
// (with room for the products the tests form).
bool fitsGiants(double bits) { return bits <= (double)(GIANT_MAX_DIGITS / 2 - 64) * 16.0; }

double log2word(uint64_t v)
{
    double l = 0.0;
    while (v > 1) {
        v >>= 1;
        l += 1.0;
    }
    return l + 1.0;  // an upper bound of log2(v)
}

// The run's work unit; one of this file when the run has none.
work_unit *theUnit(void)
{
    static work_unit own;
    if (!w) {
        memset(&own, 0, sizeof(own));
        w = &own;
    }
    return w;
}

// RES64 of a GMP value (its magnitude).
void res64Of(const mpz_t z, char *buf)
{
    mpz_t t;
    mpz_init(t);
    mpz_abs(t, z);
    giant g = giantOf(t);
    formatresidue(g, buf);
    free(g);
    mpz_clear(t);
}

void writeTimeLine(int timer)
{
    char tline[96];
    strcpy(tline, "  Time: ");
    fxgpend_timer(timer);
    fxgpwrite_timer(tline + strlen(tline), timer, 3);
    OutputBoth(tline);
}

// The odd-prime check of the Gaussian-Mersenne exponent.
bool isOddPrimeExponent(uint64_t p)
{
    if (p < 3 || p % 2 == 0)
        return false;
    mpz_t z;
    mpz_init(z);
    mpz_import(z, 1, 1, sizeof(p), 0, 0, &p);
    bool prime = mpz_probab_prime_p(z, 30) != 0;
    mpz_clear(z);
    return prime;
}

} // namespace

int isProthP(uint64_t format, const char *sgk, uint64_t m, uint64_t e2, uint64_t b, uint64_t n,
             uint64_t shift, int *res)
{
    *res = 0;
    int diffform = (format == 23 || format == 24);
    mpz_t kz, Nz, t;
    mpz_inits(kz, Nz, t, NULL);
    char *ktext = nullptr;  // k as shown
    char *disp = nullptr;
    int rc = 1;

    // k, within the giants' limit.
    double bits;
    if (diffform) {
        bits = log2word(b) * (double)ndiff;
    } else {
        ktextValue(sgk, kz);
        bits = (double)mpz_sizeinbase(kz, 2);
    }
    bits += (double)shift + (double)e2 + 2.0;
    if (m > 1)
        bits += log2word(m) * (double)n;
    if (diffform)
        disp = fmtText("%lu^%lu-%lu^%lu+1", (unsigned long)b, (unsigned long)(n + ndiff), (unsigned long)b,
                       (unsigned long)n);
    if (!fitsGiants(bits)) {
        if (!disp)
            disp = fmtText("%s*2^%lu+1", sgk ? sgk : "", (unsigned long)e2);
        refuse(disp, "too large for this program");
        goto done;
    }
    if (diffform) {
        mpz_ui_pow_ui(kz, (unsigned long)b, (unsigned long)ndiff);
        mpz_sub_ui(kz, kz, 1);
    }
    if (mpz_sgn(kz) <= 0) {
        if (!disp)
            disp = fmtText("%s*2^%lu+1", sgk ? sgk : "", (unsigned long)e2);
        refuse(disp, "k is not a positive number");
        goto done;
    }
    if (shift > 0)
        mpz_mul_2exp(kz, kz, shift);
    if (!diffform) {
        // The k shown carries the shift, so that the text names N.
        if (shift > 0) {
            ktext = (char *)malloc(mpz_sizeinbase(kz, 10) + 2);
            if (!ktext)
                exit(4);
            mpz_get_str(ktext, 10, kz);
        } else {
            ktext = fmtText("%s", sgk);
        }
        if (m > 1)
            disp = fmtText("%s*%lu^%lu+1", ktext, (unsigned long)b, (unsigned long)n);
        else
            disp = fmtText("%s*2^%lu+1", ktext, (unsigned long)e2);
    }
    if (m > 1) {
        mpz_ui_pow_ui(t, (unsigned long)m, (unsigned long)n);
        mpz_mul(kz, kz, t);
    }

    // N, then the factors 2 of k moved into the exponent.
    {
        mpz_mul_2exp(Nz, kz, e2);
        mpz_add_ui(Nz, Nz, 1);
        mp_bitcnt_t v = mpz_scan1(kz, 0);
        if (v > 0) {
            mpz_fdiv_q_2exp(kz, kz, v);
            e2 += v;
        }
        N = giantOf(Nz);
        gk = giantOf(kz);
        klen = bitlen(gk);
        Nlen = (uint64_t)bitlen(N);
        nbdg = gnbdg(N, 10);
    }
    {
        double kd = (klen < 54 && !generic) ? mpz_get_d(kz) : 0.0;

        // k >= 2^e2: Proth's theorem does not apply.
        if ((uint64_t)klen > e2) {
            if (nbdg > small_digits) {
                char *prpdisp;
                if (diffform) {
                    outputBothText("2^%lu-1 > 2^%lu, so we can only do a PRP test for %s.\n", (unsigned long)ndiff,
                                   (unsigned long)e2, disp);
                    prpdisp = fmtText("%s", disp);
                } else {
                    outputBothText("%s > 2^%lu, so we can only do a PRP test for %s.\n", ktext, (unsigned long)e2,
                                   disp);
                    prpdisp = fmtText("%s*%lu^%lu+1", ktext, (unsigned long)b, (unsigned long)n);
                }
                rc = isPRPinternal(prpdisp, kd, 2, e2, 1, res);
                free(prpdisp);
            } else {
                setupok(N, disp, res);
                rc = 1;
            }
            goto done;
        }

        // A square has no base of Jacobi symbol -1: the search would not end.
        if (mpz_perfect_square_p(Nz)) {
            outputBothText("%s is not prime: it is a perfect square.\n", disp);
            rc = 1;
            goto done;
        }
        int pa = genProthBase(gk, e2);
        if (pa == -1) {
            outputBothText("Cannot compute a to test %s...\nThis is surprising, please, let me know that!!\n", disp);
            rc = 1;
            goto done;
        }
        if (pa < -1) {
            outputBothText("%s has a small factor : %ld !!\n", disp, (long)-pa);
            rc = 1;
            goto done;
        }

        work_unit *wu = theUnit();
        wu->n = e2;
        wu->b = 2;
        wu->c = 1;
        wu->prp_base = (uint32_t)pa;
        wu->residue_type = 6;
        wu->k = kd;
        wu->known_factors = nullptr;
        do {
            fxgpsetmaxmulbyconst((unsigned long)pa);
            fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
            int su = kd == 0.0 ? fxgpsetup_general_mod_giant(N) : fxgpsetup(kd, 2, (unsigned long)e2, 1, N);
            if (!setupok(su, N, disp, res)) {
                fxgpdone();
                rc = 1;
                break;
            }
            rc = GerbiczTest((uint64_t)pa, res, disp, wu);
            fxgpdone();
            if (recovering)
                cufftonly = 1;
        } while (rc == -1);
    }

done:
    free(N);
    free(gk);
    N = gk = nullptr;
    free(ktext);
    free(disp);
    mpz_clears(kz, Nz, t, NULL);
    return rc;
}

int isGMNP(const char *sgk, uint64_t p, int *res)
{
    *res = 0;
    res1 = res2 = 0;
    if (p < 3 || p % 2 == 0) {
        outputBothText("Gaussian-Mersenne prime test not done because %lu is not an odd prime.\n", (unsigned long)p);
        return 1;
    }
    const char *kt = sgk ? sgk : "";
    int r = (p % 8 == 3 || p % 8 == 5);
    char *dispN = fmtText("2^%lu%c%s+1", (unsigned long)p, r ? '+' : '-', kt);
    char *dispNP = fmtText("(2^%lu%c%s+1)/5", (unsigned long)p, r ? '-' : '+', kt);
    if (!fitsGiants(2.0 * (double)p + 64.0)) {
        refuse(dispN, "too large for this program");
        free(dispN);
        free(dispNP);
        return 1;
    }

    mpz_t h, Nz, NPz, Mz, kz;
    mpz_inits(h, Nz, NPz, Mz, kz, NULL);
    mpz_ui_pow_ui(h, 2, (unsigned long)((p + 1) / 2));
    mpz_ui_pow_ui(Nz, 2, (unsigned long)p);
    mpz_add_ui(Nz, Nz, 1);
    mpz_set(NPz, Nz);
    mpz_fdiv_q_2exp(kz, h, 1);
    if (r) {
        mpz_add(Nz, Nz, h);
        mpz_sub(NPz, NPz, h);
        mpz_add_ui(kz, kz, 1);
    } else {
        mpz_sub(Nz, Nz, h);
        mpz_add(NPz, NPz, h);
        mpz_sub_ui(kz, kz, 1);
    }
    mpz_divexact_ui(NPz, NPz, 5);
    mpz_ui_pow_ui(Mz, 4, (unsigned long)p);
    mpz_add_ui(Mz, Mz, 1);
    N = giantOf(Nz);
    NP = giantOf(NPz);
    M = giantOf(Mz);
    res1 = res2 = 1;
    nbdg1 = gnbdg(N, 10);
    nbdg2 = gnbdg(NP, 10);
    int rc = 1;
    int small = nbdg1 < small_digits && nbdg2 < small_digits;
    int norm_known = 1;  // the base search left the norm undecided

    if (!small) {
        giant kp = giantOf(kz);
        long pa = genProthBase(kp, (p + 1) / 2);
        free(kp);
        if (pa < 0) {
            if (pa == -1)
                outputBothText("Cannot compute a to test %s...\nThis is surprising, please, let me know that!!\n",
                               dispN);
            else
                outputBothText("%s has a small factor : %ld !!\n", dispN, -pa);
            // The norm is settled; the quotient still gets its test, to base 3.
            res1 = 0;
            norm_known = 0;
            pa = 3;
        }
        a = pa;
        nbdg = nbdg1;  // the loop's lines are about the norm
        gk = newgiant(4);
        itog(1, gk);
        work_unit *wu = theUnit();
        wu->residue_type = 7;
        wu->known_factors = nullptr;
        wu->k = 1.0;
        wu->n = p;
        wu->b = 2;
        wu->c = 1;
        wu->prp_base = (uint32_t)a;
        int lres = 0;
        do {
            fxgpsetmaxmulbyconst((unsigned long)a);
            fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
            if (fxgpsetup(1.0, 2, (unsigned long)(2 * p), 1, M) != 0) {
                fxgpdone();
                small = 1;
                break;
            }
            rc = GerbiczTest((uint64_t)a, &lres, dispN, wu);
            fxgpdone();
            if (recovering)
                cufftonly = 1;
        } while (rc == -1);

        // An aborted loop finishes (or stops) without residues.
        int have = ps.final_giant && ps.half_giant;
        if (!small && rc == 1 && have) {
            mpz_t F, G, t, u, q4;
            mpz_inits(F, G, t, u, q4, NULL);
            gtompz(ps.final_giant, F);
            gtompz(ps.half_giant, G);
            mpz_mod(F, F, Mz);
            mpz_mod(G, G, Mz);
            char res64buf[20];
            char *msg;
            if (norm_known) {
                // t = a^((N-1)/2) mod N.
                mpz_mod(t, G, Nz);
                if (!r && !mpz_invert(t, t, Nz))
                    mpz_set_ui(t, 0);  // G shares a factor with N: N is composite
                mpz_mul(t, t, F);
                mpz_mod(t, t, Nz);
                mpz_add_ui(t, t, 1);
                res1 = mpz_cmp(t, Nz) == 0;
                if (res1) {
                    msg = fmtText("%s is prime! (%d decimal digits)\n", dispN, nbdg1);
                } else {
                    res64Of(t, res64buf);
                    msg = fmtText("%s is not prime.  Proth RES64: %s\n", dispN, res64buf);
                }
                showVerdict(msg, res1);
                free(msg);
            }
            // a^(5*NP-1) = a^4 (mod NP) for a prime NP.
            mpz_set_ui(q4, (unsigned long)a);
            mpz_powm_ui(q4, q4, 4, NPz);
            mpz_mul(t, F, F);
            mpz_mod(t, t, NPz);
            mpz_mul(u, G, G);
            mpz_mod(u, u, NPz);
            if (r) {
                mpz_mul(u, u, q4);
                mpz_mod(u, u, NPz);
            } else {
                mpz_mul(t, t, u);
                mpz_mod(t, t, NPz);
                mpz_set(u, q4);
            }
            res2 = mpz_cmp(t, u) == 0;
            if (res2) {
                msg = fmtText("%s is %lu-PRP! (%d decimal digits)", dispNP, (unsigned long)a, nbdg2);
            } else {
                mpz_sub(t, t, u);
                mpz_mod(t, t, NPz);
                res64Of(t, res64buf);
                msg = fmtText("%s is not prime.  RES64: %s", dispNP, res64buf);
            }
            showVerdict(msg, res2);
            free(msg);
            writeTimeLine(2);
            *res = res1 || res2;
            mpz_clears(F, G, t, u, q4, NULL);
        }
        if (!small && (rc != 1 || !have))
            res1 = res2 = 0;  // stopped or aborted: no verdict
        if (ps.final_giant || ps.half_giant) {
            free(ps.final_giant);
            free(ps.half_giant);
            ps.final_giant = ps.half_giant = nullptr;
        }
        free(gk);
        gk = nullptr;
    }
    if (small) {
        // Both are proven (or refuted) here; a = 0 marks a proof.
        a = 0;
        setupok(N, dispN, &res1);
        setupok(NP, dispNP, &res2);
        *res = res1 || res2;
        rc = 1;
    }

    free(N);
    free(NP);
    free(M);
    N = NP = M = nullptr;
    free(dispN);
    free(dispNP);
    mpz_clears(h, Nz, NPz, Mz, kz, NULL);
    return rc;
}

int guardedIsGMNP(const char *sgk, uint64_t p, int *res)
{
    if (!isOddPrimeExponent(p)) {
        *res = 0;
        res1 = res2 = 0;
        outputBothText("Gaussian-Mersenne prime test not done because %lu is not an odd prime.\n", (unsigned long)p);
        return 1;
    }
    return isGMNP(sgk, p, res);
}

namespace {

// N = k*2^(e2+shift) + c for the Wieferich test.
int wieferichEntry(const char *sgk, uint64_t e2, uint64_t shift, int c, int counted, int *res)
{
    *res = 0;
    mpz_t kz, Nz;
    mpz_inits(kz, Nz, NULL);
    ktextValue(sgk, kz);
    char *disp;
    int rc = 1;
    double bits = (double)mpz_sizeinbase(kz, 2) + (double)shift + (double)e2 + 2.0;
    int fits = fitsGiants(2.0 * bits);  // the test works modulo N^2
    if (shift > 0 && fits) {
        mpz_mul_2exp(kz, kz, shift);
        char *kt = (char *)malloc(mpz_sizeinbase(kz, 10) + 2);
        if (!kt)
            exit(4);
        mpz_get_str(kt, 10, kz);
        disp = fmtText("%s*2^%lu%c1", kt, (unsigned long)e2, c > 0 ? '+' : '-');
        free(kt);
    } else {
        disp = fmtText("%s*2^%lu%c1", sgk ? sgk : "", (unsigned long)e2, c > 0 ? '+' : '-');
    }
    if (!fits) {
        refuse(disp, "too large for this program");
    } else if (mpz_sgn(kz) <= 0) {
        refuse(disp, "k is not a positive number");
    } else {
        mpz_mul_2exp(Nz, kz, e2);
        if (c > 0)
            mpz_add_ui(Nz, Nz, 1);
        else
            mpz_sub_ui(Nz, Nz, 1);
        if (mpz_cmp_ui(Nz, 2) < 0) {
            refuse(disp, "below 2");
        } else {
            gk = giantOf(kz);
            N = giantOf(Nz);
            if (counted)
                nbkbn_mallocs += 2;
            rc = slowIsWieferich(disp, res);
            free(N);
            free(gk);
            N = gk = nullptr;
            if (counted)
                nbkbn_frees += 2;
        }
    }
    free(disp);
    mpz_clears(kz, Nz, NULL);
    return rc;
}

} // namespace

int isProthW(uint64_t format, const char *sgk, uint64_t e2, uint64_t shift, int *res)
{
    (void)format;
    return wieferichEntry(sgk, e2, shift, +1, 0, res);
}

int isKBNW(uint64_t format, const char *sgk, uint64_t e2, uint64_t shift, int *res)
{
    (void)format;
    return wieferichEntry(sgk, e2, shift, -1, 1, res);
}
