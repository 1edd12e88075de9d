// Word-size number theory and the Proth and Lucas parameter searches.
#include <cmath>
#include <gmp.h>
#include "smallproof/numtheory.h"

// Does modular arithmetic and Jacobi symbols on 64-bit words, and runs searches on top of them
// that pick parameters for tests on big numbers. The searches step through small candidates,
// reduce the big number to a word remainder and get the symbol from kronecker, using quadratic
// reciprocity to swap its two sides. Factors met on the way are above 1 and come back negated, so
// -1 stays free to mean that nothing was found. generalLucasBase also reads globalk and globalb,
// which must describe the number before the call.
double globalk = 1.0;
uint64_t globalb = 2;

static uint64_t mulmodw(uint64_t a, uint64_t b, uint64_t m)
{
    // The 128-bit product keeps a * b exact for full 64-bit operands; m must not be zero.
    return (uint64_t)((unsigned __int128)a * b % m);
}

// Euclid's algorithm with a sign kept in t; b stays odd throughout. For (6, 9) the 2 is stripped
// to leave a = 3, then 9 mod 3 = 0 leaves b = 3, and that common divisor is returned.
int kronecker(uint64_t a, uint64_t b)
{
    if (b == 1)
        return 1;
    if (a == 0)
        return (int)b;
    a %= b;
    int t = 1;
    while (a != 0) {
        while ((a & 1) == 0) {
            a >>= 1;
            if (b % 8 == 3 || b % 8 == 5)
                t = -t;
        }
        if (a == 1)
            return t;
        if (a % 4 == 3 && b % 4 == 3)
            t = -t;
        uint64_t r = b % a;
        b = a;
        a = r;
    }
    return (int)b; // gcd > 1
}

uint64_t twopownmodm(uint64_t n, uint64_t m, uint64_t *ord, uint64_t *r)
{
    *ord = 0;
    *r = n;
    if (m <= 1)
        return 0; // m = 0 has no residues

    // Doubles x until it returns to 1, which gives the order of 2. For m = 7, n = 10 the powers
    // are 2, 4, 1, so the order is 3, r = 1 and the result is 2.
    if (m & 1) {
        uint64_t x = 1, found = 0;
        int have = 0;
        for (uint64_t i = 1; i < m; i++) {
            x <<= 1;
            if (x >= m)
                x -= m;
            if (i == n) {
                found = x;
                have = 1;
            }
            if (x == 1) {
                *ord = i;
                *r = n % i;
                break;
            }
        }
        if (have && found)
            return found;
    }
    uint64_t e = *r;
    if (e == 0)
        return 1 % m;
    uint64_t res = 1;
    for (int b = 63; b >= 0; b--) {
        res = mulmodw(res, res, m);
        if ((e >> b) & 1) {
            res <<= 1;
            if (res >= m)
                res -= m;
        }
    }
    return res;
}

// Trial division by 2, 3, 5, 7, 9, ... up to 65536 and sqrt(i).
static int small_isprime(uint64_t i)
{
    if (i < 2)
        return 0;
    if (i % 2 == 0)
        return i == 2;
    for (uint64_t d = 3; d <= 65536 && d * d <= i; d += 2)
        if (i % d == 0)
            return 0;
    return 1;
}

// |g| when it fits in a word, else 0: a word divisor of a larger number is
// always a proper one.
static uint64_t word_value(giant g)
{
    if (bitlen(g) > 64)
        return 0;
    int len = g->sign < 0 ? -g->sign : g->sign;
    uint64_t v = 0;
    for (int i = len - 1; i >= 0; i--)
        v = (v << 16) | g->digits[i];
    return v;
}

// k*2^n + 1 when it fits in a word, else 0.
static uint64_t proth_word(giant k, uint64_t n)
{
    uint64_t kw = word_value(k);
    if (kw == 0 || n >= 63 || bitlen(k) + (int)n > 63)
        return 0;
    return (kw << n) + 1;
}

int genProthBase(giant k, uint64_t n)
{
    // A divisor met that is N itself is no factor: that base only gives
    // the symbol 0 and the search goes on.
    uint64_t Nw = proth_word(k, n);
    if (k->sign == 1 && n <= 2)
        return ((k->digits[0] == 1 && n == 1) || n == 2) ? 2 : -1;
    for (uint64_t i = 3; i < 0x80000000ULL; i += 2) {
        if (!small_isprime(i))
            continue;
        uint64_t km = (uint64_t)gmodi(i, k);
        if (km == 0)
            continue;
        uint64_t ord, r;
        uint64_t x = (km * twopownmodm(n, i, &ord, &r) + 1) % i;
        if (x == 0) {
            if (i == Nw)
                continue;
            return -(int)i;
        }
        int j = kronecker(x, i);
        if (j > 1) {
            if ((uint64_t)j == Nw)
                continue;
            return -j;
        }
        if (j == -1)
            return (int)i;
    }
    return -1;
}

