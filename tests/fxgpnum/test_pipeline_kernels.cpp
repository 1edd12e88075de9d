// Kernels of the device squaring run through their host entries: element,
// twist and tile kernels against direct formulas, the carry passes against
// the value of the words modulo the ring they wrap in (GMP).
#include <gtest/gtest.h>
#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "fxgpnum/fxgpkernels.h"
#include "gpu/gpu.h"

namespace {

// A device array mirrored by a host vector.
struct DevBuf {
    double *d = nullptr;
    size_t count = 0;
    // Checks here use EXPECT because gtest's ASSERT macros return from the function, which a
    // constructor cannot do. The array starts as zeros, so a word that a kernel fails to write
    // reads back as a definite value.
    explicit DevBuf(size_t n) : count(n)
    {
        EXPECT_EQ(gpuMalloc((void **)&d, n * sizeof(double)), GPU_SUCCESS);
        std::vector<double> z(n, 0.0);
        put(z);
    }
    ~DevBuf() { gpuFree(d); }
    // The destructor frees d, so a copy would free the same device array twice.
    DevBuf(const DevBuf &) = delete;
    DevBuf &operator=(const DevBuf &) = delete;
    // Uploads v.size() words from the start of the array, and a shorter vector leaves the tail as
    // it was. A failed ASSERT leaves put alone, and the calling test goes on.
    void put(const std::vector<double> &v)
    {
        ASSERT_LE(v.size(), count);
        ASSERT_EQ(gpuMemcpyHtoD(d, v.data(), v.size() * sizeof(double)), GPU_SUCCESS);
    }
    // n = 0 stands for the whole array. The function returns a vector, so its check has to be
    // EXPECT, not ASSERT.
    std::vector<double> get(size_t n = 0) const
    {
        std::vector<double> v(n ? n : count);
        EXPECT_EQ(gpuMemcpyDtoH(v.data(), d, v.size() * sizeof(double)), GPU_SUCCESS);
        return v;
    }
};

// Single-precision counterpart of DevBuf, used for the round-off array err of the carry passes. It
// starts at zero, so a maximum taken over it reflects what the passes stored.
struct DevFloats {
    float *d = nullptr;
    size_t count;
    explicit DevFloats(size_t n) : count(n)
    {
        EXPECT_EQ(gpuMalloc((void **)&d, n * sizeof(float)), GPU_SUCCESS);
        std::vector<float> z(n, 0.0f);
        EXPECT_EQ(gpuMemcpyHtoD(d, z.data(), n * sizeof(float)), GPU_SUCCESS);
    }
    ~DevFloats() { gpuFree(d); }
    std::vector<float> get() const
    {
        std::vector<float> v(count);
        EXPECT_EQ(gpuMemcpyDtoH(v.data(), d, count * sizeof(float)), GPU_SUCCESS);
        return v;
    }
};

kbn_dim grid_for(int count)
{
    // Rounds up to whole blocks of 128 threads: 600 words give 5 blocks, or 640 threads. The
    // surplus 40 threads have no word, which is why the kernels are also passed the count.
    return kbn_dim((count + 127) / 128);
}

const kbn_dim block128(128);

// Repeatable test data that jumps about instead of rising. The remainder lies in 0..1012, so
// values run from offset - 500 * scale to offset + 512 * scale. With scale 1 and offset 0, i = 0
// gives -500 and i = 1 gives 828 - 500 = 328. The multiplier is not a multiple of the prime 1013,
// so 1013 consecutive words are all different and a misplaced word shows up.
std::vector<double> ramp(size_t n, double scale = 1.0, double offset = 0.0)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; i++) v[i] = offset + scale * (double)((i * 7919) % 1013) - 500.0 * scale;
    return v;
}

// ------------------------------------------------------ element kernels

TEST(PipelineKernels, ElementKernelsMatchTheirFormulas)
{
    // The real layout has n = 2h words. Word t and word t + h become the real and imaginary part
    // of complex element t, stored at 2t and 2t + 1. With h = 300 the last block of each launch is
    // partly idle.
    const int h = 300, n = 2 * h;
    std::vector<double> x = ramp(n, 1.0), w = ramp(n, 0.001, 2.0), c = ramp(n, 0.5, 1.0);
    DevBuf dx(n), dw(n), dc(n), dz(n);
    dx.put(x);
    dw.put(w);

    cuda_mul_kernel(grid_for(n), block128, dz.d, dx.d, dw.d, n);
    std::vector<double> z = dz.get();
    // Exact comparison is right here: a single double product has one correctly rounded result on
    // host and device alike.
    for (int t = 0; t < n; t++) EXPECT_EQ(z[t], x[t] * w[t]);

    // The source comes first and the destination second in this call, while cuda_mul_kernel above
    // takes its destination first. The launch is over h threads, each producing one complex
    // element from two real words.
    cuda_mul_two_to_phi_kernel(grid_for(h), block128, dx.d, dc.d, dw.d, h);
    std::vector<double> cc = dc.get();
    for (int t = 0; t < h; t++) {
        EXPECT_EQ(cc[2 * t], x[t] * w[t]);
        EXPECT_EQ(cc[2 * t + 1], x[t + h] * w[t + h]);
    }

    // Same pairing without weights. It overwrites the weighted result in dc, so the expected
    // values are the plain words of x.
    cuda_fold_kernel(grid_for(h), block128, dx.d, dc.d, h);
    cc = dc.get();
    for (int t = 0; t < h; t++) {
        EXPECT_EQ(cc[2 * t], x[t]);
        EXPECT_EQ(cc[2 * t + 1], x[t + h]);
    }

    // dc still holds the folded x, so it is reloaded with independent data before the opposite
    // direction is checked.
    dc.put(c);
    cuda_mul_two_to_minusphi_kernel(grid_for(h), block128, dz.d, dc.d, dw.d, h);
    z = dz.get();
    for (int t = 0; t < h; t++) {
        EXPECT_EQ(z[t], c[2 * t] * w[t]);
        EXPECT_EQ(z[t + h], c[2 * t + 1] * w[t + h]);
    }

    // The factor 0.25 is a power of two, so the scaling itself is exact.
    cuda_unfold_kernel(grid_for(h), block128, dz.d, dc.d, 0.25, h);
    z = dz.get();
    for (int t = 0; t < h; t++) {
        EXPECT_EQ(z[t], c[2 * t] * 0.25);
        EXPECT_EQ(z[t + h], c[2 * t + 1] * 0.25);
    }
}

