// The small-number path: numbers the FFT set-up refuses are decided at once.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <gmp.h>
#include "smallproof/smallpath.h"
#include "smallproof/aprcl.h"
#include "smallproof/gmpprp.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/output.h"

// Decides small numbers outright and prints the verdict. setupok builds the display text and digit
// count, then picks trial division, the APR-CL proof or the BPSW test, and smallpath_message turns
// the resulting code into text and a verdict. The GMP tests take their number as decimal text in
// greatbuf, which has to be filled before aprcltest runs. The message reads string_rep and nbdg,
// so both must be set before it is built. These buffers are global, so each new number overwrites
// the last.
int maxaprcl = 400;
char greatbuf[GREATBUF_LEN];
// Display form and digit count of the number under test, shared with the test entries.
char string_rep[STRING_REP_LEN];
int string_rep_truncated = 0;
int nbdg = 0;

static const char SHORT_MARK[] = "...";

// Replaces, in t, the digit run at [at, at + len) by its head, "...", its
// tail and its length: "1234567890...6789<452 digits>".
static void abbreviate_run(std::string &t, size_t at, size_t len, size_t head, size_t tail)
{
    std::string a = t.substr(at, head) + SHORT_MARK + t.substr(at + len - tail, tail) + "<" +
                    std::to_string(len) + " digits>";
    t.replace(at, len, a);
}

// Shortens a display text to fewer than STRING_REP_LEN characters. Long
// numbers inside it are abbreviated, longest first, so that the form and
// every other number stay whole and two different numbers never read the
// same; a text that is still too long keeps its head and ends with "...".
static std::string shortened(const char *src)
{
    std::string t;
    for (size_t head : {10, 3}) {
        size_t tail = head == 10 ? 4 : 2;
        t = src;
        while (t.size() >= STRING_REP_LEN) {
            size_t best = 0, bestlen = 0;
            for (size_t i = 0; i < t.size();) {
                size_t j = i;
                while (j < t.size() && t[j] >= '0' && t[j] <= '9')
                    j++;
                if (j - i > bestlen) best = i, bestlen = j - i;
                i = j > i ? j : i + 1;
            }
            // An abbreviation is head + 3 + tail + "<N digits>".
            if (bestlen <= head + tail + 3 + 8 + std::to_string(bestlen).size()) break;
            abbreviate_run(t, best, bestlen, head, tail);
        }
        if (t.size() < STRING_REP_LEN) return t;
    }
    size_t keep = STRING_REP_LEN - 1 - (sizeof(SHORT_MARK) - 1);
    return t.substr(0, keep) + SHORT_MARK;
}

// Copies src into string_rep, shortened when it does not fit.
static void set_string_rep(const char *src)
{
    size_t n = strlen(src);
    if (n < STRING_REP_LEN) {
        memmove(string_rep, src, n + 1); // src may be string_rep itself
        return;
    }
    std::string t = shortened(src);
    memcpy(string_rep, t.c_str(), t.size() + 1);
}

// Text "2^127-1" with factors "3,5" becomes "(2^127-1)/3/5". The result is assembled in its own
// buffer first, so text may point at string_rep.
int build_string_rep(const char *text, const char *known_factors)
{
    if (!text) text = "";
    if (!known_factors) {
        set_string_rep(text);
        string_rep_truncated = 0;
        return 0;
    }
    size_t tl = strlen(text), fl = strlen(known_factors);
    // The 32 spare bytes cover the parentheses, the slash or the 15 bytes of the fixed suffix, and
    // the terminator.
    char *buf = (char *)malloc(tl + fl + 32);
    if (!buf) {
        set_string_rep(text);
        string_rep_truncated = 1;
        return 1;
    }
    // A power gets parentheses so that the division reads as applying to the whole expression.
    int paren = strchr(text, '^') != nullptr;
    size_t pos = 0;
    if (paren) buf[pos++] = '(';
    memcpy(buf + pos, text, tl);
    pos += tl;
    if (paren) buf[pos++] = ')';
    int toolong = fl >= 40;
    if (toolong) {
        memcpy(buf + pos, "/known_factors", 15);
    } else {
        buf[pos++] = '/';
        memcpy(buf + pos, known_factors, fl + 1);
        for (char *c = buf; *c; c++)
            if (*c == ',') *c = '/';
    }
    set_string_rep(buf);
    free(buf);
    string_rep_truncated = toolong;
    return toolong;
}

int aprcltest(int bpsw, int verbosity)
{
    mpz_t n;
    mpz_init(n);
    greatbuf[GREATBUF_LEN - 1] = '\0';
    // Empty text and text that GMP cannot read as a decimal number both give 6.
    if (greatbuf[0] == '\0' || mpz_set_str(n, greatbuf, 10) != 0) {
        mpz_clear(n);
        return 6;
    }
    int r;
    if (!bpsw) {
        r = mpz_aprtcle(n, verbosity);
        if (r == -1) r = 7;
    } else if (mpz_cmp_ui(n, 2) < 0) {
        // Values below 2 and even values are settled here, so the probable-prime tests see only
        // odd n of 3 or more.
        r = 0;
    } else if (mpz_even_p(n)) {
        r = mpz_cmp_ui(n, 2) == 0 ? 2 : 0;
    } else {
        mpz_t two;
        mpz_init_set_ui(two, 2);
        // The strong base 2 test runs first, and only numbers that pass it go on to the strong
        // Selfridge Lucas test. The two together make up BPSW.
        r = mpz_sprp(n, two);
        mpz_clear(two);
        if (r == -1) r = 7;
        else if (r == 1) {
            r = mpz_strongselfridge_prp(n);
            if (r == -1) r = 7;
        }
    }
    mpz_clear(n);
    return r;
}

