// The host back-end's worker pool: one set of threads for the kernel
// launches and for FFTW's parallel loops.
//
// Not OpenMP: libgomp's idle workers spin long after each parallel region
// and then fight FFTW's own workers for the cores (a squaring of 2^16 words
// on 15 cores took 13 ms instead of 1), and its wait policy is fixed by an
// environment variable read at load.  Here a launch wakes only the workers it
// needs; an idle worker spins for a few tens of microseconds (the gap between
// the launches of one squaring) and then sleeps on a futex, so a loaded
// machine loses no cores to it.
//
// One team at a time: a caller that finds the pool busy, or is a worker
// itself (a launch inside a launch, FFTW nesting its loops), runs all its
// parts on its own thread.  Either way every part runs exactly once.
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>

#include <fftw3.h>
#include <linux/futex.h>
#include <omp.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "kernel.h"
#include "pool_host.h"

namespace {

// Workers beyond this are never started; larger teams share them.
enum { MAX_TEAM = 256 };

// How long an idle thread spins before it sleeps.
const long SPIN_NS = 40000;

struct alignas(64) worker_slot {
    std::atomic<unsigned> seq{0};    // bumped once per job for this worker
    std::atomic<int> sleeping{0};    // in or about to enter futex wait on seq
};

worker_slot slots[MAX_TEAM];         // index = team member; 0 is unused
int started = 0;                     // workers 1 .. started exist (holder only)
std::atomic<int> started_seen{0};    // the same, for anyone to read
std::atomic<int> busy{0};            // a team is running
std::atomic<long> teams_run{0};

// The current job, written by the holder of busy before it bumps the seqs.
void (*job_fn)(void *, int);
void *job_ctx;
int job_parts, job_team;

std::atomic<unsigned> remaining{0};  // workers of the job still running
std::atomic<int> caller_sleeping{0};

thread_local int member = 0;

inline void cpu_relax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

long now_ns()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long)ts.tv_sec * 1000000000L + ts.tv_nsec;
}

void futex_wait(std::atomic<unsigned> &w, unsigned expect)
{
    syscall(SYS_futex, reinterpret_cast<unsigned *>(&w), FUTEX_WAIT_PRIVATE, expect, nullptr, nullptr, 0);
}

void futex_wake(std::atomic<unsigned> &w, int count)
{
    syscall(SYS_futex, reinterpret_cast<unsigned *>(&w), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}

// Spins until w differs from seen or the spin time is up; returns w.
unsigned spin_while_equal(std::atomic<unsigned> &w, unsigned seen)
{
    unsigned v = w.load(std::memory_order_acquire);
    if (v != seen)
        return v;
    const long until = now_ns() + SPIN_NS;
    for (;;) {
        for (int i = 0; i < 32; i++) {
            cpu_relax();
            v = w.load(std::memory_order_acquire);
            if (v != seen)
                return v;
        }
        if (now_ns() >= until)
            return v;
    }
}

// Waits until w differs from seen: spins, then sleeps.  The flag and the
// waker's check are sequentially consistent, so a wake is never lost.
unsigned wait_while_equal(std::atomic<unsigned> &w, unsigned seen, std::atomic<int> &sleeping)
{
    unsigned v = spin_while_equal(w, seen);
    while (v == seen) {
        sleeping.store(1, std::memory_order_seq_cst);
        v = w.load(std::memory_order_seq_cst);
        if (v == seen)
            futex_wait(w, seen);
        sleeping.store(0, std::memory_order_relaxed);
        v = w.load(std::memory_order_acquire);
    }
    return v;
}

void run_parts(void (*fn)(void *, int), void *ctx, int first, int parts, int step)
{
    for (int p = first; p < parts; p += step)
        fn(ctx, p);
}

void *worker_main(void *arg)
{
    member = (int)(intptr_t)arg;
    worker_slot &s = slots[member];
    unsigned seen = 0;
    for (;;) {
        seen = wait_while_equal(s.seq, seen, s.sleeping);
        run_parts(job_fn, job_ctx, member, job_parts, job_team);
        if (remaining.fetch_sub(1, std::memory_order_seq_cst) == 1 && caller_sleeping.load(std::memory_order_seq_cst))
            futex_wake(remaining, 1);
    }
    return nullptr;
}

// Starts workers up to team - 1 (holder of busy only); returns the team
// that can run (smaller when a thread cannot be started).
int grow(int team)
{
    while (started < team - 1) {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_t th;
        int r = pthread_create(&th, &attr, worker_main, (void *)(intptr_t)(started + 1));
        pthread_attr_destroy(&attr);
        if (r != 0)
            break;
        started++;
        started_seen.store(started, std::memory_order_relaxed);
    }
    return team < started + 1 ? team : started + 1;
}

void wait_for_workers()
{
    unsigned v = remaining.load(std::memory_order_acquire);
    if (v == 0)
        return;
    const long until = now_ns() + SPIN_NS;
    while (v != 0 && now_ns() < until) {
        for (int i = 0; i < 32 && v != 0; i++) {
            cpu_relax();
            v = remaining.load(std::memory_order_acquire);
        }
    }
    while (v != 0) {
        caller_sleeping.store(1, std::memory_order_seq_cst);
        v = remaining.load(std::memory_order_seq_cst);
        if (v != 0)
            futex_wait(remaining, v);
        caller_sleeping.store(0, std::memory_order_relaxed);
        v = remaining.load(std::memory_order_acquire);
    }
}

// FFTW's hook: njobs independent calls of work, each on its own record.
void fftw_loop(void *(*work)(char *), char *jobdata, size_t elsize, int njobs, void *)
{
    kbn_host_parallel(njobs, [=](int i) { work(jobdata + elsize * (size_t)i); });
}

}  // namespace

void kbn_host_run_parts(int parts, void (*fn)(void *, int), void *ctx)
{
    if (parts <= 0)
        return;
    int team = parts;
    int most = omp_get_max_threads();
    if (team > most)
        team = most;
    if (team > MAX_TEAM)
        team = MAX_TEAM;
    if (team <= 1 || member != 0 || busy.exchange(1, std::memory_order_acquire) != 0) {
        run_parts(fn, ctx, 0, parts, 1);
        return;
    }
    team = grow(team);
    if (team <= 1) {
        busy.store(0, std::memory_order_release);
        run_parts(fn, ctx, 0, parts, 1);
        return;
    }
    teams_run.fetch_add(1, std::memory_order_relaxed);
    job_fn = fn;
    job_ctx = ctx;
    job_parts = parts;
    job_team = team;
    remaining.store((unsigned)(team - 1), std::memory_order_relaxed);
    for (int i = 1; i < team; i++) {
        slots[i].seq.fetch_add(1, std::memory_order_seq_cst);
        if (slots[i].sleeping.load(std::memory_order_seq_cst))
            futex_wake(slots[i].seq, 1);
    }
    run_parts(fn, ctx, 0, parts, team);
    wait_for_workers();
    busy.store(0, std::memory_order_release);
}

int gpu_host_pool_member(void)
{
    return member;
}

int gpu_host_pool_workers(void)
{
    return started_seen.load(std::memory_order_relaxed);
}

long gpu_host_pool_teams(void)
{
    return teams_run.load(std::memory_order_relaxed);
}

void gpu_host_pool_hook_fftw(void)
{
    fftw_threads_set_callback(fftw_loop, nullptr);
}