TEST(PipelineKernels, TwistThenUntwistByUnitRootsGivesTheInputBack)
{
    const int h = 1000;
    std::vector<double> c = ramp(2 * h, 1.0), cs(h), sn(h);
    for (int t = 0; t < h; t++) {
        // Angles run from 0 up to just under a quarter turn. Since cos^2 + sin^2 = 1, rotating by
        // the angle and then by its negative restores each complex element up to rounding.
        cs[t] = std::cos(M_PI * t / (2 * h));
        sn[t] = std::sin(M_PI * t / (2 * h));
    }
    DevBuf dc(2 * h), dcs(h), dsn(h);
    dc.put(c);
    dcs.put(cs);
    dsn.put(sn);
    // Works in place: dc is input and output, so the host copy c is what the results are compared
    // with.
    cuda_cnp_m_snp_kernel(grid_for(h), block128, dc.d, dcs.d, dsn.d, h);
    std::vector<double> tw = dc.get();
    for (int t = 0; t < h; t++) {
        // The exact comparison needs host and device to round the products and the sum in the same
        // way. Fusing a multiply and add on one side can change the last bit.
        EXPECT_EQ(tw[2 * t], c[2 * t] * cs[t] - c[2 * t + 1] * sn[t]);
        EXPECT_EQ(tw[2 * t + 1], c[2 * t + 1] * cs[t] + c[2 * t] * sn[t]);
    }
    cuda_cnp_p_snp_kernel(grid_for(h), block128, dc.d, dcs.d, dsn.d, h);
    std::vector<double> back = dc.get();
    // Two rotations with rounded cosines and sines do not cancel exactly, so a tolerance is used.
    // The added 1.0 keeps it from vanishing when c[i] is zero.
    for (int i = 0; i < 2 * h; i++) EXPECT_NEAR(back[i], c[i], 1e-9 * (1.0 + std::fabs(c[i])));
}

TEST(PipelineKernels, SquareOverHPlusOneTouchesNyquistAndMulLeavesA)
{
    // A half spectrum has h + 1 = 257 complex points, or 514 doubles. The additional point t = h
    // sits in words 512 and 513, and h / 128 + 1 = 3 blocks are needed to reach it.
    const int h = 256;
    std::vector<double> a = ramp(2 * h + 2, 0.5, 3.0), b = ramp(2 * h + 2, 0.25, -1.0);
    DevBuf da(2 * h + 2), db(2 * h + 2);
    da.put(a);
    cuda_square_complex_kernel(kbn_dim(h / 128 + 1), block128, da.d, h + 1);
    std::vector<double> sq = da.get();
    for (int t = 0; t <= h; t++) {
        EXPECT_EQ(sq[2 * t], a[2 * t] * a[2 * t] - a[2 * t + 1] * a[2 * t + 1]);
        EXPECT_EQ(sq[2 * t + 1], 2.0 * a[2 * t + 1] * a[2 * t]);
    }
    // The squaring overwrote da, so a is uploaded again before it serves as a factor.
    da.put(a);
    db.put(b);
    // The product replaces the second operand, db. The first must come through unchanged, which
    // the comparison of aa with a at the end checks word for word.
    cuda_mul_complex_kernel(kbn_dim(h / 128 + 1), block128, da.d, db.d, h + 1);
    std::vector<double> pr = db.get(), aa = da.get();
    for (int t = 0; t <= h; t++) {
        EXPECT_EQ(pr[2 * t], a[2 * t] * b[2 * t] - a[2 * t + 1] * b[2 * t + 1]);
        EXPECT_EQ(pr[2 * t + 1], a[2 * t] * b[2 * t + 1] + a[2 * t + 1] * b[2 * t]);
    }
    EXPECT_EQ(aa, a);
}

TEST(PipelineKernels, CopyzeroSetzeroAddSubOnTheirRanges)
{
    const int n = 700;
    std::vector<double> x = ramp(n, 1.0, 1.0), y = ramp(n, 3.0, 2.0);
    DevBuf dx(n), dz(n);
    dx.put(x);
    // The cut is tried at both extremes and in the middle: 0 copies everything, 123 zeroes words
    // 0..122 and copies the rest, and n zeroes everything.
    struct { size_t low; } lows[] = {{0}, {123}, {(size_t)n}};
    for (auto l : lows) {
        // The 9.0 fill makes a word that should have been zeroed, but was skipped, differ from
        // 0.0.
        dz.put(std::vector<double>(n, 9.0));
        cuda_fxgpcopyzero_kernel(grid_for(n), block128, dx.d, dz.d, l.low, (size_t)n);
        std::vector<double> z = dz.get();
        for (int t = 0; t < n; t++) EXPECT_EQ(z[t], (size_t)t < l.low ? 0.0 : x[t]) << "low " << l.low;
    }
    // Here the count is taken from the top end: 17 of 700 clears words 683..699 and leaves the 9.0
    // below them. A count of 0 must change nothing.
    size_t counts[] = {0, 17, (size_t)n};
    for (size_t cnt : counts) {
        dz.put(std::vector<double>(n, 9.0));
        cuda_fxgpsetzero_kernel(grid_for(n), block128, dz.d, cnt, (size_t)n);
        std::vector<double> z = dz.get();
        for (int t = 0; t < n; t++) EXPECT_EQ(z[t], (size_t)t >= n - cnt ? 0.0 : 9.0) << "count " << cnt;
    }
    dz.put(y);
    // The second array is both operand and result, so y is uploaded again before the subtraction,
    // which computes dz - dx and not the reverse.
    cuda_fxgpaddquick_kernel(grid_for(n), block128, dx.d, dz.d, n);
    std::vector<double> s = dz.get();
    for (int t = 0; t < n; t++) EXPECT_EQ(s[t], x[t] + y[t]);
    dz.put(y);
    cuda_fxgpsubquick_kernel(grid_for(n), block128, dx.d, dz.d, n);
    s = dz.get();
    for (int t = 0; t < n; t++) EXPECT_EQ(s[t], y[t] - x[t]);
}

