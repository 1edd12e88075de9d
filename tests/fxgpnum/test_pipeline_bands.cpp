// The host back-end's band-by-band normalisations in natural order against
// the separate tile-order launches they replace, on one thread and on
// several: every word, carry and round-off must come out bit for bit the
// same.
#include <gtest/gtest.h>

#include <cmath>
#include <gmp.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <omp.h>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpkernels.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "giants/giants.h"
#include "gpu/gpu.h"

#if defined(KBN_BACKEND_HOST)

namespace {

// True when KBN_SANITIZED is set to something other than an empty string or exactly "0". The
// answer only shortens the chain of squarings further down; the bitwise comparisons run in full
// either way.
bool sanitized()
{
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && strcmp(s, "0") != 0;
}

// Sets the OpenMP thread count to one for the lifetime of the object and puts the earlier count
// back at the end, so a test that changes the count in between does not pass it on to the next
// test.
struct OneThread {
    int saved;
    OneThread() : saved(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~OneThread() { omp_set_num_threads(saved); }
};

// Copies count doubles out of device memory. A failed copy is recorded but does not stop the
// caller, which then goes on with the zeros the vector was created with.
std::vector<double> get(const double *d, size_t count)
{
    std::vector<double> h(count);
    EXPECT_EQ(gpuMemcpyDtoH(h.data(), d, count * sizeof(double)), GPU_SUCCESS);
    return h;
}

// The length of h decides how many words are overwritten. The ASSERT leaves only this helper, so
// after a failed copy the calling test still runs on.
void put(double *d, const std::vector<double> &h)
{
    ASSERT_EQ(gpuMemcpyHtoD(d, h.data(), h.size() * sizeof(double)), GPU_SUCCESS);
}

struct Shape {
    const char *name;
    double k;
    long c;
    int fftlen;
};

// The limit tables of the current set-up in natural order (the set-up itself
// may keep only the word classes).
std::vector<double> nat_bv, nat_inv;

// An irrational-base set-up of k*2^n+c at a forced length.
struct Ring {
    OneThread one;
    giant N = nullptr;
    mpz_t n;
    int tiles = 0, chunks = 0, threads = 0;
    size_t room = 0;
    double *tmp = nullptr, *tlimitbv = nullptr, *tinvlimit = nullptr;
    explicit Ring(const Shape &s)
    {
        unsigned long bits = (unsigned long)s.fftlen * 16UL;
        mpz_init_set_d(n, s.k);
        mpz_mul_2exp(n, n, bits);
        if (s.c >= 0) mpz_add_ui(n, n, (unsigned long)s.c);
        else mpz_sub_ui(n, n, (unsigned long)(-s.c));
        N = newgiant((int)(mpz_sizeinbase(n, 2) / 16 + 8));
        mpztog(n, N);
        gk = newgiant(8);
        itog((int)s.k, gk);
        zcomplex = 1;
        generic = 0;
        cufftonly = 0;
        E_CHK = 0;
        MULBYCONST = 0;
        s_FFTLEN = s.fftlen;
        int r = fxgpsetup(s.k, 2, bits, s.c, N);
        s_FFTLEN = 0;
        EXPECT_EQ(r, 0) << s.name;
        EXPECT_EQ(FFTLEN, s.fftlen) << s.name;
        EXPECT_FALSE(zp || generic || compl2) << s.name;
        tiles = ((FFTLEN - 1) >> 16) + 1;
        chunks = (FFTLEN + 255) / 256;
        threads = (FFTLEN + 32767) / 32768 * 128;
        room = (size_t)tiles * 65536;
        // The separate launches work in tile order: a working copy and the
        // limit tables in that order (the pipeline itself keeps none).
        EXPECT_EQ(gpuMalloc((void **)&tmp, room * sizeof(double)), GPU_SUCCESS);
        EXPECT_EQ(gpuMalloc((void **)&tlimitbv, room * sizeof(double)), GPU_SUCCESS);
        EXPECT_EQ(gpuMalloc((void **)&tinvlimit, room * sizeof(double)), GPU_SUCCESS);
        std::vector<double> lb(room, 0.0), il(room, 0.0);
        nat_bv.assign((size_t)FFTLEN, 0.0);
        nat_inv.assign((size_t)FFTLEN, 0.0);
        for (int j = 0; j < FFTLEN; j++) {
            const size_t p = (size_t)kbn_tile_pos(j);
            lb[p] = nat_bv[j] = fxgp_limit_bv(j);
            il[p] = nat_inv[j] = fxgp_limit_inv(j);
        }
        EXPECT_EQ(gpuMemcpyHtoD(tlimitbv, lb.data(), room * sizeof(double)), GPU_SUCCESS);
        EXPECT_EQ(gpuMemcpyHtoD(tinvlimit, il.data(), room * sizeof(double)), GPU_SUCCESS);
        EXPECT_EQ(gpuMemcpyHtoD(tmp, std::vector<double>(room, 0.0).data(), room * sizeof(double)), GPU_SUCCESS);
    }
    ~Ring()
    {
        EXPECT_EQ(gpuFree(tmp), GPU_SUCCESS);
        EXPECT_EQ(gpuFree(tlimitbv), GPU_SUCCESS);
        EXPECT_EQ(gpuFree(tinvlimit), GPU_SUCCESS);
        fxgpdone();
        free(N);
        free(gk);
        gk = nullptr;
        mpz_clear(n);
    }
};

// What the carry passes may change, and the words they work on.
struct State {
    std::vector<double> in, out, outw, carry;
    std::vector<float> err;
};

// The defaults turn everything off: no round-off reading, a multiplier that is not applied, and an
// add-in of zero at word 0.
struct Carry {
    int error_log = 0, mulbyconst = 0, addinindex = 0;
    double smallmulconst = 1.0, addinvalue = 0.0;
};

State snapshot(const Ring &s, double *in, double *out, double *outw)
{
    State st;
    st.in = get(in, (size_t)FFTLEN);
    st.out = get(out, (size_t)FFTLEN);
    st.outw = get(outw, (size_t)FFTLEN);
    st.carry = get(g_carry, kbn_carry_slots(FFTLEN));
    st.err.resize((size_t)s.threads);
    EXPECT_EQ(gpuMemcpyDtoH(st.err.data(), g_err, st.err.size() * sizeof(float)), GPU_SUCCESS);
    return st;
}

void restore(const State &st, double *in, double *out, double *outw)
{
    put(in, st.in);
    put(out, st.out);
    put(outw, st.outw);
    put(g_carry, st.carry);
    ASSERT_EQ(gpuMemcpyHtoD(g_err, st.err.data(), st.err.size() * sizeof(float)), GPU_SUCCESS);
}

#define CARRY_ARGS(o)                                                                                              \
    dbl_tmp, n, o.error_log, 0, 0, s.tlimitbv, s.tlimitbv, s.tinvlimit, 256, BIGVAL2, BIGVAL2, g_carry, g_err,     \
        wrapindex, wrapfactor, o.mulbyconst, o.smallmulconst, o.addinindex, o.addinvalue, (int)cg

// The separate launches as the pipeline makes them; returns whether pass 2
// parked a carry for the hand-off.
bool separate(const Ring &s, double *in, double *w, double *out, double *outw, double *wout, const Carry &o)
{
    const int n = FFTLEN;
    double *dbl_tmp = s.tmp;
    for (int t = 0; t < s.tiles; t++) {
        int words = std::min(65536, n - t * 65536);
        unsigned bands = (unsigned)((words + 4095) / 4096);
        size_t off = (size_t)t * 65536;
        mul_0_transpose(kbn_dim(16, bands), kbn_dim(16, 16), dbl_tmp + off, in + off, w + off, 256, 256);
    }
    kbn_dim grid((n + 32767) / 32768), block(128);
    cuda_inormalize_kernel(grid, block, CARRY_ARGS(o));
    cuda_inormalize2_kernel(grid, block, CARRY_ARGS(o));
    double flag = 0.0;
    EXPECT_EQ(gpuMemcpyDtoH(&flag, g_carry + kbn_carry_spillbase(n, 256) + s.chunks, sizeof(double)), GPU_SUCCESS);
    cuda_inormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), CARRY_ARGS(o));
    for (int t = 0; t < s.tiles; t++) {
        int words = std::min(65536, n - t * 65536);
        unsigned bands = (unsigned)((words + 4095) / 4096);
        size_t off = (size_t)t * 65536;
        transpose(kbn_dim(bands, 16), kbn_dim(16, 16), out + off, dbl_tmp + off, 256, 256);
        mul_1_transpose(kbn_dim(bands, 16), kbn_dim(16, 16), outw + off, dbl_tmp + off, wout + off, 256, 256);
    }
    return flag != 0.0;
}

