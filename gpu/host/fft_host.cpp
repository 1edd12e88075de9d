// Host back-end of the FFT plans: FFTW3, its parallel loops run on the
// back-end's worker pool (the one the kernel launches use), so there is one
// set of threads, which sleep when idle.
//
// A handle holds up to four FFTW plans, made when first needed: in place or
// out of place, for arrays at FFTW's preferred alignment or for any
// alignment.  All run through FFTW's new-array execute, so one handle serves
// every pair of arrays a caller passes.  FFTW_ESTIMATE keeps planning cheap
// and the chosen algorithm, hence the rounding, the same from run to run.
#include <cstdlib>
#include <mutex>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "gpu.h"
#include "fft_host.h"
#include "host_state.h"
#include "pool_host.h"

namespace {

struct host_plan {
    int used;
    int type;
    int n;
    int threads;
    fftw_plan p[2][2];   // [in place][any alignment]
};

std::mutex plan_lock;
std::vector<host_plan> &plans()
{
    static std::vector<host_plan> v;
    return v;
}

void init_fftw_threads()
{
    static std::once_flag once;
    std::call_once(once, [] {
        fftw_init_threads();
        fftw_make_planner_thread_safe();
        gpu_host_pool_hook_fftw();
    });
}

host_plan *find(gpuFftHandle h)
{
    std::vector<host_plan> &v = plans();
    if (h < 1 || (size_t)h > v.size() || !v[h - 1].used)
        return nullptr;
    return &v[h - 1];
}

// Doubles of the input and output arrays of a plan.
size_t in_doubles(const host_plan &q)
{
    if (q.type == GPU_FFT_D2Z)
        return (size_t)q.n;
    if (q.type == GPU_FFT_Z2D)
        return 2 * ((size_t)q.n / 2 + 1);
    return 2 * (size_t)q.n;
}
size_t out_doubles(const host_plan &q)
{
    if (q.type == GPU_FFT_D2Z)
        return 2 * ((size_t)q.n / 2 + 1);
    if (q.type == GPU_FFT_Z2D)
        return (size_t)q.n;
    return 2 * (size_t)q.n;
}

// An FFTW plan of q's type on scratch arrays (sign only for Z2Z).
fftw_plan make(const host_plan &q, int inplace, int unaligned, int sign)
{
    size_t ni = in_doubles(q), no = out_doubles(q);
    size_t off = (ni + 7) / 8 * 8;   // out at a 64-byte boundary too
    size_t total = inplace ? (ni > no ? ni : no) : off + no;
    double *buf = fftw_alloc_real(total);
    if (!buf)
        return nullptr;
    double *in = buf, *out = inplace ? buf : buf + off;
    unsigned flags = FFTW_ESTIMATE | (unaligned ? FFTW_UNALIGNED : 0u);
    if (q.type == GPU_FFT_Z2D)
        flags |= FFTW_DESTROY_INPUT;
    fftw_plan_with_nthreads(q.threads);
    fftw_plan p = nullptr;
    if (q.type == GPU_FFT_D2Z)
        p = fftw_plan_dft_r2c_1d(q.n, in, (fftw_complex *)out, flags);
    else if (q.type == GPU_FFT_Z2D)
        p = fftw_plan_dft_c2r_1d(q.n, (fftw_complex *)in, out, flags);
    else
        p = fftw_plan_dft_1d(q.n, (fftw_complex *)in, (fftw_complex *)out, sign, flags);
    fftw_free(buf);
    return p;
}

// Z2Z keeps its inverse plans in a second handle-local table.
struct z2z_inverse {
    fftw_plan p[2][2];
};
std::vector<z2z_inverse> &inverses()
{
    static std::vector<z2z_inverse> v;
    return v;
}

int exec(gpuFftHandle h, int type, double *in, double *out, int direction)
{
    if (gpu_host_sticky_error())
        return GPU_FFT_EXEC_FAILED;
    fftw_plan p;
    int threads;
    {
        std::lock_guard<std::mutex> g(plan_lock);
        host_plan *q = find(h);
        if (!q)
            return GPU_FFT_INVALID_PLAN;
        if (q->type != type || !in || !out)
            return GPU_FFT_INVALID_VALUE;
        if (type == GPU_FFT_Z2Z && direction != GPU_FFT_FORWARD && direction != GPU_FFT_INVERSE)
            return GPU_FFT_INVALID_VALUE;
        int inplace = in == out;
        int unaligned = fftw_alignment_of(in) != 0 || fftw_alignment_of(out) != 0;
        fftw_plan *slot = (type == GPU_FFT_Z2Z && direction == GPU_FFT_INVERSE)
                              ? &inverses()[h - 1].p[inplace][unaligned]
                              : &q->p[inplace][unaligned];
        if (!*slot) {
            *slot = make(*q, inplace, unaligned, direction == GPU_FFT_INVERSE ? FFTW_BACKWARD : FFTW_FORWARD);
            if (!*slot)
                return GPU_FFT_EXEC_FAILED;
        }
        p = *slot;
        threads = q->threads;
    }
    if (threads > 1)
        gpu_host_pool_hook_fftw();
    if (type == GPU_FFT_D2Z)
        fftw_execute_dft_r2c(p, in, (fftw_complex *)out);
    else if (type == GPU_FFT_Z2D)
        fftw_execute_dft_c2r(p, (fftw_complex *)in, out);
    else
        fftw_execute_dft(p, (fftw_complex *)in, (fftw_complex *)out);
    return GPU_FFT_SUCCESS;
}

void destroy_slots(fftw_plan p[2][2])
{
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            if (p[i][j]) {
                fftw_destroy_plan(p[i][j]);
                p[i][j] = nullptr;
            }
}

}  // namespace

