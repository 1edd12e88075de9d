// Tests of the Lucas and Frobenius probable-prime loop: verdicts and RES64
// against GMP (sequences by matrix powers) on primes and composites of every
// representation, Fermat pseudoprimes the Lucas stage rejects, a composite
// the Lucas stage passes and the Frobenius stage rejects, the verdict texts
// of every setting, stop and resume in each stage, damaged checkpoints,
// round-off restarts, interim residues and refused parameters.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/fermatprp.h"
#include "primality/frobenius.h"
#include "tests/primality/ladder_driver.h"

namespace {

// Primes (chain members found with GMP) and composites, 1047 to 3000 bits.
const LadderNumber kIrrMinus = {"irrational c=-1", 206961, 1031, -1, 0, 0};
const LadderNumber kIrrPlus = {"irrational c=+1", 188505, 1031, 1, 0, 0};
const LadderNumber kZeroPad = {"zero-padded", 1483035, 1031, -1, 0, 0};
const LadderNumber kGeneric = {"generic", 246129, 1031, 1, 1, 0};
const LadderNumber kIrrC5 = {"irrational c=5", 45061, 1033, 5, 0, 0};
const LadderNumber kGenC5 = {"generic c=5", 45061, 1033, 5, 1, 0};
const LadderNumber kLarge = {"3012 bits", 3735, 3000, -1, 0, 0};
const LadderNumber kLargeComposite = {"3012 bits composite", 3737, 3000, -1, 0, 0};
// (4^521-1)/3 is a base-2 Fermat pseudoprime.
const LadderNumber kPsp2 = {"(4^521-1)/3", 0, 521, 0, 1, 1};

int runFrob(const LadderNumber &t, int64_t P, int64_t Q, LadderRun *out = nullptr)
{
    unsigned long mm = (unsigned long)(Q < 0 ? -Q : Q);
    if (mm < 2) mm = 2;
    LadderRun r = ladderDrive(t, mm, [&](const char *text, int *res) {
        return commonFrobeniusPRP(P, Q, res, text);
    });
    if (out) *out = r;
    return r.res;
}

class Frobenius : public LadderTest {};

struct VerdictCase {
    LadderNumber t;
    int64_t P, Q;  // Q = 0: BPSW parameters
};

// Every verdict and RES64 matches the oracle; the checkpoints are gone.
TEST_F(Frobenius, VerdictsAndResiduesAgainstGmp)
{
    const VerdictCase cases[] = {
        {kIrrMinus, 0, 0},
        {kIrrPlus, 0, 0},
        {kZeroPad, 0, 0},
        {kGeneric, 0, 0},
        {kIrrC5, 0, 0},
        {kGenC5, 0, 0},
        {kIrrMinus, 5, 7},       // general parameters, (D/N) whatever it is
        {kIrrMinus, 70001, 3},   // P^2 beyond 32 bits
        {kIrrMinus, -70001, -3}, // negative P and Q
        // composites of every representation
        {{"composite irrational", 206963, 1031, -1, 0, 0}, 0, 0},
        {{"composite zero-padded", 1483037, 1031, 1, 0, 0}, 0, 0},
        {{"composite generic", 206965, 1031, -1, 1, 0}, 0, 0},
        {{"composite c=5", 45063, 1033, 5, 0, 0}, 0, 0},
        {{"composite c=5 generic", 45063, 1033, 5, 1, 0}, 0, 0},
        {kPsp2, 0, 0},
        {kLarge, 0, 0},
        {kLargeComposite, 0, 0},
    };
    for (const VerdictCase &cs : cases) {
        if (classicSanitized() && (cs.t.n > 2000)) continue;  // the larger sizes only in the normal run
        SCOPED_TRACE(cs.t.label);
        mpz_t v;
        mpz_init(v);
        ladderValue(cs.t, v);
        int64_t P = cs.P, Q = cs.Q, D = P * P - 4 * Q;
        if (Q == 0)
            bpswParameters(v, &P, &Q, &D);
        FrobeniusExpect x = frobeniusOracle(v, P, Q);
        bool prime = mpz_probab_prime_p(v, 25) != 0;
        uint64_t nbits = mpz_sizeinbase(v, 2);
        mpz_t dz;
        mpz_init_set_si(dz, (long)D);
        bool minus = mpz_jacobi(dz, v) == -1;
        mpz_clears(v, dz, NULL);
        if (prime && minus) {
            ASSERT_TRUE(x.lucas_ok && x.frob_ok) << "oracle disagrees with the primality";
        }
        remove("kbnresults.txt");
        LadderRun r;
        int res = runFrob(cs.t, P, Q, &r);
        ASSERT_EQ(r.rc, 1);
        std::string out = results();
        std::string text = ladderText(cs.t);
        char line[512];
        if (x.lucas_ok && x.frob_ok) {
            EXPECT_EQ(res, 1);
            snprintf(line, sizeof line, "%s is Fermat, Lucas and Frobenius PRP! (P = %ld, Q = %ld, D = %ld)",
                     text.c_str(), (long)P, (long)Q, (long)D);
        } else if (!x.lucas_ok) {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(r.res64, x.lucas64);
            snprintf(line, sizeof line, "%s is Fermat PSP, but composite!! (P = %ld, Q = %ld), Lucas RES64: %s",
                     text.c_str(), (long)P, (long)Q, x.lucas64.c_str());
        } else {
            EXPECT_EQ(res, 0);
            EXPECT_EQ(r.res64, x.frob64);
            snprintf(line, sizeof line,
                     "%s is Fermat and Lucas PSP (P = %ld, Q = %ld), but composite!!. Frobenius RES64: %s",
                     text.c_str(), (long)P, (long)Q, x.frob64.c_str());
        }
        EXPECT_TRUE(has(out, std::string(line) + "  Time : ")) << out;
        EXPECT_FALSE(exists(ladderCheckpointName(cs.t, 'L').c_str()));
        EXPECT_FALSE(exists(ladderCheckpointName(cs.t, 'F').c_str()));
        EXPECT_EQ(Nlen, nbits);  // the bit length of N again, not that of a stage's exponent
    }
}

// The set-ups chosen are the ones the cases are named for.
TEST_F(Frobenius, CasesCoverEveryRepresentation)
{
    struct { LadderNumber t; int zp, generic; } rows[] = {
        {kIrrMinus, 0, 0}, {kZeroPad, 1, 0}, {kGeneric, 0, 1}, {kIrrC5, 0, 0}};
    for (auto &row : rows) {
        SCOPED_TRACE(row.t.label);
        LadderRun r;
        runFrob(row.t, 1, -1, &r);
        EXPECT_EQ(r.zp_mode, row.zp);
        EXPECT_EQ(r.generic_mode, row.generic);
    }
}

// A composite N = 5 (mod 12) with P = Q = 3 (A = 1, a root of order 6) passes
// the Lucas check for every such N, and the Frobenius check catches it.
TEST_F(Frobenius, LucasPseudoprimeRejectedByFrobeniusStage)
{
    LadderNumber t = {"5*2^1031+1", 5, 1031, 1, 0, 0};
    mpz_t v;
    mpz_init(v);
    ladderValue(t, v);
    ASSERT_EQ(mpz_fdiv_ui(v, 12), 5u);
    ASSERT_EQ(mpz_probab_prime_p(v, 25), 0);
    FrobeniusExpect x = frobeniusOracle(v, 3, 3);
    mpz_clear(v);
    ASSERT_TRUE(x.lucas_ok);
    ASSERT_FALSE(x.frob_ok);
    verbose = 1;
    LadderRun r;
    int res = runFrob(t, 3, 3, &r);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(res, 0);
    EXPECT_EQ(r.res64, x.frob64);
    std::string out = results();
    EXPECT_TRUE(has(out, "5*2^1031+1 is Fermat and Lucas PRP, Starting Frobenius test sequence\n")) << out;
    EXPECT_TRUE(has(out, "5*2^1031+1 is Fermat and Lucas PSP (P = 3, Q = 3), but composite!!. Frobenius RES64: " +
                             x.frob64 + "  Time : "))
        << out;
}

// The verdict texts of LucasPRPtest and BPSW, for each outcome.
TEST_F(Frobenius, VerdictTextsFollowLucasPRPtestAndBpsw)
{
    LadderNumber lucasPsp = {"5*2^1031+1", 5, 1031, 1, 0, 0};
    LadderNumber comp = {"206963*2^1031-1", 206963, 1031, -1, 0, 0};
    struct Row {
        int lucasonly, bp;
        const char *passes, *lfails, *ffails, *trans;
    } rows[] = {
        {0, 0, "is Fermat, Lucas and Frobenius PRP! (P = %ld, Q = %ld, D = %ld)",
         "is Fermat PSP, but composite!! (P = %ld, Q = %ld), Lucas RES64: ",
         "is Fermat and Lucas PSP (P = 3, Q = 3), but composite!!. Frobenius RES64: ",
         "is Fermat and Lucas PRP, Starting Frobenius test sequence\n"},
        {0, 1, "is Fermat, BPSW and Frobenius PRP! (P = %ld, Q = %ld, D = %ld)",
         "is Fermat PSP, but composite!! (P = %ld, Q = %ld), BPSW RES64: ",
         "is Fermat and BPSW PSP (P = 3, Q = 3), but composite!!. Frobenius RES64: ",
         "is Fermat and BPSW PRP, Starting Frobenius test sequence\n"},
        {1, 0, "is Lucas and Frobenius PRP! (P = %ld, Q = %ld, D = %ld)",
         "is not prime(P = %ld, Q = %ld), Lucas RES64: ",
         "is Lucas PSP (P = 3, Q = 3), but composite!!. Frobenius RES64: ",
         "is Lucas PRP, Starting Frobenius test sequence\n"},
        {1, 1, "is BPSW and Frobenius PRP! (P = %ld, Q = %ld, D = %ld)",
         "is not prime(P = %ld, Q = %ld), BPSW RES64: ",
         "is BPSW PSP (P = 3, Q = 3), but composite!!. Frobenius RES64: ",
         "is BPSW PRP, Starting Frobenius test sequence\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.passes);
        remove("kbnresults.txt");
        remove("kbn.ini");
        if (row.lucasonly) IniWriteInt(INI_FILE, "LucasPRPtest", 1);
        bpsw = row.bp;
        verbose = 1;
        char buf[256];
        mpz_t v;
        mpz_init(v);

        ladderValue(kIrrPlus, v);
        int64_t P, Q, D;
        bpswParameters(v, &P, &Q, &D);
        EXPECT_EQ(runFrob(kIrrPlus, P, Q), 1);
        snprintf(buf, sizeof buf, row.passes, (long)P, (long)Q, (long)D);
        EXPECT_TRUE(has(results(), ladderText(kIrrPlus) + " " + buf + "  Time : ")) << results();
        EXPECT_TRUE(has(results(), ladderText(kIrrPlus) + " " + row.trans));

        ladderValue(comp, v);
        bpswParameters(v, &P, &Q, &D);
        FrobeniusExpect x = frobeniusOracle(v, P, Q);
        ASSERT_FALSE(x.lucas_ok);
        EXPECT_EQ(runFrob(comp, P, Q), 0);
        snprintf(buf, sizeof buf, row.lfails, (long)P, (long)Q);
        EXPECT_TRUE(has(results(), ladderText(comp) + " " + buf + x.lucas64 + "  Time : ")) << results();

        ladderValue(lucasPsp, v);
        x = frobeniusOracle(v, 3, 3);
        EXPECT_EQ(runFrob(lucasPsp, 3, 3), 0);
        EXPECT_TRUE(has(results(), ladderText(lucasPsp) + " " + row.ffails + x.frob64 + "  Time : ")) << results();
        mpz_clear(v);
    }
}

// The first D with (D/N) = -1 is named in the verdict; Q = -1 (D = 5) runs
// with Q' = N-1 at the start and -1 as the multiplier.
TEST_F(Frobenius, BpswParametersWithNegativeQ)
{
    int seen5 = 0, seenOther = 0;
    for (const LadderNumber &t : {kIrrPlus, kIrrMinus, kZeroPad, kGeneric}) {
        mpz_t v;
        mpz_init(v);
        ladderValue(t, v);
        int64_t P, Q, D;
        bpswParameters(v, &P, &Q, &D);
        mpz_clear(v);
        (D == 5 ? seen5 : seenOther)++;
        bpsw = 1;
        remove("kbnresults.txt");
        ASSERT_EQ(runFrob(t, P, Q), 1) << t.label;
        char buf[200];
        snprintf(buf, sizeof buf, " is Fermat, BPSW and Frobenius PRP! (P = 1, Q = %ld, D = %ld)", (long)Q, (long)D);
        EXPECT_TRUE(has(results(), ladderText(t) + buf)) << results();
    }
    // Both kinds of D must have run for the test to mean something.
    EXPECT_GT(seen5, 0);
    EXPECT_GT(seenOther, 0);
}

// The base-2 Fermat pseudoprime (4^521-1)/3 passes the Fermat loop and is
// caught by the Lucas stage, as the PRP path runs them one after the other.
TEST_F(Frobenius, Base2FermatPseudoprimeCaughtByLucasStage)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kPsp2, v);
    ASSERT_EQ(mpz_probab_prime_p(v, 25), 0);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    FrobeniusExpect x = frobeniusOracle(v, P, Q);
    mpz_clear(v);
    bpsw = 1;
    LadderRun f = ladderDrive(kPsp2, 2, [](const char *text, int *res) { return commonPRP(2, res, text); });
    ASSERT_EQ(f.rc, 1);
    EXPECT_EQ(f.res, 1) << "the Fermat test must be fooled for this test to mean something";
    LadderRun r;
    EXPECT_EQ(runFrob(kPsp2, P, Q, &r), 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res64, x.lucas64);
    char buf[256];
    snprintf(buf, sizeof buf, "(4^521-1)/3 is Fermat PSP, but composite!! (P = %ld, Q = %ld), BPSW RES64: %s",
             (long)P, (long)Q, x.lucas64.c_str());
    EXPECT_TRUE(has(results(), buf)) << results();
}

