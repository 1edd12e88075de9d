// Tests of the Lucas-Lehmer-Riesel entry on the real FFT set-up: known primes
// and nearby composites of every form it serves (GMP decides them), the
// residues of composites against a GMP computation of the same sequence
// (U0 = V_k(P) from powers in Z[a]/(a^2 - P a + 1), then U^2 - 2), stops and
// resumes in both phases, round-off restarts, aborts, refusals and messages.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "checkpoint.h"
#include "classic_tmpdir.h"
#include "fxgparith.h"
#include "fxgpnum.h"
#include "giants.h"
#include "inifile.h"
#include "llr.h"
#include "loopframe.h"
#include "output.h"
#include "prpentries.h"
#include "prpresult.h"
#include "settings.h"
#include "smallpath.h"
#include "testglobals.h"
#include "v1choice.h"

namespace {

// ---------------------------------------------------------------- oracle
// The number k*2^e - 1 after the factors 2 of k moved into e.
struct Number {
    mpz_t k, N;
    unsigned long e;
    Number(const char *ktext, unsigned long ee) : e(ee)
    {
        mpz_init_set_str(k, ktext, 10);
        mpz_init(N);
        normalise();
    }
    Number(const mpz_t kk, unsigned long ee) : e(ee)
    {
        mpz_init_set(k, kk);
        mpz_init(N);
        normalise();
    }
    void normalise()
    {
        while (mpz_even_p(k)) {
            mpz_fdiv_q_2exp(k, k, 1);
            e++;
        }
        mpz_mul_2exp(N, k, e);
        mpz_sub_ui(N, N, 1);
    }
    ~Number() { mpz_clears(k, N, nullptr); }
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
    bool prime() const { return mpz_probab_prime_p(N, 25) != 0; }
    giant gk() const
    {
        giant g = newgiant((int)(mpz_sizeinbase(k, 2) / 16 + 4));
        mpztog(k, g);
        return g;
    }
    int v1() const
    {
        giant g = gk();
        int p = gen_v1(g, e, 0, 0, 0);
        free(g);
        return p;
    }
};

std::string res64Of(const mpz_t v)
{
    mpz_t t;
    mpz_init(t);
    mpz_fdiv_r_2exp(t, v, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

// (a + b*w)(c + d*w) with w^2 = P*w - 1, mod N; result in (a, b).
void ringMul(mpz_t a, mpz_t b, const mpz_t c, const mpz_t d, long P, const mpz_t N)
{
    mpz_t ac, bd, t;
    mpz_inits(ac, bd, t, nullptr);
    mpz_mul(ac, a, c);
    mpz_mul(bd, b, d);
    mpz_mul(t, a, d);
    mpz_addmul(t, b, c);
    mpz_addmul_ui(t, bd, (unsigned long)P);
    mpz_mod(b, t, N);
    mpz_sub(a, ac, bd);
    mpz_mod(a, a, N);
    mpz_clears(ac, bd, t, nullptr);
}

// U0 = V_k(P) = w^k + w^-k = 2a + bP for w^k = a + b*w.
void lucasV(mpz_t v, const mpz_t k, long P, const mpz_t N)
{
    mpz_t a, b, c, d;
    mpz_init_set_ui(a, 1);
    mpz_init_set_ui(b, 0);
    mpz_init_set_ui(c, 0);
    mpz_init_set_ui(d, 1);
    for (long i = (long)mpz_sizeinbase(k, 2) - 1; i >= 0; i--) {
        mpz_t a2, b2;
        mpz_init_set(a2, a);
        mpz_init_set(b2, b);
        ringMul(a, b, a2, b2, P, N);
        mpz_clears(a2, b2, nullptr);
        if (mpz_tstbit(k, (mp_bitcnt_t)i))
            ringMul(a, b, c, d, P, N);
    }
    mpz_mul_2exp(v, a, 1);
    mpz_addmul_ui(v, b, (unsigned long)P);
    mpz_mod(v, v, N);
    mpz_clears(a, b, c, d, nullptr);
}

// U_steps of the sequence (U0 = 4 for k = 1).
void llrValue(mpz_t u, const Number &x, long P, unsigned long steps)
{
    if (mpz_cmp_ui(x.k, 1) == 0)
        mpz_set_ui(u, 4);
    else
        lucasV(u, x.k, P, x.N);
    for (unsigned long i = 0; i < steps; i++) {
        mpz_mul(u, u, u);
        mpz_sub_ui(u, u, 2);
        mpz_mod(u, u, x.N);
    }
}

std::string llrRes64(const Number &x, long P, unsigned long steps)
{
    mpz_t u;
    mpz_init(u);
    llrValue(u, x, P, steps);
    std::string r = res64Of(u);
    mpz_clear(u);
    return r;
}

// ---------------------------------------------------------------- hooks
struct Fault {
    uint64_t at;     // iteration (bit step in U0)
    int check;       // check number
    double value;    // round-off reported
    int pass;        // only in this pass (0: every pass)
    int only_plain;  // only when the operation was not careful
};
std::vector<Fault> faults;
struct Op {
    uint64_t j;
    int c, careful;
};
std::vector<Op> ops;
int stop_check = -1;   // THREAD_STOP is raised by this check at stop_at
uint64_t stop_at = 0;
int pass_no = 0;
int last_check = -1;

double hook(uint64_t j, int c, double err)
{
    ops.push_back({j, c, care});
    // A new pass starts with the first operation of the U0 chain or of
    // the main loop after a set-up (check 0, or check 6 from the start).
    if ((c == 0 && j == 1) || last_check == -1)
        pass_no++;
    last_check = c;
    if (stop_at && j == stop_at && (stop_check < 0 || stop_check == c)) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    for (const Fault &f : faults)
        if (f.at == j && f.check == c && (f.pass == 0 || f.pass == pass_no) && !(f.only_plain && care))
            return f.value;
    return err;
}

// ---------------------------------------------------------------- fixture
class Llr : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        faults.clear();
        ops.clear();
        stop_at = 0;
        stop_check = -1;
        pass_no = 0;
        last_check = -1;
        THREAD_STOP = 0;
        abonroundoff = 0;
        aborted = 0;
        ERRCHK = 0;
        cufftonly = 0;
        generic = 0;
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        PRECISION = 2;
        CUMULATIVE_TIMING = 0;
        interimResidues = 0;
        interimFiles = 0;
        maxroundoff = 0.4;
        setuponly = 0;
        showdigits = 0;
        fermat_only = 0;
        general = eps2 = vdebug = 0;
        OLDFFTLEN = 0;
        ndiff = 0;
        nbkbn_mallocs = nbkbn_frees = 0;
        // The proof alone unless a test asks for the Fermat test.
        IniWriteInt(INI_FILE, "Verify", 1);
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        lf_clear_recovery();
        abonroundoff = 0;
        interimResidues = 0;
        interimFiles = 0;
        THREAD_STOP = 0;
        cufftonly = 0;
        setuponly = 0;
        VERBOSE = 0;
        ClassicTmpDir::TearDown();
    }

    struct Run {
        int rc = -2;
        int res = -1;
    };
    // isKBNP on a power-of-two base (b = 2, e2 = n).
    static Run run2(const char *k, unsigned long n, unsigned long shift = 0, unsigned long format = 0)
    {
        return run(format, k, 1, n, 2, n, shift);
    }
    static Run run(unsigned long format, const char *k, unsigned long m, unsigned long e2, unsigned long b,
                   unsigned long n, unsigned long shift)
    {
        Run r;
        n_orig = n;
        std::vector<char> kt(k, k + strlen(k) + 1);
        pass_no = 0;
        last_check = -1;
        r.rc = isKBNP(format, kt.data(), m, e2, b, n, shift, &r.res);
        return r;
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    static size_t count(const std::string &hay, const std::string &needle)
    {
        size_t c = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) c++;
        return c;
    }
    static std::string chk(char letter, const Number &x)
    {
        giant g = newgiant((int)(mpz_sizeinbase(x.N, 2) / 16 + 4));
        mpztog(x.N, g);
        char name[16];
        tempFileName(name, sizeof name, letter, g);
        free(g);
        return name;
    }
    static void expectBalanced()
    {
        EXPECT_EQ(nbkbn_mallocs, nbkbn_frees);
        EXPECT_EQ(gk, nullptr);
        EXPECT_EQ(N, nullptr);
    }
};

// Decimal digits exactly (mpz_sizeinbase may be one too high).
int digits(const mpz_t v)
{
    char *s = mpz_get_str(nullptr, 10, v);
    int d = (int)strlen(s);
    void (*fr)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &fr);
    fr(s, strlen(s) + 1);
    return d;
}

