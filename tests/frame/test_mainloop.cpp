// The input-file main loop on small NewPGen and ABC files, with the real
// tests behind process_num: verdicts are read back from the results file,
// primes from the output file, the place from the configuration file.
#include <gmp.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "tests/frame/frameio_fixture.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "frame/mainloop.h"
#include "primality/testglobals.h"

namespace {

// Runs primeContinue on small input files and judges it by what it leaves behind: the numbers
// tested, from the results file, the primes in the output file, and the place and flags in the
// configuration. A test normally goes through run, which writes the configuration and the input
// and checks the return value. Tests that run more than once remove the results file in between,
// so that only new verdicts are counted. The work unit, the iteration hook and the stop flag are
// globals, which is why the fixture sets them up and resets them.
class MainLoop : public FrameIoDir {
protected:
    void SetUp() override
    {
        FrameIoDir::SetUp();
        // Allocated zeroed by the first test and then kept for the later ones.
        if (!w) w = (work_unit *)calloc(1, sizeof(work_unit));
        gerbicz_iteration_hook = nullptr;
        aborted = 0;
    }
    void TearDown() override
    {
        gerbicz_iteration_hook = nullptr;
        // A stop request left set would end the next test's run early.
        THREAD_STOP = 0;
        FrameIoDir::TearDown();
    }

    // Configuration file naming in.txt and out.txt, plus extra lines.
    void run(const std::string &input, const std::string &extra = "", int expect = 1)
    {
        // The configuration is written afresh, so places and counters of an earlier run are gone
        // unless extra names them. A test that wants to resume must call primeContinue directly.
        put("kbn.ini", "PgenInputFile=in.txt\nPgenOutputFile=out.txt\n" + extra);
        put("in.txt", input);
        EXPECT_EQ(primeContinue(), expect);
    }

    // The default of -999 marks an absent key, which keeps a removed key apart from one that holds
    // 0.
    long key(const char *k, long dflt = -999) { return IniGetInt(INI_FILE, k, dflt); }

    // Verdict lines of the results file, each cut to its number.
    std::vector<std::string> tested()
    {
        // Composites count as well, since their verdicts also contain the word "prime". A line
        // starting "3*2^5+1 is prime!" gives "3*2^5+1", the text before the first blank.
        std::vector<std::string> v;
        std::string s = get(RESFILE);
        size_t p = 0;
        while (p < s.size()) {
            size_t e = s.find('\n', p);
            // A last line without a newline ends at the end of the text, and p then passes the end
            // and stops the loop.
            if (e == std::string::npos) e = s.size();
            std::string l = s.substr(p, e - p);
            size_t sp = l.find(' ');
            if (sp != std::string::npos && (l.find("prime") != std::string::npos ||
                                            l.find("small factor") != std::string::npos))
                v.push_back(l.substr(0, sp));
            p = e + 1;
        }
        return v;
    }
};

using V = std::vector<std::string>;

}  // namespace

TEST_F(MainLoop, PrimesGoToTheOutputFileWithTheirHeaderOnce)
{
    // 3*2^4+1 = 49 and 5*2^4+1 = 81 are composite, so they are tested but not written out. Each of
    // the three headers goes out once, ahead of the first prime found under it.
    run("ABC $a*$b^$c$d\n3 2 5 1\n3 2 4 1\n3 2 6 1\n1000:P:1:2:0\n3 5\n5 4\nABC 3*2^n+1\n5\n6\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^4+1", "3*2^6+1", "3*2^5+1", "5*2^4+1", "3*2^5+1", "3*2^6+1"}));
    EXPECT_EQ(get("out.txt"), "ABC $a*$b^$c$d\n3 2 5 1\n3 2 6 1\n"
                              "1000:P:1:2:0\n3 5\n"
                              "ABC 3*2^n+1\n5\n6\n");
    EXPECT_EQ(key("PgenLine"), 10) << "the line count at the end of the file";
    EXPECT_EQ(key("Workdone"), 1);
    EXPECT_EQ(key("OldInputFile", 0), 0);
    char old[300];
    IniGetString(INI_FILE, "OldInputFile", old, sizeof old, "");
    EXPECT_STREQ(old, "in.txt");
    EXPECT_EQ(key("ResultLine"), -999) << "removed at the end of the input";
}

TEST_F(MainLoop, FileWithoutHeaderTestsNothing)
{
    run("3 5\n3 6\n3 7\n");
    EXPECT_EQ(tested(), V());
    std::string r = get(RESFILE);
    const char *msg = "Missing or invalid NewPGen header,  data lines will be flushed...\n";
    // Equal first and last positions mean that the message does not repeat for the three data
    // lines. An absent message would pass this too, hence the check after it.
    EXPECT_EQ(r.find(msg), r.rfind(msg)) << r;
    EXPECT_NE(r.find(msg), std::string::npos) << r;
}