std::string pct(uint64_t j, uint64_t T)
{
    double p = (double)j * 100.0 / (double)T;
    if (p > 100.0) p = 100.0;
    p -= 0.005;
    if (p < 0) p = 0;
    char b[32];
    snprintf(b, sizeof b, "%.2f", p);
    return b;
}

// The verdict line of the results file (text up to the time line).
std::string verdictOf(const std::string &out, const std::string &text)
{
    size_t t = out.rfind("  Time : ");
    if (t == std::string::npos) return "<none>";
    size_t s = out.rfind(text + " is ", t);
    if (s == std::string::npos) return "<none>";
    return out.substr(s, t - s);
}

struct StopRow {
    const char *label;
    uint64_t at;    // THREAD_STOP is set during this iteration
    int check;      // of this check number (-1: any)
    char left;      // the only checkpoint left
    const char *resume;  // "L" or "F": the resume line expected
    uint64_t resumed_at; // counter of the resume line
};

// A stop writes the checkpoint of its stage only and returns 0; the resumed
// run ends with the verdict and residue of an uninterrupted run, and a run
// resumed in the Frobenius stage skips the Lucas stage.
TEST_F(Frobenius, StopAndResumeInEachStage)
{
    LadderNumber lucasPsp = {"5*2^1031+1", 5, 1031, 1, 0, 0};
    struct Num {
        LadderNumber t;
        int64_t P, Q;
    } nums[] = {{kIrrPlus, 0, 0}, {lucasPsp, 3, 3}, {kZeroPad, 0, 0}};
    verbose = 1;
    for (Num &nm : nums) {
        if (classicSanitized() && &nm == &nums[2]) continue;  // two numbers are enough there
        mpz_t v;
        mpz_init(v);
        ladderValue(nm.t, v);
        int64_t D;
        if (nm.Q == 0) bpswParameters(v, &nm.P, &nm.Q, &D);
        const uint64_t nbits = mpz_sizeinbase(v, 2);
        mpz_add_ui(v, v, 1);
        const uint64_t lbits = mpz_sizeinbase(v, 2) - 1;
        mpz_clear(v);
        const std::string text = ladderText(nm.t);
        const std::string L = ladderCheckpointName(nm.t, 'L'), F = ladderCheckpointName(nm.t, 'F');

        remove("kbnresults.txt");
        LadderRun ref;
        int refres = runFrob(nm.t, nm.P, nm.Q, &ref);
        ASSERT_EQ(ref.rc, 1);
        const std::string refverdict = verdictOf(results(), text);

        const StopRow rows[] = {
            {"Lucas stage", 300, -1, 'L', "L", 302},
            {"last Lucas iteration", lbits - 1, -1, 'L', "L", lbits + 1},
            {"first Frobenius iteration", lbits, -1, 'F', "F", 2},
            {"Frobenius stage", 500, 6, 'F', "F", 502},
        };
        for (const StopRow &row : rows) {
            SCOPED_TRACE(std::string(nm.t.label) + ": " + row.label);
            remove("kbnresults.txt");
            ladderHook().stop_at = row.at;
            ladderHook().stop_check = row.check;
            LadderRun s;
            runFrob(nm.t, nm.P, nm.Q, &s);
            EXPECT_EQ(s.rc, 0);
            EXPECT_EQ(s.res, 0);
            EXPECT_EQ(exists(L.c_str()), row.left == 'L');
            EXPECT_EQ(exists(F.c_str()), row.left == 'F');
            EXPECT_EQ(Nlen, nbits);

            LadderRun r;
            int res = runFrob(nm.t, nm.P, nm.Q, &r);
            EXPECT_EQ(r.rc, 1);
            EXPECT_EQ(res, refres);
            EXPECT_EQ(r.res64, ref.res64);
            std::string out = results();
            EXPECT_EQ(verdictOf(out, text), refverdict);
            EXPECT_EQ(count(out, "Starting Lucas sequence\n"), 1) << out;
            char line[128];
            if (row.resume[0] == 'L')
                snprintf(line, sizeof line, "Resuming Lucas sequence at bit %lu [%s%%]\n",
                         (unsigned long)row.resumed_at, pct(row.resumed_at, lbits).c_str());
            else
                snprintf(line, sizeof line, "Resuming Frobenius sequence at bit %lu [%s%%]\n",
                         (unsigned long)row.resumed_at, pct(row.resumed_at, nbits).c_str());
            EXPECT_TRUE(has(out, line)) << line << out;
            if (row.resume[0] == 'F') {
                EXPECT_EQ(count(out, "Resuming Lucas"), 0);
                EXPECT_EQ(count(out, "Starting Frobenius test sequence"), 1);  // only the first run's
            }
            EXPECT_FALSE(exists(L.c_str()));
            EXPECT_FALSE(exists(F.c_str()));
        }
    }
}

