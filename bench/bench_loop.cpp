// Time per iteration of the real test loops -- the Gerbicz-checked Fermat PRP
// loop of 2^p-1 and the Lucas-Lehmer-Riesel loop of 3*2^n-1 -- against the
// FFTW r2c+c2r pair of the same length and thread count planned with
// FFTW_MEASURE (wisdom kept), in one run; and the peak resident memory per
// FFT point of each loop.
//
//   bench_loop [min_log2 (default 16)] [max_log2 (default 22)] [threads (default 1,4)] [iterations (default 300)]
//
// threads is a comma-separated list; 0 stands for "no count given" (the
// back-end's default team for the length).  Each loop runs 30 iterations
// before the timed ones; then five stretches of iterations/5 alternate with
// a few reference pairs, and each side takes its fastest stretch.  B/pt is
// the growth of the peak resident memory during the run, HWM B/pt the whole
// process's peak, both per FFT point and both without the reference pair's
// own arrays and plans (their resident size is taken off).  "new plans" counts the transforms that had to be
// measured (0 when the wisdom file already held them).  Every run is a process
// of its own, so that its peak memory is its own and its threads start fresh.
#if defined(KBN_BACKEND_HOST)
#include <fftw3.h>
#include <gmp.h>
#include <omp.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <ftw.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "gpu/host/fft_host.h"
#include "gpu/host/host_state.h"
#include "frameio/inifile.h"
#include "primality/llr.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- memory
long status_kb(const char *key)
{
    FILE *f = fopen("/proc/self/status", "r");
    if (!f)
        return -1;
    char line[256];
    long v = -1;
    size_t k = strlen(key);
    while (fgets(line, sizeof line, f))
        if (strncmp(line, key, k) == 0) {
            v = atol(line + k + 1);
            break;
        }
    fclose(f);
    return v;
}

// Starts a new peak: VmHWM falls back to the current resident size.
void reset_peak()
{
    if (FILE *f = fopen("/proc/self/clear_refs", "w")) {
        fputs("5", f);
        fclose(f);
    }
}

// ---------------------------------------------------------------- reference
// The FFTW r2c + c2r pair of len points on `threads` threads, measured plans
// (the wisdom is kept with the back-end's); plain FFTW with its own threads
// (the back-end puts its hook back at its next transform).
struct Pair {
    int len = 0;
    double *in = nullptr;
    fftw_complex *out = nullptr;
    fftw_plan f = nullptr, b = nullptr;
    void make(int n, int threads)
    {
        len = n;
        fftw_threads_set_callback(nullptr, nullptr);
        fftw_plan_with_nthreads(threads);
        gpu_host_wisdom_import();
        in = fftw_alloc_real(len);
        out = fftw_alloc_complex(len / 2 + 1);
        unsigned fl = FFTW_MEASURE;
        f = fftw_plan_dft_r2c_1d(len, in, out, fl | FFTW_WISDOM_ONLY);
        b = fftw_plan_dft_c2r_1d(len, out, in, fl | FFTW_WISDOM_ONLY);
        if (!f || !b) {
            if (f) fftw_destroy_plan(f);
            if (b) fftw_destroy_plan(b);
            f = fftw_plan_dft_r2c_1d(len, in, out, fl);
            b = fftw_plan_dft_c2r_1d(len, out, in, fl);
            gpu_host_wisdom_save();
        }
        for (int i = 0; i < len; i++) in[i] = (double)((i * 7919) % 1000) - 500.0;
    }
    // Seconds per pair over reps pairs.
    double run(int reps)
    {
        fftw_threads_set_callback(nullptr, nullptr);
        double t0 = now_s();
        for (int i = 0; i < reps; i++) {
            fftw_execute(f);
            fftw_execute(b);
        }
        return (now_s() - t0) / reps;
    }
    void release()
    {
        if (f) fftw_destroy_plan(f);
        if (b) fftw_destroy_plan(b);
        fftw_free(in);
        fftw_free(out);
        *this = Pair();
    }
};

// ---------------------------------------------------------------- timing of a loop
// After WARMUP iterations, stretches of `stretch` iterations alternate with a
// few FFTW pairs of the same length, so that both see the same load of a
// shared machine; each takes the fastest of its stretches.
const int WARMUP = 30;
int stretch = 60;            // iterations per stretch
int stretches = 5;
int pair_threads = 1;
Pair pair;
long pair_kb = 0;
std::vector<double> loop_t, pair_t;
double stretch_start = 0.0;
uint64_t first_seen = 0;
int loop_fftlen = 0;

