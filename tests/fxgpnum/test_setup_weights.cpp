// Weights, bit positions and twist factors against an independent
// computation in long double (64-bit mantissa), and exact integers for k = 1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

#include "fxgpnum/fxgpnum.h"

namespace {

// Distance of a from b in units of the last place of b.
double ulps(double a, double b)
{
    if (a == b)
        return 0.0;
    return std::fabs(a - b) / (std::nextafter(b, INFINITY) - b);
}

struct WeightCase {
    double k;
    unsigned long n;
    long c;
    unsigned long fftlen;
};

// Exponent of word j: ceil(j*bpw) - j*bpw + j*log2|c|/L, and B(j) = ceil(j*bpw).
// j*n/L is split exactly in integers, so long double only carries the small
// part j*log2(k)/L.
long double exponent_q(const WeightCase &w, unsigned long j, long *B)
{
    unsigned long long p = (unsigned long long)j * w.n;
    unsigned long long q = p / w.fftlen, r = p % w.fftlen;
    long double t = (long double)r / (long double)w.fftlen;
    if (w.k != 1.0)
        t += (long double)j * log2l((long double)w.k) / (long double)w.fftlen;
    long double ce = ceill(t);
    *B = (long)(q + (unsigned long long)ce);
    long double e = ce - t;
    long m = std::labs(w.c);
    if (m != 1)
        e += (long double)j * log2l((long double)m) / (long double)w.fftlen;
    return e;
}

TEST(SetupWeights, MatchLongDoubleInEveryCase)
{
    const WeightCase cases[] = {
        {1.0, 86243, -1, 4096}, {3.0, 100000, 1, 6144}, {262143.0, 20000, -1, 1024},
        {1.0, 3217, 3, 512},    {5.0, 1000, -7, 640},   {1.0, 44497, 1, 2560},
    };
    for (const auto &w : cases) {
        void *dd = fxdbldbl_data_alloc();
        fxfft_weight_setup(dd, 0, w.k, 2, w.n, w.c, w.fftlen);
        int exact = 0;
        for (unsigned long j = 0; j <= w.fftlen; j++) {
            long B;
            long double e = exponent_q(w, j, &B);
            ASSERT_EQ((long)fxfft_base(dd, j), B) << "k=" << w.k << " n=" << w.n << " j=" << j;
            if (j == w.fftlen)
                break;
            double wq = (double)exp2l(e);
            double wi = (double)(w.k / ((long double)w.fftlen * exp2l(e)));
            double got = fxfft_weight(dd, j);
            double goti = fxfft_weight_inverse_over_fftlen(dd, j);
            ASSERT_LE(ulps(got, wq), 1.0) << j;
            ASSERT_LE(ulps(goti, wi), 1.0) << j;
            exact += (got == wq);
        }
        // Double-double rounding gives the correctly rounded weight almost always.
        EXPECT_GE(exact, (int)(w.fftlen * 99 / 100)) << "k=" << w.k << " n=" << w.n;
        free(dd);
    }
}

TEST(SetupWeights, UnitWeightsWhenWordsAreWhole)
{
    // k = 1, c = -1, n a multiple of FFTLEN: all weights 1, all words n/FFTLEN bits.
    void *dd = fxdbldbl_data_alloc();
    fxfft_weight_setup(dd, 0, 1.0, 2, 17 * 1024, -1, 1024);
    for (unsigned long j = 0; j < 1024; j++) {
        ASSERT_EQ(fxfft_weight(dd, j), 1.0) << j;
        ASSERT_EQ(fxfft_base(dd, j + 1) - fxfft_base(dd, j), 17UL) << j;
        ASSERT_EQ(fxfft_weight_inverse_over_fftlen(dd, j), 1.0 / 1024) << j;
    }
    free(dd);
}

TEST(SetupWeights, IntegralBitsPerWordNeverStepsPastTheInteger)
{
    // The rational-base representations: bpw = bits (generic) or 2*bits (zero-padded).
    const unsigned long lens[] = {512, 1216, 12288, 17408, 98304};
    for (unsigned long L : lens) {
        for (int zero_pad = 0; zero_pad <= 1; zero_pad++) {
            unsigned long bitsw = 17;
            void *dd = fxdbldbl_data_alloc();
            fxfft_weight_setup(dd, zero_pad, 1.0, 2, L * bitsw, zero_pad ? 1 : -1, L);
            unsigned long per = zero_pad ? 2 * bitsw : bitsw;
            for (unsigned long j = 0; j <= L; j++)
                ASSERT_EQ(fxfft_base(dd, j), j * per) << L << " " << j;
            for (unsigned long j = 0; j < L; j += 97)
                ASSERT_EQ(fxfft_weight(dd, j), 1.0);
            // Zero-padded scale is 1/FFTLEN whatever k.
            EXPECT_EQ(fxfft_weight_inverse_over_fftlen(dd, 0), 1.0 / (double)L);
            free(dd);
        }
    }
}

TEST(SetupWeights, RangeOfWeightsAndTheFactorOfC)
{
    void *dd = fxdbldbl_data_alloc();
    fxfft_weight_setup(dd, 0, 1.0, 2, 100003, 1, 8192);
    EXPECT_EQ(fxfft_weight(dd, 0), 1.0);
    for (unsigned long j = 0; j < 8192; j++) {
        double w = fxfft_weight(dd, j);
        ASSERT_GE(w, 1.0);
        ASSERT_LT(w, 2.0);
    }
    // c = +3: the weights carry 3^(j/FFTLEN) on top of the power of two.
    fxfft_weight_setup(dd, 0, 1.0, 2, 100003, 3, 8192);
    void *d1 = fxdbldbl_data_alloc();
    fxfft_weight_setup(d1, 0, 1.0, 2, 100003, 1, 8192);
    for (unsigned long j = 1; j < 8192; j += 511) {
        double ratio = fxfft_weight(dd, j) / fxfft_weight(d1, j);
        EXPECT_NEAR(ratio, std::pow(3.0, (double)j / 8192.0), 1e-14) << j;
    }
    // Zero-padded: never a factor of c.
    fxfft_weight_setup(dd, 1, 1.0, 2, 8192 * 20, 3, 8192);
    for (unsigned long j = 0; j < 8192; j += 511)
        EXPECT_EQ(fxfft_weight(dd, j), 1.0);
    free(dd);
    free(d1);
}

TEST(SetupWeights, TwistFactors)
{
    EXPECT_EQ(fftcosp(0, 4096), 1.0);
    EXPECT_EQ(fftsinp(0, 4096), 0.0);
    const int sizes[] = {512, 6144, 98304};
    for (int S : sizes) {
        for (unsigned long i = 1; i < (unsigned long)S; i += 37) {
            if (2 * i == (unsigned long)S)
                continue;
            // Small angles keep the long double oracle accurate:
            // sin(pi*i/S) = sin(pi*(S-i)/S), cos(pi*i/S) = sin(pi*(S-2i)/(2S)).
            const long double pi = 3.141592653589793238462643383279502884L;
            long double m = (long double)(i < (unsigned long)S - i ? i : S - i);
            long double s = sinl(pi * m / (long double)S);
            long double c = sinl(pi * ((long double)S - 2.0L * (long double)i) / (2.0L * (long double)S));
            ASSERT_LE(ulps(fftcosp(i, S), (double)c), 1.0) << S << " " << i;
            ASSERT_LE(ulps(fftsinp(i, S), (double)s), 1.0) << S << " " << i;
        }
    }
    EXPECT_NEAR(fftcosp(256, 512), 0.0, 1e-300 + 1e-17);
    EXPECT_EQ(fftsinp(256, 512), 1.0);
}

}  // namespace
