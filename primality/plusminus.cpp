// N-1 and N+1 proof driver: builds k*b^n+-1 (and the forms of formats 23,
// 24 and 29), chooses the primes of b that make the factored part, runs the
// Fermat part in the classic loop frame, then the Pocklington gcd checks
// (c = +1) or the Lucas sequence (c = -1, format 29), with in-call restarts
// on a new base, new Lucas parameters or a round-off recovery.
#include "primality/plusminus.h"

#include <climits>
#include <cmath>
#include <cstdarg>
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
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "primality/lucasseq.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

// Every line is bounded by its buffer; a display text near its limit is cut.
#pragma GCC diagnostic ignored "-Wformat-truncation"

static_assert(sizeof(unsigned long) == sizeof(uint64_t), "checkpoint words are 64-bit");

#define PM_DISPLAY 20001  // display text of N: at most 20000 characters
#define PM_MSG 21000      // a display text and the words around it

namespace {

// The base as a word (lowest 32 bits of a giant base) and, for the giant
// twin, as a giant with its decimal text.
struct pmbase {
    uint64_t w;
    giant g;           // null for the word entry
    const char *text;  // decimal text of b
    int small;         // b < 2^32: word set-up and k reduction possible
};

// Numbers of one Fermat run, released by the frame on a stop, abort or restart.
struct fermat_run {
    double *x, *y;
    unsigned long a;
};

// Can run twice for one run, first from the frame and again through free_numbers. Nulling the
// pointers turns the second pass into free(nullptr), which does nothing.
void fr_release(void *ctx)
{
    fermat_run *r = (fermat_run *)ctx;
    free(r->x);
    free(r->y);
    r->x = r->y = nullptr;
}

// Stores the bit position, the base, the restart count and the prime slots along with x. y is not
// written because it is first filled after the bit loop, as a copy of x.
int fr_write(void *ctx, char *name, uint64_t j)
{
    fermat_run *r = (fermat_run *)ctx;
    unsigned long words[CHECKPOINT_WORDS];
    // The slots go along because the gcd phase zeroes those already proven. After a restart on a
    // new base, a resumed run must still know which ones are done.
    for (int i = 0; i < CHECKPOINT_WORDS; i++) words[i] = (unsigned long)bpf[i];
    return writeToFileB(name, (unsigned long)j, r->a, (unsigned long)nrestarts, words, r->x, nullptr);
}

// With PRPdone left set, a later call would skip the Fermat part and go straight to the Lucas
// sequence.
void fr_abort(void *) { IniWriteString(INI_FILE, "PRPdone", nullptr); }

// Configuration value read as text of at most 19 characters.
long ini_long(const char *key, long dflt)
{
    char def[24], buf[20];
    snprintf(def, sizeof def, "%ld", dflt);
    IniGetString(INI_FILE, key, buf, sizeof buf, def);
    // Text without leading digits yields 0, not dflt, so callers see a malformed value as 0.
    return strtol(buf, nullptr, 10);
}

void ini_del(const char *key) { IniWriteString(INI_FILE, key, nullptr); }

// Screen, and the results file when verbose is set.
void show_and_log(const char *text)
{
    OutputStr(text);
    if (verbose) writeResults(text);
}

void show_factor_line(const char *text)
{
    if (verbose)
        OutputBoth(text);
    else
        OutputStr(text);
}

// The caller frees the returned text. mpz_sizeinbase leaves out the sign and the terminator, hence
// the 2 extra characters.
char *mpz_text(const mpz_t z)
{
    char *t = (char *)malloc(mpz_sizeinbase(z, 10) + 2);
    if (!t) {
        fprintf(stderr, "Out of memory formatting a number.\n");
        exit(4);
    }
    mpz_get_str(t, 10, z);
    return t;
}

// Allocates one 16-bit digit per 16 bits of z, 4 digits for rounding and slack, and the extra
// digits asked for. The caller owns the result.
giant giant_of(const mpz_t z, size_t extra)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 4 + extra));
    mpztog(z, g);
    return g;
}

// Decimal text of the prime of slot i.
void slot_text(int i, char *buf, size_t size)
{
    // Slot convention: a prime too large for a word has bpf[i] == 1 and its value in gbpf[i].
    // Otherwise bpf[i] is the prime itself, and 0 means the slot is empty or already proven.
    if (bpf[i] == 1 && gbpf[i]) {
        mpz_t z;
        mpz_init(z);
        gtompz(gbpf[i], z);
        // A prime whose digits do not fit the buffer is shown by its bit length instead of being
        // cut, since a cut number would read as a different prime.
        if (mpz_sizeinbase(z, 10) + 2 <= size)
            mpz_get_str(buf, 10, z);
        else
            snprintf(buf, size, "(a prime of %lu bits)", (unsigned long)mpz_sizeinbase(z, 2));
        mpz_clear(z);
    } else {
        snprintf(buf, size, "%lu", (unsigned long)bpf[i]);
    }
}

void slot_mpz(int i, mpz_t q)
{
    if (bpf[i] == 1 && gbpf[i])
        gtompz(gbpf[i], q);
    else
        mpz_set_ui(q, (unsigned long)bpf[i]);
}

// A step of the call gives PM_GO when the call goes on and, for an attempt,
// PM_AGAIN when a new attempt follows; any other value ends the call.
const int PM_GO = INT_MIN;
const int PM_AGAIN = INT_MIN + 1;

// Everything one call owns.
struct pmcall {
    pmbase *B;
    int32_t c;
    uint64_t n;
    int phi3, f2324, f29, plus;  // plus: the N-1 (Pocklington) proof
    double kd;
    mpz_t zN, zE, zb;     // N, the Fermat exponent, the base
    char *ktext;          // decimal text of k
    char display[PM_DISPLAY];
    char msg[PM_MSG];
    char pend[PM_MSG];
    giant g, h;           // conversions
    fermat_run fr;
    number_form form;     // N = k*b^n+c, for the base and parameter choices
    int complete;         // b fully factored (else the last prime is unproven)
    int F, L;             // the factored part: the primes of slots F..L
    long maxrestarts;
    long a, a_run;        // the Fermat base, and that of the running attempt
    uint64_t P, Q;        // the Lucas parameters
    uint64_t bits;        // bits of the Fermat exponent
    char zname[16], lname[16];  // checkpoints of the Fermat part and the Lucas sequence
    int restart;          // the next Fermat part starts again after a new base
    int aborted0;         // aborted on entry
};

