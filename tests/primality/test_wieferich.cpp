// Tests of the Wieferich test: the known base-2 and base-3 Wieferich primes,
// residues against GMP on the small path and on the FFT path, stop and
// resume, a restart after a round-off error, and the sweep of TestWieferich.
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
#include "primality/testglobals.h"
#include "primality/wieferich.h"

namespace {

// Gives the low 64 bits of |v| as 16 upper-case hex digits with leading zeros. The sign is dropped
// before the cut, because a residue less the base can be negative: -2 prints as 0000000000000002,
// not as its two's complement.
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

// RES64 of a*(a^(N-1) mod m) - a mod m, and whether the power is 1.
std::string expected(const mpz_t n, long a, const mpz_t m, int *one)
{
    // The base goes through unsigned GMP calls, so a must be positive. Tests with negative bases
    // work out the residue themselves.
    mpz_t x, e, b;
    mpz_inits(x, e, b, NULL);
    mpz_sub_ui(e, n, 1);
    mpz_set_ui(b, (unsigned long)a);
    mpz_powm(x, b, e, m);
    *one = mpz_cmp_ui(x, 1) == 0;
    // A power of 1 ends as a - a = 0. For n = 1024 and base 2 the power is 0 mod 2^20, so the
    // value is -2 and the text 0000000000000002.
    mpz_mul_ui(x, x, (unsigned long)a);
    mpz_mod(x, x, m);
    mpz_sub_ui(x, x, (unsigned long)a);
    std::string r = hex64(x);
    mpz_clears(x, e, b, NULL);
    return r;
}

// Iteration at which hook asks for a stop; 0 means none. Like fault_at it is cleared when it
// fires, so a later pass over the same iteration goes through.
uint64_t stop_at = 0;
uint64_t fault_at = 0;

// Installed as lf_roundoff_hook, it sees the round-off error of iteration j and returns the value
// to be used. Normally that is err unchanged; at fault_at it is 0.45, above the 0.4 limit quoted
// in the error message, which simulates a bad iteration without needing one.
double hook(uint64_t j, int, double err)
{
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    if (fault_at && j == fault_at) {
        fault_at = 0;
        return 0.45;
    }
    return err;
}

// Drives slowIsWieferich through the program's globals: N holds the number, FBase in the ini file
// the base, and kbnresults.txt receives the lines. Since these globals outlive a test, set-up
// resets the triggers and flags, and tear-down releases N.
class Wieferich : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        stop_at = fault_at = 0;
        THREAD_STOP = 0;
        abonroundoff = 0;
        interimResidues = 0;
        interimFiles = 0;
        // Intervals far above the roughly 530 to 1200 exponent bits used here, to keep periodic
        // progress lines out of the files that are compared whole.
        ITER_OUTPUT = 100000000;
        ITER_OUTPUT_RES = 99999999;
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        THREAD_STOP = 0;
        // N is set to null after the release because setN frees whatever N still points to.
        if (N) {
            free(N);
            N = nullptr;
        }
        ClassicTmpDir::TearDown();
    }
    // Replaces the global N and frees the former one. The size is the digits of z plus spare ones,
    // so z must be set before the call.
    static void setN(const mpz_t z)
    {
        if (N) free(N);
        N = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
        mpztog(z, N);
    }
    static int run(const std::string &t, int *res)
    {
        // slowIsWieferich takes a writable char pointer, so the text is copied into a vector and
        // given its terminating zero. The buffer lives only until the call returns.
        std::vector<char> text(t.begin(), t.end());
        text.push_back(0);
        return slowIsWieferich(text.data(), res);
    }
};

