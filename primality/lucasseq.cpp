// Lucas sequence of the N+1 proof and the Morrison checks on FFT numbers,
// the ladder run in the classic loop frame.
#include "primality/lucasseq.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "primality/basefactor.h"
#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

static_assert(sizeof(unsigned long) == sizeof(uint64_t), "checkpoint words are 64-bit");

uint64_t possiblyfalsenegative = 0;
uint64_t nrestarts = 0;

// Room for a display text of 20000 characters and the words around it.
#define LS_LINE 21000

namespace {

// An exponent given as a word or as a giant.
struct expo {
    uint64_t w;
    giant g;  // used when not null
};

long expo_len(const expo &e) { return e.g ? (long)bitlen(e.g) : ulbitlen((unsigned long)e.w); }
int expo_bit(const expo &e, long i)
{
    return e.g ? bitval(e.g, (int)i) : ulbitval((unsigned long)e.w, (unsigned long)i);
}

enum { NUMS = 24 };

struct lucas {
    double *num[NUMS];  // every FFT number below, for allocation and release
    double *V0, *V1, *W, *K2, *KP, *invD, *half;
    double *a11, *a12, *a21, *a22;
    double *e11, *e12, *e21, *e22;  // L^E, multiplier of the powerings
    double *r11, *r12, *r21, *r22;  // L^E, restored before each factor
    double *t1, *t2, *t3, *t4, *t5;
    double *resident;  // number left on the device by the last operation
    uint64_t P, Q;
    loopframe f;
};

int ls_write(void *ctx, char *name, uint64_t j)
{
    lucas *s = (lucas *)ctx;
    return writeToFileBCQ(name, (unsigned long)j, (unsigned long)s->P, (unsigned long)s->Q,
                          (unsigned long)nrestarts, (unsigned long *)bpf, s->V0, s->V1, s->W);
}

void ls_release(void *ctx)
{
    lucas *s = (lucas *)ctx;
    for (int i = 0; i < NUMS; i++) {
        free(s->num[i]);
        s->num[i] = nullptr;
    }
    s->resident = nullptr;
}

void ls_alloc(lucas *s)
{
    for (int i = 0; i < NUMS; i++) s->num[i] = fxgpalloc();
    double **p[NUMS] = {&s->V0,  &s->V1,  &s->W,   &s->K2,  &s->KP,  &s->invD, &s->half, &s->a11,
                        &s->a12, &s->a21, &s->a22, &s->e11, &s->e12, &s->e21,  &s->e22,  &s->r11,
                        &s->r12, &s->r21, &s->r22, &s->t1,  &s->t2,  &s->t3,   &s->t4,   &s->t5};
    for (int i = 0; i < NUMS; i++) *p[i] = s->num[i];
}

// The screen, and the results file when verbose is set.
void show(const char *text)
{
    if (verbose)
        OutputBoth(text);
    else
        OutputStr(text);
}

int careful_kind(int kind) { return kind == LF_OP_RECOVERY || kind == LF_OP_CAREFUL; }

// y = x*y by the chosen kind; a GPU multiplication leaves x resident.
void do_mul(lucas *s, int kind, double *x, double *y)
{
    switch (kind) {
    case LF_OP_RECOVERY:
    case LF_OP_CAREFUL:
        fxgpmul_carefully(x, y);
        s->resident = nullptr;
        it = 0;
        break;
    case LF_OP_HOST:
        fxgpmul(x, y);
        s->resident = nullptr;
        it = 0;
        break;
    default:
        cuda_fxgpmul(x, y, 3);
        s->resident = x;
        it = 1;
        break;
    }
}

// x = x^2 by the chosen kind.  With several residues the host reads every
// result (the next multiplication uploads it), so a GPU squaring always
// downloads, and uploads unless x is the number left resident.
void do_square(lucas *s, int kind, double *x)
{
    switch (kind) {
    case LF_OP_RECOVERY:
    case LF_OP_CAREFUL:
        fxgpsquare_carefully(x);
        s->resident = nullptr;
        it = 0;
        break;
    case LF_OP_HOST:
        fxgpsquare(x);
        s->resident = nullptr;
        it = 0;
        break;
    default: {
        int flags = (zp || generic || !it || s->resident != x) ? 3 : 2;
        cuda_fxgpsquare(x, flags);
        s->resident = x;
        it = 1;
        break;
    }
    }
}

// Operations after the ladder: E_CHK on, never reproducible (care = 1).
int post_kind(void) { return cufftonly ? LF_OP_HOST : LF_OP_GPU; }

// y = x*y*m (m = 1: no multiplier).  1 when the round-off exceeded the limit.
int post_mul(lucas *s, uint64_t jend, double *x, double *y, uint64_t m)
{
    E_CHK = 1;
    if (m != 1) {
        fxgpsetmulbyconst((int64_t)m);
        MULBYCONST = 1;
    } else {
        MULBYCONST = 0;
    }
    do_mul(s, post_kind(), x, y);
    MULBYCONST = 0;
    return lf_check(&s->f, jend, 6, 1);
}

int post_square(lucas *s, uint64_t jend, double *x)
{
    E_CHK = 1;
    MULBYCONST = 0;
    do_square(s, post_kind(), x);
    return lf_check(&s->f, jend, 6, 1);
}

// dst = x*y*m with x, y unchanged.
int post_product(lucas *s, uint64_t jend, double *x, double *y, uint64_t m, double *dst)
{
    fxgpcopy(y, dst);
    return post_mul(s, jend, x, dst, m);
}

// Raises the matrix a.. to the exponent e (bits below the top one), the
// saved matrix e.. as multiplier.  1 on a round-off error.
int matrix_power(lucas *s, uint64_t jend, const expo &e)
{
    for (long i = expo_len(e) - 2; i >= 0; i--) {
        // Square: s = a11 + a22, p = a12*a21.
        fxgpadd3(s->a11, s->a22, s->t1);
        if (post_product(s, jend, s->a12, s->a21, 1, s->t2)) return 1;
        if (post_square(s, jend, s->a11)) return 1;
        fxgpadd(s->t2, s->a11);
        if (post_mul(s, jend, s->t1, s->a12, 1)) return 1;
        if (post_mul(s, jend, s->t1, s->a21, 1)) return 1;
        if (post_square(s, jend, s->a22)) return 1;
        fxgpadd(s->t2, s->a22);
        if (!expo_bit(e, i)) continue;
        // Multiply by L^E, from the old values.
        if (post_product(s, jend, s->e11, s->a11, 1, s->t1)) return 1;
        if (post_product(s, jend, s->e21, s->a12, 1, s->t2)) return 1;
        fxgpadd3(s->t1, s->t2, s->t3);
        if (post_product(s, jend, s->e12, s->a11, 1, s->t1)) return 1;
        if (post_product(s, jend, s->e22, s->a12, 1, s->t2)) return 1;
        fxgpadd3(s->t1, s->t2, s->t4);
        fxgpcopy(s->t3, s->a11);
        fxgpcopy(s->t4, s->a12);
        if (post_product(s, jend, s->e11, s->a21, 1, s->t1)) return 1;
        if (post_product(s, jend, s->e21, s->a22, 1, s->t2)) return 1;
        fxgpadd3(s->t1, s->t2, s->t3);
        if (post_product(s, jend, s->e12, s->a21, 1, s->t1)) return 1;
        if (post_product(s, jend, s->e22, s->a22, 1, s->t2)) return 1;
        fxgpadd3(s->t1, s->t2, s->t4);
        fxgpcopy(s->t3, s->a21);
        fxgpcopy(s->t4, s->a22);
    }
    return 0;
}

// From (V_E, V_E+1) to the matrix L^E = [[U_E+1, -Q U_E], [U_E, -Q U_E-1]].
int v_to_u(lucas *s, uint64_t jend)
{
    uint64_t P = s->P, Q = s->Q;
    // a21 = (2 V_E+1 - P V_E) / D = U_E
    if (post_product(s, jend, s->invD, s->V1, 2, s->t1)) return 1;
    if (post_product(s, jend, s->invD, s->V0, P, s->t2)) return 1;
    fxgpsub3(s->t1, s->t2, s->a21);
    // a11 = (P V_E+1 - 2Q V_E) / D = U_E+1
    if (post_product(s, jend, s->invD, s->V1, P, s->t1)) return 1;
    if (post_product(s, jend, s->invD, s->V0, 2 * Q, s->t2)) return 1;
    fxgpsub3(s->t1, s->t2, s->a11);
    // a22 = (V_E - P U_E) / 2 = -Q U_E-1
    if (post_product(s, jend, s->half, s->V0, 1, s->t1)) return 1;
    if (post_product(s, jend, s->half, s->a21, P, s->t2)) return 1;
    fxgpsub3(s->t1, s->t2, s->a22);
    // a12 = (V_E+1 - P U_E+1) / 2 = -Q U_E
    if (post_product(s, jend, s->half, s->V1, 1, s->t1)) return 1;
    if (post_product(s, jend, s->half, s->a11, P, s->t2)) return 1;
    fxgpsub3(s->t1, s->t2, s->a12);
    double *src[4] = {s->a11, s->a12, s->a21, s->a22};
    double *e[4] = {s->e11, s->e12, s->e21, s->e22};
    double *r[4] = {s->r11, s->r12, s->r21, s->r22};
    for (int i = 0; i < 4; i++) {
        fxgpcopy(src[i], e[i]);
        fxgpcopy(src[i], r[i]);
    }
    return 0;
}

// The FFT description with P and Q: screen (ended by a carriage return),
// and the results file with one more newline when verbose.
void setup_line(uint64_t P, uint64_t Q)
{
    char desc[256];
    char line[400];
    desc[0] = 0;
    fxgpfft_description(desc);
    snprintf(line, sizeof line, "%s, P = %lu, Q = %lu\n", desc, (unsigned long)P, (unsigned long)Q);
    OutputStr(line);
    OutputStr("\r");
    if (verbose) {
        writeResults(line);
        writeResults("\n");
    }
}

// 1 when D = P^2 - 4Q is not 0, (D/N) = -1 and gcd(Q, N) = 1: the domain
// in which the checks prove N.  D < 0 is as good, but there alpha/beta is a
// root of unity when P^2 = Q, 2Q or 3Q (P = 0 included), which no prime passes.
int parameters_usable(giant N, uint64_t P, uint64_t Q, mpz_t D)
{
    mpz_t n, q;
    mpz_init(n);
    mpz_init(q);
    gtompz(N, n);
    mpz_set_ui(D, (unsigned long)P);
    mpz_mul(D, D, D);
    mpz_set_ui(q, (unsigned long)Q);
    mpz_mul_2exp(q, q, 2);
    mpz_sub(D, D, q);
    unsigned __int128 P2 = (unsigned __int128)P * P;
    int unit = P == 0 || P2 == Q || P2 == 2 * (unsigned __int128)Q || P2 == 3 * (unsigned __int128)Q;
    int ok = Q != 0 && mpz_sgn(D) != 0 && !unit && mpz_odd_p(n) && mpz_jacobi(D, n) == -1;
    if (ok) {
        mpz_gcd_ui(q, n, (unsigned long)Q);
        ok = mpz_cmp_ui(q, 1) == 0;
    }
    mpz_clear(n);
    mpz_clear(q);
    return ok;
}

void delete_checkpoint(lucas *s)
{
    if (s->f.chkname[0]) unlink(s->f.chkname);
}

// Next FFT length for the retry of a suspected false negative.
void raise_fft_increment(void)
{
    nbfftinc = (int)IniGetRangedInt("FFT_Increment", 0, 0, INT_MAX - 1) + 1;
    IniWriteInt(INI_FILE, "FFT_Increment", nbfftinc);
    if (nbfftinc >= maxfftinc) abonroundoff = 1;
}

// Giant of the word v.
giant word_giant(uint64_t v)
{
    giant g = newgiant(8);
    int n = 0;
    for (; v; v >>= 16) g->digits[n++] = (unsigned short)(v & 0xFFFF);
    g->sign = n;
    return g;
}

// Working giants and GMP values of one call.
struct scratch {
    giant E;   // (N+1)/b
    giant g;   // conversions
    mpz_t D, z;
};

// The gcd checks of the taken factors once U(N+1) = 0.  -1 after a
// round-off error (already handled: *rc holds the result), else 0, with
// *newparams set when N divides some U((N+1)/q).
int morrison_checks(lucas *s, scratch *w, giant N, uint64_t elen, int gbase, int F, int L,
                    const char *display, char *buffer, size_t bufsize, int *res, int *newparams, int *rc)
{
    static char line[LS_LINE];
    *res = 1;
    snprintf(line, sizeof line, "%s may be prime, trying to compute gcd's\n", display);
    show(line);
    for (int i = L; i >= F; i--) {
        if (bpf[i] == 0) continue;
        expo bq = {bpc[i], gbase ? gbpc[i] : nullptr};
        if (gbase && !bq.g) continue;  // a slot without b/q has nothing to check
        char qtext[32];
        const char *qs = qtext;
        if (gbase && bpf[i] == 1 && gbpf[i]) {
            gtoc(gbpf[i], bpfstring, (int)sizeof bpfstring);
            qs = bpfstring;
        } else {
            snprintf(qtext, sizeof qtext, "%lu", (unsigned long)bpf[i]);
        }
        double *src[4] = {s->r11, s->r12, s->r21, s->r22};
        double *dst[4] = {s->a11, s->a12, s->a21, s->a22};
        for (int m = 0; m < 4; m++) fxgpcopy(src[m], dst[m]);
        if (matrix_power(s, elen, bq)) {
            *rc = lf_roundoff_error(&s->f, elen, 6);
            return -1;
        }
        fxgptogiant(s->a21, w->g);
        if (isZero(w->g)) {
            snprintf(line, sizeof line, "%s may be prime, but N divides U((N+1)/%s), P = %lu, Q = %lu,\n", display,
                     qs, (unsigned long)s->P, (unsigned long)s->Q);
            show(line);
            *newparams = 1;
            continue;
        }
        fxgpgcdg(N, w->g);
        if (!isone(w->g)) {
            *res = 0;
            if (IniGetInt(INI_FILE, "Verify", 0))
                snprintf(buffer, bufsize, "%s is not prime, although Lucas PSP!! (P = %lu, Q = %lu)", display,
                         (unsigned long)s->P, (unsigned long)s->Q);
            else
                snprintf(buffer, bufsize, "%s is not prime, although Fermat and Lucas PSP!! (P = %lu, Q = %lu)",
                         display, (unsigned long)s->P, (unsigned long)s->Q);
            *newparams = 0;
            return 0;
        }
        snprintf(line, sizeof line, "U((N+1)/%s) is coprime to N!\n", qs);
        show(line);
        bpf[i] = 0;
    }
    if (*res == 1 && !*newparams) {
        snprintf(buffer, bufsize, "%s is prime! (%d decimal digits, P = %lu, Q = %lu)", display, gnbdg(N, 10),
                 (unsigned long)s->P, (unsigned long)s->Q);
        possiblyfalsenegative = 0;
    }
    return 0;
}

// One bit of the ladder at iteration j.  0, or 1 after a round-off error
// (*rc holds the frame's result).
int ladder_bit(lucas *s, uint64_t j, int bit, int *rc)
{
    int echk = E_CHK;
    double *x = bit ? s->V1 : s->V0;  // left resident by the product, then squared
    double *y = bit ? s->V0 : s->V1;
    int cm = bit ? 1 : 3, cs = bit ? 2 : 4;
    int k;
    MULBYCONST = 0;
    if (s->Q == 1) {
        // The constants leave through the add-in of the normalisation.
        fxgpsetaddin(-(int64_t)s->P);
        k = lf_choose(&s->f, j, cm, -1);
        do_mul(s, k, x, y);
        fxgpsetaddin(0);
        if (lf_check(&s->f, j, cm, careful_kind(k))) goto error_m;
        fxgpsetaddin(-2);
        k = lf_choose(&s->f, j, cs, -1);
        do_square(s, k, x);
        fxgpsetaddin(0);
        if (lf_check(&s->f, j, cs, careful_kind(k))) goto error_s;
        return 0;
    }
    fxgpsetaddin(0);
    k = lf_choose(&s->f, j, cm, -1);
    fxgpcopy(s->W, s->t1);
    do_mul(s, k, s->KP, s->t1);  // P Q^m
    do_mul(s, k, x, y);
    if (lf_check(&s->f, j, cm, careful_kind(k))) goto error_m;
    fxgpsub(s->t1, y);
    if (s->resident == y) s->resident = nullptr;
    k = lf_choose(&s->f, j, cs, -1);
    fxgpcopy(s->W, s->t2);
    if (bit) {
        E_CHK = 1;
        MULBYCONST = 1;  // 2 Q^(m+1)
    }
    do_mul(s, k, s->K2, s->t2);
    MULBYCONST = 0;
    E_CHK = echk;
    do_square(s, k, x);
    if (lf_check(&s->f, j, cs, careful_kind(k))) goto error_s;
    fxgpsub(s->t2, x);
    if (s->resident == x) s->resident = nullptr;
    if (bit) {
        E_CHK = 1;
        MULBYCONST = 1;  // Q^(2m+1)
    }
    do_square(s, k, s->W);
    MULBYCONST = 0;
    E_CHK = echk;
    return 0;
error_m:
    *rc = lf_roundoff_error(&s->f, j, cm);
    return 1;
error_s:
    *rc = lf_roundoff_error(&s->f, j, cs);
    return 1;
}

// Everything after E is known.  Frees the FFT numbers on every path.
int sequence(lucas *s, scratch *w, giant N, uint64_t *pP, uint64_t *pQ, const expo &b, int gbase, int F,
             int L, const char *display, char *buffer, size_t bufsize, int *res)
{
    static char line[LS_LINE];
    uint64_t elen = (uint64_t)bitlen(w->E);
    int newparams = 0, retry = 0, rc = 1;

    lf_init(&s->f);
    s->f.text = display;
    s->f.progress_fmt = "%%s, bit: %%ld / %%ld [%%.%df%%%%]";
    s->f.periter_label = ".  Time per bit: ";
    s->f.thusfar_label = ".  Time thusfar: ";
    s->f.results_fmt = "Bit %ld / %ld\n";
    s->f.interim_fmt = "%s interim residue %s at bit %ld\n";
    s->f.abort_fmt = "Fatal Error, Check Number = %d, test of %s aborted\n";
    s->f.end = elen + 1;
    s->f.total = elen;
    s->f.errtotal = elen;
    s->f.first_save = 1;
    s->f.echk_lo = 50;
    s->f.echk_hi = (int64_t)elen - 50;
    s->f.dl_lo = 26;
    s->f.dl_hi = (int64_t)elen - 26;
    s->f.save_after_errpoint = 1;
    s->f.always_larger_fft = 1;
    s->f.write = ls_write;
    s->f.release = ls_release;
    s->f.ctx = s;
    s->f.res = res;
    tempFileName(s->f.chkname, sizeof s->f.chkname, LUCAS_CHECKPOINT_LETTER, N);

    ls_alloc(s);
    s->f.x = s->V0;

    // Start or resume.
    uint64_t j = 1;
    unsigned long rj = 0, rP = 0, rQ = 0, rn = 0;
    unsigned long words[CHECKPOINT_WORDS];
    int resumed = 0;
    if (fileExists(s->f.chkname)) {
        if (readFromFileBCQ(s->f.chkname, &rj, &rP, &rQ, &rn, words, s->V0, s->V1, s->W) && rj >= 1 &&
            rj <= elen + 1) {
            resumed = 1;
        } else if (fileExists(s->f.chkname)) {
            // Readable but not of this sequence: start again.
            snprintf(line, sizeof line, "Lucas sequence save file %s does not fit %s, starting from bit 1.\n",
                     s->f.chkname, display);
            OutputBoth(line);
            unlink(s->f.chkname);
        }
    }
    if (resumed) {
        j = rj;
        *pP = rP;
        *pQ = rQ;
        nrestarts = rn;
        for (int i = 0; i < CHECKPOINT_WORDS; i++) bpf[i] = words[i];
        snprintf(line, sizeof line, "Resuming Lucas sequence at bit %ld [%.*f%%]\n", (long)j, PRECISION,
                 trunc_percent((double)j * 100.0 / (double)elen));
        show(line);
    } else {
        show(buffer);
    }
    s->P = *pP;
    s->Q = *pQ;

    // Word constants enter the FFT form as int.
    if (s->P > 0x3FFFFFFFULL || s->Q > 0x3FFFFFFFULL || !parameters_usable(N, s->P, s->Q, w->D)) {
        snprintf(line, sizeof line, "%s: P = %lu, Q = %lu cannot be used for the Lucas sequence, asking for new ones.\n",
                 display, (unsigned long)s->P, (unsigned long)s->Q);
        OutputBoth(line);
        *res = 0;
        newparams = 1;
        goto done;
    }
    if (!resumed) {
        itofxgp(2, s->V0);
        itofxgp((int)s->P, s->V1);
        itofxgp(1, s->W);
    }
    itofxgp(2, s->K2);
    itofxgp((int)s->P, s->KP);
    gtompz(N, w->z);
    mpz_invert(w->D, w->D, w->z);  // exists: (D/N) = -1
    mpztog(w->D, w->g);
    gianttofxgp(w->g, s->invD);
    mpz_add_ui(w->D, w->z, 1);
    mpz_tdiv_q_2exp(w->D, w->D, 1);
    mpztog(w->D, w->g);
    gianttofxgp(w->g, s->half);
    fxgpsetaddin(0);
    fxgpsetmulbyconst((int64_t)s->Q);
    MULBYCONST = 0;
    setup_line(s->P, s->Q);
    fxgpstart_timer(0);
    fxgpstart_timer(1);

    // Ladder over the bits of E from the top: (V_m, V_m+1, Q^m).
    lf_start(&s->f);
    s->resident = nullptr;
    while (j <= elen) {
        lf_iteration_begin(&s->f, j);
        if (ladder_bit(s, j, bitval(w->E, (int)(elen - j)), &rc)) return rc;
        int r = lf_iteration_end(&s->f, &j);
        if (r != LF_CONTINUE) return r;
    }
    fxgpsetaddin(0);
    MULBYCONST = 0;

    // U(N+1) from V_E, V_E+1 and the matrix power to b.
    if (v_to_u(s, elen) || matrix_power(s, elen, b)) return lf_roundoff_error(&s->f, elen, 6);
    fxgptogiant(s->a21, w->g);
    if (!isZero(w->g)) {
        char r64[17];
        formatresidue(w->g, r64);
        *res = 0;
        if (IniGetInt(INI_FILE, "Verify", 0))
            snprintf(buffer, bufsize, "%s is not prime. P = %lu, Q = %lu, Lucas RES64: %s", display,
                     (unsigned long)s->P, (unsigned long)s->Q, r64);
        else
            snprintf(buffer, bufsize, "%s is not prime, although Fermat PSP! P = %lu, Q = %lu, Lucas RES64: %s",
                     display, (unsigned long)s->P, (unsigned long)s->Q, r64);
        if (possiblyfalsenegative < 3) {
            possiblyfalsenegative++;
            snprintf(line, sizeof line,
                     "%s may be a false negative. P = %lu, Q = %lu, Lucas RES64: %s, restarting with next FFT length.\n",
                     display, (unsigned long)s->P, (unsigned long)s->Q, r64);
            OutputBoth(line);
            raise_fft_increment();
            retry = 1;
        } else {
            possiblyfalsenegative = 0;
        }
    } else if (morrison_checks(s, w, N, elen, gbase, F, L, display, buffer, bufsize, res, &newparams, &rc)) {
        return rc;
    }

done:
    care = 0;
    ls_release(s);
    delete_checkpoint(s);
    lasterr_point = 0;
    return (newparams || retry) ? -2 : 1;
}

int run(giant N, giant M, uint64_t *pP, uint64_t *pQ, const expo &b, int gbase, int F, int L,
        const char *display, char *buffer, size_t bufsize, int *res)
{
    static lucas S;
    memset(&S, 0, sizeof S);
    if (!buffer || bufsize == 0 || !N || !M || !pP || !pQ || !res || (gbase && !b.g) || (!gbase && b.w < 2)) {
        OutputBoth("Lucas sequence called without its arguments.\n");
        if (res) *res = 0;
        return 1;
    }
    if (F < 0) F = 0;
    if (L >= NBPF) L = NBPF - 1;
    {
        // E = M/b must be exact, or the exponents below mean nothing.
        mpz_t zm, zb;
        mpz_init(zm);
        mpz_init(zb);
        gtompz(M, zm);
        if (b.g)
            gtompz(b.g, zb);
        else
            mpz_set_ui(zb, (unsigned long)b.w);
        int exact = mpz_sgn(zm) > 0 && mpz_sgn(zb) > 0 && mpz_divisible_p(zm, zb);
        mpz_clear(zm);
        mpz_clear(zb);
        if (!exact) {
            OutputBoth("Lucas sequence called with a base that does not divide N+1.\n");
            *res = 0;
            return 1;
        }
    }

    scratch w;
    w.E = newgiant(abs(M->sign) + 8);
    gtog(M, w.E);
    if (b.g) {
        fxgpdivg(b.g, w.E);
    } else {
        giant bg = word_giant(b.w);
        divg(bg, w.E);
        free(bg);
    }
    Nlen = (uint64_t)bitlen(w.E);
    w.g = newgiant(FFTLEN * 8 + 16 + abs(N->sign));
    mpz_init(w.D);
    mpz_init(w.z);

    int rc = sequence(&S, &w, N, pP, pQ, b, gbase, F, L, display, buffer, bufsize, res);

    free(w.E);
    free(w.g);
    mpz_clear(w.D);
    mpz_clear(w.z);
    Nlen = (uint64_t)bitlen(N);
    return rc;
}

}  // namespace

int Lucasequence(giant N, giant M, uint64_t *P, uint64_t *Q, uint64_t b, int F, int L, const char *display,
                 char *buffer, size_t bufsize, int *res)
{
    expo e = {b, nullptr};
    return run(N, M, P, Q, e, 0, F, L, display, buffer, bufsize, res);
}

int gLucasequence(giant N, giant M, uint64_t *P, uint64_t *Q, giant base, int F, int L, const char *display,
                  char *buffer, size_t bufsize, int *res)
{
    expo e = {0, base};
    return run(N, M, P, Q, e, 1, F, L, display, buffer, bufsize, res);
}