// ---------------------------------------------------------- tile kernels

void transpose_tiles(double *out, double *in, int n)
{
    // Rounds up to whole tiles of 65536 words, so 65537 words need two. Each launch is 16 x 16
    // blocks of 16 x 16 threads, one thread per word of a 256 x 256 tile. This helper hides the
    // kernel entry of the same name, which the later test therefore calls with a leading ::.
    for (int t = 0; t < ((n - 1) >> 16) + 1; t++)
        transpose(kbn_dim(16, 16), kbn_dim(16, 16), out + 65536 * t, in + 65536 * t, 256, 256);
}

TEST(PipelineKernels, TransposeMapsWordJToTilePositionAndBack)
{
    const int n = 65536;
    std::vector<double> seq(n);
    // Each word holds its own index, so a value read back tells directly where it came from.
    for (int j = 0; j < n; j++) seq[j] = j;
    DevBuf a(n), b(n);
    a.put(seq);
    transpose_tiles(b.d, a.d, n);
    std::vector<double> t = b.get();
    // Natural word 256, the start of row 1, lands at position 1, and word 1 lands at position 256.
    // These fixed numbers pin the layout independently of kbn_tile_pos, which the loop below
    // relies on.
    EXPECT_EQ(t[1], 256.0);
    EXPECT_EQ(t[256], 1.0);
    for (int j = 0; j < n; j++) ASSERT_EQ(t[kbn_tile_pos(j)], (double)j) << j;
    // Transposing a square tile twice is the identity, so the same kernel serves both directions.
    transpose_tiles(a.d, b.d, n);
    EXPECT_EQ(a.get(), seq);
}

TEST(PipelineKernels, WeightedAndScaledTransposesWeightByTheNaturalIndex)
{
    const int n = 65536;
    std::vector<double> x = ramp(n, 1.0), w = ramp(n, 0.01, 7.0);
    DevBuf dx(n), dw(n), dt(n), dback(n);
    dx.put(x);
    dw.put(w);
    // The weight goes with the natural index j on the way into tile order and again on the way
    // out, so dw is never rearranged. Indexing it by tile position in either direction would break
    // the comparisons.
    mul_0_transpose(kbn_dim(16, 16), kbn_dim(16, 16), dt.d, dx.d, dw.d, 256, 256);
    std::vector<double> t = dt.get();
    for (int j = 0; j < n; j++) ASSERT_EQ(t[kbn_tile_pos(j)], x[j] * w[j]);
    mul_1_transpose(kbn_dim(16, 16), kbn_dim(16, 16), dback.d, dt.d, dw.d, 256, 256);
    std::vector<double> b = dback.get();
    // The parentheses repeat the two separate roundings of the kernels; x * (w * w) could differ
    // in the last bit.
    for (int j = 0; j < n; j++) ASSERT_EQ(b[j], (x[j] * w[j]) * w[j]);
    mul_const_transpose(kbn_dim(16, 16), kbn_dim(16, 16), dt.d, dx.d, 0.125, 256, 256);
    t = dt.get();
    for (int j = 0; j < n; j++) ASSERT_EQ(t[kbn_tile_pos(j)], x[j] * 0.125);
}

TEST(PipelineKernels, NonSquareTransposeRespectsBounds)
{
    // Two rows of three 16 x 16 blocks give 48 x 32 threads for a 40 x 24 matrix, so threads
    // beyond either edge must write nothing.
    const int width = 40, height = 24;
    std::vector<double> in(width * height);
    for (int i = 0; i < width * height; i++) in[i] = i + 1;
    // The 64 additional output words hold -1.0, a value absent from the inputs 1..960, and expose
    // writes past the end. Inside the matrix, in[1] belongs at out[24] because the output rows are
    // height words long.
    DevBuf din(width * height), dout(width * height + 64);
    din.put(in);
    dout.put(std::vector<double>(width * height + 64, -1.0));
    transpose(kbn_dim(3, 2), kbn_dim(16, 16), dout.d, din.d, width, height);
    std::vector<double> out = dout.get();
    for (int y = 0; y < height; y++)
        for (int x = 0; x < width; x++) EXPECT_EQ(out[x * height + y], in[y * width + x]);
    for (int i = width * height; i < width * height + 64; i++) EXPECT_EQ(out[i], -1.0);
}

