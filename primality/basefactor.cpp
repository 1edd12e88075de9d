// Base factoring for the N-1 and N+1 proofs.
#include "primality/basefactor.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <initializer_list>

#include "smallproof/aprcl.h"
#include "smallproof/factor.h"
#include "fxgpnum/fxgpnum.h"   // debug
#include "frameio/settings.h"  // THREAD_STOP

uint64_t bpf[NBPF], vpf[NBPF], bpc[NBPF];
giant gbpf[NBPF], gbpc[NBPF];
char bpfstring[20000];

uint64_t gcd(uint64_t a, uint64_t b) {
    while (a) {
        uint64_t t = b % a;
        b = a;
        a = t;
    }
    return b;
}

static void clear_slots(void) {
    for (int i = 0; i < NBPF; i++) {
        bpf[i] = vpf[i] = bpc[i] = 0;
        free(gbpf[i]);
        free(gbpc[i]);
        gbpf[i] = gbpc[i] = nullptr;
    }
}

// r >= 2 with no divisor d in 2, 3, 5, 7, 9, ... with d^2 <= r.
static int wordprime(uint64_t r) {
    if (r < 2) return 0;
    for (uint64_t d = 2; d <= r / d; d = (d + 1) | 1)
        if (r % d == 0) return 0;
    return 1;
}

// ---- Word base ----

static void word_slot(int i, uint64_t b, uint64_t q, uint64_t v) {
    bpf[i] = q;
    vpf[i] = v;
    bpc[i] = b / q;
}

void findbpf(uint64_t b) {
    clear_slots();
    if (b < 2) return;   // no prime factor at all
    uint64_t r = b;
    int i = 0;
    if (b % 2 == 0) {
        uint64_t v = 0;
        while (r % 2 == 0) r /= 2, v++;
        word_slot(0, b, 2, v);
        if (r != 1 && wordprime(r)) {
            word_slot(1, b, r, 1);
            return;
        }
        i = 1;
    }
    if (b % 3 == 0) {
        uint64_t v = 0;
        while (r % 3 == 0) r /= 3, v++;
        word_slot(i++, b, 3, v);
        if (r != 1 && wordprime(r)) {
            word_slot(i, b, r, 1);
            return;
        }
    }
    if (b > 24) {
        for (uint64_t j = 1;; j++) {
            for (uint64_t p : {6 * j - 1, 6 * j + 1}) {
                if (p > b / p) goto done;
                if (b % p != 0 || !wordprime(p)) continue;
                uint64_t v = 0;
                while (r % p == 0) r /= p, v++;
                word_slot(i++, b, p, v);
                if (r != 1 && wordprime(r)) {
                    word_slot(i, b, r, 1);
                    return;
                }
            }
        }
    }
done:
    if (i == 0 || b <= 3) word_slot(0, b, b, 1);
}

// ---- Giant base ----

#define TRIAL_LIMIT 1048576u   // 2^20

static uint32_t *tprimes = nullptr;   // odd primes from 5 up to 2^20
static int ntprimes = 0;

static void sieve_trial_primes(void) {
    if (tprimes) return;
    char *comp = (char *)calloc(TRIAL_LIMIT + 1, 1);
    uint32_t *t = (uint32_t *)malloc(90000 * sizeof(uint32_t));
    if (!comp || !t) {
        fputs("Cannot allocate the trial-division primes.\n", stderr);
        exit(4);
    }
    int n = 0;
    for (uint32_t i = 2; i <= TRIAL_LIMIT; i++) {
        if (comp[i]) continue;
        if (i >= 5) t[n++] = i;
        for (uint64_t j = (uint64_t)i * i; j <= TRIAL_LIMIT; j += i) comp[j] = 1;
    }
    free(comp);
    tprimes = t;
    ntprimes = n;
}

static int below32(giant r) { return r->sign <= 2; }

static uint64_t word_of(giant r) {
    uint64_t w = 0;
    for (int k = r->sign - 1; k >= 0; k--) w = (w << 16) | r->digits[k];
    return w;
}

static giant copy_of(giant g, int room) {
    giant c = newgiant(room);
    gtog(g, c);
    return c;
}

static int room_of(giant B) { return (B->sign < 0 ? -B->sign : B->sign) + 4; }

// Slot i holds the word prime q with exponent v; gbpc = B/q.
static void gword_slot(int i, giant B, uint64_t q, uint64_t v) {
    bpf[i] = q;
    vpf[i] = v;
    gbpc[i] = copy_of(B, room_of(B));
    fxgpuldivg(q, gbpc[i]);
}

// Slot i holds the giant g with exponent v; gbpc = B/g.
static void ggiant_slot(int i, giant B, giant g, uint64_t v) {
    bpf[i] = 1;
    vpf[i] = v;
    gbpf[i] = copy_of(g, room_of(B));
    gbpc[i] = copy_of(B, room_of(B));
    fxgpdivg(g, gbpc[i]);
}