// Releases what belongs to one set-up: x, y, g and h. It must run before fxgpdone, and the nulled
// pointers let it be called again on later exit paths.
void free_numbers(pmcall *s)
{
    fr_release(&s->fr);
    free(s->g);
    free(s->h);
    s->g = s->h = nullptr;
}

// Frees N, M and k of the call.
void free_candidate(pmcall *s)
{
    free_numbers(s);
    free(N);
    free(M);
    free(gk);
    N = M = gk = nullptr;
    free(s->ktext);
    s->ktext = nullptr;
    mpz_clears(s->zN, s->zE, s->zb, NULL);
    form_clear(&s->form);
}

// FFT set-up for the Fermat part (sign +1: modulo N-1 form) or for the N+1
// part; 0 when set up, 1 when refused (small number).
int pm_setup(pmcall *s, long sign, uint64_t mulmax)
{
    fxgpset_larger_fftlen_count(ini_long("FFT_Increment", 0));
    fxgpsetmaxmulbyconst((unsigned long)mulmax);
    int r;
    if (s->phi3)
        r = s->B->small ? fxgpsetup(1.0, (unsigned long)s->B->w, (unsigned long)(3 * s->n), 1, N)
                        : fxgpsetup_general_mod_giant(N);
    else if (!s->B->small)
        r = fxgpsetup_general_mod_giant(N);
    else
        r = fxgpsetup(s->kd, (unsigned long)s->B->w, (unsigned long)s->n, sign, N);
    if (r == 0) {
        int gd = FFTLEN * 8 + 16;
        int nd = (int)(mpz_sizeinbase(s->zN, 2) / 16) * 2 + 16;
        if (gd < nd) gd = nd;
        free(s->g);
        free(s->h);
        s->g = newgiant(gd);
        s->h = newgiant(gd);
        if (s->phi3) fprintf(stderr, "Found Phi(3,-%s^%lu)...\n", s->B->text, (unsigned long)ndiff);
    }
    return r;
}

// Chooses where the steps after the bit loop run: on the host when cufftonly is set, otherwise on
// the GPU.
int careful_post(void) { return cufftonly ? LF_OP_HOST : LF_OP_GPU; }

// x = x^2, or x = y*x (y first: it stays resident), error-checked and never
// taken as reproducible.  1 when the round-off exceeded the limit.
int post_square(loopframe *f, uint64_t jend, double *x)
{
    // Switches on round-off checking and switches off the multiplication by a. These steps raise a
    // finished power, so an extra factor a would spoil the result.
    E_CHK = 1;
    MULBYCONST = 0;
    if (careful_post() == LF_OP_HOST)
        fxgpsquare(x);
    else
        cuda_fxgpsquare(x, 3);
    it = 0;
    return lf_check(f, jend, 6, 1);
}

// The product replaces x and y stays as it was, because power_by needs the same y for every set
// bit of the exponent.
int post_mul(loopframe *f, uint64_t jend, double *y, double *x)
{
    E_CHK = 1;
    MULBYCONST = 0;
    if (careful_post() == LF_OP_HOST)
        fxgpmul(y, x);
    else
        cuda_fxgpmul(y, x, 3);
    it = 0;
    return lf_check(f, jend, 6, 1);
}

// x = y^e by left-to-right powering over the bits of e below the top one
// (x starts as a copy of y).  e is a word or a giant.
int power_by(loopframe *f, uint64_t jend, double *x, double *y, uint64_t ew, giant eg)
{
    // Example with e = 5 (binary 101): x starts as y, the middle bit 0 gives y^2, and the last bit
    // 1 gives y^4 and then y^5. With e = 1 the loop does not run and x stays y. A return of 1
    // leaves x at an intermediate power.
    fxgpcopy(y, x);
    // eg takes precedence over ew. A zero word is treated as 1, because __builtin_clzll(0) is
    // undefined.
    long len = eg ? bitlen(eg) : (long)(64 - __builtin_clzll(ew ? ew : 1));
    for (long i = len - 2; i >= 0; i--) {
        if (post_square(f, jend, x)) return 1;
        int bit = eg ? bitval(eg, (int)i) : (int)((ew >> i) & 1);
        if (bit && post_mul(f, jend, y, x)) return 1;
    }
    return 0;
}

// Divides by 2 and the odd numbers up to 65535, which settles every v from 2 up to 2^32. That
// covers the permitted Fermat bases, which stay at or below 0x3FFFFFFF.
int trial_prime(uint64_t v)
{
    for (uint64_t d = 2; d * d <= v && d <= 65535; d = (d == 2) ? 3 : d + 2)
        if (v % d == 0) return 0;
    return 1;
}

// Sound bound of the factored part T: every prime factor p of N is 1 (N-1)
// or +-1 (N+1) modulo T, so N is prime when no such p can lie at or below
// its square root.  The first candidate above the bound is tested directly.
int part_suffices(const mpz_t T, const mpz_t n, int plus)
{
    mpz_t t, u;
    mpz_inits(t, u, NULL);
    int ok = 0;
    if (plus) {
        // With T = 9 a prime factor is at least 10, so any N below 100 is settled by this first
        // comparison.
        mpz_add_ui(t, T, 1);  // least candidate T+1
        mpz_mul(u, t, t);
        if (mpz_cmp(u, n) > 0) {
            ok = 1;
        } else {
            // The next candidate after T+1 is 2T+1. With T = 9 that is 19, so N below 361 is
            // settled too, provided 10 does not divide it.
            mpz_mul_2exp(u, T, 1);
            mpz_add_ui(u, u, 1);
            mpz_mul(u, u, u);  // (2T+1)^2
            ok = mpz_cmp(u, n) > 0 && !mpz_divisible_p(n, t);
        }
    } else if (mpz_cmp_ui(T, 2) > 0) {
        // T must exceed 2, since at T = 2 the least candidate would be 1, which divides
        // everything. With T = 9 the candidates start at 8 and 10: N = 71 lies above 64 but below
        // 100, and 8 does not divide it, so the part suffices.
        mpz_sub_ui(t, T, 1);  // least candidate T-1
        mpz_mul(u, t, t);
        if (mpz_cmp(u, n) > 0) {
            ok = 1;
        } else {
            mpz_add_ui(u, T, 1);
            mpz_mul(u, u, u);  // (T+1)^2
            ok = mpz_cmp(u, n) > 0 && !mpz_divisible_p(n, t);
        }
    }
    mpz_clears(t, u, NULL);
    return ok;
}

