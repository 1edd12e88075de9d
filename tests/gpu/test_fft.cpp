// FFT plans of the device layer against a naive long-double DFT, and an
// integer product by FFT convolution against GMP.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gmp.h>
#include <gtest/gtest.h>

#include "gpu/gpu.h"
#include "tests/gpu/gpu_test_util.h"

namespace {

typedef long double ld;

// exp(sign * 2 pi i k / n) for k = 0 .. n-1, exact index reduction.
void twiddles(int n, int sign, std::vector<ld> &c, std::vector<ld> &s)
{
    // Written to more digits than an x87 long double holds, so the constant is correctly rounded
    // to the type.
    const ld pi = 3.141592653589793238462643383279502884L;
    c.resize(n);
    s.resize(n);
    for (int k = 0; k < n; k++) {
        // k stays below n, so the angle stays below 2 pi and large arguments cost no accuracy.
        ld a = 2 * pi * (ld)k / (ld)n;
        c[k] = cosl(a);
        // The sign touches the sine alone, since the cosine is even: sign -1 gives the conjugate
        // table.
        s[k] = sign * sinl(a);
    }
}

// Naive complex DFT with the given sign; in/out interleaved.
std::vector<ld> dft(const std::vector<double> &x, int n, int sign)
{
    std::vector<ld> c, s, out(2 * (size_t)n, 0);
    twiddles(n, sign, c, s);
    for (int k = 0; k < n; k++) {
        ld re = 0, im = 0;
        // idx holds j * k mod n. Both idx and k are below n, so their sum is below 2n and one
        // subtraction is enough. For n = 5 and k = 3 it runs 0, 3, 1, 4, 2.
        long long idx = 0;
        for (int j = 0; j < n; j++) {
            ld xr = x[2 * j], xi = x[2 * j + 1];
            // Adds the complex product (xr + i xi)(c + i s) to the running sum.
            re += xr * c[idx] - xi * s[idx];
            im += xr * s[idx] + xi * c[idx];
            idx += k;
            if (idx >= n)
                idx -= n;
        }
        out[2 * k] = re;
        out[2 * k + 1] = im;
    }
    return out;
}

// Largest |got - want| over the first count values, relative to max |want|.
double rel_error(const std::vector<double> &got, const std::vector<ld> &want, size_t count)
{
    // The error is measured against the largest wanted value, not value by value: rounding spreads
    // over the whole output, and an entry near zero would otherwise show a huge relative error.
    ld m = 0, scale = 0;
    for (size_t i = 0; i < count; i++) {
        m = std::max(m, fabsl((ld)got[i] - want[i]));
        scale = std::max(scale, fabsl(want[i]));
    }
    // An all-zero reference would divide by zero, so the error is then taken as absolute.
    return (double)(m / (scale > 0 ? scale : 1));
}

// Values in [-1, 1). The seed fixes the sequence, so a failure repeats from run to run.
std::vector<double> random_doubles(size_t count, unsigned seed)
{
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    std::vector<double> v(count);
    for (auto &a : v)
        a = d(rng);
    return v;
}

std::vector<int> dft_lengths()
{
    // Powers of two sit beside primes (3, 5), a pure power of three (243 = 3^5) and mixed products
    // (12, 100, 1000), so that odd n, even n and several factorisations are tried.
    std::vector<int> v = {2, 3, 5, 8, 12, 64, 100, 243, 1000, 1024, 2048};
#if defined(KBN_BACKEND_HOST)
    v.insert(v.begin(), 1);   // a length cuFFT need not accept
#endif
    // The reference DFT takes n * n steps, about 16.8 million for 4096, which is too slow to
    // repeat in a sanitized run.
    if (!gpu_test_sanitized())
        v.push_back(4096);
    return v;
}

// About 450 times the double epsilon of 2.2e-16, relative to the largest output as rel_error
// measures it.
const double TOL = 1e-13;

}  // namespace

