// Tests of the classic loop frame, driven by a Lucas-Lehmer loop on the real
// FFT set-up of a Mersenne number 2^p-1 (restarting inside the call, as the
// proof loops do).  GMP gives the expected residues; a round-off hook fakes
// the errors and stop requests at chosen iterations.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

namespace {

// ---------------------------------------------------------------- oracle
// RES64 of U_m, U_0 = 4, U_{i+1} = U_i^2 - 2 mod 2^p-1.
std::string llRes64(uint64_t p, uint64_t m)
{
    // Independent reference built on GMP alone, so a mistake in the FFT arithmetic can't cancel
    // out in the comparison. mpz_mod returns a value from 0 to mod-1 even when u*u-2 is negative,
    // which keeps the residue canonical.
    mpz_t u, mod, t;
    mpz_inits(u, mod, t, NULL);
    mpz_ui_pow_ui(mod, 2, p);
    mpz_sub_ui(mod, mod, 1);
    mpz_set_ui(u, 4);
    for (uint64_t i = 0; i < m; i++) {
        mpz_mul(u, u, u);
        mpz_sub_ui(u, u, 2);
        mpz_mod(u, u, mod);
    }
    // Keeps the low 64 bits. The zero-padded 16-digit upper-case form has to match the string that
    // formatresidue gives, because the tests compare the two as text.
    mpz_fdiv_r_2exp(t, u, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clears(u, mod, t, NULL);
    return buf;
}

// ---------------------------------------------------------------- hooks
struct Fault {
    uint64_t at;        // iteration
    double value;       // round-off reported there
    int pass;           // only in this pass of the driver (0 = every pass)
    int only_plain;     // only when the operation was not careful
};
// Entries are tried in order and the first match wins. Two entries for the same iteration
// therefore need different pass numbers to both take effect.
std::vector<Fault> faults;
uint64_t stop_at = 0;   // THREAD_STOP is set during this iteration's operation
// Set by runLL and read by the hook, so that a fault can be tied to one set-up of the same call.
int pass_no = 0;
std::vector<std::pair<uint64_t, int>> ops;  // (j, care) of every checked operation

// Stands between the measured error and the frame's decision: the returned value replaces err. The
// operation is logged before any fault is applied, so failed attempts appear in ops too.
double hook(uint64_t j, int c, double err)
{
    (void)c;
    ops.push_back({j, care});
    // Clearing stop_at makes the request fire once, so a restarted pass that reaches the same
    // iteration doesn't stop again. Zero means no request.
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    // A fault with only_plain set is skipped when care is on. That lets a careful redo of the same
    // iteration succeed where the plain squaring failed.
    for (const Fault &f : faults)
        if (f.at == j && (f.pass == 0 || f.pass == pass_no) && !(f.only_plain && care))
            return f.value;
    return err;
}

// ---------------------------------------------------------------- driver
struct LLState {
    // Allocated anew by runLL in each pass and freed by release; it is valid only while the FFT
    // set-up of that pass exists.
    double *x = nullptr;
    // When set, writer still records the attempt but creates no file and reports failure.
    int fail_writes = 0;
    std::vector<uint64_t> writes;   // counters of the checkpoint writes
    std::vector<std::string> names; // names written
    std::vector<std::string> saved; // RES64 of the written value
};

// Checkpoint callback of the frame, returning nonzero on success. Counter j goes with the value
// U_{j-1}, the state before iteration j. The residue is taken from the live FFT data, so a test
// can check what was saved without reading the file back.
int writer(void *ctx, char *name, uint64_t j)
{
    LLState *s = (LLState *)ctx;
    s->writes.push_back(j);
    s->names.push_back(name);
    // The buffer is sized from the current FFTLEN, which can grow between passes.
    giant g = newgiant(8 * FFTLEN + 16);
    fxgptogiant(s->x, g);
    char r[17];
    formatresidue(g, r);
    free(g);
    s->saved.push_back(r);
    if (s->fail_writes)
        return 0;
    return writeToFile(name, j, s->x, nullptr);
}

// Release callback of the frame, also called by runLL after a normal end. The pointer is cleared
// so that no stale address survives into the next pass.
void release(void *ctx)
{
    LLState *s = (LLState *)ctx;
    free(s->x);
    s->x = nullptr;
    fxgpdone();
}

struct LLRun {
    // -2 remains if the FFT set-up is refused. Otherwise 1 means the candidate is finished (an
    // aborted one included) and 0 means the run was stopped.
    int rc = -2;
    // 1 for prime, 0 for composite or no verdict. It is set to 1 at the start of each pass and the
    // frame can change it through f.res.
    int res = -1;
    int passes = 0;
    // Filled only when the loop runs to its end; it stays empty after a stop or an abort.
    std::string res64;
    // One entry per successful set-up, so a change of FFT length between passes is visible.
    std::vector<int> fftlens;
};

// Lucas-Lehmer test of 2^p-1 in the frame; careful = 1 adds the careful
// window j <= 30, j >= e-31 of the proof loop.
LLRun runLL(uint64_t p, LLState &st, int careful)
{
    LLRun run;
    char text[64];
    snprintf(text, sizeof text, "2^%lu-1", (unsigned long)p);
    mpz_t nz;
    mpz_init(nz);
    mpz_ui_pow_ui(nz, 2, p);
    mpz_sub_ui(nz, nz, 1);
    // N is the global modulus. It is built once, outside the pass loop, because each set-up and
    // the checkpoint name need it, and it is freed after the loop on every way out.
    N = newgiant((int)(p / 16 + 8));
    mpztog(nz, N);
    mpz_clear(nz);
    uint64_t e = p;
    pass_no = 0;
    // Each turn is one complete attempt: set-up, resume or fresh start, then the squarings. A
    // return code of -1 from the frame leads to another turn.
    for (;;) {
        pass_no++;
        run.passes++;
        run.res = 1;
        // Read again in each pass, since the error handling may have raised the stored increment
        // just before asking for a restart.
        fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
        if (fxgpsetup(1.0, 2, p, -1, N) != 0) {
            ADD_FAILURE() << "set-up refused";
            break;
        }
        run.fftlens.push_back(FFTLEN);
        st.x = fxgpalloc();
        loopframe f;
        lf_init(&f);
        f.text = text;
        // This format is expanded twice. With PRECISION = 2 the first expansion gives "%s,
        // iteration : %ld / %ld [%.2f%%]", and the second fills in the text, counters and
        // percentage.
        f.progress_fmt = "%%s, iteration : %%ld / %%ld [%%.%df%%%%]";
        f.periter_label = ".  Time per iteration : ";
        f.thusfar_label = ".  Time thusfar : ";
        f.results_fmt = "Iteration %ld / %ld\n";
        // The loop runs j = 1 to e-2, which is p-2 squarings and ends on U_{p-2}. For p = 2203
        // that is 2201 squarings, with the counter finishing at 2202.
        f.end = e - 1;
        // Progress lines show the total e while error lines show errtotal, hence "/ 2203" in one
        // and "/ 2202" in the other.
        f.total = e;
        f.errtotal = e - 1;
        f.echk_lo = 30;
        f.echk_hi = (int64_t)e - 31;
        // The download window reaches one iteration further in than the error-check window at both
        // ends: 31 against 30, and e-32 against e-31.
        f.dl_lo = 31;
        f.dl_hi = (int64_t)e - 32;
        if (careful) {
            f.care_lo = 30;
            f.care_hi = (int64_t)e - 31;
        }
        // The name is derived from N, so a later run on the same number finds the checkpoint and
        // resumes. The resume tests depend on this.
        tempFileName(f.chkname, sizeof f.chkname, 'z', N);
        f.write = writer;
        f.release = release;
        f.ctx = &st;
        f.x = st.x;
        f.res = &run.res;
        uint64_t j = 1;
        if (!(fileExists(f.chkname) && readFromFile(f.chkname, &j, st.x, nullptr))) {
            // The counter is set again because a failed read may have left something in j. The
            // start value 4 is U_0, which belongs to counter 1.
            j = 1;
            itofxgp(4, st.x);
        }
        MULBYCONST = 0;
        // With this addend each squaring yields x*x - 2, the Lucas-Lehmer step. It is set again in
        // each pass because the FFT set-up is new.
        fxgpsetaddin(-2);
        lf_start(&f);
        fxgpclear_timers();
        fxgpstart_timer(0);
        int rc = LF_CONTINUE;
        while (j < f.end) {
            lf_iteration_begin(&f, j);
            // A nonzero result means the round-off was too large. The frame then decides between a
            // restart, a stop and an abort; x isn't used further in this pass.
            if (lf_square(&f, j, 6, st.x)) {
                rc = lf_roundoff_error(&f, j, 6);
                break;
            }
            // Takes the address of j because it advances the counter; the loop itself has no
            // increment.
            rc = lf_iteration_end(&f, &j);
            if (rc != LF_CONTINUE)
                break;
        }
        if (rc == -1)
            continue;
        // Stopped or aborted: return the frame's code without a residue. The checkpoint is not
        // deleted here, since a stopped run has to resume from it.
        if (rc != LF_CONTINUE) {
            run.rc = rc;
            break;
        }
        giant g = newgiant(8 * FFTLEN + 16);
        // The value must be converted before release, which frees x and closes the FFT set-up.
        fxgptogiant(st.x, g);
        char r[17];
        formatresidue(g, r);
        run.res64 = r;
        // 2^p-1 is prime exactly when U_{p-2} is zero modulo it, for odd prime p.
        if (!isZero(g))
            run.res = 0;
        free(g);
        release(&st);
        // Without this, the next run on the same number would resume near the end instead of
        // starting from 4.
        unlink(f.chkname);
        lasterr_point = 0;
        run.rc = 1;
        break;
    }
    free(N);
    N = nullptr;
    return run;
}

class LoopFrame : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        // The frame and the hook keep their state in globals, so whatever one test changes would
        // leak into the next without these resets.
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        faults.clear();
        ops.clear();
        stop_at = 0;
        THREAD_STOP = 0;
        abonroundoff = 0;
        aborted = 0;
        ERRCHK = 0;
        cufftonly = 0;
        // Both output intervals lie far beyond the roughly 2200 iterations of these runs, so
        // periodic lines appear only in tests that lower them.
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        PRECISION = 2;
        CUMULATIVE_TIMING = 0;
        interimResidues = 0;
        interimFiles = 0;
        // The limit that the injected errors are measured against: 0.41 and above must fail.
        maxroundoff = 0.4;
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        lf_clear_recovery();
        abonroundoff = 0;
        interimResidues = 0;
        interimFiles = 0;
        THREAD_STOP = 0;
        ClassicTmpDir::TearDown();
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    static size_t count(const std::string &hay, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
};

// The exponent of most tests. Being prime, it gives a final residue of zero, so a wrong value
// after any restart is easy to see.
const uint64_t P = 2203;  // 2^2203-1 is prime

TEST_F(LoopFrame, PlainRunsDecideKnownMersenneNumbers)
{
    // 2^1279-1 and 2^2203-1 prime, 2^1277-1 and 2^2207-1 composite; residues by GMP.
    struct Case {
        uint64_t p;
        int prime;
    } cases[] = {{1279, 1}, {2203, 1}, {1277, 0}, {2207, 0}};
    for (const Case &c : cases) {
        LLState st;
        LLRun run = runLL(c.p, st, 1);
        EXPECT_EQ(run.rc, 1) << c.p;
        EXPECT_EQ(run.res, c.prime) << c.p;
        EXPECT_EQ(run.res64, llRes64(c.p, c.p - 2)) << c.p;
        EXPECT_EQ(run.passes, 1);
        // A fresh run saves right after iteration F = 1 (counter 2).
        ASSERT_FALSE(st.writes.empty());
        EXPECT_EQ(st.writes[0], 2u);
        EXPECT_EQ(lasterr_point, 0u);
    }
}

TEST_F(LoopFrame, StopAtFirstGpuIterationSavesTheValueAfterIt)
{
    // No careful window: iteration 1 is the first GPU squaring.  The stop
    // request arrives before it; the checkpoint must hold U_1, not U_0.
    THREAD_STOP = 1;
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.res, 0);
    EXPECT_EQ(THREAD_STOP, 0);
    // The save after iteration 1 and the save of the stop fall on the same counter and must result
    // in one write. Its value is U_1 = 4*4 - 2 = 14.
    ASSERT_EQ(st.writes.size(), 1u);
    EXPECT_EQ(st.writes[0], 2u);
    EXPECT_EQ(st.saved[0], llRes64(P, 1));
    ASSERT_TRUE(exists(st.names[0].c_str()));
    // The next run resumes from it and ends with the right residue.
    LLState st2;
    LLRun again = runLL(P, st2, 0);
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.res, 1);
    EXPECT_EQ(again.res64, llRes64(P, P - 2));
    // The completed run deletes the checkpoint it resumed from.
    EXPECT_FALSE(exists(st.names[0].c_str()));
}

