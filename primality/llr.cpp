// Lucas-Lehmer-Riesel and Lucas-Lehmer tests on the classic loop frame.
#include "primality/llr.h"

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "primality/chainproof.h"  // OLDFFTLEN
#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"
#include "primality/v1choice.h"

// Decides whether N = k*2^e - 1 is prime by a Lucas sequence modulo N. isKBNP builds k from one of
// several input formats, moves its factors 2 into the exponent, and may run a Fermat test first. A
// set-up loop then resumes a saved run or computes the start value U0 = V_k(V1), and applies x =
// x^2 - 2 until a zero residue shows a prime. A -1 from the loop frame begins another pass with a
// new set-up, while checkpoints hold the progress. kbnstate gives the frame's callbacks the
// buffers and file names they need to save, release and clean up.
int general = 0;
int eps2 = 0;
int vdebug = 0;

// Room of the display text.
#define KBN_TEXT 20256

namespace {

// Formats a text of any length and prints it on the screen, or on the
// screen and in the results file.
void vprint(int both, const char *fmt, va_list ap)
{
    // Measuring the length consumes a va_list, so it runs on a copy and ap stays usable for the
    // second pass.
    va_list cp;
    va_copy(cp, ap);
    int len = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    if (len < 0)
        return;
    // When memory runs short the message is dropped and the test carries on.
    char *buf = (char *)malloc((size_t)len + 1);
    if (!buf)
        return;
    vsnprintf(buf, (size_t)len + 1, fmt, ap);
    if (both)
        OutputBoth(buf);
    else
        OutputStr(buf);
    free(buf);
}

__attribute__((format(printf, 1, 2))) void both_f(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(1, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 1, 2))) void screen_f(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(0, fmt, ap);
    va_end(ap);
}

// The results file too when Verbose is set, else the screen only.
void show(const char *text)
{
    if (verbose)
        OutputBoth(text);
    else
        OutputStr(text);
}

// Numbers of one set-up, handed to the frame's callbacks.
struct kbnstate {
    // x is the running sequence value; y is its neighbour in the U0 ladder and is not used by the
    // main loop.
    double *x, *y;
    giant r;            // receives the final residue
    // Bit length of k after its factors 2 are removed, which is also the number of U0 steps.
    uint64_t klen;
    // Checkpoint names of the U0 phase and of the main loop; kbn_release leaves them in place for
    // the next pass.
    char uname[16], zname[16];
};

giant counted_giant(int digits)
{
    // nbkbn_mallocs and nbkbn_frees stay in step as long as whatever comes from here or
    // counted_fft goes back through counted_free.
    nbkbn_mallocs++;
    return newgiant(digits);
}

double *counted_fft(void)
{
    nbkbn_mallocs++;
    return fxgpalloc();
}

void counted_free(void *p)
{
    // A null pointer is neither freed nor counted, so kbn_release can pass pointers it has already
    // cleared.
    if (p) {
        free(p);
        nbkbn_frees++;
    }
}

void kbn_release(void *ctx)
{
    kbnstate *s = (kbnstate *)ctx;
    counted_free(s->x);
    counted_free(s->y);
    counted_free(s->r);
    // Clearing the pointers keeps a later release from freeing the same buffers twice. The names
    // and klen survive for the next set-up.
    s->x = s->y = nullptr;
    s->r = nullptr;
    fxgpdone();
}

// The U0 checkpoint keeps the next bit index of k, counting down.
int write_u(void *ctx, char *name, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    // With klen = 10 and j = 4 the file stores 6, and resuming turns that back into step 10 - 6 =
    // 4. Both x and y are saved because the ladder needs the pair.
    return writeToFile(name, (unsigned long)(s->klen - j), s->x, s->y);
}

int write_z(void *ctx, char *name, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    // The main loop works on x alone, so there is no second array to save, and the counter counts
    // up.
    return writeToFile(name, (unsigned long)j, s->x, nullptr);
}

// U0 progress counts from the bits left.
double u0_percent(void *ctx, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    // For klen = 200, j = 50 leaves 150 bits and gives 25 percent; a j at or past klen counts as
    // nothing left, so the subtraction cannot wrap.
    uint64_t left = j < s->klen ? s->klen - j : 0;
    double p = 100.0 - (double)left * 100.0 / (double)s->klen;
    return p > 100.0 ? 100.0 : p;
}

