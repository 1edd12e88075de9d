// Host back-end of the FFT plans: FFTW3, its parallel loops run on the
// back-end's worker pool (the one the kernel launches use), so there is one
// set of threads, which sleep when idle.
//
// A handle holds up to four FFTW plans, made when first needed: in place or
// out of place, for arrays at FFTW's preferred alignment or for any
// alignment.  All run through FFTW's new-array execute, so one handle serves
// every pair of arrays a caller passes.  Plans are measured (FFTW_MEASURE is
// 1.7x faster than FFTW_ESTIMATE at 2^20 points here, 2.6x at 2^22) and the
// measurements kept as wisdom in a file, so each length and thread count is
// measured once per machine and later runs choose the same algorithm.
//
// A real transform of n points on more than one thread runs as a complex
// transform of n/2 points (the even and odd points as real and imaginary
// parts) and a pass that splits or joins the two halves of the spectrum:
// FFTW's threads parallelise the complex transform far better (on 4 threads
// the complex pair of 2^19 points took 6.8 ms, the real pair of 2^20 points
// 14.7 ms; 2.0 and 3.2 ms at 2^18), while on one thread the two differ by
// about the cost of the extra pass, so one thread keeps the real plans.
// From FOURSTEP_POINTS the squaring's transform-map-inverse call of a split
// pair runs in four steps of our own around FFTW's short transforms
// (fourstep_host.h), with the split, the map and the join inside.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include <fftw3.h>
#include <omp.h>

#include "gpu/gpu.h"
#include "gpu/host/fft_host.h"
#include "gpu/host/fourstep_host.h"
#include "gpu/host/split_host.h"
#include "gpu/kernel.h"
#include "gpu/host/host_state.h"
#include "gpu/host/pool_host.h"

namespace {

struct host_plan {
    int used;
    int type;
    int n;
    int threads;
    int split;               // real type run as a complex transform of n/2 points
    std::vector<double> tw;  // split: exp(-2 pi i k / n), k = 0 .. n/4, interleaved
    fftw_plan p[2][2];       // [in place][any alignment]
    // D2Z of a split pair or Z2Z on several threads: the transform-map-
    // inverse call runs in four steps (made at its first call; null when it
    // could not be made).
    bool fourstep;
    bool fourstep_tried;
    std::shared_ptr<fourstep_plan> four;
};

std::mutex plan_lock;
std::vector<host_plan> &plans()
{
    static std::vector<host_plan> v;
    return v;
}

}  // namespace

fftw_plan gpu_host_plan_kept(const std::function<fftw_plan(unsigned)> &plan, unsigned extra, int points, int threads)
{
    const int measure = gpu_host_fft_measure();
    const unsigned flags = (measure ? FFTW_MEASURE : FFTW_ESTIMATE) | extra;
    fftw_plan_with_nthreads(threads);
    if (!measure)
        return plan(flags);
    gpu_host_wisdom_import();
    fftw_plan p = plan(flags | FFTW_WISDOM_ONLY);
    if (p)
        return p;
    auto t0 = std::chrono::steady_clock::now();
    p = plan(flags);
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (p) {
        gpu_host_wisdom_save();
        if (s > 1.0) {
            printf("Planning the FFT of %d points took %.1f sec.; the plan is kept for later runs.\n", points, s);
            fflush(stdout);
        }
    }
    return p;
}

// FFTW's threads before anything else of FFTW: wisdom is tied to the set of
// algorithms the planner knows, and that set must be the same in every run.
void gpu_host_fftw_init(void)
{
    static std::once_flag once;
    std::call_once(once, [] {
        fftw_init_threads();
        fftw_make_planner_thread_safe();
        gpu_host_pool_hook_fftw();
    });
}

