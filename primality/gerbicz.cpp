// Gerbicz-checked left-to-right exponentiation for k*2^n+c: the loop, its
// checks, rollbacks and restarts, and the final verdict.
#include "primality/gerbicz.h"
#include "smallproof/numtheory.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <gmp.h>
#include <unistd.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "primality/prpsave.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

program_state ps;
work_unit *w = nullptr;
int recovering = 0;
int restarting = 0;
int sleep5 = 0;
gerbicz_hook_fn gerbicz_iteration_hook = nullptr;
uint64_t gerbicz_inject_at = 0;
int gerbicz_inject_what = 0;
int (*gerbicz_wait_hook)(void) = nullptr;
double (*gerbicz_roundoff_hook)(uint64_t iteration, double err) = nullptr;
const int max_restarts_without_progress = 12;

// Round-off error that caused the last restart, and where.
static double last_roundoff = 0.0;
static uint64_t last_roundoff_iter = 0;
static int have_roundoff_iter = 0;
static int careful_redo = 0;

// After a failed check the saves made inside the failed block or interval
// hold unverified work: the rollback takes none beyond its start.
static int have_rollback_limit = 0;
static uint64_t rollback_limit = 0;

// Restart bookkeeping of the current candidate.
static uint64_t pending_error_count = 0;  // counts seen before the last restart
static giant restart_key = nullptr;
static int restarts_without_progress = 0;
static uint64_t best_iteration = 0;

// Residue of the newest good save file, carried over a restart so that a new
// FFT length continues from it.
struct carried_state {
    int valid;
    giant key;
    program_state st;       // scalar fields
    giant num[7];           // value, sqrtm1, half, half_sqrtm1, alt, block_start, checksum
};
static carried_state carry = {0, nullptr, {}, {nullptr}};

static void freeCarry(void)
{
    for (int i = 0; i < 7; i++) {
        free(carry.num[i]);
        carry.num[i] = nullptr;
    }
    free(carry.key);
    carry.key = nullptr;
    carry.valid = 0;
}

// Forgets the restarts, errors and carried residue of the last candidate.
static void forgetRestarts(void)
{
    freeCarry();
    restarts_without_progress = 0;
    best_iteration = 0;
    have_roundoff_iter = 0;
    careful_redo = 0;
    pending_error_count = 0;
    have_rollback_limit = 0;
}

void gerbicz_candidate_done(void)
{
    forgetRestarts();
    free(restart_key);
    restart_key = nullptr;
    restarting = 0;
    s_FFTLEN = 0;
}

// Field by field maximum of two packed error counters.
static uint64_t maxErrorCounts(uint64_t a, uint64_t b)
{
    static const int shifts[] = {0, 4, 8, 16, 20, 24};
    static const int widths[] = {4, 4, 6, 4, 4, 6};
    uint64_t r = (a | b) & (ERRCNT_FLAG14 | ERRCNT_FLAG15);
    for (int i = 0; i < 6; i++) {
        uint64_t mask = ((1ULL << widths[i]) - 1) << shifts[i];
        r |= (a & mask) > (b & mask) ? (a & mask) : (b & mask);
    }
    return r;
}

// ---- small helpers -----------------------------------------------------------

static void iniWriteFloat11g(const char *key, double v)
{
    char buf[32];
    snprintf(buf, sizeof(buf), "%11g", v);
    IniWriteString(INI_FILE, key, buf);
}

static float iniGetFloat(const char *key, double dflt)
{
    char def[32], buf[32];
    snprintf(def, sizeof(def), "%f", dflt);
    IniGetString(INI_FILE, key, buf, sizeof(buf), def);
    return (float)atof(buf);
}

// Screen always (when shown), results file too when asked.
static void outputMaybeBoth(const char *text, int both)
{
    if (both)
        OutputBoth(text);
    else
        OutputStr(text);
}

static double *allocFFT(void)
{
    nbkbn_mallocs++;
    double *x = fxgpalloc();
    memset(x, 0, sizeof(double) * (size_t)FFTLEN);
    return x;
}

static void freeFFT(double **x)
{
    if (*x) {
        free(*x);
        nbkbn_frees++;
        *x = nullptr;
    }
}

static giant allocGiant(int digits)
{
    nbkbn_mallocs++;
    return newgiant(digits);
}

static void freeGiant(giant *g)
{
    if (*g) {
        free(*g);
        nbkbn_frees++;
        *g = nullptr;
    }
}

// Loop-local resources.
struct loop_res {
    giant tmp;       // work giant
    giant tmp2;      // comparison residue
    double *one;     // constant 1 of the x^2+1 test
};

static void freeLoop(loop_res *lr)
{
    freeFFT(&ps.value);
    // One array may stand for all three (allocNumbers).
    if (ps.half_value == ps.sqrtm1_value)
        ps.half_value = nullptr;
    if (ps.half_sqrtm1_value == ps.sqrtm1_value)
        ps.half_sqrtm1_value = nullptr;
    freeFFT(&ps.sqrtm1_value);
    freeFFT(&ps.half_value);
    freeFFT(&ps.half_sqrtm1_value);
    freeFFT(&ps.alt_value);
    freeFFT(&ps.block_start_value);
    freeFFT(&ps.gerbicz_checksum);
    freeFFT(&lr->one);
    freeGiant(&lr->tmp);
    freeGiant(&lr->tmp2);
}

// Converts x (held times 2^s) into g with the shift undone.
static int toGiantUnshifted(double *x, uint64_t s, uint64_t nprime, giant g)
{
    if (fxgptogiant(x, g) != 0)
        return 0;
    rotategp(g, nprime, s);
    return 1;
}

// Both FFT numbers as giants with their shifts undone: equal and non-zero.
int areTwoPRPValsEqual(uint64_t nprime, double *x, uint64_t sx, double *y, uint64_t sy)
{
    int size = FFTLEN * 8 + 16;
    giant gx = newgiant(size), gy = newgiant(size);
    int ok = fxgptogiant(x, gx) == 0 && fxgptogiant(y, gy) == 0;
    if (ok) {
        rotategp(gx, nprime, sx);
        rotategp(gy, nprime, sy);
        ok = !isZero(gx) && !isZero(gy) && gcompg(gx, gy) == 0;
    }
    free(gx);
    free(gy);
    return ok;
}

// ---- the loop ------------------------------------------------------------------

namespace {

// How a step leaves the test; OUT_GO_ON: the test goes on.
enum { OUT_DONE = 1, OUT_STOP = 0, OUT_RESTART = -1, OUT_GO_ON = 2 };

struct loop_ctx {
    uint64_t a;            // multiplier of the multiply steps
    uint64_t base;         // base in use
    int type;              // residue type
    int p2mode;
    mpz_t E;               // exponent
    uint64_t Nlen, I, H, V;
    uint64_t nprime;       // shift modulus exponent (n, or 2n for type 7)
    giant Nmod;            // modulus of the set-up
    int track_sqrt;        // square roots of -1 are tracked
    int want_sqrt;
    int sqrt_found;
    int style;             // error-count message style
    float max_roundoff;
    float rollback_roundoff;
    double max_seen;       // largest round-off of the run
    char name[32];         // save file name
    write_save_file_state wstate;
    loop_res lr;
    int *res;
    const char *text;
    work_unit *wu;
};

} // namespace

static const char *testKind(int type, int which)
{
    // which: 0 Starting, 1 Resuming, 2 Stopping
    if (type == 6 || type == 7)
        return "Proth prime";
    if (type == 2)
        return "Strong PRP";
    (void)which;
    return "Fermat PRP";
}

static double truncPct(double pct)
{
    if (pct > 100.0)
        pct = 100.0;
    pct -= 0.5 * pow(10.0, -PRECISION);
    return pct < 0.0 ? 0.0 : pct;
}