TEST(GpuFft, Z2ZMatchesNaiveDftBothDirectionsInAndOutOfPlace)
{
    for (int n : dft_lengths()) {
        gpuFftHandle plan;
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, n, GPU_FFT_Z2Z, 1)) << n;
        std::vector<double> x = random_doubles(2 * (size_t)n, 11 + n);
        // The array a has 8 doubles to spare because the misaligned run below starts one double
        // later and so ends at index 2n.
        DevBuf a(2 * (size_t)n + 8), b(2 * (size_t)n);
        for (int dir : {GPU_FFT_FORWARD, GPU_FFT_INVERSE}) {
            // dir goes straight in as the sign of the exponent, so the direction constants must be
            // -1 and +1. The reference has no factor 1/n, so the inverse is expected unscaled too.
            std::vector<ld> want = dft(x, n, dir);
            a.put(x);
            ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, a.p, b.p, dir));
            EXPECT_LT(rel_error(b.get(2 * n), want, 2 * n), TOL) << "out of place n=" << n << " dir=" << dir;
            // Compared bit for bit, as the out-of-place call must not touch its input. The
            // in-place call that follows also relies on it, since it reuses a without a new
            // upload.
            EXPECT_EQ(x, a.get(2 * n)) << "input kept, n=" << n;
            ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, a.p, a.p, dir));
            EXPECT_LT(rel_error(a.get(2 * n), want, 2 * n), TOL) << "in place n=" << n << " dir=" << dir;
            // A misaligned pair of arrays (8 bytes past a 64-byte boundary).
            ASSERT_EQ(GPU_SUCCESS, gpuMemcpyHtoD(a.p + 1, x.data(), x.size() * sizeof(double)));
            // The in-place run left its result in a, which is why x was uploaded again, shifted by
            // one double, before this call.
            ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, a.p + 1, a.p + 1, dir));
            std::vector<double> got(2 * n);
            // get() reads from the start of the buffer, so the shifted result is copied by hand.
            ASSERT_EQ(GPU_SUCCESS, gpuMemcpyDtoH(got.data(), a.p + 1, got.size() * sizeof(double)));
            EXPECT_LT(rel_error(got, want, 2 * n), TOL) << "misaligned n=" << n;
        }
        EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(plan));
    }
}

TEST(GpuFft, D2ZMatchesNaiveDftInAndOutOfPlace)
{
    for (int n : dft_lengths()) {
        // The spectrum of real input is Hermitian, so n / 2 + 1 complex values describe it: 5 for
        // n = 8, 3 for n = 5.
        const int m = n / 2 + 1;
        gpuFftHandle plan;
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, n, GPU_FFT_D2Z, 1)) << n;
        std::vector<double> r = random_doubles(n, 97 + n), z(2 * (size_t)n, 0.0);
        // The reference takes complex input, so the real values go to the even slots and the
        // imaginary slots stay zero.
        for (int j = 0; j < n; j++)
            z[2 * j] = r[j];
        std::vector<ld> want = dft(z, n, -1);
        // The in-place buffer is sized for the output, which is longer than the input: n = 8 reads
        // 8 doubles but writes 10.
        DevBuf in(n), out(2 * (size_t)m), both(2 * (size_t)m);
        in.put(r);
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(plan, in.p, out.p));
        EXPECT_LT(rel_error(out.get(2 * m), want, 2 * m), TOL) << "out of place n=" << n;
        EXPECT_EQ(r, in.get(n));
        both.put(r);
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(plan, both.p, both.p));
        EXPECT_LT(rel_error(both.get(2 * m), want, 2 * m), TOL) << "in place n=" << n;
        EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(plan));
    }
}

