// Tests of the PRP entries, the PRP dispatch and the set-up wrappers, run
// end to end on real FFT set-ups (1330 to 3500 bits) and on the small paths.
// GMP (mpz_probab_prime_p, mpz_powm, mpz_jacobi) is the oracle of every
// verdict; hooks of the loops record which loop ran and on which modulus.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/ccpentries.h"
#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "primality/fermatprp.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// ---------------------------------------------------------------- what ran
struct Seen {
    int classic = 0;        // operations of a classic loop (Fermat, Lucas, Frobenius)
    int gerbicz = 0;        // iterations of the Gerbicz loop
    int generic_ops = 0;    // operations on a general-modulus set-up
    int special_ops = 0;    // operations on a special-form set-up
    int on_M = 0;           // operations whose set-up modulus was M
    int on_N = 0;           // ... was N
    uint64_t stop_when_file = 0;  // set THREAD_STOP once a file named stop_file exists
    std::string stop_file;
    std::vector<uint64_t> js;     // iteration numbers of the classic operations
    uint64_t fail_at = 0;         // classic: fake round-off errors at this iteration,
    std::vector<double> fail_values;  // one value per non-careful pass, in order
    // Zero means that no classic operation has run yet. Only classic_hook updates the pair, so
    // both stay 0 when a candidate is handled by the Gerbicz loop or a small path alone.
    int max_fftlen = 0, min_fftlen = 0;
};
// The hooks take no context argument, so they report through this global. SetUp assigns a fresh
// Seen; a test that runs two candidates without SetUp in between therefore sees the counts of both
// added up.
Seen seen;

void note_modulus()
{
    if (generic)
        seen.generic_ops++;
    else
        seen.special_ops++;
    // Pointer identity, not equality of values: the question is which of the two globals the
    // set-up was built on. The null checks keep an unset M or N from matching a null gmodulus.
    if (M && gmodulus == M)
        seen.on_M++;
    if (N && gmodulus == N)
        seen.on_N++;
}

double classic_hook(uint64_t j, int c, double err)
{
    (void)c;
    // Counting and recording come before the fault injection below, so js also holds the visits
    // that end in a fake error. The round-off tests count their repeats from it.
    seen.classic++;
    seen.js.push_back(j);
    note_modulus();
    // The name is cleared once THREAD_STOP is raised, so the stop happens once. The file still
    // exists when the test resumes the candidate, and a name left in place would stop the second
    // run at its first operation.
    if (!seen.stop_file.empty() && fileExists(seen.stop_file.c_str())) {
        THREAD_STOP = 1;
        seen.stop_file.clear();
    }
    if (FFTLEN > seen.max_fftlen)
        seen.max_fftlen = FFTLEN;
    if (!seen.min_fftlen || FFTLEN < seen.min_fftlen)
        seen.min_fftlen = FFTLEN;
    // Values are used up from the front, one per visit of the iteration with care off. A careful
    // pass gets its true err back and leaves the queue alone. With {0.45, 0.47} the first plain
    // visit returns 0.45, the second 0.47, later ones err. A fail_at of 0 switches this off, so
    // iteration 0 cannot be a target.
    if (seen.fail_at && j == seen.fail_at && !seen.fail_values.empty() && !care) {
        double v = seen.fail_values.front();
        seen.fail_values.erase(seen.fail_values.begin());
        return v;
    }
    return err;
}

void gerbicz_hook(uint64_t, program_state *)
{
    // Unlike classic_hook, this one records no iteration numbers or FFT lengths and injects no
    // errors. fail_at and js therefore concern the classic loops only.
    seen.gerbicz++;
    note_modulus();
}

// ---------------------------------------------------------------- numbers
void formValue(mpz_t v, const char *k, uint64_t b, uint64_t n, int64_t c)
{
    // The caller must have initialised v, whose old value is lost. k arrives as decimal text
    // because it may be wider than 64 bits, as the 70-bit k of the routing test is. "3", 2, 100, 1
    // gives 3*2^100+1.
    mpz_t t;
    mpz_init_set_str(t, k, 10);
    mpz_ui_pow_ui(v, b, n);
    mpz_mul(v, v, t);
    // The GMP calls take an unsigned operand, so the sign of c picks the call and its magnitude is
    // passed: c = -3 subtracts 3.
    if (c >= 0)
        mpz_add_ui(v, v, (unsigned long)c);
    else
        mpz_sub_ui(v, v, (unsigned long)(-c));
    mpz_clear(t);
}

// GMP answers 2 for proven prime, 1 for probably prime and 0 for composite; both nonzero answers
// count as prime here.
bool isPrime(const mpz_t v) { return mpz_probab_prime_p(v, 30) != 0; }

// The first k >= start (step 2) for which k*b^n+c is prime (want = true) or
// composite, with no factor 2 or 3, so that the loops run.
std::string findK(uint64_t b, uint64_t n, int64_t c, bool want, uint64_t start)
{
    // The step of 2 keeps the parity of start, and there is no upper bound, so start must have a
    // parity that can succeed. For k*3^846+2 an odd k gives an odd number, while an even k gives
    // an even one every time and the search would never end.
    mpz_t v;
    mpz_init(v);
    for (uint64_t k = start;; k += 2) {
        std::string ks = std::to_string(k);
        formValue(v, ks.c_str(), b, n, c);
        if (mpz_divisible_ui_p(v, 2) || mpz_divisible_ui_p(v, 3))
            continue;
        if (isPrime(v) == want) {
            mpz_clear(v);
            return ks;
        }
    }
}

std::string hex64(const mpz_t v)
{
    // Gives the low 64 bits of |v| as 16 upper-case digits with leading zeros. 255 becomes
    // 00000000000000FF, and -1 becomes 0000000000000001 because the sign is dropped before the
    // cut.
    mpz_t t;
    mpz_init(t);
    mpz_abs(t, v);
    mpz_fdiv_r_2exp(t, t, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

// RES64 of the Fermat loops for a composite: (a^N mod N) - a.
std::string fermatRes64(const mpz_t Nz, unsigned long a)
{
    // The subtraction is not reduced modulo N again, so it goes negative when the power is smaller
    // than a; hex64 then uses the magnitude. N = 4 with a = 3 has 3^4 mod 4 = 1, the difference -2
    // and the text 0000000000000002.
    mpz_t r;
    mpz_init_set_ui(r, a);
    mpz_powm(r, r, Nz, Nz);
    mpz_sub_ui(r, r, a);
    std::string s = hex64(r);
    mpz_clear(r);
    return s;
}

giant toGiant(const mpz_t z)
{
    // One unit per 16 bits of z plus eight spare; a 1340-bit number asks for 83 + 8 = 91. The
    // caller owns the result and releases it with free.
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

size_t count(const std::string &hay, const std::string &needle)
{
    size_t n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa"
    // occurs twice in "aaa".
    for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1))
        n++;
    return n;
}

std::string mpzText(const mpz_t z)
{
    // With a null buffer GMP allocates the string itself, by default with malloc, so free is its
    // counterpart. The copy into r has to come first.
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r = s;
    free(s);
    return r;
}

// ---------------------------------------------------------------- fixture
class PrpEntries : public ClassicTmpDir {
protected:
    // w points at this member while a test runs. It goes away with the fixture object, which is
    // why TearDown sets w to null.
    work_unit wu;

    // Tests with several rows also call SetUp and TearDown themselves around each row. Together
    // with the calls by the framework the order is SetUp, SetUp, TearDown, ..., TearDown,
    // TearDown, so everything in these two methods has to stand being repeated without its
    // partner.
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        memset(&wu, 0, sizeof wu);
        w = &wu;
        seen = Seen();
        lf_roundoff_hook = classic_hook;
        gerbicz_iteration_hook = gerbicz_hook;
        gformat = 0;
        n_orig = 0;
        mask = 0;
        ndiff = 0;
        sgd[0] = 0;
        sgb[0] = 0;
        format = 0;
        // These switches steer the dispatch and outlive a test, being globals. A test that wants
        // one of them sets it after SetUp, never before.
        strong = bpsw = fermat_only = quotient = usingDivPhi_m = 0;
        // The Lucas parameter search reads globalk and globalb to decide which Q to pass over, so
        // a pair left by another candidate could change the parameters a test expects.
        globalk = 1.0;
        globalb = 2;
        generic = 0;
        cufftonly = 0;
        recovering = 0;
        // classic_hook raises THREAD_STOP for the interruption test. Left set, it would reach into
        // the next candidate.
        THREAD_STOP = 0;
        aborted = 0;
        lf_clear_recovery();
        lasterr_point = 0;
    }

    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        gerbicz_iteration_hook = nullptr;
        w = nullptr;
        quotient = 0;
        globalk = 1.0;
        THREAD_STOP = 0;
        ClassicTmpDir::TearDown();
    }

    // IsPRP the way the dispatch calls it for a line of this format.
    int isPRP(uint64_t fmt, const char *k, uint64_t b, uint64_t n, int32_t c, int *res, uint64_t shift = 0)
    {
        // Sets the globals that go with the candidate, then calls IsPRP. A return of 1 means that
        // the candidate is finished and *res holds the verdict; 0 means that it was interrupted.
        // Callers preset res to -1, so a verdict that was never written cannot pass for
        // "composite". Note that shift is the last parameter here but comes before res in IsPRP.
        gformat = fmt;
        format = (long)fmt;
        n_orig = n;
        snprintf(sgb, SGB_LEN, "%lu", (unsigned long)b);
        return IsPRP(fmt, k, b, n, c, shift, res);
    }

    // Reads the whole file afresh on each call. Runs without a SetUp between them append to the
    // same text, so a check has to name the candidate it means or count the lines.
    std::string results() { return slurp(RESFILE); }
};