TEST_F(LoopFrame, StopAfterResumeSavesTheValueAfterTheFirstResumedIteration)
{
    stop_at = 500;  // raised during iteration 500, honoured after 501: counter 502
    LLState st;
    LLRun run = runLL(P, st, 0);
    ASSERT_EQ(run.rc, 0);
    ASSERT_EQ(st.writes.back(), 502u);
    EXPECT_EQ(st.saved.back(), llRes64(P, 501));
    // The resume starts at counter 502, performs iteration 502 and saves at counter 503, which
    // holds U_502.
    THREAD_STOP = 1;  // second run stops at once, during its first iteration
    LLState st2;
    LLRun run2 = runLL(P, st2, 0);
    EXPECT_EQ(run2.rc, 0);
    ASSERT_EQ(st2.writes.size(), 1u);
    EXPECT_EQ(st2.writes[0], 503u);
    EXPECT_EQ(st2.saved[0], llRes64(P, 502));
}

TEST_F(LoopFrame, InterimResiduesAt32And33AreThoseOfTheCurrentValue)
{
    interimResidues = 16;
    LLState st;
    LLRun run = runLL(P, st, 1);
    EXPECT_EQ(run.rc, 1);
    std::string r = results();
    // Counter j shows U_{j-1}; two lines per period.
    for (uint64_t j : {16u, 17u, 32u, 33u, 48u, 49u, 2192u, 2193u}) {
        std::string line = "2^2203-1 interim residue " + llRes64(P, j - 1) + " at iteration " +
                           std::to_string(j) + "\n";
        EXPECT_EQ(count(r, line), 1u) << line;
    }
    // The counter ends at 2202 and the last multiple of 16 is 2192, so there are 2201 / 16 = 137
    // periods with two lines each, 274 in all.
    EXPECT_EQ(count(r, "interim residue"), 2u * ((P - 2) / 16));
}

