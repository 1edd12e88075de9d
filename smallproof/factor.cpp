// Factoring of giant cofactors by Pollard rho, Pollard p-1 and ECM.
#include "smallproof/factor.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <vector>
#include <gmp.h>

#include "smallproof/gmpprp.h"
#include "frameio/settings.h"

int pr[NPR];
int display = 0;
char prline[80];

giant xr = nullptr, zr = nullptr, xs = nullptr, zs = nullptr;
giant xorg = nullptr, zorg = nullptr;
giant t1 = nullptr, t2 = nullptr, t3 = nullptr;
giant gg = nullptr, An = nullptr, Ad = nullptr;
// Entry 0 holds the current second-stage centre, entries 1 to 100 the multiples 2P, 4P, ..., 200P,
// and entry 101 the next centre.
giant xb[102], zb[102], xzb[102];

giant *gfactors = nullptr;
int ngfactors = 0;
long long ecm_fixed_time = -1;

static giant gq = nullptr;         // gcd results
static int ensured_digits = 0;     // room of the work giants
static int factor_room = 0;        // room of the giants in gfactors

// ---- Tables and helpers ----

void fillpr(void) {
    int n = 0;
    pr[n++] = 2;
    for (int i = 3; n < NPR; i += 2) {
        int prime = 1;
        for (int c = 3; c * c <= i; c += 2)
            if (i % c == 0) {
                prime = 0;
                break;
            }
        if (prime) pr[n++] = i;
    }
}

// The bound test uses >, so the square of a prime still reaches its root: for l = 25, 5 * 5 > 25
// is false and 25 % 5 == 0 gives 0. The table must have been filled by fillpr first.
int isprime_pr(long l) {
    if (l < 2) return 0;
    for (int j = 0; j < NPR; j++) {
        long p = pr[j];
        if (p * p > l) return 1;   // a candidate is never its own divisor
        if (l % p == 0) return 0;
    }
    return 1;
}

static int shown(void) { return display && (VERBOSE || MENUING); }

void dot(void) {
    if (shown()) {
        fputs(".", stdout);
        fflush(stdout);
    }
}

static void newline(void) {
    if (shown()) {
        fputs("\n", stdout);
        fflush(stdout);
    }
}

static void alloc_work(giant *g, int n) {
    if (!*g) *g = newgiant(n);
}

// A set that is large enough is kept with its values. Growing goes through wclear and loses them
// all, so a caller must ensure for its largest N before it fills any work giant.
void ensure(int bits) {
    int n = bits / 4 + 8;
    // A set made for a smaller number cannot hold this one's products.
    if (xr && n > ensured_digits) wclear();
    if (n < ensured_digits) n = ensured_digits;
    giant *one[] = {&xr, &zr, &xs, &zs, &xorg, &zorg, &t1, &t2, &t3, &gg, &An, &Ad, &gq};
    for (giant *g : one) alloc_work(g, n);
    for (int i = 0; i < 102; i++) {
        alloc_work(&xb[i], n);
        alloc_work(&zb[i], n);
        alloc_work(&xzb[i], n);
    }
    ensured_digits = n;
}

static void release(giant *g) {
    free(*g);
    *g = nullptr;
}

void wclear(void) {
    // This list must name the same giants as the one in ensure; one left out here would survive a
    // clear and keep its smaller size.
    giant *one[] = {&xr, &zr, &xs, &zs, &xorg, &zorg, &t1, &t2, &t3, &gg, &An, &Ad, &gq};
    for (giant *g : one) release(g);
    for (int i = 0; i < 102; i++) {
        release(&xb[i]);
        release(&zb[i]);
        release(&xzb[i]);
    }
    ensured_digits = 0;
}

void gfactfree(void) {
    for (int i = 0; i < ngfactors; i++) free(gfactors[i]);
    free(gfactors);
    gfactors = nullptr;
    ngfactors = 0;
}

// b = a * b mod N
static void mulmod(giant a, giant b, giant N) {
    mulg(a, b);
    modg(N, b);
}

static void sqrmod(giant b, giant N) {
    squareg(b);
    modg(N, b);
}