// Copies x (held times 2^s) unshifted into dst.
static void copyUnshifted(loop_ctx *L, double *x, uint64_t s, double *dst)
{
    if (s == 0) {
        fxgpcopy(x, dst);
        return;
    }
    toGiantUnshifted(x, s, L->nprime, L->lr.tmp);
    gianttofxgp(L->lr.tmp, dst);
}

static void freeAll(loop_ctx *L)
{
    freeLoop(&L->lr);
    mpz_clear(L->E);
}

// A save the rollback after a failed check may use.
static int beforeRollbackLimit(const program_state *t)
{
    return !have_rollback_limit || t->iteration <= rollback_limit;
}

// Remembers the newest good save file as giants for the next set-up.
static void carryNewestSave(loop_ctx *L)
{
    freeCarry();
    program_state t = ps;
    int n = saveFileCount(&L->wstate);
    char fname[128];
    for (int i = 0; i < n; i++) {
        saveFileName(&L->wstate, i, fname, sizeof(fname));
        if (!readPRPSaveFile(fname, w, &t) || !beforeRollbackLimit(&t))
            continue;
        int size = FFTLEN * 8 + 16;
        double *src[7] = {t.value, t.sqrtm1_value, t.half_value, t.half_sqrtm1_value,
                          t.alt_value, t.block_start_value, t.gerbicz_checksum};
        for (int j = 0; j < 7; j++) {
            if (!src[j])
                continue;
            carry.num[j] = newgiant(size);
            fxgptogiant(src[j], carry.num[j]);
        }
        carry.st = t;
        carry.key = newgiant(L->Nmod->sign + 2);
        gtog(L->Nmod, carry.key);
        carry.valid = 1;
        break;
    }
}

// Restores the carried residue under the new set-up; 1 when used.
static int useCarry(loop_ctx *L)
{
    if (!carry.valid || !carry.key || gcompg(carry.key, L->Nmod) != 0)
        return 0;
    program_state t = carry.st;
    if (t.prp_base != ps.prp_base || t.residue_type != ps.residue_type ||
        t.error_check_type != ps.error_check_type || t.power_of_two_mode != ps.power_of_two_mode ||
        t.iteration > L->I) {
        freeCarry();
        return 0;
    }
    double *dst[7] = {ps.value, ps.sqrtm1_value, ps.half_value, ps.half_sqrtm1_value,
                      ps.alt_value, ps.block_start_value, ps.gerbicz_checksum};
    for (int j = 0; j < 7; j++)
        if (carry.num[j] && dst[j])
            gianttofxgp(carry.num[j], dst[j]);
    t.value = ps.value;
    t.sqrtm1_value = ps.sqrtm1_value;
    t.half_value = ps.half_value;
    t.half_sqrtm1_value = ps.half_sqrtm1_value;
    t.alt_value = ps.alt_value;
    t.block_start_value = ps.block_start_value;
    t.gerbicz_checksum = ps.gerbicz_checksum;
    t.final_giant = nullptr;
    t.half_giant = nullptr;
    ps = t;
    freeCarry();
    return 1;
}

// Sanity of a state read back: iteration counters inside the test.
static int plausibleState(loop_ctx *L)
{
    uint64_t period = shiftPeriod(L->nprime, w->c);
    if (ps.iteration > L->I || ps.shift >= period || ps.alt_shift >= period || ps.half_shift >= period)
        return 0;
    switch (ps.state) {
    case PS_PLAIN: return 1;
    case PS_DBL_FIRST:
    case PS_DBL_SECOND:
        return ps.check_start <= ps.iteration && ps.iteration <= ps.check_end && ps.check_end <= L->I;
    case PS_CHECKED: return 1;
    default:
        return ps.gerbicz_step >= 1 && ps.check_start <= ps.iteration && ps.iteration <= ps.check_end &&
               ps.check_end <= L->I && ps.check_end == ps.check_start + ps.gerbicz_step * ps.gerbicz_step &&
               ps.gerbicz_next_mul <= ps.check_end;
    }
}

// Reads the newest readable save file of the family, backups after it.
static int resumeFromSaveFiles(loop_ctx *L)
{
    int n = saveFileCount(&L->wstate);
    char fname[128];
    program_state keep = ps;
    for (int i = 0; i < n; i++) {
        saveFileName(&L->wstate, i, fname, sizeof(fname));
        if (access(fname, R_OK) != 0)
            continue;
        ps = keep;
        if (readPRPSaveFile(fname, w, &ps) && plausibleState(L) && beforeRollbackLimit(&ps))
            return 1;
    }
    ps = keep;
    return 0;
}

static int abortCandidate(loop_ctx *L)
{
    char buf[200];
    aborted = 1;
    snprintf(buf, sizeof(buf), "Fatal Error, Check Number = %d, test of %.120s aborted\n", 0, L->text);
    OutputBoth(buf);
    unlinkSaveFiles(&L->wstate);
    freeAll(L);
    gerbicz_candidate_done();
    *L->res = 0;
    if (IniGetInt(INI_FILE, "StopOnAbort", 0) == 0)
        return OUT_DONE;
    long line = IniGetInt(INI_FILE, "PgenLine", 0);
    IniWriteInt(INI_FILE, "PgenLine", line + 1);
    return OUT_STOP;
}

static int restartProcedure(loop_ctx *L)
{
    int generic_mode = generic;
    // A rollback must not forget the errors that caused it.
    pending_error_count = maxErrorCounts(pending_error_count, ps.error_count);
    if (sleep5) {
        OutputBoth("Possible hardware failure, consult the readme file.\n");
        if (generic_mode)
            OutputBoth("Continuing from last save file.\n");
        int done = gerbicz_wait_hook ? gerbicz_wait_hook() : SleepFive();
        sleep5 = 0;
        if (!done) {
            freeAll(L);
            *L->res = 0;
            return OUT_STOP;
        }
    } else if (generic_mode) {
        OutputBoth("Continuing from last save file.\n");
    }
    long inc = IniGetRangedInt("FFT_Increment", 0, 0, LONG_MAX - 1) + 1;
    int removed = 0;
    if (recovering) {
        if (inc < maxfftinc) {
            OutputBoth("Restarting using fewer GPU computing...\n");
        } else {
            OutputBoth("Too much retries, restarting from the beginning using fewer GPU computing...\n");
            inc = 0;
            unlinkSaveFiles(&L->wstate);
            removed = 1;
        }
    } else if (inc == maxfftinc) {
        OutputBoth("Too much retries, restarting from the beginning using fewer GPU computing...\n");
        unlinkSaveFiles(&L->wstate);
        removed = 1;
        recovering = 1;
    }
    IniWriteInt(INI_FILE, "FFT_Increment", inc);

    // A candidate that keeps failing without getting further is given up.
    if (++restarts_without_progress > max_restarts_without_progress)
        return abortCandidate(L);

    if (!removed)
        carryNewestSave(L);
    else
        freeCarry();
    freeAll(L);
    *L->res = 0;
    return OUT_RESTART;
}

static int invalidData(loop_ctx *L)
{
    OutputBoth("ERROR: Invalid FFT data.  Restarting from last save file.\n");
    inc_error_count(ERRCNT_BADDATA_SHIFT, &ps.error_count);
    sleep5 = 1;
    return restartProcedure(L);
}

// 1 when written.  A timed save may hold work no check has passed yet, so it
// is no proof of progress.
static int writeSave(loop_ctx *L, int special, int timed)
{
    char buf[200];
    if (!writeSaveFile(&L->wstate, w, &ps)) {
        snprintf(buf, sizeof(buf), "Error writing intermediate file: %s\n", L->wstate.base_name);
        OutputBoth(buf);
        return 0;
    }
    if (special)
        setWriteSaveFileSpecial(&L->wstate);
    // The newest save is now one of this run: a later failure sets its own limit.
    have_rollback_limit = 0;
    // Progress means a save beyond every iteration reached before.
    if (!timed && ps.iteration > best_iteration) {
        best_iteration = ps.iteration;
        restarts_without_progress = 0;
    }
    return 1;
}

