// Frame shared by the classic test loops (every loop but the Gerbicz-checked
// one): stop requests, error-check points, operation and transfer-flag
// choice, round-off checks, progress and results lines, timed checkpoints,
// interim residues and files, and the round-off recovery with its restart.
//
// A loop fills a loopframe with its constants, texts and callbacks, then
// drives every iteration (j = the iteration about to be done) like this:
//
//   loopframe f;
//   lf_init(&f);                 // defaults: no windows, F = 1, default texts
//   f.text = text; f.end = T; f.total = T; f.errtotal = T;
//   f.echk_lo = 50; f.echk_hi = (int64_t)T - 50;      // E_CHK windows
//   f.dl_lo = 30;   f.dl_hi = (int64_t)T - 30;         // download window
//   tempFileName(f.chkname, sizeof f.chkname, 'z', N);
//   f.write = my_writer; f.release = my_release; f.ctx = &my_state; f.x = x;
//   f.res = res;
//   lf_start(&f);                // after the set-up and the resume or start value
//   while (j < f.end) {
//       lf_iteration_begin(&f, j);               // stop poll, E_CHK, save flag
//       MULBYCONST = ...; fxgpsetaddin(...);
//       if (lf_square(&f, j, 6, x))              // chooses GPU/host/careful, checks
//           return lf_roundoff_error(&f, j, 6);  // 1, 0 or -1 (restart)
//       int r = lf_iteration_end(&f, &j);        // j+1, lines, checkpoint, interim
//       if (r != LF_CONTINUE) return r;          // 0: stopped, checkpoint written
//   }
//
// A loop with several operations per iteration calls lf_square / lf_mul once
// per operation with its check numbers (or runs the operation itself after
// lf_choose / lf_flags and then calls lf_check).  A loop that restarts inside
// the call goes back to its set-up on -1; the others return -1 to their
// wrapper.  The release callback frees the loop's numbers (and the FFT state
// where the loop owns it) before a stop or restart returns.
#ifndef KBN_LOOPFRAME_H
#define KBN_LOOPFRAME_H

#include <cstddef>
#include <cstdint>
#include <ctime>

#define LF_CHECKS 10      // check numbers 0..9
#define LF_CONTINUE 2     // lf_iteration_end: go on with the next iteration

// Run-wide recovery state, kept from one candidate to the next. Written by
// the loop frame's checks (loopframe.cpp) and the loops that use them; read
// by the loops, the Gerbicz loop and the checkpoint writers (error_count).
extern int maxerr_recovery_mode[LF_CHECKS];  // 1: redo the operation carefully at lasterr_point
extern uint32_t lasterr_point;  // iteration of the last round-off error; 0 after a finished test
extern int checknumber;         // check number of the last checked operation
extern int care;                // the last operation was careful (or a recovery)
extern int will_try_larger_fft; // the restart after this error takes the next FFT length
extern int error_count;         // Error_Count after the last increment
extern int nbfftinc;            // FFT_Increment after the last increment
extern int abonroundoff;        // abort at the next round-off error; set by the main loop (and here), read here
extern int it;                  // 1 once the number is resident on the GPU
extern double maxroundoff;      // round-off limit (MaxRoundOff, default 0.4); set by the main loop, read here
extern uint64_t Nlen;           // bit length of the exponent or number of the running loop; set by each loop, read
                                // by its progress lines and the Gerbicz loop

// Test hook (null in production): may replace the round-off value compared
// with maxroundoff after the operation with check number c at iteration j
// (`care` is already set for it).  It may also set THREAD_STOP.
extern double (*lf_roundoff_hook)(uint64_t j, int c, double err);

// Operation kinds chosen by lf_choose.
enum { LF_OP_GPU = 0, LF_OP_HOST = 1, LF_OP_CAREFUL = 2, LF_OP_RECOVERY = 3 };