TEST(GpuFft, Z2DMatchesNaiveDftInAndOutOfPlace)
{
    for (int n : dft_lengths()) {
        const int m = n / 2 + 1;
        gpuFftHandle plan;
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, n, GPU_FFT_Z2D, 1)) << n;
        // A Hermitian half spectrum: the values at 0 and n/2 (n even) are real.
        std::vector<double> h = random_doubles(2 * (size_t)m, 5 + n);
        h[1] = 0;
        // For n = 8 the last stored index 4 is its own mirror and must be real. For n = 5 the last
        // index 2 mirrors onto 3, so its imaginary part stays.
        if (n % 2 == 0)
            h[2 * (m - 1) + 1] = 0;
        std::vector<double> full(2 * (size_t)n);
        for (int k = 0; k < n; k++) {
            // Rebuilds the upper half from X[n - k] = conj(X[k]). For n = 5 (m = 3), index 3 takes
            // the conjugate of 2 and index 4 that of 1.
            int kk = k < m ? k : n - k;
            full[2 * k] = h[2 * kk];
            full[2 * k + 1] = k < m ? h[2 * kk + 1] : -h[2 * kk + 1];
        }
        // The Hermitian spectrum makes the imaginary parts vanish up to rounding, so the loop
        // below keeps the real parts alone.
        std::vector<ld> zc = dft(full, n, +1), want(n);
        for (int j = 0; j < n; j++)
            want[j] = zc[2 * j];
        DevBuf in(2 * (size_t)m), out(n), both(2 * (size_t)m);
        in.put(h);
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2D(plan, in.p, out.p));
        EXPECT_LT(rel_error(out.get(n), want, n), TOL) << "out of place n=" << n;
        // The in-place run gets its own upload of h and does not depend on what the first call
        // left in its input.
        both.put(h);
        ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2D(plan, both.p, both.p));
        EXPECT_LT(rel_error(both.get(n), want, n), TOL) << "in place n=" << n;
        EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(plan));
    }
}

TEST(GpuFft, InvalidPlansReturnTheirStatuses)
{
    // A recognisable start value: a refused plan must leave the handle as it was.
    gpuFftHandle plan = 12345;
    // Each row spoils one argument and keeps the other two valid, so the expected status can come
    // from that argument alone.
    struct {
        int n, type, batch, status;
    } table[] = {
        {0, GPU_FFT_Z2Z, 1, GPU_FFT_INVALID_SIZE},
        {-8, GPU_FFT_D2Z, 1, GPU_FFT_INVALID_SIZE},
        {GPU_FFT_MAX_LENGTH + 1, GPU_FFT_Z2D, 1, GPU_FFT_INVALID_SIZE},
        {1024, 0x77, 1, GPU_FFT_INVALID_TYPE},
        {1024, GPU_FFT_Z2Z, 0, GPU_FFT_INVALID_VALUE},
    };
    for (auto &c : table) {
        EXPECT_EQ(c.status, gpuFftPlan1d(&plan, c.n, c.type, c.batch)) << c.n << " " << c.type << " " << c.batch;
        EXPECT_EQ(12345, plan) << "handle written on failure";
    }
    // Pins the number itself, which is also the value of cuFFT's CUFFT_INVALID_SIZE.
    EXPECT_EQ(8, GPU_FFT_INVALID_SIZE);

    // A destroyed plan is no longer a plan.
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, 64, GPU_FFT_D2Z, 1));
    // An in-place D2Z of length 64 writes 33 complex values, 66 doubles, so 130 is ample. The
    // checks below look at statuses, not at values.
    DevBuf a(130);
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(plan, a.p, a.p));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(plan));
    // The stale handle must be refused both by an execution and by a second destroy.
    EXPECT_EQ(GPU_FFT_INVALID_PLAN, gpuFftExecD2Z(plan, a.p, a.p));
    EXPECT_EQ(GPU_FFT_INVALID_PLAN, gpuFftDestroy(plan));
}

#if defined(KBN_BACKEND_HOST)
// Built for the host back-end alone. The plans are valid; what is wrong is the direction (0), the
// kind of transform or a null input.
TEST(GpuFft, MismatchedCallsAreInvalidValues)
{
    gpuFftHandle z2z, d2z;
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&z2z, 16, GPU_FFT_Z2Z, 1));
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&d2z, 16, GPU_FFT_D2Z, 1));
    EXPECT_NE(z2z, d2z);
    DevBuf a(64);
    EXPECT_EQ(GPU_FFT_INVALID_VALUE, gpuFftExecZ2Z(z2z, a.p, a.p, 0));
    EXPECT_EQ(GPU_FFT_INVALID_VALUE, gpuFftExecD2Z(z2z, a.p, a.p));
    EXPECT_EQ(GPU_FFT_INVALID_VALUE, gpuFftExecZ2D(d2z, a.p, a.p));
    EXPECT_EQ(GPU_FFT_INVALID_VALUE, gpuFftExecD2Z(d2z, nullptr, a.p));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(z2z));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(d2z));
    EXPECT_EQ(GPU_FFT_INVALID_PLAN, gpuFftDestroy(0));
}
#endif