// Starts a new Gerbicz block or the final double-checked stretch.
static void newBlock(loop_ctx *L)
{
    uint64_t D = L->I - ps.iteration;
    if (D > 48) {
        float adj = iniGetFloat("PRPGerbiczCompareIntervalAdj", 1.0);
        if (adj < 0.001f || adj > 1.0f)
            adj = 0.5f;
        long interval = IniGetInt(INI_FILE, "GerbiczCompareInterval", 1000000);
        long B = (long)((double)interval * (double)adj);
        if (B < 25)
            B = 25;
        if ((uint64_t)B > D)
            B = (long)D;
        uint64_t Ls = (uint64_t)floor(sqrt((double)B));
        while (Ls * Ls > (uint64_t)B)
            Ls--;
        while ((Ls + 1) * (Ls + 1) <= (uint64_t)B)
            Ls++;
        ps.state = PS_BLOCK;
        ps.gerbicz_step = Ls;
        ps.check_start = ps.iteration;
        ps.gerbicz_next_mul = ps.iteration + Ls;
        ps.check_end = ps.iteration + Ls * Ls;
        double *t = ps.alt_value;
        ps.alt_value = ps.block_start_value;
        ps.block_start_value = t;
        fxgpcopy(ps.value, ps.gerbicz_checksum);
        if (IniGetInt(INI_FILE, "GerbiczVerbosity", 1) > 1) {
            char buf[120];
            snprintf(buf, sizeof(buf), "Start Gerbicz block of size %lu at iteration %lu.\n",
                     (unsigned long)(Ls * Ls), (unsigned long)(ps.check_start + 1));
            OutputBoth(buf);
        }
    } else {
        ps.state = PS_DBL_FIRST;
        ps.check_start = ps.iteration;
        ps.check_end = L->I;
        if (ps.alt_shift != 0) {
            fxgpadd3(ps.alt_value, ps.alt_value, ps.alt_value);
            ps.alt_shift = incShift(ps.alt_shift, L->nprime, w->c);
        }
    }
}

// A final residue that cannot be read back: the data are bad.
static int unrecoverable(loop_ctx *L)
{
    OutputBoth("Unrecoverable error, Restarting with  larger FFT length...\n");
    return invalidData(L);
}

// Gaussian-Mersenne: the square root of -1 from the final and half-way values.
static void outputGaussianSqrtm1(loop_ctx *L)
{
    mpz_t F, G, m, n, t, s1, s2;
    mpz_inits(F, G, m, n, t, s1, s2, NULL);
    gtompz(ps.final_giant, F);
    gtompz(ps.half_giant, G);
    gtompz(M, m);
    gtompz(N, n);
    mpz_mod(F, F, m);
    mpz_mod(G, G, m);
    int r35 = (w->n % 8 == 3 || w->n % 8 == 5);
    if (!r35)
        mpz_invert(G, G, n);
    mpz_mul(t, F, G);
    mpz_mod(t, t, n);
    mpz_add_ui(t, t, 1);
    if (mpz_cmp(t, n) == 0) {
        giant gs = newgiant(FFTLEN * 8 + 16);
        fxgptogiant(ps.sqrtm1_value, gs);
        gtompz(gs, s1);
        fxgptogiant(ps.half_sqrtm1_value, gs);
        gtompz(gs, s2);
        mpz_mod(s1, s1, m);
        mpz_mod(s2, s2, m);
        if (!r35)
            mpz_invert(s2, s2, n);
        mpz_mul(s1, s1, s2);
        mpz_mod(s1, s1, n);
        mpztog(s1, gs);
        double *fx = nullptr;
        if (IniGetInt(INI_FILE, "Svgsqrtm1", 0)) {
            fx = L->lr.one ? L->lr.one : allocFFT();
            L->lr.one = fx;
            gianttofxgp(gs, fx);
        }
        outputSqrtm1(gs, N, fx, L->I, string_rep, "sqR");
        free(gs);
    }
    mpz_clears(F, G, m, n, t, s1, s2, NULL);
}

// Gaussian-Mersenne: hands over the final and half-way residues.
static int gaussianMersenneEnd(loop_ctx *L, giant r)
{
    int size = FFTLEN * 16 + 16;
    ps.final_giant = newgiant(size);
    gtog(r, ps.final_giant);
    ps.half_giant = newgiant(size);
    if (!toGiantUnshifted(ps.half_value, ps.half_shift, L->nprime, ps.half_giant)) {
        free(ps.final_giant);
        free(ps.half_giant);
        ps.final_giant = ps.half_giant = nullptr;
        return unrecoverable(L);
    }
    if (L->want_sqrt)
        outputGaussianSqrtm1(L);
    unlinkSaveFiles(&L->wstate);
    freeAll(L);
    gerbicz_candidate_done();
    return OUT_DONE;
}

// The double-checked value must give the same residue as the value.
static int confirmAltResidue(loop_ctx *L, giant r, int prime)
{
    giant r2 = L->lr.tmp2;
    if (!toGiantUnshifted(ps.alt_value, ps.alt_shift, L->nprime, r2))
        return unrecoverable(L);
    if (mul_final != 0)
        basemulg(r2, w, L->base, mul_final);
    modg(N, r2);
    int prime2 = isPRPg(r2, N, w, L->base, L->type);
    if (!prime2 && L->type == 6)
        iaddg(1, r2);
    formatresidue(r2, alt_res64);
    if (prime2 != prime || (!prime && strcmp(res64, alt_res64) != 0) || gcompg(r, r2) != 0)
        return invalidData(L);
    freeFFT(&ps.alt_value);
    return OUT_GO_ON;
}

// Prints the verdict, the known factors and the time; the test is over.
static int reportVerdict(loop_ctx *L, int prime)
{
    char buf[600];
    if (prime) {
        if (L->want_sqrt && L->type != 7) {
            giant x = L->lr.tmp2;
            fxgptogiant(ps.sqrtm1_value, x);
            modg(N, x);
            if (mul_final != 0)
                basemulg(x, w, L->base, mul_final);
            outputSqrtm1(x, N, ps.sqrtm1_value, L->I, string_rep, "sqx");
        }
        formatPRPVerdict(buf, sizeof(buf) - 64, string_rep, L->type, L->base, 1, res64, nbdg);
        *L->res = 1;
    } else {
        formatPRPVerdict(buf, sizeof(buf) - 64, string_rep, L->type, L->base, 0, res64, nbdg);
        *L->res = 0;
    }
    if (string_rep_truncated && w->known_factors) {
        char kf[400];
        snprintf(kf, sizeof(kf), "Known factors used for PRP test were: %.300s\n", w->known_factors);
        long want = IniGetInt(INI_FILE, prime ? "OutputPrimes" : "OutputComposites", 0);
        if (want && !IniGetInt(INI_FILE, "NoKbnresultFile", 0))
            OutputBoth(kf);
        else
            OutputStr(kf);
    }
    unlinkSaveFiles(&L->wstate);
    clearline(100);
    if (prime)
        OutputStr("\033[7m");
    OutputBoth(buf);
    if (prime)
        OutputStr("\033[0m");
    char tline[80];
    strcpy(tline, "  Time: ");
    fxgpend_timer(2);
    fxgpwrite_timer(tline + strlen(tline), 2, 3);
    OutputBoth(tline);
    freeAll(L);
    gerbicz_candidate_done();
    return OUT_DONE;
}