std::string verdictLine(const std::string &display, const Number &x, long P)
{
    if (x.prime())
        return display + " is prime! (" + std::to_string(digits(x.N)) + " decimal digits)  Time : ";
    return display + " is not prime.  KBN Res64: " + llrRes64(x, P, x.e - 2) + "  Time : ";
}

// ---------------------------------------------------------------- forms
TEST_F(Llr, KnownNumbersOfEveryFormAreDecided)
{
    struct Case {
        unsigned long format;
        const char *k;      // argument text
        unsigned long m, e2, b, n, shift, d;
        const char *kval;   // k of the number (before the factors 2 move)
        unsigned long e;    // exponent of the number
        const char *display;
        int prime;
    } cases[] = {
        // k = 3: U0 = V3 from the last bit alone
        {0, "3", 1, 1274, 2, 1274, 0, 0, "3", 1274, "3*2^1274-1", 1},
        {0, "3", 1, 1275, 2, 1275, 0, 0, "3", 1275, "3*2^1275-1", 0},
        // factors 2 of k move into the exponent; the display keeps them
        {0, "6", 1, 1273, 2, 1273, 0, 0, "3", 1274, "6*2^1273-1", 1},
        // shift: the k text becomes k*2^s
        {0, "3", 1, 1272, 2, 1272, 2, 0, "3", 1274, "12*2^1272-1", 1},
        // Mersenne numbers
        {0, "1", 1, 1279, 2, 1279, 0, 0, "1", 1279, "1*2^1279-1", 1},
        {0, "1", 1, 1277, 2, 1277, 0, 0, "1", 1277, "1*2^1277-1", 0},
        // 3 divides k: the standard V1 search
        {0, "15", 1, 1246, 2, 1246, 0, 0, "15", 1246, "15*2^1246-1", 1},
        {0, "15", 1, 1252, 2, 1252, 0, 0, "15", 1252, "15*2^1252-1", 0},
        {0, "45", 1, 1162, 2, 1162, 0, 0, "45", 1162, "45*2^1162-1", 1},
        {0, "17", 1, 1188, 2, 1188, 0, 0, "17", 1188, "17*2^1188-1", 1},
        // k of 33 bits (generic set-up) and of 60 bits
        {0, "4294967299", 1, 1057, 2, 1057, 0, 0, "4294967299", 1057, "4294967299*2^1057-1", 1},
        {0, "4294967299", 1, 1059, 2, 1059, 0, 0, "4294967299", 1059, "4294967299*2^1059-1", 0},
        {0, "576460752303423497", 1, 1030, 2, 1030, 0, 0, "576460752303423497", 1030,
         "576460752303423497*2^1030-1", 1},
        {0, "576460752303423497", 1, 1042, 2, 1042, 0, 0, "576460752303423497", 1042,
         "576460752303423497*2^1042-1", 0},
        // base 4 and base 12 (odd part 3 folded into k)
        {0, "3", 1, 1274, 4, 637, 0, 0, "3", 1274, "3*2^1274-1", 1},
        {0, "8", 3, 592, 12, 296, 0, 0, nullptr, 0, "8*12^296-1", 1},
        {0, "8", 3, 596, 12, 298, 0, 0, nullptr, 0, "8*12^298-1", 0},
        // (2^m+1)^2 - 2 and b^(n+d) - b^n - 1
        {3, "(2^554+1)", 1, 556, 2, 556, 0, 0, nullptr, 0, "(2^554+1)*2^556-1 = (2^555+1)^2 - 2", 1},
        {3, "(2^556+1)", 1, 558, 2, 558, 0, 0, nullptr, 0, "(2^556+1)*2^558-1 = (2^557+1)^2 - 2", 0},
        {23, "1", 1, 1059, 2, 1059, 0, 6, "63", 1059, "2^1065-2^1059-1", 1},
        {23, "1", 1, 1062, 2, 1062, 0, 6, "63", 1062, "2^1068-2^1062-1", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display);
        mpz_t kz;
        mpz_init(kz);
        unsigned long e = c.e;
        if (c.kval) {
            mpz_set_str(kz, c.kval, 10);
        } else if (c.format == 3) {
            mpz_setbit(kz, c.e2 - 2);
            mpz_add_ui(kz, kz, 1);
            e = c.e2;
        } else {  // 8*12^296 = 3^296 * 2^595
            mpz_ui_pow_ui(kz, 3, c.n);
            mpz_mul_ui(kz, kz, 8);
            e = c.e2;
        }
        Number x(kz, e);
        mpz_clear(kz);
        ASSERT_EQ(x.prime(), c.prime != 0);
        int P = x.v1();
        ASSERT_GE(P, 3);
        if (mpz_cmp_ui(x.k, 1) != 0) {
            // The chosen P makes the test a proof.
            mpz_t t;
            mpz_init_set_si(t, P - 2);
            EXPECT_EQ(mpz_jacobi(t, x.N), 1);
            mpz_set_si(t, P + 2);
            EXPECT_EQ(mpz_jacobi(t, x.N), -1);
            mpz_clear(t);
        }
        remove("kbnresults.txt");
        nbkbn_mallocs = nbkbn_frees = 0;
        ndiff = c.d;
        Run r = run(c.format, c.k, c.m, c.e2, c.b, c.n, c.shift);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, c.prime);
        std::string out = results();
        std::string want = verdictLine(c.display, x, P);
        EXPECT_EQ(out.compare(0, want.size(), want), 0) << out << "\nwant: " << want;
        EXPECT_EQ(count(out, "\n"), 1u) << out;
        EXPECT_FALSE(exists(chk('z', x).c_str()));
        EXPECT_FALSE(exists(chk('u', x).c_str()));
        EXPECT_EQ(lasterr_point, 0u);
        expectBalanced();
        if (!c.prime) {
            EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
        }
    }
}

}  // namespace
