// FFT_Increment on every representation: the longer lengths it asks for
// still set up within their buffers and square exactly (GMP oracle).
#include <gtest/gtest.h>

#include <gmp.h>

#include <chrono>
#include <climits>
#include <string>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"

namespace {

using namespace fxgptest;

// Squares 3 repeatedly through cuda_fxgpsquare at transform lengths raised by FFT_Increment and
// compares the final residue with the same chain in GMP. The step count is a global setting that
// has to be in place before live_setup, and each test puts it back to 0 straight after, ahead of
// the assertion on the result, so a failed set-up does not pass the count on to later tests. The
// first test tries 0 to 3 steps on several kinds of modulus, the second asks for more steps than
// its modulus can take.
TEST(FftIncrement, LongerLengthsSquareExactly)
{
    const Modulus cases[] = {
        {"k*6^430-1", 5, 6, 430, -1, 0, 1, REP_GENERIC},
        {"general 5000 bits", 3, 2, 5000, -1, 1, 0, REP_GENERIC},
        {"zero-padded", 1000001, 2, 3000, 1, 0, 1, REP_ZP},
        {"irrational", 3, 2, 3000, -1, 0, 1, REP_IBDWT},
    };
    for (const Modulus &m : cases)
        for (int inc = 0; inc <= 3; inc++) {
            SCOPED_TRACE(testing::Message() << m.name << " FFT_Increment " << inc);
            Live L;
            fxgpset_larger_fftlen_count(inc);
            bool ok = live_setup(L, m);
            fxgpset_larger_fftlen_count(0);
            ASSERT_TRUE(ok);
            EXPECT_EQ(current_rep(), m.expect);
            double *x = fxgpalloc();
            giant g = newgiant(FFTLEN * 8 + 16);
            mpz_t want, got;
            mpz_init_set_ui(want, 3);
            mpz_init(got);
            itog(3, g);
            gianttofxgp(g, x);
            E_CHK = 1;
            const int squarings = 100;
            for (int i = 0; i < squarings; i++) {
                // Zero-padded and generic runs pass 3 on each call. The other representation
                // passes 1 first, 0 for the 98 squarings between and 2 last, and x is read only
                // after that last call.
                cuda_fxgpsquare(x, (zp || generic) ? 3 : (i == 0 ? 1 : (i == squarings - 1 ? 2 : 0)));
                mpz_mul(want, want, want);
                mpz_mod(want, want, L.N);
            }
            fxgptogiant(x, g);
            to_mpz(g, got);
            mpz_mod(got, got, L.N);
            EXPECT_EQ(mpz_cmp(got, want), 0) << "FFTLEN " << FFTLEN;
            // Rounding picks the wrong integer once an error passes 0.5, so a round-off close to
            // that fails the test even when the residue is right.
            EXPECT_LT(MAXERR, 0.4);
            mpz_clear(want);
            mpz_clear(got);
            free(x);
            free(g);
            live_done(L);
        }
}

// Far more steps than a small number has room for: the set-up keeps the
// longest length whose words still hold two bits, instead of ending the run,
// and leaves the caller's step count as it was.
TEST(FftIncrement, StepsBeyondTwoBitWordsAreDropped)
{
    const Modulus m = {"general 1100 bits", 3, 2, 1100, -1, 1, 0, REP_GENERIC};
    Live L0;
    ASSERT_TRUE(live_setup(L0, m));
    // The length with no extra steps, saved before live_done so that the loop can show some of the
    // steps were still taken.
    int base_len = FFTLEN;
    live_done(L0);
    for (int inc : {6, 8, 20}) {
        SCOPED_TRACE(testing::Message() << "FFT_Increment " << inc);
        Live L;
        fxgpset_larger_fftlen_count(inc);
        bool ok = live_setup(L, m);
        // Has to come before the reset to 0, or the count asked for could no longer be compared.
        EXPECT_EQ(FFTINC, inc);
        fxgpset_larger_fftlen_count(0);
        ASSERT_TRUE(ok);
        EXPECT_GE(bits, 2u);
        EXPECT_GT(FFTLEN, base_len);
        double *x = fxgpalloc();
        giant g = newgiant(FFTLEN * 8 + 16);
        mpz_t want, got;
        mpz_init_set_ui(want, 3);
        mpz_init(got);
        itog(3, g);
        gianttofxgp(g, x);
        for (int i = 0; i < 50; i++) {
            cuda_fxgpsquare(x, 3);
            mpz_mul(want, want, want);
            mpz_mod(want, want, L.N);
        }
        fxgptogiant(x, g);
        to_mpz(g, got);
        mpz_mod(got, got, L.N);
        EXPECT_EQ(mpz_cmp(got, want), 0) << "FFTLEN " << FFTLEN;
        mpz_clear(want);
        mpz_clear(got);
        free(x);
        free(g);
        live_done(L);
    }
}

std::string captured;
int capture(const char *text)
{
    captured += text;
    return 0;
}

// The count comes from kbn.ini: a value outside 0 ... FFTINC_MAX is reported
// and taken as 0; values in range pass unchanged and silently.
TEST(FftIncrement, CountIsRangeChecked)
{
    const struct {
        long given;
        int taken;
        bool message;
    } cases[] = {
        {0, 0, false},           {1, 1, false},
        {7, 7, false},           {FFTINC_MAX, FFTINC_MAX, false},
        {FFTINC_MAX + 1, 0, true}, {-1, 0, true},
        {-5, 0, true},           {INT_MAX, 0, true},
        {99999999, 0, true},     {(long)INT_MAX + 1, 0, true},
        {4294967297L, 0, true},  {INT_MIN, 0, true},
        {LONG_MAX, 0, true},     {LONG_MIN, 0, true},
    };
    fxgpoutput_fn s0 = screen_output, b0 = both_output;
    fxgpsetoutputs(capture, capture);
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << "FFT_Increment " << c.given);
        captured.clear();
        fxgpset_larger_fftlen_count(c.given);
        EXPECT_EQ(FFTINC, c.taken);
        if (c.message)
            EXPECT_EQ(captured, "FFT_Increment = " + std::to_string(c.given) + " is out of range (0 to " +
                                    std::to_string(FFTINC_MAX) + "); 0 is used.\n");
        else
            EXPECT_EQ(captured, "");
    }
    fxgpsetoutputs(s0, b0);
    fxgpset_larger_fftlen_count(0);
}