// A giant factor of the cofactor (which has no prime up to 2^20) is proven
// when it has at most 40 bits, or when APR-CL proves it.
static int proven(giant g) {
    if (bitlen(g) <= 40) return 1;
    if (g->sign <= 1) return 0;
    mpz_t z, t;
    mpz_inits(z, t, nullptr);
    gtompz(g, z);
    size_t digits = mpz_sizeinbase(z, 10);
    mpz_ui_pow_ui(t, 10, digits - 1);
    if (mpz_cmp(z, t) < 0) digits--;
    int r = digits <= 10000 && mpz_aprtcle(z, 0) == 2;
    mpz_clears(z, t, nullptr);
    return r;
}

static int giant_less(const void *a, const void *b) { return gcompg(*(giant *)a, *(giant *)b); }

// Stores the giants of parts (n of them) from slot i on, ascending, equal
// ones merged into one slot with their count as exponent; when the slots
// run out the rest goes into the last slot as one product. 1 when every
// stored giant is proven.
static int store_parts(giant B, int i, giant *parts, int n) {
    qsort(parts, (size_t)n, sizeof(giant), giant_less);
    int ok = 1;
    for (int k = 0; k < n;) {
        int e = 1;
        while (k + e < n && gcompg(parts[k], parts[k + e]) == 0) e++;
        if (i == NBPF - 1 && k + e < n) {
            giant prod = newgiant(room_of(B));
            itog(1, prod);
            for (int m = k; m < n; m++) mulg(parts[m], prod);
            ggiant_slot(i, B, prod, 1);
            free(prod);
            return 0;
        }
        ggiant_slot(i, B, parts[k], (uint64_t)e);
        if (!proven(parts[k])) ok = 0;
        i++;
        k += e;
    }
    return ok;
}

int findgbpf(giant B) {
    clear_slots();
    if (B->sign <= 0 || isone(B)) return 0;   // no prime factor at all
    sieve_trial_primes();
    giant r = copy_of(B, room_of(B));
    int i = 0, res = 0;

    if (!(B->digits[0] & 1)) {
        uint64_t v = 0;
        while (!(r->digits[0] & 1)) {
            gshiftright(1, r);
            v++;
        }
        gword_slot(0, B, 2, v);
        if (below32(r) && word_of(r) >= 2 && wordprime(word_of(r))) {
            gword_slot(1, B, word_of(r), 1);
            res = 1;
            goto out;
        }
        i = 1;
    }
    if (gmodi(3, r) == 0) {
        uint64_t v = 0;
        while (gmodi(3, r) == 0) {
            fxgpuldivg(3, r);
            v++;
        }
        gword_slot(i++, B, 3, v);
        if (below32(r) && word_of(r) > 1 && wordprime(word_of(r))) {
            gword_slot(i, B, word_of(r), 1);
            res = 1;
            goto out;
        }
    }
    {
        uint64_t T = TRIAL_LIMIT;
        if (bitlen(r) <= 53) {
            uint64_t w = word_of(r), s = (uint64_t)sqrt((double)w);
            while (s * s > w) s--;
            while ((s + 1) * (s + 1) <= w) s++;
            if (s < T) T = s;
        }
        for (int k = 0; k < ntprimes && tprimes[k] <= T; k++) {
            uint64_t p = tprimes[k];
            if (bitlen(r) <= 62 && p * p > word_of(r)) break;   // what is left is 1 or a prime
            if (gmodi(p, r) != 0) continue;
            if (i == NBPF - 1) {
                // No slot left for the rest of the primes: the last slot takes
                // the whole unfactored part.
                if (below32(r) && wordprime(word_of(r))) {
                    gword_slot(i, B, word_of(r), 1);
                    res = 1;
                } else {
                    ggiant_slot(i, B, r, 1);
                }
                goto out;
            }
            uint64_t v = 0;
            while (gmodi(p, r) == 0) {
                fxgpuldivg(p, r);
                v++;
            }
            gword_slot(i++, B, p, v);
            if (below32(r) && word_of(r) > 1 && wordprime(word_of(r))) {
                gword_slot(i, B, word_of(r), 1);
                res = 1;
                goto out;
            }
        }
    }
    if (isone(r)) {
        res = 1;
        goto out;
    }
    if (below32(r)) {
        gword_slot(i, B, word_of(r), 1);   // every smaller prime was tried
        res = 1;
        goto out;
    }
    if (proven(r)) {
        ggiant_slot(i, B, r, 1);
        res = 1;
        goto out;
    }
    if (i == NBPF - 1) {   // no room for a split
        ggiant_slot(i, B, r, 1);
        goto out;
    }
    {
        giant f = newgiant(room_of(B));
        gfact(r, f, 0, 0, debug);
        free(f);
        // Every factor divided out, then what is left of r.
        int n = ngfactors + (isone(r) ? 0 : 1);
        giant *parts = (giant *)malloc((size_t)(n > 0 ? n : 1) * sizeof(giant));
        if (!parts) {
            fputs("Cannot allocate the factor list.\n", stderr);
            exit(4);
        }
        for (int k = 0; k < ngfactors; k++) parts[k] = gfactors[k];
        if (!isone(r)) parts[n - 1] = r;
        res = ngfactors > 0 && store_parts(B, i, parts, n);
        if (ngfactors == 0) ggiant_slot(i, B, r, 1);   // stopped, prime, or not split
        free(parts);
        gfactfree();
    }
out:
    free(r);
    // A stop request seen by the factoring, or made meanwhile, is the caller's.
    return THREAD_STOP ? -1 : res;
}
