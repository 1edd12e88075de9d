// Generic reduction across modulus sizes: chained squarings of a random
// residue modulo a random N of V bits, on the host path and the device
// pipeline, in both transform kinds, against GMP.  The reduction keeps the
// quotient's integer part and clears its fraction; the boundary between the
// two depends on V through the word size, so every size must be tried.
#include <gtest/gtest.h>
#include <gmp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"

namespace {

using fxgptest::init_giants_once;
using fxgptest::sanitized;

// Sizes at which a clearing boundary of ceil(V/(bits-1)) quotient words left
// 1 to 11 bits of the quotient estimate's fraction below the cleared words,
// the ends of the range, and a regular sweep.
const unsigned long kTightSizes[] = {
    5925,  5926,  6704,  6705,  6706,  7892,  7893,  7894,  8288,  8419,  8420,  8421,  8422,
    8946,  8947,  8948,  8949,  8950,  9473,  9474,  9475,  9476,  9477,  9478,  10000, 10001,
    10002, 10003, 10004, 10005, 10528, 10529, 10530, 10531, 10532, 11056, 11057, 11058, 11059,
    11876, 11877, 11878, 12640, 12644, 12645, 12646, 13434, 13435, 13436, 13437, 13438,
};

std::vector<unsigned long> sweep_sizes()
{
    std::vector<unsigned long> v = {1024, 1025, 1100, 2047, 2048, 4095, 4096, 9999, 12000, 13999, 14000};
    const int tight_step = sanitized() ? 5 : 1;
    const int ntight = (int)(sizeof(kTightSizes) / sizeof(kTightSizes[0]));
    for (int i = 0; i < ntight; i += tight_step)
        v.push_back(kTightSizes[i]);
    const unsigned long step = sanitized() ? 1511 : 397;
    for (unsigned long V = 1024 + step; V < 14000; V += step)
        v.push_back(V);
    // Random sizes, fixed seed so that a failure can be repeated.
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 20261222);
    const int extra = sanitized() ? 3 : 16;
    for (int i = 0; i < extra; i++)
        v.push_back(1024 + gmp_urandomm_ui(st, 14000 - 1024 + 1));
    gmp_randclear(st);
    return v;
}

// A random odd N of exactly V bits and a random x below it, from the size.
// N is drawn until floor(2^(2V+10)/N) is odd: then the lowest bit of the
// quotient estimate's fraction is set whenever the lowest kept word of the
// product is odd, so a fraction bit that escapes the clearing shows within a
// few squarings (with an even reciprocal it never would).
void make_case(unsigned long V, mpz_t N, mpz_t x)
{
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 7919 * V + 1);
    mpz_t r;
    mpz_init(r);
    do {
        mpz_urandomb(N, st, V);
        mpz_setbit(N, V - 1);
        mpz_setbit(N, 0);
        mpz_set_ui(r, 0);
        mpz_setbit(r, 2 * V + 10);
        mpz_fdiv_q(r, r, N);
    } while (mpz_even_p(r));
    mpz_clear(r);
    mpz_urandomm(x, st, N);
    gmp_randclear(st);
}

// The integer the words stand for, without reduction.
void raw_value(const double *x, mpz_t z)
{
    mpz_t t;
    mpz_init(t);
    mpz_set_ui(z, 0);
    for (int j = 0; j < FFTLEN; j++) {
        if (x[j] == 0.0)
            continue;
        mpz_set_d(t, x[j]);
        mpz_mul_2exp(t, t, (unsigned long)j * bits);
        mpz_add(z, z, t);
    }
    mpz_clear(t);
}

enum Path { HOST_PATH, PIPELINE };

