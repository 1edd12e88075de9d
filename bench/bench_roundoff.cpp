// Round-off of irrational-base squarings modulo k*2^n+c over a sweep of |c|,
// sizes and lengths: for each (|c|, n, FFT length) the largest round-off of a
// run of squarings of a random residue, whether every result matched GMP, and
// the length choice's estimate at that length.  The length rule for large |c|
// is read off this table.
//
//   bench_roundoff [squarings (default 12)] [max_bits (default 1000000)] [k (default 1)]
//                  [|c| list, e.g. 3,257,65537] [sizes, e.g. 10000,300000]
//
// A negative squaring count skips the sweep and measures only the lengths the
// set-up chooses ("chosen" rows: representation, length, bits per word).
//
// Lengths are the grid lengths from the shortest with at most 40 bits per word
// upwards; a (|c|, n) row stops after two lengths whose round-off is below 0.05.
// Each measurement runs in a child process: a round-off that leaves a word
// unbalanced ends the process through the device-side check, and the row then
// reads "abort".
#include <gmp.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <numeric>
#include <vector>
#include <sys/wait.h>
#include <unistd.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"

namespace {

void to_mpz(giant g, mpz_t z)
{
    int n = g->sign < 0 ? -g->sign : g->sign;
    mpz_import(z, (size_t)n, -1, 2, 0, 0, g->digits);
    if (g->sign < 0)
        mpz_neg(z, z);
}

giant giant_of(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16) + 12);
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    g->sign = (int)count;
    return g;
}

struct Result {
    bool ok;        // set up
    double maxerr;  // largest round-off over the run
    int exact;      // 1: the last square matched GMP (a wrong one spreads)
    int fftlen;     // the length used
    char rep;       // 'i' irrational base, 'z' zero-padded, 'g' generic
};

Result run(double k, unsigned long n, long c, int L, int squarings, gmp_randstate_t rs)
{
    Result r = {false, 0.0, 0, 0, '?'};
    mpz_t N, x, got;
    mpz_inits(N, x, got, nullptr);
    mpz_ui_pow_ui(N, 2, n);
    mpz_mul_ui(N, N, (unsigned long)k);
    if (c >= 0)
        mpz_add_ui(N, N, (unsigned long)c);
    else
        mpz_sub_ui(N, N, (unsigned long)(-c));
    mpz_t kz;
    mpz_init_set_ui(kz, (unsigned long)k);
    giant Ng = giant_of(N);
    giant kgiant = giant_of(kz);
    gk = kgiant;
    int refused = L > 0 ? fxgpsetup_irrational_at(k, n, c, Ng, L) : fxgpsetup(k, 2, n, c, Ng);
    if (refused == 0) {
        r.ok = true;
        r.fftlen = FFTLEN;
        r.rep = zp ? 'z' : generic ? 'g' : 'i';
        const int both = (zp || generic) ? 3 : 0;
        mpz_urandomm(x, rs, N);
        double *fx = fxgpalloc();
        giant g = newgiant(FFTLEN * 8 + 16);
        giant xg = giant_of(x);
        gianttofxgp(xg, fx);
        E_CHK = 1;
        for (int i = 0; i < squarings; i++) {
            int flags = i == 0 ? 1 : 0;
            if (i == squarings - 1)
                flags |= 2;
            flags |= both;
            cuda_fxgpsquare(fx, flags);
            mpz_mul(x, x, x);
            mpz_mod(x, x, N);
        }
        E_CHK = 0;
        r.maxerr = MAXERR == MAXERR ? MAXERR : 1e9;   // a NaN reads as huge
        fxgptogiant(fx, g);
        to_mpz(g, got);
        mpz_mod(got, got, N);
        r.exact = mpz_cmp(got, x) == 0;
        free(fx);
        free(g);
        free(xg);
        fxgpdone();
    }
    gk = nullptr;
    free(Ng);
    free(kgiant);
    mpz_clears(N, x, got, kz, nullptr);
    return r;
}

