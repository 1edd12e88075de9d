// The host back-end's worker pool: every thread of a grid runs once whatever
// the team, blocks keep their phase order, nested and concurrent launches
// finish, FFTW's loops run on the pool and give the one-thread results.
#include <gtest/gtest.h>

#if defined(KBN_BACKEND_HOST)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <thread>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "gpu/gpu.h"
#include "tests/gpu/gpu_test_kernels.h"
#include "tests/gpu/gpu_test_util.h"
#include "gpu/host/fft_host.h"
#include "gpu/host/pool_host.h"

namespace {

// Sets the thread count of the calling thread for a scope.
struct Threads {
    int saved;
    explicit Threads(int n) : saved(omp_get_max_threads()) { omp_set_num_threads(n); }
    ~Threads() { omp_set_num_threads(saved); }
};

// Thread counts to try: 1 .. the cores allowed (fewer under the sanitizers).
std::vector<int> team_sizes()
{
    int most = omp_get_max_threads();
    int cap = gpu_test_sanitized() ? 6 : 16;
    std::vector<int> v;
    for (int t = 1; t <= std::min(most, cap); t++)
        v.push_back(t);
    if (most > cap)
        v.push_back(most);
    return v;
}

struct Shape {
    kbn_dim grid, block;
};

// Grids that give teams of 1 up to many members, with odd block counts,
// fewer blocks than members, and 2-D grids and blocks.
const Shape shapes[] = {
    {kbn_dim(1), kbn_dim(64)},                // one block
    {kbn_dim(3), kbn_dim(1024)},              // fewer blocks than members
    {kbn_dim(1 << 10), kbn_dim(128)},         // 8 grains
    {kbn_dim(1 << 17), kbn_dim(1)},           // one thread per block
    {kbn_dim(4999), kbn_dim(33)},             // odd counts, 10 grains
    {kbn_dim(300, 7), kbn_dim(16, 16)},       // 2-D, 32 grains
    {kbn_dim(17, 129), kbn_dim(8, 32)},       // 2-D, odd grid
};

long long thread_count(const Shape &s)
{
    return (long long)s.grid.x * s.grid.y * s.block.x * s.block.y;
}

}  // namespace

TEST(GpuPool, EveryThreadRunsOnceForEveryTeamSize)
{
    for (int allowed : team_sizes()) {
        Threads th(allowed);
        for (const Shape &s : shapes) {
            const long long n = thread_count(s);
            const long long blocks = (long long)s.grid.x * s.grid.y;
            std::vector<std::atomic<int>> visits(n);
            std::vector<std::atomic<int>> block_member(blocks);
            for (auto &b : block_member)
                b.store(-1);
            std::atomic<int> mixed{0};
            std::vector<std::atomic<int>> used(256);
            kbn_launch(s.grid, s.block, [&](const kbn_thread &t) {
                long long gx = kbn_global_x(t), gy = kbn_global_y(t);
                long long width = (long long)t.gdim_x * t.bdim_x;
                visits[gy * width + gx].fetch_add(1);
                int m = gpu_host_pool_member();
                used[m].store(1);
                int expect = -1;
                long long b = (long long)t.block_y * t.gdim_x + t.block_x;
                if (!block_member[b].compare_exchange_strong(expect, m) && expect != m)
                    mixed.store(1);
            });
            for (long long i = 0; i < n; i++)
                ASSERT_EQ(1, visits[i].load()) << "thread " << i << " of grid " << s.grid.x << "x" << s.grid.y
                                               << ", " << allowed << " allowed";
            EXPECT_EQ(0, mixed.load()) << "a block was split between team members";
            int members = 0;
            for (auto &u : used)
                members += u.load();
            EXPECT_LE(members, kbn_launch_team(s.grid, s.block))
                << "grid " << s.grid.x << "x" << s.grid.y << ", " << allowed << " allowed";
        }
    }
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
}

