// Timers, round-off accessors, bit helpers and the fatal exits of the FFT library.
#include <gtest/gtest.h>

#include <string>

#include "fxgpnum/fxgpnum.h"

namespace {

// File-level because the output hooks are plain function pointers and cannot carry a fixture
// object.
std::string captured;
// Appends, so text sent in several calls is still compared as one string; whoever compares must
// clear it first.
int capture(const char *text)
{
    captured += text;
    return 0;
}

struct SetupTimers : ::testing::Test {
    void SetUp() override
    {
        fxgpclear_timers();
        captured.clear();
        fxgpsetoutputs(capture, capture);
        // A test may leave this global at 1, and TearDown does not restore it, so it is reset
        // here.
        CUMULATIVE_TIMING = 0;
    }
    void TearDown() override
    {
        fxgpsetoutputs(nullptr, nullptr);
        // Printing a timer stores capture here, and the pointer would otherwise outlive the test.
        printfunction = nullptr;
        fxgpclear_timers();
    }
};

TEST_F(SetupTimers, PrintsMillisecondsBelowOneSecondAndSecondsAbove)
{
    // Times are in milliseconds. Exactly 1000.0 already counts as seconds, and flag 1 appends a
    // newline: 1500.0 with flag 1 gives "1.500 sec.\n".
    struct {
        double ms;
        int flags;
        const char *text;
    } cases[] = {
        {999.0, 0, "999.000 ms."},      {1500.0, 0, "1.500 sec."},   {1000.0, 0, "1.000 sec."},
        {0.25, 0, "0.250 ms."},         {999.0, 1, "999.000 ms.\n"}, {1500.0, 1, "1.500 sec.\n"},
        {123456.0, 0, "123.456 sec."},
    };
    for (const auto &c : cases) {
        captured.clear();
        fxgptimers[3] = c.ms;
        fxgpprint_timer(3, c.flags);
        EXPECT_EQ(captured, c.text) << c.ms;
        char buf[40];
        fxgpwrite_timer(buf, 3, c.flags);
        EXPECT_STREQ(buf, c.text);
    }
    // The print makes the screen printer the library's printer.
    EXPECT_EQ(printfunction, (fxgpoutput_fn)capture);
}

TEST_F(SetupTimers, ClearingFlags)
{
    fxgptimers[2] = 5.0;
    fxgpprint_timer(2, 0);
    EXPECT_EQ(fxgptimers[2], 5.0);
    // Flag 2 zeroes the timer after printing, whereas flag 4 below does so only while
    // CUMULATIVE_TIMING is 0.
    fxgpprint_timer(2, 2);
    EXPECT_EQ(fxgptimers[2], 0.0);

    fxgptimers[2] = 5.0;
    CUMULATIVE_TIMING = 1;
    fxgpprint_timer(2, 4);
    EXPECT_EQ(fxgptimers[2], 5.0);
    char buf[40];
    fxgpwrite_timer(buf, 2, 4);
    EXPECT_EQ(fxgptimers[2], 5.0);
    CUMULATIVE_TIMING = 0;
    fxgpwrite_timer(buf, 2, 4);
    EXPECT_EQ(fxgptimers[2], 0.0);
}

TEST_F(SetupTimers, StartEndAccumulateAndIgnoreRepeats)
{
    fxgpstart_timer(4);
    // Slot i + 10 holds the running flag of timer i, so timer 4 uses slot 14.
    EXPECT_EQ(fxgptimers[14], 1.0);
    double running = fxgptimers[4];
    fxgpstart_timer(4);   // already running: nothing changes
    EXPECT_EQ(fxgptimers[4], running);
    fxgpend_timer(4);
    EXPECT_EQ(fxgptimers[14], 0.0);
    double first = fxgptimers[4];
    EXPECT_GE(first, 0.0);
    fxgpend_timer(4);     // not running: nothing changes
    EXPECT_EQ(fxgptimers[4], first);

    // Two intervals add up: a preset value survives a start and an end.
    fxgptimers[4] = 1000.0;
    fxgpstart_timer(4);
    fxgpend_timer(4);
    EXPECT_GE(fxgptimers[4], 1000.0);
    // The loose upper bound tolerates a slow machine but still catches a raw clock reading left in
    // the slot.
    EXPECT_LT(fxgptimers[4], 1000.0 + 60000.0);

    // Indices above 9 are ignored by start and end.
    fxgpstart_timer(10);
    // Slot 10 is the running flag of timer 0, so accepting index 10 as a timer would corrupt it.
    EXPECT_EQ(fxgptimers[10], 0.0);
    EXPECT_EQ(fxgptimers[20 - 1], 0.0);
}

TEST_F(SetupTimers, DivideValueClear)
{
    fxgptimers[1] = 3000.0;
    fxgpdivide_timer(1, 4);
    EXPECT_EQ(fxgptimers[1], 750.0);
    // The slot holds milliseconds, the accessor returns seconds: 3000 / 4 = 750 ms = 0.75.
    EXPECT_DOUBLE_EQ(fxgptimer_value(1), 0.75);
    fxgptimers[11] = 1.0;
    fxgpclear_timer(1);
    EXPECT_EQ(fxgptimers[1], 0.0);
    EXPECT_EQ(fxgptimers[11], 1.0);   // the running flag stays
    fxgpclear_timers();
    for (int i = 0; i < 20; i++)
        EXPECT_EQ(fxgptimers[i], 0.0);
}

TEST(SetupRoundoff, ClearAndGet)
{
    MAXERR = 0.3;
    EXPECT_EQ(fxgp_get_maxerr(), 0.3);
    fxgp_clear_maxerr();
    EXPECT_EQ(fxgp_get_maxerr(), 0.0);
}

TEST(SetupBits, BitLengthAndBitValue)
{
    EXPECT_EQ(ulbitlen(0), 0);
    EXPECT_EQ(ulbitlen(1), 1);
    EXPECT_EQ(ulbitlen(5), 3);
    // Expects a 64-bit unsigned long, as does the shift by 63 below.
    EXPECT_EQ(ulbitlen(~0UL), 64);
    EXPECT_EQ(ulbitval(5, 0), 1);
    EXPECT_EQ(ulbitval(5, 1), 0);
    EXPECT_EQ(ulbitval(5, 2), 1);
    EXPECT_EQ(ulbitval(5, 3), 0);
    // Bit 70 lies past the word, where a plain shift would be undefined; the result must be 0.
    EXPECT_EQ(ulbitval(5, 70), 0);
    EXPECT_EQ(ulbitval(1UL << 63, 63), 1);
}

}  // namespace