// A damaged 'F' file is dropped: the loop falls back to the 'L' file when
// there is one, else starts the Lucas stage afresh; the verdict stays right.
TEST_F(Frobenius, DamagedFrobeniusCheckpointFallsBack)
{
    verbose = 1;
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrMinus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    mpz_clear(v);
    const std::string text = ladderText(kIrrMinus);
    const std::string L = ladderCheckpointName(kIrrMinus, 'L'), F = ladderCheckpointName(kIrrMinus, 'F');

    // Stopped in the Frobenius stage, then the file is cut short.
    ladderHook().stop_at = 400;
    ladderHook().stop_check = 6;
    runFrob(kIrrMinus, P, Q);
    ASSERT_TRUE(exists(F.c_str()));
    ASSERT_EQ(truncate(F.c_str(), 100), 0);
    remove("kbnresults.txt");
    EXPECT_EQ(runFrob(kIrrMinus, P, Q), 1);
    std::string out = results();
    EXPECT_TRUE(has(out, "Starting Lucas sequence\n")) << out;
    EXPECT_TRUE(has(out, text + " is Fermat, Lucas and Frobenius PRP!")) << out;
    EXPECT_FALSE(exists(F.c_str()));

    // Stopped in the Lucas stage, with a foreign 'F' file beside it.
    ladderHook().stop_at = 200;
    ladderHook().stop_check = -1;
    runFrob(kIrrMinus, P, Q);
    ASSERT_TRUE(exists(L.c_str()));
    spill(F.c_str(), std::string(300, 'x'));
    remove("kbnresults.txt");
    EXPECT_EQ(runFrob(kIrrMinus, P, Q), 1);
    out = results();
    EXPECT_TRUE(has(out, "Resuming Lucas sequence at bit 202 [")) << out;
    EXPECT_FALSE(has(out, "Starting Lucas sequence"));
    EXPECT_TRUE(has(out, text + " is Fermat, Lucas and Frobenius PRP!")) << out;
    EXPECT_FALSE(exists(L.c_str()));
    EXPECT_FALSE(exists(F.c_str()));

    // A well-formed file with the counter 0 (never written by the loop) is
    // no state of it: the Lucas stage starts afresh.
    ladderDrive(kIrrMinus, 2, [&](const char *, int *res) {
        double *x = fxgpalloc(), *y = fxgpalloc();
        itofxgp(5, x);
        itofxgp(7, y);
        int ok = writeToFile((char *)F.c_str(), 0, x, y);
        free(x);
        free(y);
        *res = ok;
        return 1;
    });
    ASSERT_TRUE(exists(F.c_str()));
    remove("kbnresults.txt");
    EXPECT_EQ(runFrob(kIrrMinus, P, Q), 1);
    out = results();
    EXPECT_TRUE(has(out, "Starting Lucas sequence\n")) << out;
    EXPECT_FALSE(has(out, "Resuming"));
    EXPECT_TRUE(has(out, text + " is Fermat, Lucas and Frobenius PRP!")) << out;
    EXPECT_FALSE(exists(F.c_str()));
}

