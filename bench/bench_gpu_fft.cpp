// Time of one FFT pair (forward and inverse transform) per length through
// the device layer, beside FFTW called directly on the same arrays (host
// back-end), with one thread and with all cores.  FFTW direct gets the
// threads the layer gives a plan of that length (at most the cores allowed),
// run by FFTW's own workers rather than the layer's pool.  The real pair is D2Z and
// Z2D of n points, the complex pair Z2Z forward and inverse of n/2 points:
// the two transform pairs of a squaring.  Lengths 2^13 to 2^22; an
// argument sets the largest exponent (up to 24).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <omp.h>

#include "gpu/gpu.h"

#if defined(KBN_BACKEND_HOST)
#include <fftw3.h>

#include "gpu/host/fft_host.h"
#endif

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void check(int r, const char *what)
{
    if (r != 0) {
        fprintf(stderr, "bench_gpu_fft: %s failed with status %d\n", what, r);
        exit(1);
    }
}

// Seconds per call of f, the best of a few timed batches.
template <class F>
double per_call(F f, int reps)
{
    double best = 1e30;
    for (int round = 0; round < 3; round++) {
        double t0 = now();
        for (int i = 0; i < reps; i++)
            f();
        best = std::min(best, (now() - t0) / reps);
    }
    return best;
}

// Repetitions so that one batch takes about 30 ms.
template <class F>
int calibrate(F f)
{
    double t0 = now();
    f();
    double t = now() - t0;
    int reps = t > 0 ? (int)(0.03 / t) : 1000;
    return std::max(1, std::min(reps, 100000));
}

// Best times of the two, measured in turns (each going first every other
// turn) so that a change of machine load hits both alike.
template <class F, class G>
void alternate(F layer, G direct, int reps, double *l, double *d)
{
    for (int k = 0; k < 7; k++) {
        if (k % 2) {
            *d = std::min(*d, per_call(direct, reps));
            *l = std::min(*l, per_call(layer, reps));
        } else {
            *l = std::min(*l, per_call(layer, reps));
            *d = std::min(*d, per_call(direct, reps));
        }
    }
}

struct pair_result {
    double layer, direct;   // seconds per pair; direct < 0 when not measured
};

