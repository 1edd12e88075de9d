// Fermat and strong probable-prime loop: a^(N-1) by left-to-right binary
// powering in the classic loop frame, the strong half-way check, the
// quotient and DivPhi forms, and the verdict.
#include "primality/fermatprp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

char sgb[SGB_LEN] = "";

namespace {

// Numbers of one run; released before every return of the loop.
struct prp_run {
    double *x;   // the residue
    giant e;     // the exponent N-1
    giant g;     // conversions
};

void release_run(void *ctx)
{
    prp_run *r = (prp_run *)ctx;
    free(r->x);
    free(r->e);
    free(r->g);
    r->x = nullptr;
    r->e = nullptr;
    r->g = nullptr;
}

int write_run(void *ctx, char *name, uint64_t j)
{
    prp_run *r = (prp_run *)ctx;
    return writeToFile(name, (unsigned long)j, r->x, nullptr);
}

// x = a^((N-1)/2) is +1 or -1 modulo the number tested.  Taken on the
// residue reduced modulo N, so that a set-up modulo a multiple of N (the
// full number of a cofactor) decides the same way as one modulo N.
int halfway_passes(prp_run *r)
{
    fxgptogiant(r->x, r->g);
    modg(N, r->g);
    if (isone(r->g))
        return 1;
    iaddg(1, r->g);
    return gcompg(r->g, N) == 0;
}

// What the steps of one call share.
struct prp_call {
    int64_t a;
    const char *text, *shown;
    int divphi;      // M divides 2^(b^D)-1, not a primality question
    int dostrong;    // the half-way check is made
    giant modn;      // the number the residue decides on
    char name[16];   // checkpoint
};

// No number, or a base the loop cannot use: 1 after the message.
int refused(const prp_call *c, int *res)
{
    if (!N || bitlen(N) < 2 || !c->modn) {
        OutputBoth("Probable prime test called without a number to test.\n");
        *res = 0;
        return 1;
    }
    const int64_t a = c->a;
    if (a < 2 || a > INT_MAX || (double)a > MAXMULCONST || (generic && a > GENERIC_MULTIPLIER_LIMIT)) {
        char *m = ladder_fmt("%s : base %lld cannot be used for a probable prime test.\n", c->shown,
                          (long long)a);
        OutputBoth(m);
        free(m);
        *res = 0;
        return 1;
    }
    return 0;
}

// The residue, the exponent N-1 and a giant that holds both.
void alloc_run(prp_run *run)
{
    run->x = fxgpalloc();
    int edigits = (N->sign < 0 ? -N->sign : N->sign) + 2;
    run->e = newgiant(edigits);
    gtog(N, run->e);
    iaddg(-1, run->e);
    int gdigits = FFTLEN * 8 + 16;
    if (gdigits < edigits + 4)
        gdigits = edigits + 4;
    run->g = newgiant(gdigits);
}

// The counter of a usable checkpoint, else 0.  A file with a counter the
// loop never leaves is refused like a damaged one: message, file gone.
uint64_t resumed_counter(prp_run *run, const prp_call *c)
{
    unsigned long jr = 0;
    if (!readFromFile((char *)c->name, &jr, run->x, nullptr))
        return 0;
    // The counter of a sound file of this number lies in 1..Nlen; with
    // the strong check the value must still be at or before the half-way
    // point, where the check is made.
    uint64_t last = c->dostrong ? Nlen - 1 : Nlen;
    int usable = jr >= 1 && jr <= last;
    if (!usable && c->dostrong && jr == Nlen) {
        // A stop during the last squaring (the half-way check had
        // failed): x = a^(N-1) decides alone unless it is 1, where only
        // the lost half-way value tells a prime from a pseudoprime.
        fxgptogiant(run->x, run->g);
        modg(c->modn, run->g);
        usable = !isone(run->g);
    }
    if (usable)
        return jr;
    // Treated like any damaged file: screen line, file deleted, fresh start.
    char *m = ladder_fmt("Error reading %s intermediate file, j = %lu\n", c->name, jr);
    OutputStr(m);
    free(m);
    unlink(c->name);
    return 0;
}

// The resume line, or the start line and x = a: the counter to go on from.
uint64_t resume_or_start(prp_run *run, const prp_call *c)
{
    uint64_t j = resumed_counter(run, c);
    if (j) {
        char fmt[96];
        snprintf(fmt, sizeof fmt, "Resuming probable prime test of %%s at bit %%ld [%%.%df%%%%]\n",
                 PRECISION);
        double p = (double)j * 100.0 / (double)Nlen;
        char *line = ladder_fmt(fmt, c->shown, (long)j, trunc_percent(p));
        ladder_start_line(line);
        free(line);
        return j;
    }
    fxgpclear_timers();
    if (!usingDivPhi_m) {
        char *line = showdigits
                         ? ladder_fmt("Starting probable prime test of %s (%d decimal digits)\n", c->shown, nbdg)
                         : ladder_fmt("Starting probable prime test of %s\n", c->shown);
        ladder_start_line(line);
        free(line);
    }
    itofxgp((int)c->a, run->x);
    return 1;
}

void prp_frame(loopframe *f, prp_run *run, const prp_call *c, const char *abortmsg, int *res)
{
    lf_init(f);
    f->text = c->shown;
    f->progress_fmt = "%%s, bit: %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per bit: ";
    f->thusfar_label = ".  Time thusfar: ";
    f->results_fmt = "Bit %ld / %ld\n";
    f->interim_fmt = "%s interim residue %s at bit %ld\n";
    f->abort_fmt = abortmsg;
    f->abort_fixed = 1;
    lf_exponent_loop(f, Nlen);
    f->recovery_host = 1;
    snprintf(f->chkname, sizeof f->chkname, "%s", c->name);
    f->x = run->x;
    f->res = res;
    f->ctx = run;
    f->write = write_run;
    f->release = release_run;
}

// Left-to-right powering over the bits of N-1, stopping before the last
// squaring when the half-way check passes (*halfway = 1).  LF_CONTINUE when
// done, else what the call returns (the frame released the numbers).
int prp_loop(loopframe *f, prp_run *run, const prp_call *c, uint64_t *j, int *halfway)
{
    while (*j < Nlen) {
        if (c->dostrong && *j == Nlen - 1 && halfway_passes(run)) {
            *halfway = 1;
            break;
        }
        lf_iteration_begin(f, *j);
        MULBYCONST = bitval(run->e, (int)(Nlen - *j - 1));
        if (lf_square(f, *j, 6, run->x))
            return lf_roundoff_error(f, *j, 6);
        int r = lf_iteration_end(f, j);
        if (r != LF_CONTINUE)
            return r;
    }
    return LF_CONTINUE;
}

// The verdict text (the caller frees it); *res = 0 unless a probable prime
// (or a divisor in the DivPhi form).
char *prp_verdict(prp_run *run, const prp_call *c, int halfway, int *res)
{
    const char *shown = c->shown;
    const unsigned long a = (unsigned long)c->a;
    if (halfway)
        return ladder_fmt("%s is base %lu-Strong Fermat PRP! (%d decimal digits)", shown, a, nbdg);
    giant g = run->g;
    fxgptogiant(run->x, g);
    modg(c->modn, g);
    if (isone(g)) {
        if (c->dostrong) {
            *res = 0;
            return ladder_fmt("%s is not prime, although base %lu-Fermat PSP!!", shown, a);
        }
        if (c->divphi)
            return ladder_fmt("%s Divides %lu^%s^%d-1", shown, a, sgb, usingDivPhi_m);
        return ladder_fmt("%s is base %lu-Fermat PRP! (%d decimal digits)", shown, a, nbdg);
    }
    *res = 0;
    char old64[17];
    formatresidue(g, old64);
    ulmulg((uint64_t)c->a, g);
    modg(c->modn, g);
    iaddg(-(int)c->a, g);
    formatresidue(g, res64);
    if (c->divphi)
        return ladder_fmt("%s does not divide %lu^%s^%d-1", shown, a, sgb, usingDivPhi_m);
    if (IniGetInt(INI_FILE, "OldRes64", 0))
        return ladder_fmt("%s is not prime.  RES64: %s.  OLD64: %s", shown, res64, old64);
    return ladder_fmt("%s is not prime.  RES64: %s", shown, res64);
}

}  // namespace

