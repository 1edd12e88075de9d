// Strong Fermat and Vrba-Reix tests of (2^n+1)/3 in the classic loop frame.
//
// The arithmetic runs modulo 2^n+1 on x = X*(-2)^s: doubling s at every
// squaring (s <- 2s - n on a wrap, since 2^n = -1) keeps x^2 = X^2*(-2)^s',
// and the Vrba-Reix step X^2 - 2 becomes an add-in of -/+2*2^s'.  Since N
// divides 2^n+1, the final values are taken modulo N.
#include "primality/wsprp.h"

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gmp.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpform.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

// Room for the longest display text and the words around it.
#define LF_PRINT_LINE 21000


namespace {

// State shared by the main loop and the frame callbacks. x holds X*(-2)^s, and y with sy holds the
// value one squaring before the end for the strong test. A number is meaningless without its
// shift, so the two must be saved, loaded and copied together. The numbers are released after each
// run, while Nz lives until isWSPRP returns.
struct WsState {
    double *x, *y;
    unsigned long s, sy;
    uint64_t n;
    int mode;          // 1 Vrba-Reix, 0 strong
    long a;            // strong base
    mpz_t Nz;          // N
};

// X = x*(-2)^-s mod N for the FFT number x.
void unshift(mpz_t X, double *x, unsigned long s, const mpz_t Nz)
{
    giant g = newgiant(8 * FFTLEN + 16);
    fxgptogiant(x, g);
    gtompz(g, X);
    free(g);
    mpz_t t;
    mpz_init(t);
    mpz_set_ui(t, 2);
    // Divides by 2^s and then fixes the sign for odd s. With N = 11, x = 5 and s = 1: the inverse
    // of 2 is 6, 5*6 = 30 = 8 mod 11, and negating gives 3; indeed 3*(-2) = -6 = 5.
    mpz_powm_ui(t, t, s, Nz);
    mpz_invert(t, t, Nz);  // N is odd, so 2 is invertible
    mpz_mul(X, X, t);
    if (s & 1)
        mpz_neg(X, X);
    mpz_mod(X, X, Nz);
    mpz_clear(t);
}

// The sign is dropped, so callers may pass a negative difference and get the residue of its
// magnitude.
void res64_of(const mpz_t v, char *buf)
{
    mpz_t m;
    mpz_init(m);
    mpz_abs(m, v);
    giant g = newgiant((int)(mpz_sizeinbase(m, 2) / 16 + 4));
    mpztog(m, g);
    formatresidue(g, buf);
    free(g);
    mpz_clear(m);
}

// Both shifts go into the checkpoint, in the order gmreadFromFile takes them back in isWSPRP.
int ws_write(void *ctx, char *name, uint64_t j)
{
    WsState *w = (WsState *)ctx;
    return gmwriteToFile(name, (unsigned long)j, w->s, w->sy, w->x, w->y);
}

// Also closes the FFT set-up, so after this call a new fxgpsetup and new allocations are required
// before any further arithmetic.
void ws_release(void *ctx)
{
    WsState *w = (WsState *)ctx;
    free(w->x);
    free(w->y);
    w->x = w->y = nullptr;
    fxgpdone();
}

void ws_residue(void *ctx, char *buf)
{
    WsState *w = (WsState *)ctx;
    mpz_t X;
    mpz_init(X);
    unshift(X, w->x, w->s, w->Nz);
    // For a prime N the strong test ends at a^2, because 2^n = 3(N-1) + 2; for n = 5, 32 = 3*10 +
    // 2. Subtracting a^2 therefore makes the final residue 0 on success.
    if (w->mode == 0)
        mpz_sub_ui(X, X, (unsigned long)(w->a * w->a));
    res64_of(X, buf);
    mpz_clear(X);
}

// n is an odd prime (trial division by 2 and the odd numbers up to 65535).
int odd_prime_exponent(unsigned long n)
{
    if (n <= 1 || n == 2)
        return 0;
    // The cap on d still leaves the answer exact for every n below 65537^2, since a composite n of
    // that size has a prime factor under 65536.
    for (unsigned long d = 2; d * d <= n && d <= 65535; d += (d == 2 ? 1 : 2))
        if (n % d == 0)
            return 0;
    return 1;
}

// The strong base from FBase; bases that decide nothing (below 2) or whose
// cube does not fit a word fall back to 3 with a message, and a power of 2
// (2^(2n) = 1 mod N) is replaced by the next usable prime.
long strong_base(giant NP, const char *text)
{
    long a = IniGetInt(INI_FILE, "FBase", 3);
    if (a < 2 || a > 2000000) {
        char msg[128];
        snprintf(msg, sizeof msg, "FBase = %ld cannot be used for the SPRP test, using base 3.\n", a);
        OutputBoth(msg);
        a = 3;
    }
    return prp_fermat_base(a, NP, 1.0, 2, +1, text);
}

// What the tests of one call share.
struct WsCall {
    char *text;
    giant NP;                 // N = (2^n+1)/3
    char sname[16], zname[16];  // checkpoints of the strong and the Vrba-Reix test
    long a0;                  // strong base chosen at the start (0: choose at each test)
    mpz_t x0;                 // 3/2 mod N, the Vrba-Reix start
};

// N = (2^n+1)/3.
giant wagstaff_number(unsigned long n)
{
    giant Mg = newgiant((int)(n / 16 + 4));
    itog(1, Mg);
    gshiftleft((int)n, Mg);
    iaddg(1, Mg);
    giant NP = newgiant((int)(n / 16 + 4));
    gtog(Mg, NP);
    fxgpuldivg(3, NP);
    free(Mg);
    return NP;
}

// A checkpoint decides the test that goes on; else the Vrba-Reix setting.
int first_mode(const WsCall *c)
{
    if (fileExists(c->sname))
        return 0;
    if (fileExists(c->zname))
        return 1;
    return vrbareix ? 1 : 0;
}

void ws_frame(loopframe *f, WsState *st, char *text, uint64_t i, const char *name, int *res)
{
    lf_init(f);
    f->text = text;
    f->end = i + 1;
    f->total = i;
    f->errtotal = i;
    f->echk_lo = 50;
    f->echk_hi = (int64_t)i - 50;
    f->dl_lo = 30;
    f->dl_hi = (int64_t)i - 30;
    snprintf(f->chkname, sizeof f->chkname, "%s", name);
    f->write = ws_write;
    f->release = ws_release;
    f->residue = ws_residue;
    f->ctx = st;
    f->x = st->x;
    f->res = res;
}

// x, y, the shifts and j from the checkpoint, with the resume line; 0 when
// there is none this loop could have stored.
int ws_resume(loopframe *f, WsState *st, const char *text, uint64_t i, unsigned long *j)
{
    const uint64_t n = st->n;
    // A counter or shift no run of this loop can store is no state of it.
    if (!(fileExists(f->chkname) && gmreadFromFile(f->chkname, j, &st->s, &st->sy, st->x, st->y) && *j >= 1 &&
          *j <= i + 1 && st->s < n && st->sy < n))
        return 0;
    char fmt[128], line[LF_PRINT_LINE];
    snprintf(fmt, sizeof fmt,
             st->mode ? "Resuming Vrba-Reix test of %%s at bit %%ld [%%.%df%%%%]\n"
                      : "Resuming SPRP test of %%s at bit %%ld [%%.%df%%%%]\n",
             PRECISION);
    snprintf(line, sizeof line, fmt, text, (long)*j, trunc_percent((double)*j * 100.0 / (double)i));
    ladder_start_line(line);
    return 1;
}

// The start line, and x = y = the start value times 2^s for a random shift
// s (3/2 for Vrba-Reix, the base for the strong test).
void ws_fresh_start(WsState *st, const WsCall *c)
{
    const uint64_t n = st->n;
    fxgpclear_timers();
    char line[LF_PRINT_LINE];
    if (showdigits)
        snprintf(line, sizeof line,
                 st->mode ? "Starting Vrba-Reix test of %s (%d decimal digits)\n"
                          : "Starting SPRP test of %s (%d decimal digits)\n",
                 c->text, nbdg);
    else
        snprintf(line, sizeof line, st->mode ? "Starting Vrba-Reix test of %s\n" : "Starting SPRP test of %s\n",
                 c->text);
    ladder_start_line(line);
    srand((unsigned)time(nullptr));
    uint32_t r32 = (uint32_t)rand() * 65536u + (uint32_t)rand();
    uint64_t r = (uint64_t)(int64_t)(int32_t)r32;
    st->sy = 0;
    mpz_t t;
    mpz_init(t);
    if (st->mode == 1) {
        st->s = (unsigned long)(r % n);
        mpz_mul_2exp(t, c->x0, st->s);
    } else {
        unsigned long abits = (unsigned long)ulbitlen((unsigned long)st->a);
        st->s = (unsigned long)(r % (n - abits));
        mpz_set_ui(t, (unsigned long)st->a);
        mpz_mul_2exp(t, t, st->s);
    }
    mpz_mod(t, t, st->Nz);  // the FFT form holds residues below the set-up N
    giant g = newgiant((int)(mpz_sizeinbase(t, 2) / 16 + 4));
    mpztog(t, g);
    gianttofxgp(g, st->x);
    free(g);
    mpz_clear(t);
    fxgpcopy(st->x, st->y);
}

// The i squarings; the shift doubles at each, and the Vrba-Reix -2 enters
// as an add-in at it.  The strong test keeps x of the last-but-one
// iteration in y.  LF_CONTINUE when done, else what the frame returned.
int ws_loop(loopframe *f, WsState *st, unsigned long *j, uint64_t i)
{
    const uint64_t n = st->n;
    while (*j <= i) {
        lf_iteration_begin(f, *j);
        int wrapped = 0;
        st->s *= 2;
        if (st->s >= n) {
            st->s -= n;
            wrapped = 1;
        }
        if (st->mode == 1) {
            // -2*2^s without a wrap, +2*2^s after one; 2*2^(n-1) = -1.
            int64_t v = wrapped ? 1 : -1;
            if (st->s + 1 < n)
                fxgpsetaddinatpowerofb(v, st->s + 1);
            else
                fxgpsetaddinatpowerofb(-v, 0);
        } else {
            fxgpsetaddin(0);
        }
        if (lf_square(f, *j, 6, st->x))
            return lf_roundoff_error(f, *j, 6);
        if (st->mode == 0 && *j == i - 1) {
            fxgpcopy(st->x, st->y);
            st->sy = st->s;
        }
        uint64_t jj = *j;
        int rc = lf_iteration_end(f, &jj);
        *j = (unsigned long)jj;
        if (rc != LF_CONTINUE)
            return rc;
    }
    return LF_CONTINUE;
}

// One test in the given mode: set-up, resume or start, the loop.
// LF_CONTINUE when the loop is done; 1 after a refused set-up; else what
// the frame returned (-1: set up again and resume).
int ws_test(WsState *st, const WsCall *c, int mode, int *res)
{
    const uint64_t n = st->n;
    uint64_t i;
    st->mode = mode;
    if (mode == 1) {
        i = n - 1;
    } else {
        st->a = c->a0 ? c->a0 : strong_base(c->NP, c->text);
        fxgpsetmaxmulbyconst((unsigned long)st->a);
        i = n;
    }
    *res = 1;
    fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
    if (fxgpsetup(1.0, 2, n, +1, c->NP) != 0) {
        setupok(c->NP, c->text, res);
        return 1;
    }
    st->x = fxgpalloc();
    st->y = fxgpalloc();

    loopframe f;
    ws_frame(&f, st, c->text, i, mode ? c->zname : c->sname, res);
    unsigned long j = 1;
    if (!ws_resume(&f, st, c->text, i, &j)) {
        j = 1;
        ws_fresh_start(st, c);
    }
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    ladder_description("");
    MULBYCONST = 0;
    lf_start(&f);
    return ws_loop(&f, st, &j, i);
}

// Vrba-Reix: X = 3/2 (mod N) for a prime.
int vrba_reix_verdict(const mpz_t X, const WsCall *c, const mpz_t Nz, char *line, size_t size)
{
    mpz_t t;
    mpz_init(t);
    mpz_sub(t, X, c->x0);
    mpz_mod(t, t, Nz);
    int prime = mpz_sgn(t) == 0;
    if (prime) {
        snprintf(line, size, "%s is Vrba-Reix PRP! (%d decimal digits)", c->text, nbdg);
    } else {
        mpz_sub(t, X, c->x0);
        char r64[17];
        res64_of(t, r64);
        snprintf(res64, sizeof res64, "%s", r64);
        snprintf(line, size,
                 vrbareix ? "%s is not prime.  Vrba-Reix RES64: %s"
                          : "%s is not prime, although Strong Fermat PSP!!  Vrba-Reix RES64: %s",
                 c->text, r64);
    }
    mpz_clear(t);
    return prime;
}

// Strong test of base a^3: (a^3)^(N-1) = 1, and the value one squaring
// before is -1 or 1.
int strong_verdict(const mpz_t X, const WsState *st, const WsCall *c, char *line, size_t size)
{
    const char *text = c->text;
    unsigned long a = (unsigned long)st->a;
    unsigned long a3 = a * a * a;
    int prime = 0;
    mpz_t t;
    mpz_init(t);
    mpz_set_ui(t, a * a);
    mpz_invert(t, t, st->Nz);
    mpz_mul(t, t, X);
    mpz_mod(t, t, st->Nz);  // (a^3)^(N-1) mod N
    if (mpz_cmp_ui(t, 1) == 0) {
        mpz_t Y, twoa;
        mpz_init(Y);
        unshift(Y, st->y, st->sy, st->Nz);
        mpz_add_ui(Y, Y, a);
        mpz_init_set_ui(twoa, 2 * a);
        if (mpz_cmp(Y, st->Nz) == 0 || mpz_cmp(Y, twoa) == 0) {
            prime = 1;
            snprintf(line, size, "%s is Base %lu - Strong Fermat PRP! (%d decimal digits)", text, a3, nbdg);
        } else {
            snprintf(line, size,
                     vrbareix ? "%s is not prime, although Vrba-Reix and Base %lu - Fermat PSP!!"
                              : "%s is not prime, although Base %lu - Fermat PSP!!",
                     text, a3);
        }
        mpz_clears(Y, twoa, NULL);
    } else {
        char old64[17], r64[17];
        res64_of(t, old64);
        mpz_mul_ui(t, t, a3);
        mpz_mod(t, t, st->Nz);
        mpz_sub_ui(t, t, a3);
        res64_of(t, r64);
        snprintf(res64, sizeof res64, "%s", r64);
        int old = IniGetInt(INI_FILE, "OldRes64", 0) != 0;
        if (vrbareix)
            snprintf(line, size,
                     old ? "%s is not prime, although Vrba-Reix PSP!!  RES64: %s.  OLD64: %s"
                         : "%s is not prime, although Vrba-Reix PSP!!  RES64: %s",
                     text, r64, old64);
        else
            snprintf(line, size, old ? "%s is not prime.  RES64: %s.  OLD64: %s" : "%s is not prime.  RES64: %s",
                     text, r64, old64);
    }
    mpz_clear(t);
    return prime;
}

// The verdict of the finished test and its time line; 1 for a probable prime.
int ws_verdict(WsState *st, const WsCall *c, int *res)
{
    clearline(100);
    mpz_t X;
    mpz_init(X);
    unshift(X, st->x, st->s, st->Nz);
    static char line[LF_PRINT_LINE];
    int prime = st->mode == 1 ? vrba_reix_verdict(X, c, st->Nz, line, sizeof line)
                              : strong_verdict(X, st, c, line, sizeof line);
    mpz_clear(X);
    if (!prime)
        *res = 0;
    if (prime)
        OutputStr("\033[7m");
    OutputBoth(line);
    if (prime)
        OutputStr("\033[0m");
    char tl[64];
    fxgpend_timer(1);
    snprintf(tl, sizeof tl, "  Time : ");
    OutputBoth(tl);
    fxgpwrite_timer(tl, 1, 1);
    OutputBoth(tl);
    return prime;
}

}  // namespace

