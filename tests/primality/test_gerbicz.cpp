// The Gerbicz-checked loop against GMP: residues of every type and
// representation, shifts, error checking modes, injected errors, stops and
// resumes, damaged save files and the bound on restarts.
#include <gtest/gtest.h>

#include <fstream>
#include <omp.h>
#include <vector>

#include "tests/primality/gerbicz_driver.h"
#include "tests/common/prp_testdir.h"
#include "primality/prpsave.h"

namespace {

// Every test runs in its own directory with an empty kbn.ini and cleared globals. What a test sets
// through iniSet or a hook holds for all later passes of its own loops, so a pass has to rewrite
// each key it depends on.
struct GerbiczFixture : public ::testing::Test {
    PrpTestDir td;
    void SetUp() override
    {
        // The test cases run as parallel processes; one thread each keeps
        // the small transforms fast on a busy machine.
        omp_set_num_threads(1);
        // The three names below are relative, so the directory has to be entered before kbn.ini is
        // created.
        td.enter();
        snprintf(INI_FILE, sizeof(INI_FILE), "kbn.ini");
        snprintf(RESFILE, sizeof(RESFILE), "results.txt");
        snprintf(LOGFILE, sizeof(LOGFILE), "prime.log");
        // Opening with "w" leaves an existing but empty ini file, so a test starts from the
        // defaults and not from the keys of another one.
        FILE *f = fopen("kbn.ini", "w");
        fclose(f);
        THREAD_STOP = 0;
        recovering = restarting = sleep5 = 0;
        cufftonly = 0;
        aborted = 0;
        gerbicz_iteration_hook = nullptr;
        gerbicz_inject_at = 0;
        // The answer 1 lets a run go on at once after the wait. The answer 0 ends it as a stop,
        // which StopDuringTheWaitEndsTheTest uses.
        gerbicz_wait_hook = [] { return 1; };
        gerbicz_candidate_done();
        // Both intervals lie far above the few thousand iterations of the tests here.
        ITER_OUTPUT = 1000000;
        ITER_OUTPUT_RES = 99999999;
    }
    void TearDown() override
    {
        // The hooks work on static variables of the test that set them, and an injection that has
        // not fired stays armed, so both are cleared before the next test.
        gerbicz_iteration_hook = nullptr;
        gerbicz_inject_at = 0;
        gerbicz_candidate_done();
        td.leave();
    }
    // No file of the save family is left.
    bool noSaveFiles()
    {
        // The letter is looked for anywhere in the listing. kbn.ini, results.txt and prime.log do
        // not contain it, but a zsqrtm1_ output does, so this helper does not fit a test that sets
        // Svzsqrtm1.
        std::string l = td.listing();
        return l.find("z") == std::string::npos;
    }
};

// Where this is true the loops break after their first case or first few settings, so the first
// entry of a table should be the one most worth running.
bool small() { return kbnSanitized(); }

// A run has to complete with rc 1 and give the verdict computed with GMP. The RES64 is compared
// only for composites, so a case meant to test a residue should also assert that expect_prime is
// 0.
void expectMatches(const GerbiczRun &r, const char *what)
{
    EXPECT_EQ(r.rc, 1) << what;
    EXPECT_EQ(r.res, r.expect_prime) << what;
    if (!r.expect_prime) {
        EXPECT_EQ(r.res64, r.expect64) << what;
    }
}

// Composite Proth numbers in the three representations.
TEST_F(GerbiczFixture, ProthResiduesMatchGmpInEveryRepresentation)
{
    struct Case {
        const char *k;
        uint64_t n;
        int want;  // 0 irrational base, 1 zero-padded, 2 generic, 3 either rational base
        // For 3*2^2201+1 the prime 3 fails because N = 1 mod 3 is a square. Modulo 5, 2^2201 = 2
        // because 2201 = 1 mod 4, so N = 7 = 2, which is not a square, and the base is 5.
        uint64_t base;  // least odd prime with (N/p) = -1, found independently
    } cases[] = {
        {"3", 2201, 0, 5},
        {"12345", 1100, 0, 7},
        {"1000003", 1100, 1, 3},
        {"16777219", 1100, 1, 3},
        {"1073741827", 1100, 3, 3},
        {"8589934593", 1100, 2, 11},
        {"36028797018963973", 1100, 2, 3},
        {"1180591620717411303427", 1100, 2, 3},
    };
    for (const Case &c : cases) {
        // The base is given as 0 for a Proth test; the run determines it and reports it in r.base,
        // which is then held against the table.
        GerbiczRun r = runGerbicz({c.k, c.n, 1, 6, 0, ""});
        ASSERT_EQ(r.rc, 1) << c.k;
        EXPECT_EQ(r.base, c.base) << c.k;
        EXPECT_EQ(r.expect_prime, 0) << c.k;
        EXPECT_EQ(r.res64, r.expect64) << c.k;
        EXPECT_EQ(r.res, 0) << c.k;
        if (c.want == 1) {
            EXPECT_EQ(r.zp_mode, 1) << c.k;
        }
        if (c.want == 2) {
            EXPECT_EQ(r.generic_mode, 1) << c.k;
        }
        // Either rational-base mode is accepted here, but exactly one of them has to be on: a sum
        // of 0 would mean the irrational base, a sum of 2 both modes at once.
        if (c.want == 3) {
            EXPECT_EQ(r.zp_mode + r.generic_mode, 1) << c.k;
        }
        if (c.want == 0) {
            EXPECT_EQ(r.zp_mode + r.generic_mode, 0) << c.k;
        }
        EXPECT_TRUE(noSaveFiles()) << td.listing();
        if (small())
            break;
    }
}

TEST_F(GerbiczFixture, ProthPrimesAreReportedPrime)
{
    std::vector<uint64_t> ns = {2208, 2816, 3168};
    // The exponent left after the cut is 2208, the one whose line is looked for in results.txt
    // below, so that search holds for the short run as well.
    if (small())
        ns.resize(1);
    for (uint64_t n : ns) {
        GerbiczRun r = runGerbicz({"3", n, 1, 6, 0, ""});
        ASSERT_EQ(r.rc, 1) << n;
        EXPECT_EQ(r.expect_prime, 1) << n;
        EXPECT_EQ(r.res, 1) << n;
    }
    std::ifstream f("results.txt");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("3*2^2208+1 is prime! ("), std::string::npos) << all;
}

TEST_F(GerbiczFixture, FermatStrongAndCofactorResiduesMatchGmp)
{
    // The fields are k, n, c, residue type, base and known factor. For the type 5 entry the factor
    // 3 divides 2^1201+1, because 2 to an odd power is 2 modulo 3 and 2+1 = 3.
    std::vector<GerbiczCase> cases = {
        {"5", 1200, -1, 1, 3, ""},
        {"5", 1200, 1, 1, 5, ""},
        {"7", 1201, -1, 2, 3, ""},
        {"7", 1201, 1, 2, 5, ""},
        {"1", 1201, 1, 5, 3, "3"},
        {"1000003", 1101, -1, 1, 3, ""},
        {"8589934593", 1100, 1, 2, 3, ""},
    };
    for (const GerbiczCase &c : cases) {
        GerbiczRun r = runGerbicz(c);
        char what[80];
        snprintf(what, sizeof(what), "k=%s n=%lu c=%ld type %d", c.k.c_str(), (unsigned long)c.n, (long)c.c,
                 c.type);
        expectMatches(r, what);
        if (small())
            break;
    }
}