namespace {

void init_fftw_threads()
{
    gpu_host_fftw_init();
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
fftw_plan make(const host_plan &q0, int inplace, int unaligned, int sign)
{
    // A split plan's FFTW plans are complex ones of n/2 points.
    host_plan inner;
    if (q0.split) {
        inner.type = GPU_FFT_Z2Z;
        inner.n = q0.n / 2;
        inner.threads = q0.threads;
        sign = q0.type == GPU_FFT_Z2D ? FFTW_BACKWARD : FFTW_FORWARD;
    }
    const host_plan &q = q0.split ? inner : q0;
    size_t ni = in_doubles(q), no = out_doubles(q);
    size_t off = (ni + 7) / 8 * 8;   // out at a 64-byte boundary too
    size_t total = inplace ? (ni > no ? ni : no) : off + no;
    double *buf = fftw_alloc_real(total);
    if (!buf)
        return nullptr;
    double *in = buf, *out = inplace ? buf : buf + off;
    unsigned extra = unaligned ? FFTW_UNALIGNED : 0u;
    if (q.type == GPU_FFT_Z2D)
        extra |= FFTW_DESTROY_INPUT;
    fftw_plan p = gpu_host_plan_kept(
        [&](unsigned fl) -> fftw_plan {
            if (q.type == GPU_FFT_D2Z)
                return fftw_plan_dft_r2c_1d(q.n, in, (fftw_complex *)out, fl);
            if (q.type == GPU_FFT_Z2D)
                return fftw_plan_dft_c2r_1d(q.n, (fftw_complex *)in, out, fl);
            return fftw_plan_dft_1d(q.n, (fftw_complex *)in, (fftw_complex *)out, sign, fl);
        },
        extra, q.n, q.threads);
    fftw_free(buf);
    return p;
}

// exp(-2 pi i k / n) for k = 0 .. n/4, from long-double sines.
std::vector<double> split_twiddles(int n)
{
    std::vector<double> w(2 * ((size_t)n / 4 + 1));
    const long double two_pi = 6.283185307179586476925286766559005768L;
    for (int k = 0; k <= n / 4; k++) {
        long double a = two_pi * (long double)k / (long double)n;
        w[2 * (size_t)k] = (double)cosl(a);
        w[2 * (size_t)k + 1] = -(double)sinl(a);
    }
    if (n % 4 == 0) {   // exactly -i
        w[2 * (size_t)(n / 4)] = 0.0;
        w[2 * (size_t)(n / 4) + 1] = -1.0;
    }
    return w;
}

// Runs body(k0, k1) over k = 1 .. h/2 in pieces on the pool.
template <class F>
void over_pairs(int h, int threads, F body)
{
    const int last = h / 2;
    const int parts = threads > 1 ? 4 * threads : 1;
    kbn_host_parallel(parts, [&](int part) {
        long long k0 = 1 + (long long)last * part / parts, k1 = 1 + (long long)last * (part + 1) / parts;
        body((int)k0, (int)k1);
    });
}

// c[0 .. h-1] = Z, the complex transform of x[2j] + i x[2j+1]; makes
// c[0 .. h] the spectrum of x (split_host.h).
void split_spectrum(double *c, int h, const double *w, int threads)
{
    double z0r = c[0], z0i = c[1];
    c[0] = z0r + z0i;
    c[1] = 0.0;
    c[2 * (size_t)h] = z0r - z0i;
    c[2 * (size_t)h + 1] = 0.0;
    over_pairs(h, threads, [=](int k0, int k1) {
        for (int k = k0; k < k1; k++) {
            double *a = c + 2 * (size_t)k, *b = c + 2 * (size_t)(h - k);
            double lo[2], hi[2];
            split_pair(a, b, w[2 * (size_t)k], w[2 * (size_t)k + 1], lo, hi);
            a[0] = lo[0];
            a[1] = lo[1];
            b[0] = hi[0];
            b[1] = hi[1];
        }
    });
}

// The inverse of split_spectrum, scaled by 2 so that the complex inverse of
// h points gives n x like the real one (split_host.h).
void join_spectrum(double *c, int h, const double *w, int threads)
{
    double x0 = c[0], xh = c[2 * (size_t)h];
    c[0] = x0 + xh;
    c[1] = x0 - xh;
    over_pairs(h, threads, [=](int k0, int k1) {
        for (int k = k0; k < k1; k++) {
            double *a = c + 2 * (size_t)k, *b = c + 2 * (size_t)(h - k);
            const double lo[2] = {a[0], a[1]}, hi[2] = {b[0], b[1]};
            join_pair(lo, hi, w[2 * (size_t)k], w[2 * (size_t)k + 1], a, b);
        }
    });
}

// Between the complex transforms of a split pair of plans: each pair of
// values (k, h-k) split into the real spectrum (as split_spectrum), mapped by
// pointwise, and joined back (as join_spectrum) while it is in cache; the
// same operations on the same values as the three passes, one pass over c.
// c[2h] keeps the mapped value at h, as after the separate passes.
void split_map_join(double *c, int h, const double *w, int threads, gpu_host_pointwise pointwise, void *ctx)
{
    map_ends(c, c + 2 * (size_t)h, pointwise, ctx);
    over_pairs(h, threads, [=](int k0, int k1) {
        enum { BLOCK = 256 };
        double lo[2 * BLOCK], hi[2 * BLOCK];   // X[k], X[h-k]
        for (int kb = k0; kb < k1; kb += BLOCK) {
            const int m = k1 - kb < BLOCK ? k1 - kb : BLOCK;
            // k = h/2 is its own partner: the split leaves its second value.
            for (int i = 0; i < m; i++) {
                const size_t k = (size_t)(kb + i);
                split_pair(c + 2 * k, c + 2 * ((size_t)h - k), w[2 * k], w[2 * k + 1], lo + 2 * i, hi + 2 * i);
            }
            pointwise(lo, m, ctx);
            pointwise(hi, m, ctx);
            for (int i = 0; i < m; i++) {
                const size_t k = (size_t)(kb + i);
                join_pair(lo + 2 * i, hi + 2 * i, w[2 * k], w[2 * k + 1], c + 2 * k, c + 2 * ((size_t)h - k));
            }
        }
    });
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

// A split plan's complex transform alone when passes is 0 (the caller does
// the split or join pass itself).
int exec(gpuFftHandle h, int type, double *in, double *out, int direction, int passes = 1, int *split_out = nullptr)
{
    if (gpu_host_sticky_error())
        return GPU_FFT_EXEC_FAILED;
    fftw_plan p;
    int threads;
    const double *split_tw = nullptr;
    int split_h = 0;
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
        if (q->split) {
            split_tw = q->tw.data();
            split_h = q->n / 2;
        }
    }
    if (threads > 1)
        gpu_host_pool_hook_fftw();
    if (split_out)
        *split_out = split_tw != nullptr;
    if (split_tw) {
        if (type == GPU_FFT_D2Z) {
            fftw_execute_dft(p, (fftw_complex *)in, (fftw_complex *)out);
            if (passes)
                split_spectrum(out, split_h, split_tw, threads);
        } else {
            if (passes)
                join_spectrum(in, split_h, split_tw, threads);
            fftw_execute_dft(p, (fftw_complex *)in, (fftw_complex *)out);
        }
        return GPU_FFT_SUCCESS;
    }
    if (type == GPU_FFT_D2Z)
        fftw_execute_dft_r2c(p, in, (fftw_complex *)out);
    else if (type == GPU_FFT_Z2D)
        fftw_execute_dft_c2r(p, (fftw_complex *)in, out);
    else
        fftw_execute_dft(p, (fftw_complex *)in, (fftw_complex *)out);
    return GPU_FFT_SUCCESS;
}

// The longest live plan, as real-transform points, sets the default team.
void update_length()
{
    long long most = 0;
    for (const host_plan &q : plans())
        if (q.used) {
            long long n = q.type == GPU_FFT_Z2Z ? 2LL * q.n : q.n;
            if (n > most)
                most = n;
        }
    gpu_host_set_length(most);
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
    int most = gpu_host_max_threads();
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
    q.used = 1;
    update_length();
    q.threads = gpu_host_fft_threads(n);
    q.split = type != GPU_FFT_Z2Z && n % 2 == 0 && n >= 4 && q.threads > 1;
    if (q.split)
        q.tw = split_twiddles(n);
    int n1, n2;
    if (type == GPU_FFT_D2Z)
        q.fourstep = q.split && n >= FOURSTEP_POINTS && fourstep_shape(n / 2, &n1, &n2);
    else if (type == GPU_FFT_Z2Z)   // n complex points stand for 2n real ones
        q.fourstep = q.threads > 1 && 2LL * n >= FOURSTEP_POINTS && fourstep_shape(n, &n1, &n2);
    inverses()[i] = z2z_inverse();
    // Make the common out-of-place aligned plan now, so that a plan the
    // library cannot make fails here rather than at its first use.
    int inv = type == GPU_FFT_Z2D;
    q.p[0][0] = make(q, 0, 0, inv ? FFTW_BACKWARD : FFTW_FORWARD);
    if (!q.p[0][0]) {
        q.used = 0;
        update_length();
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
    q->tw = std::vector<double>();
    q->four.reset();
    update_length();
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

namespace {

// The plan's four steps, made at the first call (null where it has none or
// they could not be made).  Under plan_lock.
std::shared_ptr<fourstep_plan> four_of(host_plan &q, int h)
{
    if (q.fourstep && !q.fourstep_tried) {
        q.fourstep_tried = true;
        q.four = std::shared_ptr<fourstep_plan>(fourstep_make(h, q.threads), fourstep_destroy);
    }
    return q.four;
}

}  // namespace

int gpu_host_fft_real_pointwise(gpuFftHandle forward, gpuFftHandle inverse, double *x, double *spectrum,
                                gpu_host_pointwise pointwise, void *ctx)
{
    if (!pointwise || !x || !spectrum || x == spectrum)
        return GPU_FFT_INVALID_VALUE;
    int n = 0, split = 0, threads = 1;
    const double *tw = nullptr;
    std::shared_ptr<fourstep_plan> four;
    {
        std::lock_guard<std::mutex> g(plan_lock);
        host_plan *f = find(forward), *b = find(inverse);
        if (!f || !b)
            return GPU_FFT_INVALID_PLAN;
        if (f->type != GPU_FFT_D2Z || b->type != GPU_FFT_Z2D || f->n != b->n)
            return GPU_FFT_INVALID_VALUE;
        n = f->n;
        split = f->split && b->split;
        if (split) {
            tw = f->tw.data();
            threads = f->threads;
            four = four_of(*f, n / 2);
        }
    }
    if (four && fourstep_suits(spectrum)) {
        if (gpu_host_sticky_error())
            return GPU_FFT_EXEC_FAILED;
        return fourstep_real_pointwise(four.get(), x, spectrum, pointwise, ctx) ? GPU_FFT_SUCCESS : GPU_FFT_ALLOC_FAILED;
    }
    if (!split) {
        int r = exec(forward, GPU_FFT_D2Z, x, spectrum, GPU_FFT_FORWARD);
        if (r != GPU_FFT_SUCCESS)
            return r;
        pointwise(spectrum, n / 2 + 1, ctx);
        return exec(inverse, GPU_FFT_Z2D, spectrum, x, GPU_FFT_INVERSE);
    }
    int r = exec(forward, GPU_FFT_D2Z, x, spectrum, GPU_FFT_FORWARD, 0);
    if (r != GPU_FFT_SUCCESS)
        return r;
    split_map_join(spectrum, n / 2, tw, threads, pointwise, ctx);
    return exec(inverse, GPU_FFT_Z2D, spectrum, x, GPU_FFT_INVERSE, 0);
}

int gpu_host_fft_split(int handle)
{
    std::lock_guard<std::mutex> g(plan_lock);
    host_plan *q = find(handle);
    return q ? q->split : -1;
}

int gpu_host_fft_fourstep(int handle)
{
    std::lock_guard<std::mutex> g(plan_lock);
    host_plan *q = find(handle);
    return q ? (int)q->fourstep : -1;
}

int gpu_host_fft_complex_pointwise(gpuFftHandle plan, double *c, gpu_host_pointwise pointwise, void *ctx)
{
    if (!pointwise || !c)
        return GPU_FFT_INVALID_VALUE;
    int n = 0, threads = 1;
    std::shared_ptr<fourstep_plan> four;
    {
        std::lock_guard<std::mutex> g(plan_lock);
        host_plan *q = find(plan);
        if (!q)
            return GPU_FFT_INVALID_PLAN;
        if (q->type != GPU_FFT_Z2Z)
            return GPU_FFT_INVALID_VALUE;
        n = q->n;
        threads = q->threads;
        four = four_of(*q, n);
    }
    if (four && fourstep_suits(c)) {
        if (gpu_host_sticky_error())
            return GPU_FFT_EXEC_FAILED;
        return fourstep_complex_pointwise(four.get(), c, pointwise, ctx) ? GPU_FFT_SUCCESS : GPU_FFT_ALLOC_FAILED;
    }
    int r = exec(plan, GPU_FFT_Z2Z, c, c, GPU_FFT_FORWARD);
    if (r != GPU_FFT_SUCCESS)
        return r;
    const int parts = threads > 1 ? 4 * threads : 1;
    auto piece = [&](int part) {
        const long long i0 = (long long)n * part / parts, i1 = (long long)n * (part + 1) / parts;
        if (i1 > i0)
            pointwise(c + 2 * i0, (int)(i1 - i0), ctx);
    };
    kbn_host_run_parts(parts, threads, [](void *f, int part) { (*static_cast<decltype(piece) *>(f))(part); }, &piece);
    return exec(plan, GPU_FFT_Z2Z, c, c, GPU_FFT_INVERSE);
}
