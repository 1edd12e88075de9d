// Frame shared by the classic test loops: per-iteration decisions, output,
// checkpoints and the round-off recovery.
#include "primality/loopframe.h"

#include <cinttypes>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

// Together with last_maxerr, remembers per check number where the last round-off error struck and
// how large it was. lf_roundoff_error compares a new error with this pair, so it lives outside
// loopframe and outlasts the restart.
static uint64_t last_bit[LF_CHECKS];
static double last_maxerr[LF_CHECKS];
int maxerr_recovery_mode[LF_CHECKS];
uint32_t lasterr_point = 0;
int checknumber = 0;
int care = 0;
int will_try_larger_fft = 0;
int error_count = 0;
int nbfftinc = 0;
int abonroundoff = 0;
int it = 0;
double maxroundoff = 0.4;
uint64_t Nlen = 0;
double (*lf_roundoff_hook)(uint64_t j, int c, double err) = nullptr;

// Room for the longest display text of a loop and the words around it.
#define LF_LINE 21000

// Both the error memory and the recovery marks must go together: a mark left alone would turn live
// again as soon as lasterr_point reached its iteration.
void lf_clear_recovery(void)
{
    for (int c = 0; c < LF_CHECKS; c++) {
        last_bit[c] = 0;
        last_maxerr[c] = 0.0;
        maxerr_recovery_mode[c] = 0;
    }
    lasterr_point = 0;
}

void lf_init(loopframe *f)
{
    memset(f, 0, sizeof(*f));
    f->text = "";
    // This text passes through snprintf twice. With PRECISION 2 the first pass yields "%s, bit:
    // %ld / %ld [%.2f%%]", which the second pass fills with the values.
    f->progress_fmt = "%%s, bit: %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per bit: ";
    f->thusfar_label = ".  Time thusfar: ";
    f->results_fmt = "Bit %ld / %ld\n";
    f->interim_fmt = "%s interim residue %s at iteration %ld\n";
    f->abort_fmt = "Fatal Error, Check Number = %d, test of %s aborted\n";
    f->first_save = 1;
    f->echk_lo = 0;
    f->echk_hi = INT64_MAX;
    f->dl_lo = 0;
    f->dl_hi = INT64_MAX;
    f->care_lo = 0;
    f->care_hi = INT64_MAX;
}

void lf_exponent_loop(loopframe *f, uint64_t T)
{
    f->end = T;
    f->total = T;
    f->errtotal = T;
    f->first_save = 1;
    f->echk_lo = 50;
    // The cast comes before the subtraction, so a short loop gets a negative bound instead of a
    // wrapped one: T = 40 gives -10, and every iteration is then error-checked.
    f->echk_hi = (int64_t)T - 50;
    f->dl_lo = 25;
    f->dl_hi = (int64_t)T - 25;
    f->save_after_errpoint = 1;
}

// Seconds between checkpoint writes; a configured interval too long for the
// arithmetic is taken as the longest one.
static long write_interval(void)
{
    // The setting is compared with the limit before it is multiplied by 60, so the product cannot
    // overflow. A setting of 30 gives 1800 seconds; zero or less gives 0.
    const long most = LONG_MAX / 120;
    if (DISK_WRITE_TIME <= 0) return 0;
    return DISK_WRITE_TIME > most / 60 ? most : DISK_WRITE_TIME * 60;
}

void lf_start(loopframe *f)
{
    f->stop = 0;
    f->save = 0;
    f->last_save = time(nullptr);
    f->interval = write_interval();
    f->since_progress = 0;
    f->minerr = 1.0;
    f->maxerr = 0.0;
    f->lasterr = 0.0;
    // Marks the GPU copy as stale, so that the first GPU squaring of the run uploads x.
    it = 0;
}

static int in_window(uint64_t j, int64_t lo, int64_t hi)
{
    // Clamped because a counter above INT64_MAX could turn negative in the cast and match the low
    // end of the window. Both bounds are inclusive.
    int64_t s = (j > (uint64_t)INT64_MAX) ? INT64_MAX : (int64_t)j;
    return s <= lo || s >= hi;
}