TEST_F(MainLoop, InvalidHeadersFlushTheirDataLinesUntilAValidOne)
{
    // The line "3 5" stands under two bad headers, and a test of it would show up as an extra
    // verdict. Only the 5 under the last, valid header may be tested.
    run("ABC $a*$b^$c\n3 2 5 1\n1000:P:1\n3 5\n1000:P:1:2:64\n3 5\nABC 3*2^n+1\n5\n");
    EXPECT_EQ(tested(), V({"3*2^5+1"}));
    std::string r = get(RESFILE);
    EXPECT_NE(r.find("Invalid ABC format,  data lines will be flushed...\n"), std::string::npos);
    EXPECT_NE(r.find("Missing or invalid NewPGen header,  data lines will be flushed...\n"), std::string::npos);
    EXPECT_EQ(get("out.txt"), "ABC 3*2^n+1\n5\n");
}

TEST_F(MainLoop, ResumeFromPgenLineOnlyForTheSameInputFile)
{
    const char *in = "ABC 3*2^n+1\n1\n2\n3\n4\n5\n6\n";
    run(in, "PgenLine=5\nOldInputFile=in.txt\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^6+1"})) << "lines 1 to 4 skipped";
    remove(RESFILE);
    run(in, "PgenLine=5\nOldInputFile=other.txt\n");
    EXPECT_EQ(tested().size(), 6u) << "another input file starts at line 1";
    EXPECT_EQ(key("PgenLine"), 7);
}

TEST_F(MainLoop, HiLineEndsTheFileAsDone)
{
    // The line numbered HiLine is still tested. The place then moves on to 4, and the input counts
    // as finished although two lines remain.
    run("ABC 3*2^n+1\n1\n2\n3\n4\n5\n", "HiLine=3\n");
    EXPECT_EQ(tested(), V({"3*2^1+1", "3*2^2+1", "3*2^3+1"}));
    EXPECT_EQ(key("Workdone"), 1);
    EXPECT_EQ(key("PgenLine"), 4);
    EXPECT_FALSE(exists("save_kbn.ini"));
}

TEST_F(MainLoop, MaxNEndsTheInputButNotAsDone)
{
    // Unlike HiLine, MaxN compares the exponent. n = 3 is still tested, but the place stays on its
    // line and Workdone stays 0.
    run("ABC 3*2^n+1\n1\n2\n3\n4\n5\n", "MaxN=3\n");
    EXPECT_EQ(tested(), V({"3*2^1+1", "3*2^2+1", "3*2^3+1"}));
    EXPECT_EQ(key("Workdone"), 0);
    EXPECT_EQ(key("PgenLine"), 3) << "the MaxN line itself";
}

// Every Gerbicz block of the test is spoiled, so the candidate is given up.
static void spoilEveryBlock(uint64_t it, program_state *st)
{
    if (st->state == PS_BLOCK && gerbicz_inject_at == 0) {
        gerbicz_inject_at = it + 3;
        gerbicz_inject_what = 0;
    }
}

TEST_F(MainLoop, StopOnAbortResumesAfterTheAbortedLine)
{
    // Whatever lines stand before it and whatever PgenLine held, the next
    // run starts on the line after the one given up.
    struct Case {
        const char *input, *extra;
        long want;
    } cases[] = {
        {"ABC $a*$b^$c$d\n3 2 2208 +1\n3 2 5 +1\n", "", 2},
        {"ABC $a*$b^$c$d\n\n\n3 2 2208 +1\n3 2 5 +1\n", "", 4},
        {"ABC $a*$b^$c$d\n3 2 5 +1\n3 2 2208 +1\n3 2 5 +1\n", "PgenLine=2\n", 3},
    };
    for (const Case &c : cases) {
        gerbicz_iteration_hook = spoilEveryBlock;
        run(c.input, std::string("StopOnAbort=1\nGerbiczCompareInterval=100\n") + c.extra, 0);
        gerbicz_iteration_hook = nullptr;
        gerbicz_inject_at = 0;
        EXPECT_EQ(key("PgenLine"), c.want) << c.input;
        EXPECT_EQ(get(RESFILE).find("3*2^2208+1 is"), std::string::npos) << get(RESFILE);
        EXPECT_NE(get(RESFILE).find("test of 3*2^2208+1 aborted"), std::string::npos) << get(RESFILE);
        remove(RESFILE);
    }
}

