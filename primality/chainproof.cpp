// Pocklington and Morrison proofs of Cunningham-chain members in the
// classic loop frame.
#include "primality/chainproof.h"

#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

// Proves the global N prime by one modular ladder over the bits of N-1 or N+1, with the transform
// already set up by the caller. commonCC1P raises a base to the power N-1 and expects 1;
// commonCC2P walks a Lucas V sequence up to N+1 and expects U_(N+1) = 0. Both first look for a
// common factor that would spoil the proof, then give their numbers to a loopframe, which handles
// checkpoints, error checks and release through the callbacks cc_write and cc_release. res is
// preset to 1 before the ladder and cleared when the final residue is wrong.
int OLDFFTLEN = 0;

namespace {

// Owns the numbers of one proof. The first kind allocates only x and e; the other pointers stay
// null, which free accepts, so one release routine serves both kinds.
struct CCState {
    double *x = nullptr, *y = nullptr;     // residue (first kind); V_j, V_j+1 (second kind)
    double *dinv = nullptr, *pc = nullptr, *two = nullptr;
    giant e = nullptr;                     // exponent N-1 or N+1
};

int cc_write(void *ctx, char *name, uint64_t j)
{
    CCState *s = (CCState *)ctx;
    return writeToFile(name, (unsigned long)j, s->x, s->y);
}

// Runs either from the loop frame on an early exit or directly after the verdict. Clearing the
// pointers makes a second call harmless.
void cc_release(void *ctx)
{
    CCState *s = (CCState *)ctx;
    free(s->x);
    free(s->y);
    free(s->dinv);
    free(s->pc);
    free(s->two);
    free(s->e);
    s->x = s->y = s->dinv = s->pc = s->two = nullptr;
    s->e = nullptr;
}

// The verdict and the time line through OutputBoth, in inverse video on the
// screen when positive.
void cc_output(const char *verdict, int positive)
{
    clearline(100);
    if (positive)
        OutputStr("\033[7m");
    OutputBoth(verdict);
    if (positive)
        OutputStr("\033[0m");
    ladder_time_line(0);
}

// N mod d and the gcd of d with it: d itself when d divides N.
uint64_t small_factor(uint64_t d)
{
    mpz_t Nz;
    mpz_init(Nz);
    gtompz(N, Nz);
    uint64_t r = mpz_fdiv_ui(Nz, d);
    mpz_clear(Nz);
    // With N = 35 and a = 4 the caller passes d = 15; 35 mod 15 = 5 and gcd(15, 5) = 5, a factor
    // of N. A result of 1 lets the proof go on.
    return r == 0 ? d : ladder_gcd(d, r);
}

void small_factor_message(const char *text, uint64_t g)
{
    char *m = ladder_fmt("%s has a small factor : %lu!!\n", text, (unsigned long)g);
    OutputBoth(m);
    free(m);
}

// Resume line: the precision goes into the template, the text is a value.
void resume_line(const char *head, const char *text, uint64_t j, uint64_t total)
{
    char fmt[160];
    // Doubled percent signs survive this first formatting: PRECISION = 2 yields "%s at bit %ld
    // [%.2f%%]" behind head. head becomes part of the template, so it must not contain a percent
    // sign itself.
    snprintf(fmt, sizeof fmt, "%s%%s at bit %%ld [%%.%df%%%%]\n", head, PRECISION);
    char *l = ladder_fmt(fmt, text, (long)j, trunc_percent((double)j * 100.0 / (double)total));
    ladder_start_line(l);
    free(l);
}

void start_line(const char *head, const char *text)
{
    char *l = showdigits ? ladder_fmt("%s%s (%d decimal digits)\n", head, text, nbdg)
                         : ladder_fmt("%s%s\n", head, text);
    ladder_start_line(l);
    free(l);
}


// A parameter the test cannot use: the message names it (fmt takes the text
// and the value).
int refuse_parameter(const char *fmt, const char *text, uint64_t v)
{
    char *m = ladder_fmt(fmt, text, (unsigned long)v);
    OutputBoth(m);
    free(m);
    return 1;
}

// Says so and returns 1 when d shares a factor with N.
int found_small_factor(const char *text, uint64_t d)
{
    uint64_t g = small_factor(d);
    if (g == 1)
        return 0;
    small_factor_message(text, g);
    return 1;
}

// Set-up only: the FFT description once per FFT length, no test.
int report_setup(int *res, const char *text)
{
    if (FFTLEN != OLDFFTLEN) {
        char desc[256];
        fxgpfft_description(desc);
        char *l = ladder_fmt("%s : %s\n", text, desc);
        OutputBoth(l);
        free(l);
        OLDFFTLEN = FFTLEN;
    }
    *res = 0;
    if (THREAD_STOP) {
        THREAD_STOP = 0;
        return 0;
    }
    return 1;
}

// The exponent N + delta of the test.
void cc_exponent(CCState *s, int delta)
{
    s->e = newgiant(N->sign + 4);
    gtog(N, s->e);
    iaddg(delta, s->e);
}

// What the frame of both tests shares: the numbers in s, the checkpoint in
// the temporary file of the given letter. The caller sets the loop bounds.
void cc_frame(loopframe *f, CCState *s, const char *text, int *res, char letter)
{
    lf_init(f);
    f->text = text;
    f->interim_fmt = "%s interim residue %s at bit %ld\n";
    tempFileName(f->chkname, sizeof f->chkname, letter, N);
    f->write = cc_write;
    f->release = cc_release;
    f->ctx = s;
    f->x = s->x;
    f->res = res;
}

// Reads the checkpoint back, or says the test starts at bit 1. Returns 1
// when resumed; the caller then gives the starting values otherwise.
int cc_resume(loopframe *f, CCState *s, const char *resuming, const char *starting, uint64_t total,
              unsigned long *j)
{
    // A counter outside 1..end is no state of this loop: start again.
    if (fileExists(f->chkname) && readFromFile(f->chkname, j, s->x, s->y) && *j >= 1 && *j <= f->end) {
        resume_line(resuming, f->text, *j, total);
        return 1;
    }
    fxgpclear_timers();
    start_line(starting, f->text);
    *j = 1;
    return 0;
}

// The timers started and the set-up line with the test's parameter.
void cc_describe(const char *fmt, uint64_t v)
{
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    char tail[64];
    snprintf(tail, sizeof tail, fmt, (unsigned long)v);
    ladder_description(tail);
}

// The verdict out, the numbers and the checkpoint gone, the error point
// forgotten.
int cc_finish(loopframe *f, CCState *s, char *verdict, int positive)
{
    cc_output(verdict, positive);
    free(verdict);
    cc_release(s);
    unlink(f->chkname);
    lasterr_point = 0;
    return 1;
}

// x = a^(N-1) mod N by left-to-right squarings, from bit j on.
int pocklington_loop(loopframe *f, CCState *s, unsigned long *j)
{
    int rc = LF_CONTINUE;
    while (*j < Nlen) {
        lf_iteration_begin(f, *j);
        MULBYCONST = bitval(s->e, (int)(Nlen - *j - 1));
        if (lf_square(f, *j, 6, s->x)) {
            MULBYCONST = 0;
            rc = lf_roundoff_error(f, *j, 6);
            break;
        }
        uint64_t jj = *j;
        rc = lf_iteration_end(f, &jj);
        *j = (unsigned long)jj;
        if (rc != LF_CONTINUE)
            break;
    }
    MULBYCONST = 0;
    return rc;
}

// Prime when a^(N-1) = 1; else RES64 of a^N - a, and of a^(N-1) as OLD64.
char *pocklington_verdict(CCState *s, uint64_t a, int *res, const char *text)
{
    giant xg = newgiant(8 * FFTLEN + 16);
    fxgptogiant(s->x, xg);
    char *verdict;
    if (isone(xg)) {
        verdict = ladder_fmt("%s is prime! (%d decimal digits", text, nbdg);
    } else {
        *res = 0;
        mpz_t xz, Nz;
        mpz_inits(xz, Nz, NULL);
        gtompz(xg, xz);
        gtompz(N, Nz);
        char old64[17];
        ladder_res64(xz, old64);
        mpz_mul_ui(xz, xz, (unsigned long)a);
        mpz_mod(xz, xz, Nz);
        mpz_sub_ui(xz, xz, (unsigned long)a);
        mpz_abs(xz, xz);
        ladder_res64(xz, res64);
        mpz_clears(xz, Nz, NULL);
        if (IniGetInt(INI_FILE, "OldRes64", 0) != 0)
            verdict = ladder_fmt("%s is not prime.  RES64: %s.  OLD64: %s", text, res64, old64);
        else
            verdict = ladder_fmt("%s is not prime.  RES64: %s", text, res64);
    }
    free(xg);
    return verdict;
}

// The inverse of D = P^2 - 4 (exact, P < 2^31) modulo N, or nullptr after
// the message when D shares a factor with N.
giant morrison_dinv(uint64_t P, const char *text)
{
    int64_t D = (int64_t)P * (int64_t)P - 4;
    giant Dg = newgiant(N->sign + 4);
    mpz_t Nz, Dz;
    mpz_inits(Nz, Dz, NULL);
    gtompz(N, Nz);
    mpz_set_si(Dz, (long)D);
    mpz_mod(Dz, Dz, Nz);
    mpztog(Dz, Dg);
    mpz_clears(Nz, Dz, NULL);
    if (fxgpinvg(N, Dg))
        return Dg;
    // Dg holds gcd(D, N), a proper factor of N since 0 < |D| < N.
    mpz_t t;
    mpz_init(t);
    gtompz(Dg, t);
    small_factor_message(text, (uint64_t)mpz_get_ui(t));
    mpz_clear(t);
    free(Dg);
    return nullptr;
}

// The Lucas ladder V_j, V_j+1 of P over the bits of N+1, from bit j on.
int morrison_loop(loopframe *f, CCState *s, uint64_t P, uint64_t L, unsigned long *j)
{
    E_CHK = 1;
    MULBYCONST = 0;
    const int exact = ladder_addin_exact();
    lf_start(f);

    int rc = LF_CONTINUE;
    while (*j <= L) {
        lf_iteration_begin(f, *j);
        MULBYCONST = 0;
        int b = bitval(s->e, (int)(L - *j));
        double *prod = b ? s->x : s->y;   // V_2j+1 = V_j*V_j+1 - P
        double *sq = b ? s->y : s->x;     // V^2 - 2
        int cm = b ? 1 : 3, cs = b ? 2 : 4;
        fxgpsetaddin(exact ? -(int64_t)P : 0);
        if (lf_mul(f, *j, cm, cs, sq, prod)) {
            fxgpsetaddin(0);
            rc = lf_roundoff_error(f, *j, cm);
            break;
        }
        if (!exact)
            fxgpsub(s->pc, prod);
        rc = ladder_square_minus_two(f, j, cs, sq, s->two, exact);
        if (rc != LF_CONTINUE)
            break;
    }
    return rc;
}

// U_(N+1) = (2*V_(N+2) - P*V_(N+1)) / D into s->y.
int morrison_lucas_u(loopframe *f, CCState *s, uint64_t P, uint64_t L)
{
    fxgpsetaddin(0);
    E_CHK = 1;
    MULBYCONST = 1;
    const uint64_t mults[2] = {2, P};
    double *targets[2] = {s->y, s->x};
    for (int i = 0; i < 2; i++) {
        fxgpsetmulbyconst((int64_t)mults[i]);
        if (cufftonly)
            fxgpmul(s->dinv, targets[i]);
        else
            cuda_fxgpmul(s->dinv, targets[i], 3);
        it = 0;
        if (lf_check(f, L, 4, 1)) {
            MULBYCONST = 0;
            return lf_roundoff_error(f, L, 4);
        }
    }
    MULBYCONST = 0;
    fxgpsub(s->x, s->y);
    E_CHK = 1;
    return LF_CONTINUE;
}

// Prime when U_(N+1) = 0; else the Lucas RES64 of U_(N+1).
char *morrison_verdict(CCState *s, int *res, const char *text)
{
    giant ug = newgiant(8 * FFTLEN + 16);
    fxgptogiant(s->y, ug);
    char *verdict;
    if (isZero(ug)) {
        verdict = ladder_fmt("%s is prime! (%d decimal digits)", text, nbdg);
    } else {
        *res = 0;
        formatresidue(ug, res64);
        verdict = ladder_fmt("%s is not prime. Lucas RES64: %s", text, res64);
    }
    free(ug);
    return verdict;
}

}  // namespace