// N mod d for any word d (exact also for d >= 2^31).
static uint64_t giant_mod_word(giant N, uint64_t d)
{
    if (d < 0x80000000ULL)
        return (uint64_t)gmodi(d, N);
    mpz_t z;
    mpz_init(z);
    gtompz(N, z);
    uint64_t m = mpz_fdiv_ui(z, (unsigned long)d);
    mpz_clear(z);
    return m;
}

// Jacobi symbol (D/N) for N odd, D > 0: sets *sym and returns 0, or returns a
// factor d > 1 of N (or of D and N) met on the way.
static uint64_t lucas_symbol(giant N, uint64_t D, int *sym)
{
    int f = 1;
    unsigned L = N->sign ? N->digits[0] : 0;
    if (D == 0) {
        // (0/N) = 0: never a non-residue
        *sym = 0;
        return 0;
    }
    while ((D & 1) == 0) {
        D >>= 1;
        if (L % 8 == 3 || L % 8 == 5)
            f = -f;
    }
    if (D == 1) {
        *sym = f;
        return 0;
    }
    // A divisor that is N itself is no factor: N divides D, (D/N) = 0.
    uint64_t Nw = word_value(N);
    uint64_t x = giant_mod_word(N, D);
    if (x == 0) {
        if (D == Nw) {
            *sym = 0;
            return 0;
        }
        return D;
    }
    int t = kronecker(x, D);
    if (t > 1) {
        if ((uint64_t)t == Nw) {
            *sym = 0;
            return 0;
        }
        return (uint64_t)t;
    }
    if (D % 4 == 3 && L % 4 == 3)
        f = -f;
    *sym = f * t;
    return 0;
}

int isLucasBaseQ(giant N, uint64_t D, int s)
{
    int sym;
    uint64_t d = lucas_symbol(N, D, &sym);
    if (d)
        return -(int)d;
    return sym == s ? 1 : 0;
}

// Largest P with P^2 below 2^31.
static const uint64_t PMAX = 46340;

// For N = 7 and P = 3, D = 5 and 7 mod 5 = 2, whose symbol is -1, so 3 is returned.
int genLucasBaseP(giant N, uint64_t P)
{
    // P^2 - 4 is negative or zero below 3
    for (uint64_t p = P < 3 ? 3 : P; p <= PMAX; p++) {
        uint64_t D = p * p - 4;
        int sym;
        uint64_t d = lucas_symbol(N, D, &sym);
        if (d)
            return -(int)d;
        if (sym == -1)
            return (int)p;
    }
    return -1;
}

// Q is a power of b (Q = 1 included).
static int is_power_of(uint64_t Q, uint64_t b)
{
    // Zero would divide forever in the loop below; b must be at least 2 for the same reason.
    if (Q == 0)
        return 0;
    while (Q % b == 0)
        Q /= b;
    return Q == 1;
}

// Q passed over by generalLucasBase: a power of globalb when globalk is 1.
static int skip_by_globals(uint64_t Q, const void *)
{
    return globalk == 1.0 &&
           ((globalb == 0 && Q == 0) || (globalb == 1 && Q == 1) || (globalb >= 2 && is_power_of(Q, globalb)));
}

static int64_t lucas_search(giant N, uint64_t *P, uint64_t *Q, int (*skip)(uint64_t, const void *),
                            const void *ctx);

int64_t generalLucasBase(giant N, uint64_t *P, uint64_t *Q)
{
    return lucas_search(N, P, Q, skip_by_globals, nullptr);
}

