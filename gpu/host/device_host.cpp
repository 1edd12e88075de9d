// Host back-end of the device interface: one device, memory in host RAM,
// memcpy copies, the last and sticky errors, and the launch checks.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <omp.h>
#include <unistd.h>

#include "gpu/gpu.h"
#include "gpu/kernel.h"
#include "gpu/host/host_state.h"

namespace {

// Errors live at two levels. This one is shared by all threads, is set by a failed device
// assertion and overrides the per-thread last_error until gpuDeviceReset clears it. Most calls
// test it before they do any work, so one failed assertion stops later launches, allocations and
// copies.
std::atomic<int> sticky_error{GPU_SUCCESS};
std::atomic<int> assert_reported{0};
// One per thread, so a failure in one thread is not reported to another.
thread_local int last_error = GPU_SUCCESS;
int current_device = 0;
unsigned device_flags = 0;

// Live allocations, so that a stray or repeated release is refused instead
// of corrupting the heap.
std::mutex alloc_lock;
// The set is built on first use, so it is ready even for an allocation made during static
// initialisation. Callers must hold alloc_lock while they use it.
std::unordered_set<void *> &live_allocations()
{
    static std::unordered_set<void *> s;
    return s;
}

const size_t ALIGNMENT = 64;

// Default team: one thread per this many points of a real transform.  Alone
// on this 15-core machine a loop of 81920 points ran 0.48 ms per iteration on
// one thread, 0.40-0.44 on four and 0.73-0.78 on all cores; more threads than
// this lose more to waking and waiting than they gain.
const long long DEFAULT_POINTS_PER_THREAD = 20480;
// Below this many points one thread: with the one-thread normalisation at
// its present speed, 57344 points ran slower on every team of 2 to 4 threads
// (0.88-0.92 times one thread's speed) while 114688 and 131072 points ran
// 1.1-1.6 times faster on 2 to 4.
const long long DEFAULT_TEAM_POINTS = 98304;

size_t physical_memory()
{
    long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when a value is unknown; 16 GiB is assumed then.
    if (pages <= 0 || size <= 0)
        return (size_t)1 << 34;
    return (size_t)pages * (size_t)size;
}

// Records and returns the code in one step, so a failing call can simply return fail(...).
int fail(int err)
{
    last_error = err;
    return err;
}

}  // namespace

int gpu_host_sticky_error(void)
{
    return sticky_error.load(std::memory_order_relaxed);
}

int gpu_host_fail(int err)
{
    return fail(err);
}

void kbn_device_assert_failed(const char *cond, const char *file, int line)
{
    // The exchange succeeds only while no error is set, so an earlier sticky error is kept.
    int expected = GPU_SUCCESS;
    sticky_error.compare_exchange_strong(expected, GPU_ERROR_ASSERT);
    // Many threads can fail the same assertion at once. The atomic exchange lets just one of them
    // print until the next reset.
    if (assert_reported.exchange(1) == 0)
        fprintf(stderr, "%s:%d: Assertion `%s' failed.\n", file, line, cond);
}

