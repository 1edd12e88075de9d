// Tests of the (2^n+1)/3 tests: verdicts on known Wagstaff primes and on
// composites, residues against GMP, the dual run, stop and resume with the
// stored shifts, a restart after a round-off error, interim residues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"
#include "primality/wsprp.h"

namespace {

// Low 64 bits of the magnitude of v as 16 hex digits. The sign goes first because differences such
// as S_m - S_0 can be negative: -5 and 5 both give 0000000000000005.
std::string hex64(const mpz_t v)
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

// Independent GMP reference for one exponent. It owns N from constructor to destructor, and n must
// be odd: only then is 2^n + 1 a multiple of 3, which the exact division relies on. For n = 7, 129
// / 3 = 43.
struct Oracle {
    mpz_t N;
    explicit Oracle(unsigned long n)
    {
        mpz_init(N);
        mpz_ui_pow_ui(N, 2, n);
        mpz_add_ui(N, N, 1);
        mpz_divexact_ui(N, N, 3);
    }
    ~Oracle() { mpz_clear(N); }
    int digits() const
    {
        char *s = mpz_get_str(nullptr, 10, N);
        int d = (int)strlen(s);
        // With a null buffer GMP allocates the string through its default malloc-based allocator,
        // so the caller releases it with free.
        free(s);
        return d;
    }
    // GMP returns 1 for a probable prime and 2 for a proven one, and both count as prime here.
    bool prime() const { return mpz_probab_prime_p(N, 30) != 0; }
    // RES64 of 27^N - 27 mod N and of 27^(N-1) mod N (the OLD64 field).
    std::string strongRes(std::string *old = nullptr) const
    {
        mpz_t t, e;
        mpz_inits(t, e, NULL);
        mpz_sub_ui(e, N, 1);
        mpz_set_ui(t, 27);
        mpz_powm(t, t, e, N);
        // The OLD64 value has to be taken here, while t is still 27^(N-1). The next steps turn t
        // into 27^N - 27.
        if (old) *old = hex64(t);
        mpz_mul_ui(t, t, 27);
        mpz_mod(t, t, N);
        // No reduction follows, so a residue below 27 goes negative and hex64 prints its
        // magnitude. For a prime N the power before the last multiplication is 1, and the result
        // is 27 - 27 = 0.
        mpz_sub_ui(t, t, 27);
        std::string r = hex64(t);
        mpz_clears(t, e, NULL);
        return r;
    }
    // S_m - S_0 of S_0 = 3/2, S_{i+1} = S_i^2 - 2 mod N, with S_m in [0, N).
    std::string vrbaRes(unsigned long m) const
    {
        mpz_t s, s0;
        mpz_inits(s, s0, NULL);
        // N is odd, so (N + 3) / 2 is a whole number that stands for 3/2 mod N. For N = 43 it is
        // 23, and 2 * 23 = 46 = 3 mod 43.
        mpz_add_ui(s0, N, 3);
        mpz_fdiv_q_2exp(s0, s0, 1);
        mpz_set(s, s0);
        for (unsigned long i = 0; i < m; i++) {
            mpz_mul(s, s, s);
            mpz_sub_ui(s, s, 2);
            mpz_mod(s, s, N);
        }
        // The difference is left unreduced and is negative when S_m is below S_0. Reducing it mod
        // N would give other low bits than the expected residue.
        mpz_sub(s, s, s0);
        std::string r = hex64(s);
        mpz_clears(s, s0, NULL);
        return r;
    }
    // RES64 of X - 9, X = 3^(2^m) mod N (the strong interim value).
    std::string strongInterim(unsigned long m) const
    {
        mpz_t t;
        mpz_init_set_ui(t, 3);
        for (unsigned long i = 0; i < m; i++) {
            mpz_mul(t, t, t);
            mpz_mod(t, t, N);
        }
        // Why 9: 2^n = 3N - 1 = 3(N-1) + 2, so after n squarings X = 27^(N-1) * 9, which is 9 for
        // a prime N. With n = 7 and N = 43, 2^7 = 128 = 3 * 42 + 2.
        mpz_sub_ui(t, t, 9);
        std::string r = hex64(t);
        mpz_clear(t);
        return r;
    }
    // The sign of 27^((N-1)/2) mod N: +1 or -1 for a prime.
    int halfSign() const
    {
        mpz_t t, e;
        mpz_inits(t, e, NULL);
        mpz_sub_ui(e, N, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_set_ui(t, 27);
        mpz_powm(t, t, e, N);
        // Anything other than 1 is reported as -1, so the answer has a meaning for a prime N,
        // where the square of the power is 1. The strong test calls it under o.prime() for that
        // reason.
        int s = mpz_cmp_ui(t, 1) == 0 ? 1 : -1;
        mpz_clears(t, e, NULL);
        return s;
    }
};

// Iteration at which hook asks the running test to stop; 0 means no stop. A test sets it again
// before each run it wants interrupted, as hook clears it when it fires.
uint64_t stop_at = 0;
// One injected round-off error: at iteration at, hook reports value in place of the measured
// error, as long as left is above 0.
struct Fault {
    uint64_t at;
    double value;
    int left;  // times it still fires
};
std::vector<Fault> faults;

// Stands in for the round-off measurement of the loop through lf_roundoff_hook: the value returned
// is the error the loop sees. A stop request leaves that error unchanged, and the first live fault
// for j wins over the measured one.
double hook(uint64_t j, int, double err)
{
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        // Disarmed on firing, so that a resumed run which passes the same iteration again is not
        // stopped a second time.
        stop_at = 0;
    }
    for (Fault &f : faults)
        if (f.at == j && f.left > 0) {
            // Counting down lets a retry succeed: with {900, 0.45, 1} the first pass over
            // iteration 900 sees 0.45 and a repeated pass gets the measured error.
            f.left--;
            return f.value;
        }
    return err;
}

// Fixture for tests steered by process-wide globals. SetUp puts the mode switches, the stop flag
// and the hook's state into a known condition, a test then changes what it needs, calls run, and
// reads the outcome back from kbnresults.txt.
class Wsprp : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        stop_at = 0;
        faults.clear();
        THREAD_STOP = 0;
        vrbareix = 0;
        dualtest = 0;
        showdigits = 0;
        interimResidues = 0;
        interimFiles = 0;
        abonroundoff = 0;
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
        PRECISION = 2;
    }
    void TearDown() override
    {
        // The hook and the mode switches outlive the fixture object, so they are withdrawn here;
        // otherwise a later test in the same program would inherit them.
        lf_roundoff_hook = nullptr;
        vrbareix = 0;
        dualtest = 0;
        interimResidues = 0;
        THREAD_STOP = 0;
        ClassicTmpDir::TearDown();
    }
    static std::string textOf(unsigned long n) { return "(2^" + std::to_string(n) + "+1)/3"; }
    static int run(unsigned long n, int *res)
    {
        std::string t = textOf(n);
        // isWSPRP takes a writable, null-terminated char buffer, so the text is copied into a
        // vector that lives for the length of the call. In these tests a return of 1 means the run
        // came to an end and 0 that it was stopped, while *res holds the verdict.
        std::vector<char> text(t.begin(), t.end());
        text.push_back(0);
        return isWSPRP(text.data(), n, res);
    }
    static std::string results() { return slurp("kbnresults.txt"); }
    // The verdict lines (before "  Time : ") of the results file.
    static std::vector<std::string> verdicts()
    {
        std::vector<std::string> out;
        std::string r = results();
        size_t at = 0;
        for (;;) {
            size_t t = r.find("  Time : ", at);
            if (t == std::string::npos) break;
            // Walks back from the marker to the newline that ends the previous line. If there is
            // none, the verdict is on the first line of the file and starts at 0.
            size_t start = r.rfind('\n', t);
            start = start == std::string::npos ? 0 : start + 1;
            if (start < at) start = at;
            out.push_back(r.substr(start, t - start));
            // The search goes on after the end of this line, so a line gives one entry at most. A
            // last line without a newline ends the loop.
            at = r.find('\n', t);
            if (at == std::string::npos) break;
            at++;
        }
        return out;
    }
};