void mark(uint64_t j)
{
    loop_fftlen = FFTLEN;
    if (first_seen == 0)
        first_seen = j;
    uint64_t done = j - first_seen;
    if (done < (uint64_t)WARMUP || loop_t.size() >= (size_t)stretches)
        return;
    if (done == (uint64_t)WARMUP) {
        if (!pair.len) {
            long before = status_kb("VmRSS:");
            pair.make(FFTLEN, pair_threads);
            pair.run(2);
            pair_kb = status_kb("VmRSS:") - before;
        }
        stretch_start = now_s();
        return;
    }
    if ((done - WARMUP) % (uint64_t)stretch != 0)
        return;
    loop_t.push_back((now_s() - stretch_start) / stretch);
    pair_t.push_back(pair.run(stretch / 4 > 3 ? stretch / 4 : 3));
    stretch_start = now_s();
    if (loop_t.size() >= (size_t)stretches)
        THREAD_STOP = 1;
}

double fastest(const std::vector<double> &v)
{
    double best = 0.0;
    for (size_t i = 0; i < v.size(); i++)
        if (i == 0 || v[i] < best)
            best = v[i];
    return best;
}

void gerbicz_hook(uint64_t it, program_state *)
{
    mark(it);
}

uint64_t last_j = 0;
double llr_hook(uint64_t j, int, double err)
{
    if (j != last_j) {
        last_j = j;
        mark(j);
    }
    return err;
}

struct LoopResult {
    double per_iter = 0.0;
    double pair = 0.0;
    int fftlen = 0;
    double rss_per_point = 0.0;   // peak growth during the loop, bytes per FFT point
    double hwm_per_point = 0.0;   // whole process peak, bytes per FFT point
    long plans = 0;
};

void begin_loop()
{
    loop_t.clear();
    pair_t.clear();
    first_seen = 0;
    last_j = 0;
    loop_fftlen = 0;
    THREAD_STOP = 0;
}

void end_loop(LoopResult &r, long rss0, long plans0)
{
    long hwm = status_kb("VmHWM:");
    r.per_iter = fastest(loop_t);
    r.pair = fastest(pair_t);
    r.fftlen = loop_fftlen;
    if (r.fftlen > 0) {
        r.rss_per_point = (double)(hwm - rss0 - pair_kb) * 1024.0 / r.fftlen;
        r.hwm_per_point = (double)(hwm - pair_kb) * 1024.0 / r.fftlen;
    }
    r.plans = gpu_host_fft_plans_measured() - plans0;
}

LoopResult run_prp(uint64_t p)
{
    LoopResult r;
    N = newgiant((int)(p / 16 + 8));
    itog(1, N);
    gshiftleft((int)p, N);
    iaddg(-1, N);
    gk = newgiant(4);
    itog(1, gk);
    static work_unit wu;
    memset(&wu, 0, sizeof wu);
    wu.k = 1.0;
    wu.b = 2;
    wu.n = p;
    wu.c = -1;
    wu.prp_base = 3;
    wu.residue_type = 1;
    char text[64];
    snprintf(text, sizeof text, "2^%lu-1", (unsigned long)p);
    gerbicz_iteration_hook = gerbicz_hook;
    gerbicz_wait_hook = [] { return 1; };
    recovering = restarting = sleep5 = 0;
    reset_peak();
    long rss0 = status_kb("VmRSS:");
    long plans0 = gpu_host_fft_plans_measured();
    begin_loop();
    fxgpsetmaxmulbyconst(3);
    if (fxgpsetup(1.0, 2, p, -1, N) == 0) {
        int res = -1;
        GerbiczTest(3, &res, text, &wu);
        end_loop(r, rss0, plans0);
        fxgpdone();
    }
    gerbicz_iteration_hook = nullptr;
    gerbicz_candidate_done();
    THREAD_STOP = 0;
    free(N);
    free(gk);
    N = gk = nullptr;
    return r;
}

LoopResult run_llr(unsigned long n)
{
    LoopResult r;
    lf_roundoff_hook = llr_hook;
    reset_peak();
    long rss0 = status_kb("VmRSS:");
    long plans0 = gpu_host_fft_plans_measured();
    begin_loop();
    // A candidate with a small factor ends before its loop: take the next.
    for (int tries = 0; tries < 40 && loop_fftlen == 0; tries++, n += 2) {
        n_orig = n;
        char k[] = "3";
        int res = -1;
        isKBNP(0, k, 1, n, 2, n, 0, &res);
    }
    end_loop(r, rss0, plans0);
    lf_roundoff_hook = nullptr;
    THREAD_STOP = 0;
    return r;
}

int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