// Values below 2 are turned away first, so mpz_powm gets a modulus of at least 2. A result of 1 is
// no proof: a composite that satisfies the congruence for base 5 passes too.
int bigprimeq(giant N) {
    if (N->sign <= 0 || (N->sign == 1 && N->digits[0] < 2)) return 0;
    mpz_t n, e, r;
    mpz_inits(n, e, r, nullptr);
    gtompz(N, n);
    mpz_sub_ui(e, n, 1);
    mpz_set_ui(r, 5);
    mpz_powm(r, r, e, n);
    int res = mpz_cmp_ui(r, 1) == 0;
    mpz_clears(n, e, r, nullptr);
    return res;
}

// ---- Montgomery curve arithmetic ----

void ell_even(giant x, giant z, giant x2, giant z2, giant An, giant Ad, giant N) {
    // Both coordinates are read into s and d before an output is written, so x2, z2 may be x, z
    // themselves. Both results carry the common factor 4 Ad, which avoids a modular inverse.
    giant s = popg(), d = popg(), t = popg(), e = popg();
    gtog(x, s);
    addg(z, s);
    sqrmod(s, N);          // (x+z)^2
    gtog(x, d);
    subg(z, d);
    sqrmod(d, N);          // (x-z)^2
    gtog(s, t);
    subg(d, t);            // 4xz
    gtog(d, e);
    smulg(4, e);
    mulmod(Ad, e, N);      // 4 Ad (x-z)^2
    gtog(e, x2);
    mulmod(s, x2, N);
    gtog(An, z2);
    mulmod(t, z2, N);
    addg(e, z2);
    mulmod(t, z2, N);
    pushg(4);
}

void ell_odd(giant x1, giant z1, giant x2, giant z2, giant x0, giant z0, giant N) {
    // The sum overwrites the second point. x0 : z0 is the difference of the two points and is read
    // after x2 is written, so it must live in separate giants.
    giant a = popg(), b = popg(), c = popg();
    gtog(x1, a);
    subg(z1, a);
    gtog(x2, c);
    addg(z2, c);
    mulmod(c, a, N);       // (x1-z1)(x2+z2)
    gtog(x1, b);
    addg(z1, b);
    gtog(x2, c);
    subg(z2, c);
    mulmod(c, b, N);       // (x1+z1)(x2-z2)
    gtog(a, c);
    addg(b, c);
    sqrmod(c, N);
    subg(b, a);
    sqrmod(a, N);
    gtog(c, x2);
    mulmod(z0, x2, N);
    gtog(a, z2);
    mulmod(x0, z2, N);
    pushg(3);
}

// Montgomery ladder: x : z holds kP and xs : zs holds (k+1)P, where k is the part of m read so far
// from its top bit; their difference stays P, as ell_odd needs. For m = 19 (binary 10011) k runs
// 1, 2, 4, 9, 19. The work giants xs, zs, xorg and zorg are overwritten, so they must not be
// passed as x or z.
void ell_mul(giant x, giant z, int m, giant An, giant Ad, giant N) {
    if (m < 0) m = -m;     // -P has the same X : Z
    if (m == 0) {
        itog(1, x);
        itog(0, z);
        return;
    }
    if (m == 1) return;
    if (m == 2) {
        ell_even(x, z, x, z, An, Ad, N);
        return;
    }
    // Within gfact this reallocates nothing, because the set was sized for the starting N and N
    // only shrinks; x and z, work giants themselves, therefore stay valid.
    ensure(bitlen(N));
    gtog(x, xorg);
    gtog(z, zorg);
    ell_even(x, z, xs, zs, An, Ad, N);
    int top = 30;
    while (!((m >> top) & 1)) top--;
    for (int bit = top - 1; bit >= 0; bit--) {
        if ((m >> bit) & 1) {
            // The sum comes first because it needs both old points; the doubling then replaces one
            // of them.
            ell_odd(xs, zs, x, z, xorg, zorg, N);
            ell_even(xs, zs, xs, zs, An, Ad, N);
        } else {
            ell_odd(x, z, xs, zs, xorg, zorg, N);
            ell_even(x, z, x, z, An, Ad, N);
        }
    }
}