namespace {

// Random integer of `words` 16-bit words, least significant first.
std::vector<uint16_t> random_words(size_t words, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<uint16_t> w(words);
    for (auto &a : w)
        a = (uint16_t)rng();
    // Setting the top bit gives the number its full length, so the product fills all 4 * words
    // bytes: it is at least 2^(32 * words - 2). back() needs words to be at least 1.
    w.back() |= 0x8000;
    return w;
}

// Bytes (least significant first) of the product a*b by GMP.
std::vector<uint8_t> gmp_product(const std::vector<uint16_t> &a, const std::vector<uint16_t> &b)
{
    mpz_t x, y, z;
    mpz_inits(x, y, z, nullptr);
    // The arguments say: least significant word first, 2 bytes per word, native byte order, no
    // unused bits.
    mpz_import(x, a.size(), -1, 2, 0, 0, a.data());
    mpz_import(y, b.size(), -1, 2, 0, 0, b.data());
    mpz_mul(z, x, y);
    std::vector<uint8_t> out(mpz_sizeinbase(z, 256) + 1);
    size_t count = 0;
    mpz_export(out.data(), &count, -1, 1, 0, 0, z);
    // mpz_export reports how many bytes it wrote, the topmost being nonzero. Cutting to that count
    // gives the same form as carry_bytes, so the two vectors compare directly.
    out.resize(count);
    mpz_clears(x, y, z, nullptr);
    return out;
}

// Carries a convolution in base 256 into bytes; also the largest distance of
// a value from its nearest integer.
std::vector<uint8_t> carry_bytes(const std::vector<double> &conv, size_t count, double *worst)
{
    std::vector<uint8_t> out;
    uint64_t carry = 0;
    *worst = 0;
    for (size_t i = 0; i < count; i++) {
        double r = std::nearbyint(conv[i]);
        *worst = std::max(*worst, std::fabs(conv[i] - r));
        // Each value plus the carry yields one byte and passes the rest on. Values 510, 3 give
        // 0x1FE, so byte FE and carry 1, then 4: bytes FE 04, which is 510 + 3 * 256 = 1278.
        carry += (uint64_t)(int64_t)r;
        out.push_back((uint8_t)(carry & 0xFF));
        carry >>= 8;
    }
    // What is left of the carry lies beyond count and still belongs to the number.
    while (carry) {
        out.push_back((uint8_t)(carry & 0xFF));
        carry >>= 8;
    }
    // Leading zeros go, as GMP exports none; a zero product becomes an empty vector.
    while (!out.empty() && out.back() == 0)
        out.pop_back();
    return out;
}

}  // namespace