// Final stage: verdict from the last residue.
static int finalStage(loop_ctx *L)
{
    giant r = L->lr.tmp;
    freeFFT(&L->lr.one);
    if (ps.error_check_type == 1) {
        iniWriteFloat11g("PRPGerbiczCompareIntervalAdj", 1.0);
        freeFFT(&ps.block_start_value);
        freeFFT(&ps.gerbicz_checksum);
    }
    if (!toGiantUnshifted(ps.value, ps.shift, L->nprime, r))
        return unrecoverable(L);
    if (mul_final != 0)
        basemulg(r, w, L->base, mul_final);
    if (L->type == 7)
        return gaussianMersenneEnd(L, r);

    modg(N, r);
    int prime = isPRPg(r, N, w, L->base, L->type);
    if (!prime && L->type == 6)
        iaddg(1, r);
    formatresidue(r, res64);
    if (ps.state == PS_DBL_FIRST || ps.state == PS_CHECKED) {
        int out = confirmAltResidue(L, r, prime);
        if (out != OUT_GO_ON)
            return out;
    }
    return reportVerdict(L, prime);
}

// Whether the exponent bit of iteration i asks for a multiplication.
static int mulBit(loop_ctx *L, uint64_t i)
{
    if (i > L->V || i + 2 > L->Nlen)
        return 0;
    return mpz_tstbit(L->E, (mp_bitcnt_t)(L->Nlen - 2 - i)) ? 1 : 0;
}

// ---- set-up --------------------------------------------------------------------

// Base of the test. The Proth and Gaussian-Mersenne bases are chosen by their
// entries.
static void chooseBase(loop_ctx *L, work_unit *wu, uint64_t a)
{
    if (L->type == 6 || L->type == 7) {
        L->base = (L->type == 6 && wu->prp_base) ? wu->prp_base : a;
        return;
    }
    long fb = IniGetInt(INI_FILE, "FBase", (long)wu->prp_base);
    // A base that tells nothing about the form gives way to the next
    // usable one (the Fermat wrapper has said so).
    if (fb >= 2 && N) {
        number_form form;
        form_init(&form);
        form_set_words(&form, wu->k, wu->b, wu->c);
        fb = (long)choose_fermat_base((uint64_t)fb, &form, N, 0, nullptr);
        form_clear(&form);
    }
    wu->prp_base = (uint32_t)fb;
    L->base = fb ? (uint64_t)fb : a;
}

// Residue type, base, limits and exponent mode; returns the ErrorChecking entry.
static long readSettings(loop_ctx *L, work_unit *wu, uint64_t a)
{
    L->want_sqrt = IniGetInt(INI_FILE, "Svgsqrtm1", 0) || IniGetInt(INI_FILE, "Prtsqrtm1", 0) ||
                   IniGetInt(INI_FILE, "Svtsqrtm1", 0) || IniGetInt(INI_FILE, "Svzsqrtm1", 0);
    if (IniGetInt(INI_FILE, "FermatPRPtest", 0))
        wu->residue_type = quotient ? 5 : 1;
    int type = wu->residue_type ? wu->residue_type : (int)IniGetInt(INI_FILE, "PRPResidueType", 5);
    if (type == 5 && !wu->known_factors)
        type = 1;
    L->type = type;
    chooseBase(L, wu, a);
    int straight = (int)IniGetInt(INI_FILE, "PRPStraightForward", 0);
    long errchecking = IniGetInt(INI_FILE, "ErrorChecking", 1);
    L->max_roundoff = iniGetFloat("MaxRoundoffError", 0.40625);
    L->rollback_roundoff = iniGetFloat("RoundoffRollbackError", 0.475);
    L->style = (int)IniGetInt(INI_FILE, "ErrorCountMessages", 3);
    L->p2mode = (!straight && wu->b == 2) || type == 7;
    return errchecking;
}

// The exponent of the residue type and the multiplier applied at the end.
static void buildExponent(loop_ctx *L, work_unit *wu)
{
    int type = L->type;
    L->Nmod = (type == 7 && M) ? M : N;
    L->nprime = type == 7 ? 2 * wu->n : wu->n;
    mpz_init(L->E);
    mpz_t kz;
    mpz_init(kz);
    gtompz(gk, kz);
    mul_final = 0;
    if (L->p2mode) {
        uint64_t m = (type == 1 || type == 3 || type == 5) ? wu->n : wu->n - 1;
        if (wu->k == 1.0)
            mpz_set_ui(L->E, 1);
        else
            mpz_set(L->E, kz);
        mpz_mul_2exp(L->E, L->E, m);
        if (type == 1 || type == 5)
            mul_final = (int32_t)(wu->c - 1);
        else if (type == 2)
            mul_final = (int32_t)((wu->c - 1) / 2);
    } else if (type == 5) {
        mpz_mul_2exp(L->E, kz, 0);
        mpz_ui_pow_ui(kz, wu->b, wu->n);
        mpz_mul(L->E, L->E, kz);
        if (wu->c >= 0)
            mpz_add_ui(L->E, L->E, (unsigned long)wu->c);
        else
            mpz_sub_ui(L->E, L->E, (unsigned long)(-wu->c));
        mpz_sub_ui(L->E, L->E, 1);
    } else {
        gtompz(N, L->E);
        mpz_sub_ui(L->E, L->E, 1);
        // The Proth and strong residues are powers of (N-1)/2.
        if (type == 6 || type == 2)
            mpz_fdiv_q_2exp(L->E, L->E, 1);
    }
    L->Nlen = mpz_sizeinbase(L->E, 2);
    L->I = L->Nlen - 1;
    L->H = (L->I >> 1) - 1;
    if (!L->p2mode)
        L->V = L->Nlen;  // every bit of the exponent may ask for a multiplication
    else if (wu->k == 1.0)
        L->V = 1;
    else if (wu->k > 0.0)
        L->V = (uint64_t)ceil(log2(wu->k));
    else
        L->V = (uint64_t)bitlen(gk);
    mpz_clear(kz);
}

// N = 1 (mod 4): only then has -1 a square root to look for.
static int nMinusOneDivisibleBy4(const loop_ctx *L, const work_unit *wu)
{
    if (wu->b == 2 && L->type != 5)
        return ((1 - wu->c) % 4) == 0;
    mpz_t t;
    mpz_init(t);
    gtompz(N, t);
    mpz_sub_ui(t, t, 1);
    int r = mpz_fdiv_ui(t, 4) == 0;
    mpz_clear(t);
    return r;
}

static void allocNumbers(loop_ctx *L)
{
    int gsize = (L->type == 7 ? FFTLEN * 16 : FFTLEN * 8) + 16;
    L->lr.tmp = allocGiant(gsize);
    L->lr.tmp2 = allocGiant(gsize);
    ps.value = allocFFT();
    ps.sqrtm1_value = allocFFT();
    // The square roots of -1 and the half-way value change only where they
    // are tracked (and the half-way value of a Gaussian-Mersenne test);
    // elsewhere all three stay the starting value, which one array holds for
    // them (the save files carry it three times, as before).
    if (L->track_sqrt || L->type == 7) {
        ps.half_value = allocFFT();
        ps.half_sqrtm1_value = allocFFT();
    } else {
        ps.half_value = ps.half_sqrtm1_value = ps.sqrtm1_value;
    }
}

// 0 none, 1 Gerbicz blocks, 2 double-checked intervals.
static int errorCheckType(long errchecking, int p2mode)
{
    switch (errchecking) {
    case 0: return 0;
    case 1: return p2mode ? 1 : 0;
    case 2: return p2mode ? 1 : 2;
    case 3: return 2;
    default: return 0;
    }
}

// The state's identity and the numbers its check type needs.
static void setCheckType(loop_ctx *L, work_unit *wu, int ect)
{
    ps.error_check_type = ect;
    ps.residue_type = L->type;
    ps.power_of_two_mode = L->p2mode;
    ps.prp_base = (uint32_t)L->base;
    if (ect >= 1)
        ps.alt_value = allocFFT();
    if (ect == 1) {
        ps.block_start_value = allocFFT();
        ps.gerbicz_checksum = allocFFT();
    }
    snprintf(wu->stage, sizeof(wu->stage), "%s", (L->type == 6 || L->type == 7) ? "Proth" : "PRP");
}

