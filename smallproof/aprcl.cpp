// APR-CL: the Jacobi-sum primality test of Cohen and Lenstra over GMP.
//
// For a level t, s = 2 * prod q^(v_q(t)+1) over primes q with q-1 | t, with
// s^2 > N. For every pair (p, q), p^k || q-1, a power of a Jacobi sum in
// Z[zeta_(p^k)]/(N) must be a root of unity zeta^h; together with Lenstra's
// condition for every p | t this gives: every divisor of N is N^i mod s for
// some i < t, which the final search rules out.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "smallproof/aprcl.h"
#include "smallproof/gmpprp.h"

static mpz_t TestNbr, biS, biExp, biN, biR, biT, biTmp;
static mpz_t aiJS[32], aiJW[32], aiJX[32], aiJ0[32], aiJ1[32], aiJ2[32], aiJ00[32], aiJ01[32];
static int aiInv[32];
static int NumberLength;

// Ring context Z[zeta]/(N), zeta a primitive pk-th root of unity.
static int rp, rpk, rpm, rPL;
static mpz_t wk[32];
static mpz_t (*powtab)[32];   // J^0 .. J^(pk-1)
static mpz_t (*wintab)[32];   // odd powers for the windowed power
static const int WINMAX = 16;

typedef mpz_t *ring;

static void ring_init(mpz_t *x) { for (int i = 0; i < 32; i++) mpz_init(x[i]); }
static void ring_clear(mpz_t *x) { for (int i = 0; i < 32; i++) mpz_clear(x[i]); }

static void ring_set_ui(ring x, unsigned long v)
{
    mpz_set_ui(x[0], v);
    for (int i = 1; i < rPL; i++) mpz_set_ui(x[i], 0);
}

static void ring_copy(ring d, ring s)
{
    if (d == s) return;
    for (int i = 0; i < rPL; i++) mpz_set(d[i], s[i]);
}

// Folds the exponents pk-1 .. PL of w[0..pk-1] (zeta^i = -sum zeta^(i - j pm)),
// then reduces into 0 .. N-1 and stores in d.
static void ring_fold(ring d, mpz_t *w)
{
    for (int i = rpk - 1; i >= rPL; i--) {
        if (mpz_sgn(w[i]) == 0) continue;
        for (int j = 1; j < rp; j++) mpz_sub(w[i - j * rpm], w[i - j * rpm], w[i]);
        mpz_set_ui(w[i], 0);
    }
    for (int i = 0; i < rPL; i++) mpz_mod(d[i], w[i], TestNbr);
}

// Products by Kronecker substitution: the coefficients (all in 0 .. N-1) are
// packed into one integer with limb-aligned slots wide enough for a sum of PL
// products, multiplied once, and read back slot by slot.
static mpz_t kA, kB, kC;
static size_t kslot;   // limbs per slot

static void ring_pack(mpz_t A, ring a)
{
    size_t n = (size_t)rPL * kslot;
    mp_limb_t *p = mpz_limbs_write(A, (mp_size_t)n);
    memset(p, 0, n * sizeof(mp_limb_t));
    for (int i = 0; i < rPL; i++) {
        size_t sz = mpz_size(a[i]);
        if (sz) memcpy(p + (size_t)i * kslot, mpz_limbs_read(a[i]), sz * sizeof(mp_limb_t));
    }
    mpz_limbs_finish(A, (mp_size_t)n);
}

static void ring_unpack(ring d, mpz_t C)
{
    for (int i = 0; i < rpk; i++) mpz_set_ui(wk[i], 0);
    const mp_limb_t *c = mpz_limbs_read(C);
    size_t sz = mpz_size(C);
    mpz_t view;
    for (int e = 0; e <= 2 * rPL - 2; e++) {
        size_t lo = (size_t)e * kslot;
        if (lo >= sz) break;
        size_t len = sz - lo < kslot ? sz - lo : kslot;
        mpz_roinit_n(view, c + lo, (mp_size_t)len);
        int idx = e >= rpk ? e - rpk : e;
        mpz_add(wk[idx], wk[idx], view);
    }
    ring_fold(d, wk);
}

