// Time to split products of two primes of 20 and of 30 decimal digits with
// gfact (rho, p-1, then ECM), with one GMP probable-prime test of the same
// product as the yardstick of the ratio. A split still running after the
// cap (seconds, second argument) is ended by a stop request and reported.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gmp.h>
#include <mutex>
#include <thread>

#include "factor.h"
#include "giants.h"
#include "settings.h"

static double now(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

static void randprime(gmp_randstate_t st, int digits, mpz_t p) {
    mpz_t lo;
    mpz_init(lo);
    mpz_ui_pow_ui(lo, 10, digits - 1);
    mpz_urandomm(p, st, lo);
    mpz_mul_ui(p, p, 9);
    mpz_add(p, p, lo);        // [10^(d-1), 10^d)
    mpz_nextprime(p, p);
    mpz_clear(lo);
}

static std::mutex mu;
static std::condition_variable cv;
static bool finished;

static void stopper(double cap) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::duration<double>(cap), [] { return finished; })) THREAD_STOP = 1;
}

int main(int argc, char **argv) {
    int runs = argc > 1 ? atoi(argv[1]) : 3;
    double cap = argc > 2 ? atof(argv[2]) : 600.0;
    int sizes[2] = {20, 30};
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 20261222);
    ecm_fixed_time = 12345;
    for (int si = 0; si < 2; si++) {
        int d = sizes[si];
        double total = 0, prp = 0;
        int split = 0;
        for (int r = 0; r < runs; r++) {
            mpz_t p, q, n, g;
            mpz_inits(p, q, n, g, nullptr);
            randprime(st, d, p);
            randprime(st, d, q);
            mpz_mul(n, p, q);
            giant N = newgiant(64), f = newgiant(64);
            mpztog(n, N);
            srand(1000 + r);
            finished = false;
            THREAD_STOP = 0;
            std::thread t(stopper, cap);
            double t0 = now();
            gfact(N, f, 0, 0, 0);
            double t1 = now();
            {
                std::lock_guard<std::mutex> lk(mu);
                finished = true;
            }
            cv.notify_all();
            t.join();
            int reps = 0;
            double t2 = now();
            do {
                (void)mpz_probab_prime_p(n, 1);
                reps++;
            } while (now() - t2 < 0.05);
            prp += (now() - t2) / reps;
            total += t1 - t0;
            gtompz(f, g);
            int ok = mpz_cmp(g, p) == 0 || mpz_cmp(g, q) == 0;
            split += ok;
            printf("%d x %d digits, run %d: %.3f s%s\n", d, d, r + 1, t1 - t0, ok ? "" : " (not split: stopped at the cap)");
            fflush(stdout);
            free(N);
            free(f);
            mpz_clears(p, q, n, g, nullptr);
        }
        printf("%d x %d digits: %d of %d split, mean %.3f s per run, %.0f times one GMP probable-prime test\n", d, d,
               split, runs, total / runs, (total / runs) / (prp / runs));
    }
    gfactfree();
    gmp_randclear(st);
    return 0;
}