TEST_F(MainLoop, StopOnSuccessEndsAfterThePrimeWithThePlaceAfterIt)
{
    // 3*2^3+1 = 25, 3*2^4+1 = 49, 3*2^5+1 = 97.
    run("ABC 3*2^n+1\n3\n4\n5\n6\n7\n", "StopOnSuccess=1\n", 0);
    EXPECT_EQ(tested(), V({"3*2^3+1", "3*2^4+1", "3*2^5+1"}));
    EXPECT_EQ(key("PgenLine"), 4);
    EXPECT_EQ(key("Workdone"), 0);
    EXPECT_EQ(get("out.txt"), "ABC 3*2^n+1\n5\n");
}

TEST_F(MainLoop, BeepOnSuccessWaitsOnlyWhileStopOnSuccessIsSet)
{
    run("ABC 3*2^n+1\n5\n6\n", "BeepOnSuccess=1\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^6+1"}));
    // With StopOnSuccess set the wait ends at a stop request, which it
    // consumes; the request comes once the verdict is out.
    remove(RESFILE);
    std::thread stopper([this] {
        for (int i = 0; i < 3000 && get(RESFILE).find("3*2^5+1 is") == std::string::npos; i++)
            usleep(10000);
        THREAD_STOP = 1;
    });
    run("ABC 3*2^n+1\n5\n6\n", "BeepOnSuccess=1\nStopOnSuccess=1\n", 0);
    stopper.join();
    EXPECT_EQ(THREAD_STOP, 0);
    EXPECT_EQ(tested(), V({"3*2^5+1"}));
    EXPECT_EQ(key("PgenLine"), 2);
}

TEST_F(MainLoop, StopOnPrimedKCountsAndKeepsACopyOfTheConfiguration)
{
    // 27*2^2+1 = 109 and 27*2^4+1 = 433 are prime; the second is not tested.
    put("kbn.ini", "PgenInputFile=in.txt\nPgenOutputFile=out.txt\nStopOnPrimedK=1\nHiLine=2\n");
    // Once ks27 reaches the limit of 1, the second line with k = 27 is passed over. HiLine=2 then
    // ends the input before the line with k = 5, which is why that number is missing from the
    // verdicts.
    put("in.txt", "ABC $a*$b^$c$d\n27 2 2 1\n27 2 4 1\n5 2 2 1\n");
    EXPECT_EQ(primeContinue(), 1);
    EXPECT_EQ(key("ks27"), 1);
    EXPECT_EQ(tested(), V({"27*2^2+1"}));
    EXPECT_FALSE(exists("save_kbn.ini")) << "removed at the end of the input";
}

TEST_F(MainLoop, RisingNTestsOnlyLargerExponents)
{
    // After n = 5 has been tested the limit is 5, so the line with 3 is passed over and 7 follows.
    run("ABC 3*2^n+1\n5\n3\n7\n", "Rising_ns=1\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^7+1"}));
    EXPECT_EQ(key("Last_Processed_n"), 7);
    EXPECT_EQ(key("PgenLine"), 4) << "written at the end of the file";

    // Both rising keys: the file is read once in order.
    remove(RESFILE);
    run("ABC 3*2^n+1\n5\n3\n7\n", "Rising_ns=1\nRising_ks=1\nLast_Processed_n=100\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^3+1", "3*2^7+1"}));
    // With both keys set, Last_Processed_n is neither used nor changed: its 100 would have
    // excluded all three exponents.
    EXPECT_EQ(key("Last_Processed_n"), 100);
}

TEST_F(MainLoop, RisingKComparesNumbersAndTestsFormsWithoutKOnce)
{
    // Compared as text, "10" would sort below "9" and be skipped. k = 3 is left out because it is
    // below the starting value of 8.
    run("ABC $a*$b^$c$d\n9 2 3 1\n10 2 3 1\n3 2 3 1\n11 2 3 1\n", "Rising_ks=1\nLast_Processed_k=8\n");
    EXPECT_EQ(tested(), V({"9*2^3+1", "10*2^3+1", "11*2^3+1"})) << "10 is above 9 as a number";
    char k[32];
    IniGetString(INI_FILE, "Last_Processed_k", k, sizeof k, "");
    EXPECT_STREQ(k, "11");

    // Lines that carry no k: each tested once, no endless re-reading.
    remove(RESFILE);
    run("ABC 3*2^n+1\n3\n4\nABC $a*$b^$c$d\n13 2 3 1\n", "Rising_ks=1\n");
    EXPECT_EQ(tested(), V({"3*2^3+1", "3*2^4+1", "13*2^3+1"}));
}

TEST_F(MainLoop, MaxRoundOffIsRemovedAboveTheTimeLineOnly)
{
    run("ABC 3*2^n+1\n5\n", "MaxRoundOff=0.45\n");
    EXPECT_EQ(key("MaxRoundOff"), -999);
    // The key now stands only below Time, where a delete by keyword does not reach, so the line
    // must survive. The input is the in.txt left by the run above.
    put("kbn.ini", "PgenInputFile=in.txt\nTime=1\nMaxRoundOff=0.45\n");
    EXPECT_EQ(primeContinue(), 1);
    EXPECT_NE(get("kbn.ini").find("MaxRoundOff=0.45"), std::string::npos);
}