// ---------------------------------------------------------------- routing
struct RouteCase {
    const char *label;
    uint64_t b;
    uint64_t n;
    int64_t c;
    // Steers the search for k and is then the verdict expected from the program.
    bool prime;
    bool bigk;        // k above 53 bits: the general set-up
    bool gerbicz;     // the base-2 Fermat test runs in the Gerbicz loop
};

TEST_F(PrpEntries, FormsReachTheirLoopAndModulusWithVerdictsOfGmp)
{
    // The exponents are chosen for about equal sizes: 3^846 has about 1341 bits and 10^404 about
    // 1342, while 2^1280 and 7^460 gain some 70 bits from the big k and reach about 1350 and 1360.
    const RouteCase cases[] = {
        {"k*2^n+1 prime, special form", 2, 1340, 1, true, false, true},
        {"k*2^n-1 composite, special form", 2, 1340, -1, false, false, true},
        {"k*3^n+2 prime, base 3", 3, 846, 2, true, false, false},
        {"k*10^n-3 composite, base 10", 10, 404, -3, false, false, false},
        {"big k*2^n+1 prime, general", 2, 1280, 1, true, true, true},
        {"big k*7^n+4 composite, general", 7, 460, 4, false, true, false},
    };
    for (const RouteCase &cs : cases) {
        SCOPED_TRACE(cs.label);
        SetUp();
        uint64_t start = cs.bigk ? 0 : 1;
        std::string k;
        if (cs.bigk) {
            // a k of 70 bits, searched upwards from 2^69 + 1
            mpz_t v, kk;
            mpz_inits(v, kk, NULL);
            mpz_ui_pow_ui(kk, 2, 69);
            mpz_add_ui(kk, kk, 1);
            // findK counts k in 64 bits and cannot hold this one, so the search is repeated on an
            // mpz. k starts odd and stays odd: with 7^460 an odd k makes k*7^460+4 odd, while an
            // even k would never yield a candidate.
            for (;; mpz_add_ui(kk, kk, 2)) {
                char *ks = mpz_get_str(nullptr, 10, kk);
                formValue(v, ks, cs.b, cs.n, cs.c);
                bool ok = !mpz_divisible_ui_p(v, 2) && !mpz_divisible_ui_p(v, 3) && isPrime(v) == cs.prime;
                if (ok)
                    k = ks;
                free(ks);
                if (ok)
                    break;
            }
            mpz_clears(v, kk, NULL);
        } else {
            k = findK(cs.b, cs.n, cs.c, cs.prime, start);
        }
        mpz_t Nz;
        mpz_init(Nz);
        formValue(Nz, k.c_str(), cs.b, cs.n, cs.c);
        int res = -1;
        ASSERT_EQ(isPRP(18, k.c_str(), cs.b, cs.n, (int32_t)cs.c, &res), 1);
        EXPECT_EQ(res, cs.prime ? 1 : 0);
        std::string out = results();
        char text[200];
        // The program leaves out a k of 1 ("2^1340+1", not "1*2^1340+1"). The sign is printed
        // apart from the magnitude of c, so -3 appears as "-3" and not as "+-3".
        if (k == "1")
            snprintf(text, sizeof text, "%lu^%lu%c%ld", (unsigned long)cs.b, (unsigned long)cs.n,
                     cs.c < 0 ? '-' : '+', (long)(cs.c < 0 ? -cs.c : cs.c));
        else
            snprintf(text, sizeof text, "%s*%lu^%lu%c%ld", k.c_str(), (unsigned long)cs.b, (unsigned long)cs.n,
                     cs.c < 0 ? '-' : '+', (long)(cs.c < 0 ? -cs.c : cs.c));
        EXPECT_TRUE(contains(out, text)) << out;
        if (cs.gerbicz) {
            EXPECT_GT(seen.gerbicz, 0);
        } else {
            EXPECT_EQ(seen.gerbicz, 0);
            // fermatRes64 models the end value of the classic Fermat loop with base 3, so the
            // digits are compared only for composites that took that loop.
            if (!cs.prime) {
                EXPECT_TRUE(contains(out, "RES64: " + fermatRes64(Nz, 3))) << out;
            }
        }
        if (cs.bigk) {
            EXPECT_EQ(seen.special_ops, 0);
            EXPECT_GT(seen.generic_ops, 0);
        } else if (cs.b == 2) {
            // Only base 2 with a small k is held to the special form. The rows of base 3 and 10
            // leave the choice of set-up open.
            EXPECT_GT(seen.special_ops, 0);
            EXPECT_EQ(seen.generic_ops, 0);
        }
        if (cs.prime) {
            // the Lucas and Frobenius stage follows a Fermat PRP
            EXPECT_TRUE(contains(out, "is Fermat, Lucas and Frobenius PRP!")) << out;
        } else {
            EXPECT_TRUE(contains(out, "is not prime")) << out;
            EXPECT_FALSE(contains(out, "Frobenius")) << out;
        }
        // IsPRP must release its giants and leave both pointers null, for a composite that ends
        // after the Fermat stage as well as for a prime that goes through all stages.
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(gk, nullptr);
        mpz_clear(Nz);
        TearDown();
    }
}

// ---------------------------------------------------------------- small paths
TEST_F(PrpEntries, SmallNumbersGoToTheSmallPath)
{
    // 23 digits: (10^23-1)/9 is prime, decided without an FFT set-up.
    int res = -1;
    ASSERT_EQ(isPRP(20, "1", 10, 23, -1, &res), 1);
    EXPECT_EQ(res, 1);
    std::string out = results();
    EXPECT_TRUE(contains(out, "(10^23-1)/9")) << out;
    // Neither loop hook fired, so the verdict came without a single loop iteration.
    EXPECT_EQ(seen.classic + seen.gerbicz, 0);

    // 3*2^100+1 (31 digits), judged by GMP
    mpz_t v;
    mpz_init(v);
    formValue(v, "3", 2, 100, 1);
    bool p = isPrime(v);
    mpz_clear(v);
    // Put back to -1 because the repunit above left a 1, which would hide a verdict that was not
    // written.
    res = -1;
    ASSERT_EQ(isPRP(18, "3", 2, 100, 1, &res), 1);
    EXPECT_EQ(res, p ? 1 : 0);
    EXPECT_EQ(seen.classic + seen.gerbicz, 0);
}

TEST_F(PrpEntries, RepunitWithCompositeExponentIsRefused)
{
    int res = -1;
    // 21 = 3*7, so the repunit of 21 ones is divisible by 111 and by 1111111. The exponent alone
    // settles the verdict and the message says so.
    ASSERT_EQ(isPRP(20, "1", 10, 21, -1, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "(10^21-1)/9 is not prime because 21 is not prime!\n")) << results();
    res = -1;
    // The smallest exponent: (7-1)/6 is 1, and the exponent 1 is refused by the same rule because
    // 1 is not a prime.
    ASSERT_EQ(isPRP(21, "1", 7, 1, -1, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "(7^1-1)/6 is not prime because 1 is not prime!\n")) << results();
}

TEST_F(PrpEntries, LargeRepunitPrimeOnTheGeneralPath)
{
    // R1031 = (10^1031-1)/9 is a known prime (1031 digits).
    int res = -1;
    // Format 20 gets the numerator 10^1031-1 and tests the quotient by 9, a number of about 3422
    // bits.
    ASSERT_EQ(isPRP(20, "1", 10, 1031, -1, &res), 1);
    EXPECT_EQ(res, 1);
    std::string out = results();
    EXPECT_TRUE(contains(out, "(10^1031-1)/9 is base 3-Fermat PRP! (1031 decimal digits)")) << out;
    EXPECT_TRUE(contains(out, "(10^1031-1)/9 is Fermat, Lucas and Frobenius PRP!")) << out;
    EXPECT_GT(seen.classic, 0);
    EXPECT_EQ(seen.gerbicz, 0);
}

