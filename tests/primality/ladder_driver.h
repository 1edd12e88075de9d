// Test support of the Lucas/Frobenius loop and the chain proofs: the numbers
// (special form k*2^n+c or general set-up), a driver that sets the FFT
// library up the way the PRP wrappers do and repeats the set-up while the
// loop asks for a restart, a round-off hook that fakes errors and stop
// requests, and GMP oracles that compute the sequences by 2x2 matrix powers
// (independent of the ladders under test).
#ifndef KBN_LADDER_DRIVER_H
#define KBN_LADDER_DRIVER_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

// ---------------------------------------------------------------- numbers
struct LadderNumber {
    const char *label;
    uint64_t k;      // odd; the number is k*2^n+c
    unsigned n;
    int64_t c;
    int general;     // 1: general set-up of the value instead of the special form
    int wagstaff;    // 1: the value is (4^n-1)/3 (general set-up only)
};

inline void ladderValue(const LadderNumber &t, mpz_t v)
{
    if (t.wagstaff) {
        mpz_ui_pow_ui(v, 4, t.n);
        mpz_sub_ui(v, v, 1);
        mpz_divexact_ui(v, v, 3);
        return;
    }
    mpz_set_ui(v, t.k);
    mpz_mul_2exp(v, v, t.n);
    if (t.c >= 0)
        mpz_add_ui(v, v, (unsigned long)t.c);
    else
        mpz_sub_ui(v, v, (unsigned long)(-t.c));
}

inline std::string ladderText(const LadderNumber &t)
{
    char buf[96];
    if (t.wagstaff)
        snprintf(buf, sizeof buf, "(4^%u-1)/3", t.n);
    else
        snprintf(buf, sizeof buf, "%lu*2^%u%+ld", (unsigned long)t.k, t.n, (long)t.c);
    return buf;
}

inline giant ladderGiant(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

inline std::string ladderHex64(const mpz_t v)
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

inline int ladderDigits(const mpz_t v)
{
    char *s = mpz_get_str(nullptr, 10, v);
    int d = (int)strlen(s);
    free(s);
    return d;
}

// ---------------------------------------------------------------- oracles
// M^e mod N for M = [[a, -1], [1, 0]]: the Lucas sequences of (a, 1) are
// V_e = trace(M^e) and U_e = M^e[1][0].
struct Mat2 {
    mpz_t m[2][2];
    Mat2() { for (auto &r : m) for (auto &x : r) mpz_init(x); }
    ~Mat2() { for (auto &r : m) for (auto &x : r) mpz_clear(x); }
};

inline void mat2Mul(Mat2 &r, const Mat2 &a, const Mat2 &b, const mpz_t N)
{
    Mat2 t;
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++) {
            mpz_mul(t.m[i][j], a.m[i][0], b.m[0][j]);
            mpz_addmul(t.m[i][j], a.m[i][1], b.m[1][j]);
            mpz_mod(t.m[i][j], t.m[i][j], N);
        }
    for (int i = 0; i < 2; i++)
        for (int j = 0; j < 2; j++)
            mpz_set(r.m[i][j], t.m[i][j]);
}

inline void mat2Pow(Mat2 &r, const mpz_t a, const mpz_t e, const mpz_t N)
{
    Mat2 base;
    mpz_mod(base.m[0][0], a, N);
    mpz_sub_ui(base.m[0][1], N, 1);
    mpz_set_ui(base.m[1][0], 1);
    mpz_set_ui(base.m[1][1], 0);
    mpz_set_ui(r.m[0][0], 1);
    mpz_set_ui(r.m[0][1], 0);
    mpz_set_ui(r.m[1][0], 0);
    mpz_set_ui(r.m[1][1], 1);
    for (long i = (long)mpz_sizeinbase(e, 2) - 1; i >= 0; i--) {
        mat2Mul(r, r, r, N);
        if (mpz_tstbit(e, (mp_bitcnt_t)i))
            mat2Mul(r, r, base, N);
    }
}

// V_e of the sequence (a, 1) modulo N.
inline void lucasV(mpz_t out, const mpz_t a, const mpz_t e, const mpz_t N)
{
    Mat2 r;
    mat2Pow(r, a, e, N);
    mpz_add(out, r.m[0][0], r.m[1][1]);
    mpz_mod(out, out, N);
}

