// Wieferich test in the classic loop frame.
#include "primality/wieferich.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "primality/fermatprp.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "primality/ladderops.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// Needed because an aborted run can return 1 just like a finished one. slowIsWieferich reads this
// flag to withhold the verdict, so each decision path has to clear it first.
int expdiv_aborted = 0;  // the last isexpdiv gave the candidate up

// Context handed to the loop frame's callbacks. x is owned here until wf_release frees it, which
// happens either inside the frame or at the end of isexpdiv.
struct WfState {
    double *x;
};

// This test carries one FFT number, so the second slot is null, matching the readFromFile call in
// isexpdiv.
int wf_write(void *ctx, char *name, uint64_t j)
{
    return writeToFile(name, (unsigned long)j, ((WfState *)ctx)->x, nullptr);
}

// The numbers only: slowIsWieferich releases the FFT state.
void wf_release(void *ctx)
{
    WfState *w = (WfState *)ctx;
    free(w->x);
    w->x = nullptr;
}

// RES64 of a*x - a modulo m (0 for a Wieferich base), as for the Fermat
// residues: the base times the power, minus the base.
void wieferich_res64(const mpz_t x, long a, const mpz_t m, char *buf)
{
    mpz_t t;
    mpz_init(t);
    mpz_mul_si(t, x, a);
    if (mpz_sgn(m) > 0)
        mpz_mod(t, t, m);
    // Subtracting a after the reduction can go below zero, and the magnitude is what gets
    // formatted. With a = 2, m = 25 and x = 16: 32 mod 25 = 7, and 7 - 2 = 5.
    if (a >= 0)
        mpz_sub_ui(t, t, (unsigned long)a);
    else
        mpz_add_ui(t, t, (unsigned long)-a);
    mpz_abs(t, t);
    giant g = newgiant((int)(mpz_sizeinbase(t, 2) / 16 + 4));
    mpztog(t, g);
    formatresidue(g, buf);
    free(g);
    mpz_clear(t);
}

// Decision without the FFT for N^2 too small for the set-up.
int small_wieferich(long a, giant n, int *res)
{
    mpz_t nz, m, b, e, x;
    mpz_inits(nz, m, b, e, x, NULL);
    gtompz(n, nz);
    mpz_mul(m, nz, nz);
    mpz_set_si(b, a);
    mpz_sub_ui(e, nz, 1);
    // mpz_mod gives a non-negative result, so a negative base becomes m - |a| before the power is
    // taken.
    mpz_mod(b, b, m);
    mpz_powm(x, b, e, m);
    *res = mpz_cmp_ui(x, 1) == 0;
    if (!*res)
        wieferich_res64(x, a, m, res64);
    else
        snprintf(res64, sizeof res64, "0000000000000000");
    mpz_clears(nz, m, b, e, x, NULL);
    return 1;
}

}  // namespace

