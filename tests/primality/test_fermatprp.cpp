// Tests of the Fermat and strong probable-prime loop, driven the way the PRP
// set-up wrappers drive it, on real FFT set-ups of 1024 to a few thousand
// bits in the irrational-base, zero-padded and generic representations.
// GMP (mpz_powm, mpz_probab_prime_p) is the oracle of every verdict and
// residue; a round-off hook of the frame fakes errors and stop requests.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "tests/primality/fermat_driver.h"
#include "fxgpnum/fxgparith.h"
#include "frameio/output.h"

namespace {

// ---------------------------------------------------------------- hooks
uint64_t stop_at = 0;          // THREAD_STOP is set during this iteration's operation
struct FakeError {
    uint64_t at;
    double value;
    int passes;                // reported in this many passes of the iteration (not careful ones)
};
std::vector<FakeError> fake_errors;
std::vector<std::pair<uint64_t, int>> ops;  // (j, care) of every checked operation
std::function<void(uint64_t)> on_op;        // extra per-operation action

double hook(uint64_t j, int c, double err)
{
    (void)c;
    ops.push_back({j, care});
    if (on_op)
        on_op(j);
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    for (FakeError &f : fake_errors)
        if (f.at == j && f.passes > 0 && !care) {
            f.passes--;
            return f.value;
        }
    return err;
}

// ---------------------------------------------------------------- oracle helpers
bool gmpPrime(const FermatCase &cs)
{
    mpz_t Nz, Mz;
    mpz_inits(Nz, Mz, NULL);
    fermatNumbers(cs, Nz, Mz);
    bool p = mpz_probab_prime_p(Nz, 25) != 0;
    mpz_clears(Nz, Mz, NULL);
    return p;
}

// Bit length of the case's N.
uint64_t caseNlen(const FermatCase &cs)
{
    mpz_t Nz, Mz;
    mpz_inits(Nz, Mz, NULL);
    fermatNumbers(cs, Nz, Mz);
    uint64_t l = mpz_sizeinbase(Nz, 2);
    mpz_clears(Nz, Mz, NULL);
    return l;
}

// RES64 of the value the loop holds with counter j: a^(e >> (Nlen - j))
// modulo the set-up modulus (e = N - 1).
std::string partialRes64(const FermatCase &cs, uint64_t j, bool mod_full = false)
{
    mpz_t Nz, Mz, e, r;
    mpz_inits(Nz, Mz, e, r, NULL);
    fermatNumbers(cs, Nz, Mz);
    uint64_t nl = mpz_sizeinbase(Nz, 2);
    mpz_sub_ui(e, Nz, 1);
    mpz_fdiv_q_2exp(e, e, nl - j);
    mpz_set_si(r, cs.D ? 2 : cs.a);
    mpz_powm(r, r, e, mod_full || cs.D ? Mz : Nz);
    std::string s = fermatLow64(r);
    mpz_clears(Nz, Mz, e, r, NULL);
    return s;
}

// Bit of the exponent N-1 used by the squaring of iteration j.
int exponentBit(const FermatCase &cs, uint64_t j)
{
    mpz_t Nz, Mz, e;
    mpz_inits(Nz, Mz, e, NULL);
    fermatNumbers(cs, Nz, Mz);
    uint64_t nl = mpz_sizeinbase(Nz, 2);
    mpz_sub_ui(e, Nz, 1);
    int b = mpz_tstbit(e, nl - j - 1);
    mpz_clears(Nz, Mz, e, NULL);
    return b;
}

// Smallest k >= k0 (in steps) with k*b^n+c prime.
std::string firstPrimeK(uint64_t b, uint64_t n, int64_t c, unsigned long k0, unsigned long step)
{
    mpz_t v, p;
    mpz_inits(v, p, NULL);
    mpz_ui_pow_ui(p, b, n);
    for (unsigned long k = k0;; k += step) {
        mpz_mul_ui(v, p, k);
        if (c >= 0)
            mpz_add_ui(v, v, (unsigned long)c);
        else
            mpz_sub_ui(v, v, (unsigned long)-c);
        if (mpz_probab_prime_p(v, 25)) {
            mpz_clears(v, p, NULL);
            return std::to_string(k);
        }
    }
}

FermatCase form(const std::string &k, uint64_t b, uint64_t n, int64_t c, int64_t a = 3)
{
    FermatCase cs;
    cs.k = k;
    cs.b = b;
    cs.n = n;
    cs.c = c;
    cs.a = a;
    return cs;
}

FermatCase value(const std::string &v, int64_t a = 3)
{
    FermatCase cs;
    cs.nvalue = v;
    cs.a = a;
    return cs;
}

std::string mpzText(const mpz_t z)
{
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r = s;
    free(s);
    return r;
}

// A Carmichael number (6m+1)(12m+1)(18m+1) of 1031 bits, m = 2^340 + 2990664.
// Every base prime to it is a Fermat liar; a^((N-1)/2) is 1 modulo the
// first and third factors and (a / 12m+1) modulo the second.
std::string carmichael()
{
    mpz_t m, f, n;
    mpz_inits(m, f, n, NULL);
    mpz_ui_pow_ui(m, 2, 340);
    mpz_add_ui(m, m, 2990664);
    mpz_set_ui(n, 1);
    for (unsigned long t : {6UL, 12UL, 18UL}) {
        mpz_mul_ui(f, m, t);
        mpz_add_ui(f, f, 1);
        EXPECT_NE(mpz_probab_prime_p(f, 25), 0) << "factor " << t << "m+1";
        mpz_mul(n, n, f);
    }
    std::string s = mpzText(n);
    mpz_clears(m, f, n, NULL);
    return s;
}

// Legendre symbol (a / 12m+1) of the Carmichael number's second factor.
int carmichaelSecondSymbol(long a)
{
    mpz_t m, f;
    mpz_inits(m, f, NULL);
    mpz_ui_pow_ui(m, 2, 340);
    mpz_add_ui(m, m, 2990664);
    mpz_mul_ui(f, m, 12);
    mpz_add_ui(f, f, 1);
    int s = mpz_si_kronecker(a, f);
    mpz_clears(m, f, NULL);
    return s;
}

std::string nextPrimeAbove(unsigned bits, unsigned long add)
{
    mpz_t v;
    mpz_init(v);
    mpz_ui_pow_ui(v, 2, bits);
    mpz_add_ui(v, v, add);
    mpz_nextprime(v, v);
    std::string s = mpzText(v);
    mpz_clear(v);
    return s;
}

// ---------------------------------------------------------------- fixture
class FermatLoop : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        stop_at = 0;
        fake_errors.clear();
        ops.clear();
        on_op = nullptr;
        THREAD_STOP = 0;
        abonroundoff = 0;
        aborted = 0;
        ERRCHK = 0;
        cufftonly = 0;
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        PRECISION = 2;
        CUMULATIVE_TIMING = 0;
        interimResidues = 0;
        interimFiles = 0;
        maxroundoff = 0.4;
        showdigits = 0;
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        on_op = nullptr;
        lf_clear_recovery();
        abonroundoff = 0;
        aborted = 0;
        THREAD_STOP = 0;
        interimResidues = 0;
        interimFiles = 0;
        cufftonly = 0;
        ClassicTmpDir::TearDown();
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    static size_t count(const std::string &hay, const std::string &needle)
    {
        size_t n = 0;
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1))
            n++;
        return n;
    }
    static std::string checkpointName()
    {
        char name[16];
        tempFileName(name, sizeof name, 'z', N);
        return name;
    }
};