// The probable-prime route when the primes of b cannot prove N.
int prp_only(pmcall *s, int *res)
{
    char *line = (char *)malloc(PM_MSG + 2 * PM_DISPLAY);
    const char *bt = s->B->text;
    if (s->f2324)
        snprintf(line, PM_MSG + 2 * PM_DISPLAY, "%s^%lu-1 > %s^%lu, so, only a PRP test is done for %s.\n", bt,
                 (unsigned long)ndiff, bt, (unsigned long)s->n, s->display);
    else
        snprintf(line, PM_MSG + 2 * PM_DISPLAY, "%s > %s^%lu, so, only a PRP test is done for %s.\n", s->ktext, bt,
                 (unsigned long)s->n, s->display);
    OutputBoth(line);
    free(line);
    // The dispatch runs on the N (and k) built here: they are freed after it.
    int r = s->B->g ? gisPRPinternal(s->display, s->kd, s->B->g, s->n, s->c, res)
                    : isPRPinternal(s->display, s->kd, s->B->w, s->n, s->c, res);
    return r;
}

// Verdict and time lines of a decided number, and the end of its state.
int decided(pmcall *s, const char *verdict, int *res)
{
    free_numbers(s);
    clearline(100);
    if (*res) OutputStr("\033[7m");
    OutputBoth(verdict);
    if (*res) OutputStr("\033[0m");
    ladder_time_line(0);
    ini_del("NRestarts");
    ini_del(s->plus ? "FermatBase" : "LucasBaseP");
    fxgpdone();
    char name[16];
    tempFileName(name, sizeof name, PLUSMINUS_CHECKPOINT_LETTER, N);
    unlink(name);
    lasterr_point = 0;
    if (ini_long("PRPdone", 0)) ini_del("PRPdone");
    free_candidate(s);
    return 1;
}

const char *const k_refused = "The N-1 and N+1 proofs need k as a positive decimal number.\n";
const char *const unproven = " (Must be proven prime or factorized externally)";

int all_digits(const char *t)
{
    size_t l = t ? strlen(t) : 0;
    int digits = l > 0;
    for (size_t i = 0; i < l; i++)
        if (t[i] < '0' || t[i] > '9') digits = 0;
    return digits;
}

// The form and its c; 0 with a message when the proofs cannot take them.
int form_fits(const pmcall *s, const char *sgk)
{
    if (s->c != 1 && s->c != -1) {
        OutputBoth("The N-1 and N+1 proofs need c = +1 or c = -1.\n");
        return 0;
    }
    if (s->B->w < 2 && s->B->small) {
        OutputBoth("The N-1 and N+1 proofs need a base of at least 3.\n");
        return 0;
    }
    if (!s->f2324 && !s->f29 && !all_digits(sgk)) {
        OutputBoth(k_refused);
        return 0;
    }
    if (s->f2324 && ndiff == 0) {
        OutputBoth("The b^n-b^m forms need n > m.\n");
        return 0;
    }
    return 1;
}

// The base as a number (the call's numbers are set up here); 0 with a
// message, the numbers cleared, for a power of two or a number too large.
int base_fits(pmcall *s, const char *sgk, uint64_t n, uint64_t shift)
{
    const pmbase *B = s->B;
    mpz_inits(s->zN, s->zE, s->zb, NULL);
    if (B->g)
        gtompz(B->g, s->zb);
    else
        mpz_set_ui(s->zb, (unsigned long)B->w);
    if (mpz_cmp_ui(s->zb, 2) < 0 || mpz_popcount(s->zb) == 1) {
        OutputBoth("The N-1 and N+1 proofs need a base that is not a power of two.\n");
        mpz_clears(s->zN, s->zE, s->zb, NULL);
        return 0;
    }

    // Size guard: the giants hold at most 2^29 digits of 16 bits.
    int f2324 = s->f2324, f29 = s->f29;
    double bbits = (double)mpz_sizeinbase(s->zb, 2);
    double kbits = f2324 ? bbits * (double)ndiff : f29 ? bbits * (double)n : (double)(sgk ? strlen(sgk) : 0) * 3.33;
    double est = bbits * (double)n * (f29 ? 2.0 : 1.0) + kbits + (double)(f2324 || f29 ? 0 : shift) + 64.0;
    if (est > 2.0e9) {
        OutputBoth("The number is too large for the N-1 and N+1 proofs.\n");
        mpz_clears(s->zN, s->zE, s->zb, NULL);
        return 0;
    }
    return 1;
}

// k of the form: b^m-1 for b^n-b^m, b^n/2 +- 1 for (b^n+-1)^2-2, else the
// given k, which gives up the powers of b it holds to n (counted in raise).
// 0 when the given k is not positive.
int make_k(pmcall *s, mpz_t zk, const char *sgk, uint64_t *n, uint64_t shift, uint64_t *raise)
{
    if (s->f2324) {
        mpz_pow_ui(zk, s->zb, (unsigned long)ndiff);
        mpz_sub_ui(zk, zk, 1);
    } else if (s->f29) {
        mpz_pow_ui(zk, s->zb, (unsigned long)*n);
        mpz_fdiv_q_2exp(zk, zk, 1);
        if (s->c > 0)
            mpz_add_ui(zk, zk, 1);
        else
            mpz_sub_ui(zk, zk, 1);
    } else {
        mpz_set_str(zk, sgk, 10);
        mpz_mul_2exp(zk, zk, (mp_bitcnt_t)shift);
        if (mpz_sgn(zk) <= 0) return 0;
        if (mpz_cmp_ui(zk, 1) != 0 && s->B->small) {
            while (mpz_divisible_ui_p(zk, (unsigned long)s->B->w)) {
                mpz_divexact_ui(zk, zk, (unsigned long)s->B->w);
                (*n)++;
                (*raise)++;
            }
        }
    }
    return 1;
}

// Display text of N, with the exponent nshow of the input.
void name_candidate(pmcall *s, const mpz_t zk, uint64_t nshow)
{
    const char *bt = s->B->text;
    char sign = s->c > 0 ? '+' : '-';
    if (s->f2324)
        snprintf(s->display, PM_DISPLAY, "%s^%lu-%s^%lu%c%d", bt, (unsigned long)(nshow + ndiff), bt,
                 (unsigned long)nshow, sign, 1);
    else if (s->f29)
        snprintf(s->display, PM_DISPLAY, s->c < 1 ? "(%s^%lu-1)^2-2" : "(%s^%lu+1)^2-2", bt, (unsigned long)s->n);
    else if (mpz_cmp_ui(zk, 1) == 0)
        snprintf(s->display, PM_DISPLAY, "%s^%lu%c%d", bt, (unsigned long)nshow, sign, 1);
    else
        snprintf(s->display, PM_DISPLAY, "%s*%s^%lu%c%d", s->ktext, bt, (unsigned long)nshow, sign, 1);
}

