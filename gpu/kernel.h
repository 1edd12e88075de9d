// Kernels written once for both back-ends.
//
// A kernel's per-thread work is a KBN_DEVICE inline function, its "body",
// taking the thread's index record first.  The cuda back-end wraps the body
// in a __global__ function; the host back-end runs it for every thread of
// the grid from a launch loop (blocks split over the back-end's worker pool,
// threads of a block one after another; OMP_NUM_THREADS is honoured, small
// launches stay on the calling thread).  Grids and blocks are 1-D or 2-D (z
// stays 1).
//
// A kernel with a block barrier is written as its two phases around the
// barrier, each taking the record, the block's shared tile and all the
// kernel's arguments: the cuda wrapper puts __syncthreads() between them,
// the host loop runs phase one for every thread of a block, then phase two.
//
// Worked example: scale an array, and transpose 16 x 16 pieces of a matrix.
//
//   // scale.h, included by any caller
//   #include "kernel.h"
//   KBN_DEVICE void scale_body(const kbn_thread &t, double *x, double s, int n)
//   {
//       int i = kbn_global_x(t);
//       if (i < n) x[i] *= s;
//   }
//   KBN_DEVICE void tr_load(const kbn_thread &t, double *tile, const double *in, double *out,
//                           int w, int h)
//   {
//       int x = kbn_global_x(t), y = kbn_global_y(t);
//       if (x < w && y < h) tile[t.thread_y * 17 + t.thread_x] = in[y * w + x];
//   }
//   KBN_DEVICE void tr_store(const kbn_thread &t, double *tile, const double *in, double *out,
//                            int w, int h)
//   {
//       int x = t.block_y * 16 + t.thread_x, y = t.block_x * 16 + t.thread_y;
//       if (x < h && y < w) out[y * h + x] = tile[t.thread_x * 17 + t.thread_y];
//   }
//   KBN_KERNEL(scale, scale_body, (double *x, double s, int n), (x, s, n))
//   KBN_KERNEL_TILED(tr, tr_load, tr_store, double, 16 * 17,
//                    (const double *in, double *out, int w, int h), (in, out, w, h))
//
//   // scale.cu, cuda back-end only: emits the __global__ functions and the
//   // launchers (define the macro before any include)
//   #define KBN_KERNEL_INSTANTIATE
//   #include "scale.h"
//
//   // caller, either back-end
//   scale(kbn_dim((n + 127) / 128), kbn_dim(128), x, 2.0, n);
//   tr(kbn_dim(16, 16), kbn_dim(16, 16), in, out, 256, 256);
//
// On the host back-end KBN_KERNEL defines the launcher inline, so no .cu is
// needed there; on the cuda back-end it declares it, and the one .cu file of
// the kernel header defines it.  Each kernel header gets exactly one .cu.
//
// Hand-written launchers may call kbn_launch / kbn_launch_tile directly (host
// back-end only) with lambdas taking either the record or the six unsigned
// values (block x, y, thread x, y, block dim x, y).
//
// KBN_DEVICE_ASSERT(cond) in a body: under nvcc the device assertion (kept
// with NDEBUG); on the host back-end a failure prints the condition once and
// sets the sticky GPU_ERROR_ASSERT of gpu.h (the launch carries on; later
// calls fail).
#pragma once

#include <type_traits>

#include "gpu/gpu.h"

#if defined(__CUDACC__)
#define KBN_DEVICE __host__ __device__ inline
#else
#define KBN_DEVICE inline
#endif

// Launch shape: blocks per grid or threads per block.
struct kbn_dim {
    unsigned x, y, z;
    KBN_DEVICE constexpr kbn_dim(unsigned x_ = 1, unsigned y_ = 1, unsigned z_ = 1) : x(x_), y(y_), z(z_) {}
};

// The index record of one thread.
struct kbn_thread {
    unsigned block_x, block_y;     // blockIdx
    unsigned thread_x, thread_y;   // threadIdx
    unsigned bdim_x, bdim_y;       // blockDim
    unsigned gdim_x, gdim_y;       // gridDim
};

KBN_DEVICE int kbn_global_x(const kbn_thread &t)
{
    return (int)(t.block_x * t.bdim_x + t.thread_x);
}
KBN_DEVICE int kbn_global_y(const kbn_thread &t)
{
    return (int)(t.block_y * t.bdim_y + t.thread_y);
}

