// Host-path modular squaring (fxgpsquare) against GMP's square and
// remainder at the same size, in each representation. Prints the time per
// squaring of both and their ratio, measured in this run.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <gmp.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"

namespace {

double now_ms()
{
    using namespace std::chrono;
    return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

// Takes non-negative z only, since the export drops the sign. The 8 extra words cover the
// rounded-down division; the caller frees the result.
giant giant_of(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16) + 8);
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    g->sign = (int)count;
    return g;
}

// Times one representation of N = k*2^n + c. The set-up works through globals: gk and zcomplex are
// assigned before it, and the end of a completed run puts gk, zcomplex and generic back so that
// the next row starts from the same state.
void bench_one(const char *name, double k, unsigned long n, long c, int general, int zc)
{
    mpz_t N, x;
    mpz_inits(N, x, nullptr);
    mpz_ui_pow_ui(N, 2, n);
    mpz_mul_ui(N, N, (unsigned long)k);
    // GMP's _ui calls take unsigned values, so a negative c is negated and subtracted: c = -1
    // gives k*2^n - 1.
    if (c >= 0)
        mpz_add_ui(N, N, (unsigned long)c);
    else
        mpz_sub_ui(N, N, (unsigned long)-c);
    giant Ng = giant_of(N);
    mpz_t kz;
    mpz_init_set_ui(kz, (unsigned long)k);
    gk = giant_of(kz);
    zcomplex = zc;
    int r = general ? fxgpsetup_general_mod_giant(Ng) : fxgpsetup(k, 2, n, c, Ng);
    if (r != 0) {
        printf("%-16s n=%8lu  set-up refused\n", name, n);
        return;
    }
    double *v = fxgpalloc();
    // A full-size residue, the same for both sides.
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    // The fixed seed makes x the same residue in [0, N) on every run with the same N.
    gmp_randseed_ui(rs, 1);
    mpz_urandomm(x, rs, N);
    gmp_randclear(rs);
    giant xg = giant_of(x);
    gianttofxgp(xg, v);
    free(xg);
    // Larger numbers get fewer rounds: 400 for n = 10000, 100 for 100000 and 20 for 1000000. Both
    // sides use the same count.
    int iters = n > 500000 ? 20 : n > 50000 ? 100 : 400;

    double t0 = now_ms();
    // Each squaring works on the result of the one before, as the GMP loop does with x, so
    // conversion to and from giants stays outside the timing.
    for (int i = 0; i < iters; i++)
        fxgpsquare(v);
    double ours = (now_ms() - t0) / iters;

    t0 = now_ms();
    for (int i = 0; i < iters; i++) {
        mpz_mul(x, x, x);
        mpz_mod(x, x, N);
    }
    double gmp = (now_ms() - t0) / iters;

    printf("%-16s n=%8lu FFTLEN=%8d  host path %9.4f ms  GMP %9.4f ms  ratio %6.2f\n", name, n, FFTLEN, ours, gmp,
           ours / gmp);
    free(v);
    fxgpdone();
    free(Ng);
    free(gk);
    gk = nullptr;
    mpz_clears(N, x, kz, nullptr);
    zcomplex = 1;
    generic = 0;
}

} // namespace

int main()
{
    free(newgiant(-1));
    const unsigned long sizes[] = {10000, 100000, 1000000};
    for (unsigned long n : sizes) {
        // The name is only a label; the path follows from the other arguments. The "ibdwt complex"
        // and "generic" rows use the same number 3*2^n + 1 and differ only in the set-up call, so
        // their times compare directly.
        bench_one("ibdwt real", 3, n, -1, 0, 1);
        bench_one("ibdwt complex", 3, n, +1, 0, 1);
        bench_one("zero-padded", 1000001, n, +1, 0, 1);
        bench_one("generic", 3, n, +1, 1, 1);
    }
    return 0;
}
