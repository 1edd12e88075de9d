// Tests of the Proth, Gaussian-Mersenne and Wieferich entries, run end to end
// on real FFT set-ups and on the small-number path.  GMP is the oracle: the
// Proth base is found again with mpz_jacobi, verdicts with
// mpz_probab_prime_p, residues with mpz_powm.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <omp.h>
#include <string>
#include <vector>

#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "primality/proth.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"

namespace {

// ---------------------------------------------------------------- oracle
std::string hex64(const mpz_t v)
{
    // Returns 16 upper-case hex digits, zero-padded, so a residue of 28 gives 000000000000001C.
    // The tests compare this text with the RES64 in the result lines.
    mpz_t t;
    mpz_init(t);
    // The sign goes before the cut to 64 bits. mpz_fdiv_r_2exp rounds towards minus infinity, so a
    // plain -2 would otherwise come out as FFFFFFFFFFFFFFFE instead of 2.
    mpz_abs(t, v);
    mpz_fdiv_r_2exp(t, t, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

// GMP returns 2 for a proven prime and 1 for a probable one; both count as prime here.
bool isPrime(const mpz_t v) { return mpz_probab_prime_p(v, 30) != 0; }

// Counts the characters of the decimal text because mpz_sizeinbase in base 10 may be one too
// large. The count is returned as text, ready to be put into an expected line; v must not be
// negative, or the minus sign would be counted.
std::string digitsOf(const mpz_t v)
{
    char *s = mpz_get_str(nullptr, 10, v);
    std::string r = std::to_string(strlen(s));
    free(s);
    return r;
}

// What Proth's test of N = k*2^e+1 (k odd) must report: the least odd prime
// q not dividing k with (N/q) = -1, or the first prime dividing N on the
// way; the residue a^((N-1)/2) mod N, plus 1.
struct ProthExpect {
    // kind has no default value; prothOracle sets it on both ways out of its loop. For FACTOR,
    // base stays 0 and res64 stays empty, so callers must look at kind before they use either.
    enum { COMPOSITE, PRIME, FACTOR } kind;
    unsigned long base = 0;
    unsigned long factor = 0;
    std::string res64;
};

// Nz must be odd, above 1 and not a perfect square. A square has no Jacobi symbol of -1, so the
// loop would run on until it met a prime factor, which can be out of reach. Example: 385 = 3*2^7+1
// has k = 3, so 3 is passed over, and 5 divides 385, giving FACTOR with factor 5.
ProthExpect prothOracle(const mpz_t Nz)
{
    ProthExpect e;
    mpz_t k, q, x, r;
    mpz_inits(k, q, x, r, NULL);
    mpz_sub_ui(k, Nz, 1);
    // Shifting N-1 right by its count of trailing zero bits leaves the odd part: 384 = 3*2^7
    // becomes 3. An even k in the input therefore makes no difference to the oracle.
    mpz_fdiv_q_2exp(k, k, mpz_scan1(k, 0));
    for (unsigned long i = 3;; i += 2) {
        mpz_set_ui(q, i);
        // A prime that divides k gives N = 1 (mod q), hence a symbol of 1, so it can never serve
        // as the base.
        if (!mpz_probab_prime_p(q, 30) || mpz_divisible_ui_p(k, i))
            continue;
        if (mpz_divisible_ui_p(Nz, i)) {
            e.kind = ProthExpect::FACTOR;
            e.factor = i;
            break;
        }
        // Only N mod q matters for the symbol. With N = 1 (mod 4), reciprocity gives (q/N) = (N/q)
        // = -1, so a prime N must yield q^((N-1)/2) = -1 (mod N).
        mpz_set_ui(x, mpz_fdiv_ui(Nz, i));
        if (mpz_jacobi(x, q) == -1) {
            e.base = i;
            mpz_sub_ui(x, Nz, 1);
            mpz_fdiv_q_2exp(x, x, 1);
            mpz_set_ui(r, i);
            mpz_powm(r, r, x, Nz);
            // The sum is not reduced again: a power of -1 is held as N-1, so the prime case gives
            // exactly N, not 0. That is why the comparison below is with Nz.
            mpz_add_ui(r, r, 1);
            e.kind = mpz_cmp(r, Nz) == 0 ? ProthExpect::PRIME : ProthExpect::COMPOSITE;
            e.res64 = hex64(r);
            break;
        }
    }
    mpz_clears(k, q, x, r, NULL);
    return e;
}

// The verdict line the Gerbicz loop writes for a Proth number.
std::string prothVerdict(const std::string &text, const ProthExpect &e, const mpz_t Nz)
{
    // Both texts stop at "Time: " because the time that follows differs from run to run; callers
    // look for the text inside the results instead of comparing whole lines.
    if (e.kind == ProthExpect::PRIME)
        return text + " is prime! (" + digitsOf(Nz) + " decimal digits)  Time: ";
    // Base 3 is the one base that the line leaves out; a base of 5 shows as "Base-5 Proth RES64:
    // ".
    std::string base = e.base == 3 ? "" : "Base-" + std::to_string(e.base) + " ";
    return text + " is not prime.  " + base + "Proth RES64: " + e.res64 + ".  Time: ";
}

// k*m^n*2^e + 1.
void prothValue(mpz_t Nz, const char *k, unsigned long m, unsigned long n, unsigned long e)
{
    // m is the odd part of the base and e the whole power of two: 47*12^307+1 is k = 47, m = 3, n
    // = 307, e = 614. Callers without an odd part pass m = 1, n = 0, which makes the middle factor
    // 1.
    mpz_t t;
    mpz_init(t);
    mpz_set_str(Nz, k, 10);
    mpz_ui_pow_ui(t, m, n);
    mpz_mul(Nz, Nz, t);
    mpz_mul_2exp(Nz, Nz, e);
    mpz_add_ui(Nz, Nz, 1);
    mpz_clear(t);
}

bool contains(const std::string &hay, const std::string &needle) { return hay.find(needle) != std::string::npos; }

// Tells the tests to run shortened case lists. A shortened list still has to satisfy the checks
// that follow its loop.
bool small() { return classicSanitized(); }

// ---------------------------------------------------------------- hooks
struct Seen {
    // The counters add up over successive calls of an entry; a test that wants figures for one
    // call has to reset seen, or the single field, before it.
    int iterations = 0;
    int generic_iterations = 0;
    int host_iterations = 0;     // after a recovery: cufftonly
    uint64_t last_iteration = 0;
    int restarts_seen = 0;       // the iteration count fell back
    // -1 cannot be mistaken for a value from the loop: the general set-up reports k = 0.0, so a
    // check for 0.0 also shows that the hook ran.
    double k = -1.0;             // work unit as the loop saw it
    uint64_t n = 0;
    uint32_t base = 0;
    // Stays 0 when no iteration ran, so a check that type is not 6 also holds for numbers that
    // never reach the loop.
    int type = 0;
    // 0 switches the stop off.
    uint64_t stop_at = 0;        // set THREAD_STOP when this iteration is reached
    // Has an effect only while err_times is above 0.
    uint64_t err_at = 0;         // report a round-off of err_value here, err_times times
    double err_value = 0.0;
    int err_times = 0;
    bool damage_blocks = false;  // change the residue inside every Gerbicz block
};
// Shared by the two hooks, which are plain functions without a context argument, and the tests.
// SetUp gives each test a fresh copy.
Seen seen;

// Records how the loop runs and injects stops and damage. It reads the work unit through the
// global w, so w must point to a valid unit while the hook is installed; SetUp arranges that
// before it sets the hook.
void iterationHook(uint64_t it, program_state *st)
{
    seen.iterations++;
    if (generic)
        seen.generic_iterations++;
    if (cufftonly)
        seen.host_iterations++;
    // Detects a restart by the iteration number going down. A later call that begins at a lower
    // number counts as well, unless seen was reset in between.
    if (it < seen.last_iteration)
        seen.restarts_seen++;
    seen.last_iteration = it;
    seen.k = w->k;
    seen.n = w->n;
    seen.base = w->prp_base;
    seen.type = w->residue_type;
    // A new injection is armed only when none is pending. Without the test for 0 the target would
    // move to three iterations ahead on each pass through the block and would not be reached
    // there.
    if (seen.damage_blocks && st->state == PS_BLOCK && gerbicz_inject_at == 0) {
        gerbicz_inject_at = it + 3;
        gerbicz_inject_what = 0;
    }
    // The request is used up when it fires. Otherwise a resumed run that passes the same iteration
    // again would be stopped a second time.
    if (seen.stop_at && it == seen.stop_at) {
        THREAD_STOP = 1;
        seen.stop_at = 0;
    }
}

// Replaces the measured error at one chosen iteration. err_times counts down, so when the loop
// comes back to that iteration after a rollback or restart it gets the real error and can go on;
// without the countdown it would meet the false error each time.
double roundoffHook(uint64_t it, double err)
{
    if (it == seen.err_at && seen.err_times > 0) {
        seen.err_times--;
        return seen.err_value;
    }
    return err;
}

// ---------------------------------------------------------------- fixture
class ProthEntries : public ClassicTmpDir {
protected:
    // The unit behind the global w. It lives only as long as the fixture object, which is why
    // TearDown sets w back to null.
    work_unit wu;

    void SetUp() override
    {
        // The base class is set up first and torn down last, so all work of this fixture happens
        // inside the environment it provides.
        ClassicTmpDir::SetUp();
        // Test processes run in parallel; one thread keeps small transforms fast.
        omp_set_num_threads(1);
        memset(&wu, 0, sizeof wu);
        w = &wu;
        // The record is cleared before the hooks are set, so no count from an earlier test can
        // leak in.
        seen = Seen();
        gerbicz_iteration_hook = iterationHook;
        gerbicz_roundoff_hook = nullptr;
        gerbicz_inject_at = 0;
        gerbicz_wait_hook = [] { return 1; };
        gerbicz_candidate_done();
        n_orig = 0;
        ndiff = 0;
        format = 0;
        quotient = 0;
        generic = 0;
        cufftonly = 0;
        recovering = restarting = sleep5 = 0;
        THREAD_STOP = 0;
        aborted = 0;
        nbkbn_mallocs = nbkbn_frees = 0;
        // Both limits lie far above the bit lengths tested here; the longest number that reaches
        // the loop has fewer than 3000 bits.
        ITER_OUTPUT = 1000000;
        ITER_OUTPUT_RES = 99999999;
        spill("kbn.ini", "");
    }

    void TearDown() override
    {
        // googletest also calls this after a failed ASSERT has left a test body early, so globals
        // such as generic and THREAD_STOP are reset here even if the test sets them back itself at
        // its end.
        gerbicz_iteration_hook = nullptr;
        gerbicz_roundoff_hook = nullptr;
        gerbicz_candidate_done();
        w = nullptr;
        generic = 0;
        cufftonly = 0;
        recovering = 0;
        THREAD_STOP = 0;
        ClassicTmpDir::TearDown();
    }

    // What the main loop does after a candidate.
    void candidateDone()
    {
        // Undoes what a restart leaves behind, so that the next case in the same test starts with
        // the normal set-up. Tests that check cufftonly or FFT_Increment have to read them before
        // this call.
        recovering = 0;
        cufftonly = 0;
        IniWriteString(INI_FILE, "FFT_Increment", nullptr);
    }

    std::string results() { return slurp(RESFILE); }
    // Checks one name only, the one stored by rememberSaveName, which must have been called for
    // the number under test.
    bool noSaveFiles() { return !exists(saveName().c_str()); }
    std::string saveName()
    {
        // 'z' and the seven digits of the number the loop last worked on.
        return save_name;
    }
    std::string save_name;

    void rememberSaveName(const mpz_t Nz)
    {
        char buf[16];
        // The residue modulo 19999981 can have eight digits, and the second modulus keeps the low
        // seven: 12345678 gives z2345678. Shorter values are padded with zeros, so the name has a
        // fixed length of eight characters.
        snprintf(buf, sizeof buf, "z%07lu", mpz_fdiv_ui(Nz, 19999981) % 10000000);
        save_name = buf;
    }
};

// ---------------------------------------------------------------- Proth
struct ProthCase {
    // k is text because isProthP takes it as text and repeats it in the result lines.
    const char *k;
    unsigned long e2;
};

// Proth primes and composites near them; every verdict and RES64 from GMP.
TEST_F(ProthEntries, ProthVerdictsAndResiduesAgainstGmp)
{
    std::vector<ProthCase> cases = {
        {"27", 1076}, {"39", 1057}, {"27", 1078}, {"39", 1059}, {"3", 2208}, {"3", 2209}, {"5", 1947},
    };
    // The short list still holds a prime and a composite, as the two counts after the loop demand.
    if (small())
        cases = {{"39", 1057}, {"27", 1078}};
    int primes = 0, composites = 0;
    for (const ProthCase &c : cases) {
        mpz_t Nz;
        mpz_init(Nz);
        prothValue(Nz, c.k, 1, 0, c.e2);
        ProthExpect e = prothOracle(Nz);
        // The table must hold only numbers that reach the residue test; a number with a small
        // factor has no RES64 to compare.
        ASSERT_NE(e.kind, ProthExpect::FACTOR) << c.k << " " << c.e2;
        // Checks the oracle against GMP's own primality test, so a mistake in prothOracle shows up
        // here and is not blamed on the entry.
        ASSERT_EQ(e.kind == ProthExpect::PRIME, isPrime(Nz)) << c.k << " " << c.e2;
        rememberSaveName(Nz);
        std::string text = std::string(c.k) + "*2^" + std::to_string(c.e2) + "+1";
        n_orig = c.e2;
        int res = -1;
        // The arguments are the format, the text of k, the odd part of the base, the exponent of
        // two, the base, its exponent, the extra shift of k and the verdict. For base 2 the odd
        // part is 1 and both exponents are equal.
        int rc = isProthP(0, c.k, 1, c.e2, 2, c.e2, 0, &res);
        candidateDone();
        // 1 means that the candidate is finished, whatever the verdict; 0 is the return for a run
        // that has to stop, as in StopAndResume.
        EXPECT_EQ(rc, 1) << text;
        EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0) << text;
        EXPECT_EQ(seen.base, e.base) << text;
        // 6 is the residue type of the Proth test; isGMNP runs with 7.
        EXPECT_EQ(seen.type, 6) << text;
        EXPECT_TRUE(contains(results(), prothVerdict(text, e, Nz))) << prothVerdict(text, e, Nz) << "\n"
                                                                      << results();
        EXPECT_TRUE(noSaveFiles()) << text;
        // These are globals, so a pointer left set here would be carried into the next candidate.
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(gk, nullptr);
        (e.kind == ProthExpect::PRIME ? primes : composites)++;
        mpz_clear(Nz);
    }
    EXPECT_GE(primes, 1);
    EXPECT_GE(composites, 1);
}

// k = 12 is tested as 3*2^(e2+2), under the text of the input.
TEST_F(ProthEntries, EvenKIsNormalisedUnderTheInputText)
{
    int res = -1;
    // The two choices reduce to numbers with odd k: 108*2^1076 = 27*2^1078 and 12*2^2206 =
    // 3*2^2208.
    unsigned long e2 = small() ? 1076 : 2206;
    const char *k = small() ? "108" : "12";  // 27*2^1078+1 or 3*2^2208+1
    mpz_t Nz;
    mpz_init(Nz);
    prothValue(Nz, k, 1, 0, e2);
    ProthExpect e = prothOracle(Nz);
    EXPECT_EQ(isProthP(0, k, 1, e2, 2, e2, 0, &res), 1);
    EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0);
    // The two factors of two in k move to the exponent, so the loop works with k = 3 and n = 2208
    // (or 27 and 1078), while the result line below still names the input.
    EXPECT_EQ(seen.n, e2 + 2);
    EXPECT_EQ(seen.k, small() ? 27.0 : 3.0);
    std::string text = std::string(k) + "*2^" + std::to_string(e2) + "+1";
    EXPECT_TRUE(contains(results(), prothVerdict(text, e, Nz))) << results();
    mpz_clear(Nz);

    // 12*2^5+1 = 3*2^7+1 = 385: the base search meets 5.
    spill(RESFILE, "");
    // Here 3 divides the odd k and is passed over, and 5 is the first prime that divides 385 =
    // 5*7*11. The whole results file is compared, so no further line may follow.
    res = -1;
    EXPECT_EQ(isProthP(0, "12", 1, 5, 2, 5, 0, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(results(), "12*2^5+1 has a small factor : 5 !!\n");
}

// The shift and the odd part of the base are part of the number, and the
// display names the number that was tested.
TEST_F(ProthEntries, ShiftAndOddMultiplierAreInTheNumberAndItsText)
{
    struct Case {
        // In each row b^n = m^n * 2^e2, and k*2^shift is the multiplier shown in text: 27*4 = 108,
        // 47*4 = 188. The exponent the loop must see is e2 + shift, for example 612 + 2 = 614 in
        // the last row.
        const char *k;
        unsigned long m, e2, b, n, shift;
        const char *text;
        unsigned long e2_tested;
    } cases[] = {
        {"47", 3, 614, 12, 307, 0, "47*12^307+1", 614},     // 47*3^307*2^614+1
        {"27", 1, 1076, 2, 1076, 2, "108*2^1076+1", 1078},  // shifted k
        {"27", 1, 1074, 4, 537, 2, "108*2^1074+1", 1076},   // base 4: the exponent of two is shown
        {"47", 3, 612, 12, 306, 2, "188*12^306+1", 614},    // shifted k, odd multiplier
    };
    int done = 0;
    for (const Case &c : cases) {
        mpz_t Nz, t;
        mpz_inits(Nz, t, NULL);
        // The shift is added to the exponent of two, which gives the same number as shifting k.
        prothValue(Nz, c.k, c.m, c.n, c.e2 + c.shift);
        ProthExpect e = prothOracle(Nz);
        ASSERT_NE(e.kind, ProthExpect::FACTOR) << c.text;
        spill(RESFILE, "");
        // n_orig gets the exponent of the displayed base, not the exponent of two: 307 for 12^307,
        // where e2 is 614.
        n_orig = c.n;
        int res = -1;
        EXPECT_EQ(isProthP(0, c.k, c.m, c.e2, c.b, c.n, c.shift, &res), 1) << c.text;
        candidateDone();
        EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0) << c.text;
        EXPECT_EQ(seen.n, c.e2_tested) << c.text;
        EXPECT_TRUE(contains(results(), prothVerdict(c.text, e, Nz))) << prothVerdict(c.text, e, Nz) << "\n"
                                                                        << results();
        mpz_clears(Nz, t, NULL);
        if (small() && ++done == 2)
            break;
    }
}

// b^(n+d) - b^n + 1 of the formats 23 and 24: k = b^d - 1.
TEST_F(ProthEntries, DifferenceFormsTakeKFromTheBase)
{
    mpz_t Nz, t;
    mpz_inits(Nz, t, NULL);
    // 2^1200 - 2^1100 + 1 = (2^100-1)*2^1100 + 1: a Proth test.
    ndiff = 100;
    // N is built from its closed form and not from the arguments of the call, so a wrong k = b^d -
    // 1 inside the entry would show up.
    mpz_ui_pow_ui(Nz, 2, 100);
    mpz_sub_ui(Nz, Nz, 1);
    mpz_mul_2exp(Nz, Nz, 1100);
    mpz_add_ui(Nz, Nz, 1);
    ProthExpect e = prothOracle(Nz);
    int res = -1;
    EXPECT_EQ(isProthP(23, "1", 1, 1100, 2, 1100, 0, &res), 1);
    candidateDone();
    // The test does not assume which way the base search ends: it accepts a small factor or a full
    // residue test, but the output must match the oracle in either case.
    if (e.kind == ProthExpect::FACTOR) {
        EXPECT_EQ(results(), "2^1200-2^1100+1 has a small factor : " + std::to_string(e.factor) + " !!\n");
    } else {
        EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0);
        EXPECT_TRUE(contains(results(), prothVerdict("2^1200-2^1100+1", e, Nz))) << results();
    }

    // 2^1410 - 2^10 + 1: k = 2^1400-1 is far above 2^10, 425 digits.
    spill(RESFILE, "");
    ndiff = 1400;
    mpz_ui_pow_ui(Nz, 2, 1410);
    mpz_ui_pow_ui(t, 2, 10);
    mpz_sub(Nz, Nz, t);
    mpz_add_ui(Nz, Nz, 1);
    res = -1;
    EXPECT_EQ(isProthP(24, "1", 1, 10, 2, 10, 0, &res), 1);
    candidateDone();
    // GMP's primality test is the oracle here, not prothOracle: with k above 2^10 a residue of -1
    // would not prove N prime.
    EXPECT_EQ(res, isPrime(Nz) ? 1 : 0);
    // rfind with position 0 can match only at the very start, so a result of 0 means that the
    // results begin with this text. The same idiom is used in the tests below.
    EXPECT_EQ(results().rfind("2^1400-1 > 2^10, so we can only do a PRP test for 2^1410-2^10+1.\n", 0), 0u)
        << results();
    EXPECT_NE(seen.type, 6);  // no Proth residue was computed

    // 12^311 - 12^310 + 1 = 11*3^310*2^620 + 1: the odd part of the base
    // joins k = 12^1-1.
    spill(RESFILE, "");
    seen = Seen();
    ndiff = 1;
    mpz_ui_pow_ui(Nz, 12, 311);
    mpz_ui_pow_ui(t, 12, 310);
    mpz_sub(Nz, Nz, t);
    mpz_add_ui(Nz, Nz, 1);
    e = prothOracle(Nz);
    res = -1;
    // 12^310 = 3^310 * 2^620 gives the odd part 3 and the exponent of two 620; the base 12 and its
    // exponent 310 are needed for the display.
    EXPECT_EQ(isProthP(23, "1", 3, 620, 12, 310, 0, &res), 1);
    candidateDone();
    EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0);
    if (e.kind == ProthExpect::FACTOR) {
        EXPECT_EQ(results(), "12^311-12^310+1 has a small factor : " + std::to_string(e.factor) + " !!\n");
    } else {
        // Both 11 and 3^310 are odd, so no further factor of two moves into the exponent.
        EXPECT_EQ(seen.n, 620u);
        EXPECT_TRUE(contains(results(), prothVerdict("12^311-12^310+1", e, Nz))) << results();
    }
    mpz_clears(Nz, t, NULL);
}