// Cofactor residues, reduced modulo the cofactor, in the three representations.
TEST_F(GerbiczFixture, CofactorResiduesMatchGmpInEveryRepresentation)
{
    // Each factor has to divide its number. For 5*2^1201+1 and 11: 2^10 = 1 mod 11, so 2^1201 = 2
    // and 5*2+1 = 11. For 7*2^1201-1 and 13: 2^12 = 1 mod 13, so 7*2-1 = 13.
    struct Case {
        GerbiczCase c;
        int want;  // 0 irrational base, 1 zero-padded, 2 generic
    } cases[] = {
        {{"5", 1201, 1, 5, 3, "11"}, 0},
        {{"7", 1201, -1, 5, 3, "13"}, 0},
        {{"1000003", 1101, -1, 5, 3, "5"}, 1},
        {{"1000003", 1101, 1, 5, 5, "3"}, 1},
        {{"8589934593", 1100, -1, 5, 3, "7"}, 2},
        {{"8589934593", 1100, 1, 5, 3, "1319"}, 2},
        {{"36028797018963973", 1100, 1, 5, 3, "137"}, 2},
    };
    for (const Case &cs : cases) {
        GerbiczRun r = runGerbicz(cs.c);
        char what[100];
        snprintf(what, sizeof(what), "k=%s n=%lu c=%ld / %s", cs.c.k.c_str(), (unsigned long)cs.c.n,
                 (long)cs.c.c, cs.c.factor.c_str());
        // Asserted first because expectMatches skips the RES64 for a probable prime, and the
        // residue is the point of this test.
        EXPECT_EQ(r.expect_prime, 0) << what;
        expectMatches(r, what);
        // ps still holds the state of the finished run, so the type that was really used can be
        // read from it.
        EXPECT_EQ(ps.residue_type, 5) << what;
        EXPECT_EQ(r.zp_mode, cs.want == 1 ? 1 : 0) << what;
        EXPECT_EQ(r.generic_mode, cs.want == 2 ? 1 : 0) << what;
        EXPECT_TRUE(noSaveFiles()) << td.listing();
        if (small())
            break;
    }
}

// The base divides k*2^n+c (it is the known factor) but not the cofactor: the
// final division by the base is done modulo the cofactor.
TEST_F(GerbiczFixture, BaseDividingTheKnownFactorKeepsTheCofactorResidue)
{
    std::vector<GerbiczCase> cases = {
        {"5", 1269, -1, 5, 3, "3"},  // (5*2^1269-1)/3 is a base-3 probable prime
        {"5", 1203, -1, 5, 3, "3"},
        {"1", 1202, -1, 5, 3, "3"},
    };
    // 1 and 3 select different checks: for 3*2^1400+1 CheckTypeFollowsTheTable expects the Gerbicz
    // check for 1 and the double check for 3.
    for (long check : {1L, 3L}) {
        iniSet("ErrorChecking", check);
        for (const GerbiczCase &c : cases) {
            GerbiczRun r = runGerbicz(c);
            char what[80];
            snprintf(what, sizeof(what), "k=%s n=%lu check %ld", c.k.c_str(), (unsigned long)c.n, check);
            // The addresses are compared, so this is true for the first case alone, the only
            // probable prime of the table. It works because c is a reference into cases; with a
            // copy it would be false for the first case too.
            EXPECT_EQ(r.expect_prime, &c == &cases[0]) << what;
            expectMatches(r, what);
            if (small())
                break;
        }
    }
}

TEST_F(GerbiczFixture, CofactorProbablePrimeIsFound)
{
    // (2^1709+1)/3 is a probable prime.
    GerbiczRun r = runGerbicz({"1", 1709, 1, 5, 3, "3"});
    // The verdict of GMP is asserted by itself, so the test cannot pass with a number that is no
    // probable prime.
    EXPECT_EQ(r.expect_prime, 1);
    expectMatches(r, "cofactor");
    EXPECT_EQ(r.res, 1);
}

TEST_F(GerbiczFixture, ShiftDoesNotChangeTheResidue)
{
    struct Case {
        GerbiczCase c;
        long check;
    } cases[] = {
        {{"1", 2050, 1, 1, 3, ""}, 1},
        {{"1", 2050, 1, 1, 3, ""}, 3},
        {{"1", 2048, 1, 2, 3, ""}, 1},
        {{"1", 2201, -1, 1, 3, ""}, 1},
        {{"1", 2201, -1, 2, 5, ""}, 3},
        {{"1", 2050, 1, 6, 0, ""}, 1},
        {{"1", 2050, 1, 6, 0, ""}, 3},
    };
    // The shifts all lie below 2048, the smallest exponent in the table. The first one, 0, is the
    // unshifted run, and the short list keeps one shifted and one unshifted pass.
    std::vector<long> shifts = {0, 1, 777, 1023};
    if (small())
        shifts = {0, 777};
    for (const Case &cs : cases) {
        iniSet("ErrorChecking", cs.check);
        std::string first;
        for (long s : shifts) {
            if (s == 0) {
                // Shifting has to be switched off explicitly, since the ini file still holds the 1
                // and the InitialShiftCount written for the previous case.
                iniSet("Shifting", 0L);
            } else {
                iniSet("Shifting", 1L);
                iniSet("InitialShiftCount", s);
            }
            // The hook captures nothing, so what it hands back goes through static variables. They
            // outlive the pass and are reset before each run.
            static uint64_t first_shift;
            static bool seen;
            first_shift = 0;
            seen = false;
            gerbicz_iteration_hook = [](uint64_t it, program_state *st) {
                // The flag is set on the first call whatever its iteration is, so a shift is
                // recorded only if the run begins at iteration 1. A run that began later would
                // leave first_shift at 0 and fail the shifted passes.
                if (it == 1 && !seen)
                    first_shift = st->shift;
                seen = true;
            };
            GerbiczRun r = runGerbicz(cs.c);
            gerbicz_iteration_hook = nullptr;
            char what[100];
            snprintf(what, sizeof(what), "n=%lu c=%ld type %d check %ld shift %ld", (unsigned long)cs.c.n,
                     (long)cs.c.c, cs.c.type, cs.check, s);
            expectMatches(r, what);
            // A shift was in use exactly when asked for.
            EXPECT_EQ(first_shift != 0, s != 0) << what;
        }
        if (small())
            break;
    }
}

TEST_F(GerbiczFixture, ErrorCheckingModesAgree)
{
    iniSet("GerbiczCompareInterval", 100L);
    std::vector<GerbiczCase> cases = {{"3", 1400, 1, 6, 0, ""}, {"1", 2050, 1, 1, 3, ""}};
    for (const GerbiczCase &c : cases) {
        for (long straight = 0; straight <= 1; straight++) {
            iniSet("PRPStraightForward", straight);
            for (long check = 0; check <= 3; check++) {
                iniSet("ErrorChecking", check);
                GerbiczRun r = runGerbicz(c);
                char what[100];
                snprintf(what, sizeof(what), "k=%s straight %ld check %ld", c.k.c_str(), straight, check);
                expectMatches(r, what);
                // This break leaves only the innermost loop: the short run still covers checks 0
                // and 1 with both exponent modes, for the first number.
                if (small() && check == 1)
                    break;
            }
        }
        if (small())
            break;
    }
}

