// Cunningham-chain entries (IsCCP, gIsCCP) and their set-up wrappers.
#include "primality/ccpentries.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "primality/chainproof.h"
#include "primality/fermatprp.h"  // sgb
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpform.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// The parameter is chosen once, then set-up and proof repeat for as long as commonCC1P or
// commonCC2P returns -1. The number under test is the global N, so a caller sets it first. Every
// early return gives 1 and leaves *res at 0 unless setupok changes it.
int chain_wrapper(int second, int fast, double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    *res = 0;
    if (!N || N->sign <= 0) {
        OutputBoth("Probable prime test called without a number to test.\n");
        return 1;
    }
    uint64_t par;
    unsigned long maxmul;
    if (!second) {
        long a = IniGetInt(INI_FILE, "FBase", 3);
        // a^2 - 1 must be a usable word: bases 0 and 1 prove nothing.
        if (a < 2 || a > INT_MAX) {
            char *m = prp_fmt("%s : base %ld cannot be used for a Pocklington test.\n", text, a);
            OutputBoth(m);
            free(m);
            return 1;
        }
        // The base may come back changed, so par and maxmul are taken from the result and not from
        // the FBase setting.
        a = prp_fermat_base(a, N, k, b, c, text);
        par = (uint64_t)a;
        maxmul = (unsigned long)a;
    } else {
        long pb = IniGetInt(INI_FILE, "PBase", 3);
        int p = genLucasBaseP(N, pb < 0 ? 3 : (uint64_t)pb);
        // -1 has to be tested ahead of the general negative case, where the factor is carried
        // negated: p = -7 is reported as factor 7.
        if (p == -1) {
            char *m = prp_fmt("Cannot compute P to test %s...\nThis is surprising, please, let me know that!!\n", text);
            OutputBoth(m);
            free(m);
            return 1;
        }
        if (p < 0) {
            char *m = prp_fmt("%s has a small factor : %d !!\n", text, -p);
            OutputBoth(m);
            free(m);
            return 1;
        }
        // commonCC2P multiplies by 2 and by P in turn, so P = 1 still needs a limit of 2.
        par = (uint64_t)p;
        // The final check also multiplies by 2.
        maxmul = p < 2 ? 2 : (unsigned long)p;
    }
    // generic is a global that is put back before each round and on both ways out, so one attempt
    // does not influence the next number.
    int preset = generic;
    int r;
    do {
        generic = preset;
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        fxgpsetmaxmulbyconst(maxmul);
        // Only the fast set-up uses the form k*b^n+c; the general one works from N alone.
        int su = fast ? fxgpsetup(k, (unsigned long)b, (unsigned long)n, (long)c, N) : fxgpsetup_general_mod_giant(N);
        if (su != 0) {
            fxgpdone();
            generic = preset;
            setupok(N, text, res, nullptr);
            return 1;
        }
        r = second ? commonCC2P(par, res, text) : commonCC1P(par, res, text);
        fxgpdone();
    } while (r == -1);
    generic = preset;
    return r;
}