// (b^n+-1)^2-2 is even for an odd b: 2*b^n*k'-1 would be another number.
// 2 itself goes to the small-number path.  Ends the call.
int odd_base_square(pmcall *s, int *res)
{
    mpz_pow_ui(s->zN, s->zb, (unsigned long)s->n);
    if (s->c > 0)
        mpz_add_ui(s->zN, s->zN, 1);
    else
        mpz_sub_ui(s->zN, s->zN, 1);
    mpz_mul(s->zN, s->zN, s->zN);
    mpz_sub_ui(s->zN, s->zN, 2);
    free(N);
    N = giant_of(s->zN, 4);
    nbdg = (int)gnbdg(N, 10);
    if (nbdg <= 400) {
        setupok(N, s->display, res);
    } else {
        snprintf(s->msg, sizeof s->msg, "%s has a small factor : 2 !!\n", s->display);
        OutputBoth(s->msg);
        *res = 0;
    }
    return 1;
}

// N = k*b^n + c (format 29, even b: 2*b^n*(b^n/2 +- 1) - 1), M = N - c and
// k as giants, with the globals of the number.  The bits of b^n (2*b^n).
uint64_t make_numbers(pmcall *s, const mpz_t zk, mpz_t zt)
{
    mpz_pow_ui(zt, s->zb, (unsigned long)s->n);
    if (s->f29) mpz_mul_2exp(zt, zt, 1);
    uint64_t nlen0 = mpz_sizeinbase(zt, 2);
    mpz_mul(zt, zt, zk);
    mpz_set(s->zN, zt);
    if (s->f29 || s->c < 0)
        mpz_sub_ui(s->zN, s->zN, 1);
    else
        mpz_add_ui(s->zN, s->zN, 1);
    free(N);
    free(M);
    free(gk);
    N = giant_of(s->zN, 4);
    M = giant_of(zt, 4);
    gk = giant_of(zk, 4);
    if (s->f29) {
        mpz_mul_2exp(zt, zk, 1);
        form_set(&s->form, zt, s->zb, -1);
    } else {
        form_set(&s->form, zk, s->zb, s->c);
    }
    klen = (int)mpz_sizeinbase(zk, 2);
    s->phi3 = ((int)gformat == 23 && ndiff == s->n && s->c == 1);
    if (s->phi3) {
        globalb = s->B->w;
        klen = 1;
        generic = 0;
        s->kd = 1.0;
    } else {
        s->kd = mpz_sizeinbase(zk, 2) <= 53 ? mpz_get_d(zk) : 0.0;
    }
    nbdg = (int)gnbdg(N, 10);
    Nlen = nlen0;
    return nlen0;
}

// k, N, M and the display text of the call.  PM_GO when the proof goes on.
int set_up_candidate(pmcall *s, const char *sgk, uint64_t n, uint64_t shift, int *res)
{
    mpz_t zk, zt;
    mpz_inits(zk, zt, NULL);
    uint64_t raise = 0;
    if (!make_k(s, zk, sgk, &n, shift, &raise)) {
        OutputBoth(k_refused);
        mpz_clears(zk, zt, s->zN, s->zE, s->zb, NULL);
        *res = 0;
        return 1;
    }
    s->n = n;
    form_init(&s->form);
    s->ktext = mpz_text(zk);
    name_candidate(s, zk, (n_orig ? n_orig : n - raise) + raise);
    int r = PM_GO;
    if (s->f29 && mpz_odd_p(s->zb)) {
        r = odd_base_square(s, res);
    } else {
        uint64_t nlen0 = make_numbers(s, zk, zt);
        // The factored part cannot reach the square root of N.
        if (nlen0 < (uint64_t)klen && nbdg > 400) r = prp_only(s, res);
    }
    mpz_clears(zk, zt, NULL);
    if (r != PM_GO) free_candidate(s);
    return r;
}

// The factor rule: the largest primes of b whose bits pass half of N's.
int factor_rule(const pmcall *s)
{
    double sum = 0;
    for (int i = s->L; i >= 1; i--) {
        double term;
        if (bpf[i] == 1 && gbpf[i])
            term = (double)s->n * (double)vpf[i] * (double)bitlen(gbpf[i]);
        else
            term = std::floor((double)s->n * (double)vpf[i] * std::log((double)bpf[i]) / std::log(2.0));
        sum += term;
        if (2.0 * sum > (double)Nlen) return i;
    }
    return 0;
}

// The rule estimates; the proof needs the exact bound.  Smaller primes are
// taken while it is not met.  1 when the part of slots F..L suffices.
int meet_bound(pmcall *s)
{
    mpz_t T, q;
    mpz_inits(T, q, NULL);
    int suffices;
    for (;;) {
        mpz_set_ui(T, 1);
        for (int i = s->F; i <= s->L; i++) {
            if (!bpf[i]) continue;
            slot_mpz(i, q);
            mpz_pow_ui(q, q, (unsigned long)(s->n * vpf[i]));
            mpz_mul(T, T, q);
        }
        suffices = part_suffices(T, s->zN, s->plus);
        if (suffices || s->F == 0) break;
        s->F--;
    }
    mpz_clears(T, q, NULL);
    return suffices;
}

// Factors b and takes the primes of the factored part.  PM_GO when they
// prove N; else the small-number path or the probable-prime route.
int take_factored_part(pmcall *s, int *res)
{
    Nlen = mpz_sizeinbase(s->zN, 2);
    s->complete = 1;
    if (s->B->g)
        s->complete = findgbpf(s->B->g);
    else
        findbpf(s->B->w);
    if (s->complete < 0) {
        // Stopped while the base was factored: no verdict; a restart tests
        // the number again.
        THREAD_STOP = 0;
        free_candidate(s);
        *res = 0;
        return 0;
    }
    int maxslot = s->B->g ? NBPF - 1 : 9;
    s->L = 0;
    for (int i = 0; i <= maxslot; i++)
        if (bpf[i]) s->L = i;
    s->F = s->L > 0 ? factor_rule(s) : 0;
    if (meet_bound(s)) return PM_GO;
    int r = 1;
    if (nbdg <= 400)
        setupok(N, s->display, res);  // small enough for the proof of the small-number path
    else
        r = prp_only(s, res);
    free_candidate(s);
    return r;
}