// The exponent taken bit by bit: exponents with long runs of set bits (c < 0)
// show a missed multiplication at once; the double check runs over them too.
TEST_F(GerbiczFixture, StraightForwardResiduesMatchGmp)
{
    iniSet("PRPStraightForward", 1L);
    // Both interval keys get the same value, so it does not matter which of them a run reads.
    iniSet("DoublecheckCompareInterval", 300L);
    iniSet("PRPDoublecheckCompareInterval", 300L);
    // For 5*2^1200-1 the Fermat exponent N-1 is 5*2^1200-2, in binary 100, then 1199 ones and a
    // final 0. Nearly every squaring is followed by a multiplication by the base, whereas with c =
    // 1 the set bits are few.
    std::vector<GerbiczCase> cases = {
        {"5", 1200, -1, 1, 3, ""},
        {"7", 1201, -1, 2, 3, ""},
        {"7", 1201, 1, 2, 5, ""},
        {"12345", 1100, 1, 6, 0, ""},
        {"1", 1200, -1, 5, 3, "3"},
        {"1", 1201, 1, 5, 3, "3"},
        {"1000003", 1101, -1, 1, 3, ""},
        {"8589934593", 1100, 1, 2, 3, ""},
    };
    for (long check : {1L, 3L}) {
        iniSet("ErrorChecking", check);
        for (const GerbiczCase &c : cases) {
            GerbiczRun r = runGerbicz(c);
            char what[100];
            snprintf(what, sizeof(what), "k=%s n=%lu c=%ld type %d check %ld", c.k.c_str(), (unsigned long)c.n,
                     (long)c.c, c.type, check);
            expectMatches(r, what);
            EXPECT_EQ(ps.power_of_two_mode, 0) << what;
            // The Gerbicz check is used only with the power-of-two exponent. Taken bit by bit,
            // ErrorChecking 1 therefore ends with type 0, no check, and 3 with type 2, the double
            // check.
            EXPECT_EQ(ps.error_check_type, check == 1 ? 0 : 2) << what;
            if (small())
                break;
        }
    }
}

// A prime gets the same verdict whatever the error checking and exponent mode.
TEST_F(GerbiczFixture, ErrorCheckingModesAgreeOnAPrime)
{
    iniSet("GerbiczCompareInterval", 400L);
    iniSet("DoublecheckCompareInterval", 700L);
    iniSet("PRPDoublecheckCompareInterval", 700L);
    for (long straight = 0; straight <= 1; straight++) {
        iniSet("PRPStraightForward", straight);
        for (long check = 0; check <= 3; check++) {
            iniSet("ErrorChecking", check);
            GerbiczRun r = runGerbicz({"3", 2208, 1, 6, 0, ""});
            char what[60];
            snprintf(what, sizeof(what), "straight %ld check %ld", straight, check);
            // Asserted and not just expected, because with a composite the runs would no longer
            // test the verdict on a prime.
            ASSERT_EQ(r.expect_prime, 1) << what;
            expectMatches(r, what);
            EXPECT_TRUE(noSaveFiles()) << td.listing();
            if (small() && check == 1)
                break;
        }
        // Unlike the break above, this one ends the loop over the exponent modes, so the short run
        // sees only the power-of-two exponent.
        if (small())
            break;
    }
}

// A damaged value and a damaged checksum both have to be noticed by the check in use, cost at
// least one restart and still end in the residue of GMP. Looking at the residue alone would not
// show that the error was ever injected, hence the counters.
TEST_F(GerbiczFixture, InjectedErrorsAreCaughtAndRolledBack)
{
    iniSet("GerbiczCompareInterval", 100L);
    iniSet("DoublecheckCompareInterval", 300L);
    iniSet("PRPDoublecheckCompareInterval", 300L);
    struct Case {
        const char *what;
        long check;
        uint64_t at;
        int target;  // 0 value, 1 checksum
    } cases[] = {
        {"value in a Gerbicz block", 1, 300, 0},
        {"checksum in a Gerbicz block", 1, 330, 1},
        {"value under the double check", 3, 450, 0},
    };
    for (const Case &c : cases) {
        iniSet("ErrorChecking", c.check);
        // The iteration is set back to 0 when the injection fires, so it strikes once, and the
        // repeated iterations after the rollback run undisturbed.
        gerbicz_inject_at = c.at;
        gerbicz_inject_what = c.target;
        // First iteration seen under each FFT length.
        static std::vector<uint64_t> firsts;
        // The vector is static and still holds the entries of the previous case.
        firsts.clear();
        static int len;
        len = 0;
        // An entry is added whenever the FFT length differs from that of the previous call.
        // firsts[0] is the start of the run and firsts[1] the first iteration after the rollback,
        // because the rollback changes the length.
        gerbicz_iteration_hook = [](uint64_t it, program_state *) {
            if (FFTLEN != len)
                firsts.push_back(it);
            len = FFTLEN;
        };
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
        gerbicz_iteration_hook = nullptr;
        expectMatches(r, c.what);
        EXPECT_EQ(gerbicz_inject_at, 0u) << c.what;  // it fired
        EXPECT_GE(r.restarts, 1) << c.what;
        // Bits 20 to 23 of error_count count the failed checks: 0x100000 shifted right by 20 gives
        // 1.
        EXPECT_GE((ps.error_count >> 20) & 0xF, 1u) << c.what;
        // The rollback continued from a checked save at another FFT length.
        EXPECT_GT(r.fftlen_last, r.fftlen_first) << c.what;
        // This guards the access to firsts[1]. That entry has to lie above 100, since a lower one
        // would mean that the run had started over, or nearly so, instead of using a checked save.
        ASSERT_GE(firsts.size(), 2u) << c.what;
        EXPECT_GT(firsts[1], 100u) << c.what;
        if (small())
            break;
    }
}

TEST_F(GerbiczFixture, StoppedManyTimesAndResumedGivesTheSameResidue)
{
    iniSet("GerbiczCompareInterval", 100L);
    for (long check : {1L, 3L, 0L}) {
        iniSet("ErrorChecking", check);
        static uint64_t every;
        // The number of calls between two stops. In 1400 iterations the multiples of 97 give 14
        // stops and those of 301 give 4, and repeated iterations can only add to that. The limits
        // below, 10 and 2, leave room.
        every = small() ? 301 : 97;
        static int count;
        count = 0;
        gerbicz_iteration_hook = [](uint64_t it, program_state *) {
            // The count runs on over the resumes. Were it reset at each resume, a stop would
            // always come the same distance after the last one and not at calls spread over the
            // whole run.
            if (++count % every == 0)
                THREAD_STOP = 1;
        };
        // The second argument is called between a stop and the resume, so it sees the directory as
        // the stopped run left it.
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""}, [&](GerbiczRun &) {
            // Only the documented family is on disk between runs.
            std::string l = td.listing();
            for (const char *bad : {".write", ".bu5", ".bad"})
                EXPECT_EQ(l.find(bad), std::string::npos) << l;
        });
        gerbicz_iteration_hook = nullptr;
        char what[40];
        snprintf(what, sizeof(what), "check %ld", check);
        expectMatches(r, what);
        EXPECT_GE(r.stops, small() ? 2 : 10) << what;
        EXPECT_TRUE(noSaveFiles()) << td.listing();
        if (small())
            break;
    }
}