// The iteration before the last error point (none when there was no error).
static int before_errpoint(uint64_t j)
{
    // After an error at 5000 this holds for iteration 4999, whose checkpoint carries counter 5000;
    // a later restart then resumes right at the iteration that failed.
    return lasterr_point != 0 && j + 1 == (uint64_t)lasterr_point;
}

void lf_iteration_begin(loopframe *f, uint64_t j)
{
    // The request is consumed here, but the iteration still runs: f->stop forces its error check
    // and download, and lf_iteration_end then saves and returns.
    if (THREAD_STOP) {
        THREAD_STOP = 0;
        f->stop = 1;
    }
    E_CHK = (f->stop || ERRCHK || in_window(j, f->echk_lo, f->echk_hi)) ? 1 : 0;
    f->save = 0;
    // The clock is read only at these points, so a timed save can come up to 127 iterations after
    // its interval has run out.
    if (j % 128 == 0 || j == f->first_save || before_errpoint(j)) {
        E_CHK = 1;
        time_t now = time(nullptr);
        if ((long)(now - f->last_save) > f->interval || j == f->first_save || before_errpoint(j))
            f->save = 1;
    }
}

// A recovery mark counts only at iteration lasterr_point; elsewhere the operation keeps its normal
// form, even while the mark is still set.
static int recovery_due(uint64_t j, int c, int pair)
{
    if (lasterr_point == 0 || j != (uint64_t)lasterr_point)
        return 0;
    if (c >= 0 && c < LF_CHECKS && maxerr_recovery_mode[c])
        return 1;
    return pair >= 0 && pair < LF_CHECKS && maxerr_recovery_mode[pair];
}

static int in_careful(loopframe *f, uint64_t j)
{
    return in_window(j, f->care_lo, f->care_hi);
}

// The order sets the priority: recovery comes first because recovery_host may ask for the plain
// host form even inside the careful window, and both come before cufftonly.
int lf_choose(loopframe *f, uint64_t j, int c, int pair)
{
    if (recovery_due(j, c, pair))
        return LF_OP_RECOVERY;
    if (in_careful(f, j))
        return LF_OP_CAREFUL;
    if (cufftonly)
        return LF_OP_HOST;
    return LF_OP_GPU;
}

// Bit 1 uploads the number before the squaring, bit 2 downloads it afterwards. Any later step that
// reads x on the host needs bit 2 set here, or it works on an old value.
int lf_flags(loopframe *f, uint64_t j)
{
    if (zp || generic || f->all_flags3)
        return 3;
    int flags = it ? 0 : 1;
    uint64_t next = j + 1;
    // Looks one iteration ahead: if the next operation is careful or a recovery it runs on the
    // host copy, so this one must bring the number down. The last iteration does so for the final
    // result.
    int down = f->stop || f->save || before_errpoint(j) || next >= f->end ||
               in_window(j, f->dl_lo, f->dl_hi) || in_careful(f, next);
    // The host reads the number after this iteration for a residue, an
    // interim file or the checkpoint written after the error point.
    if (interimResidues > 0 && next % (uint64_t)interimResidues < 2)
        down = 1;
    if (interimFiles > 0 && next % (uint64_t)interimFiles == 0)
        down = 1;
    if (f->save_after_errpoint && lasterr_point != 0 && j == (uint64_t)lasterr_point)
        down = 1;
    if (down)
        flags |= 2;
    return flags;
}

// Clears will_try_larger_fft, so a loop that wants a longer FFT must set it after this call. A
// value equal to maxroundoff passes, and a failing one never enters minerr or maxerr.
int lf_check(loopframe *f, uint64_t j, int c, int careful)
{
    checknumber = c;
    care = careful ? 1 : 0;
    will_try_larger_fft = 0;
    double e = MAXERR;
    if (lf_roundoff_hook)
        e = lf_roundoff_hook(j, c, e);
    if (e > maxroundoff) {
        f->lasterr = e;
        return 1;
    }
    if (ERRCHK) {
        if (e > f->maxerr)
            f->maxerr = e;
        if (j > 30 && e < f->minerr)
            f->minerr = e;
    }
    return 0;
}