std::string mpzText(const mpz_t z)
{
    // Gives the decimal digits themselves, needed to pass a large k to isProthP as text and to
    // build the expected lines.
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r = s;
    free(s);
    return r;
}

// k >= 2^e2: Proth's theorem does not apply.  Above 400 digits the PRP
// test runs (with its message); up to 400 digits the small-number path
// proves or refutes the number, even when the FFT could take it.
TEST_F(ProthEntries, LargeKGoesToThePrpTestOrToTheProof)
{
    struct Case {
        int dig;
        unsigned long x;  // k = 10^dig + x, N = k*2^20+1
        int digits;
        bool prp;         // the PRP test runs
    } cases[] = {
        {394, 11, 401, true}, {394, 411, 401, true}, {393, 3, 400, false},
        {303, 3, 310, false}, {303, 365, 310, false},
    };
    int done = 0;
    for (const Case &c : cases) {
        mpz_t kz, Nz;
        mpz_inits(kz, Nz, NULL);
        mpz_ui_pow_ui(kz, 10, (unsigned long)c.dig);
        mpz_add_ui(kz, kz, c.x);
        mpz_mul_2exp(Nz, kz, 20);
        mpz_add_ui(Nz, Nz, 1);
        ASSERT_EQ(digitsOf(Nz), std::to_string(c.digits));
        std::string ks = mpzText(kz);
        std::string text = ks + "*2^20+1";
        bool prime = isPrime(Nz);
        spill(RESFILE, "");
        seen = Seen();
        int res = -1;
        EXPECT_EQ(isProthP(0, ks.c_str(), 1, 20, 2, 20, 0, &res), 1) << c.dig << "+" << c.x;
        candidateDone();
        EXPECT_EQ(res, prime ? 1 : 0) << c.dig << "+" << c.x;
        std::string out = results();
        EXPECT_NE(seen.type, 6) << out;  // never a Proth residue
        // Verdicts name the number by its display, a long k abbreviated with
        // its digit count so that the form stays whole.
        std::string shown = string_rep;
        std::string want = text.size() < 80 ? text
                                             : ks.substr(0, 10) + "..." + ks.substr(ks.size() - 4) + "<" +
                                                   std::to_string(ks.size()) + " digits>*2^20+1";
        EXPECT_EQ(shown, want);
        if (c.prp) {
            EXPECT_EQ(out.rfind(ks + " > 2^20, so we can only do a PRP test for " + ks + "*2^20+1.\n", 0), 0u) << out;
            EXPECT_TRUE(contains(out, shown + (prime ? " is a Fermat Probable prime! (401 decimal digits)"
                                                     : " is not prime.  RES64: ")))
                << out;
        } else {
            EXPECT_FALSE(contains(out, "so we can only do a PRP test")) << out;
            std::string want = prime ? shown + " is prime! (" + std::to_string(c.digits) + " decimal digits, APRCL test)"
                                     : shown + " is not prime. (APRCL test) ";
            EXPECT_EQ(out.rfind(want, 0), 0u) << out;
            EXPECT_EQ(seen.iterations, 0);
        }
        mpz_clears(kz, Nz, NULL);
        if (small() && ++done == 3)
            break;
    }
}