// One launch over every tile moves the words as one launch per tile does,
// the partial last tile included (its bands only); words past the last band
// keep their fill.
TEST(PipelineKernels, FoldedTileLaunchesEqualOneLaunchPerTile)
{
    // The sizes are one full tile, three tiles plus a last one ending inside its third band, and
    // two tiles plus exactly one band.
    for (int n : {65536, 3 * 65536 + 2 * 4096 + 17, 2 * 65536 + 4096}) {
        const int tiles = ((n - 1) >> 16) + 1, all = tiles * 65536;
        // A band is 16 rows of 256 words, 4096 in all, and a started band is moved whole. For n =
        // 204817 there are 4 tiles and 51 bands: 48 in the full tiles and 3 for the last 8209
        // words.
        const unsigned bands = (unsigned)((n + 4095) / 4096);
        const kbn_dim b16(16, 16);
        std::vector<double> x = ramp(all, 1.0), w = ramp(all, 0.01, 7.0), fill(all, -3.0);
        DevBuf dx(all), dw(all), fold(all), per(all);
        dx.put(x);
        dw.put(w);
        // tile t of the per-tile launches: bands_t of 16 rows each
        auto band_count = [&](int t) {
            int words = std::min(65536, n - t * 65536);
            return (unsigned)((words + 4095) / 4096);
        };
        // Modes 0, 1 and 2 are the plain, constant-scaled and weighted moves into tile order.
        // Bands are blocks of natural rows, so they extend the second grid dimension.
        for (int mode = 0; mode < 3; mode++) {
            fold.put(fill);
            per.put(fill);
            if (mode == 0) ::transpose_tiles(kbn_dim(16, bands), b16, fold.d, dx.d, 1);
            if (mode == 1) mul_const_transpose_tiles(kbn_dim(16, bands), b16, fold.d, dx.d, 0.375, 1);
            if (mode == 2) mul_0_transpose_tiles(kbn_dim(16, bands), b16, fold.d, dx.d, dw.d, 1);
            for (int t = 0; t < tiles; t++) {
                // Source, destination and weights are all shifted by the same tile offset, so each
                // launch sees its tile as if it were the first.
                size_t o = (size_t)t * 65536;
                kbn_dim g(16, band_count(t));
                if (mode == 0) transpose(g, b16, per.d + o, dx.d + o, 256, 256);
                if (mode == 1) mul_const_transpose(g, b16, per.d + o, dx.d + o, 0.375, 256, 256);
                if (mode == 2) mul_0_transpose(g, b16, per.d + o, dx.d + o, dw.d + o, 256, 256);
            }
            // Launch errors are checked first, since two launches that both failed would leave
            // equal fills and pass the comparison.
            ASSERT_EQ(GPU_SUCCESS, gpuGetLastError());
            ASSERT_EQ(per.get(), fold.get()) << "into tile order, mode " << mode << ", n " << n;
        }
        // On the way back the natural rows are the columns of the tile, so the band count moves to
        // the first grid dimension. The modes are now plain and weighted.
        for (int mode = 0; mode < 2; mode++) {
            fold.put(fill);
            per.put(fill);
            if (mode == 0) ::transpose_tiles(kbn_dim(bands, 16), b16, fold.d, dx.d, 0);
            if (mode == 1) mul_1_transpose_tiles(kbn_dim(bands, 16), b16, fold.d, dx.d, dw.d, 0);
            for (int t = 0; t < tiles; t++) {
                size_t o = (size_t)t * 65536;
                kbn_dim g(band_count(t), 16);
                if (mode == 0) transpose(g, b16, per.d + o, dx.d + o, 256, 256);
                if (mode == 1) mul_1_transpose(g, b16, per.d + o, dx.d + o, dw.d + o, 256, 256);
            }
            ASSERT_EQ(GPU_SUCCESS, gpuGetLastError());
            std::vector<double> f = fold.get();
            ASSERT_EQ(per.get(), f) << "out of tile order, mode " << mode << ", n " << n;
            // Both launch styles could agree and still be wrong, so the words are also checked
            // against the index formula, with the weight taken at the natural index j.
            for (int j = 0; j < n; j++) {
                double want = x[kbn_tile_pos(j)] * (mode == 1 ? w[j] : 1.0);
                ASSERT_EQ(want, f[j]) << j;
            }
            // For n = 204817 the 51 bands end at 208896, and words from there up to 262144 must
            // keep -3.0. Words between n and the band end are moved, and are covered by the
            // comparison with the per-tile launches.
            for (int j = (int)bands * 4096; j < all; j++) ASSERT_EQ(-3.0, f[j]) << j;
        }
    }
}

// ------------------------------------------------------------ balance check

TEST(PipelineKernels, BalanceCheckAcceptsTheBounds)
{
    const int n = 300;
    std::vector<double> hl(n, 512.0), x(n, 0.0);
    // Words sit exactly on both limits, +512 and -512, so a strict comparison in the kernel would
    // fail here.
    for (int t = 0; t < n; t++) x[t] = (t % 2) ? 512.0 : -512.0;
    DevBuf dx(n), dh(n);
    dx.put(x);
    dh.put(hl);
    cuda_check_balanced_kernel(grid_for(n), block128, dx.d, dh.d, n, nullptr);
    // The kernel call itself returns nothing to check; a failed assertion is looked for as an
    // error from the synchronisation.
    EXPECT_EQ(gpuDeviceSynchronize(), GPU_SUCCESS);
}

struct Unbalanced {
    double value;
    const char *name;
};

// Shared by the two death tests, which take the bounds from an array and from word classes, so
// both see the same bad values.
class BalanceCheckDeath : public ::testing::TestWithParam<Unbalanced> {};

// Meant to run inside a death test. Abort turns an error reported by the synchronisation into the
// process death that EXPECT_DEATH waits for, and the printed text is what it matches.
void check_one_bad_word(double bad)
{
    const int n = 300;
    std::vector<double> hl(n, 512.0), x(n, 1.0);
    x[257] = bad;
    DevBuf dx(n), dh(n);
    dx.put(x);
    dh.put(hl);
    cuda_check_balanced_kernel(grid_for(n), block128, dx.d, dh.d, n, nullptr);
    if (gpuDeviceSynchronize() != GPU_SUCCESS) {
        fprintf(stderr, "sticky device error\n");
        abort();
    }
}

TEST_P(BalanceCheckDeath, WordOutsideItsBoundFailsTheAssertion)
{
    // In this style gtest runs the test binary afresh for the child instead of continuing from a
    // plain fork, so the child sets up its own device state.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(check_one_bad_word(GetParam().value), "sticky device error");
#if defined(KBN_BACKEND_HOST)
    // The failed condition is named as the device assertion names it.
    EXPECT_DEATH(check_one_bad_word(GetParam().value),
                 "\\(x\\[threadID\\]<=hlimit\\[threadID\\]\\) && \\(x\\[threadID\\]>=-hlimit\\[threadID\\]\\)");
#endif
}

#if defined(KBN_BACKEND_HOST)
// The bounds from word classes (radix 1024 and 2048 in turn): the same
// bounds accepted, the same assertion on a word outside its own.
std::vector<uint8_t> two_classes(int n)
{
    std::vector<uint8_t> cls((size_t)n);
    for (int j = 0; j < n; j++) cls[(size_t)j] = (uint8_t)(j % 2);
    return cls;
}
// Indexed by class. The bound is half the radix, so even words may reach 512 and odd words 1024 in
// magnitude.
const double class_radix[2] = {1024.0, 2048.0};

TEST(PipelineKernels, BalanceCheckFromClassesAcceptsTheBounds)
{
    const int n = 300;
    std::vector<uint8_t> cls = two_classes(n);
    std::vector<double> x(n);
    // The sign changes every two words and the class every word, giving +512, +1024, -512, -1024
    // in turn. Both classes are thus tried at both ends of their range.
    for (int t = 0; t < n; t++) x[t] = (t % 4 < 2 ? 1.0 : -1.0) * class_radix[t % 2] / 2;
    DevBuf dx(n);
    dx.put(x);
    cuda_check_balanced_classes(grid_for(n), block128, dx.d, cls.data(), class_radix, n);
    EXPECT_EQ(gpuDeviceSynchronize(), GPU_SUCCESS);
}