static void ring_mul(ring d, ring a, ring b)
{
    ring_pack(kA, a);
    ring_pack(kB, b);
    mpz_mul(kC, kA, kB);
    ring_unpack(d, kC);
}

static void ring_sqr(ring d, ring a)
{
    ring_pack(kA, a);
    mpz_mul(kC, kA, kA);
    ring_unpack(d, kC);
}

// d = a^e, e >= 0 (sliding window over the bits of e). d may equal a.
static void ring_pow(ring d, ring a, mpz_t e)
{
    long nb = (long)mpz_sizeinbase(e, 2);
    if (mpz_sgn(e) == 0) {
        ring_set_ui(d, 1);
        return;
    }
    int w = nb > 2000 ? 5 : nb > 300 ? 4 : nb > 40 ? 3 : 1;
    int nw = 1 << (w - 1);
    ring_copy(wintab[0], a);
    if (nw > 1) {
        ring_sqr(aiJX, a);
        for (int i = 1; i < nw; i++) ring_mul(wintab[i], wintab[i - 1], aiJX);
    }
    long i = nb - 1;
    int started = 0;
    while (i >= 0) {
        if (!mpz_tstbit(e, i)) {
            if (started) ring_sqr(d, d);
            i--;
            continue;
        }
        long l = i - w + 1 < 0 ? 0 : i - w + 1;
        while (!mpz_tstbit(e, l)) l++;
        int v = 0;
        for (long b = i; b >= l; b--) v = 2 * v + mpz_tstbit(e, b);
        if (started) {
            for (long b = i; b >= l; b--) ring_sqr(d, d);
            ring_mul(d, d, wintab[v >> 1]);
        } else {
            ring_copy(d, wintab[v >> 1]);
            started = 1;
        }
        i = l - 1;
    }
}

// d = sigma_x^(-1)(a): the coefficient of zeta^i moves to zeta^(i * x^-1 mod pk).
static void ring_galois(ring d, ring a, int x)
{
    int inv = aiInv[x];
    for (int i = 0; i < rpk; i++) mpz_set_ui(wk[i], 0);
    for (int i = 0; i < rPL; i++) mpz_set(wk[(long)i * inv % rpk], a[i]);
    ring_fold(d, wk);
}

// Loads the Jacobi sum (marker, q) into d; 0 when the table has no such row.
static int load_jacobi(ring d, uint64_t q, int marker)
{
    for (int r = 0; jpqs[r][0] != 0; r++) {
        if ((uint64_t)jpqs[r][0] != q || jpqs[r][2] != marker) continue;
        const int32_t *c = sls + jpqs[r][1];
        for (int i = 0; i < rPL; i++) {
            mpz_set_si(d[i], c[i]);
            mpz_mod(d[i], d[i], TestNbr);
        }
        return 1;
    }
    return 0;
}

// e = exponent of p in x, returns p^e.
static uint64_t ppart(uint64_t x, uint64_t p, int *e)
{
    uint64_t r = 1;
    *e = 0;
    while (x % p == 0) {
        x /= p;
        r *= p;
        (*e)++;
    }
    return r;
}

// s = s * q^(v_q(t) + 1)
static void mul_q_power(mpz_t s, uint64_t q, uint64_t t)
{
    int e;
    ppart(t, q, &e);
    mpz_set_ui(biTmp, (unsigned long)q);
    mpz_pow_ui(biTmp, biTmp, (unsigned long)e + 1);
    mpz_mul(s, s, biTmp);
}

// s for a level: the q of the level list are taken until s^2 > N. Sets *m to the
// number of q used; returns 0 when the whole list does not reach s^2 > N.
static int choose_level(int lvl, int *m)
{
    mpz_set_ui(biS, 2);
    int nq = aiLQstart[lvl + 1] - aiLQstart[lvl];
    for (int i = 0; i < nq; i++) {
        mul_q_power(biS, aiQ[aiLQ[aiLQstart[lvl] + i]], aiT[lvl]);
        mpz_mul(biT, biS, biS);
        if (mpz_cmp(biT, TestNbr) > 0) {
            *m = i + 1;
            return 1;
        }
    }
    return 0;
}

static uint64_t level_q(int lvl, int i) { return aiQ[aiLQ[aiLQstart[lvl] + i]]; }