// The starting point is u^3 : v^3; for s = 6 and a large N, u = 31 and v = 24 give 29791 : 13824.
// Curves of this family have a group order divisible by 12, which raises the chance that the order
// has only small prime factors.
void choose12(giant x, giant z, int s, giant An, giant Ad, giant N) {
    giant u = popg(), v = popg(), t = popg();
    itog(s, u);
    sqrmod(u, N);
    iaddg(-5, u);
    modg(N, u);            // u = s^2 - 5
    itog(s, v);
    smulg(4, v);
    modg(N, v);            // v = 4s
    gtog(u, x);
    sqrmod(x, N);
    mulmod(u, x, N);       // u^3
    gtog(v, z);
    sqrmod(z, N);
    mulmod(v, z, N);       // v^3
    gtog(v, t);
    subg(u, t);
    modg(N, t);
    gtog(t, An);
    sqrmod(An, N);
    mulmod(t, An, N);      // (v-u)^3
    gtog(u, t);
    smulg(3, t);
    addg(v, t);
    mulmod(t, An, N);      // (v-u)^3 (3u+v)
    gtog(x, Ad);
    mulmod(v, Ad, N);
    smulg(4, Ad);
    modg(N, Ad);           // 4 u^3 v
    pushg(3);
}

// ---- gfact ----

int ecm_curve_limit = ECM_CURVE_LIMIT;

// Composite factors waiting to be split after the one in hand.
static giant *pending = nullptr;
static int npending = 0;

static void free_pending(void) {
    for (int i = 0; i < npending; i++) free(pending[i]);
    free(pending);
    pending = nullptr;
    npending = 0;
}

// A stop request is left set: the caller honours it.
static int stop_seen(void) { return THREAD_STOP != 0; }

// g >= 2 and a Baillie-PSW probable prime.
static int probable_prime(giant g) {
    if (g->sign <= 0 || isone(g)) return 0;
    mpz_t z;
    mpz_init(z);
    gtompz(g, z);
    int r = mpz_bpsw_prp(z) > 0;
    mpz_clear(z);
    return r;
}

// gq = gcd(N, a)
static void takegcd(giant N, giant a) {
    gtog(a, gq);
    if (gq->sign < 0) gq->sign = -gq->sign;
    fxgpgcdg(N, gq);
}

static giant *grow(giant *list, int n) {
    giant *nl = (giant *)realloc(list, (size_t)(n + 1) * sizeof(giant));
    if (!nl) {
        fputs("Cannot record a factor.\n", stderr);
        exit(4);
    }
    return nl;
}

static void record(giant g) {
    gfactors = grow(gfactors, ngfactors);
    gfactors[ngfactors] = newgiant(factor_room);
    gtog(g, gfactors[ngfactors]);
    ngfactors++;
}

static void push_pending(giant g) {
    pending = grow(pending, npending);
    pending[npending] = newgiant(factor_room);
    gtog(g, pending[npending]);
    npending++;
}

// The composite N as r^e with e > 1 becomes r, the other copies of r being
// recorded or left pending: modulo a prime power every method meets the
// whole power at once. Returns 1 when N is left prime.
static int unpower(giant N) {
    mpz_t z, r;
    mpz_inits(z, r, nullptr);
    gtompz(N, z);
    unsigned long copies = 1;
    while (mpz_perfect_power_p(z)) {
        unsigned long e = 2, top = (unsigned long)mpz_sizeinbase(z, 2);
        while (e <= top && !mpz_root(r, z, e)) e++;
        if (e > top) break;
        mpz_swap(z, r);
        copies *= e;
    }
    int prime = 0;
    if (copies > 1) {
        mpztog(z, N);
        prime = probable_prime(N);
        for (unsigned long i = 1; i < copies; i++) prime ? record(N) : push_pending(N);
    }
    mpz_clears(z, r, nullptr);
    return prime;
}

// A proper factor g of the composite N: a prime part is recorded, the work
// goes on with a composite part, and a second composite part waits in
// pending. Returns 1 when N is left prime.
static int takefactor(giant N, giant g) {
    giant h = popg();
    gtog(N, h);
    fxgpdivg(g, h);
    int gp = probable_prime(g), hp = probable_prime(h);
    if (gp) {
        record(g);
        gtog(h, N);
    } else if (hp) {
        record(h);
        gtog(g, N);
    } else {
        push_pending(g);
        gtog(h, N);
    }
    pushg(1);
    return (gp && hp) || unpower(N);
}