void check_one_bad_word_classes(double bad)
{
    // The bad word must have an even index. At an odd one the bound would be 1024, and both
    // 512.0000001 and -513 would be accepted.
    const int n = 300;
    std::vector<uint8_t> cls = two_classes(n);
    std::vector<double> x(n, 1.0);
    x[256] = bad;   // class 0: bound 512
    DevBuf dx(n);
    dx.put(x);
    cuda_check_balanced_classes(grid_for(n), block128, dx.d, cls.data(), class_radix, n);
    if (gpuDeviceSynchronize() != GPU_SUCCESS) {
        fprintf(stderr, "sticky device error\n");
        abort();
    }
}

TEST_P(BalanceCheckDeath, WordOutsideItsClassBoundFailsTheSameAssertion)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(check_one_bad_word_classes(GetParam().value),
                 "\\(x\\[threadID\\]<=hlimit\\[threadID\\]\\) && \\(x\\[threadID\\]>=-hlimit\\[threadID\\]\\)");
}
#endif

// One value just over the upper bound, one under the lower, and NaN, for which both comparisons
// are false and the condition fails too. The names become part of the test names.
INSTANTIATE_TEST_SUITE_P(Words, BalanceCheckDeath,
                         ::testing::Values(Unbalanced{512.0000001, "above"}, Unbalanced{-513.0, "below"},
                                           Unbalanced{NAN, "nan"}),
                         [](const ::testing::TestParamInfo<Unbalanced> &i) { return std::string(i.param.name); });

// ------------------------------------------------------------- carries
//
// A ring of n words with digits d_j (bit positions B(j)); the carry out of the
// top word re-enters as -c at word 0 and wf at word wi, so the words stand for
// their value modulo M = 2^B(n) + c - wf*2^B(wi).

struct Ring {
    int n;
    std::vector<int> d;
    // Has n + 1 entries: B[j] is the bit position where word j starts and B[n] is the total
    // length, the weight of a carry out of the top word.
    std::vector<long> B;
    int c;
    int wi;
    double wf;
    bool perword;
    mpz_t M;
    // Builds the digit sizes and the modulus. With c = -1 and wi = 0, M is 2^B(n) - 1, so a carry
    // of 1 out of the top equals 1 at word 0. The fixed seed makes the digit pattern repeatable.
    explicit Ring(int n_, int bits, bool per, int c_, int wi_, double wf_, unsigned seed)
        : n(n_), d(n_), B(n_ + 1), c(c_), wi(wi_), wf(wf_), perword(per)
    {
        std::mt19937 g(seed);
        B[0] = 0;
        for (int j = 0; j < n; j++) {
            // Per-word rings mix digits of bits and bits + 1; the others use one size throughout,
            // which run_carry relies on when it takes the radix of word 0 for all.
            d[j] = per ? bits + (int)(g() % 2) : bits;
            B[j + 1] = B[j] + d[j];
        }
        mpz_init(M);
        mpz_t t;
        mpz_init(t);
        mpz_ui_pow_ui(M, 2, B[n]);
        // The GMP calls take unsigned operands, so a negative c is subtracted by its magnitude.
        if (c >= 0) mpz_add_ui(M, M, c);
        else mpz_sub_ui(M, M, -c);
        // wi = 0 means there is no second entry point, and wf is then ignored. Otherwise wf has to
        // be a non-negative whole number, because it is converted to an unsigned integer.
        if (wi != 0) {
            mpz_ui_pow_ui(t, 2, B[wi]);
            mpz_mul_ui(t, t, (unsigned long)wf);
            mpz_sub(M, M, t);
        }
        mpz_clear(t);
    }
    ~Ring() { mpz_clear(M); }

    // Value of natural-order integer words modulo M.
    void value(const std::vector<double> &nat, mpz_t v) const
    {
        mpz_t t;
        mpz_init(t);
        mpz_set_ui(v, 0);
        for (int j = 0; j < n; j++) {
            // mpz_set_d drops any fraction, so callers pass rounded words. Negative words are
            // fine, as the sum is signed.
            mpz_set_d(t, nat[j]);
            mpz_mul_2exp(t, t, B[j]);
            mpz_add(v, v, t);
        }
        // mpz_mod yields a result in 0..M-1 even for a negative sum, so two word vectors standing
        // for the same residue compare equal however their carries are spread.
        mpz_mod(v, v, M);
        mpz_clear(t);
    }
    double radix(int j) const { return std::ldexp(1.0, d[j]); }
};

// Doubles of this size are spaced exactly 1 apart, so adding this to a much smaller word and
// subtracting it again rounds the word to an integer.
const double BV2 = 6755399441055744.0;

// Device copies of the per-word constants in tile order.
struct RingConsts {
    DevBuf limbv, inv;
    RingConsts(const Ring &r, size_t room) : limbv(room), inv(room)
    {
        std::vector<double> lb(room, 0.0), iv(room, 0.0);
        for (int j = 0; j < r.n; j++) {
            // Adding BV2 back gives radix * BV2, around which doubles are spaced one radix apart.
            // Both constants are stored at the tile position of their word, as x is.
            lb[kbn_tile_pos(j)] = r.radix(j) * BV2 - BV2;
            iv[kbn_tile_pos(j)] = 1.0 / r.radix(j);
        }
        limbv.put(lb);
        inv.put(iv);
    }
};

std::vector<double> to_tiles(const std::vector<double> &nat, size_t room)
{
    // Positions that belong to no word stay zero.
    std::vector<double> t(room, 0.0);
    for (size_t j = 0; j < nat.size(); j++) t[kbn_tile_pos((int)j)] = nat[j];
    return t;
}

std::vector<double> from_tiles(const std::vector<double> &t, int n)
{
    std::vector<double> nat(n);
    for (int j = 0; j < n; j++) nat[j] = t[kbn_tile_pos(j)];
    return nat;
}

