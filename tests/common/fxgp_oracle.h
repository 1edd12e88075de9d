// GMP oracle helpers for tests of FFT numbers: giant <-> mpz conversions,
// set-up of the library for a modulus in a chosen representation, and the
// value an FFT number stands for.
#ifndef KBN_TESTS_FXGP_ORACLE_H
#define KBN_TESTS_FXGP_ORACLE_H

#include <cstdlib>
#include <cstring>
#include <string>

#include <gmp.h>
#include <omp.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"

namespace fxgptest {

// The giants' scratch capacity is fixed by the first newgiant; make it the
// full size before any test makes a giant.
inline void init_giants_once()
{
    static bool done = false;
    if (!done) {
        free(newgiant(-1));
        // The transforms of these tests are small; on a loaded machine the
        // transform threads only add waiting, so plans are made single-threaded.
        omp_set_num_threads(1);
        done = true;
    }
}

inline bool sanitized()
{
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && strcmp(s, "0") != 0;
}

inline void to_mpz(giant g, mpz_t z)
{
    int n = g->sign < 0 ? -g->sign : g->sign;
    mpz_import(z, (size_t)n, -1, 2, 0, 0, g->digits);
    if (g->sign < 0)
        mpz_neg(z, z);
}

// New giant holding z, with room for extra_digits more digits.
inline giant new_giant_from(const mpz_t z, int extra_digits = 8)
{
    size_t bitsz = mpz_sizeinbase(z, 2);
    giant g = newgiant((int)(bitsz / 16) + extra_digits + 4);
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    g->sign = mpz_sgn(z) < 0 ? -(int)count : (int)count;
    return g;
}

inline void set_giant(giant g, const mpz_t z)
{
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    g->sign = mpz_sgn(z) < 0 ? -(int)count : (int)count;
}

inline std::string hex_of(const mpz_t z)
{
    char *s = mpz_get_str(nullptr, 16, z);
    std::string r(s);
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(s, strlen(s) + 1);
    return r;
}

inline std::string mpz_text(const mpz_t z)
{
    std::string r = hex_of(z);
    if (r.size() > 40)
        r = r.substr(0, 16) + "..." + r.substr(r.size() - 16);
    return r;
}

enum RepKind { REP_IBDWT, REP_ZP, REP_GENERIC };

// A modulus and the representation it is to be set up in.
struct Modulus {
    const char *name;
    double k;
    unsigned long b;
    unsigned long n;
    long c;
    int general;      // 1: set up as a general N (generic reduction)
    int zc;           // zcomplex for the rational-base representations
    RepKind expect;
};

// Live set-up: N as mpz and giant, and k as the global giant gk.
struct Live {
    mpz_t N;
    giant Ng = nullptr;
    giant kgiant = nullptr;
    bool ok = false;
};

inline void build_modulus(const Modulus &m, mpz_t N)
{
    mpz_ui_pow_ui(N, m.b, m.n);
    mpz_mul_ui(N, N, (unsigned long)m.k);
    if (m.c >= 0)
        mpz_add_ui(N, N, (unsigned long)m.c);
    else
        mpz_sub_ui(N, N, (unsigned long)(-m.c));
}

// Sets the library up for m; returns false when the set-up refuses.
inline bool live_setup(Live &L, const Modulus &m)
{
    init_giants_once();
    mpz_init(L.N);
    build_modulus(m, L.N);
    L.Ng = new_giant_from(L.N);
    mpz_t kz;
    mpz_init_set_ui(kz, (unsigned long)m.k);
    L.kgiant = new_giant_from(kz, 4);
    mpz_clear(kz);
    gk = L.kgiant;
    zcomplex = m.zc;
    int r = m.general ? fxgpsetup_general_mod_giant(L.Ng) : fxgpsetup(m.k, m.b, m.n, m.c, L.Ng);
    L.ok = (r == 0);
    return L.ok;
}

inline void live_done(Live &L)
{
    if (L.ok)
        fxgpdone();
    L.ok = false;
    gk = nullptr;
    free(L.Ng);
    free(L.kgiant);
    L.Ng = L.kgiant = nullptr;
    mpz_clear(L.N);
    zcomplex = 1;
    generic = 0;
}

inline RepKind current_rep()
{
    if (zp)
        return REP_ZP;
    if (generic)
        return REP_GENERIC;
    return REP_IBDWT;
}

// Bit position of word j in the current representation.
inline unsigned long word_bit(int j)
{
    if (!zp && !generic)
        return fxfft_base(dd_data_arg, (unsigned long)j);
    return (unsigned long)j * (unsigned long)bits;
}

// z = the residue an FFT number stands for: sum x_j*2^B(j), times k in the
// irrational-base DWT, mod N.
inline void fft_value(const double *x, const mpz_t N, double k, mpz_t z)
{
    mpz_t t;
    mpz_init(t);
    mpz_set_ui(z, 0);
    for (int j = 0; j < FFTLEN; j++) {
        if (x[j] == 0.0)
            continue;
        mpz_set_d(t, x[j]);
        mpz_mul_2exp(t, t, word_bit(j));
        mpz_add(z, z, t);
    }
    if (!zp && !generic && k != 1.0)
        mpz_mul_ui(z, z, (unsigned long)k);
    mpz_mod(z, z, N);
    mpz_clear(t);
}

// Reads an FFT number back through the library's own conversion.
inline void read_back(double *x, mpz_t z)
{
    giant g = newgiant(FFTLEN * 8 + 16);
    fxgptogiant(x, g);
    to_mpz(g, z);
    free(g);
}

inline void load(const mpz_t v, double *x)
{
    giant g = new_giant_from(v);
    gianttofxgp(g, x);
    free(g);
}

} // namespace fxgptest

#endif