// gq holds a gcd: a factor when it is neither 1 nor N.
static int proper(giant N) { return !isone(gq) && gcompg(gq, N) != 0; }

// N and every factor are primes: N becomes the largest of them, f the last
// one recorded (1 when none was).
static void finish(giant N, giant f) {
    int big = -1;
    for (int i = 0; i < ngfactors; i++)
        if (gcompg(gfactors[i], big < 0 ? N : gfactors[big]) > 0) big = i;
    if (big >= 0) {
        giant t = popg();
        gtog(N, t);
        gtog(gfactors[big], N);
        gtog(t, gfactors[big]);
        pushg(1);
    }
    if (ngfactors > 0)
        gtog(gfactors[ngfactors - 1], f);
    else
        itog(1, f);
    wclear();
    newline();
}

// Stopped or not split: the composite parts go back into N, f = 1.
static void unsplit(giant N, giant f) {
    for (int i = 0; i < npending; i++) mulg(pending[i], N);
    free_pending();
    itog(1, f);
    wclear();
}

// rand may deliver as few as 15 bits, so two draws are joined. The mask clears the top bit and
// keeps the parameter non-negative.
static int curve_seed(void) {
    unsigned lo = (unsigned)rand() & 0xffffu;
    unsigned hi = (unsigned)rand();
    unsigned now = ecm_fixed_time >= 0 ? (unsigned)ecm_fixed_time : (unsigned)time(nullptr);
    return (int)(((lo | (hi << 16)) ^ now) & 0x7fffffffu);
}

// Finds the largest e with p^e <= 256, but at least 1: 2 gets 8, 3 gets 5, 13 gets 2, and 17 and
// above get 1.
static int pm1_exponent(int p) {
    int e = 1;
    long q = p;
    while (q * p <= 256) {
        q *= p;
        e++;
    }
    return e;
}

// The methods work on the composite N. Each returns -1 on a stop request, 1
// when N is left prime, 0 when the next method is to go on with N.

// x = x^2+2, y = (y^2+2)^2+2 in t1, t2; t3 = |y - x|.
static void rho_step(giant N) {
    sqrmod(t1, N);
    iaddg(2, t1);
    modg(N, t1);
    for (int k = 0; k < 2; k++) {
        sqrmod(t2, N);
        iaddg(2, t2);
        modg(N, t2);
    }
    gtog(t2, t3);
    subg(t1, t3);
    if (t3->sign < 0) t3->sign = -t3->sign;
}

static int rho(giant N) {
    if (shown()) puts("\nCommencing Pollard rho...");
    itog(1, gg);
    itog(3, t1);
    itog(3, t2);
    gtog(t1, xs);
    gtog(t2, zs);
    for (int l = 0; l < 15000; l++) {
        if (stop_seen()) return -1;
        if (l % 100 == 0) {
            dot();
            takegcd(N, gg);
            if (!isone(gq)) break;
            gtog(t1, xs);   // start of the next hundred steps
            gtog(t2, zs);
        }
        rho_step(N);
        mulmod(t3, gg, N);
    }
    takegcd(N, gg);
    if (gcompg(gq, N) == 0) {
        // Every prime at once: the last hundred steps again, one gcd each.
        gtog(xs, t1);
        gtog(zs, t2);
        for (int k = 0; k < 100; k++) {
            if (stop_seen()) return -1;
            rho_step(N);
            takegcd(N, t3);
            if (!isone(gq)) break;
        }
    }
    return proper(N) ? takefactor(N, gq) : 0;
}

static int pm1(giant N) {
    if (shown()) puts("\nCommencing Pollard (p-1)...");
    itog(1, gg);
    itog(3, t3);
    gtog(t3, xs);
    int from = 0, j;
    for (j = 0; j < NPR; j++) {
        if (stop_seen()) return -1;
        int e = pm1_exponent(pr[j]);
        for (int k = 0; k < e; k++) powermod(t3, pr[j], N);
        gtog(t3, t1);
        iaddg(-1, t1);
        modg(N, t1);
        mulmod(t1, gg, N);
        if (j % 100 == 0) {
            dot();
            takegcd(N, gg);
            if (!isone(gq)) break;
            gtog(t3, xs);   // power before the next hundred primes
            from = j + 1;
        }
    }
    takegcd(N, gg);
    if (gcompg(gq, N) == 0) {
        // Every prime at once: the last primes again, one power at a time.
        gtog(xs, t3);
        int to = j < NPR ? j : NPR - 1;
        for (int m = from; m <= to; m++) {
            if (stop_seen()) return -1;
            int e = pm1_exponent(pr[m]);
            for (int k = 0; k < e; k++) {
                powermod(t3, pr[m], N);
                gtog(t3, t1);
                iaddg(-1, t1);
                modg(N, t1);
                takegcd(N, t1);
                if (!isone(gq)) goto found;
            }
        }
    }
found:
    return proper(N) ? takefactor(N, gq) : 0;
}