// Sets the sticky assertion error (host back-end); prints cond the first time.
void kbn_device_assert_failed(const char *cond, const char *file, int line);

#if defined(__CUDA_ARCH__)
// The device assertion, called directly so that NDEBUG builds keep it.
#define KBN_DEVICE_ASSERT(cond) ((cond) ? (void)0 : __assert_fail(#cond, __FILE__, __LINE__, __func__))
#else
#define KBN_DEVICE_ASSERT(cond) ((cond) ? (void)0 : kbn_device_assert_failed(#cond, __FILE__, __LINE__))
#endif

#define KBN_STRIP_PARENS(...) __VA_ARGS__

// ---------------------------------------------------------------- cuda
#if defined(KBN_BACKEND_CUDA)

#if defined(__CUDACC__)
__device__ inline kbn_thread kbn_this_thread()
{
    kbn_thread t;
    t.block_x = blockIdx.x;
    t.block_y = blockIdx.y;
    t.thread_x = threadIdx.x;
    t.thread_y = threadIdx.y;
    t.bdim_x = blockDim.x;
    t.bdim_y = blockDim.y;
    t.gdim_x = gridDim.x;
    t.gdim_y = gridDim.y;
    return t;
}
inline dim3 kbn_dim3(kbn_dim d)
{
    return dim3(d.x, d.y, d.z);
}
#endif

#if defined(__CUDACC__) && defined(KBN_KERNEL_INSTANTIATE)
#define KBN_KERNEL(name, body, params, args)                                                  \
    __global__ void name##_global(KBN_STRIP_PARENS params)                                   \
    {                                                                                         \
        body(kbn_this_thread(), KBN_STRIP_PARENS args);                                       \
    }                                                                                         \
    void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params)                        \
    {                                                                                         \
        name##_global<<<kbn_dim3(grid_), kbn_dim3(block_)>>>(KBN_STRIP_PARENS args);         \
    }
#define KBN_KERNEL_TILED(name, phase1, phase2, T, count, params, args)                        \
    __global__ void name##_global(KBN_STRIP_PARENS params)                                   \
    {                                                                                         \
        __shared__ T tile_[count];                                                            \
        kbn_thread t_ = kbn_this_thread();                                                    \
        phase1(t_, tile_, KBN_STRIP_PARENS args);                                             \
        __syncthreads();                                                                      \
        phase2(t_, tile_, KBN_STRIP_PARENS args);                                             \
    }                                                                                         \
    void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params)                        \
    {                                                                                         \
        name##_global<<<kbn_dim3(grid_), kbn_dim3(block_)>>>(KBN_STRIP_PARENS args);         \
    }
#else
#define KBN_KERNEL(name, body, params, args) void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params);
#define KBN_KERNEL_TILED(name, phase1, phase2, T, count, params, args) \
    void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params);
#endif

// ---------------------------------------------------------------- host
#else

// Checks a launch shape and the sticky error; records an invalid shape as
// the last error.  Returns nonzero when the launch may run.
int kbn_launch_begin(kbn_dim grid, kbn_dim block);

// Team of a launch: one member per KBN_LAUNCH_GRAIN threads of the grid, at
// least 1 and at most omp_get_max_threads() (OMP_NUM_THREADS, or
// omp_set_num_threads() of the calling thread; with no count given, the
// default team of the transform length in use) and the number of blocks.
// Waking a pool worker costs a few microseconds, so a member needs a few
// tens of microseconds of work to pay for itself.
enum { KBN_LAUNCH_GRAIN = 16384 };

// Parts per team member of a launch (at most one per block): members claim
// parts as they come free, so a member that starts late or is preempted
// leaves its share to the others.
enum { KBN_LAUNCH_SPLIT = 4 };

int kbn_launch_team(kbn_dim grid, kbn_dim block);

// The same rule for work measured otherwise (words of a pass whose threads
// each do many): one member per KBN_LAUNCH_GRAIN units, at least 1, at most
// omp_get_max_threads().  A launcher can pass it to kbn_host_parallel.
int kbn_host_team(long long work);