static int64_t lucas_search(giant N, uint64_t *P, uint64_t *Q, int (*skip)(uint64_t, const void *),
                            const void *ctx)
{
    while (*P <= PMAX) {
        uint64_t P2 = *P * *P;
        if (*Q >= (P2 + 3) / 4) { // 4Q >= P^2, written without overflow
            (*P)++;
            continue;
        }
        uint64_t D = P2 - 4 * *Q;
        uint64_t rt = (uint64_t)std::sqrt((double)D);
        while (rt * rt > D)
            rt--;
        while ((rt + 1) * (rt + 1) <= D)
            rt++;
        if (rt * rt == D) {
            (*Q)++;
            continue;
        }
        int sym;
        uint64_t d = lucas_symbol(N, D, &sym);
        if (d)
            return -(int64_t)d;
        if (sym != -1) {
            (*Q)++;
            continue;
        }
        if (skip(*Q, ctx)) {
            (*Q)++;
            continue;
        }
        // gcd(N, P*Q*D) exactly, in GMP (the product can exceed 64 bits).
        mpz_t z, m, g;
        mpz_inits(z, m, g, NULL);
        gtompz(N, z);
        mpz_abs(z, z);
        mpz_set_ui(m, (unsigned long)*P);
        mpz_mul_ui(m, m, (unsigned long)*Q);
        mpz_mul_ui(m, m, (unsigned long)D);
        mpz_gcd(g, z, m);
        if (mpz_cmp(g, z) == 0) {
            // N divides P*Q*D: no factor, and the pair is of no use.
            mpz_clears(z, m, g, NULL);
            (*Q)++;
            continue;
        }
        int64_t res = (int64_t)D;
        if (mpz_cmp_ui(g, 1) != 0) {
            if (mpz_sizeinbase(g, 2) <= 62) {
                res = -(int64_t)mpz_get_ui(g);
            } else {
                // report a word factor: the gcd with one of P, Q, D
                uint64_t w[3] = {*P, *Q, D};
                for (int i = 0; i < 3; i++) {
                    uint64_t gi = mpz_gcd_ui(NULL, z, (unsigned long)w[i]);
                    if (gi > 1) {
                        res = -(int64_t)gi;
                        break;
                    }
                }
            }
        }
        mpz_clears(z, m, g, NULL);
        return res;
    }
    return -1;
}

void form_init(number_form *f)
{
    f->known = 0;
    f->c = 0;
    mpz_init(f->k);
    mpz_init(f->b);
}

void form_set(number_form *f, const mpz_t k, const mpz_t b, int64_t c)
{
    f->known = 1;
    mpz_set(f->k, k);
    mpz_set(f->b, b);
    f->c = c;
}

void form_set_words(number_form *f, double k, uint64_t b, int64_t c)
{
    f->known = k >= 1.0 && k < 9007199254740992.0 && k == std::floor(k) && b >= 2;
    mpz_set_d(f->k, f->known ? k : 0.0);
    mpz_set_ui(f->b, (unsigned long)b);
    f->c = c;
}

void form_clear(number_form *f)
{
    mpz_clear(f->k);
    mpz_clear(f->b);
    f->known = 0;
}

// The least r with a = r^e (e >= 1).
static void least_root(mpz_t r, uint64_t a)
{
    mpz_set_ui(r, (unsigned long)a);
    if (a < 4)
        return;
    mpz_t t;
    mpz_init(t);
    for (int again = 1; again;) {
        again = 0;
        for (unsigned long e = 2; e <= 64 && mpz_cmp_ui(r, 3) > 0; e++) {
            if (mpz_root(t, r, e)) {
                mpz_set(r, t);
                again = 1;
                break;
            }
        }
    }
    mpz_clear(t);
}

// x = r^e for some e >= lowest.
static int is_power_of_mpz(const mpz_t x, const mpz_t r, int lowest)
{
    if (mpz_sgn(x) <= 0 || mpz_cmp_ui(r, 2) < 0)
        return 0;
    mpz_t t;
    mpz_init_set(t, x);
    int e = 0;
    while (mpz_cmp_ui(t, 1) > 0 && mpz_divisible_p(t, r)) {
        mpz_divexact(t, t, r);
        e++;
    }
    int ok = mpz_cmp_ui(t, 1) == 0 && e >= lowest;
    mpz_clear(t);
    return ok;
}

int base_is_trivial(uint64_t a, const number_form *f, giant N)
{
    mpz_t n, x;
    mpz_inits(n, x, NULL);
    gtompz(N, n);
    mpz_abs(n, n);
    int trivial = 0;
    if (mpz_sizeinbase(n, 2) <= 64) {
        trivial = 0;  // numbers of a word are decided without these tests
    } else {
        mpz_set_ui(x, (unsigned long)a);
        mpz_mod(x, x, n);
        mpz_add_ui(x, x, 1);
        trivial = mpz_cmp_ui(x, 2) <= 0 || mpz_cmp(x, n) == 0;  // a = 0, 1 or -1 mod N
    }
    if (!trivial && f && f->known && (f->c == 1 || f->c == -1) && a >= 2) {
        least_root(x, a);
        trivial = is_power_of_mpz(f->b, x, 1) && is_power_of_mpz(f->k, x, 0);
    }
    mpz_clears(n, x, NULL);
    return trivial;
}

static int word_prime(uint64_t v)
{
    if (v < 2)
        return 0;
    for (uint64_t d = 2; d * d <= v; d = d == 2 ? 3 : d + 2)
        if (v % d == 0)
            return 0;
    return 1;
}

