// Command line, single-number expressions, stop signals, the load check and
// the single-instance check of the run wrapper.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <vector>

#include "tests/frame/frameio_fixture.h"
#include "primality/gerbicz.h"
#include "frameio/inifile.h"
#include "frameio/settings.h"
#include "frame/startup.h"

namespace {

// Reads in binary mode, so comparisons are exact to the byte. A file that cannot be opened gives
// an empty string and no error, so a test that needs to know whether a file exists uses access
// instead.
std::string slurp(const char *path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces earlier contents. The stream is closed when the function returns, so the code under
// test finds the whole text in the file.
void spit(const char *path, const std::string &text)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
}

// Runs parseCommandLine on the arguments (argv[0] added) and captures stdout.
int parseArgs(const std::vector<std::string> &args, CommandLine *cl, std::string *out)
{
    // The parser takes writable char pointers, so the arguments are copied. The copies must not be
    // changed in number after their addresses are taken, and they end with this function: callers
    // read cl later, so it must not depend on pointers into argv.
    std::vector<std::string> store = args;
    std::vector<char *> argv;
    static char prog[] = "kbnCUDA";
    argv.push_back(prog);
    for (auto &s : store) argv.push_back(&s[0]);
    // The list ends with a null pointer, as the argv of main does. It is not part of the count
    // passed below, which is the arguments plus the program name.
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    int rc = parseCommandLine((int)args.size() + 1, argv.data(), cl);
    *out = testing::internal::GetCapturedStdout();
    return rc;
}

// Compared in full, with tabs and the blank line at the end. It is expected alone after -h, and
// behind the line "Invalid switch" after an unknown switch.
const char USAGE[] =
    "Usage: kbnCUDA [-aN] [-bdhmoqv] [-wDIR] [input file name]\n"
    "-aN\tUse an alternate set of INI and output files.\n"
    "-bN\tRun in the background.\n"
    "-d\tPrint detailed information to stdout.\n"
    "-h\tPrint this.\n"
    "-m\tMenu to configure kbnCUDA.\n"
    "-okeyword=value\tSet an option in .ini file.\n"
    "-q\"expression\"\tTest a single k*b^n+c number.\n"
    "-v\tPrint the version number.\n"
    "-wDIR\tRun from a different working directory.\n"
    "\n";

// The expression parser and the stop signals leave their results in globals. They are cleared
// before each test, so that a test does not see the expression or the stop request of the one
// before.
class Startup : public FrameIoDir {
protected:
    void SetUp() override
    {
        // Runs first, so that nothing the base class sets can undo the values below. TearDown goes
        // the other way round and calls the base class last.
        FrameIoDir::SetUp();
        quotient = 0;
        divisors[0] = 0;
        exponent2[0] = 0;
        PROCESSFILE = 0;
        SINGLETEST = 0;
        THREAD_KILL = 0;
        SLEEP_STOP = 0;
    }
    void TearDown() override
    {
        VERBOSE = 0;
        MENUING = 0;
        NO_GUI = 1;
        FrameIoDir::TearDown();
    }
};

}  // namespace

// ---------------------------------------------------------------- -q forms