int isWSPRP(char *text, unsigned long n, int *res)
{
    char buf[1024];
    if (!odd_prime_exponent(n)) {
        snprintf(buf, sizeof buf, "(2^%lu+1)/3 SPRP test not done because %lu is not an odd prime.\n", n, n);
        OutputBoth(buf);
        *res = 0;
        return 1;
    }
    Nlen = (uint64_t)n + 1;
    WsCall c;
    c.text = text;
    c.NP = wagstaff_number(n);
    nbdg = gnbdg(c.NP, 10);
    if (nbdg <= 399) {
        setupok(c.NP, text, res);
        free(c.NP);
        return 1;
    }

    WsState st;
    memset(&st, 0, sizeof st);
    st.n = n;
    mpz_init(st.Nz);
    gtompz(c.NP, st.Nz);
    tempFileName(c.sname, sizeof c.sname, 's', c.NP);
    tempFileName(c.zname, sizeof c.zname, 'z', c.NP);
    int mode = first_mode(&c);
    mpz_init(c.x0);
    mpz_add_ui(c.x0, st.Nz, 3);
    mpz_fdiv_q_2exp(c.x0, c.x0, 1);  // (N+3)/2 = 3/2 mod N

    int result = 1;
    int tests_done = 0;
    c.a0 = mode == 1 ? 0 : strong_base(c.NP, text);
    for (;;) {
        int rc = ws_test(&st, &c, mode, res);
        if (rc == -1)
            continue;  // set up again, resume from the checkpoint (mode kept)
        if (rc != LF_CONTINUE) {
            result = rc;  // refused set-up, stopped, or aborted (the frame released the numbers)
            break;
        }
        int prime = ws_verdict(&st, &c, res);
        ws_release(&st);
        lasterr_point = 0;
        unlink(mode ? c.zname : c.sname);
        tests_done++;
        // With DualTest a probable prime gets the other test too.
        if (dualtest && prime && tests_done == 1 && ((mode == 1 && vrbareix) || (mode == 0 && !vrbareix))) {
            mode = 1 - mode;
            continue;
        }
        result = 1;
        break;
    }
    mpz_clears(c.x0, st.Nz, NULL);
    free(c.NP);
    return result;
}