TEST_F(PrpEntries, RepunitOfBaseThreeAgainstGmp)
{
    // (3^n-1)/2 for the prime exponents 1091 and 1093, judged by GMP.
    for (uint64_t n : {1091UL, 1093UL}) {
        SCOPED_TRACE(n);
        SetUp();
        mpz_t v;
        mpz_init(v);
        mpz_ui_pow_ui(v, 3, n);
        mpz_sub_ui(v, v, 1);
        // 3^n-1 is always even, so the exact division is allowed; mpz_divexact_ui gives a
        // meaningless result when there is a remainder.
        mpz_divexact_ui(v, v, 2);
        bool p = isPrime(v);
        int res = -1;
        ASSERT_EQ(isPRP(21, "1", 3, n, -1, &res), 1);
        EXPECT_EQ(res, p ? 1 : 0);
        std::string out = results();
        char text[64];
        snprintf(text, sizeof text, "(3^%lu-1)/2", (unsigned long)n);
        EXPECT_TRUE(contains(out, std::string(text) + " is ")) << out;
        // 3 has order n modulo (3^n-1)/2 and n divides N-1: every such
        // number would be a base-3 Fermat PSP, so the next prime is taken.
        EXPECT_TRUE(contains(out, std::string("Fermat base 3 tells nothing about ") + text + ", using 5.\n"))
            << out;
        // A small case shows the danger. n = 5 gives N = 121 = 11*11; 3^5 = 243 = 2*121+1 is 1
        // modulo N, and 5 divides N-1 = 120. Base 3 would thus pass a composite.
        EXPECT_FALSE(contains(out, "base 3-Fermat")) << out;
        if (p) {
            EXPECT_TRUE(contains(out, "is Fermat, Lucas and Frobenius PRP!")) << out;
        } else {
            // With a base that does tell something, the composite must fail outright: it may be
            // reported neither as a PRP nor as a pseudoprime.
            EXPECT_FALSE(contains(out, "PRP")) << out;
            EXPECT_FALSE(contains(out, "PSP")) << out;
        }
        mpz_clear(v);
        TearDown();
    }
}

// Bases that tell nothing about a form (a power of the root of b, with k a
// power of it too and c = +-1) are replaced by the next prime that does, in
// the Fermat stage and in the Gerbicz loop alike; the verdict is GMP's.
TEST_F(PrpEntries, FermatBasesTrivialForTheFormAreReplaced)
{
    // Each FBase in the table is a power of the root of b: 9 = 3^2 for b = 3, 4 = 2^2 for b = 2,
    // and 2 for b = 8, whose root is 2. The replacement expected is the next prime above FBase, so
    // 9 leads to 11, 4 to 5 and 10 to 11.
    const struct {
        uint64_t fmt;
        uint64_t b, n;
        int32_t c;
        const char *divisor;  // format 19
        long fbase;
        const char *keys;     // "F": FermatPRPtest = 1
        const char *shown;
        const char *next;
    } cases[] = {
        {21, 3, 1093, -1, "", 3, "F", "(3^1093-1)/2", "5"},
        {21, 3, 1097, -1, "", 3, "F", "(3^1097-1)/2", "5"},
        {21, 3, 1097, -1, "", 9, "", "(3^1097-1)/2", "11"},
        {20, 10, 1031, -1, "", 10, "F", "(10^1031-1)/9", "11"},
        {19, 2, 1723, 1, "3", 2, "F", "(2^1723+1)/3", "3"},
        {19, 2, 2333, 1, "3", 4, "F", "(2^2333+1)/3", "5"},
        {22, 6, 1024, 1, "", 6, "", "6^1024+1", "7"},
        {18, 8, 700, -1, "", 2, "F", "8^700-1", "3"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string(t.shown) + " FBase " + std::to_string(t.fbase));
        SetUp();
        IniWriteInt(INI_FILE, "FBase", t.fbase);
        if (t.keys[0] == 'F') IniWriteInt(INI_FILE, "FermatPRPtest", 1);
        snprintf(sgd, SGD_LEN, "%s", t.divisor);
        mpz_t v;
        mpz_init(v);
        mpz_ui_pow_ui(v, t.b, t.n);
        // The rows use only c = 1 and c = -1, so adding or subtracting 1 covers them.
        if (t.c > 0)
            mpz_add_ui(v, v, 1);
        else
            mpz_sub_ui(v, v, 1);
        // GMP must judge the number that is really tested: formats 20 and 21 divide by b-1 (9 for
        // b = 10), format 19 by the listed divisor. The other rows are tested undivided.
        if (t.fmt == 20 || t.fmt == 21) mpz_divexact_ui(v, v, t.b - 1);
        if (t.fmt == 19) mpz_divexact_ui(v, v, strtoul(t.divisor, nullptr, 10));
        bool p = isPrime(v);
        mpz_clear(v);
        int res = -1;
        ASSERT_EQ(isPRP(t.fmt, "1", t.b, t.n, t.c, &res), 1);
        EXPECT_EQ(res, p ? 1 : 0);
        std::string out = results();
        EXPECT_TRUE(contains(out, "Fermat base " + std::to_string(t.fbase) + " tells nothing about " + t.shown +
                                      ", using " + t.next + ".\n"))
            << out;
        // The refused base may not show up in a verdict line either; the hyphen ties the match to
        // texts such as "base 3-Fermat".
        EXPECT_FALSE(contains(out, "base " + std::to_string(t.fbase) + "-")) << out;
        if (!p) {
            EXPECT_FALSE(contains(out, "PRP")) << out;
        }
        // A row without "F" does not write FermatPRPtest and counts on its absence, so each row
        // takes its own settings back.
        IniWriteString(INI_FILE, "FBase", nullptr);
        IniWriteString(INI_FILE, "FermatPRPtest", nullptr);
        TearDown();
    }
    // k not a power of the root: the base is kept.
    SetUp();
    IniWriteInt(INI_FILE, "FBase", 3);
    IniWriteInt(INI_FILE, "FermatPRPtest", 1);
    int res = -1;
    // 2*3^1100-1 has b = 3 and FBase = 3, but k = 2 is no power of 3. Only the missing replacement
    // message is checked, not the verdict.
    ASSERT_EQ(isPRP(18, "2", 3, 1100, -1, &res), 1);
    EXPECT_FALSE(contains(results(), "tells nothing")) << results();
    IniWriteString(INI_FILE, "FBase", nullptr);
    IniWriteString(INI_FILE, "FermatPRPtest", nullptr);
    TearDown();
}

// The Lucas parameters of the Frobenius stage pass over Q = 1 and the powers
// of b for a number with k = 1, whatever k an earlier line (a DivPhi search)
// left behind.
TEST_F(PrpEntries, FrobeniusParametersFollowTheNumberUnderTest)
{
    // (5/N) = -1 for these: P = 3, Q = 1 would be the first pair.
    for (uint64_t n : {1091UL, 1103UL}) {
        // The stale values would mislead the choice of Q in different ways. With 1.0 and base 2
        // the search would pass over 2, 4, 8 instead of the powers of 3; with 0.5 it would pass
        // over nothing, as rule 0 of the BPSW parameter test shows.
        for (double stale : {0.5, 1.0, 7.0}) {
            SCOPED_TRACE(std::to_string(n) + " stale k " + std::to_string(stale));
            SetUp();
            // Skips the Fermat stage, so the verdict line comes from the Lucas and Frobenius stage
            // and carries the parameters.
            IniWriteInt(INI_FILE, "LucasPRPtest", 1);
            globalk = stale;
            globalb = 2;
            int res = -1;
            mpz_t v;
            mpz_init(v);
            mpz_ui_pow_ui(v, 3, n);
            mpz_sub_ui(v, v, 1);
            mpz_divexact_ui(v, v, 2);
            bool p = isPrime(v);
            mpz_clear(v);
            ASSERT_EQ(isPRP(21, "1", 3, n, -1, &res), 1);
            EXPECT_EQ(res, p ? 1 : 0);
            std::string out = results();
            if (p) {
                TearDown();
                continue;
            }
            size_t q = out.find(", Q = ");
            ASSERT_NE(q, std::string::npos) << out;
            // ", Q = " is six characters long, so the number starts at q + 6; strtol stops at the
            // first character after its digits.
            long Q = strtol(out.c_str() + q + 6, nullptr, 10);
            // Dividing out every 3 leaves 1 exactly for Q = 1, 3, 9, 27 and so on. Q = 9 goes to 3
            // and then to 1 and fails the check; Q = 6 stops at 2 and passes. A negative Q skips
            // the loop and passes as well.
            long r = Q;
            while (r > 1 && r % 3 == 0) r /= 3;
            EXPECT_NE(r, 1) << "Q = " << Q << " is a power of 3: " << out;
            IniWriteString(INI_FILE, "LucasPRPtest", nullptr);
            TearDown();
        }
    }
}

// ---------------------------------------------------------------- known factors
// The least k >= 1 for which d divides k*2^n+1 and the cofactor is prime
// (want) or composite, with no factor 2 or 3 in the cofactor.
std::string findQuotientK(uint64_t n, unsigned long d, bool want, mpz_t cof)
{
    // cof must be initialised by the caller and holds the cofactor of the returned k on exit.
    mpz_t v;
    mpz_init(v);
    for (unsigned long k = 1;; k++) {
        formValue(v, std::to_string(k).c_str(), 2, n, 1);
        if (!mpz_divisible_ui_p(v, d))
            continue;
        mpz_divexact_ui(cof, v, d);
        // k*2^n+1 is odd, so what can remain here is a further 3, when 9 divides the number. Such
        // a cofactor would be settled by its small factor and no loop would run.
        if (mpz_divisible_ui_p(cof, 2) || mpz_divisible_ui_p(cof, 3))
            continue;
        if (isPrime(cof) == want) {
            mpz_clear(v);
            return std::to_string(k);
        }
    }
}

