// Lucas and Frobenius probable-prime loop in the classic loop frame.
#include "primality/frobenius.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// Verdict and transition texts by [LucasPRPtest != 0][bpsw].
const char *const lucas_fails[2][2] = {
    {"%s is Fermat PSP, but composite!! (P = %ld, Q = %ld), Lucas RES64: %s",
     "%s is Fermat PSP, but composite!! (P = %ld, Q = %ld), BPSW RES64: %s"},
    {"%s is not prime(P = %ld, Q = %ld), Lucas RES64: %s",
     "%s is not prime(P = %ld, Q = %ld), BPSW RES64: %s"}};
const char *const lucas_passes[2][2] = {
    {"%s is Fermat and Lucas PRP, Starting Frobenius test sequence\n",
     "%s is Fermat and BPSW PRP, Starting Frobenius test sequence\n"},
    {"%s is Lucas PRP, Starting Frobenius test sequence\n",
     "%s is BPSW PRP, Starting Frobenius test sequence\n"}};
const char *const frobenius_fails[2][2] = {
    {"%s is Fermat and Lucas PSP (P = %ld, Q = %ld), but composite!!. Frobenius RES64: %s",
     "%s is Fermat and BPSW PSP (P = %ld, Q = %ld), but composite!!. Frobenius RES64: %s"},
    {"%s is Lucas PSP (P = %ld, Q = %ld), but composite!!. Frobenius RES64: %s",
     "%s is BPSW PSP (P = %ld, Q = %ld), but composite!!. Frobenius RES64: %s"}};
// D is printed from its exact value, which may not fit a long.
const char *const frobenius_passes[2][2] = {
    {"%s is Fermat, Lucas and Frobenius PRP! (P = %ld, Q = %ld, D = %s)",
     "%s is Fermat, BPSW and Frobenius PRP! (P = %ld, Q = %ld, D = %s)"},
    {"%s is Lucas and Frobenius PRP! (P = %ld, Q = %ld, D = %s)",
     "%s is BPSW and Frobenius PRP! (P = %ld, Q = %ld, D = %s)"}};

// Numbers of one call, shared by both stages and reached by the frame callbacks through f.ctx.
// During the Lucas stage (u, v) is (V_k, V_k+1); from the transition on, u stays fixed at V_m
// while v carries the power of Q. The null defaults let fr_free run before everything is
// allocated.
struct FrobState {
    double *u = nullptr, *v = nullptr;  // ladder pair, then V_m and the power of Q
    double *A = nullptr, *two = nullptr, *q = nullptr;
    giant Ag = nullptr;                 // A as a giant, for the Lucas check
    giant U = nullptr;                  // exponent of the current stage
    int stage = 0;                      // 0 Lucas, 1 Frobenius
    int lpending = 0;                   // the 'L' file is still there in the Frobenius stage
    char lname[16] = "", fname[16] = "";
};

// Saves the counter with both numbers, since neither stage can resume from one of them. The name
// is compared because a write under fname is what replaces the Lucas file as resume point; a write
// under another name must leave that file on disk.
int fr_write(void *ctx, char *name, uint64_t j)
{
    FrobState *s = (FrobState *)ctx;
    int ok = writeToFile(name, (unsigned long)j, s->u, s->v);
    // Once the Frobenius stage is safely on disk the Lucas file has served.
    if (ok && s->stage == 1 && s->lpending && strcmp(name, s->fname) == 0) {
        unlink(s->lname);
        s->lpending = 0;
    }
    return ok;
}

void fr_free(FrobState *s)
{
    free(s->u);
    free(s->v);
    free(s->A);
    free(s->two);
    free(s->q);
    free(s->Ag);
    free(s->U);
    s->u = s->v = s->A = s->two = s->q = nullptr;
    s->Ag = s->U = nullptr;
}

// Stop, restart or abort: the numbers go, and Nlen is that of N again.
void fr_release(void *ctx)
{
    fr_free((FrobState *)ctx);
    Nlen = (uint64_t)bitlen(N);
}

void fr_on_abort(void *ctx)
{
    // A Lucas file left behind would be taken up as a resume point by a later call for the same N
    // that finds no Frobenius file.
    FrobState *s = (FrobState *)ctx;
    if (s->lpending)
        unlink(s->lname);
    s->lpending = 0;
}