int isexpdiv(long a, giant N, giant M, int *res)
{
    (void)M;
    expdiv_aborted = 0;
    iaddg(-1, N);
    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    *res = 1;

    WfState st;
    st.x = fxgpalloc();
    nbkbn_mallocs++;

    char base[48], ifmt[96], afix[96];
    snprintf(base, sizeof base, "%ld^(N-1)-1", a);
    snprintf(ifmt, sizeof ifmt, "%%.0s%ld^(N-1) interim residue %%s at bit %%ld\n", a);
    snprintf(afix, sizeof afix, "Fatal Error, divisibility test of %ld^(N-1)-1 aborted\n", a);

    loopframe f;
    lf_init(&f);
    f.text = base;
    f.interim_fmt = ifmt;
    f.abort_fmt = afix;
    f.abort_fixed = 1;
    lf_exponent_loop(&f, Nlen);
    tempFileName(f.chkname, sizeof f.chkname, 'z', N);
    f.write = wf_write;
    f.release = wf_release;
    f.ctx = &st;
    f.x = st.x;
    f.res = res;

    unsigned long j = 1;
    // A counter outside the loop is no state of it: start again.
    if (!(fileExists(f.chkname) && readFromFile(f.chkname, &j, st.x, nullptr) && j >= 1 && j <= Nlen)) {
        fxgpclear_timers();
        j = 1;
        itofxgp((int)a, st.x);
    }
    fxgpstart_timer(0);
    fxgpstart_timer(1);
    fxgpsetmulbyconst(a);
    fxgpsetaddin(0);
    lf_start(&f);

    int rc = LF_CONTINUE;
    while (j < Nlen) {
        lf_iteration_begin(&f, j);
        MULBYCONST = bitval(N, (int)(Nlen - 1 - j));
        if (lf_square(&f, j, 6, st.x)) {
            rc = lf_roundoff_error(&f, j, 6);
            break;
        }
        uint64_t jj = j;
        rc = lf_iteration_end(&f, &jj);
        j = (unsigned long)jj;
        if (rc != LF_CONTINUE)
            break;
    }
    MULBYCONST = 0;
    if (rc != LF_CONTINUE) {
        // Stop, abort or restart: the frame has released x and set *res = 0.
        if (rc != -1 && !f.stop)
            expdiv_aborted = 1;
        nbkbn_frees++;
        iaddg(1, N);
        return rc;
    }

    giant g = newgiant(8 * FFTLEN + 16);
    nbkbn_mallocs++;
    fxgptogiant(st.x, g);
    if (!isone(g)) {
        *res = 0;
        mpz_t xz, mz;
        mpz_inits(xz, mz, NULL);
        gtompz(g, xz);
        gtompz(gmodulus, mz);
        wieferich_res64(xz, a, mz, res64);
        mpz_clears(xz, mz, NULL);
    } else {
        snprintf(res64, sizeof res64, "0000000000000000");
    }
    free(g);
    nbkbn_frees++;
    wf_release(&st);
    nbkbn_frees++;
    iaddg(1, N);
    unlink(f.chkname);
    lasterr_point = 0;
    return 1;
}

int slowIsWieferich(char *text, int *res)
{
    long a = IniGetInt(INI_FILE, "FBase", 2);
    *res = 0;
    if (a > -2 && a < 2) {
        // -1, 0 and 1 decide nothing: every power is 0 or 1.
        char msg[128];
        snprintf(msg, sizeof msg, "FBase = %ld cannot be used for the Wieferich test, using base 2.\n", a);
        OutputBoth(msg);
        a = 2;
    }
    if (!N || N->sign <= 0 || isone(N)) {
        char *msg = ladder_fmt("%s : Wieferich test not done, the number must be at least 2.\n", text);
        OutputBoth(msg);
        free(msg);
        return 1;
    }
    M = newgiant(2 * N->sign + 4);
    gtog(N, M);
    squareg(M);
    int r;
    // The squarings fold the base in as the multiplier, which the generic
    // reduction carries exactly only up to its limit: larger bases are
    // decided with GMP.
    unsigned long absa = (unsigned long)(a < 0 ? -a : a);
    for (;;) {
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        fxgpsetmaxmulbyconst(absa);
        if (absa > GENERIC_MULTIPLIER_LIMIT || fxgpsetup_general_mod_giant(M) != 0) {
            expdiv_aborted = 0;
            nbdg = gnbdg(N, 10);
            r = small_wieferich(a, N, res);
            break;
        }
        r = isexpdiv(a, N, M, res);
        fxgpdone();
        if (r != -1)
            break;
    }
    if (r != 0 && !expdiv_aborted) {  // an aborted test has no verdict
        char *msg = *res ? ladder_fmt("%s is a Base %ld Wieferich prime!! (%d decimal digits)\n", text, a, nbdg)
                         : ladder_fmt("%s is not a Base %ld Wieferich prime. RES64: %s\n", text, a, res64);
        OutputBoth(msg);
        free(msg);
    }
    free(M);
    M = nullptr;
    return r;
}

void TestWieferich(void)
{
    N = newgiant(4);
    // Trial division by 2, 3, 5, 7 and so on selects the primes. With base 2, the expected hits in
    // this range are 1093 and 3511.
    for (int p = 3; p < 10001; p += 2) {
        int prime = 1;
        for (int d = 2; d * d <= p; d += (d == 2 ? 1 : 2))
            if (p % d == 0) {
                prime = 0;
                break;
            }
        if (!prime)
            continue;
        itog(p, N);
        char text[16];
        snprintf(text, sizeof text, "%d", p);
        int res = 0;
        slowIsWieferich(text, &res);
    }
    free(N);
    N = nullptr;
}