// Every representation: which one a case lands in.
enum Rep { IRR, ZP, GEN };
int repOf(const FermatRun &r) { return r.generic_mode ? GEN : (r.zp_mode ? ZP : IRR); }

// ---------------------------------------------------------------- verdicts

TEST_F(FermatLoop, PrimesOfEveryFormAreFermatProbablePrimes)
{
    struct Row {
        FermatCase cs;
        int rep;
    };
    std::vector<Row> rows = {
        {form("1", 2, 1279, -1), IRR},                                     // Mersenne prime
        {form(firstPrimeK(2, 1100, 1, 3, 2), 2, 1100, 1, 5), IRR},        // k*2^n+1, small k
        {form(firstPrimeK(2, 1100, -1, 16777217, 2), 2, 1100, -1), ZP},  // k of 25 bits
        {form(firstPrimeK(3, 700, -1, 2, 2), 3, 700, -1), GEN},           // k*3^n-1
        {form(firstPrimeK(1000003, 60, 1, 2, 2), 1000003, 60, 1, 7), GEN},// large base
        {value(nextPrimeAbove(1100, 12345)), GEN},                        // generic N
    };
    if (!classicSanitized())
        rows.push_back({form("1", 2, 2203, -1, 3), IRR});
    for (const Row &row : rows) {
        ASSERT_TRUE(gmpPrime(row.cs)) << fermatText(row.cs);
        FermatRun r = runFermat(row.cs);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 1);
        EXPECT_EQ(repOf(r), row.rep);
        char want[300];
        snprintf(want, sizeof want, "%s is base %ld-Fermat PRP! (%d decimal digits)  Time : ", r.text.c_str(),
                 (long)row.cs.a, nbdg);
        EXPECT_NE(results().find(want), std::string::npos) << results();
        EXPECT_EQ(lasterr_point, 0u);
    }
    EXPECT_EQ(count(results(), "Fermat PRP!"), rows.size());
}

TEST_F(FermatLoop, CompositesGiveTheResidueOfGmp)
{
    std::vector<FermatCase> rows = {
        form("3", 2, 1200, 1),                          // irrational base
        form("16777259", 2, 1100, 1),                   // zero-padded
        form("2", 3, 700, 1),                           // generic, base 3
        form("1000003", 10, 320, -1, 5),                // generic, base 10
        form("1152921504606846977", 2, 1100, -1),       // k above 53 bits: general set-up
        value(nextPrimeAbove(1500, 7) + "1"),           // a generic number, 10 times a prime plus 1
    };
    rows[4].general = 1;
    for (const FermatCase &cs : rows) {
        ASSERT_FALSE(gmpPrime(cs)) << fermatText(cs);
        FermatRun r = runFermat(cs);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(r.expect, 0);
        ASSERT_EQ(r.expect64.size(), 16u);
        EXPECT_EQ(r.res64, r.expect64);
        std::string want = r.text + " is not prime.  RES64: " + r.expect64 + "  Time : ";
        EXPECT_NE(results().find(want), std::string::npos) << results();
    }
}