TEST_F(Wsprp, ExponentThatIsNotAnOddPrimeIsRefused)
{
    for (unsigned long n : {0ul, 1ul, 2ul, 4ul, 9ul, 15ul, 1711ul /* 29*59 */, 4294967297ul /* 641*6700417 */}) {
        // Starts at a value that is no verdict, so the 0 checked below must have been written by
        // the call. A refusal counts as a finished run (return 1) with a negative verdict.
        int res = 7;
        EXPECT_EQ(run(n, &res), 1) << n;
        EXPECT_EQ(res, 0) << n;
        char line[160];
        snprintf(line, sizeof line, "(2^%lu+1)/3 SPRP test not done because %lu is not an odd prime.\n", n, n);
        EXPECT_NE(results().find(line), std::string::npos) << n;
    }
}

TEST_F(Wsprp, SmallNumbersGoToTheSmallPath)
{
    // (2^n+1)/3 below 400 digits is decided without the FFT.
    struct Case {
        // The largest case, n = 1277, gives a number of 384 digits, just under the limit of 400.
        // The FFT tests further down start at n = 1709 with 514 digits.
        unsigned long n;
        int prime;
    } cases[] = {{3, 1}, {5, 1}, {7, 1}, {29, 0}, {31, 1}, {37, 0}, {127, 1}, {167, 1}, {1277, 0}};
    for (const Case &c : cases) {
        int res = -1;
        EXPECT_EQ(run(c.n, &res), 1) << c.n;
        EXPECT_EQ(res, c.prime) << c.n;
    }
    // The missing wording is the evidence that the FFT test did not report on these numbers.
    EXPECT_EQ(results().find("SPRP test of"), std::string::npos);
}