// Restart bookkeeping follows the candidate.
static void followCandidate(loop_ctx *L)
{
    if (restart_key && gcompg(restart_key, L->Nmod) == 0)
        return;
    free(restart_key);
    restart_key = newgiant(L->Nmod->sign + 2);
    gtog(L->Nmod, restart_key);
    forgetRestarts();
}

// ---- resume or start -------------------------------------------------------------

// The carried residue of a restart, else the newest readable save file; 1 when found.
static int findResumePoint(loop_ctx *L, int *from_carry)
{
    *from_carry = 0;
    if (useCarry(L)) {
        *from_carry = 1;
        L->wu->fraction_done = (double)ps.iteration / (double)L->I;
        return 1;
    }
    return resumeFromSaveFiles(L);
}

static void announceResume(loop_ctx *L, int from_carry)
{
    char buf[600], fmt[120];
    restarting = 1;
    fxgpstart_timer(2);
    snprintf(fmt, sizeof(fmt), "Resuming %s test of %%s at bit %%ld [%%.%df%%%%]\n", testKind(L->type, 1),
             PRECISION);
    snprintf(buf, sizeof(buf), fmt, string_rep, (long)(ps.iteration + 1),
             truncPct((double)(ps.iteration + 1) * 100.0 / (double)L->Nlen));
    outputMaybeBoth(buf, restarting || verbose);
    if (from_carry)
        writeSave(L, 0, 0);
}

// The base, shifted by a random count where shifting is allowed; returns the shift.
static uint64_t setStartValue(loop_ctx *L)
{
    const work_unit *wu = L->wu;
    uint64_t shift = 0;
    giant g = L->lr.tmp;
    itog((int)L->base, g);
    if (wu->b == 2 && wu->k == 1.0 && (wu->c == 1 || wu->c == -1) && wu->n > 1000 &&
        IniGetInt(INI_FILE, "Shifting", 1) != 0 && maxbitsinfftlen / 2 > 64) {
        srand((unsigned)time(nullptr));
        long r = ((long)rand() << 16) + rand();
        unsigned long v = (unsigned long)IniGetInt(INI_FILE, "InitialShiftCount", r);
        shift = v % (maxbitsinfftlen / 2 - 64);
        gshiftleft((int)shift, g);
        modg(L->Nmod, g);
    }
    gianttofxgp(g, ps.value);
    ps.shift = shift;
    ps.alt_shift = shift;
    fxgpcopy(ps.value, ps.half_value);
    fxgpcopy(ps.value, ps.sqrtm1_value);
    fxgpcopy(ps.value, ps.half_sqrtm1_value);
    ps.half_shift = 0;
    ps.iteration = 0;
    ps.error_count = 0;
    return shift;
}

// End of the double-checked interval starting at from, by the given entry.
static uint64_t doubleCheckEnd(loop_ctx *L, const char *key, uint64_t from)
{
    long dci = IniGetInt(INI_FILE, key, 100000);
    if (dci < 1)
        dci = 1;
    return from + (uint64_t)dci < L->I ? from + (uint64_t)dci : L->I;
}

// The first checked stretch of the check type.
static void startCheckState(loop_ctx *L, int ect, uint64_t shift)
{
    if (ect == 0) {
        ps.state = PS_PLAIN;
        ps.check_start = 0;
        ps.check_end = L->I;
    } else if (ect == 1) {
        fxgpcopy(ps.value, ps.alt_value);
        ps.alt_shift = shift;
        ps.check_end = L->V < L->I ? L->V : L->I;
        if (L->wu->k != 1.0) {
            ps.state = PS_DBL_FIRST;
            ps.check_start = 0;
        } else {
            ps.state = PS_CHECKED;
        }
    } else {
        ps.state = PS_DBL_FIRST;
        ps.check_start = 0;
        ps.check_end = doubleCheckEnd(L, "DoublecheckCompareInterval", 0);
        if (shift) {
            fxgpadd3(ps.value, ps.value, ps.alt_value);
            ps.alt_shift = incShift(shift, L->nprime, L->wu->c);
        } else {
            fxgpcopy(ps.value, ps.alt_value);
            ps.alt_shift = 0;
        }
    }
}

static void startFresh(loop_ctx *L, int ect)
{
    char buf[600];
    uint64_t shift = setStartValue(L);
    startCheckState(L, ect, shift);
    L->wu->fraction_done = 0.0;
    fxgpclear_timers();
    fxgpstart_timer(2);
    if (showdigits)
        snprintf(buf, sizeof(buf), "Starting %s test of %s (%d decimal digits)\n", testKind(L->type, 0),
                 string_rep, nbdg);
    else
        snprintf(buf, sizeof(buf), "Starting %s test of %s\n", testKind(L->type, 0), string_rep);
    outputMaybeBoth(buf, restarting || verbose);
}

// Error counts kept over restarts, the FFT in use, constants of the loop.
static void prepareLoop(loop_ctx *L, int ect)
{
    char buf[600], desc[256];
    ps.error_count = maxErrorCounts(ps.error_count, pending_error_count);
    fxgpstart_timer(1);
    fxgpfft_description(desc);
    snprintf(buf, sizeof(buf), "%s, a = %lu\n", desc, (unsigned long)L->base);
    outputMaybeBoth(buf, restarting || verbose);
    fxgpsetmulbyconst((int64_t)L->base);
    if (L->track_sqrt) {
        L->lr.one = allocFFT();
        itofxgp(1, L->lr.one);
    }
    if (ect >= 1)
        L->style |= 0x8000;
}

// ---- the iterations --------------------------------------------------------------

namespace {

// What the loop carries from one iteration to the next.
struct loop_vars {
    uint64_t Z0, Z1;             // careful zone: squared on the host near its ends
    int first_line;
    uint64_t iters_since_line;
    int need_upload;             // the GPU does not hold the current number yet
    time_t last_save;
    long save_interval;
};

// One iteration: what it is and what it found.
struct iter_step {
    uint64_t i;                  // iteration done
    uint64_t it;                 // iteration count after it
    int state;                   // state it was done in
    int stop, forced, timed;
    int checking, gerbicz;
    double err;
    int measured, host_op;
    int save, special, boundary;
};

} // namespace

static void initLoopVars(loop_ctx *L, loop_vars *V)
{
    V->Z0 = 0;
    V->Z1 = L->I;
    if (L->type == 7) {
        if (ps.iteration <= L->H)
            V->Z1 = L->H;
        else
            V->Z0 = L->H;
    }
    V->first_line = 1;
    V->iters_since_line = 0;
    V->need_upload = 1;
    // Saves on the DiskWriteTime timer, as in the classic loops, so that a
    // crash loses at most that much; the block in progress is saved as it is
    // and, resumed, still checked whole.
    V->last_save = time(nullptr);
    V->save_interval = DISK_WRITE_TIME * 60;
    fxgpclear_timer(0);
    fxgpstart_timer(0);
}

// Test hook: damage the host copy of a number before this iteration.
static void injectFault(loop_vars *V, const iter_step *S)
{
    if (!gerbicz_inject_at || S->i + 1 != gerbicz_inject_at)
        return;
    double *target = gerbicz_inject_what == 1 ? ps.gerbicz_checksum : ps.value;
    if (target && (gerbicz_inject_what != 1 || S->state == PS_BLOCK)) {
        target[1] += 1.0;
        V->need_upload = 1;
        gerbicz_inject_at = 0;
    }
}

