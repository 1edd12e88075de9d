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

#include "primality/chainproof.h"
#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/llr.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"
#include "primality/v1choice.h"

namespace {

// ---------------------------------------------------------------- oracle
// The number k*2^e - 1 after the factors 2 of k moved into e.
struct Number {
    // After construction k is odd and N = k*2^e - 1 is built from the reduced pair, so e can be
    // larger than the exponent passed in. The oracle's step counts rest on this reduced e.
    mpz_t k, N;
    unsigned long e;
    Number(const char *ktext, unsigned long ee) : e(ee)
    {
        mpz_init_set_str(k, ktext, 10);
        mpz_init(N);
        normalise();
    }
    // Takes its own copy of kk, so the caller may clear or go on changing its number; the search
    // loops below rely on that.
    Number(const mpz_t kk, unsigned long ee) : e(ee)
    {
        mpz_init_set(k, kk);
        mpz_init(N);
        normalise();
    }
    // k must be above zero: zero is even and stays zero when halved, so the loop would not end.
    // For 6*2^1273 one halving gives k = 3 and e = 1274; the value of N is the same for both ways
    // of writing it.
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
    // The struct owns the limbs of k and N and clears them in its destructor, so a member-wise
    // copy would clear the same memory twice.
    Number(const Number &) = delete;
    Number &operator=(const Number &) = delete;
    // Zero means composite for certain. Both "proven" and "probably prime after 25 rounds" count
    // as prime here.
    bool prime() const { return mpz_probab_prime_p(N, 25) != 0; }
    // Returns a newly allocated giant that the caller must free.
    giant gk() const
    {
        giant g = newgiant((int)(mpz_sizeinbase(k, 2) / 16 + 4));
        mpztog(k, g);
        return g;
    }
    // Asks the code under test for P, because residues depend on the starting value and the oracle
    // has to run the same sequence. Whether P is a valid choice is checked separately, by the
    // Jacobi symbols in the test of the known numbers.
    int v1() const
    {
        giant g = gk();
        // The two zeros after the exponent are the general and eps2 settings, matching what SetUp
        // leaves in the globals.
        int p = gen_v1(g, e, 0, 0, 0);
        free(g);
        return p;
    }
};

// The low 64 bits as 16 upper-case hex digits with leading zeros, the form the results file uses;
// the value 14 becomes 000000000000000E.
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
    // a and b are inputs as well as outputs, so the products are collected in temporaries before
    // either of them is overwritten.
    mpz_t ac, bd, t;
    mpz_inits(ac, bd, t, nullptr);
    mpz_mul(ac, a, c);
    mpz_mul(bd, b, d);
    mpz_mul(t, a, d);
    mpz_addmul(t, b, c);
    // bd*w^2 equals bd*(P*w - 1), so P*bd joins the coefficient of w here and bd is subtracted
    // from the constant part below.
    mpz_addmul_ui(t, bd, (unsigned long)P);
    mpz_mod(b, t, N);
    mpz_sub(a, ac, bd);
    mpz_mod(a, a, N);
    mpz_clears(ac, bd, t, nullptr);
}

// U0 = V_k(P) = w^k + w^-k = 2a + bP for w^k = a + b*w.
void lucasV(mpz_t v, const mpz_t k, long P, const mpz_t N)
{
    // a + b*w starts as 1 and gathers the power; c + d*w is w itself and stays fixed.
    mpz_t a, b, c, d;
    mpz_init_set_ui(a, 1);
    mpz_init_set_ui(b, 0);
    mpz_init_set_ui(c, 0);
    mpz_init_set_ui(d, 1);
    // Binary powering from the top bit of k: square, then multiply by w if the bit is set. For k =
    // 3 the value goes 1, w, w^2 = P*w - 1, w^3 = (P^2 - 1)*w - P, and 2a + bP gives P^3 - 3P,
    // which is 52 for P = 4.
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
    // For k = 1 the start is 4 whatever P is passed, so callers with a Mersenne number may give
    // any P.
    if (mpz_cmp_ui(x.k, 1) == 0)
        mpz_set_ui(u, 4);
    else
        lucasV(u, x.k, P, x.N);
    // A square of 0 or 1 leaves a negative number after the subtraction; mpz_mod brings it back
    // into 0..N-1, so the residue is well defined.
    for (unsigned long i = 0; i < steps; i++) {
        mpz_mul(u, u, u);
        mpz_sub_ui(u, u, 2);
        mpz_mod(u, u, x.N);
    }
}

// The final value of the test needs steps = e - 2. For 2^5 - 1 = 31 the sequence is 4, 14, 194 mod
// 31 = 8, 62 mod 31 = 0, which is zero after three steps, as it must be for a prime.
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
    int check;       // check number (-1: any)
    double value;    // round-off reported
    // The hook counts this down and stores -1 when the count is used up, since 0 already stands
    // for unlimited.
    int times;       // how many times it fires (0: always)
    int only_plain;  // only when the operation was not careful
};
// Searched in order, and the first entry that matches supplies the error; later entries are then
// neither used nor counted down.
std::vector<Fault> faults;
// One record per call of the hook: the iteration, the check number, and the global care flag as it
// stood at that moment.
struct Op {
    uint64_t j;
    int c, careful;
};
// The tests read this as a trace: an empty list means that no step of U0 or of the main loop ran,
// and the first entry shows where a run began or resumed.
std::vector<Op> ops;
int stop_check = -1;   // THREAD_STOP is raised by this check at stop_at (-1: any)
// Zero means that no stop is armed.
uint64_t stop_at = 0;

// Stands between the loops and their round-off check: whatever it returns is taken as the error of
// that operation, so a test can force a failure without disturbing the data.
double hook(uint64_t j, int c, double err)
{
    // Recorded before the stop and the faults are looked at, so a step that is then made to fail
    // still appears in the trace.
    ops.push_back({j, c, care});
    // Fires once and disarms itself. Without that, the run that resumes could be stopped again at
    // the same iteration. Raising the flag does not end the step; the loop notices it later.
    if (stop_at && j == stop_at && (stop_check < 0 || stop_check == c)) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    for (Fault &f : faults) {
        // A fault is passed over if the iteration or check differs, if it is meant for plain
        // operations and this one is careful, or if its count is used up.
        if (f.at != j || (f.check >= 0 && f.check != c) || (f.only_plain && care) || f.times < 0)
            continue;
        if (f.times > 0 && --f.times == 0)
            f.times = -1;
        return f.value;
    }
    return err;
}

// ---------------------------------------------------------------- fixture
class Llr : public ClassicTmpDir {
protected:
    // These settings are process-wide globals that outlive a single test, so each one the tests
    // depend on is put back to a known value here and not left to the previous test.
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
        THREAD_STOP = 0;
        abonroundoff = 0;
        aborted = 0;
        ERRCHK = 0;
        cufftonly = 0;
        generic = 0;
        // Far above the iteration counts used here, so progress lines appear only in the test that
        // lowers it.
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        PRECISION = 2;
        CUMULATIVE_TIMING = 0;
        interimResidues = 0;
        interimFiles = 0;
        // The injected error of 0.45 lies above this limit, and the limit itself is part of the
        // expected messages ("> 0.4").
        maxroundoff = 0.4;
        setuponly = 0;
        showdigits = 0;
        fermat_only = 0;
        general = eps2 = vdebug = 0;
        // Forgets the last FFT length, so that the set-up-only test sees its first length as new.
        OLDFFTLEN = 0;
        ndiff = 0;
        // expectBalanced compares these two, so they have to start out equal.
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