TEST_F(Startup, ExpressionFormsWriteTheirHeaderAndDataLine)
{
    // Each row gives the header and data line that the input reader would get, and the globals
    // that go with the form. The sign belongs to the last number: 2^127-1 becomes "1 2 127 -1",
    // and a plain 123 is written as 123*2^0+0. Only the form is judged: (3*2^5+1)/7 is taken
    // although 97 is not divisible by 7.
    struct Case {
        const char *expr, *file;
        int quot;
        const char *div, *exp2;
    } cases[] = {
        {"123", "ABC $a*$b^$c$d\n123 2 0 +0\n", 0, "", ""},
        {"2^127-1", "ABC $a*$b^$c$d\n1 2 127 -1\n", 0, "", ""},
        {"3*2^5+1", "ABC $a*$b^$c$d\n3 2 5 +1\n", 0, "", ""},
        {"(2^5+1)^2-2", "ABC ($a^$b$c)^2-2\n2 5 +1\n", 0, "", ""},
        {"(7^5-1)^2-2", "ABC ($a^$b$c)^2-2\n7 5 -1\n", 0, "", ""},
        {"(2^5+01)^2-2", "ABC ($a^$b$c)^2-2\n2 5 +1\n", 0, "", ""},
        {"(3*2^5+1)/7", "ABC ($a*$b^$c$d)/$e\n3 2 5 +1 7\n", 1, "7", ""},
        // a product of divisors divides by each of them
        {"(10^20-1)/3*3*41", "ABC ($a*$b^$c$d)/$e\n1 10 20 -1 3/3/41\n", 1, "3/3/41", ""},
        {"(3*2^1458+1)/1531/19687", "ABC ($a*$b^$c$d)/$e\n3 2 1458 +1 1531/19687\n", 1, "1531/19687", ""},
        // parentheses around the whole number change nothing
        {"(3*2^100+1)", "ABC $a*$b^$c$d\n3 2 100 +1\n", 0, "", ""},
        // numbers are written as their values
        {"2^0127-0001", "ABC $a*$b^$c$d\n1 2 127 -1\n", 0, "", ""},
        {"7*2^18446744073709551615-2147483648", "ABC $a*$b^$c$d\n7 2 18446744073709551615 -2147483648\n", 0, "", ""},
        {"7*2^5+2147483647", "ABC $a*$b^$c$d\n7 2 5 +2147483647\n", 0, "", ""},
        {"2^10-2^5+1", "ABC $a^$b-$a^$c$d\n2 10 5 +1\n", 0, "", "5"},
        {"10^40-10^7-3", "ABC $a^$b-$a^$c$d\n10 40 7 -3\n", 0, "", "7"},
        // a quotient of the opened form: the quotient header wins
        {"(2^61-1)/1", "ABC ($a*$b^$c$d)/$e\n1 2 61 -1 1\n", 1, "1", ""},
    };
    // The globals are not cleared between the rows. A quotient is followed by a plain number, so
    // the parser itself has to reset quotient, divisors and exponent2.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.expr);
        CommandLine cl;
        std::string out;
        // A return value of -1 means that the program goes on. Values of 0 and above are exit
        // codes.
        ASSERT_EQ(parseArgs({std::string("-q") + c.expr}, &cl, &out), -1) << out;
        EXPECT_EQ(out, "");
        EXPECT_TRUE(cl.singletest);
        EXPECT_TRUE(cl.processfile);
        EXPECT_STREQ(cl.input, "$temp.npg");
        EXPECT_STREQ(cl.results, "$temp.res");
        EXPECT_EQ(quotient, c.quot);
        EXPECT_STREQ(divisors, c.div);
        EXPECT_STREQ(exponent2, c.exp2);
        ASSERT_EQ(writeQInputFile(&cl.q, "q.npg"), 1);
        EXPECT_EQ(slurp("q.npg"), c.file);
    }
}

TEST_F(Startup, MalformedExpressionsAreRefusedWithExitCodeTwo)
{
    // Only a text understood to its end is taken.
    const std::string bad[] = {
        "2^10-3^5+1", "2^10+2^5+1", "3*2^", "x", "3*2^5", "", "(", "3*", "3*2", "3^5", "3*2^5+",
        "2^5-", "-3*2^5+1", "3*2^5+1x", "2^10-2^", "2^10-2^5", "2^10-2^5+", "3*2^5*1",
        "(3*2^5+1)/7\n5 2 5 +1", "(2^5+1)anything", "(2^5+1)^2-2x", "(2^5+1)^3-2",
        "(3*2^5+1)^2-2", "(3*2^5+1", "3*2^5+1)", "3*2^5+1)/7", "(3*2^5+1)/", "(3*2^5+1)/7/",
        "(3*2^5+1)//7", "(3*2^5+1)/7.11", "(3*2^5+1)/7x", "(3*2^5+1)/-7", "(123)", "(123",
        "3*2^10-2^5+1", "2^10-2^5+1x", "(2^10-2^5+1)", "2^10-2^5+1)/3", "(5^3+7)^2-2",
        "(9^100+2147483647)^2-2", "2^10-2^10+1", "2^10-2^11+1", "(2^0+1)^2-2",
    };
    for (const std::string &e : bad) {
        SCOPED_TRACE(e);
        CommandLine cl;
        std::string out;
        EXPECT_EQ(parseArgs({"-q" + e}, &cl, &out), 2);
        // The same short message for each of them. Numbers that are well formed but too large get
        // their own texts, tested below.
        EXPECT_EQ(out, "Invalid expression in command line.\n");
    }
}