// PRPdone belongs to one candidate: a stale mark would let the next one
// skip its Fermat test.
void clear_prpdone(void)
{
    if (IniGetInt(INI_FILE, "PRPdone", 0) != 0)
        IniWriteString(INI_FILE, "PRPdone", nullptr);
}

void kbn_on_abort(void *ctx)
{
    kbnstate *s = (kbnstate *)ctx;
    // An aborted candidate keeps neither checkpoint nor PRPdone, so a later attempt starts from
    // the beginning.
    unlink(s->uname);
    unlink(s->zname);
    clear_prpdone();
    g_fftlen = 0;
}

// The U0 phase writes no interim residues or files.
int u0_iteration_end(loopframe *f, uint64_t *j)
{
    long ir = interimResidues, ifl = interimFiles;
    interimResidues = 0;
    interimFiles = 0;
    int rc = lf_iteration_end(f, j);
    // The settings are put back at once because the main loop calls lf_iteration_end directly and
    // has to see them.
    interimResidues = ir;
    interimFiles = ifl;
    return rc;
}

// A checkpoint whose counter lies outside its loop cannot be continued.
void reject_checkpoint(const char *name, unsigned long j)
{
    if (VERBOSE || MENUING)
        screen_f("Error reading %s intermediate file, j = %lu\n", name, j);
    // Deleting the file keeps the next pass from reading the same bad counter again.
    unlink(name);
}

// e is prime by trial division (divisors 2, 3, 5, 7, 9, ... up to 65535).
int prime_exponent(unsigned long e)
{
    if (e < 2)
        return 0;
    // (d + 1) | 1 takes 2 to 3, 3 to 5 and 5 to 7. Divisors up to 65535 settle e below 2^32, since
    // a composite there has a factor in that range.
    for (unsigned long d = 2; d * d <= e && d <= 65535; d = (d + 1) | 1)
        if (e % d == 0)
            return 0;
    return 1;
}

int all_digits(const char *t)
{
    // Null and empty texts fail here, as do signs and blanks. A text such as "000" passes and is
    // caught by the sign test in isKBNP.
    if (!t || !*t)
        return 0;
    for (; *t; t++)
        if (*t < '0' || *t > '9')
            return 0;
    return 1;
}

giant mpz_giant(const mpz_t z)
{
    // One giant digit holds 16 bits, with 8 digits to spare. The caller hands the result back
    // through counted_free.
    giant g = counted_giant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

void u0_frame(loopframe *f, kbnstate *st, const char *display, int *res, int quiet)
{
    lf_init(f);
    f->text = display;
    f->progress_fmt = "%%s, iteration : %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per iteration : ";
    f->thusfar_label = ".  Time thusfar : ";
    f->results_fmt = "Iteration %ld / %ld\n";
    f->end = st->klen;
    f->total = st->klen;
    f->errtotal = st->klen;
    // Step 1 is the preparatory squaring that makes V2, so the bit loop starts at 2.
    f->first_save = 2;
    f->echk_lo = 50;
    f->all_flags3 = 1;
    f->quiet_continue = quiet;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->uname);
    f->write = write_u;
    f->release = kbn_release;
    f->on_abort = kbn_on_abort;
    f->percent = u0_percent;
    f->ctx = st;
    f->x = st->x;
    f->res = res;
}

void main_frame(loopframe *f, kbnstate *st, const char *display, uint64_t e, int *res, int quiet)
{
    lf_init(f);
    f->text = display;
    f->progress_fmt = "%%s, iteration : %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per iteration : ";
    f->thusfar_label = ".  Time thusfar : ";
    f->results_fmt = "Iteration %ld / %ld\n";
    // j runs from 1 to e - 2, so e = 7 gives five squarings.
    f->end = e - 1;
    f->total = e;
    f->errtotal = e - 1;
    f->first_save = 1;
    // Signed arithmetic matters for short exponents: e = 13 gives se - 31 = -18, where an unsigned
    // subtraction would wrap to a huge limit.
    int64_t se = (int64_t)e;
    f->echk_lo = 30;
    f->echk_hi = se - 31;
    f->dl_lo = 31;
    f->dl_hi = se - 32;
    f->care_lo = 30;
    f->care_hi = se - 31;
    f->quiet_continue = quiet;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->zname);
    f->write = write_z;
    f->release = kbn_release;
    f->on_abort = kbn_on_abort;
    f->ctx = st;
    f->x = st->x;
    f->res = res;
}