// Appends to the text in line (of the given size).
__attribute__((format(printf, 3, 4))) void append(char *line, size_t size, const char *fmt, ...)
{
    size_t l = strlen(line);
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line + l, size - l, fmt, ap);
    va_end(ap);
}

// The primes of b with their powers, and those taken.
void show_base_factors(const pmcall *s)
{
    static char line[PM_MSG];
    char qt[2100];
    if (s->L > 0) {
        snprintf(line, sizeof line, "Base factorized as : ");
        for (int i = 0; i <= s->L; i++) {
            slot_text(i, qt, sizeof qt);
            append(line, sizeof line, "%s%s", i ? "*" : "", qt);
            if (vpf[i] > 1) append(line, sizeof line, "^%lu", (unsigned long)vpf[i]);
            if (i == s->L && !s->complete) append(line, sizeof line, "%s", unproven);
        }
        append(line, sizeof line, "\n");
        show_factor_line(line);
    }
    snprintf(line, sizeof line, "Base prime factor(s) taken : ");
    for (int i = s->F; i <= s->L; i++) {
        slot_text(i, qt, sizeof qt);
        append(line, sizeof line, i < s->L ? "%s, " : "%s", qt);
        if (i == s->L && !s->complete) append(line, sizeof line, "%s", unproven);
    }
    append(line, sizeof line, "\n");
    show_factor_line(line);
}

// 2 among the primes of the part still to prove.
int two_in_part(const pmcall *s)
{
    int two = 0;
    for (int i = s->F; i <= s->L; i++)
        if (bpf[i] == 2) two = 1;
    return two;
}

// 3 among the primes of the part still to prove.
int three_in_part(const pmcall *s)
{
    for (int i = s->F; i <= s->L; i++)
        if (bpf[i] == 3) return 1;
    return 0;
}

// The configured Fermat base, 3 in place of an unusable one.
long configured_fermat_base(pmcall *s)
{
    long a = ini_long("FermatBase", 0);
    if (a == 0) a = ini_long("FBase", 3);
    if (a < 2 || a > 0x3FFFFFFF) {
        snprintf(s->msg, sizeof s->msg, "Fermat base %ld cannot be used for %s, using 3.\n", a, s->display);
        OutputBoth(s->msg);
        a = 3;
    }
    return a;
}

// N-1: a base that tells something about the form, and a non-residue when
// two is set.
long fermat_base_for_form(pmcall *s, int two)
{
    int moved = 0;
    uint64_t a1 = choose_fermat_base((uint64_t)s->a, &s->form, N, 0, &moved);
    if (moved) {
        snprintf(s->msg, sizeof s->msg, "Fermat base %ld tells nothing about %s, using %lu.\n", s->a, s->display,
                 (unsigned long)a1);
        OutputBoth(s->msg);
    }
    return (long)choose_fermat_base(a1, &s->form, N, two, nullptr);
}

// No Lucas parameters for N: r is -1, or minus a small factor of N.
int no_lucas_parameters(pmcall *s, long r)
{
    if (r == -1)
        snprintf(s->msg, sizeof s->msg, "Cannot compute P to test %s...\n", s->display);
    else
        snprintf(s->msg, sizeof s->msg, "%s has a small factor : %ld !!\n", s->display, -r);
    OutputBoth(s->msg);
    return 1;
}

// Q = 1 is a square: search (P, Q) with (D/N) = (Q/N) = -1.
int search_lucas_pq(pmcall *s)
{
    long pbase = ini_long("PBase", 3);
    if (!s->P) s->P = (uint64_t)(pbase < 3 ? 3 : pbase);
    int64_t r = formLucasBase(N, &s->P, &s->Q, &s->form, 1);
    return r < 0 ? no_lucas_parameters(s, (long)r) : PM_GO;
}

// Only a P whose D = P^2-4 has Jacobi symbol -1 modulo N fits Q = 1: a
// configured P that does not is dropped.
void check_configured_p(pmcall *s)
{
    mpz_t d;
    mpz_init_set_ui(d, (unsigned long)s->P);
    mpz_mul(d, d, d);
    int ok = s->P >= 3 && s->P <= 0x3FFFFFFF;
    if (ok) {
        mpz_sub_ui(d, d, 4);
        ok = mpz_jacobi(d, s->zN) == -1;
    }
    mpz_clear(d);
    if (!ok) {
        snprintf(s->msg, sizeof s->msg, "LucasBaseP = %lu cannot be used for %s, searching a new P.\n",
                 (unsigned long)s->P, s->display);
        OutputBoth(s->msg);
        s->P = 0;
    }
}

int search_lucas_p(pmcall *s)
{
    long pbase = ini_long("PBase", 3);
    if (pbase < 3) pbase = 3;
    int r = genLucasBaseP(N, (uint64_t)pbase);
    if (r < 0) return no_lucas_parameters(s, r);
    s->P = (uint64_t)r;
    return PM_GO;
}

// Restart limit and count, the Fermat base and the Lucas parameters.
// PM_GO, or 1 when N has no Lucas parameters.
int choose_parameters(pmcall *s, int *res)
{
    s->maxrestarts = ini_long("MaxRestarts", 10);
    if (s->maxrestarts < 0) s->maxrestarts = 0;
    nrestarts = (uint64_t)ini_long("NRestarts", 0);
    possiblyfalsenegative = 0;  // the retries of a suspected false negative are this candidate's
    s->a = configured_fermat_base(s);
    // With 2 in the factored part a^((N-1)/2) = 1 for every square a (and
    // U((N+1)/2) = 0 for every square Q) when N is prime: only a
    // non-residue can pass that check.
    int two = two_in_part(s);
    if (s->plus) s->a = fermat_base_for_form(s, two);
    s->P = (uint64_t)ini_long("LucasBaseP", 0);
    s->Q = 1;
    int r = PM_GO;
    // With 3 in the part a cube alpha fails the check of 3 for a prime N:
    // a non-cube is chosen from the start.
    int64_t c = -1;
    if (!s->plus && !s->P && three_in_part(s)) c = cubicLucasBase(N, &s->P, &s->Q, &s->form, two);
    if (c < -1)
        r = no_lucas_parameters(s, (long)c);
    else if (c == -1 && two && !s->plus)
        r = search_lucas_pq(s);
    else if (c == -1 && s->P)
        check_configured_p(s);
    if (r == PM_GO && !s->P) r = search_lucas_p(s);
    if (r != PM_GO) {
        // No test ran: the candidate is not reported prime.
        *res = 0;
        free_candidate(s);
    }
    return r;
}

