// V1 for the Lucas-Lehmer-Riesel test, from word-size Jacobi symbols.
//
// N = k*2^n - 1 is 3 mod 4 (n >= 2), so for odd d reciprocity gives
// (d/N) = eps(d) * ((N mod d)/d), eps(d) = -1 exactly when d = 3 mod 4, and
// N mod d = (k mod d)(2^n mod d) - 1 never needs N itself.
#include "primality/v1choice.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>

#include "smallproof/numtheory.h"
#include "frameio/output.h"

namespace {

const uint64_t SEARCH_BOUND = 0xFFFFFEFFULL;

struct V1Search {
    giant k;
    uint64_t n;
    int debug;
    uint64_t N;  // k*2^n - 1 when it fits in a word, else 0
};

// A divisor of N met by the search that is N itself is no factor.
bool wholeN(const V1Search &s, uint64_t g) { return s.N != 0 && g == s.N; }

char v1buf[256];

void say(int on, const char *text)
{
    if (on) OutputBoth(text);
}

int eps(uint64_t d) { return d % 4 == 3 ? -1 : 1; }

uint64_t kmod(giant k, uint64_t d)
{
    // gmodi is exact below 2^48; the residue of k > 0 is its low 32 bits.
    return (uint64_t)(uint32_t)gmodi(d, k);
}

uint64_t pow2mod(uint64_t e, uint64_t d)
{
    if (d == 1) return 0;
    uint64_t r = 1, b = 2 % d;
    while (e) {
        if (e & 1) r = r * b % d;
        b = b * b % d;
        e >>= 1;
    }
    return r;
}

uint64_t nmod(const V1Search &s, uint64_t d)
{
    return (kmod(s.k, d) * pow2mod(s.n, d) % d + d - 1) % d;
}

// Jacobi symbol (a/b), b odd, by halving; a common divisor g > 1 is
// returned instead of 0.
int64_t jacobi(uint64_t a, uint64_t b)
{
    int64_t t = 1;
    a %= b;
    for (;;) {
        if (a == 0) return b == 1 ? t : (int64_t)b;
        while (a % 2 == 0) {
            a /= 2;
            if (b % 8 == 3 || b % 8 == 5) t = -t;
        }
        if (a == 1) return t;
        if (a % 4 == 3 && b % 4 == 3) t = -t;
        uint64_t r = b % a;
        b = a;
        a = r;
    }
}

bool issquare(uint64_t v, uint64_t *root)
{
    uint64_t r = (uint64_t)sqrtl((long double)v);
    while (r * r > v) r--;
    while ((r + 1) * (r + 1) <= v) r++;
    if (root) *root = r;
    return r * r == v;
}

// A divisor g of N as the negative result.  The result is an int: a divisor
// above INT_MAX is replaced by its least prime factor (which divides N too);
// when that does not fit either, 0 tells the caller to give up.
int64_t factorResult(uint64_t g)
{
    if (g <= (uint64_t)INT_MAX) return -(int64_t)g;
    for (uint64_t p = 3; p * p <= g; p += 2)
        if (g % p == 0) return p <= (uint64_t)INT_MAX ? -(int64_t)p : 0;
    return 0;
}

// Reduction of D = b^2 * d: factors 4 and odd squares J^2 go into b.
uint64_t squarefreePart(uint64_t D, uint64_t *b, bool oddSquaresOnlyAbove8)
{
    *b = 1;
    while (D % 4 == 0) {
        D /= 4;
        *b *= 2;
    }
    if (oddSquaresOnlyAbove8 && D <= 8) return D;
    for (uint64_t J = 3; D >= J * J; J += 2)
        while (D % (J * J) == 0) {
            D /= J * J;
            *b *= J;
        }
    return D;
}

// The symbol (d/N) of a candidate.  1: it is -1 (the candidate goes on),
// 0: skip the candidate, < 0: a factor of N (the result), 2: a factor that
// cannot be reported.  *v is the odd part the symbol was taken modulo.
int64_t discriminantStep(const V1Search &s, uint64_t d, uint64_t *v)
{
    int K;
    if (d % 2 == 1) {
        *v = d;
        K = eps(d);
    } else {
        *v = d / 2;
        K = s.n > 2 ? eps(*v) : -eps(*v);
    }
    uint64_t kv = kmod(s.k, *v);
    if (kv == 0) return 0;  // v divides k: (d/N) = +1, and v = 1 lands here
    uint64_t nv = (kv * pow2mod(s.n, *v) % *v + *v - 1) % *v;
    if (nv == 0 && wholeN(s, *v)) return 0;  // (d/N) = 0: d is of no use
    if (nv == 0) {
        if (d % 2 == 1)
            snprintf(v1buf, sizeof v1buf, "d = %lu divides N !\n", (unsigned long)*v);
        else
            snprintf(v1buf, sizeof v1buf, "d/2 = %lu divides N !\n", (unsigned long)*v);
        say(s.debug, v1buf);
        int64_t f = factorResult(*v);
        return f ? f : 2;
    }
    int64_t j1 = jacobi(nv, *v);
    if (j1 > 1 && wholeN(s, (uint64_t)j1)) return 0;
    if (j1 > 1) {
        snprintf(v1buf, sizeof v1buf, "%ld divides d = %lu and N !\n", (long)j1, (unsigned long)d);
        say(s.debug, v1buf);
        int64_t f = factorResult((uint64_t)j1);
        return f ? f : 2;
    }
    return K * j1 == -1 ? 1 : 0;
}

// The quadratic unit (x + y*sqrt(d))/2 of the chosen P.
void sayEpsilon(int on, int64_t x, uint64_t y, uint64_t d, bool unsignedForm)
{
    if (!on) return;
    unsigned long ux = (unsigned long)x, uy = (unsigned long)y, ud = (unsigned long)d;
    if (y == 1) {
        if (unsignedForm) snprintf(v1buf, sizeof v1buf, "epsilon = [%lu+sqrt(%lu)]/2\n", ux, ud);
        else snprintf(v1buf, sizeof v1buf, "epsilon = [%ld+sqrt(%lu)]/2\n", (long)x, ud);
    } else if (x % 2 != 0 || y % 2 != 0) {
        if (unsignedForm)
            snprintf(v1buf, sizeof v1buf, "epsilon = [%lu+%lu*sqrt(%lu)]/2\n", ux, uy, ud);
        else
            snprintf(v1buf, sizeof v1buf, "epsilon = [%ld+%lu*sqrt(%lu)]/2\n", (long)x, uy, ud);
    } else if (y == 2) {
        if (unsignedForm) snprintf(v1buf, sizeof v1buf, "epsilon = %lu+sqrt(%lu)\n", ux / 2, ud);
        else snprintf(v1buf, sizeof v1buf, "epsilon = %ld+sqrt(%lu)\n", (long)(x / 2), ud);
    } else {
        if (unsignedForm)
            snprintf(v1buf, sizeof v1buf, "epsilon = %lu+%lu*sqrt(%lu)\n", ux / 2, uy / 2, ud);
        else
            snprintf(v1buf, sizeof v1buf, "epsilon = %ld+%lu*sqrt(%lu)\n", (long)(x / 2), uy / 2,
                     ud);
    }
    OutputBoth(v1buf);
}

void sayResidues(const V1Search &s, uint64_t v, const uint64_t *S)
{
    if (!s.debug) return;
    uint64_t ordv = 0, rv = 0, ordS = 0, rS = 0;
    twopownmodm(s.n, v, &ordv, &rv);
    if (S) {
        twopownmodm(s.n, *S, &ordS, &rS);
        snprintf(v1buf, sizeof v1buf, "k = %lu (mod %lu), n = %lu (mod %lu) and n = %lu (mod %lu)\n",
                 (unsigned long)kmod(s.k, v), (unsigned long)v, (unsigned long)rv,
                 (unsigned long)ordv, (unsigned long)rS, (unsigned long)ordS);
    } else {
        snprintf(v1buf, sizeof v1buf, "k = %lu (mod %lu), n = %lu (mod %lu)\n",
                 (unsigned long)kmod(s.k, v), (unsigned long)v, (unsigned long)rv,
                 (unsigned long)ordv);
    }
    OutputBoth(v1buf);
}

void sayV1(int on, uint64_t P, uint64_t d, uint64_t b, const char *tail)
{
    if (!on) return;
    snprintf(v1buf, sizeof v1buf, "v1 = %ld, d = %lu, a = %lu, b = %lu, r = %lu, +1%s\n", (long)P,
             (unsigned long)d, (unsigned long)(P + 2), (unsigned long)b,
             (unsigned long)(4 * (P + 2)), tail);
    OutputBoth(v1buf);
    snprintf(v1buf, sizeof v1buf, "v1 = %ld, d = %lu, a = %lu, b = %lu, r = %lu, -1%s\n", (long)P,
             (unsigned long)d, (unsigned long)(P - 2), (unsigned long)b,
             (unsigned long)(4 * (P - 2)), tail);
    OutputBoth(v1buf);
}

int quickRule(const V1Search &s, uint64_t k3)
{
    if (((k3 == 1 && s.n % 2 == 0) || (k3 == 2 && s.n % 2 == 1)) && !wholeN(s, 3)) {
        say(s.debug, "d = 3 divides N !\n");
        return -3;
    }
    if (s.debug) {
        OutputBoth("epsilon = 2+sqrt(3)\n");
        snprintf(v1buf, sizeof v1buf, "k = %lu (mod 3), n = %lu (mod 2)\n", (unsigned long)k3,
                 (unsigned long)(s.n % 2));
        OutputBoth(v1buf);
        OutputBoth("v1 = 4, d = 3, a = 6, b = 2, r = 24, +1\n");
        OutputBoth("v1 = 4, d = 3, a = 2, b = 2, r = 8, -1\n");
    }
    return 4;
}

int standardSearch(const V1Search &s)
{
    for (uint64_t P = 3;; P++) {
        uint64_t i = P - 2, b, v;
        uint64_t d = squarefreePart(i * (i + 4), &b, false);
        int64_t r = discriminantStep(s, d, &v);
        if (r < 0) return (int)r;
        if (r == 2) return -1;
        if (r == 1) {
            uint64_t root;
            if (issquare(i, &root)) {
                uint64_t y;
                issquare((P + 2) / d, &y);
                sayEpsilon(s.debug, (int64_t)root, y, d, true);
                sayResidues(s, v, nullptr);
                sayV1(s.debug, P, d, b, ",eps2");
                return (int)P;
            }
            unsigned t = 0;
            uint64_t S = i;
            while (S % 2 == 0) {
                S /= 2;
                t++;
            }
            int sym = (s.n >= 3 || t % 2 == 0) ? 1 : -1;
            sym *= eps(S);
            uint64_t nS = S > 1 ? nmod(s, S) : 0;
            if (S > 1 && wholeN(s, S)) continue;  // the symbol is 0: next P
            if (S > 1 && nS == 0) {
                if (i == S)
                    snprintf(v1buf, sizeof v1buf, "a = %lu divides N !\n", (unsigned long)S);
                else
                    snprintf(v1buf, sizeof v1buf, "a/%lu = %lu divides N !\n",
                             (unsigned long)(i / S), (unsigned long)S);
                say(s.debug, v1buf);
                return (int)-(int64_t)S;
            }
            int64_t j2 = jacobi(nS, S);
            if (j2 > 1 && wholeN(s, (uint64_t)j2)) continue;
            if (j2 > 1) {
                snprintf(v1buf, sizeof v1buf, "%ld divides a = %lu and N !\n", (long)j2,
                         (unsigned long)i);
                say(s.debug, v1buf);
                return (int)-j2;
            }
            if (sym * j2 == 1) {
                sayEpsilon(s.debug, (int64_t)P, b, d, false);
                sayResidues(s, v, &S);
                sayV1(s.debug, P, d, b, "");
                return (int)P;
            }
        }
        if ((P + 1) * (P + 1) - 4 > SEARCH_BOUND) return -1;
    }
}

int secondKindSearch(const V1Search &s)
{
    for (uint64_t l = 1;; l++) {
        if (l * l + 4 > SEARCH_BOUND) return -1;
        uint64_t P = l * l + 2;
        if (P > (uint64_t)INT_MAX) return -1;  // the result must fit its int
        uint64_t m, v;
        uint64_t d = squarefreePart(l * l + 4, &m, true);
        int64_t r = discriminantStep(s, d, &v);
        if (r < 0) return (int)r;
        if (r == 2) return -1;
        if (r == 1) {
            sayEpsilon(s.debug, (int64_t)l, m, d, false);
            sayResidues(s, v, nullptr);
            sayV1(s.debug, P, d, l * m, ",eps2");
            return (int)P;
        }
    }
}

}  // namespace

int gen_v1(giant k, unsigned long n, int general, int eps2, int debug)
{
    uint64_t N = 0;
    if (bitlen(k) + (int64_t)n <= 63) {
        uint64_t kw = 0;
        for (int i = k->sign - 1; i >= 0; i--) kw = (kw << 16) | k->digits[i];
        N = (kw << n) - 1;
    }
    V1Search s{k, (uint64_t)n, debug, N};
    uint64_t k3 = kmod(k, 3);
    if (!general && k3 != 0) return quickRule(s, k3);
    return eps2 ? secondKindSearch(s) : standardSearch(s);
}