// One candidate: its texts and the values every step reads.
struct kbnjob {
    unsigned long format, m, e2, b, n, s;
    const char *kt;       // k as given
    int f2, f23;          // formats 2/3 ((2^m-+1)^2-2) and 23/24 (b^(n+d)-b^n-1)
    char *display;        // KBN_TEXT bytes
    char *shifted;        // k text after the shift (a GMP allocation), or null
    const char *ktext;    // k as shown
    unsigned long e;      // exponent of 2 once the factors 2 of k are in it
    uint64_t kword;       // k when it has at most two 16-bit digits, else 0
    double kd;            // k for the set-up; 0.0: the general modulus
    int prplen;           // FFT length of the Fermat test ahead of the proof (0: none)
    int prpverdict;       // the Fermat test found a probable prime; cleared after a retry
    int pretest;          // a Fermat test ran: the frames stay quiet on restarts
    int lastlen;          // FFT length of the previous pass that was too short
    char desc[128];       // FFT description of the current pass
    int *res;
};

// k of the candidate into kz; 0 (refusal printed) when it is no positive
// integer or N could not be held.
int take_k(const kbnjob *c, mpz_t kz)
{
    double estbits;
    int valid = 1;
    if (c->f2) {
        valid = c->e2 >= 2;
        estbits = (double)c->e2;
    } else if (c->f23) {
        valid = c->b >= 2 && ndiff >= 1;
        estbits = (double)ndiff * (double)ulbitlen(c->b);
    } else {
        valid = all_digits(c->kt);
        estbits = (double)strlen(c->kt) * 3.33;
    }
    if (c->m > 1)
        estbits += (double)c->n * (double)ulbitlen(c->m);
    estbits += (double)c->s + (double)c->e2;
    if (valid && estbits > 16.0 * ((double)GIANT_MAX_DIGITS - 64.0)) {
        both_f("%.60s*%lu^%lu-1 is too large to be tested.\n", c->kt, c->b, c->n);
        return 0;
    }
    if (valid) {
        if (c->f2) {
            mpz_setbit(kz, c->e2 - 2);
            if (c->format == 2)
                mpz_sub_ui(kz, kz, 1);
            else
                mpz_add_ui(kz, kz, 1);
        } else if (c->f23) {
            mpz_ui_pow_ui(kz, c->b, ndiff);
            mpz_sub_ui(kz, kz, 1);
        } else {
            mpz_set_str(kz, c->kt, 10);
        }
        valid = mpz_sgn(kz) > 0;
    }
    if (!valid) {
        both_f("%.60s*%lu^%lu-1 is not tested: k must be a positive integer.\n", c->kt, c->b, c->n);
        return 0;
    }
    return 1;
}

// k text after the shift, display text, then k times m^n.
void name_candidate(kbnjob *c, mpz_t kz)
{
    if (c->s != 0) {
        mpz_mul_2exp(kz, kz, c->s);
        c->shifted = mpz_get_str(nullptr, 10, kz);
    }
    c->ktext = c->shifted ? c->shifted : c->kt;
    if (c->f2)
        snprintf(c->display, KBN_TEXT,
                 c->format == 2 ? "%s*2^%lu%c1 = (2^%lu-1)^2 - 2" : "%s*2^%lu%c1 = (2^%lu+1)^2 - 2", c->kt,
                 (unsigned long)n_orig, '-', (unsigned long)(n_orig - 1));
    else if (c->f23)
        snprintf(c->display, KBN_TEXT, "%lu^%lu-%lu^%lu-1", c->b, c->n + ndiff, c->b, c->n);
    else if (c->m <= 1)
        snprintf(c->display, KBN_TEXT, "%s*2^%lu%c1", c->ktext, c->e2, '-');
    else
        snprintf(c->display, KBN_TEXT, "%s*%lu^%lu%c1", c->ktext, c->b, c->n, '-');
    if (c->m > 1) {
        mpz_t t;
        mpz_init(t);
        mpz_ui_pow_ui(t, c->m, c->n);
        mpz_mul(kz, kz, t);
        mpz_clear(t);
    }
}