TEST_F(MainLoop, TypeLettersAndModeMasks)
{
    // The header fields after the first are the type letter, the chain count, the base and the
    // mask. The mask is written in decimal: 32770 is 0x8002 and 1026 is 0x402. numbers lists the
    // tests in order, and prime says whether the line as a whole succeeds and goes to the output
    // file. In the first row 3*2^5-1 = 95 is composite, so the +1 side is never tested.
    struct {
        const char *header;
        const char *line;
        V numbers;
        bool prime;
    } cases[] = {
        // Twin: k*b^n-1 composite ends the line before k*b^n+1.
        {"1000:T:1:2:0\n", "3 5\n", {"3*2^5-1"}, false},
        {"1000:T:1:2:0\n", "3 2\n", {"3*2^2-1", "3*2^2+1"}, true},
        // Chain of the first kind, three links from n-1.
        {"1000:1:3:2:0\n", "3 2\n", {"3*2^1-1", "3*2^2-1", "3*2^3-1"}, true},
        {"1000:2:2:2:0\n", "3 3\n", {"3*2^2+1", "3*2^3+1"}, false},
        {"1000:S:1:2:0\n", "3 1\n", {"3*2^1-1", "3*2^2-1"}, true},
        {"1000:A:3:2:0\n", "3 2\n", {"3*2^2-1"}, true},
        {"1000:X:1:2:0\n", "3 2\n", {}, false},
        // J: k*b^n-1, then k*b^(n+1)-1 or k*b^n+1.
        {"1000:J:1:2:0\n", "3 2\n", {"3*2^2-1", "3*2^3-1"}, true},
        // Mask 0x3 with chain count 1: -1 then +1 at n.
        {"1000:P:1:2:3\n", "3 2\n", {"3*2^2-1", "3*2^2+1"}, true},
        // Mask 0x8002: the k field is the constant, 1*2^5-5 = 27.
        {"1000:P:1:2:32770\n", "5 5\n", {"2^5-5"}, false},
        // Mask 0x1, chain count 2: links k*b^n+1 and k*b^(n+1)+1.
        {"1000:C:2:2:1\n", "3 1\n", {"3*2^1+1", "3*2^2+1"}, true},
        // Mask 0x402: k doubles from one link to the next.
        {"1000:P:2:2:1026\n", "3 2\n", {"3*2^2-1", "6*2^2-1"}, true},
        // Masks 0x1000 and 0x2000: c = +3 and -3 with k doubled once.
        {"1000:P:1:2:4096\n", "3 3\n", {"6*2^3+3"}, false},
        {"1000:P:1:2:8192\n", "3 3\n", {"6*2^3-3"}, false},
        // Group 0xb: k*b^n-1, then k*b^(n+1)-1 (prime: k*b^n+1 is not needed).
        {"1000:P:1:2:11\n", "3 2\n", {"3*2^2-1", "3*2^3-1"}, true},
        // Group 0x1d: the Y group at n, the position having started at n-1.
        {"1000:P:1:2:29\n", "3 2\n", {"3*2^2+1", "3*2^2-1"}, true},
        // Mask 0x2a, chain count 2: the second link one exponent up.
        {"1000:P:2:2:42\n", "3 2\n", {"3*2^2-1", "3*2^3-1"}, true},
    };
    for (auto &t : cases) {
        // Both files are removed so that each row is judged by its own run. For a row without
        // success get must then give "<missing>", meaning that no output file was made.
        remove(RESFILE);
        remove("out.txt");
        run(std::string(t.header) + t.line);
        EXPECT_EQ(tested(), t.numbers) << t.header << t.line;
        EXPECT_EQ(get("out.txt"), t.prime ? std::string(t.header) + t.line : "<missing>") << t.header;
    }
}