// A checkpoint resealed with a counter past the end of its stage's loop (a
// crafted file) would skip the loop and decide on the numbers in it: it is
// refused, and the test starts afresh with the right verdict.
TEST_F(Frobenius, CheckpointCounterPastTheLoopIsRefused)
{
    verbose = 1;
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrMinus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    const uint64_t nbits = mpz_sizeinbase(v, 2);
    mpz_add_ui(v, v, 1);
    const uint64_t lbits = mpz_sizeinbase(v, 2) - 1;  // bits of (N+1)/2
    mpz_clear(v);
    const std::string text = ladderText(kIrrMinus);
    struct Row {
        const char *what;
        char letter;     // the stage stopped in
        uint64_t j;      // counter sealed into its file (0: as written)
        const char *taken;  // resume line when the file is taken
    } rows[] = {
        {"Frobenius file resealed as it was", 'F', 0, "Resuming Frobenius sequence at bit 402 ["},
        {"Frobenius file at its last counter", 'F', nbits - 1, "Resuming Frobenius sequence at bit "},
        {"Frobenius file one past its loop", 'F', nbits, nullptr},
        {"Frobenius file at 2^40", 'F', 1ULL << 40, nullptr},
        {"Lucas file resealed as it was", 'L', 0, "Resuming Lucas sequence at bit 202 ["},
        {"Lucas file one past its loop", 'L', lbits + 2, nullptr},
        {"Lucas file at 2^63", 'L', 1ULL << 63, nullptr},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.what);
        const std::string name = ladderCheckpointName(kIrrMinus, row.letter);
        ladderHook().stop_at = row.letter == 'F' ? 400 : 200;
        ladderHook().stop_check = row.letter == 'F' ? 6 : -1;
        ASSERT_EQ(runFrob(kIrrMinus, P, Q), 0);
        if (row.j) {
            ASSERT_TRUE(ladderResealCounter(name, row.j));
        }

        remove("kbnresults.txt");
        LadderRun r;
        int res = runFrob(kIrrMinus, P, Q, &r);
        EXPECT_EQ(r.rc, 1);
        std::string out = results();
        if (row.taken) {
            EXPECT_TRUE(has(out, row.taken)) << out;
        } else {
            EXPECT_EQ(res, 1);
            EXPECT_TRUE(has(out, "Starting Lucas sequence\n")) << out;
            EXPECT_FALSE(has(out, "Resuming")) << out;
            EXPECT_TRUE(has(out, text + " is Fermat, Lucas and Frobenius PRP!")) << out;
        }
        EXPECT_FALSE(exists(ladderCheckpointName(kIrrMinus, 'L').c_str()));
        EXPECT_FALSE(exists(ladderCheckpointName(kIrrMinus, 'F').c_str()));
    }
}