// The factors 2 of k into the exponent; N = k*2^e - 1 and its sizes.
void make_n(kbnjob *c, mpz_t kz)
{
    unsigned long tz = (unsigned long)mpz_scan1(kz, 0);
    mpz_fdiv_q_2exp(kz, kz, tz);
    c->e = c->e2 + tz;
    klen = (int)mpz_sizeinbase(kz, 2);
    mpz_t nz;
    mpz_init(nz);
    mpz_mul_2exp(nz, kz, c->e);
    mpz_sub_ui(nz, nz, 1);
    gk = mpz_giant(kz);
    N = mpz_giant(nz);
    mpz_clear(nz);
    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    const int kwords = gk->sign;  // 16-bit digits of k
    c->kword = kwords <= 2 ? mpz_get_ui(kz) : 0;
    c->kd = (klen > 53 || generic || kwords > 2) ? 0.0 : (double)c->kword;
}

// k, N and the texts; 0 when the candidate was refused.
int set_up_n(kbnjob *c)
{
    mpz_t kz;
    mpz_init(kz);
    int ok = take_k(c, kz);
    if (ok) {
        name_candidate(c, kz);
        make_n(c, kz);
    }
    mpz_clear(kz);
    return ok;
}

// Frees the candidate's numbers and texts; returns r.
int finish(kbnjob *c, int r)
{
    if (r == 1)
        clear_prpdone();  // kept only for a run that stopped
    counted_free(gk);
    counted_free(N);
    gk = nullptr;
    N = nullptr;
    if (c->shifted) {
        void (*gmpfree)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &gmpfree);
        gmpfree(c->shifted, strlen(c->shifted) + 1);
    }
    return r;
}

// The display text of the probable-prime test.
void prp_display(kbnjob *c)
{
    if (c->f23)
        snprintf(c->display, KBN_TEXT, "%lu^%lu-%lu^%lu-1", c->b, c->n + ndiff, c->b, c->n);
    else
        snprintf(c->display, KBN_TEXT, "%s*%lu^%lu%c1", c->ktext, c->b, c->n, '-');
}

// k above 2^e: the proof does not apply.
int prp_test_only(kbnjob *c)
{
    if (nbdg > 400) {
        if (c->f23)
            both_f("2^%lu-1 > 2^%lu, so we can only do a PRP test for %s.\n", (unsigned long)ndiff, c->e,
                   c->display);
        else
            both_f("%s > 2^%lu, so we can only do a PRP test for %s.\n", c->ktext, c->e, c->display);
        prp_display(c);
        return isPRPinternal(c->display, c->kd, 2, c->e, -1, c->res);
    }
    // The small-number path proves numbers of up to 400 digits.
    setupok(N, c->display, c->res);
    return 1;
}

// A Fermat test ahead of the proof: only above 400 digits, not when
// verifying or when it ran already, and for a k that is long against N only
// with error checking.
int fermat_pretest_due(void)
{
    return IniGetInt(INI_FILE, "Verify", 0) == 0 && IniGetInt(INI_FILE, "PRPdone", 0) == 0 && nbdg > 400 &&
           ((long)Nlen / klen < 10 || IniGetInt(INI_FILE, "ErrorChecking", 1) != 0);
}

// 1 when the proof follows (N is a probable prime, PRPdone marked), else 0
// with the result in *result.
int fermat_pretest(kbnjob *c, int *result)
{
    static char saved[KBN_TEXT];
    memcpy(saved, c->display, KBN_TEXT);
    prp_display(c);
    int keep = fermat_only;
    fermat_only = 1;
    int r = isPRPinternal(c->display, c->kd, 2, c->e, -1, c->res);
    fermat_only = keep;
    if (r == 0 || *c->res == 0) {
        if (r == 0)
            *c->res = 0;
        *result = r;
        return 0;
    }
    IniWriteInt(INI_FILE, "PRPdone", 1);
    c->prpverdict = 1;
    c->pretest = 1;
    memcpy(c->display, saved, KBN_TEXT);
    c->prplen = FFTLEN;
    return 1;
}

// FFT set-up for N (the length a checkpoint was written with counts) and the
// numbers of one pass; 0 when N is below the FFT range (the small-number
// path decided it).
int set_up_pass(kbnjob *c, kbnstate *st)
{
    if (fileExists(st->zname)) {
        unsigned long jj = 0;
        readFFTLENFromFile(st->zname, &jj, nullptr, nullptr);
    }
    fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
    int refused = c->kd != 0.0 ? fxgpsetup(c->kd, 2, c->e, -1, N) : fxgpsetup_general_mod_giant(N);
    if (refused) {
        setupok(N, c->display, c->res);
        return 0;
    }
    st->x = counted_fft();
    st->y = counted_fft();
    st->r = counted_giant(8 * FFTLEN + 16);
    return 1;
}