struct Known {
    unsigned long n;
};

TEST_F(Wsprp, StrongTestDecidesWagstaffNumbers)
{
    // Wagstaff exponents 1709 and 2617 (the two signs of the half-way power),
    // prime exponents with composite quotients.
    std::vector<unsigned long> ns = {1709, 1721, 2617, 2621};
    if (!classicSanitized()) ns.insert(ns.end(), {3539, 3547});
    // Indexed by halfSign() + 1: slot 0 counts the primes with -1, slot 2 those with +1, and slot
    // 1 stays 0.
    int signs[3] = {0, 0, 0};
    for (unsigned long n : ns) {
        Oracle o(n);
        int res = -1;
        // Runs append to one results file, so it is removed before each run; the check for exactly
        // one verdict line depends on that.
        unlink("kbnresults.txt");
        ASSERT_EQ(run(n, &res), 1) << n;
        EXPECT_EQ(res, o.prime() ? 1 : 0) << n;
        std::vector<std::string> v = verdicts();
        ASSERT_EQ(v.size(), 1u) << results();
        if (o.prime()) {
            signs[o.halfSign() + 1]++;
            EXPECT_EQ(v[0], textOf(n) + " is Base 27 - Strong Fermat PRP! (" + std::to_string(o.digits()) +
                                " decimal digits)");
        } else {
            EXPECT_EQ(v[0], textOf(n) + " is not prime.  RES64: " + o.strongRes());
        }
        EXPECT_EQ(lasterr_point, 0u);
    }
    // Both slots must be filled so that each sign of the half-way power is exercised. In the short
    // list 1709 and 2617 are the sole primes, and dropping either would fail here.
    EXPECT_GT(signs[0], 0);  // Y = -a
    EXPECT_GT(signs[2], 0);  // Y = +a
}

// For a Wagstaff prime the sequence is back at S_0 after n - 1 steps. A composite shows the
// difference left at that point, so n = 1721 is compared with 1720 steps of the oracle.
TEST_F(Wsprp, VrbaReixTestDecidesWagstaffNumbers)
{
    vrbareix = 1;
    std::vector<unsigned long> ns = {1709, 1721};
    if (!classicSanitized()) ns.insert(ns.end(), {2617, 2621});
    for (unsigned long n : ns) {
        Oracle o(n);
        int res = -1;
        unlink("kbnresults.txt");
        ASSERT_EQ(run(n, &res), 1) << n;
        EXPECT_EQ(res, o.prime() ? 1 : 0) << n;
        std::vector<std::string> v = verdicts();
        ASSERT_EQ(v.size(), 1u) << results();
        if (o.prime())
            EXPECT_EQ(v[0], textOf(n) + " is Vrba-Reix PRP! (" + std::to_string(o.digits()) + " decimal digits)");
        else
            EXPECT_EQ(v[0], textOf(n) + " is not prime.  Vrba-Reix RES64: " + o.vrbaRes(n - 1));
    }
}