TEST_F(FermatLoop, ResidueBelowTheBaseIsFormedFromItsMagnitude)
{
    // N = 3^1024 - 1 divides 3^N - 1 (N is a multiple of 1024), so a*x mod N
    // = 1 and the residue is 1 - 3 = -2.
    FermatCase cs = form("1", 3, 1024, -1);
    FermatRun r = runFermat(cs);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.expect64, "0000000000000002");
    EXPECT_EQ(r.res64, "0000000000000002");
}

TEST_F(FermatLoop, OldResidueFieldWithOldRes64)
{
    IniWriteInt(INI_FILE, "OldRes64", 1);
    FermatCase cs = form("3", 2, 1200, 1);
    FermatRun r = runFermat(cs);
    ASSERT_EQ(r.res, 0);
    // OLD64 is the RES64 of the plain residue a^(N-1) mod N.
    std::string old = partialRes64(cs, caseNlen(cs));
    std::string want = r.text + " is not prime.  RES64: " + r.expect64 + ".  OLD64: " + old + "  Time : ";
    EXPECT_NE(results().find(want), std::string::npos) << results();
}

// ---------------------------------------------------------------- strong check

TEST_F(FermatLoop, FermatPseudoprimesAndTheHalfWayCheck)
{
    std::string carm = carmichael();
    ASSERT_EQ(carmichaelSecondSymbol(11), -1);
    ASSERT_EQ(carmichaelSecondSymbol(3), 1);
    struct Row {
        FermatCase cs;
        int strong;
        int verdict;
        const char *words;
    };
    FermatCase c3 = value(carm, 3), c11 = value(carm, 11);
    FermatCase mers = form("1", 2, 1031, -1, 2);   // 2^1031-1: composite, 2 is a strong liar
    FermatCase prime1 = form(firstPrimeK(2, 1100, 1, 3, 2), 2, 1100, 1);   // N = 1 mod 4
    FermatCase prime3 = form("1", 2, 1279, -1, 5);                         // N = 3 mod 4
    std::vector<Row> rows = {
        {c11, 0, 1, "is base 11-Fermat PRP!"},
        {c11, 1, 0, "is not prime, although base 11-Fermat PSP!!"},
        {c3, 0, 1, "is base 3-Fermat PRP!"},
        {c3, 1, 1, "is base 3-Strong Fermat PRP!"},   // N = 1 mod 4: one comparison only
        {mers, 1, 1, "is base 2-Strong Fermat PRP!"},  // N = 3 mod 4: the whole strong test
        {prime1, 1, 1, "is base 3-Strong Fermat PRP!"},
        {prime3, 1, 1, "is base 5-Strong Fermat PRP!"},
    };
    ASSERT_FALSE(gmpPrime(c3));
    ASSERT_FALSE(gmpPrime(mers));
    for (Row &row : rows) {
        row.cs.strong = row.strong;
        FermatRun r = runFermat(row.cs);
        SCOPED_TRACE(r.text + " strong " + std::to_string(row.strong));
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, row.verdict);
        EXPECT_EQ(r.expect, row.verdict);
        std::string want = r.text + " " + row.words;
        if (row.verdict)
            want += " (" + std::to_string(nbdg) + " decimal digits)";
        EXPECT_NE(results().find(want + "  Time : "), std::string::npos) << results();
    }
}

TEST_F(FermatLoop, StrongCheckEndsTheLoopAtTheHalfWayPoint)
{
    FermatCase cs = form("1", 2, 1279, -1, 3);
    cs.strong = 1;
    uint64_t last = 0;
    on_op = [&](uint64_t j) { last = j; };
    FermatRun r = runFermat(cs);
    EXPECT_EQ(r.res, 1);
    // The last squaring done is that of iteration Nlen-2, bringing j to Nlen-1.
    EXPECT_EQ(last, caseNlen(cs) - 2);
    cs.strong = 0;
    last = 0;
    r = runFermat(cs);
    EXPECT_EQ(last, caseNlen(cs) - 1);
}

// ---------------------------------------------------------------- quotient forms

TEST_F(FermatLoop, CofactorsOnTheSpecialFormAndOnTheFullNumber)
{
    // (3^1091-1)/2 is prime, (3^1093-1)/2 is not (but, as every (3^p-1)/2,
    // a base-3 Fermat pseudoprime).
    struct Row {
        uint64_t n;
        int general;
        int strong;
        int64_t a;
    };
    std::vector<Row> rows = {{1091, 0, 0, 3}, {1091, 1, 0, 5}, {1091, 1, 1, 3},
                             {1093, 0, 0, 5}, {1093, 1, 0, 5}, {1093, 1, 0, 3}};
    for (const Row &row : rows) {
        FermatCase cs = form("1", 3, row.n, -1, row.a);
        cs.factor = "2";
        cs.general = row.general;
        cs.strong = row.strong;
        FermatRun r = runFermat(cs);
        SCOPED_TRACE(std::to_string(row.n) + " general " + std::to_string(row.general));
        ASSERT_EQ(gmpPrime(cs), row.n == 1091);
        bool prime = row.n == 1091 || row.a == 3;   // prime, or a Fermat pseudoprime to the base
        EXPECT_EQ(r.expect, prime ? 1 : 0);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, prime ? 1 : 0);
        std::string shown = "(1*3^" + std::to_string(row.n) + "-1)/2";
        std::string res = results();
        if (prime) {
            const char *kind = row.strong ? "-Strong Fermat PRP! (" : "-Fermat PRP! (";
            EXPECT_NE(res.find(shown + " is base " + std::to_string(row.a) + kind + std::to_string(nbdg) + " decimal digits)"),
                      std::string::npos)
                << res;
        } else {
            // Residue modulo the cofactor, whichever modulus was set up.
            EXPECT_EQ(r.res64, r.expect64);
            EXPECT_NE(res.find(shown + " is not prime.  RES64: " + r.expect64), std::string::npos) << res;
        }
        EXPECT_EQ(r.generic_mode, 1);
    }
}

