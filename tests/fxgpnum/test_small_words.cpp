// Lengths that give some words a single bit (FFT_Increment on a small N):
// the carries must still round every word to a multiple of its radix, on the
// device pipeline and on the host path.
#include <gtest/gtest.h>

#include <cmath>

#include <gmp.h>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"

namespace {

using namespace fxgptest;

struct Case {
    double k;
    unsigned long n;
    long c;
    int inc;
};

// 200 squarings of 3 by route (1: pipeline, 0: host path), compared with GMP.
void run_case(const Case &cs, int pipeline)
{
    Modulus m = {"small words", cs.k, 2, cs.n, cs.c, 0, 1, REP_IBDWT};
    Live L;
    fxgpset_larger_fftlen_count(cs.inc);
    ASSERT_TRUE(live_setup(L, m));
    fxgpset_larger_fftlen_count(0);
    ASSERT_EQ(current_rep(), REP_IBDWT);
    int ones = 0;
    for (int j = 0; j < FFTLEN; j++)
        ones += fftbase[j] == 1;
    ASSERT_GT(ones, 0) << "FFTLEN " << FFTLEN << " gives no one-bit word";

    double *x = fxgpalloc();
    giant g = newgiant(FFTLEN * 8 + 16);
    itog(3, g);
    gianttofxgp(g, x);
    mpz_t want, got;
    mpz_init_set_ui(want, 3);
    mpz_init(got);
    E_CHK = 1;
    const int squarings = 200;
    for (int i = 0; i < squarings; i++) {
        if (pipeline)
            cuda_fxgpsquare(x, i == 0 ? 1 : (i == squarings - 1 ? 2 : 0));
        else
            fxgpsquare(x);
        mpz_mul(want, want, want);
        mpz_mod(want, want, L.N);
    }
    for (int j = 0; j < FFTLEN; j++)
        ASSERT_EQ(x[j], std::nearbyint(x[j])) << "word " << j << " is not an integer";
    fxgptogiant(x, g);
    to_mpz(g, got);
    mpz_mod(got, got, L.N);
    EXPECT_EQ(mpz_cmp(got, want), 0) << "n " << cs.n << " FFTLEN " << FFTLEN << " route " << pipeline;
    EXPECT_LT(MAXERR, 0.1);
    mpz_clear(want);
    mpz_clear(got);
    free(x);
    free(g);
    live_done(L);
}

TEST(SmallWords, OneBitWordsSquareExactly)
{
    const Case cases[] = {
        {1, 1100, -1, 1},   // FFTLEN 680, 1.6 bits per word
        {1, 1279, -1, 1},
        {1, 1279, -1, 3},   // 768
        {3, 1030, 1, 3},    // complex transform
        {5, 1200, -1, 4},
    };
    for (const Case &cs : cases)
        for (int route = 0; route < 2; route++) {
            SCOPED_TRACE(testing::Message() << "n " << cs.n << " inc " << cs.inc << " route " << route);
            run_case(cs, route);
        }
}

}  // namespace