// U_e of the sequence (a, 1) modulo N.
inline void lucasU(mpz_t out, const mpz_t a, const mpz_t e, const mpz_t N)
{
    Mat2 r;
    mat2Pow(r, a, e, N);
    mpz_mod(out, r.m[1][0], N);
}

// A = P^2/Q - 2 mod N (Q invertible).
inline void frobeniusA(mpz_t A, int64_t P, int64_t Q, const mpz_t N)
{
    mpz_t q;
    mpz_init_set_si(q, (long)Q);
    mpz_mod(q, q, N);
    mpz_invert(A, q, N);
    mpz_mul_si(A, A, (long)P);
    mpz_mul_si(A, A, (long)P);
    mpz_sub_ui(A, A, 2);
    mpz_mod(A, A, N);
    mpz_clear(q);
}

struct FrobeniusExpect {
    bool lucas_ok = false;
    std::string lucas64;   // RES64 of A*V_m - 2*V_(m+1) mod N
    bool frob_ok = false;
    std::string frob64;    // RES64 of V_m*Q^((N-1)/2) - 2 mod N
};

inline FrobeniusExpect frobeniusOracle(const mpz_t N, int64_t P, int64_t Q)
{
    FrobeniusExpect x;
    mpz_t A, m, m1, vm, vm1, t, q, e;
    mpz_inits(A, m, m1, vm, vm1, t, q, e, NULL);
    frobeniusA(A, P, Q, N);
    mpz_add_ui(m, N, 1);
    mpz_fdiv_q_2exp(m, m, 1);
    mpz_add_ui(m1, m, 1);
    lucasV(vm, A, m, N);
    lucasV(vm1, A, m1, N);
    mpz_mul(t, A, vm);
    mpz_submul_ui(t, vm1, 2);
    mpz_mod(t, t, N);
    x.lucas_ok = mpz_sgn(t) == 0;
    x.lucas64 = ladderHex64(t);
    mpz_set_si(q, (long)Q);
    mpz_mod(q, q, N);
    mpz_sub_ui(e, N, 1);
    mpz_fdiv_q_2exp(e, e, 1);
    mpz_powm(q, q, e, N);
    mpz_mul(t, vm, q);
    mpz_sub_ui(t, t, 2);
    mpz_mod(t, t, N);
    x.frob_ok = mpz_sgn(t) == 0;
    x.frob64 = ladderHex64(t);
    mpz_clears(A, m, m1, vm, vm1, t, q, e, NULL);
    return x;
}

// BPSW parameters: D the first of 5, -7, 9, -11, ... with (D/N) = -1, P = 1,
// Q = (1-D)/4.
inline void bpswParameters(const mpz_t N, int64_t *P, int64_t *Q, int64_t *D)
{
    for (int64_t d = 5;; d = d > 0 ? -(d + 2) : -d + 2) {
        mpz_t dz;
        mpz_init_set_si(dz, (long)d);
        int j = mpz_jacobi(dz, N);
        mpz_clear(dz);
        if (j == -1) {
            *P = 1;
            *Q = (1 - d) / 4;
            *D = d;
            return;
        }
    }
}

// ---------------------------------------------------------------- hook
struct LadderFault {
    uint64_t at;
    int check;       // -1: any check number
    double value;
    int left;        // times it still fires
    int careful;     // -1 any, 0 only plain operations, 1 only careful ones
};

struct LadderHook {
    uint64_t stop_at = 0;
    int stop_check = -1;    // -1: any check number
    std::vector<LadderFault> faults;
    struct Op {
        uint64_t j;
        int check, careful;
    };
    std::vector<Op> ops;  // every checked operation while record is set
    int record = 0;
};

inline LadderHook &ladderHook()
{
    static LadderHook h;
    return h;
}

inline double ladderHookFn(uint64_t j, int c, double err)
{
    LadderHook &h = ladderHook();
    if (h.record)
        h.ops.push_back({j, c, care});
    if (h.stop_at && j == h.stop_at && (h.stop_check < 0 || h.stop_check == c)) {
        THREAD_STOP = 1;
        h.stop_at = 0;
    }
    for (LadderFault &f : h.faults)
        if (f.at == j && (f.check < 0 || f.check == c) && f.left > 0 &&
            (f.careful < 0 || f.careful == care)) {
            f.left--;
            return f.value;
        }
    return err;
}