// Result of one (p, q) pair.
enum { PAIR_OK = 0, PAIR_COMPOSITE = 1 };

static int check_pair(int p, uint64_t q, int *lp, int verbosity)
{
    int k;
    uint64_t pk = ppart(q - 1, (uint64_t)p, &k);
    rp = p;
    rpk = (int)pk;
    rpm = rpk / p;
    rPL = (p - 1) * rpm;
    for (int x = 0; x < rpk; x++) {
        aiInv[x] = 0;
        if (x % p == 0) continue;
        for (int y = 1; y < rpk; y++)
            if ((long)x * y % rpk == 1) {
                aiInv[x] = y;
                break;
            }
    }
    unsigned long nmodpk = mpz_fdiv_ui(TestNbr, pk);
    if (p == 2 && k == 1) {
        mpz_set_ui(biT, q);
        mpz_fdiv_q_2exp(biExp, TestNbr, 1);
        mpz_powm(aiJS[0], biT, biExp, TestNbr);
    } else if (p == 2 && k == 2) {
        if (!load_jacobi(aiJ0, q, 2)) return PAIR_COMPOSITE;
        ring_sqr(aiJ01, aiJ0);
        for (int i = 0; i < rPL; i++) {
            mpz_mul_ui(aiJ00[i], aiJ01[i], (unsigned long)q);
            mpz_mod(aiJ00[i], aiJ00[i], TestNbr);
        }
        if (nmodpk == 1) ring_set_ui(aiJ01, 1);
        mpz_fdiv_q_2exp(biExp, TestNbr, 2);
        ring_pow(aiJS, aiJ00, biExp);
        ring_mul(aiJS, aiJS, aiJ01);
    } else {
        // J = J(chi, chi), or J(chi, chi) J(chi, chi^2) for p = 2, k >= 3.
        if (!load_jacobi(aiJ0, q, p)) return PAIR_COMPOSITE;
        if (p == 2) {
            if (!load_jacobi(aiJ1, q, 1) || !load_jacobi(aiJ2, q, 4)) return PAIR_COMPOSITE;
            ring_mul(aiJ0, aiJ0, aiJ1);
            ring_sqr(aiJ2, aiJ2);
        }
        ring_set_ui(powtab[0], 1);
        for (int e = 1; e < rpk; e++) ring_mul(powtab[e], powtab[e - 1], aiJ0);
        ring_set_ui(aiJ00, 1);
        ring_set_ui(aiJ01, 1);
        for (int x = 1; x < rpk; x++) {
            if (x % p == 0) continue;
            if (p == 2 && x % 8 != 1 && x % 8 != 3) continue;
            ring_galois(aiJW, powtab[x], x);
            ring_mul(aiJ00, aiJ00, aiJW);
            unsigned long e = nmodpk * (unsigned long)x / pk;
            if (e) {
                ring_galois(aiJW, powtab[e], x);
                ring_mul(aiJ01, aiJ01, aiJW);
            }
        }
        if (p == 2 && (nmodpk % 8 == 5 || nmodpk % 8 == 7)) ring_mul(aiJ01, aiJ01, aiJ2);
        mpz_fdiv_q_ui(biExp, TestNbr, pk);
        ring_pow(aiJS, aiJ00, biExp);
        ring_mul(aiJS, aiJS, aiJ01);
    }

    // aiJS must be zeta^h: either one coefficient 1 and the rest 0, or, for
    // PL <= h < pk, -1 at i + j pm (j = 0 .. p-2) and 0 elsewhere.
    mpz_sub_ui(biN, TestNbr, 1);
    int nonzero = 0, ones = 0, last = -1, W = 0;
    for (int i = 0; i < rPL; i++) {
        if (mpz_sgn(aiJS[i]) == 0) continue;
        nonzero++;
        if (mpz_cmp_ui(aiJS[i], 1) == 0) { ones++; last = i; }
        if (mpz_cmp(aiJS[i], biN) == 0) W++;
    }
    int h;
    if (nonzero == 1 && ones == 1) {
        h = last;
    } else {
        if (W != p - 1) {
            if (verbosity >= 2)
                printf("Failed: W != P - 1 : H=%d : W=%d : P-1=%d\n", nonzero, W, p - 1);
            return PAIR_COMPOSITE;
        }
        int i;
        for (i = 0; i < rpm; i++)
            if (mpz_cmp(aiJS[i], biN) == 0) break;
        if (i == rpm) {
            if (verbosity >= 2) printf("Failed: I == PM : I=%d : PM=%d\n", i, i);
            return PAIR_COMPOSITE;
        }
        for (int j = 1; j <= p - 2; j++) {
            if (mpz_cmp(aiJS[i + j * rpm], biN) != 0) {
                if (verbosity >= 2) {
                    printf("Failed: biTmp != 0 (1)\n");
                    gmp_printf("biTmp=%Zd\n", aiJS[i + j * rpm]);
                }
                return PAIR_COMPOSITE;
            }
        }
        if (nonzero != p - 1) {
            // the other coefficients must be zero
            for (int j = 0; j < rPL; j++) {
                if (mpz_sgn(aiJS[j]) == 0 || mpz_cmp(aiJS[j], biN) == 0) continue;
                if (verbosity >= 2) {
                    printf("Failed: biTmp != 0 (1)\n");
                    gmp_printf("biTmp=%Zd\n", aiJS[j]);
                }
                break;
            }
            return PAIR_COMPOSITE;
        }
        h = rPL + i;
    }

    // Lenstra's condition.
    if (!*lp && h % p != 0) {
        if (p >= 3) {
            *lp = 1;
        } else if (k == 1) {
            if (mpz_fdiv_ui(TestNbr, 4) == 1) *lp = 1;
        } else {
            mpz_set_ui(biT, q);
            mpz_fdiv_q_2exp(biExp, TestNbr, 1);
            mpz_powm(biTmp, biT, biExp, TestNbr);
            if (mpz_cmp(biTmp, biN) != 0) {
                if (verbosity >= 2) {
                    printf("Failed: biTmp != 0 (2)\n");
                    gmp_printf("biTmp = %Zd\n", biTmp);
                }
                return PAIR_COMPOSITE;
            }
            *lp = 1;
        }
    }
    return PAIR_OK;
}

