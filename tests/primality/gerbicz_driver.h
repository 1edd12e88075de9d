// Drives the Gerbicz-checked loop the way the Proth and PRP entries do: builds
// N and k, fills the work unit, sets the FFT library up and repeats the
// set-up while the loop asks for a restart. GMP gives the expected RES64.
#ifndef KBN_GERBICZ_DRIVER_H
#define KBN_GERBICZ_DRIVER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmp.h>
#include <string>

#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "smallproof/numtheory.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

// The Proth base of k*2^n+1, from the base search of the Proth entry.
inline int prothBaseOf(giant k, uint64_t n) { return genProthBase(k, n); }

struct GerbiczCase {
    std::string k;       // decimal
    uint64_t n;
    int64_t c;
    int type;            // 1, 2, 5 or 6
    uint64_t base;       // 0: the Proth base (type 6) or 3
    std::string factor;  // type 5: known factor text (decimal), dividing k*2^n+c
};

struct GerbiczRun {
    int rc = -2;          // last return of the loop
    int res = -1;         // verdict
    int calls = 0;        // calls of the loop
    int stops = 0;        // returns of 0
    int restarts = 0;     // returns of -1
    std::string res64;
    std::string expect64; // from GMP
    int expect_prime = 0;
    uint64_t base = 0;
    int fftlen_first = 0, fftlen_last = 0;
    int zp_mode = 0, generic_mode = 0;
};

inline giant giantFromMpz(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

inline std::string low64(const mpz_t r)
{
    mpz_t t;
    mpz_init(t);
    mpz_fdiv_r_2exp(t, r, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof(buf), "%016ZX", t);
    mpz_clear(t);
    return buf;
}

inline void iniSet(const char *key, const char *value) { IniWriteString(INI_FILE, key, value); }
inline void iniSet(const char *key, long value) { IniWriteInt(INI_FILE, key, value); }

// Runs the candidate to its end (or until maxcalls calls of the loop).
// between(run) is called after every stop; it may damage files or change
// settings before the next call.
inline GerbiczRun runGerbicz(const GerbiczCase &cs, std::function<void(GerbiczRun &)> between = nullptr,
                             int maxcalls = 400)
{
    GerbiczRun run;
    mpz_t kz, Nz, Mz, e, r, f;
    mpz_inits(kz, Nz, Mz, e, r, f, NULL);
    mpz_set_str(kz, cs.k.c_str(), 10);
    mpz_mul_2exp(Mz, kz, cs.n);
    if (cs.c >= 0)
        mpz_add_ui(Mz, Mz, (unsigned long)cs.c);
    else
        mpz_sub_ui(Mz, Mz, (unsigned long)(-cs.c));
    mpz_set(Nz, Mz);
    if (cs.type == 5) {
        mpz_set_str(f, cs.factor.c_str(), 10);
        mpz_divexact(Nz, Mz, f);
    }
    N = giantFromMpz(Nz);
    gk = giantFromMpz(kz);
    M = cs.type == 5 ? giantFromMpz(Mz) : nullptr;
    quotient = cs.type == 5;
    nbdg = (int)mpz_sizeinbase(Nz, 10);

    uint64_t a = cs.base;
    if (cs.type == 6 && a == 0) {
        int pb = prothBaseOf(gk, cs.n);
        a = pb > 0 ? (uint64_t)pb : 0;
    }
    if (a == 0)
        a = 3;
    run.base = a;

    // Expected residue.
    mpz_set_ui(r, a);
    if (cs.type == 6 || cs.type == 2) {
        mpz_sub_ui(e, Nz, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_powm(r, r, e, Nz);
        run.expect_prime = cs.type == 6 ? (mpz_add_ui(e, r, 1), mpz_cmp(e, Nz) == 0)
                                        : (mpz_cmp_ui(r, 1) == 0 || (mpz_add_ui(e, r, 1), mpz_cmp(e, Nz) == 0));
        if (cs.type == 6)
            mpz_add_ui(r, r, 1);
    } else if (cs.type == 1) {
        mpz_sub_ui(e, Nz, 1);
        mpz_powm(r, r, e, Nz);
        run.expect_prime = mpz_cmp_ui(r, 1) == 0;
    } else {
        mpz_sub_ui(e, Mz, 1);
        mpz_powm(r, r, e, Nz);
        mpz_t q, t;
        mpz_inits(q, t, NULL);
        mpz_divexact(q, Mz, Nz);
        mpz_sub_ui(q, q, 1);
        mpz_set_ui(t, a);
        mpz_powm(t, t, q, Mz);
        mpz_mod(t, t, Nz);
        run.expect_prime = mpz_cmp(r, t) == 0;
        mpz_clears(q, t, NULL);
    }
    run.expect64 = low64(r);

    static work_unit wu;
    memset(&wu, 0, sizeof(wu));
    double kd = mpz_sizeinbase(kz, 2) < 54 ? mpz_get_d(kz) : 0.0;
    wu.k = kd;
    wu.b = 2;
    wu.n = cs.n;
    wu.c = cs.c;
    wu.prp_base = (uint32_t)a;
    wu.residue_type = cs.type;
    static char factors[64];
    snprintf(factors, sizeof(factors), "%s", cs.factor.c_str());
    wu.known_factors = cs.type == 5 ? factors : nullptr;
    if (cs.type == 5)
        snprintf(string_rep, 80, "(%s*2^%lu%+ld)/%s", cs.k.c_str(), (unsigned long)cs.n, (long)cs.c,
                 cs.factor.c_str());
    char text[120];
    snprintf(text, sizeof(text), "%s*2^%lu%+ld", cs.k.c_str(), (unsigned long)cs.n, (long)cs.c);

    while (run.calls < maxcalls) {
        fxgpsetmaxmulbyconst((unsigned long)a);
        fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
        int su = kd == 0.0 ? fxgpsetup_general_mod_giant(N) : fxgpsetup(kd, 2, cs.n, (long)cs.c, N);
        if (su != 0) {
            run.rc = -3;
            break;
        }
        if (run.calls == 0) {
            run.fftlen_first = FFTLEN;
            run.zp_mode = zp;
            run.generic_mode = generic;
        }
        run.fftlen_last = FFTLEN;
        run.calls++;
        int res = -1;
        run.rc = GerbiczTest(a, &res, text, &wu);
        fxgpdone();
        if (recovering)
            cufftonly = 1;
        if (run.rc == 1) {
            run.res = res;
            break;
        }
        if (run.rc == -1) {
            run.restarts++;
            continue;
        }
        run.stops++;
        if (between)
            between(run);
        if (run.rc == 0 && aborted)
            break;
    }
    run.res64 = res64;
    // What the main loop does after a candidate.
    recovering = 0;
    cufftonly = 0;
    quotient = 0;
    IniWriteString(INI_FILE, "FFT_Increment", nullptr);
    free(N);
    free(gk);
    free(M);
    N = gk = M = nullptr;
    mpz_clears(kz, Nz, Mz, e, r, f, NULL);
    return run;
}

#endif