    // The defaults are values that no test expects, so a call that leaves the result unset is
    // noticed. In these tests rc is 1 when the candidate is dealt with, refusals included, and 0
    // when the run was stopped and may be resumed.
    struct Run {
        int rc = -2;
        int res = -1;
    };
    // isKBNP on a power-of-two base (b = 2, e2 = n).
    static Run run2(const char *k, unsigned long n, unsigned long shift = 0, unsigned long format = 0)
    {
        return run(format, k, 1, n, 2, n, shift);
    }
    // Tests that need another base, a format or a multiplier call this directly; run2 covers plain
    // k*2^n - 1.
    static Run run(unsigned long format, const char *k, unsigned long m, unsigned long e2, unsigned long b,
                   unsigned long n, unsigned long shift)
    {
        Run r;
        // Set before the call, as part of the input next to the arguments.
        n_orig = n;
        // isKBNP receives a writable char pointer, so it gets a copy of the text with its
        // terminating zero and not a string literal.
        std::vector<char> kt(k, k + strlen(k) + 1);
        r.rc = isKBNP(format, kt.data(), m, e2, b, n, shift, &r.res);
        return r;
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    // The search goes on one character after each hit, so overlapping matches count separately.
    static size_t count(const std::string &hay, const std::string &needle)
    {
        size_t c = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) c++;
        return c;
    }
    // Builds the checkpoint name the way the code under test does, from a letter and N. The letter
    // 'u' belongs to the computation of U0 and 'z' to the main loop.
    static std::string chk(char letter, const Number &x)
    {
        giant g = newgiant((int)(mpz_sizeinbase(x.N, 2) / 16 + 4));
        mpztog(x.N, g);
        char name[16];
        tempFileName(name, sizeof name, letter, g);
        free(g);
        return name;
    }
    // To be called after each run: allocations and frees must match and the working numbers must
    // be gone. gk and N are the globals of the program here, not the members of Number.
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
    // The string comes from GMP's own allocator, so it has to go back through GMP's free function
    // with its full size, the terminating zero included.
    char *s = mpz_get_str(nullptr, 10, v);
    int d = (int)strlen(s);
    void (*fr)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &fr);
    fr(s, strlen(s) + 1);
    return d;
}

// Only the start of the line: it ends at "Time : " because the time that follows differs from run
// to run. Callers therefore compare a prefix.
std::string verdictLine(const std::string &display, const Number &x, long P)
{
    if (x.prime())
        return display + " is prime! (" + std::to_string(digits(x.N)) + " decimal digits)  Time : ";
    // The step count uses the reduced exponent even if the display does not: 12*2^1272-1 is
    // 3*2^1274-1 and takes 1272 steps.
    return display + " is not prime.  KBN Res64: " + llrRes64(x, P, x.e - 2) + "  Time : ";
}

// ---------------------------------------------------------------- forms
TEST_F(Llr, KnownNumbersOfEveryFormAreDecided)
{
    struct Case {
        unsigned long format;
        const char *k;      // argument text
        unsigned long m, e2, b, n, shift, d;
        // Null for the numbers whose k is computed in the loop below, because it is too long to
        // write out.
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
        // a few thousand bits
        {0, "3", 1, 4204, 2, 4204, 0, 0, "3", 4204, "3*2^4204-1", 1},
        {0, "3", 1, 4207, 2, 4207, 0, 0, "3", 4207, "3*2^4207-1", 0},
        {0, "1", 1, 4253, 2, 4253, 0, 0, "1", 4253, "1*2^4253-1", 1},
        {0, "1", 1, 4219, 2, 4219, 0, 0, "1", 4219, "1*2^4219-1", 0},
        // Mersenne numbers
        {0, "1", 1, 1279, 2, 1279, 0, 0, "1", 1279, "1*2^1279-1", 1},
        {0, "1", 1, 1277, 2, 1277, 0, 0, "1", 1277, "1*2^1277-1", 0},
        // 3 divides k: the standard V1 search
        {0, "15", 1, 1246, 2, 1246, 0, 0, "15", 1246, "15*2^1246-1", 1},
        {0, "15", 1, 1252, 2, 1252, 0, 0, "15", 1252, "15*2^1252-1", 0},
        {0, "45", 1, 1162, 2, 1162, 0, 0, "45", 1162, "45*2^1162-1", 1},
        {0, "17", 1, 1188, 2, 1188, 0, 0, "17", 1188, "17*2^1188-1", 1},
        // k of 25 bits (zero-padded), of 33 bits (generic set-up) and of 60 bits
        {0, "16777217", 1, 1032, 2, 1032, 0, 0, "16777217", 1032, "16777217*2^1032-1", 1},
        {0, "16777221", 1, 1034, 2, 1034, 0, 0, "16777221", 1034, "16777221*2^1034-1", 0},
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
            // For e2 = 556 this makes k = 2^554 + 1, and k*2^556 - 1 = 2^1110 + 2^556 - 1 = (2^555
            // + 1)^2 - 2, as the display says.
            mpz_setbit(kz, c.e2 - 2);
            mpz_add_ui(kz, kz, 1);
            e = c.e2;
        } else {  // 8*12^296 = 3^296 * 2^595
            // 12^296 is 3^296 * 2^592 and e2 already holds 592. The factor 8 is left in k, and
            // Number moves its three twos over to reach 595.
            mpz_ui_pow_ui(kz, 3, c.n);
            mpz_mul_ui(kz, kz, 8);
            e = c.e2;
        }
        Number x(kz, e);
        mpz_clear(kz);
        // Checks the table against GMP first, so a wrong entry is not blamed on the code under
        // test.
        ASSERT_EQ(x.prime(), c.prime != 0);
        int P = x.v1();
        ASSERT_GE(P, 3);
        // k = 1 is left out because its sequence starts from 4 without using P.
        if (mpz_cmp_ui(x.k, 1) != 0) {
            // The chosen P makes the test a proof.
            mpz_t t;
            mpz_init_set_si(t, P - 2);
            // For 17*2^1188-1 with P = 4 the symbols are (2/N) = 1, since N = 7 (mod 8), and (6/N)
            // = (2/N)(3/N) = -1, since N = 3 (mod 4) and N = 1 (mod 3).
            EXPECT_EQ(mpz_jacobi(t, x.N), 1);
            mpz_set_si(t, P + 2);
            EXPECT_EQ(mpz_jacobi(t, x.N), -1);
            mpz_clear(t);
        }
        // The results file is appended to across runs, and the check for exactly one line below
        // holds only if each case starts with no file.
        remove("kbnresults.txt");
        nbkbn_mallocs = nbkbn_frees = 0;
        // Format 23 takes its k from this global: d = 6 gives k = 2^6 - 1 = 63, so 2^1065-2^1059-1
        // is 63*2^1059-1.
        ndiff = c.d;
        Run r = run(c.format, c.k, c.m, c.e2, c.b, c.n, c.shift);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, c.prime);
        std::string out = results();
        std::string want = verdictLine(c.display, x, P);
        EXPECT_EQ(out.compare(0, want.size(), want), 0) << out << "\nwant: " << want;
        EXPECT_EQ(count(out, "\n"), 1u) << out;
        // A finished test must leave neither checkpoint behind, or a later run of the same number
        // would try to resume from it.
        EXPECT_FALSE(exists(chk('z', x).c_str()));
        EXPECT_FALSE(exists(chk('u', x).c_str()));
        EXPECT_EQ(lasterr_point, 0u);
        expectBalanced();
        // The global residue is checked as well as the printed one, for composites only, as a
        // prime prints no residue.
        if (!c.prime) {
            EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
        }
    }
}