// k of 54 bits or more (or a forced generic reduction) takes the general
// set-up; 53 bits the special form.
TEST_F(ProthEntries, WideKTakesTheGeneralSetUp)
{
    struct Case {
        // 2^53 = 9007199254740992 lies just below the first two values, which therefore need 54
        // bits. 4503599627373865 lies between 2^52 and 2^53 and has 53 bits, the widest integer
        // that a double holds exactly in all cases.
        const char *k;
        unsigned long e2;
        int force_generic;
        bool generic;
    } cases[] = {
        {"9007199254741311", 1100, 0, true},   // 54 bits, prime
        {"9007199254741313", 1100, 0, true},   // 54 bits
        {"4503599627373865", 1100, 0, false},  // 53 bits, prime
        {"27", 1076, 0, false},
        {"27", 1076, 1, true},                 // ForceGeneric preset
    };
    int done = 0;
    for (const Case &c : cases) {
        mpz_t Nz;
        mpz_init(Nz);
        prothValue(Nz, c.k, 1, 0, c.e2);
        ProthExpect e = prothOracle(Nz);
        // The base search would end such a case before the loop starts, so it says nothing about
        // the set-up. It is left out and does not count towards the shortened run.
        if (e.kind == ProthExpect::FACTOR) {
            mpz_clear(Nz);
            continue;
        }
        spill(RESFILE, "");
        seen = Seen();
        // Set anew for each case because a preceding one may have left the flag on.
        generic = c.force_generic;
        int res = -1;
        std::string text = std::string(c.k) + "*2^" + std::to_string(c.e2) + "+1";
        EXPECT_EQ(isProthP(0, c.k, 1, c.e2, 2, c.e2, 0, &res), 1) << text;
        candidateDone();
        EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0) << text;
        EXPECT_GT(seen.iterations, 0) << text;
        // k reaches the loop as a double only below 54 bits; the set-up
        // may still choose the generic reduction for it.
        if (c.generic) {
            // All iterations must have used the generic reduction, not only some of them. k = 0.0
            // means that the loop got no k as a double; the 27 with the forced reduction is held
            // to this as well.
            EXPECT_EQ(seen.generic_iterations, seen.iterations) << text;
            EXPECT_EQ(seen.k, 0.0) << text;
        } else {
            // Equality of doubles is exact here, since k has at most 53 bits and converts without
            // rounding.
            EXPECT_EQ(seen.k, atof(c.k)) << text;
        }
        EXPECT_TRUE(contains(results(), prothVerdict(text, e, Nz))) << results();
        mpz_clear(Nz);
        if (small() && ++done == 2)
            break;
    }
    generic = 0;
}