int commonPRP(int64_t a, int *res, const char *text)
{
    prp_call c;
    c.a = a;
    c.text = text;
    c.shown = quotient ? string_rep : text;
    c.divphi = usingDivPhi_m != 0 || format == 28;
    // The DivPhi form asks whether M divides 2^(b^D)-1, not whether a number
    // is prime: the half-way check does not apply there.
    c.dostrong = strong && !c.divphi;
    c.modn = (c.divphi && M) ? M : N;
    if (refused(&c, res))
        return 1;

    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    *res = 1;
    prp_run run;
    alloc_run(&run);
    tempFileName(c.name, sizeof c.name, FERMAT_CHECKPOINT_LETTER, N);
    uint64_t j = resume_or_start(&run, &c);
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    char tail[64];
    snprintf(tail, sizeof tail, ", a = %ld", (long)a);
    ladder_description(tail);
    fxgpsetmulbyconst(a);

    char *abortmsg = ladder_fmt("Fatal Error, Check Number = %d, test of %s aborted\n", 6, text);
    loopframe f;
    prp_frame(&f, &run, &c, abortmsg, res);
    lf_start(&f);
    int halfway = 0;
    int rc = prp_loop(&f, &run, &c, &j, &halfway);
    free(abortmsg);
    if (rc != LF_CONTINUE)
        return rc;

    clearline(100);
    char *verdict = prp_verdict(&run, &c, halfway, res);
    if (string_rep_truncated && w && w->known_factors) {
        char *kf = ladder_fmt("Known factors used for PRP test were: %s\n", w->known_factors);
        OutputStr(kf);
        free(kf);
    }
    release_run(&run);
    ladder_verdict(verdict, *res);
    free(verdict);
    unlink(c.name);
    lasterr_point = 0;
    return 1;
}