TEST_F(PrpEntries, KnownFactorsAreDividedOutAndNamedInTheCofactorText)
{
    for (bool want : {true, false}) {
        SCOPED_TRACE(want);
        SetUp();
        mpz_t cof;
        mpz_init(cof);
        // 2^6 = 64 is 1 modulo 21 and 1340 = 6*223+2, so 2^1340 leaves 4. 21 therefore divides
        // k*2^1340+1 just for k = 5, 26, 47 and so on, and the search picks among these.
        std::string k = findQuotientK(1340, 21, want, cof);
        // The list is entered with a dot between the divisors; sgd and the known factors of the
        // work unit are expected back with a slash.
        snprintf(sgd, SGD_LEN, "3.7");
        int res = -1;
        ASSERT_EQ(isPRP(19, k.c_str(), 2, 1340, 1, &res), 1);
        EXPECT_EQ(res, want ? 1 : 0);
        std::string shown = "(" + k + "*2^1340+1)/3/7";
        EXPECT_EQ(std::string(string_rep), shown);
        EXPECT_EQ(string_rep_truncated, 0);
        EXPECT_STREQ(sgd, "3/7");
        EXPECT_EQ(std::string(wu.known_factors), "3/7");
        EXPECT_EQ(wu.residue_type, 5);
        EXPECT_EQ(quotient, 1);   // cleared by the main loop before the next line
        std::string out = results();
        EXPECT_TRUE(contains(out, shown + " is ")) << out;
        EXPECT_GT(seen.gerbicz, 0);     // base 2, k in 53 bits: the Gerbicz loop
        EXPECT_GT(seen.on_M, 0);        // on the full number
        EXPECT_EQ(M, nullptr);
        EXPECT_EQ(N, nullptr);
        mpz_clear(cof);
        TearDown();
    }
}

TEST_F(PrpEntries, CofactorOfBaseFiveOnTheClassicLoopWithResidueOfTheCofactor)
{
    // k*5^580+2 divided by 7, judged by GMP on the cofactor.
    mpz_t v, cof;
    mpz_inits(v, cof, NULL);
    std::string k;
    for (unsigned long kk = 1;; kk++) {
        formValue(v, std::to_string(kk).c_str(), 5, 580, 2);
        // 5^580 leaves 2 modulo 7, so 7 divides the number for k = 6, 13, 20, 27 and so on. The
        // even ones make the cofactor even and 13 leaves it a factor 3, so 27 is the first k that
        // isPrime gets to judge.
        if (!mpz_divisible_ui_p(v, 7))
            continue;
        mpz_divexact_ui(cof, v, 7);
        if (mpz_divisible_ui_p(cof, 2) || mpz_divisible_ui_p(cof, 3) || isPrime(cof))
            continue;
        k = std::to_string(kk);
        break;
    }
    snprintf(sgd, SGD_LEN, "7");
    int res = -1;
    ASSERT_EQ(isPRP(19, k.c_str(), 5, 580, 2, &res), 1);
    EXPECT_EQ(res, 0);
    std::string out = results();
    // The residue printed is that of the cofactor. Reducing modulo the full number would give
    // other digits, so this also shows that the final reduction takes place.
    EXPECT_TRUE(contains(out, "(" + k + "*5^580+2)/7 is not prime.  RES64: " + fermatRes64(cof, 3))) << out;
    EXPECT_EQ(seen.gerbicz, 0);
    mpz_clears(v, cof, NULL);
}

TEST_F(PrpEntries, LargeKnownFactorOnTheSpecialFormIsComputedOnTheFullNumber)
{
    // 27*2^2100-1 = (3*2^700-1)(9*2^1400+3*2^700+1): the known factor has
    // 212 digits, the cofactor 1403 bits, fewer than the exponent 2100.
    mpz_t f, cof, full;
    mpz_inits(f, cof, full, NULL);
    // With x = 3*2^700 the full number is x^3-1, which splits into (x-1)(x^2+x+1); f is x-1.
    mpz_set_ui(f, 3);
    mpz_mul_2exp(f, f, 700);
    mpz_sub_ui(f, f, 1);
    formValue(full, "27", 2, 2100, -1);
    // Has to hold before mpz_divexact, whose result is meaningless for a division with a
    // remainder.
    ASSERT_TRUE(mpz_divisible_p(full, f));
    mpz_divexact(cof, full, f);
    std::string ft = mpzText(f);
    snprintf(sgd, SGD_LEN, "%s", ft.c_str());
    int res = -1;
    ASSERT_EQ(isPRP(19, "27", 2, 2100, -1, &res), 1);
    EXPECT_EQ(res, isPrime(cof) ? 1 : 0);
    // A list of 40 characters or more is not shown in the short text.
    EXPECT_EQ(std::string(string_rep), "(27*2^2100-1)/known_factors");
    EXPECT_EQ(string_rep_truncated, 1);
    // All loop operations must use the full number M as their modulus and none the cofactor,
    // although the cofactor is much smaller.
    EXPECT_GT(seen.on_M, 0);
    EXPECT_EQ(seen.on_N, 0);
    mpz_clears(f, cof, full, NULL);
}

TEST_F(PrpEntries, GiantBaseCofactorTextNamesTheDivisorsOnce)
{
    // gIsPRP shows the divisors in its display: the short text must not
    // divide a second time.
    mpz_t B;
    mpz_init_set_ui(B, 5);
    giant gb = toGiant(B);
    snprintf(sgd, SGD_LEN, "3");
    // gIsPRP is called without the isPRP helper, so the format globals are set by hand. The base
    // goes in twice, as the text "5" and as gb, and the two must agree.
    gformat = format = 19;
    int res = -1;
    // 2*5^40+1 = 18189894035458564758300781251 is divisible by 3; small: decided at once.
    ASSERT_EQ(gIsPRP(19, "2", "5", gb, 40, 1, 0, &res), 1);
    EXPECT_EQ(std::string(string_rep), "(2*5^40+1)/3");
    mpz_t v;
    mpz_init(v);
    formValue(v, "2", 5, 40, 1);
    ASSERT_TRUE(mpz_divisible_ui_p(v, 3));
    mpz_divexact_ui(v, v, 3);
    EXPECT_EQ(res, isPrime(v) ? 1 : 0);
    EXPECT_EQ(quotient, 0);   // gIsPRP clears it itself
    mpz_clears(B, v, NULL);
    free(gb);
}

struct BadDivisor {
    const char *sgd;
    const char *message;
};

TEST_F(PrpEntries, BadDivisorListsAreRefusedWithTheirMessage)
{
    // 5*2^100+1 is divisible by 3, its cofactor not by 11
    const BadDivisor rows[] = {
        {"3.x5", "invalid digit string : x5\n"},
        {"3//7", "invalid digit string : 3//7\n"},
        {"3/", "invalid digit string : 3/\n"},
        {"", "invalid digit string : \n"},
        {"3/11", "5*2^100+1 is not an integer!\n"},
        {"0", "5*2^100+1 is not an integer!\n"},
    };
    // For "3.x5" the message names only the bad piece, while an empty piece, as in "3//7" or "3/",
    // makes it name the whole list. A well-formed list can still fail: 2^10 = 1024 is 1 modulo 11,
    // so 5*2^100+1 leaves 6. The divisor 0 is refused in the same way instead of being divided by.
    for (const BadDivisor &row : rows) {
        SCOPED_TRACE(row.sgd);
        SetUp();
        snprintf(sgd, SGD_LEN, "%s", row.sgd);
        int res = -1;
        ASSERT_EQ(isPRP(19, "5", 2, 100, 1, &res), 1);
        // A bad list counts as handled: the entry returns 1 with the verdict 0, and quotient, M
        // and N are back at rest for the next candidate.
        EXPECT_EQ(res, 0);
        EXPECT_TRUE(contains(results(), row.message)) << results();
        EXPECT_EQ(quotient, 0);
        EXPECT_EQ(M, nullptr);
        EXPECT_EQ(N, nullptr);
        TearDown();
    }
}

// ---------------------------------------------------------------- other forms
TEST_F(PrpEntries, SquareMinusTwoFormsShowTheSquareAndTestItsValue)
{
    // format 3: k = 2^(n-2)+1, N = k*2^n-1 = (2^(n-1)+1)^2 - 2, shown with m = n-1.
    const uint64_t n = 700;
    // The identity in small numbers: n = 4 gives k = 2^2+1 = 5, and 5*2^4-1 = 79 = (2^3+1)^2-2.
    mpz_t v;
    mpz_init(v);
    mpz_set_ui(v, 1);
    mpz_mul_2exp(v, v, n - 1);
    mpz_add_ui(v, v, 1);
    mpz_mul(v, v, v);
    mpz_sub_ui(v, v, 2);
    int res = -1;
    ASSERT_EQ(isPRP(3, "1", 2, n, -1, &res), 1);
    EXPECT_EQ(res, isPrime(v) ? 1 : 0);
    std::string out = results();
    // The left side of the text repeats the k that was passed in; the value under test is the one
    // on the right, built from the k the entry works out itself.
    EXPECT_TRUE(contains(out, "1*2^700-1 = (2^699+1)^2 - 2 is ")) << out;
    EXPECT_GT(seen.gerbicz, 0);   // k of 699 bits: general set-up, still the base-2 form
    EXPECT_EQ(seen.special_ops, 0);
    mpz_clear(v);
}