// New block when due; what this iteration is and whether it saves.
static void beginIteration(loop_ctx *L, loop_vars *V, iter_step *S)
{
    if (ps.state == PS_CHECKED) {
        newBlock(L);
        V->need_upload = 1;
    }
    uint64_t i = ps.iteration;
    S->i = i;
    S->stop = 0;
    if (THREAD_STOP) {
        THREAD_STOP = 0;
        S->stop = 1;
    }
    S->forced = (i == 0) || (have_roundoff_iter && (i == last_roundoff_iter || i + 8 == last_roundoff_iter));
    S->timed = i % 128 == 0 && (long)(time(nullptr) - V->last_save) > V->save_interval;
    S->state = ps.state;
    S->checking = ps.error_check_type != 0;
    S->gerbicz = ps.error_check_type == 1;
    S->err = 0.0;
    S->measured = 0;
    S->host_op = 0;
    injectFault(V, S);
}

static int isMultiplyState(int state)
{
    return state == PS_BLOCK_MUL || state == PS_VERIFY_MUL || state == PS_VERIFY_LAST;
}

// The checksum products of a Gerbicz block and its verification.
static void multiplyStep(loop_vars *V, iter_step *S)
{
    double *x, *y;
    if (S->state == PS_BLOCK_MUL) {
        x = ps.value;
        y = ps.gerbicz_checksum;
    } else if (S->state == PS_VERIFY_MUL) {
        x = ps.block_start_value;
        y = ps.alt_value;
    } else {
        fxgpcopy(ps.value, ps.block_start_value);
        x = ps.value;
        y = ps.gerbicz_checksum;
    }
    E_CHK = 1;
    MULBYCONST = 0;
    fxgp_clear_maxerr();
    if (cufftonly) {
        fxgpmul(x, y);
        S->err = fxgp_get_maxerr();
        S->host_op = 1;
    } else {
        S->err = cuda_fxgpmul(x, y, 3);
    }
    S->measured = 1;
    V->need_upload = 1;
}

// Square roots of -1 seen on the way, before x (held times 2^s) is squared.
static void trackSqrtm1(loop_ctx *L, loop_vars *V, uint64_t i, double *x, uint64_t s)
{
    int type = L->type;
    if ((type == 6 || type == 7) && i + 2 == L->Nlen) {
        copyUnshifted(L, x, s, ps.sqrtm1_value);
    } else if (type != 7 && !L->sqrt_found) {
        V->need_upload = 1;  // host products reuse the device buffers
        fxgpcopy(x, ps.half_value);
        fxgpsquare(ps.half_value);
        fxgpadd(L->lr.one, ps.half_value);
        if (fxgpiszero(ps.half_value)) {
            copyUnshifted(L, x, s, ps.sqrtm1_value);
            L->sqrt_found = 1;
        }
    }
    if (type == 7 && i == L->H)  // a^(2^H): its product with the last root is the root of -1
        copyUnshifted(L, x, s, ps.half_sqrtm1_value);
}

// The host copy must be current wherever it is read after iteration nx.
static int hostCopyNeeded(loop_ctx *L, const loop_vars *V, const iter_step *S, uint64_t nx)
{
    return S->stop || S->timed || nx == ps.check_end || nx == L->I ||
           (S->gerbicz && nx == ps.gerbicz_next_mul) ||
           (have_roundoff_iter && (nx == last_roundoff_iter || nx + 8 == last_roundoff_iter)) ||
           (L->track_sqrt && ((L->type != 7 && !L->sqrt_found) || nx + 2 >= L->Nlen || nx == L->H)) ||
           (interimResidues && nx > 0 && (nx % (uint64_t)interimResidues) <= 1) ||
           (interimFiles && nx % (uint64_t)interimFiles == 0) || nx + 40 > V->Z1 ||
           (gerbicz_inject_at && nx + 1 >= gerbicz_inject_at);
}

// Flags of a device squaring: bit 0 uploads the host copy first, bit 1 brings
// the result back to the host.
static int deviceFlags(loop_ctx *L, const loop_vars *V, const iter_step *S, const double *x)
{
    uint64_t i = S->i, nx = i + 1;
    int state = S->state, gerbicz = S->gerbicz;
    int dbl = (state == PS_DBL_FIRST || state == PS_DBL_SECOND);
    int flags;
    if (zp || generic || i <= V->Z0 + 51)
        flags = 3;
    else if (i + 41 >= V->Z1 || S->forced)
        flags = 2;
    else if (restarting) {
        flags = 1;
        restarting = 0;
    } else if (dbl && (nx == ps.check_end || nx == ps.gerbicz_next_mul))
        flags = 2;
    else if (gerbicz && state == PS_BLOCK && nx == ps.gerbicz_next_mul)
        flags = 2;
    else if (gerbicz && i + 1050 == L->Nlen)
        flags = 2;
    else if (gerbicz && (x == ps.alt_value || x == ps.gerbicz_checksum))
        flags = 3;
    else if (ps.check_start < i && i < ps.check_end)
        flags = 0;
    else
        flags = 3;
    if (hostCopyNeeded(L, V, S, nx))
        flags |= 2;
    if (V->need_upload)
        flags |= 1;
    return flags;
}

// The squaring of the value or of the double-checked value.
static void squareStep(loop_ctx *L, loop_vars *V, iter_step *S)
{
    uint64_t i = S->i;
    int state = S->state;
    double *x;
    uint64_t *xs;
    if (state == PS_DBL_SECOND || state == PS_VERIFY) {
        x = ps.alt_value;
        xs = &ps.alt_shift;
    } else {
        x = ps.value;
        xs = &ps.shift;
    }
    int on_value = (state == PS_PLAIN || state == PS_DBL_FIRST || state == PS_BLOCK);
    if (on_value && L->track_sqrt)
        trackSqrtm1(L, V, i, x, *xs);

    int echk = ERRCHK || i < 50 || i + 51 >= L->Nlen || S->forced || (!S->checking && i % 128 == 0);
    MULBYCONST = mulBit(L, i);
    E_CHK = echk;
    fxgp_clear_maxerr();
    int redo = careful_redo && have_roundoff_iter && i == last_roundoff_iter;
    if (redo) {
        E_CHK = 0;
        fxgpsquare_carefully(x);
        careful_redo = 0;
        echk = 0;
        S->host_op = 1;
    } else if (i <= V->Z0 + 50 || i + 40 > V->Z1) {
        fxgpsquare_carefully(x);
        S->err = fxgp_get_maxerr();
        S->host_op = 1;
    } else if (cufftonly || (S->gerbicz && i + 1050 > L->Nlen)) {
        fxgpsquare(x);
        S->err = fxgp_get_maxerr();
        S->host_op = 1;
    } else {
        S->err = cuda_fxgpsquare(x, deviceFlags(L, V, S, x));
        V->need_upload = 0;
    }
    if (S->host_op)
        V->need_upload = 1;
    S->measured = echk;
    *xs = doubleShift(*xs, L->nprime, L->wu->c);
    if (L->type == 7 && i == L->H && on_value) {
        fxgpcopy(ps.value, ps.half_value);
        ps.half_shift = ps.shift;
        V->Z0 = L->H;
        V->Z1 = L->I;
    }
}

// Saves made from here on are never used again: the loop starts over.
static int restartFromBeginning(loop_ctx *L)
{
    unlinkSaveFiles(&L->wstate);
    freeCarry();
    return restartProcedure(L);
}