namespace {

// Runs a tiled launch whose phases log their order per block; phase two
// reads the slot of the mirrored thread, which only the same block's phase
// one wrote.
template <class T, int count>
void check_phase_order(kbn_dim grid, kbn_dim block, int allowed)
{
    const int per = (int)(block.x * block.y);
    ASSERT_LE(per, count);
    const long long blocks = (long long)grid.x * grid.y;
    std::vector<int> log((size_t)blocks * 2 * per, -1);
    std::vector<std::atomic<int>> pos(blocks);
    std::atomic<int> foreign{0};
    int *lg = log.data();
    kbn_launch_shared<T, count>(
        grid, block,
        [&](const kbn_thread &t, T *tile) {
            long long b = (long long)t.block_y * t.gdim_x + t.block_x;
            int i = (int)(t.thread_y * t.bdim_x + t.thread_x);
            tile[i] = (T)(b * 1000 + i);
            lg[(size_t)b * 2 * per + pos[b].fetch_add(1)] = i;
        },
        [&](const kbn_thread &t, T *tile) {
            long long b = (long long)t.block_y * t.gdim_x + t.block_x;
            int i = (int)(t.thread_y * t.bdim_x + t.thread_x), j = per - 1 - i;
            if (tile[j] != (T)(b * 1000 + j))
                foreign.store(1);
            lg[(size_t)b * 2 * per + pos[b].fetch_add(1)] = per + i;
        });
    EXPECT_EQ(0, foreign.load()) << "grid " << grid.x << "x" << grid.y << ", " << allowed << " allowed";
    for (long long b = 0; b < blocks; b++)
        for (int k = 0; k < 2 * per; k++)
            ASSERT_EQ(k, log[(size_t)b * 2 * per + k])
                << "block " << b << " of grid " << grid.x << "x" << grid.y << ", " << allowed << " allowed";
}

}  // namespace

// Per block: phase one of every thread in thread order, then phase two; the
// tile a block sees holds what its own phase one wrote.  Rows of blocks
// wider than, narrower than and not a multiple of the blocks run side by
// side; tiles too large to run side by side.
TEST(GpuPool, TiledBlocksKeepTheirPhaseOrder)
{
    for (int allowed : team_sizes()) {
        Threads th(allowed);
        check_phase_order<double, 16 * 17>(kbn_dim(40, 30), kbn_dim(16, 16), allowed);
        check_phase_order<double, 16 * 17>(kbn_dim(16, 16), kbn_dim(16, 16), allowed);
        check_phase_order<double, 16 * 17>(kbn_dim(5, 70), kbn_dim(16, 16), allowed);
        check_phase_order<double, 16 * 17>(kbn_dim(1, 300), kbn_dim(8, 32), allowed);
        check_phase_order<double, 16 * 17>(kbn_dim(1000), kbn_dim(128), allowed);
        check_phase_order<int, 4096>(kbn_dim(7, 40), kbn_dim(32, 32), allowed);
    }
}

TEST(GpuPool, PartsRunOnceAndAtMostTheAllowedThreads)
{
    for (int allowed : {1, 2, 4, omp_get_max_threads()}) {
        Threads th(allowed);
        for (int parts : {0, 1, 2, 3, 7, 15, 16, 17, 100, 1000}) {
            std::vector<std::atomic<int>> runs(parts > 0 ? parts : 1);
            std::vector<std::atomic<int>> used(256);
            kbn_host_parallel(parts, [&](int p) {
                runs[p].fetch_add(1);
                used[gpu_host_pool_member()].store(1);
            });
            for (int p = 0; p < parts; p++)
                ASSERT_EQ(1, runs[p].load()) << "part " << p << " of " << parts << ", " << allowed << " allowed";
            if (parts == 0) {
                EXPECT_EQ(0, runs[0].load());
            }
            int members = 0;
            for (auto &u : used)
                members += u.load();
            EXPECT_LE(members, std::min(std::max(parts, 1), allowed)) << parts << " parts";
        }
    }
}

// Parts that each wait until all have started finish only when the pool
// really gives the caller as many threads as allowed at once.  (The wait has
// a generous limit so that a fault fails instead of hanging.)
TEST(GpuPool, ATeamRunsItsPartsAtOnce)
{
    const int most = std::min(omp_get_max_threads(), 16);
    for (int allowed = 2; allowed <= most; allowed++) {
        Threads th(allowed);
        std::atomic<int> arrived{0}, gave_up{0};
        std::vector<std::atomic<int>> members(256);
        kbn_host_parallel(allowed, [&](int) {
            members[gpu_host_pool_member()].fetch_add(1);
            arrived.fetch_add(1);
            auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (arrived.load() < allowed) {
                if (std::chrono::steady_clock::now() > until) {
                    gave_up.store(1);
                    return;
                }
                std::this_thread::yield();
            }
        });
        ASSERT_EQ(0, gave_up.load()) << allowed << " parts never ran at once";
        int distinct = 0;
        for (auto &m : members)
            distinct += m.load() > 0;
        EXPECT_EQ(allowed, distinct);
    }
}

