// Data lines of the input file: their fields by format code, the candidates
// they give to process_num, and the output file of primes.
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <sys/stat.h>
#include <unistd.h>

#include "primality/dispatch.h"
#include "primality/fermatprp.h"
#include "frameio/inifile.h"
#include "frame/mainloop.h"
#include "frameio/output.h"
#include "primality/proth.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

namespace {

// A token is a view into the caller's line: nothing is copied and there is no terminating zero at
// p + len, so string functions must not be used on p directly.
struct Tok {
    const char *p;
    size_t len;
};

// Splits text into at most max white-space separated tokens.
int tokens(const char *text, Tok *t, int max)
{
    // Text after the last wanted token is ignored, so trailing words on a line do no harm. The
    // casts to unsigned char are needed because isspace is undefined for negative char values.
    int n = 0;
    const char *p = text;
    while (n < max) {
        while (*p && isspace((unsigned char)*p))
            p++;
        if (!*p) break;
        t[n].p = p;
        while (*p && !isspace((unsigned char)*p))
            p++;
        t[n].len = (size_t)(p - t[n].p);
        n++;
    }
    return n;
}

bool allDigits(const Tok &t)
{
    // An empty token counts as no number; unum and snum rely on this to refuse a missing number or
    // a lone sign.
    if (t.len == 0) return false;
    for (size_t i = 0; i < t.len; i++)
        if (!isdigit((unsigned char)t.p[i])) return false;
    return true;
}

// A text field: at most FIELD_LEN - 1 characters, digits when asked.
bool text(const Tok &t, char *dst, bool digits)
{
    // A field that does not fit is refused, not cut, since a shortened number would be a different
    // candidate. The equality case leaves no room for the terminating zero.
    if (t.len == 0 || t.len >= FIELD_LEN) return false;
    if (digits && !allDigits(t)) return false;
    memcpy(dst, t.p, t.len);
    dst[t.len] = 0;
    return true;
}

// An unsigned number of digits only that fits 64 bits.
bool unum(const Tok &t, uint64_t *v)
{
    // 2^64-1 has 20 digits, so a longer token is refused at once, even one with leading zeros.
    if (!allDigits(t) || t.len > 20) return false;
    uint64_t x = 0;
    for (size_t i = 0; i < t.len; i++) {
        unsigned d = (unsigned)(t.p[i] - '0');
        // Checks for overflow before multiplying. With x = 1844674407370955161, d = 5 passes and
        // gives exactly 2^64-1, while d = 6 lowers the limit to 1844674407370955160 and is
        // refused.
        if (x > (UINT64_MAX - d) / 10) return false;
        x = x * 10 + d;
    }
    *v = x;
    return true;
}

// A signed number that fits 32 bits.
bool snum(const Tok &t, int32_t *v)
{
    Tok u = t;
    bool neg = false;
    if (u.len && (u.p[0] == '-' || u.p[0] == '+')) {
        neg = u.p[0] == '-';
        u.p++, u.len--;
    }
    uint64_t x;
    // The negative range reaches one further than the positive one: -2147483648 is accepted and
    // 2147483648 is not. The negation is done in 64 bits, where it cannot overflow.
    if (!unum(u, &x) || x > (uint64_t)INT32_MAX + (neg ? 1 : 0)) return false;
    *v = neg ? (int32_t)(-(int64_t)x) : (int32_t)x;
    return true;
}

// A list of known divisors: numbers separated by '.' or '/'.
bool divisorList(const Tok &t, char *dst)
{
    if (t.len == 0 || t.len >= FIELD_LEN) return false;
    for (size_t i = 0; i < t.len; i++) {
        char ch = t.p[i];
        if (isdigit((unsigned char)ch)) continue;
        if (ch != '.' && ch != '/') return false;
        // A separator must follow a digit and may not end the token, so "3.7/11" passes while
        // ".3", "3..7" and "3/" are refused.
        if (i == 0 || i + 1 == t.len || !isdigit((unsigned char)t.p[i - 1])) return false;
    }
    memcpy(dst, t.p, t.len);
    dst[t.len] = 0;
    return true;
}

// x & (x - 1) clears the lowest set bit: 8 & 7 is 0, 12 & 11 is 8. Zero needs its own test because
// it would pass otherwise.
bool powerOfTwo(uint64_t x) { return x && !(x & (x - 1)); }

// Largest amount the NewPGen tests take off the line's exponent.
uint64_t npgDecrement(const InputHeader *h)
{
    // This must agree with the offsets used in npgLetters, groupYZ and npgMask. readDataLine
    // compares the exponent with it so that the later subtraction cannot wrap: n = 0 with letter
    // '1' would otherwise become 2^64-1.
    unsigned long m = h->mask;
    int usechar = IniGetInt(INI_FILE, "UseCharCode", 0) != 0;
    if (m == 0 || usechar) {
        switch (h->letter) {
        case '1': case '2': case '3': case 'Y': case 'Z': return 1;
        default: return 0;
        }
    }
    uint64_t dec = 0;
    // Both patterns can be present at once: the mask 0x3f contains 0x1d and 0x2e, so the amount is
    // 2.
    if ((m & 0x1d) == 0x1d) dec++;
    if ((m & 0x2e) == 0x2e) dec++;
    return dec;
}

}  // namespace