TEST_F(LoopFrame, InterimFilesAreCopiesOfTheCheckpoint)
{
    interimFiles = 400;
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    char name[16];
    giant n;
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 2, P);
    mpz_sub_ui(z, z, 1);
    // runLL has freed its own N, so the number is rebuilt here to derive the same checkpoint name
    // and to set up the FFT for reading.
    n = newgiant((int)(P / 16 + 8));
    mpztog(z, n);
    mpz_clear(z);
    tempFileName(name, sizeof name, 'z', n);
    for (unsigned long i = 1; i <= 3; i++) {
        char iname[32];
        interimFileName(iname, sizeof iname, name, i);
        EXPECT_TRUE(exists(iname)) << iname;
        // The copy reads back as a checkpoint of counter 400*i.
        ASSERT_EQ(fxgpsetup(1.0, 2, P, -1, n), 0);
        double *x = fxgpalloc();
        unsigned long j = 0;
        EXPECT_EQ(readFromFile(iname, &j, x, nullptr), 1);
        EXPECT_EQ(j, 400 * i);
        giant g = newgiant(8 * FFTLEN + 16);
        fxgptogiant(x, g);
        char r[17];
        formatresidue(g, r);
        // Counter 400 goes with U_399, the same offset of one as in the main checkpoint.
        EXPECT_EQ(std::string(r), llRes64(P, 400 * i - 1));
        free(g);
        free(x);
        fxgpdone();
    }
    free(n);
}