// ---------------------------------------------------------------- refusals
TEST_F(Llr, MersenneNumbersWithCompositeExponentsAreRefusedWithoutAnFftTest)
{
    // If r divides the exponent, 2^r - 1 divides the number: 3 divides 1203, so 2^3 - 1 = 7
    // divides 2^1203 - 1. The verdict therefore needs no sequence and must come with an empty
    // trace.
    struct Case {
        unsigned long e;
        const char *line;
    } cases[] = {
        {1203, "The Mersenne number 1*2^1203-1 is not prime because 1203 is not prime.\n"},  // 3*401
        {1207, "The Mersenne number 1*2^1207-1 is not prime because 1207 is not prime.\n"},  // 17*71
        {1369, "The Mersenne number 1*2^1369-1 is not prime because 1369 is not prime.\n"},  // 37^2
    };
    for (const Case &c : cases) {
        remove("kbnresults.txt");
        ops.clear();
        IniWriteInt(INI_FILE, "PRPdone", 1);  // a mark of this candidate ends with it
        Run r = run2("1", c.e);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(results(), c.line);
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
        EXPECT_TRUE(ops.empty()) << c.e;
        expectBalanced();
    }
}

TEST_F(Llr, SmallFactorFoundByTheV1ChoiceEndsTheTest)
{
    // k = 1 (mod 3) with e even: 3 divides N.
    Number x("7", 1276);
    ASSERT_TRUE(mpz_divisible_ui_p(x.N, 3));
    Run r = run2("7", 1276);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(results(), "7*2^1276-1 has a small factor : 3 !!\n");
    // The verdict comes from the choice of P alone, before the first step of U0.
    EXPECT_TRUE(ops.empty());
    expectBalanced();
}

TEST_F(Llr, NumbersBelowTheFftRangeAndLargeKGoToTheSmallPath)
{
    // Below 1024 bits the set-up refuses; a k above 2^e up to 400 digits
    // is no case for the proof and is proven there too.
    mpz_t big;
    mpz_init(big);
    mpz_setbit(big, 1060);
    mpz_add_ui(big, big, 1);
    while (true) {  // the first k = 2^1060 + 1 + 2i that makes k*2^8 - 1 prime
        Number t(big, 8);
        if (t.prime()) break;
        mpz_add_ui(big, big, 2);
    }
    char *bigk = mpz_get_str(nullptr, 10, big);
    std::string bigtext = bigk;
    void (*fr)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &fr);
    fr(bigk, strlen(bigk) + 1);
    // The second k is simply the next odd one after the prime case; nothing is assumed about it,
    // and GMP decides which verdict to expect.
    mpz_add_ui(big, big, 2);
    char *bigk2 = mpz_get_str(nullptr, 10, big);
    std::string bigtext2 = bigk2;
    fr(bigk2, strlen(bigk2) + 1);
    mpz_clear(big);

    struct Case {
        unsigned long format;
        std::string k;
        unsigned long e2;
        std::string display;
    } cases[] = {
        {0, "6", 10, "6*2^10-1"},    // 6143, prime
        {0, "3", 827, "3*2^827-1"},  // prime
        {0, "3", 828, "3*2^828-1"},
        {3, "(2^0+1)", 2, "(2^0+1)*2^2-1 = (2^1+1)^2 - 2"},  // 7
        {0, bigtext, 8, bigtext + "*2^8-1"},
        {0, bigtext2, 8, bigtext2 + "*2^8-1"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display);
        remove("kbnresults.txt");
        ops.clear();
        // The text "(2^0+1)" stands for k = 2, which GMP cannot parse in that form. 2*2^2 - 1 = 7
        // is reduced to k = 1, e = 3.
        Number x(c.format == 3 ? "2" : c.k.c_str(), c.e2);
        IniWriteInt(INI_FILE, "PRPdone", 1);
        Run r = run(c.format, c.k.c_str(), 1, c.e2, 2, c.e2, 0);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
        EXPECT_EQ(r.res, x.prime() ? 1 : 0);
        std::string out = results();
        // The small-number path's own verdict: string_rep is the display, a
        // long k abbreviated with its digit count.
        std::string head = c.display;
        // A display of 80 characters or more is shortened to its first ten characters, three dots,
        // the last four digits of k and the digit count. 2^1060 has 320 digits, so such a line
        // holds "<320 digits>*2^8-1".
        if (head.size() >= 80) {
            size_t kd = head.find_first_not_of("0123456789");
            head = head.substr(0, 10) + "..." + head.substr(kd - 4, 4) + "<" + std::to_string(kd) + " digits>" +
                   head.substr(kd);
        }
        // The added space makes sure that the display ends there and is not just the start of a
        // longer text.
        EXPECT_EQ(out.compare(0, head.size() + 1, head + " "), 0) << out;
        EXPECT_NE(out.find(x.prime() ? " is prime!" : " is not prime."), std::string::npos) << out;
        EXPECT_TRUE(ops.empty());
        expectBalanced();
    }
}

