// Time to split products of two primes of 20 and of 30 decimal digits with
// gfact (rho, p-1, then ECM). The ratios: one giant multiplication modulo
// the product against GMP's, and the split time in giant mulmods. A split
// still running after the cap (seconds) is ended by a stop request.
// Arguments: runs of 20 digits, runs of 30 digits, cap.
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <gmp.h>
#include <mutex>
#include <thread>

#include "smallproof/factor.h"
#include "giants/giants.h"
#include "frameio/settings.h"

static double now(void) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Draws u in [0, 10^(d-1)) and forms 10^(d-1) + 9u, so the start value already has the full digit
// count. With digits = 2, u = 4 gives 46 and mpz_nextprime moves on to 47; it looks strictly above
// its argument.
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

// Runs beside gfact as a timer. The predicate is tested before the first sleep and after every
// wake-up, so a split that ends before this thread waits is still seen, and a spurious wake-up
// does not count as the cap.
static void stopper(double cap) {
    std::unique_lock<std::mutex> lk(mu);
    if (!cv.wait_for(lk, std::chrono::duration<double>(cap), [] { return finished; })) THREAD_STOP = 1;
}

int main(int argc, char **argv) {
    int nruns[2] = {argc > 1 ? atoi(argv[1]) : 3, argc > 2 ? atoi(argv[2]) : 2};
    double cap = argc > 3 ? atof(argv[3]) : 900.0;
    int sizes[2] = {20, 30};
    gmp_randstate_t st;
    gmp_randinit_default(st);
    // The fixed seed gives the same primes for the same arguments. Both sizes draw from one state,
    // so changing the number of 20-digit runs also changes the 30-digit primes.
    gmp_randseed_ui(st, 20261222);
    ecm_fixed_time = 12345;
    for (int si = 0; si < 2; si++) {
        int d = sizes[si], runs = nruns[si];
        // Skipping here also keeps the divisions by runs below from meeting zero.
        if (runs <= 0) continue;
        double total = 0, mm = 0, gm = 0;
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
            // Both flags are cleared while no stopper thread exists. A finished left true from the
            // previous run would make the new stopper return at once, and this run would have no
            // cap.
            finished = false;
            THREAD_STOP = 0;
            std::thread t(stopper, cap);
            double t0 = now();
            gfact(N, f, 0, 0, 0);
            double t1 = now();
            {
                // The flag changes under mu, so the stopper cannot test it, miss the change and
                // then sleep through the notification. t1 is already taken, so the hand-over and
                // join are not counted.
                std::lock_guard<std::mutex> lk(mu);
                finished = true;
            }
            cv.notify_all();
            t.join();
            // one mulmod modulo the product, giants and GMP
            giant a = newgiant(64), b = newgiant(64);
            // N is loaded from n again, so the timing does not depend on what gfact left in it.
            mpztog(n, N);
            mpz_t x, y;
            mpz_inits(x, y, nullptr);
            // Both sides start from the same operands just below n. Each reduced product stays in
            // b, or y, and is the next factor, so no product outgrows twice the length of n.
            mpz_sub_ui(x, n, 12345);
            mpz_sub_ui(y, n, 54321);
            mpztog(x, a);
            mpztog(y, b);
            double t2 = now();
            for (int k = 0; k < 200000; k++) {
                mulg(a, b);
                modg(N, b);
            }
            mm += (now() - t2) / 200000;
            t2 = now();
            for (int k = 0; k < 200000; k++) {
                mpz_mul(y, x, y);
                mpz_mod(y, y, n);
            }
            gm += (now() - t2) / 200000;
            mpz_clears(x, y, nullptr);
            free(a);
            free(b);
            total += t1 - t0;
            gtompz(f, g);
            // Either prime counts as a split; a factor of 1 or n itself does not.
            int ok = mpz_cmp(g, p) == 0 || mpz_cmp(g, q) == 0;
            split += ok;
            printf("%d x %d digits, run %d: %.3f s%s\n", d, d, r + 1, t1 - t0, ok ? "" : " (not split: stopped at the cap)");
            fflush(stdout);
            free(N);
            free(f);
            mpz_clears(p, q, n, g, nullptr);
        }
        // mm and gm are sums of per-run means, hence the division by runs. With 3 runs, total = 6
        // s and mm = 1.5e-6 s, the mean split is 2 s, one mulmod 0.5 us, and the split costs
        // 4.00e+06 mulmods.
        printf("%d x %d digits: %d of %d split, mean %.3f s per run = %.2e giant mulmods; "
               "giant mulmod %.3f us = %.1f x GMP's\n",
               d, d, split, runs, total / runs, (total / runs) / (mm / runs), 1e6 * mm / runs, mm / gm);
        fflush(stdout);
    }
    gfactfree();
    gmp_randclear(st);
    return 0;
}