// The set-up's word classes of the limits, or none (the per-word tables).
const kbn_limit_classes *classes(bool use)
{
    static kbn_limit_classes lc;
    lc.cls = limit_classes.cls;
    lc.bv = limit_classes.bv;
    lc.inv = limit_classes.inv;
    return use ? &lc : nullptr;
}

void fused(double *in, double *w, double *out, double *outw, double *wout, const Carry &o, bool use_classes,
           bool words)
{
    const int n = FFTLEN;
    kbn_dim grid((n + 32767) / 32768), block(128);
    // The same arguments with the limit tables in natural order.
    kbn_carry_args a = kbn_icarry_args(nullptr, n, o.error_log, 0, 0, nat_bv.data(), nat_inv.data(), 256, BIGVAL2,
                                       g_carry, g_err,
                                       wrapindex, wrapfactor, o.mulbyconst, o.smallmulconst, o.addinindex,
                                       o.addinvalue, (int)cg);
    ASSERT_EQ(weighted_carry_natural(in, w, out, outw, wout, grid, block, a, classes(use_classes), words), 1);
}

void expect_same(const State &a, const State &b, const std::string &what)
{
    auto same = [](const void *p, const void *q, size_t bytes) { return memcmp(p, q, bytes) == 0; };
    EXPECT_TRUE(same(a.out.data(), b.out.data(), a.out.size() * sizeof(double))) << what << ": words";
    EXPECT_TRUE(same(a.outw.data(), b.outw.data(), a.outw.size() * sizeof(double))) << what << ": weighted words";
    EXPECT_TRUE(same(a.carry.data(), b.carry.data(), a.carry.size() * sizeof(double))) << what << ": carries";
    EXPECT_TRUE(same(a.err.data(), b.err.data(), a.err.size() * sizeof(float))) << what << ": round-off";
    for (size_t j = 0; j < a.out.size(); j++)
        if (memcmp(&a.out[j], &b.out[j], sizeof(double)) != 0) {
            ADD_FAILURE() << what << ": first different word " << j << ": " << a.out[j] << " against " << b.out[j];
            break;
        }
}