TEST_F(LoopFrame, SameRoundOffTwiceRestartsThenRedoesCarefully)
{
    // Pass 1 fails at 700. Pass 2 resumes from counter 2, saves at 700 and fails with the same
    // value, which marks the error as reproducible. Pass 3 resumes at 700 and squares carefully,
    // which this fault leaves alone.
    faults = {{700, 0.45, 0, 1}};  // every plain squaring at 700 fails with 0.45
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res, 1);
    EXPECT_EQ(run.res64, llRes64(P, P - 2));
    EXPECT_EQ(run.passes, 3);
    std::string r = results();
    std::string first = "Iter: 700/2202, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n";
    std::string second =
        "Disregard last error.  Result is reproducible and thus not a hardware problem.\n"
        "For added safety, redoing iteration using a slower, more reliable method.\n"
        "Continuing from last save file.\n";
    EXPECT_EQ(r, first + second);
    EXPECT_EQ(IniGetInt(INI_FILE, "Error_Count", -1), 1);
    // The default -1 comes back when there is no entry: a careful redo must not touch the FFT
    // length.
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), -1);
    // The third pass did iteration 700 carefully.
    int careful700 = 0;
    for (auto &o : ops)
        if (o.first == 700 && o.second)
            careful700++;
    EXPECT_EQ(careful700, 1);
    // The second pass saved right before the error point (counter 700) and
    // the third resumed there.
    ASSERT_GE(st.writes.size(), 2u);
    EXPECT_EQ(st.writes[0], 2u);
    EXPECT_EQ(st.writes[1], 700u);
    EXPECT_EQ(std::count(st.writes.begin(), st.writes.end(), 700u), 1);
}