// ---------------------------------------------------------------- driver
struct LadderRun {
    int rc = -2;
    int res = -1;
    int calls = 0;
    int restarts = 0;
    int fftlen = 0, zp_mode = 0, generic_mode = 0;
    std::string res64;
};

// Sets N (and gk) for t, sets up the FFT library with the multiplier bound
// maxmul and calls loop(text, &res) until it returns something else than -1.
inline LadderRun ladderDrive(const LadderNumber &t, unsigned long maxmul,
                             const std::function<int(const char *, int *)> &loop, int maxcalls = 12)
{
    LadderRun run;
    mpz_t v, kz;
    mpz_inits(v, kz, NULL);
    ladderValue(t, v);
    mpz_set_ui(kz, t.k ? t.k : 1);
    N = ladderGiant(v);
    gk = ladderGiant(kz);
    std::string text = ladderText(t);
    snprintf(res64, sizeof res64, "%s", "");
    while (run.calls < maxcalls) {
        fxgpsetmaxmulbyconst(maxmul);
        fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
        int su = t.general ? fxgpsetup_general_mod_giant(N) : fxgpsetup((double)t.k, 2, t.n, (long)t.c, N);
        if (su != 0) {
            ADD_FAILURE() << "set-up refused for " << text;
            run.rc = -3;
            break;
        }
        run.fftlen = FFTLEN;
        run.zp_mode = zp;
        run.generic_mode = generic;
        run.calls++;
        int res = -1;
        run.rc = loop(text.c_str(), &res);
        run.res = res;
        fxgpdone();
        if (run.rc != -1)
            break;
        run.restarts++;
    }
    run.res64 = res64;
    free(N);
    free(gk);
    N = gk = nullptr;
    mpz_clears(v, kz, NULL);
    return run;
}

// Checkpoint name of the number with the letter c, as the rule computes it.
inline std::string ladderCheckpointName(const LadderNumber &t, char c)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(t, v);
    unsigned long r = mpz_fdiv_ui(v, 19999981UL) % 10000000UL;
    mpz_clear(v);
    char buf[16];
    snprintf(buf, sizeof buf, "%c%07lu", c, r);
    return buf;
}

// Writes the counter j into the classic checkpoint name and seals it again
// with a matching check word, as a crafted file would be; false when the
// file is not there.
inline bool ladderResealCounter(const std::string &name, uint64_t j)
{
    FILE *f = fopen(name.c_str(), "rb");
    if (!f) return false;
    std::string b;
    char buf[4096];
    size_t k;
    while ((k = fread(buf, 1, sizeof buf, f)) > 0) b.append(buf, k);
    fclose(f);
    if (b.size() < 200) return false;
    memcpy(&b[20], &j, 8);  // after the magic, the version and the FFT length
    memset(&b[b.size() - 168], 0, 8);  // the check word counts as 0 in the CRC
    uint64_t check = checkpointCheckWord(safeCrc32(0, b.data(), b.size()));
    memcpy(&b[b.size() - 168], &check, 8);
    f = fopen(name.c_str(), "wb");
    if (!f) return false;
    bool ok = fwrite(b.data(), 1, b.size(), f) == b.size();
    return fclose(f) == 0 && ok;
}

// Fixture: fresh folder, quiet output, the hook installed, settings reset.
class LadderTest : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        ladderHook() = LadderHook();
        lf_roundoff_hook = ladderHookFn;
        THREAD_STOP = 0;
        bpsw = 0;
        quotient = 0;
        string_rep[0] = 0;
        showdigits = 0;
        setuponly = 0;
        interimResidues = 0;
        interimFiles = 0;
        abonroundoff = 0;
        aborted = 0;
        cufftonly = 0;
        ERRCHK = 0;
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        PRECISION = 2;
        maxroundoff = 0.4;
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        THREAD_STOP = 0;
        bpsw = 0;
        quotient = 0;
        showdigits = 0;
        setuponly = 0;
        interimResidues = 0;
        cufftonly = 0;
        verbose = 0;
        lf_clear_recovery();
        ClassicTmpDir::TearDown();
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    static bool has(const std::string &hay, const std::string &needle)
    {
        return hay.find(needle) != std::string::npos;
    }
    static int count(const std::string &hay, const std::string &needle)
    {
        int n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
};

#endif
