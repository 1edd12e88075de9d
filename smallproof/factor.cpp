// Factoring of giant cofactors by Pollard rho, Pollard p-1 and ECM.
#include "factor.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>
#include <gmp.h>

#include "settings.h"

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

static int stop_seen(void) {
    if (!THREAD_STOP) return 0;
    THREAD_STOP = 0;
    return 1;
}

// gq = gcd(N, a)
static void takegcd(giant N, giant a) {
    gtog(a, gq);
    if (gq->sign < 0) gq->sign = -gq->sign;
    fxgpgcdg(N, gq);
}

static void record(giant g) {
    giant *nf = (giant *)realloc(gfactors, (size_t)(ngfactors + 1) * sizeof(giant));
    if (!nf) {
        fputs("Cannot record a factor.\n", stderr);
        exit(4);
    }
    gfactors = nf;
    // Each slot has room for the number gfact started with, so N can later be swapped into it even
    // when g is small.
    gfactors[ngfactors] = newgiant(factor_room);
    gtog(g, gfactors[ngfactors]);
    ngfactors++;
}

// A proper factor g of N: record it and divide it out. Returns 1 when what
// is left is a probable prime. A composite factor next to a probable-prime
// rest changes places with it, so that the work goes on with the composite.
static int takefactor(giant N, giant g) {
    // With N = 7 * 11 * 13 and g = 77 the rest 13 passes the test and 77 does not, so N becomes
    // 77, 13 is stored, and 0 keeps the search going.
    record(g);
    fxgpdivg(g, N);
    if (!bigprimeq(N)) return 0;
    giant last = gfactors[ngfactors - 1];
    if (!bigprimeq(last)) {
        giant t = popg();
        gtog(N, t);
        gtog(last, N);
        gtog(t, last);
        pushg(1);
        return 0;
    }
    return 1;
}

// gq holds a gcd: a factor when it is neither 1 nor N.
static int proper(giant N) { return !isone(gq) && gcompg(gq, N) != 0; }

static void finish(giant N, giant f) {
    giant last = gfactors[ngfactors - 1];
    if (gcompg(N, last) < 0) {
        giant t = popg();
        gtog(N, t);
        gtog(last, N);
        gtog(t, last);
        pushg(1);
    }
    gtog(last, f);
    wclear();
    newline();
}

static void stopped(giant f) {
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

void gfact(giant N, giant f, int ecmonly, int minbits, int disp) {
    ::display = disp;
    gfactfree();
    fillpr();
    // Nothing to split: ECM would run for ever on a prime.
    if (N->sign <= 0 || isone(N) || bigprimeq(N)) {
        itog(1, f);
        return;
    }
    factor_room = N->sign + 2;
    ensure(bitlen(N));

    if (!ecmonly) {
        if (shown()) puts("\nCommencing Pollard rho...");
        // t1 takes one step of x -> x^2 + 2 per round and t2 takes two. When they meet modulo a
        // prime factor p, their difference is 0 modulo p and gg stays a multiple of p from then
        // on, so one gcd per 100 rounds is enough.
        itog(1, gg);
        itog(3, t1);
        itog(3, t2);
        for (int l = 0; l < 15000; l++) {
            if (stop_seen()) return stopped(f);
            if (l % 100 == 0) {
                dot();
                takegcd(N, gg);
                if (!isone(gq)) break;
            }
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
            mulmod(t3, gg, N);
        }
        // Picks up the products since the last periodic gcd. If gg has become 0 modulo N the gcd
        // is N itself, proper rejects it, and the next method takes over.
        takegcd(N, gg);
        if (proper(N) && takefactor(N, gq)) return finish(N, f);

        if (shown()) puts("\nCommencing Pollard (p-1)...");
        // t3 is 3 raised to the product of the prime powers used so far. Once p - 1 divides that
        // exponent, Fermat's theorem makes t3 - 1 a multiple of p: for p = 31, p - 1 = 2 * 3 * 5
        // is covered after the third prime.
        itog(1, gg);
        itog(3, t3);
        for (int j = 0; j < NPR; j++) {
            if (stop_seen()) return stopped(f);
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
            }
        }
        takegcd(N, gg);
        if (proper(N) && takefactor(N, gq)) return finish(N, f);
    }

    if (shown()) puts("\nCommencing ECM...");
    if (ecmonly) {
        if (ecm_fixed_time >= 0)
            srand((unsigned)ecm_fixed_time);
        else
            srand((unsigned)time(nullptr) + (unsigned)getpid());
    }
    // These are 2^16, 3^11, 5^7, 7^6, 11^4, 13^4 and 17^3, which is why the prime loop of stage 1
    // starts at 19.
    static const int first[7] = {65536, 177147, 78125, 117649, 14641, 28561, 4913};
    for (int curve = 1;; curve++) {
        // B1 must be even, so that the centres B1 + 1 + 200k are odd and c + 2v runs through odd
        // numbers. The multipliers must also fit an int for ell_mul.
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
        for (int m : first) ell_mul(xr, zr, m, An, Ad, N);
        long count = 0;
        for (long l = 19; l < B1; l += 2) {
            if (stop_seen()) return stopped(f);
            if (!isprime_pr(l)) continue;
            ell_mul(xr, zr, (int)l, An, Ad, N);
            if (l < 100) ell_mul(xr, zr, (int)l, An, Ad, N);
            if (++count % 100 == 0) dot();
        }
        // Z is 0 modulo a prime p of N once the multiplier is a multiple of the point's order
        // modulo p, so the gcd exposes p.
        takegcd(N, zr);
        if (!isone(gq)) {
            if (gcompg(gq, N) == 0) continue;   // every prime at once: no factor
            if (bitlen(gq) > minbits) {
                if (takefactor(N, gq)) return finish(N, f);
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
            // The candidates below start at c + 2; multiplying by the centre's own Z covers c
            // itself.
            mulmod(zb[0], gg, N);
            for (int v = 1; v <= 99; v++) {
                if (stop_seen()) return stopped(f);
                // If q = c + 2v takes P to the identity modulo p, then cP and 2vP have the same X
                // : Z there and the term below is 0 modulo p. With B1 = 1000 the first centre is
                // 1001 and the first prime used is 1009, at v = 4.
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
            if (takefactor(N, gq)) return finish(N, f);
            continue;
        }
        newline();
    }
}