// A launch or a parallel loop inside a part runs on the thread of that part.
TEST(GpuPool, NestedLaunchRunsInTheCallingMember)
{
    Threads th(std::min(4, omp_get_max_threads()));
    const int outer = 4;
    const kbn_dim grid(1 << 10), block(128);   // 8 grains: parallel on its own
    const long long n = 1 << 17;
    std::vector<std::vector<std::atomic<int>>> visits(outer);
    for (auto &v : visits)
        v = std::vector<std::atomic<int>>(n);
    std::vector<std::atomic<int>> parts(outer * 8);
    std::atomic<int> moved{0};
    // Outer blocks 0, 16, 32, 48 fall to different members of a team of 4.
    kbn_launch(kbn_dim(16 * outer), kbn_dim(1024), [&](const kbn_thread &t) {
        if (t.thread_x != 0 || t.block_x % 16 != 0)
            return;
        const int o = (int)t.block_x / 16;
        int me = gpu_host_pool_member();
        std::vector<std::atomic<int>> &v = visits[o];
        kbn_launch(grid, block, [&](const kbn_thread &u) {
            v[kbn_global_x(u)].fetch_add(1);
            if (gpu_host_pool_member() != me)
                moved.store(1);
        });
        kbn_host_parallel(8, [&](int p) {
            parts[o * 8 + p].fetch_add(1);
            if (gpu_host_pool_member() != me)
                moved.store(1);
        });
    });
    for (int b = 0; b < outer; b++)
        for (long long i = 0; i < n; i++)
            ASSERT_EQ(1, visits[b][i].load()) << "outer block " << b << " thread " << i;
    for (auto &p : parts)
        EXPECT_EQ(1, p.load());
    EXPECT_EQ(0, moved.load());
}

namespace {

// Forward and inverse real transforms of n points through the device layer.
std::vector<double> real_pair(int n, const std::vector<double> &x, std::vector<double> *spectrum)
{
    DevBuf a(n), c(2 * ((size_t)n / 2 + 1));
    a.put(x);
    gpuFftHandle fw = 0, bw = 0;
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&fw, n, GPU_FFT_D2Z, 1));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&bw, n, GPU_FFT_Z2D, 1));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(fw, a.p, c.p));
    if (spectrum)
        *spectrum = c.get(2 * ((size_t)n / 2 + 1));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2D(bw, c.p, a.p));
    gpuFftDestroy(fw);
    gpuFftDestroy(bw);
    return a.get(n);
}

std::vector<double> complex_transform(int n, const std::vector<double> &x, int direction)
{
    DevBuf a(2 * (size_t)n), b(2 * (size_t)n);
    a.put(x);
    gpuFftHandle p = 0;
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&p, n, GPU_FFT_Z2Z, 1));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(p, a.p, b.p, direction));
    gpuFftDestroy(p);
    return b.get(2 * (size_t)n);
}

std::vector<double> random_values(size_t count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(count);
    for (auto &a : v)
        a = d(rng);
    return v;
}

// Largest difference relative to the largest value of want.
double rel_diff(const std::vector<double> &got, const std::vector<double> &want)
{
    double m = 0, s = 0;
    for (size_t i = 0; i < want.size(); i++) {
        m = std::max(m, std::fabs(got[i] - want[i]));
        s = std::max(s, std::fabs(want[i]));
    }
    return m / (s > 0 ? s : 1);
}

}  // namespace

// Plans of several threads run FFTW's loops on the pool (also after someone
// cleared FFTW's hook) and agree with the one-thread plan.
TEST(GpuPool, ThreadedTransformsMatchOneThreadOnThePool)
{
    const int most = omp_get_max_threads();
    if (most < 2)
        GTEST_SKIP() << "one core allowed";
    // Lengths where the default team has several threads (shorter ones keep
    // one unless a count is given).
    std::vector<int> lengths = {1 << 17, 3 << 16, 1 << 18};
    if (!gpu_test_sanitized())
        lengths.push_back(3 << 18);
    for (int n : lengths) {
        std::vector<double> x = random_values(n, 11u + n), z = random_values(2 * (size_t)n, 5u + n);
        std::vector<double> spec1, specN, back1, backN, fw1, fwN, bw1, bwN;
        {
            Threads th(1);
            back1 = real_pair(n, x, &spec1);
            fw1 = complex_transform(n, z, GPU_FFT_FORWARD);
            bw1 = complex_transform(n, z, GPU_FFT_INVERSE);
        }
        {
            Threads th(most);
            ASSERT_GT(gpu_host_fft_threads(n), 1) << n;
            fftw_threads_set_callback(nullptr, nullptr);
            long before = gpu_host_pool_teams();
            backN = real_pair(n, x, &specN);
            EXPECT_GT(gpu_host_pool_teams(), before) << "FFTW's loops did not run on the pool at " << n;
            fwN = complex_transform(n, z, GPU_FFT_FORWARD);
            bwN = complex_transform(n, z, GPU_FFT_INVERSE);
        }
        const double tol = 1e-14;
        EXPECT_LE(rel_diff(specN, spec1), tol) << "D2Z " << n;
        EXPECT_LE(rel_diff(backN, back1), tol) << "Z2D " << n;
        EXPECT_LE(rel_diff(fwN, fw1), tol) << "Z2Z forward " << n;
        EXPECT_LE(rel_diff(bwN, bw1), tol) << "Z2Z inverse " << n;
        // The round trip gives n x back on every plan.
        for (int i = 0; i < n; i += 997)
            ASSERT_NEAR(x[i] * n, backN[i], 1e-9 * n) << i;
    }
}