TEST_F(Startup, ExpressionLimitsAreNamed)
{
    // k, b and the divisors are as long as the fields of an input line;
    // the exponents fit 64 bits and c 32 bits.
    std::string d19999(19999, '9'), d20000(20000, '9'), d452(452, '7');
    const char *toolong = "Invalid expression in command line: k, b and the divisor list hold at most 19999 "
                          "digits each, and all of them together at most 20248 characters.\n";
    const char *range = "Invalid expression in command line: the exponents must be below 2^64 and c "
                        "between -2147483648 and 2147483647.\n";
    struct Case {
        std::string expr;
        int rc;
        const char *out;
    } cases[] = {
        {d452 + "*2^20+1", -1, ""},
        {"3*" + d19999 + "^5+1", -1, ""},
        {"(3*2^5+1)/" + d19999, -1, ""},
        {d20000 + "*2^20+1", 2, toolong},
        {"(3*2^5+1)/" + d20000, 2, toolong},
        {"(" + d19999 + "*2^5+1)/" + d19999, 2, toolong},
        {"3*2^18446744073709551616+1", 2, range},
        {"3*2^" + d452 + "+1", 2, range},
        {"3*2^5+2147483648", 2, range},
        {"3*2^5-2147483649", 2, range},
        {"2^10-2^18446744073709551616+1", 2, range},
        {"2^10-2^5+" + d452, 2, range},
    };
    for (const Case &c : cases) {
        // Cut to 40 characters, because some of the expressions have tens of thousands.
        SCOPED_TRACE(c.expr.substr(0, 40));
        CommandLine cl;
        std::string out;
        EXPECT_EQ(parseArgs({"-q" + c.expr}, &cl, &out), c.rc);
        EXPECT_EQ(out, c.out);
    }
    CommandLine cl;
    std::string out;
    ASSERT_EQ(parseArgs({"-q" + d452 + "*2^20+1"}, &cl, &out), -1);
    // A long k must arrive whole in the parsed expression and also in the input file.
    EXPECT_EQ(std::string(cl.q.k), d452);
    ASSERT_EQ(writeQInputFile(&cl.q, "q.npg"), 1);
    EXPECT_EQ(slurp("q.npg"), "ABC $a*$b^$c$d\n" + d452 + " 2 20 +1\n");
}

TEST_F(Startup, ExpressionMayBeTheNextArgument)
{
    CommandLine cl;
    std::string out;
    ASSERT_EQ(parseArgs({"-q", "2^127-1", "-d"}, &cl, &out), -1) << out;
    EXPECT_TRUE(cl.singletest);
    EXPECT_TRUE(cl.verbose) << "the argument after the expression is read as usual";
    ASSERT_EQ(writeQInputFile(&cl.q, "q.npg"), 1);
    EXPECT_EQ(slurp("q.npg"), "ABC $a*$b^$c$d\n1 2 127 -1\n");
    // With nothing behind it, -q is treated like an empty expression. The parser must not step
    // past the end of the arguments.
    EXPECT_EQ(parseArgs({"-q"}, &cl, &out), 2);
    EXPECT_EQ(out, "Invalid expression in command line.\n");
    EXPECT_EQ(parseArgs({"-q", "x"}, &cl, &out), 2);
    EXPECT_EQ(out, "Invalid expression in command line.\n");
}

TEST_F(Startup, TempInputThatCannotBeWrittenIsReported)
{
    QExpr q;
    ASSERT_EQ(parseQExpression("5", &q), 1);
    // A directory has the name of the file, so opening it for writing fails. The second case fails
    // because its folder is missing.
    ASSERT_EQ(mkdir("dir.npg", 0700), 0);
    EXPECT_EQ(writeQInputFile(&q, "dir.npg"), 0);
    EXPECT_EQ(writeQInputFile(&q, "no/such/folder/$temp.npg"), 0);
}

TEST_F(Startup, TempInputIsNeverWrittenThroughALink)
{
    QExpr q;
    ASSERT_EQ(parseQExpression("3*2^5+1", &q), 1);
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    FILE *f = fopen("elsewhere/victim", "w");
    ASSERT_NE(f, nullptr);
    fputs("precious", f);
    fclose(f);
    // Two kinds of link are tried. One leads to an existing file, which must keep its contents;
    // the other leads to a name that does not exist, which must not be created through the link.
    for (const char *target : {"elsewhere/victim", "elsewhere/new"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target, "$temp.npg"), 0);
        EXPECT_EQ(writeQInputFile(&q, "$temp.npg"), 0);
        EXPECT_EQ(slurp("elsewhere/victim"), "precious");
        EXPECT_NE(access("elsewhere/new", F_OK), 0);
        // The unlink has to succeed, which also shows that the refused write left the link in
        // place. Removing it frees the name for the next round.
        ASSERT_EQ(unlink("$temp.npg"), 0);
    }
    // A leftover of an earlier run is ours and is replaced.
    ASSERT_EQ(writeQInputFile(&q, "$temp.npg"), 1);
    // The second write meets the regular file of the first. It must replace the contents and not
    // add to them.
    ASSERT_EQ(writeQInputFile(&q, "$temp.npg"), 1);
    EXPECT_EQ(slurp("$temp.npg"), "ABC $a*$b^$c$d\n3 2 5 +1\n");
}