// Builds N exactly with GMP, publishes it and k in the globals the proofs read, and picks the fast
// or slow wrapper. A null B means the base is the word b. A refusal returns 1 with *res = 0 and
// leaves N and gk untouched.
int chain_entry(uint64_t format, const char *sgk, const char *btext, giant B, uint64_t b, uint64_t n, int32_t c,
                uint64_t shift, int *res)
{
    *res = 0;
    mpz_t kz, bz, Nz;
    mpz_inits(kz, bz, Nz, NULL);
    if (B)
        gtompz(B, bz);
    else
        mpz_set_ui(bz, b);
    prp_ktext_value(sgk, kz);
    // The shift is folded into k: 3 with shift 4 becomes 48, in the shown text as well as in N.
    mpz_mul_2exp(kz, kz, (mp_bitcnt_t)shift);
    char *ktext = prp_mpztext(kz);
    char sign = c < 0 ? '-' : '+';
    // Widened before negation, since the negative of the lowest int32_t does not fit in 32 bits.
    long ac = c < 0 ? -(long)c : (long)c;
    char *display;
    if (B) {
        if (strcmp(ktext, "1") == 0)
            display = prp_fmt("%s^%lu%c%ld", btext, (unsigned long)n, sign, ac);
        else
            display = prp_fmt("%s*%s^%lu%c%ld", ktext, btext, (unsigned long)n, sign, ac);
    } else {
        // The text shows n_orig while N is computed from n, so the two exponents need not agree.
        if ((mask & 0x8000) || strcmp(ktext, "1") == 0)
            display = prp_fmt("%lu^%lu%c%ld", (unsigned long)b, (unsigned long)n_orig, sign, ac);
        else
            display = prp_fmt("%s*%lu^%lu%c%ld", ktext, (unsigned long)b, (unsigned long)n_orig, sign, ac);
    }
    int r = 1;
    if (format != 9 && format != 10) {
        prp_refuse(display, "not a Cunningham-chain form");
    } else if (!prp_form_value(format, kz, bz, n, c, Nz)) {
        prp_refuse(display, "too large for this program");
    } else if (mpz_sgn(Nz) <= 0) {
        prp_refuse(display, "not a positive number");
    } else {
        gk = prp_giant(kz);
        N = prp_giant(Nz);
        klen = bitlen(gk);
        nbdg = gnbdg(N, 10);
        string_rep_truncated = 0;
        build_string_rep(display, nullptr);
        // A word base above 32 bits gives bw = 0, which forces k to 0 below and thereby the slow
        // wrapper.
        uint64_t bw = B ? wordBase(B) : (b <= 0xFFFFFFFFULL ? b : 0);
        double k = prp_kvalue(gk);
        if (bw == 0 || (B && generic))
            k = 0.0;
        // Under 400 digits no chain proof is run; r keeps its 1 and setupok receives res.
        if (nbdg < 400)
            setupok(N, display, res, nullptr);
        else if (k >= 1.0)
            r = format == 9 ? fastIsCC1P(k, bw, n, c, display, res) : fastIsCC2P(k, bw, n, c, display, res);
        else
            r = format == 9 ? slowIsCC1P(display, res) : slowIsCC2P(display, res);
        // N and gk belong to this call. Nulling them lets the check at the top of chain_wrapper
        // catch a later call without a number.
        free(N);
        free(gk);
        N = nullptr;
        gk = nullptr;
    }
    free(display);
    free(ktext);
    mpz_clears(kz, bz, Nz, NULL);
    return r;
}

}  // namespace

int IsCCP(uint64_t format, const char *sgk, uint64_t b, uint64_t n, int32_t c, uint64_t shift, int *res)
{
    return chain_entry(format, sgk, nullptr, nullptr, b, n, c, shift, res);
}

int gIsCCP(uint64_t format, const char *sgk, const char *sgbtext, giant B, uint64_t n, int32_t c, uint64_t shift,
           int *res)
{
    // A null B must stop here, because chain_entry would take it for a word base, with b = 0.
    if (!B || B->sign <= 0) {
        prp_refuse(sgbtext ? sgbtext : "?", "the base is not a positive number");
        *res = 0;
        return 1;
    }
    return chain_entry(format, sgk, sgbtext ? sgbtext : "", B, 0, n, c, shift, res);
}

int fastIsCC1P(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    return chain_wrapper(0, 1, k, b, n, c, text, res);
}

int slowIsCC1P(const char *text, int *res)
{
    // The zeros fill k, b, n and c, which the general set-up does not take.
    return chain_wrapper(0, 0, 0.0, 0, 0, 0, text, res);
}

int fastIsCC2P(double k, uint64_t b, uint64_t n, int64_t c, const char *text, int *res)
{
    return chain_wrapper(1, 1, k, b, n, c, text, res);
}

int slowIsCC2P(const char *text, int *res)
{
    return chain_wrapper(1, 0, 0.0, 0, 0, 0, text, res);
}