// U = (N + c) / 2.
giant half_of(int c)
{
    // N must be odd, so that N + c with c = 1 or -1 is even and the shift loses nothing: N = 23
    // gives 12 for the Lucas stage and 11 for the Frobenius stage. The caller owns the result.
    giant U = newgiant(N->sign + 4);
    gtog(N, U);
    iaddg(c, U);
    gshiftright(1, U);
    return U;
}

// Bit length of (N + c) / 2: the last counter the stage's loop stores.
uint64_t half_bits(int c)
{
    giant U = half_of(c);
    uint64_t b = (uint64_t)bitlen(U);
    free(U);
    return b;
}

// Reads a stage's checkpoint into j, u and v.  Counters start at 1 and end
// at last: a file with another counter is no state of the loop and goes
// like a damaged one.
int read_stage(char *name, unsigned long *j, FrobState *s, uint64_t last)
{
    if (!fileExists(name) || !readFromFile(name, j, s->u, s->v))
        return 0;
    if (*j >= 1 && *j <= last)
        return 1;
    unlink(name);
    return 0;
}

void int128_text(__int128 v, char *buf, size_t size)
{
    char tmp[48];
    int neg = v < 0;
    // Negating v + 1 instead of v avoids overflow at the smallest value: v = -15 gives 14, then
    // 15.
    unsigned __int128 m = neg ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
    int i = 0;
    do {
        tmp[i++] = (char)('0' + (int)(m % 10));
        m /= 10;
    } while (m);
    size_t o = 0;
    if (neg && o + 1 < size)
        buf[o++] = '-';
    while (i > 0 && o + 1 < size)
        buf[o++] = tmp[--i];
    buf[o] = 0;
}

// Fills in what both stages share and takes the loop bounds from Nlen, so Nlen must already be the
// length of the stage's exponent. It begins with lf_init and sets end itself, so fields that
// differ between the stages have to be set after this call.
void frame_common(loopframe *f, FrobState *s, const char *shown, const char *abortfmt, int *res)
{
    lf_init(f);
    f->text = shown;
    f->interim_fmt = "%s interim residue %s at bit %ld\n";
    if (abortfmt) {
        f->abort_fmt = abortfmt;
        f->abort_fixed = 0;
    }
    f->end = Nlen;
    f->total = Nlen;
    f->errtotal = Nlen;
    f->echk_lo = 50;
    f->echk_hi = (int64_t)Nlen - 50;
    f->save_after_errpoint = 1;
    f->write = fr_write;
    f->release = fr_release;
    f->on_abort = fr_on_abort;
    f->ctx = s;
    f->res = res;
}

// What one call keeps from its start to its verdict.
struct FrobCall {
    int64_t P, Q;
    const char *text, *shown;  // the caller's text, and the one the messages show
    int mode, bp;              // row ([LucasPRPtest != 0]) and column ([bpsw]) of the texts
    uint64_t nbits;            // bit length of N, Nlen again after the verdict
    char *abortfmt;            // abort line naming text; null: the frame's own
    int exact;                 // the 2 of V^2 - 2 enters as an add-in
    int *res;
};