TEST_F(FermatLoop, StrongCheckOfACofactorSetUpOnTheFullNumber)
{
    // (2^1709+1)/3 is prime.  Set up modulo the full number 2^1709+1, the
    // half-way value is +-1 modulo the cofactor but not modulo the full
    // number for a base chosen here; the check must decide on the cofactor.
    FermatCase cs = form("1", 2, 1709, 1);
    cs.factor = "3";
    cs.general = 1;
    cs.strong = 1;
    ASSERT_TRUE(gmpPrime(cs));
    mpz_t Nz, Mz, e, x, t;
    mpz_inits(Nz, Mz, e, x, t, NULL);
    fermatNumbers(cs, Nz, Mz);
    mpz_sub_ui(e, Nz, 1);
    mpz_fdiv_q_2exp(e, e, 1);
    int64_t a = 0;
    for (int64_t cand : {5, 7, 11, 13, 17, 19, 23}) {
        mpz_set_si(x, cand);
        mpz_powm(x, x, e, Mz);
        mpz_add_ui(t, x, 1);
        if (mpz_cmp_ui(x, 1) != 0 && mpz_cmp(t, Mz) != 0) {
            a = cand;
            break;
        }
    }
    mpz_clears(Nz, Mz, e, x, t, NULL);
    ASSERT_NE(a, 0);
    cs.a = a;
    FermatRun r = runFermat(cs);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1);
    EXPECT_EQ(r.generic_mode, 1);
    EXPECT_NE(results().find("(1*2^1709+1)/3 is base " + std::to_string(a) + "-Strong Fermat PRP! ("),
              std::string::npos)
        << results();
}

TEST_F(FermatLoop, LongFactorListIsShownOnTheScreenOnly)
{
    // Small prime factors of 2^1200-1 as the known factors.
    mpz_t m;
    mpz_init(m);
    mpz_ui_pow_ui(m, 2, 1200);
    mpz_sub_ui(m, m, 1);
    std::string list;
    for (unsigned long p = 3; p < 2000; p += 2) {
        bool isp = true;
        for (unsigned long d = 3; d * d <= p; d += 2)
            if (p % d == 0)
                isp = false;
        if (isp && mpz_divisible_ui_p(m, p))
            list += (list.empty() ? "" : "/") + std::to_string(p);
    }
    mpz_clear(m);
    ASSERT_GE(list.size(), 40u);
    FermatCase cs = form("1", 2, 1200, -1);
    cs.factor = list;
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    FermatRun r = runFermat(cs);
    std::string screen = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, r.expect);
    if (!r.expect) {
        EXPECT_EQ(r.res64, r.expect64);
    }
    EXPECT_NE(screen.find("Known factors used for PRP test were: " + list + "\n"), std::string::npos);
    EXPECT_EQ(results().find("Known factors"), std::string::npos);
    EXPECT_NE(results().find("(1*2^1200-1)/known_factors is "), std::string::npos) << results();
}

// ---------------------------------------------------------------- DivPhi

TEST_F(FermatLoop, DivPhiStepsAnswerWhetherMDivides)
{
    // F_10 = 2^1024+1 divides 2^(2^11)-1 but not 2^(2^10)-1; as 4^512+1 it
    // divides 2^(4^6)-1 but not 2^(4^5)-1.  2^2187-1 = k*3+1 divides
    // 2^(3^7)-1 but not 2^(3^6)-1.
    mpz_t k3;
    mpz_init(k3);
    mpz_ui_pow_ui(k3, 2, 2187);
    mpz_sub_ui(k3, k3, 2);
    mpz_divexact_ui(k3, k3, 3);
    std::string bigk = mpzText(k3);
    mpz_clear(k3);
    struct Row {
        FermatCase cs;
        int D;
        int divides;
    };
    std::vector<Row> rows = {
        {form("1", 2, 1024, 1), 11, 1}, {form("1", 2, 1024, 1), 10, 0},
        {form("1", 4, 512, 1), 6, 1},   {form("1", 4, 512, 1), 5, 0},
        {form(bigk, 3, 1, 1), 7, 1},    {form(bigk, 3, 1, 1), 6, 0},
        {form("12345", 6, 400, 1), 9, 0},
    };
    rows[4].cs.general = 1;
    rows[5].cs.general = 1;
    verbose = 1;   // a DivPhi step still writes no start line
    for (Row &row : rows) {
        for (int st = 0; st < 2; st++) {
            row.cs.D = row.D;
            row.cs.a = 2;
            row.cs.strong = st;   // the strong setting does not turn a divisibility step into a PRP test
            FermatRun r = runFermat(row.cs);
            SCOPED_TRACE(r.text + " D " + std::to_string(row.D) + " strong " + std::to_string(st));
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(r.expect, row.divides);
            EXPECT_EQ(r.res, row.divides);
            std::string want = r.text + (row.divides ? " Divides 2^" : " does not divide 2^") +
                               std::to_string(row.cs.b) + "^" + std::to_string(row.D) + "-1  Time : ";
            EXPECT_NE(results().find(want), std::string::npos) << results().substr(0, 3000);
        }
    }
    EXPECT_EQ(results().find("Starting probable prime test"), std::string::npos);
    EXPECT_EQ(results().find("RES64"), std::string::npos);
}