size_t room_for(int n)
{
    // Whole tiles are needed even for short rings, because tile order scatters the words: word 255
    // already lands at 65280. For n = 98304 the room is two tiles, 131072.
    return (size_t)(((n - 1) >> 16) + 1) * 65536;
}

// The defaults describe a plain carry run with no multiplier and an add-in of zero. addinindex
// counts words in natural order, not tile order.
struct CarryRun {
    int error_log = 1, noadd = 0, nomul = 0, mulbyconst = 0;
    double smc = 1.0;
    int addinindex = 0;
    double addinvalue = 0.0;
};

// Runs the two passes and the hand-off as the pipeline does.
void run_carry(const Ring &r, const RingConsts *k, DevBuf &x, DevBuf &carry, DevFloats &err, const CarryRun &o,
               bool pass1 = true)
{
    // The steps are tied together by the carry array: pass 1 leaves one carry per 256-word chunk,
    // pass 2 takes them in, and the hand-off deals with what pass 2 could not place. Changing the
    // order would consume carries that are not there yet. k may be null unless the ring is
    // per-word.
    int n = r.n;
    // One thread handles one chunk of 256 words, so a block of 128 covers 32768. For n = 98304
    // that is 3 blocks, or 384 chunks.
    kbn_dim grid((n + 32767) / 32768), block(128);
    if (r.perword) {
        // With pass1 false the carries already in the array are used as they stand, which lets a
        // test choose them.
        if (pass1)
            cuda_inormalize_kernel(grid, block, x.d, n, o.error_log, o.noadd, o.nomul, k->limbv.d, k->limbv.d,
                                   k->inv.d, 256, BV2, BV2, carry.d, err.d, r.wi, r.wf, o.mulbyconst, o.smc,
                                   o.addinindex, o.addinvalue, r.c);
        cuda_inormalize2_kernel(grid, block, x.d, n, o.error_log, o.noadd, o.nomul, k->limbv.d, k->limbv.d, k->inv.d,
                                256, BV2, BV2, carry.d, err.d, r.wi, r.wf, o.mulbyconst, o.smc, o.addinindex,
                                o.addinvalue, r.c);
        // A single thread does this step.
        cuda_inormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), x.d, n, o.error_log, o.noadd, o.nomul, k->limbv.d,
                                       k->limbv.d, k->inv.d, 256, BV2, BV2, carry.d, err.d, r.wi, r.wf,
                                       o.mulbyconst, o.smc, o.addinindex, o.addinvalue, r.c);
    } else {
        // These kernels take one radix for the whole ring as scalars and have no wi or wf
        // argument, so such rings must have wi = 0.
        double L = r.radix(0);
        if (pass1)
            cuda_rnormalize_kernel(grid, block, x.d, n, o.error_log, o.noadd, o.nomul, L * BV2 - BV2, L * BV2 - BV2,
                                   1.0 / L, 256, BV2, BV2, carry.d, err.d, o.mulbyconst, o.smc, o.addinindex,
                                   o.addinvalue, r.c);
        cuda_rnormalize2_kernel(grid, block, x.d, n, o.error_log, o.noadd, o.nomul, L * BV2 - BV2, L * BV2 - BV2,
                                1.0 / L, 256, BV2, BV2, carry.d, err.d, o.mulbyconst, o.smc, o.addinindex,
                                o.addinvalue, r.c);
        cuda_rnormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), x.d, n, o.error_log, o.noadd, o.nomul, L * BV2 - BV2,
                                       L * BV2 - BV2, 1.0 / L, 256, BV2, BV2, carry.d, err.d, o.mulbyconst, o.smc,
                                       o.addinindex, o.addinvalue, r.c);
    }
}

// Both +radix/2 and -radix/2 are allowed, so a value can have more than one balanced form. That is
// why callers compare values modulo M and not words. A NaN fails the first check.
void expect_balanced(const Ring &r, const std::vector<double> &nat)
{
    for (int j = 0; j < r.n; j++) {
        double hl = r.radix(j) / 2;
        ASSERT_TRUE(nat[j] <= hl && nat[j] >= -hl) << "word " << j << " = " << nat[j];
        ASSERT_EQ(nat[j], std::nearbyint(nat[j]));
    }
}

struct CarryCase {
    const char *name;
    int n;
    int bits;
    bool perword;
    int c;
    int wi;
    double wf;
    double scale;      // size of the unnormalised words, in radixes
    int addin_chunk;   // chunk holding the add-in (-1: none)
    int mul;           // small multiplier (0: off)
};

class CarryPasses : public ::testing::TestWithParam<CarryCase> {};