TEST_F(Llr, InputThatIsNoPositiveKIsRefusedWithAMessage)
{
    // These k are zero, negative, empty or not a number; "(2^0-1)" and format 23 with d = 0 both
    // come to zero. The last case has a good k but an exponent of 2^40, and is refused for its
    // size.
    struct Case {
        unsigned long format;
        const char *k;
        unsigned long e2, d;
        const char *line;
    } cases[] = {
        {0, "0", 1274, 0, "0*2^1274-1 is not tested: k must be a positive integer.\n"},
        {0, "abc", 1274, 0, "abc*2^1274-1 is not tested: k must be a positive integer.\n"},
        {0, "", 1274, 0, "*2^1274-1 is not tested: k must be a positive integer.\n"},
        {0, "-3", 1274, 0, "-3*2^1274-1 is not tested: k must be a positive integer.\n"},
        {0, "3x", 1274, 0, "3x*2^1274-1 is not tested: k must be a positive integer.\n"},
        {2, "(2^0-1)", 2, 0, "(2^0-1)*2^2-1 is not tested: k must be a positive integer.\n"},
        {3, "(2^-1+1)", 1, 0, "(2^-1+1)*2^1-1 is not tested: k must be a positive integer.\n"},
        {23, "1", 1059, 0, "1*2^1059-1 is not tested: k must be a positive integer.\n"},
        {0, "3", 1099511627776UL, 0, "3*2^1099511627776-1 is too large to be tested.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.line);
        remove("kbnresults.txt");
        ndiff = c.d;
        Run r = run(c.format, c.k, 1, c.e2, 2, c.e2, 0);
        // A refusal counts as dealt with (1), not as a stop (0), and the number is not reported as
        // prime.
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(results(), c.line);
        expectBalanced();
    }
}

// ---------------------------------------------------------------- messages
TEST_F(Llr, StartLinesOnTheScreenAndWithVerboseInTheResultsFile)
{
    // k of 33 bits: generic reduction; the U0 lines carry V1.
    Number x("4294967299", 1057);
    int P = x.v1();
    // Two separate switches: VERBOSE sends the messages to the screen, and verbose in lower case
    // copies the start lines into the results file.
    VERBOSE = 1;
    verbose = 1;
    testing::internal::CaptureStdout();
    Run r = run2("4294967299", 1057);
    std::string out = testing::internal::GetCapturedStdout();
    verbose = 0;
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1);
    std::string V = "V1 = " + std::to_string(P) + " ; Computing U0...";
    std::string start = "Starting Lucas Lehmer Riesel prime test of 4294967299*2^1057-1\n";
    std::string res = results();
    ASSERT_EQ(res.compare(0, start.size(), start), 0) << res;
    // The description of the set-up depends on the FFT length chosen, so it is cut out of the
    // output, checked only for its fixed words, and then put back into the expected text.
    size_t nl = res.find('\n', start.size());
    std::string desc = res.substr(start.size(), nl - start.size());
    EXPECT_EQ(desc.compare(0, 6, "Using "), 0) << desc;
    EXPECT_NE(desc.find("generic reduction"), std::string::npos) << desc;
    std::string want = start + desc + "\n" + V + "done.\n" + verdictLine("4294967299*2^1057-1", x, P);
    EXPECT_EQ(res.compare(0, want.size(), want), 0) << res;
    // Lines that end in a carriage return are overwritten on the screen and are looked for only
    // there. The verdict is preceded by the escape sequence for reverse video.
    for (const std::string &piece : {start, desc + "\n", V + "\r", V + "done.\n", std::string("Starting Lucas-Lehmer loop...\r"),
                                     std::string("\033[7m4294967299*2^1057-1 is prime! (")})
        EXPECT_NE(out.find(piece), std::string::npos) << piece;

    // ShowDigits, and the Mersenne start line.
    remove("kbnresults.txt");
    showdigits = 1;
    verbose = 1;
    Run m = run2("1", 1279);
    verbose = 0;
    EXPECT_EQ(m.res, 1);
    std::string mres = results();
    std::string mstart = "Starting Lucas Lehmer prime test of 1*2^1279-1 (386 decimal digits)\nUsing ";
    EXPECT_EQ(mres.compare(0, mstart.size(), mstart), 0) << mres;
    EXPECT_NE(mres.find("1*2^1279-1 is prime! (386 decimal digits)  Time : "), std::string::npos) << mres;
}

TEST_F(Llr, V1SettingsReachTheChoice)
{
    // 3 does not divide 17: the quick rule gives 4 unless Vgeneral is set.
    struct Case {
        int general, eps2, vdebug;
    } cases[] = {{0, 0, 0}, {0, 0, 1}, {1, 0, 0}, {1, 1, 1}};
    Number x("17", 1188);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.general * 100 + c.eps2 * 10 + c.vdebug);
        remove("kbnresults.txt");
        general = c.general;
        eps2 = c.eps2;
        vdebug = c.vdebug;
        giant g = x.gk();
        // The expected P comes from a direct call with the same settings; the run must then print
        // this value, which shows that the globals reached the choice.
        int P = gen_v1(g, x.e, c.general, c.eps2, 0);
        free(g);
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        Run r = run2("17", 1188);
        std::string out = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        EXPECT_EQ(r.res, 1);
        EXPECT_NE(out.find("V1 = " + std::to_string(P) + " ; Computing U0...done.\n"), std::string::npos) << out;
        if (!c.general) {
            EXPECT_EQ(P, 4);
        } else if (c.eps2) {
            // The search of the second kind: P - 2 a square, here not the quick rule's 4.
            EXPECT_NE(P, 4);
            // Stops at the smallest l whose square is not below P - 2, so equality holds exactly
            // when P - 2 is a square.
            long l = 1;
            while (l * l < P - 2) l++;
            EXPECT_EQ(l * l, P - 2);
        }
        std::string res = results();
        // The search details appear in the results file if and only if vdebug is set, even where
        // the quick rule decides.
        EXPECT_EQ(res.find("epsilon = ") != std::string::npos, c.vdebug != 0) << res;
    }
    general = eps2 = vdebug = 0;
}

TEST_F(Llr, ProgressOfU0CountsTheBitsLeft)
{
    VERBOSE = 1;
    // With 60 bits in k and 1042 as the total of the main loop, an interval of 20 gives output in
    // both phases.
    ITER_OUTPUT = 20;
    testing::internal::CaptureStdout();
    Run r = run2("576460752303423497", 1042);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(r.rc, 1);
    // Percentages are cut off, not rounded: 40/60 is 66.666 and shows as 66.66, and 1040/1042 is
    // 99.808 and shows as 99.80.
    for (const char *p : {"576460752303423497*2^1042-1, iteration : 20 / 60 [33.33%].  Time per iteration : ",
                          "576460752303423497*2^1042-1, iteration : 40 / 60 [66.66%].  Time per iteration : ",
                          "576460752303423497*2^1042-1, iteration : 20 / 1042 [1.91%].  Time per iteration : ",
                          "576460752303423497*2^1042-1, iteration : 1040 / 1042 [99.80%].  Time per iteration : "})
        EXPECT_NE(out.find(p), std::string::npos) << p;
    EXPECT_EQ(count(out, "/ 60 ["), 3u);  // 20, 40 and the end of the chain
    EXPECT_NE(out.find("576460752303423497*2^1042-1, iteration : 60 / 60 ["), std::string::npos);
}