pair_result bench_real(int n, int threads)
{
    omp_set_num_threads(threads);
    size_t spec = 2 * ((size_t)n / 2 + 1);
    double *x = nullptr, *c = nullptr;
    check(gpuMalloc(&x, (size_t)n * sizeof(double)), "gpuMalloc");
    check(gpuMalloc(&c, spec * sizeof(double)), "gpuMalloc");
    std::vector<double> h(n);
    for (int i = 0; i < n; i++)
        h[i] = (double)((i * 7919) % 65536) - 32768.0;
    check(gpuMemcpyHtoD(x, h.data(), h.size() * sizeof(double)), "copy");
    gpuFftHandle fw, bw;
    check(gpuFftPlan1d(&fw, n, GPU_FFT_D2Z, 1), "plan");
    check(gpuFftPlan1d(&bw, n, GPU_FFT_Z2D, 1), "plan");
    auto layer = [&] {
        gpuFftExecD2Z(fw, x, c);
        gpuFftExecZ2D(bw, c, x);
        gpuDeviceSynchronize();
    };
    pair_result r;
    r.direct = -1;
#if defined(KBN_BACKEND_HOST)
    fftw_plan_with_nthreads(gpu_host_fft_threads(n));
    fftw_plan pf = fftw_plan_dft_r2c_1d(n, x, (fftw_complex *)c, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_c2r_1d(n, (fftw_complex *)c, x, FFTW_ESTIMATE | FFTW_DESTROY_INPUT);
    auto direct = [&] {
        fftw_threads_set_callback(nullptr, nullptr);   // FFTW's own threads
        fftw_execute(pf);
        fftw_execute(pb);
    };
    int reps = calibrate(direct);
    double l = 1e30, d = 1e30;
    alternate(layer, direct, reps, &l, &d);
    r.layer = l;
    r.direct = d;
    fftw_destroy_plan(pf);
    fftw_destroy_plan(pb);
#else
    r.layer = per_call(layer, calibrate(layer));
#endif
    gpuFftDestroy(fw);
    gpuFftDestroy(bw);
    gpuFree(x);
    gpuFree(c);
    return r;
}

pair_result bench_complex(int n, int threads)
{
    omp_set_num_threads(threads);
    size_t doubles = 2 * (size_t)n;
    double *x = nullptr, *c = nullptr;
    check(gpuMalloc(&x, doubles * sizeof(double)), "gpuMalloc");
    check(gpuMalloc(&c, doubles * sizeof(double)), "gpuMalloc");
    std::vector<double> h(doubles);
    for (size_t i = 0; i < doubles; i++)
        h[i] = (double)((i * 7919) % 65536) - 32768.0;
    check(gpuMemcpyHtoD(x, h.data(), h.size() * sizeof(double)), "copy");
    gpuFftHandle p;
    check(gpuFftPlan1d(&p, n, GPU_FFT_Z2Z, 1), "plan");
    auto layer = [&] {
        gpuFftExecZ2Z(p, x, c, GPU_FFT_FORWARD);
        gpuFftExecZ2Z(p, c, x, GPU_FFT_INVERSE);
        gpuDeviceSynchronize();
    };
    pair_result r;
    r.direct = -1;
#if defined(KBN_BACKEND_HOST)
    fftw_plan_with_nthreads(gpu_host_fft_threads(n));
    fftw_plan pf = fftw_plan_dft_1d(n, (fftw_complex *)x, (fftw_complex *)c, FFTW_FORWARD, FFTW_ESTIMATE);
    fftw_plan pb = fftw_plan_dft_1d(n, (fftw_complex *)c, (fftw_complex *)x, FFTW_BACKWARD, FFTW_ESTIMATE);
    auto direct = [&] {
        fftw_threads_set_callback(nullptr, nullptr);   // FFTW's own threads
        fftw_execute(pf);
        fftw_execute(pb);
    };
    int reps = calibrate(direct);
    double l = 1e30, d = 1e30;
    alternate(layer, direct, reps, &l, &d);
    r.layer = l;
    r.direct = d;
    fftw_destroy_plan(pf);
    fftw_destroy_plan(pb);
#else
    r.layer = per_call(layer, calibrate(layer));
#endif
    gpuFftDestroy(p);
    gpuFree(x);
    gpuFree(c);
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    int lo = 13, hi = 22;
    if (argc > 1)
        hi = std::max(lo, std::min(24, atoi(argv[1])));
    const int all = omp_get_max_threads();
#if defined(KBN_BACKEND_HOST)
    fftw_init_threads();
    printf("FFT pair time through the device layer and FFTW direct (FFTW_ESTIMATE), ratio layer/direct\n");
#else
    printf("FFT pair time through the device layer (cuda back-end)\n");
#endif
    printf("%-8s %-8s %7s %7s %12s %12s %7s\n", "length", "pair", "allowed", "used", "layer ms", "direct ms", "ratio");
    double worst = 0, logsum = 0;
    int rows = 0;
    for (int e = lo; e <= hi; e++) {
        int n = 1 << e;
        for (int threads : {1, all}) {
            for (int kind = 0; kind < 2; kind++) {
                pair_result r = kind == 0 ? bench_real(n, threads) : bench_complex(n / 2, threads);
                int used = threads;
#if defined(KBN_BACKEND_HOST)
                omp_set_num_threads(threads);
                used = gpu_host_fft_threads(kind ? n / 2 : n);
#endif
                if (r.direct > 0) {
                    double ratio = r.layer / r.direct;
                    worst = std::max(worst, ratio);
                    logsum += std::log(ratio);
                    rows++;
                    printf("2^%-6d %-8s %7d %7d %12.4f %12.4f %7.3f\n", e, kind ? "Z2Z n/2" : "D2Z+Z2D", threads,
                           used, r.layer * 1e3, r.direct * 1e3, ratio);
                } else {
                    printf("2^%-6d %-8s %7d %7d %12.4f %12s %7s\n", e, kind ? "Z2Z n/2" : "D2Z+Z2D", threads, used,
                           r.layer * 1e3, "-", "-");
                }
                fflush(stdout);
            }
            if (all == 1)
                break;
        }
    }
    omp_set_num_threads(all);
    if (rows > 0)
        printf("ratio layer/direct: geometric mean %.3f, largest %.3f (%d rows)\n", std::exp(logsum / rows), worst,
               rows);
    return 0;
}