// Parses one line under the header's format code and returns 1 when its fields are usable, 0 when
// the line must not be tested. All fields are cleared first, but a refused line can leave some of
// them filled, so f may be used only after a return of 1.
int readDataLine(const InputHeader *h, const char *line, DataFields *f)
{
    Tok t[6];
    int nt = tokens(line, t, 6);
    f->k[0] = f->b[0] = f->d[0] = 0;
    f->n = f->m = 0;
    f->c = 0;
    f->nnums = 0;
    f->x1 = 0;
    switch (h->format) {
    case 0:
        if (nt < 2 || !text(t[0], f->k, true) || !unum(t[1], &f->n)) return 0;
        // The links go up to chain count + 2 exponents above n.
        return f->n >= npgDecrement(h) && f->n <= UINT64_MAX - h->chain - 2;
    case 3:
        if (nt < 2 || !unum(t[0], &f->n) || !snum(t[1], &f->c)) return 0;
        // n must be at least 1 because testDataLine writes n - 1 into the k text for this form.
        return f->n >= 1 && (f->c == 1 || f->c == -1);
    case 4:
        return nt >= 3 && unum(t[0], &f->n) && text(t[1], f->b, true) && snum(t[2], &f->c);
    case 5:
    case 7:
    case 13:
        return nt >= 2 && text(t[0], f->k, true) && unum(t[1], &f->n);
    case 6:
    case 8: {
        int max = h->format == 6 ? 3 : 2;
        if (nt < 1 || !unum(t[0], &f->n)) return 0;
        f->nnums = 1;
        uint64_t x;
        // The numbers after n are optional, and the first token that is no number ends the list
        // without refusing the line. nnums counts what was read. Format 6 may have a third number,
        // whose value is dropped, but it makes nnums 3 and so keeps testDataLine from using x1.
        for (int i = 1; i < max && i < nt && unum(t[i], &x); i++) {
            if (i == 1) f->x1 = x;
            f->nnums++;
        }
        return 1;
    }
    case 11:
    case 21:
        return nt >= 2 && text(t[0], f->b, true) && unum(t[1], &f->n);
    case 22:
        // The order matters: the power-of-two check reads f->n, which unum has just filled.
        return nt >= 2 && text(t[0], f->b, true) && unum(t[1], &f->n) && powerOfTwo(f->n);
    case 12:
        return nt >= 3 && text(t[0], f->b, true) && unum(t[1], &f->n) && snum(t[2], &f->c);
    case 14:
        return nt >= 3 && text(t[0], f->k, true) && unum(t[1], &f->n) && snum(t[2], &f->c);
    case 15:
        return nt >= 2 && text(t[0], f->k, true) && text(t[1], f->b, true);
    case 16:
        return nt >= 3 && text(t[0], f->k, true) && text(t[1], f->b, true) && snum(t[2], &f->c);
    case 17:
    case 28:
        return nt >= 3 && text(t[0], f->k, true) && text(t[1], f->b, true) && unum(t[2], &f->n);
    case 18:
        // With a single field per line the header supplies k, b and c, and the line carries the
        // exponent alone.
        if (h->fields == 1) return nt >= 1 && unum(t[0], &f->n);
        return nt >= 4 && text(t[0], f->k, true) && text(t[1], f->b, true) && unum(t[2], &f->n) &&
               snum(t[3], &f->c);
    case 19:
        if (h->fields == 1) return nt >= 1 && unum(t[0], &f->n);
        return nt >= 5 && text(t[0], f->k, true) && text(t[1], f->b, true) && unum(t[2], &f->n) &&
               snum(t[3], &f->c) && divisorList(t[4], f->d);
    case 20:
        return nt >= 1 && unum(t[0], &f->n);
    case 23:
        // m < n keeps the difference n - m, which testDataLine stores in ndiff, positive and free
        // of unsigned wrap.
        return nt >= 3 && text(t[0], f->b, true) && unum(t[1], &f->n) && unum(t[2], &f->m) &&
               f->m < f->n;
    case 24:
        return nt >= 4 && text(t[0], f->b, true) && unum(t[1], &f->n) && unum(t[2], &f->m) &&
               snum(t[3], &f->c) && f->m < f->n;
    case 29:
        // The tests of (b^n+c)^2-2 take c = +1 or -1 only; another c would
        // test a number of another form.
        if (nt < 3 || !text(t[0], f->b, false) || !unum(t[1], &f->n) || !snum(t[2], &f->c)) return 0;
        if (f->c != 1 && f->c != -1) return 0;
        // Base 2 is sent through the same path as format 3, which needs n - 1, hence the lower
        // bound of 1.
        if (strcmp(f->b, "2") == 0) return f->n >= 1;
        return 1;
    default:  // 25, 26, 27 and anything unknown: never tested
        return 0;
    }
}