// a is trivial, or a square modulo N where a non-residue is wanted.
static int base_unusable(uint64_t a, const number_form *f, giant N, int nonresidue)
{
    if (base_is_trivial(a, f, N))
        return 1;
    if (!nonresidue)
        return 0;
    mpz_t n, x;
    mpz_inits(n, x, NULL);
    gtompz(N, n);
    mpz_abs(n, n);
    int bad = 0;
    if (mpz_odd_p(n) && mpz_cmp_ui(n, 1) > 0) {
        mpz_set_ui(x, (unsigned long)a);
        bad = mpz_jacobi(x, n) == 1;
    }
    mpz_clears(n, x, NULL);
    return bad;
}

uint64_t next_fermat_base(uint64_t a, const number_form *f, giant N, int nonresidue)
{
    uint64_t v = a;
    for (;;) {
        v = v < 2 ? 2 : v == 2 ? 3 : v + 1 + (v % 2);
        while (!word_prime(v))
            v += 2;
        if (v > 0x3FFFFFFFULL || v - a > 10000 || !base_unusable(v, f, N, nonresidue))
            return v;
    }
}

uint64_t choose_fermat_base(uint64_t a, const number_form *f, giant N, int nonresidue, int *moved)
{
    if (moved)
        *moved = 0;
    if (!base_unusable(a, f, N, nonresidue))
        return a;
    if (moved)
        *moved = 1;
    return next_fermat_base(a, f, N, nonresidue);
}

struct form_skip {
    const number_form *f;
    giant N;
    int nonresidue;
};

static int skip_by_form(uint64_t Q, const void *ctx)
{
    const form_skip *s = (const form_skip *)ctx;
    if (Q != 1 && base_is_trivial(Q, s->f, s->N))
        return 1;
    return s->nonresidue && base_unusable(Q, nullptr, s->N, 1);
}

int64_t formLucasBase(giant N, uint64_t *P, uint64_t *Q, const number_form *f, int nonresidue)
{
    form_skip s = {f, N, nonresidue};
    return lucas_search(N, P, Q, skip_by_form, &s);
}

// N mod 3 = 2 makes N inert in Z[w] and Z[w]/(N) the field of N^2 elements.
// The element a + bw of prime norm p = a^2 - ab + b^2, primary (a = 2,
// b = 0 mod 3), is a cube there iff N is a cube modulo p, by cubic
// reciprocity with the rational N: iff N^((p-1)/3) = 1 (mod p).  As a root
// of x^2 - Px + p with P = 2a - b, D = -3b^2, it is a non-cube exactly when
// U((N+1)/3) is prime to N for a prime N; the sign of P and the conjugate
// change nothing, so P = sqrt(4p - 3b^2) with b = 3m.
int64_t cubicLucasBase(giant N, uint64_t *P, uint64_t *Q, const number_form *f, int nonresidue)
{
    if (giant_mod_word(N, 3) != 2)
        return -1;
    for (uint64_t p = 7; p < 100000; p += 6) {
        if (!word_prime(p))
            continue;
        uint64_t r = giant_mod_word(N, p);
        if (r == 0) {
            if (word_value(N) == p)
                continue;
            return -(int64_t)p;
        }
        uint64_t e = (p - 1) / 3, x = 1, y = r;
        for (; e; e >>= 1, y = mulmodw(y, y, p))
            if (e & 1)
                x = mulmodw(x, y, p);
        if (x == 1)
            continue;
        // 4p = L^2 + 27m^2 has a solution for every prime p = 1 mod 3.
        uint64_t L = 0, b = 0;
        for (uint64_t m = 1; 27 * m * m < 4 * p && !L; m++) {
            uint64_t d = 4 * p - 27 * m * m;
            uint64_t s = (uint64_t)std::sqrt((double)d);
            while (s * s > d)
                s--;
            while ((s + 1) * (s + 1) <= d)
                s++;
            if (s * s == d) {
                L = s;
                b = 3 * m;
            }
        }
        if (!L)
            continue;
        // P = L and b divide no large N; their small common factors are
        // factors of N.
        uint64_t w[2] = {L, b};
        int shared = 0;
        for (uint64_t v : w) {
            uint64_t g = v, h = giant_mod_word(N, v);
            while (h) {
                uint64_t t = g % h;
                g = h;
                h = t;
            }
            if (g > 1 && word_value(N) != g)
                return -(int64_t)g;
            shared |= g > 1;
        }
        if (shared || base_unusable(p, f, N, nonresidue))
            continue;
        *P = L;
        *Q = p;
        return 1;
    }
    return -1;
}