// Runs count squarings of x mod N of V bits; returns "" when every step held a
// value below 4N in magnitude and the end residue equals GMP's, else a reason.
std::string chain(unsigned long V, int zc, Path path, int count)
{
    init_giants_once();
    mpz_t N, x0, want, got, bound, absval;
    mpz_inits(N, x0, want, got, bound, absval, nullptr);
    make_case(V, N, x0);
    giant Ng = fxgptest::new_giant_from(N);
    zcomplex = zc;
    generic = 0;
    cufftonly = 0;
    E_CHK = 0;
    MULBYCONST = 0;
    std::string why;
    if (fxgpsetup_general_mod_giant(Ng) != 0 || !generic) {
        why = "no generic set-up";
    } else {
        mpz_mul_ui(bound, N, 4);
        std::vector<double> x(FFTLEN + 16, 0.0);
        fxgptest::load(x0, x.data());
        mpz_set(want, x0);
        for (int i = 0; i < count && why.empty(); i++) {
            E_CHK = (i % 8 == 0);
            if (path == HOST_PATH)
                fxgpsquare(x.data());
            else
                cuda_fxgpsquare(x.data(), 3);
            mpz_mul(want, want, want);
            mpz_mod(want, want, N);
            raw_value(x.data(), got);
            mpz_abs(absval, got);
            if (mpz_cmp(absval, bound) >= 0) {
                why = "step " + std::to_string(i + 1) + ": value of " +
                      std::to_string(mpz_sizeinbase(absval, 2)) + " bits";
                break;
            }
            mpz_mod(got, got, N);
            if (mpz_cmp(got, want) != 0)
                why = "step " + std::to_string(i + 1) + ": residue differs";
        }
        if (why.empty()) {
            fxgptest::read_back(x.data(), got);
            if (mpz_cmp(got, want) != 0)
                why = "read-back differs";
        }
        if (MAXERR >= 0.3)
            why += " round-off " + std::to_string(MAXERR);
        fxgpdone();
    }
    free(Ng);
    zcomplex = 1;
    generic = 0;
    E_CHK = 0;
    mpz_clears(N, x0, want, got, bound, absval, nullptr);
    return why;
}

struct Kind {
    const char *name;
    int zc;
    Path path;
};

const Kind kKinds[] = {
    {"host_real", 0, HOST_PATH},
    {"host_complex", 1, HOST_PATH},
    {"pipeline_real", 0, PIPELINE},
    {"pipeline_complex", 1, PIPELINE},
};

class GenericSizes : public ::testing::TestWithParam<Kind> {};

// Every size stays reduced below 4N and equals GMP after the whole chain.
TEST_P(GenericSizes, ChainedSquaringsEqualGmp)
{
    const Kind &k = GetParam();
    const int count = sanitized() ? 40 : 120;
    std::string failed;
    int nfailed = 0;
    for (unsigned long V : sweep_sizes()) {
        std::string why = chain(V, k.zc, k.path, count);
        if (!why.empty()) {
            nfailed++;
            failed += "\n  V = " + std::to_string(V) + ": " + why;
        }
    }
    EXPECT_EQ(nfailed, 0) << k.name << ", sizes that failed:" << failed;
}

INSTANTIATE_TEST_SUITE_P(Kinds, GenericSizes, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<Kind> &i) { return std::string(i.param.name); });

} // namespace

namespace {

// For every size the words kept after the clearing hold the quotient (with
// room for a product of values below 4N times a 33-bit multiplier), and the
// fraction of the quotient estimate starts in the cleared words.
TEST(GenericSizeConstants, QuotientAndFractionSeparated)
{
    init_giants_once();
    const unsigned long step = sanitized() ? 97 : 7;
    mpz_t N, x;
    mpz_inits(N, x, nullptr);
    int bad = 0;
    std::string first;
    for (unsigned long V = 1024; V <= 14000; V += step) {
        make_case(V, N, x);
        giant Ng = fxgptest::new_giant_from(N);
        zcomplex = (int)(V & 1);
        generic = 0;
        ASSERT_EQ(fxgpsetup_general_mod_giant(Ng), 0);
        uint64_t kept = (uint64_t)FFTLEN - zerowordshigh;
        uint64_t frac = zerowordslow * bits + ng - 2 * V - 10;
        if (frac < kept * bits || kept * bits < V + 40) {
            if (bad++ == 0)
                first = "V = " + std::to_string(V) + ": fraction at bit " + std::to_string(frac) +
                        ", words kept up to bit " + std::to_string(kept * bits);
        }
        fxgpdone();
        free(Ng);
    }
    zcomplex = 1;
    generic = 0;
    mpz_clears(N, x, nullptr);
    EXPECT_EQ(bad, 0) << "first: " << first;
}

} // namespace