// When the 'F' file cannot be written at the end of the Lucas stage, the
// 'L' file is kept (a stop then resumes from it) and the verdict stays right;
// both files are gone at the end.
TEST_F(Frobenius, FrobeniusFileUnwritableKeepsLucasFile)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrPlus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    mpz_clear(v);
    const std::string text = ladderText(kIrrPlus);
    const std::string L = ladderCheckpointName(kIrrPlus, 'L'), F = ladderCheckpointName(kIrrPlus, 'F');
    ASSERT_EQ(mkdir(F.c_str(), 0700), 0);  // no file can be written under this name

    ladderHook().stop_at = 700;
    ladderHook().stop_check = 6;
    LadderRun s;
    runFrob(kIrrPlus, P, Q, &s);
    EXPECT_EQ(s.rc, 0);
    std::string out = results();
    EXPECT_GE(count(out, "Error writing intermediate file: " + F + "\n"), 2) << out;
    EXPECT_TRUE(exists(L.c_str()));

    ASSERT_EQ(rmdir(F.c_str()), 0);
    remove("kbnresults.txt");
    LadderRun r;
    EXPECT_EQ(runFrob(kIrrPlus, P, Q, &r), 1);
    EXPECT_EQ(r.rc, 1);
    EXPECT_TRUE(has(results(), text + " is Fermat, Lucas and Frobenius PRP!")) << results();
    EXPECT_FALSE(exists(L.c_str()));
    EXPECT_FALSE(exists(F.c_str()));
}

