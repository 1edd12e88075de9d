// Cost of the FFT set-up: one fxgpsetup + fxgpdone measured against one host
// squaring at the same size, per representation, and the quick path of the
// word bit positions against the exact double-double one.
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <gmp.h>

#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgparith.h"

static double now(void)
{
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

// Builds k*2^n+c in GMP and converts it to a giant that the caller frees. The size is counted in
// 16-bit words with 8 to spare, because the division rounds down: 86243 bits ask for 5390 + 8
// words.
static giant kbnc(unsigned long k, unsigned long n, long c)
{
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 2, n);
    mpz_mul_ui(z, z, k);
    if (c > 0)
        mpz_add_ui(z, z, (unsigned long)c);
    else
        mpz_sub_ui(z, z, (unsigned long)-c);
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16) + 8);
    mpztog(z, g);
    mpz_clear(z);
    return g;
}

int main(void)
{
    struct {
        const char *what;
        unsigned long k, n;
        long c;
        int general;
    } cases[] = {
        {"irrational real 2^86243-1", 1, 86243, -1, 0},
        {"irrational complex 3*2^1000000+1", 3, 1000000, 1, 0},
        {"zero-padded 1000001*2^300000+1", 1000001, 300000, 1, 0},
        {"generic N of 300000 bits", 1, 300000, -1, 1},
    };
    printf("%-36s %8s %12s %12s %10s\n", "number", "FFTLEN", "set-up ms", "square ms", "ratio");
    for (const auto &c : cases) {
        giant N = kbnc(c.k, c.n, c.c);
        // gk is a global holding k as a giant. It is filled before the set-up call and stays
        // allocated until after fxgpdone.
        gk = newgiant(8);
        itog((int)c.k, gk);
        double t0 = now();
        int rc = c.general ? fxgpsetup_general_mod_giant(N) : fxgpsetup((double)c.k, 2, c.n, c.c, N);
        double t1 = now();
        if (rc != 0) {
            printf("%s: refused\n", c.what);
            return 1;
        }
        double *x = fxgpalloc();
        itofxgp(3, x);
        int reps = 5;
        double t2 = now();
        for (int i = 0; i < reps; i++)
            fxgpsquare(x);
        double t3 = now();
        int len = FFTLEN;
        double t4 = now();
        fxgpdone();
        double t5 = now();
        // The set-up cost is t0 to t1 plus the teardown t4 to t5; the squarings in between are
        // averaged over reps. The ratio then tells how many host squarings one set-up is worth.
        double setup_ms = (t1 - t0 + t5 - t4) * 1e3, sq_ms = (t3 - t2) * 1e3 / reps;
        printf("%-36s %8d %12.2f %12.3f %10.1f\n", c.what, len, setup_ms, sq_ms, setup_ms / sq_ms);
        free(x);
        free(gk);
        gk = nullptr;
        free(N);
    }

    // Word bit positions: quick double path against the exact one.
    void *dd = fxdbldbl_data_alloc();
    // 1000000 bits over 65536 words is about 15.26 bits per word, so the word positions are mostly
    // fractional. The second set-up below has exactly 17 bits per word, which makes the positions
    // integral.
    const unsigned long L = 65536;
    fxfft_weight_setup(dd, 0, 3.0, 2, 1000000, 1, L);
    // The volatile sum keeps the compiler from dropping loops whose results are not used
    // otherwise.
    volatile unsigned long sink = 0;
    double q0 = now();
    for (int r = 0; r < 20; r++)
        for (unsigned long j = 0; j < L; j++)
            sink += fxfft_base(dd, j);
    double q1 = now();
    void *di = fxdbldbl_data_alloc();
    fxfft_weight_setup(di, 0, 1.0, 2, 17 * L, -1, L);   // integral bits per word: every call exact
    double e0 = now();
    for (int r = 0; r < 20; r++)
        for (unsigned long j = 0; j < L; j++)
            sink += fxfft_base(di, j);
    double e1 = now();
    printf("fxfft_base: exact path / mostly quick path = %.1f\n", (e1 - e0) / (q1 - q0));
    free(dd);
    free(di);
    return 0;
}