TEST_F(LoopFrame, SixthReproducibleErrorMovesToTheNextFftLength)
{
    // With five errors already counted, the next reproducible one exceeds the allowance. The
    // faults cover passes 1 and 2 only, so the pass at the larger length can finish.
    IniWriteInt(INI_FILE, "Error_Count", 5);
    faults = {{700, 0.45, 1, 1}, {700, 0.45, 2, 1}};
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res, 1);
    EXPECT_EQ(run.res64, llRes64(P, P - 2));
    std::string r = results();
    EXPECT_NE(r.find("Disregard last error.  Result is reproducible and thus not a hardware problem.\n"
                     "Too much errors ; Restarting with  larger FFT length...\n"
                     "Continuing from last save file.\n"),
              std::string::npos)
        << r;
    // The count must be gone after the move to a larger length, so that counting begins afresh
    // there.
    EXPECT_EQ(IniGetInt(INI_FILE, "Error_Count", -1), -1);
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), 1);
    ASSERT_EQ(run.fftlens.size(), 3u);
    EXPECT_GT(run.fftlens[2], run.fftlens[0]);
    EXPECT_EQ(abonroundoff, 0);
}

TEST_F(LoopFrame, DifferentRoundOffAtTheSameIterationIsUnrecoverable)
{
    // The two values differ, so the error isn't reproducible and no careful redo is tried: the
    // frame goes straight to a larger FFT length.
    faults = {{900, 0.45, 1, 0}, {900, 0.47, 2, 0}};
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res, 1);
    EXPECT_EQ(run.res64, llRes64(P, P - 2));
    EXPECT_EQ(results(),
              "Iter: 900/2202, ERROR: ROUND OFF (0.45) > 0.4\n"
              "Continuing from last save file.\n"
              "Iter: 900/2202, ERROR: ROUND OFF (0.47) > 0.4\n"
              "Unrecoverable error, Restarting with  larger FFT length...\n"
              "Continuing from last save file.\n");
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), 1);
    // The larger length starts from the beginning: its first save is counter 2.
    ASSERT_EQ(run.fftlens.size(), 3u);
    EXPECT_GT(run.fftlens[2], run.fftlens[0]);
    // Collects the writes that follow the save at 900, the one made in pass 2 just before its
    // error. What remains belongs to the pass at the larger length.
    std::vector<uint64_t> after;
    bool seen = false;
    for (uint64_t w : st.writes) {
        if (seen) after.push_back(w);
        if (w == 900) seen = true;
    }
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after[0], 2u);
}

TEST_F(LoopFrame, ThirdLargerFftArmsTheAbortAndStopOnAbortAdvancesPgenLine)
{
    IniWriteInt(INI_FILE, "FFT_Increment", 2);
    IniWriteInt(INI_FILE, "StopOnAbort", 1);
    IniWriteInt(INI_FILE, "PgenLine", 7);
    // Passes 1 and 2 raise the increment from 2 to 3, which arms the abort. The single error at
    // 100 in pass 3 is then fatal at once, without a retry.
    faults = {{900, 0.45, 1, 0}, {900, 0.47, 2, 0}, {100, 0.5, 3, 0}};
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(run.res, 0);
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), 3);
    EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", -1), 8);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(abonroundoff, 1);
    std::string r = results();
    EXPECT_NE(r.find("Unrecoverable error, Restarting with  larger FFT length...\n"
                     "Continuing from last save file.\n"
                     "Iter: 100/2202, ERROR: ROUND OFF (0.5) > 0.4\n"
                     "Fatal Error, Check Number = 6, test of 2^2203-1 aborted\n"),
              std::string::npos)
        << r;
    // First and last occurrence coincide, so the message was written exactly once.
    EXPECT_EQ(r.find("Fatal Error"), r.rfind("Fatal Error"));
    ASSERT_FALSE(st.names.empty());
    EXPECT_FALSE(exists(st.names[0].c_str()));
}

TEST_F(LoopFrame, AbortWithoutStopOnAbortFinishesTheCandidate)
{
    abonroundoff = 1;  // Abortonroundoff of the input line
    IniWriteInt(INI_FILE, "PgenLine", 7);
    // 0.41 is just over the limit. With the abort already armed, the first error ends the test: rc
    // is 1 because the candidate is done, res is 0, and PgenLine stays at 7.
    faults = {{300, 0.41, 0, 0}};
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res, 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", -1), 7);
    EXPECT_EQ(results(), "Iter: 300/2202, ERROR: ROUND OFF (0.41) > 0.4\n"
                         "Fatal Error, Check Number = 6, test of 2^2203-1 aborted\n");
    EXPECT_EQ(lasterr_point, 0u);
}

TEST_F(LoopFrame, FftIncrementBeyondTheLastStepStillArmsTheAbort)
{
    // Starting past the usual steps, the increment goes from 5 to 6. The abort must be armed here
    // too, not just when the value is exactly 3.
    IniWriteInt(INI_FILE, "FFT_Increment", 5);
    faults = {{900, 0.45, 1, 0}, {900, 0.47, 2, 0}, {100, 0.5, 3, 0}};
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), 6);
}