TEST_F(PrpEntries, DifferenceOfPowersUsesTheFactoredK)
{
    // format 23: N = (2^50-1)*2^1300+1 = 2^1350-2^1300+1.
    ndiff = 50;
    mpz_t v;
    mpz_init(v);
    mpz_ui_pow_ui(v, 2, 50);
    mpz_sub_ui(v, v, 1);
    mpz_mul_2exp(v, v, 1300);
    mpz_add_ui(v, v, 1);
    int res = -1;
    ASSERT_EQ(isPRP(23, "1", 2, 1300, 1, &res), 1);
    EXPECT_EQ(res, isPrime(v) ? 1 : 0);
    EXPECT_TRUE(contains(results(), "2^1350-2^1300+1 is ")) << results();
    EXPECT_EQ(wu.k, 1125899906842623.0);   // k = 2^50-1 fits in 53 bits: the special form
    if (!isPrime(v)) {
        EXPECT_FALSE(contains(results(), "Frobenius"));
    }
    mpz_clear(v);
}

TEST_F(PrpEntries, FormatOneIsTheSameNumberAsOnTheProofRoutes)
{
    // Type letter 'A' and mode-mask bit 0x200 stand for k*b^n-1: the PRP
    // route (ForcePRP) must test that number too, not another one.
    struct Case {
        unsigned long k, b, n;
    } cases[] = {{0, 3, 1340}, {0, 2, 1340}, {7, 6, 700}};
    for (Case c : cases) {
        mpz_t v;
        mpz_init(v);
        // A k of 0 in the table asks for a search from 1 upwards.
        unsigned long k = c.k ? c.k : 1;
        for (;; k++) {
            mpz_ui_pow_ui(v, c.b, c.n);
            mpz_mul_ui(v, v, k);
            mpz_sub_ui(v, v, 1);
            // A given k (7) is taken at once, prime or not, and its verdict is left to GMP below.
            // In the search, odd k make k*3^1340-1 even and isPrime turns them down, so an even k
            // comes out for base 3.
            if (c.k || (!mpz_divisible_ui_p(v, 3) && isPrime(v)))
                break;
        }
        int res = -1;
        std::string ks = std::to_string(k);
        // Always writes the "k*" part. That is right here because the search never ends at k = 1:
        // 3^1340-1 is even, and 2^1340-1 is composite since its exponent is.
        std::string form = ks + "*" + std::to_string(c.b) + "^" + std::to_string(c.n) + "-1";
        ASSERT_EQ(isPRP(1, ks.c_str(), c.b, c.n, -1, &res), 1) << form;
        EXPECT_EQ(res, isPrime(v) ? 1 : 0) << form;
        EXPECT_TRUE(contains(results(), form + " is ")) << form << ": " << results();
        EXPECT_FALSE(contains(results(), "+2*")) << results();
        mpz_clear(v);
    }
}

TEST_F(PrpEntries, MaskBitShowsThePowerAndTheConstant)
{
    mask = 0x8000;
    int res = -1;
    ASSERT_EQ(isPRP(18, "1", 5, 100, 4, &res), 1);
    // The blank at the end closes the constant, so that "+4" cannot match a longer number.
    EXPECT_TRUE(contains(results(), "5^100+4 ")) << results();
    mpz_t v;
    mpz_init(v);
    formValue(v, "1", 5, 100, 4);
    EXPECT_EQ(res, isPrime(v) ? 1 : 0);
    mpz_clear(v);
}

TEST_F(PrpEntries, GiantBaseAboveThirtyTwoBitsTakesTheGeneralWrappers)
{
    // B = 2^40+15, N = k*B^34+c (about 1366 bits).
    mpz_t B, v;
    mpz_inits(B, v, NULL);
    mpz_ui_pow_ui(B, 2, 40);
    mpz_add_ui(B, B, 15);
    std::string bt = mpzText(B);
    // One giant serves both passes of the loop and is freed after them, so gIsPRP must leave it
    // allocated and unchanged.
    giant gb = toGiant(B);
    for (bool want : {true, false}) {
        SCOPED_TRACE(want);
        SetUp();
        unsigned long k = 1;
        for (;; k++) {
            mpz_pow_ui(v, B, 34);
            mpz_mul_ui(v, v, k);
            mpz_add_ui(v, v, 2);
            // B is odd, so an even k makes the number even and is skipped; only odd k get as far
            // as the primality check.
            if (!mpz_divisible_ui_p(v, 2) && !mpz_divisible_ui_p(v, 3) && isPrime(v) == want)
                break;
        }
        std::string ks = std::to_string(k);
        gformat = format = 18;
        int res = -1;
        ASSERT_EQ(gIsPRP(18, ks.c_str(), bt.c_str(), gb, 34, 2, 0, &res), 1);
        EXPECT_EQ(res, want ? 1 : 0);
        std::string text = (ks == "1" ? bt : ks + "*" + bt) + "^34+2 is ";
        EXPECT_TRUE(contains(results(), text)) << results();
        // On the general path the work unit keeps k and b at 0, the same values that the tiny
        // general test passes to isPRPinternal.
        EXPECT_EQ(wu.k, 0.0);
        EXPECT_EQ(wu.b, 0u);
        EXPECT_GT(seen.generic_ops, 0);
        if (!want) {
            EXPECT_TRUE(contains(results(), "RES64: " + fermatRes64(v, 3))) << results();
        }
        TearDown();
    }
    free(gb);
    mpz_clears(B, v, NULL);
}

// ---------------------------------------------------------------- DivPhi
TEST_F(PrpEntries, DivPhiFindsTheCyclotomicValueOnTheFftPath)
{
    // 5*2^1947+1 divides F1945 = 2^(2^1945)+1, so it divides Phi(2^1946, 2).
    mpz_t Mz, e, r;
    // This block checks the premise with GMP alone. The power is 1 for the exponent 2^1946 but not
    // for 2^1945, which fixes the order of 2 at exactly 2^1946. The exponents have nearly 2000
    // bits, but mpz_powm needs only one squaring per bit.
    mpz_inits(Mz, e, r, NULL);
    formValue(Mz, "5", 2, 1947, 1);
    mpz_set_ui(r, 2);
    mpz_ui_pow_ui(e, 2, 1946);
    mpz_powm(r, r, e, Mz);
    ASSERT_EQ(mpz_cmp_ui(r, 1), 0);
    mpz_set_ui(r, 2);
    mpz_ui_pow_ui(e, 2, 1945);
    mpz_powm(r, r, e, Mz);
    ASSERT_NE(mpz_cmp_ui(r, 1), 0);
    mpz_clears(Mz, e, r, NULL);

    fermat_only = 0;
    int res = -1;
    ASSERT_EQ(isPRP(28, "5", 2, 1947, 1, &res), 1);
    std::string out = results();
    // The search reports several steps, at 2^1947 and 2^1945 for instance, but it may draw its
    // conclusion only once.
    EXPECT_EQ(count(out, "Conclusion:"), 1u) << out;
    EXPECT_TRUE(contains(out, "Conclusion: 5*2^1947+1 Divides Phi(2^1946,2)\n")) << out;
    EXPECT_TRUE(contains(out, "5*2^1947+1 Divides 2^2^1947-1")) << out;
    EXPECT_TRUE(contains(out, "5*2^1947+1 does not divide 2^2^1945-1")) << out;
    EXPECT_FALSE(contains(out, "Frobenius")) << out;
    EXPECT_EQ(seen.gerbicz, 0);       // a DivPhi step runs the classic loop
    EXPECT_GT(seen.on_M, 0);          // on the divisor candidate
    EXPECT_EQ(seen.on_N, 0);
    EXPECT_EQ(fermat_only, 0);        // the setting is given back
    EXPECT_EQ(usingDivPhi_m, 0);
    // globalk keeps the k of this candidate after the search. This is the kind of leftover that
    // the Frobenius parameters of a later line must not depend on; TearDown puts it back to 1.
    EXPECT_EQ(globalk, 5.0);
    EXPECT_EQ(M, nullptr);
    EXPECT_EQ(N, nullptr);
}

struct DivPhiSmall {
    const char *k;
    uint64_t b, n;
    const char *conclusion;   // null: none
};

TEST_F(PrpEntries, DivPhiOfSmallDivisorsIsDecidedWithoutTheFft)
{
    // The order of 2 decides each row. Modulo 641 it is 64 = 2^6 and modulo 262657 it is 27 = 3^3,
    // which gives the two conclusions. Modulo 97 it is 48, not a power of 2, so there is nothing
    // to conclude.
    const DivPhiSmall rows[] = {
        {"5", 2, 7, "Conclusion: 5*2^7+1 Divides Phi(2^6,2)\n"},            // 641 | F5
        {"9728", 3, 3, "Conclusion: 9728*3^3+1 Divides Phi(3^3,2)\n"},      // 262657 | 2^27-1
        {"3", 2, 5, nullptr},                                              // 97 does not divide 2^32-1
    };
    for (const DivPhiSmall &row : rows) {
        SCOPED_TRACE(row.k);
        SetUp();
        // the Lucas-only setting has no meaning for a divisibility search
        IniWriteInt(INI_FILE, "LucasPRPtest", 1);
        int res = -1;
        ASSERT_EQ(isPRP(28, row.k, row.b, row.n, 1, &res), 1);
        std::string out = results();
        if (row.conclusion) {
            EXPECT_EQ(count(out, "Conclusion:"), 1u) << out;
            EXPECT_TRUE(contains(out, row.conclusion)) << out;
        } else {
            EXPECT_EQ(count(out, "Conclusion:"), 0u) << out;
        }
        // All three divisors are primes, yet a DivPhi line is a question of divisibility, so no
        // primality verdict may be written in either direction.
        EXPECT_FALSE(contains(out, "is prime")) << out;
        EXPECT_FALSE(contains(out, "is not prime")) << out;
        TearDown();
    }
}