// Stage 1 once more from the start point (xb[0] : zb[0]), after it met
// every prime of N at once: one prime at a time, a gcd after every hundred
// and, inside the hundred where N came out, after each. Leaves the first
// gcd that is not 1 in gq (N when this curve meets all primes in one step).
static int stage1_again(giant N, long B1) {
    static const int powers[7][2] = {{2, 16}, {3, 11}, {5, 7}, {7, 6}, {11, 4}, {13, 4}, {17, 3}};
    std::vector<int> steps;
    for (auto &pe : powers)
        for (int k = 0; k < pe[1]; k++) steps.push_back(pe[0]);
    for (long l = 19; l < B1; l += 2) {
        if (!isprime_pr(l)) continue;
        steps.push_back((int)l);
        if (l < 100) steps.push_back((int)l);
    }
    gtog(xb[0], xr);
    gtog(zb[0], zr);
    itog(1, gq);
    for (size_t at = 0; at < steps.size(); at += 100) {
        size_t end = at + 100 < steps.size() ? at + 100 : steps.size();
        gtog(xr, xb[1]);
        gtog(zr, zb[1]);
        for (size_t k = at; k < end; k++) {
            if (stop_seen()) return -1;
            ell_mul(xr, zr, steps[k], An, Ad, N);
        }
        takegcd(N, zr);
        if (isone(gq)) continue;
        if (proper(N)) return 0;
        gtog(xb[1], xr);
        gtog(zb[1], zr);
        for (size_t k = at; k < end; k++) {
            ell_mul(xr, zr, steps[k], An, Ad, N);
            takegcd(N, zr);
            if (!isone(gq)) return 0;
        }
        return 0;
    }
    return 0;
}

