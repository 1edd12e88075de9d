// Numbers k*2^n+c with a large |c|: whatever representation and length the
// set-up picks, every squaring of a random residue matches GMP.
#include <gtest/gtest.h>

#include <gmp.h>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"

namespace {

using namespace fxgptest;

// One case for the number k*2^n+c; the test hands each to square_and_compare, which runs the same
// squarings on the device and in GMP.
struct LargeC {
    double k;
    unsigned long n;
    long c;
};

// Each squaring is read back and compared, so a single wrong product shows.
void square_and_compare(const LargeC &m, int squarings, unsigned long seed)
{
    Modulus mod = {"large c", m.k, 2, m.n, m.c, 0, 1, REP_IBDWT};
    Live L;
    // On failure this returns from the helper only, so the caller's loop still runs the remaining
    // cases.
    ASSERT_TRUE(live_setup(L, mod));
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, seed);
    mpz_t want, got;
    mpz_inits(want, got, nullptr);
    mpz_urandomm(want, rs, L.N);
    double *x = fxgpalloc();
    load(want, x);
    // With E_CHK at 0 the squarings would leave MAXERR alone, and the bound checked at the end
    // would say nothing about them.
    E_CHK = 1;
    int wrong = 0;
    for (int i = 0; i < squarings && wrong == 0; i++) {
        // Flags 3 upload x and bring the result back, so read_back sees this squaring and the next
        // one starts from it.
        cuda_fxgpsquare(x, 3);
        mpz_mul(want, want, want);
        mpz_mod(want, want, L.N);
        read_back(x, got);
        // want is already in 0..N-1, so got needs the same reduction before the two can be
        // compared.
        mpz_mod(got, got, L.N);
        if (mpz_cmp(got, want) != 0) {
            // A nonzero value ends the loop, since later squarings would only inherit the error.
            wrong = i + 1;
            ADD_FAILURE() << "squaring " << i + 1 << " wrong; FFTLEN " << FFTLEN << " zp " << zp << " generic "
                          << generic;
        }
    }
    E_CHK = 0;
    EXPECT_LT(MAXERR, 0.3) << "FFTLEN " << FFTLEN << " zp " << zp << " generic " << generic;
    free(x);
    mpz_clears(want, got, nullptr);
    gmp_randclear(rs);
    live_done(L);
}

TEST(LargeC, EverySquaringMatchesGmp)
{
    // |c| runs from 4097 (2^12+1) to 2147483647 (2^31-1), with both signs.
    const LargeC cases[] = {
        {1, 5000, 1048633},        {1, 5000, -1048633},      {1, 1100, 1048577},
        {3, 20000, 4097},          {3, 20000, -4099},        {7, 30000, -65537},
        {1, 12000, 65539},         {262143, 12000, 1048583}, {1, 40000, 1048633},
        {1, 40000, -524309},       {5, 16000, 4194319},      {1, 3000, 16777259},
        {1, 8000, -16777259},      {1, 6000, 268435459},     {1, 9000, -2147483647},
        {11, 4500, 2147483647},    {1000001, 6000, 65537},   {1000001, 6000, -1048633},
        {1000001, 6000, 2147483647}, {1, 100000, 65537},
    };
    int squarings = sanitized() ? 3 : 12;
    unsigned long seed = 1;
    for (const LargeC &m : cases) {
        // A negative c prints its own sign: {3, 20000, -4099} gives 3*2^20000-4099.
        SCOPED_TRACE(testing::Message() << m.k << "*2^" << m.n << (m.c > 0 ? "+" : "") << m.c);
        square_and_compare(m, squarings, seed++);
    }
}

}  // namespace