// ---------------------------------------------------------------- dispatch settings
TEST_F(PrpEntries, SmallFactorOfTheFermatBaseEndsTheTestOnTheScreenOnly)
{
    // 2^1341+1 is divisible by 3.
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    int res = -1;
    // The return value is kept and checked later. A failing ASSERT at this point would leave the
    // function with the output still captured and VERBOSE still set.
    int r = isPRP(18, "1", 2, 1341, 1, &res);
    std::string screen = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    EXPECT_EQ(r, 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(screen, "2^1341+1 has a small factor : 3\n")) << screen;
    EXPECT_FALSE(contains(results(), "small factor")) << results();
    EXPECT_EQ(seen.classic + seen.gerbicz, 0);
}

struct StageCase {
    const char *label;
    const char *key;       // configuration key set to 1, or null
    int fermat_only;
    bool fermat_line, frobenius_line;
    const char *frobenius_text;
};

TEST_F(PrpEntries, SettingsChooseTheStagesOfTheDispatch)
{
    // One prime k serves all rows, so the verdict is 1 each time and only the stages that ran can
    // differ.
    std::string k = findK(3, 846, 2, true, 1);
    const StageCase rows[] = {
        {"both stages", nullptr, 0, true, true, "is Fermat, Lucas and Frobenius PRP!"},
        {"FermatPRPtest", "FermatPRPtest", 0, true, false, nullptr},
        {"Fermat_only", nullptr, 1, true, false, nullptr},
        {"LucasPRPtest", "LucasPRPtest", 0, false, true, "is Lucas and Frobenius PRP!"},
    };
    for (const StageCase &row : rows) {
        SCOPED_TRACE(row.label);
        SetUp();
        if (row.key)
            IniWriteInt(INI_FILE, row.key, 1);
        fermat_only = row.fermat_only;
        int res = -1;
        ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
        EXPECT_EQ(res, 1);
        std::string out = results();
        // Comparing with the flag checks both directions: the line must be there when its stage is
        // chosen and must be missing otherwise.
        EXPECT_EQ(contains(out, "is base 3-Fermat PRP!"), row.fermat_line) << out;
        EXPECT_EQ(contains(out, "Frobenius PRP!"), row.frobenius_line) << out;
        if (row.frobenius_text) {
            EXPECT_TRUE(contains(out, row.frobenius_text)) << out;
        }
        TearDown();
    }
}

// The BPSW D of GMP: the first of 5, -7, 9, -11, ... with (D/N) = -1 whose
// Q = (1-D)/4 is not a positive power of pass_base (0: no such rule); 0 when
// a symbol (D/N) = 0 comes first.
long bpswD(const mpz_t Nz, unsigned long pass_base)
{
    mpz_t d;
    mpz_init(d);
    long D = 0;
    for (long i = 5;; i += 2) {
        // The signs are such that every candidate is 1 modulo 4, which keeps (1-D)/4 whole: 5
        // gives Q = -1, -7 gives 2, 9 gives -2, -11 gives 3 and -15 gives 4.
        long cand = (i % 4 == 1) ? i : -i;
        mpz_set_si(d, cand);
        int j = mpz_jacobi(d, Nz);
        // A symbol of 0 means that D shares a factor with N, so the search ends with D = 0. This
        // is also what ends it for a perfect square, whose symbol is never -1; callers that want a
        // D should skip squares.
        if (j == 0)
            break;
        if (j != -1)
            continue;
        long q = (1 - cand) / 4;
        bool power = false;
        // Negative Q never count as powers. With pass_base 2, D = -7 (Q = 2) and D = -15 (Q = 4)
        // are passed over; with 3 it is D = -11 (Q = 3) and D = -35 (Q = 9).
        if (pass_base >= 2 && q >= 2) {
            long t = q;
            while (t % (long)pass_base == 0)
                t /= (long)pass_base;
            power = t == 1;
        }
        if (power)
            continue;
        D = cand;
        break;
    }
    mpz_clear(d);
    return D;
}

TEST_F(PrpEntries, BpswRunsBaseTwoAndTheBpswParameters)
{
    std::string k = findK(3, 846, 2, true, 1);
    bpsw = 1;
    globalb = 3;
    int res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 1);
    std::string out = results();
    // The default Fermat base of 3 gives way to 2 under bpsw, with no FBase written.
    EXPECT_TRUE(contains(out, "is base 2-Fermat PRP!")) << out;
    // the first D of 5, -7, 9, -11, ... with (D/N) = -1
    mpz_t Nz;
    mpz_init(Nz);
    formValue(Nz, k.c_str(), 3, 846, 2);
    long D = bpswD(Nz, 3);
    mpz_clear(Nz);
    char want[120];
    snprintf(want, sizeof want, "is Fermat, BPSW and Frobenius PRP! (P = 1, Q = %ld, D = %ld)", (1 - D) / 4, D);
    EXPECT_TRUE(contains(out, want)) << out << want;
    bpsw = 0;
}

TEST_F(PrpEntries, InterruptedFrobeniusStageResumesWithoutAFermatTest)
{
    std::string k = findK(3, 846, 2, true, 1);
    mpz_t Nz;
    mpz_init(Nz);
    formValue(Nz, k.c_str(), 3, 846, 2);
    giant g = toGiant(Nz);
    char fname[16];
    // The name is derived from the number and the letter 'F', so the test can work it out before
    // the run and watch for the file.
    tempFileName(fname, sizeof fname, 'F', g);
    free(g);
    mpz_clear(Nz);

    seen.stop_file = fname;   // stop as soon as the Frobenius stage has its file
    int res = -1;
    // The one call here that must return 0: the candidate was interrupted, not decided. Its file
    // has to survive for the second call.
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 0);
    EXPECT_TRUE(fileExists(fname));
    EXPECT_EQ(count(results(), "is base 3-Fermat PRP!"), 1u);
    // Lowered by hand, because a SetUp here would also throw away the state that the second call
    // is meant to resume from.
    THREAD_STOP = 0;

    // seen carries on from the first run, so the second run is measured as a difference.
    int classic_before = seen.classic;
    res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 1);
    std::string out = results();
    EXPECT_EQ(count(out, "is base 3-Fermat PRP!"), 1u) << out;   // no second Fermat test
    EXPECT_TRUE(contains(out, "is Fermat, Lucas and Frobenius PRP!")) << out;
    EXPECT_FALSE(fileExists(fname));
    // only the Frobenius stage ran: about one operation per bit of N
    EXPECT_LT(seen.classic - classic_before, 1500);
}

TEST_F(PrpEntries, RoundOffErrorsRestartTheLoopOnANewSetUp)
{
    std::string k = findK(3, 846, 2, true, 1);
    // A reproducible error (same value twice) is redone carefully; then a
    // different value at the same bit asks for the next FFT length.
    seen.fail_at = 700;
    // 0.45 is close to 0.5, the point where rounding to the nearest integer becomes ambiguous, so
    // the loop takes it for a real error.
    seen.fail_values = {0.45, 0.45};
    int res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 1);
    size_t visits = 0;
    for (uint64_t j : seen.js)
        if (j == 700)
            visits++;
    // Two plain passes meet the fake values and a careful pass, which the hook leaves alone,
    // follows them: iteration 700 is seen at least three times.
    EXPECT_GE(visits, 3u);
    EXPECT_TRUE(contains(results(), "is Fermat, Lucas and Frobenius PRP!")) << results();
}

TEST_F(PrpEntries, DifferentRoundOffAtOneBitMovesToALongerFftLength)
{
    // A composite is used on purpose: it prints a residue, so the check against fermatRes64 below
    // shows that the run after the restart computed the right value. It also ends after the Fermat
    // stage, so the change of FFT length belongs to that stage.
    std::string k = findK(3, 846, 2, false, 1);
    seen.fail_at = 600;
    seen.fail_values = {0.45, 0.47};
    int res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_GT(seen.max_fftlen, seen.min_fftlen);
    EXPECT_TRUE(contains(results(), "Unrecoverable error, Restarting with  larger FFT length...\n")) << results();
    mpz_t Nz;
    mpz_init(Nz);
    formValue(Nz, k.c_str(), 3, 846, 2);
    EXPECT_TRUE(contains(results(), "RES64: " + fermatRes64(Nz, 3))) << results();
    mpz_clear(Nz);
}