struct loopframe {
    // ---- constants of the loop
    const char *text;           // number text of the progress, interim and abort lines
    const char *progress_fmt;   // doubled percent signs; PRECISION first, then (text, j, T, percentage)
    const char *periter_label;  // ".  Time per bit: "
    const char *thusfar_label;  // ".  Time thusfar: "
    const char *results_fmt;    // "Bit %ld / %ld\n" (j, T)
    const char *interim_fmt;    // "%s interim residue %s at iteration %ld\n" (text, RES64, j)
    const char *abort_fmt;      // (checknumber, text); printed as it is when abort_fixed
    int abort_fixed;
    uint64_t end;               // the loop ends when j reaches it
    uint64_t total;             // T of the percentage and the results line
    uint64_t errtotal;          // the second number of "Iter: %ld/%ld"
    uint64_t first_save;        // F: first time-check point, always saves
    int64_t echk_lo, echk_hi;   // E_CHK when j <= lo or j >= hi
    int64_t dl_lo, dl_hi;       // download window: j <= lo or j >= hi
    int64_t care_lo, care_hi;   // careful window: j <= lo or j >= hi (lo 0, hi INT64_MAX: none)
    int save_after_errpoint;    // also save right after the iteration numbered lasterr_point
    int recovery_host;          // the recovery operation is the host-path one, not the careful one
    int always_larger_fft;      // every recoverable error takes the next FFT length
    int quiet_continue;         // no "Continuing from last save file." line
    int all_flags3;             // every GPU operation uploads and downloads (flags 3)
    char chkname[16];           // checkpoint file name (tempFileName)
    double *x;                  // host copy whose RES64 is the interim residue
    int *res;                   // verdict, set to 0 on a stop, a restart and an abort
    void *ctx;                  // handed to the callbacks
    // Writes the checkpoint under name with counter j; 1 on success.
    int (*write)(void *ctx, char *name, uint64_t j);
    // Frees the loop's numbers (and the FFT state where the loop owns it).
    void (*release)(void *ctx);
    // On an abort, after chkname is deleted: the loop's other files and keys.
    void (*on_abort)(void *ctx);
    // RES64 of the interim residue into buf (17 bytes); null: that of x.
    void (*residue)(void *ctx, char *buf);
    // Percentage shown at counter j; null: min(100, j*100/T).
    double (*percent)(void *ctx, uint64_t j);

    // ---- state of one run (lf_start)
    int stop;                   // a stop request is being honoured
    int save;                   // a checkpoint is due after this iteration
    time_t last_save;           // time of the last checkpoint (or of the start)
    long interval;              // checkpoint interval in seconds
    uint64_t since_progress;    // iterations since the last progress line
    double minerr, maxerr;      // smallest (after j = 30) and largest round-off seen (ERRCHK)
    double lasterr;             // the value of the last failed check
};

// Defaults: empty texts replaced by the isWSPRP-style texts, F = 1, no
// windows, checkpoint name empty, no callbacks.
void lf_init(loopframe *f);
// The row shared by the loops over the T bits of an exponent (isexpdiv,
// commonPRP and the loops built like them): j runs to T, E_CHK in the first
// and last 50 bits, downloads in the first and last 25, F = 1, and a
// checkpoint right after the iteration of the last round-off error.
void lf_exponent_loop(loopframe *f, uint64_t T);
// Start of a run (fresh, resumed or restarted): times, interval, counters,
// it = 0.
void lf_start(loopframe *f);

// Steps 1 to 3 of an iteration: stop poll, E_CHK, time-check point and save flag.
void lf_iteration_begin(loopframe *f, uint64_t j);
// Kind of the operation with check number c at iteration j; pair is a
// second check number whose recovery mark also asks for the careful form
// (-1: none).
int lf_choose(loopframe *f, uint64_t j, int c, int pair);
// Transfer flags of a GPU squaring at iteration j (3 with zp or generic).
int lf_flags(loopframe *f, uint64_t j);
// Round-off check after the operation c at iteration j done carefully or
// not: 1 when it exceeded maxroundoff (call lf_roundoff_error), else 0.
int lf_check(loopframe *f, uint64_t j, int c, int careful);
// x = x^2 (add-in and multiplier as set) by the chosen kind, then lf_check.
int lf_square(loopframe *f, uint64_t j, int c, double *x);
// y = x*y the same way (every GPU multiplication passes 3).
int lf_mul(loopframe *f, uint64_t j, int c, int pair, double *x, double *y);
// Steps 6 to 11: *j + 1, progress line, results line, checkpoint, interim
// residue and file.  LF_CONTINUE, or 0 after a stop (checkpoint written,
// numbers released, verdict 0).
int lf_iteration_end(loopframe *f, uint64_t *j);

// Round-off recovery of the operation c that failed at iteration j, then the
// restart tail: 1 (aborted, StopOnAbort 0), 0 (aborted, StopOnAbort set,
// PgenLine advanced) or -1 (restart).
int lf_roundoff_error(loopframe *f, uint64_t j, int c);
// The restart tail alone, for the error value err (a loop that must move to
// a larger FFT sets will_try_larger_fft first); quiet drops the
// continuing line.  Returns as lf_roundoff_error.
int lf_restart_tail(loopframe *f, double err, int quiet);

// Progress text for counter j (without the round-off and time parts).
void lf_progress_text(loopframe *f, uint64_t j, char *buf, size_t size);
// Percentage shown at counter j, truncated to PRECISION decimals.
double lf_shown_percent(loopframe *f, uint64_t j);

// Forgets the recovery history of all check numbers (a fresh process).
void lf_clear_recovery(void);

#endif