TEST_F(LoopFrame, ResultsLineWrittenOnceWhenTheStopIterationIsAMultiple)
{
    // Counter 1000 is due for a periodic line and also for the line that a stop writes under
    // NO_GUI. Only one of them may appear.
    ITER_OUTPUT_RES = 1000;
    NO_GUI = 1;
    // Raised during iteration 998, polled at 999, whose end is counter 1000.
    stop_at = 998;
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(results(), "Iteration 1000 / 2203\n");
    EXPECT_EQ(st.writes.back(), 1000u);
}

TEST_F(LoopFrame, StopWithNoGuiWritesAResultsLine)
{
    NO_GUI = 1;
    stop_at = 600;
    LLState st;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 0);
    EXPECT_EQ(results(), "Iteration 602 / 2203\n");
    NO_GUI = 0;
    // This run resumes at counter 602 and stops at 702. The results file must still hold just the
    // line from the first run.
    stop_at = 700;
    LLState st2;
    LLRun run2 = runLL(P, st2, 0);
    EXPECT_EQ(run2.rc, 0);
    EXPECT_EQ(results(), "Iteration 602 / 2203\n");  // nothing more without NO_GUI
}

TEST_F(LoopFrame, CheckpointWriteFailureShortensTheInterval)
{
    DISK_WRITE_TIME = 30;
    LLState st;
    st.fail_writes = 1;
    // The stop is honoured at the end of iteration 301, giving a second failed write besides the
    // one after iteration 1.
    stop_at = 300;
    LLRun run = runLL(P, st, 0);
    EXPECT_EQ(run.rc, 0);
    char name[16];
    snprintf(name, sizeof name, "%s", st.names[0].c_str());
    std::string msg = std::string("Error writing intermediate file: ") + name + "\n";
    // The save after F = 1 and the save of the stop both failed.
    EXPECT_EQ(count(results(), msg), 2u);
}

TEST_F(LoopFrame, CheckpointIntervalAfterAFailureIsAtMostTenMinutes)
{
    DISK_WRITE_TIME = 30;
    loopframe f;
    lf_init(&f);
    f.end = 100;
    f.total = 100;
    snprintf(f.chkname, sizeof f.chkname, "z1234567");
    struct W {
        static int fail(void *, char *, uint64_t) { return 0; }
        static int ok(void *, char *, uint64_t) { return 1; }
    };
    f.write = W::fail;
    lf_start(&f);
    EXPECT_EQ(f.interval, 1800);
    uint64_t j = 1;
    // No squaring happens between begin and end in this test. The frame's bookkeeping is exercised
    // alone, so x is never set.
    lf_iteration_begin(&f, j);
    EXPECT_EQ(f.save, 1);
    EXPECT_EQ(lf_iteration_end(&f, &j), LF_CONTINUE);
    // The shorter of the configured 1800 seconds and ten minutes.
    EXPECT_EQ(f.interval, 600);
    EXPECT_EQ(results(), "Error writing intermediate file: z1234567\n");
    // A later successful save restores the configured interval.
    f.write = W::ok;
    // The previous call advanced j to 2, so first_save is moved along to force another save now.
    // The same is done with 3 below.
    f.first_save = 2;
    lf_iteration_begin(&f, j);
    lf_iteration_end(&f, &j);
    EXPECT_EQ(f.interval, 1800);
    DISK_WRITE_TIME = 5;  // a short configured interval stays as it is
    f.write = W::fail;
    f.first_save = 3;
    lf_iteration_begin(&f, j);
    lf_iteration_end(&f, &j);
    EXPECT_EQ(f.interval, 300);
    DISK_WRITE_TIME = 30;
}

// A write time too long for the arithmetic in seconds is the longest interval,
// never an overflow; none or a negative one is no wait.
TEST_F(LoopFrame, ExtremeDiskWriteTimesGiveAUsableInterval)
{
    struct Case {
        long minutes;
        long seconds;
    } cases[] = {
        {LONG_MAX, LONG_MAX / 120}, {LONG_MAX / 60 + 1, LONG_MAX / 120}, {LONG_MAX / 120, LONG_MAX / 120},
        {999999, 59999940},         {1, 60},                             {0, 0},
        {-1, 0},                    {LONG_MIN, 0},
    };
    struct W {
        static int ok(void *, char *, uint64_t) { return 1; }
    };
    // The longest interval is LONG_MAX / 120 seconds, and larger settings are cut to it. 999999
    // minutes gives 59999940 seconds, which stays below that limit only where long has 64 bits.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minutes);
        DISK_WRITE_TIME = c.minutes;
        loopframe f;
        lf_init(&f);
        f.end = 100;
        f.total = 100;
        snprintf(f.chkname, sizeof f.chkname, "z1234567");
        f.write = W::ok;
        lf_start(&f);
        EXPECT_EQ(f.interval, c.seconds);
        uint64_t j = 1;
        // Forces a save on the first iteration, because the interval is worked out again after a
        // save and must come out the same.
        f.first_save = 1;
        lf_iteration_begin(&f, j);
        lf_iteration_end(&f, &j);
        EXPECT_EQ(f.interval, c.seconds) << "after a save";
    }
    DISK_WRITE_TIME = 30;
}