TEST_F(PrpEntries, NumberRefusedByTheSetUpGetsOneVerdict)
{
    // A caller hands the dispatch a special form too small for the FFT: the
    // small-number path decides it once, no second stage repeats it.
    std::string k = findK(2, 900, 1, true, 1);
    mpz_t Nz;
    mpz_init(Nz);
    formValue(Nz, k.c_str(), 2, 900, 1);
    // The test plays the caller of isPRPinternal here. It sets up the globals N and gk itself, and
    // as their owner it frees them afterwards and sets them to null so that no later code meets a
    // dangling pointer.
    N = toGiant(Nz);
    gk = newgiant(8);
    itog(atoi(k.c_str()), gk);
    int res = -1;
    std::string text = k + "*2^900+1";
    ASSERT_EQ(isPRPinternal(text.c_str(), atof(k.c_str()), 2, 900, 1, &res), 1);
    EXPECT_EQ(res, 1);
    EXPECT_EQ(count(results(), text + " is prime"), 1u) << results();
    free(N);
    free(gk);
    N = gk = nullptr;
    mpz_clear(Nz);
}

TEST_F(PrpEntries, ForcedGeneralReductionHoldsAcrossRestarts)
{
    // ForceGeneric presets generic before the candidate; every set-up of the
    // candidate, also after a restart, must keep it.
    std::string k = findK(2, 1340, 1, true, 1);
    // The fake errors strike in the classic loop of the Lucas and Frobenius stage. The Fermat
    // stage of this base-2 form runs in the Gerbicz loop, whose hook injects nothing.
    seen.fail_at = 700;
    seen.fail_values = {0.45, 0.45};
    generic = 1;
    int res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 2, 1340, 1, &res), 1);
    EXPECT_EQ(res, 1);
    EXPECT_GT(seen.gerbicz, 0);
    EXPECT_GT(seen.generic_ops, 0);
    // Covers the whole candidate: one operation on a special form after any restart would be
    // enough to fail.
    EXPECT_EQ(seen.special_ops, 0);
    size_t visits = 0;
    for (uint64_t j : seen.js)
        if (j == 700)
            visits++;
    EXPECT_GE(visits, 3u);
    generic = 0;
}

TEST_F(PrpEntries, StrongSettingRunsTheHalfWayCheckExceptOnCofactorsAndIsGivenBack)
{
    // A plain form with StrongFermat: the strong verdict of the classic loop.
    std::string k = findK(3, 846, 2, true, 1);
    strong = 1;
    // Limits the run to the Fermat stage, so its own verdict line is the one to check.
    IniWriteInt(INI_FILE, "FermatPRPtest", 1);
    int res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 1);
    EXPECT_TRUE(contains(results(), "is base 3-Strong Fermat PRP!")) << results();
    EXPECT_EQ(strong, 1);

    // A cofactor is tested without it, and the setting comes back.
    mpz_t v, cof;
    mpz_inits(v, cof, NULL);
    std::string kq;
    for (unsigned long kk = 1;; kk++) {
        formValue(v, std::to_string(kk).c_str(), 3, 846, 2);
        // 3^846 leaves 4 modulo 5, so k must be 2, 7, 12, 17 and so on. The even ones give an even
        // cofactor, which leaves 7, 17, 27 to try. findQuotientK does not fit here, as it is fixed
        // to base 2 and c = 1.
        if (!mpz_divisible_ui_p(v, 5))
            continue;
        mpz_divexact_ui(cof, v, 5);
        if (!mpz_divisible_ui_p(cof, 2) && !mpz_divisible_ui_p(cof, 3) && isPrime(cof)) {
            kq = std::to_string(kk);
            break;
        }
    }
    snprintf(sgd, SGD_LEN, "5");
    res = -1;
    ASSERT_EQ(isPRP(19, kq.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 1);
    std::string out = results();
    EXPECT_TRUE(contains(out, "(" + kq + "*3^846+2)/5 is base 3-Fermat PRP!")) << out;
    // The results still hold the "base 3-Strong" line of the first run, so the pattern includes
    // the "/5" to look at the cofactor only.
    EXPECT_FALSE(contains(out, "/5 is base 3-Strong")) << out;
    EXPECT_EQ(strong, 1);
    EXPECT_EQ(wu.residue_type, 5);
    strong = 0;
    mpz_clears(v, cof, NULL);
}

// ---------------------------------------------------------------- parameters
TEST_F(PrpEntries, BpswParametersFollowTheJacobiSymbolsOfGmp)
{
    bpsw = 1;
    mpz_t Nz;
    mpz_init(Nz);
    int rows = 0, passed_over = 0;
    std::vector<long> first_seen;
    // odd non-squares from 10^30 upwards
    mpz_ui_pow_ui(Nz, 10, 30);
    mpz_add_ui(Nz, Nz, 1);
    // The limit on step only guards against an endless loop; the expected way out is 60 rows.
    for (int step = 0; rows < 60 && step < 4000; step++, mpz_add_ui(Nz, Nz, 2)) {
        if (mpz_perfect_square_p(Nz))
            continue;
        // frobeniusParameters takes no number as an argument and works on the global N, so N has
        // to be set up before each call.
        N = toGiant(Nz);
        for (int rule = 0; rule < 2; rule++) {
            // rule 1: globalk = 1 and globalb = 2 pass over Q = 2, 4, 8, ...
            globalk = rule ? 1.0 : 0.5;
            globalb = 2;
            long D = bpswD(Nz, rule ? 2 : 0);
            int64_t P = 0, Q = 0, DD = 0;
            int ok = frobeniusParameters("N", &P, &Q, &DD);
            // Success and the existence of a D must go together; D = 0 means that a symbol of 0
            // came up first.
            EXPECT_EQ(ok, D != 0 ? 1 : 0);
            if (!ok || !D)
                continue;
            EXPECT_EQ(P, 1);
            EXPECT_EQ(DD, D);
            EXPECT_EQ(Q, (1 - D) / 4);
            // Counts the numbers for which the rule changed the outcome, for example where D = -7
            // with Q = 2 had to be skipped. The check that the count is positive keeps the rule
            // from going untested.
            if (rule && D != bpswD(Nz, 0))
                passed_over++;
            if (!rule && std::find(first_seen.begin(), first_seen.end(), D) == first_seen.end())
                first_seen.push_back(D);
        }
        free(N);
        N = nullptr;
        rows++;
    }
    globalk = 1.0;
    EXPECT_EQ(rows, 60);
    EXPECT_GT(passed_over, 0);
    // 5 and -7 must both turn up among the D found without the rule, so both signs of the sequence
    // are exercised.
    EXPECT_NE(std::find(first_seen.begin(), first_seen.end(), 5L), first_seen.end());
    EXPECT_NE(std::find(first_seen.begin(), first_seen.end(), -7L), first_seen.end());
    mpz_clear(Nz);
    bpsw = 0;
}

TEST_F(PrpEntries, BpswRefusesSquaresAndReportsSmallFactors)
{
    bpsw = 1;
    mpz_t Nz;
    mpz_init(Nz);
    // a perfect square: no D exists; the search is not run to its end
    mpz_ui_pow_ui(Nz, 1000003, 8);
    // 1000003^8 is the square of 1000003^4. 1000003 is prime, so the symbol is 1 for every D until
    // a multiple of 1000003 is reached, far out in the sequence.
    N = toGiant(Nz);
    int64_t P, Q, D;
    EXPECT_EQ(frobeniusParameters("SQ", &P, &Q, &D), 0);
    EXPECT_TRUE(contains(results(), "Unable to further test SQ ; it may be a perfect square !!\n")) << results();
    free(N);
    // 5 divides N: the Jacobi search meets it
    mpz_ui_pow_ui(Nz, 10, 40);
    mpz_add_ui(Nz, Nz, 5);
    // 10^40+5 is a multiple of 5, so the very first D, 5, already has the symbol 0.
    N = toGiant(Nz);
    EXPECT_EQ(frobeniusParameters("F5", &P, &Q, &D), 0);
    EXPECT_TRUE(contains(results(), "F5 has a small factor : 5 !!\n")) << results();
    free(N);
    N = nullptr;
    mpz_clear(Nz);
    bpsw = 0;
}

// ---------------------------------------------------------------- tiny numbers
TEST_F(PrpEntries, IsProbablePrimeAgreesWithTheFermatCongruenceOfGmp)
{
    // The list mixes primes with composites that pass for some base: 91 = 7*13 passes for 3, 341
    // for 2, and 561 and 1105 are Carmichael numbers. The expected answer is therefore the Fermat
    // congruence itself, not primality.
    const unsigned long values[] = {1,   2,   3,    4,   5,    9,    15,   91,     341,        561,
                                    1105, 7919, 65537, 1000003, 4294967291UL, 4294967297UL, 999999999989UL,
                                    1000000000001UL, 3825123056546413051UL};
    for (long fbase : {3L, 2L, 0L}) {
        if (fbase)
            IniWriteInt(INI_FILE, "FBase", fbase);
        else
            IniWriteInt(INI_FILE, "FBase", 0);   // unusable: the default 3
        long a = fbase ? fbase : 3;
        for (unsigned long v : values) {
            SCOPED_TRACE(std::to_string(fbase) + " " + std::to_string(v));
            mpz_t Nz, r, am;
            mpz_inits(Nz, r, am, NULL);
            mpz_set_ui(Nz, v);
            N = toGiant(Nz);
            int want = 0;
            // 1 is no candidate and must give 0; the congruence would hold trivially modulo 1.
            if (v >= 2) {
                mpz_set_si(r, a);
                mpz_powm(r, r, Nz, Nz);
                // The base has to be reduced as well, since N can be as small as the base. For N =
                // 2 and a = 3 the power leaves 1 and so does 3; comparing with the unreduced 3
                // would wrongly reject 2.
                mpz_set_si(am, a);
                mpz_mod(am, am, Nz);
                want = mpz_cmp(r, am) == 0;
            }
            EXPECT_EQ(isProbablePrime(), want);
            // every prime passes
            if (mpz_probab_prime_p(Nz, 30)) {
                EXPECT_EQ(isProbablePrime(), 1);
            }
            free(N);
            N = nullptr;
            mpz_clears(Nz, r, am, NULL);
        }
    }
}

