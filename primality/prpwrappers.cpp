// Set-up wrappers of the Fermat test: base choice, small-factor check, the
// FFT set-up (special form or general modulus), the loop (Gerbicz-checked
// for base 2, the classic one otherwise) and a new set-up per restart.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "primality/fermatprp.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpform.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// X = gk*2^n + c with the work unit's n and c: the Gerbicz loop builds its
// exponent from that form.
int is_base2_form(giant X, const work_unit *wu)
{
    if (!X || !gk || wu->b != 2)
        return 0;
    mpz_t v, x;
    mpz_inits(v, x, NULL);
    gtompz(gk, v);
    mpz_mul_2exp(v, v, (mp_bitcnt_t)wu->n);
    if (wu->c >= 0)
        mpz_add_ui(v, v, (unsigned long)wu->c);
    else
        mpz_sub_ui(v, v, (unsigned long)(-wu->c));
    gtompz(X, x);
    int same = mpz_cmp(v, x) == 0;
    mpz_clears(v, x, NULL);
    return same;
}

// A refused set-up: the small-number path decides the number.
int decide_small(const char *text, int *res)
{
    prp_small_decided = 1;
    if (quotient) {
        // string_rep already names the factors.
        char *t = prp_fmt("%s", string_rep);
        int tr = string_rep_truncated;
        setupok(N, t, res, nullptr);
        string_rep_truncated = tr;
        free(t);
    } else {
        setupok(N, text, res, nullptr);
    }
    return 1;
}

// A DivPhi step whose modulus is too small for the FFT: 2^(N-1) mod M here.
int divphi_small(const char *text, int *res)
{
    prp_small_decided = 1;
    mpz_t e, m, r;
    mpz_inits(e, m, r, NULL);
    gtompz(N, e);
    mpz_sub_ui(e, e, 1);
    gtompz(M, m);
    mpz_set_ui(r, 2);
    mpz_powm(r, r, e, m);
    *res = mpz_cmp_ui(r, 1) == 0;
    mpz_clears(e, m, r, NULL);
    char *v = *res ? prp_fmt("%s Divides %lu^%s^%d-1\n", text, 2UL, sgb, usingDivPhi_m)
                   : prp_fmt("%s does not divide %lu^%s^%d-1\n", text, 2UL, sgb, usingDivPhi_m);
    clearline(100);
    if (*res)
        OutputStr("\033[7m");
    OutputBoth(v);
    if (*res)
        OutputStr("\033[0m");
    free(v);
    return 1;
}

int fermat_wrapper(int fast, double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    *res = 0;
    prp_small_decided = 0;
    if (!N || N->sign <= 0) {
        OutputBoth("Probable prime test called without a number to test.\n");
        return 1;
    }
    work_unit *wu = prp_unit();
    int divphi = usingDivPhi_m != 0;
    long a = divphi ? 2 : IniGetInt(INI_FILE, "FBase", bpsw ? 2 : 3);
    if (a < 2 || a > INT_MAX) {
        char *m = prp_fmt("%s : base %ld cannot be used for a probable prime test.\n",
                          quotient ? string_rep : text, a);
        OutputBoth(m);
        free(m);
        return 1;
    }
    if (divphi && !M) {
        OutputBoth("Probable prime test called without a number to test.\n");
        return 1;
    }
    if (!divphi)
        a = prp_fermat_base(a, N, fast ? k : wu->k, fast ? b : wu->b, fast ? c : wu->c,
                            quotient ? string_rep : text);

    if (format != 28 && !divphi) {
        mpz_t z;
        mpz_init(z);
        gtompz(N, z);
        unsigned long g = mpz_gcd_ui(nullptr, z, (unsigned long)a);
        // N = g itself (a prime not above a) is left to the test.
        int isg = mpz_cmp_ui(z, g) == 0;
        mpz_clear(z);
        if (g != 1 && !isg) {
            char *m = prp_fmt("%s has a small factor : %d\n", text, (int)g);
            OutputStr(m);
            free(m);
            return 1;
        }
    }

    wu->prp_base = (uint32_t)a;
    wu->residue_type = quotient ? 5 : (strong ? 2 : 1);
    if (!quotient)
        wu->known_factors = nullptr;
    if (fast) {
        wu->k = k;
        wu->b = b;
        wu->n = n;
        wu->c = c;
    }
    // A cofactor is computed on the full number, as is the DivPhi divisor.
    giant modn = ((divphi || quotient) && M) ? M : N;
    int base2 = !divphi && (fast ? b == 2 : wu->b == 2) && is_base2_form(modn, wu);
    int preset = generic;

    int r;
    do {
        generic = preset;
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        fxgpsetmaxmulbyconst((unsigned long)a);
        int su = fast ? fxgpsetup(k, (unsigned long)b, (unsigned long)n, (long)c, modn)
                      : fxgpsetup_general_mod_giant(modn);
        if (su != 0) {
            fxgpdone();
            generic = preset;
            return divphi ? divphi_small(text, res) : decide_small(text, res);
        }
        if (base2)
            r = GerbiczTest((uint64_t)a, res, text, wu);
        else
            r = commonPRP(a, res, text);
        fxgpdone();
        if (recovering)
            cufftonly = 1;
    } while (r == -1);
    generic = preset;
    return r;
}

}  // namespace

int fastIsPRP(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    return fermat_wrapper(1, k, b, n, c, text, res);
}

int slowIsPRP(const char *text, int *res)
{
    return fermat_wrapper(0, 0.0, 0, 0, 0, text, res);
}