int lf_square(loopframe *f, uint64_t j, int c, double *x)
{
    int kind = lf_choose(f, j, c, -1);
    switch (kind) {
    case LF_OP_RECOVERY:
        if (f->recovery_host)
            fxgpsquare(x);
        else
            fxgpsquare_carefully(x);
        // The host has just changed x, so the GPU copy is out of date and the next GPU squaring
        // must upload.
        it = 0;
        break;
    case LF_OP_CAREFUL:
        fxgpsquare_carefully(x);
        it = 0;
        break;
    case LF_OP_HOST:
        fxgpsquare(x);
        it = 0;
        break;
    default:
        cuda_fxgpsquare(x, lf_flags(f, j));
        // Set after the call because lf_flags, evaluated for its argument, needs the old value to
        // decide on the upload.
        it = 1;
        break;
    }
    return lf_check(f, j, c, kind == LF_OP_RECOVERY || kind == LF_OP_CAREFUL);
}

int lf_mul(loopframe *f, uint64_t j, int c, int pair, double *x, double *y)
{
    int kind = lf_choose(f, j, c, pair);
    switch (kind) {
    case LF_OP_RECOVERY:
        if (f->recovery_host)
            fxgpmul(x, y);
        else
            fxgpmul_carefully(x, y);
        it = 0;
        break;
    case LF_OP_CAREFUL:
        fxgpmul_carefully(x, y);
        it = 0;
        break;
    case LF_OP_HOST:
        fxgpmul(x, y);
        it = 0;
        break;
    default:
        // With flags 3 the operands are uploaded from the host, so a GPU squaring before this in
        // the loop must have downloaded its result.
        cuda_fxgpmul(x, y, 3);
        it = 1;
        break;
    }
    return lf_check(f, j, c, kind == LF_OP_RECOVERY || kind == LF_OP_CAREFUL);
}

double lf_shown_percent(loopframe *f, uint64_t j)
{
    double p;
    if (f->percent)
        p = f->percent(f->ctx, j);
    else
        p = f->total ? (double)j * 100.0 / (double)f->total : 100.0;
    return trunc_percent(p);  // caps at 100, lowers by half a unit of the last decimal
}

void lf_progress_text(loopframe *f, uint64_t j, char *buf, size_t size)
{
    char fmt[256];
    snprintf(fmt, sizeof fmt, f->progress_fmt, PRECISION);
    snprintf(buf, size, fmt, f->text, (long)j, (long)f->total, lf_shown_percent(f, j));
}

static void progress_line(loopframe *f, uint64_t j)
{
    // Static to keep the large buffer off the stack; the function is therefore not reentrant.
    static char line[LF_LINE];
    lf_progress_text(f, j, line, sizeof line);
    if (ERRCHK && j > 30) {
        size_t l = strlen(line);
        snprintf(line + l, sizeof line - l, ".  Round off: %10.10f to %10.10f", f->minerr, f->maxerr);
    }
    OutputStr(line);
    fxgpend_timer(0);
    if (!CUMULATIVE_TIMING) {
        OutputStr(f->periter_label);
        if (f->since_progress > 0)
            fxgpdivide_timer(0, (int)f->since_progress);
        f->since_progress = 0;
    } else {
        OutputStr(f->thusfar_label);
    }
    fxgpprint_timer(0, 5);
    fxgpstart_timer(0);
}