int kbn_launch_begin(kbn_dim grid, kbn_dim block)
{
    // Returning 0 tells the caller to skip the launch. No last error is recorded, because the
    // sticky one already takes precedence in the queries.
    if (gpu_host_sticky_error())
        return 0;
    // Each block side is checked as well as the product: 32 x 32 = 1024 threads pass, 64 x 32 =
    // 2048 do not. The product is formed in 64 bits so that it cannot wrap.
    if (grid.x == 0 || grid.y == 0 || grid.z != 1 || block.x == 0 || block.y == 0 || block.z != 1 ||
        block.x > 1024 || block.y > 1024 || (unsigned long long)block.x * block.y > 1024 || grid.y > 65535 ||
        grid.x > 2147483647u) {
        fail(GPU_ERROR_INVALID_CONFIGURATION);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- threads
namespace {
std::atomic<long long> live_length{0};
}

void gpu_host_set_length(long long n)
{
    live_length.store(n, std::memory_order_relaxed);
}

int gpu_host_default_threads(long long n)
{
    long long t = n < DEFAULT_TEAM_POINTS ? 1 : n / DEFAULT_POINTS_PER_THREAD;
    static const long long cores = omp_get_num_procs();
    if (t > cores)
        t = cores;
    return t < 1 ? 1 : (int)t;
}

int gpu_host_max_threads(void)
{
    static const bool env = [] {
        const char *e = getenv("OMP_NUM_THREADS");
        return e && e[0];
    }();
    static const int procs = omp_get_num_procs();
    int most = omp_get_max_threads();
    if (env || most != procs)
        return most;
    long long n = live_length.load(std::memory_order_relaxed);
    if (n <= 0)
        return most;
    int t = gpu_host_default_threads(n);
    return t < most ? t : most;
}

int kbn_host_team(long long work)
{
    long long team = work / KBN_LAUNCH_GRAIN;
    long long most = gpu_host_max_threads();
    if (team > most)
        team = most;
    return team < 1 ? 1 : (int)team;
}

int kbn_launch_team(kbn_dim grid, kbn_dim block)
{
    unsigned long long threads = (unsigned long long)grid.x * grid.y * block.x * block.y;
    int team = kbn_host_team((long long)threads);
    // Blocks are the unit shared out, so more threads than blocks would leave some idle: a 3 x 1
    // grid gets at most 3.
    if ((unsigned long long)team > (unsigned long long)grid.x * grid.y)
        team = (int)((unsigned long long)grid.x * grid.y);
    return team;
}

// ---------------------------------------------------------------- errors

const char *gpuGetErrorString(int err)
{
    switch (err) {
    case GPU_SUCCESS: return "no error";
    case GPU_ERROR_INVALID_VALUE: return "invalid argument";
    case GPU_ERROR_MEMORY_ALLOCATION: return "out of memory";
    case GPU_ERROR_INVALID_CONFIGURATION: return "invalid configuration argument";
    case GPU_ERROR_NO_DEVICE: return "no CUDA-capable device is detected";
    case GPU_ERROR_INVALID_DEVICE: return "invalid device ordinal";
    case GPU_ERROR_ASSERT: return "device-side assert triggered";
    case GPU_ERROR_UNKNOWN: return "unknown error";
    default: return "unrecognized error code";
    }
}

int gpuGetLastError(void)
{
    // A sticky error is returned without touching last_error, so reading it does not clear
    // anything.
    if (int s = gpu_host_sticky_error())
        return s;
    int e = last_error;
    last_error = GPU_SUCCESS;
    return e;
}

int gpuPeekAtLastError(void)
{
    if (int s = gpu_host_sticky_error())
        return s;
    return last_error;
}

// ---------------------------------------------------------------- devices

int gpuGetDeviceCount(int *count)
{
    if (!count)
        return fail(GPU_ERROR_INVALID_VALUE);
    *count = 1;
    return GPU_SUCCESS;
}

int gpuSetDeviceFlags(unsigned flags)
{
    if (int s = gpu_host_sticky_error())
        return s;
    // Schedule bits 0..2 (at most one), host mapping 8, local memory 16.
    unsigned sched = flags & 7u;
    // Two schedule bits together are refused: 3 fails, while 12 (blocking sync plus host mapping)
    // passes.
    if ((flags & ~0x1fu) || (sched != 0 && sched != 1 && sched != 2 && sched != 4))
        return fail(GPU_ERROR_INVALID_VALUE);
    device_flags = flags;
    return GPU_SUCCESS;
}

int gpuSetDevice(int device)
{
    if (device != 0)
        return fail(GPU_ERROR_INVALID_DEVICE);
    current_device = device;
    return GPU_SUCCESS;
}

int gpuGetDevice(int *device)
{
    if (!device)
        return fail(GPU_ERROR_INVALID_VALUE);
    *device = current_device;
    return GPU_SUCCESS;
}

int gpuGetDeviceProperties(gpuDeviceProp *prop, int device)
{
    if (!prop)
        return fail(GPU_ERROR_INVALID_VALUE);
    if (device != 0)
        return fail(GPU_ERROR_INVALID_DEVICE);
    memset(prop, 0, sizeof *prop);
    snprintf(prop->name, sizeof prop->name, "%s", "Host CPU (FFTW3)");
    // Double precision throughout: present the default build architecture.
    prop->major = 7;
    prop->minor = 5;
    prop->totalGlobalMem = physical_memory();
    prop->multiProcessorCount = gpu_host_max_threads();
    return GPU_SUCCESS;
}

int gpuDeviceSynchronize(void)
{
    return gpu_host_sticky_error();
}

int gpuDeviceReset(void)
{
    // Only the calling thread's last error is cleared along with the shared state; other threads
    // keep theirs. Live allocations stay valid and must still be freed.
    sticky_error.store(GPU_SUCCESS);
    assert_reported.store(0);
    last_error = GPU_SUCCESS;
    device_flags = 0;
    return GPU_SUCCESS;
}

// ---------------------------------------------------------------- memory

int gpuMalloc(void **p, size_t bytes)
{
    if (!p)
        return fail(GPU_ERROR_INVALID_VALUE);
    *p = nullptr;
    // Tested after *p was set to null, so the caller holds no stale pointer when the sticky error
    // refuses the request.
    if (int s = gpu_host_sticky_error())
        return s;
    if (bytes == 0)
        return GPU_SUCCESS;
    // Device memory is finite: a request beyond the machine's RAM fails at
    // once, as it would on a card, instead of overcommitting.
    if (bytes > physical_memory())
        return fail(GPU_ERROR_MEMORY_ALLOCATION);
    // Rounds up to a whole number of 64-byte units: 1 becomes 64 and 65 becomes 128. The RAM check
    // above keeps the addition from overflowing.
    size_t rounded = (bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT;
    void *q = nullptr;
    if (posix_memalign(&q, ALIGNMENT, rounded) != 0 || !q)
        return fail(GPU_ERROR_MEMORY_ALLOCATION);
    {
        std::lock_guard<std::mutex> g(alloc_lock);
        live_allocations().insert(q);
    }
    *p = q;
    return GPU_SUCCESS;
}

int gpuFree(void *p)
{
    if (!p)
        return gpu_host_sticky_error();
    {
        std::lock_guard<std::mutex> g(alloc_lock);
        // erase returns 0 for a pointer that is not live, so a second release of the same block
        // ends here and never reaches free. The sticky error, if set, is reported in preference to
        // the invalid value.
        if (live_allocations().erase(p) == 0)
            return gpu_host_sticky_error() ? gpu_host_sticky_error() : fail(GPU_ERROR_INVALID_VALUE);
    }
    free(p);
    // Read after the release, so memory is given back even while the sticky error makes the call
    // return a failure.
    return gpu_host_sticky_error();
}

static int copy(void *dst, const void *src, size_t bytes)
{
    if (int s = gpu_host_sticky_error())
        return s;
    // A copy of zero bytes succeeds before the pointers are examined, so null is accepted there;
    // gpuMalloc hands out null for an empty array.
    if (bytes == 0)
        return GPU_SUCCESS;
    if (!dst || !src)
        return fail(GPU_ERROR_INVALID_VALUE);
    // memmove keeps the result right when source and destination overlap, which device-to-device
    // copies within one array can do.
    memmove(dst, src, bytes);
    return GPU_SUCCESS;
}

int gpuMemcpyHtoD(void *dst, const void *src, size_t bytes)
{
    return copy(dst, src, bytes);
}

int gpuMemcpyDtoH(void *dst, const void *src, size_t bytes)
{
    return copy(dst, src, bytes);
}

int gpuMemcpyDtoD(void *dst, const void *src, size_t bytes)
{
    return copy(dst, src, bytes);
}