TEST_F(GerbiczFixture, StopAtTheFirstIterationResumesAtBitOne)
{
    gerbicz_iteration_hook = [](uint64_t it, program_state *) {
        if (it == 1)
            THREAD_STOP = 1;
    };
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""}, [&](GerbiczRun &run) {
        // The hook is removed at the first stop. If it stayed, a resume that passes iteration 1
        // again would stop again, and the count of one stop would not hold.
        if (run.stops == 1) {
            EXPECT_TRUE(PrpTestDir::exists("z") || td.listing().find("z") != std::string::npos);
            gerbicz_iteration_hook = nullptr;
        }
    });
    expectMatches(r, "stop at 1");
    EXPECT_EQ(r.stops, 1);
}

// Damages the newest save file between a stop and the resume.
TEST_F(GerbiczFixture, DamagedSaveFilesAreRejectedAndBackupsTried)
{
    iniSet("GerbiczCompareInterval", 100L);
    // TRUNCATE, FLIP, VERSION and OTHER_K damage only the newest file, so a backup has to take
    // over. ALL damages every file of the family and leaves nothing to resume from.
    enum { TRUNCATE, FLIP, VERSION, OTHER_K, ALL };
    for (int how : {TRUNCATE, FLIP, VERSION, OTHER_K, ALL}) {
        static int count;
        count = 0;
        gerbicz_iteration_hook = [](uint64_t it, program_state *) {
            // The comparison is for equality, so the stop comes once. By call 700 the run has
            // passed several compare intervals of 100, and backups exist beside the newest file.
            if (++count == 700)
                THREAD_STOP = 1;
        };
        static uint64_t stopped_at;
        stopped_at = 0;
        static std::vector<uint64_t> after;
        after.clear();
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""}, [&](GerbiczRun &) {
            stopped_at = ps.iteration;
            // From here on the hook only records. The first entry of after is therefore the
            // iteration at which the resumed run starts.
            gerbicz_iteration_hook = [](uint64_t it, program_state *) { after.push_back(it); };
            std::string l = td.listing();
            size_t p = l.find('z');
            ASSERT_NE(p, std::string::npos);
            // A save file name has eight characters and its backups add a suffix to it. The eight
            // characters from the first z are thus the base name, whichever member of the family
            // is listed first.
            std::string base = l.substr(p, 8);
            std::vector<std::string> names = {base};
            if (how == ALL)
                names = {base, base + ".bu", base + ".bu2", base + ".bu3", base + ".bu4"};
            for (const std::string &name : names) {
                // Fewer than four backups may exist; the names without a file are passed over, so
                // that no new files are created.
                std::ifstream in(name, std::ios::binary);
                if (!in)
                    continue;
                std::vector<char> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                in.close();
                if (how == TRUNCATE)
                    d.resize(d.size() / 3);
                else if (how == FLIP || how == ALL)
                    d[300] ^= 0x04;
                else if (how == VERSION)
                    d[8] = 7;
                else if (how == OTHER_K) {
                    double k = 5.0;
                    memcpy(d.data() + 16, &k, 8);
                }
                // The file is rewritten under its own name, and truncating it matters: without
                // that, the shortened content of the TRUNCATE case would leave the old tail in
                // place.
                std::ofstream out(name, std::ios::binary | std::ios::trunc);
                out.write(d.data(), (std::streamsize)d.size());
            }
        });
        gerbicz_iteration_hook = nullptr;
        expectMatches(r, "damaged");
        EXPECT_EQ(r.stops, 1);
        ASSERT_FALSE(after.empty());
        // With no usable file the run begins at iteration 1. Otherwise it has to begin after that,
        // but no later than one past the iteration of the stop, because no save can be ahead of
        // it.
        if (how == ALL)
            EXPECT_EQ(after.front(), 1u);  // started over
        else {
            EXPECT_GT(after.front(), 1u);  // a backup was used
            EXPECT_LE(after.front(), stopped_at + 1);
        }
        if (small())
            break;
    }
}

// The save files of the folder as a crash would leave them: names and bytes.
std::vector<std::pair<std::string, std::string>> snapshotFiles(const std::string &listing)
{
    // The result holds every file whose name begins with z, backups included, with its whole
    // content in memory, so it can be written back after the run has deleted the files.
    std::vector<std::pair<std::string, std::string>> files;
    size_t p = 0;
    while (p < listing.size()) {
        // The names are separated by spaces, and the last one needs a space behind it too: p moves
        // to just after the space, and the loop ends when p reaches the size of the listing.
        size_t e = listing.find(' ', p);
        std::string name = listing.substr(p, e - p);
        p = e + 1;
        if (name.empty() || name[0] != 'z')
            continue;
        std::ifstream in(name, std::ios::binary);
        files.push_back({name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>())});
    }
    return files;
}

// Reads the iteration counter, eight bytes at offset 84 of a save file. Content shorter than 92
// bytes gives 0, which never wins when the newest save is looked for. The bytes are copied because
// offset 84 is not a multiple of 8.
uint64_t savedIteration(const std::string &bytes)
{
    uint64_t it = 0;
    if (bytes.size() >= 92)
        memcpy(&it, bytes.data() + 84, 8);
    return it;
}

// DiskWriteTime below 0 saves at every time-check point (every 128 iterations).
struct DiskWriteTimeScope {
    // The initializer runs before the body of the constructor, so this is the old value and not
    // the new one.
    long saved = DISK_WRITE_TIME;
    explicit DiskWriteTimeScope(long v) { DISK_WRITE_TIME = v; }
    // The old value comes back at the end of the scope, also when a failed ASSERT returns from the
    // test early.
    ~DiskWriteTimeScope() { DISK_WRITE_TIME = saved; }
};

TEST_F(GerbiczFixture, TimedSavesInsideABlockResumeAfterACrash)
{
    DiskWriteTimeScope dwt(-1);
    // An interval well above 128 makes the blocks long enough for a timed save to fall inside one.
    iniSet("GerbiczCompareInterval", 400L);
    for (long check : {1L, 3L}) {
        iniSet("ErrorChecking", check);
        // The disk as a crash at iteration 1000 leaves it.
        static std::vector<std::pair<std::string, std::string>> disk;
        static std::vector<uint64_t> saved_in_block;
        static PrpTestDir *dir;
        disk.clear();
        saved_in_block.clear();
        dir = &td;
        gerbicz_iteration_hook = [](uint64_t it, program_state *st) {
            // Iterations 129, 257 and so on directly follow a time-check point. If the state is
            // still PS_BLOCK there, the save was taken in the middle of a block.
            if (it % 128 == 1 && st->state == PS_BLOCK)
                saved_in_block.push_back(it);
            if (it == 1000 && disk.empty())
                disk = snapshotFiles(dir->listing());
        };
        GerbiczRun whole = runGerbicz({"3", 1400, 1, 6, 0, ""});
        gerbicz_iteration_hook = nullptr;
        char what[40];
        snprintf(what, sizeof(what), "check %ld", check);
        expectMatches(whole, what);
        ASSERT_FALSE(disk.empty()) << what;
        uint64_t newest = 0;
        // The expected newest save is at 896 = 7*128, the last time-check point before 1000:
        // 896+128 = 1024 is not below 1000, while the one before, 768, would fail with 896.
        for (auto &f : disk)
            newest = std::max(newest, savedIteration(f.second));
        // The newest save is at most one time-check interval old.
        EXPECT_GE(newest + 128, 1000u) << what;
        EXPECT_LE(newest, 1000u) << what;
        // Only the Gerbicz check works in blocks, so nothing is expected in the list for the
        // double check.
        if (check == 1) {
            EXPECT_FALSE(saved_in_block.empty()) << what;
        }

        // A new process finds the files and goes on from the newest.
        gerbicz_candidate_done();
        // The first run went to its end and deleted its save files, so the ones copied at
        // iteration 1000 are put back under their old names.
        for (auto &f : disk) {
            std::ofstream out(f.first, std::ios::binary | std::ios::trunc);
            out.write(f.second.data(), (std::streamsize)f.second.size());
        }
        static uint64_t first;
        first = 0;
        gerbicz_iteration_hook = [](uint64_t it, program_state *) {
            if (!first)
                first = it;
        };
        GerbiczRun resumed = runGerbicz({"3", 1400, 1, 6, 0, ""});
        gerbicz_iteration_hook = nullptr;
        expectMatches(resumed, what);
        EXPECT_EQ(resumed.res64, whole.res64) << what;
        EXPECT_EQ(resumed.restarts, 0) << what;
        // Resuming from the save at 896 gives a first iteration near 897. The bound asks for at
        // least 852, one time-check interval plus 20 iterations before the crash, which rules out
        // a fresh start.
        EXPECT_GE(first + 128 + 20, 1000u) << what;
        EXPECT_TRUE(noSaveFiles()) << td.listing();
        if (small())
            break;
    }
}