// ---------------------------------------------------------------- stop and resume

TEST_F(FermatLoop, StopWritesACheckpointAndResumeGivesTheSameResidue)
{
    struct Row {
        FermatCase cs;
        int rep;
        int strong;
    };
    std::vector<Row> rows = {
        {form("3", 2, 1200, 1), IRR, 0},
        {form("16777259", 2, 1100, 1), ZP, 0},
        {form("2", 3, 700, 1), GEN, 0},
        {form(firstPrimeK(3, 700, -1, 2, 2), 3, 700, -1), GEN, 1},
    };
    for (const Row &row : rows) {
        FermatCase cs = row.cs;
        cs.strong = row.strong;
        uint64_t nl = caseNlen(cs);
        std::vector<uint64_t> stops = {1, 300, nl - 40};
        // Uninterrupted reference.
        FermatRun ref = runFermat(cs);
        ASSERT_EQ(ref.rc, 1);
        ASSERT_EQ(repOf(ref), row.rep);
        size_t si = 0;
        std::vector<std::string> seen;
        stop_at = stops[0];
        FermatRun r = runFermat(cs, [&](FermatRun &run) {
            // The checkpoint holds the counter after the stopped iteration
            // and the value a^(top bits of N-1) at that counter.
            EXPECT_EQ(run.res, 0);
            std::string name = checkpointName();
            ASSERT_TRUE(exists(name.c_str()));
            double *x = fxgpalloc();
            unsigned long j = 0;
            ASSERT_TRUE(readFromFile((char *)name.c_str(), &j, x, nullptr));
            EXPECT_EQ(j, stops[si] + 2);   // stop seen at the next iteration's poll
            giant g = newgiant(8 * FFTLEN + 16);
            fxgptogiant(x, g);
            char r64[17];
            formatresidue(g, r64);
            EXPECT_EQ(std::string(r64), partialRes64(cs, j)) << "at " << j;
            free(g);
            free(x);
            si++;
            stop_at = si < stops.size() ? stops[si] : 0;
        });
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.stops, 3);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, ref.res);
        EXPECT_EQ(r.res64, ref.res64);
        if (!ref.res) {
            EXPECT_EQ(r.res64, r.expect64);
        }
        EXPECT_FALSE(exists(r.chkname.c_str()));
    }
}

TEST_F(FermatLoop, ResumeLineCarriesBitAndTruncatedPercentage)
{
    verbose = 1;
    FermatCase cs = form("3", 2, 1200, 1);
    uint64_t nl = caseNlen(cs);
    stop_at = 598;   // checkpoint at bit 600
    FermatRun r = runFermat(cs);
    EXPECT_EQ(r.stops, 1);
    char want[200];
    double p = 600.0 * 100.0 / (double)nl - 0.005;
    snprintf(want, sizeof want, "Resuming probable prime test of %s at bit 600 [%.2f%%]\n", r.text.c_str(), p);
    EXPECT_NE(results().find(want), std::string::npos) << results();
    EXPECT_EQ(count(results(), "Starting probable prime test of " + r.text + "\n"), 1u);
    EXPECT_EQ(r.res64, r.expect64);
}

TEST_F(FermatLoop, StopJustBeforeTheHalfWayCheckResumesIntoIt)
{
    // The stop arrives during the iteration that brings j to Nlen-1: the
    // checkpoint holds a^((N-1)/2) and the next run decides from it.
    std::string carm = carmichael();
    std::vector<std::pair<FermatCase, int>> rows = {
        {form("1", 2, 1279, -1, 3), 1},   // prime: strong PRP
        {value(carm, 11), 0},             // caught by the half-way check
        {value(carm, 3), 1},              // passes it
    };
    for (auto &row : rows) {
        FermatCase cs = row.first;
        cs.strong = 1;
        uint64_t nl = caseNlen(cs);
        stop_at = nl - 3;
        FermatRun r = runFermat(cs, [&](FermatRun &) {
            std::string name = checkpointName();
            double *x = fxgpalloc();
            unsigned long j = 0;
            ASSERT_TRUE(readFromFile((char *)name.c_str(), &j, x, nullptr));
            EXPECT_EQ(j, nl - 1);
            giant g = newgiant(8 * FFTLEN + 16);
            fxgptogiant(x, g);
            char r64[17];
            formatresidue(g, r64);
            EXPECT_EQ(std::string(r64), partialRes64(cs, nl - 1));
            free(g);
            free(x);
        });
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.stops, 1);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, row.second);
    }
    EXPECT_EQ(count(results(), "Strong Fermat PRP!"), 2u);
    EXPECT_EQ(count(results(), "although base 11-Fermat PSP!!"), 1u);
}

