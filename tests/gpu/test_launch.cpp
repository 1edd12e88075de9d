// Kernel launches of the device layer: thread coverage on 1-D and 2-D
// shapes, the tiled transpose with its barrier, and the sticky error of a
// failed device assertion.
#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "tests/gpu/gpu_test_kernels.h"
#include "tests/gpu/gpu_test_util.h"

namespace {

std::vector<int> get_ints(const int *d, size_t n)
{
    std::vector<int> v(n);
    EXPECT_EQ(GPU_SUCCESS, gpuMemcpyDtoH(v.data(), d, n * sizeof(int)));
    return v;
}

}  // namespace

TEST(GpuLaunch, EveryThreadOfEveryShapeRunsOnce)
{
    struct {
        kbn_dim grid, block;
        int width, height;
    } table[] = {
        {kbn_dim(7), kbn_dim(128), 7 * 128, 1},             // 1-D grid of 1-D blocks
        {kbn_dim(9), kbn_dim(128), 1000, 1},                // more threads than elements
        {kbn_dim(3, 5), kbn_dim(16, 8), 48, 40},            // 2-D grid of 2-D blocks
        {kbn_dim(4, 3), kbn_dim(16, 16), 60, 45},           // partial blocks at the edges
        {kbn_dim(5), kbn_dim(8, 4), 40, 4},                 // 1-D grid of 2-D blocks
        {kbn_dim(2, 6), kbn_dim(32), 64, 6},                // 2-D grid of 1-D blocks
        {kbn_dim(100), kbn_dim(128), 12777, 1},             // large enough to run in parallel
        {kbn_dim(64, 8), kbn_dim(16, 16), 1020, 127},       // the same in 2-D
    };
    for (auto &c : table) {
        size_t n = (size_t)c.width * c.height;
        int *pos = nullptr, *visits = nullptr;
        ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&pos, (n + 1) * sizeof(int)));
        ASSERT_EQ(GPU_SUCCESS, gpuMalloc(&visits, (n + 1) * sizeof(int)));
        std::vector<int> zero(n + 1, 0);
        ASSERT_EQ(GPU_SUCCESS, gpuMemcpyHtoD(visits, zero.data(), zero.size() * sizeof(int)));
        ASSERT_EQ(GPU_SUCCESS, gpuMemcpyHtoD(pos, zero.data(), zero.size() * sizeof(int)));
        test_index(c.grid, c.block, pos, visits, c.width, c.height);
        ASSERT_EQ(GPU_SUCCESS, gpuDeviceSynchronize());
        std::vector<int> v = get_ints(visits, n + 1), p = get_ints(pos, n);
        int code = (int)(c.grid.x * 1000000u + c.grid.y * 10000u + c.block.x * 100u + c.block.y);
        for (size_t i = 0; i < n; i++) {
            ASSERT_EQ(1, v[i]) << "element " << i << " grid " << c.grid.x << "x" << c.grid.y;
            ASSERT_EQ(code, p[i]) << "element " << i;
        }
        EXPECT_EQ(0, v[n]) << "no write beyond the matrix";
        EXPECT_EQ(GPU_SUCCESS, gpuFree(pos));
        EXPECT_EQ(GPU_SUCCESS, gpuFree(visits));
    }
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
}

TEST(GpuLaunch, InvalidShapeIsALastErrorNotASticky)
{
    gpuGetLastError();
    DevBuf x(16);
    x.put(std::vector<double>(16, 1.0));
    test_scale(kbn_dim(1), kbn_dim(2048), x.p, 2.0, 16);   // more than 1024 threads
    EXPECT_EQ(GPU_ERROR_INVALID_CONFIGURATION, gpuGetLastError());
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
    EXPECT_EQ(std::vector<double>(16, 1.0), x.get(16)) << "the refused launch ran";
    test_scale(kbn_dim(1), kbn_dim(16), x.p, 2.0, 16);
    EXPECT_EQ(std::vector<double>(16, 2.0), x.get(16));
}

namespace {

// Transposes a width x height matrix (width columns) of the values 0, 1, ...
// with blocks of 16 x 16 threads and checks every element of the result; the
// words after the result keep their fill.
void check_transpose(int width, int height)
{
    size_t n = (size_t)width * height;
    std::vector<double> in(n), fill(n + 64, -7.0);
    for (size_t i = 0; i < n; i++)
        in[i] = (double)i;
    DevBuf din(n), dout(n + 64);
    din.put(in);
    dout.put(fill);
    kbn_dim grid((width + 15) / 16, (height + 15) / 16), block(16, 16);
    test_transpose(grid, block, dout.p, din.p, width, height);
    std::vector<double> out = dout.get(n + 64);
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++)
            ASSERT_EQ(in[(size_t)y * width + x], out[(size_t)x * height + y]) << x << "," << y;
    for (size_t i = n; i < n + 64; i++)
        ASSERT_EQ(-7.0, out[i]);
}

}  // namespace

TEST(GpuLaunch, TiledTransposeOfAWholeTile)
{
    check_transpose(256, 256);
    check_transpose(16, 16);
}