TEST_F(LoopFrame, ShownPercentageIsTruncatedAndCapped)
{
    struct Case {
        int precision;
        uint64_t j, total;
        const char *text;
    } cases[] = {
        {2, 99999, 100000, "N, bit: 99999 / 100000 [99.99%]"},
        {2, 100000, 100000, "N, bit: 100000 / 100000 [100.00%]"},
        {2, 150, 100, "N, bit: 150 / 100 [100.00%]"},
        {0, 1999, 2000, "N, bit: 1999 / 2000 [99%]"},
        {3, 1, 3, "N, bit: 1 / 3 [33.333%]"},
        {2, 0, 100, "N, bit: 0 / 100 [0.00%]"},
        {6, 1, 1000000000, "N, bit: 1 / 1000000000 [0.000000%]"},
    };
    // Truncation matters near the end: 99999 of 100000 is 99.999%, which rounding would show as
    // 100.00% before the work is done. A counter beyond the total is held at 100%.
    for (const Case &c : cases) {
        PRECISION = c.precision;
        loopframe f;
        lf_init(&f);
        f.text = "N";
        f.total = c.total;
        char buf[200];
        lf_progress_text(&f, c.j, buf, sizeof buf);
        EXPECT_STREQ(buf, c.text);
    }
    PRECISION = 2;
}

TEST_F(LoopFrame, ProgressLineCarriesRoundOffAndTimeLabel)
{
    VERBOSE = 1;
    ITER_OUTPUT = 500;
    ERRCHK = 1;
    testing::internal::CaptureStdout();
    LLState st;
    LLRun run = runLL(P, st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    // Restored before the first ASSERT, which would leave the function early and skip any later
    // reset.
    ERRCHK = 0;
    VERBOSE = 0;
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res64, llRes64(P, P - 2));
    // 500 / 2203 is 22.696%, shown as 22.69 because the percentage is truncated, not rounded.
    for (const char *pre : {"2^2203-1, iteration : 500 / 2203 [22.69%].  Round off: ",
                            "2^2203-1, iteration : 1000 / 2203 [45.39%].  Round off: "}) {
        size_t at = out.find(pre);
        ASSERT_NE(at, std::string::npos) << out;
        std::string rest = out.substr(at + strlen(pre), 60);
        // "%10.10f to %10.10f.  Time per iteration : " then the time.
        double lo = -1, hi = -1;
        char label[64] = "";
        // %lf stops at the second dot, so the full stop after the number is left for the literal
        // text. The width 63 leaves room for the terminator in label, and reading ends before the
        // colon.
        ASSERT_EQ(sscanf(rest.c_str(), "%lf to %lf.  Time per %63[^:]", &lo, &hi, label), 3) << rest;
        EXPECT_STREQ(label, "iteration ");
        EXPECT_GE(lo, 0.0);
        EXPECT_LE(lo, hi);
        EXPECT_LE(hi, 0.4);
    }
    EXPECT_EQ(count(out, "Time per iteration : "), 4u);  // 500, 1000, 1500, 2000
}