TEST_F(Wieferich, SmallPathKnownWieferichPrimes)
{
    struct Case {
        const char *n;
        long base;  // 0: FBase unset (base 2)
        int wieferich;
    } cases[] = {
        {"1093", 0, 1}, {"3511", 0, 1}, {"1097", 0, 0}, {"3517", 0, 0}, {"1093", 3, 0},
        {"11", 3, 1},   {"1006003", 3, 1}, {"1000003", 3, 0}, {"3", 0, 0}, {"1024", 0, 0},
    };
    for (const Case &c : cases) {
        // The entry is written or removed for each case; otherwise the base 3 of 1000003 would
        // still be in force for the number 3 after it.
        if (c.base)
            IniWriteInt(INI_FILE, "FBase", c.base);
        else
            IniWriteString(INI_FILE, "FBase", nullptr);
        long a = c.base ? c.base : 2;
        mpz_t n, m;
        mpz_inits(n, m, NULL);
        mpz_set_str(n, c.n, 10);
        // The test asks whether a^(n-1) is 1 modulo n^2, so the oracle works with the square and
        // not with n.
        mpz_mul(m, n, n);
        int one;
        std::string r64 = expected(n, a, m, &one);
        // Checks the table against GMP first, so a wrong entry is not taken for a failure of the
        // program.
        ASSERT_EQ(one, c.wieferich) << c.n;
        setN(n);
        unlink("kbnresults.txt");
        int res = -1;
        EXPECT_EQ(run(c.n, &res), 1);
        EXPECT_EQ(res, c.wieferich) << c.n;
        // The positive line carries the digit count and no residue. For n = 3, base 2, the power
        // is 4 mod 9, and 4*2 - 2 = 6 is the RES64 of the negative line.
        std::string line = c.wieferich ? std::string(c.n) + " is a Base " + std::to_string(a) +
                                             " Wieferich prime!! (" + std::to_string(strlen(c.n)) +
                                             " decimal digits)\n"
                                       : std::string(c.n) + " is not a Base " + std::to_string(a) +
                                             " Wieferich prime. RES64: " + r64 + "\n";
        EXPECT_EQ(slurp("kbnresults.txt"), line);
        EXPECT_EQ(M, nullptr);
        mpz_clears(n, m, NULL);
    }
}

TEST_F(Wieferich, FftPathResidueAgainstGmpAndNUnchanged)
{
    // N of about 530 bits: N^2 takes the generic FFT set-up.
    mpz_t n, m, p, q;
    mpz_inits(n, m, p, q, NULL);
    mpz_ui_pow_ui(p, 2, 530);
    mpz_nextprime(p, p);
    mpz_ui_pow_ui(q, 2, 270);
    mpz_nextprime(q, q);
    mpz_t comp;
    mpz_init(comp);
    mpz_ui_pow_ui(comp, 2, 260);
    mpz_nextprime(comp, comp);
    mpz_mul(comp, comp, q);  // 530-bit composite
    // Takes the prime first and then the composite: the power modulo N^2 is computed the same way
    // whether or not N is prime.
    for (int k = 0; k < 2; k++) {
        mpz_set(n, k == 0 ? p : comp);
        mpz_mul(m, n, n);
        int one;
        std::string r64 = expected(n, 2, m, &one);
        ASSERT_EQ(one, 0);
        setN(n);
        unlink("kbnresults.txt");
        int res = -1;
        // Both counters start at zero, so the equality after the run shows that this run released
        // as many allocations as it made.
        nbkbn_mallocs = nbkbn_frees = 0;
        EXPECT_EQ(run("N", &res), 1);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(slurp("kbnresults.txt"), "N is not a Base 2 Wieferich prime. RES64: " + r64 + "\n");
        EXPECT_EQ(nbkbn_mallocs, nbkbn_frees);
        mpz_t back;
        mpz_init(back);
        // The number is read back from the global N, since the test works on N itself and must
        // leave it as it was.
        gtompz(N, back);
        EXPECT_EQ(mpz_cmp(back, n), 0);
        mpz_clear(back);
    }
    mpz_clears(n, m, p, q, comp, NULL);
}

TEST_F(Wieferich, ExponentiationModuloNDecidesPrimality)
{
    // isexpdiv on a set-up modulo N itself: a^(N-1) = 1 for a prime N.
    mpz_t p, c, q;
    mpz_inits(p, c, q, NULL);
    mpz_ui_pow_ui(p, 2, 1100);
    mpz_nextprime(p, p);
    mpz_ui_pow_ui(c, 2, 600);
    mpz_nextprime(c, c);
    mpz_ui_pow_ui(q, 2, 500);
    mpz_nextprime(q, q);
    mpz_mul(c, c, q);
    for (int k = 0; k < 2; k++) {
        mpz_t &n = k == 0 ? p : c;
        setN(n);
        // The modulus needs its own copy: if the set-up shared N, lowering the exponent would also
        // change the modulus.
        giant mod = newgiant(N->sign + 4);  // isexpdiv lowers N while it runs
        gtog(N, mod);
        // The bound matches the base 3 given to isexpdiv and is set before the set-up is made.
        fxgpsetmaxmulbyconst(3);
        ASSERT_EQ(fxgpsetup_general_mod_giant(mod), 0);
        int res = -1;
        EXPECT_EQ(isexpdiv(3, N, nullptr, &res), 1);
        fxgpdone();
        free(mod);
        int one;
        // Here the modulus is n itself, not n^2, so the flag is Fermat's condition for base 3: 1
        // for the prime, 0 for the composite.
        std::string r64 = expected(n, 3, n, &one);
        EXPECT_EQ(res, one);
        EXPECT_EQ(res, k == 0 ? 1 : 0);
        if (!one) {
            // Only a composite has a residue to compare; for the prime the power is 1 and the
            // verdict is enough.
            EXPECT_EQ(std::string(res64), r64);
        }
        EXPECT_EQ(lasterr_point, 0u);
    }
    mpz_clears(p, c, q, NULL);
}

