// Time per modular squaring: the device pipeline (cuda_fxgpsquare) and the
// host path (fxgpsquare) against the FFTW r2c+c2r pair of the same length and
// thread count and against GMP's x^2 mod N of the same N, in one run.
//
//   bench_squaring [max_log2_len (13..21, default 21)] [threads (0 = all and 1, default)]
#include <gmp.h>
#include <omp.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "gpu/gpu.h"

#if defined(KBN_BACKEND_HOST)
#include <fftw3.h>
#endif

namespace {

double now_s()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Runs f in five rounds of at least min_s/5 seconds each (and at least
// min_reps calls); returns the time per call of the fastest round, in
// seconds.  Every column of the table is measured this way, so a burst of
// load from other users of a shared machine spoils one round, not the ratio.
template <class F>
double per_call(F f, double min_s, int min_reps)
{
    f();
    const int rounds = 5;
    double best = 0.0;
    for (int r = 0; r < rounds; r++) {
        int reps = 0;
        double t0 = now_s(), t1;
        do {
            f();
            reps++;
            t1 = now_s();
        } while (t1 - t0 < min_s / rounds || reps < min_reps);
        double t = (t1 - t0) / reps;
        if (r == 0 || t < best) best = t;
    }
    return best;
}

#if defined(KBN_BACKEND_HOST)
// The FFTW r2c + c2r pair of len points on `threads` threads, planned with
// FFTW_ESTIMATE, plus the scaling pass every squaring needs.  Plain FFTW with
// its own threads: the device layer's hook into FFTW's loops is cleared (the
// layer puts it back at its next transform).
double transform_pair(int len, int threads, double min_s)
{
    fftw_threads_set_callback(nullptr, nullptr);
    fftw_plan_with_nthreads(threads);
    double *in = fftw_alloc_real(len);
    fftw_complex *out = fftw_alloc_complex(len / 2 + 1);
    fftw_plan f = fftw_plan_dft_r2c_1d(len, in, out, FFTW_ESTIMATE);
    fftw_plan b = fftw_plan_dft_c2r_1d(len, out, in, FFTW_ESTIMATE);
    for (int i = 0; i < len; i++) in[i] = (double)((i * 7919) % 1000) - 500.0;
    double scale = 1.0 / len;
    double t = per_call(
        [&] {
            fftw_execute(f);
            fftw_execute(b);
            for (int i = 0; i < len; i++) in[i] *= scale;
        },
        min_s, 3);
    fftw_destroy_plan(f);
    fftw_destroy_plan(b);
    fftw_free(in);
    fftw_free(out);
    return t;
}
const char *pair_name = "FFTW r2c+c2r pair (FFTW_ESTIMATE)";
#else
// The D2Z + Z2D pair of the device layer (cuFFT) on device buffers.
double transform_pair(int len, int threads, double min_s)
{
    (void)threads;
    double *in = nullptr, *out = nullptr;
    int fw = 0, bw = 0;
    gpuMalloc(&in, (size_t)len * sizeof(double));
    gpuMalloc(&out, (size_t)(len / 2 + 1) * 2 * sizeof(double));
    gpuFftPlan1d(&fw, len, GPU_FFT_D2Z, 1);
    gpuFftPlan1d(&bw, len, GPU_FFT_Z2D, 1);
    double t = per_call(
        [&] {
            gpuFftExecD2Z(fw, in, out);
            gpuFftExecZ2D(bw, out, in);
            gpuDeviceSynchronize();
        },
        min_s, 3);
    gpuFftDestroy(fw);
    gpuFftDestroy(bw);
    gpuFree(in);
    gpuFree(out);
    return t;
}
const char *pair_name = "cuFFT D2Z+Z2D pair";
#endif

double gmp_square_mod(giant N, double min_s)
{
    mpz_t n, x;
    mpz_init(n);
    mpz_init(x);
    gtompz(N, n);
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 4711);
    mpz_urandomm(x, st, n);   // a full-size residue stays full size when squared
    gmp_randclear(st);
    double t = per_call(
        [&] {
            mpz_mul(x, x, x);
            mpz_tdiv_r(x, x, n);
        },
        min_s, 3);
    mpz_clear(n);
    mpz_clear(x);
    return t;
}

struct Kind {
    const char *name;
    int c;          // sign of c for the special form; 0 = a general N
    double k;       // k of the special form
    int force_generic;
    int zcomplex;
};

// Bits that make the set-up pick a length near len for the kind.
unsigned long bits_for(const Kind &kd, int len)
{
    if (kd.force_generic) return (unsigned long)(len * 0.40 * 18.0);
    if (kd.k > 262143.0) return (unsigned long)(len * 0.45 * 18.0);
    return (unsigned long)len * 17UL;
}

giant make_n(const Kind &kd, unsigned long n, double k, long c)
{
    giant N = newgiant((int)(n / 16 + 64));
    itog(1, N);
    gshiftleft((int)n, N);
    ulmulg((uint64_t)k, N);
    iaddg((int)c, N);
    return N;
}

void run(int log2max, int threads, double min_s)
{
    omp_set_num_threads(threads);
    static const Kind kinds[] = {
        {"irrational real", -1, 3.0, 0, 1},
        {"irrational complex", +1, 3.0, 0, 1},
        {"zero-padded real", -1, 1000003.0, 0, 0},
        {"zero-padded complex", +1, 1000003.0, 0, 1},
        {"generic real", -1, 3.0, 1, 0},
        {"generic complex", -1, 3.0, 1, 1},
    };
    printf("\n%d thread(s)\n", threads);
    printf("%-20s %9s %9s %11s %11s %11s %11s %8s %8s %8s\n", "representation", "bits", "FFTLEN", "pipe us",
           "host us", "fftw us", "gmp us", "pipe/fw", "host/fw", "gmp/pipe");
    for (const Kind &kd : kinds) {
        for (int lg = 13; lg <= log2max; lg++) {
            int len = 1 << lg;
            unsigned long n = bits_for(kd, len);
            giant N = make_n(kd, n, kd.k, kd.c);
            gk = newgiant(8);
            itog(1, gk);
            ulmulg((uint64_t)kd.k, gk);
            zcomplex = kd.zcomplex;
            if (!kd.force_generic && kd.k <= 262143.0) s_FFTLEN = len;
            int refused = kd.force_generic ? fxgpsetup_general_mod_giant(N) : fxgpsetup(kd.k, 2, n, kd.c, N);
            s_FFTLEN = 0;
            if (refused) {
                printf("%-20s set-up refused at %lu bits\n", kd.name, n);
                free(N);
                free(gk);
                continue;
            }
            double *x = fxgpalloc();
            giant g = newgiant((int)(FFTLEN * 8 + 16));
            gtog(N, g);
            iaddg(-12345, g);
            gianttofxgp(g, x);
            E_CHK = 0;
            int flags = (zp || generic) ? 3 : 0;
            cuda_fxgpsquare(x, 3);
            double tp = per_call([&] { cuda_fxgpsquare(x, flags); }, min_s, 5);
            cuda_fxgpsquare(x, 2);
            gianttofxgp(g, x);
            double th = per_call([&] { fxgpsquare(x); }, min_s, 3);
            double tf = transform_pair(FFTLEN, threads, min_s);
            double tg = gmp_square_mod(N, min_s);
            printf("%-20s %9d %9d %11.1f %11.1f %11.1f %11.1f %8.2f %8.2f %8.1f\n", kd.name, bitlen(N), FFTLEN,
                   tp * 1e6, th * 1e6, tf * 1e6, tg * 1e6, tp / tf, th / tf, tg / tp);
            fflush(stdout);
            free(x);
            free(g);
            fxgpdone();
            free(N);
            free(gk);
            gk = nullptr;
        }
    }
}

}  // namespace

int main(int argc, char **argv)
{
    int log2max = argc > 1 ? atoi(argv[1]) : 21;
    int threads = argc > 2 ? atoi(argv[2]) : 0;
    if (log2max < 13 || log2max > 21) {
        fprintf(stderr, "bench_squaring: the largest length must be 2^13 to 2^21\n");
        return 1;
    }
#if defined(KBN_BACKEND_HOST)
    fftw_init_threads();
#endif
    newgiant(-1);
    double min_s = 0.3;
    printf("Time per squaring modulo N; pipe = cuda_fxgpsquare (resident number), host = fxgpsquare,\n"
           "fw = %s of the same length, gmp = mpz x^2 mod N.\n", pair_name);
    if (threads > 0) run(log2max, threads, min_s);
    else {
        run(log2max, 1, min_s);
        run(log2max, omp_get_num_procs(), min_s);
    }
    return 0;
}