// Tells whether a header leads to at least one test, without running any. It has to follow the
// choices of npgLetters and npgMask: a letter or bit added there must be added here too.
int npgAsksForTest(const InputHeader *h, int usechar)
{
    // strchr also finds the terminating zero, so a header without a letter would match; the second
    // condition excludes that.
    if (h->mask == 0 || usechar) return strchr("123BCSTMPAJKYZ", h->letter) != nullptr && h->letter != 0;
    unsigned long m = h->mask;
    char L = h->letter;
    unsigned long count = (L == 'B' || ((L == 'C' || L == 'S') && !(m & 0x1))) ? 2 : h->chain;
    // Every group holds 0x1 or 0x2; the bits of the further exponents are
    // tested only with a chain count of 1.
    if (m & (0x1 | 0x2 | 0x80 | 0x800 | 0x1000 | 0x2000 | 0x200)) return 1;
    return count == 1 && (m & (0x4 | 0x8 | 0x10 | 0x20)) != 0;
}

// Gives the field that is expected to rise from line to line: the exponent in *n when nmode is
// set, otherwise the k text in *ktext. A return of 0 means there is no such field, and both
// outputs are left untouched.
int risingField(const InputHeader *h, const DataFields *f, int nmode, uint64_t *n, const char **ktext)
{
    // Static because *ktext points into it after the return. The next call for format 4 overwrites
    // the text, so a caller that needs two of them must copy the first.
    static char ntext[24];
    long fm = h->format;
    if (nmode) {
        if (fm == 25 || fm == 26 || fm == 27) return 0;
        *n = (fm == 15 || fm == 16) ? h->n : f->n;
        return 1;
    }
    switch (fm) {
    case 0: case 5: case 7: case 13: case 14: case 15: case 16: case 17: case 28:
        *ktext = f->k;
        return 1;
    case 18:
    case 19:
        if (h->fields == 1) return 0;
        *ktext = f->k;
        return 1;
    case 4:
        // In format 4 the multiplier is the exponent itself, so it is turned into text here.
        snprintf(ntext, sizeof ntext, "%lu", (unsigned long)f->n);
        *ktext = ntext;
        return 1;
    default:
        return 0;
    }
}