TEST_F(FermatLoop, StopDuringTheLastIterationOfAStrongTestResumesAtTheEnd)
{
    // The half-way check failed, so the last squaring runs and a stop during
    // it saves x = a^(N-1) at the end.  When x is not 1 the verdict follows
    // from x alone and the save is resumed; x = 1 (a pseudoprime to a) needs
    // the half-way value, which is gone, so that run starts again.
    struct Row {
        FermatCase cs;
        bool resumed;
        const char *verdict;
    };
    std::vector<Row> rows = {
        {form("1", 2, 1277, -1, 3), true, "is not prime.  RES64: "},
        {value(carmichael(), 11), false, "is not prime, although base 11-Fermat PSP!!"},
    };
    for (Row &row : rows) {
        FermatCase cs = row.cs;
        cs.strong = 1;
        uint64_t nl = caseNlen(cs);
        stop_at = nl - 2;
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        FermatRun r = runFermat(cs, [&](FermatRun &) {
            std::string name = checkpointName();
            double *x = fxgpalloc();
            unsigned long j = 0;
            EXPECT_TRUE(readFromFile((char *)name.c_str(), &j, x, nullptr));
            EXPECT_EQ(j, nl);
            free(x);
        });
        std::string screen = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.stops, 1);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(screen.find("Error reading") == std::string::npos, row.resumed) << screen;
        EXPECT_EQ(screen.find("Resuming probable prime test") != std::string::npos, row.resumed) << screen;
        EXPECT_EQ(count(results(), row.verdict), 1u) << results();
        if (!r.expect64.empty())
            EXPECT_EQ(r.res64, r.expect64);
        EXPECT_FALSE(exists(r.chkname.c_str()));
    }
}

TEST_F(FermatLoop, CheckpointWithAnImpossibleCounterStartsAfresh)
{
    // A counter past the end (or, with the strong check, past the half-way
    // point, whose value is gone) cannot be resumed: the run starts again
    // and still decides right.
    FermatCase pr = form("1", 2, 1279, -1, 3);
    uint64_t nl = caseNlen(pr);
    struct Row {
        unsigned long j;
        int strong;
    };
    std::vector<Row> rows = {{nl + 7, 0}, {0, 0}, {nl, 1}};
    for (const Row &row : rows) {
        FermatCase cs = pr;
        cs.strong = row.strong;
        // Plant a file under the loop's name, holding a^(N-1) for the
        // strong row (what a save right before the verdict would hold).
        std::string text;
        fermatPrepare(cs, text);
        ASSERT_EQ(fermatSetup(cs), 0);
        double *x = fxgpalloc();
        itofxgp(row.strong ? 1 : 12345, x);
        std::string name = checkpointName();
        ASSERT_TRUE(writeToFile((char *)name.c_str(), row.j, x, nullptr));
        free(x);
        fxgpdone();
        fermatFinish();
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        FermatRun r = runFermat(cs);
        std::string screen = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        SCOPED_TRACE("j " + std::to_string(row.j));
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 1);
        EXPECT_NE(screen.find("Error reading " + name + " intermediate file, j = " + std::to_string(row.j)),
                  std::string::npos)
            << screen;
        EXPECT_EQ(screen.find("Resuming"), std::string::npos);
        EXPECT_FALSE(exists(name.c_str()));
    }
}

// ---------------------------------------------------------------- round-off recovery

TEST_F(FermatLoop, ReproducibleRoundOffIsRedoneOnTheHostPath)
{
    FermatCase cs = form("2", 3, 700, 1);
    FermatCase cs2 = form("5", 2, 1200, -1);
    for (FermatCase *c : {&cs, &cs2}) {
        // An iteration whose exponent bit is 1, so the redo must multiply.
        uint64_t K = 700;
        while (K < 900 && !exponentBit(*c, K))
            K++;
        ASSERT_LT(K, 900u);
        lf_clear_recovery();
        fake_errors = {{K, 0.45, 2}};
        ops.clear();
        unsigned long saved_after = 0;
        on_op = [&](uint64_t j) {
            // The checkpoint written right after the redone iteration.
            if (j == K + 1 && saved_after == 0 && maxerr_recovery_mode[6]) {
                double *x = fxgpalloc();
                std::string name = checkpointName();
                if (readFromFile((char *)name.c_str(), &saved_after, x, nullptr) == 0)
                    saved_after = 1;
                free(x);
            }
        };
        FermatRun r = runFermat(*c);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.restarts, 2);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, r.expect);
        EXPECT_EQ(r.res64, r.expect64);
        // The third pass does iteration K carefully (host path).
        bool careful_at_k = false;
        for (auto &o : ops)
            if (o.first == K && o.second)
                careful_at_k = true;
        EXPECT_TRUE(careful_at_k);
        EXPECT_EQ(saved_after, K + 1);
        std::string res = results();
        EXPECT_NE(res.find("Iter: " + std::to_string(K) + "/" + std::to_string(caseNlen(*c)) +
                           ", ERROR: ROUND OFF (0.45) > 0.4\n"),
                  std::string::npos)
            << res;
        EXPECT_NE(res.find("Disregard last error."), std::string::npos);
        EXPECT_EQ(lasterr_point, 0u);
        on_op = nullptr;
        fake_errors.clear();
    }
}