TEST_F(Llr, SetupOnlyDescribesEachNewFftLengthAndTestsNothing)
{
    setuponly = 1;
    IniWriteInt(INI_FILE, "PRPdone", 1);
    Run r = run2("15", 1246);
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
    EXPECT_EQ(r.rc, 1);
    // 15*2^1246-1 is prime, yet the result is 0, because a set-up alone decides nothing.
    EXPECT_EQ(r.res, 0);
    std::string out = results();
    std::string head = "15*2^1246-1 : Using ";
    EXPECT_EQ(out.compare(0, head.size(), head), 0) << out;
    EXPECT_EQ(count(out, "\n"), 1u);
    // The length just described is kept in OLDFFTLEN, which is what keeps the second run below
    // silent.
    EXPECT_NE(out.find("FFT length = " + std::to_string(OLDFFTLEN) + "\n"), std::string::npos) << out;
    EXPECT_TRUE(ops.empty());
    expectBalanced();
    // The same length again: nothing printed.  A pending stop is honoured.
    THREAD_STOP = 1;
    Run again = run2("15", 1252);
    // 0 reports the stop, and the call has cleared the flag, so the next candidate is not stopped
    // as well.
    EXPECT_EQ(again.rc, 0);
    EXPECT_EQ(THREAD_STOP, 0);
    EXPECT_EQ(results(), out);
    expectBalanced();
}

// ---------------------------------------------------------------- checkpoints
TEST_F(Llr, StopDuringU0ResumesFromTheBitIndexAndGivesTheSameResidue)
{
    Number x("576460752303423497", 1042);  // composite, klen 60
    int P = x.v1();
    stop_at = 20;  // raised during bit step 20, honoured after 21
    Run r = run2("576460752303423497", 1042);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(results(), "Iteration 22 / 60\n");  // no console: the stop is recorded
    std::string u = chk('u', x), z = chk('z', x);
    ASSERT_TRUE(exists(u.c_str()));
    EXPECT_FALSE(exists(z.c_str()));
    std::string file = slurp(u.c_str());
    uint64_t stored = 0;
    ASSERT_GE(file.size(), 28u);
    // The counter is the eight bytes at offset 20, hence the check for at least 28 bytes. It is
    // copied out with memcpy because that position need not be aligned for a 64-bit read.
    memcpy(&stored, file.data() + 20, 8);
    EXPECT_EQ(stored, 60u - 22u);  // next bit index, counting down
    expectBalanced();

    VERBOSE = 1;
    ops.clear();
    testing::internal::CaptureStdout();
    Run again = run2("576460752303423497", 1042);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.res, 0);
    // Equality with the oracle shows that no bit of k was skipped or used twice at the point of
    // resumption.
    EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
    EXPECT_NE(out.find("Resuming test of 576460752303423497*2^1042-1 (computing U0) at iteration 22 [36.66%]\r"),
              std::string::npos)
        << out;
    EXPECT_EQ(out.find("Starting Lucas Lehmer Riesel"), std::string::npos);
    ASSERT_FALSE(ops.empty());
    // Iteration 22 is the one announced when the run stopped, so the trace continues without a gap
    // or a repeat.
    EXPECT_EQ(ops.front().j, 22u);
    EXPECT_FALSE(exists(u.c_str()));
    EXPECT_FALSE(exists(z.c_str()));
    expectBalanced();
}

TEST_F(Llr, StopDuringTheMainLoopResumesThereAndGivesTheSameResidue)
{
    Number x("576460752303423497", 1042);
    int P = x.v1();
    stop_at = 500;
    // Check 6 is the one used by the main loop; the steps of U0 report lower numbers.
    stop_check = 6;
    Run r = run2("576460752303423497", 1042);
    EXPECT_EQ(r.rc, 0);
    std::string u = chk('u', x), z = chk('z', x);
    // By now U0 is complete, so its checkpoint must be gone and only that of the main loop may
    // exist.
    EXPECT_FALSE(exists(u.c_str()));
    ASSERT_TRUE(exists(z.c_str()));
    VERBOSE = 1;
    ops.clear();
    testing::internal::CaptureStdout();
    Run again = run2("576460752303423497", 1042);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(again.rc, 1);
    EXPECT_EQ(again.res, 0);
    EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
    // Raised at 500, honoured after 501, resumed at 502: the same distance as in the U0 phase.
    EXPECT_NE(out.find("Resuming KBN test of 576460752303423497*2^1042-1 at iteration 502 [48.17%]\n"),
              std::string::npos)
        << out;
    for (const Op &o : ops) EXPECT_EQ(o.c, 6) << "U0 is not computed again";
    EXPECT_FALSE(exists(z.c_str()));
    expectBalanced();

    // A Mersenne number resumes the same way.
    Number mx("1", 1277);
    stop_at = 800;
    Run m = run2("1", 1277);
    EXPECT_EQ(m.rc, 0);
    Run m2 = run2("1", 1277);
    EXPECT_EQ(m2.rc, 1);
    EXPECT_EQ(m2.res, 0);
    // 1275 is e - 2. The 4 is only a placeholder for P, as llrValue ignores it for k = 1.
    EXPECT_EQ(std::string(res64), llrRes64(mx, 4, 1275));
}

TEST_F(Llr, CheckpointCountersOutsideTheLoopAreRejected)
{
    Number x("576460752303423497", 1042);
    int P = x.v1();
    std::string u = chk('u', x), z = chk('z', x);
    struct Case {
        int stop_check;       // 6: main loop ('z'), else U0 ('u')
        // The main loop of this number runs up to iteration 1041, so 1042 is the first value past
        // its end. For U0 the file holds 60 minus the next iteration: 59 would mean iteration 1,
        // with nothing done yet, and 1000 lies beyond the bits of k.
        uint64_t counter;     // written over the stored one
    } cases[] = {{6, 0}, {6, 1042}, {6, 99999}, {1, 59}, {1, 1000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.counter);
        stop_at = 30;
        // Both phases number their steps from the start, so step 30 occurs twice. With any check
        // allowed the stop falls in U0, which comes first; with check 6 it waits for the main
        // loop.
        stop_check = c.stop_check == 6 ? 6 : -1;
        ASSERT_EQ(run2("576460752303423497", 1042).rc, 0);
        const std::string &name = c.stop_check == 6 ? z : u;
        std::string file = slurp(name.c_str());
        ASSERT_GE(file.size(), 28u);
        // Only the counter is changed; the rest of the file stays as the program wrote it.
        memcpy(&file[20], &c.counter, 8);
        spill(name.c_str(), file);
        ops.clear();
        Run r = run2("576460752303423497", 1042);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
        ASSERT_FALSE(ops.empty());
        EXPECT_EQ(ops.front().c, 0);  // started again from V1
        EXPECT_EQ(ops.front().j, 1u);
        EXPECT_FALSE(exists(u.c_str()));
        EXPECT_FALSE(exists(z.c_str()));
    }
}