int gpu_host_fft_threads(int n)
{
    int most = omp_get_max_threads();
    int t = n / FFT_POINTS_PER_THREAD;
    return t < 1 ? 1 : (t > most ? most : t);
}

int gpuFftPlan1d(gpuFftHandle *plan, int n, int type, int batch)
{
    if (gpu_host_sticky_error())
        return GPU_FFT_SETUP_FAILED;
    if (!plan)
        return GPU_FFT_INVALID_VALUE;
    if (type != GPU_FFT_D2Z && type != GPU_FFT_Z2D && type != GPU_FFT_Z2Z)
        return GPU_FFT_INVALID_TYPE;
    if (n < 1 || n > GPU_FFT_MAX_LENGTH)
        return GPU_FFT_INVALID_SIZE;
    if (batch != 1)
        return GPU_FFT_INVALID_VALUE;
    init_fftw_threads();
    std::lock_guard<std::mutex> g(plan_lock);
    std::vector<host_plan> &v = plans();
    size_t i = 0;
    while (i < v.size() && v[i].used)
        i++;
    if (i == v.size()) {
        v.push_back(host_plan());
        inverses().push_back(z2z_inverse());
    }
    host_plan &q = v[i];
    q = host_plan();
    q.used = 1;
    q.type = type;
    q.n = n;
    q.threads = gpu_host_fft_threads(n);
    inverses()[i] = z2z_inverse();
    // Make the common out-of-place aligned plan now, so that a plan the
    // library cannot make fails here rather than at its first use.
    int inv = type == GPU_FFT_Z2D;
    q.p[0][0] = make(q, 0, 0, inv ? FFTW_BACKWARD : FFTW_FORWARD);
    if (!q.p[0][0]) {
        q.used = 0;
        return GPU_FFT_ALLOC_FAILED;
    }
    *plan = (gpuFftHandle)(i + 1);
    return GPU_FFT_SUCCESS;
}

int gpuFftDestroy(gpuFftHandle plan)
{
    std::lock_guard<std::mutex> g(plan_lock);
    host_plan *q = find(plan);
    if (!q)
        return GPU_FFT_INVALID_PLAN;
    destroy_slots(q->p);
    destroy_slots(inverses()[plan - 1].p);
    q->used = 0;
    return gpu_host_sticky_error() ? GPU_FFT_EXEC_FAILED : GPU_FFT_SUCCESS;
}

int gpuFftExecD2Z(gpuFftHandle plan, double *in, double *out)
{
    return exec(plan, GPU_FFT_D2Z, in, out, GPU_FFT_FORWARD);
}

int gpuFftExecZ2D(gpuFftHandle plan, double *in, double *out)
{
    return exec(plan, GPU_FFT_Z2D, in, out, GPU_FFT_INVERSE);
}

int gpuFftExecZ2Z(gpuFftHandle plan, double *in, double *out, int direction)
{
    return exec(plan, GPU_FFT_Z2Z, in, out, direction);
}