namespace {

// One candidate: k text, base text, exponent, c, shift under format code
// fm. The texts go to sgk and sgb, which the tests read.
int candidate(long fm, const char *k, const char *b, uint64_t n, int32_t c, uint64_t s, int *res)
{
    // Copying is skipped when the caller passes the global itself, since snprintf with overlapping
    // source and destination is undefined.
    if (k != sgk) snprintf(sgk, sizeof sgk, "%s", k);
    if (b != sgb) snprintf(sgb, sizeof sgb, "%s", b);
    // The global format is changed for the length of the test and not put back here; testDataLine
    // restores the header's code after the last candidate of the line.
    format = fm;
    *res = 0;
    if (SINGLETEST) outcomeWatchStart();
    int r = process_num((uint64_t)fm, sgk, sgb, n, c, s, res);
    if (SINGLETEST) outcomeWatchEnd();
    // Two results travel separately: *res tells whether the number passed, while a return of 0
    // makes the callers give up the line and report an ended run.
    return r;
}

// NewPGen candidates: k*b^e+c with the header's base.
struct Npg {
    const char *k;
    const char *b;
    int r;
    int tests;  // tests run for the line: a line is prime only after one said so
};

#define NTEST(fm, kt, e, c, s)                                   \
    do {                                                         \
        if (!candidate((fm), (kt), g.b, (e), (c), (s), &g.r)) return 0; \
        g.tests++;                                               \
    } while (0)

// A stop request between two tests of a line ends the run; the line is
// tested again from its start by the next run.
#define STOPPOINT()        \
    do {                   \
        if (THREAD_STOP) { \
            THREAD_STOP = 0; \
            return 0;      \
        }                  \
    } while (0)

// Group of letters J, K, Y, Z and the mask groups: the first test must be
// prime, then the line is prime when one of the further tests is.
int group(Npg &g, long fm, int32_t c1, const uint64_t *es, const int32_t *cs, int nf, uint64_t e0,
          uint64_t s, int *prime)
{
    // The further tests are skipped when this one fails, and they end at the first one that
    // passes. For letter J with n = 100 the order is k*b^100-1, then k*b^101-1, then k*b^100+1.
    NTEST(fm, g.k, e0, c1, s);
    *prime = 0;
    if (!g.r) return 1;
    for (int i = 0; i < nf; i++) {
        NTEST(fm, g.k, es[i], cs[i], s);
        if (g.r) {
            *prime = 1;
            return 1;
        }
    }
    return 1;
}

int groupYZ(Npg &g, long fm, char which, uint64_t n, uint64_t s, int *prime)
{
    int32_t c1 = which == 'Y' ? 1 : -1;
    // For 'Y' with n = 100 the first test is k*b^100+1, followed by k*b^100-1, k*b^99+1 and
    // k*b^101+1; 'Z' swaps all the signs. n must be at least 1, which readDataLine has checked
    // through npgDecrement.
    uint64_t es[3] = {n, n - 1, n + 1};
    int32_t cs[3] = {-c1, c1, c1};
    return group(g, fm, c1, es, cs, 3, n, s, prime);
}

int npgLetters(const InputHeader *h, DataFields *f, int *prime)
{
    Npg g = {f->k, h->btext, 0, 0};
    uint64_t n = f->n;
    *prime = 0;
    char L = h->letter;
    unsigned long count = h->chain;
    // off lowers the first exponent for the digit letters. after is the format code for the links
    // behind the first one, where 0 keeps the general code.
    uint64_t off = 0;
    int kind;  // 1: -1 only, 2: +1 only, 3: -1 then +1
    long after;
    switch (L) {
    case '1': off = 1, kind = 1, after = 9; break;
    case '2': off = 1, kind = 2, after = 10; break;
    case '3': off = 1, kind = 3, after = 0; break;
    case 'B': count = 2, kind = 3, after = 0; break;
    case 'C': count = 2, kind = 2, after = 10; break;
    case 'S': count = 2, kind = 1, after = 9; break;
    case 'T': count = 1, kind = 3, after = 0; break;
    case 'M': count = 1, kind = 1, after = 9; break;
    case 'P': count = 1, kind = 2, after = 10; break;
    case 'A':
        // The same number for every link: one test decides them all.
        NTEST(1, g.k, n, -1, 0);
        *prime = g.r;
        return 1;
    case 'J': {
        uint64_t es[2] = {n + 1, n};
        int32_t cs[2] = {-1, 1};
        return group(g, 0, -1, es, cs, 2, n, 0, prime);
    }
    case 'K': {
        uint64_t es[2] = {n, n + 1};
        int32_t cs[2] = {-1, 1};
        return group(g, 0, 1, es, cs, 2, n, 0, prime);
    }
    case 'Y':
    case 'Z':
        return groupYZ(g, 0, L, n, 0, prime);
    default:
        // An unknown letter counts as a finished line that is not prime, so the run goes on.
        return 1;
    }
    long fm = 0;
    for (unsigned long i = 0; i < count; i++) {
        STOPPOINT();
        // With letter '1', chain count 3 and n = 100 the links have exponents 99, 100 and 101. The
        // first is tested under code 0, the others under code 9.
        uint64_t e = n + i - off;
        if (kind & 1) {
            NTEST(fm, g.k, e, -1, 0);
            // One composite link settles the line: it is finished with *prime still 0, which
            // differs from the return of 0 that stops the run.
            if (!g.r) return 1;
        }
        if (kind & 2) {
            NTEST(fm, g.k, e, 1, 0);
            if (!g.r) return 1;
        }
        if (after) fm = after;
    }
    *prime = g.tests > 0;
    return 1;
}

// Counterpart of npgLetters for headers with a bit mask. The loop runs once per link, and both the
// exponent e and the shift s carry over from link to link.
int npgMask(const InputHeader *h, DataFields *f, int *prime)
{
    Npg g = {f->k, h->btext, 0, 0};
    unsigned long m = h->mask;
    *prime = 0;
    char L = h->letter;
    // The same count rule stands in npgAsksForTest, and the two must be changed together.
    unsigned long count = (L == 'B' || ((L == 'C' || L == 'S') && !(m & 0x1))) ? 2 : h->chain;
    uint64_t e = f->n, s = 0;
    // e starts at the lowest exponent these groups reach; the calls of groupYZ below add 1 again,
    // because that function takes the middle exponent.
    if ((m & 0x1d) == 0x1d) e--;
    if ((m & 0x2e) == 0x2e) e--;
    // Bit 0x8000: the k field is the constant K of 1*b^n+-K.
    int32_t K = 1;
    const char *kt = g.k;
    if (m & 0x8000) {
        // The k field can have more digits than 64 bits hold. strtoull then returns its maximum,
        // which the next check refuses like any other value above 2147483647. Within that limit
        // both K and -K fit the 32-bit c.
        uint64_t v = strtoull(f->k, nullptr, 10);
        if (v > (uint64_t)INT32_MAX) {
            char buf[160];
            snprintf(buf, sizeof buf, "The constant %.40s of 1*%.40s^%lu+/-c is too large, line skipped.\n", f->k,
                     g.b, (unsigned long)f->n);
            OutputBoth(buf);
            // A return of 1 with *prime at 0 skips this line without ending the run.
            return 1;
        }
        K = (int32_t)v;
        kt = "1";
    }
    long fm = 0;
    for (unsigned long i = 0; i < count; i++) {
        STOPPOINT();
        // The group patterns are tried before the single bits they are made of, and each returns,
        // so a chain never goes past its first link here. Order decides for masks that contain
        // several: 0x3f matches all four and is treated as 0xb.
        if ((m & 0xb) == 0xb) {
            uint64_t es[2] = {e + 1, e};
            int32_t cs[2] = {-1, 1};
            return group(g, fm, -1, es, cs, 2, e, s, prime);
        }
        if ((m & 0x7) == 0x7) {
            uint64_t es[2] = {e, e + 1};
            int32_t cs[2] = {-1, 1};
            return group(g, fm, 1, es, cs, 2, e, s, prime);
        }
        if ((m & 0x1d) == 0x1d) return groupYZ(g, fm, 'Y', e + 1, s, prime);
        if ((m & 0x2e) == 0x2e) return groupYZ(g, fm, 'Z', e + 1, s, prime);

        // These two bits use kt and K, so under bit 0x8000 they test 1*b^e-K and 1*b^e+K; without
        // it they are the plain -1 and +1 tests.
        if (m & 0x2) {
            NTEST(fm, kt, e, -K, s);
            if (!g.r) return 1;
        }
        if (m & 0x1) {
            NTEST(fm, kt, e, K, s);
            if (!g.r) return 1;
        }
        if (m & 0x80) {
            NTEST(fm, g.k, e, 5, s);
            if (!g.r) return 1;
        }
        if (m & 0x800) {
            NTEST(fm, g.k, e, 7, s);
            if (!g.r) return 1;
        }
        if (m & 0x1000) {
            // This test has its own code and a fixed shift of 1. Code and shift are set back to 0
            // before the result is looked at, so whatever follows in this link starts from the
            // plain form.
            NTEST(9, g.k, e, 3, 1);
            fm = 0, s = 0;
            if (!g.r) return 1;
        }
        if (m & 0x2000) {
            NTEST(10, g.k, e, -3, 1);
            fm = 0, s = 0;
            if (!g.r) return 1;
        }
        if (m & 0x200) {
            NTEST(1, g.k, e, -1, s);
            // Only the code is reset here; the shift s stays as it was.
            fm = 0;
            if (!g.r) return 1;
        }
        // Bit 0x400 moves from link to link by the shift instead of the exponent, so exactly one
        // of s and e grows.
        if (m & 0x400) s++; else e++;
        // In a longer chain the remaining bits merely choose the code for the next links: 9 for
        // 0x8 or 0x20, 10 for 0x4 or 0x10. With a count of 1 they ask for tests of their own at
        // the next two steps.
        if (count > 1) {
            fm = (m & 0x28) ? 9 : (m & 0x14) ? 10 : 0;
            continue;
        }
        // Example with mask 0x2a, a count of 1 and n = 100: -1 is tested at exponent 100 by bit
        // 0x2, at 101 by bit 0x8 and at 102 by bit 0x20.
        if (m & 0x8) {
            NTEST(fm, g.k, e, -1, s);
            if (!g.r) return 1;
        }
        if (m & 0x4) {
            NTEST(fm, g.k, e, 1, s);
            if (!g.r) return 1;
        }
        if (m & 0x400) s++; else e++;
        if (m & 0x20) {
            NTEST(fm, g.k, e, -1, s);
            if (!g.r) return 1;
        }
        if (m & 0x10) {
            NTEST(fm, g.k, e, 1, s);
            if (!g.r) return 1;
        }
    }
    *prime = g.tests > 0;
    return 1;
}

#undef NTEST
#undef STOPPOINT

}  // namespace