TEST_F(Llr, InterimResiduesAndFilesComeFromTheMainLoopOnly)
{
    Number x("576460752303423497", 1042);
    int P = x.v1();
    interimResidues = 16;
    interimFiles = 256;
    Run r = run2("576460752303423497", 1042);
    EXPECT_EQ(r.rc, 1);
    std::string out = results();
    size_t lines = 0;
    mpz_t uv;
    mpz_init(uv);
    for (uint64_t j = 2; j <= 1041; j++) {
        // Remainders 0 and 1 pass, so a residue is expected at each multiple of 16 and at the
        // iteration after it: 16, 17, 32, 33 and so on up to 1040 and 1041.
        if (j % 16 >= 2) continue;
        // Iteration j reports U_(j-1), so iteration 16 shows the value after 15 squarings.
        llrValue(uv, x, P, j - 1);
        std::string line = "576460752303423497*2^1042-1 interim residue " + res64Of(uv) + " at iteration " +
                           std::to_string(j) + "\n";
        EXPECT_EQ(count(out, line), 1u) << line;
        lines++;
    }
    mpz_clear(uv);
    // The total must match as well. This catches surplus lines that the loop above did not look
    // for, such as ones written while U0 is computed.
    EXPECT_EQ(count(out, "interim residue"), lines);
    std::string z = chk('z', x), u = chk('u', x);
    // An interval of 256 fits four times into the 1041 iterations (256, 512, 768 and 1024), which
    // gives the suffixes .001 to .004.
    for (int i = 1; i <= 4; i++) {
        char name[32];
        snprintf(name, sizeof name, "%s.%03d", z.c_str(), i);
        EXPECT_TRUE(exists(name)) << name;
        snprintf(name, sizeof name, "%s.%03d", u.c_str(), i);
        EXPECT_FALSE(exists(name)) << name;
    }
}

