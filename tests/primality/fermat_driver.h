// Drives the Fermat loop the way the PRP set-up wrappers do: builds N (and M
// for a cofactor or a DivPhi step), sets the loop's globals, sets the FFT
// library up (special form or general modulus) and repeats the set-up while
// the loop asks for a restart.  GMP gives the expected verdict and RES64.
#ifndef KBN_FERMAT_DRIVER_H
#define KBN_FERMAT_DRIVER_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmp.h>
#include <string>

#include "primality/fermatprp.h"
#include "primality/checkpoint.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

struct FermatCase {
    std::string k;        // decimal; with nvalue empty the number is k*b^n+c
    uint64_t b = 2;
    uint64_t n = 0;
    int64_t c = 1;
    std::string nvalue;   // decimal value of the number instead of k*b^n+c (general set-up)
    std::string factor;   // cofactor: N = (k*b^n+c)/factor, factor text as the entries keep it
    int D = 0;            // DivPhi step: modulus M = k*b^n+c, N = b^D+1, base 2
    int64_t a = 3;
    int strong = 0;
    int general = 0;      // 1: general set-up of the modulus instead of the special form
};

struct FermatRun {
    int rc = -2;           // last return of the loop
    int res = -1;          // verdict
    int calls = 0;
    int stops = 0;
    int restarts = 0;
    std::string res64;
    int fftlen = 0, zp_mode = 0, generic_mode = 0;
    int fftlen_last = 0;   // length of the last set-up
    // GMP oracle
    int expect = -1;       // expected verdict
    std::string expect64;  // expected RES64 when the verdict is 0 (not DivPhi)
    int expect_halfway = 0;// a^((N-1)/2) = +-1 (strong)
    std::string text;      // the caller's display text
    std::string chkname;   // the loop's checkpoint name
};