// Q' = Q mod N and A = P^2/Q' - 2 mod N, and the numbers of the loop.  0
// after the message when Q cannot be used or shares a factor with N.
int frob_setup(FrobState *st, const FrobCall *c)
{
    mpz_t Nz, Qz, Az;
    mpz_inits(Nz, Qz, Az, NULL);
    gtompz(N, Nz);
    mpz_set_si(Qz, (long)c->Q);
    mpz_mod(Qz, Qz, Nz);
    double qmag = std::fabs((double)c->Q);
    if (mpz_sgn(Qz) == 0 || qmag > MAXMULCONST) {
        char *m = ladder_fmt("%s : Q = %" PRId64 " cannot be used for a Frobenius test.\n", c->shown, c->Q);
        OutputBoth(m);
        free(m);
        mpz_clears(Nz, Qz, Az, NULL);
        return 0;
    }
    giant Qg = newgiant((int)(mpz_sizeinbase(Qz, 2) / 16 + 4));
    mpztog(Qz, Qg);
    giant inv = newgiant(N->sign + 4);
    gtog(Qg, inv);
    if (!fxgpinvg(N, inv)) {
        // inv holds gcd(Q, N), a proper factor of N since 0 < Q' < N.
        gtompz(inv, Az);
        char *m = ladder_fmt("%s has a small factor : %lu!!\n", c->shown, mpz_get_ui(Az));
        OutputBoth(m);
        free(m);
        free(Qg);
        free(inv);
        mpz_clears(Nz, Qz, Az, NULL);
        return 0;
    }
    gtompz(inv, Az);
    mpz_mul_si(Az, Az, (long)c->P);
    mpz_mul_si(Az, Az, (long)c->P);
    mpz_sub_ui(Az, Az, 2);
    mpz_mod(Az, Az, Nz);
    st->Ag = newgiant(N->sign + 4);
    mpztog(Az, st->Ag);
    free(inv);
    mpz_clears(Nz, Qz, Az, NULL);

    st->u = fxgpalloc();
    st->v = fxgpalloc();
    st->A = fxgpalloc();
    st->two = fxgpalloc();
    st->q = fxgpalloc();
    gianttofxgp(st->Ag, st->A);
    itofxgp(2, st->two);
    gianttofxgp(Qg, st->q);
    free(Qg);
    return 1;
}

// The abort line names the caller's text even when messages show string_rep.
char *abort_format(const char *shown, const char *text)
{
    if (shown == text)
        return nullptr;
    char *t = ladder_escape(text);
    char *fmt = ladder_fmt("Fatal Error, Check Number = %%d, test of %s aborted\n", t);
    free(t);
    return fmt;
}

// The Frobenius stage from its file: 1 when taken, with its resume line in
// *pending for the start of the stage.
int resume_frobenius(FrobState *st, unsigned long *j, uint64_t nbits, char **pending)
{
    if (!read_stage(st->fname, j, st, half_bits(-1)))
        return 0;
    char fmt[128];
    snprintf(fmt, sizeof fmt, "Resuming Frobenius sequence at bit %%ld [%%.%df%%%%]\n", PRECISION);
    *pending = ladder_fmt(fmt, (long)*j, trunc_percent((double)*j * 100.0 / (double)nbits));
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    restarting = 1;
    st->stage = 1;
    // A Lucas file left by a failed transition write is now stale.
    if (fileExists(st->lname)) st->lpending = 1;
    return 1;
}

// Lucas stage set-up: U = (N+1)/2, the ladder from its file or from
// (V_0, V_1) = (2, A), the start lines and the frame.
void start_lucas(loopframe *f, FrobState *st, const FrobCall *c, unsigned long *j)
{
    st->stage = 0;
    st->U = half_of(1);
    Nlen = (uint64_t)bitlen(st->U);
    if (read_stage(st->lname, j, st, Nlen + 1)) {
        char fmt[128];
        snprintf(fmt, sizeof fmt, "Resuming Lucas sequence at bit %%ld [%%.%df%%%%]\n", PRECISION);
        char *l = ladder_fmt(fmt, (long)*j, trunc_percent((double)*j * 100.0 / (double)Nlen));
        ladder_start_line(l);
        free(l);
    } else {
        char *l = showdigits ? ladder_fmt("Starting Lucas sequence (%d decimal digits)\n", nbdg)
                             : ladder_fmt("Starting Lucas sequence\n");
        ladder_start_line(l);
        free(l);
        *j = 1;
        itofxgp(2, st->u);
        fxgpcopy(st->A, st->v);
    }
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    {
        char tail[96];
        snprintf(tail, sizeof tail, ", P = %" PRId64 ", Q = %" PRId64, c->P, c->Q);
        ladder_description(tail);
    }
    it = 0;

    frame_common(f, st, c->shown, c->abortfmt, c->res);
    f->end = Nlen + 1;
    f->care_lo = 26;
    f->care_hi = (int64_t)Nlen - 26;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->lname);
    f->x = st->u;
    lf_start(f);
}