// Turns the fields of an accepted line into one or more candidates. Returns 0 when the run has to
// stop, with *prime left at 0; otherwise 1 with the verdict in *prime. *nout is the exponent that
// belongs to the line, taken from the header for formats 15 and 16.
int testDataLine(const InputHeader *h, DataFields *f, int *prime, uint64_t *nout)
{
    char kbuf[KTEXT_LEN];
    int r = 0, go = 1;
    *prime = 0;
    *nout = f->n;
    long fm = h->format;
    switch (fm) {
    case 0:
        if (h->mask == 0 || IniGetInt(INI_FILE, "UseCharCode", 0))
            go = npgLetters(h, f, &r);
        else
            go = npgMask(h, f, &r);
        break;
    case 3:
    case 29:
        if (fm == 3 || strcmp(f->b, "2") == 0) {
            // (2^n+c)^2-2 with c = +1 or -1 equals (2^(n-1)+c)*2^(n+1)-1, which has the usual
            // k*2^e-1 shape. For n = 5 and c = 1: 33^2-2 = 1087 = 17*2^6-1.
            snprintf(kbuf, sizeof kbuf, f->c > 0 ? "(2^%lu+1)" : "(2^%lu-1)", (unsigned long)(f->n - 1));
            go = candidate(f->c > 0 ? 3 : 2, kbuf, "2", f->n + 1, -1, 0, &r);
        } else {
            // Here (b^n+c)^2-2 equals (b^n+2c)*b^n-1, because c^2 is 1. For 6^2+1 that is 37^2-2 =
            // 1367 = 38*36-1. A negative c gives a text such as "6^2+-2".
            snprintf(kbuf, sizeof kbuf, "%s^%lu+%lld", f->b, (unsigned long)f->n, 2LL * f->c);
            go = candidate(29, kbuf, f->b, f->n, f->c, 0, &r);
        }
        break;
    case 4:
        snprintf(kbuf, sizeof kbuf, "%lu", (unsigned long)f->n);
        go = candidate(4, kbuf, f->b, f->n, f->c, 0, &r);
        break;
    case 5:
    case 7:
        go = candidate(fm, f->k, "2", f->n, fm == 5 ? 1 : -1, 0, &r);
        break;
    case 6:
    case 8:
        // The second number of the line becomes the global facfrom, but not if that is set
        // already. primeOutputLine prints it again.
        if (f->nnums == 2 && facfrom == 0) facfrom = (unsigned long)f->x1;
        if (fm == 6) {
            snprintf(kbuf, sizeof kbuf, "2^%lu", (unsigned long)((f->n + 1) / 2));
            go = candidate(6, kbuf, "2", f->n, 1, 0, &r);
        } else if (IniGetInt(INI_FILE, "Fermat_only", 0)) {
            // (2^n+1)/3 is handed over as 1*2^n+1 with the known divisor 3, so sgd must be filled
            // before the call.
            snprintf(sgd, sizeof sgd, "3");
            go = candidate(19, "1", "2", f->n, 1, 0, &r);
        } else {
            snprintf(kbuf, sizeof kbuf, "(2^%lu+1)/3", (unsigned long)f->n);
            go = candidate(8, kbuf, "2", f->n, 1, 0, &r);
        }
        break;
    case 11:
    case 12:
        go = candidate(fm, h->ktext, f->b, f->n, fm == 11 ? h->c : f->c, 0, &r);
        break;
    case 13:
    case 14:
        go = candidate(fm, f->k, h->btext, f->n, fm == 13 ? h->c : f->c, 0, &r);
        break;
    case 15:
    case 16:
        *nout = h->n;
        go = candidate(fm, f->k, f->b, h->n, fm == 15 ? h->c : f->c, 0, &r);
        break;
    case 17:
        go = candidate(17, f->k, f->b, f->n, h->c, 0, &r);
        break;
    case 18:
    case 19:
        if (h->fields == 1) {
            char bbuf[24];
            snprintf(kbuf, sizeof kbuf, "%lu", (unsigned long)h->k);
            snprintf(bbuf, sizeof bbuf, "%lu", (unsigned long)h->b);
            // The divisor list goes through the global sgd, since candidate has no parameter for
            // it. It is rewritten for each line because another line may have left its own list
            // there.
            if (fm == 19) snprintf(sgd, sizeof sgd, "%s", h->dtext);
            go = candidate(fm, kbuf, bbuf, f->n, h->c, 0, &r);
        } else {
            if (fm == 19) snprintf(sgd, sizeof sgd, "%s", f->d);
            go = candidate(fm, f->k, f->b, f->n, f->c, 0, &r);
        }
        break;
    case 20:
        go = candidate(20, "1", "10", f->n, -1, 0, &r);
        break;
    case 21:
    case 22:
        go = candidate(fm, "1", f->b, f->n, fm == 21 ? -1 : 1, 0, &r);
        break;
    case 23:
    case 24:
        // The candidate gets the smaller exponent m, and the distance travels in the global ndiff:
        // n = 10 and m = 4 give exponent 4 and ndiff 6.
        ndiff = (unsigned long)(f->n - f->m);
        go = candidate(fm, "1", f->b, f->m, fm == 23 ? h->c : f->c, 0, &r);
        break;
    case 28:
        go = candidate(28, f->k, f->b, f->n, 1, 0, &r);
        break;
    default:
        break;
    }
    // candidate has overwritten the global format, so it is restored here, before the early
    // return, on the stop path as well.
    format = h->format;
    if (!go) return 0;
    if (fm == 6 && r && res2) writeGqLine(f->n);
    *prime = r;
    return 1;
}

