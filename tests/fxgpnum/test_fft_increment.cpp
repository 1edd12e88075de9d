// FFT_Increment on every representation: the longer lengths it asks for
// still set up within their buffers and square exactly (GMP oracle).
#include <gtest/gtest.h>

#include <gmp.h>

#include "fxgp_oracle.h"
#include "fxgparith.h"
#include "fxgpnum.h"
#include "fxgppipeline.h"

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

}  // namespace