TEST_P(CarryPasses, KeepTheValueModuloTheRingAndBalanceEveryWord)
{
    const CarryCase &cc = GetParam();
    Ring r(cc.n, cc.bits, cc.perword, cc.c, cc.wi, cc.wf, 1234u + (unsigned)cc.n);
    size_t room = room_for(cc.n);
    std::unique_ptr<RingConsts> k(cc.perword ? new RingConsts(r, room) : nullptr);
    std::mt19937_64 g(99);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> nat(cc.n), rounded(cc.n);
    double noise_max = 0.0;
    for (int j = 0; j < cc.n; j++) {
        // The words are far too large on purpose: with scale 40 and 20 bits they reach about 40 *
        // 2^20, so large carries leave every chunk.
        double mag = std::floor(u(g) * cc.scale * r.radix(j));
        double noise = 0.3 / (cc.mul ? cc.mul : 1) * u(g);   // stays below 1/2 after the multiplier
        nat[j] = mag + noise;
        // Keeps the integer without the noise. The expected value is built from these, so the
        // passes must round each word back to exactly this integer.
        rounded[j] = mag;
        noise_max = std::max(noise_max, std::fabs(noise));
    }
    CarryRun o;
    if (cc.addin_chunk >= 0) {
        // Places the add-in inside a chunk, away from its edges: chunk 3 gives word 845.
        o.addinindex = 256 * cc.addin_chunk + 77;
        o.addinvalue = -12345.0;
    }
    if (cc.mul) {
        o.mulbyconst = 1;
        o.smc = cc.mul;
    }
    mpz_t before, after, t;
    mpz_inits(before, after, t, nullptr);
    r.value(rounded, before);
    if (cc.addin_chunk >= 0) {
        mpz_set_d(t, o.addinvalue);
        mpz_mul_2exp(t, t, r.B[o.addinindex]);
        mpz_add(before, before, t);
    }
    // The multiplier comes after the add-in, so the add-in is multiplied as well: expected is mul
    // * (words + add-in).
    if (cc.mul) mpz_mul_ui(before, before, cc.mul);
    // A negative add-in or the multiplier can take the value outside 0..M-1, so it is reduced
    // again to match what value() returns.
    mpz_mod(before, before, r.M);

    DevBuf x(room), carry(kbn_carry_slots(cc.n) + 256);
    // One round-off entry per chunk, with some to spare.
    DevFloats err((cc.n + 255) / 256 + 16);
    x.put(to_tiles(nat, room));
    run_carry(r, k.get(), x, carry, err, o);
    std::vector<double> out = from_tiles(x.get(), cc.n);
    expect_balanced(r, out);
    r.value(out, after);
    EXPECT_EQ(mpz_cmp(before, after), 0) << cc.name;

    std::vector<float> e = err.get();
    float emax = 0;
    for (int t2 = 0; t2 < (cc.n + 255) / 256; t2++) emax = std::max(emax, e[t2]);
    // With a multiplier the noise is scaled too, so noise_max would not be the figure to expect.
    // The tolerance covers the single-precision storage.
    if (!cc.mul) {
        EXPECT_NEAR(emax, noise_max, 1e-6) << "largest round-off";
    }
    mpz_clears(before, after, t, nullptr);
}

// The cases vary the sign and size of c, the wrap word and the length. 1000 and 1300 words end
// inside a chunk, 98304 ends halfway through the second tile, and wi = 2047 and 98303 are the top
// words of their rings.
INSTANTIATE_TEST_SUITE_P(
    Rings, CarryPasses,
    ::testing::Values(
        CarryCase{"rational_minus1", 1024, 20, false, -1, 0, 0, 40.0, -1, 0},
        CarryCase{"rational_plus1", 1024, 20, false, +1, 0, 0, 40.0, -1, 0},
        CarryCase{"rational_minus3_partial_chunk", 1000, 18, false, -3, 0, 0, 10.0, -1, 0},
        CarryCase{"rational_addin_middle_mul3", 1536, 16, false, -1, 0, 0, 100.0, 3, 3},
        CarryCase{"perword_k1", 2048, 17, true, -1, 0, 0, 50.0, -1, 0},
        CarryCase{"perword_wrap_high_part", 2048, 17, true, -1, 2047, 12.0, 50.0, -1, 0},
        CarryCase{"perword_wrap_low_index", 1300, 19, true, +1, 5, 3.0, 30.0, 2, 0},
        CarryCase{"perword_addin_middle", 4096, 15, true, +1, 4000, 7.0, 200.0, 7, 0},
        CarryCase{"two_tiles_partial", 98304, 18, true, -1, 98303, 2.0, 20.0, 200, 0}),
    [](const ::testing::TestParamInfo<CarryCase> &i) { return std::string(i.param.name); });

// Pass 2 and the hand-off on a carry pattern that no thread can place in the
// chunk it enters: a whole chunk at the upper balance bound, fed a carry of 1.
struct RippleCase {
    const char *name;
    int n;
    bool perword;
    int c;
    int wi;
    double wf;
    int full_chunk;     // chunk whose words sit at +radix/2
    int full_chunks;    // how many consecutive chunks
};

class LongRipple : public ::testing::TestWithParam<RippleCase> {};

TEST_P(LongRipple, IsHandedToTheWrapRule)
{
    const RippleCase &rc = GetParam();
    Ring r(rc.n, 16, rc.perword, rc.c, rc.wi, rc.wf, 77u);
    size_t room = room_for(rc.n);
    std::unique_ptr<RingConsts> k(rc.perword ? new RingConsts(r, room) : nullptr);
    int chunks = (rc.n + 255) / 256;
    std::vector<double> nat(rc.n, 0.0);
    // Background words stay within -50..50, far from the bound of at least 32768, so a small carry
    // stops at the first one it meets.
    for (int j = 0; j < rc.n; j++) nat[j] = (double)((j * 37) % 101) - 50.0;
    // With radix 65536, a word at 32768 that receives 1 becomes 32769, over the bound, and has to
    // turn into -32767 with a carry of 1. The next word then does the same, so the carry runs
    // through the whole chunk.
    for (int ch = rc.full_chunk; ch < rc.full_chunk + rc.full_chunks; ch++)
        for (int j = 256 * ch; j < std::min(256 * ch + 256, rc.n); j++) nat[j] = r.radix(j) / 2;
    // Carries left by pass 1: 1 into the full chunk, small ones elsewhere.
    std::vector<double> carries(kbn_carry_slots(rc.n) + 256, 0.0);
    // Gives -1, 0, 1 in turn, so carries of both signs enter the other chunks.
    for (int t = 0; t < chunks; t++) carries[t] = (t % 3) - 1.0;
    int feeder = rc.full_chunk - 1;   // -1: the top carry feeds chunk 0
    // The carry leaving the top re-enters word 0 multiplied by -c, so its sign is chosen to make
    // that positive: 1 with c = -3 arrives as +3, and -1 with c = +1 arrives as +1.
    if (feeder >= 0) carries[feeder] = 1.0;
    else carries[chunks - 1] = 1.0 * (rc.c < 0 ? 1.0 : -1.0);

    mpz_t before, after, t;
    mpz_inits(before, after, t, nullptr);
    r.value(nat, before);
    for (int tt = 0; tt < chunks; tt++) {
        // A carry left by chunk tt stands for carry * 2^B(end of chunk tt).
        int end = std::min(256 * (tt + 1), rc.n);
        // For the last chunk the weight is 2^B(n), which the reduction modulo M below turns into
        // the wrap at word 0 and at wi.
        mpz_set_d(t, carries[tt]);
        mpz_mul_2exp(t, t, r.B[end]);
        mpz_add(before, before, t);
    }
    mpz_mod(before, before, r.M);

    DevBuf x(room), carry(carries.size());
    DevFloats err(chunks + 16);
    x.put(to_tiles(nat, room));
    carry.put(carries);
    CarryRun o;
    // Pass 1 is skipped, since the carries uploaded above play the part of its result.
    run_carry(r, k.get(), x, carry, err, o, false);
    std::vector<double> out = from_tiles(x.get(), rc.n);
    expect_balanced(r, out);
    r.value(out, after);
    EXPECT_EQ(mpz_cmp(before, after), 0);
    // The hand-off leaves no parked carry behind.
    std::vector<double> cl = carry.get();
    int base = kbn_carry_spillbase(rc.n, 256);
    // The bound is inclusive: there is one slot more than there are chunks.
    for (int tt = 0; tt <= chunks; tt++) EXPECT_EQ(cl[base + tt], 0.0) << tt;
    mpz_clears(before, after, t, nullptr);
}