// Numbers too small for the FFT are decided by the small-number path after
// the base search; squares are named without a base search.
TEST_F(ProthEntries, SmallNumbersSquaresAndSmallFactors)
{
    mpz_t Nz;
    mpz_init(Nz);
    // The lines are written out and not taken from prothOracle, which would report 3 = 1*2^1+1 as
    // having the factor 3. For 9*2^4+1 = 145 the base search skips 3, which divides 9, and meets
    // 5.
    struct Case {
        const char *k;
        unsigned long e2;
        const char *line;
        int res;
    } cases[] = {
        {"3", 500, "3*2^500+1 is not prime. (APRCL test) ", 0},
        {"3", 189, "3*2^189+1 is prime! (58 decimal digits, APRCL test)", 1},
        {"1", 4, "1*2^4+1 is prime! (2 decimal digits, Trial divisions)", 1},
        {"1", 1, "1*2^1+1 is prime! (1 decimal digits, Trial divisions)", 1},
        {"9", 4, "9*2^4+1 has a small factor : 5 !!\n", 0},
        {"7", 1, "7*2^1+1 is not prime. (Trial divisions)", 0},   // k > 2^e2
        {"5", 1, "5*2^1+1 is prime! (2 decimal digits, Trial divisions)", 1},
        {"1", 0, "1*2^0+1 is prime! (1 decimal digits, Trial divisions)", 1},
    };
    for (const Case &c : cases) {
        prothValue(Nz, c.k, 1, 0, c.e2);
        ASSERT_EQ(isPrime(Nz), c.res == 1) << c.line;
        spill(RESFILE, "");
        int res = -1;
        EXPECT_EQ(isProthP(0, c.k, 1, c.e2, 2, c.e2, 0, &res), 1) << c.line;
        EXPECT_EQ(res, c.res) << c.line;
        // line is only the start of the output, since some result lines go on after the listed
        // text.
        EXPECT_EQ(results().rfind(c.line, 0), 0u) << results();
        EXPECT_EQ(seen.iterations, 0) << c.line;
    }

    // (2^521-1)^2 = (2^520-1)*2^522+1 has no base of Jacobi symbol -1.
    mpz_t kz;
    mpz_init(kz);
    // Multiplied out, (2^521-1)^2 = 2^1042 - 2^522 + 1. The Jacobi symbols of a square are 0 or 1,
    // and the least prime factor here is 2^521-1 itself, so a base search would not end in
    // practice. For the same reason prothOracle is not called for this number.
    mpz_ui_pow_ui(kz, 2, 520);
    mpz_sub_ui(kz, kz, 1);
    std::string ks = mpzText(kz);
    spill(RESFILE, "");
    int res = -1;
    EXPECT_EQ(isProthP(0, ks.c_str(), 1, 522, 2, 522, 0, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(results(), ks + "*2^522+1 is not prime: it is a perfect square.\n");
    mpz_clears(Nz, kz, NULL);
}

TEST_F(ProthEntries, BadKTextsAndOversizedNumbersAreRefused)
{
    // A refused candidate counts as finished: the entry returns 1 with verdict 0, writes one line
    // that quotes the k text unchanged, and leaves no giants behind.
    struct Case {
        const char *k;
        unsigned long e2;
        const char *line;
    } cases[] = {
        {"0", 1100, "0*2^1100+1 is not a valid candidate (k is not a positive number).\n"},
        {"abc", 1100, "abc*2^1100+1 is not a valid candidate (k is not a positive number).\n"},
        {"", 1100, "*2^1100+1 is not a valid candidate (k is not a positive number).\n"},
        {"3", 1ul << 40, "3*2^1099511627776+1 is not a valid candidate (too large for this program).\n"},
    };
    for (const Case &c : cases) {
        spill(RESFILE, "");
        int res = -1;
        EXPECT_EQ(isProthP(0, c.k, 1, c.e2, 2, c.e2, 0, &res), 1) << c.line;
        EXPECT_EQ(res, 0) << c.line;
        EXPECT_EQ(results(), c.line);
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(gk, nullptr);
    }
    // A k text with trailing characters is read as its leading digits.
    spill(RESFILE, "");
    int res = -1;
    // The value is read as 9, so N = 145 and the factor is 5, while the line keeps the text 9x.
    EXPECT_EQ(isProthP(0, "9x", 1, 4, 2, 4, 0, &res), 1);
    EXPECT_EQ(results(), "9x*2^4+1 has a small factor : 5 !!\n");
}

// A stop request ends the entry with 0 and no verdict; the next call resumes
// from the save file and reaches the verdict of GMP.
TEST_F(ProthEntries, StopAndResume)
{
    mpz_t Nz;
    mpz_init(Nz);
    prothValue(Nz, "27", 1, 0, 1078);
    ProthExpect e = prothOracle(Nz);
    rememberSaveName(Nz);
    // Iteration 500 lies well inside a test of about 1078 squarings, so there is progress to save
    // and a good part left to do.
    seen.stop_at = 500;
    int res = -1;
    EXPECT_EQ(isProthP(0, "27", 1, 1078, 2, 1078, 0, &res), 0);
    // The verdict is set to 0 although nothing was decided, so only the return value tells a stop
    // from a composite number.
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(exists(save_name.c_str()));
    EXPECT_FALSE(contains(results(), "is not prime")) << results();
    EXPECT_EQ(N, nullptr);
    // Only the count starts again; the hook has already cleared stop_at, so the second call is not
    // stopped.
    seen.iterations = 0;
    // Raised for the second call only, whose "Resuming" message is checked below.
    verbose = 1;
    res = -1;
    EXPECT_EQ(isProthP(0, "27", 1, 1078, 2, 1078, 0, &res), 1);
    verbose = 0;
    candidateDone();
    EXPECT_EQ(res, 0);
    // A run from the beginning would need about 1078 iterations, so fewer than 1000 shows that the
    // saved state was used.
    EXPECT_LT(seen.iterations, 1000);  // resumed, not started over
    EXPECT_TRUE(contains(results(), "Resuming Proth prime test of 27*2^1078+1 at bit ")) << results();
    EXPECT_TRUE(contains(results(), prothVerdict("27*2^1078+1", e, Nz))) << results();
    // The save file seen after the stop must be gone once the verdict is reached.
    EXPECT_TRUE(noSaveFiles());
    mpz_clear(Nz);
}

// A round-off error above the rollback limit makes the loop ask for a
// restart: the entry sets the library up again, on the host path.
TEST_F(ProthEntries, RestartGetsANewSetUpOnTheHostPath)
{
    mpz_t Nz;
    mpz_init(Nz);
    prothValue(Nz, "39", 1, 0, 1059);
    ProthExpect e = prothOracle(Nz);
    // SetUp does not reset ERRCHK, so the test has to put the old value back itself.
    int saved = ERRCHK;
    ERRCHK = 1;
    // One false error of 0.48 is reported at iteration 600; the second pass over that iteration
    // sees the measured error and can finish.
    seen.err_at = 600;
    seen.err_value = 0.48;
    seen.err_times = 1;
    gerbicz_roundoff_hook = roundoffHook;
    int res = -1;
    EXPECT_EQ(isProthP(0, "39", 1, 1059, 2, 1059, 0, &res), 1);
    gerbicz_roundoff_hook = nullptr;
    ERRCHK = saved;
    // Shows that the false error was really delivered; otherwise the checks below would say
    // nothing about a restart.
    EXPECT_EQ(seen.err_times, 0);
    EXPECT_GE(seen.restarts_seen, 1);
    EXPECT_GT(seen.host_iterations, 0);
    // Checked before candidateDone, which clears this flag and the FFT_Increment entry.
    EXPECT_EQ(cufftonly, 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", 0), 1);
    candidateDone();
    EXPECT_EQ(res, e.kind == ProthExpect::PRIME ? 1 : 0);
    EXPECT_TRUE(contains(results(), prothVerdict("39*2^1059+1", e, Nz))) << results();
    mpz_clear(Nz);
}

// ---------------------------------------------------------------- Gaussian-Mersenne
// The norm N = 2^p+1 +- 2^((p+1)/2) ('+' when p = 3 or 5 mod 8), the quotient
// NP = (2^p+1 -+ 2^((p+1)/2))/5, and what their tests must print.
struct GmExpect {
    // 1 when the norm has the '+' sign and the quotient therefore the '-' sign, 0 for the
    // opposite.
    int r;
    std::string normText, quotText;
    int normDigits, quotDigits;
    bool normPrime, quotPrime;
    ProthExpect proth;
    std::string quotRes64;  // RES64 of the difference of the two sides
};

// Computes all expectations for one exponent. Example p = 7: the half power is 2^4, 7 mod 8 gives
// '-' for the norm, so N = 129 - 16 = 113 and NP = (129 + 16)/5 = 29. p must be an odd prime.
GmExpect gmOracle(unsigned long p)
{
    GmExpect g;
    g.r = (p % 8 == 3 || p % 8 == 5);
    mpz_t h, Nz, NPz, e, x, y, base;
    mpz_inits(h, Nz, NPz, e, x, y, base, NULL);
    unsigned long hp = (p + 1) / 2;
    mpz_ui_pow_ui(h, 2, hp);
    mpz_ui_pow_ui(Nz, 2, p);
    mpz_add_ui(Nz, Nz, 1);
    mpz_set(NPz, Nz);
    if (g.r) {
        mpz_add(Nz, Nz, h);
        mpz_sub(NPz, NPz, h);
    } else {
        mpz_sub(Nz, Nz, h);
        mpz_add(NPz, NPz, h);
    }
    // mpz_divexact_ui gives a correct quotient only if the division leaves no remainder, so that
    // is checked first.
    EXPECT_TRUE(mpz_divisible_ui_p(NPz, 5));
    mpz_divexact_ui(NPz, NPz, 5);
    std::string kt = "2^" + std::to_string(hp);
    g.normText = "2^" + std::to_string(p) + (g.r ? "+" : "-") + kt + "+1";
    g.quotText = "(2^" + std::to_string(p) + (g.r ? "-" : "+") + kt + "+1)/5";
    g.normDigits = atoi(digitsOf(Nz).c_str());
    g.quotDigits = atoi(digitsOf(NPz).c_str());
    g.normPrime = isPrime(Nz);
    g.quotPrime = isPrime(NPz);
    // The quotient is tested with the base found for the norm, which is why the norm comes first.
    // If a small factor turns up there is no base, and quotRes64 stays empty.
    g.proth = prothOracle(Nz);
    if (g.proth.kind != ProthExpect::FACTOR) {
        // 5*NP - 1 = 2^p -+ 2^((p+1)/2): a^(5*NP-1) = a^4 (mod NP) for a prime NP.
        mpz_set_ui(base, g.proth.base);
        mpz_ui_pow_ui(e, 2, p);
        // For a prime NP, a^(5*NP-5) = 1, hence a^(5*NP-1) = a^4. With '-' in the quotient, 5*NP-1
        // = 2^p - h, and h is moved to the other side: a^(2^p) = a^(h+4). With '+' the test is
        // a^(2^p+h) = a^4. Both forms avoid an inverse.
        if (g.r) {
            mpz_powm(x, base, e, NPz);
            mpz_ui_pow_ui(e, 2, hp);
            mpz_add_ui(e, e, 4);
            mpz_powm(y, base, e, NPz);
        } else {
            mpz_add(e, e, h);
            mpz_powm(x, base, e, NPz);
            mpz_powm_ui(y, base, 4, NPz);
        }
        // The two sides agree exactly when the difference is 0. mpz_mod brings a negative
        // difference into 0..NP-1, so the RES64 is taken from the least non-negative residue.
        mpz_sub(x, x, y);
        mpz_mod(x, x, NPz);
        g.quotRes64 = hex64(x);
        // p = 3 gives NP = (9-4)/5 = 1, and modulo 1 any difference is 0 although 1 is not prime,
        // so this case is left out.
        if (mpz_cmp_ui(NPz, 1) > 0) {
            EXPECT_EQ(mpz_sgn(x) == 0, g.quotPrime) << p;
        }
    }
    mpz_clears(h, Nz, NPz, e, x, y, base, NULL);
    return g;
}

std::string gmNormLine(const GmExpect &g)
{
    // Unlike the line of prothVerdict, this one names no base and no time, so it is complete and
    // ends with a line break.
    return g.normPrime ? g.normText + " is prime! (" + std::to_string(g.normDigits) + " decimal digits)\n"
                       : g.normText + " is not prime.  Proth RES64: " + g.proth.res64 + "\n";
}

std::string gmQuotLine(const GmExpect &g)
{
    // A zero difference only makes the quotient a probable prime, so the line names the base, as
    // in "3-PRP!". The text stops before the time, which varies.
    return g.quotPrime ? g.quotText + " is " + std::to_string(g.proth.base) + "-PRP! (" +
                             std::to_string(g.quotDigits) + " decimal digits)  Time: "
                       : g.quotText + " is not prime.  RES64: " + g.quotRes64 + "  Time: ";
}

// p = 7 (mod 8) and p = 3 (mod 8) give the two signs of the norm and the two
// forms of the quotient test; 1327 has a norm of exactly 400 digits.
TEST_F(ProthEntries, GaussianMersenneNormAndQuotientAgainstGmp)
{
    // 1327 and 1367 are 7 (mod 8), 1427 and 2731 are 3 (mod 8). The short list keeps one exponent
    // of each kind.
    std::vector<unsigned long> exps = {1327, 1367, 1427, 2731};
    if (small())
        exps = {1327, 1427};
    int normPrimes = 0, quotPrimes = 0;
    for (unsigned long p : exps) {
        GmExpect g = gmOracle(p);
        ASSERT_NE(g.proth.kind, ProthExpect::FACTOR) << p;
        spill(RESFILE, "");
        seen = Seen();
        std::string kt = "2^" + std::to_string((p + 1) / 2);
        int res = -1;
        // Impossible values are put into the verdicts and into a, so that results left over from
        // the case before cannot pass for new ones.
        res1 = res2 = -1;
        a = -1;
        nbdg = 0;
        showdigits = 1;
        verbose = 1;
        EXPECT_EQ(isGMNP(kt.c_str(), p, &res), 1) << p;
        showdigits = 0;
        verbose = 0;
        candidateDone();
        EXPECT_EQ(seen.type, 7) << p;
        EXPECT_EQ(seen.n, p) << p;
        EXPECT_EQ(a, (long)g.proth.base) << p;
        EXPECT_EQ(res1, g.normPrime ? 1 : 0) << p;
        EXPECT_EQ(res2, g.quotPrime ? 1 : 0) << p;
        EXPECT_EQ(res, (g.normPrime || g.quotPrime) ? 1 : 0) << p;
        EXPECT_EQ(nbdg1, g.normDigits) << p;
        EXPECT_EQ(nbdg2, g.quotDigits) << p;
        std::string out = results();
        // The two lines are searched for as one text, so the quotient line must follow the norm
        // line directly.
        EXPECT_TRUE(contains(out, gmNormLine(g) + gmQuotLine(g))) << gmNormLine(g) + gmQuotLine(g) << "\n" << out;
        EXPECT_EQ(out.rfind("Starting Proth prime test of " + g.normText + " (" + std::to_string(g.normDigits) +
                                " decimal digits)\n",
                            0),
                  0u)
            << out;
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(NP, nullptr);
        EXPECT_EQ(M, nullptr);
        // The loop state ps is global as well, and its giants must be released just like N, NP and
        // M.
        EXPECT_EQ(ps.final_giant, nullptr);
        EXPECT_EQ(ps.half_giant, nullptr);
        normPrimes += g.normPrime;
        quotPrimes += g.quotPrime;
    }
    // Makes sure that the full list exercises the prime form of both lines; the short list is not
    // held to this.
    if (!small()) {
        EXPECT_EQ(normPrimes, 1);
        EXPECT_EQ(quotPrimes, 1);
    }
}

// Prime verdicts are framed in reverse video on the screen only.
TEST_F(ProthEntries, GaussianMersennePrimeIsShownInReverseVideo)
{
    unsigned long p = small() ? 1327 : 1367;
    GmExpect g = gmOracle(p);
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    int res = -1;
    std::string kt = "2^" + std::to_string((p + 1) / 2);
    EXPECT_EQ(isGMNP(kt.c_str(), p, &res), 1);
    std::string screen = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    candidateDone();
    std::string norm = gmNormLine(g);
    // The escape code 7 switches reverse video on and 0 switches it off. norm ends with a line
    // break, so the break is expected inside the frame. If the chosen exponent has a composite
    // norm, the frame must be missing.
    if (g.normPrime) {
        EXPECT_TRUE(contains(screen, "\033[7m" + norm + "\033[0m")) << screen;
    } else {
        EXPECT_FALSE(contains(screen, "\033[7m" + norm)) << screen;
    }
    // The quotient is not framed, whatever its verdict.
    EXPECT_FALSE(contains(screen, "\033[7m" + g.quotText)) << screen;
    EXPECT_FALSE(contains(results(), "\033[")) << results();
}

// Below 400 digits both numbers are decided by the small-number path, and a
// = 0 records that the quotient was proven.
TEST_F(ProthEntries, GaussianMersenneSmallNumbersAreProven)
{
    struct Case {
        unsigned long p;
        int res1, res2;
    } cases[] = {{283, 1, 1}, {563, 0, 1}, {19, 1, 0}, {1019, 0, 0}, {3, 1, 0}};
    for (const Case &c : cases) {
        GmExpect g = gmOracle(c.p);
        // Checks the table against GMP before the entry is called, so a wrong row is not taken for
        // a wrong verdict.
        ASSERT_EQ(g.normPrime, c.res1 == 1) << c.p;
        ASSERT_EQ(g.quotPrime, c.res2 == 1) << c.p;
        spill(RESFILE, "");
        std::string kt = "2^" + std::to_string((c.p + 1) / 2);
        // A value other than 0, so that the check below shows that the entry itself wrote the 0.
        a = 7;
        int res = -1;
        EXPECT_EQ(isGMNP(kt.c_str(), c.p, &res), 1) << c.p;
        EXPECT_EQ(res1, c.res1) << c.p;
        EXPECT_EQ(res2, c.res2) << c.p;
        EXPECT_EQ(res, (c.res1 || c.res2) ? 1 : 0) << c.p;
        EXPECT_EQ(a, 0) << c.p;
        EXPECT_EQ(seen.iterations, 0) << c.p;
        std::string out = results();
        // The text stops before the name of the method, which depends on the size of the number.
        std::string verdict1 = c.res1 ? g.normText + " is prime! (" + std::to_string(g.normDigits) + " decimal digits, "
                                      : g.normText + " is not prime. (";
        std::string verdict2 = c.res2 ? g.quotText + " is prime! (" + std::to_string(g.quotDigits) + " decimal digits, "
                                      : g.quotText + " is not prime. (";
        EXPECT_EQ(out.rfind(verdict1, 0), 0u) << out;
        // The leading line break makes sure that the quotient verdict begins a line of its own.
        EXPECT_TRUE(contains(out, "\n" + verdict2)) << out;
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(NP, nullptr);
        EXPECT_EQ(M, nullptr);
    }
}

// Exponents that are not odd primes: a message and no test.  The guarded
// entry proves p prime, so a product of two primes above 65535 is refused.
TEST_F(ProthEntries, GaussianMersenneExponentMustBeAnOddPrime)
{
    // 65537*65539 = 4295229443 is above 2^32, so unsigned long must have 64 bits. Trial division
    // up to 65535 finds no factor of it, whereas 4294967297 = 641*6700417 is refused by a small
    // one.
    unsigned long big = 65537ul * 65539ul;  // smallest factor above 65535
    mpz_t z;
    mpz_init_set_ui(z, 65539);
    ASSERT_TRUE(isPrime(z));
    mpz_clear(z);
    struct Case {
        unsigned long p;
        bool guarded;
    } cases[] = {{0, true}, {1, true}, {2, true}, {9, true}, {15, true}, {4294967297ul, true}, {big, true},
                 {1, false}, {2, false}, {4, false}};
    for (const Case &c : cases) {
        spill(RESFILE, "");
        int res = -1;
        // Set to 1 so that the zeros below must come from the entry, which has to clear both
        // verdicts even when it runs no test.
        res1 = res2 = 1;
        // Numbers such as 9 and 15 go through the guard only; isGMNP itself is asked to refuse
        // just 1 and the even exponents 2 and 4. The text 2^5 is the same for all of them because
        // no number is built from it.
        int rc = c.guarded ? guardedIsGMNP("2^5", c.p, &res) : isGMNP("2^5", c.p, &res);
        EXPECT_EQ(rc, 1) << c.p;
        EXPECT_EQ(res, 0) << c.p;
        EXPECT_EQ(res1, 0) << c.p;
        EXPECT_EQ(res2, 0) << c.p;
        EXPECT_EQ(results(), "Gaussian-Mersenne prime test not done because " + std::to_string(c.p) +
                                 " is not an odd prime.\n");
    }
    // An odd prime passes the guard.
    spill(RESFILE, "");
    int res = -1;
    // The first argument must be the text of 2^((p+1)/2), here 2^((19+1)/2) = 2^10.
    EXPECT_EQ(guardedIsGMNP("2^10", 19, &res), 1);
    EXPECT_EQ(res1, 1);
    EXPECT_EQ(res, 1);
    EXPECT_TRUE(contains(results(), "2^19+2^10+1 is prime! (6 decimal digits")) << results();
}

// A stop leaves no verdict (res1 = res2 = 0) and a save file; the next call
// resumes.  A restart request gets a new set-up on the host path.
TEST_F(ProthEntries, GaussianMersenneStopResumeAndRestart)
{
    unsigned long p = 1327;
    GmExpect g = gmOracle(p);
    mpz_t Nz, h;
    mpz_inits(Nz, h, NULL);
    mpz_ui_pow_ui(Nz, 2, p);
    mpz_add_ui(Nz, Nz, 1);
    mpz_ui_pow_ui(h, 2, (p + 1) / 2);
    mpz_sub(Nz, Nz, h);  // p = 7 (mod 8)
    // The save file is named after the norm N, not after the exponent or the quotient.
    rememberSaveName(Nz);
    seen.stop_at = 300;
    int res = -1;
    res1 = res2 = 1;
    EXPECT_EQ(isGMNP("2^664", p, &res), 0);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(res1, 0);
    EXPECT_EQ(res2, 0);
    EXPECT_TRUE(exists(save_name.c_str())) << save_name;
    EXPECT_FALSE(contains(results(), "is not prime")) << results();
    EXPECT_EQ(N, nullptr);
    EXPECT_EQ(M, nullptr);

    // Resume, with one round-off error above the rollback limit on the way.
    int saved = ERRCHK;
    ERRCHK = 1;
    seen.iterations = 0;
    // Iteration 900 lies beyond the stop at 300, so the false error falls into the resumed run.
    seen.err_at = 900;
    seen.err_value = 0.48;
    seen.err_times = 1;
    gerbicz_roundoff_hook = roundoffHook;
    res = -1;
    EXPECT_EQ(isGMNP("2^664", p, &res), 1);
    gerbicz_roundoff_hook = nullptr;
    ERRCHK = saved;
    EXPECT_EQ(seen.err_times, 0);
    EXPECT_GE(seen.restarts_seen, 1);
    EXPECT_GT(seen.host_iterations, 0);
    EXPECT_EQ(cufftonly, 1);
    candidateDone();
    // The limit is made up of the 600 iterations from the stop at 300 to the error at 900, plus
    // one full pass of 1327.
    EXPECT_LT(seen.iterations, 1327 + 600);
    EXPECT_EQ(res1, g.normPrime ? 1 : 0);
    EXPECT_EQ(res2, g.quotPrime ? 1 : 0);
    EXPECT_TRUE(contains(results(), gmNormLine(g) + gmQuotLine(g))) << results();
    EXPECT_TRUE(noSaveFiles());
    mpz_clears(Nz, h, NULL);
}

// A candidate whose every Gerbicz block fails is given up: no verdict, no
// residues to read; with StopOnAbort the run stops on the next line.
TEST_F(ProthEntries, AbortedTestsLeaveNoVerdict)
{
    IniWriteInt(INI_FILE, "GerbiczCompareInterval", 100);
    for (int stop_on_abort : {0, 1}) {
        IniWriteInt(INI_FILE, "StopOnAbort", stop_on_abort);
        // The line number shows whether the run was told to go on: with StopOnAbort it must move
        // from 5 to 6 and the entry returns 0, without it the number stays 5 and the entry returns
        // 1.
        IniWriteInt(INI_FILE, "PgenLine", 5);
        spill(RESFILE, "");
        seen = Seen();
        seen.damage_blocks = true;
        aborted = 0;
        int res = -1;
        res1 = res2 = 1;
        EXPECT_EQ(isGMNP("2^664", 1327, &res), stop_on_abort ? 0 : 1);
        // An injection may still be armed when the entry gives up; cleared here, it cannot hit the
        // next test.
        gerbicz_inject_at = 0;
        candidateDone();
        EXPECT_EQ(aborted, 1);
        EXPECT_EQ(res, 0);
        EXPECT_EQ(res1, 0);
        EXPECT_EQ(res2, 0);
        EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", 0), stop_on_abort ? 6 : 5);
        std::string out = results();
        EXPECT_TRUE(contains(out, "Fatal Error, Check Number = 0, test of 2^1327-2^664+1 aborted\n")) << out;
        EXPECT_FALSE(contains(out, " is prime") || contains(out, " is not prime") || contains(out, "-PRP!")) << out;
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(M, nullptr);
        EXPECT_EQ(NP, nullptr);
        if (small())
            break;
    }
    // The Proth entry passes the loop's result on.
    IniWriteInt(INI_FILE, "StopOnAbort", 1);
    // StopOnAbort has just been set again because the short run leaves the loop with it at 0; the
    // return value of 0 below depends on it.
    spill(RESFILE, "");
    seen = Seen();
    seen.damage_blocks = true;
    aborted = 0;
    int res = -1;
    EXPECT_EQ(isProthP(0, "27", 1, 1078, 2, 1078, 0, &res), 0);
    gerbicz_inject_at = 0;
    candidateDone();
    EXPECT_EQ(aborted, 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(contains(results(), "test of 27*2^1078+1 aborted\n")) << results();
}

// ---------------------------------------------------------------- Wieferich
std::string wieferichRes64(const mpz_t n, int *one)
{
    // Works modulo n^2 and sets *one when 2^(n-1) = 1. The returned text is that of 2^n - 2.
    // Example n = 7: 2^6 = 64 = 15 (mod 49), so *one is 0, and 2*15 - 2 = 28 gives 1C in hex.
    mpz_t x, e, m;
    mpz_inits(x, e, m, NULL);
    mpz_mul(m, n, n);
    mpz_sub_ui(e, n, 1);
    mpz_set_ui(x, 2);
    mpz_powm(x, x, e, m);
    *one = mpz_cmp_ui(x, 1) == 0;
    mpz_mul_ui(x, x, 2);
    mpz_mod(x, x, m);
    // The value is not reduced again after this, so a residue of 0 or 1 becomes negative and hex64
    // then shows its absolute value.
    mpz_sub_ui(x, x, 2);
    std::string r = hex64(x);
    mpz_clears(x, e, m, NULL);
    return r;
}

TEST_F(ProthEntries, WieferichWrappersTestKTimesPowerOfTwoPlusOrMinusOne)
{
    struct Case {
        bool plus;
        const char *k;
        unsigned long e2, shift;
        const char *text;
    } cases[] = {
        {true, "273", 2, 0, "273*2^2+1"},     // 1093
        {false, "547", 1, 0, "547*2^1-1"},    // 1093
        {true, "1755", 1, 0, "1755*2^1+1"},   // 3511
        {false, "439", 3, 0, "439*2^3-1"},    // 3511
        {true, "1", 12, 0, "1*2^12+1"},       // 4097 = 17*241
        {false, "439", 1, 2, "1756*2^1-1"},   // shifted k: 3511
        {true, "3", 600, 0, "3*2^600+1"},     // on the FFT
        {false, "3", 598, 2, "12*2^598-1"},   // on the FFT, shifted
    };
    int done = 0;
    for (const Case &c : cases) {
        mpz_t n;
        mpz_init(n);
        prothValue(n, c.k, 1, 0, c.e2 + c.shift);
        // prothValue always adds 1, so taking away 2 turns k*2^e+1 into k*2^e-1.
        if (!c.plus)
            mpz_sub_ui(n, n, 2);
        int one;
        std::string r64 = wieferichRes64(n, &one);
        spill(RESFILE, "");
        // Reset for each case so that the balance of the two counters is that of one call.
        nbkbn_mallocs = nbkbn_frees = 0;
        int res = -1;
        int rc = c.plus ? isProthW(0, c.k, c.e2, c.shift, &res) : isKBNW(0, c.k, c.e2, c.shift, &res);
        EXPECT_EQ(rc, 1) << c.text;
        EXPECT_EQ(res, one) << c.text;
        std::string line = one ? std::string(c.text) + " is a Base 2 Wieferich prime!! (" + digitsOf(n) +
                                     " decimal digits)\n"
                               : std::string(c.text) + " is not a Base 2 Wieferich prime. RES64: " + r64 + "\n";
        // These lines carry no time, so the whole results file can be compared.
        EXPECT_EQ(results(), line) << c.text;
        EXPECT_EQ(nbkbn_mallocs, nbkbn_frees) << c.text;
        EXPECT_EQ(N, nullptr);
        EXPECT_EQ(M, nullptr);
        mpz_clear(n);
        // The short run ends after the six small numbers, before the two that go to the FFT.
        if (small() && ++done == 6)
            break;
    }
}

// isKBNW counts its two giants, isProthW none.
TEST_F(ProthEntries, WieferichWrappersAllocationCounts)
{
    int res;
    nbkbn_mallocs = nbkbn_frees = 0;
    isProthW(0, "273", 2, 0, &res);  // 1093
    // Both wrappers test the same number, 1093, so the work they share allocates the same amount,
    // and the difference between the counts belongs to isKBNW alone.
    int plus = nbkbn_mallocs;
    EXPECT_EQ(nbkbn_frees, plus);
    nbkbn_mallocs = nbkbn_frees = 0;
    isKBNW(0, "547", 1, 0, &res);  // 1093
    EXPECT_EQ(nbkbn_mallocs, plus + 2);
    EXPECT_EQ(nbkbn_frees, plus + 2);
}

TEST_F(ProthEntries, WieferichWrappersRefuseWhatIsNotANumberAboveOne)
{
    struct Case {
        bool plus;
        const char *k;
        unsigned long e2;
        const char *line;
    } cases[] = {
        {false, "1", 0, "1*2^0-1 is not a valid candidate (below 2).\n"},
        {false, "2", 0, "2*2^0-1 is not a valid candidate (below 2).\n"},
        {false, "1", 1, "1*2^1-1 is not a valid candidate (below 2).\n"},
        {true, "0", 5, "0*2^5+1 is not a valid candidate (k is not a positive number).\n"},
        {false, "x", 5, "x*2^5-1 is not a valid candidate (k is not a positive number).\n"},
        {true, "3", 1ul << 40, "3*2^1099511627776+1 is not a valid candidate (too large for this program).\n"},
    };
    for (const Case &c : cases) {
        spill(RESFILE, "");
        nbkbn_mallocs = nbkbn_frees = 0;
        int res = -1;
        int rc = c.plus ? isProthW(0, c.k, c.e2, 0, &res) : isKBNW(0, c.k, c.e2, 0, &res);
        EXPECT_EQ(rc, 1) << c.line;
        EXPECT_EQ(res, 0) << c.line;
        EXPECT_EQ(results(), c.line);
        // A refusal must also release what the wrapper had allocated before it found the candidate
        // invalid.
        EXPECT_EQ(nbkbn_mallocs, nbkbn_frees);
        EXPECT_EQ(N, nullptr);
    }
}
}  // namespace
