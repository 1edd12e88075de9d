// Result texts of the Gerbicz-checked loop: RES64, ETA, error-count
// messages and verdict lines.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "giants/giants.h"
#include "primality/prpresult.h"

namespace {

// Compares the text and counter helpers of the checked loop with fixed expected results, one group
// of helpers per test. The error tests share one packed 64-bit word: the counter test fills its
// bit fields through inc_error_count, and the message test builds such words by hand and reads
// back the wording. Several cases pass a buffer shorter than the text to pin down truncation. The
// last test covers the modular arithmetic on shift counts.
TEST(FormatResidue, FourLowestDigitsMostSignificantFirst)
{
    giant g = newgiant(16);
    itog(0xBEEF, g);
    char buf[17];
    formatresidue(g, buf);
    EXPECT_STREQ(buf, "000000000000BEEF");

    mpz_t z;
    // This value has 32 hex digits, so only its low 64 bits, the last 16 digits, may appear. Zero
    // must still print all 16 digits, which with the terminator fill buf exactly.
    mpz_init_set_str(z, "123456789ABCDEF0FEDCBA9876543210", 16);
    mpztog(z, g);
    formatresidue(g, buf);
    EXPECT_STREQ(buf, "FEDCBA9876543210");
    mpz_set_ui(z, 0);
    mpztog(z, g);
    formatresidue(g, buf);
    EXPECT_STREQ(buf, "0000000000000000");
    mpz_clear(z);
    free(g);
}

TEST(FormatETA, DayAndClockForms)
{
    char buf[64];
    // 300000 s is 3 days (259200 s) plus 40800 s, which is 11 h 20 min; the day form drops the
    // seconds.
    formatETA(300000.0, buf, sizeof(buf));
    EXPECT_STREQ(buf, ", ETA: 3d 11:20");
    formatETA(7265.0, buf, sizeof(buf));
    EXPECT_STREQ(buf, ", ETA: 02:01:05");
    // Exactly 2.5 days still uses the clock form, so its hours may pass 24.
    formatETA(2.5 * 86400, buf, sizeof(buf));
    EXPECT_STREQ(buf, ", ETA: 60:00:00");
    // A negative estimate is shown as zero.
    formatETA(-5.0, buf, sizeof(buf));
    EXPECT_STREQ(buf, ", ETA: 00:00:00");
}

TEST(ErrorCounter, SaturatesPerField)
{
    uint64_t c = 0;
    for (int i = 0; i < 100; i++)
        inc_error_count(ERRCNT_ROUNDOFF_SHIFT, &c);
    // The field at bit 8 is six bits wide: 100 increments must stop at 63, since a carry would
    // spill into the field at bit 16.
    EXPECT_EQ((c >> 8) & 0x3F, 63u);
    for (int i = 0; i < 20; i++)
        inc_error_count(ERRCNT_CHECK_SHIFT, &c);
    EXPECT_EQ((c >> 20) & 0xF, 15u);
    EXPECT_EQ((c >> 8) & 0x3F, 63u);  // neighbours untouched
    EXPECT_EQ(c & ERRCNT_FLAG14, 0u);
    EXPECT_EQ((c >> 24) & 0x3F, 0u);
}

TEST(ErrorCountMessage, Styles)
{
    char buf[400];
    // No errors, or only repeatable ones: nothing.
    EXPECT_EQ(make_error_count_message(0, 3, buf, sizeof(buf)), 0);
    // The one error counted at bit 8 is cancelled by the one repeatable error at bit 24, so no
    // message is due.
    EXPECT_EQ(make_error_count_message(1ULL << 24 | 1ULL << 8, 3, buf, sizeof(buf)), 0);

    // Two round-off errors, style 3, no check.
    ASSERT_EQ(make_error_count_message(2ULL << 8, 3, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "Possible hardware errors have occurred during the test! 2 ROUNDOFF > 0.4.\n"
                      "Confidence in final result is fair.\n");
    // With a check active the confidence is excellent.
    ASSERT_EQ(make_error_count_message(2ULL << 8, 3 | 0x8000, buf, sizeof(buf)), 1);
    EXPECT_NE(std::string(buf).find("excellent"), std::string::npos);

    // Gerbicz errors name hardware errors.
    ASSERT_EQ(make_error_count_message(1ULL << 20, 2, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "Hardware errors!  1 error.  Confidence in end result is excellent.\n");
    ASSERT_EQ(make_error_count_message(7ULL << 8 | 2ULL << 24, 2, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "Possible hardware errors!  7 errors, 2 were repeatable (not errors).  "
                      "Confidence in end result is poor.\n");

    // Style 1 yields a fragment to append to a line, hence the leading comma and no newline.
    ASSERT_EQ(make_error_count_message(3ULL << 16, 1, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, ", errors: 3, confidence: excellent");

    // A long list breaks the line; the repeatable note follows.
    ASSERT_EQ(make_error_count_message(15ULL << 20 | 2ULL << 8 | 1ULL << 16 | 1ULL << 24, 3, buf, sizeof(buf)), 1);
    EXPECT_STREQ(buf, "Hardware errors have occurred during the test!\n"
                      "15 or more Gerbicz/double-check errors, 2 ROUNDOFF > 0.4, 1 ILLEGAL SUMOUT/bad FFT data\n"
                      "of which 1 was repeatable (not a hardware error).\nConfidence in final result is fair.\n");
    // The buffer bound is kept.
    char small[20];
    // Truncation is not reported as failure: the call still returns 1, and 19 characters plus the
    // terminator fill the array.
    ASSERT_EQ(make_error_count_message(2ULL << 8, 3, small, sizeof(small)), 1);
    EXPECT_EQ(strlen(small), sizeof(small) - 1);
}

TEST(Verdict, Texts)
{
    char buf[300];
    formatPRPVerdict(buf, sizeof(buf), "3*2^2208+1", 6, 5, 1, "", 666);
    EXPECT_STREQ(buf, "3*2^2208+1 is prime! (666 decimal digits)");
    // Base 3 with type 1 adds no prefix to RES64, while base 5 with type 2 below names both.
    formatPRPVerdict(buf, sizeof(buf), "X", 1, 3, 0, "0123456789ABCDEF", 400);
    EXPECT_STREQ(buf, "X is not prime.  RES64: 0123456789ABCDEF.");
    formatPRPVerdict(buf, sizeof(buf), "X", 2, 5, 0, "0123456789ABCDEF", 400);
    EXPECT_STREQ(buf, "X is not prime.  Base-5 Type-2 RES64: 0123456789ABCDEF.");
    formatPRPVerdict(buf, sizeof(buf), "X", 6, 3, 0, "0123456789ABCDEF", 400);
    EXPECT_STREQ(buf, "X is not prime.  Proth RES64: 0123456789ABCDEF.");
    formatPRPVerdict(buf, sizeof(buf), "X", 2, 3, 1, "", 400);
    EXPECT_STREQ(buf, "X is a Strong Probable prime! (400 decimal digits)");
    formatPRPVerdict(buf, sizeof(buf), "X", 5, 7, 1, "", 400);
    EXPECT_STREQ(buf, "X is a Fermat Probable prime (7-PRP)! (400 decimal digits)");
    char tiny[10];
    formatPRPVerdict(tiny, sizeof(tiny), "a long text here", 1, 3, 0, "0123456789ABCDEF", 1);
    EXPECT_EQ(strlen(tiny), sizeof(tiny) - 1);
}

TEST(Shift, KeptModuloTheOrderOfTwo)
{
    // 2^n = -1 mod 2^n+1: shifts live modulo 2n; 2^n = 1 mod 2^n-1: modulo n.
    EXPECT_EQ(shiftPeriod(2048, 1), 4096u);
    EXPECT_EQ(shiftPeriod(2048, -1), 2048u);
    EXPECT_EQ(doubleShift(1500, 2048, 1), 3000u);
    // 6000 passes the period 4096 once and becomes 1904; with c = -1 the period is 2048, so 3000
    // becomes 952.
    EXPECT_EQ(doubleShift(3000, 2048, 1), 6000u - 4096u);
    EXPECT_EQ(doubleShift(1500, 2048, -1), 3000u - 2048u);
    EXPECT_EQ(incShift(4095, 2048, 1), 0u);
}

} // namespace