static void progress(int verbosity, int j, int np, int m, int pos, int p, uint64_t q)
{
    if (verbosity < 1) return;
    double pct = 100.0 * (double)(j * (m + 1) + pos) / (double)(np * (m + 1));
    printf("P = %2d, Q = %12d  (%3.2f%%)\r", p, (int)q, pct);
    fflush(stdout);
}

static void alloc_state(void)
{
    mpz_inits(TestNbr, biS, biExp, biN, biR, biT, biTmp, kA, kB, kC, NULL);
    mpz_t *arrays[8] = {aiJS, aiJW, aiJX, aiJ0, aiJ1, aiJ2, aiJ00, aiJ01};
    for (int a = 0; a < 8; a++) ring_init(arrays[a]);
    for (int i = 0; i < 32; i++) mpz_init(wk[i]);
    powtab = (mpz_t(*)[32])malloc(sizeof(mpz_t[32]) * 32);
    wintab = (mpz_t(*)[32])malloc(sizeof(mpz_t[32]) * WINMAX);
    for (int i = 0; i < 32; i++) ring_init(powtab[i]);
    for (int i = 0; i < WINMAX; i++) ring_init(wintab[i]);
}

static void free_state(void)
{
    mpz_clears(TestNbr, biS, biExp, biN, biR, biT, biTmp, kA, kB, kC, NULL);
    mpz_t *arrays[8] = {aiJS, aiJW, aiJX, aiJ0, aiJ1, aiJ2, aiJ00, aiJ01};
    for (int a = 0; a < 8; a++) ring_clear(arrays[a]);
    for (int i = 0; i < 32; i++) mpz_clear(wk[i]);
    for (int i = 0; i < 32; i++) ring_clear(powtab[i]);
    for (int i = 0; i < WINMAX; i++) ring_clear(wintab[i]);
    free(powtab);
    free(wintab);
    powtab = NULL;
    wintab = NULL;
}

static int bpsw_fallback(const char *msg, int verbosity)
{
    if (msg && verbosity >= 2) printf("%s\n", msg);
    int r = mpz_bpsw_prp(TestNbr);
    free_state();
    return r;
}