// ---------------------------------------------------------------- options

TEST_F(Startup, ArgumentVectorsGiveTheirSettings)
{
    // In rc, -1 means go on and other values are exit codes; set -1 means that no set was chosen.
    // A bare -a means set 0 and a bare -b means 1. Of the three -o options in one row only two
    // count, because -oB has no equals sign.
    struct Case {
        std::vector<std::string> args;
        int rc, set, background, nopts;
        const char *input, *results;
        int verbose, menus;
    } cases[] = {
        {{}, -1, -1, 0, 0, "", "", 0, 0},
        {{"-a"}, -1, 0, 0, 0, "", "", 0, 0},
        {{"-a3"}, -1, 3, 0, 0, "", "", 0, 0},
        {{"-A 12"}, -1, 12, 0, 0, "", "", 0, 0},
        {{"-b"}, -1, -1, 1, 0, "", "", 0, 0},
        {{"-b1", "-a4"}, -1, 4, 1, 0, "", "", 0, 0},
        {{"-B3"}, -1, -1, 3, 0, "", "", 0, 0},
        {{"-b0"}, -1, -1, 0, 0, "", "", 0, 0},
        {{"-d"}, -1, -1, 0, 0, "", "", 1, 0},
        {{"-M"}, -1, -1, 0, 0, "", "", 0, 1},
        {{"input.txt"}, -1, -1, 0, 0, "input.txt", "input.res", 0, 0},
        {{"input"}, -1, -1, 0, 0, "input", "input.res", 0, 0},
        {{"../data/run"}, -1, -1, 0, 0, "../data/run", "..res", 0, 0},
        {{"a.b.c"}, -1, -1, 0, 0, "a.b.c", "a.b.res", 0, 0},
        // a second name ends the parsing: the bad switch behind it is not seen
        {{"in.txt", "other.txt", "-z", "-a5"}, -1, -1, 0, 0, "in.txt", "in.res", 0, 0},
        // -q sets the input, so the file name behind it ends the parsing
        {{"-q7", "in.txt", "-a5"}, -1, -1, 0, 0, "$temp.npg", "$temp.res", 0, 0},
        {{"-oA=1", "-oB", "-oC=x=y"}, -1, -1, 0, 2, "", "", 0, 0},
        // what would split a configuration line is refused
        {{"-o=v"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-oA=1\nPid=0"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-oA\rB=1"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"in.txt\nWorkDone=1"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-h"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-H"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-?"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-v", "-z"}, 0, -1, 0, 0, "", "", 0, 0},
        {{"-z"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-a99999999999"}, 1, -1, 0, 0, "", "", 0, 0},
        {{"-b99999999999"}, 1, -1, 0, 0, "", "", 0, 0},
    };
    for (const Case &c : cases) {
        std::string trace;
        for (auto &a : c.args) trace += a + " ";
        SCOPED_TRACE(trace);
        // The switches set these globals but nothing sets them back, so each row starts from the
        // values of a run without switches.
        VERBOSE = 0;
        MENUING = 0;
        NO_GUI = 1;
        CommandLine cl;
        std::string out;
        int rc = parseArgs(c.args, &cl, &out);
        EXPECT_EQ(rc, c.rc) << out;
        // When the program is to end, the contents of cl no longer matter and are not compared.
        if (rc != -1) continue;
        EXPECT_EQ(out, "");
        EXPECT_EQ(cl.set, c.set);
        EXPECT_EQ(cl.background, c.background);
        EXPECT_EQ(cl.nopts, c.nopts);
        EXPECT_STREQ(cl.input, c.input);
        EXPECT_STREQ(cl.results, c.results);
        EXPECT_EQ(cl.processfile, c.input[0] != 0);
        EXPECT_EQ(VERBOSE, c.verbose);
        EXPECT_EQ(MENUING, c.menus);
        // Asking for details or for the menus turns the screen on, so NO_GUI falls to 0 with
        // either of them.
        EXPECT_EQ(NO_GUI, (c.verbose || c.menus) ? 0 : 1);
    }
}

TEST_F(Startup, HelpVersionAndBadSwitchPrintTheirTexts)
{
    CommandLine cl;
    std::string out;
    EXPECT_EQ(parseArgs({"-h"}, &cl, &out), 1);
    EXPECT_EQ(out, USAGE);
    // An unknown switch prints the help too and shares the exit code 1 with -h. Only the version
    // text ends with 0.
    EXPECT_EQ(parseArgs({"-y"}, &cl, &out), 1);
    EXPECT_EQ(out, std::string("Invalid switch\n") + USAGE);
    EXPECT_EQ(parseArgs({"-v"}, &cl, &out), 0);
    EXPECT_EQ(out,
              "Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0 ; linked with CUDA Version 12.0.0\n");
}

TEST_F(Startup, OptionPairsKeepTheFirstTenAndSplitAtTheFirstEquals)
{
    std::vector<std::string> args;
    // Twelve options for ten places: the last two are dropped and the parsing still succeeds. Each
    // value has an equals sign of its own, so "Key9=v=9" must split into "Key9" and "v=9".
    for (int i = 0; i < 12; i++) args.push_back("-oKey" + std::to_string(i) + "=v=" + std::to_string(i));
    CommandLine cl;
    std::string out;
    ASSERT_EQ(parseArgs(args, &cl, &out), -1);
    ASSERT_EQ(cl.nopts, 10);
    EXPECT_STREQ(cl.optkey[9], "Key9");
    EXPECT_STREQ(cl.optval[9], "v=9");
    EXPECT_STREQ(cl.optkey[0], "Key0");
}

TEST_F(Startup, OverlongFieldsAreRefusedNotCut)
{
    // Keys, values and file names hold up to 79 characters. Longer ones end the program with a
    // message, since a cut key or name could mean something else.
    std::string k79(79, 'k'), k80(80, 'k');
    CommandLine cl;
    std::string out;
    EXPECT_EQ(parseArgs({"-o" + k79 + "=" + k79}, &cl, &out), -1);
    EXPECT_EQ(std::string(cl.optkey[0]), k79);
    EXPECT_EQ(std::string(cl.optval[0]), k79);
    EXPECT_EQ(parseArgs({"-o" + k80 + "=1"}, &cl, &out), 1);
    EXPECT_NE(out.find("too long"), std::string::npos);
    EXPECT_EQ(parseArgs({"-oK=" + k80}, &cl, &out), 1);
    EXPECT_NE(out.find("too long"), std::string::npos);
    // The results name must fit too: 75 characters without a dot gain four.
    std::string n75(75, 'n'), n76(76, 'n');
    // 75 + 4 is 79, which just fits. The name with 76 characters would fit as input, but its
    // results name would have 80, so it is refused.
    EXPECT_EQ(parseArgs({n75}, &cl, &out), -1);
    EXPECT_EQ(std::string(cl.results), n75 + ".res");
    EXPECT_EQ(parseArgs({n76}, &cl, &out), 1);
    EXPECT_NE(out.find("too long"), std::string::npos);
    EXPECT_EQ(parseArgs({k80 + ".txt"}, &cl, &out), 1);
}

TEST_F(Startup, WorkingDirectoryChangesDuringParsing)
{
    ASSERT_EQ(mkdir("sub", 0700), 0);
    CommandLine cl;
    std::string out;
    // The change takes effect while the arguments are read, so later relative names count from the
    // new directory.
    EXPECT_EQ(parseArgs({"-wsub"}, &cl, &out), -1);
    EXPECT_EQ(out, "");
    char buf[4096];
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), dir + "/sub");
    // A directory that cannot be entered gives a message but not an exit code. The parsing goes on
    // and the process stays where it was.
    EXPECT_EQ(parseArgs({"-wnot-there"}, &cl, &out), -1);
    EXPECT_EQ(out, "Could not change the working directory...\n");
    ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
    EXPECT_EQ(std::string(buf), dir + "/sub");
}