// The band entries run on one thread and, at large lengths, on the pool.
const int kThreads[] = {1, 4};

// Both ways from the same state; returns whether a carry was parked.  The
// band entry also runs leaving the words it may leave unwritten (out starts
// as NaNs there): given back from outw they must be the same words.
bool compare(const Ring &s, double *in, double *w, double *out, double *outw, double *wout, const Carry &o,
             const std::string &what)
{
    const int n = FFTLEN;
    State start = snapshot(s, in, out, outw);
    bool parked = separate(s, in, w, out, outw, wout, o);
    State a = snapshot(s, in, out, outw);
    for (bool words : {true, false})
        for (bool wide : {true, false})
            for (int threads : kThreads)
                for (bool use_classes : {false, true}) {
                    const std::string how = what + " on " + std::to_string(threads) + " thread(s)" +
                                            (use_classes ? ", word classes" : ", limit tables") +
                                            (wide ? "" : ", 128-bit vectors") + (words ? "" : ", words given back");
                    restore(start, in, out, outw);
                    if (!words) put(out, std::vector<double>((size_t)n, std::nan("")));
                    omp_set_num_threads(threads);
                    const bool was = kbn_natural_wide_vectors(wide);
                    fused(in, w, out, outw, wout, o, use_classes, words);
                    kbn_natural_wide_vectors(was);
                    omp_set_num_threads(1);
                    if (!words) {
                        // Most bands go out weighted only once there are more
                        // than a few of them.
                        std::vector<double> left = get(out, (size_t)n);
                        size_t unwritten = 0;
                        for (double v : left) unwritten += std::isnan(v) ? 1 : 0;
                        if (n >= 16384) EXPECT_GT(unwritten, (size_t)n / 4) << how;
                        words_from_weighted(out, outw, wout, n);
                    }
                    State b = snapshot(s, in, out, outw);
                    expect_same(a, b, how);
                }
    return parked;
}

