// Lucas and Frobenius probable-prime loop in the classic loop frame.
#include "frobenius.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "checkpoint.h"
#include "fxgparith.h"
#include "fxgpnum.h"
#include "fxgppipeline.h"
#include "gerbicz.h"
#include "giants.h"
#include "inifile.h"
#include "ladderops.h"
#include "loopframe.h"
#include "output.h"
#include "prpresult.h"
#include "settings.h"
#include "smallpath.h"
#include "testglobals.h"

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

struct FrobState {
    double *u = nullptr, *v = nullptr;  // ladder pair, then V_m and the power of Q
    double *A = nullptr, *two = nullptr, *q = nullptr;
    giant Ag = nullptr;                 // A as a giant, for the Lucas check
    giant U = nullptr;                  // exponent of the current stage
    int stage = 0;                      // 0 Lucas, 1 Frobenius
    int lpending = 0;                   // the 'L' file is still there in the Frobenius stage
    char lname[16] = "", fname[16] = "";
};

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
    FrobState *s = (FrobState *)ctx;
    if (s->lpending)
        unlink(s->lname);
    s->lpending = 0;
}

// U = (N + c) / 2.
giant half_of(int c)
{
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

// Verdict output: a keyed verdict (OutputPrimes / OutputComposites) goes to
// the results file once as a whole line, with the time line on the screen.
void output_verdict(const char *verdict, int positive)
{
    int keyed = IniGetInt(INI_FILE, positive ? "OutputPrimes" : "OutputComposites", 0) != 0;
    if (keyed) {
        char *l = ladder_fmt("%s\n", verdict);
        writeResults(l);
        free(l);
    }
    clearline(100);
    if (positive)
        OutputStr("\033[7m");
    if (keyed)
        OutputStr(verdict);
    else
        OutputBoth(verdict);
    if (positive)
        OutputStr("\033[0m");
    ladder_time_line(keyed);
}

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

}  // namespace