TEST_F(FermatLoop, DifferentRoundOffAtTheSameBitMovesToALongerLength)
{
    // Two different values at the same bit: the next set-up takes the next
    // FFT length and starts from the beginning (the old checkpoint is gone).
    std::vector<FermatCase> rows = {form("5", 2, 3000, -1), form("2", 3, 700, 1)};
    for (const FermatCase &cs : rows) {
        lf_clear_recovery();
        fake_errors = {{600, 0.45, 1}};
        int seen600 = 0;
        uint64_t first_after = 0;
        on_op = [&](uint64_t j) {
            if (seen600 == 2 && first_after == 0)
                first_after = j;   // first operation after the second error
            if (j == 600 && ++seen600 == 2)
                fake_errors = {{600, 0.47, 1}};
        };
        FermatRun r = runFermat(cs);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(r.restarts, 2) << results();
        EXPECT_GT(r.fftlen_last, r.fftlen);
        EXPECT_EQ(first_after, 1u);   // the longer length starts at bit 1
        EXPECT_EQ(r.res, r.expect);
        EXPECT_EQ(r.res64, r.expect64);
        std::string res = results();
        EXPECT_NE(res.find("Unrecoverable error, Restarting with  larger FFT length...\n"), std::string::npos) << res;
        EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", 0), 0);   // deleted by the driver after the candidate
        on_op = nullptr;
        fake_errors.clear();
        remove("kbnresults.txt");
    }
}

TEST_F(FermatLoop, InterimFilesHoldTheValueAtTheirBit)
{
    FermatCase cs = form("2", 3, 700, 1);
    interimFiles = 400;
    std::vector<std::pair<unsigned long, std::string>> seen;
    std::string name;
    on_op = [&](uint64_t j) {
        // Read the copies while the set-up that wrote them is live.
        if (j == caseNlen(cs) - 1) {
            for (int i = 1; i <= 2; i++) {
                char fn[32];
                snprintf(fn, sizeof fn, "%.8s.%03d", name.c_str(), i);
                double *x = fxgpalloc();
                unsigned long jj = 0;
                if (readFromFile(fn, &jj, x, nullptr)) {
                    giant g = newgiant(8 * FFTLEN + 16);
                    fxgptogiant(x, g);
                    char r64[17];
                    formatresidue(g, r64);
                    seen.push_back({jj, r64});
                    free(g);
                }
                free(x);
            }
        }
    };
    std::string text;
    fermatPrepare(cs, text);
    name = checkpointName();
    fermatFinish();
    FermatRun r = runFermat(cs);
    EXPECT_EQ(r.res64, r.expect64);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first, 400u);
    EXPECT_EQ(seen[0].second, partialRes64(cs, 400));
    EXPECT_EQ(seen[1].first, 800u);
    EXPECT_EQ(seen[1].second, partialRes64(cs, 800));
}

TEST_F(FermatLoop, HostPathGivesTheSameResidues)
{
    std::vector<FermatCase> rows = {form("3", 2, 1200, 1), form("16777259", 2, 1100, 1), form("2", 3, 700, 1)};
    for (const FermatCase &cs : rows) {
        FermatRun gpu = runFermat(cs);
        cufftonly = 1;
        FermatRun host = runFermat(cs);
        cufftonly = 0;
        SCOPED_TRACE(gpu.text);
        EXPECT_EQ(host.res64, gpu.res64);
        EXPECT_EQ(host.res64, gpu.expect64);
        EXPECT_EQ(host.res, 0);
    }
}

TEST_F(FermatLoop, AbortNamesTheCallersTextAndRemovesTheCheckpoint)
{
    for (int stop_on_abort = 0; stop_on_abort < 2; stop_on_abort++) {
        IniWriteInt(INI_FILE, "StopOnAbort", stop_on_abort);
        IniWriteInt(INI_FILE, "PgenLine", 5);
        abonroundoff = 1;
        aborted = 0;
        lf_clear_recovery();
        FermatCase cs = form("1", 3, 1093, -1);
        cs.factor = "2";
        fake_errors = {{400, 0.5, 1}};
        FermatRun r = runFermat(cs);
        SCOPED_TRACE(stop_on_abort);
        EXPECT_EQ(r.rc, stop_on_abort ? 0 : 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(aborted, 1);
        EXPECT_NE(results().find("Fatal Error, Check Number = 6, test of " + r.text + " aborted\n"),
                  std::string::npos)
            << results();
        EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", 0), stop_on_abort ? 6 : 5);
        EXPECT_EQ(results().find("is not prime"), std::string::npos);
        EXPECT_FALSE(exists(r.chkname.c_str()));
        fake_errors.clear();
        remove("kbnresults.txt");
    }
    abonroundoff = 0;
}

// ---------------------------------------------------------------- refusals

TEST_F(FermatLoop, UnusableBasesAreRefused)
{
    FermatCase pr = form("1", 2, 1279, -1);
    std::vector<int64_t> bases = {1, 0, -3, (int64_t)INT_MAX + 1, 1000};
    for (int64_t a : bases) {
        std::string text;
        fermatPrepare(pr, text);
        fxgpsetmaxmulbyconst(a == 1000 ? 999 : 3);   // 1000: above the set-up's bound
        ASSERT_EQ(fxgpsetup(1.0, 2, 1279, -1, N), 0);
        int res = -1;
        int rc = commonPRP(a, &res, text.c_str());
        SCOPED_TRACE(a);
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(res, 0);
        EXPECT_FALSE(exists(checkpointName().c_str()));
        fxgpdone();
        fermatFinish();
        EXPECT_NE(results().find(text + " : base " + std::to_string(a) +
                                 " cannot be used for a probable prime test.\n"),
                  std::string::npos)
            << results();
    }
    EXPECT_EQ(results().find("PRP!"), std::string::npos);
}

TEST_F(FermatLoop, LargeBasesOnlyWhereTheMultiplierStaysExact)
{
    // The generic reduction cannot carry a multiplier of 2^16 (its residues
    // would be wrong): refused there, while the irrational base carries it.
    FermatCase gen = form("2", 3, 700, 1, 65537);
    FermatRun r = runFermat(gen);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.calls, 1);
    EXPECT_NE(results().find(r.text + " : base 65537 cannot be used for a probable prime test.\n"),
              std::string::npos)
        << results();
    EXPECT_EQ(results().find("RES64"), std::string::npos);
    for (FermatCase cs : {form("2", 3, 700, 1, 1021), form("2", 3, 2600, 1, 1021), form("5", 2, 1200, -1, 65537)}) {
        FermatRun ok = runFermat(cs);
        SCOPED_TRACE(ok.text + " a " + std::to_string(cs.a));
        EXPECT_EQ(ok.res, ok.expect);
        EXPECT_EQ(ok.res64, ok.expect64);
        EXPECT_EQ(ok.generic_mode, cs.b == 3 ? 1 : 0);
    }
}