TEST(GpuLaunch, TiledTransposeOfPartialTiles)
{
    check_transpose(40, 24);
    check_transpose(17, 33);
    check_transpose(1, 5);
}

TEST(GpuLaunch, TransposeOfATileIsItsOwnInverse)
{
    const int n = 65536;
    std::vector<double> in(n);
    for (int i = 0; i < n; i++)
        in[i] = i;
    DevBuf a(n), b(n);
    a.put(in);
    test_transpose(kbn_dim(16, 16), kbn_dim(16, 16), b.p, a.p, 256, 256);
    std::vector<double> t = b.get(n);
    EXPECT_EQ(256.0, t[1]);
    EXPECT_EQ(1.0, t[256]);
    test_transpose(kbn_dim(16, 16), kbn_dim(16, 16), a.p, b.p, 256, 256);
    EXPECT_EQ(in, a.get(n));
}

TEST(GpuLaunch, PassingAssertionLeavesNoError)
{
    DevBuf x(300);
    std::vector<double> v(300);
    for (int i = 0; i < 300; i++)
        v[i] = (i % 2 ? 1.0 : -1.0) * (i % 5);
    v[7] = 4.0;   // on the bound
    x.put(v);
    test_bounded(kbn_dim(3), kbn_dim(128), x.p, 4.0, 300);
    EXPECT_EQ(GPU_SUCCESS, gpuDeviceSynchronize());
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
    EXPECT_EQ(v, x.get(300));
}

namespace {

// Every later checked call keeps failing with the assertion error.
void expect_sticky(void *dev, gpuFftHandle plan)
{
    double h[4] = {0, 0, 0, 0};
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuMemcpyHtoD(dev, h, sizeof h));
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuMemcpyDtoD((char *)dev + 32, dev, 32));
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuDeviceSynchronize());
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuGetLastError());
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuGetLastError()) << "cleared by a read";
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuPeekAtLastError());
    void *p = nullptr;
    EXPECT_EQ(GPU_ERROR_ASSERT, gpuMalloc(&p, 64));
    EXPECT_EQ(nullptr, p);
    EXPECT_NE(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, (double *)dev, (double *)dev, GPU_FFT_FORWARD));
    gpuFftHandle other = -1;
    EXPECT_NE(GPU_FFT_SUCCESS, gpuFftPlan1d(&other, 64, GPU_FFT_Z2Z, 1));
}

}  // namespace

TEST(GpuLaunch, FailedAssertionLeavesAStickyError)
{
    const int n = 1000;
    std::vector<double> v(n, 0.5);
    v[613] = std::numeric_limits<double>::quiet_NaN();   // NaN fails both comparisons
    DevBuf x(n);
    x.put(v);
    gpuFftHandle plan;
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, 64, GPU_FFT_Z2Z, 1));
    ASSERT_EQ(GPU_SUCCESS, gpuGetLastError());

    test_bounded(kbn_dim((n + 127) / 128), kbn_dim(128), x.p, 1.0, n);
    std::vector<double> back(n);
    int err = gpuMemcpyDtoH(back.data(), x.p, n * sizeof(double));
    EXPECT_EQ(710, err);
    EXPECT_STREQ("device-side assert triggered", gpuGetErrorString(err));
    expect_sticky(x.p, plan);
    // Launches no longer run either: the check stays failed on good data.
    test_scale(kbn_dim(8), kbn_dim(128), x.p, 0.0, n);
    expect_sticky(x.p, plan);

    gpuFftDestroy(plan);
    gpuFree(x.p);
    x.p = nullptr;
    EXPECT_EQ(GPU_SUCCESS, gpuDeviceReset());
    EXPECT_EQ(GPU_SUCCESS, gpuGetLastError());
    EXPECT_EQ(GPU_SUCCESS, gpuSetDevice(0));
    DevBuf y(4);
    y.put({1, 2, 3, 4});
    EXPECT_EQ(std::vector<double>({1, 2, 3, 4}), y.get(4));
}

TEST(GpuLaunch, OutOfRangeWordFailsTheAssertion)
{
    for (double bad : {1.0000001, -1.0000001, 1e300}) {
        DevBuf x(200);
        std::vector<double> v(200, -1.0);
        v[199] = bad;
        x.put(v);
        test_bounded(kbn_dim(2), kbn_dim(128), x.p, 1.0, 200);
        EXPECT_EQ(GPU_ERROR_ASSERT, gpuDeviceSynchronize()) << bad;
        gpuFree(x.p);
        x.p = nullptr;
        gpuDeviceReset();
    }
}

#if defined(KBN_BACKEND_HOST)
#include <omp.h>

#include "gpu/host/fft_host.h"
#include "gpu/host/pool_host.h"

