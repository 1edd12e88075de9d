// The small-number path: routing (trial division, APR-CL, BPSW), the verdict
// messages on the screen and in the results file, the display form.
#include <gtest/gtest.h>
#include <gmp.h>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include "smallproof/smallpath.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/output.h"
#include "frameio/settings.h"
#include "tests/smallproof/sp_testutil.h"

namespace {

// nftw callback. A nonzero result stops the walk, so the first entry that cannot be removed ends
// the clean-up.
int rm_entry(const char *path, const struct stat *, int, struct FTW *) { return remove(path); }

// Owns a giant built from a GMP integer or decimal text. The size allows four 16-bit digits for
// each 64-bit limb plus 8 spare, so zero, which has no limbs, still gets room. The destructor
// frees g, so an object must not be copied: both copies would free the same block.
struct Big {
    giant g;
    explicit Big(const mpz_t z) : g(newgiant((int)mpz_size(z) * 4 + 8)) { mpztog(z, g); }
    explicit Big(const char *s) : g(nullptr)
    {
        mpz_t z;
        mpz_init_set_str(z, s, 10);
        g = newgiant((int)mpz_size(z) * 4 + 8);
        mpztog(z, g);
        mpz_clear(z);
    }
    ~Big() { free(g); }
};

std::string mpz_text(const mpz_t z)
{
    // With a null buffer GMP allocates the text through its own allocator, which is malloc unless
    // replaced, so plain free() is the match.
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    return r;
}

// Least prime with exactly d decimal digits.
std::string prime_of_digits(int d)
{
    mpz_t z;
    mpz_init(z);
    // 10^(d-1) is the least number of d digits, and mpz_nextprime looks strictly above it: d = 3
    // starts at 100 and gives 101.
    mpz_ui_pow_ui(z, 10, d - 1);
    mpz_nextprime(z, z);
    std::string s = mpz_text(z);
    mpz_clear(z);
    return s;
}

// Product of the least primes above 10^(a-1) and 10^(b-1).
std::string semiprime(int a, int b)
{
    mpz_t p, q;
    mpz_inits(p, q, NULL);
    mpz_ui_pow_ui(p, 10, a - 1);
    mpz_nextprime(p, p);
    mpz_ui_pow_ui(q, 10, b - 1);
    // The second search starts 1000 higher, so q is the first prime above 10^(b-1) + 1000. For
    // large a and b both factors lie just above their powers of ten, and the product has a + b - 1
    // digits: 200 and 202 give 401.
    mpz_add_ui(q, q, 1000);
    mpz_nextprime(q, q);
    mpz_mul(p, p, q);
    std::string s = mpz_text(p);
    mpz_clears(p, q, NULL);
    return s;
}

// Used with regex_match, so it must cover the whole tail: three decimals, the unit, the full stop
// and the newline, with nothing after them.
const std::regex time_line("  Time: [0-9]+\\.[0-9]{3} (ms|sec)\\.\n");

// Runs each test in its own temporary directory, because the program's output files have relative
// names. The settings are globals shared by all tests, so SetUp assigns them afresh each time.
// decide() drives setupok and keeps the screen text; results() and message_of() then read what
// reached the results file.
class SmallPath : public ::testing::Test {
protected:
    std::string dir, oldcwd;
    int saved_maxaprcl = 0;
    std::string screen;