static void interim_residue(loopframe *f, uint64_t j)
{
    char r64[17] = "";
    if (f->residue) {
        f->residue(f->ctx, r64);
    } else if (f->x) {
        // Reads the host copy of x, which is current because lf_flags requests a download under
        // the same modulus condition that triggers this call.
        giant g = newgiant(8 * FFTLEN + 16);
        fxgptogiant(f->x, g);
        formatresidue(g, r64);
        free(g);
    }
    static char line[LF_LINE];
    snprintf(line, sizeof line, f->interim_fmt, f->text, r64, (long)j);
    OutputBoth(line);
}

int lf_iteration_end(loopframe *f, uint64_t *jp)
{
    // done is the iteration just finished and j the number completed. The error point is compared
    // with done, while output lines and checkpoints use j, the iteration to resume at.
    uint64_t done = *jp;
    uint64_t j = ++*jp;
    f->since_progress++;

    if (ITER_OUTPUT > 0 && j % (uint64_t)ITER_OUTPUT == 0)
        progress_line(f, j);

    if ((ITER_OUTPUT_RES > 0 && j % (uint64_t)ITER_OUTPUT_RES == 0) || (f->stop && NO_GUI)) {
        char line[128];
        snprintf(line, sizeof line, f->results_fmt, (long)j, (long)f->total);
        writeResults(line);
    }

    if (f->stop || f->save ||
        (f->save_after_errpoint && lasterr_point != 0 && done == (uint64_t)lasterr_point)) {
        f->interval = write_interval();
        int ok = f->write ? f->write(f->ctx, f->chkname, j) : 0;
        if (!ok) {
            char msg[128];
            snprintf(msg, sizeof msg, "Error writing intermediate file: %s\n", f->chkname);
            OutputBoth(msg);
            // After a failed write the next try comes within about ten minutes. The cap lasts
            // until the next attempt, which reads the configured interval again.
            if (f->interval > 600)
                f->interval = 600;
        }
        f->last_save = time(nullptr);
        if (f->stop) {
            // Released only after the write, since the writer still needs the numbers. A stop
            // returns 0 even if that write failed.
            if (f->release)
                f->release(f->ctx);
            if (f->res)
                *f->res = 0;
            return 0;
        }
    }

    // Gives residues at two successive counters: with interimResidues 1000, at 1000 and 1001.
    if (interimResidues > 0 && j % (uint64_t)interimResidues < 2)
        interim_residue(f, j);

    if (interimFiles > 0 && j % (uint64_t)interimFiles == 0) {
        char name[64];
        // Files are numbered by multiples: with interimFiles 1000, counter 3000 gives number 3. If
        // no name can be built, nothing is written and the message shows chkname.
        int named = interimFileName(name, sizeof name, f->chkname, (unsigned long)(j / (uint64_t)interimFiles));
        if (!named || !f->write || !f->write(f->ctx, name, j)) {
            char msg[128];
            snprintf(msg, sizeof msg, "Error writing intermediate file: %s\n", named ? name : f->chkname);
            OutputBoth(msg);
        }
    }
    return LF_CONTINUE;
}