// ---------------------------------------------------------------- signals

TEST_F(Startup, StopSignalsSetTheStopFlags)
{
    struct Case {
        // Both signals ask for a stop, and only SIGTERM sets THREAD_KILL as well. Each signal
        // comes twice, in alternation, and both flags are cleared before each round.
        int sig, kill;
    } cases[] = {{SIGINT, 0}, {SIGTERM, 1}, {SIGINT, 0}, {SIGTERM, 1}};
    signal(SIGINT, sigterm_handler);
    signal(SIGTERM, sigterm_handler);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sig);
        THREAD_STOP = 0;
        THREAD_KILL = 0;
        testing::internal::CaptureStdout();
        // raise returns only after the handler has run, so the flags and the text can be checked
        // right away.
        raise(c.sig);  // the second round shows the handler stayed installed
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(THREAD_STOP, 1);
        EXPECT_EQ(THREAD_KILL, c.kill);
        EXPECT_EQ(out, "\n Caught signal.  Terminating.\n");
    }
    // The default actions come back, so that an interrupt after this test ends the test program
    // again.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    THREAD_STOP = 0;
    THREAD_KILL = 0;
}

// ---------------------------------------------------------------- load check

TEST_F(Startup, LoadHandlerFollowsTheThresholds)
{
    // Between the two thresholds the state stays as it is: 2.5 stops the work, 1.5 changes nothing
    // and 0.8 lets it go on. That keeps a load near one limit from switching back and forth.
    HI_LOAD = 2;
    LO_LOAD = 1;
    snprintf(LOADAVG_FILE, sizeof LOADAVG_FILE, "%s/loadavg", dir.c_str());
    // The rows build on one another, since each starts with the state that the one before left.
    // The limits themselves do not switch: 2.0 is not above 2, and 1.0 is not below 1. A missing
    // file, an empty one, text, nan or a negative number keeps the state, so these are tried with
    // both values of the flag.
    struct Step {
        const char *content;  // nullptr: no file
        int after;
    } steps[] = {
        {"2.5 1.0 0.5 1/100 1234\n", 1}, {"1.5 1.0 0.5 1/100 1234\n", 1}, {"0.8 1.0 0.5 1/100 1234\n", 0},
        {"1.5 0 0\n", 0},  {"2.0 0 0\n", 0},     {"2.01 0 0\n", 1},  {"1.0 0 0\n", 1},
        {"abc 0 0\n", 1},  {"-3 0 0\n", 1},      {"", 1},            {nullptr, 1},
        {"0.99 0 0\n", 0}, {"abc 0 0\n", 0},     {"nan 0 0\n", 0},   {nullptr, 0},
        {"1e9 0 0\n", 1},
    };
    for (const Step &s : steps) {
        SCOPED_TRACE(s.content ? s.content : "(no file)");
        if (s.content)
            spit(LOADAVG_FILE, s.content);
        else
            remove(LOADAVG_FILE);
        // An arbitrary number that must survive the call. The handler can interrupt code that is
        // about to look at errno, so it has to put the old value back even when opening the file
        // fails.
        errno = 1234;
        load_handler(SIGALRM);
        EXPECT_EQ(errno, 1234);
        EXPECT_EQ(SLEEP_STOP, s.after);
    }
    // The path is a global, so the real file must be named again. Otherwise later load checks
    // would read from the directory of this test.
    snprintf(LOADAVG_FILE, sizeof LOADAVG_FILE, "/proc/loadavg");
    SLEEP_STOP = 0;
    HI_LOAD = LO_LOAD = 0;
}