// run() in a child process; false when the child ended without a result.
bool measure(double k, unsigned long n, long c, int L, int squarings, gmp_randstate_t rs, Result *out)
{
    int fd[2];
    if (pipe(fd) != 0)
        return false;
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        Result r = run(k, n, c, L, squarings, rs);
        ssize_t w = write(fd[1], &r, sizeof r);
        _exit(w == (ssize_t)sizeof r ? 0 : 1);
    }
    close(fd[1]);
    bool got = read(fd[0], out, sizeof *out) == (ssize_t)sizeof *out;
    close(fd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    gmp_randseed_ui(rs, (unsigned long)(n * 131 + L) ^ (unsigned long)(c < 0 ? -c : c));
    return got;
}

template <class T>
std::vector<T> numbers(const char *text)
{
    std::vector<T> v;
    for (const char *p = text; *p;) {
        char *end;
        v.push_back((T)strtod(p, &end));
        p = *end == ',' ? end + 1 : end;
        if (end == p && *p)
            break;
    }
    return v;
}

}  // namespace

int main(int argc, char **argv)
{
    int squarings = argc > 1 ? atoi(argv[1]) : 12;
    // A negative count measures only the set-up's own choices.
    const bool sweep = squarings > 0;
    if (!sweep)
        squarings = -squarings;
    double max_bits = argc > 2 ? atof(argv[2]) : 1e6;
    double k = argc > 3 ? atof(argv[3]) : 1.0;
    free(newgiant(-1));
    omp_set_num_threads(1);
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 12345);

    std::vector<long> cs = {1, 3, 17, 257, 4097, 65537, 1048633, 16777259, 268435459, 2147483647};
    std::vector<unsigned long> sizes = {1100, 10000, 100000, 1000000};
    if (argc > 4)
        cs = numbers<long>(argv[4]);
    if (argc > 5)
        sizes = numbers<unsigned long>(argv[5]);
    int f = 0;
    std::frexp(k, &f);
    printf("k = %.0f, %d squarings of a random residue per row; est = 2*bpw + f + 0.6*log2 L "
           "+ cost(|c|)\n", k, squarings);
    printf("%11s %8s %8s %7s %7s %9s %5s\n", "c", "n", "L", "bpw", "est", "maxerr", "exact");
    for (unsigned long n : sizes) {
        if ((double)n > max_bits)
            continue;
        for (long cabs : cs)
            for (int sgn : {+1, -1}) {
                long c = sgn * cabs;
                // k must be invertible modulo N: the residue is held divided by k.
                if (std::gcd((unsigned long)cabs, (unsigned long)k) != 1)
                    continue;
                int below = 0;
                for (int L = 512; sweep && L <= FFTLEN_CAP; L = fftlen_grid_next(L)) {
                    double bpw = ((double)n + std::log2(k)) / L;
                    if (bpw > 40.0)
                        continue;
                    if (bpw < 1.5)
                        break;
                    double est = 2.0 * bpw + f + 0.6 * std::log2((double)L) + fftlen_c_cost(c);
                    Result r;
                    if (!measure(k, n, c, L, squarings, rs, &r)) {
                        printf("%11ld %8lu %8d %7.3f %7.3f %9s %5s\n", c, n, L, bpw, est, "abort", "NO");
                        continue;
                    }
                    if (!r.ok)
                        continue;
                    printf("%11ld %8lu %8d %7.3f %7.3f %9.6f %5s\n", c, n, L, bpw, est, r.maxerr,
                           r.exact ? "yes" : "NO");
                    if (r.exact && r.maxerr < 0.05 && ++below >= 2)
                        break;
                }
                // The set-up's own choice for this number, measured the same way.
                Result r;
                if (!measure(k, n, c, 0, squarings, rs, &r))
                    printf("%11ld %8lu   chosen: abort\n", c, n);
                else
                    printf("%11ld %8lu   chosen: %c %8d n/L %7.3f %9.6f %5s\n", c, n, r.rep, r.fftlen,
                           ((double)n + std::log2(k)) / r.fftlen, r.maxerr, r.exact ? "yes" : "NO");
            }
    }
    gmp_randclear(rs);
    return 0;
}