TEST_F(MainLoop, AbcFormsReachTheirTests)
{
    // Some forms are rewritten before the test, so the verdict shows another expression of the
    // same number. (2^3-1)^2-2 = 47 appears as (2^2-1)*2^4-1, and (2^3+1)^2-2 = 79 as
    // (2^2+1)*2^4-1. 4^5+1 = 1025 is split into 2^5+2^3+1 = 41 and 2^5-2^3+1 = 25, and the second
    // is tested after division by 5. An empty list means that the line reaches no test.
    struct {
        const char *input;
        V numbers;
        const char *out;
    } cases[] = {
        {"ABC $a*$b^$a$c\n2 3 1\n", {"2*3^2+1"}, "ABC $a*$b^$a$c\n2 3 1\n"},
        {"ABC (2^$a$b)^2-2\n3 -1\n3 1\n", {"(2^2-1)*2^4-1", "(2^2+1)*2^4-1"},
         "ABC (2^$a$b)^2-2\n3 -1\n3 1\n"},
        {"ABC $a^$b+1\n2 12\n2 16\n", {"1*2^16+1"}, "ABC $a^$b+1\n2 16\n"},
        {"ABC $a^$b-$a^$c+1\n3 10 10\n", {}, "<missing>"},
        {"ABC ($a*$b^$c$d)/$e\n1 2 7 1 7.11\n1 2 7 1 3\n", {"(2^7+1)/3"},
         "ABC ($a*$b^$c$d)/$e\n1 2 7 1 3\n"},
        {"ABC (2^$a+1)/3\n7\n11 5\n", {"(2^7+1)/3", "(2^11+1)/3"}, "ABC (2^$a+1)/3\n7\n11 5\n"},
        {"ABC 4^$a+1\n5\n", {"2^5+2^3+1", "(2^5-2^3+1)/5"}, "ABC 4^$a+1\n5 (GM(5) and GQ(5) are Prime in Z+iZ.)\n"},
        {"ABC $a$b\n1 2\n", {}, "<missing>"},
    };
    for (auto &t : cases) {
        remove(RESFILE);
        remove("out.txt");
        remove("kbn.ini");
        run(t.input);
        EXPECT_EQ(tested(), t.numbers) << t.input;
        EXPECT_EQ(get("out.txt"), t.out) << t.input;
    }
    // The Gaussian-quotient side files: header at the first GM header, the
    // prime exponents appended by n mod 8.
    EXPECT_EQ(get("gqminus.res"), "ABC (2^$a-2^(($a+1)/2)+1)/5\n5\n");
    // The prime quotient found is (2^5-2^3+1)/5 = 5, the minus form, so the plus file holds
    // nothing but its header.
    EXPECT_EQ(get("gqplus.res"), "ABC (2^$a+2^(($a+1)/2)+1)/5\n");
}

TEST_F(MainLoop, UseCharCodeTakesTheLetterOverTheMask)
{
    // Mask 0x1 alone would test only 3*2^5+1 (prime); letter T tests the -1 first.
    run("1000:T:1:2:1\n3 5\n", "UseCharCode=1\n");
    // 3*2^5-1 = 95 is composite, so the twin line ends there. In the second run the key is absent
    // and the mask decides, which leads to 3*2^5+1 = 97.
    EXPECT_EQ(tested(), V({"3*2^5-1"}));
    remove(RESFILE);
    run("1000:T:1:2:1\n3 5\n");
    EXPECT_EQ(tested(), V({"3*2^5+1"}));
}

TEST_F(MainLoop, FactoringLimitsShapeTheOutputLinesAndTheSummary)
{
    // The line "11" has no second number, yet it is written as "11 3": the 3 taken from the line
    // before still holds.
    run("ABC (2^$a+1)/3\n7 3\n11\n", "FacTo=5\n");
    EXPECT_EQ(tested(), V({"(2^7+1)/3", "(2^11+1)/3"}));
    EXPECT_EQ(get("out.txt"), "ABC (2^$a+1)/3\n7 3\n11 3\n") << "the second number becomes FacFrom";
    std::string r = get(RESFILE);
    const char *sum = "0 candidates factored, 0 factors found, 0 remaining\n";
    EXPECT_NE(r.find(sum), std::string::npos) << r;
    EXPECT_EQ(r.find(sum), r.rfind(sum)) << "once, at the end of the run";
    EXPECT_FALSE(exists("gqplus.res"));
}

TEST_F(MainLoop, MalformedAndOverLongLinesAreSkippedAndCounted)
{
    // The line is 100 digits longer than the line buffer. If its rest were taken for a line of its
    // own, those digits would be read as an exponent and tested.
    std::string longline(LINE_BUF_LEN + 100, '7');
    run("ABC 3*2^n+1\nx\n" + longline + " 2\n-5\n\n5\n");
    EXPECT_EQ(tested(), V({"3*2^5+1"})) << "no piece of the long line is read as a line";
    EXPECT_NE(get(RESFILE).find("Line 2 of the input file is longer than"), std::string::npos);
    // The skipped and empty lines count too: six lines, numbered 0 to 5, leave the place at 6.
    EXPECT_EQ(key("PgenLine"), 6);
    EXPECT_EQ(get("out.txt"), "ABC 3*2^n+1\n5\n");
}

TEST_F(MainLoop, OutputFileThatCannotBeOpenedStillMovesResultLine)
{
    mkdir("out.txt", 0700);  // a folder cannot be opened for appending
    run("ABC 3*2^n+1\n5\n6\n", "StopOnSuccess=1\n", 0);
    EXPECT_EQ(tested(), V({"3*2^5+1"}));
    // ResultLine moves to the line of the prime although nothing could be written for it, and the
    // place moves on to the line after.
    EXPECT_EQ(key("ResultLine"), 1);
    EXPECT_EQ(key("PgenLine"), 2);
}