const Shape kShapes[] = {
    {"one_band", 3.0, -1, 4096},            // chunk 0 and the wrap chunk in the only band
    {"three_bands", 3.0, -1, 12288},        // a partial tile
    {"k1_no_wrap_word", 1.0, -1, 20480},
    {"c_minus3", 7.0, -3, 40960},
    {"partial_second_tile", 3.0, -1, 98304},
    {"two_tiles", 5.0, -1, 131072},
    {"band_and_chunks_above", 3.0, -1, 3072},   // a whole band, then chunks one by one
    {"no_whole_band", 3.0, -1, 1536},
    {"pool_and_chunks_above", 5.0, -1, 99328},  // 48 bands on the pool, 4 chunks above
    {"streamed_words", 3.0, -1, 262144},        // the words written around the caches
};

class BandNormalise : public ::testing::TestWithParam<Shape> {};

// The product of a real squaring, with and without round-off reading, an
// add-in in a middle chunk and the multiplier; then a chain of squarings
// through the pipeline (which takes this way) against GMP.
TEST_P(BandNormalise, EqualsTheSeparateLaunchesAndGmp)
{
    const Shape &sh = GetParam();
    Ring s(sh);
    mpz_t x0, want, got;
    mpz_inits(x0, want, got, nullptr);
    gmp_randstate_t st;
    gmp_randinit_default(st);
    // The seed depends on the length but not on the run, so a failure can be reproduced.
    gmp_randseed_ui(st, 1234u + (unsigned)FFTLEN);
    mpz_urandomm(x0, st, s.n);
    gmp_randclear(st);
    std::vector<double> x(FFTLEN + 16, 0.0);
    giant g = newgiant(FFTLEN * 8 + 16);
    mpztog(x0, g);
    gianttofxgp(g, x.data());

    const int n = FFTLEN;
    const Carry plain;
    Carry checked;
    checked.error_log = 1;
    Carry extras;
    extras.error_log = 1;
    extras.mulbyconst = 1;
    extras.smallmulconst = 3.0;
    // n / 2 is a multiple of 256 and 300 = 256 + 44, so the add-in lands on word 44 of a chunk:
    // for n = 4096 that is word 2348, in chunk 9 of 16.
    extras.addinindex = n / 2 + 300;   // a middle chunk, off the chunk start
    extras.addinvalue = -12345.0;
    const Carry *cases[] = {&plain, &checked, &extras};
    const char *names[] = {"plain", "round-off", "multiplier and add-in"};
    for (int c = 0; c < 3; c++) {
        // The words are loaded, weighted and squared anew for each case, since compare leaves its
        // results in cuda_x and cuda_xin.
        put(cuda_x, std::vector<double>(x.begin(), x.begin() + n));
        cuda_mul_kernel(kbn_dim((n + 127) / 128), kbn_dim(128), cuda_xin, cuda_x, cuda_two_to_phi, n);
        cuda_fftwsquare_g(n);
        // cuda_xin is both the input and the weighted output, so the transpose out overwrites the
        // product it started from. The parked-carry result is ignored here, as no case depends on
        // it.
        compare(s, cuda_xin, cuda_two_to_minusphi, cuda_x, cuda_xin, cuda_two_to_phi, *cases[c],
                std::string(sh.name) + " " + names[c]);
    }

    const int count = sanitized() ? 3 : 20;
    mpz_set(want, x0);
    for (int i = 0; i < count; i++) {
        // Flag 1 uploads on the first squaring and 2 downloads on the last, with the number
        // staying on the device in between. The count must be at least 2: with a single squaring
        // the first test would win and nothing would come back.
        cuda_fxgpsquare(x.data(), i == 0 ? 1 : (i == count - 1 ? 2 : 0));
        mpz_mul(want, want, want);
        mpz_mod(want, want, s.n);
    }
    fxgptogiant(x.data(), g);
    gtompz(g, got);
    // The words may stand for a value outside 0 to N-1, so it is reduced before being compared
    // with GMP's remainder.
    mpz_mod(got, got, s.n);
    EXPECT_EQ(mpz_cmp(got, want), 0) << sh.name;
    free(g);
    mpz_clears(x0, want, got, nullptr);
}