uint64_t lucas_mulmax(const pmcall *s) { return s->P > (uint64_t)s->a ? s->P : (uint64_t)s->a; }

// FFT set-up of an attempt or a Lucas restart; a refused set-up sends N to
// the small-number path and ends the call.
int set_up_fft(pmcall *s, long sign, uint64_t mulmax, int *res)
{
    if (pm_setup(s, sign, mulmax) != 1) return PM_GO;
    setupok(N, s->display, res);
    free_candidate(s);
    return 1;
}

// After the work of the frame: a round-off recovery (-1) sets up again and
// resumes in a new attempt; a stop or an abort ends the call.
int frame_end(pmcall *s, int rc)
{
    if (rc == LF_CONTINUE) return PM_GO;
    free_numbers(s);
    fxgpdone();
    if (rc == -1) return PM_AGAIN;
    free_candidate(s);
    return rc;
}

// N+1 with b fully factored (the Lucas sequence cannot prove with an
// unproven prime in the part): the sequence goes first when its checkpoint
// exists, or when the Fermat part is done or not wanted.
int lucas_first(pmcall *s)
{
    if (s->plus || !s->complete) return 0;
    if (fileExists(s->lname)) return 1;
    if (ini_long("Verify", 0) || ini_long("PRPdone", 0)) {
        fxgpclear_timers();
        snprintf(s->msg, sizeof s->msg, "Starting Lucas sequence for %s...\n", s->display);
        return 1;
    }
    return 0;
}

// A checkpoint of the Fermat part that fits the call (bit, base, restarts
// and the primes still to check) gives the bit to go on from; one that does
// not fit is removed.  1 when resumed.
int read_checkpoint(pmcall *s, uint64_t *j)
{
    unsigned long rj = 0, ra = 0, rn = 0, words[CHECKPOINT_WORDS];
    if (!readFromFileB(s->zname, &rj, &ra, &rn, words, s->fr.x, nullptr)) return 0;
    int fits = rj >= 1 && rj <= s->bits && ra >= 2 && ra <= 0x3FFFFFFF;
    for (int i = 0; i < CHECKPOINT_WORDS && fits; i++)
        if (words[i] != 0 && words[i] != bpf[i]) fits = 0;
    if (!fits) {
        snprintf(s->msg, sizeof s->msg, "Save file %s does not fit %s, starting from bit 1.\n", s->zname,
                 s->display);
        OutputBoth(s->msg);
        unlink(s->zname);
        return 0;
    }
    *j = rj;
    s->a = s->a_run = (long)ra;
    s->fr.a = ra;
    nrestarts = rn;
    for (int i = 0; i < CHECKPOINT_WORDS; i++) bpf[i] = words[i];
    return 1;
}

// The first line of the Fermat part into s->msg; a start sets x = a.
void fermat_start(pmcall *s, int resumed, uint64_t j)
{
    char pm = s->plus ? '-' : '+';
    if (resumed) {
        double p = 100.0 * (double)j / (double)s->bits;
        if (p > 100.0) p = 100.0;
        p -= 0.5 * std::pow(10.0, -(double)PRECISION);
        if (p < 0) p = 0;
        snprintf(s->msg, sizeof s->msg, "Resuming N%c%d prime test of %s at bit %ld [%.*f%%]\n", pm, 1, s->display,
                 (long)j, PRECISION, p);
        return;
    }
    itofxgp((int)s->a, s->fr.x);
    if (s->restart) {
        snprintf(s->msg, sizeof s->msg, "Restarting N%c%d prime test of %s\n", pm, 1, s->display);
        s->restart = 0;
    } else {
        fxgpclear_timers();
        if (showdigits)
            snprintf(s->msg, sizeof s->msg, "Starting N%c%d prime test of %s (%d decimal digits)\n", pm, 1,
                     s->display, nbdg);
        else
            snprintf(s->msg, sizeof s->msg, "Starting N%c%d prime test of %s\n", pm, 1, s->display);
    }
}

// The loop frame of the Fermat part, started.
void fermat_frame(pmcall *s, loopframe *f, int *res)
{
    lf_init(f);  // the default texts, in bits
    f->text = s->display;
    f->interim_fmt = "%s interim residue %s at bit %ld\n";
    lf_exponent_loop(f, s->bits);
    snprintf(f->chkname, sizeof f->chkname, "%s", s->zname);
    f->x = s->fr.x;
    f->res = res;
    f->ctx = &s->fr;
    f->write = fr_write;
    f->release = fr_release;
    f->on_abort = fr_abort;
    lf_start(f);
}

// Fermat part: x = a^E, resumed from a fitting checkpoint; for N-1 then
// a^(N-1) = (a^((N-1)/b))^b, y keeping a^((N-1)/b) for the gcd phase.
// The value of the frame: LF_CONTINUE when the powering is done.
int fermat_part(pmcall *s, loopframe *f, int *res)
{
    uint64_t bits = s->bits = mpz_sizeinbase(s->zE, 2);
    s->fr.x = fxgpalloc();
    s->fr.y = fxgpalloc();
    s->fr.a = (unsigned long)s->a;
    uint64_t j = 1;
    int resumed = fileExists(s->zname) && read_checkpoint(s, &j);
    fermat_start(s, resumed, j);
    show_and_log(s->msg);
    char tail[32];
    snprintf(tail, sizeof tail, ", a = %ld", s->a);
    ladder_description(tail);
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    fxgpsetmulbyconst(s->a);
    fxgpsetaddin(0);
    fermat_frame(s, f, res);

    int rc = LF_CONTINUE;
    while (j < bits) {
        lf_iteration_begin(f, j);
        MULBYCONST = mpz_tstbit(s->zE, (mp_bitcnt_t)(bits - 1 - j));
        if (lf_square(f, j, 6, s->fr.x)) {
            rc = lf_roundoff_error(f, j, 6);
            break;
        }
        rc = lf_iteration_end(f, &j);
        if (rc != LF_CONTINUE) break;
    }
    MULBYCONST = 0;
    const pmbase *B = s->B;
    if (rc == LF_CONTINUE && s->plus) {
        fxgpcopy(s->fr.x, s->fr.y);
        if (power_by(f, bits, s->fr.x, s->fr.y, B->small && !B->g ? B->w : 0, B->g ? B->g : nullptr))
            rc = lf_roundoff_error(f, bits, 6);
    }
    return rc;
}

