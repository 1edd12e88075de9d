// Proth, Gaussian-Mersenne and Wieferich entries.
#include "primality/proth.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpresult.h"
#include "primality/prpform.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"
#include "primality/wieferich.h"

// Builds candidates as exact GMP integers, copies them into the shared giants N, gk and M, and
// runs a modular loop that reads those globals. The Proth entry reduces its input to k*2^e2+1,
// looks for a base and falls back to a PRP test or the small-number path when k is too big. The
// Gaussian-Mersenne entry runs one exponentiation modulo 4^p+1 and reads the verdicts on two
// divisors from two saved residues. The Wieferich wrappers share one builder that differs only in
// the sign of c and in the counters. The code that builds these globals also frees them and sets
// them to null.
int res1 = 0;
int res2 = 0;
giant NP = nullptr;
int nbdg1 = 0;
int nbdg2 = 0;
long a = 0;

namespace {

// Below this many decimal digits a number is proven by the small-number path.
const int small_digits = 400;

// Formats into a fresh malloc block that the caller must free: one pass measures the text, a
// second writes it. A format error gives an empty string, and running out of memory ends the
// program.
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
    // The measuring pass has used up ap, so the list must be started again before it is read a
    // second time.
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
    prp_refuse(text, why);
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
    // Giants hold 16-bit digits, so a 100-bit value gets 100/16 + 8 = 14 of them; the 8 cover the
    // rounding down and leave headroom. The caller owns the result and releases it with free.
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

// The value of the leading decimal digits of a k text (as ctog reads it).
void ktextValue(const char *sgk, mpz_t kz)
{
    size_t nd = 0;
    // Reading stops at the first character that is not a digit, so "12x" gives 12. A null text or
    // one without leading digits gives 0, which the entries then refuse as not positive.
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
    // Counts the bits of v: 5 goes to 2 and then 1, so l is 2 and the result 3, above log2(5) =
    // 2.32. Erring upward matters, because the size checks built on it must not let an oversized
    // power through.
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
    // Static because w goes on pointing at it after the call returns. It is zeroed only when it is
    // installed, so the entries fill in the fields they need on each run.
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
    // Imports p as one 8-byte word, so the value does not depend on the width of unsigned long.
    mpz_import(z, 1, 1, sizeof(p), 0, 0, &p);
    bool prime = mpz_probab_prime_p(z, 30) != 0;
    mpz_clear(z);
    return prime;
}

// "Cannot compute a" or the small factor the Proth base search met.
void baseRefused(const char *text, long pa)
{
    if (pa == -1)
        outputBothText("Cannot compute a to test %s...\nThis is surprising, please, let me know that!!\n", text);
    else
        outputBothText("%s has a small factor : %ld !!\n", text, -pa);
}

// The run's work unit set for a Gerbicz-checked test of k*2^n+1 to base a;
// type is the residue type its verdict reads.
work_unit *gerbiczUnit(int type, double k, uint64_t n, long a)
{
    work_unit *wu = theUnit();
    wu->residue_type = type;
    wu->known_factors = nullptr;
    wu->k = k;
    wu->n = n;
    wu->b = 2;
    wu->c = 1;
    wu->prp_base = (uint32_t)a;
    return wu;
}

// The Gerbicz-checked test to base a modulo modn = k*2^n+1 (k = 0: modn in
// the general form), set up again after every restart.  When the set-up
// refuses modn, *refused is its code and the FFT state is still to be freed.
int gerbiczPasses(long a, double k, uint64_t n, giant modn, const char *text, int *res, work_unit *wu,
                  int *refused)
{
    int rc;
    *refused = 0;
    do {
        fxgpsetmaxmulbyconst((unsigned long)a);
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        int su = k == 0.0 ? fxgpsetup_general_mod_giant(modn) : fxgpsetup(k, 2, (unsigned long)n, 1, modn);
        if (su != 0) {
            *refused = su;
            return 1;
        }
        rc = GerbiczTest((uint64_t)a, res, text, wu);
        fxgpdone();
        if (recovering)
            cufftonly = 1;
    } while (rc == -1);
    return rc;
}

// One Proth candidate: the input, its texts and k.
struct prothjob {
    uint64_t m, e2, b, n, shift;
    const char *sgk;
    int diffform;   // formats 23 and 24: k = b^ndiff-1
    mpz_t kz, Nz;
    char *ktext;    // k as shown
    char *disp;
    double kd;      // k for the set-up; 0.0: the general modulus
    int *res;
};

void refuseK(prothjob *c, const char *why)
{
    if (!c->disp)
        c->disp = fmtText("%s*2^%lu+1", c->sgk ? c->sgk : "", (unsigned long)c->e2);
    refuse(c->disp, why);
}

// k, within the giants' limit and positive; 0 when refused.
int takeK(prothjob *c)
{
    double bits;
    if (c->diffform) {
        bits = log2word(c->b) * (double)ndiff;
    } else {
        ktextValue(c->sgk, c->kz);
        bits = (double)mpz_sizeinbase(c->kz, 2);
    }
    bits += (double)c->shift + (double)c->e2 + 2.0;
    if (c->m > 1)
        bits += log2word(c->m) * (double)c->n;
    if (c->diffform)
        c->disp = fmtText("%lu^%lu-%lu^%lu+1", (unsigned long)c->b, (unsigned long)(c->n + ndiff),
                          (unsigned long)c->b, (unsigned long)c->n);
    if (!fitsGiants(bits)) {
        refuseK(c, "too large for this program");
        return 0;
    }
    if (c->diffform) {
        mpz_ui_pow_ui(c->kz, (unsigned long)c->b, (unsigned long)ndiff);
        mpz_sub_ui(c->kz, c->kz, 1);
    }
    if (mpz_sgn(c->kz) <= 0) {
        refuseK(c, "k is not a positive number");
        return 0;
    }
    return 1;
}

// The shift into k, the texts, then k times m^n.
void nameCandidate(prothjob *c)
{
    if (c->shift > 0)
        mpz_mul_2exp(c->kz, c->kz, c->shift);
    if (!c->diffform) {
        // The k shown carries the shift, so that the text names N.
        if (c->shift > 0) {
            c->ktext = (char *)malloc(mpz_sizeinbase(c->kz, 10) + 2);
            if (!c->ktext)
                exit(4);
            mpz_get_str(c->ktext, 10, c->kz);
        } else {
            c->ktext = fmtText("%s", c->sgk);
        }
        if (c->m > 1)
            c->disp = fmtText("%s*%lu^%lu+1", c->ktext, (unsigned long)c->b, (unsigned long)c->n);
        else
            c->disp = fmtText("%s*2^%lu+1", c->ktext, (unsigned long)c->e2);
    }
    if (c->m > 1) {
        mpz_t t;
        mpz_init(t);
        mpz_ui_pow_ui(t, (unsigned long)c->m, (unsigned long)c->n);
        mpz_mul(c->kz, c->kz, t);
        mpz_clear(t);
    }
}

// N, then the factors 2 of k moved into the exponent.
void makeN(prothjob *c)
{
    mpz_mul_2exp(c->Nz, c->kz, c->e2);
    mpz_add_ui(c->Nz, c->Nz, 1);
    mp_bitcnt_t v = mpz_scan1(c->kz, 0);
    if (v > 0) {
        mpz_fdiv_q_2exp(c->kz, c->kz, v);
        c->e2 += v;
    }
    N = giantOf(c->Nz);
    gk = giantOf(c->kz);
    klen = bitlen(gk);
    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    c->kd = (klen < 54 && !generic) ? mpz_get_d(c->kz) : 0.0;
}

// k >= 2^e2: Proth's theorem does not apply.
int prpTestOnly(prothjob *c)
{
    if (nbdg > small_digits) {
        char *prpdisp;
        if (c->diffform) {
            outputBothText("2^%lu-1 > 2^%lu, so we can only do a PRP test for %s.\n", (unsigned long)ndiff,
                           (unsigned long)c->e2, c->disp);
            prpdisp = fmtText("%s", c->disp);
        } else {
            outputBothText("%s > 2^%lu, so we can only do a PRP test for %s.\n", c->ktext, (unsigned long)c->e2,
                           c->disp);
            prpdisp = fmtText("%s*%lu^%lu+1", c->ktext, (unsigned long)c->b, (unsigned long)c->n);
        }
        int rc = isPRPinternal(prpdisp, c->kd, 2, c->e2, 1, c->res);
        free(prpdisp);
        return rc;
    }
    setupok(N, c->disp, c->res);
    return 1;
}

// The Proth base into *pa; 0 when there is none (message printed).
int prothBase(prothjob *c, int *pa)
{
    // A square has no base of Jacobi symbol -1: the search would not end.
    if (mpz_perfect_square_p(c->Nz)) {
        outputBothText("%s is not prime: it is a perfect square.\n", c->disp);
        return 0;
    }
    *pa = genProthBase(gk, c->e2);
    if (*pa < 0) {
        baseRefused(c->disp, *pa);
        return 0;
    }
    return 1;
}

// Proth's test to base pa on the Gerbicz-checked loop.
int prothTest(prothjob *c, int pa)
{
    work_unit *wu = gerbiczUnit(6, c->kd, c->e2, pa);
    int refused = 0;
    int rc = gerbiczPasses(pa, c->kd, c->e2, N, c->disp, c->res, wu, &refused);
    if (refused) {
        setupok(refused, N, c->disp, c->res);
        fxgpdone();
        rc = 1;
    }
    return rc;
}

// The Gaussian-Mersenne norm N, the quotient NP and the modulus 4^p+1 of
// the loop, which both divide.
struct gmjob {
    uint64_t p;
    int r;  // p = 3 or 5 (mod 8): N = 2^p+2^((p+1)/2)+1
    char *dispN, *dispNP;
    mpz_t Nz, NPz, Mz, kz;  // kz: N = kz*2^((p+1)/2)+1
};

void gmNumbers(gmjob *g)
{
    mpz_t h;
    mpz_init(h);
    mpz_ui_pow_ui(h, 2, (unsigned long)((g->p + 1) / 2));
    mpz_ui_pow_ui(g->Nz, 2, (unsigned long)g->p);
    mpz_add_ui(g->Nz, g->Nz, 1);
    mpz_set(g->NPz, g->Nz);
    mpz_fdiv_q_2exp(g->kz, h, 1);
    if (g->r) {
        mpz_add(g->Nz, g->Nz, h);
        mpz_sub(g->NPz, g->NPz, h);
        mpz_add_ui(g->kz, g->kz, 1);
    } else {
        mpz_sub(g->Nz, g->Nz, h);
        mpz_add(g->NPz, g->NPz, h);
        mpz_sub_ui(g->kz, g->kz, 1);
    }
    mpz_clear(h);
    mpz_divexact_ui(g->NPz, g->NPz, 5);
    mpz_ui_pow_ui(g->Mz, 4, (unsigned long)g->p);
    mpz_add_ui(g->Mz, g->Mz, 1);
    N = giantOf(g->Nz);
    NP = giantOf(g->NPz);
    M = giantOf(g->Mz);
    nbdg1 = gnbdg(N, 10);
    nbdg2 = gnbdg(NP, 10);
}

// The norm's Proth verdict from the loop's residues F and G modulo 4^p+1.
void gmNormVerdict(const gmjob *g, const mpz_t F, const mpz_t G)
{
    mpz_t t;
    mpz_init(t);
    // t = a^((N-1)/2) mod N.
    mpz_mod(t, G, g->Nz);
    if (!g->r && !mpz_invert(t, t, g->Nz))
        mpz_set_ui(t, 0);  // G shares a factor with N: N is composite
    mpz_mul(t, t, F);
    mpz_mod(t, t, g->Nz);
    mpz_add_ui(t, t, 1);
    res1 = mpz_cmp(t, g->Nz) == 0;
    char res64buf[20];
    char *msg;
    if (res1) {
        msg = fmtText("%s is prime! (%d decimal digits)\n", g->dispN, nbdg1);
    } else {
        res64Of(t, res64buf);
        msg = fmtText("%s is not prime.  Proth RES64: %s\n", g->dispN, res64buf);
    }
    showVerdict(msg, res1);
    free(msg);
    mpz_clear(t);
}

// The quotient's probable-prime verdict from the same residues.
void gmQuotientVerdict(const gmjob *g, const mpz_t F, const mpz_t G)
{
    mpz_t t, u, q4;
    mpz_inits(t, u, q4, NULL);
    // a^(5*NP-1) = a^4 (mod NP) for a prime NP.
    mpz_set_ui(q4, (unsigned long)a);
    mpz_powm_ui(q4, q4, 4, g->NPz);
    mpz_mul(t, F, F);
    mpz_mod(t, t, g->NPz);
    mpz_mul(u, G, G);
    mpz_mod(u, u, g->NPz);
    if (g->r) {
        mpz_mul(u, u, q4);
        mpz_mod(u, u, g->NPz);
    } else {
        mpz_mul(t, t, u);
        mpz_mod(t, t, g->NPz);
        mpz_set(u, q4);
    }
    res2 = mpz_cmp(t, u) == 0;
    char res64buf[20];
    char *msg;
    if (res2) {
        msg = fmtText("%s is %lu-PRP! (%d decimal digits)", g->dispNP, (unsigned long)a, nbdg2);
    } else {
        mpz_sub(t, t, u);
        mpz_mod(t, t, g->NPz);
        res64Of(t, res64buf);
        msg = fmtText("%s is not prime.  RES64: %s", g->dispNP, res64buf);
    }
    showVerdict(msg, res2);
    free(msg);
    mpz_clears(t, u, q4, NULL);
}

// Both verdicts from the residues the loop left, and the time line.
void gmVerdicts(const gmjob *g, int norm_known, int *res)
{
    mpz_t F, G;
    mpz_inits(F, G, NULL);
    gtompz(ps.final_giant, F);
    gtompz(ps.half_giant, G);
    mpz_mod(F, F, g->Mz);
    mpz_mod(G, G, g->Mz);
    if (norm_known)
        gmNormVerdict(g, F, G);
    gmQuotientVerdict(g, F, G);
    writeTimeLine(2);
    *res = res1 || res2;
    mpz_clears(F, G, NULL);
}

// One exponentiation modulo 4^p+1 decides the norm and the quotient.  *small
// is set when the set-up refused the modulus.
int gmTest(gmjob *g, int *res, int *small)
{
    giant kp = giantOf(g->kz);
    long pa = genProthBase(kp, (g->p + 1) / 2);
    free(kp);
    int norm_known = 1;  // the base search left the norm undecided
    if (pa < 0) {
        baseRefused(g->dispN, pa);
        // The norm is settled; the quotient still gets its test, to base 3.
        res1 = 0;
        norm_known = 0;
        pa = 3;
    }
    a = pa;
    nbdg = nbdg1;  // the loop's lines are about the norm
    gk = newgiant(4);
    itog(1, gk);
    work_unit *wu = gerbiczUnit(7, 1.0, g->p, a);
    int lres = 0, refused = 0;
    int rc = gerbiczPasses(a, 1.0, 2 * g->p, M, g->dispN, &lres, wu, &refused);
    if (refused) {
        fxgpdone();
        *small = 1;
    }

    // An aborted loop finishes (or stops) without residues.
    int have = ps.final_giant && ps.half_giant;
    if (!*small && rc == 1 && have)
        gmVerdicts(g, norm_known, res);
    if (!*small && (rc != 1 || !have))
        res1 = res2 = 0;  // stopped or aborted: no verdict
    if (ps.final_giant || ps.half_giant) {
        free(ps.final_giant);
        free(ps.half_giant);
        ps.final_giant = ps.half_giant = nullptr;
    }
    free(gk);
    gk = nullptr;
    return rc;
}

// Both are proven (or refuted) here; a = 0 marks a proof.
int gmSmallPath(const gmjob *g, int *res)
{
    a = 0;
    setupok(N, g->dispN, &res1);
    setupok(NP, g->dispNP, &res2);
    *res = res1 || res2;
    return 1;
}

} // namespace