// Where no square root of -1 is tracked, the three numbers after the value
// in every save file stay the starting value: equal to each other, in every
// save of the run.
TEST_F(GerbiczFixture, UntrackedSquareRootsStayTheStartingValueInEverySave)
{
    DiskWriteTimeScope dwt(-1);
    static std::vector<std::string> files;
    static PrpTestDir *dir;
    files.clear();
    dir = &td;
    gerbicz_iteration_hook = [](uint64_t it, program_state *) {
        // Collecting two iterations after a time-check point finds the save of that point on disk.
        // Backups are collected again at several points, which does no harm as every copy has to
        // pass the same comparisons.
        if (it % 128 == 2)
            for (auto &f : snapshotFiles(dir->listing()))
                files.push_back(f.second);
    };
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    gerbicz_iteration_hook = nullptr;
    expectMatches(r, "untracked");
    ASSERT_GE(files.size(), 3u);
    std::string first;
    for (const std::string &f : files) {
        // Four numbers follow each other from this offset: the value, the two square roots and
        // between them the half value. Each is an eight-byte word count followed by that many
        // eight-byte words.
        size_t off = 188;
        ASSERT_GE(f.size(), off + 8);
        uint64_t count;
        memcpy(&count, f.data() + off, 8);
        // The count of the first number is used for all four. With 22 words, as for a 1402-bit
        // number, each takes 8+176 = 184 bytes and the four together 736.
        const size_t number = 8 + 8 * (size_t)count;
        ASSERT_GE(f.size(), off + 4 * number);
        const std::string sq = f.substr(off + number, number), half = f.substr(off + 2 * number, number),
                          hsq = f.substr(off + 3 * number, number);
        EXPECT_EQ(sq, half);
        EXPECT_EQ(sq, hsq);
        // The search starts behind the word count, so at least one data byte has to be nonzero.
        // Without this, three numbers of nothing but zeros would pass as equal.
        EXPECT_NE(sq.find_first_not_of('\0', 8), std::string::npos);
        if (first.empty())
            first = sq;
        EXPECT_EQ(sq, first);
    }
}

TEST_F(GerbiczFixture, FailedCheckRollsBackBehindTimedSavesOfItsBlock)
{
    // A timed save lands after the damage and before the check that finds
    // it: the rollback must not resume from that save.
    DiskWriteTimeScope dwt(-1);
    iniSet("GerbiczCompareInterval", 400L);
    // The damage comes just before a time-check point. At 600 the next timed save is at 640; at
    // 250 it is at 256, ahead of the comparison expected around 500. Those saves therefore hold a
    // damaged value.
    struct Case {
        const char *what;
        long check;
        uint64_t at;
    } cases[] = {
        {"Gerbicz block", 1, 600},
        {"double-checked interval", 3, 250},
    };
    iniSet("DoublecheckCompareInterval", 500L);
    iniSet("PRPDoublecheckCompareInterval", 500L);
    for (const Case &c : cases) {
        iniSet("ErrorChecking", c.check);
        gerbicz_inject_at = c.at;
        gerbicz_inject_what = 0;
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
        expectMatches(r, c.what);
        EXPECT_EQ(gerbicz_inject_at, 0u) << c.what;
        EXPECT_EQ(aborted, 0) << c.what;
        // Exactly one restart shows that the right save was chosen. Resuming from the timed save
        // would bring the damage back, and the same check would fail again.
        EXPECT_EQ(r.restarts, 1) << c.what;
        EXPECT_EQ((ps.error_count >> 20) & 0xF, 1u) << c.what;
        EXPECT_TRUE(noSaveFiles()) << td.listing();
        if (small())
            break;
    }
}

TEST_F(GerbiczFixture, EndlessFailuresAbortTheCandidate)
{
    iniSet("GerbiczCompareInterval", 100L);
    iniSet("StopOnAbort", 1L);
    iniSet("PgenLine", 5L);
    gerbicz_iteration_hook = [](uint64_t it, program_state *st) {
        // The injection is 0 once it has fired, so it is armed again three iterations on, whenever
        // the run is in a block. Every attempt at a block is damaged and the run never gets past a
        // check.
        if (st->state == PS_BLOCK && gerbicz_inject_at == 0) {
            gerbicz_inject_at = it + 3;
            gerbicz_inject_what = 0;
        }
    };
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    gerbicz_iteration_hook = nullptr;
    // The hook may have armed an injection that never fired.
    gerbicz_inject_at = 0;
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(aborted, 1);
    // An aborted candidate gets no verdict: -1 is neither prime (1) nor composite (0). The input
    // line still moves from 5 to 6, so the batch goes on with the next candidate.
    EXPECT_EQ(r.res, -1);
    EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", 0), 6);
    EXPECT_EQ(r.restarts, max_restarts_without_progress);
    EXPECT_TRUE(noSaveFiles()) << td.listing();
}

// Prtsqrtm1 prints the root's RES64 (1) or the root itself in a base (2 to 36).
TEST_F(GerbiczFixture, SquareRootOfMinusOneIsPrinted)
{
    mpz_t n, x, e;
    mpz_inits(n, x, e, NULL);
    mpz_set_ui(n, 3);
    mpz_mul_2exp(n, n, 2208);
    mpz_add_ui(n, n, 1);
    // 1 asks for the RES64, 16 for the hexadecimal digits, and 37 lies just above the largest
    // base, 36, and has to give the message instead.
    for (long prt : {1L, 16L, 37L}) {
        iniSet("Prtsqrtm1", prt);
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        GerbiczRun r = runGerbicz({"3", 2208, 1, 6, 0, ""});
        std::string out = testing::internal::GetCapturedStdout();
        // Set back before the assertion, which could leave the test with the output still switched
        // on.
        VERBOSE = 0;
        ASSERT_EQ(r.res, 1) << prt;
        // The root of -1 met on the way: a^((N-1)/4).
        mpz_sub_ui(e, n, 1);
        // The base is no square modulo the prime N, so a^((N-1)/2) = -1, and a^((N-1)/4) is a
        // square root of -1. Here (N-1)/4 = 3*2^2206.
        mpz_fdiv_q_2exp(e, e, 2);
        mpz_set_ui(x, r.base);
        mpz_powm(x, x, e, n);
        std::string want;
        if (prt == 1) {
            want = "\nsqrt(-1) mod 3*2^2208+1 res64 = " + low64(x) + "\n";
        } else if (prt == 16) {
            // With a null pointer GMP allocates the string itself, by default with malloc, so it
            // is released with free.
            char *str = mpz_get_str(nullptr, 16, x);
            want = std::string("\n") + str + "\n";
            free(str);
        } else {
            want = "37 : base too large, conversion not done for printing \n";
        }
        EXPECT_NE(out.find(want), std::string::npos) << prt << "\n" << out;
        if (small())
            break;
    }
    mpz_clears(n, x, e, NULL);
}