    void SetUp() override
    {
        // Unbuffered, so that text printed earlier cannot wait in the stdio buffer and surface
        // inside a later capture.
        setvbuf(stdout, nullptr, _IONBF, 0);
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldcwd = buf;
        // Must be a writable array: mkdtemp puts the chosen name over the X characters.
        char tmpl[] = "/tmp/kbnsmallpath.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        // These switches turn screen output on; NoScreenOutputWithoutConsole sets them the other
        // way and expects an empty screen.
        VERBOSE = 1;
        MENUING = 0;
        NO_GUI = 0;
        verbose = 0;
        debug = 0;
        snprintf(INI_FILE, sizeof INI_FILE, "kbn.ini");
        // results() opens this same name literally, so the two must stay equal.
        snprintf(RESFILE, sizeof RESFILE, "kbnresults.txt");
        snprintf(LOGFILE, sizeof LOGFILE, "kbnprime.log");
        // message_of() returns everything before the time line, so a stamp line in the file would
        // break the exact comparisons.
        results_stamp_time = time(nullptr); // no stamp lines
        log_stamp_time = time(nullptr);
        // AprclUpToMaxaprclDigitsThenBpsw overwrites this limit; TearDown puts it back for the
        // tests that follow.
        saved_maxaprcl = maxaprcl;
    }