// Every word's class gives back its limits bit for bit (the radix of a word
// of fftbase[j] bits and the pair made from it), a length has only a few
// classes, and where the carries read the classes the set-up keeps no tables.
TEST_P(BandNormalise, LimitClassesGiveBackTheLimits)
{
    const Shape &sh = GetParam();
    Ring s(sh);
    ASSERT_NE(limit_classes.cls, nullptr) << sh.name;
    EXPECT_GE(limit_classes.count, 1) << sh.name;
    EXPECT_LE(limit_classes.count, 4) << sh.name;
#if defined(KBN_FUSED_ENTRIES)
    EXPECT_EQ(limitbv, nullptr);
    EXPECT_EQ(invlimit, nullptr);
    EXPECT_EQ(flimit, nullptr);
#endif
    for (int j = 0; j < FFTLEN; j++) {
        const int c = limit_classes.cls[j];
        ASSERT_LT(c, limit_classes.count) << sh.name << " word " << j;
        const double f = std::ldexp(1.0, fftbase[j]);
        const double bv = f >= 4.0 ? f * BIGVAL2 - BIGVAL2 : f * BIGVAL2, inv = 1.0 / f;
        ASSERT_EQ(memcmp(&limit_classes.radix[c], &f, sizeof(double)), 0) << sh.name << " word " << j;
        ASSERT_EQ(memcmp(&limit_classes.bv[c], &bv, sizeof(double)), 0) << sh.name << " word " << j;
        ASSERT_EQ(memcmp(&limit_classes.inv[c], &inv, sizeof(double)), 0) << sh.name << " word " << j;
        ASSERT_EQ(fxgp_limit_bv(j), bv);
        ASSERT_EQ(fxgp_limit_inv(j), inv);
        ASSERT_EQ(fxgp_radix(j), f);
    }
}