int isProthP(uint64_t format, const char *sgk, uint64_t m, uint64_t e2, uint64_t b, uint64_t n,
             uint64_t shift, int *res)
{
    *res = 0;
    prothjob c;
    memset(&c, 0, sizeof c);
    c.m = m;
    c.e2 = e2;
    c.b = b;
    c.n = n;
    c.shift = shift;
    c.sgk = sgk;
    c.diffform = (format == 23 || format == 24);
    c.res = res;
    mpz_inits(c.kz, c.Nz, NULL);

    int rc = 1;
    int pa = 0;
    if (takeK(&c)) {
        nameCandidate(&c);
        makeN(&c);
        if ((uint64_t)klen > c.e2)  // k >= 2^e2: no proof
            rc = prpTestOnly(&c);
        else if (prothBase(&c, &pa))
            rc = prothTest(&c, pa);
    }

    free(N);
    free(gk);
    N = gk = nullptr;
    free(c.ktext);
    free(c.disp);
    mpz_clears(c.kz, c.Nz, NULL);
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
    gmjob g;
    g.p = p;
    g.r = (p % 8 == 3 || p % 8 == 5);
    g.dispN = fmtText("2^%lu%c%s+1", (unsigned long)p, g.r ? '+' : '-', kt);
    g.dispNP = fmtText("(2^%lu%c%s+1)/5", (unsigned long)p, g.r ? '-' : '+', kt);
    if (!fitsGiants(2.0 * (double)p + 64.0)) {
        refuse(g.dispN, "too large for this program");
        free(g.dispN);
        free(g.dispNP);
        return 1;
    }

    mpz_inits(g.Nz, g.NPz, g.Mz, g.kz, NULL);
    gmNumbers(&g);
    res1 = res2 = 1;
    int rc = 1;
    int small = nbdg1 < small_digits && nbdg2 < small_digits;
    if (!small)
        rc = gmTest(&g, res, &small);
    if (small)
        rc = gmSmallPath(&g, res);

    free(N);
    free(NP);
    free(M);
    N = NP = M = nullptr;
    free(g.dispN);
    free(g.dispNP);
    mpz_clears(g.Nz, g.NPz, g.Mz, g.kz, NULL);
    return rc;
}

int guardedIsGMNP(const char *sgk, uint64_t p, int *res)
{
    if (!isOddPrimeExponent(p)) {
        *res = 0;
        // Clears the shared verdicts too, because isGMNP, which otherwise does so, is not called
        // for this exponent.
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
    // The shift is applied only to a number that fits, so an oversized one is refused without
    // being formed. Its refusal shows the k text as it was given.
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
        // Small inputs can end below 2: k = 1 with exponent 1 and c = -1 gives 1, and with
        // exponent 0 gives 0.
        if (mpz_cmp_ui(Nz, 2) < 0) {
            refuse(disp, "below 2");
        } else {
            gk = giantOf(kz);
            N = giantOf(Nz);
            // The counters move by two for the pair N and gk, once here and once after the frees,
            // and only for callers that pass counted.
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
    // Differs from isProthW in c = -1 and in having its two allocations counted.
    return wieferichEntry(sgk, e2, shift, -1, 1, res);
}