TEST_F(GerbiczFixture, SquareRootOfMinusOneOfAPrime)
{
    iniSet("Svtsqrtm1", 16L);
    iniSet("Svzsqrtm1", 1L);
    iniSet("Svgsqrtm1", 1L);
    GerbiczRun r = runGerbicz({"3", 2208, 1, 6, 0, ""});
    ASSERT_EQ(r.res, 1);
    std::string l = td.listing();
    EXPECT_NE(l.find("gsqrtm1_"), std::string::npos) << l;
    {
        size_t pz = l.find("zsqrtm1_");
        ASSERT_NE(pz, std::string::npos) << l;
        // The name has 15 characters: the eight of the prefix and seven digits.
        FILE *zf = fopen(l.substr(pz, 15).c_str(), "rb");
        ASSERT_NE(zf, nullptr);
        mpz_t z, n;
        mpz_inits(z, n, NULL);
        EXPECT_GT(mpz_inp_raw(z, zf), 0u);
        fclose(zf);
        mpz_set_ui(n, 3);
        mpz_mul_2exp(n, n, 2208);
        mpz_add_ui(n, n, 1);
        // The root is tested by its definition, x^2+1 = 0 modulo N, so either of the two square
        // roots of -1 is accepted.
        mpz_mul(z, z, z);
        mpz_add_ui(z, z, 1);
        mpz_mod(z, z, n);
        EXPECT_EQ(mpz_sgn(z), 0);
        mpz_clears(z, n, NULL);
    }
    size_t p = l.find("tsqrtm1_");
    ASSERT_NE(p, std::string::npos) << l;
    std::ifstream f(l.substr(p, 15));
    std::string hex;
    f >> hex;
    mpz_t x, n;
    mpz_init_set_str(x, hex.c_str(), 16);
    mpz_init_set_ui(n, 3);
    mpz_mul_2exp(n, n, 2208);
    mpz_add_ui(n, n, 1);
    mpz_mul(x, x, x);
    mpz_add_ui(x, x, 1);
    mpz_mod(x, x, n);
    EXPECT_EQ(mpz_sgn(x), 0);
    mpz_clears(x, n, NULL);
}

TEST_F(GerbiczFixture, SquareRootOutputsAreNeverWrittenThroughPlantedLinks)
{
    iniSet("Svtsqrtm1", 16L);
    iniSet("Svzsqrtm1", 1L);
    iniSet("Svgsqrtm1", 1L);
    mpz_t n;
    mpz_init_set_ui(n, 3);
    mpz_mul_2exp(n, n, 2208);
    mpz_add_ui(n, n, 1);
    char digits[16];
    // Rebuilds the seven digits at the end of the output names: N modulo 19999981, cut to its last
    // seven digits and padded with zeros. Any difference from the run would put the links under
    // names it never uses.
    snprintf(digits, sizeof(digits), "%07lu", mpz_fdiv_ui(n, 19999981) % 10000000);
    mpz_clear(n);
    {
        std::ofstream v("victim");
        v << "precious";
    }
    // The temporary names of the three outputs.
    for (const char *prefix : {"tsqrtm1_", "zsqrtm1_"})
        ASSERT_EQ(symlink("victim", (std::string(prefix) + digits + ".write").c_str()), 0);
    // The gsqrtm1_ output goes through a ysqrtm1_ name first, not through a .write one, so its
    // link is made separately.
    ASSERT_EQ(symlink("victim", (std::string("ysqrtm1_") + digits).c_str()), 0);
    GerbiczRun r = runGerbicz({"3", 2208, 1, 6, 0, ""});
    // An output that cannot be written does not touch the verdict: the run ends with prime, the
    // linked file keeps its text and none of the three outputs appears.
    EXPECT_EQ(r.res, 1);
    std::ifstream v("victim");
    std::string text((std::istreambuf_iterator<char>(v)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "precious");
    for (const char *prefix : {"tsqrtm1_", "zsqrtm1_", "gsqrtm1_"})
        EXPECT_FALSE(PrpTestDir::exists((std::string(prefix) + digits).c_str())) << prefix;
}

} // namespace