INSTANTIATE_TEST_SUITE_P(Lengths, BandNormalise, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

struct Spill {
    const char *name;
    int fftlen;
    int chunk;    // the chunk made full: pass 2 ripples a carry through it
};

class BandSpill : public ::testing::TestWithParam<Spill> {};

// Unit weights and hand-made words: a chunk whose words all sit at half
// their radix takes a carry from the chunk below, which ripples out of it;
// the hand-off places it after every band has gone out, so every band must
// go out again.
TEST_P(BandSpill, ParkedCarryEqualsTheSeparateLaunches)
{
    const Spill &sp = GetParam();
    Ring s(Shape{sp.name, 3.0, -1, sp.fftlen});
    const int n = FFTLEN;
    double *ones = nullptr, *in = nullptr, *out = nullptr, *outw = nullptr;
    const size_t bytes = s.room * sizeof(double);
    ASSERT_EQ(gpuMalloc((void **)&ones, bytes), GPU_SUCCESS);
    ASSERT_EQ(gpuMalloc((void **)&in, bytes), GPU_SUCCESS);
    ASSERT_EQ(gpuMalloc((void **)&out, bytes), GPU_SUCCESS);
    ASSERT_EQ(gpuMalloc((void **)&outw, bytes), GPU_SUCCESS);
    put(ones, std::vector<double>(s.room, 1.0));
    put(out, std::vector<double>(s.room, 0.0));
    put(outw, std::vector<double>(s.room, 0.0));
    std::vector<double> nat(s.room, 0.0);
    for (int j = 0; j < n; j++) nat[j] = (double)((j * 37) % 101) - 50.0;
    for (int j = 256 * sp.chunk; j < std::min(n, 256 * sp.chunk + 256); j++) nat[j] = fxgp_radix(j) / 2;
    // The top word of the chunk below carries one out of it.
    int feed = sp.chunk > 0 ? 256 * sp.chunk - 1 : n - 1;
    nat[feed] = fxgp_radix(feed);
    put(in, nat);
    Carry checked;
    checked.error_log = 1;
    bool parked = compare(s, in, ones, out, outw, ones, checked, sp.name);
    EXPECT_TRUE(parked) << sp.name << ": the pattern must make pass 2 park a carry";
    EXPECT_EQ(gpuFree(ones), GPU_SUCCESS);
    EXPECT_EQ(gpuFree(in), GPU_SUCCESS);
    EXPECT_EQ(gpuFree(out), GPU_SUCCESS);
    EXPECT_EQ(gpuFree(outw), GPU_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(Patterns, BandSpill,
                         ::testing::Values(Spill{"middle_band", 12288, 21}, Spill{"last_chunk_wraps", 12288, 47},
                                           Spill{"second_tile", 98304, 300}, Spill{"chunk_zero", 98304, 0},
                                           Spill{"chunk_above_the_bands", 3072, 10},
                                           Spill{"first_band_of_a_part", 98304, 96}),
                         [](const ::testing::TestParamInfo<Spill> &i) { return std::string(i.param.name); });

// Squarings whose words nothing reads leave them weighted only; the
// multiplication that reads the resident number next, and the squarings
// after it, must find it as if every squaring had written its words.
class ResidentWords : public ::testing::TestWithParam<Shape> {};

TEST_P(ResidentWords, MultiplicationAfterUnreadSquarings)
{
    const Shape &sh = GetParam();
    Ring s(sh);
    const int n = FFTLEN;
    mpz_t x0, y0, want, got;
    mpz_inits(x0, y0, want, got, nullptr);
    gmp_randstate_t st;
    gmp_randinit_default(st);
    gmp_randseed_ui(st, 99u + (unsigned)n);
    giant g = newgiant(n * 8 + 16);
    auto words_of = [&](const mpz_t z) {
        std::vector<double> v((size_t)n + 16, 0.0);
        mpztog(z, g);
        gianttofxgp(g, v.data());
        return v;
    };
    auto value_of = [&](std::vector<double> &v, mpz_t z) {
        fxgptogiant(v.data(), g);
        gtompz(g, z);
        mpz_mod(z, z, s.n);
    };
    const int saved = E_CHK;
    E_CHK = 0;
    for (int threads : kThreads) {
        omp_set_num_threads(threads);
        mpz_urandomm(x0, st, s.n);
        mpz_urandomm(y0, st, s.n);
        std::vector<double> x = words_of(x0), y = words_of(y0);
        const int unread = 4;
        cuda_fxgpsquare(x.data(), 1);
        for (int i = 0; i < unread; i++) cuda_fxgpsquare(x.data(), 0);
        // y goes to the device by hand, so that the product reads the
        // resident x.
        put(cuda_y, std::vector<double>(y.begin(), y.begin() + n));
        cuda_fxgpmul(x.data(), y.data(), 2);
        mpz_powm_ui(want, x0, 1UL << (unread + 1), s.n);
        mpz_mul(want, want, y0);
        mpz_mod(want, want, s.n);
        value_of(y, got);
        EXPECT_EQ(mpz_cmp(got, want), 0) << sh.name << " on " << threads << " thread(s): the product";
        cuda_fxgpsquare(x.data(), 0);
        cuda_fxgpsquare(x.data(), 2);
        mpz_powm_ui(want, x0, 1UL << (unread + 3), s.n);
        value_of(x, got);
        EXPECT_EQ(mpz_cmp(got, want), 0) << sh.name << " on " << threads << " thread(s): squarings after it";
    }
    omp_set_num_threads(1);
    E_CHK = saved;
    gmp_randclear(st);
    free(g);
    mpz_clears(x0, y0, want, got, nullptr);
}

INSTANTIATE_TEST_SUITE_P(Lengths, ResidentWords,
                         ::testing::Values(Shape{"three_bands", 3.0, -1, 12288},
                                           Shape{"pool_and_chunks_above", 5.0, -1, 99328}),
                         [](const ::testing::TestParamInfo<Shape> &i) { return std::string(i.param.name); });

// The unweighted entries (plain or scaled transpose in, words back in place),
// with the irrational-base carry arguments of the set-up and with scalar
// rational-base ones, on product-like words (large enough that carries run
// on); a full chunk makes pass 2 park a carry in the cases marked so.
struct Unweighted {
    const char *name;
    int fftlen;
    bool scaled;
    bool rational;
    // Must be at least 1 when used, because the two words below the chunk are set as well.
    int full_chunk;   // -1: none
};

class BandNormaliseInPlace : public ::testing::TestWithParam<Unweighted> {};

TEST_P(BandNormaliseInPlace, EqualsTheSeparateLaunches)
{
    const Unweighted &u = GetParam();
    Ring s(Shape{u.name, 3.0, -1, u.fftlen});
    const int n = FFTLEN;
    const double radix = 65536.0, scale = u.scaled ? 1.0 / 3.0 : 1.0;
    kbn_carry_args a = u.rational
                           ? kbn_rcarry_args(s.tmp, n, 1, 0, 1, radix * BIGVAL2 - BIGVAL2, 1.0 / radix, 256,
                                             BIGVAL2, g_carry, g_err, 0, 1.0, n / 3 + 7, 99.0, -1)
                           : kbn_icarry_args(s.tmp, n, 1, 0, 1, s.tlimitbv, s.tinvlimit, 256, BIGVAL2, g_carry,
                                             g_err, wrapindex, wrapfactor, 0, 1.0, n / 3 + 7, 99.0, (int)cg);
    std::vector<double> nat(s.room, 0.0);
    unsigned v = 12345u;
    for (int j = 0; j < n; j++) {
        v = v * 1103515245u + 12345u;
        nat[j] = ((double)(v >> 8) - 8388608.0) * 1024.0 + (double)(v & 255) / 256.0;
    }
    if (u.full_chunk >= 0) {
        for (int j = 256 * u.full_chunk; j < std::min(n, 256 * u.full_chunk + 256); j++)
            nat[j] = (u.rational ? radix : fxgp_radix(j)) / 2 / scale;
        nat[256 * u.full_chunk - 1] = (u.rational ? radix : fxgp_radix(256 * u.full_chunk - 1)) / scale;
        nat[256 * u.full_chunk - 2] = 0.0;
    }
    double *buf = nullptr;
    ASSERT_EQ(gpuMalloc((void **)&buf, s.room * sizeof(double)), GPU_SUCCESS);
    put(buf, nat);
    State start = snapshot(s, buf, buf, buf);

    const kbn_dim grid((n + 32767) / 32768), block(128), tb(16, 16);
    for (int t = 0; t < s.tiles; t++) {
        int words = std::min(65536, n - t * 65536);
        unsigned bands = (unsigned)((words + 4095) / 4096);
        size_t off = (size_t)t * 65536;
        if (u.scaled) mul_const_transpose(kbn_dim(16, bands), tb, s.tmp + off, buf + off, scale, 256, 256);
        else transpose(kbn_dim(16, bands), tb, s.tmp + off, buf + off, 256, 256);
    }
    double flag = 0.0;
    double *lb = const_cast<double *>(a.limitbv), *il = const_cast<double *>(a.invlimit);
    if (u.rational) {
        cuda_rnormalize_kernel(grid, block, a.x, n, a.error_log, a.noadd, a.nomul, a.limitbv_s, a.limitbv_s,
                               a.invlimit_s, 256, a.bigval, a.bigval, a.g_carry, a.g_err, a.mulbyconst,
                               a.smallmulconst, a.addinindex, a.addinvalue, a.c);
        cuda_rnormalize2_kernel(grid, block, a.x, n, a.error_log, a.noadd, a.nomul, a.limitbv_s, a.limitbv_s,
                                a.invlimit_s, 256, a.bigval, a.bigval, a.g_carry, a.g_err, a.mulbyconst,
                                a.smallmulconst, a.addinindex, a.addinvalue, a.c);
        ASSERT_EQ(gpuMemcpyDtoH(&flag, g_carry + kbn_carry_spillbase(n, 256) + s.chunks, sizeof(double)),
                  GPU_SUCCESS);
        cuda_rnormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), a.x, n, a.error_log, a.noadd, a.nomul, a.limitbv_s,
                                       a.limitbv_s, a.invlimit_s, 256, a.bigval, a.bigval, a.g_carry, a.g_err,
                                       a.mulbyconst, a.smallmulconst, a.addinindex, a.addinvalue, a.c);
    } else {
        cuda_inormalize_kernel(grid, block, a.x, n, a.error_log, a.noadd, a.nomul, lb, lb, il, 256, a.bigval,
                               a.bigval, a.g_carry, a.g_err, a.wrapindex, a.wrapfactor, a.mulbyconst,
                               a.smallmulconst, a.addinindex, a.addinvalue, a.c);
        cuda_inormalize2_kernel(grid, block, a.x, n, a.error_log, a.noadd, a.nomul, lb, lb, il, 256, a.bigval,
                                a.bigval, a.g_carry, a.g_err, a.wrapindex, a.wrapfactor, a.mulbyconst,
                                a.smallmulconst, a.addinindex, a.addinvalue, a.c);
        ASSERT_EQ(gpuMemcpyDtoH(&flag, g_carry + kbn_carry_spillbase(n, 256) + s.chunks, sizeof(double)),
                  GPU_SUCCESS);
        cuda_inormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), a.x, n, a.error_log, a.noadd, a.nomul, lb, lb, il,
                                       256, a.bigval, a.bigval, a.g_carry, a.g_err, a.wrapindex, a.wrapfactor,
                                       a.mulbyconst, a.smallmulconst, a.addinindex, a.addinvalue, a.c);
    }
    for (int t = 0; t < s.tiles; t++) {
        int words = std::min(65536, n - t * 65536);
        unsigned bands = (unsigned)((words + 4095) / 4096);
        size_t off = (size_t)t * 65536;
        transpose(kbn_dim(bands, 16), tb, buf + off, s.tmp + off, 256, 256);
    }
    State want = snapshot(s, buf, buf, buf);
    if (u.full_chunk >= 0) {
        EXPECT_NE(flag, 0.0) << u.name << ": the full chunk must make pass 2 park a carry";
    }

    kbn_carry_args na = a;   // the limit tables in natural order
    if (!u.rational) {
        na.limitbv = nat_bv.data();
        na.invlimit = nat_inv.data();
    }
    for (bool wide : {true, false})
        for (int threads : kThreads)
            for (bool use_classes : {false, true}) {
                restore(start, buf, buf, buf);
                omp_set_num_threads(threads);
                const kbn_limit_classes *lc = classes(use_classes);
                const bool was = kbn_natural_wide_vectors(wide);
                int ran = u.scaled ? scaled_carry_natural(buf, scale, buf, grid, block, na, lc)
                                   : carry_natural(buf, buf, grid, block, na, lc);
                kbn_natural_wide_vectors(was);
                omp_set_num_threads(1);
                ASSERT_EQ(ran, 1);
                State got = snapshot(s, buf, buf, buf);
                expect_same(want, got, std::string(u.name) + " on " + std::to_string(threads) + " thread(s)" +
                                           (use_classes ? ", word classes" : ", limit tables") +
                                           (wide ? "" : ", 128-bit vectors"));
            }
    EXPECT_EQ(gpuFree(buf), GPU_SUCCESS);
}

// Chunk 333 lies in the partial second tile, 20 in the second band, and 9 in the only band. Chunk
// 511 is the last of 512, so its carry has to wrap round to chunk 0.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BandNormaliseInPlace,
    ::testing::Values(Unweighted{"plain_irrational", 12288, false, false, -1},
                      Unweighted{"plain_irrational_partial_tile", 98304, false, false, 333},
                      Unweighted{"scaled_rational", 98304, true, true, -1},
                      Unweighted{"scaled_rational_spill", 12288, true, true, 20},
                      Unweighted{"plain_rational_two_tiles", 131072, false, true, 511},
                      Unweighted{"scaled_irrational_one_band", 4096, true, false, 9}),
    [](const ::testing::TestParamInfo<Unweighted> &i) { return std::string(i.param.name); });

}  // namespace

#endif