// The Lucas ladder over the bits of U: LF_CONTINUE when done, else what
// the call returns (the frame released the numbers).
int lucas_loop(loopframe *f, FrobState *st, unsigned long *j, int exact)
{
    while (*j <= Nlen) {
        lf_iteration_begin(f, *j);
        MULBYCONST = 0;
        int b = bitval(st->U, (int)(Nlen - *j));
        double *prod = b ? st->u : st->v;   // V_2j+1 = V_j*V_j+1 - A
        double *sq = b ? st->v : st->u;     // V_2j or V_2j+2 = V^2 - 2
        int cm = b ? 1 : 3, cs = b ? 2 : 4;
        fxgpsetaddin(0);
        if (lf_mul(f, *j, cm, cs, sq, prod))
            return lf_roundoff_error(f, *j, cm);
        fxgpsub3(prod, st->A, prod);
        int rc = ladder_square_minus_two(f, j, cs, sq, st->two, exact);
        if (rc != LF_CONTINUE)
            return rc;
    }
    return LF_CONTINUE;
}

// The call's end: Nlen that of N again, the error point forgotten.
void finish_call(FrobCall *c)
{
    free(c->abortfmt);
    c->abortfmt = nullptr;
    Nlen = c->nbits;
    lasterr_point = 0;
}

// Lucas check A*V_m - 2*V_(m+1) = 0 mod N.  0 when it fails, after the
// composite verdict (numbers and Lucas file gone).
int lucas_check(FrobState *st, FrobCall *c)
{
    clearline(100);
    giant R = newgiant(8 * FFTLEN + 16);
    giant S = newgiant(8 * FFTLEN + 16);
    fxgptogiant(st->u, R);
    mulg(st->Ag, R);
    fxgptogiant(st->v, S);
    gshiftleft(1, S);
    subg(S, R);
    modg(N, R);
    int passed = isZero(R);
    if (!passed) {
        *c->res = 0;
        formatresidue(R, res64);
        char *verdict = ladder_fmt(lucas_fails[c->mode][c->bp], c->shown, (long)c->P, (long)c->Q, res64);
        free(R);
        free(S);
        fr_free(st);
        ladder_verdict(verdict, 0);
        free(verdict);
        unlink(st->lname);
        return 0;
    }
    free(R);
    free(S);
    return 1;
}

// From the Lucas stage to the Frobenius stage at bit 1 with v = Q.  The
// Frobenius file goes to disk before the Lucas file is given up, so that a
// crash in between never loses the finished stage.
void enter_frobenius(FrobState *st, const FrobCall *c, unsigned long *j, char **pending)
{
    *j = 1;
    fxgpcopy(st->q, st->v);
    st->stage = 1;
    *pending = ladder_fmt(lucas_passes[c->mode][c->bp], c->shown);
    if (writeToFile(st->fname, 1, st->u, st->v)) {
        unlink(st->lname);
    } else {
        st->lpending = 1;
        char *m = ladder_fmt("Error writing intermediate file: %s\n", st->fname);
        OutputBoth(m);
        free(m);
    }
    free(st->U);
    st->U = nullptr;
}

// Frobenius stage set-up: the pending start or resume line (freed here),
// U = (N-1)/2, the multiplier Q and the frame.
void start_frobenius(loopframe *f, FrobState *st, const FrobCall *c, char *pending)
{
    clearline(100);
    ladder_start_line(pending);
    free(pending);
    st->U = half_of(-1);
    Nlen = (uint64_t)bitlen(st->U);
    {
        char tail[64];
        snprintf(tail, sizeof tail, ", Q = %" PRId64, c->Q);
        ladder_description(tail);
    }
    fxgpsetaddin(0);
    fxgpsetmulbyconst(c->Q);
    it = 0;

    frame_common(f, st, c->shown, c->abortfmt, c->res);
    f->care_lo = 25;
    f->care_hi = (int64_t)Nlen - 25;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->fname);
    f->x = st->v;
    lf_start(f);
}