TEST_F(Startup, LoadCheckArmsItsTimerAndHandler)
{
    // An hour is long enough that the alarm does not go off during the test. Only the settings of
    // the timer and the handler are looked at.
    LOAD_CHECK_TIME = 3600;
    init_load_check();
    struct itimerval tv;
    ASSERT_EQ(getitimer(ITIMER_REAL, &tv), 0);
    EXPECT_EQ(tv.it_interval.tv_sec, 3600);
    EXPECT_GT(tv.it_value.tv_sec + tv.it_value.tv_usec, 0);
    struct sigaction sa;
    ASSERT_EQ(sigaction(SIGALRM, nullptr, &sa), 0);
    EXPECT_EQ(sa.sa_handler, load_handler);
    // Without this flag, system calls such as read could fail with EINTR each time the load is
    // checked.
    EXPECT_TRUE(sa.sa_flags & SA_RESTART);
    struct itimerval off;
    memset(&off, 0, sizeof off);
    // The timer is stopped before the handler is removed. The other way round, an alarm in between
    // would end the process, which is the default action of SIGALRM.
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(SIGALRM, SIG_DFL);
    LOAD_CHECK_TIME = 0;
}

// ---------------------------------------------------------------- single instance

namespace {

// A child of this process (same program file) that lives until the pipe closes.
pid_t startTwin(int *wfd)
{
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) return -1;  // the sleep child must not hold it
    pid_t pid = fork();
    if (pid == 0) {
        // The child must give up its own copy of the writing end. While it held one, the read
        // below would not see the end of the pipe and the child would not stop.
        close(p[1]);
        char c;
        while (read(p[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    close(p[0]);
    *wfd = p[1];
    return pid;
}

// Gives a live process id that belongs to another program file. The caller ends it with a signal
// and waits for it; the 600 seconds limit its life if the test breaks off earlier.
pid_t startOtherProgram(void)
{
    pid_t pid = fork();
    if (pid == 0) {
        execlp("sleep", "sleep", "600", (char *)nullptr);
        // Reached only if the exec fails. It keeps the child from going on as a second copy of the
        // test program.
        _exit(127);
    }
    return pid;
}

}  // namespace

TEST_F(Startup, SingleInstanceCheckTellsALiveTwinFromStaleRecords)
{
    int wfd = -1;
    pid_t twin = startTwin(&wfd);
    ASSERT_GT(twin, 0);
    pid_t other = startOtherProgram();
    ASSERT_GT(other, 0);
    // Let the exec happen before /proc/<pid>/exe is looked at.
    for (int i = 0; i < 500; i++) {
        char link[256] = "";
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/exe", (int)other);
        // readlink does not add a final null character. The buffer starts out zeroed and its last
        // byte is left out, so the text is terminated.
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n > 0 && strstr(link, "sleep")) break;
        usleep(10000);
    }
    pid_t gone = fork();
    if (gone == 0) _exit(0);
    // Waiting removes the ended child from the process table. Before that its id would still
    // exist.
    waitpid(gone, nullptr, 0);

    // The recorded number counts only if a live process has that id, runs the same program file
    // and is not the caller itself. Zero, negative, unreadable and too large values count as no
    // record.
    struct Case {
        std::string pid;
        int running;
    } cases[] = {
        {std::to_string(twin), 1},
        {std::to_string(other), 0},          // another program with that id
        {std::to_string(getpid()), 0},       // our own id
        {std::to_string(gone), 0},           // a process that has ended
        {"0", 0}, {"-1", 0}, {"abc", 0}, {"99999999999", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        spit("kbn.ini", "Pid=" + c.pid + "\n");
        EXPECT_EQ(anotherInstanceRunning(), c.running);
    }
    spit("kbn.ini", "");
    EXPECT_EQ(anotherInstanceRunning(), 0);

    // A live twin: the message, and the configuration is left byte for byte.
    std::string ini = "PgenInputFile=x.txt\nPgenLine=7\nWorkDone=1\nPid=" + std::to_string(twin) + "\nTime=1\n";
    spit("kbn.ini", ini);
    PROCESSFILE = 1;
    testing::internal::CaptureStdout();
    linuxContinue("Another kbnCUDA is already running!\n");
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Another kbnCUDA is already running!\n");
    EXPECT_EQ(slurp("kbn.ini"), ini);

    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
    // Closing the pipe is what ends the twin, so it must come before the wait, which would
    // otherwise not return.
    close(wfd);
    waitpid(twin, nullptr, 0);
}

TEST_F(Startup, RunWrapperGoesAheadOverAStaleRecordAndTidiesUp)
{
    pid_t other = startOtherProgram();
    ASSERT_GT(other, 0);
    for (int i = 0; i < 500; i++) {
        char link[256] = "";
        char path[64];
        snprintf(path, sizeof path, "/proc/%d/exe", (int)other);
        ssize_t n = readlink(path, link, sizeof link - 1);
        if (n > 0 && strstr(link, "sleep")) break;
        usleep(10000);
    }
    // Three records that must not stop a run: the id of another program, the test's own id, and 0.
    struct Case {
        std::string pid;
    } cases[] = {{std::to_string(other)}, {std::to_string(getpid())}, {"0"}};
    work_unit *kept = w;  // another fixture's unit, put back afterwards
    w = nullptr;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.pid);
        // The verdicts looked for below must come from this round, not from the one before.
        remove("kbnresults.txt");
        spit("in.txt", "ABC $a*$b^$c$d\n3 2 5 +1\n5 2 5 +1\n");
        spit("$temp.npg", "left over\n");
        spit("$temp.res", "left over\n");
        // With PgenLine=1 and WorkDone=0 both number lines are still to be tested. The temporary
        // files written above stand for those of an interrupted run, which the wrapper has to
        // remove.
        spit("kbn.ini", "PgenInputFile=in.txt\nPgenOutputFile=in.res\nPgenLine=1\nWorkDone=0\nPid=" + c.pid +
                            "\nTime=1\n");
        PROCESSFILE = 1;
        SINGLETEST = 0;
        testing::internal::CaptureStdout();
        linuxContinue("Another kbnCUDA is already running!\n");
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("already running"), std::string::npos) << out;
        // After the run the record is cleared to 0, so that the next start does not find an old
        // id. The default of -1 would show a missing key.
        EXPECT_EQ(IniGetInt("kbn.ini", "Pid", -1), 0);
        EXPECT_EQ(IniGetInt("kbn.ini", "WorkDone", 0), 1);
        EXPECT_EQ(IniGetInt("kbn.ini", "PgenLine", -1), -1);  // deleted: the file is done
        EXPECT_NE(access("$temp.npg", F_OK), 0);
        EXPECT_NE(access("$temp.res", F_OK), 0);
        // The run must leave no work unit behind, or the next round would not start from a null
        // pointer.
        EXPECT_EQ(w, nullptr);
        // Both lines were tested: 3*2^5+1 = 97 is prime, 5*2^5+1 = 161 = 7*23 is not.
        std::string res = slurp("kbnresults.txt");
        EXPECT_NE(res.find("3*2^5+1 is prime!"), std::string::npos) << res;
        EXPECT_NE(res.find("5*2^5+1 is not prime"), std::string::npos) << res;
    }
    w = kept;
    kill(other, SIGKILL);
    waitpid(other, nullptr, 0);
}