// The main loop's checkpoint read back: 1 with *j its iteration.
int resume_main_loop(kbnjob *c, kbnstate *st, uint64_t *j)
{
    unsigned long jr = 0;
    int resumed = 0;
    if (fileExists(st->zname) && readFromFile(st->zname, &jr, st->x, nullptr)) {
        if (jr >= 1 && jr <= c->e - 1)
            resumed = 1;
        else
            reject_checkpoint(st->zname, jr);
    }
    if (!resumed)
        return 0;
    *j = jr;
    char fmt[96];
    snprintf(fmt, sizeof fmt, "Resuming KBN test of %%s at iteration %%ld [%%.%df%%%%]\n", PRECISION);
    screen_f(fmt, c->display, (long)*j, trunc_percent((double)*j * 100.0 / (double)c->e));
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    return 1;
}

// "Starting <test> prime test of ..." and the FFT description.
void start_lines(const char *test, kbnjob *c)
{
    static char line[KBN_TEXT + 128];
    if (showdigits)
        snprintf(line, sizeof line, "Starting %s prime test of %s (%d decimal digits)\n", test, c->display, nbdg);
    else
        snprintf(line, sizeof line, "Starting %s prime test of %s\n", test, c->display);
    show(line);
    snprintf(line, sizeof line, "%s\n", c->desc);
    show(line);
}

// Mersenne number: U0 = 4, after the exponent's check.  LF_CONTINUE, or 1
// for a composite exponent.
int start_lucas_lehmer(kbnjob *c, kbnstate *st)
{
    if (!prime_exponent(c->e)) {
        both_f("The Mersenne number %s is not prime because %lu is not prime.\n", c->display, c->e);
        *c->res = 0;
        kbn_release(st);
        return 1;
    }
    start_lines("Lucas Lehmer", c);
    itofxgp(4, st->x);
    fxgpclear_timers();
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    return LF_CONTINUE;
}

// V1 for U0 = V_k(V1); below 0 (message printed, numbers freed) when there
// is none or a small factor turned up.
int choose_v1(kbnjob *c, kbnstate *st)
{
    int V1 = gen_v1(gk, c->e, general, eps2, vdebug);
    if (V1 < 0) {
        if (V1 != -1) {
            both_f("%s has a small factor : %d !!\n", c->display, -V1);
        } else {
            both_f("Cannot compute V1 to test %s...\n", c->display);
            OutputBoth("This is surprising, please, let me know that!!\n");
        }
        *c->res = 0;
        kbn_release(st);
    }
    return V1;
}

// SetupOnly: the FFT length described once per length, nothing tested.
int setup_only(kbnjob *c, kbnstate *st)
{
    if (FFTLEN != OLDFFTLEN) {
        both_f("%s : %s\n", c->display, c->desc);
        OLDFFTLEN = FFTLEN;
    }
    kbn_release(st);
    *c->res = 0;
    if (THREAD_STOP) {
        THREAD_STOP = 0;
        return 0;
    }
    return 1;
}

// The U0 checkpoint read back, or the start of U0 at bit step 1: LF_CONTINUE
// with *ju the bit step to do next, or the result of a SetupOnly run.
int resume_or_start_u0(kbnjob *c, kbnstate *st, uint64_t *ju)
{
    unsigned long ir = 0;
    int uresumed = 0;
    if (fileExists(st->uname) && readFromFile(st->uname, &ir, st->x, st->y)) {
        if (ir + 2 <= st->klen)
            uresumed = 1;
        else
            reject_checkpoint(st->uname, ir);
    }
    if (uresumed) {
        *ju = st->klen - ir;
        char fmt[112];
        snprintf(fmt, sizeof fmt, "Resuming test of %%s (computing U0) at iteration %%ld [%%.%df%%%%]\r",
                 PRECISION);
        screen_f(fmt, c->display, (long)*ju, trunc_percent(100.0 - (double)ir * 100.0 / (double)st->klen));
        fxgpstart_timer(0);
        fxgpstart_timer(1);
        return LF_CONTINUE;
    }
    fxgpclear_timers();
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    if (setuponly)
        return setup_only(c, st);
    start_lines("Lucas Lehmer Riesel", c);
    *ju = 1;
    return LF_CONTINUE;
}