TEST_F(PrpEntries, TinyGeneralNumbersGetThePlainFermatTest)
{
    mpz_t Nz;
    mpz_init(Nz);
    const struct {
        unsigned long v;
        const char *line;
    } rows[] = {
        {999999999989UL, "T is a probable prime.\n"},
        {999999999987UL, "T is not prime.\n"},
    };
    for (auto &row : rows) {
        mpz_set_ui(Nz, row.v);
        N = toGiant(Nz);
        int res = -1;
        // Zeros for k, b, n and c mark a number without a form. It is taken from the global N, and
        // the name "T" is used only for the text.
        EXPECT_EQ(isPRPinternal("T", 0.0, 0, 0, 0, &res), 1);
        EXPECT_EQ(res, mpz_probab_prime_p(Nz, 30) ? 1 : 0);
        EXPECT_TRUE(contains(results(), row.line)) << results();
        free(N);
        N = nullptr;
    }
    mpz_clear(Nz);
}

// ---------------------------------------------------------------- bad input
TEST_F(PrpEntries, BadCandidatesGetAMessageAndNoTest)
{
    int res = -1;
    // 0*2^100-5 is -5, so the candidate is refused for its value and not for its syntax.
    ASSERT_EQ(isPRP(18, "0", 2, 100, -5, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "0*2^100-5 is not a valid candidate (not a positive number).\n")) << results();

    res = -1;
    // The number would have about 1.3*10^19 bits, more than a signed 64-bit count can hold. The
    // refusal has to come from an estimate of the size, before any power is computed.
    ASSERT_EQ(isPRP(18, "3", 10, 4000000000000000000ULL, 1, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "is not a valid candidate (too large for this program).\n")) << results();

    res = -1;
    // A base of zero with no giant behind it must be turned down without the null pointer being
    // used.
    EXPECT_EQ(gIsPRP(18, "3", "0", nullptr, 10, 1, 0, &res), 1);
    EXPECT_EQ(res, 0);

    // an unusable Fermat base
    std::string k = findK(3, 846, 2, true, 1);
    // Every power of 1 is 1, so base 1 would pass any number whatever.
    IniWriteInt(INI_FILE, "FBase", 1);
    res = -1;
    ASSERT_EQ(isPRP(18, k.c_str(), 3, 846, 2, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "base 1 cannot be used for a probable prime test.\n")) << results();
    // seen has not been reset since the start of the test, so this covers all four candidates
    // above.
    EXPECT_EQ(seen.classic + seen.gerbicz, 0);
    EXPECT_EQ(N, nullptr);
}

// ---------------------------------------------------------------- chain entries
struct ChainCase {
    const char *label;
    // Format 9 goes with c = 1, where the known factors are those of N-1, and format 10 with c =
    // -1, where they are those of N+1.
    uint64_t fmt;
    int64_t c;
    bool prime;
};

TEST_F(PrpEntries, ChainMembersAreProvenOrRefutedOnTheSpecialForm)
{
    const ChainCase rows[] = {
        {"first kind, prime", 9, 1, true},
        {"first kind, composite", 9, 1, false},
        {"second kind, prime", 10, -1, true},
        {"second kind, composite", 10, -1, false},
    };
    for (const ChainCase &row : rows) {
        SCOPED_TRACE(row.label);
        SetUp();
        // The k found is tiny compared with 2^1340, so the power of 2 makes up far more than half
        // of N-1 or N+1, as a proof from partial factors needs. Starting at 3 also rules out k =
        // 1, which would be shown without its "1*".
        std::string k = findK(2, 1340, row.c, row.prime, 3);
        mpz_t Nz;
        mpz_init(Nz);
        formValue(Nz, k.c_str(), 2, 1340, row.c);
        // the second kind needs P with (P^2-4 / N) = -1 and no factor of N on the way
        gformat = format = (long)row.fmt;
        n_orig = 1340;
        int res = -1;
        ASSERT_EQ(IsCCP(row.fmt, k.c_str(), 2, 1340, (int32_t)row.c, 0, &res), 1);
        std::string out = results();
        std::string text = k + "*2^1340" + (row.c < 0 ? "-1" : "+1");
        if (row.prime) {
            EXPECT_EQ(res, 1);
            std::string digits = std::to_string(mpzText(Nz).size());
            EXPECT_TRUE(contains(out, text + " is prime! (" + digits + " decimal digits")) << out;
        } else {
            EXPECT_EQ(res, 0);
            // A composite of the first kind prints the same residue as a base-3 Fermat test, so
            // its digits can be checked. The second kind prints a Lucas residue, of which only the
            // label is checked.
            if (row.fmt == 9) {
                EXPECT_TRUE(contains(out, text + " is not prime.  RES64: " + fermatRes64(Nz, 3))) << out;
            } else {
                EXPECT_TRUE(contains(out, text + " is not prime. Lucas RES64: ")) << out;
            }
        }
        EXPECT_GT(seen.special_ops, 0);
        EXPECT_EQ(seen.gerbicz, 0);
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(gk, nullptr);
        mpz_clear(Nz);
        TearDown();
    }
}

TEST_F(PrpEntries, ChainMemberOfAGiantBaseUsesTheGeneralSetUp)
{
    // B = 2^40+15: above 32 bits, so the general wrappers.
    mpz_t B, v;
    mpz_inits(B, v, NULL);
    mpz_ui_pow_ui(B, 2, 40);
    mpz_add_ui(B, B, 15);
    std::string bt = mpzText(B);
    giant gb = toGiant(B);
    unsigned long k = 1;
    for (;; k++) {
        mpz_pow_ui(v, B, 34);
        mpz_mul_ui(v, v, k);
        mpz_sub_ui(v, v, 1);
        // N+1 = k*B^34 is what the proof rests on. GMP finds a k with N prime first, so the entry
        // is expected to prove it and not merely to reach a verdict.
        if (!mpz_divisible_ui_p(v, 2) && !mpz_divisible_ui_p(v, 3) && isPrime(v))
            break;
    }
    std::string ks = std::to_string(k);
    gformat = format = 10;
    int res = -1;
    ASSERT_EQ(gIsCCP(10, ks.c_str(), bt.c_str(), gb, 34, -1, 0, &res), 1);
    EXPECT_EQ(res, 1);
    std::string text = (ks == "1" ? bt : ks + "*" + bt) + "^34-1 is prime!";
    EXPECT_TRUE(contains(results(), text)) << results();
    EXPECT_GT(seen.generic_ops, 0);
    EXPECT_EQ(seen.special_ops, 0);
    free(gb);
    mpz_clears(B, v, NULL);
}

TEST_F(PrpEntries, ChainEntriesRefuseWhatTheyCannotProve)
{
    // 2^1340*7-1 is divisible by 5 (the first Lucas P = 3 has P^2-4 = 5).
    mpz_t v;
    mpz_init(v);
    unsigned long k = 1;
    for (;; k++) {
        formValue(v, std::to_string(k).c_str(), 2, 1340, -1);
        // 2^1340 is 1 modulo 3 and modulo 5, so 5 divides the number for k = 1, 6, 11 and so on. k
        // = 1 also brings in a factor 3, which would be reported in place of 5; the loop ends at k
        // = 6.
        if (mpz_divisible_ui_p(v, 5) && !mpz_divisible_ui_p(v, 3))
            break;
    }
    std::string ks = std::to_string(k);
    n_orig = 1340;
    int res = -1;
    ASSERT_EQ(IsCCP(10, ks.c_str(), 2, 1340, -1, 0, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), ks + "*2^1340-1 has a small factor : 5 !!\n")) << results();

    IniWriteInt(INI_FILE, "FBase", 1);
    res = -1;
    ASSERT_EQ(IsCCP(9, "3", 2, 1340, 1, 0, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "3*2^1340+1 : base 1 cannot be used for a Pocklington test.\n")) << results();

    res = -1;
    // The number is the one of the call before, only the format differs: 18 is not a chain format,
    // and it is refused for that with the unusable FBase still set.
    ASSERT_EQ(IsCCP(18, "3", 2, 1340, 1, 0, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "3*2^1340+1 is not a valid candidate (not a Cunningham-chain form).\n"))
        << results();
    EXPECT_EQ(seen.classic, 0);

    // small members are decided at once; the mask shows b^n and the constant
    mask = 0x8000;
    res = -1;
    n_orig = 89;
    // FBase is still 1 here. The small path decides 2^89-1 without that base, so the setting does
    // no harm.
    ASSERT_EQ(IsCCP(9, "1", 2, 89, -1, 0, &res), 1);
    EXPECT_EQ(res, 1);   // 2^89-1 is a Mersenne prime
    EXPECT_TRUE(contains(results(), "2^89-1 is prime")) << results();
    mpz_clear(v);
}

}  // namespace