struct RoundoffRow {
    const char *label;
    int stage;        // 0 Lucas, 1 Frobenius, 2 final product
    uint64_t at;      // 0: the last bit of the Frobenius stage (final product)
    int check;
    int times;        // the fault fires this many times on plain operations
    int restarts;
    const char *message;
};

// Round-off errors restart from the checkpoint of the stage (and redo the
// operation carefully when reproducible); the verdict stays that of GMP.
TEST_F(Frobenius, RoundoffRestartsInEachStage)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrPlus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    mpz_sub_ui(v, v, 1);
    const uint64_t fbits = mpz_sizeinbase(v, 2) - 1;  // bits of (N-1)/2
    mpz_clear(v);
    const std::string text = ladderText(kIrrPlus);
    const RoundoffRow rows[] = {
        {"Lucas multiplication", 0, 300, -1, 1, 1, "Iter: 300/1048, ERROR: ROUND OFF (0.45) > 0.4\n"},
        {"Lucas squaring, reproducible", 0, 500, -2, 2, 2,
         "For added safety, redoing iteration using a slower, more reliable method.\n"},
        {"Frobenius squaring", 1, 600, 6, 1, 1, "Iter: 600/1048, ERROR: ROUND OFF (0.45) > 0.4\n"},
        {"final product", 2, 0, 6, 1, 1, "Iter: 1048/1048, ERROR: ROUND OFF (0.45) > 0.4\n"},
        {"final product, reproducible", 2, 0, 6, 2, 2,
         "For added safety, redoing iteration using a slower, more reliable method.\n"},
    };
    for (const RoundoffRow &row : rows) {
        SCOPED_TRACE(row.label);
        remove("kbnresults.txt");
        remove("kbn.ini");
        lf_clear_recovery();
        ladderHook() = LadderHook();
        uint64_t at = row.at ? row.at : fbits;
        int check = row.check;
        if (check == -2) {
            // the squaring of the iteration: 2 or 4 by the bit
            mpz_t m;
            mpz_init(m);
            ladderValue(kIrrPlus, m);
            mpz_add_ui(m, m, 1);
            mpz_fdiv_q_2exp(m, m, 1);
            check = mpz_tstbit(m, (mp_bitcnt_t)(1048 - at)) ? 2 : 4;
            mpz_clear(m);
        }
        ladderHook().faults.push_back({at, check, 0.45, row.times, 0});
        ladderHook().record = 1;
        LadderRun r;
        int res = runFrob(kIrrPlus, P, Q, &r);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(res, 1);
        EXPECT_EQ(r.restarts, row.restarts);
        std::string out = results();
        EXPECT_TRUE(has(out, row.message)) << out;
        EXPECT_TRUE(has(out, "Continuing from last save file.\n"));
        EXPECT_TRUE(has(out, text + " is Fermat, Lucas and Frobenius PRP!")) << out;
        if (row.times == 2) {
            // the third pass did that operation in its careful form
            bool careful = false;
            for (auto &op : ladderHook().ops)
                if (op.j == at && op.check == check && op.careful) careful = true;
            EXPECT_TRUE(careful);
        }
        EXPECT_EQ(lasterr_point, 0u);
    }
}