// The host back-end spreads large launches over the threads it is allowed,
// never more; small launches and transforms stay on one thread.
// (The limit is the one OMP_NUM_THREADS sets at start-up.)
TEST(GpuLaunch, HostThreadsFollowTheOpenMpLimit)
{
    const int before = omp_get_max_threads();
    for (int allowed : {1, 3}) {
        omp_set_num_threads(allowed);
        const int blocks = 2048, per = 128;
        std::vector<int> who(blocks * per, -1);
        int *w = who.data();
        kbn_launch(kbn_dim(blocks), kbn_dim(per), [=](const kbn_thread &t) { w[kbn_global_x(t)] = gpu_host_pool_member(); });
        int most = 0;
        for (int v : who) {
            ASSERT_GE(v, 0);
            most = std::max(most, v);
        }
        // Members claim parts as they come free, so how many take part varies
        // (GpuPool.ATeamRunsItsPartsAtOnce shows they all can); never more.
        EXPECT_LE(most, allowed - 1) << "a thread beyond those allowed";
        std::vector<int> small(64, -1);
        int *s = small.data();
        kbn_launch(kbn_dim(4), kbn_dim(16), [=](const kbn_thread &t) { s[kbn_global_x(t)] = gpu_host_pool_member(); });
        for (int v : small)
            EXPECT_EQ(0, v);

        EXPECT_EQ(1, kbn_launch_team(kbn_dim(KBN_LAUNCH_GRAIN / 128 - 1), kbn_dim(128)));
        EXPECT_EQ(std::min(2, allowed), kbn_launch_team(kbn_dim(2 * KBN_LAUNCH_GRAIN / 256), kbn_dim(16, 16)));
        EXPECT_EQ(1, kbn_launch_team(kbn_dim(1), kbn_dim(1024)));   // one block, one team member
        EXPECT_EQ(allowed, kbn_launch_team(kbn_dim(1 << 16, 2), kbn_dim(256)));
        EXPECT_EQ(1, kbn_host_team(0));
        EXPECT_EQ(1, kbn_host_team(KBN_LAUNCH_GRAIN - 1));
        EXPECT_EQ(std::min(2, allowed), kbn_host_team(2LL * KBN_LAUNCH_GRAIN));
        EXPECT_EQ(allowed, kbn_host_team(1LL << 40));

        EXPECT_EQ(1, gpu_host_fft_threads(4096));
        EXPECT_EQ(1, gpu_host_fft_threads(FFT_POINTS_PER_THREAD));
        EXPECT_EQ(std::min(2, allowed), gpu_host_fft_threads(2 * FFT_POINTS_PER_THREAD));
        EXPECT_EQ(allowed, gpu_host_fft_threads(1 << 26));
    }
    omp_set_num_threads(before);
}
#endif

#if defined(KBN_BACKEND_HOST)
// Hand-written host launchers may take the six index values instead of the
// record, and the two barrier phases the four index values and the tile.
TEST(GpuLaunch, HostLaunchersTakeUnpackedIndices)
{
    const int w = 37, h = 21;
    std::vector<double> in(w * h), out(w * h, -1.0);
    for (int i = 0; i < w * h; i++)
        in[i] = i;
    const double *src = in.data();
    double *dst = out.data();
    kbn_launch_tile(
        kbn_dim(3, 2), kbn_dim(16, 16),
        [=](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
            unsigned x = 16 * bx + tx, y = 16 * by + ty;
            if (x < (unsigned)w && y < (unsigned)h)
                tile[ty * 17 + tx] = src[y * w + x];
        },
        [=](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
            unsigned x = 16 * by + tx, y = 16 * bx + ty;
            if (x < (unsigned)h && y < (unsigned)w)
                dst[y * h + x] = tile[tx * 17 + ty];
        });
    for (int y = 0; y < h; y++)
        for (int x = 0; x < w; x++)
            ASSERT_EQ(in[y * w + x], out[x * h + y]);

    std::vector<int> seen(4 * 3 * 8 * 2, 0);
    int *s = seen.data();
    kbn_launch(kbn_dim(4, 3), kbn_dim(8, 2),
               [=](unsigned bx, unsigned by, unsigned tx, unsigned ty, unsigned bdx, unsigned bdy) {
                   s[((by * bdy + ty) * 4 + bx) * bdx + tx] += 1;
               });
    for (int v : seen)
        EXPECT_EQ(1, v);
}
#endif

#if defined(KBN_BACKEND_HOST)
// On one thread a launch runs its blocks and threads in order, last first in
// the build that checks that no result depends on that order.
TEST(GpuLaunch, HostOrderOfThreadsOnOneThread)
{
    const int before = omp_get_max_threads();
    omp_set_num_threads(1);
    std::vector<int> order;
    std::vector<int> *o = &order;
    kbn_launch(kbn_dim(3, 2), kbn_dim(4, 2), [=](const kbn_thread &t) {
        o->push_back((int)(((t.block_y * 3 + t.block_x) * 2 + t.thread_y) * 4 + t.thread_x));
    });
    omp_set_num_threads(before);
    std::vector<int> want(48);
    for (int i = 0; i < 48; i++)
#if defined(KBN_REVERSE_LAUNCH)
        want[i] = 47 - i;
#else
        want[i] = i;
#endif
    EXPECT_EQ(want, order);
}
#endif
