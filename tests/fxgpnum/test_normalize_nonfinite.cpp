// Host carry passes on a word that is NaN or infinite: they return (the
// carry never dies out, so an unbounded ripple would hang) and leave a word
// that is not finite, so the balance check rejects the number.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tests/common/fxgp_oracle.h"

using namespace fxgptest;

namespace {

struct NonFiniteCase {
    Modulus m;
    double bad;
};

class NonFiniteWord : public ::testing::TestWithParam<NonFiniteCase> {};

TEST_P(NonFiniteWord, CarryPassReturnsAndKeepsTheWordNonFinite)
{
    const NonFiniteCase &tc = GetParam();
    Live L;
    ASSERT_TRUE(live_setup(L, tc.m)) << tc.m.name;
    double *x = fxgpalloc();
    for (int j = 0; j < FFTLEN; j++)
        x[j] = 0.0;
    x[FFTLEN - 1] = tc.bad;   // the top word, so its carry wraps around
    x[3] = 5.0;
    if (current_rep() == REP_IBDWT)
        inormalize(x, FFTLEN, 1, 1, 1);
    else
        rnormalize(x, FFTLEN, 1, 1, 1);
    bool nonfinite = false;
    for (int j = 0; j < FFTLEN; j++)
        if (!std::isfinite(x[j]))
            nonfinite = true;
    EXPECT_TRUE(nonfinite) << tc.m.name;
    free(x);
    live_done(L);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Words, NonFiniteWord,
    ::testing::Values(
        NonFiniteCase{{"ibdwt_minus1_nan", 3, 2, 3000, -1, 0, 1, REP_IBDWT}, kNaN},
        NonFiniteCase{{"ibdwt_plus1_inf", 5, 2, 3000, +1, 0, 1, REP_IBDWT}, kInf},
        NonFiniteCase{{"ibdwt_k1_minus_inf", 1, 2, 3001, -1, 0, 1, REP_IBDWT}, -kInf},
        NonFiniteCase{{"zeropadded_nan", 1000003, 2, 3000, +1, 0, 0, REP_ZP}, kNaN}),
    [](const ::testing::TestParamInfo<NonFiniteCase> &i) { return std::string(i.param.m.name); });

} // namespace