// Runs fn(ctx, part) once for every part in [0, parts) on the back-end's
// worker pool (see gpu/host/pool_host.cpp): the caller runs part 0, then it
// and the workers claim the others in order; at most omp_get_max_threads()
// threads take part.  When the pool is busy (another
// host thread, or the caller is itself running a part) the caller runs all
// parts itself, in order.  Returns when every part is done.
// team bounds the threads too (it is the launch's team for kbn_launch).
void kbn_host_run_parts(int parts, int team, void (*fn)(void *, int), void *ctx);

// Host-only entry for hand-written launchers with work of their own:
// f(part) for every part in [0, parts), spread over the pool as above.  The
// parts must be independent of one another and of the team that runs them.
template <class F>
void kbn_host_parallel(int parts, F f)
{
    if (parts <= 1) {
        if (parts == 1)
            f(0);
        return;
    }
    kbn_host_run_parts(parts, parts, [](void *c, int part) { (*static_cast<F *>(c))(part); }, &f);
}

namespace kbn_detail {

template <class F>
inline void call_thread(F &f, const kbn_thread &t)
{
    if constexpr (std::is_invocable<F &, const kbn_thread &>::value)
        f(t);
    else
        f(t.block_x, t.block_y, t.thread_x, t.thread_y, t.bdim_x, t.bdim_y);
}

template <class F, class T>
inline void call_phase(F &f, const kbn_thread &t, T *tile)
{
    if constexpr (std::is_invocable<F &, const kbn_thread &, T *>::value)
        f(t, tile);
    else
        f(t.block_x, t.block_y, t.thread_x, t.thread_y, tile);
}

template <class F>
inline void on_team(int parts, int team, F f)
{
    kbn_host_run_parts(parts, team, [](void *c, int part) { (*static_cast<F *>(c))(part); }, &f);
}

inline int launch_parts(int team, long long blocks)
{
    long long p = (long long)team * KBN_LAUNCH_SPLIT;
    return (int)(p < blocks ? p : blocks);
}

// Blocks [b0, b1) of a launch, block after block, threads of a block in
// order (phase one of a block for all its threads before phase two).
template <class F>
inline void run_blocks(kbn_dim grid, kbn_dim block, long long b0, long long b1, F &body)
{
    kbn_thread t;
    t.bdim_x = block.x;
    t.bdim_y = block.y;
    t.gdim_x = grid.x;
    t.gdim_y = grid.y;
#if defined(KBN_REVERSE_LAUNCH)
    // Checking build: the last block and thread first (threads of a launch
    // that depended on their order would give other results).
    for (long long b = b1 - 1; b >= b0; b--) {
        t.block_x = (unsigned)(b % grid.x);
        t.block_y = (unsigned)(b / grid.x);
        for (unsigned ty = block.y; ty-- > 0;)
            for (unsigned tx = block.x; tx-- > 0;) {
                t.thread_x = tx;
                t.thread_y = ty;
                call_thread(body, t);
            }
    }
#else
    for (long long b = b0; b < b1; b++) {
        t.block_x = (unsigned)(b % grid.x);
        t.block_y = (unsigned)(b / grid.x);
        for (unsigned ty = 0; ty < block.y; ty++)
            for (unsigned tx = 0; tx < block.x; tx++) {
                t.thread_x = tx;
                t.thread_y = ty;
                call_thread(body, t);
            }
    }
#endif
}

// Blocks side by side in a row that a tiled launch runs together, each with
// its own tile: phase one of the row walks whole input rows in address order
// (16 blocks of 16 span a 256-word row); then phase two of each block.
template <class T, int count>
constexpr unsigned row_blocks()
{
    return count * sizeof(T) * 16 <= 16 * 16 * 17 * sizeof(double) ? 16u : 1u;
}

// Row segments [u0, u1) of a tiled launch; segment u is blocks
// row_blocks() * (u % segs) ... of block row u / segs.  Per block, phase one
// runs for every thread (in thread order) before phase two.
template <class T, int count, class F1, class F2>
inline void run_tiled_rows(kbn_dim grid, kbn_dim block, long long u0, long long u1, F1 &phase1, F2 &phase2)
{
    constexpr unsigned rb = row_blocks<T, count>();
    T tiles[rb][count];
    const long long segs = (grid.x + rb - 1) / rb;
    kbn_thread t;
    t.bdim_x = block.x;
    t.bdim_y = block.y;
    t.gdim_x = grid.x;
    t.gdim_y = grid.y;
    for (long long u = u0; u < u1; u++) {
        const unsigned by = (unsigned)(u / segs), bx0 = (unsigned)(u % segs) * rb;
        const unsigned nb = grid.x - bx0 < rb ? grid.x - bx0 : rb;
        t.block_y = by;
        for (unsigned ty = 0; ty < block.y; ty++) {
            t.thread_y = ty;
            for (unsigned b = 0; b < nb; b++) {
                t.block_x = bx0 + b;
                for (unsigned tx = 0; tx < block.x; tx++) {
                    t.thread_x = tx;
                    call_phase(phase1, t, tiles[b]);
                }
            }
        }
        for (unsigned b = 0; b < nb; b++) {
            t.block_x = bx0 + b;
            for (unsigned ty = 0; ty < block.y; ty++) {
                t.thread_y = ty;
                for (unsigned tx = 0; tx < block.x; tx++) {
                    t.thread_x = tx;
                    call_phase(phase2, t, tiles[b]);
                }
            }
        }
    }
}

}  // namespace kbn_detail