int lf_roundoff_error(loopframe *f, uint64_t j, int c)
{
    if (c < 0 || c >= LF_CHECKS)
        c = 0;
    double e = f->lasterr;
    lasterr_point = (uint32_t)j;
    // Reproducible means the same iteration, exactly the same value, and an operation that was not
    // careful. Example: 0.41 at 5000 is stored and replayed; 0.41 again sets the recovery mark,
    // and the third pass uses the recovery form.
    if (last_bit[c] == j && e == last_maxerr[c] && !care && !abonroundoff) {
        clearline(100);
        OutputBoth("Disregard last error.  Result is reproducible and thus not a hardware problem.\n");
        error_count = (int)IniGetRangedInt("Error_Count", 0, 0, INT_MAX - 1) + 1;
        IniWriteInt(INI_FILE, "Error_Count", error_count);
        // The count is kept in the ini file, so it adds up across restarts and check numbers. The
        // first five reproducible errors get a recovery; the sixth moves to a longer FFT.
        if (error_count < 6) {
            clearline(100);
            OutputBoth("For added safety, redoing iteration using a slower, more reliable method.\n");
            maxerr_recovery_mode[c] = 1;
        } else {
            clearline(100);
            OutputBoth("Too much errors ; Restarting with  larger FFT length...\n");
            IniWriteString(INI_FILE, "Error_Count", nullptr);
            will_try_larger_fft = 1;
            last_bit[c] = 0;
            last_maxerr[c] = 0.0;
            maxerr_recovery_mode[c] = 0;
        }
    } else {
        char err[80], msg[200];
        snprintf(err, sizeof err, "ERROR: ROUND OFF (%.10g) > %.10g\n", e, maxroundoff);
        snprintf(msg, sizeof msg, "Iter: %ld/%ld, %s", (long)j, (long)f->errtotal, err);
        clearline(100);
        OutputBoth(msg);
        // A second error at this iteration that is not a plain repeat, with another value or from
        // a careful operation, cannot be cured by replaying. The memory is cleared so the longer
        // FFT starts afresh.
        if (last_bit[c] == j) {
            will_try_larger_fft = 1;
            clearline(100);
            OutputBoth("Unrecoverable error, Restarting with  larger FFT length...\n");
            IniWriteString(INI_FILE, "Error_Count", nullptr);
            last_bit[c] = 0;
            last_maxerr[c] = 0.0;
        } else {
            last_bit[c] = j;
            last_maxerr[c] = e;
        }
        // The replay after a first error uses the normal operation, to see whether the error comes
        // back.
        maxerr_recovery_mode[c] = 0;
    }
    if (f->always_larger_fft)
        will_try_larger_fft = 1;
    return lf_restart_tail(f, e, f->quiet_continue);
}

// The numbers are released before the outcome is decided, so the caller must not touch them after
// any return value. f->text must outlive the release callback, because the abort message prints
// it.
int lf_restart_tail(loopframe *f, double err, int quiet)
{
    if (f->release)
        f->release(f->ctx);
    if (f->res)
        *f->res = 0;
    // Both conditions are needed: a loop that asks for a longer FFT with an err within the limit
    // restarts instead of aborting.
    if (abonroundoff && err > maxroundoff) {
        aborted = 1;
        static char msg[LF_LINE];
        // A fixed text is printed through "%s", so percent signs in it are not taken as
        // conversions.
        if (f->abort_fixed)
            snprintf(msg, sizeof msg, "%s", f->abort_fmt);
        else
            snprintf(msg, sizeof msg, f->abort_fmt, checknumber, f->text);
        clearline(100);
        OutputBoth(msg);
        if (f->chkname[0])
            unlink(f->chkname);
        if (f->on_abort)
            f->on_abort(f->ctx);
        // The candidate is finished: its error point must not steer the next one.
        lasterr_point = 0;
        will_try_larger_fft = 0;
        if (IniGetInt(INI_FILE, "StopOnAbort", 0) == 0)
            return 1;
        long line = IniGetRangedInt("PgenLine", 0, 0, LONG_MAX - 1);
        IniWriteInt(INI_FILE, "PgenLine", line + 1);
        return 0;
    }
    if (!quiet) {
        clearline(100);
        OutputBoth("Continuing from last save file.\n");
    }
    if (will_try_larger_fft) {
        // Example with maxfftinc 5: a stored 4 becomes 5, which sets abonroundoff, so the restart
        // still runs but its next round-off error aborts. The checkpoint is deleted, so the
        // restart cannot resume from it.
        nbfftinc = (int)IniGetRangedInt("FFT_Increment", 0, 0, INT_MAX - 1) + 1;
        IniWriteInt(INI_FILE, "FFT_Increment", nbfftinc);
        // At or beyond the last step (a hand-edited key may already exceed it).
        if (nbfftinc >= maxfftinc)
            abonroundoff = 1;
        if (f->chkname[0])
            unlink(f->chkname);
    }
    will_try_larger_fft = 0;
    return -1;
}