// ---------------------------------------------------------------- round-off
TEST_F(Llr, RoundOffErrorsRestartInsideTheCallAndKeepTheResidue)
{
    Number x("576460752303423497", 1042);
    int P = x.v1();
    // The cases hit the first step, a middle step and the last step of U0, and then the main loop.
    // The totals in the messages differ: 60 is the bit length of k, 1041 is e - 1.
    struct Case {
        uint64_t at;
        int check;
        const char *msg;
    } cases[] = {
        {1, 0, "Iter: 1/60, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"},
        {15, -1, "Iter: 15/60, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"},
        {60, 5, "Iter: 60/60, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"},
        {700, 6, "Iter: 700/1041, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        remove("kbnresults.txt");
        // Recovery marks live in globals and outlast a run, so those of the previous case are
        // dropped before the next fault is set.
        lf_clear_recovery();
        // The fault fires a single time, so the repeated pass gets the real error and goes
        // through. A second restart would show in the count below.
        faults = {{c.at, c.check, 0.45, 1, 0}};  // once
        Run r = run2("576460752303423497", 1042);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
        std::string out = results();
        EXPECT_EQ(out.compare(0, strlen(c.msg), c.msg), 0) << out;
        EXPECT_EQ(count(out, "Continuing from last save file."), 1u);
        expectBalanced();
    }
}

TEST_F(Llr, ReproducibleU0ErrorRedoesBothOperationsOfTheBitCarefully)
{
    Number x("576460752303423497", 1042);
    int P = x.v1();
    // The plain squaring of bit step 25 always fails with the same value;
    // its recovery mark also makes the multiplication before it careful.
    int square_check = mpz_tstbit(x.k, 60 - 25) ? 2 : 4;
    // Unlimited, but only for operations that are not careful: the error comes back with the same
    // value on the second pass and goes away once the step is redone carefully.
    faults = {{25, square_check, 0.45, 0, 1}};
    Run r = run2("576460752303423497", 1042);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
    std::string out = results();
    // One restart after the first error and one after the repeat, when the value has been
    // recognised as reproducible.
    EXPECT_EQ(count(out, "Continuing from last save file."), 2u);
    std::string want =
        "Iter: 25/60, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"
        "Disregard last error.  Result is reproducible and thus not a hardware problem.\n"
        "For added safety, redoing iteration using a slower, more reliable method.\n"
        "Continuing from last save file.\n";
    EXPECT_EQ(out.compare(0, want.size(), want), 0) << out;
    // The last pass did both operations of the step carefully.
    int careful = 0;
    // The main loop has an iteration 25 too, so the check number is needed to count the steps of
    // U0 alone.
    for (const Op &o : ops)
        if (o.j == 25 && o.c < 6 && o.careful) careful++;
    EXPECT_EQ(careful, 2);
}

TEST_F(Llr, AbortDeletesBothCheckpointsAndTheFermatMark)
{
    Number x("576460752303423497", 1042);
    std::string u = chk('u', x), z = chk('z', x);
    struct Case {
        uint64_t at;
        int check;
        int stoponabort;
        const char *msg;
    } cases[] = {
        {20, -1, 0, "Iter: 20/60, ERROR: ROUND OFF (0.45) > 0.4\n"},
        {300, 6, 1, "Iter: 300/1041, ERROR: ROUND OFF (0.45) > 0.4\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.at);
        remove("kbnresults.txt");
        lf_clear_recovery();
        aborted = 0;
        faults.clear();
        // Leave both checkpoints of an interrupted run behind.
        stop_at = 100;
        stop_check = 6;
        ASSERT_EQ(run2("576460752303423497", 1042).rc, 0);
        // The main-loop checkpoint is written back under the name of the U0 one, so the next run
        // finds a 'u' file that does not belong to its phase.
        spill(u.c_str(), slurp(z.c_str()));
        remove(z.c_str());
        stop_at = 0;
        ASSERT_EQ(run2("576460752303423497", 1042).rc, 1);  // 'u' rejected: both read x and y
        IniWriteInt(INI_FILE, "PRPdone", 1);
        IniWriteInt(INI_FILE, "StopOnAbort", c.stoponabort);
        IniWriteInt(INI_FILE, "PgenLine", 7);
        // With this set, a round-off error ends the test and does not cause a restart.
        abonroundoff = 1;
        faults = {{c.at, c.check, 0.45, 0, 0}};
        // For the main-loop case this stops at 290, ten iterations short of the fault at 300, so
        // the preparing run saves its state without meeting the error.
        stop_at = c.at - 10;  // a 'z' file exists when the main loop aborts
        stop_check = c.check;
        if (c.check == 6) {
            ASSERT_EQ(run2("576460752303423497", 1042).rc, 0);
            ASSERT_TRUE(exists(z.c_str()));
        }
        stop_at = 0;
        // The preparing run may have recorded its stop, and the abort message is expected at the
        // very start of the file.
        remove("kbnresults.txt");
        Run r = run2("576460752303423497", 1042);
        abonroundoff = 0;
        // With StopOnAbort the abort is returned like a stop.
        EXPECT_EQ(r.rc, c.stoponabort ? 0 : 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(aborted, 1);
        std::string out = results();
        std::string want = std::string(c.msg) + "Fatal Error, Check Number = ";
        EXPECT_EQ(out.compare(0, want.size(), want), 0) << out;
        // The check number stands between the two texts compared, so it is left open.
        EXPECT_NE(out.find(", test of 576460752303423497*2^1042-1 aborted\n"), std::string::npos) << out;
        EXPECT_EQ(out.find("is not prime"), std::string::npos);
        EXPECT_FALSE(exists(u.c_str()));
        EXPECT_FALSE(exists(z.c_str()));
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
        // The line counter moves from 7 to 8 only if StopOnAbort is set; otherwise the call leaves
        // it alone.
        EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", -1), c.stoponabort ? 8 : 7);
        EXPECT_EQ(g_fftlen, 0);
        expectBalanced();
    }
}

TEST_F(Llr, HostPathGivesTheSameResiduesInEveryRepresentation)
{
    // Irrational base, zero-padded and generic set-ups, every operation on the host path.
    struct Case {
        const char *k;
        unsigned long e;
        const char *kind;
    } cases[] = {
        {"3", 1275, "irrational base"},
        {"16777221", 1034, "zero-padded"},
        {"576460752303423497", 1042, "generic reduction"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.k);
        Number x(c.k, c.e);
        // Composites are needed here because their final residue is compared; for a prime the last
        // value is zero and would say little about the arithmetic.
        ASSERT_FALSE(x.prime());
        int P = x.v1();
        remove("kbnresults.txt");
        // Needed for the last check: the kind of set-up is written to the results file only with
        // this switch.
        verbose = 1;
        cufftonly = 1;
        Run r = run2(c.k, c.e);
        cufftonly = 0;
        verbose = 0;
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(std::string(res64), llrRes64(x, P, x.e - 2));
        EXPECT_NE(results().find(c.kind), std::string::npos) << results();
    }
}

// ---------------------------------------------------------------- Fermat test
// The first k = 2^bits + 1 + 2i for which k*2^e - 1 is prime (prime = 1) or
// composite without a factor below 1000 (prime = 0).
std::string searchK(unsigned long bits, unsigned long e, int prime)
{
    mpz_t k;
    mpz_init(k);
    mpz_setbit(k, bits);
    // An odd start and steps of two keep k odd, so Number leaves the exponent as it is and the
    // text returned fits the e that was asked for.
    mpz_add_ui(k, k, 1);
    for (;;) {
        Number x(k, e);
        bool smallfactor = false;
        // Composite p are tried too, which costs a little time but cannot change the outcome.
        for (unsigned long p = 3; p < 1000; p += 2)
            if (mpz_divisible_ui_p(x.N, p)) smallfactor = true;
        // The order matters for speed: the primality test runs only for a k that has passed the
        // cheap trial division.
        if (!smallfactor && x.prime() == (prime != 0)) break;
        mpz_add_ui(k, k, 2);
    }
    char *t = mpz_get_str(nullptr, 10, k);
    std::string r = t;
    void (*fr)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &fr);
    fr(t, strlen(t) + 1);
    mpz_clear(k);
    return r;
}

TEST_F(Llr, FermatTestRunsAheadOfTheProofOnlyWhereItShould)
{
    // A k of 151 bits with e = 1300 makes Nlen/klen = 9: the Fermat test
    // runs even without ErrorChecking; a composite ends there.
    std::string k151 = searchK(150, 1300, 0);
    struct Case {
        std::string k;
        unsigned long e;
        int verify, errorchecking;  // -1: key absent
        int fermat;                 // the Fermat test runs
    } cases[] = {
        {"1", 2203, 0, -1, 1},   // above 400 digits, ErrorChecking defaults to 1
        {"1", 2203, 1, -1, 0},   // Verify
        {"1", 2203, 0, 0, 0},    // Nlen/klen >= 10 and no ErrorChecking
        {"1", 1279, 0, -1, 0},   // 386 digits
        {k151, 1300, 0, 0, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.k + " " + std::to_string(c.e));
        remove("kbnresults.txt");
        ops.clear();
        IniWriteInt(INI_FILE, "Verify", c.verify);
        // A null value removes the key, so the program falls back to its default; writing 0 would
        // switch the setting off.
        if (c.errorchecking < 0)
            IniWriteString(INI_FILE, "ErrorChecking", nullptr);
        else
            IniWriteInt(INI_FILE, "ErrorChecking", c.errorchecking);
        Number x(c.k.c_str(), c.e);
        std::string display = c.k + "*2^" + std::to_string(c.e) + "-1";
        Run r = run2(c.k.c_str(), c.e);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, x.prime() ? 1 : 0);
        std::string out = results();
        // The Fermat loop's verdict comes first.
        std::string fermat = display + (x.prime() ? " is a Fermat Probable prime! (" : " is not prime.  RES64: ");
        // Compares two truths: the Fermat verdict stands at the very start of the file if and only
        // if the case expects that test to run.
        EXPECT_EQ(out.find(fermat) == 0, c.fermat != 0) << out;
        if (x.prime()) {
            EXPECT_NE(out.find(display + " is prime! ("), std::string::npos) << out;
        } else {
            EXPECT_TRUE(ops.empty()) << "no proof after a composite Fermat test";
        }
        // The mark serves only to skip the Fermat test after an interruption, so it must be gone
        // once the candidate is decided.
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
        EXPECT_EQ(fermat_only, 0);
        expectBalanced();
    }
    // The Fermat_only setting of the run survives the Fermat test.
    fermat_only = 1;
    IniWriteInt(INI_FILE, "Verify", 0);
    IniWriteString(INI_FILE, "ErrorChecking", nullptr);
    Run r = run2("1", 2203);
    EXPECT_EQ(r.res, 1);
    EXPECT_EQ(fermat_only, 1);
}

TEST_F(Llr, KAbove2ToTheEGetsOnlyAProbablePrimeTestAbove400Digits)
{
    IniWriteInt(INI_FILE, "Verify", 0);
    // k has 1401 bits against an exponent of 100, and N has about 1500 bits, some 452 digits,
    // which puts these numbers past the 400 digits up to which the small path gives a proof.
    std::string kp = searchK(1400, 100, 1), kc = searchK(1400, 100, 0);
    struct Case {
        unsigned long format;
        std::string k;
        unsigned long e2, d;
        std::string line, display;
        // -1 leaves the outcome open: GMP alone decides, with no value stated in advance.
        int prime;
    } cases[] = {
        {0, kp, 100, 0, kp + " > 2^100, so we can only do a PRP test for " + kp + "*2^100-1.\n", kp + "*2^100-1", 1},
        {0, kc, 100, 0, kc + " > 2^100, so we can only do a PRP test for " + kc + "*2^100-1.\n", kc + "*2^100-1", 0},
        {23, "1", 100, 1400, "2^1400-1 > 2^100, so we can only do a PRP test for 2^1500-2^100-1.\n",
         "2^1500-2^100-1", -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.display);
        remove("kbnresults.txt");
        ops.clear();
        ndiff = c.d;
        mpz_t kz;
        mpz_init(kz);
        if (c.format == 23) {
            // The same number as d = 1400 gives in format 23: k = 2^1400 - 1, hence N = 2^1500 -
            // 2^100 - 1.
            mpz_setbit(kz, 1400);
            mpz_sub_ui(kz, kz, 1);
        } else {
            mpz_set_str(kz, c.k.c_str(), 10);
        }
        Number x(kz, c.e2);
        mpz_clear(kz);
        Run r = run(c.format, c.k.c_str(), 1, c.e2, 2, c.e2, 0);
        EXPECT_EQ(r.rc, 1);
        // A probable prime is reported with 1 as well; only the wording in the results file shows
        // that it is not a proof.
        EXPECT_EQ(r.res, x.prime() ? 1 : 0);
        if (c.prime >= 0) {
            EXPECT_EQ(x.prime(), c.prime != 0);
        }
        std::string out = results();
        EXPECT_EQ(out.compare(0, c.line.size(), c.line), 0) << out;
        // The probable-prime path's own verdicts (the Fermat loop shows a short text).
        std::string fermat = x.prime() ? " is a Fermat Probable prime! (" : " is not prime.  RES64: ";
        EXPECT_NE(out.find(fermat), std::string::npos) << out;
        if (x.prime()) {
            EXPECT_NE(out.find(c.display + " is Fermat, Lucas and Frobenius PRP!"), std::string::npos) << out;
        }
        EXPECT_EQ(out.find(" is prime! ("), std::string::npos) << "no proof claimed";
        expectBalanced();
    }
}

TEST_F(Llr, StopDuringTheFermatTestAndThenTheProofResumeEach)
{
    IniWriteInt(INI_FILE, "Verify", 0);
    Number x("1", 2203);
    THREAD_STOP = 1;  // honoured by the Fermat loop at once
    Run r = run2("1", 2203);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.res, 0);
    // The Fermat test was cut short, so no mark may claim that it was passed.
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
    EXPECT_TRUE(ops.empty());
    expectBalanced();
    // The next run finishes the Fermat test, marks it, and is stopped in the proof.
    stop_at = 900;
    Run r2 = run2("1", 2203);
    EXPECT_EQ(r2.rc, 0);
    // The mark and the 'z' file are left together: the first lets the next run skip the Fermat
    // test, the second lets it resume the proof.
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), 1);
    EXPECT_TRUE(exists(chk('z', x).c_str()));
    EXPECT_NE(results().find("1*2^2203-1 is a Fermat Probable prime! (664 decimal digits)"), std::string::npos);
    // The third goes straight to the proof.
    remove("kbnresults.txt");
    Run r3 = run2("1", 2203);
    EXPECT_EQ(r3.rc, 1);
    EXPECT_EQ(r3.res, 1);
    std::string out = results();
    EXPECT_EQ(out.find("Fermat"), std::string::npos) << out;
    EXPECT_EQ(out.compare(0, 34, "1*2^2203-1 is prime! (664 decimal "), 0) << out;
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
    expectBalanced();
}

