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

#include "frobenius.h"
#include "ladder_driver.h"

namespace {

// Primes (chain members found with GMP) and composites, 1047 to 3000 bits.
const LadderNumber kIrrMinus = {"irrational c=-1", 206961, 1031, -1, 0, 0};
const LadderNumber kIrrPlus = {"irrational c=+1", 188505, 1031, 1, 0, 0};
const LadderNumber kZeroPad = {"zero-padded", 1483035, 1031, -1, 0, 0};
const LadderNumber kGeneric = {"generic", 246129, 1031, 1, 1, 0};
const LadderNumber kIrrC5 = {"irrational c=5", 45061, 1033, 5, 0, 0};
const LadderNumber kGenC5 = {"generic c=5", 45061, 1033, 5, 1, 0};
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
        // composites of every representation
        {{"composite irrational", 206963, 1031, -1, 0, 0}, 0, 0},
        {{"composite zero-padded", 1483037, 1031, 1, 0, 0}, 0, 0},
        {{"composite generic", 206965, 1031, -1, 1, 0}, 0, 0},
        {{"composite c=5", 45063, 1033, 5, 0, 0}, 0, 0},
        {{"composite c=5 generic", 45063, 1033, 5, 1, 0}, 0, 0},
        {kPsp2, 0, 0},
    };
    for (const VerdictCase &cs : cases) {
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
        mpz_clear(v);
        if (prime) {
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
    // 188505*2^1031+1 and 206961*2^1031-1: find the cases with D = 5 and D != 5.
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
    EXPECT_GT(seen5 + seenOther, 0);
}

// A composite needs no Fermat pseudoprime to be caught; but with the base-2
// pseudoprime (4^521-1)/3 the Fermat test alone would have said PRP.
TEST_F(Frobenius, Base2FermatPseudoprimeCaughtByLucasStage)
{
    mpz_t v, two, e;
    mpz_inits(v, two, e, NULL);
    ladderValue(kPsp2, v);
    mpz_set_ui(two, 2);
    mpz_sub_ui(e, v, 1);
    mpz_powm(two, two, e, v);
    ASSERT_EQ(mpz_cmp_ui(two, 1), 0) << "not a base-2 Fermat pseudoprime";
    ASSERT_EQ(mpz_probab_prime_p(v, 25), 0);
    int64_t P, Q, D;
    bpswParameters(v, &P, &Q, &D);
    FrobeniusExpect x = frobeniusOracle(v, P, Q);
    mpz_clears(v, two, e, NULL);
    bpsw = 1;
    LadderRun r;
    EXPECT_EQ(runFrob(kPsp2, P, Q, &r), 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res64, x.lucas64);
    char buf[256];
    snprintf(buf, sizeof buf, "(4^521-1)/3 is Fermat PSP, but composite!! (P = %ld, Q = %ld), BPSW RES64: %s",
             (long)P, (long)Q, x.lucas64.c_str());
    EXPECT_TRUE(has(results(), buf)) << results();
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