// The full chunks lie in the middle, at the top, at the bottom and everywhere. With wi = 2040 the
// wrap word is itself inside the full last chunk 7, words 1792..2047.
INSTANTIATE_TEST_SUITE_P(
    Patterns, LongRipple,
    ::testing::Values(RippleCase{"middle_chunk_rational", 2048, false, -1, 0, 0, 3, 1},
                      RippleCase{"two_middle_chunks_perword", 2048, true, -1, 0, 0, 2, 2},
                      RippleCase{"last_chunk_passes_top_word", 2048, true, -1, 2040, 5.0, 7, 1},
                      RippleCase{"last_chunk_plus1", 1536, false, +1, 0, 0, 5, 1},
                      RippleCase{"wrap_into_full_chunk0", 1024, true, -3, 700, 3.0, 0, 1},
                      RippleCase{"everything_full", 768, false, -1, 0, 0, 0, 3}),
    [](const ::testing::TestParamInfo<RippleCase> &i) { return std::string(i.param.name); });

// A NaN word (a failed transform) spoils the words its carry reaches in the
// two passes and the word where the hand-off takes over; it does not walk
// the whole ring, and the words before it stay intact.
TEST(PipelineKernels, NanCarryStopsWhereTheHandOffTakesOver)
{
    for (bool perword : {false, true}) {
        const int n = 4096;   // 16 chunks
        // The per-word ring also has a wrap word at 3000, beyond the damaged part, where a NaN
        // leaving the top would show up.
        Ring r(n, 16, perword, -1, perword ? 3000 : 0, 3.0, 9u);
        size_t room = room_for(n);
        std::unique_ptr<RingConsts> k(perword ? new RingConsts(r, room) : nullptr);
        std::vector<double> nat(n);
        for (int j = 0; j < n; j++) nat[j] = (double)((j * 37) % 101) - 50.0;
        // Word 1290, in chunk 5. Its carry spoils chunk 6 in pass 2, and the carry leaving that
        // chunk reaches word 1792, the first of chunk 7, through the hand-off.
        nat[256 * 5 + 10] = NAN;
        DevBuf x(room), carry(kbn_carry_slots(n) + 256);
        DevFloats err(32);
        x.put(to_tiles(nat, room));
        carry.put(std::vector<double>(kbn_carry_slots(n) + 256, 0.0));
        CarryRun o;
        run_carry(r, k.get(), x, carry, err, o);
        std::vector<double> out = from_tiles(x.get(), n);
        // This range includes word 0, so it also shows that no NaN came round through the top
        // carry.
        for (int j = 0; j < 256 * 5 + 10; j++) ASSERT_TRUE(std::isfinite(out[j])) << perword << " word " << j;
        EXPECT_TRUE(std::isnan(out[256 * 5 + 10]));
        EXPECT_TRUE(std::isnan(out[256 * 7 - 1]));
        EXPECT_TRUE(std::isnan(out[256 * 7]));
        for (int j = 256 * 7 + 1; j < n; j++) ASSERT_TRUE(std::isfinite(out[j])) << perword << " word " << j;
    }
}

TEST(PipelineKernels, PassOneLeavesZeroCarryBeyondTheWordsAndRaisesErrOnly)
{
    const int n = 1000;   // 4 chunks, 128 threads launched
    Ring r(n, 20, false, -1, 0, 0, 5u);
    DevBuf x(room_for(n)), carry(kbn_carry_slots(n) + 256);
    // The 7.0 fill proves that threads without a chunk write a zero carry and do not simply skip
    // their slot.
    carry.put(std::vector<double>(kbn_carry_slots(n) + 256, 7.0));
    DevFloats err(140);
    // The stored maximum may rise but not fall: 0.1 in chunk 1 leaves 0.25 in place, while 0.4 in
    // chunk 3 replaces it. Entries 128..139 lie beyond the launched threads.
    std::vector<float> preset(140, 0.25f);
    ASSERT_EQ(gpuMemcpyHtoD(err.d, preset.data(), preset.size() * sizeof(float)), GPU_SUCCESS);
    std::vector<double> nat(n, 3.0);
    nat[300] = 3.1;   // round-off 0.1 in chunk 1, below the stored 0.25
    nat[900] = 3.4;   // 0.4 in chunk 3
    x.put(to_tiles(nat, room_for(n)));
    double L = r.radix(0);
    // Calls pass 1 alone, with the add-in and the multiplier turned off, so that carry and err can
    // be read before pass 2 changes them.
    cuda_rnormalize_kernel(kbn_dim(1), kbn_dim(128), x.d, n, 1, 1, 1, L * BV2 - BV2, L * BV2 - BV2, 1.0 / L, 256, BV2,
                           BV2, carry.d, err.d, 0, 1.0, 0, 0.0, -1);
    std::vector<double> cl = carry.get();
    for (int t = 4; t < 128; t++) EXPECT_EQ(cl[t], 0.0) << t;
    std::vector<float> e = err.get();
    EXPECT_FLOAT_EQ(e[0], 0.25f);
    EXPECT_FLOAT_EQ(e[1], 0.25f);
    EXPECT_NEAR(e[3], 0.4f, 1e-6);
    for (int t = 4; t < 140; t++) EXPECT_FLOAT_EQ(e[t], 0.25f) << t;
}

}  // namespace
