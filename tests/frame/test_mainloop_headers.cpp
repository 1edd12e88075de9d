// Header recognition and data-line fields of the input files.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame/mainloop.h"

namespace {

// One header line and what recognizeAbcHeader must make of it. A format of -1 means the line is
// refused, and then the other columns are not looked at. The columns are not all compared for each
// accepted form either: fields counts only for formats 18 and 19, and k and b only when fields is
// 1, so a 0 in those columns can be mere filler.
struct AbcCase {
    const char *line;
    long format;
    int fields;
    uint64_t k, b, n;
    int32_t c;
    const char *ktext, *btext, *dtext;
};

}  // namespace

TEST(InputHeaders, AbcFormsAndFixedValues)
{
    // The same format number can come from a form with placeholders and from one with fixed
    // numbers, and fields tells them apart. "($a*$b^$c$d)/$e" gives 19 with 5 fields per data
    // line, while "(5*2^n+1)/3" gives 19 with 1 field, k=5, b=2, c=1 and the divisor kept as the
    // text "3". A fixed k or base in formats 11 to 14 is expected as decimal text, so 0x1b must
    // come out as "27" (16 + 11).
    const AbcCase cases[] = {
        {"ABC ($a^$b-1)/($a-1)\n", 21, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC ($a*$b^$c$d)/$e\n", 19, 5, 0, 0, 0, 0, "", "", ""},
        {"ABC (5*2^n+1)/3\n", 19, 1, 5, 2, 0, 1, "", "", "3"},
        {"ABC 3*2^n+1\n", 18, 1, 3, 2, 0, 1, "", "", ""},
        {"ABC 7*10^n-3\n", 18, 1, 7, 10, 0, -3, "", "", ""},
        {"ABC $a^$b-$a^$c$d\n", 24, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (2^$a$b)^2-2\n", 3, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC ($a^$b$c)^2-2\n", 29, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC DivPhi($a*$b^$c+1)\n", 28, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (10^$a-1)/9\n", 20, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$a$c\n", 4, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$c$d\n", 18, 4, 0, 0, 0, 0, "", "", ""},
        // Two blanks after ABC and a comment after the form.
        {"ABC  $a*$b^$c$d  // sieved to 1e9\n", 18, 4, 0, 0, 0, 0, "", "", ""},
        {"ABC\t$a*$b^$c$d\r\n", 18, 4, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*2^$b+1\n", 5, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 4^$a+1\n", 6, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (2^$a+1)/3\n", 8, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a^$b+1\n", 22, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a$b$c\n", 26, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a$b\n", 25, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a\n", 27, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^100+1\n", 15, 0, 0, 0, 100, 1, "", "", ""},
        {"ABC $a*$b^100-1\n", 15, 0, 0, 0, 100, -1, "", "", ""},
        {"ABC $a*$b^100$c\n", 16, 0, 0, 0, 100, 0, "", "", ""},
        {"ABC $a*$b^$c+5\n", 17, 0, 0, 0, 0, 5, "", "", ""},
        {"ABC $a*$b^$c-5\n", 17, 0, 0, 0, 0, -5, "", "", ""},
        {"ABC $a^$b-$a^$c+1\n", 23, 0, 0, 0, 0, 1, "", "", ""},
        {"ABC $a^$b-$a^$c-1\n", 23, 0, 0, 0, 0, -1, "", "", ""},
        {"ABC 27*$a^$b+1\n", 11, 0, 0, 0, 0, 1, "27", "", ""},
        {"ABC 27*$a^$b-1\n", 11, 0, 0, 0, 0, -1, "27", "", ""},
        {"ABC 0x1b*$a^$b-1\n", 11, 0, 0, 0, 0, -1, "27", "", ""},  // read with %lli
        {"ABC 27*$a^$b$c\n", 12, 0, 0, 0, 0, 0, "27", "", ""},
        {"ABC $a*10^$b+1\n", 13, 0, 0, 0, 0, 1, "", "10", ""},
        {"ABC $a*10^$b-7\n", 13, 0, 0, 0, 0, -7, "", "10", ""},
        {"ABC $a*10^$b$c\n", 14, 0, 0, 0, 0, 0, "", "10", ""},
        // Not known, or fixed values that are not numbers a test can take.
        {"ABC\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$c\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABCD\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC -3*2^n+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (3*2^n+1)/-3\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^-5+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC -27*$a^$b+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*1^$b+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        // Only a form understood to its end is taken.
        {"ABC 4+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 27*$a^$bx\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 27*$a^$b+1x\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 27*$a^$b+$c\n", 12, 0, 0, 0, 0, 0, "27", "", ""},
        {"ABC $a*$b^100+$c\n", 16, 0, 0, 0, 100, 0, "", "", ""},
        {"ABC $a*$b^100\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^100+1+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$c+5y\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$c+-5\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a^$b-$a^$c+1)\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 3*2^n+1junk\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 3*2^n1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (5*2^n+1)/3)\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC (5*2^n+1)/0\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 3*1^n+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 0*2^n+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*10^$b$cz\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        // Numbers out of range of the tests are refused, not wrapped.
        {"ABC $a*$b^100+2147483647\n", 15, 0, 0, 0, 100, 2147483647, "", "", ""},
        {"ABC $a*$b^100-2147483647\n", 15, 0, 0, 0, 100, -2147483647, "", "", ""},
        {"ABC $a*$b^100+2147483648\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^18446744073709551616+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 3*2^n-2147483648\n", 18, 1, 3, 2, 0, INT32_MIN, "", "", ""},
        {"ABC 3*2^n+2147483648\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 18446744073709551616*2^n+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC 9223372036854775808*$a^$b+1\n", -1, 0, 0, 0, 0, 0, "", "", ""},
        {"ABC $a*$b^$c+99999999999\n", -1, 0, 0, 0, 0, 0, "", "", ""},
    };
    for (const AbcCase &t : cases) {
        // Each row gets its own header, so a value missed by the recognizer cannot be hidden by
        // one left from the row before.
        InputHeader h;
        long got = recognizeAbcHeader(t.line, &h);
        EXPECT_EQ(got, t.format) << t.line;
        // This stands before the skip below on purpose: a refused line must leave -1 in the header
        // too, because the helper abc() further down drops the return value and its users look at
        // h.format.
        EXPECT_EQ(h.format, t.format) << t.line;
        if (t.format < 0) continue;
        if (t.format == 18 || t.format == 19) {
            EXPECT_EQ(h.fields, t.fields) << t.line;
        }
        // For a form such as "$a*10^$b+1" the fixed base is checked through btext ("10"), while
        // the b column holds 0 and is not compared.
        if (t.fields == 1) {
            EXPECT_EQ(h.k, t.k) << t.line;
            EXPECT_EQ(h.b, t.b) << t.line;
        }
        // An exponent fixed in the header is expected here, such as 100 from "$a*$b^100+1". It is
        // 0 where the exponent comes from the data lines. The same holds for c on the next line:
        // "27*$a^$b+$c" expects 0 because c is a placeholder there.
        EXPECT_EQ(h.n, t.n) << t.line;
        EXPECT_EQ(h.c, t.c) << t.line;
        EXPECT_STREQ(h.ktext, t.ktext) << t.line;
        EXPECT_STREQ(h.btext, t.btext) << t.line;
        EXPECT_STREQ(h.dtext, t.dtext) << t.line;
    }
}

TEST(InputHeaders, AbcHeaderOfFullLineLengthIsCut)
{
    // The form is cut at the first blank however long the rest of the line.
    std::string line = "ABC $a*$b^$c$d " + std::string(LINE_BUF_LEN - 20, 'x') + "\n";
    // The line above has 15 characters up to and including the blank, LINE_BUF_LEN - 20 of filler
    // and a newline, LINE_BUF_LEN - 4 in total. It therefore still fits a line buffer together
    // with its terminating NUL.
    InputHeader h;
    EXPECT_EQ(recognizeAbcHeader(line.c_str(), &h), 18);
    // Here no blank ends the form, so the whole run of LINE_BUF_LEN - 10 characters has to be
    // handled as the form itself. It must be refused with -1 and not matched by its beginning.
    std::string form = "ABC " + std::string(LINE_BUF_LEN - 10, '$') + "\n";
    EXPECT_EQ(recognizeAbcHeader(form.c_str(), &h), -1);
}

TEST(InputHeaders, NewPgenFields)
{
    // got is the number of fields read, and a header needs at least four. In "1000000:1:3:2" the
    // letter is the character '1', the chain count 3 and the base 2, and the absent mask becomes
    // 0. The base is compared as decimal text, so 0x10 is expected as "16". Rows with got below 4
    // leave the other columns unused.
    struct {
        const char *line;
        int got;
        char letter;
        unsigned long chain, mask;
        const char *base;
    } cases[] = {
        {"1000000:P:1:2:257\n", 5, 'P', 1, 257, "2"},
        {"1000000:T:0:10:3\n", 5, 'T', 1, 3, "10"},  // chain count 0 is 1
        {"1000000:1:3:2\n", 4, '1', 3, 0, "2"},      // four fields: mask 0
        {"1000000:M:1:0x10:0\n", 5, 'M', 1, 0, "16"},
        {"1000000:P\n", 2, 0, 0, 0, nullptr},
        {"1000000:P:1\n", 3, 0, 0, 0, nullptr},
        {"3 5\n", 1, 0, 0, 0, nullptr},
        {"\n", 0, 0, 0, 0, nullptr},
        {"", 0, 0, 0, 0, nullptr},
        {"xyz\n", 0, 0, 0, 0, nullptr},
    };
    for (auto &t : cases) {
        InputHeader h;
        EXPECT_EQ(readNewPgenHeader(t.line, &h), t.got) << t.line;
        if (t.got < 4) continue;
        EXPECT_EQ(h.format, 0);
        EXPECT_EQ(h.letter, t.letter);
        EXPECT_EQ(h.chain, t.chain);
        EXPECT_EQ(h.mask, t.mask);
        EXPECT_STREQ(h.btext, t.base);
    }
    InputHeader h;
    // The count is still 5 for the negative base, so the return value alone does not show the
    // problem; h.b being 0 does. Converted to 64 unsigned bits, -2 would be 18446744073709551614.
    ASSERT_EQ(readNewPgenHeader("5:P:1:-2:0\n", &h), 5);
    EXPECT_EQ(h.b, 0u) << "a negative base is not taken as a huge one";
}

namespace {

// Builds a header for the data-line tests from an ABC line. The result of the recognizer is
// dropped, so a mistyped line shows up only as a format of -1 in the returned header.
InputHeader abc(const char *line)
{
    InputHeader h;
    recognizeAbcHeader(line, &h);
    return h;
}

}  // namespace

TEST(DataLines, FieldsByForm)
{
    // One object serves every row, so an accepted line must also reset the fields its form does
    // not supply. The row with c = INT32_MIN is directly followed by "3*2^n+1" with "100", which
    // expects empty k and b and a c of 0 again.
    static DataFields f;
    // Values fixed in the header are not copied into the data fields: "$a*$b^100$c" with "7 10 -1"
    // expects n = 0, since the 100 stays in the header. In "$a*$b^$a$c" the first number is the
    // exponent, so "10 3 1" gives n = 10, b = "3" and an empty k. For "$a^$b+1" the exponent must
    // be a power of two: 16 passes, while 12 and 0 are refused. The differences of two powers need
    // n > m.
    struct {
        const char *header;
        const char *line;
        int ok;
        const char *k, *b;
        uint64_t n, m;
        int32_t c;
    } cases[] = {
        {"ABC $a*$b^$c$d", "3 2 100 -1\n", 1, "3", "2", 100, 0, -1},
        {"ABC $a*$b^$c$d", "3 2 100 +1 trailing text\n", 1, "3", "2", 100, 0, 1},
        {"ABC $a*$b^$c$d", "3 2 100\n", 0, "", "", 0, 0, 0},
        {"ABC $a*$b^$c$d", "3 2 -100 1\n", 0, "", "", 0, 0, 0},      // n is unsigned
        {"ABC $a*$b^$c$d", "3x 2 100 1\n", 0, "", "", 0, 0, 0},      // k digits
        {"ABC $a*$b^$c$d", "3 2 100x 1\n", 0, "", "", 0, 0, 0},
        {"ABC $a*$b^$c$d", "3 2 18446744073709551615 1\n", 1, "3", "2", UINT64_MAX, 0, 1},
        {"ABC $a*$b^$c$d", "3 2 18446744073709551616 1\n", 0, "", "", 0, 0, 0},  // n out of range
        {"ABC $a*$b^$c$d", "3 2 10 2147483648\n", 0, "", "", 0, 0, 0},           // c out of range
        {"ABC $a*$b^$c$d", "3 2 10 -2147483648\n", 1, "3", "2", 10, 0, INT32_MIN},
        {"ABC 3*2^n+1", "100\n", 1, "", "", 100, 0, 0},
        {"ABC 3*2^n+1", "abc\n", 0, "", "", 0, 0, 0},
        {"ABC $a*$b^$a$c", "10 3 1\n", 1, "", "3", 10, 0, 1},
        {"ABC $a^$b+1", "2 12\n", 0, "", "", 0, 0, 0},  // n not a power of two
        {"ABC $a^$b+1", "2 0\n", 0, "", "", 0, 0, 0},
        {"ABC $a^$b+1", "2 16\n", 1, "", "2", 16, 0, 0},
        {"ABC $a^$b-$a^$c+1", "3 10 10\n", 0, "", "", 0, 0, 0},  // m >= n
        {"ABC $a^$b-$a^$c+1", "3 10 4\n", 1, "", "3", 10, 4, 0},
        {"ABC $a^$b-$a^$c$d", "3 10 4 -1\n", 1, "", "3", 10, 4, -1},
        {"ABC ($a*$b^$c$d)/$e", "1 2 7 1 7.11\n", 1, "1", "2", 7, 0, 1},  // a list of divisors
        {"ABC ($a*$b^$c$d)/$e", "1 2 7 1 7x11\n", 0, "", "", 0, 0, 0},    // divisor digits
        {"ABC ($a*$b^$c$d)/$e", "1 2 7 1 3\n", 1, "1", "2", 7, 0, 1},
        {"ABC (2^$a$b)^2-2", "3 1\n", 1, "", "", 3, 0, 1},
        {"ABC (2^$a$b)^2-2", "3 2\n", 0, "", "", 0, 0, 0},  // c other than +-1
        {"ABC (2^$a$b)^2-2", "0 1\n", 0, "", "", 0, 0, 0},  // no 2^(n-1)
        {"ABC ($a^$b$c)^2-2", "5 3 -1\n", 1, "", "5", 3, 0, -1},
        {"ABC ($a^$b$c)^2-2", "5 3 7\n", 0, "", "", 0, 0, 0},  // c other than +-1
        {"ABC ($a^$b$c)^2-2", "9 100 2147483647\n", 0, "", "", 0, 0, 0},
        {"ABC ($a^$b$c)^2-2", "2 3 7\n", 0, "", "", 0, 0, 0},
        {"ABC $a$b", "1 2\n", 0, "", "", 0, 0, 0},  // never tested
        {"ABC $a*$b^100$c", "7 10 -1\n", 1, "7", "10", 0, 0, -1},
        {"ABC 27*$a^$b$c", "10 5 1\n", 1, "", "10", 5, 0, 1},
    };
    for (auto &t : cases) {
        InputHeader h = abc(t.header);
        // A header that is not recognized stops the test here, so it cannot be mistaken for a data
        // line that was refused.
        ASSERT_GE(h.format, 0) << t.header;
        int ok = readDataLine(&h, t.line, &f);
        EXPECT_EQ(ok, t.ok) << t.header << " | " << t.line;
        // After a refusal the contents of f are not specified by this test, so they are compared
        // only when the line was accepted and was meant to be.
        if (!ok || !t.ok) continue;
        EXPECT_STREQ(f.k, t.k) << t.line;
        EXPECT_STREQ(f.b, t.b) << t.line;
        EXPECT_EQ(f.n, t.n) << t.line;
        EXPECT_EQ(f.m, t.m) << t.line;
        EXPECT_EQ(f.c, t.c) << t.line;
    }
}

TEST(DataLines, DivisorListsOfTheCofactorForm)
{
    static DataFields f;
    InputHeader h = abc("ABC ($a*$b^$c$d)/$e");
    // A list is made of runs of digits with a single '.' or '/' between them, and the two
    // separators may be mixed as in "3.5/7". It must begin and end with a digit, and two
    // separators in a row are refused, as are commas, stars and signs.
    struct {
        const char *d;
        bool ok;
    } cases[] = {
        {"1531", true}, {"1531.19687", true}, {"1531/19687", true}, {"3.5/7", true},
        {"1531..19687", false}, {"1531.", false}, {".1531", false}, {"/7", false}, {"7/", false},
        {"7//11", false}, {"7,11", false}, {"7*11", false}, {"-7", false}, {"7.-11", false},
    };
    for (auto &t : cases) {
        std::string line = std::string("3 2 1458 1 ") + t.d + "\n";
        EXPECT_EQ(readDataLine(&h, line.c_str(), &f), t.ok ? 1 : 0) << t.d;
        if (t.ok) {
            EXPECT_STREQ(f.d, t.d) << "the list is kept as written";
        }
    }
}

TEST(DataLines, TextFieldsUpTo19999Characters)
{
    static DataFields f;
    InputHeader h = abc("ABC $a*$b^$c$d");
    // FIELD_LEN - 1 digits is the longest text that leaves room for the terminating NUL in
    // FIELD_LEN characters. One digit more must fail the whole line: a k that lost its last digit
    // would be a different number, and the wrong candidate would be tested.
    std::string k(FIELD_LEN - 1, '7');
    EXPECT_EQ(readDataLine(&h, (k + " 2 10 1\n").c_str(), &f), 1);
    EXPECT_EQ(strlen(f.k), (size_t)FIELD_LEN - 1);
    std::string k2(FIELD_LEN, '7');
    EXPECT_EQ(readDataLine(&h, (k2 + " 2 10 1\n").c_str(), &f), 0) << "a longer field is refused, not cut";
}

TEST(DataLines, NewPgenExponentCannotWrapBelowZero)
{
    static DataFields f;
    InputHeader h;
    // The first exponent tested is n - 1, so n = 0 would wrap to 2^64 - 1. The smallest n the line
    // may carry is therefore 1.
    ASSERT_EQ(readNewPgenHeader("1000:1:2:2:0\n", &h), 5);  // letter 1 tests from n-1
    EXPECT_EQ(readDataLine(&h, "3 0\n", &f), 0);
    EXPECT_EQ(readDataLine(&h, "3 1\n", &f), 1);
    ASSERT_EQ(readNewPgenHeader("1000:P:1:2:29\n", &h), 5);  // mask 0x1d starts at n-1
    EXPECT_EQ(readDataLine(&h, "3 0\n", &f), 0);
    // 63 is 0x3f, which contains both 0x1d and 0x2e. The lowest exponent wanted is then n - 2, so
    // n = 1 must be refused as well and 2 is the first one accepted.
    ASSERT_EQ(readNewPgenHeader("1000:P:1:2:63\n", &h), 5);  // 0x1d and 0x2e: n-2
    EXPECT_EQ(readDataLine(&h, "3 1\n", &f), 0);
    EXPECT_EQ(readDataLine(&h, "3 2\n", &f), 1);
    // nor above 2^64 - 1 at the last link
    ASSERT_EQ(readNewPgenHeader("1000:1:5:2:0\n", &h), 5);
    // The accepted value is 2^64 - 8, so adding 7 just reaches 2^64 - 1. With the next value, 2^64
    // - 7, the same sum would wrap to 0, and that line is refused.
    EXPECT_EQ(readDataLine(&h, "3 18446744073709551608\n", &f), 1);
    EXPECT_EQ(readDataLine(&h, "3 18446744073709551609\n", &f), 0);
    EXPECT_EQ(readDataLine(&h, "3 18446744073709551615\n", &f), 0);
}

// The third argument of risingField picks what is asked for: 1 gives the exponent through n, 0
// gives the text of k through k. The return value is 0 when the form has no such field, so the
// outputs may be used only after a 1.
TEST(DataLines, RisingFields)
{
    static DataFields f;
    uint64_t n = 0;
    const char *k = nullptr;
    InputHeader h = abc("ABC $a*$b^100$c");
    ASSERT_EQ(readDataLine(&h, "7 10 1\n", &f), 1);
    // f.n is 0 for this form because the exponent stands in the header, so a caller comparing f.n
    // directly would see no exponent at all.
    ASSERT_EQ(risingField(&h, &f, 1, &n, &k), 1);
    EXPECT_EQ(n, 100u) << "the header's n";
    ASSERT_EQ(risingField(&h, &f, 0, &n, &k), 1);
    EXPECT_STREQ(k, "7");
    h = abc("ABC $a*$b^$a$c");
    ASSERT_EQ(readDataLine(&h, "12 3 1\n", &f), 1);
    ASSERT_EQ(risingField(&h, &f, 0, &n, &k), 1);
    EXPECT_STREQ(k, "12") << "form 4 compares the text of n";
    h = abc("ABC $a^$b-$a^$c+1");
    ASSERT_EQ(readDataLine(&h, "3 10 4\n", &f), 1);
    ASSERT_EQ(risingField(&h, &f, 1, &n, &k), 1);
    EXPECT_EQ(n, 10u) << "the larger exponent";
    EXPECT_EQ(risingField(&h, &f, 0, &n, &k), 0) << "no k field";
    h = abc("ABC 3*2^n+1");
    ASSERT_EQ(readDataLine(&h, "5\n", &f), 1);
    // k is fixed at 3 for the whole file here, so there is no k that could rise from line to line.
    EXPECT_EQ(risingField(&h, &f, 0, &n, &k), 0);
}

TEST(DataLines, OutputLines)
{
    static DataFields f;
    char buf[256];
    // The output repeats just the fields taken from the data line, in the order of the header,
    // with one blank between them and text after the last field dropped. "3  2\t100   -1 x"
    // becomes "3 2 100 -1", and for "27*$a^$b+1" the fixed 27 and +1 are left out. The DivPhi form
    // reads its line but yields an empty output.
    struct {
        const char *header, *line, *out;
    } cases[] = {
        {"ABC $a*$b^$a$c", "10 3 1\n", "10 3 1\n"},
        {"ABC $a*$b^$c$d", "3  2\t100   -1 x\n", "3 2 100 -1\n"},
        {"ABC ($a*$b^$c$d)/$e", "1 2 7 1 3\n", "1 2 7 1 3\n"},
        {"ABC 3*2^n+1", "5\n", "5\n"},
        {"ABC $a^$b-$a^$c+1", "3 10 4\n", "3 10 4\n"},
        {"ABC $a^$b-$a^$c$d", "3 10 4 -1\n", "3 10 4 -1\n"},
        {"ABC (2^$a$b)^2-2", "3 -1\n", "3 -1\n"},
        {"ABC ($a^$b$c)^2-2", "5 3 1\n", "5 3 1\n"},
        {"ABC $a*$b^100$c", "7 10 -1\n", "7 10 -1\n"},
        {"ABC $a*$b^100+1", "7 10\n", "7 10\n"},
        {"ABC 27*$a^$b+1", "10 5\n", "10 5\n"},
        {"ABC $a*10^$b$c", "7 5 -1\n", "7 5 -1\n"},
        {"ABC DivPhi($a*$b^$c+1)", "1 2 5\n", ""},
    };
    for (auto &t : cases) {
        InputHeader h = abc(t.header);
        // primeOutputLine works from what readDataLine left in f, so a line that was not accepted
        // must end the test before the output is built.
        ASSERT_EQ(readDataLine(&h, t.line, &f), 1) << t.header << " | " << t.line;
        primeOutputLine(&h, &f, buf, sizeof buf);
        EXPECT_STREQ(buf, t.out) << t.header;
    }
}