// Any step count, even one no caller passes, keeps the searches inside their
// tables: a length that fits is within the cap, and one that does not stays
// just above it, whatever the count adds.
TEST(FftIncrement, SearchesStayWithinTheirTables)
{
    const int incs[] = {0, 1, 2, 5, 50, FFTINC_MAX, 1000, 99999999, INT_MAX};
    const uint64_t sizes[] = {1024, 5000, 100000, 3000000, 50000000, 290000000, 580000000, 600000000};
    for (int inc : incs)
        for (uint64_t V : sizes) {
            SCOPED_TRACE(testing::Message() << "FFTINC " << inc << " V " << V);
            FFTINC = inc;
            int fg = -1, fz = -1, fi = -1;
            long long Ls[3] = {fftlen_search_generic(V, 2, V, &fg), fftlen_search_zeropad(V, 2, V, &fz),
                               fftlen_search_irrational(V, 1.0, 2, V - 1, 1, &fi)};
            int fits[3] = {fg, fz, fi};
            for (int i = 0; i < 3; i++) {
                EXPECT_GE(Ls[i], 32);
                EXPECT_LE(Ls[i], FFTLEN_CAP + FFTLEN_CAP / 16);
                if (fits[i])
                    EXPECT_LE(Ls[i], FFTLEN_CAP) << "search " << i;
            }
            if (inc >= 156)
                EXPECT_EQ(fi, 0);
        }
    FFTINC = 0;
}

// A step count far beyond the tables, set straight into the library: the
// set-up still ends promptly with a length of the order of the number's bits
// (no giant buffers), and squares exactly.
TEST(FftIncrement, HugeCountSetsUpPromptly)
{
    const Modulus cases[] = {
        {"irrational", 3, 2, 5000, 1, 0, 1, REP_IBDWT},
        {"irrational, large c", 1, 2, 5000, 1048633, 0, 1, REP_IBDWT},
        {"zero-padded", 1000001, 2, 3000, 1, 0, 1, REP_ZP},
        {"general", 3, 2, 5000, -1, 1, 0, REP_GENERIC},
    };
    for (const Modulus &m : cases)
        for (int inc : {FFTINC_MAX, 99999999, INT_MAX}) {
            SCOPED_TRACE(testing::Message() << m.name << " FFTINC " << inc);
            Live L;
            FFTINC = inc;
            auto t0 = std::chrono::steady_clock::now();
            bool ok = live_setup(L, m);
            double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
            EXPECT_EQ(FFTINC, inc);
            FFTINC = 0;
            ASSERT_TRUE(ok);
            EXPECT_LT(secs, 5.0);
            // Rational-base words round to two bits from about half a bit of
            // the product up; irrational-base words hold half a bit of N.
            EXPECT_LE((double)FFTLEN, (current_rep() == REP_IBDWT ? 2.0 : 4.0) * (double)bit_length)
                << "FFTLEN " << FFTLEN;
            double *x = fxgpalloc();
            mpz_t want, got;
            mpz_init_set_ui(want, 3);
            mpz_init(got);
            load(want, x);
            for (int i = 0; i < 5; i++) {
                cuda_fxgpsquare(x, 3);
                mpz_mul(want, want, want);
                mpz_mod(want, want, L.N);
            }
            read_back(x, got);
            mpz_mod(got, got, L.N);
            EXPECT_EQ(mpz_cmp(got, want), 0) << "FFTLEN " << FFTLEN;
            mpz_clears(want, got, nullptr);
            free(x);
            live_done(L);
        }
}

}  // namespace