// One bit of k: bit 1 takes (V_q, V_q+1) to (V_2q+1, V_2q+2) with check
// numbers 1 and 2, bit 0 to (V_2q, V_2q+1) with 3 and 4.
int u0_bit_step(loopframe *fu, kbnstate *st, uint64_t ju, int V1, int bit)
{
    double *sq = bit ? st->y : st->x;    // squared in place
    double *prod = bit ? st->x : st->y;  // becomes x*y - V1
    const int c = bit ? 1 : 3;
    fxgpsetaddin(-(int64_t)V1);
    if (lf_mul(fu, ju, c, c + 1, sq, prod))
        return lf_roundoff_error(fu, ju, c);
    fxgpsetaddin(-2);
    if (lf_square(fu, ju, c + 1, sq))
        return lf_roundoff_error(fu, ju, c + 1);
    return LF_CONTINUE;
}

// U0 = V_k(V1) by the bits of k from the top, starting at bit step ju.
// LF_CONTINUE with U0 in x, or what the frame returns.
int u0_loop(kbnjob *c, kbnstate *st, int V1, uint64_t ju)
{
    loopframe fu;
    u0_frame(&fu, st, c->display, c->res, c->pretest);
    lf_start(&fu);
    if (ju == 1) {
        screen_f("V1 = %d ; Computing U0...\r", V1);
        itofxgp(V1, st->x);
        fxgpcopy(st->x, st->y);
        it = 0;
        E_CHK = 1;
        fxgpsetaddin(-2);
        if (lf_square(&fu, 1, 0, st->y))  // y = V2
            return lf_roundoff_error(&fu, 1, 0);
        ju = 2;
    }
    // (x, y) = (V_q, V_q+1) for the bits of k above bit i.
    while (ju < st->klen) {
        uint64_t i = st->klen - ju;
        int bit = c->kword ? ulbitval((unsigned long)c->kword, (unsigned long)i) : bitval(gk, (int)i);
        lf_iteration_begin(&fu, ju);
        int rc = u0_bit_step(&fu, st, ju, V1, bit);
        if (rc == LF_CONTINUE)
            rc = u0_iteration_end(&fu, &ju);
        if (rc != LF_CONTINUE)
            return rc;
    }
    // Bit 0 of k is 1: x = V_q * V_q+1 - V1 = V_k.
    fxgpsetaddin(-(int64_t)V1);
    if (lf_mul(&fu, st->klen, 5, -1, st->y, st->x))
        return lf_roundoff_error(&fu, st->klen, 5);
    return LF_CONTINUE;
}

// U0 = V_k(V1), from its checkpoint or from the start.  LF_CONTINUE when the
// main loop follows, else the result of the pass.
int compute_u0(kbnjob *c, kbnstate *st)
{
    int V1 = choose_v1(c, st);
    if (V1 < 0)
        return 1;
    uint64_t ju = 0;  // U0 bit step to do next
    int rc = resume_or_start_u0(c, st, &ju);
    if (rc == LF_CONTINUE)
        rc = u0_loop(c, st, V1, ju);
    if (rc != LF_CONTINUE)
        return rc;
    screen_f("V1 = %d ; Computing U0...done.\n", V1);
    if (verbose) {
        char line[64];
        snprintf(line, sizeof line, "V1 = %d ; Computing U0...done.\n", V1);
        writeResults(line);
    }
    unlink(st->uname);
    OutputStr("Starting Lucas-Lehmer loop...\r");
    return LF_CONTINUE;
}

// The e-2 squarings x = x^2 - 2 from iteration j on.
int main_loop(loopframe *fz, kbnstate *st, uint64_t j, unsigned long e)
{
    MULBYCONST = 0;
    fxgpsetaddin(-2);
    lf_start(fz);
    while (j < e - 1) {
        lf_iteration_begin(fz, j);
        if (lf_square(fz, j, 6, st->x))
            return lf_roundoff_error(fz, j, 6);
        int rc = lf_iteration_end(fz, &j);
        if (rc != LF_CONTINUE)
            return rc;
    }
    return LF_CONTINUE;
}