// A round-off error above the limit: a repeat is redone carefully, a large
// one or one without checks restarts.
static int roundoffError(loop_ctx *L, const iter_step *S)
{
    char buf[600];
    uint64_t i = S->i;
    double err = S->err;
    if (have_roundoff_iter && i == last_roundoff_iter && err == last_roundoff) {
        OutputBoth("Disregard last error.  Result is reproducible and thus not a hardware problem.\n");
        inc_error_count(ERRCNT_REPEAT_SHIFT, &ps.error_count);
        OutputBoth("For added safety, redoing iteration using a slower, more reliable method.\n");
        careful_redo = 1;
        return restartProcedure(L);
    }
    char e1[100];
    snprintf(e1, sizeof(e1), "ERROR: ROUND OFF (%.10g) > %.10g\n", err, (double)L->max_roundoff);
    snprintf(buf, sizeof(buf), "Bit: %ld/%ld, %s", (long)(i + 1), (long)L->I, e1);
    OutputBoth(buf);
    inc_error_count(ERRCNT_ROUNDOFF_SHIFT, &ps.error_count);
    if (!S->checking || err > L->rollback_roundoff) {
        recovering = 1;
        last_roundoff = err;
        last_roundoff_iter = i;
        have_roundoff_iter = 1;
        return restartProcedure(L);
    }
    return OUT_GO_ON;
}

// Normalisation of host products and the round-off of the iteration.
static int checkIterationErrors(loop_ctx *L, iter_step *S)
{
    if (S->host_op && S->measured && balerr) {
        OutputBoth("Normalization error, restarting from the beginning using fewer GPU computing...\n");
        recovering = 1;
        return restartFromBeginning(L);
    }
    if (!S->measured)
        return OUT_GO_ON;
    if (gerbicz_roundoff_hook)
        S->err = gerbicz_roundoff_hook(ps.iteration, S->err);
    if (S->err > L->max_seen)
        L->max_seen = S->err;
    if (S->err > L->max_roundoff)
        return roundoffError(L, S);
    return OUT_GO_ON;
}

// One iteration further; the fraction done counts both passes of a double check.
static void advance(loop_ctx *L, loop_vars *V, iter_step *S)
{
    ps.iteration++;
    V->iters_since_line++;
    uint64_t it = ps.iteration;
    S->it = it;
    work_unit *wu = L->wu;
    if (S->state == PS_DBL_FIRST || S->state == PS_DBL_SECOND) {
        double f = (double)ps.check_start + (double)(it - ps.check_start) / 2.0;
        if (S->state == PS_DBL_SECOND)
            f += (double)(ps.check_end - ps.check_start) / 2.0;
        wu->fraction_done = f / (double)L->I;
    } else {
        wu->fraction_done = (double)it / (double)L->I;
    }
    if (wu->fraction_done > 1.0)
        wu->fraction_done = 1.0;
}

// The iteration line on the screen and the iteration count in the results.
static void printProgress(loop_ctx *L, loop_vars *V, const iter_step *S)
{
    uint64_t it = S->it;
    int in_mul = S->state >= PS_BLOCK_MUL && S->state <= PS_VERIFY_LAST;
    if (((ITER_OUTPUT == 0 || it % (uint64_t)ITER_OUTPUT == 0) && !in_mul) || V->first_line) {
        char line[400];
        snprintf(line, sizeof(line), "Iteration: %ld / %ld [%.*f%%]", (long)it, (long)L->I, PRECISION,
                 truncPct(L->wu->fraction_done * 100.0));
        char em[400];
        if ((L->style & 0x7fff) == 1 && make_error_count_message(ps.error_count, L->style, em, sizeof(em)))
            strncat(line, em, sizeof(line) - strlen(line) - 1);
        fxgpend_timer(0);
        if (V->first_line) {
            strncat(line, ".\r", sizeof(line) - strlen(line) - 1);
            fxgpclear_timer(0);
        } else {
            char t[120];
            if (ERRCHK && L->max_seen >= 0.001) {
                snprintf(t, sizeof(t), ", roundoff: %5.3f", L->max_seen);
                strncat(line, t, sizeof(line) - strlen(line) - 1);
            }
            double ms = V->iters_since_line ? fxgptimers[0] / (double)V->iters_since_line : 0.0;
            snprintf(t, sizeof(t), ", ms/iter: %6.3f", ms);
            strncat(line, t, sizeof(line) - strlen(line) - 1);
            formatETA((double)(L->I - it) * ms / 1000.0, t, sizeof(t));
            strncat(line, t, sizeof(line) - strlen(line) - 1);
            strncat(line, "\r", sizeof(line) - strlen(line) - 1);
            fxgpclear_timer(0);
        }
        V->iters_since_line = 0;
        fxgpstart_timer(0);
        OutputStr(line);
        if ((L->style & 0x7fff) >= 2 && make_error_count_message(ps.error_count, L->style, em, sizeof(em)))
            OutputStr(em);
    }
    if ((ITER_OUTPUT_RES && it % (uint64_t)ITER_OUTPUT_RES == 0 && !in_mul) || (NO_GUI && S->stop)) {
        char buf[600];
        snprintf(buf, sizeof(buf), "Iteration %ld / %ld\n", (long)it, (long)L->I);
        writeResults(buf);
    }
}

// A failed comparison: the work since the start of the check is rolled back.
static void checkFailed(const char *what)
{
    char buf[600];
    snprintf(buf, sizeof(buf), "ERROR: Comparing %s values failed.  Rolling back to iteration %lu.\n", what,
             (unsigned long)ps.check_start);
    OutputBoth(buf);
    inc_error_count(ERRCNT_CHECK_SHIFT, &ps.error_count);
    have_rollback_limit = 1;
    rollback_limit = ps.check_start;
}

// End of the second pass of a double check: both values must agree.
static int compareDoubleCheck(loop_ctx *L, iter_step *S)
{
    uint64_t it = S->it;
    if (!areTwoPRPValsEqual(L->nprime, ps.value, ps.shift, ps.alt_value, ps.alt_shift)) {
        checkFailed("double-check");
        return restartProcedure(L);
    }
    if (ps.error_check_type == 2) {
        ps.check_start = it;
        ps.state = PS_DBL_FIRST;
        ps.check_end = doubleCheckEnd(L, "PRPDoublecheckCompareInterval", it);
    } else {
        ps.state = PS_CHECKED;
    }
    if (L->I - it > 999 || ps.error_count != 0)
        S->save = S->special = 1;
    return OUT_GO_ON;
}

// End of a Gerbicz verification: the checksum recomputed must match. The
// block size follows how often the check fails.
static int compareGerbiczCheck(loop_ctx *L, iter_step *S)
{
    float adj = iniGetFloat("PRPGerbiczCompareIntervalAdj", 1.0);
    if (!areTwoPRPValsEqual(L->nprime, ps.alt_value, 0, ps.gerbicz_checksum, 0)) {
        checkFailed("Gerbicz checksum");
        double na = adj * 0.25;
        iniWriteFloat11g("PRPGerbiczCompareIntervalAdj", na < 0.001 ? 0.001 : na);
        if (generic) {
            MAXBPD = 35.0;
            OutputBoth("Restarting from the beginning...\n");
            return restartFromBeginning(L);
        }
        return restartProcedure(L);
    }
    if (IniGetInt(INI_FILE, "GerbiczVerbosity", 1) != 0) {
        char buf[600];
        clearline(100);
        snprintf(buf, sizeof(buf), "Gerbicz error check passed at iteration %ld.%s", (long)S->it,
                 verbose ? "\n" : "\r");
        outputMaybeBoth(buf, verbose);
    }
    double na = adj * 1.0473;
    iniWriteFloat11g("PRPGerbiczCompareIntervalAdj", na > 1.0 ? 1.0 : na);
    double *t = ps.alt_value;
    ps.alt_value = ps.block_start_value;
    ps.block_start_value = t;
    ps.alt_shift = ps.shift;
    ps.state = PS_CHECKED;
    S->save = S->special = 1;
    return OUT_GO_ON;
}