int commonCC1P(uint64_t a, int *res, const char *text)
{
    *res = 0;
    if (a < 2 || a > (uint64_t)INT_MAX || (double)a > MAXMULCONST)
        return refuse_parameter("%s : base %lu cannot be used for the Pocklington test.\n", text, a);
    if (found_small_factor(text, a * a - 1))
        return 1;
    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    *res = 1;
    if (setuponly)
        return report_setup(res, text);

    CCState st;
    cc_exponent(&st, -1);
    st.x = fxgpalloc();
    loopframe f;
    cc_frame(&f, &st, text, res, 'z');
    lf_exponent_loop(&f, Nlen);

    unsigned long j = 1;
    if (!cc_resume(&f, &st, "Resuming Pocklington prime test of ", "Starting Pocklington prime test of ", Nlen, &j))
        itofxgp((int)a, st.x);
    cc_describe(", a = %lu", a);
    fxgpsetmulbyconst((int64_t)a);
    fxgpsetaddin(0);
    lf_start(&f);
    int rc = pocklington_loop(&f, &st, &j);
    if (rc != LF_CONTINUE)
        return rc;  // the frame released the numbers

    clearline(100);
    char *verdict = pocklington_verdict(&st, a, res, text);
    return cc_finish(&f, &st, verdict, *res);
}