int commonFrobeniusPRP(int64_t P, int64_t Q, int *res, const char *text)
{
    const char *shown = (quotient && string_rep[0]) ? string_rep : text;
    const int mode = (IniGetInt(INI_FILE, "LucasPRPtest", 0) != 0 ? 1 : 0);
    const int bp = bpsw ? 1 : 0;
    const uint64_t nbits = (uint64_t)bitlen(N);
    *res = 0;

    // ---- Q' = Q mod N and A = P^2/Q' - 2 mod N
    mpz_t Nz, Qz, Az;
    mpz_inits(Nz, Qz, Az, NULL);
    gtompz(N, Nz);
    mpz_set_si(Qz, (long)Q);
    mpz_mod(Qz, Qz, Nz);
    double qmag = std::fabs((double)Q);
    if (mpz_sgn(Qz) == 0 || qmag > MAXMULCONST) {
        char *m = ladder_fmt("%s : Q = %" PRId64 " cannot be used for a Frobenius test.\n", shown, Q);
        OutputBoth(m);
        free(m);
        mpz_clears(Nz, Qz, Az, NULL);
        return 1;
    }
    FrobState st;
    giant Qg = newgiant((int)(mpz_sizeinbase(Qz, 2) / 16 + 4));
    mpztog(Qz, Qg);
    giant inv = newgiant(N->sign + 4);
    gtog(Qg, inv);
    if (!fxgpinvg(N, inv)) {
        // inv holds gcd(Q, N), a proper factor of N since 0 < Q' < N.
        gtompz(inv, Az);
        char *m = ladder_fmt("%s has a small factor : %lu!!\n", shown, mpz_get_ui(Az));
        OutputBoth(m);
        free(m);
        free(Qg);
        free(inv);
        mpz_clears(Nz, Qz, Az, NULL);
        return 1;
    }
    gtompz(inv, Az);
    mpz_mul_si(Az, Az, (long)P);
    mpz_mul_si(Az, Az, (long)P);
    mpz_sub_ui(Az, Az, 2);
    mpz_mod(Az, Az, Nz);
    st.Ag = newgiant(N->sign + 4);
    mpztog(Az, st.Ag);
    free(inv);
    mpz_clears(Qz, Az, NULL);

    st.u = fxgpalloc();
    st.v = fxgpalloc();
    st.A = fxgpalloc();
    st.two = fxgpalloc();
    st.q = fxgpalloc();
    gianttofxgp(st.Ag, st.A);
    itofxgp(2, st.two);
    gianttofxgp(Qg, st.q);
    free(Qg);

    nbdg = gnbdg(N, 10);
    *res = 1;
    tempFileName(st.lname, sizeof st.lname, LUCAS_CHECKPOINT_LETTER, N);
    tempFileName(st.fname, sizeof st.fname, FROBENIUS_CHECKPOINT_LETTER, N);
    st.lpending = 0;

    // The abort line names the caller's text even when messages show string_rep.
    char *abortfmt = nullptr;
    if (shown != text) {
        char *t = ladder_escape(text);
        abortfmt = ladder_fmt("Fatal Error, Check Number = %%d, test of %s aborted\n", t);
        free(t);
    }
    const int exact = ladder_addin_exact();

    unsigned long j = 1;
    char *pending = nullptr;  // printed when the Frobenius stage starts
    int rc = LF_CONTINUE;
    loopframe f;

    if (read_stage(st.fname, &j, &st, half_bits(-1))) {
        char fmt[128];
        snprintf(fmt, sizeof fmt, "Resuming Frobenius sequence at bit %%ld [%%.%df%%%%]\n", PRECISION);
        pending = ladder_fmt(fmt, (long)j, trunc_percent((double)j * 100.0 / (double)nbits));
        fxgpstart_timer(0);
        fxgpstart_timer(1);
        restarting = 1;
        st.stage = 1;
        // A Lucas file left by a failed transition write is now stale.
        if (fileExists(st.lname)) st.lpending = 1;
    } else {
        // ---- Lucas stage
        st.stage = 0;
        st.U = half_of(1);
        Nlen = (uint64_t)bitlen(st.U);
        if (read_stage(st.lname, &j, &st, Nlen + 1)) {
            char fmt[128];
            snprintf(fmt, sizeof fmt, "Resuming Lucas sequence at bit %%ld [%%.%df%%%%]\n", PRECISION);
            char *l = ladder_fmt(fmt, (long)j, trunc_percent((double)j * 100.0 / (double)Nlen));
            ladder_start_line(l);
            free(l);
        } else {
            char *l = showdigits ? ladder_fmt("Starting Lucas sequence (%d decimal digits)\n", nbdg)
                                 : ladder_fmt("Starting Lucas sequence\n");
            ladder_start_line(l);
            free(l);
            j = 1;
            itofxgp(2, st.u);
            fxgpcopy(st.A, st.v);
        }
        fxgpstart_timer(0);
        fxgpstart_timer(1);
        {
            char tail[96];
            snprintf(tail, sizeof tail, ", P = %" PRId64 ", Q = %" PRId64, P, Q);
            ladder_description(tail);
        }
        it = 0;

        frame_common(&f, &st, shown, abortfmt, res);
        f.end = Nlen + 1;
        f.care_lo = 26;
        f.care_hi = (int64_t)Nlen - 26;
        snprintf(f.chkname, sizeof f.chkname, "%s", st.lname);
        f.x = st.u;
        lf_start(&f);

        while (j <= Nlen) {
            lf_iteration_begin(&f, j);
            MULBYCONST = 0;
            int b = bitval(st.U, (int)(Nlen - j));
            double *prod = b ? st.u : st.v;   // V_2j+1 = V_j*V_j+1 - A
            double *sq = b ? st.v : st.u;     // V_2j or V_2j+2 = V^2 - 2
            int cm = b ? 1 : 3, cs = b ? 2 : 4;
            fxgpsetaddin(0);
            if (lf_mul(&f, j, cm, cs, sq, prod)) {
                rc = lf_roundoff_error(&f, j, cm);
                break;
            }
            fxgpsub3(prod, st.A, prod);
            rc = ladder_square_minus_two(&f, &j, cs, sq, st.two, exact);
            if (rc != LF_CONTINUE)
                break;
        }
        if (rc != LF_CONTINUE) {
            // Stopped, aborted or restarting: the frame released the numbers.
            free(abortfmt);
            mpz_clear(Nz);
            return rc;
        }

        // ---- Lucas check: A*V_m - 2*V_(m+1) = 0 mod N
        clearline(100);
        giant R = newgiant(8 * FFTLEN + 16);
        giant S = newgiant(8 * FFTLEN + 16);
        fxgptogiant(st.u, R);
        mulg(st.Ag, R);
        fxgptogiant(st.v, S);
        gshiftleft(1, S);
        subg(S, R);
        modg(N, R);
        if (!isZero(R)) {
            *res = 0;
            formatresidue(R, res64);
            char *verdict = ladder_fmt(lucas_fails[mode][bp], shown, (long)P, (long)Q, res64);
            free(R);
            free(S);
            fr_free(&st);
            output_verdict(verdict, 0);
            free(verdict);
            unlink(st.lname);
            free(abortfmt);
            mpz_clear(Nz);
            Nlen = nbits;
            lasterr_point = 0;
            return 1;
        }
        free(R);
        free(S);
        // The Frobenius file goes to disk before the Lucas file is given up,
        // so that a crash in between never loses the finished stage.
        j = 1;
        fxgpcopy(st.q, st.v);
        st.stage = 1;
        pending = ladder_fmt(lucas_passes[mode][bp], shown);
        if (writeToFile(st.fname, 1, st.u, st.v)) {
            unlink(st.lname);
        } else {
            st.lpending = 1;
            char *m = ladder_fmt("Error writing intermediate file: %s\n", st.fname);
            OutputBoth(m);
            free(m);
        }
        free(st.U);
        st.U = nullptr;
    }

    // ---- Frobenius stage: v = Q^((N-1)/2)
    clearline(100);
    ladder_start_line(pending);
    free(pending);
    st.U = half_of(-1);
    Nlen = (uint64_t)bitlen(st.U);
    {
        char tail[64];
        snprintf(tail, sizeof tail, ", Q = %" PRId64, Q);
        ladder_description(tail);
    }
    fxgpsetaddin(0);
    fxgpsetmulbyconst(Q);
    it = 0;

    frame_common(&f, &st, shown, abortfmt, res);
    f.care_lo = 25;
    f.care_hi = (int64_t)Nlen - 25;
    snprintf(f.chkname, sizeof f.chkname, "%s", st.fname);
    f.x = st.v;
    lf_start(&f);

    while (j < Nlen) {
        lf_iteration_begin(&f, j);
        MULBYCONST = bitval(st.U, (int)(Nlen - j - 1));
        int r = lf_square(&f, j, 6, st.v);
        restarting = 0;
        if (r) {
            MULBYCONST = 0;
            rc = lf_roundoff_error(&f, j, 6);
            break;
        }
        uint64_t jj = j;
        rc = lf_iteration_end(&f, &jj);
        j = (unsigned long)jj;
        if (rc != LF_CONTINUE)
            break;
    }
    MULBYCONST = 0;
    restarting = 0;
    if (rc != LF_CONTINUE) {
        free(abortfmt);
        mpz_clear(Nz);
        return rc;
    }

    // ---- final product V_m * Q^((N-1)/2) - 2
    fxgpsetaddin(0);
    E_CHK = 1;
    MULBYCONST = 0;
    int careful = lasterr_point != 0 && (uint64_t)lasterr_point == Nlen && maxerr_recovery_mode[6];
    if (careful)
        fxgpmul_carefully(st.u, st.v);
    else if (cufftonly)
        fxgpmul(st.u, st.v);
    else
        cuda_fxgpmul(st.u, st.v, 3);
    it = 0;
    if (lf_check(&f, Nlen, 6, careful)) {
        rc = lf_roundoff_error(&f, Nlen, 6);
        free(abortfmt);
        mpz_clear(Nz);
        return rc;
    }
    fxgpsubquick(st.two, st.v);
    giant R = newgiant(8 * FFTLEN + 16);
    fxgptogiant(st.v, R);
    modg(N, R);
    char *verdict;
    if (isZero(R)) {
        char dtext[48];
        int128_text((__int128)P * P - (__int128)4 * Q, dtext, sizeof dtext);
        verdict = ladder_fmt(frobenius_passes[mode][bp], shown, (long)P, (long)Q, dtext);
    } else {
        *res = 0;
        formatresidue(R, res64);
        verdict = ladder_fmt(frobenius_fails[mode][bp], shown, (long)P, (long)Q, res64);
    }
    free(R);
    fr_free(&st);
    output_verdict(verdict, *res);
    free(verdict);
    unlink(st.fname);
    if (st.lpending)
        unlink(st.lname);
    free(abortfmt);
    mpz_clear(Nz);
    Nlen = nbits;
    lasterr_point = 0;
    return 1;
}