// Writes the line's own fields back in their input order, mostly so that the result reads like an
// input line under the same header. Fields that came from the header are left out.
void primeOutputLine(const InputHeader *h, const DataFields *f, char *buf, unsigned len)
{
    unsigned long n = (unsigned long)f->n;
    // Formats without a case leave the buffer empty, and writePrime takes an empty text as nothing
    // to write. The same happens in format 6 when facto, res1 and res2 are all 0.
    buf[0] = 0;
    switch (h->format) {
    case 0: case 5: case 7: case 13:
        snprintf(buf, len, "%s %lu\n", f->k, n);
        break;
    case 3:
        snprintf(buf, len, "%lu %d\n", n, (int)f->c);
        break;
    case 4:
        snprintf(buf, len, "%lu %s %d\n", n, f->b, (int)f->c);
        break;
    case 6:
        // Without a factoring limit in facto, format 6 writes a sentence saying which of the two
        // numbers passed; with one it falls through to the plain columns of format 8.
        if (facto == 0) {
            if (res1 && res2 && a != 0)
                snprintf(buf, len, "%lu (GM(%lu) is Prime in Z+iZ and the norm of GQ(%lu) is %ld-PRP.)\n", n, n, n, a);
            else if (res1 && res2)
                snprintf(buf, len, "%lu (GM(%lu) and GQ(%lu) are Prime in Z+iZ.)\n", n, n, n);
            else if (res1)
                snprintf(buf, len, "%lu (GM(%lu) is Prime in Z+iZ.)\n", n, n);
            else if (res2 && a != 0)
                snprintf(buf, len, "%lu (The norm of GQ(%lu) is %ld-PRP.)\n", n, n, a);
            else if (res2)
                snprintf(buf, len, "%lu (GQ(%lu) is Prime in Z+iZ.)\n", n, n);
            break;
        }
        // fall through
    case 8:
        if (facto != 0 && n > 9999)
            snprintf(buf, len, "%lu %lu\n", n, facto);
        else if (facfrom != 0)
            snprintf(buf, len, "%lu %lu\n", n, facfrom);
        else
            snprintf(buf, len, "%lu\n", n);
        break;
    case 11: case 21: case 22:
        snprintf(buf, len, "%s %lu\n", f->b, n);
        break;
    case 12:
        snprintf(buf, len, "%s %lu %d\n", f->b, n, (int)f->c);
        break;
    case 14:
        snprintf(buf, len, "%s %lu %d\n", f->k, n, (int)f->c);
        break;
    case 15:
        snprintf(buf, len, "%s %s\n", f->k, f->b);
        break;
    case 16:
        snprintf(buf, len, "%s %s %d\n", f->k, f->b, (int)f->c);
        break;
    case 17:
        snprintf(buf, len, "%s %s %lu\n", f->k, f->b, n);
        break;
    case 18:
    case 19:
        if (h->fields == 1)
            snprintf(buf, len, "%lu\n", n);
        else if (h->format == 18)
            snprintf(buf, len, "%s %s %lu %d\n", f->k, f->b, n, (int)f->c);
        else
            snprintf(buf, len, "%s %s %lu %d %s\n", f->k, f->b, n, (int)f->c, f->d);
        break;
    case 20:
        snprintf(buf, len, "%lu\n", n);
        break;
    case 23:
        snprintf(buf, len, "%s %lu %lu\n", f->b, n, (unsigned long)f->m);
        break;
    case 24:
        snprintf(buf, len, "%s %lu %lu %d\n", f->b, n, (unsigned long)f->m, (int)f->c);
        break;
    case 29:
        snprintf(buf, len, "%s %lu %d\n", f->b, n, (int)f->c);
        break;
    default:  // 28: primes of this form are not written
        break;
    }
}