// The next state after the iteration; an iteration count past the end of its
// stretch sets boundary.
static int nextState(loop_ctx *L, iter_step *S)
{
    uint64_t it = S->it;
    S->save = S->forced || S->stop || S->timed;
    S->special = 0;
    S->boundary = 0;
    switch (S->state) {
    case PS_PLAIN: break;
    case PS_DBL_FIRST:
        if (it == ps.check_end) {
            ps.state = PS_DBL_SECOND;
            ps.iteration = ps.check_start;
        } else if (it > ps.check_end)
            S->boundary = 1;
        break;
    case PS_DBL_SECOND:
        if (it == ps.check_end)
            return compareDoubleCheck(L, S);
        if (it > ps.check_end)
            S->boundary = 1;
        break;
    case PS_BLOCK:
        if (it == ps.check_end) {
            if (IniGetInt(INI_FILE, "GerbiczVerbosity", 1) > 1)
                OutputStr("Start Gerbicz error check.");
            fxgpcopy(ps.gerbicz_checksum, ps.alt_value);
            ps.state = PS_VERIFY;
            ps.iteration -= ps.gerbicz_step;
        } else if (it == ps.gerbicz_next_mul) {
            ps.state = PS_BLOCK_MUL;
            ps.iteration -= 1;
        } else if (it > ps.check_end || it > ps.gerbicz_next_mul)
            S->boundary = 1;
        break;
    case PS_BLOCK_MUL:
        ps.state = PS_BLOCK;
        ps.gerbicz_next_mul += ps.gerbicz_step;
        break;
    case PS_VERIFY:
        if (it == ps.check_end) {
            ps.state = PS_VERIFY_MUL;
            ps.iteration -= 1;
        } else if (it > ps.check_end)
            S->boundary = 1;
        break;
    case PS_VERIFY_MUL:
        if (it == ps.check_end) {
            ps.state = PS_VERIFY_LAST;
            ps.iteration -= 1;
        } else
            S->boundary = 1;
        break;
    case PS_VERIFY_LAST: return compareGerbiczCheck(L, S);
    default: break;
    }
    return OUT_GO_ON;
}

// Saves when due; a failed write is tried again within ten minutes.
static void saveIfDue(loop_ctx *L, loop_vars *V, const iter_step *S)
{
    if (!S->save)
        return;
    if (!writeSave(L, S->special, S->timed && !S->forced && !S->stop && !S->special) && V->save_interval > 600)
        V->save_interval = 600;
    V->last_save = time(nullptr);
}

static int stopTest(loop_ctx *L)
{
    char buf[600];
    clearline(100);
    snprintf(buf, sizeof(buf), "Stopping %s test of %s at iteration %ld [%.*f%%]\n", testKind(L->type, 2),
             string_rep, (long)ps.iteration, PRECISION, truncPct(L->wu->fraction_done * 100.0));
    OutputStr(buf);
    freeAll(L);
    *L->res = 0;
    return OUT_STOP;
}

// The residue of the value every InterimResidues iterations.
static int interimResidue(loop_ctx *L, const iter_step *S)
{
    const work_unit *wu = L->wu;
    int type = L->type;
    uint64_t it = S->it;
    uint64_t j = (wu->k == 1.0 && wu->c < 0) ? 1 : 0;
    if (it <= j || (it - j) % (uint64_t)interimResidues != 0)
        return OUT_GO_ON;
    giant g = L->lr.tmp2;
    if (!toGiantUnshifted(ps.value, ps.shift, L->nprime, g))
        return invalidData(L);
    if (L->p2mode && wu->c < 0)
        basemulg(g, w, L->base, -1);
    if (wu->known_factors && type != 5)
        modg(N, g);
    char r[17], buf[600];
    formatresidue(g, r);
    const char *kind = (type == 6 || type == 7) ? "Proth" : type == 2 ? "Strong PRP" : "Fermat PRP";
    snprintf(buf, sizeof(buf), "%s interim %s residue %.8s%.8s at iteration %ld\n", string_rep, kind, r, r + 8,
             (long)(it - j));
    OutputBoth(buf);
    return OUT_GO_ON;
}

// A save file of its own, never rotated, every InterimFiles iterations.
static void interimFile(loop_ctx *L, const iter_step *S)
{
    write_save_file_state ist;
    char iname[80];
    snprintf(iname, sizeof(iname), "%.16s.%03lu", L->name, (unsigned long)(S->it / (uint64_t)interimFiles));
    initSaveFileState(&ist, iname);
    ist.num_ordinary = SAVE_NO_ROTATION;
    if (!writeSaveFile(&ist, w, &ps)) {
        char buf[600];
        snprintf(buf, sizeof(buf), "Error writing intermediate file: %s\n", iname);
        OutputBoth(buf);
    }
}

// One iteration of the loop: OUT_GO_ON, or how the test ends here.
static int runIteration(loop_ctx *L, loop_vars *V)
{
    iter_step S;
    beginIteration(L, V, &S);
    if (isMultiplyState(S.state))
        multiplyStep(V, &S);
    else
        squareStep(L, V, &S);
    int out = checkIterationErrors(L, &S);
    if (out != OUT_GO_ON)
        return out;
    advance(L, V, &S);
    printProgress(L, V, &S);

    out = nextState(L, &S);
    if (out != OUT_GO_ON)
        return out;
    if (S.boundary) {
        OutputBoth("Too much errors ; Restarting with  larger FFT length...\n");
        ps.error_count |= ERRCNT_FLAG15;
        return restartProcedure(L);
    }
    // The number squared next is not the one the GPU holds.
    if (ps.state != S.state)
        V->need_upload = 1;
    saveIfDue(L, V, &S);
    if (S.stop)
        return stopTest(L);

    int st = S.state;
    if (interimResidues && (st == PS_PLAIN || st == PS_DBL_FIRST || st == PS_BLOCK)) {
        out = interimResidue(L, &S);
        if (out != OUT_GO_ON)
            return out;
    }
    if (interimFiles && (st == PS_PLAIN || st == PS_DBL_SECOND || st == PS_BLOCK) && S.it > 0 &&
        S.it % (uint64_t)interimFiles == 0)
        interimFile(L, &S);
    if (gerbicz_iteration_hook)
        gerbicz_iteration_hook(ps.iteration, &ps);
    V->first_line = 0;
    return OUT_GO_ON;
}

int GerbiczTest(uint64_t a, int *res, const char *text, work_unit *wu)
{
    loop_ctx Lc;
    loop_ctx *L = &Lc;
    memset(&Lc, 0, sizeof(Lc));
    memset(&ps, 0, sizeof(ps));
    w = wu;
    L->wu = wu;
    L->a = a;
    L->res = res;
    L->text = text;
    *res = 0;

    if (!quotient)
        build_string_rep(text, nullptr);  // a long number is abbreviated, never cut
    long errchecking = readSettings(L, wu, a);
    buildExponent(L, wu);
    L->track_sqrt = nMinusOneDivisibleBy4(L, wu) && L->want_sqrt;
    allocNumbers(L);
    int ect = errorCheckType(errchecking, L->p2mode);
    setCheckType(L, wu, ect);
    snprintf(L->name, sizeof(L->name), "%1c%07i", 'z', (int)(gmodi(19999981, N) % 10000000));
    initSaveFileState(&L->wstate, L->name);
    followCandidate(L);

    int from_carry;
    int resumed = findResumePoint(L, &from_carry);
    balerr = 0;
    if (resumed)
        announceResume(L, from_carry);
    else
        startFresh(L, ect);
    prepareLoop(L, ect);

    loop_vars V;
    initLoopVars(L, &V);
    while (ps.iteration < L->I) {
        int out = runIteration(L, &V);
        if (out != OUT_GO_ON)
            return out;
    }
    if (ps.state != PS_PLAIN && ps.state != PS_DBL_FIRST && ps.state != PS_CHECKED) {
        OutputBoth("ERROR: Invalid PRP state.  Restarting from last save file.\n");
        ps.error_count |= ERRCNT_FLAG15;
        return restartProcedure(L);
    }
    return finalStage(L);
}