TEST_F(Wieferich, StopResumeAndRestartKeepTheResidue)
{
    mpz_t n, m;
    mpz_inits(n, m, NULL);
    mpz_ui_pow_ui(n, 2, 530);
    mpz_nextprime(n, n);
    mpz_mul(m, n, n);
    int one;
    std::string r64 = expected(n, 2, m, &one);
    setN(n);
    // Stop: no verdict, N restored, the 'z' file of N-1 written.
    stop_at = 200;
    int res = -1;
    // A return of 0 means not finished, in contrast to 1 for a finished test; res is 0 in both
    // runs, so only the return value tells them apart.
    EXPECT_EQ(run("N", &res), 0);
    EXPECT_EQ(res, 0);
    // Only the results line of the stop (NO_GUI), no verdict.
    EXPECT_EQ(slurp("kbnresults.txt"), "Bit 202 / 531\n");
    mpz_t back;
    mpz_init(back);
    gtompz(N, back);
    EXPECT_EQ(mpz_cmp(back, n), 0);
    giant nm1 = newgiant(100);
    gtog(N, nm1);
    // The save file is named after the exponent N-1, so the name must be built from the lowered
    // value. A copy is lowered to leave N intact for the resumed run.
    iaddg(-1, nm1);
    char name[16];
    tempFileName(name, sizeof name, 'z', nm1);
    free(nm1);
    EXPECT_TRUE(exists(name));
    // Resume, with a round-off error on the way: isexpdiv asks for a new set-up.
    fault_at = 400;
    EXPECT_EQ(run("N", &res), 1);
    EXPECT_EQ(res, 0);
    std::string out = slurp("kbnresults.txt");
    // The file was not removed in between, so the stop line comes first. The final residue equals
    // that of an uninterrupted GMP power, which shows that neither the resume nor the restart lost
    // or repeated a squaring.
    EXPECT_EQ(out, "Bit 202 / 531\n"
                   "Iter: 400/531, ERROR: ROUND OFF (0.45) > 0.4\n"
                   "Continuing from last save file.\n"
                   "N is not a Base 2 Wieferich prime. RES64: " + r64 + "\n");
    // A finished test leaves no save file behind, or a later run could pick it up.
    EXPECT_FALSE(exists(name));
    gtompz(N, back);
    EXPECT_EQ(mpz_cmp(back, n), 0);
    mpz_clears(n, m, back, NULL);
}

TEST_F(Wieferich, InterimResiduesArePowersOfTheTopExponentBits)
{
    mpz_t n, m, e, x, b;
    mpz_inits(n, m, e, x, b, NULL);
    mpz_ui_pow_ui(n, 2, 530);
    mpz_nextprime(n, n);
    mpz_mul(m, n, n);
    setN(n);
    interimResidues = 200;
    int res = -1;
    EXPECT_EQ(run("N", &res), 1);
    std::string out = slurp("kbnresults.txt");
    size_t nlen = mpz_sizeinbase(n, 2);  // N-1 has the same bit length here
    // With an interval of 200, residues are expected at each multiple and at the bit after it.
    for (unsigned long j : {200ul, 201ul, 400ul, 401ul}) {
        // Counter j: the top j bits of N-1 have been used.
        mpz_sub_ui(e, n, 1);
        // The exponent is used from its top bit down, so after j bits the value is 2 to the
        // leading j bits of N-1. For j = 200 of 531 bits the shift is 331. The printed value is
        // the plain power, without the last multiplication and subtraction of the base.
        mpz_fdiv_q_2exp(e, e, nlen - j);
        mpz_set_ui(b, 2);
        mpz_powm(x, b, e, m);
        std::string line = "2^(N-1) interim residue " + hex64(x) + " at bit " + std::to_string(j) + "\n";
        EXPECT_NE(out.find(line), std::string::npos) << line << out;
    }
    interimResidues = 0;
    mpz_clears(n, m, e, x, b, NULL);
}