// Interim residues of both stages against the sequence prefixes: V of the
// top bits of (N+1)/2 in the Lucas stage, Q to the top bits of (N-1)/2 in
// the Frobenius stage.
TEST_F(Frobenius, InterimResiduesOfBothStages)
{
    interimResidues = 256;
    mpz_t v, A, U, W, pre, val;
    mpz_inits(v, A, U, W, pre, val, NULL);
    ladderValue(kIrrMinus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    frobeniusA(A, P, Q, v);
    mpz_add_ui(U, v, 1);
    mpz_fdiv_q_2exp(U, U, 1);
    mpz_sub_ui(W, v, 1);
    mpz_fdiv_q_2exp(W, W, 1);
    const uint64_t ul = mpz_sizeinbase(U, 2), wl = mpz_sizeinbase(W, 2);
    const std::string text = ladderText(kIrrMinus);
    std::string expect;
    for (uint64_t j = 2; j <= ul + 1; j++) {
        if (j % 256 >= 2) continue;
        mpz_fdiv_q_2exp(pre, U, (mp_bitcnt_t)(ul - (j - 1)));
        lucasV(val, A, pre, v);
        expect += text + " interim residue " + ladderHex64(val) + " at bit " + std::to_string(j) + "\n";
    }
    mpz_t q;
    mpz_init_set_si(q, (long)Q);
    mpz_mod(q, q, v);
    for (uint64_t j = 2; j <= wl; j++) {
        if (j % 256 >= 2) continue;
        mpz_fdiv_q_2exp(pre, W, (mp_bitcnt_t)(wl - j));
        mpz_powm(val, q, pre, v);
        expect += text + " interim residue " + ladderHex64(val) + " at bit " + std::to_string(j) + "\n";
    }
    mpz_clears(v, A, U, W, pre, val, q, NULL);
    EXPECT_EQ(runFrob(kIrrMinus, P, Q), 1);
    std::string out = results(), got;
    for (size_t at = out.find(" interim residue "); at != std::string::npos;
         at = out.find(" interim residue ", at + 1)) {
        size_t s = out.rfind('\n', at);
        s = s == std::string::npos ? 0 : s + 1;
        size_t e = out.find('\n', at);
        got += out.substr(s, e - s + 1);
    }
    EXPECT_EQ(got, expect);
}

// An abort names the caller's text (taken literally), while the number's
// messages show string_rep for a quotient; the stage's checkpoint goes.
TEST_F(Frobenius, AbortAndQuotientTexts)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrPlus, v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    mpz_clear(v);
    const std::string F = ladderCheckpointName(kIrrPlus, 'F');
    quotient = 1;
    snprintf(string_rep, STRING_REP_LEN, "%s", "QR(x)");
    const unsigned long mm = (unsigned long)(Q < 0 ? -Q : Q) + 2;
    LadderRun r = ladderDrive(kIrrPlus, mm, [&](const char *, int *res) {
        return commonFrobeniusPRP(P, Q, res, "N%d%s");
    });
    EXPECT_EQ(r.res, 1);
    EXPECT_TRUE(has(results(), "QR(x) is Fermat, Lucas and Frobenius PRP!")) << results();

    abonroundoff = 1;
    aborted = 0;
    ladderHook().faults.push_back({400, 6, 0.45, 1, -1});
    remove("kbnresults.txt");
    r = ladderDrive(kIrrPlus, mm, [&](const char *, int *res) {
        return commonFrobeniusPRP(P, Q, res, "N%d%s");
    });
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(aborted, 1);
    EXPECT_TRUE(has(results(), "Fatal Error, Check Number = 6, test of N%d%s aborted\n")) << results();
    EXPECT_FALSE(exists(F.c_str()));
    EXPECT_FALSE(exists(ladderCheckpointName(kIrrPlus, 'L').c_str()));
    abonroundoff = 0;
}

// Start lines (with and without ShowDigits), the description lines of both
// stages, and the results lines of ResultsFileIterations with the stage's
// own bit count.
TEST_F(Frobenius, StartDescriptionAndResultsLines)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kIrrPlus, v);
    int digits = ladderDigits(v);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    mpz_clear(v);
    verbose = 1;
    ITER_OUTPUT_RES = 1000;
    for (int sd = 0; sd <= 1; sd++) {
        SCOPED_TRACE(sd);
        showdigits = sd;
        remove("kbnresults.txt");
        EXPECT_EQ(runFrob(kIrrPlus, P, Q), 1);
        std::string out = results();
        EXPECT_TRUE(has(out, sd ? "Starting Lucas sequence (" + std::to_string(digits) + " decimal digits)\n"
                                : std::string("Starting Lucas sequence\n")))
            << out;
        char line[96];
        snprintf(line, sizeof line, ", P = %ld, Q = %ld\n", (long)P, (long)Q);
        EXPECT_TRUE(has(out, line)) << out;
        snprintf(line, sizeof line, ", Q = %ld\n", (long)Q);
        EXPECT_TRUE(has(out, line)) << out;
        EXPECT_EQ(count(out, "Bit 1000 / 1048\n"), 2) << out;  // once per stage
    }
    showdigits = 0;
}

