// Strong, Fermat, Euler, Lucas, strong Lucas, Selfridge and BPSW probable-prime
// tests on GMP integers.
#include "smallproof/gmpprp.h"

// Shared prologue: decides n < 3 and even n. Returns -2 when the test proper
// must run (n odd, n >= 3).
static int prp_prologue(mpz_t n)
{
    if (mpz_cmp_ui(n, 2) < 0)
        return 0;
    if (mpz_even_p(n))
        return mpz_cmp_ui(n, 2) == 0 ? 2 : 0;
    // -2 lies outside the results of the tests, so a caller can tell "go on" from an answer it
    // passes straight back.
    return -2;
}

// x = x / 2 mod n (n odd).
static void half_mod(mpz_t x, mpz_t n)
{
    // Adding the odd n makes an odd x even without changing its residue, so the shift is exact,
    // and x in 0..n-1 stays there: for n = 7, x = 3 becomes (3 + 7)/2 = 5, and 2*5 = 3 mod 7.
    if (mpz_odd_p(x))
        mpz_add(x, x, n);
    mpz_fdiv_q_2exp(x, x, 1);
}

// gcd(n, 2*Q*D) must be 1 or n; returns 0 when it is a proper factor.
static int lucas_gcd_ok(mpz_t n, long Q, long D)
{
    mpz_t g, m;
    // The product is built in GMP, since 2*Q*D may not fit in a long.
    mpz_init_set_si(m, Q);
    mpz_mul_si(m, m, D);
    mpz_mul_2exp(m, m, 1);
    mpz_init(g);
    mpz_gcd(g, n, m);
    int ok = mpz_cmp_ui(g, 1) == 0 || mpz_cmp(g, n) == 0;
    mpz_clear(g);
    mpz_clear(m);
    return ok;
}

// Lucas chain: U = U_e, V = V_e, Qk = Q^e (mod n), for e >= 1 odd or even.
static void lucas_uv(mpz_t U, mpz_t V, mpz_t Qk, const mpz_t e, long P, long Q, long D, mpz_t n)
{
    mpz_t t, Pm, Qm, Dm;
    mpz_inits(t, Pm, Qm, Dm, NULL);
    mpz_set_si(Pm, P); mpz_mod(Pm, Pm, n);
    mpz_set_si(Qm, Q); mpz_mod(Qm, Qm, n);
    mpz_set_si(Dm, D); mpz_mod(Dm, Dm, n);
    mpz_set_ui(U, 1);
    mpz_set(V, Pm);
    mpz_set(Qk, Qm);
    // Starts at index 1 with the top bit of e already used, then each lower bit doubles the index
    // and a set bit adds one: e = 5 (binary 101) goes 1, 2, 4, 5. An e of 0 would wrongly leave
    // the values of index 1, hence e >= 1.
    for (long i = (long)mpz_sizeinbase(e, 2) - 2; i >= 0; i--) {
        // doubling
        mpz_mul(U, U, V); mpz_mod(U, U, n);
        // V_2k = V_k^2 - 2Q^k needs the old Qk, so Qk is squared only afterwards; likewise U was
        // doubled before V changed.
        mpz_mul(V, V, V); mpz_submul_ui(V, Qk, 2); mpz_mod(V, V, n);
        mpz_mul(Qk, Qk, Qk); mpz_mod(Qk, Qk, n);
        if (mpz_tstbit(e, i)) {
            // U' = (P U + V)/2, V' = (D U + P V)/2
            mpz_mul(t, Pm, U); mpz_add(t, t, V); mpz_mod(t, t, n);
            mpz_mul(V, V, Pm); mpz_addmul(V, Dm, U); mpz_mod(V, V, n);
            mpz_set(U, t);
            half_mod(U, n);
            half_mod(V, n);
            mpz_mul(Qk, Qk, Qm); mpz_mod(Qk, Qk, n);
        }
    }
    mpz_clears(t, Pm, Qm, Dm, NULL);
}

