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
// The caller runs part 0, then it and the workers it called claim the other
// parts in order, so a worker that is slow to wake or is preempted by another
// process on a busy machine holds up nobody: the others take its parts.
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
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "gpu/host/host_state.h"
#include "gpu/kernel.h"
#include "gpu/host/pool_host.h"

namespace {

// Workers beyond this are never started; larger teams share them.
enum { MAX_TEAM = 256 };

// How long an idle thread spins before it sleeps.
const long SPIN_NS = 40000;

struct alignas(64) worker_slot {
    std::atomic<unsigned> seq{0};    // the generation of the last job this worker was called to
    std::atomic<int> sleeping{0};    // in or about to enter futex wait on seq
};

worker_slot slots[MAX_TEAM];         // index = team member; 0 is unused
int started = 0;                     // workers 1 .. started exist (holder only)
std::atomic<int> started_seen{0};    // the same, for anyone to read
std::atomic<int> busy{0};            // a team is running
std::atomic<long> teams_run{0};
unsigned generation = 0;             // of the last job (holder only)

// The current job, written by the holder of busy before it opens the job.
void (*job_fn)(void *, int);
void *job_ctx;
int job_parts;

// generation << 1 | open: a worker joins only the open job it was called to.
alignas(64) std::atomic<unsigned> job_state{0};
alignas(64) std::atomic<int> next_part{0};   // parts are claimed in order
alignas(64) std::atomic<unsigned> parts_done{0};
std::atomic<int> caller_sleeping{0};
alignas(64) std::atomic<int> inside{0};      // workers between joining and leaving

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

// Claims and runs parts of the open job until none is left.
void take_parts(void (*fn)(void *, int), void *ctx, int parts)
{
    for (;;) {
        int p = next_part.fetch_add(1, std::memory_order_relaxed);
        if (p >= parts)
            return;
        fn(ctx, p);
        if (parts_done.fetch_add(1, std::memory_order_seq_cst) + 1 == (unsigned)parts &&
            caller_sleeping.load(std::memory_order_seq_cst))
            futex_wake(parts_done, 1);
    }
}

void *worker_main(void *arg)
{
    member = (int)(intptr_t)arg;
    worker_slot &s = slots[member];
    unsigned seen = 0;
    for (;;) {
        seen = wait_while_equal(s.seq, seen, s.sleeping);
        // A worker that wakes late finds its job closed and touches nothing
        // of it: the caller closes before it waits for inside to drain.
        inside.fetch_add(1, std::memory_order_seq_cst);
        if (job_state.load(std::memory_order_seq_cst) == (seen << 1 | 1u))
            take_parts(job_fn, job_ctx, job_parts);
        inside.fetch_sub(1, std::memory_order_release);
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

// Waits until every part of the job is done: spins, then sleeps.
void wait_for_parts(unsigned parts)
{
    unsigned v = parts_done.load(std::memory_order_acquire);
    if (v == parts)
        return;
    const long until = now_ns() + SPIN_NS;
    while (v != parts && now_ns() < until) {
        for (int i = 0; i < 32 && v != parts; i++) {
            cpu_relax();
            v = parts_done.load(std::memory_order_acquire);
        }
    }
    while (v != parts) {
        caller_sleeping.store(1, std::memory_order_seq_cst);
        v = parts_done.load(std::memory_order_seq_cst);
        if (v != parts)
            futex_wait(parts_done, v);
        caller_sleeping.store(0, std::memory_order_relaxed);
        v = parts_done.load(std::memory_order_acquire);
    }
}

// FFTW's hook: njobs independent calls of work, each on its own record.
void fftw_loop(void *(*work)(char *), char *jobdata, size_t elsize, int njobs, void *)
{
    kbn_host_parallel(njobs, [=](int i) { work(jobdata + elsize * (size_t)i); });
}

}  // namespace

void kbn_host_run_parts(int parts, int team, void (*fn)(void *, int), void *ctx)
{
    if (parts <= 0)
        return;
    if (team > parts)
        team = parts;
    int most = gpu_host_max_threads();
    if (team > most)
        team = most;
    if (team > MAX_TEAM)
        team = MAX_TEAM;
    if (team <= 1 || member != 0 || busy.exchange(1, std::memory_order_acquire) != 0) {
        for (int p = 0; p < parts; p++)
            fn(ctx, p);
        return;
    }
    team = grow(team);
    if (team <= 1) {
        busy.store(0, std::memory_order_release);
        for (int p = 0; p < parts; p++)
            fn(ctx, p);
        return;
    }
    teams_run.fetch_add(1, std::memory_order_relaxed);
    // 31 bits, never 0 (a worker's first seen value).
    unsigned gen = generation = ((generation + 1) & 0x7fffffffu) ? (generation + 1) & 0x7fffffffu : 1u;
    job_fn = fn;
    job_ctx = ctx;
    job_parts = parts;
    next_part.store(1, std::memory_order_relaxed);   // part 0 is the caller's
    parts_done.store(0, std::memory_order_relaxed);
    job_state.store(gen << 1 | 1u, std::memory_order_seq_cst);
    for (int i = 1; i < team; i++) {
        slots[i].seq.store(gen, std::memory_order_seq_cst);
        if (slots[i].sleeping.load(std::memory_order_seq_cst))
            futex_wake(slots[i].seq, 1);
    }
    fn(ctx, 0);
    if (parts_done.fetch_add(1, std::memory_order_seq_cst) + 1 != (unsigned)parts)
        take_parts(fn, ctx, parts);
    wait_for_parts((unsigned)parts);
    // Close the job, then let every worker that joined it leave.
    job_state.store(gen << 1, std::memory_order_seq_cst);
    for (int spins = 0; inside.load(std::memory_order_seq_cst) != 0; spins++) {
        if (spins < 1000)
            cpu_relax();
        else
            sched_yield();
    }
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