namespace {

// Appends text to a file (created with mode 0666) and flushes it to disk.
void appendFile(const char *name, const char *head, const char *text)
{
    // No name means no output file is wanted, which is not an error.
    if (!name || !name[0]) return;
    int fd = open(name, O_WRONLY | O_APPEND | O_CREAT, 0666);
    if (fd < 0) {
        printf("Could not write the output file %s: %s\n", name, strerror(errno));
        RUN_FAILED = 1;
        return;
    }
    struct stat st;
    // The size before the first write is the point to cut back to on failure. If it cannot be
    // read, -1 turns the cut off.
    off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    bool ok = true;
    int err = 0;
    for (const char *t : {head, text}) {
        if (!t) continue;
        size_t len = strlen(t), done = 0;
        // write may take only part of the text, so the loop continues from done. An interrupted
        // call is repeated, and a result of 0 is reported as a full disk. Once ok is false, a text
        // still to come is not written either.
        while (ok && done < len) {
            ssize_t w1 = write(fd, t + done, len - done);
            if (w1 < 0 && errno == EINTR) continue;
            if (w1 <= 0) {
                ok = false;
                // errno is saved at once, because the ftruncate below can change it before the
                // message is printed.
                err = w1 < 0 ? errno : ENOSPC;
            } else {
                done += (size_t)w1;
            }
        }
    }
    if (!ok) {
        // A line cut short would be read as another number: the file is
        // put back as it was, and the prime stays in the results file.
        if (before >= 0 && ftruncate(fd, before) != 0) {
        }
        printf("Could not write the output file %s: %s\n", name, strerror(err));
        RUN_FAILED = 1;
    }
    fsync(fd);
    close(fd);
}

}  // namespace