TEST_F(Wsprp, DualTestRunsTheSecondTestOnlyAfterAPositiveFirst)
{
    dualtest = 1;
    struct Case {
        int vr;
        unsigned long n;
        std::vector<std::string> lines;
    };
    Oracle p(1709), c(1721);
    std::string dp = " (" + std::to_string(p.digits()) + " decimal digits)";
    // The switch vr picks the test that runs first. A prime must give both lines in that order,
    // while a composite must end after the first line, so whole vectors are compared.
    std::vector<Case> cases = {
        {0, 1709, {textOf(1709) + " is Base 27 - Strong Fermat PRP!" + dp, textOf(1709) + " is Vrba-Reix PRP!" + dp}},
        {1, 1709, {textOf(1709) + " is Vrba-Reix PRP!" + dp, textOf(1709) + " is Base 27 - Strong Fermat PRP!" + dp}},
        {0, 1721, {textOf(1721) + " is not prime.  RES64: " + c.strongRes()}},
        {1, 1721, {textOf(1721) + " is not prime.  Vrba-Reix RES64: " + c.vrbaRes(1720)}},
    };
    for (const Case &cs : cases) {
        vrbareix = cs.vr;
        unlink("kbnresults.txt");
        int res = -1;
        ASSERT_EQ(run(cs.n, &res), 1);
        EXPECT_EQ(verdicts(), cs.lines) << results();
    }
}

TEST_F(Wsprp, StopAndResumeKeepTheStoredShifts)
{
    // Strong test stopped twice, the second run resumed from the 's' file.
    Oracle o(1721);
    stop_at = 700;
    int res = -1;
    EXPECT_EQ(run(1721, &res), 0);
    EXPECT_EQ(res, 0);
    char name[16];
    // N has 1720 bits, which is 108 words of 16 bits or 54 of 32, so 200 words are ample.
    giant g = newgiant(200);
    mpztog(o.N, g);
    // The save file's name is built from the letter and the number itself, which lets the test
    // work it out on its own.
    tempFileName(name, sizeof name, 's', g);
    free(g);
    ASSERT_TRUE(exists(name));
    // This must lie beyond the first stop at 700, since the resumed run does not go through the
    // earlier iterations again.
    stop_at = 1500;
    EXPECT_EQ(run(1721, &res), 0);
    ASSERT_TRUE(exists(name));
    // VrbaReixTest set now: the 's' file still resumes the strong test, with
    // the Vrba-Reix wording of its verdict.
    vrbareix = 1;
    unlink("kbnresults.txt");
    EXPECT_EQ(run(1721, &res), 1);
    EXPECT_EQ(res, 0);
    std::vector<std::string> v = verdicts();
    ASSERT_EQ(v.size(), 1u) << results();
    EXPECT_EQ(v[0], textOf(1721) + " is not prime, although Vrba-Reix PSP!!  RES64: " + o.strongRes());
    // A run that reaches its verdict has to remove its save file, or the next call would find it.
    EXPECT_FALSE(exists(name));
}

TEST_F(Wsprp, VrbaReixResumeFromItsFile)
{
    vrbareix = 1;
    Oracle o(1709);
    stop_at = 1000;
    int res = -1;
    EXPECT_EQ(run(1709, &res), 0);
    vrbareix = 0;  // the 'z' file decides the mode
    unlink("kbnresults.txt");
    // The resume message is looked for on stdout, so VERBOSE is raised for this run and put back
    // afterwards; SetUp does not reset it.
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    EXPECT_EQ(run(1709, &res), 1);
    std::string out = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    EXPECT_EQ(res, 1);
    // The percentage fits n - 1 = 1708 steps: 1002 / 1708 is 58.665 percent, cut to the two
    // decimals of PRECISION. Dividing by 1709 would give 58.63.
    EXPECT_NE(out.find("Resuming Vrba-Reix test of (2^1709+1)/3 at bit 1002 [58.66%]\n"), std::string::npos) << out;
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0], textOf(1709) + " is Vrba-Reix PRP! (" + std::to_string(o.digits()) + " decimal digits)");
}

TEST_F(Wsprp, RoundOffErrorRestartsInsideTheCall)
{
    Oracle o(1721);
    // 0.45 is above the limit of 0.4 named in the message, and it fires once. The call must
    // recover by itself, return 1 and still reach the residue of an undisturbed run.
    faults = {{900, 0.45, 1}};
    int res = -1;
    EXPECT_EQ(run(1721, &res), 1);
    EXPECT_EQ(res, 0);
    std::string r = results();
    EXPECT_NE(r.find("Iter: 900/1721, ERROR: ROUND OFF (0.45) > 0.4\nContinuing from last save file.\n"),
              std::string::npos)
        << r;
    std::vector<std::string> v = verdicts();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0], textOf(1721) + " is not prime.  RES64: " + o.strongRes());
}