// Two random integers of 2^20 16-bit words, split into bytes, multiplied by a
// real FFT convolution (D2Z, pointwise product, Z2D) of length 2^22.
TEST(GpuFft, ProductByRealConvolutionEqualsGmp)
{
    const size_t words = gpu_test_sanitized() ? (1u << 14) : (1u << 20);
    // Each operand has 2 * words bytes, so their convolution has 4 * words - 1 values. A shorter
    // transform would wrap the top values round onto the lowest ones.
    const int n = (int)(4 * words);   // 2 bytes per word, doubled for the product
    const size_t m = (size_t)n / 2 + 1;
    std::vector<uint16_t> a = random_words(words, 1), b = random_words(words, 2);
    std::vector<double> xa(n, 0.0), xb(n, 0.0);
    for (size_t i = 0; i < words; i++) {
        // The low byte goes first, so the array is in base 256, least significant first: 0xABCD
        // becomes CD, AB.
        xa[2 * i] = a[i] & 0xFF;
        xa[2 * i + 1] = a[i] >> 8;
        xb[2 * i] = b[i] & 0xFF;
        xb[2 * i + 1] = b[i] >> 8;
    }
    gpuFftHandle fw, bw;
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&fw, n, GPU_FFT_D2Z, 1));
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&bw, n, GPU_FFT_Z2D, 1));
    DevBuf da(n), db(n), sa(2 * m), sb(2 * m);
    da.put(xa);
    db.put(xb);
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(fw, da.p, sa.p));
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecD2Z(fw, db.p, sb.p));
    std::vector<double> fa = sa.get(2 * m), fb = sb.get(2 * m);
    // Multiplying spectra convolves the signals. The m stored values are enough, because the rest
    // are their conjugates and Z2D implies them.
    for (size_t k = 0; k < m; k++) {
        double re = fa[2 * k] * fb[2 * k] - fa[2 * k + 1] * fb[2 * k + 1];
        double im = fa[2 * k] * fb[2 * k + 1] + fa[2 * k + 1] * fb[2 * k];
        // A forward and a backward transform together multiply by n, so that factor is taken out
        // here. n is a power of two, so the division adds no rounding.
        fa[2 * k] = re / n;
        fa[2 * k + 1] = im / n;
    }
    sa.put(fa);
    // Both spectra have been computed by now, so da can take the result over the first operand.
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2D(bw, sa.p, da.p));
    double worst;
    std::vector<uint8_t> got = carry_bytes(da.get(n), n, &worst);
    // Rounding picks a wrong integer once the error reaches 0.5; 0.1 demands a clear margin. The
    // largest possible value, 2^21 * 255^2 or about 1.4e11, is well within a double's exact
    // integers.
    EXPECT_LT(worst, 0.1);
    EXPECT_TRUE(got == gmp_product(a, b));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(fw));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(bw));
}

// The same product through the complex plan, in place.
TEST(GpuFft, ProductByComplexConvolutionEqualsGmp)
{
    const size_t words = gpu_test_sanitized() ? (1u << 13) : (1u << 18);
    const int n = (int)(4 * words);
    std::vector<uint16_t> a = random_words(words, 3), b = random_words(words, 4);
    std::vector<double> xa(2 * (size_t)n, 0.0), xb(2 * (size_t)n, 0.0);
    for (size_t i = 0; i < words; i++) {
        // Every byte takes a complex slot of two doubles: byte 2i sits at 4i and byte 2i + 1 at 4i
        // + 2, with the imaginary parts left at zero.
        xa[4 * i] = a[i] & 0xFF;
        xa[4 * i + 2] = a[i] >> 8;
        xb[4 * i] = b[i] & 0xFF;
        xb[4 * i + 2] = b[i] >> 8;
    }
    gpuFftHandle plan;
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftPlan1d(&plan, n, GPU_FFT_Z2Z, 1));
    DevBuf da(2 * (size_t)n), db(2 * (size_t)n);
    da.put(xa);
    db.put(xb);
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, da.p, da.p, GPU_FFT_FORWARD));
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, db.p, db.p, GPU_FFT_FORWARD));
    std::vector<double> fa = da.get(2 * n), fb = db.get(2 * n);
    // Runs over all n values, since the complex plan stores the full spectrum and makes no use of
    // symmetry.
    for (int k = 0; k < n; k++) {
        double re = fa[2 * k] * fb[2 * k] - fa[2 * k + 1] * fb[2 * k + 1];
        double im = fa[2 * k] * fb[2 * k + 1] + fa[2 * k + 1] * fb[2 * k];
        fa[2 * k] = re / n;
        fa[2 * k + 1] = im / n;
    }
    da.put(fa);
    ASSERT_EQ(GPU_FFT_SUCCESS, gpuFftExecZ2Z(plan, da.p, da.p, GPU_FFT_INVERSE));
    std::vector<double> c = da.get(2 * n), conv(n);
    double imag = 0;
    for (int j = 0; j < n; j++) {
        conv[j] = c[2 * j];
        // Real operands have a real convolution, so anything in the imaginary parts is rounding
        // error and must stay small.
        imag = std::max(imag, std::fabs(c[2 * j + 1]));
    }
    EXPECT_LT(imag, 0.1);
    double worst;
    std::vector<uint8_t> got = carry_bytes(conv, n, &worst);
    EXPECT_LT(worst, 0.1);
    EXPECT_TRUE(got == gmp_product(a, b));
    EXPECT_EQ(GPU_FFT_SUCCESS, gpuFftDestroy(plan));
}