// Runs body for every thread of the grid: the blocks split evenly, in
// order, over the launch's team.
template <class F>
void kbn_launch(kbn_dim grid, kbn_dim block, F body)
{
    if (!kbn_launch_begin(grid, block))
        return;
    const long long blocks = (long long)grid.x * grid.y;
    const int team = kbn_launch_team(grid, block);
    if (team <= 1) {
        kbn_detail::run_blocks(grid, block, 0, blocks, body);
        return;
    }
    const int parts = kbn_detail::launch_parts(team, blocks);
    kbn_detail::on_team(parts, team, [&](int part) {
        kbn_detail::run_blocks(grid, block, blocks * part / parts, blocks * (part + 1) / parts, body);
    });
}

// A barrier kernel: per block, phase1 for every thread, then phase2, with a
// shared tile of count elements of T (16 x 17 doubles by default).  Blocks
// of a row run side by side, each with its own tile (see run_tiled_rows).
template <class T = double, int count = 16 * 17, class F1, class F2>
void kbn_launch_shared(kbn_dim grid, kbn_dim block, F1 phase1, F2 phase2)
{
    if (!kbn_launch_begin(grid, block))
        return;
    constexpr unsigned rb = kbn_detail::row_blocks<T, count>();
    const long long units = (long long)grid.y * ((grid.x + rb - 1) / rb);
    const int team = kbn_launch_team(grid, block);
    if (team <= 1) {
        kbn_detail::run_tiled_rows<T, count>(grid, block, 0, units, phase1, phase2);
        return;
    }
    const int parts = kbn_detail::launch_parts(team, units);
    kbn_detail::on_team(parts, team, [&](int part) {
        kbn_detail::run_tiled_rows<T, count>(grid, block, units * part / parts, units * (part + 1) / parts, phase1,
                                             phase2);
    });
}

// The tiled-transpose form: a shared tile of 16 x 17 doubles.
template <class F1, class F2>
void kbn_launch_tile(kbn_dim grid, kbn_dim block, F1 phase1, F2 phase2)
{
    kbn_launch_shared<double, 16 * 17>(grid, block, phase1, phase2);
}

#define KBN_KERNEL(name, body, params, args)                                                 \
    inline void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params)                \
    {                                                                                        \
        kbn_launch(grid_, block_, [=](const kbn_thread &t_) { body(t_, KBN_STRIP_PARENS args); }); \
    }
#define KBN_KERNEL_TILED(name, phase1, phase2, T, count, params, args)                       \
    inline void name(kbn_dim grid_, kbn_dim block_, KBN_STRIP_PARENS params)                \
    {                                                                                        \
        kbn_launch_shared<T, count>(                                                         \
            grid_, block_, [=](const kbn_thread &t_, T *tile_) { phase1(t_, tile_, KBN_STRIP_PARENS args); }, \
            [=](const kbn_thread &t_, T *tile_) { phase2(t_, tile_, KBN_STRIP_PARENS args); }); \
    }

#endif