TEST_F(Wieferich, AbortMessageNamesTheBase)
{
    mpz_t n;
    mpz_init(n);
    mpz_ui_pow_ui(n, 2, 530);
    mpz_nextprime(n, n);
    setN(n);
    // With this flag set, the simulated error at bit 100 ends the test instead of restarting it.
    abonroundoff = 1;
    fault_at = 100;
    IniWriteInt(INI_FILE, "FBase", 5);
    int res = -1;
    // An aborted test still returns 1, with res 0; the aborted flag is what sets it apart from a
    // negative verdict.
    EXPECT_EQ(run("N", &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(aborted, 1);
    std::string out = slurp("kbnresults.txt");
    EXPECT_NE(out.find("Fatal Error, divisibility test of 5^(N-1)-1 aborted\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Wieferich prime"), std::string::npos) << out;  // no verdict for an aborted test
    // SetUp does not reset this flag, so it is cleared here for the tests that follow.
    aborted = 0;
    mpz_clear(n);
}

TEST_F(Wieferich, NegativeBaseAgreesWithGmpAndTrivialBasesAreRefused)
{
    mpz_t n, m, b, e, x;
    mpz_inits(n, m, b, e, x, NULL);
    for (const char *num : {"1093", "1000003"}) {
        for (long a : {-3L, 1L, 0L, -1L}) {
            IniWriteInt(INI_FILE, "FBase", a);
            // -1, 0 and 1 are replaced by base 2, while -3 is used as given.
            long used = (a > -2 && a < 2) ? 2 : a;
            mpz_set_str(n, num, 10);
            mpz_mul(m, n, n);
            mpz_set_si(b, used);
            mpz_sub_ui(e, n, 1);
            // Brings a negative base into the range 0 to m-1: -3 becomes m-3, which has the same
            // powers modulo m.
            mpz_mod(b, b, m);
            mpz_powm(x, b, e, m);
            int one = mpz_cmp_ui(x, 1) == 0;
            setN(n);
            unlink("kbnresults.txt");
            int res = -1;
            EXPECT_EQ(run(num, &res), 1);
            EXPECT_EQ(res, one) << num << " " << a;
            std::string out = slurp("kbnresults.txt");
            if (used != a) {
                EXPECT_NE(out.find("FBase = " + std::to_string(a) +
                                   " cannot be used for the Wieferich test, using base 2.\n"),
                          std::string::npos);
            }
            EXPECT_NE(out.find(std::string(num) + (one ? " is a Base " : " is not a Base ") + std::to_string(used)),
                      std::string::npos)
                << out;
        }
    }
    // FFT path with a negative base: a^(N-1) with a = -3, N of 530 bits.
    mpz_ui_pow_ui(n, 2, 530);
    mpz_nextprime(n, n);
    mpz_mul(m, n, n);
    mpz_set_si(b, -3);
    mpz_sub_ui(e, n, 1);
    mpz_mod(b, b, m);
    mpz_powm(x, b, e, m);
    mpz_mul_si(x, x, -3);
    mpz_mod(x, x, m);
    // Subtracting the base -3 means adding 3.
    mpz_add_ui(x, x, 3);
    std::string r64 = hex64(x);
    IniWriteInt(INI_FILE, "FBase", -3);
    setN(n);
    unlink("kbnresults.txt");
    int res = -1;
    EXPECT_EQ(run("N", &res), 1);
    EXPECT_EQ(slurp("kbnresults.txt"), "N is not a Base -3 Wieferich prime. RES64: " + r64 + "\n");
    mpz_clears(n, m, b, e, x, NULL);
}

TEST_F(Wieferich, NumbersBelowTwoGetAMessage)
{
    for (int v : {0, 1}) {
        if (N) free(N);
        N = newgiant(4);
        // N is a valid giant holding 0 or 1, so it is the value and not a missing number that is
        // refused. The call still counts as finished, with res 0.
        itog(v, N);
        unlink("kbnresults.txt");
        int res = -1;
        EXPECT_EQ(run(std::to_string(v), &res), 1);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(slurp("kbnresults.txt"),
                  std::to_string(v) + " : Wieferich test not done, the number must be at least 2.\n");
    }
}

TEST_F(Wieferich, SweepBelowTenThousandFindsTheTwoBaseTwoPrimes)
{
    TestWieferich();
    // The sweep sets N itself and must leave it null, or TearDown would meet a stale pointer.
    EXPECT_EQ(N, nullptr);
    std::string out = slurp("kbnresults.txt");
    size_t lines = 0, yes = 0;
    for (size_t at = 0; (at = out.find('\n', at)) != std::string::npos; at++) lines++;
    // The two exclamation marks occur only in positive lines; a negative one has "prime." and is
    // not counted.
    for (size_t at = 0; (at = out.find("Wieferich prime!!", at)) != std::string::npos; at++) yes++;
    // There are 1229 primes below 10001, and leaving out 2 gives 1228, with one line for each.
    EXPECT_EQ(lines, 1228u);  // the odd primes below 10001
    EXPECT_EQ(yes, 2u);
    EXPECT_NE(out.find("1093 is a Base 2 Wieferich prime!! (4 decimal digits)\n"), std::string::npos);
    EXPECT_NE(out.find("3511 is a Base 2 Wieferich prime!! (4 decimal digits)\n"), std::string::npos);
    EXPECT_NE(out.find("9973 is not a Base 2 Wieferich prime. RES64: "), std::string::npos);
}

}  // namespace

namespace {

// Bases of every size on the FFT path agree with GMP: the generic reduction
// carries only a few spare bits for the multiplier, so a large base must not
// be folded into the squarings.
TEST_F(Wieferich, LargeBasesOnTheFftPathAgreeWithGmp)
{
    struct Case {
        unsigned bits;
        long base;
    } cases[] = {{530, 1021}, {530, 4093}, {530, 65537}, {1200, 16381}, {1200, -70001}, {530, 2000000011}};
    for (const Case &c : cases) {
        mpz_t n, m, b, x, e;
        mpz_inits(n, m, b, x, e, NULL);
        mpz_ui_pow_ui(n, 2, c.bits);
        mpz_nextprime(n, n);
        mpz_mul(m, n, n);
        mpz_set_si(b, c.base);
        mpz_mod(b, b, m);
        mpz_sub_ui(e, n, 1);
        mpz_powm(x, b, e, m);
        // The power is not 1, so each case must end in the negative line with a residue.
        ASSERT_NE(mpz_cmp_ui(x, 1), 0);
        mpz_mul_si(x, x, c.base);
        mpz_mod(x, x, m);
        // GMP's word subtraction takes no negative operand, so for -70001 the step becomes an
        // addition of 70001.
        if (c.base >= 0)
            mpz_sub_ui(x, x, (unsigned long)c.base);
        else
            mpz_add_ui(x, x, (unsigned long)-c.base);
        std::string r64 = hex64(x);
        IniWriteInt(INI_FILE, "FBase", c.base);
        setN(n);
        unlink("kbnresults.txt");
        int res = -1;
        SCOPED_TRACE(std::to_string(c.bits) + " bits, base " + std::to_string(c.base));
        EXPECT_EQ(run("N", &res), 1);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(slurp("kbnresults.txt"),
                  "N is not a Base " + std::to_string(c.base) + " Wieferich prime. RES64: " + r64 + "\n");
        mpz_clears(n, m, b, x, e, NULL);
    }
    // Removes the last base from the ini file.
    IniWriteString(INI_FILE, "FBase", nullptr);
}

// The verdict lines carry the whole display text, however long (a number
// given by its decimal digits).
TEST_F(Wieferich, VerdictLinesCarryALongTextWhole)
{
    struct Case {
        const char *n;
        int wieferich;
    } cases[] = {{"1093", 1}, {"1097", 0}};
    IniWriteString(INI_FILE, "FBase", nullptr);
    for (const Case &c : cases) {
        mpz_t n, m;
        mpz_inits(n, m, NULL);
        mpz_set_str(n, c.n, 10);
        mpz_mul(m, n, n);
        int one;
        std::string r64 = expected(n, 2, m, &one);
        setN(n);
        // The text is only for display: the number tested comes from N, and the digit count in the
        // positive line stays 4 although the text is over 3000 characters long.
        std::string text = std::string(c.n) + " " + std::string(3000, 'x');
        unlink("kbnresults.txt");
        int res = -1;
        EXPECT_EQ(run(text, &res), 1);
        EXPECT_EQ(res, c.wieferich);
        EXPECT_EQ(slurp("kbnresults.txt"),
                  c.wieferich ? text + " is a Base 2 Wieferich prime!! (" + std::to_string(strlen(c.n)) +
                                    " decimal digits)\n"
                              : text + " is not a Base 2 Wieferich prime. RES64: " + r64 + "\n");
        mpz_clears(n, m, NULL);
    }
    // The refusal message is a separate line with its own text, so it is checked for length too. N
    // is replaced by a new giant, which TearDown frees.
    free(N);
    N = newgiant(4);
    itog(0, N);
    unlink("kbnresults.txt");
    int res = -1;
    std::string text(3000, 'y');
    EXPECT_EQ(run(text, &res), 1);
    EXPECT_EQ(slurp("kbnresults.txt"), text + " : Wieferich test not done, the number must be at least 2.\n");
}

}  // namespace