// 2: the curves ran out without leaving N prime.
static int ecm(giant N, int ecmonly, int minbits) {
    if (shown()) puts("\nCommencing ECM...");
    static const int first[7] = {65536, 177147, 78125, 117649, 14641, 28561, 4913};
    for (int curve = 1; curve <= ecm_curve_limit; curve++) {
        long B1, B2;
        if (ecmonly) B1 = 2000000, B2 = 100000000;
        else if (curve <= 3) B1 = 1000, B2 = 50000;
        else if (curve <= 10) B1 = 10000, B2 = 500000;
        else if (curve <= 100) B1 = 100000, B2 = 5000000;
        else B1 = 1000000, B2 = 50000000;
        int s = curve_seed();
        choose12(xr, zr, s, An, Ad, N);
        if (shown()) {
            snprintf(prline, sizeof prline, "Choosing curve %d, with s = %d, B = %ld, C = %d:\n",
                     curve, s, B1, (int)B2);
            fputs(prline, stdout);
            fflush(stdout);
        }

        // Stage 1
        gtog(xr, xb[0]);
        gtog(zr, zb[0]);
        for (int m : first) ell_mul(xr, zr, m, An, Ad, N);
        long count = 0;
        for (long l = 19; l < B1; l += 2) {
            if (stop_seen()) return -1;
            if (!isprime_pr(l)) continue;
            ell_mul(xr, zr, (int)l, An, Ad, N);
            if (l < 100) ell_mul(xr, zr, (int)l, An, Ad, N);
            if (++count % 100 == 0) dot();
        }
        takegcd(N, zr);
        if (gcompg(gq, N) == 0) {
            // Every prime at once: the primes of the stage one by one.
            if (stage1_again(N, B1) < 0) return -1;
            if (proper(N) && bitlen(gq) > minbits && takefactor(N, gq)) return 1;
            continue;
        }
        if (!isone(gq)) {
            if (bitlen(gq) > minbits) {
                if (takefactor(N, gq)) return 1;
                continue;
            }
        }

        // Stage 2
        if (shown()) {
            snprintf(prline, sizeof prline, "\nCommencing second stage, curve %d...\n", curve);
            fputs(prline, stdout);
            fflush(stdout);
        }
        gtog(xr, xb[1]);
        gtog(zr, zb[1]);
        ell_even(xb[1], zb[1], xb[1], zb[1], An, Ad, N);
        for (int v = 2; v <= 100; v++) {
            gtog(xr, xb[v]);
            gtog(zr, zb[v]);
            ell_mul(xb[v], zb[v], 2 * v, An, Ad, N);
        }
        for (int v = 1; v <= 100; v++) {
            gtog(xb[v], xzb[v]);
            mulmod(zb[v], xzb[v], N);
        }
        gtog(xr, xb[0]);
        gtog(zr, zb[0]);
        ell_mul(xb[0], zb[0], (int)(B1 + 1), An, Ad, N);
        gtog(xr, xb[101]);
        gtog(zr, zb[101]);
        ell_mul(xb[101], zb[101], (int)(B1 + 201), An, Ad, N);
        itog(1, gg);
        count = 0;
        for (long c = B1 + 1;; c += 200) {
            gtog(xb[0], xzb[0]);
            mulmod(zb[0], xzb[0], N);
            mulmod(zb[0], gg, N);
            for (int v = 1; v <= 99; v++) {
                if (stop_seen()) return -1;
                if (!isprime_pr(c + 2 * v)) continue;
                // (xc - xv)(zc + zv) - xc zc + xv zv = xc zv - xv zc
                gtog(xb[0], t1);
                subg(xb[v], t1);
                gtog(zb[0], t2);
                addg(zb[v], t2);
                mulmod(t2, t1, N);
                subg(xzb[0], t1);
                addg(xzb[v], t1);
                modg(N, t1);
                mulmod(t1, gg, N);
                if (++count % 1000 == 0) dot();
            }
            if (c + 199 > B2) break;
            // Next centre (c+200)P; the one after it from 200P with difference cP.
            gtog(xb[0], xs);
            gtog(zb[0], zs);
            gtog(xb[101], xb[0]);
            gtog(zb[101], zb[0]);
            ell_odd(xb[100], zb[100], xb[101], zb[101], xs, zs, N);
        }
        takegcd(N, gg);
        if (proper(N) && bitlen(gq) > minbits) {
            if (takefactor(N, gq)) return 1;
            continue;
        }
        newline();
    }
    return 2;
}

// N > p for a word p below 65536.
static int above(giant N, int p) { return N->sign > 1 || (N->sign == 1 && N->digits[0] > (unsigned)p); }

void gfact(giant N, giant f, int ecmonly, int minbits, int disp) {
    ::display = disp;
    gfactfree();
    free_pending();
    fillpr();
    itog(1, f);
    if (N->sign <= 0 || isone(N)) return;
    factor_room = N->sign + 2;

    // The primes of the table first: for a small prime the curves and walks
    // can only meet every prime of N at once.
    {
        giant p = popg();
        for (int j = 0; j < NPR; j++)
            while (above(N, pr[j]) && gmodi((uint64_t)pr[j], N) == 0) {
                itog(pr[j], p);
                record(p);
                fxgpuldivg((uint64_t)pr[j], N);
            }
        pushg(1);
    }
    if (probable_prime(N)) return finish(N, f);

    ensure(bitlen(N));
    if (ecmonly) {
        if (ecm_fixed_time >= 0)
            srand((unsigned)ecm_fixed_time);
        else
            srand((unsigned)time(nullptr) + (unsigned)getpid());
    }
    for (;;) {
        int r = unpower(N);
        if (!r && !ecmonly) {
            r = rho(N);
            if (r == 0) r = pm1(N);
        }
        if (r == 0) r = ecm(N, ecmonly, minbits);
        if (r != 1) return unsplit(N, f);
        if (npending == 0) break;
        // N is prime: on with the next composite part.
        record(N);
        npending--;
        gtog(pending[npending], N);
        free(pending[npending]);
    }
    free_pending();
    finish(N, f);
}