// Prime exactly when the last U is 0.  1, or -1 to retry on the host path a
// composite verdict that contradicts the Fermat test.
int verdict(kbnjob *c, kbnstate *st)
{
    clearline(100);
    fxgptogiant(st->x, st->r);
    int prime = isZero(st->r);
    static char line[KBN_TEXT + 128];
    if (prime) {
        snprintf(line, sizeof line, "%s is prime! (%d decimal digits)", c->display, nbdg);
    } else {
        *c->res = 0;
        formatresidue(st->r, res64);
        snprintf(line, sizeof line, "%s is not prime.  KBN Res64: %s", c->display, res64);
    }
    if (prime)
        OutputStr("\033[7m");
    OutputBoth(line);
    if (prime)
        OutputStr("\033[0m");
    char tl[64];
    fxgpend_timer(1);
    OutputBoth("  Time : ");
    fxgpwrite_timer(tl, 1, 1);
    OutputBoth(tl);

    if (c->prpverdict && !prime) {
        OutputBoth("**** IT IS PROBABLY A FALSE NEGATIVE, RESTARTING USING FEWER GPU COMPUTING... ****\n");
        kbn_release(st);
        nbfftinc = (int)IniGetRangedInt("FFT_Increment", 0, 0, INT_MAX - 1) + 1;
        IniWriteInt(INI_FILE, "FFT_Increment", nbfftinc);
        cufftonly = 1;
        unlink(st->zname);
        c->prpverdict = 0;
        return -1;
    }
    kbn_release(st);
    unlink(st->zname);
    lasterr_point = 0;
    return 1;
}

// One pass of the proof from its set-up: the result, or -1 to set up again
// (a round-off restart, a too short FFT, a retry on the host path).
int proof_pass(kbnjob *c, kbnstate *st)
{
    *c->res = 1;
    if (!set_up_pass(c, st))
        return 1;
    loopframe fz;
    main_frame(&fz, st, c->display, c->e, c->res, c->pretest);

    // Never a shorter FFT than the Fermat test needed (unless the lengths
    // have stopped growing).
    if (c->prplen && FFTLEN < c->prplen && FFTLEN > c->lastlen) {
        c->lastlen = FFTLEN;
        will_try_larger_fft = 1;
        return lf_restart_tail(&fz, 0.0, 1);
    }

    MULBYCONST = 0;
    E_CHK = ERRCHK;
    fxgpfft_description(c->desc);
    uint64_t j = 1;  // main-loop iteration to do next
    if (!resume_main_loop(c, st, &j)) {
        int start = c->kword == 1 ? start_lucas_lehmer(c, st) : compute_u0(c, st);
        if (start != LF_CONTINUE)
            return start;
    }
    int rc = main_loop(&fz, st, j, c->e);
    if (rc != LF_CONTINUE)
        return rc;
    return verdict(c, st);
}

// The proof, set up again after every restart.
int run_proof(kbnjob *c)
{
    kbnstate st;
    memset(&st, 0, sizeof st);
    st.klen = (uint64_t)klen;
    tempFileName(st.zname, sizeof st.zname, 'z', N);
    tempFileName(st.uname, sizeof st.uname, 'u', N);
    for (;;) {
        int r = proof_pass(c, &st);
        if (r != -1)
            return r;
    }
}

}  // namespace

int isKBNP(unsigned long format, char *k, unsigned long m, unsigned long e2, unsigned long b,
           unsigned long n, unsigned long s, int *res)
{
    *res = 0;
    static char display[KBN_TEXT];
    display[0] = 0;
    kbnjob c;
    memset(&c, 0, sizeof c);
    c.format = format;
    c.m = m;
    c.e2 = e2;
    c.b = b;
    c.n = n;
    c.s = s;
    c.kt = k ? k : "";
    c.f2 = format == 2 || format == 3;
    c.f23 = format == 23 || format == 24;
    c.display = display;
    c.res = res;

    if (!set_up_n(&c))  // no positive k, or N too large
        return 1;
    if ((unsigned long)klen > c.e)  // k above 2^e: the proof does not apply
        return finish(&c, prp_test_only(&c));
    int result;
    if (fermat_pretest_due() && !fermat_pretest(&c, &result))
        return finish(&c, result);
    result = run_proof(&c);
    g_fftlen = 0;
    return finish(&c, result);
}