// The instance lock: held by one process at a time, released when its holder
// ends, and never taken through a symbolic link.
TEST_F(Startup, InstanceLockIsHeldByOneProcessAtATime)
{
    // A lock still held by this process from an earlier test would spoil the first step, in which
    // the child has to get it.
    unlockInstance();
    // Two pipes keep the processes in step without sleeping: on go the child reports whether it
    // has the lock, and done keeps it alive until the parent closes its end.
    int go[2], done[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(done), 0);
    pid_t holder = fork();
    if (holder == 0) {
        close(go[0]);
        // The child's copy of the writing end has to go, or its read on done would not end when
        // the parent closes its own.
        close(done[1]);
        char c = lockInstance() == 1 ? 'y' : 'n';
        if (write(go[1], &c, 1) != 1) _exit(2);
        while (read(done[0], &c, 1) > 0) {
        }
        _exit(0);
    }
    // With its own copy closed, the parent's read returns 0 if the child dies early, and the test
    // fails instead of hanging.
    close(go[1]);
    close(done[0]);
    char c = 0;
    ASSERT_EQ(read(go[0], &c, 1), 1);
    EXPECT_EQ(c, 'y');
    testing::internal::CaptureStdout();
    // A lock held by another process gives 0 and no message. It is told apart from -1, which means
    // that the lock file could not be opened.
    EXPECT_EQ(lockInstance(), 0) << "a second holder";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    close(done[1]);
    // Only when the holder has really ended is its lock free, so the wait comes before the next
    // attempt.
    waitpid(holder, nullptr, 0);
    close(go[0]);
    EXPECT_EQ(lockInstance(), 1) << "the holder has ended";
    EXPECT_EQ(lockInstance(), 1) << "taken again by its holder";
    struct stat st;
    ASSERT_EQ(stat("kbn.ini.lock", &st), 0);
    // The mask can only be read by setting a new one, so it is put back at once. With a mask of
    // 022 the file has mode 0644, with 077 it has 0600.
    mode_t mask = umask(0);
    umask(mask);
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask);
    unlockInstance();

    // A link in the lock file's place is not followed.
    unlink("kbn.ini.lock");
    ASSERT_EQ(symlink("elsewhere.txt", "kbn.ini.lock"), 0);
    testing::internal::CaptureStdout();
    EXPECT_EQ(lockInstance(), -1);
    std::string out = testing::internal::GetCapturedStdout();
    // Searching backwards from position 0 tests whether the text starts with this message. The
    // rest is the system's own reason and is not compared.
    EXPECT_EQ(out.rfind("Could not open the lock file kbn.ini.lock: ", 0), 0u) << out;
    // The target of the link must not have been created, which would show that the link was
    // followed.
    EXPECT_NE(access("elsewhere.txt", F_OK), 0);
    unlink("kbn.ini.lock");
}
