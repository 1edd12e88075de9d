// Screen, results-file and log-file output: routing, stamps, the size rules
// of the log and the small text helpers.
#include <csignal>
#include <cmath>
#include <pthread.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

#include "tests/frame/frameio_fixture.h"
#include "frameio/inifile.h"

namespace {

// The tests steer the output code through its globals: VERBOSE, MENUING and NO_GUI choose where a
// text goes, the lower-case verbose switches the stamps of the results file, and RESFILE and
// LOGFILE name the files. Time is simulated by moving results_stamp_time and log_stamp_time back
// instead of waiting.
class Output : public FrameIoDir {};

// Takes a plain function pointer, so the lambdas passed in cannot capture. Results that a test
// needs afterwards therefore go into static locals, which a lambda may use without capturing them.
std::string screen(void (*f)())
{
    testing::internal::CaptureStdout();
    f();
    return testing::internal::GetCapturedStdout();
}

// The 24 characters of a calendar time text: "Www Mmm dd hh:mm:ss yyyy".
bool isTimeText(const std::string &t)
{
    if (t.size() != 24) return false;
    // The position must be a multiple of three, or a match across two names would pass: "onT" is
    // found at 1 and is refused, "Tue" is found at 3 and is taken.
    size_t day = std::string("MonTueWedThuFriSatSun").find(t.substr(0, 3));
    if (day == std::string::npos || day % 3 != 0) return false;
    // In the shape, 'a' stands for a letter, 'd' for a digit and '#' for a digit or a blank,
    // because a day below ten is padded with a blank, as in "Jan  5". Other characters must match
    // themselves.
    const char *shape = "aaa aaa #d dd:dd:dd dddd";
    for (int i = 0; i < 24; i++) {
        char c = t[i];
        switch (shape[i]) {
        case 'a': if (!isalpha((unsigned char)c)) return false; break;
        case 'd': if (!isdigit((unsigned char)c)) return false; break;
        case '#': if (c != ' ' && !isdigit((unsigned char)c)) return false; break;
        default: if (c != shape[i]) return false;
        }
    }
    return true;
}

bool isResultsStamp(const std::string &s)
{
    // One bracket, 24 characters of time, a closing bracket and the newline make 27. The size is
    // tested first, so the substr calls stay within the string.
    return s.size() == 27 && s[0] == '[' && isTimeText(s.substr(1, 24)) && s.substr(25) == "]\n";
}

bool isLogStamp(const std::string &s)
{
    // The tail " - ver 3.8.9]\n" has 14 characters, so a log stamp is 1 + 24 + 14 = 39 long. A
    // change of the version text in the log changes this length too.
    return s.size() == 39 && s[0] == '[' && isTimeText(s.substr(1, 24)) && s.substr(25) == " - ver 3.8.9]\n";
}

TEST_F(Output, ScreenOnlyWithVerboseOrMenus)
{
    static int r;
    EXPECT_EQ(screen([] { r = OutputStr("abc\n"); }), "");
    EXPECT_EQ(r, 0);
    VERBOSE = 1;
    // The text is printed as it stands and not used as a format, so "%s" comes out unchanged. The
    // result is the number of characters shown, here 7, and 0 when nothing is shown.
    EXPECT_EQ(screen([] { r = OutputStr("abc %s\n"); }), "abc %s\n");
    EXPECT_EQ(r, 7);
    VERBOSE = 0;
    MENUING = 1;
    EXPECT_EQ(screen([] { r = OutputStr("x"); }), "x");
    EXPECT_EQ(r, 1);
}

TEST_F(Output, OutputBothAndNoKbnresultFile)
{
    static int r;
    VERBOSE = 1;
    EXPECT_EQ(screen([] { r = OutputBoth("one\n"); }), "one\n");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(writeResults("two\n"), 1);
    EXPECT_EQ(get("kbnresults.txt"), "one\ntwo\n");

    // With the key set, the two calls report differently: OutputBoth still shows its text but
    // returns 0, while writeResults returns 1 although nothing reaches the file.
    put("kbn.ini", "NoKbnresultFile=1\n");
    EXPECT_EQ(screen([] { r = OutputBoth("three\n"); }), "three\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(screen([] { r = writeResults("four\n"); }), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(get("kbnresults.txt"), "one\ntwo\n");

    put("kbn.ini", "NoKbnresultFile=0\n");  // read at every call
    EXPECT_EQ(writeResults("five\n"), 1);
    EXPECT_EQ(get("kbnresults.txt"), "one\ntwo\nfive\n");
}

TEST_F(Output, ResultsFileIsCreatedWithMode0666LessUmask)
{
    // 0666 less 027 gives 0640. The old mask is put back right after the write, so that files made
    // by later tests are not affected.
    mode_t old = umask(027);
    writeResults("x");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat("kbnresults.txt", &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(Output, ResultsStamps)
{
    verbose = 1;
    results_stamp_time = 0;  // start of a run: the first write decides
    // A stamp time of 0 lies far more than five minutes back, so this write gets a stamp: 27
    // characters, followed by the 2 of "a\n".
    ASSERT_EQ(writeResults("a\n"), 1);
    std::string s = get("kbnresults.txt");
    ASSERT_EQ(s.size(), 27u + 2);
    EXPECT_TRUE(isResultsStamp(s.substr(0, 27))) << s;
    EXPECT_EQ(s.substr(27), "a\n");
    time_t first = results_stamp_time;
    EXPECT_GT(first, 0);

    results_stamp_time = time(nullptr) - 10;  // ten seconds later
    writeResults("b\n");
    // Ten seconds are less than the interval, so the text follows without a stamp.
    EXPECT_EQ(get("kbnresults.txt"), s + "b\n");

    results_stamp_time = time(nullptr) - 301;  // 301 seconds later
    writeResults("c\n");
    // Skips the earlier contents and the two characters of "b\n". What is left must be a new stamp
    // and "c\n", 27 + 2 = 29.
    std::string t = get("kbnresults.txt").substr(s.size() + 2);
    ASSERT_EQ(t.size(), 29u);
    EXPECT_TRUE(isResultsStamp(t.substr(0, 27))) << t;

    // Without Verbose no stamp, but the clock still advances.
    verbose = 0;
    unlink("kbnresults.txt");
    results_stamp_time = time(nullptr) - 301;
    writeResults("d\n");
    EXPECT_EQ(get("kbnresults.txt"), "d\n");
    // The time was set 301 seconds back, so a value within the last five seconds shows that the
    // write moved it on. The margin allows for a slow run.
    EXPECT_GE(results_stamp_time, time(nullptr) - 5);
}

TEST_F(Output, UnopenableResultsFileGoesToTheLog)
{
    // The folder nodir does not exist, so opening the file fails whatever rights the test runs
    // with.
    snprintf(RESFILE, sizeof RESFILE, "nodir/results.txt");
    log_stamp_time = 0;
    VERBOSE = 1;
    static int r;
    std::string out = screen([] { r = OutputBoth("verdict\n"); });
    EXPECT_EQ(r, 0);
    // The verdict appears twice: once from OutputBoth itself, and once because with VERBOSE on the
    // log text is shown too. The stamp goes to the log file but not to the screen.
    EXPECT_EQ(out, "verdict\nError opening the results file ; see result below :\nverdict\n");
    std::string log = get("kbnprime.log");
    ASSERT_GT(log.size(), 37u);
    size_t nl = log.find('\n');
    EXPECT_TRUE(isLogStamp(log.substr(0, nl + 1))) << log;
    EXPECT_EQ(log.substr(nl + 1), "Error opening the results file ; see result below :\nverdict\n");
}

TEST_F(Output, FailedResultsWriteCountsAsNotDone)
{
    put("kbnresults.txt", std::string(100, 'r'));
    // The size limit is set in a child process, because it holds for the whole process and would
    // hit the files of later tests.
    pid_t pid = fork();
    if (pid == 0) {
        // By default SIGXFSZ ends the process. Ignored, it lets the write fail with an error that
        // writeResults can report.
        signal(SIGXFSZ, SIG_IGN);
        // The file holds 100 bytes, so only 10 of the 23 bytes of the text fit below the limit of
        // 110.
        struct rlimit rl = {110, 110};
        setrlimit(RLIMIT_FSIZE, &rl);
        // _exit leaves without running the rest of the test program in the child. The verdict
        // travels in the exit status: 0 means that writeResults returned 0.
        _exit(writeResults("this text does not fit\n") == 0 ? 0 : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

// A verdict written in pieces while the results file cannot be opened: the
// log has the error line once, then the pieces as one line; the screen,
// without -d, says so once. A later failure after a good write says so again.
TEST_F(Output, FailingResultsFileGivesOneErrorLinePerRunOfFailures)
{
    snprintf(RESFILE, sizeof RESFILE, "nodir/results.txt");
    log_stamp_time = time(nullptr);  // no stamp
    static int r1, r2, r3;
    std::string out = screen([] {
        r1 = OutputBoth("3*2^5+1 is prime!");
        r2 = OutputBoth("  Time: 0.000 ms.\n");
        r3 = writeResults("5*2^5+1 is not prime.\n");
    });
    EXPECT_EQ(r1 + r2 + r3, 0);
    EXPECT_EQ(out, "Could not write the results file nodir/results.txt: No such file or directory\n");
    const std::string err = "Error opening the results file ; see result below :\n";
    EXPECT_EQ(get("kbnprime.log"), err + "3*2^5+1 is prime!  Time: 0.000 ms.\n5*2^5+1 is not prime.\n");

    snprintf(RESFILE, sizeof RESFILE, "kbnresults.txt");
    // A successful write ends the run of failures. Without it the next failure would add its text
    // to the log without a new error line.
    EXPECT_EQ(writeResults("good\n"), 1);
    snprintf(RESFILE, sizeof RESFILE, "nodir/results.txt");
    out = screen([] { r1 = writeResults("again\n"); });
    EXPECT_EQ(r1, 0);
    EXPECT_EQ(out, "Could not write the results file nodir/results.txt: No such file or directory\n");
    EXPECT_EQ(get("kbnprime.log"),
              err + "3*2^5+1 is prime!  Time: 0.000 ms.\n5*2^5+1 is not prime.\n" + err + "again\n");
    EXPECT_EQ(get("kbnresults.txt"), "good\n");
}

// A write that fails part way (a file-size limit) leaves the results file as
// it was and sends the text to the log.
TEST_F(Output, PartialResultsWriteIsTakenBack)
{
    put("kbnresults.txt", std::string(100, 'r'));
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {110, 110};
        setrlimit(RLIMIT_FSIZE, &rl);
        // Keeps a stamp out of the log, which falls under the same limit of 110 bytes: the error
        // line and the text take 52 + 23 = 75, but with a stamp of 39 they would need 114.
        log_stamp_time = time(nullptr);
        int r = writeResults("this text does not fit\n");
        // Both files are read inside the child, where the results of the failed write are at hand.
        // The old 100 bytes must be there without the 10 that could have been written.
        _exit(r == 0 && get("kbnresults.txt") == std::string(100, 'r') &&
                      get("kbnprime.log") == "Error opening the results file ; see result below :\n"
                                             "this text does not fit\n"
                  ? 0
                  : 1);
    }
    int st;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

TEST_F(Output, LogSizeRules)
{
    // The notice is 40 bytes long, so a log of exactly 250000 bytes takes 25 of them before it
    // reaches 251000 and grows no more.
    const std::string full = "Prime.log file full.  Please delete it.\n";
    ASSERT_EQ(full.size(), 40u);
    struct {
        off_t size;
        std::string added;
    } cases[] = {
        {0, "text\n"},
        {249999, "text\n"},
        {250000, full},
        {250999, full},
        {251000, ""},
        {260000, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.size);
        unlink("kbnprime.log");
        put("kbnprime.log", std::string((size_t)c.size, 'L'));
        LogMsg("text\n");
        std::string s = get("kbnprime.log");
        ASSERT_EQ(s.size(), (size_t)c.size + c.added.size());
        EXPECT_EQ(s.substr((size_t)c.size), c.added);
    }
    VERBOSE = 1;
    // The log still has the 260000 bytes of the last case. Nothing more goes into the file, but
    // the screen gets the text and the notice, here without its newline.
    EXPECT_EQ(screen([] { LogMsg("more\n"); }), "more\nPrime.log file full.  Please delete it.");
}

TEST_F(Output, LogStampsEveryFiveMinutes)
{
    log_stamp_time = 0;
    verbose = 0;  // the log stamp does not depend on Verbose
    // With a stamp time of 0 the first message is stamped. That stamp starts a new interval, so
    // "b\n" follows directly.
    LogMsg("a\n");
    LogMsg("b\n");
    std::string s = get("kbnprime.log");
    size_t nl = s.find('\n');
    EXPECT_TRUE(isLogStamp(s.substr(0, nl + 1))) << s;
    EXPECT_EQ(s.substr(nl + 1), "a\nb\n");
    log_stamp_time = time(nullptr) - 301;
    LogMsg("c\n");
    // Looks only at what the third message added, since the first part of the log has a stamp of
    // its own.
    std::string t = get("kbnprime.log").substr(s.size());
    nl = t.find('\n');
    EXPECT_TRUE(isLogStamp(t.substr(0, nl + 1))) << t;
    EXPECT_EQ(t.substr(nl + 1), "c\n");
}

TEST_F(Output, UnopenableLog)
{
    snprintf(LOGFILE, sizeof LOGFILE, "nodir/prime.log");
    VERBOSE = 1;
    // The text is still shown before the error, so with VERBOSE on it is lost to the file but not
    // to the screen.
    EXPECT_EQ(screen([] { LogMsg("lost\n"); }), "lost\nUnable to open log file.");
}

TEST_F(Output, OutputSomewhere)
{
    static int r;
    // With NO_GUI set the text goes to the results file and the result tells whether it was
    // written. With NO_GUI off it goes to the screen and the result is the character count, 7 for
    // "screen\n".
    NO_GUI = 1;
    EXPECT_EQ(screen([] { r = OutputSomewhere("to file\n"); }), "");
    EXPECT_EQ(r, 1);
    EXPECT_EQ(get("kbnresults.txt"), "to file\n");
    put("kbn.ini", "NoKbnresultFile=1\n");
    EXPECT_EQ(OutputSomewhere("nowhere\n"), 0);
    EXPECT_EQ(get("kbnresults.txt"), "to file\n");
    NO_GUI = 0;
    VERBOSE = 1;
    EXPECT_EQ(screen([] { r = OutputSomewhere("screen\n"); }), "screen\n");
    EXPECT_EQ(r, 7);
    EXPECT_EQ(get("kbnresults.txt"), "to file\n");
}

TEST_F(Output, Clearline)
{
    VERBOSE = 1;
    // A width of n gives n - 1 blanks and a carriage return, so the cursor does not reach the last
    // column. The blanks stop at 255, and widths of 0 and 1 give the carriage return alone.
    EXPECT_EQ(screen([] { clearline(100); }), std::string(99, ' ') + "\r");
    EXPECT_EQ(screen([] { clearline(1); }), "\r");
    EXPECT_EQ(screen([] { clearline(256); }), std::string(255, ' ') + "\r");
    EXPECT_EQ(screen([] { clearline(0); }), "\r");
    EXPECT_EQ(screen([] { clearline(100000); }), std::string(255, ' ') + "\r");
    VERBOSE = 0;
    EXPECT_EQ(screen([] { clearline(100); }), "");
}

TEST_F(Output, TruncPercent)
{
    // The value is capped at 100 and lowered by half a unit of the last printed digit, so that
    // rounding in printf acts like cutting: 99.999 becomes 99.994 and prints as 99.99. Results
    // below zero become 0, as for 0.004. A null text skips the printed check, since 99.995 has no
    // exact binary form.
    struct {
        double x;
        int precision;
        double expect;
        const char *printed;
    } cases[] = {
        {99.999, 2, 99.994, "99.99"},
        {100.0, 2, 99.995, nullptr},
        {250.0, 2, 99.995, nullptr},
        {0.0, 2, 0.0, "0.00"},
        {0.004, 2, 0.0, "0.00"},
        {50.0, 0, 49.5, "50"},
        {12.3456789, 6, 12.3456784, "12.345678"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.x);
        // trunc_percent takes the number of digits from this global, so it must be set before the
        // call. The snprintf below uses the same value.
        PRECISION = c.precision;
        double v = trunc_percent(c.x);
        EXPECT_NEAR(v, c.expect, 1e-9);
        char buf[32];
        snprintf(buf, sizeof buf, "%.*f", PRECISION, v);
        if (c.printed) {
            EXPECT_STREQ(buf, c.printed);
        }
    }
}

TEST_F(Output, Digitstrcmp)
{
    // The order is that of the numbers and not of the characters: the longer string is greater,
    // and equal lengths are compared digit by digit. Nothing is converted, so numbers beyond 64
    // bits work, and an empty string comes before "0".
    EXPECT_LT(digitstrcmp("99", "100"), 0);
    EXPECT_GT(digitstrcmp("123", "122"), 0);
    EXPECT_EQ(digitstrcmp("123", "123"), 0);
    EXPECT_GT(digitstrcmp("1000000000000000000000", "999999999999999999999"), 0);
    EXPECT_LT(digitstrcmp("", "0"), 0);
}

// Does no more than set the flag, which is permitted in a signal handler. SleepFive has to notice
// it and clear it.
void stopHandler(int) { THREAD_STOP = 1; }

TEST_F(Output, SleepFiveEndsOnAStopRequest)
{
    VERBOSE = 1;
    // The request is already there when the wait begins, so SleepFive prints its line and returns
    // at once. It uses the request up by setting the flag back to 0.
    THREAD_STOP = 1;
    static int r;
    EXPECT_EQ(screen([] { r = SleepFive(); }), "Waiting five minutes before restarting.\n");
    EXPECT_EQ(r, 0);
    EXPECT_EQ(THREAD_STOP, 0);

    // A signal during the first ten seconds ends the wait.
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = stopHandler;
    // Must be in place before the thread starts, since the default action of SIGUSR1 ends the
    // process.
    sigaction(SIGUSR1, &sa, &old);
    static pthread_t waiter;
    waiter = pthread_self();
    pthread_t t;
    pthread_create(&t, nullptr, [](void *) -> void * {
        usleep(200000);
        // Aims the signal at the waiting thread, so that its sleep is interrupted and not that of
        // this helper. The 200 ms give SleepFive time to begin its wait.
        pthread_kill(waiter, SIGUSR1);
        return nullptr;
    }, nullptr);
    VERBOSE = 0;
    EXPECT_EQ(SleepFive(), 0);
    EXPECT_EQ(THREAD_STOP, 0);
    // The thread is joined before the old handler returns, so the signal cannot be sent after the
    // test has removed its own handler.
    pthread_join(t, nullptr);
    sigaction(SIGUSR1, &old, nullptr);
}

}  // namespace
