// The fatal exits: 2 when a result reaches the size limit, 3 for a divisor or
// modulus that is not positive, and the refusals of bad arguments.
#include <sys/wait.h>
#include "tests/giants/giant_oracle.h"

namespace {

// A block with room for `digits` digits that leaves the size limit alone.
giant roomy(int digits) {
    giant g = (giant)calloc(1, sizeof(giantstruct) + 2 * (size_t)digits);
    return g;
}

giant small(int v) {
    giant g = newgiant(8);
    itog(v, g);
    return g;
}

void shift_to_limit() {
    free(newgiant(-1));  // limit 2^29 digits
    // The check comes before any digit moves, so the count alone can say
    // the giant is that long.
    giant g = small(1);
    g->sign = (1 << 29) - 1000;
    gshiftleft(16 * 1000, g);
}

void smul_to_limit() {
    // A fresh limit of 2*8 = 16 digits: the carry into digit 16 reaches it.
    free(newgiant(8));
    giant g = roomy(20);
    g->sign = 15;
    for (int i = 0; i < 15; i++) g->digits[i] = 0xFFFF;
    smulg(3, g);
}

// Each death test runs in a freshly started copy of this program, so the
// size limit is the one the test itself sets.
class GiantDeath : public ::testing::Test {
  protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(GiantDeath, SizeLimitExitsWithTwo) {
    EXPECT_EXIT(shift_to_limit(), ::testing::ExitedWithCode(2), "");
    EXPECT_EXIT(smul_to_limit(), ::testing::ExitedWithCode(2), "");
}

TEST_F(GiantDeath, ShiftBelowLimitSurvives) {
    EXPECT_EXIT(
        {
            free(newgiant(8));
            giant g = roomy(20);
            itog(1, g);
            gshiftleft(16 * 14, g);  // 15 digits, below the limit of 16
            exit(g->sign == 15 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(GiantDeath, NonPositiveDivisorExitsWithThree) {
    EXPECT_EXIT(divg(small(0), small(5)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(divg(small(-7), small(100)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(modg(small(0), small(5)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(modg(small(-7), small(100)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(make_recip(small(0), small(0)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(invg(small(-7), small(3)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(powermod(small(3), 5, small(0)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(powermodg(small(3), small(5), small(-4)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(gmodi(0, small(5)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(fxgpuldivg(0, small(5)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(fxgpdivg(small(0), small(5)), ::testing::ExitedWithCode(3), "");
    EXPECT_EXIT(fxgpinvg(small(0), small(5)), ::testing::ExitedWithCode(3), "");
}

TEST_F(GiantDeath, ModgFastPathNeedsNoDivisorCheck) {
    // n equal to d, or both zero: 0 without touching the divisor.
    giant a = small(0), b = small(0);
    modg(a, b);
    EXPECT_EQ(b->sign, 0);
    giant c = small(-5), d = small(-5);
    modg(c, d);
    EXPECT_EQ(d->sign, 0);
    free(a);
    free(b);
    free(c);
    free(d);
}

TEST_F(GiantDeath, NegativeGiantRefusedByTheGmpOperations) {
    EXPECT_EXIT(fxgpdivg(small(7), small(-21)), ::testing::ExitedWithCode(3), "negative giant refused");
    EXPECT_EXIT(fxgpgcdg(small(-4), small(6)), ::testing::ExitedWithCode(3), "negative giant refused");
    EXPECT_EXIT(fxgpgcdg(small(4), small(-6)), ::testing::ExitedWithCode(3), "negative giant refused");
    EXPECT_EXIT(fxgpinvg(small(7), small(-3)), ::testing::ExitedWithCode(3), "negative giant refused");
    EXPECT_EXIT(fxgpuldivg(3, small(-3)), ::testing::ExitedWithCode(3), "negative giant refused");
}

TEST_F(GiantDeath, NegativeExponentsRefused) {
    EXPECT_EXIT(powermod(small(3), -1, small(7)), ::testing::ExitedWithCode(4), "Negative exponent");
    EXPECT_EXIT(powerg(3, -2, small(0)), ::testing::ExitedWithCode(4), "Negative exponent");
    EXPECT_EXIT(power(small(3), -5), ::testing::ExitedWithCode(4), "Negative exponent");
}

TEST_F(GiantDeath, NegativeGiantToGtocAborts) {
    char buf[16];
    EXPECT_DEATH(gtoc(small(-5), buf, 16), "giantext.cpp:76: void gtoc\\(giant, char\\*, int\\): Assertion `g->sign >= 0' failed.");
}

TEST_F(GiantDeath, OversizedNewgiantIsRefusedNotMisallocated) {
    // 2^31 - 1 digits: the sizes are computed without overflow; either the
    // block is granted or the request ends with a message and code 4.
    EXPECT_EXIT(
        {
            giant g = newgiant(2147483647);
            exit(g ? 0 : 1);
        },
        [](int st) { return WIFEXITED(st) && (WEXITSTATUS(st) == 0 || WEXITSTATUS(st) == 4); },
        "Requested giant too big.");
}

}  // namespace
