// APR-CL proof time for primes of 100, 300, 500 and 1000 digits (or the digit
// counts given as arguments), beside the BPSW probable-prime time of the same
// number, in one run.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>
#include <gmp.h>
#include "smallproof/aprcl.h"
#include "smallproof/gmpprp.h"

static double now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + 1e-9 * (double)ts.tv_nsec;
}

int main(int argc, char **argv)
{
    std::vector<int> sizes;
    for (int i = 1; i < argc; i++) sizes.push_back(atoi(argv[i]));
    if (sizes.empty()) sizes = {100, 300, 500, 1000};
    mpz_t p;
    mpz_init(p);
    double first = 0.0;
    printf("%8s %12s %12s %14s %14s\n", "digits", "APR-CL s", "BPSW s", "APR-CL/BPSW", "vs first size");
    for (size_t i = 0; i < sizes.size(); i++) {
        int d = sizes[i];
        mpz_ui_pow_ui(p, 10, d - 1);
        mpz_add_ui(p, p, 12345);
        mpz_nextprime(p, p);
        double t0 = now();
        int r = mpz_aprtcle(p, 0);
        double ta = now() - t0;
        t0 = now();
        int b = mpz_bpsw_prp(p);
        double tb = now() - t0;
        if (i == 0) first = ta;
        printf("%8d %12.3f %12.4f %14.1f %14.1f%s\n", d, ta, tb, tb > 0 ? ta / tb : 0.0,
               first > 0 ? ta / first : 0.0, r == 2 && b >= 1 ? "" : "  (NOT PROVEN)");
        fflush(stdout);
    }
    mpz_clear(p);
    return 0;
}