// v = Q^U by squarings with the multiplier on the bits of U.  LF_CONTINUE
// when done, else what the call returns.
int frobenius_loop(loopframe *f, FrobState *st, unsigned long *j)
{
    int rc = LF_CONTINUE;
    while (*j < Nlen) {
        lf_iteration_begin(f, *j);
        MULBYCONST = bitval(st->U, (int)(Nlen - *j - 1));
        int r = lf_square(f, *j, 6, st->v);
        restarting = 0;
        if (r) {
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
    restarting = 0;
    return rc;
}

// v = V_m * Q^((N-1)/2), checked like the loop's operations (careful when
// it is the recovery point).  LF_CONTINUE, or what the call returns.
int final_product(loopframe *f, FrobState *st)
{
    fxgpsetaddin(0);
    E_CHK = 1;
    MULBYCONST = 0;
    int careful = lasterr_point != 0 && (uint64_t)lasterr_point == Nlen && maxerr_recovery_mode[6];
    if (careful)
        fxgpmul_carefully(st->u, st->v);
    else if (cufftonly)
        fxgpmul(st->u, st->v);
    else
        cuda_fxgpmul(st->u, st->v, 3);
    it = 0;
    if (lf_check(f, Nlen, 6, careful))
        return lf_roundoff_error(f, Nlen, 6);
    return LF_CONTINUE;
}

// Frobenius verdict on v - 2 mod N; the numbers and files go.
void frobenius_verdict(FrobState *st, const FrobCall *c)
{
    fxgpsubquick(st->two, st->v);
    giant R = newgiant(8 * FFTLEN + 16);
    fxgptogiant(st->v, R);
    modg(N, R);
    char *verdict;
    if (isZero(R)) {
        char dtext[48];
        int128_text((__int128)c->P * c->P - (__int128)4 * c->Q, dtext, sizeof dtext);
        verdict = ladder_fmt(frobenius_passes[c->mode][c->bp], c->shown, (long)c->P, (long)c->Q, dtext);
    } else {
        *c->res = 0;
        formatresidue(R, res64);
        verdict = ladder_fmt(frobenius_fails[c->mode][c->bp], c->shown, (long)c->P, (long)c->Q, res64);
    }
    free(R);
    fr_free(st);
    ladder_verdict(verdict, *c->res);
    free(verdict);
    unlink(st->fname);
    if (st->lpending)
        unlink(st->lname);
}

}  // namespace

int commonFrobeniusPRP(int64_t P, int64_t Q, int *res, const char *text)
{
    FrobCall c;
    c.P = P;
    c.Q = Q;
    c.text = text;
    c.shown = (quotient && string_rep[0]) ? string_rep : text;
    c.mode = (IniGetInt(INI_FILE, "LucasPRPtest", 0) != 0 ? 1 : 0);
    c.bp = bpsw ? 1 : 0;
    c.nbits = (uint64_t)bitlen(N);
    c.abortfmt = nullptr;
    c.exact = 0;
    c.res = res;
    *res = 0;

    FrobState st;
    if (!frob_setup(&st, &c))
        return 1;
    nbdg = gnbdg(N, 10);
    *res = 1;
    tempFileName(st.lname, sizeof st.lname, LUCAS_CHECKPOINT_LETTER, N);
    tempFileName(st.fname, sizeof st.fname, FROBENIUS_CHECKPOINT_LETTER, N);
    st.lpending = 0;
    c.abortfmt = abort_format(c.shown, text);
    c.exact = ladder_addin_exact();

    unsigned long j = 1;
    char *pending = nullptr;  // printed when the Frobenius stage starts
    loopframe f;
    int rc = LF_CONTINUE;
    if (!resume_frobenius(&st, &j, c.nbits, &pending)) {
        start_lucas(&f, &st, &c, &j);
        rc = lucas_loop(&f, &st, &j, c.exact);
        if (rc == LF_CONTINUE) {
            if (!lucas_check(&st, &c)) {
                finish_call(&c);
                return 1;
            }
            enter_frobenius(&st, &c, &j, &pending);
        }
    }
    if (rc == LF_CONTINUE) {
        start_frobenius(&f, &st, &c, pending);
        rc = frobenius_loop(&f, &st, &j);
    }
    if (rc == LF_CONTINUE)
        rc = final_product(&f, &st);
    if (rc != LF_CONTINUE) {
        // Stopped, aborted or restarting: the frame released the numbers.
        free(c.abortfmt);
        return rc;
    }
    frobenius_verdict(&st, &c);
    finish_call(&c);
    return 1;
}