// Two host threads launching and transforming at once both finish with
// every thread run once and the transforms of a lone caller.
TEST(GpuPool, TwoHostThreadsLaunchConcurrently)
{
    const int rounds = gpu_test_sanitized() ? 20 : 150;
    const int n = 1 << 17;
    std::vector<double> x = random_values(n, 77);
    std::vector<double> want_spec;
    std::vector<double> want = real_pair(n, x, &want_spec);
    std::atomic<int> bad{0};
    auto worker = [&] {
        const kbn_dim grid(1 << 9, 2), block(16, 16);   // 16 grains
        const long long count = 1 << 18;
        std::vector<std::atomic<int>> visits(count), parts(9);
        for (int r = 0; r < rounds; r++) {
            kbn_launch(grid, block, [&](const kbn_thread &t) {
                visits[(long long)kbn_global_y(t) * (grid.x * block.x) + kbn_global_x(t)].fetch_add(1);
            });
            kbn_host_parallel(9, [&](int p) { parts[p].fetch_add(1); });
            if (r % 10 == 0) {
                std::vector<double> spec, back = real_pair(n, x, &spec);
                if (rel_diff(back, want) > 1e-14 || rel_diff(spec, want_spec) > 1e-14)
                    bad.fetch_add(1);
            }
        }
        for (auto &p : parts)
            if (p.load() != rounds)
                bad.fetch_add(1);
        for (long long i = 0; i < count; i++)
            if (visits[i].load() != rounds) {
                bad.fetch_add(1);
                break;
            }
    };
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(0, bad.load());
}

TEST(GpuPool, StickyErrorBlocksParallelLaunches)
{
    const int n = 1 << 18;
    std::vector<double> v(n, 0.25);
    v[n - 5] = std::numeric_limits<double>::infinity();
    DevBuf x(n);
    x.put(v);
    test_bounded(kbn_dim(n / 128), kbn_dim(128), x.p, 1.0, n);   // many grains: a team
    ASSERT_EQ(GPU_ERROR_ASSERT, gpuDeviceSynchronize());
    std::atomic<long long> ran{0};
    kbn_launch(kbn_dim(n / 128), kbn_dim(128), [&](const kbn_thread &) { ran.fetch_add(1); });
    kbn_launch_tile(
        kbn_dim(64, 64), kbn_dim(16, 16), [&](const kbn_thread &, double *) { ran.fetch_add(1); },
        [&](const kbn_thread &, double *) { ran.fetch_add(1); });
    EXPECT_EQ(0, ran.load());
    gpuFree(x.p);
    x.p = nullptr;
    EXPECT_EQ(GPU_SUCCESS, gpuDeviceReset());
    kbn_launch(kbn_dim(n / 128), kbn_dim(128), [&](const kbn_thread &) { ran.fetch_add(1); });
    EXPECT_EQ(n, ran.load());
}

// One thread allowed: everything stays on the caller, and finishes.
TEST(GpuPool, OneThreadAllowedRunsOnTheCaller)
{
    Threads th(1);
    const kbn_dim grid(1 << 12), block(256);
    std::atomic<long long> ran{0}, away{0};
    kbn_launch(grid, block, [&](const kbn_thread &) {
        ran.fetch_add(1);
        if (gpu_host_pool_member() != 0)
            away.fetch_add(1);
    });
    kbn_host_parallel(64, [&](int) {
        ran.fetch_add(1);
        if (gpu_host_pool_member() != 0)
            away.fetch_add(1);
    });
    EXPECT_EQ((1LL << 20) + 64, ran.load());
    EXPECT_EQ(0, away.load());
    EXPECT_EQ(1, gpu_host_fft_threads(1 << 20));
    std::vector<double> x = random_values(1 << 18, 3);
    std::vector<double> back = real_pair(1 << 18, x, nullptr);
    for (int i = 0; i < (1 << 18); i += 1001)
        ASSERT_NEAR(x[i] * (1 << 18), back[i], 1e-6) << i;
}

#endif