TEST_F(LoopFrame, CumulativeTimingUsesTheThusFarLabel)
{
    VERBOSE = 1;
    ITER_OUTPUT = 600;
    CUMULATIVE_TIMING = 1;
    testing::internal::CaptureStdout();
    LLState st;
    LLRun run = runLL(P, st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    CUMULATIVE_TIMING = 0;
    VERBOSE = 0;
    EXPECT_EQ(run.rc, 1);
    // 600 / 2203 is 27.236%, again truncated to 27.23.
    EXPECT_EQ(count(out, "2^2203-1, iteration : 600 / 2203 [27.23%].  Time thusfar : "), 1u) << out;
    EXPECT_EQ(count(out, "Time per iteration"), 0u);
}

TEST_F(LoopFrame, TransferFlagsFollowTheHostReads)
{
    loopframe f;
    lf_init(&f);
    f.end = 1000;
    f.total = 1000;
    f.dl_lo = 30;
    f.dl_hi = 970;
    f.care_lo = 0;
    f.care_hi = 900;
    // Both globals influence the flags, so they are cleared for the table and put back at the end.
    int savezp = zp, savegen = generic;
    zp = 0;
    generic = 0;
    lf_start(&f);
    struct Case {
        uint64_t j;
        int it;
        int flags;
    } cases[] = {
        {500, 0, 1},   // first GPU operation: upload only
        {500, 1, 0},   // resident, nothing read: no transfer
        {30, 1, 2},    // download window
        {31, 1, 0},
        {899, 1, 2},   // next operation on the host (careful window)
        {999, 1, 2},   // last iteration
    };
    // Flag 1 is an upload before the operation, 2 a download after it and 3 both. The global it
    // counts as "first GPU operation" when zero, which is why it is set for each case.
    for (const Case &c : cases) {
        it = c.it;
        EXPECT_EQ(lf_flags(&f, c.j), c.flags) << c.j;
    }
    it = 1;
    interimResidues = 100;
    // Iteration j ends at counter j+1, so the value for a residue at 600 has to be downloaded by
    // iteration 599.
    EXPECT_EQ(lf_flags(&f, 599), 2);  // residue at counter 600
    EXPECT_EQ(lf_flags(&f, 600), 2);  // and at 601
    EXPECT_EQ(lf_flags(&f, 601), 0);
    interimResidues = 0;
    lasterr_point = 700;
    // Iteration 699 ends at counter 700, the error point, where the checkpoint is written and the
    // host needs the value.
    EXPECT_EQ(lf_flags(&f, 699), 2);
    f.save_after_errpoint = 1;
    EXPECT_EQ(lf_flags(&f, 700), 2);
    lasterr_point = 0;
    f.save = 1;
    EXPECT_EQ(lf_flags(&f, 500), 2);
    f.save = 0;
    f.all_flags3 = 1;  // loops whose every operation reads the other number's host copy
    EXPECT_EQ(lf_flags(&f, 500), 3);
    f.all_flags3 = 0;
    generic = 1;
    EXPECT_EQ(lf_flags(&f, 500), 3);
    zp = savezp;
    generic = savegen;
    it = 0;
}

TEST_F(LoopFrame, ErrorCheckAndSavePoints)
{
    loopframe f;
    lf_init(&f);
    f.end = 10000;
    f.total = 10000;
    f.first_save = 2;
    f.echk_lo = 50;
    f.echk_hi = 9950;
    lf_start(&f);
    struct Case {
        uint64_t j;
        long age;       // seconds since the last checkpoint
        uint32_t errpt; // lasterr_point
        int echk, save;
    } cases[] = {
        {50, 0, 0, 1, 0},      // first window
        {51, 0, 0, 0, 0},
        {9950, 0, 0, 1, 0},    // last window
        {2, 0, 0, 1, 1},       // F always saves
        {1024, 0, 0, 1, 0},    // time-check point, interval not passed
        {1024, 1800, 0, 1, 0}, // exactly the interval: not more
        {1024, 1801, 0, 1, 1},
        {1000, 5000, 0, 0, 0}, // time is read only at the time-check points
        {4999, 0, 5000, 1, 1}, // the iteration before the last error point
        {5000, 0, 5000, 0, 0},
    };
    for (const Case &c : cases) {
        lasterr_point = c.errpt;
        // Moving last_save back simulates elapsed time. The interval is 1800 seconds, from
        // DISK_WRITE_TIME = 30.
        f.last_save = time(nullptr) - c.age;
        lf_iteration_begin(&f, c.j);
        EXPECT_EQ(E_CHK, c.echk) << c.j << " " << c.age;
        EXPECT_EQ(f.save, c.save) << c.j << " " << c.age;
    }
    lasterr_point = 0;
    ERRCHK = 1;
    // Iteration 1000 is outside both windows and had no check in the table, so the result 1 comes
    // from ERRCHK alone.
    lf_iteration_begin(&f, 1000);
    EXPECT_EQ(E_CHK, 1);
    ERRCHK = 0;
    THREAD_STOP = 1;
    // The request is taken over into f.stop and the global cleared at the start of an iteration.
    // The error check is switched on so that the value saved at the stop has been checked.
    lf_iteration_begin(&f, 1000);
    EXPECT_EQ(E_CHK, 1);
    EXPECT_EQ(f.stop, 1);
    EXPECT_EQ(THREAD_STOP, 0);
}

TEST_F(LoopFrame, HostPathRunAgreesWithGmp)
{
    cufftonly = 1;
    LLState st;
    LLRun run = runLL(1277, st, 0);
    // Reset before the checks so that later tests don't inherit it.
    cufftonly = 0;
    EXPECT_EQ(run.rc, 1);
    EXPECT_EQ(run.res, 0);
    EXPECT_EQ(run.res64, llRes64(1277, 1275));
}

}  // namespace