TEST_F(MainLoop, ResultLineOfAnotherInputFileDoesNotHideTheHeader)
{
    // A ResultLine of 500 lies beyond the header's line and would make it look already written. It
    // belongs to old.txt, so it must not count for in.txt.
    run("ABC 3*2^n+1\n5\n", "ResultLine=500\nOldInputFile=old.txt\n");
    EXPECT_EQ(get("out.txt"), "ABC 3*2^n+1\n5\n");
}

TEST_F(MainLoop, WorkAndMissingInputFile)
{
    put("kbn.ini", "Work=1\nPgenInputFile=in.txt\n");
    EXPECT_EQ(primeContinue(), 0);
    EXPECT_EQ(key("Workdone"), 1);
    put("kbn.ini", "PgenInputFile=missing.txt\n");
    EXPECT_EQ(primeContinue(), 0);
    // The spelling differs from the key above, but lookups ignore letter case, so it is the same
    // key.
    EXPECT_EQ(key("WorkDone"), 1);
}

TEST_F(MainLoop, BegLineSkipsCharactersOfEveryDataLine)
{
    // The two characters are cut from the data lines only; the header is still recognised in full.
    run("ABC 3*2^n+1\nxx5\nxx6\n", "BegLine=2\n");
    EXPECT_EQ(tested(), V({"3*2^5+1", "3*2^6+1"}));
    remove(RESFILE);
    run("ABC 3*2^n+1\n5\n", "BegLine=100\n");
    EXPECT_EQ(tested(), V()) << "a BegLine beyond the line leaves no field";
}

namespace {

// Smallest odd k >= 3 with k*2^n+1 prime (GMP decides).
unsigned long prothPrimeK(unsigned long n)
{
    mpz_t z;
    mpz_init(z);
    unsigned long k = 3;
    // k stays odd, so n is the full power of two in k*2^n. The k found is tiny next to 2^n, as the
    // Proth form k*2^n+1 with k < 2^n requires.
    for (;; k += 2) {
        mpz_set_ui(z, k);
        mpz_mul_2exp(z, z, n);
        mpz_add_ui(z, z, 1);
        if (mpz_probab_prime_p(z, 30)) break;
    }
    mpz_clear(z);
    return k;
}

// Iteration at which stopHook raises THREAD_STOP. It is a global because the hook's arguments
// leave no room for it, and it must be set before the hook is installed.
int stopAt;
void stopHook(uint64_t iteration, program_state *)
{
    if ((int)iteration == stopAt) THREAD_STOP = 1;
}

}  // namespace

TEST_F(MainLoop, StopDuringATestKeepsTheLineAndTheNextRunResumesIt)
{
    // A Proth prime above the small-number threshold runs in the checked loop.
    const unsigned long n = getenv("KBN_SANITIZED") ? 1040 : 1100;
    unsigned long k = prothPrimeK(n);
    char in[128];
    snprintf(in, sizeof in, "ABC $a*$b^$c$d\n3 2 5 1\n%lu 2 %lu 1\n5 2 3 1\n", k, n);
    // 300 is far below n, so the stop falls in the middle of the long test and not at its end.
    stopAt = 300;
    gerbicz_iteration_hook = stopHook;
    run(in, "StopOnPrimedK=1\n", 0);
    // Cleared so that the resumed run cannot be stopped by it again.
    gerbicz_iteration_hook = nullptr;
    EXPECT_EQ(key("PgenLine"), 2) << "the line being tested";
    EXPECT_EQ(key("Workdone"), 0);
    EXPECT_EQ(get("out.txt"), "ABC $a*$b^$c$d\n3 2 5 1\n");
    EXPECT_EQ(key("ks3"), 1);
    EXPECT_NE(get("save_kbn.ini").find("ks3=1"), std::string::npos) << "the copy stays until the input ends";

    // Resume: the same line from its save file, then the rest.
    THREAD_STOP = 0;
    // Called directly, because run would write a new configuration and lose the PgenLine and
    // OldInputFile that the resume depends on.
    EXPECT_EQ(primeContinue(), 1);
    char line[64];
    snprintf(line, sizeof line, "%lu 2 %lu 1\n", k, n);
    EXPECT_EQ(get("out.txt"), std::string("ABC $a*$b^$c$d\n3 2 5 1\n") + line + "5 2 3 1\n");
    char prime[64];
    snprintf(prime, sizeof prime, "%lu*2^%lu+1 is prime!", k, n);
    EXPECT_NE(get(RESFILE).find(prime), std::string::npos) << get(RESFILE);
    EXPECT_EQ(key("PgenLine"), 4);
    EXPECT_FALSE(exists("save_kbn.ini"));
}

