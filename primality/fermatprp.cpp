// Fermat and strong probable-prime loop: a^(N-1) by left-to-right binary
// powering in the classic loop frame, the strong half-way check, the
// quotient and DivPhi forms, and the verdict.
#include "fermatprp.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "checkpoint.h"
#include "fxgparith.h"
#include "fxgpnum.h"
#include "gerbicz.h"
#include "inifile.h"
#include "ladderops.h"
#include "loopframe.h"
#include "output.h"
#include "prpresult.h"
#include "settings.h"
#include "testglobals.h"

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

// Screen, and the results file when verbose is set.
void start_line(const char *line)
{
    OutputStr(line);
    if (verbose)
        writeResults(line);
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

}  // namespace

int commonPRP(int64_t a, int *res, const char *text)
{
    const char *shown = quotient ? string_rep : text;
    int divphi = usingDivPhi_m != 0 || format == 28;
    // The DivPhi form asks whether M divides 2^(b^D)-1, not whether a number
    // is prime: the half-way check does not apply there.
    int dostrong = strong && !divphi;
    giant modn = (divphi && M) ? M : N;

    if (!N || bitlen(N) < 2 || !modn) {
        OutputBoth("Probable prime test called without a number to test.\n");
        *res = 0;
        return 1;
    }
    if (a < 2 || a > INT_MAX || (double)a > MAXMULCONST || (generic && a > GENERIC_MULTIPLIER_LIMIT)) {
        char *m = ladder_fmt("%s : base %lld cannot be used for a probable prime test.\n", shown,
                          (long long)a);
        OutputBoth(m);
        free(m);
        *res = 0;
        return 1;
    }

    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    *res = 1;

    prp_run run;
    run.x = fxgpalloc();
    int edigits = (N->sign < 0 ? -N->sign : N->sign) + 2;
    run.e = newgiant(edigits);
    gtog(N, run.e);
    iaddg(-1, run.e);
    int gdigits = FFTLEN * 8 + 16;
    if (gdigits < edigits + 4)
        gdigits = edigits + 4;
    run.g = newgiant(gdigits);

    char name[16];
    tempFileName(name, sizeof name, FERMAT_CHECKPOINT_LETTER, N);

    uint64_t j = 0;
    unsigned long jr = 0;
    int resumed = 0;
    if (readFromFile(name, &jr, run.x, nullptr)) {
        // The counter of a sound file of this number lies in 1..Nlen; with
        // the strong check the value must still be at or before the half-way
        // point, where the check is made.
        uint64_t last = dostrong ? Nlen - 1 : Nlen;
        int usable = jr >= 1 && jr <= last;
        if (!usable && dostrong && jr == Nlen) {
            // A stop during the last squaring (the half-way check had
            // failed): x = a^(N-1) decides alone unless it is 1, where only
            // the lost half-way value tells a prime from a pseudoprime.
            fxgptogiant(run.x, run.g);
            modg(modn, run.g);
            usable = !isone(run.g);
        }
        if (usable) {
            resumed = 1;
            j = jr;
        } else {
            // Treated like any damaged file: screen line, file deleted, fresh start.
            char *m = ladder_fmt("Error reading %s intermediate file, j = %lu\n", name, jr);
            OutputStr(m);
            free(m);
            unlink(name);
        }
    }
    if (resumed) {
        char fmt[96];
        snprintf(fmt, sizeof fmt, "Resuming probable prime test of %%s at bit %%ld [%%.%df%%%%]\n",
                 PRECISION);
        double p = (double)j * 100.0 / (double)Nlen;
        char *line = ladder_fmt(fmt, shown, (long)j, trunc_percent(p));
        start_line(line);
        free(line);
    } else {
        fxgpclear_timers();
        if (!usingDivPhi_m) {
            char *line = showdigits
                             ? ladder_fmt("Starting probable prime test of %s (%d decimal digits)\n", shown, nbdg)
                             : ladder_fmt("Starting probable prime test of %s\n", shown);
            start_line(line);
            free(line);
        }
        j = 1;
        itofxgp((int)a, run.x);
    }

    fxgpstart_timer(0);
    fxgpstart_timer(1);
    {
        char desc[256];
        fxgpfft_description(desc);
        char line[320];
        snprintf(line, sizeof line, "%s, a = %ld", desc, (long)a);
        OutputStr(line);
        OutputStr("\r");
        if (verbose) {
            size_t l = strlen(line);
            snprintf(line + l, sizeof line - l, "\n");
            writeResults(line);
        }
    }
    fxgpsetmulbyconst(a);

    char *abortmsg = ladder_fmt("Fatal Error, Check Number = %d, test of %s aborted\n", 6, text);
    loopframe f;
    lf_init(&f);
    f.text = shown;
    f.progress_fmt = "%%s, bit: %%ld / %%ld [%%.%df%%%%]";
    f.periter_label = ".  Time per bit: ";
    f.thusfar_label = ".  Time thusfar: ";
    f.results_fmt = "Bit %ld / %ld\n";
    f.interim_fmt = "%s interim residue %s at bit %ld\n";
    f.abort_fmt = abortmsg;
    f.abort_fixed = 1;
    lf_exponent_loop(&f, Nlen);
    f.recovery_host = 1;
    snprintf(f.chkname, sizeof f.chkname, "%s", name);
    f.x = run.x;
    f.res = res;
    f.ctx = &run;
    f.write = write_run;
    f.release = release_run;
    lf_start(&f);

    int halfway = 0;
    while (j < Nlen) {
        if (dostrong && j == Nlen - 1 && halfway_passes(&run)) {
            halfway = 1;
            break;
        }
        lf_iteration_begin(&f, j);
        MULBYCONST = bitval(run.e, (int)(Nlen - j - 1));
        if (lf_square(&f, j, 6, run.x)) {
            int r = lf_roundoff_error(&f, j, 6);
            free(abortmsg);
            return r;
        }
        int r = lf_iteration_end(&f, &j);
        if (r != LF_CONTINUE) {
            free(abortmsg);
            return r;
        }
    }
    free(abortmsg);

    clearline(100);
    char *verdict = nullptr;
    if (halfway) {
        verdict = ladder_fmt("%s is base %lu-Strong Fermat PRP! (%d decimal digits)", shown,
                          (unsigned long)a, nbdg);
    } else {
        giant g = run.g;
        fxgptogiant(run.x, g);
        modg(modn, g);
        if (isone(g)) {
            if (dostrong) {
                *res = 0;
                verdict = ladder_fmt("%s is not prime, although base %lu-Fermat PSP!!", shown,
                                  (unsigned long)a);
            } else if (divphi) {
                verdict = ladder_fmt("%s Divides %lu^%s^%d-1", shown, (unsigned long)a, sgb, usingDivPhi_m);
            } else {
                verdict = ladder_fmt("%s is base %lu-Fermat PRP! (%d decimal digits)", shown,
                                  (unsigned long)a, nbdg);
            }
        } else {
            *res = 0;
            char old64[17];
            formatresidue(g, old64);
            ulmulg((uint64_t)a, g);
            modg(modn, g);
            iaddg(-(int)a, g);
            formatresidue(g, res64);
            if (divphi)
                verdict = ladder_fmt("%s does not divide %lu^%s^%d-1", shown, (unsigned long)a, sgb,
                                  usingDivPhi_m);
            else if (IniGetInt(INI_FILE, "OldRes64", 0))
                verdict = ladder_fmt("%s is not prime.  RES64: %s.  OLD64: %s", shown, res64, old64);
            else
                verdict = ladder_fmt("%s is not prime.  RES64: %s", shown, res64);
        }
    }

    if (string_rep_truncated && w && w->known_factors) {
        char *kf = ladder_fmt("Known factors used for PRP test were: %s\n", w->known_factors);
        OutputStr(kf);
        free(kf);
    }
    release_run(&run);

    // With OutputPrimes / OutputComposites the verdict goes to the results
    // file once, as a whole line; the screen gets it with the time line.
    int keyed = IniGetInt(INI_FILE, *res ? "OutputPrimes" : "OutputComposites", 0) != 0;
    if (keyed) {
        char *l = ladder_fmt("%s\n", verdict);
        writeResults(l);
        free(l);
    }
    clearline(100);
    if (*res)
        OutputStr("\033[7m");
    if (keyed)
        OutputStr(verdict);
    else
        OutputBoth(verdict);
    if (*res)
        OutputStr("\033[0m");
    free(verdict);

    char tline[80];
    snprintf(tline, sizeof tline, "  Time : ");
    fxgpend_timer(1);
    fxgpwrite_timer(tline + strlen(tline), 1, 3);
    if (keyed)
        OutputStr(tline);
    else
        OutputBoth(tline);

    unlink(name);
    lasterr_point = 0;
    return 1;
}