int quiet(const char *) { return 0; }

}  // namespace

int main(int argc, char **argv)
{
    fxgp_heap_policy();   // as the program does at start
    int lo = argc > 1 ? atoi(argv[1]) : 16;
    int hi = argc > 2 ? atoi(argv[2]) : 22;
    std::vector<int> teams;
    {
        std::string s = argc > 3 ? argv[3] : "1,4";
        size_t at = 0;
        while (at < s.size()) {
            teams.push_back(atoi(s.c_str() + at));
            size_t c = s.find(',', at);
            if (c == std::string::npos) break;
            at = c + 1;
        }
    }
    int iters = argc > 4 ? atoi(argv[4]) : 300;
    stretch = iters / stretches < 2 ? 2 : iters / stretches;

    fxgpsetoutputs(quiet, quiet);
    if (getenv("BENCH_LOOP_VERBOSE")) fxgpsetoutputs(OutputStr, OutputBoth);
    NO_GUI = 1;
    ITER_OUTPUT = 100000000;
    ITER_OUTPUT_RES = 99999999;
    DISK_WRITE_TIME = 100000;
    maxroundoff = 0.4;

    const int procs = omp_get_num_procs();
    printf("wisdom file: %s\n", gpu_host_wisdom_path().c_str());
    printf("%-4s %-9s %-8s %-3s %9s %9s %8s %8s %8s %8s %6s\n", "loop", "p or n", "fftlen", "thr", "ms/iter",
           "pair ms", "loop/pr", "vs 1T", "B/pt", "HWM B/pt", "plans");
    for (int L = lo; L <= hi; L++) {
        // About 15.5 bits per word at these lengths.
        uint64_t p = (uint64_t)((double)(1 << L) * (L >= 21 ? 15.0 : 15.6)) | 1;
        for (int loop = 0; loop < 2; loop++) {
            double one = 0.0;
            for (int t : teams) {
                struct Out {
                    LoopResult r;
                    double pair;
                } o{};
                int fds[2];
                if (pipe(fds) != 0) return 1;
                fflush(stdout);
                pid_t pid = fork();
                if (pid == 0) {
                    close(fds[0]);
                    // A folder of its own: every run starts its test afresh.
                    char tmpl[] = "/tmp/bench_loop.XXXXXX";
                    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) _exit(1);
                    snprintf(INI_FILE, sizeof INI_FILE, "kbn.ini");
                    snprintf(RESFILE, sizeof RESFILE, "kbnresults.txt");
                    snprintf(LOGFILE, sizeof LOGFILE, "kbnprime.log");
                    if (FILE *f = fopen("kbn.ini", "w")) {
                        fputs("Verify=1\n", f);
                        fclose(f);
                    }
                    omp_set_num_threads(t == 0 ? procs : t);
                    // "No count given": the team the back-end picks for the length.
                    pair_threads = t == 0 ? gpu_host_default_threads(1LL << L) : t;
                    o.r = loop == 0 ? run_prp(p) : run_llr((unsigned long)p);
                    o.pair = o.r.pair;
                    fflush(stdout);
                    if (chdir("/tmp") == 0)
                        nftw(tmpl, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
                    if (write(fds[1], &o, sizeof o) != (ssize_t)sizeof o) _exit(1);
                    _exit(0);
                }
                close(fds[1]);
                ssize_t got = pid > 0 ? read(fds[0], &o, sizeof o) : -1;
                close(fds[0]);
                if (pid > 0) waitpid(pid, nullptr, 0);
                const LoopResult &r = o.r;
                if (got != (ssize_t)sizeof o || r.fftlen == 0 || r.per_iter <= 0.0) {
                    printf("%-4s %-9lu (no result)\n", loop ? "llr" : "prp", (unsigned long)p);
                    continue;
                }
                double pr = o.pair;
                if (t == 1) one = r.per_iter;
                char up[16] = "-";
                if (one > 0.0 && t != 1)
                    snprintf(up, sizeof up, "%.2fx", one / r.per_iter);
                printf("%-4s %-9lu %-8d %-3s %9.3f %9.3f %8.2f %8s %8.0f %8.0f %6ld\n", loop ? "llr" : "prp",
                       (unsigned long)p, r.fftlen, t == 0 ? "def" : std::to_string(t).c_str(), r.per_iter * 1e3,
                       pr * 1e3, r.per_iter / pr, up, r.rss_per_point, r.hwm_per_point, r.plans);
                fflush(stdout);
            }
        }
    }
    return 0;
}
#else
#include <cstdio>
int main()
{
    printf("bench_loop: host back-end only\n");
    return 0;
}
#endif