namespace {

// Round-off errors reported through the hook at one iteration.
struct RoundoffCase {
    const char *what;
    long check;
    double err;
    // With 2 the same error is reported again when the iteration is repeated after the rollback,
    // which makes it a reproducible one.
    int times;          // how many passes report it
    int expect_restart; // restarts expected
};

double g_err_value;
int g_err_times;
uint64_t g_err_at;

// Replaces the measured error at iteration g_err_at, as long as reports are left, and passes on
// every other value unchanged. It is a plain function, so its settings are globals that the test
// fills before each run.
double roundoffHook(uint64_t it, double err)
{
    if (it == g_err_at && g_err_times > 0) {
        g_err_times--;
        return g_err_value;
    }
    return err;
}

TEST_F(GerbiczFixture, RoundoffErrorsRollBackOrAreLeftToTheCheck)
{
    // Under the Gerbicz check 0.45 is only counted and 0.48 causes a rollback, so the limit lies
    // between them. With no check to catch a wrong result, 0.45 is already enough for a rollback.
    RoundoffCase cases[] = {
        {"below the rollback limit under the Gerbicz check", 1, 0.45, 1, 0},
        {"above the rollback limit", 1, 0.48, 1, 1},
        {"without a check", 0, 0.45, 1, 1},
        {"reproducible without a check", 0, 0.45, 2, 2},
    };
    int saved = ERRCHK;
    ERRCHK = 1;
    for (const RoundoffCase &c : cases) {
        iniSet("ErrorChecking", c.check);
        g_err_value = c.err;
        g_err_times = c.times;
        g_err_at = 600;
        gerbicz_roundoff_hook = roundoffHook;
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
        gerbicz_roundoff_hook = nullptr;
        expectMatches(r, c.what);
        EXPECT_EQ(r.restarts, c.expect_restart) << c.what;
        EXPECT_EQ(g_err_times, 0) << c.what;
        // Bits 8 to 13 of error_count count the round-off errors, also those that cause no
        // restart. Bits 24 to 29, tested below, count the ones that came back on the repeated
        // pass.
        EXPECT_GE((ps.error_count >> 8) & 0x3F, 1u) << c.what;
        if (c.times == 2) {
            EXPECT_EQ((ps.error_count >> 24) & 0x3F, 1u) << c.what;  // repeatable
        }
        if (small())
            break;
    }
    ERRCHK = saved;
}

TEST_F(GerbiczFixture, InterimResiduesAreThoseOfGmp)
{
    long saved = interimResidues;
    interimResidues = 400;
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    interimResidues = saved;
    expectMatches(r, "interim");
    std::ifstream f("results.txt");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // At iteration j the residue is a^(3*2^(j-1)) mod N.
    mpz_t n, x, e;
    mpz_inits(n, x, e, NULL);
    mpz_set_ui(n, 3);
    mpz_mul_2exp(n, n, 1400);
    mpz_add_ui(n, n, 1);
    for (unsigned long j : {400ul, 800ul, 1200ul}) {
        mpz_set_ui(e, 3);
        // For j = 400 the exponent is 3*2^399. The same formula at the last iteration, 1400, gives
        // 3*2^1399 = (N-1)/2, the exponent of the Proth test itself.
        mpz_mul_2exp(e, e, j - 1);
        mpz_set_ui(x, r.base);
        mpz_powm(x, x, e, n);
        char line[200];
        snprintf(line, sizeof(line), "interim Proth residue %s at iteration %lu\n", low64(x).c_str(), j);
        EXPECT_NE(all.find(line), std::string::npos) << line << all;
    }
    mpz_clears(n, x, e, NULL);
}

// Gaussian-Mersenne norm N = 2^p + 2^((p+1)/2) + 1 (p = 3, 5 mod 8) or with
// the minus sign, tested modulo M = 4^p + 1.
struct GmResult {
    int rc;
    bool t_is_minus_one;
    std::string t64, expect64;
};

// N divides M = 4^p+1, since M is the product of the norms of both signs: for p = 3, 13*5 = 65.
// The loop works modulo M, where reduction is cheap, and the result is then reduced modulo N and
// compared with a power computed by GMP.
GmResult runGaussianMersenne(uint64_t p)
{
    GmResult out{};
    int r = (p % 8 == 3 || p % 8 == 5);
    mpz_t Nz, Mz, h, kz, t, F, G, e;
    mpz_inits(Nz, Mz, h, kz, t, F, G, e, NULL);
    mpz_ui_pow_ui(h, 2, (p + 1) / 2);
    mpz_ui_pow_ui(Nz, 2, p);
    mpz_add_ui(Nz, Nz, 1);
    if (r)
        mpz_add(Nz, Nz, h);
    else
        mpz_sub(Nz, Nz, h);
    mpz_ui_pow_ui(Mz, 4, p);
    mpz_add_ui(Mz, Mz, 1);
    // Writes N as kz*2^((p+1)/2)+1, the form prothBaseOf expects, with kz = 2^((p-1)/2) plus or
    // minus 1. For p = 3: h = 4, kz = 2+1 = 3 and 3*4+1 = 13.
    mpz_fdiv_q_2exp(kz, h, 1);
    if (r)
        mpz_add_ui(kz, kz, 1);
    else
        mpz_sub_ui(kz, kz, 1);
    giant kg0 = giantFromMpz(kz);
    int a = prothBaseOf(kg0, (p + 1) / 2);
    free(kg0);
    N = giantFromMpz(Nz);
    M = giantFromMpz(Mz);
    mpz_set_ui(t, 1);
    gk = giantFromMpz(t);
    static work_unit wu;
    memset(&wu, 0, sizeof(wu));
    wu.k = 1.0;
    wu.b = 2;
    wu.n = p;
    wu.c = 1;
    wu.residue_type = 7;
    int res = 0;
    do {
        fxgpsetmaxmulbyconst((unsigned long)a);
        // The increment is read again on each pass, so a repeated attempt takes up a longer FFT
        // length if the previous one asked for it in the ini file.
        fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
        // A failed setup leaves the loop before fxgpdone, which is called only for a setup that
        // succeeded. A return of -1 from the test repeats setup, test and cleanup.
        if (fxgpsetup(1.0, 2, 2 * p, 1, M) != 0) {
            out.rc = -3;
            break;
        }
        out.rc = GerbiczTest((uint64_t)a, &res, "gm", &wu);
        fxgpdone();
    } while (out.rc == -1);
    if (out.rc == 1) {
        gtompz(ps.final_giant, F);
        gtompz(ps.half_giant, G);
        free(ps.final_giant);
        free(ps.half_giant);
        ps.final_giant = ps.half_giant = nullptr;
        mpz_mod(F, F, Mz);
        mpz_mod(G, G, Mz);
        // The exponent (N-1)/2 is 2^(p-1) plus or minus 2^((p-1)/2), for p = 3: 6 = 4+2. So t is
        // the product of two powers, and the minus sign turns the second one into its inverse
        // modulo N.
        if (!r)
            mpz_invert(G, G, Nz);
        mpz_mul(t, F, G);
        mpz_mod(t, t, Nz);
        out.t64 = low64(t);
        mpz_add_ui(e, t, 1);
        out.t_is_minus_one = mpz_cmp(e, Nz) == 0;
        // t = a^((N-1)/2) mod N.
        mpz_sub_ui(e, Nz, 1);
        mpz_fdiv_q_2exp(e, e, 1);
        mpz_set_ui(t, (unsigned long)a);
        mpz_powm(t, t, e, Nz);
        out.expect64 = low64(t);
    }
    free(N);
    free(M);
    free(gk);
    N = M = gk = nullptr;
    mpz_clears(Nz, Mz, h, kz, t, F, G, e, NULL);
    return out;
}

TEST_F(GerbiczFixture, GaussianMersenneResidues)
{
    // 997 gives a prime norm; 1013 and 1019 composite norms of both signs,
    // with a shift (n > 1000).
    iniSet("Svtsqrtm1", 16L);
    // The norm is prime and the base no square modulo it, so t has to be N-1, that is -1.
    GmResult g = runGaussianMersenne(997);
    ASSERT_EQ(g.rc, 1);
    EXPECT_TRUE(g.t_is_minus_one);
    // Its square root of -1 is written.
    {
        std::string l = td.listing();
        size_t p = l.find("tsqrtm1_");
        ASSERT_NE(p, std::string::npos) << l;
        std::ifstream f(l.substr(p, 15));
        std::string hex;
        f >> hex;
        mpz_t x, n, h;
        mpz_init_set_str(x, hex.c_str(), 16);
        mpz_inits(n, h, NULL);
        mpz_ui_pow_ui(n, 2, 997);
        mpz_ui_pow_ui(h, 2, 499);
        mpz_add(n, n, h);
        mpz_add_ui(n, n, 1);
        mpz_mul(x, x, x);
        mpz_add_ui(x, x, 1);
        mpz_mod(x, x, n);
        EXPECT_EQ(mpz_sgn(x), 0);
        mpz_clears(x, n, h, NULL);
    }
    iniSet("Svtsqrtm1", 0L);
    if (small())
        return;
    for (uint64_t p : {1013ul, 1019ul}) {
        iniSet("InitialShiftCount", 333L);
        GmResult c = runGaussianMersenne(p);
        ASSERT_EQ(c.rc, 1) << p;
        EXPECT_FALSE(c.t_is_minus_one) << p;
        EXPECT_EQ(c.t64, c.expect64) << p;
    }
}

} // namespace