// a^(N-1) = 1 modulo N, or the composite verdict with its residues; with b
// not fully factored N is only a probable prime.  PM_GO for the proof.
int fermat_verdict(pmcall *s, int *res)
{
    giant g = s->g;
    fxgptogiant(s->fr.x, g);
    modg(N, g);
    if (!isone(g)) {
        *res = 0;
        char old64[17];
        formatresidue(g, old64);
        ulmulg((uint64_t)s->a, g);
        modg(N, g);
        iaddg(-(int)s->a, g);
        if (g->sign < 0) addg(N, g);
        formatresidue(g, res64);
        if (ini_long("OldRes64", 0))
            snprintf(s->msg, sizeof s->msg, "%s is not prime.  RES64: %s.  OLD64: %s", s->display, res64, old64);
        else
            snprintf(s->msg, sizeof s->msg, "%s is not prime.  RES64: %s", s->display, res64);
        return decided(s, s->msg, res);
    }
    unlink(s->zname);
    if (!s->complete) {
        unlink(s->lname);
        *res = 1;
        snprintf(s->msg, sizeof s->msg, "%s is a Probable Prime (Base incompletely factorized).", s->display);
        return decided(s, s->msg, res);
    }
    return PM_GO;
}

// a^((N-1)/q) = 1: the restart text with the next base (2 still to prove
// asks for a non-residue), or the verdict text after too many restarts.
// 1 when given up.
int next_base(pmcall *s, const char *qt, int *res)
{
    uint64_t a2 = next_fermat_base((uint64_t)s->a, &s->form, N, two_in_part(s));
    nrestarts++;
    if (nrestarts > (uint64_t)s->maxrestarts) {
        *res = 0;
        snprintf(s->msg, sizeof s->msg,
                 s->B->g ? "%s may be prime, but N divides %lu^((N-1)/%s))-1, giving up after %lu restarts...\n"
                         : "%s may be prime, but N divides %ld^((N-1)/%s))-1, giving up after %lu restarts...\n",
                 s->display, s->a_run, qt, (unsigned long)s->maxrestarts);
        return 1;
    }
    snprintf(s->pend, sizeof s->pend,
             s->B->g ? "%s may be prime, but N divides %lu^((N-1)/%s))-1, restarting with a=%lu\n"
                     : "%s may be prime, but N divides %ld^((N-1)/%s))-1, restarting with a=%lu\n",
             s->display, s->a_run, qt, (unsigned long)a2);
    s->a = (long)a2;
    IniWriteInt(INI_FILE, "NRestarts", (long)nrestarts);
    IniWriteInt(INI_FILE, "FermatBase", s->a);
    return 0;
}

// gcd(g - 1, N) for g = a^((N-1)/q): 1 (and its line) when coprime, else
// 0 with the composite verdict text.
int coprime_to_n(pmcall *s, giant g, const char *qt, int *res)
{
    iaddg(-1, g);
    if (g->sign < 0) addg(N, g);
    gtog(N, s->h);
    fxgpgcdg(s->h, g);
    if (!isone(g)) {
        *res = 0;
        snprintf(s->msg, sizeof s->msg, "%s is not prime, although %ld Fermat PSP!!.", s->display, s->a_run);
        return 0;
    }
    char line[2300];
    snprintf(line, sizeof line, s->B->g ? "%lu^((N-1)/%s)-1 is coprime to N!\n" : "%ld^((N-1)/%s)-1 is coprime to N!\n",
             s->a_run, qt);
    show_and_log(line);
    return 1;
}

// A new base: the text of the restart, then the next attempt.
int restart_with_new_base(pmcall *s)
{
    free_numbers(s);
    clearline(100);
    OutputBoth(s->pend);
    char tline[80] = "  Time : ";
    fxgpend_timer(1);
    fxgpwrite_timer(tline + strlen(tline), 1, 3);
    show_and_log(tline);
    fxgpdone();
    unlink(s->zname);
    lasterr_point = 0;
    s->restart = 1;
    return PM_AGAIN;
}

// gcd phase: gcd(a^((N-1)/q) - 1, N) = 1 for every taken q, a proven q
// leaving the part.  When a^((N-1)/q) = 1 the other primes are still
// checked, then the attempt restarts with a new base.
int gcd_phase(pmcall *s, loopframe *f, int *res)
{
    snprintf(s->msg, sizeof s->msg, "%s may be prime, trying to compute gcd's\n", s->display);
    OutputStr(s->msg);
    const pmbase *B = s->B;
    giant g = s->g;
    int pending = 0, done = 0, rc = LF_CONTINUE;
    s->pend[0] = 0;
    for (int i = s->L; i >= s->F && !done; i--) {
        if (!bpf[i]) continue;
        if (power_by(f, s->bits, s->fr.x, s->fr.y, B->g ? 0 : bpc[i], B->g ? gbpc[i] : nullptr)) {
            rc = lf_roundoff_error(f, s->bits, 6);
            break;
        }
        char qt[2100];
        slot_text(i, qt, sizeof qt);
        fxgptogiant(s->fr.x, g);
        modg(N, g);
        if (isone(g)) {
            if (!pending) {
                done = next_base(s, qt, res);
                pending = !done;
            }
            continue;
        }
        if (!coprime_to_n(s, g, qt, res)) {
            pending = 0;
            done = 1;
            break;
        }
        bpf[i] = 0;
    }
    int r = frame_end(s, rc);
    if (r != PM_GO) return r;
    if (pending) return restart_with_new_base(s);
    if (!done) snprintf(s->msg, sizeof s->msg, "%s is prime! (%d decimal digits)", s->display, nbdg);
    return decided(s, s->msg, res);
}

int lucas_decided(pmcall *s, int *res)
{
    ini_del("LucasBaseP");
    return decided(s, s->msg, res);
}

// A failed check of the Lucas part: the restart count, then new parameters.
// PM_GO, or the verdict after too many restarts.
int next_lucas_parameters(pmcall *s, int *res)
{
    nrestarts++;
    if (nrestarts > (uint64_t)s->maxrestarts) {
        *res = 0;
        snprintf(s->msg, sizeof s->msg, s->B->g ? "Giving up after %lu restarts..." : "Giving up after %lu restarts...\n",
                 (unsigned long)nrestarts);
        return lucas_decided(s, res);
    }
    IniWriteInt(INI_FILE, "NRestarts", (long)nrestarts);
    // A suspected false negative is checked by the same test again (P and
    // Q kept); only a failed factor check needs new parameters.
    if (possiblyfalsenegative == 0) {
        s->Q++;
        formLucasBase(N, &s->P, &s->Q, &s->form, two_in_part(s));
    }
    IniWriteInt(INI_FILE, "LucasBaseP", (long)s->P);
    return PM_GO;
}