// ---------------------------------------------------------------- output

TEST_F(FermatLoop, StartAndDescriptionLines)
{
    verbose = 1;
    showdigits = 1;
    VERBOSE = 1;
    FermatCase cs = form("3", 2, 1200, 1);
    testing::internal::CaptureStdout();
    FermatRun r = runFermat(cs);
    std::string screen = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    char want[200];
    snprintf(want, sizeof want, "Starting probable prime test of %s (%d decimal digits)\n", r.text.c_str(), nbdg);
    EXPECT_NE(results().find(want), std::string::npos) << results();
    EXPECT_NE(screen.find(want), std::string::npos);
    // The FFT description with the base: carriage return on the screen,
    // newline in the results file.
    std::string res = results();
    size_t at = res.find(", a = 3\n");
    ASSERT_NE(at, std::string::npos) << res;
    size_t bol = res.rfind('\n', at);
    std::string desc = res.substr(bol + 1, at - bol - 1);
    EXPECT_FALSE(desc.empty());
    EXPECT_NE(screen.find(desc + ", a = 3\r"), std::string::npos);
    // Composite verdict: no inverse video.
    EXPECT_EQ(screen.find("\033[7m"), std::string::npos);
    EXPECT_NE(screen.find(r.text + " is not prime.  RES64: "), std::string::npos);
}

TEST_F(FermatLoop, OutputPrimesAndCompositesWriteTheVerdictOnceAsALine)
{
    FermatCase pr = form("1", 2, 1279, -1);
    FermatCase co = form("3", 2, 1200, 1);
    struct Row {
        const char *key;
        FermatCase *cs;
        int prime;
    };
    std::vector<Row> rows = {{"OutputPrimes", &pr, 1}, {"OutputComposites", &co, 0}};
    for (const Row &row : rows) {
        remove("kbnresults.txt");
        IniWriteInt(INI_FILE, row.key, 1);
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        FermatRun r = runFermat(*row.cs);
        std::string screen = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        IniWriteString(INI_FILE, row.key, nullptr);
        std::string verdict = row.prime ? r.text + " is base 3-Fermat PRP! (" + std::to_string(nbdg) +
                                              " decimal digits)"
                                        : r.text + " is not prime.  RES64: " + r.expect64;
        EXPECT_EQ(results(), verdict + "\n");
        EXPECT_NE(screen.find(verdict), std::string::npos);
        EXPECT_NE(screen.find("  Time : "), std::string::npos);
        if (row.prime) {
            EXPECT_NE(screen.find("\033[7m" + verdict + "\033[0m"), std::string::npos);
        }
    }
}

TEST_F(FermatLoop, ProgressResultsAndInterimLines)
{
    FermatCase cs = form("2", 3, 700, 1);
    uint64_t nl = caseNlen(cs);
    ITER_OUTPUT = 500;
    ITER_OUTPUT_RES = 1000;
    interimResidues = 200;
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    FermatRun r = runFermat(cs);
    std::string screen = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    char want[300];
    snprintf(want, sizeof want, "%s, bit: 500 / %lu [%.2f%%].  Time per bit: ", r.text.c_str(), (unsigned long)nl,
             500.0 * 100.0 / (double)nl - 0.005);
    EXPECT_NE(screen.find(want), std::string::npos) << screen.substr(0, 2000);
    std::string res = results();
    snprintf(want, sizeof want, "Bit 1000 / %lu\n", (unsigned long)nl);
    EXPECT_EQ(count(res, want), 1u);
    // Two interim residues per period, each that of the value at its bit.
    for (uint64_t j : {200, 201, 400, 401, 1000, 1001}) {
        std::string line = r.text + " interim residue " + partialRes64(cs, j) + " at bit " + std::to_string(j) + "\n";
        EXPECT_EQ(count(res, line), 1u) << line;
    }
    size_t expected = 0;
    for (uint64_t j = 2; j <= nl; j++)
        if (j % 200 < 2)
            expected++;
    EXPECT_EQ(count(res, " interim residue "), expected) << res;
    EXPECT_EQ(r.res64, r.expect64);
}

}  // namespace