int commonCC2P(uint64_t P, int *res, const char *text)
{
    *res = 0;
    if (P == 0 || P == 2 || P > (uint64_t)INT_MAX || (double)P > MAXMULCONST || MAXMULCONST < 2.0)
        return refuse_parameter("%s : P = %lu cannot be used for the Morrison test.\n", text, P);
    if (found_small_factor(text, P))
        return 1;
    giant Dg = morrison_dinv(P, text);
    if (!Dg)
        return 1;

    CCState st;
    cc_exponent(&st, 1);
    const uint64_t L = (uint64_t)bitlen(st.e);
    nbdg = gnbdg(N, 10);
    *res = 1;
    st.x = fxgpalloc();   // m = V_j
    st.y = fxgpalloc();   // o = V_j+1
    st.dinv = fxgpalloc();
    st.pc = fxgpalloc();
    st.two = fxgpalloc();
    loopframe f;
    cc_frame(&f, &st, text, res, 'L');
    f.end = L + 1;
    f.total = L;
    f.errtotal = L;
    f.echk_lo = 50;
    f.echk_hi = (int64_t)L - 50;
    f.save_after_errpoint = 1;

    unsigned long j = 1;
    if (!cc_resume(&f, &st, "Resuming Morrison prime test of ", "Starting Morrison prime test of ", L, &j)) {
        itofxgp(2, st.x);
        itofxgp((int)P, st.y);
    }
    gianttofxgp(Dg, st.dinv);
    free(Dg);
    itofxgp((int)P, st.pc);
    itofxgp(2, st.two);
    cc_describe(", P = %lu", P);
    int rc = morrison_loop(&f, &st, P, L, &j);
    if (rc != LF_CONTINUE)
        return rc;

    clearline(100);
    rc = morrison_lucas_u(&f, &st, P, L);
    if (rc != LF_CONTINUE)
        return rc;
    char *verdict = morrison_verdict(&st, res, text);
    return cc_finish(&f, &st, verdict, *res);
}