// Writes n-1 = d*2^s with d odd and accepts when a^d is 1 or one of a^d, a^(2d), ...,
// a^(d*2^(s-1)) is -1 mod n. For n = 13, a = 2: d = 3, s = 2, 2^3 = 8, and 8^2 = 64 = 12 = -1, so
// the result is 1.
int mpz_sprp(mpz_t n, mpz_t a)
{
    if (mpz_cmp_ui(a, 2) < 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    mpz_t nm1, d, y;
    mpz_inits(nm1, d, y, NULL);
    mpz_sub_ui(nm1, n, 1);
    mp_bitcnt_t s = mpz_scan1(nm1, 0);
    mpz_fdiv_q_2exp(d, nm1, s);
    mpz_powm(y, a, d, n);
    r = 0;
    if (mpz_cmp_ui(y, 1) == 0) {
        r = 1;
    } else {
        for (mp_bitcnt_t i = 0; i < s; i++) {
            if (mpz_cmp(y, nm1) == 0) {
                r = 1;
                break;
            }
            if (i + 1 < s) {
                mpz_mul(y, y, y);
                mpz_mod(y, y, n);
            }
        }
    }
    mpz_clears(nm1, d, y, NULL);
    return r;
}

int mpz_prp(mpz_t n, mpz_t a)
{
    if (mpz_cmp_ui(a, 2) < 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    mpz_t g, e;
    mpz_inits(g, e, NULL);
    mpz_gcd(g, n, a);
    // A base sharing a factor with n gives 0 at once, also when n is a prime dividing a.
    if (mpz_cmp_ui(g, 1) > 0) {
        r = 0;
    } else {
        mpz_sub_ui(e, n, 1);
        mpz_powm(g, a, e, n);
        r = mpz_cmp_ui(g, 1) == 0 ? 1 : 0;
    }
    mpz_clears(g, e, NULL);
    return r;
}

int mpz_euler_prp(mpz_t n, mpz_t a)
{
    if (mpz_cmp_ui(a, 2) < 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    mpz_t g, e;
    mpz_inits(g, e, NULL);
    mpz_gcd(g, n, a);
    if (mpz_cmp_ui(g, 1) > 0) {
        r = 0;
    } else {
        // The gcd is 1 here, so j is 1 or -1, and a^((n-1)/2) has to equal it mod n; -1 is stored
        // as n-1, hence the test of g + 1 against n. For n = 7, a = 3: j = -1 and 3^3 = 27 = 6 =
        // n-1.
        int j = mpz_jacobi(a, n);
        mpz_sub_ui(e, n, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_powm(g, a, e, n);
        if (j == 1)
            r = mpz_cmp_ui(g, 1) == 0;
        else {
            mpz_add_ui(g, g, 1);
            r = mpz_cmp(g, n) == 0;
        }
    }
    mpz_clears(g, e, NULL);
    return r;
}

// Checks U_(n-j) = 0 mod n with j = (D/n). Invalid parameters are refused before n is looked at,
// so they give -1 for even n too. For n = 7, P = 1, Q = -1: D = 5, j = -1, U_8 = 21 = 0 mod 7.
int mpz_lucas_prp(mpz_t n, long P, long Q)
{
    long D = P * P - 4 * Q;
    if (D == 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    if (!lucas_gcd_ok(n, Q, D))
        return 0;
    mpz_t e, U, V, Qk;
    mpz_inits(e, U, V, Qk, NULL);
    int j = mpz_si_kronecker(D, n);
    if (j >= 0) mpz_sub_ui(e, n, (unsigned long)j); else mpz_add_ui(e, n, 1);
    lucas_uv(U, V, Qk, e, P, Q, D, n);
    r = mpz_sgn(U) == 0 ? 1 : 0;
    mpz_clears(e, U, V, Qk, NULL);
    return r;
}

// Strong Lucas check on delta = d*2^s; extra = 1 applies the extra strong rule
// (Q = 1: U_d = 0 and V_d = +-2, or V_(d*2^r) = 0 for r < s-1).
static int strong_lucas_core(mpz_t n, long P, long Q, long D, int extra)
{
    mpz_t e, d, U, V, Qk, t;
    mpz_inits(e, d, U, V, Qk, t, NULL);
    int j = mpz_si_kronecker(D, n);
    if (j >= 0) mpz_sub_ui(e, n, (unsigned long)j); else mpz_add_ui(e, n, 1);
    mp_bitcnt_t s = mpz_scan1(e, 0);
    mpz_fdiv_q_2exp(d, e, s);
    lucas_uv(U, V, Qk, d, P, Q, D, n);
    int r = 0;
    if (extra) {
        // V is reduced to 0..n-1, so V = -2 shows up as V + 2 = n.
        mpz_add_ui(t, V, 2);
        if (mpz_sgn(U) == 0 && (mpz_cmp_ui(V, 2) == 0 || mpz_cmp(t, n) == 0))
            r = 1;
    } else if (mpz_sgn(U) == 0) {
        r = 1;
    }
    mp_bitcnt_t last = extra ? (s >= 1 ? s - 1 : 0) : s;
    // Only V and Qk are doubled from here on, as U is no longer needed. For n = 7, P = 1, Q = -1:
    // e = 8, d = 1, s = 3, and V runs 1, 3, 0, so the result is 1.
    for (mp_bitcnt_t i = 0; !r && i < last; i++) {
        if (mpz_sgn(V) == 0) {
            r = 1;
            break;
        }
        if (i + 1 < last) {
            mpz_mul(V, V, V);
            mpz_submul_ui(V, Qk, 2);
            mpz_mod(V, V, n);
            mpz_mul(Qk, Qk, Qk);
            mpz_mod(Qk, Qk, n);
        }
    }
    mpz_clears(e, d, U, V, Qk, t, NULL);
    return r;
}

int mpz_stronglucas_prp(mpz_t n, long P, long Q)
{
    long D = P * P - 4 * Q;
    if (D == 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    if (!lucas_gcd_ok(n, Q, D))
        return 0;
    return strong_lucas_core(n, P, Q, D, 0);
}

int mpz_extrastronglucas_prp(mpz_t n, long P)
{
    long D = P * P - 4;
    if (D == 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    if (!lucas_gcd_ok(n, 1, D))
        return 0;
    return strong_lucas_core(n, P, 1, D, 1);
}

int mpz_fibonacci_prp(mpz_t n, long P, long Q)
{
    if (P <= 0 || (Q != 1 && Q != -1))
        return -1;
    long D = P * P - 4 * Q;
    if (D == 0)
        return -1;
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    mpz_t U, V, Qk, Pm;
    mpz_inits(U, V, Qk, Pm, NULL);
    // The index is n itself, so no Jacobi symbol is needed: a prime n gives V_n = P mod n. P is
    // reduced below because V is.
    lucas_uv(U, V, Qk, n, P, Q, D, n);
    mpz_set_si(Pm, P);
    mpz_mod(Pm, Pm, n);
    r = mpz_cmp(V, Pm) == 0 ? 1 : 0;
    mpz_clears(U, V, Qk, Pm, NULL);
    return r;
}

// Selfridge's D = 5, -7, 9, -11, ...; strong = 1 runs the strong Lucas test.
static int selfridge(mpz_t n, int strong)
{
    int r = prp_prologue(n);
    if (r != -2)
        return r;
    long d = 5;
    for (;;) {
        long D = (d & 2) ? -d : d; // 5, -7, 9, -11, ...
        int j = mpz_si_kronecker(D, n);
        if (j == -1) {
            // D is 1 mod 4, so the division is exact and P = 1 gives back P^2 - 4Q = D: D = -7
            // yields Q = 2.
            long Q = (1 - D) / 4;
            return strong ? mpz_stronglucas_prp(n, 1, Q) : mpz_lucas_prp(n, 1, Q);
        }
        // A zero symbol means n shares a factor with D. If n equals d it is prime, since a smaller
        // prime factor would have stopped the search earlier; 9 is excepted because 3 is not
        // tried.
        if (j == 0)
            return (mpz_cmp_ui(n, (unsigned long)d) == 0 && D != 9) ? 2 : 0;
        // A square never has symbol -1, so the search could not succeed. The root test waits until
        // D = 13, as most other n have found their D by then.
        if (D == 13 && mpz_perfect_square_p(n))
            return 0;
        d += 2;
        if (d > 999999)
            return -1;
    }
}

int mpz_selfridge_prp(mpz_t n) { return selfridge(n, 0); }
int mpz_strongselfridge_prp(mpz_t n) { return selfridge(n, 1); }

static int bpsw(mpz_t n, int strong)
{
    mpz_t two;
    mpz_init_set_ui(two, 2);
    int r = mpz_sprp(n, two);
    mpz_clear(two);
    // Only a probable prime to base 2 goes on to the Lucas part, whose result is returned as it
    // is, including 2 or -1.
    if (r == 0 || r == 2)
        return r;
    return strong ? mpz_strongselfridge_prp(n) : mpz_selfridge_prp(n);
}

int mpz_bpsw_prp(mpz_t n) { return bpsw(n, 0); }
int mpz_strongbpsw_prp(mpz_t n) { return bpsw(n, 1); }