// N+1: the Lucas sequence and the Morrison checks, restarted in place.
int lucas_part(pmcall *s, int *res)
{
    for (;;) {
        int rc = s->B->g ? gLucasequence(N, M, &s->P, &s->Q, s->B->g, s->F, s->L, s->display, s->msg, sizeof s->msg, res)
                         : Lucasequence(N, M, &s->P, &s->Q, s->B->w, s->F, s->L, s->display, s->msg, sizeof s->msg, res);
        if (rc == 0) {
            fxgpdone();
            free_candidate(s);
            return 0;
        }
        if (rc == 1) {
            if (aborted && !s->aborted0) {
                // The frame has reported the abort and deleted the checkpoint.
                ini_del("PRPdone");
                fxgpdone();
                free_candidate(s);
                return 1;
            }
            return lucas_decided(s, res);
        }
        if (rc == -2) {
            int r = next_lucas_parameters(s, res);
            if (r != PM_GO) return r;
        }
        snprintf(s->msg, sizeof s->msg, "Restarting Lucas sequence with P = %lu, Q = %lu\n", (unsigned long)s->P,
                 (unsigned long)s->Q);
        fxgpdone();
        int r = set_up_fft(s, -1, lucas_mulmax(s), res);
        if (r != PM_GO) return r;
    }
}

// One attempt of the proof: the Fermat part, then the gcd phase (N-1) or
// the Lucas sequence (N+1).  PM_AGAIN when a new attempt follows.
int attempt(pmcall *s, int *res)
{
    *res = 1;
    s->a_run = s->a;  // a may move on in the gcd phase
    mpz_sub_ui(s->zE, s->zN, 1);
    if (s->plus) mpz_divexact(s->zE, s->zE, s->zb);
    int r = set_up_fft(s, s->plus ? 1 : -1, s->plus ? (uint64_t)s->a : lucas_mulmax(s), res);
    if (r != PM_GO) return r;
    s->msg[0] = 0;
    if (!lucas_first(s)) {
        loopframe f;
        r = frame_end(s, fermat_part(s, &f, res));
        if (r == PM_GO) r = fermat_verdict(s, res);
        if (r != PM_GO) return r;
        if (s->plus) return gcd_phase(s, &f, res);
        fr_release(&s->fr);
        snprintf(s->msg, sizeof s->msg, "%s may be prime. Starting Lucas sequence...\n", s->display);
        IniWriteInt(INI_FILE, "PRPdone", 1);
    }
    return lucas_part(s, res);
}

// One number: its form and base checked, N built, the factored part taken
// and shown, the parameters chosen, then attempts until one ends the call.
int run(const char *sgk, pmbase *B, uint64_t n, int32_t c, uint64_t shift, int *res)
{
    if (!res) return 1;
    static pmcall S;
    pmcall *s = &S;
    s->B = B;
    s->c = c;
    s->f2324 = ((int)gformat == 23 || (int)gformat == 24);
    s->f29 = ((int)gformat == 29);
    s->plus = (c == 1 && !s->f29);
    s->g = s->h = nullptr;
    s->fr.x = s->fr.y = nullptr;
    s->ktext = nullptr;
    if (!form_fits(s, sgk) || !base_fits(s, sgk, n, shift)) {
        *res = 0;
        return 1;
    }
    int r = set_up_candidate(s, sgk, n, shift, res);
    if (r == PM_GO) r = take_factored_part(s, res);
    if (r != PM_GO) return r;
    if (!setuponly) show_base_factors(s);
    r = choose_parameters(s, res);
    if (r != PM_GO) return r;

    tempFileName(s->zname, sizeof s->zname, PLUSMINUS_CHECKPOINT_LETTER, N);
    tempFileName(s->lname, sizeof s->lname, LUCAS_CHECKPOINT_LETTER, N);
    s->restart = 0;
    s->aborted0 = aborted;
    do
        r = attempt(s, res);
    while (r == PM_AGAIN);
    return r;
}

}  // namespace

uint64_t plusminus_next_base(uint64_t a)
{
    if (a == 2) return 3;
    // Steps through odd numbers only: an odd a starts at a+2, an even one at a+1. From 8 it tries
    // 9, which fails, and returns 11.
    for (uint64_t v = a + 1 + (a % 2);; v += 2)
        if (trial_prime(v)) return v;
}

// The giant parameter is unnamed and ignored; this entry works from the word b alone and passes a
// null giant, which selects the word routines throughout run.
int plusminustest(const char *sgk, uint64_t b, giant, uint64_t n, int32_t c, uint64_t shift, int *res)
{
    char btext[24];
    snprintf(btext, sizeof btext, "%lu", (unsigned long)b);
    if (b >= (1ULL << 32)) {
        OutputBoth("The word-base N-1 and N+1 proofs need a base below 2^32.\n");
        if (res) *res = 0;
        return 1;
    }
    pmbase B = {b, nullptr, btext, 1};
    return run(sgk, &B, n, c, shift, res);
}

int gplusminustest(const char *sgk, const char *sgb, giant Bg, uint64_t n, int32_t c, uint64_t shift, int *res)
{
    if (!Bg || !sgb) {
        OutputBoth("The N-1 and N+1 proofs need a base.\n");
        if (res) *res = 0;
        return 1;
    }
    mpz_t z;
    mpz_init(z);
    gtompz(Bg, z);
    pmbase B;
    // Borrowed from the caller: run reads it but does not free it.
    B.g = Bg;
    B.text = sgb;
    // A giant that fits 32 bits still gets the word set-up and the reduction of k, while the
    // powering keeps using the giant. The value 1 is left out here and refused in run.
    B.small = mpz_sizeinbase(z, 2) <= 32 && mpz_cmp_ui(z, 1) != 0;
    // For a base above 32 bits this is only its low part, so code that needs the real base has to
    // check small first.
    B.w = mpz_get_ui(z) & 0xFFFFFFFFUL;
    mpz_clear(z);
    return run(sgk, &B, n, c, shift, res);
}