int mpz_aprtcle(mpz_t N, int verbosity)
{
    if (mpz_cmp_ui(N, 2) < 0) return 0;
    if (mpz_even_p(N)) return mpz_cmp_ui(N, 2) == 0 ? 2 : 0;
    if (mpz_cmp_ui(N, 3) == 0 || mpz_cmp_ui(N, 7) == 0 || mpz_cmp_ui(N, 11) == 0) return 2;

    alloc_state();
    mpz_set(TestNbr, N);
    kslot = (2 * mpz_sizeinbase(TestNbr, 2) + 6 + GMP_NUMB_BITS - 1) / GMP_NUMB_BITS;
    NumberLength = (int)mpz_sizeinbase(TestNbr, 10);
    if (NumberLength > 7000) return bpsw_fallback(" Info: Number too large, returning BPSW(N)", verbosity);

    int lvl = 0, m = 0;
    while (lvl < LEVELmax && !choose_level(lvl, &m)) lvl++;
    if (lvl == LEVELmax) return bpsw_fallback(NULL, verbosity);

restart:
    {
        uint64_t t = aiT[lvl];
        int np = aiNP[lvl];
        int nq = aiLQstart[lvl + 1] - aiLQstart[lvl];
        for (int j = 0; j < np; j++) {
            int p = aiP[j];
            if (t % (uint64_t)p) continue;
            int lp = 0;
            if (p >= 3) {
                // N^(p-1) mod p^2 by repeated multiplication
                unsigned long p2 = (unsigned long)p * p, nm = mpz_fdiv_ui(TestNbr, p2), x = 1;
                for (int i = 0; i < p - 1; i++) x = x * nm % p2;
                lp = x != 1;
            }
            for (int i = 0; i < m; i++) {
                uint64_t q = level_q(lvl, i);
                if ((q - 1) % (uint64_t)p) continue;
                progress(verbosity, j, np, m - 1, i, p, q);
                if (check_pair(p, q, &lp, verbosity) != PAIR_OK) {
                    fflush(stdout);
                    free_state();
                    return 0;
                }
            }
            while (!lp) {
                if (m < nq) {
                    // one more q of this level: every p | q-1 must be checked for it
                    uint64_t q = level_q(lvl, m);
                    mul_q_power(biS, q, t);
                    m++;
                    for (int jj = 0; jj <= j; jj++) {
                        int pp = aiP[jj];
                        if ((q - 1) % (uint64_t)pp) continue;
                        int dummy = 1;
                        int *lpp = jj == j ? &lp : &dummy;
                        progress(verbosity, jj, np, m - 1, m - 1, pp, q);
                        if (check_pair(pp, q, lpp, verbosity) != PAIR_OK) {
                            fflush(stdout);
                            free_state();
                            return 0;
                        }
                    }
                } else {
                    if (lvl + 1 >= LEVELmax)
                        return bpsw_fallback("APR-CL cannot tell: lvlnow == lvlmax, returning BPSW(N)", verbosity);
                    lvl++;
                    if (!choose_level(lvl, &m))
                        return bpsw_fallback("Failed: APR-CL error, returning BPSW(N)", verbosity);
                    goto restart;
                }
            }
        }

        // Every divisor of N is N^i mod s for some i < t; a composite N has one
        // not above sqrt(N) < s, so only those need the divisibility test.
        mpz_sqrt(biN, TestNbr);
        mpz_mod(biT, TestNbr, biS);
        mpz_set_ui(biR, 1);
        for (uint64_t i = 1; i <= t; i++) {
            mpz_mul(biR, biR, biT);
            mpz_mod(biR, biR, biS);
            if (mpz_cmp_ui(biR, 1) == 0) {
                free_state();
                return 2;
            }
            if (mpz_cmp(biR, biN) <= 0 && mpz_divisible_p(TestNbr, biR)) {
                if (verbosity >= 2) gmp_printf(" *** Found factor: %Zd\n", biR);
                fflush(stdout);
                free_state();
                return 0;
            }
        }
        return bpsw_fallback("Failed: APR-CL error with final test, returning BPSW(N)", verbosity);
    }
}

int mpz_aprcl(mpz_t N) { return mpz_aprtcle(N, 0); }