void writePrime(const char *headercopy, long headerline, long linenum, const char *outline)
{
    char outfile[300];
    IniGetString(INI_FILE, "PgenOutputFile", outfile, sizeof outfile, nullptr);
    long resultline = IniGetInt(INI_FILE, "ResultLine", 0);
    if (outline && outline[0])
        appendFile(outfile, headerline >= resultline ? headercopy : nullptr, outline);
    IniWriteInt(INI_FILE, "ResultLine", linenum);
}

void writeGqLine(uint64_t n)
{
    char buf[32];
    snprintf(buf, sizeof buf, "%lu\n", (unsigned long)n);
    // The residue of n modulo 8 picks the file: 13 leaves 5 and goes to gqminus.res, 7 goes to
    // gqplus.res.
    appendFile((n % 8 == 3 || n % 8 == 5) ? "gqminus.res" : "gqplus.res", nullptr, buf);
}

// Factoring summary of the Gaussian-Mersenne and (2^n+1)/3 forms (nothing
// counts factored or eliminated yet).
static unsigned long pquotient = 1, pdivisor = 1000000, factored = 0, eliminated = 0;

void factoringSummary(uint64_t n, int atend)
{
    unsigned long q = (unsigned long)(n / pdivisor);
    // The summary appears when the quotient is exactly one above the previous one: from 1999999 to
    // 2000000 it goes from 1 to 2. A jump by two or more prints nothing but still moves pquotient,
    // and a falling quotient wraps to a huge unsigned difference.
    if (atend || q - pquotient == 1) {
        char buf[160];
        snprintf(buf, sizeof buf, "%lu candidates factored, %lu factors found, %lu remaining\n", factored,
                 eliminated, factored - eliminated);
        OutputBoth(buf);
    }
    // The closing call leaves pquotient alone, so it does not disturb the count of steps.
    if (!atend) pquotient = q;
}