TEST_F(Wsprp, OldRes64ShowsThePlainFermatResidue)
{
    IniWriteInt(INI_FILE, "OldRes64", 1);
    Oracle o(1721);
    std::string old;
    std::string r = o.strongRes(&old);
    int res = -1;
    EXPECT_EQ(run(1721, &res), 1);
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0], textOf(1721) + " is not prime.  RES64: " + r + ".  OLD64: " + old);
}

TEST_F(Wsprp, InterimResiduesAreTheUnshiftedValues)
{
    interimResidues = 500;
    Oracle o(1721);
    int res = -1;
    EXPECT_EQ(run(1721, &res), 1);
    std::string r = results();
    for (unsigned long j : {500ul, 501ul, 1000ul, 1001ul, 1500ul, 1501ul}) {
        std::string line = textOf(1721) + " interim residue " + o.strongInterim(j - 1) + " at iteration " +
                           std::to_string(j) + "\n";
        EXPECT_NE(r.find(line), std::string::npos) << line << r;
    }
}

TEST_F(Wsprp, UnusableBaseFallsBackToThree)
{
    // Every power of 1 is 1, so this base could not tell primes from composites. The fallback is
    // 3, and the oracle's residue to base 27 = 3^3 applies unchanged.
    IniWriteInt(INI_FILE, "FBase", 1);
    Oracle o(1721);
    int res = -1;
    EXPECT_EQ(run(1721, &res), 1);
    EXPECT_NE(results().find("FBase = 1 cannot be used for the SPRP test, using base 3.\n"), std::string::npos);
    ASSERT_EQ(verdicts().size(), 1u);
    EXPECT_EQ(verdicts()[0], textOf(1721) + " is not prime.  RES64: " + o.strongRes());
}

// A power of 2 as FBase passes every (2^n+1)/3 (2^(2n) = 1 mod N): it is
// replaced by the next prime, with a message, and GMP judges the verdict.
TEST_F(Wsprp, PowerOfTwoBaseIsReplacedByTheNextPrime)
{
    // The replacement is the next prime above the base: 2 to 3, 4 to 5, 8 to 11, 16 to 17. A small
    // case of the false pass is n = 7, N = 43: 2^14 = 1 mod 43 and N - 1 = 42 = 3 * 14, so 2^(N-1)
    // = 1 whatever N is.
    const struct {
        long fbase;
        unsigned long n;
        const char *next;
    } cases[] = {{2, 1723, "3"}, {2, 2333, "3"}, {4, 1723, "5"}, {8, 2333, "11"}, {16, 1723, "17"}, {2, 1709, "3"}};
    for (const auto &c : cases) {
        SCOPED_TRACE("FBase " + std::to_string(c.fbase) + " n " + std::to_string(c.n));
        unlink("kbnresults.txt");
        IniWriteInt(INI_FILE, "FBase", c.fbase);
        Oracle o(c.n);
        int res = -1;
        ASSERT_EQ(run(c.n, &res), 1);
        EXPECT_EQ(res, o.prime() ? 1 : 0) << results();
        EXPECT_NE(results().find("Fermat base " + std::to_string(c.fbase) + " tells nothing about " + textOf(c.n) +
                                 ", using " + c.next + ".\n"),
                  std::string::npos)
            << results();
        std::vector<std::string> v = verdicts();
        ASSERT_EQ(v.size(), 1u) << results();
        if (o.prime()) {
            EXPECT_NE(v[0].find(" - Strong Fermat PRP! ("), std::string::npos) << v[0];
        } else {
            // Just the start of the line is compared, because strongRes is tied to base 27 and the
            // residue for base 5, 11 or 17 differs.
            EXPECT_EQ(v[0].find(textOf(c.n) + " is not prime.  RES64: "), 0u) << v[0];
        }
    }
    // A base that is no power of 2 is kept.
    unlink("kbnresults.txt");
    IniWriteInt(INI_FILE, "FBase", 3);
    int res = -1;
    ASSERT_EQ(run(1723, &res), 1);
    EXPECT_EQ(results().find("tells nothing"), std::string::npos) << results();
    IniWriteString(INI_FILE, "FBase", nullptr);
}

}  // namespace