namespace {

// 1 when (k*b^n+c)/d1/d2/... is a probable prime by GMP.
int gmpCofactorPrime(unsigned long k, unsigned long b, unsigned long n, long c, std::vector<unsigned long> ds)
{
    mpz_t N;
    mpz_init(N);
    mpz_ui_pow_ui(N, b, n);
    mpz_mul_ui(N, N, k);
    if (c >= 0)
        mpz_add_ui(N, N, (unsigned long)c);
    else
        mpz_sub_ui(N, N, (unsigned long)-c);
    for (unsigned long d : ds) {
        EXPECT_TRUE(mpz_divisible_ui_p(N, d)) << d;
        mpz_divexact_ui(N, N, d);
    }
    int r = mpz_probab_prime_p(N, 30) != 0;
    mpz_clear(N);
    return r;
}

}  // namespace

TEST_F(MainLoop, CofactorLinesTakeAListOfDivisors)
{
    run("ABC ($a*$b^$c$d)/$e\n3 2 1458 1 1531.19687\n3 2 1458 1 1531/19687\n3 2 1458 1 1531\n"
        "3 2 1458 1 7.1531\n");
    ASSERT_EQ(gmpCofactorPrime(3, 2, 1458, 1, {1531, 19687}), 1);
    ASSERT_EQ(gmpCofactorPrime(3, 2, 1458, 1, {1531}), 0);
    std::string r = get(RESFILE);
    // Each list is divided out whole: the prime cofactor twice, the other composite.
    size_t p = 0;
    int primes = 0;
    while ((p = r.find("(3*2^1458+1)/1531/19687 is Fermat, Lucas and Frobenius PRP!", p)) != std::string::npos)
        primes++, p++;
    EXPECT_EQ(primes, 2) << r;
    EXPECT_NE(r.find("(3*2^1458+1)/1531 is not prime."), std::string::npos) << r;
    EXPECT_NE(r.find("3*2^1458+1 is not an integer!"), std::string::npos) << "7 does not divide it: " << r;
    EXPECT_EQ(get("out.txt"), "ABC ($a*$b^$c$d)/$e\n3 2 1458 1 1531.19687\n3 2 1458 1 1531/19687\n")
        << "the lines are written as read";
}

TEST_F(MainLoop, NewPgenHeadersThatAskForNoTestAreRefused)
{
    struct {
        const char *header;
        const char *extra;
    } cases[] = {
        {"1000000:P:1:2:1024\n", ""},   // only the doubling of k
        {"1000000:P:1:2:256\n", ""},    // a bit that names no test
        {"1000000:P:1:2:32768\n", ""},  // the constant form without a sign bit
        {"1000000:P:2:2:12\n", ""},     // the further exponents count only without a chain
        {"1000000:B:1:2:12\n", ""},     // letter B makes it a chain of 2
        {"1000000:X:1:2:0\n", ""},      // no such letter
        {"1000000:X:1:2:1\n", "UseCharCode=1\n"},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.header);
        remove(RESFILE);
        remove("out.txt");
        remove("kbn.ini");
        run(std::string(t.header) + "3 100\n3 5\n", t.extra);
        EXPECT_EQ(tested(), V({}));
        EXPECT_EQ(get("out.txt"), "<missing>") << "no line is passed as prime untested";
        std::string want = std::string("The NewPGen header ") + std::string(t.header, strlen(t.header) - 1) +
                           " asks for no test,  data lines will be flushed...\n";
        EXPECT_EQ(get(RESFILE), want);
    }
    // The same bits with a chain count of 1 test the numbers one and two up.
    remove(RESFILE);
    remove("kbn.ini");
    run("1000000:P:1:2:12\n3 1\n");
    EXPECT_EQ(tested(), V({"3*2^2-1", "3*2^2+1"}));
    EXPECT_EQ(get("out.txt"), "1000000:P:1:2:12\n3 1\n");
}

TEST_F(MainLoop, NewPgenFieldsOutOfRangeAreRefused)
{
    const char *headers[] = {
        "1000000:P:4000000000:2:12", "1000000:P:1001:2:1",     "1000000:P:-1:2:1",
        "1000000:P:1:99999999999999999999:1", "1000000:P:1:2:65536", "1000000:P:1:2:-1",
        "99999999999999999999:P:1:2:1", "1000000:P:18446744073709551617:2:1",
    };
    for (const char *h : headers) {
        SCOPED_TRACE(h);
        remove(RESFILE);
        remove("kbn.ini");
        run(std::string(h) + "\n3 5\n");
        EXPECT_EQ(tested(), V({}));
        std::string r = get(RESFILE);
        EXPECT_NE(r.find(std::string("of the NewPGen header ") + h + " is out of range,  data lines will be flushed"),
                  std::string::npos)
            << r;
    }
    // The largest chain count is taken.
    InputHeader hdr;
    ASSERT_EQ(readNewPgenHeader("1000000:1:1000:2:0\n", &hdr), 5);
    EXPECT_STREQ(hdr.error, "");
    EXPECT_EQ(hdr.chain, 1000u);
    ASSERT_EQ(readNewPgenHeader("1000000:1:1000:2:65535\n", &hdr), 5);
    EXPECT_STREQ(hdr.error, "");
}