// With OutputPrimes or OutputComposites set, the verdict reaches the results
// file once as a whole line and the time line stays on the screen.
TEST_F(Frobenius, KeyedVerdictOutput)
{
    LadderNumber comp = {"206963*2^1031-1", 206963, 1031, -1, 0, 0};
    for (int keyed = 0; keyed <= 1; keyed++) {
        SCOPED_TRACE(keyed);
        remove("kbn.ini");
        remove("kbnresults.txt");
        IniWriteInt(INI_FILE, "OutputPrimes", keyed);
        IniWriteInt(INI_FILE, "OutputComposites", keyed);
        mpz_t v;
        mpz_init(v);
        ladderValue(kIrrPlus, v);
        int64_t P, Q, D;
        bpswParameters(v, &P, &Q, &D);
        mpz_clear(v);
        EXPECT_EQ(runFrob(kIrrPlus, P, Q), 1);
        EXPECT_EQ(runFrob(comp, 1, -1), 0);
        std::string out = results();
        EXPECT_EQ(count(out, "  Time : "), keyed ? 0 : 2) << out;
        EXPECT_EQ(count(out, " is Fermat, Lucas and Frobenius PRP! "), 1) << out;
        EXPECT_EQ(count(out, " is Fermat PSP, but composite!! "), 1) << out;
        if (keyed) {
            char line[200];
            snprintf(line, sizeof line, "(P = %ld, Q = %ld, D = %ld)\n", (long)P, (long)Q, (long)D);
            EXPECT_TRUE(has(out, line)) << out;
        }
    }
}

// The host path (cufftonly) gives the same verdicts and residues.
TEST_F(Frobenius, HostPathAgrees)
{
    cufftonly = 1;
    LadderNumber comp = {"composite", 206963, 1031, -1, 0, 0};
    for (const LadderNumber &t : {kIrrMinus, comp}) {
        mpz_t v;
        mpz_init(v);
        ladderValue(t, v);
        int64_t P, Q, D;
        bpswParameters(v, &P, &Q, &D);
        FrobeniusExpect x = frobeniusOracle(v, P, Q);
        mpz_clear(v);
        LadderRun r;
        int res = runFrob(t, P, Q, &r);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(res, x.lucas_ok && x.frob_ok ? 1 : 0) << t.label;
        if (!x.lucas_ok) {
            EXPECT_EQ(r.res64, x.lucas64) << t.label << results();
        } else if (!x.frob_ok) {
            EXPECT_EQ(r.res64, x.frob64) << t.label << results();
        }
    }
}

// Parameters that cannot be used end the test with a message and verdict 0,
// without touching the FFT numbers: Q = 0, a Q above the multiplier bound,
// and a Q sharing a factor with N (N composite then).
TEST_F(Frobenius, UnusableParametersAndCommonFactor)
{
    LadderNumber div3 = {"206963*2^1031-1", 206963, 1031, -1, 0, 0};
    mpz_t v;
    mpz_init(v);
    ladderValue(div3, v);
    ASSERT_EQ(mpz_fdiv_ui(v, 3), 0u);
    mpz_clear(v);
    struct Row {
        LadderNumber t;
        int64_t Q;
        unsigned long maxmul;
        const char *message;
    } rows[] = {
        {kIrrMinus, 0, 2, "206961*2^1031-1 : Q = 0 cannot be used for a Frobenius test.\n"},
        {kIrrMinus, 1000, 999, "206961*2^1031-1 : Q = 1000 cannot be used for a Frobenius test.\n"},
        {kIrrMinus, -1000, 999, "206961*2^1031-1 : Q = -1000 cannot be used for a Frobenius test.\n"},
        {div3, 3, 3, "206963*2^1031-1 has a small factor : 3!!\n"},
        {div3, -21, 21, "206963*2^1031-1 has a small factor : 3!!\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        remove("kbnresults.txt");
        LadderRun r = ladderDrive(row.t, row.maxmul, [&](const char *text, int *res) {
            return commonFrobeniusPRP(5, row.Q, res, text);
        });
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_TRUE(has(results(), row.message)) << results();
        EXPECT_FALSE(has(results(), "PRP"));
        EXPECT_FALSE(exists(ladderCheckpointName(row.t, 'L').c_str()));
    }
}

}  // namespace