// Damages the value of the main-loop checkpoint (its counter kept).
std::string damaged;
void damage(const char *name)
{
    // The buffer and the file functions work on the current FFT length, so a set-up must be live,
    // and it must match the one that wrote the file.
    double *v = fxgpalloc();
    unsigned long j = 0;
    if (readFromFile((char *)name, &j, v, nullptr)) {
        // Either way the new value differs from the old one, so the damage cannot turn out to be
        // no change.
        v[0] = v[0] == 0.0 ? 1.0 : 0.0;
        // Saved through the normal routine with the same counter, so the file is still accepted as
        // a checkpoint and only its value is wrong.
        writeToFile((char *)name, j, v, nullptr);
        // Set only after a successful read, which lets the test tell that the damage took place.
        damaged = name;
    }
    free(v);
}

uint64_t damage_at = 0;
double damaging_hook(uint64_t j, int c, double err)
{
    // Works once, then passes every call on to the ordinary hook. Without the reset the retry
    // would be damaged at the same iteration.
    if (damage_at && c == 6 && j == damage_at) {
        damage_at = 0;
        char name[16];
        // N is the global of the running test, so the name matches the checkpoint in use.
        tempFileName(name, sizeof name, 'z', N);
        damage(name);
        return 0.45;  // restart from the damaged file
    }
    return hook(j, c, err);
}

TEST_F(Llr, CompositeResultAfterAProbablePrimeIsRetriedOnTheHostPath)
{
    IniWriteInt(INI_FILE, "Verify", 0);
    // Replaces the hook installed by SetUp; TearDown removes whichever one is set.
    lf_roundoff_hook = damaging_hook;
    damaged.clear();
    damage_at = 600;
    Run r = run2("1", 2203);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1);
    EXPECT_FALSE(damaged.empty());
    std::string out = results();
    size_t err = out.find("Iter: 600/2202, ERROR: ROUND OFF (0.45) > 0.4\n");
    // 2^2203 - 1 is prime, so this verdict can only come from the damaged value. It contradicts
    // the Fermat test passed in the same call, and that contradiction is what sets off the retry.
    size_t comp = out.find("1*2^2203-1 is not prime.  KBN Res64: ");
    size_t retry = out.find("**** IT IS PROBABLY A FALSE NEGATIVE, RESTARTING USING FEWER GPU COMPUTING... ****\n");
    size_t prime = out.find("1*2^2203-1 is prime! (664 decimal digits)");
    ASSERT_NE(err, std::string::npos) << out;
    ASSERT_NE(comp, std::string::npos) << out;
    ASSERT_NE(retry, std::string::npos) << out;
    ASSERT_NE(prime, std::string::npos) << out;
    EXPECT_LT(err, comp);
    EXPECT_LT(comp, retry);
    EXPECT_LT(retry, prime);
    // No continuing line after a Fermat test in this call; one retry only.
    EXPECT_EQ(out.find("Continuing from last save file."), std::string::npos) << out;
    EXPECT_EQ(count(out, "FALSE NEGATIVE"), 1u);
    // The switch to the host path is still set after the call, along with the raised FFT increment
    // in the settings file.
    EXPECT_EQ(cufftonly, 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", -1), 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
    expectBalanced();
}

TEST_F(Llr, ResumedProofAfterTheFermatTestNeverRetriesAComposite)
{
    IniWriteInt(INI_FILE, "Verify", 0);
    Number x("1", 2203);
    stop_at = 700;
    ASSERT_EQ(run2("1", 2203).rc, 0);
    ASSERT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), 1);
    std::string z = chk('z', x);
    ASSERT_TRUE(exists(z.c_str()));
    // Damage the checkpoint while a set-up of the same length is live.
    giant g = x.gk();
    giant n = newgiant((int)(mpz_sizeinbase(x.N, 2) / 16 + 4));
    mpztog(x.N, n);
    // Builds k = 1, base 2, exponent 2203, c = -1, the same number the run uses, so that the
    // checkpoint can be read; zero means success.
    ASSERT_EQ(fxgpsetup(1.0, 2, 2203, -1, n), 0);
    damage(z.c_str());
    // The set-up is released before the next run makes its own.
    fxgpdone();
    free(n);
    free(g);
    remove("kbnresults.txt");
    Run r = run2("1", 2203);
    EXPECT_EQ(r.rc, 1);
    // The wrong result stands. The Fermat test was passed in an earlier call and is known here
    // only by its mark, so unlike in the test before, there is no retry.
    EXPECT_EQ(r.res, 0);
    std::string out = results();
    EXPECT_NE(out.find("1*2^2203-1 is not prime.  KBN Res64: "), std::string::npos) << out;
    EXPECT_EQ(out.find("FALSE NEGATIVE"), std::string::npos) << out;
    EXPECT_EQ(cufftonly, 0);
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", -1), -1);
}

}  // namespace