TEST_F(MainLoop, StopRequestBetweenLinesEndsTheRunAtTheLine)
{
    THREAD_STOP = 1;
    run("1000:1:3:2:0\n3 2\n5 2\n", "", 0);
    EXPECT_EQ(THREAD_STOP, 0) << "the request is consumed";
    EXPECT_EQ(tested(), V({}));
    EXPECT_EQ(key("PgenLine"), 0) << "the line about to be read";
    // The next run takes the lines again.
    run("1000:1:3:2:0\n3 2\n5 2\n");
    EXPECT_EQ(tested(), V({"3*2^1-1", "3*2^2-1", "3*2^3-1", "5*2^1-1"}));
}

TEST_F(MainLoop, InputWithoutLineEndsIsNotReadForEver)
{
    put("kbn.ini", "PgenInputFile=/dev/zero\nPgenOutputFile=out.txt\n");
    EXPECT_EQ(primeContinue(), 0);
    EXPECT_NE(get(RESFILE).find("Line 0 of the input file has no line end within 16777216 characters: the input "
                                "file is not read further.\n"),
              std::string::npos)
        << get(RESFILE).substr(0, 300);
    EXPECT_NE(key("Workdone"), 1) << "the file is not taken as done";
}

TEST_F(MainLoop, AnyPriorityGivesANiceValueInRange)
{
    int saved = PRIORITY;
    for (int p : {INT_MIN, -2147483647, 1, 8, 10, INT_MAX}) {
        SCOPED_TRACE(p);
        PRIORITY = p;
        remove(RESFILE);
        run("ABC 3*2^n+1\n5\n");
        EXPECT_EQ(tested(), V({"3*2^5+1"}));
    }
    PRIORITY = saved;
}

TEST_F(MainLoop, SingleNumberOutcomesAlwaysReachTheResultsFile)
{
    struct {
        const char *input;
        const char *extra;
        int single;
        const char *results;
    } cases[] = {
        // A small factor the Fermat wrapper shows on the screen only.
        {"ABC $a*$b^$c$d\n5 2 1439 -1\n", "", 1, "5*2^1439-1 has a small factor : 3\n"},
        {"ABC $a*$b^$c$d\n5 2 1439 -1\n", "", 0, "<missing>"},
        {"ABC $a*$b^$c$d\n5 2 1439 -1\n", "NoKbnresultFile=1\n", 1, "<missing>"},
        // A verdict the test wrote itself is not written twice.
        {"ABC $a*$b^$c$d\n1 2 127 -1\n", "", 1, "1*2^127-1 is prime! (39 decimal digits, APRCL test)  Time: T\n"},
        {"ABC $a*$b^$c$d\n1 2 127 -1\n", "OutputPrimes=1\n", 1,
         "1*2^127-1 is prime! (39 decimal digits, APRCL test)  Time: T\n"},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.input) + t.extra);
        remove(RESFILE);
        remove("kbn.ini");
        SINGLETEST = t.single;
        run(t.input, t.extra);
        SINGLETEST = 0;
        std::string r = get(RESFILE);
        size_t at = r.find("Time: ");
        if (at != std::string::npos) r = r.substr(0, at + 6) + "T\n";  // the time masked
        EXPECT_EQ(r, t.results);
    }

    // A stop ends the test with its line on the screen only; a single-number
    // run keeps it.
    remove(RESFILE);
    remove("kbn.ini");
    const unsigned long n = getenv("KBN_SANITIZED") ? 1040 : 1100;
    unsigned long k = prothPrimeK(n);
    char in[128];
    snprintf(in, sizeof in, "ABC $a*$b^$c$d\n%lu 2 %lu 1\n", k, n);
    stopAt = 300;
    gerbicz_iteration_hook = stopHook;
    SINGLETEST = 1;
    run(in, "", 0);
    SINGLETEST = 0;
    gerbicz_iteration_hook = nullptr;
    THREAD_STOP = 0;
    char stopping[96];
    snprintf(stopping, sizeof stopping, "Stopping Proth prime test of %lu*2^%lu+1 at iteration", k, n);
    EXPECT_NE(get(RESFILE).find(stopping), std::string::npos) << get(RESFILE);
}