inline giant fermatGiant(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

inline std::string fermatLow64(const mpz_t v)
{
    mpz_t t;
    mpz_init(t);
    mpz_abs(t, v);
    mpz_fdiv_r_2exp(t, t, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

// Value of the case's form k*b^n+c (or nvalue).
inline void fermatForm(const FermatCase &cs, mpz_t v)
{
    if (!cs.nvalue.empty()) {
        mpz_set_str(v, cs.nvalue.c_str(), 10);
        return;
    }
    mpz_t k;
    mpz_init_set_str(k, cs.k.c_str(), 10);
    mpz_ui_pow_ui(v, cs.b, cs.n);
    mpz_mul(v, v, k);
    if (cs.c >= 0)
        mpz_add_ui(v, v, (unsigned long)cs.c);
    else
        mpz_sub_ui(v, v, (unsigned long)(-cs.c));
    mpz_clear(k);
}

// The number N whose N-1 is the exponent, and the modulus of the set-up.
inline void fermatNumbers(const FermatCase &cs, mpz_t Nz, mpz_t Mz)
{
    fermatForm(cs, Mz);
    if (cs.D) {
        mpz_ui_pow_ui(Nz, cs.b, (unsigned long)cs.D);
        mpz_add_ui(Nz, Nz, 1);
    } else if (!cs.factor.empty()) {
        mpz_set(Nz, Mz);
        std::string f = cs.factor;
        size_t pos = 0;
        while (pos <= f.size()) {
            size_t q = f.find_first_of("/.", pos);
            std::string piece = f.substr(pos, q == std::string::npos ? std::string::npos : q - pos);
            mpz_t d;
            mpz_init_set_str(d, piece.c_str(), 10);
            mpz_divexact(Nz, Nz, d);
            mpz_clear(d);
            if (q == std::string::npos)
                break;
            pos = q + 1;
        }
    } else {
        mpz_set(Nz, Mz);
    }
}

// Expected outcome from GMP.
inline void fermatOracle(const FermatCase &cs, FermatRun &run)
{
    mpz_t Nz, Mz, e, r, h, v;
    mpz_inits(Nz, Mz, e, r, h, v, NULL);
    fermatNumbers(cs, Nz, Mz);
    if (cs.D) {
        mpz_set_ui(r, 2);
        mpz_sub_ui(e, Nz, 1);
        mpz_powm(r, r, e, Mz);
        run.expect = mpz_cmp_ui(r, 1) == 0;
    } else {
        mpz_set_si(h, cs.a);
        mpz_sub_ui(e, Nz, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_powm(h, h, e, Nz);
        mpz_sub_ui(v, Nz, 1);
        run.expect_halfway = mpz_cmp_ui(h, 1) == 0 || mpz_cmp(h, v) == 0;
        mpz_set_si(r, cs.a);
        mpz_sub_ui(e, Nz, 1);
        mpz_powm(r, r, e, Nz);
        run.expect = cs.strong ? run.expect_halfway : mpz_cmp_ui(r, 1) == 0;
        if (mpz_cmp_ui(r, 1) != 0) {
            mpz_mul_si(v, r, cs.a);
            mpz_mod(v, v, Nz);
            mpz_sub_ui(v, v, (unsigned long)cs.a);
            run.expect64 = fermatLow64(v);
        }
    }
    mpz_clears(Nz, Mz, e, r, h, v, NULL);
}

inline std::string fermatText(const FermatCase &cs)
{
    if (!cs.nvalue.empty())
        return "N" + std::to_string(cs.nvalue.size());
    char text[200];
    snprintf(text, sizeof text, "%s*%lu^%lu%c%ld", cs.k.c_str(), (unsigned long)cs.b, (unsigned long)cs.n,
             cs.c < 0 ? '-' : '+', (long)(cs.c < 0 ? -cs.c : cs.c));
    return text;
}

// Sets the globals of the case and leaves N, M, gk allocated; fermatFinish frees them.
inline void fermatPrepare(const FermatCase &cs, std::string &text)
{
    mpz_t Nz, Mz, kz;
    mpz_inits(Nz, Mz, kz, NULL);
    fermatNumbers(cs, Nz, Mz);
    N = fermatGiant(Nz);
    M = (cs.D || !cs.factor.empty()) ? fermatGiant(Mz) : nullptr;
    if (cs.nvalue.empty())
        mpz_set_str(kz, cs.k.c_str(), 10);
    else
        mpz_set_ui(kz, 1);
    gk = fermatGiant(kz);
    mpz_clears(Nz, Mz, kz, NULL);

    text = fermatText(cs);
    static work_unit wu;
    static char factors[400];
    memset(&wu, 0, sizeof wu);
    snprintf(factors, sizeof factors, "%s", cs.factor.c_str());
    wu.known_factors = cs.factor.empty() ? nullptr : factors;
    w = &wu;
    quotient = cs.factor.empty() ? 0 : 1;
    build_string_rep(text.c_str(), wu.known_factors);
    strong = cs.strong;
    usingDivPhi_m = cs.D;
    format = cs.D ? 28 : (cs.factor.empty() ? 18 : 19);
    snprintf(sgb, sizeof sgb, "%lu", (unsigned long)cs.b);
}

inline void fermatFinish()
{
    quotient = 0;
    strong = 0;
    usingDivPhi_m = 0;
    format = 0;
    string_rep_truncated = 0;
    w = nullptr;
    IniWriteString(INI_FILE, "FFT_Increment", nullptr);
    free(N);
    free(M);
    free(gk);
    N = M = gk = nullptr;
}

// One set-up of the case's modulus; 0 when set up.
inline int fermatSetup(const FermatCase &cs)
{
    fxgpsetmaxmulbyconst((unsigned long)(cs.a < 0 ? -cs.a : cs.a));
    fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
    giant modn = (cs.D || (cs.general && M)) ? M : N;
    if (cs.general || !cs.nvalue.empty())
        return fxgpsetup_general_mod_giant(modn);
    double kd = strtod(cs.k.c_str(), nullptr);
    return fxgpsetup(kd, (unsigned long)cs.b, (unsigned long)cs.n, (long)cs.c, modn);
}

// Runs the case to its end (or maxcalls calls of the loop).  between(run) is
// called after every stop with the FFT library still set up.
inline FermatRun runFermat(const FermatCase &cs, std::function<void(FermatRun &)> between = nullptr,
                           int maxcalls = 50)
{
    FermatRun run;
    fermatOracle(cs, run);
    fermatPrepare(cs, run.text);
    char name[16];
    tempFileName(name, sizeof name, 'z', N);
    run.chkname = name;
    memset(res64, 0, sizeof res64);
    while (run.calls < maxcalls) {
        if (fermatSetup(cs) != 0) {
            run.rc = -3;
            break;
        }
        if (run.calls == 0) {
            run.fftlen = FFTLEN;
            run.zp_mode = zp;
            run.generic_mode = generic;
        }
        run.fftlen_last = FFTLEN;
        run.calls++;
        int res = -1;
        run.rc = commonPRP(cs.a, &res, run.text.c_str());
        run.res = res;
        if (run.rc == 0) {
            run.stops++;
            if (between)
                between(run);
        }
        fxgpdone();
        if (run.rc == 1)
            break;
        if (run.rc == -1) {
            run.restarts++;
            continue;
        }
        if (aborted)
            break;
    }
    run.res64 = res64;
    fermatFinish();
    return run;
}

#endif