int saprcltest(const char *text, int bpsw, int verbosity)
{
    if (!text) text = "";
    // a longer text would be tested as its head, another number
    if (strlen(text) > GREATBUF_LEN - 1) return 6;
    memcpy(greatbuf, text, strlen(text) + 1);
    return aprcltest(bpsw, verbosity);
}

// Trial division of one 16-bit digit: 12 prime, 10 composite (below 2 too).
static int trial_digit(unsigned d)
{
    if (d < 2) return 10;
    // Candidates run 2, 3, 5, 7, 9 and so on while t * t <= d. For 97 the last one tried is 9,
    // since 11 * 11 = 121, so the result is 12; 91 stops at 7 with 10.
    for (unsigned t = 2; t <= 65536 && t * t <= d; t = t == 2 ? 3 : t + 2)
        if (d % t == 0) return 10;
    return 12;
}

// Decimal text of g into greatbuf; 0 when it has more than 10000 digits.
static int giant_to_greatbuf(giant g)
{
    mpz_t z;
    mpz_init(z);
    gtompz(g, z);
    mpz_abs(z, z);
    // The estimate may be one high, so a result of 10001 is let through and the real length
    // decides below.
    int ok = mpz_sizeinbase(z, 10) <= GREATBUF_LEN; // may count one too many
    if (ok) {
        char *s = mpz_get_str(nullptr, 10, z);
        ok = strlen(s) <= GREATBUF_LEN - 1;
        if (ok) memcpy(greatbuf, s, strlen(s) + 1);
        // GMP allocates this string with malloc unless its allocators are replaced, so free
        // matches it.
        free(s);
    }
    mpz_clear(z);
    return ok;
}

int gaprcltest(giant g, int bpsw, int verbosity)
{
    // The size of sign is the digit count, so this range means zero or one digit. The sign itself
    // is ignored, here and in the text conversion.
    if (g->sign >= -1 && g->sign <= 1) return trial_digit(g->sign ? g->digits[0] : 0);
    if (!giant_to_greatbuf(g)) return -1;
    return aprcltest(bpsw, verbosity);
}

int smallpath_message(int code, char *buf, size_t len)
{
    int verdict = 0;
    switch (code) {
    case 0: snprintf(buf, len, "%s is not prime. (APRCL test) ", string_rep); break;
    case 1:
        snprintf(buf, len, "%s is a probable BPSW prime! (%d decimal digits, APRCL test) ", string_rep, nbdg);
        verdict = 1;
        break;
    case 2:
        snprintf(buf, len, "%s is prime! (%d decimal digits, APRCL test)", string_rep, nbdg);
        verdict = 1;
        break;
    // The failures decide nothing: the verdict stays "not prime" and the
    // message says why.
    case 6: snprintf(buf, len, "Invalid numerical string in %s\n", string_rep); break;
    case 7: snprintf(buf, len, "APRCL error while testing %s...\n", string_rep); break;
    case 9: snprintf(buf, len, "APRCL primality test not available for %s\n", string_rep); break;
    case 10: snprintf(buf, len, "%s is not prime. (Trial divisions)", string_rep); break;
    case 12:
        snprintf(buf, len, "%s is prime! (%d decimal digits, Trial divisions)", string_rep, nbdg);
        verdict = 1;
        break;
    // Also catches -1, the code for a number with too many digits for greatbuf.
    default:
        snprintf(buf, len, "Unexpected return value : %d, while APRCL testing %s...\n", code, string_rep);
        break;
    }
    return verdict;
}

int setupok(giant N, const char *text, int *res, const char *known_factors)
{
    char buf[256];
    int toolong = build_string_rep(text, known_factors);
    // The display form shows only "/known_factors" for a long list, so the full list is printed on
    // its own line.
    if (toolong && known_factors) {
        static const char head[] = "Known factors used for the test were: ";
        size_t fl = strlen(known_factors);
        char *line = (char *)malloc(sizeof(head) + fl + 1);
        if (line) {
            memcpy(line, head, sizeof(head) - 1);
            memcpy(line + sizeof(head) - 1, known_factors, fl);
            memcpy(line + sizeof(head) - 1 + fl, "\n", 2);
            OutputStr(line);
            free(line);
        }
    }
    nbdg = gnbdg(N, 10);
    fxgpstart_timer(1);
    int code;
    // The order matters: the giant_to_greatbuf branch also fills greatbuf, which both aprcltest
    // calls then read. Above maxaprcl digits the BPSW test replaces the proof.
    if (nbdg > GREATBUF_LEN - 1) code = -1;
    else if (N->sign >= -1 && N->sign <= 1) code = trial_digit(N->sign ? N->digits[0] : 0);
    else if (!giant_to_greatbuf(N)) code = -1;
    else if (nbdg > maxaprcl) code = aprcltest(1, 0);
    else code = aprcltest(0, debug ? 2 : 0);
    fxgpend_timer(1);

    int verdict = smallpath_message(code, buf, sizeof(buf));
    *res = verdict;
    clearline(100);
    if (verdict) {
        // Reverse video marks a prime or probable prime on the terminal; the second escape code
        // restores normal text.
        OutputStr("\033[7m");
        OutputBoth(buf);
        OutputStr("\033[0m");
    } else {
        OutputBoth(buf);
    }
    char tbuf[64];
    strcpy(tbuf, "  Time: ");
    // The label is 8 characters long, so the time overwrites its terminator.
    fxgpwrite_timer(tbuf + 8, 1, 3);
    tbuf[sizeof(tbuf) - 1] = '\0';
    OutputBoth(tbuf);
    return 0;
}

int setupok(int code, giant N, const char *text, int *res, const char *known_factors)
{
    if (code == 0) return 1;
    // Resolves to the overload without a code, which does the deciding.
    setupok(N, text, res, known_factors);
    return 0;
}