    void TearDown() override
    {
        maxaprcl = saved_maxaprcl;
        debug = 0;
        VERBOSE = 0;
        NO_GUI = 1;
        // Leaves the temporary directory before deleting it. ADD_FAILURE does not return, so the
        // removal still runs if the change of directory fails.
        if (chdir(oldcwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldcwd;
        // FTW_DEPTH visits the contents before their directory, which remove() needs since it
        // deletes only empty directories. FTW_PHYS keeps the walk from following symbolic links.
        nftw(dir.c_str(), rm_entry, 16, FTW_DEPTH | FTW_PHYS);
    }

    // Reads the results file and deletes it, so each call gives only what was written since the
    // last one. "<missing>" tells a file that was never created from an empty one.
    static std::string results()
    {
        std::string s;
        FILE *f = fopen("kbnresults.txt", "rb");
        if (!f) return "<missing>";
        char buf[65536];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        fclose(f);
        remove("kbnresults.txt");
        return s;
    }

    // Runs the deciding step; returns its verdict, keeps the screen text.
    int decide(const std::string &num, const char *text = nullptr, const char *kf = nullptr)
    {
        Big N(num.c_str());
        // A value that is no verdict, so a setupok that leaves res alone shows up in the caller's
        // comparison.
        int res = -7;
        testing::internal::CaptureStdout();
        int r = setupok(1, N.g, text ? text : num.c_str(), &res, kf);
        screen = testing::internal::GetCapturedStdout();
        // 0 means setupok dealt with the number itself and the caller has no test left to run. It
        // does not mean the number was decided: TooManyDigitsIsNotDecided also gets 0 here. The
        // check waits until the capture has ended, so its own failure text is not swallowed.
        EXPECT_EQ(r, 0);
        return res;
    }

    // The message line of the results file, with the time line checked and cut.
    static std::string message_of(const std::string &file)
    {
        // Searches from the end, so only the last time line is cut. If two runs went by without
        // results() between them, the first message and its time line would stay in the returned
        // text.
        size_t t = file.rfind("  Time: ");
        if (t == std::string::npos) return "<no time line in: " + file + ">";
        EXPECT_TRUE(std::regex_match(file.substr(t), time_line)) << file.substr(t);
        return file.substr(0, t);
    }
};

} // namespace

TEST_F(SmallPath, CodeZeroLetsTheCallerRunItsTest)
{
    Big N("65521");
    int res = 5;
    testing::internal::CaptureStdout();
    // 65521 is small enough for trial division, yet code 0 returns 1 before any of it: no output,
    // no results file, and res keeps its 5.
    EXPECT_EQ(setupok(0, N.g, "65521", &res), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(res, 5);
    EXPECT_EQ(results(), "<missing>");
}

TEST_F(SmallPath, VerdictsByRoute)
{
    struct Case { std::string n; std::string msg; int verdict; };
    // The route changes at 65536, the first value that needs two 16-bit digits. Below it divisors
    // up to 255 are enough, as 256^2 is 65536 already; 65025 = 255^2 tests the last of them.
    // Messages are compared exactly, including the space that ends the composite APRCL message and
    // is absent from the trial division one.
    const Case cases[] = {
        {"0", "0 is not prime. (Trial divisions)", 0},
        {"1", "1 is not prime. (Trial divisions)", 0},
        {"2", "2 is prime! (1 decimal digits, Trial divisions)", 1},
        {"3", "3 is prime! (1 decimal digits, Trial divisions)", 1},
        {"4", "4 is not prime. (Trial divisions)", 0},
        {"9", "9 is not prime. (Trial divisions)", 0},
        {"65521", "65521 is prime! (5 decimal digits, Trial divisions)", 1},
        {"65519", "65519 is prime! (5 decimal digits, Trial divisions)", 1},
        {"65025", "65025 is not prime. (Trial divisions)", 0}, // 255^2
        {"64009", "64009 is not prime. (Trial divisions)", 0}, // 253^2 = 11^2 * 23^2
        {"65535", "65535 is not prime. (Trial divisions)", 0},
        // two 16-bit digits: APR-CL
        {"65536", "65536 is not prime. (APRCL test) ", 0},
        {"65537", "65537 is prime! (5 decimal digits, APRCL test)", 1},
        {"4294967297", "4294967297 is not prime. (APRCL test) ", 0}, // 641 * 6700417
        {"2305843009213693951", "2305843009213693951 is prime! (19 decimal digits, APRCL test)", 1},
        {"3215031751", "3215031751 is not prime. (APRCL test) ", 0}, // strong pseudoprime to 2, 3, 5, 7
        {"561", "561 is not prime. (Trial divisions)", 0},
        {"41041", "41041 is not prime. (Trial divisions)", 0},
        {"1000000000000000000000007", "1000000000000000000000007 is prime! (25 decimal digits, APRCL test)", 1},
    };
    for (const Case &c : cases) {
        int v = decide(c.n);
        EXPECT_EQ(v, c.verdict) << c.n;
        std::string file = results();
        EXPECT_EQ(message_of(file), c.msg) << c.n;
        EXPECT_EQ(file.find('\033'), std::string::npos) << "escape codes reach the file for " << c.n;
        // the screen: cleared line, the framed or plain message, the time line
        std::string head = std::string(99, ' ') + "\r";
        // Primes are shown in reverse video between two escape sequences, composites plain. The
        // file must hold the same message without the sequences.
        std::string want = head + (c.verdict ? "\033[7m" + c.msg + "\033[0m" : c.msg);
        // Fatal on purpose: substr(want.size()) below throws if the screen text is shorter than
        // that.
        ASSERT_GE(screen.size(), want.size()) << c.n;
        EXPECT_EQ(screen.substr(0, want.size()), want) << c.n;
        EXPECT_TRUE(std::regex_match(screen.substr(want.size()), time_line)) << screen;
    }
}

TEST_F(SmallPath, NoScreenOutputWithoutConsole)
{
    // Set after SetUp, so these win over its values. Only the screen goes quiet; the results file
    // must still get the full message.
    VERBOSE = 0;
    MENUING = 0;
    NO_GUI = 1;
    EXPECT_EQ(decide("65521"), 1);
    EXPECT_EQ(screen, "");
    EXPECT_EQ(message_of(results()), "65521 is prime! (5 decimal digits, Trial divisions)");
}

namespace {

// A number of 80 digits or more as the display texts abbreviate it.
std::string abbreviated(const std::string &n)
{
    // Meant for plain decimal text, where the length is the digit count: 300 nines give
    // "9999999999...9999<300 digits>".
    if (n.size() < 80) return n;
    return n.substr(0, 10) + "..." + n.substr(n.size() - 4) + "<" + std::to_string(n.size()) + " digits>";
}

}  // namespace

TEST_F(SmallPath, AprclUpToMaxaprclDigitsThenBpsw)
{
    // the real boundary of 400 digits; scaled down under the sanitizers
    int lim = sp_sanitized() ? 150 : 400;
    // The limit is inclusive: lim digits still go to APR-CL and are proved prime, lim + 1 digits
    // go to BPSW and are only probable. Both messages name the APRCL test, so the words "probable
    // BPSW prime" are what tells the routes apart.
    maxaprcl = lim;
    std::string p = prime_of_digits(lim), q = prime_of_digits(lim + 1);
    EXPECT_EQ(decide(p), 1);
    std::string pshown = abbreviated(p);
    EXPECT_EQ(message_of(results()), pshown + " is prime! (" + std::to_string(lim) + " decimal digits, APRCL test)");
    EXPECT_EQ(decide(q), 1);
    // display texts are shortened to the 80-character form
    std::string qshown = abbreviated(q);
    EXPECT_EQ(message_of(results()),
              qshown + " is a probable BPSW prime! (" + std::to_string(lim + 1) + " decimal digits, APRCL test) ");
    // With lim = 400 the factors have 200 and 202 digits and the product 401, just past the limit,
    // so this composite takes the BPSW route.
    std::string c = semiprime(lim / 2, lim / 2 + 2); // lim + 1 digits
    ASSERT_EQ(c.size(), (size_t)lim + 1);
    EXPECT_EQ(decide(c), 0);
    std::string cshown = abbreviated(c);
    EXPECT_EQ(message_of(results()), cshown + " is not prime. (APRCL test) ");
}

TEST_F(SmallPath, MessagePerCode)
{
    // smallpath_message takes the shown text from string_rep and the digit count from nbdg, so
    // both are set by hand here. 3*2^5+1 is 97, hence 2 digits.
    strcpy(string_rep, "3*2^5+1");
    nbdg = 2;
    struct Case { int code; const char *msg; int verdict; };
    // Codes 0 to 2 are test verdicts, 10 and 12 the trial division ones. Error and unknown codes
    // also give verdict 0, so only the text separates "not prime" from "not tested".
    const Case cases[] = {
        {0, "3*2^5+1 is not prime. (APRCL test) ", 0},
        {1, "3*2^5+1 is a probable BPSW prime! (2 decimal digits, APRCL test) ", 1},
        {2, "3*2^5+1 is prime! (2 decimal digits, APRCL test)", 1},
        {6, "Invalid numerical string in 3*2^5+1\n", 0},
        {7, "APRCL error while testing 3*2^5+1...\n", 0},
        {9, "APRCL primality test not available for 3*2^5+1\n", 0},
        {10, "3*2^5+1 is not prime. (Trial divisions)", 0},
        {12, "3*2^5+1 is prime! (2 decimal digits, Trial divisions)", 1},
        {-1, "Unexpected return value : -1, while APRCL testing 3*2^5+1...\n", 0},
        {3, "Unexpected return value : 3, while APRCL testing 3*2^5+1...\n", 0},
        {11, "Unexpected return value : 11, while APRCL testing 3*2^5+1...\n", 0},
    };
    char buf[256];
    for (const Case &c : cases) {
        EXPECT_EQ(smallpath_message(c.code, buf, sizeof buf), c.verdict) << c.code;
        EXPECT_STREQ(buf, c.msg);
    }
    // a short buffer is never overrun
    char small[8];
    memset(small, 'x', sizeof small);
    // A size of 5 leaves room for four characters and the terminator; small[5] is the first byte
    // beyond it and must keep its 'x'.
    smallpath_message(2, small, 5);
    EXPECT_STREQ(small, "3*2^");
    EXPECT_EQ(small[5], 'x');
}

TEST_F(SmallPath, AprcltestCodes)
{
    struct Case { const char *text; int bpsw; int code; };
    // Code 6 is text that is not a plain decimal number, 0 composite or below 2, 1 a probable
    // prime, 2 a certain prime. Under BPSW the prime 2 still gets 2, while 65537 gets 1. 2047 = 23
    // * 89 passes a strong base-2 test and 5459 = 53 * 103 a strong Lucas test, so each needs the
    // other half of BPSW to be caught.
    const Case cases[] = {
        {"", 0, 6}, {"12a", 0, 6}, {"abc", 1, 6}, {"0x11", 0, 6},
        // APR-CL
        {"0", 0, 0}, {"1", 0, 0}, {"2", 0, 2}, {"97", 0, 2}, {"2047", 0, 0}, {"5459", 0, 0},
        {"170141183460469231731687303715884105727", 0, 2},
        // BPSW: below 2, even, strong base-2 pseudoprimes, strong Lucas pseudoprimes, primes
        {"0", 1, 0}, {"1", 1, 0}, {"2", 1, 2}, {"4", 1, 0}, {"65536", 1, 0},
        {"2047", 1, 0}, {"3277", 1, 0}, {"4033", 1, 0},
        {"5459", 1, 0}, {"5777", 1, 0}, {"10877", 1, 0},
        {"65537", 1, 1}, {"170141183460469231731687303715884105727", 1, 1},
        {"170141183460469231731687303715884105729", 1, 0},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(saprcltest(c.text, c.bpsw, 0), c.code) << c.text << " bpsw=" << c.bpsw;
        // aprcltest reads its number from greatbuf instead of an argument; both entries must
        // return the same code.
        snprintf(greatbuf, GREATBUF_LEN, "%s", c.text);
        EXPECT_EQ(aprcltest(c.bpsw, 0), c.code) << c.text << " bpsw=" << c.bpsw;
    }
    // a text longer than the buffer is refused, never tested by its head
    std::string big(GREATBUF_LEN, '7');
    // GREATBUF_LEN digits leave no room for the terminator, so this is the shortest text that must
    // be refused.
    EXPECT_EQ(saprcltest(big.c_str(), 1, 0), 6);
    EXPECT_EQ(saprcltest(nullptr, 1, 0), 6);
}

TEST_F(SmallPath, GiantEntry)
{
    struct Case { const char *n; int code; };
    // Values below 65536 are settled by trial division and return 10 or 12; from 65536 on the
    // codes are the 0 and 2 of the APR-CL test.
    const Case cases[] = {{"0", 10}, {"1", 10}, {"2", 12}, {"65521", 12}, {"65535", 10},
                          {"65536", 0}, {"65537", 2}, {"4294967297", 0}};
    for (const Case &c : cases) {
        Big g(c.n);
        EXPECT_EQ(gaprcltest(g.g, 0, 0), c.code) << c.n;
    }
    Big p("65537");
    EXPECT_EQ(gaprcltest(p.g, 1, 0), 1);
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 10, 10000); // 10001 digits
    Big big(z);
    EXPECT_EQ(gaprcltest(big.g, 1, 0), -1);
    // 10^10000 - 2 is 9999 nines followed by an 8, the largest even number of 10000 digits.
    mpz_sub_ui(z, z, 2); // 10000 digits: accepted (even, so composite at once)
    Big nines(z);
    EXPECT_EQ(gaprcltest(nines.g, 1, 0), 0);
    mpz_clear(z);
}

TEST_F(SmallPath, TooManyDigitsIsNotDecided)
{
    mpz_t z;
    mpz_init(z);
    mpz_ui_pow_ui(z, 10, 10001);
    mpz_add_ui(z, z, 1);
    std::string n = mpz_text(z);
    mpz_clear(z);
    // The verdict is 0 although nothing was tested; the -1 from the digit limit shows only in the
    // message. That message ends in its own newline, which message_of() keeps.
    EXPECT_EQ(decide(n), 0);
    EXPECT_EQ(message_of(results()), "Unexpected return value : -1, while APRCL testing " + abbreviated(n) + "...\n");
}

TEST_F(SmallPath, DisplayForms)
{
    // no known factors: the text as it is
    EXPECT_EQ(build_string_rep("5*2^7+1", nullptr), 0);
    EXPECT_STREQ(string_rep, "5*2^7+1");
    // This global repeats the return value. Both are 1 only when the factor list is replaced by
    // "known_factors"; abbreviating a long number leaves them 0.
    EXPECT_EQ(string_rep_truncated, 0);
    // factors of 39 characters: written in, ',' becomes '/'
    std::string f39 = "3,5,7,11,13,17,19,23,29,31,37,41,43,471"; // 39 characters
    ASSERT_EQ(f39.size(), 39u);
    EXPECT_EQ(build_string_rep("2^61-1", f39.c_str()), 0);
    std::string want39 = "(2^61-1)/" + f39;
    for (char &ch : want39)
        if (ch == ',') ch = '/';
    EXPECT_EQ(std::string(string_rep), want39);
    EXPECT_EQ(string_rep_truncated, 0);
    // without '^' no parentheses
    EXPECT_EQ(build_string_rep("1000001", "101"), 0);
    EXPECT_STREQ(string_rep, "1000001/101");
    // 40 characters: named only
    std::string f40 = f39 + "3";
    EXPECT_EQ(build_string_rep("2^61-1", f40.c_str()), 1);
    EXPECT_STREQ(string_rep, "(2^61-1)/known_factors");
    EXPECT_EQ(string_rep_truncated, 1);
    // over-long forms keep their form: long numbers are abbreviated, with
    // their digit count
    std::string longtext(300, '9');
    EXPECT_EQ(build_string_rep(longtext.c_str(), nullptr), 0);
    EXPECT_EQ(std::string(string_rep), "9999999999...9999<300 digits>");
    // Written out, this form would take 114 characters. Shortening the 70-digit run brings it to
    // 72, so the factors can stay in full.
    EXPECT_EQ(build_string_rep((std::string(70, '1') + "^2").c_str(), f39.c_str()), 0);
    std::string want = "(1111111111...1111<70 digits>^2)/" + f39;
    for (char &ch : want)
        if (ch == ',') ch = '/';
    EXPECT_EQ(std::string(string_rep), want);
    EXPECT_EQ(build_string_rep((std::string(300, '7') + "^3").c_str(), f40.c_str()), 1);
    EXPECT_EQ(std::string(string_rep), "(7777777777...7777<300 digits>^3)/known_factors");
    // k*b^n+1 and k*b^n-1 of a long k stay apart
    std::string k452 = std::string(451, '7') + "3";
    // The two texts differ only in their last characters, so cutting at the end would make them
    // look the same. Abbreviating the digits of k keeps the sign visible.
    build_string_rep((k452 + "*2^20+1").c_str(), nullptr);
    EXPECT_EQ(std::string(string_rep), "7777777777...7773<452 digits>*2^20+1");
    build_string_rep((k452 + "*2^20-1").c_str(), nullptr);
    EXPECT_EQ(std::string(string_rep), "7777777777...7773<452 digits>*2^20-1");
    // several long numbers: all abbreviated, shorter when needed
    std::string two = "(" + std::string(60, '1') + "*" + std::string(50, '3') + "^7+1)/" + std::string(45, '5');
    build_string_rep(two.c_str(), nullptr);
    // The usual 10 and 4 digit form takes 28 characters per number, 92 in all here, which is over
    // the limit of 79. With 3 and 2 digits kept each takes 19 and the whole 65.
    EXPECT_EQ(std::string(string_rep), "(111...11<60 digits>*333...33<50 digits>^7+1)/555...55<45 digits>");
    two = "(" + std::string(60, '1') + "*2^7+1)/" + std::string(30, '5');
    build_string_rep(two.c_str(), nullptr);
    // One abbreviated number is enough here, at 67 characters, so the 30-digit divisor is left
    // whole.
    EXPECT_EQ(std::string(string_rep), "(1111111111...1111<60 digits>*2^7+1)/" + std::string(30, '5'));
    // a text of few digits that is still too long keeps its head and the marker
    std::string letters(100, 'x');
    build_string_rep(letters.c_str(), nullptr);
    // 76 characters and the three dots make exactly the 79 that fit.
    EXPECT_EQ(std::string(string_rep), std::string(76, 'x') + "...");
    // exactly 79 characters fit; the text may be string_rep itself
    std::string t79(79, '5');
    build_string_rep(t79.c_str(), nullptr);
    EXPECT_EQ(std::string(string_rep), t79);
    build_string_rep(string_rep, nullptr);
    EXPECT_EQ(std::string(string_rep), t79);
    build_string_rep(std::string(80, '5').c_str(), nullptr);
    EXPECT_EQ(std::string(string_rep), "5555555555...5555<80 digits>");
    // Source and destination are the same buffer again, now with text added in front: writing the
    // "(" directly would destroy the "7" before it is read.
    strcpy(string_rep, "7^2");
    build_string_rep(string_rep, "1,2");
    EXPECT_STREQ(string_rep, "(7^2)/1/2");
}

TEST_F(SmallPath, KnownFactorsInTheVerdict)
{
    std::string f39 = "3,5,7,11,13,17,19,23,29,31,37,41,43,471";
    std::string f40 = f39 + "3";
    // 39 characters: in the display, no listing line
    EXPECT_EQ(decide("65521", "2^16-15", f39.c_str()), 1);
    // The number, its text and the factors are passed to decide() separately; 2^16-15 is 65521,
    // and the factors affect only what is shown. The digit count comes from the number.
    std::string shown = "(2^16-15)/" + f39;
    for (char &ch : shown)
        if (ch == ',') ch = '/';
    EXPECT_EQ(message_of(results()), shown + " is prime! (5 decimal digits, Trial divisions)");
    EXPECT_EQ(screen.find("Known factors"), std::string::npos);
    // 40 characters: named, and listed in full on the screen only
    EXPECT_EQ(decide("65521", "2^16-15", f40.c_str()), 1);
    EXPECT_EQ(message_of(results()), "(2^16-15)/known_factors is prime! (5 decimal digits, Trial divisions)");
    std::string line = "Known factors used for the test were: " + f40 + "\n";
    // The listing comes before everything else on the screen, even the cleared line. The exact
    // match on the file above shows that it is not written there.
    EXPECT_EQ(screen.substr(0, line.size()), line);
    // a very long factor list is listed whole, never cut or overflowed
    std::string flong;
    // 400 entries of 7 digits and a comma, plus the final 7, make 3201 characters. They need not
    // divide the number, since only the listing is checked.
    for (int i = 0; i < 400; i++) flong += std::to_string(1000003 + 2 * i) + ",";
    flong += "7";
    EXPECT_EQ(decide("65536", "2^16", flong.c_str()), 0);
    EXPECT_EQ(message_of(results()), "(2^16)/known_factors is not prime. (APRCL test) ");
    line = "Known factors used for the test were: " + flong + "\n";
    EXPECT_EQ(screen.substr(0, line.size()), line);
}

TEST_F(SmallPath, DebugRunsAprclWithDiagnostics)
{
    std::string p = "170141183460469231731687303715884105727";
    debug = 0;
    EXPECT_EQ(decide(p), 1);
    EXPECT_EQ(screen.find("P = "), std::string::npos);
    // Called only to delete the file of the first run; otherwise its message would precede the
    // second one in the last comparison.
    results();
    debug = 1;
    EXPECT_EQ(decide(p), 1);
    // The diagnostics appear on the screen only with debug set, and the message in the results
    // file stays the same.
    EXPECT_NE(screen.find("P = "), std::string::npos) << screen;
    EXPECT_EQ(message_of(results()), p + " is prime! (39 decimal digits, APRCL test)");
}