namespace {

int g_waits;

TEST_F(GerbiczFixture, DisagreeingFinalResiduesRestartAfterTheWait)
{
    iniSet("GerbiczCompareInterval", 100L);
    g_waits = 0;
    gerbicz_wait_hook = [] {
        g_waits++;
        return 1;
    };
    static bool done;
    done = false;
    gerbicz_iteration_hook = [](uint64_t it, program_state *st) {
        // The change comes after the last check, at the final iteration, and to one of the two
        // copies only, so just the comparison of the final residues can notice it. The flag keeps
        // the repeated pass undisturbed.
        if (!done && st->state == PS_CHECKED && it == 1400) {
            st->alt_value[2] += 1.0;
            done = true;
        }
    };
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    gerbicz_iteration_hook = nullptr;
    expectMatches(r, "final disagreement");
    EXPECT_TRUE(done);
    EXPECT_EQ(g_waits, 1);
    EXPECT_EQ(r.restarts, 1);
    // Bits 16 to 19 of error_count count the disagreements of the final residues.
    EXPECT_EQ((ps.error_count >> 16) & 0xF, 1u);
    EXPECT_EQ(sleep5, 0);
}

TEST_F(GerbiczFixture, StopDuringTheWaitEndsTheTest)
{
    iniSet("GerbiczCompareInterval", 100L);
    gerbicz_wait_hook = [] { return 0; };
    static bool done;
    done = false;
    gerbicz_iteration_hook = [](uint64_t it, program_state *st) {
        if (!done && st->state == PS_CHECKED && it == 1400) {
            st->alt_value[2] += 1.0;
            done = true;
        }
    };
    // The wait answers 0 once, which counts as a stop. The callback then restores the answer 1,
    // and as done is already set, the resumed run finds agreeing residues.
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""}, [](GerbiczRun &) { gerbicz_wait_hook = [] { return 1; }; });
    gerbicz_iteration_hook = nullptr;
    EXPECT_EQ(r.stops, 1);
    expectMatches(r, "resumed after a stop in the wait");
}

} // namespace

namespace {

TEST_F(GerbiczFixture, InterimFilesAreCopiesOfTheState)
{
    long saved = interimFiles;
    // Copies are due at iterations 500 and 1000, hence .001 and .002. The next would be at 1500,
    // beyond the 1400 iterations of this test, so there must be no .003.
    interimFiles = 500;
    iniSet("ErrorChecking", 0L);
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    interimFiles = saved;
    expectMatches(r, "interim files");
    std::string l = td.listing();
    size_t p = l.find(".001");
    ASSERT_NE(p, std::string::npos) << l;
    // The eight characters before the suffix are the name of the save file. The numbered copies
    // outlive the test, while the file itself is deleted at its end.
    std::string base = l.substr(p - 8, 8);
    EXPECT_TRUE(PrpTestDir::exists((base + ".002").c_str())) << l;
    EXPECT_FALSE(PrpTestDir::exists((base + ".003").c_str())) << l;
    EXPECT_EQ(l.find(".write"), std::string::npos) << l;
    EXPECT_FALSE(PrpTestDir::exists(base.c_str()));  // the family itself is gone
}

} // namespace

namespace {

TEST_F(GerbiczFixture, ProthBaseIsNotOverriddenAndTheVerdictLineIsWritten)
{
    iniSet("FBase", 5L);
    s_FFTLEN = 1024;  // a length restored for this candidate only
    GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
    expectMatches(r, "FBase set");
    // Modulo 5, 2^1400 = 1 and N = 4, a square; modulo 7, 2^1400 = 4 and N = 13 = 6, which is not.
    // FBase 5 would give a base that proves nothing for this number.
    EXPECT_EQ(r.base, 7u);  // the Proth base of 3*2^1400+1
    EXPECT_EQ(ps.prp_base, 7u);
    EXPECT_EQ(s_FFTLEN, 0);
    std::ifstream f("results.txt");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string want = "3*2^1400+1 is not prime.  Base-7 Proth RES64: " + r.expect64 + ".  Time: ";
    EXPECT_NE(all.find(want), std::string::npos) << all;
}

TEST_F(GerbiczFixture, FermatBaseFollowsFBase)
{
    iniSet("FBase", 5L);
    GerbiczRun r = runGerbicz({"5", 1200, -1, 1, 3, ""});
    // The entry asked for 3; FBase makes it 5 for the whole test.
    EXPECT_EQ(ps.prp_base, 5u);
    mpz_t n, x, e;
    mpz_inits(n, x, e, NULL);
    mpz_set_ui(n, 5);
    mpz_mul_2exp(n, n, 1200);
    mpz_sub_ui(n, n, 1);
    mpz_sub_ui(e, n, 1);
    mpz_set_ui(x, 5);
    mpz_powm(x, x, e, n);
    // The reference is worked out here as 5^(N-1) mod N, with the base from the ini file and not
    // the 3 of the case.
    EXPECT_EQ(r.res64, low64(x));
    mpz_clears(n, x, e, NULL);
}

} // namespace

namespace {

TEST_F(GerbiczFixture, BlockSizeFollowsTheIntervalAndItsAdjustment)
{
    // The block sizes are squares: 25, 49 and 1369 = 37^2. The last is bounded by the test and not
    // by the interval, since from iteration 3 to 1400 a block of 37^2 still fits and one of 38^2 =
    // 1444 does not.
    struct Case {
        long interval;
        const char *adj;
        const char *want;
    } cases[] = {
        {10, nullptr, "Start Gerbicz block of size 25 at iteration 3.\n"},
        {100, "2", "Start Gerbicz block of size 49 at iteration 3.\n"},
        {100, "0.5", "Start Gerbicz block of size 49 at iteration 3.\n"},
        {1000000, nullptr, "Start Gerbicz block of size 1369 at iteration 3.\n"},
    };
    iniSet("GerbiczVerbosity", 2L);
    for (const Case &c : cases) {
        // The second and third case look for the same line, so the third could otherwise be
        // satisfied by the output of the second.
        unlink("results.txt");
        iniSet("GerbiczCompareInterval", c.interval);
        // Written for every case, because a passed test sets the adjustment back to 1.
        IniWriteString(INI_FILE, "PRPGerbiczCompareIntervalAdj", c.adj);
        GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
        expectMatches(r, c.want);
        std::ifstream f("results.txt");
        std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
        EXPECT_NE(all.find(c.want), std::string::npos) << c.want << all;
        // The last stretch of at most 48 iterations is double-checked, not a block.
        EXPECT_EQ(all.find("at iteration 1360.\n"), std::string::npos);
        EXPECT_EQ(ps.error_check_type, 1);
    }
    // After a passed test the adjustment is back at 1.
    char buf[32];
    IniGetString(INI_FILE, "PRPGerbiczCompareIntervalAdj", buf, sizeof(buf), "");
    EXPECT_EQ(atof(buf), 1.0);
}

TEST_F(GerbiczFixture, CheckTypeFollowsTheTable)
{
    // ErrorChecking 0..3 with and without the power-of-two exponent.
    int want[2][4] = {{0, 1, 1, 2}, {0, 0, 2, 2}};
    // The row of want is the exponent mode and the column the value of ErrorChecking. 1 gives the
    // Gerbicz check with the power-of-two exponent and no check without it, while 2 falls back to
    // the double check.
    for (long straight = 0; straight <= 1; straight++) {
        iniSet("PRPStraightForward", straight);
        for (long check = 0; check <= 3; check++) {
            iniSet("ErrorChecking", check);
            GerbiczRun r = runGerbicz({"3", 1400, 1, 6, 0, ""});
            expectMatches(r, "check type");
            EXPECT_EQ(ps.error_check_type, want[straight][check]) << straight << " " << check;
            EXPECT_EQ(ps.power_of_two_mode, straight ? 0 : 1);
        }
    }
}

} // namespace
