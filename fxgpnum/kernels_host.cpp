// Host back-end of the kernels: the per-thread bodies of fxgpkernels.h run
// from the device layer's launch loops.
// The launch loops only pay off when the bodies are inlined, unrolled and
// vectorised into them, which -O2 leaves undone (pass 1 of the carries runs
// at half speed).  -O3 changes no floating-point semantics, so the results
// stay the same.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")
#endif
#include "fxgpnum/fxgpkernels.h"

#include <algorithm>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
// 256-bit vector passes, chosen at run time (not where products fuse into
// the additions after them: the vector passes keep every rounding apart).
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__)) && !defined(KBN_FMA_CONTRACT)
#define KBN_NATURAL_AVX2 1
#include <immintrin.h>
#endif
#include <vector>

namespace {

// Below this many words of work a launch runs on the calling thread: waking
// the pool's workers costs more than the kernel itself.
const long long SERIAL_WORK = 1 << 15;

// One-dimensional thread index of the element and carry kernels; each thread
// does about `work` words.
template <class F>
void launch1(kbn_dim grid, kbn_dim block, long long work, F body)
{
    long long threads = (long long)grid.x * grid.y * block.x * block.y;
    if (threads * work >= SERIAL_WORK && kbn_launch_team(grid, block) > 1) {
        kbn_launch(grid, block, [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, unsigned bdx, unsigned bdy) {
            (void)by;
            (void)ty;
            (void)bdy;
            body((int)(bx * bdx + tx));
        });
        return;
    }
    if (!kbn_launch_begin(grid, block)) return;
#if defined(KBN_REVERSE_LAUNCH)
    for (unsigned bx = grid.x; bx-- > 0;)
        for (unsigned tx = block.x; tx-- > 0;) body((int)(bx * block.x + tx));
#else
    for (unsigned bx = 0; bx < grid.x; bx++)
        for (unsigned tx = 0; tx < block.x; tx++) body((int)(bx * block.x + tx));
#endif
}

// Pass 1 of the carries, LANES threads at a time (see kbn_carry_pass1_lanes).
enum { LANES = 8 };

void launch_pass1(kbn_dim grid, kbn_dim block, const kbn_carry_args &a)
{
#if defined(KBN_REVERSE_LAUNCH)
    const bool one_by_one = true;   // lanes run in thread order
#else
    const bool one_by_one = false;
#endif
    if (one_by_one || block.x % LANES != 0 || grid.y != 1 || block.y != 1) {
        launch1(grid, block, a.wpt, [&](int t) { kbn_carry_pass1(t, a); });
        return;
    }
    kbn_dim groups(block.x / LANES);
    launch1(grid, groups, (long long)a.wpt * LANES, [&](int u) {
        int t0 = (u / (int)groups.x) * (int)block.x + (u % (int)groups.x) * LANES;
        kbn_carry_pass1_lanes<LANES>(t0, a);
    });
}

// Tiles of one row of blocks for the serial tile launcher (16 blocks span a
// 256-word row); one set per thread.
enum { ROW_BLOCKS = 16 };
thread_local double row_tiles[ROW_BLOCKS][KBN_TILE_DIM * KBN_TILE_PITCH];

template <class F1, class F2>
void launch_tile(kbn_dim grid, kbn_dim block, F1 load, F2 store)
{
    auto p1 = [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
        load((int)bx, (int)by, (int)tx, (int)ty, tile);
    };
    auto p2 = [&](unsigned bx, unsigned by, unsigned tx, unsigned ty, double *tile) {
        store((int)bx, (int)by, (int)tx, (int)ty, tile);
    };
    long long threads = (long long)grid.x * grid.y * block.x * block.y;
    if (threads >= SERIAL_WORK && kbn_launch_team(grid, block) > 1) {
        kbn_launch_tile(grid, block, p1, p2);
        return;
    }
    if (!kbn_launch_begin(grid, block)) return;
    // A row of blocks at a time, each with its own tile: phase one of the
    // row reads whole input rows in address order, then phase two of each
    // block of the row.
    if (grid.x <= ROW_BLOCKS && block.x * block.y <= KBN_TILE_DIM * KBN_TILE_PITCH) {
        for (unsigned by = 0; by < grid.y; by++) {
            for (unsigned ty = 0; ty < block.y; ty++)
                for (unsigned bx = 0; bx < grid.x; bx++)
                    for (unsigned tx = 0; tx < block.x; tx++) p1(bx, by, tx, ty, row_tiles[bx]);
            for (unsigned bx = 0; bx < grid.x; bx++)
                for (unsigned ty = 0; ty < block.y; ty++)
                    for (unsigned tx = 0; tx < block.x; tx++) p2(bx, by, tx, ty, row_tiles[bx]);
        }
        return;
    }
    double tile[KBN_TILE_DIM * KBN_TILE_PITCH];
    for (unsigned by = 0; by < grid.y; by++)
        for (unsigned bx = 0; bx < grid.x; bx++) {
            for (unsigned ty = 0; ty < block.y; ty++)
                for (unsigned tx = 0; tx < block.x; tx++) p1(bx, by, tx, ty, tile);
            for (unsigned ty = 0; ty < block.y; ty++)
                for (unsigned tx = 0; tx < block.x; tx++) p2(bx, by, tx, ty, tile);
        }
}

}  // namespace

void cuda_mul_kernel(kbn_dim grid, kbn_dim block, double *z, double *x, double *w, int n)
{
    launch1(grid, block, 1, [=](int t) { cuda_mul_kernel_body(t, z, x, w, n); });
}

void cuda_mul_two_to_phi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_mul_two_to_phi_kernel_body(t, x, c, w, h); });
}

void cuda_fold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_fold_kernel_body(t, x, c, h); });
}

void cuda_mul_two_to_minusphi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_mul_two_to_minusphi_kernel_body(t, x, c, w, h); });
}

void cuda_unfold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double s, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_unfold_kernel_body(t, x, c, s, h); });
}

void cuda_cnp_m_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_cnp_m_snp_kernel_body(t, c, cs, sn, h); });
}

void cuda_cnp_p_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h)
{
    launch1(grid, block, 1, [=](int t) { cuda_cnp_p_snp_kernel_body(t, c, cs, sn, h); });
}

void cuda_square_complex_kernel(kbn_dim grid, kbn_dim block, double *c, int m)
{
    launch1(grid, block, 1, [=](int t) { cuda_square_complex_kernel_body(t, c, m); });
}

void cuda_mul_complex_kernel(kbn_dim grid, kbn_dim block, double *a, double *b, int m)
{
    launch1(grid, block, 1, [=](int t) { cuda_mul_complex_kernel_body(t, a, b, m); });
}

void cuda_fxgpcopyzero_kernel(kbn_dim grid, kbn_dim block, double *x, double *z, size_t low, size_t n)
{
    launch1(grid, block, 1, [=](int t) { cuda_fxgpcopyzero_kernel_body(t, x, z, low, n); });
}

void cuda_fxgpsetzero_kernel(kbn_dim grid, kbn_dim block, double *z, size_t count, size_t n)
{
    launch1(grid, block, 1, [=](int t) { cuda_fxgpsetzero_kernel_body(t, z, count, n); });
}

void cuda_fxgpaddquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    launch1(grid, block, 1, [=](int t) { cuda_fxgpaddquick_kernel_body(t, x, y, n); });
}

void cuda_fxgpsubquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n)
{
    launch1(grid, block, 1, [=](int t) { cuda_fxgpsubquick_kernel_body(t, x, y, n); });
}

void cuda_check_balanced_kernel(kbn_dim grid, kbn_dim block, double *x, double *hl, int n, int *err)
{
    launch1(grid, block, 1, [=](int t) { cuda_check_balanced_kernel_body(t, x, (const double *)hl, n, err); });
}

namespace {
struct class_bounds {
    const uint8_t *cls;
    const double *radix;
    double operator[](int j) const { return radix[cls[j]] / 2.0; }
};
}  // namespace

void cuda_check_balanced_classes(kbn_dim grid, kbn_dim block, double *x, const uint8_t *cls, const double *radix,
                                 int n)
{
    const class_bounds b{cls, radix};
    launch1(grid, block, 1, [=](int t) { cuda_check_balanced_kernel_body(t, x, b, n, nullptr); });
}

void transpose(kbn_dim grid, kbn_dim block, double *out, double *in, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load<KBN_TR_PLAIN>(bx, by, tx, ty, tile, in, width, height, 1.0, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_const_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load<KBN_TR_CONST>(bx, by, tx, ty, tile, in, width, height, s, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_0_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load<KBN_TR_WEIGHT>(bx, by, tx, ty, tile, in, width, height, 1.0, w);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, tile, out, width, height, nullptr);
        });
}

void mul_1_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load<KBN_TR_PLAIN>(bx, by, tx, ty, tile, in, width, height, 1.0, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store<KBN_TR_WEIGHT>(bx, by, tx, ty, tile, out, width, height, w);
        });
}

template <int IN, int OUT>
static void launch_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double s, double *w, int fold_y)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_tiles_load<IN>(bx, by, tx, ty, tile, in, s, w, fold_y);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_tiles_store<OUT>(bx, by, tx, ty, tile, out, w, fold_y);
        });
}

void transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, int fold_y)
{
    launch_tiles<KBN_TR_PLAIN, KBN_TR_PLAIN>(grid, block, out, in, 1.0, nullptr, fold_y);
}

void mul_const_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int fold_y)
{
    launch_tiles<KBN_TR_CONST, KBN_TR_PLAIN>(grid, block, out, in, s, nullptr, fold_y);
}

void mul_0_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y)
{
    launch_tiles<KBN_TR_WEIGHT, KBN_TR_PLAIN>(grid, block, out, in, 1.0, w, fold_y);
}

void mul_1_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y)
{
    launch_tiles<KBN_TR_PLAIN, KBN_TR_WEIGHT>(grid, block, out, in, 1.0, w, fold_y);
}

void cuda_inormalize_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch_pass1(grid, block, a);
}

void cuda_inormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch1(grid, block, 4, [&](int t) { kbn_carry_pass2(t, a); });
}

void cuda_inormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS)
{
    kbn_carry_args a = KBN_ICARRY_ARGS;
    launch1(grid, block, 1, [&](int t) { kbn_carry_handoff(t, a); });
}

void cuda_rnormalize_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch_pass1(grid, block, a);
}

void cuda_rnormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch1(grid, block, 4, [&](int t) { kbn_carry_pass2(t, a); });
}

void cuda_rnormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS)
{
    kbn_carry_args a = KBN_RCARRY_ARGS;
    launch1(grid, block, 1, [&](int t) { kbn_carry_handoff(t, a); });
}

namespace {

// The whole normalisation in natural order, a band of LANES neighbouring
// 256-word chunks at a time.  The band's words (scaled as MODE) and per-word
// limit tables go into a thread's own buffer laid out lane by lane (word i of
// the band's chunks side by side; word classes are read where they are),
// pass 1 runs the LANES carry chains in lock-step there, fetching what the
// next band needs meanwhile, pass 2 follows wherever the carry into a chunk
// is known, and the words go back out in natural order (weighted into outw
// too).  Every word, carry and round-off is as after the separate launches
// in tile order: the same digit and ripple steps on the same values, each
// chunk's words in the same order.
enum { BAND_CHUNKS = LANES, CHUNK_WORDS = 256, NBAND_WORDS = BAND_CHUNKS * CHUNK_WORDS };
static_assert(NBAND_WORDS == 1 << KBN_NATURAL_BAND_SHIFT, "the hand-off flags bands of this size");

struct band_buffer {
    alignas(64) double x[NBAND_WORDS];
    const uint8_t *cls;                      // with limit classes: the band's, natural order
    alignas(64) double lim[NBAND_WORDS];     // with per-word tables only
    alignas(64) double inv[NBAND_WORDS];
};
thread_local band_buffer nbuf;

std::vector<unsigned char> &rippled_flags()
{
    static thread_local std::vector<unsigned char> v;
    return v;
}

inline int lane_pos(int i, int g)
{
    return i * BAND_CHUNKS + g;
}

// How the band passes find a word's limits: a scalar pair, the band's copy of
// the per-word tables, or the band's copy of the word classes.
enum { LIM_SCALAR = 0, LIM_TABLES = 1, LIM_CLASSES = 2 };

template <int MODE>
void band_load(int band, const double *in, double s, const double *w, const kbn_carry_args &a,
               const kbn_limit_classes *lc, band_buffer &b)
{
    const size_t base = (size_t)band * NBAND_WORDS;
#if defined(__SSE2__)
    // Two chunks at a time: two words of each, scaled, then swapped across
    // (a 2 x 2 transpose) into whole 16-byte stores of the two lanes.
    for (int g = 0; g < BAND_CHUNKS; g += 2) {
        const size_t off0 = base + (size_t)g * CHUNK_WORDS, off1 = off0 + CHUNK_WORDS;
        double *xp = b.x + g;
        for (int i = 0; i < CHUNK_WORDS; i += 2) {
            __m128d u = _mm_loadu_pd(in + off0 + i), v = _mm_loadu_pd(in + off1 + i);
            if (MODE == KBN_TR_WEIGHT) {
                u = _mm_mul_pd(u, _mm_loadu_pd(w + off0 + i));
                v = _mm_mul_pd(v, _mm_loadu_pd(w + off1 + i));
            }
            if (MODE == KBN_TR_CONST) {
                u = _mm_mul_pd(u, _mm_set1_pd(s));
                v = _mm_mul_pd(v, _mm_set1_pd(s));
            }
            _mm_store_pd(xp + i * BAND_CHUNKS, _mm_unpacklo_pd(u, v));
            _mm_store_pd(xp + (i + 1) * BAND_CHUNKS, _mm_unpackhi_pd(u, v));
        }
    }
#else
    for (int g = 0; g < BAND_CHUNKS; g++) {
        const size_t off = base + (size_t)g * CHUNK_WORDS;
        const double *ip = in + off;
        const double *wp = MODE == KBN_TR_WEIGHT ? w + off : nullptr;
        double *xp = b.x + g;
        for (int i = 0; i < CHUNK_WORDS; i++) {
            double v = ip[i];
            if (MODE == KBN_TR_WEIGHT) v *= wp[i];
            if (MODE == KBN_TR_CONST) v *= s;
            xp[i * BAND_CHUNKS] = v;
        }
    }
#endif
    // The word classes are read where they are; per-word tables are copied
    // in lane order.
    b.cls = lc ? lc->cls + base : nullptr;
    if (lc || !a.limitbv) return;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        const size_t off = base + (size_t)g * CHUNK_WORDS;
        const double *lp = a.limitbv + off, *vp = a.invlimit + off;
        for (int i = 0; i < CHUNK_WORDS; i++) {
            b.lim[lane_pos(i, g)] = lp[i];
            b.inv[lane_pos(i, g)] = vp[i];
        }
    }
}

// The limits of word i of lane g of the band.
template <int LIM>
inline void band_limits(const kbn_carry_args &a, const kbn_limit_classes *lc, const band_buffer &b, int i, int g,
                        double &lim, double &inv)
{
    if (LIM == LIM_CLASSES) {
        const uint8_t c = b.cls[g * CHUNK_WORDS + i];
        lim = lc->bv[c];
        inv = lc->inv[c];
    } else if (LIM == LIM_TABLES) {
        const int p = lane_pos(i, g);
        lim = b.lim[p];
        inv = b.inv[p];
    } else {
        lim = a.limitbv_s;
        inv = a.invlimit_s;
    }
}

// What pass 1 fetches towards the caches while its chains run (the loads
// of the band and the next one otherwise wait on memory): the next band's
// input and weights and this band's output weights, a line of each per row
// of the band (a band is as many lines as it has rows).
enum { PREFETCH_STEP = 64 / sizeof(double) };
static_assert(CHUNK_WORDS * PREFETCH_STEP == NBAND_WORDS, "one line of each array per row");
struct band_prefetch {
    const double *p[3];
};

// What pass 1 of the band fetches: the next band's input (and its weights
// when weighted) and, when the band goes out weighted, this band's output
// weights.
template <int MODE>
band_prefetch band_prefetch_for(int band, const double *in, const double *w, const double *wout, int n)
{
    band_prefetch pf{};
    const size_t next = (size_t)(band + 1) * NBAND_WORDS;
    if (next + NBAND_WORDS <= (size_t)n) {
        pf.p[0] = in + next;
        if (MODE == KBN_TR_WEIGHT) pf.p[1] = w + next;
    }
    if (wout) pf.p[2] = wout + next - NBAND_WORDS;
    return pf;
}

// Pass 1 of the band's chunks (kbn_digit on every word, LANES chains side by
// side).
template <int LIM, bool MUL, bool ERR>
void band_pass1_lanes(int band, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b)
{
    double *__restrict x = b.x;
    const double bigval = a.bigval, smc = a.smallmulconst;
    double carry[BAND_CHUNKS], maxerr[BAND_CHUNKS];
    for (int g = 0; g < BAND_CHUNKS; g++) carry[g] = maxerr[g] = 0.0;
    for (int i = 0; i < CHUNK_WORDS; i++) {
        double *xp = x + i * BAND_CHUNKS;
        for (int g = 0; g < BAND_CHUNKS; g++) {
            double y = xp[g];
            if (MUL) y = KBN_DMUL(y, smc);
            double r = KBN_DSUB(KBN_DADD(y, bigval), bigval);
            if (ERR) {
                double e = fabs(y - r);
                maxerr[g] = e > maxerr[g] ? e : maxerr[g];
            }
            double l, iv;
            band_limits<LIM>(a, lc, b, i, g, l, iv);
            double sm = KBN_DADD(carry[g], r);
            double v = KBN_DSUB(KBN_DADD(sm, l), l);
            carry[g] = KBN_DMUL(v, iv);
            xp[g] = KBN_DSUB(sm, v);
        }
    }
    const int t0 = band * BAND_CHUNKS;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        a.g_carry[t0 + g] = carry[g];
        if (ERR && (float)maxerr[g] > a.g_err[t0 + g]) a.g_err[t0 + g] = (float)maxerr[g];
    }
}

#if defined(__SSE2__)
// band_pass1_lanes two lanes to a vector: the same operations on the same
// values, lane by lane (vector adds, subtractions and products round as the
// scalar ones; the maximum keeps the old value unless the new one is
// greater, NaN included, as the scalar comparison does).  Written out
// because the compiler leaves the lanes scalar where the limits are looked
// up by class.
typedef double v2d __attribute__((vector_size(16)));
typedef long long v2i __attribute__((vector_size(16)));

inline v2d v_opaque(v2d v)
{
#if defined(KBN_FMA_CONTRACT)
    __asm__("" : "+x"(v));   // no product fuses into the addition after it
#endif
    return v;
}
inline v2d v_add(v2d a, v2d b) { return v_opaque(v_opaque(a) + v_opaque(b)); }
inline v2d v_sub(v2d a, v2d b) { return v_opaque(v_opaque(a) - v_opaque(b)); }
inline v2d v_mul(v2d a, v2d b) { return v_opaque(v_opaque(a) * v_opaque(b)); }
inline v2d v_load(const double *p)
{
    v2d v;
    __builtin_memcpy(&v, p, sizeof v);
    return v;
}
inline void v_store(double *p, v2d v)
{
    __builtin_memcpy(p, &v, sizeof v);
}

// The limits of word i of lanes g and g + 1.
template <int LIM>
inline void v_limits(const kbn_carry_args &a, const kbn_limit_classes *lc, const band_buffer &b, int i, int g,
                     v2d &lim, v2d &inv)
{
    const int p = lane_pos(i, g);
    if (LIM == LIM_CLASSES) {
        const uint8_t c0 = b.cls[g * CHUNK_WORDS + i], c1 = b.cls[(g + 1) * CHUNK_WORDS + i];
        lim = v2d{lc->bv[c0], lc->bv[c1]};
        inv = v2d{lc->inv[c0], lc->inv[c1]};
    } else if (LIM == LIM_TABLES) {
        lim = v_load(b.lim + p);
        inv = v_load(b.inv + p);
    } else {
        lim = v2d{a.limitbv_s, a.limitbv_s};
        inv = v2d{a.invlimit_s, a.invlimit_s};
    }
}

template <int LIM, bool MUL, bool ERR>
void band_pass1_vectors(int band, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b,
                        const band_prefetch &pf)
{
    enum { V = BAND_CHUNKS / 2 };
    double *__restrict x = b.x;
    const v2d bigval = {a.bigval, a.bigval}, smc = {a.smallmulconst, a.smallmulconst};
    const v2i magnitude = {0x7fffffffffffffffLL, 0x7fffffffffffffffLL};
    v2d carry[V], maxerr[V];
    for (int g = 0; g < V; g++) carry[g] = maxerr[g] = v2d{0.0, 0.0};
    for (int i = 0; i < CHUNK_WORDS; i++) {
        double *xp = x + i * BAND_CHUNKS;
        for (int k = 0; k < 3; k++)
            if (pf.p[k]) __builtin_prefetch(pf.p[k] + i * PREFETCH_STEP, 0, 2);
        for (int g = 0; g < V; g++) {
            v2d y = v_load(xp + 2 * g);
            if (MUL) y = v_mul(y, smc);
            v2d r = v_sub(v_add(y, bigval), bigval);
            if (ERR) {
                v2d e = (v2d)((v2i)(y - r) & magnitude);
                maxerr[g] = e > maxerr[g] ? e : maxerr[g];
            }
            v2d l, iv;
            v_limits<LIM>(a, lc, b, i, 2 * g, l, iv);
            v2d sm = v_add(carry[g], r);
            v2d v = v_sub(v_add(sm, l), l);
            carry[g] = v_mul(v, iv);
            v_store(xp + 2 * g, v_sub(sm, v));
        }
    }
    const int t0 = band * BAND_CHUNKS;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        a.g_carry[t0 + g] = carry[g / 2][g % 2];
        const double m = maxerr[g / 2][g % 2];
        if (ERR && (float)m > a.g_err[t0 + g]) a.g_err[t0 + g] = (float)m;
    }
}
template <int LIM, bool MUL, bool ERR>
void band_pass1_fast(int band, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b,
                     const band_prefetch &pf)
{
    band_pass1_vectors<LIM, MUL, ERR>(band, a, lc, b, pf);
}
#else
template <int LIM, bool MUL, bool ERR>
void band_pass1_fast(int band, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b,
                     const band_prefetch &)
{
    band_pass1_lanes<LIM, MUL, ERR>(band, a, lc, b);
}
#endif

template <int LIM>
void band_pass1_as(int band, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b,
                   const band_prefetch &pf)
{
    const bool mul = a.mulbyconst && !a.nomul, err = a.error_log != 0;
    if (mul)
        err ? band_pass1_fast<LIM, true, true>(band, a, lc, b, pf) : band_pass1_fast<LIM, true, false>(band, a, lc, b, pf);
    else
        err ? band_pass1_fast<LIM, false, true>(band, a, lc, b, pf)
            : band_pass1_fast<LIM, false, false>(band, a, lc, b, pf);
}

// Pass 2 of chunk t = lane g of the band in the buffer (kbn_carry_pass2 for a
// chunk that takes no top carry: kbn_ripple_bounded through its own words).
template <int LIM>
void band_pass2_lane(int band, int g, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b)
{
    const int t = band * BAND_CHUNKS + g;
    double carry = a.g_carry[t - 1];
    for (int i = 0; carry != 0.0 && i < CHUNK_WORDS; i++) {
        const int p = lane_pos(i, g);
        double lim, inv;
        band_limits<LIM>(a, lc, b, i, g, lim, inv);
        double s = KBN_DADD(carry, b.x[p]);
        double v = KBN_DSUB(KBN_DADD(s, lim), lim);
        carry = KBN_DMUL(v, inv);
        b.x[p] = KBN_DSUB(s, v);
    }
    const int chunks = kbn_carry_chunks(a.n, a.wpt), base = kbn_carry_spillbase(a.n, a.wpt);
    a.g_carry[base + t] = carry;
    if (carry != 0.0) kbn_set_flag(&a.g_carry[base + chunks]);
}

// The band's words back in natural order into out and, when outw is given,
// weighted by wout into outw (and then into out only if words).  Past
// STREAM_WORDS words, out (read only by the next multiplication or
// read-back, while outw feeds the next transform) is written around the
// caches: 0.4-0.9 ms less of a normalisation of 2^20 words here.
enum { STREAM_WORDS = 1 << 18 };

void band_store(int band, const band_buffer &b, double *out, double *outw, const double *wout, int n, bool words)
{
    const size_t base = (size_t)band * NBAND_WORDS;
    bool streamed = false;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        const size_t off = base + (size_t)g * CHUNK_WORDS;
        double *op = out + off;
        const double *xp = b.x + g;
        if (outw && !words) {
            double *wp = outw + off;
            const double *ww = wout + off;
            for (int i = 0; i < CHUNK_WORDS; i++) wp[i] = xp[i * BAND_CHUNKS] * ww[i];
        } else if (outw) {
            double *wp = outw + off;
            const double *ww = wout + off;
#if defined(__SSE2__)
            if (n >= STREAM_WORDS && ((uintptr_t)op & 15) == 0) {
                for (int i = 0; i < CHUNK_WORDS; i += 2) {
                    const __m128d v = _mm_set_pd(xp[(i + 1) * BAND_CHUNKS], xp[i * BAND_CHUNKS]);
                    _mm_stream_pd(op + i, v);
                    _mm_storeu_pd(wp + i, _mm_mul_pd(v, _mm_loadu_pd(ww + i)));
                }
                streamed = true;
                continue;
            }
#endif
            for (int i = 0; i < CHUNK_WORDS; i++) {
                const double v = xp[i * BAND_CHUNKS];
                op[i] = v;
                wp[i] = v * ww[i];
            }
        } else {
            for (int i = 0; i < CHUNK_WORDS; i++) op[i] = xp[i * BAND_CHUNKS];
        }
    }
#if defined(__SSE2__)
    // Streamed stores are weakly ordered: visible to every thread before the
    // band counts as done.
    if (streamed) _mm_sfence();
#else
    (void)streamed;
#endif
}

// outw = out * wout over words [j0, j1).
void weigh_out(size_t j0, size_t j1, const double *out, double *outw, const double *wout)
{
    for (size_t j = j0; j < j1; j++) outw[j] = out[j] * wout[j];
}

#if defined(KBN_NATURAL_AVX2)
// The same band with 256-bit vectors where the processor has them (found at
// run time; the build targets the plain x86-64 set): the load, pass 1 and the
// way out fused.  Pass 1 reads four words of each of the eight chunks, turns
// the 8 x 4 block into lane order in registers (two 4 x 4 transposes), runs
// the two vectors of four chains four words on and turns the words back, so
// the band buffer holds them in natural order: pass 2 and the store walk it
// straight through.  The limits with word classes (at most two: the
// irrational-base words of b or b + 1 bits) are picked per lane from the
// class bytes, turned to lane order once per band.  The same operations on
// the same values as band_pass1_lanes, so every word, carry and round-off is
// theirs.
bool &natural_avx2_allowed()
{
    static bool allowed = true;
    return allowed;
}

bool natural_avx2_present()
{
    static const bool present = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return present;
}

// The band's words, chunk after chunk, each chunk a line further on than the
// last: at 2 KB from one another the eight chunks' lines would share two sets
// of the L1 cache with those of the input and the weights, and push them out
// before their second half is read.
enum { WIDE_STRIDE = CHUNK_WORDS + 8 };
struct band_wide {
    alignas(64) double x[BAND_CHUNKS * WIDE_STRIDE];
    alignas(64) uint8_t twice[NBAND_WORDS];   // 2 x the class of word i of lane g at i * BAND_CHUNKS + g
};
thread_local band_wide nwide;

// The band's class bytes in lane order, doubled (the vector pick reads bit 1
// of its index).  Returns false when a class above 1 turns up.
__attribute__((target("avx2"))) bool classes_to_lanes(const uint8_t *cls, uint8_t *out)
{
    static_assert(BAND_CHUNKS == 8, "eight lanes: a word of the band is a 64-bit row of bytes");
    __m128i any = _mm_setzero_si128();
    for (int i = 0; i < CHUNK_WORDS; i += 16) {
        __m128i l[8];
        for (int g = 0; g < 8; g++) {
            l[g] = _mm_loadu_si128((const __m128i *)(cls + g * CHUNK_WORDS + i));
            any = _mm_or_si128(any, l[g]);
        }
        __m128i p[8], q[8];
        for (int k = 0; k < 4; k++) {
            p[2 * k] = _mm_unpacklo_epi8(l[2 * k], l[2 * k + 1]);
            p[2 * k + 1] = _mm_unpackhi_epi8(l[2 * k], l[2 * k + 1]);
        }
        // p[0], p[1]: lanes 0-1 of words 0-7, 8-15; p[2], p[3]: lanes 2-3; ...
        for (int h = 0; h < 2; h++) {
            q[4 * h + 0] = _mm_unpacklo_epi16(p[h], p[2 + h]);
            q[4 * h + 1] = _mm_unpackhi_epi16(p[h], p[2 + h]);
            q[4 * h + 2] = _mm_unpacklo_epi16(p[4 + h], p[6 + h]);
            q[4 * h + 3] = _mm_unpackhi_epi16(p[4 + h], p[6 + h]);
        }
        // q[4h + 0]: lanes 0-3 of words 8h + 0-3, q[4h + 1]: of words 8h + 4-7;
        // q[4h + 2], q[4h + 3]: lanes 4-7 of the same words.
        __m128i *o = (__m128i *)(out + i * BAND_CHUNKS);
        for (int h = 0; h < 2; h++)
            for (int k = 0; k < 2; k++) {
                __m128i lo = _mm_unpacklo_epi32(q[4 * h + k], q[4 * h + 2 + k]);
                __m128i hi = _mm_unpackhi_epi32(q[4 * h + k], q[4 * h + 2 + k]);
                _mm_store_si128(o + 4 * h + 2 * k, _mm_add_epi8(lo, lo));
                _mm_store_si128(o + 4 * h + 2 * k + 1, _mm_add_epi8(hi, hi));
            }
    }
    return _mm_testz_si128(any, _mm_set1_epi8((char)0xfe)) != 0;
}

// Rows r[0..3] of four doubles into columns, in place.
__attribute__((target("avx2"))) inline void transpose4(__m256d *r)
{
    const __m256d t0 = _mm256_unpacklo_pd(r[0], r[1]), t1 = _mm256_unpackhi_pd(r[0], r[1]);
    const __m256d t2 = _mm256_unpacklo_pd(r[2], r[3]), t3 = _mm256_unpackhi_pd(r[2], r[3]);
    r[0] = _mm256_permute2f128_pd(t0, t2, 0x20);
    r[1] = _mm256_permute2f128_pd(t1, t3, 0x20);
    r[2] = _mm256_permute2f128_pd(t0, t2, 0x31);
    r[3] = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// Load and pass 1 of the band into nwide.x.
template <int MODE, int LIM, bool MUL, bool ERR>
__attribute__((target("avx2"))) void band_pass1_avx2(int band, const double *in, double s, const double *w,
                                                     const kbn_carry_args &a, const kbn_limit_classes *lc,
                                                     const band_prefetch &pf)
{
    const size_t base = (size_t)band * NBAND_WORDS;
    const __m256d bigval = _mm256_set1_pd(a.bigval), smc = _mm256_set1_pd(a.smallmulconst), sv = _mm256_set1_pd(s);
    const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    __m256d lim_t, inv_t;
    if (LIM == LIM_CLASSES) {
        lim_t = _mm256_setr_pd(lc->bv[0], lc->bv[1], lc->bv[0], lc->bv[1]);
        inv_t = _mm256_setr_pd(lc->inv[0], lc->inv[1], lc->inv[0], lc->inv[1]);
    } else {
        lim_t = _mm256_set1_pd(a.limitbv_s);
        inv_t = _mm256_set1_pd(a.invlimit_s);
    }
    const uint8_t *twice = nwide.twice;
    __m256d carry[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    __m256d maxerr[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
    const double *ip = in + base;
    const double *wp = MODE == KBN_TR_WEIGHT ? w + base : nullptr;
    for (int i = 0; i < CHUNK_WORDS; i += 4) {
        for (int k = 0; k < 3; k++)
            if (pf.p[k])
                for (int j = 0; j < 4; j++) __builtin_prefetch(pf.p[k] + (i + j) * PREFETCH_STEP, 0, 2);
        __m256d r[8];
        for (int g = 0; g < 8; g++) {
            r[g] = _mm256_loadu_pd(ip + g * CHUNK_WORDS + i);
            if (MODE == KBN_TR_WEIGHT) r[g] = _mm256_mul_pd(r[g], _mm256_loadu_pd(wp + g * CHUNK_WORDS + i));
            if (MODE == KBN_TR_CONST) r[g] = _mm256_mul_pd(r[g], sv);
        }
        transpose4(r);
        transpose4(r + 4);
        // r[k] now holds word i + k of lanes 0-3, r[4 + k] of lanes 4-7.
        for (int k = 0; k < 4; k++)
            for (int h = 0; h < 2; h++) {
                __m256d y = r[4 * h + k];
                if (MUL) y = _mm256_mul_pd(y, smc);
                const __m256d rd = _mm256_sub_pd(_mm256_add_pd(y, bigval), bigval);
                if (ERR) maxerr[h] = _mm256_max_pd(_mm256_and_pd(_mm256_sub_pd(y, rd), magnitude), maxerr[h]);
                __m256d l = lim_t, iv = inv_t;
                if (LIM == LIM_CLASSES) {
                    int32_t c4;
                    __builtin_memcpy(&c4, twice + (i + k) * BAND_CHUNKS + 4 * h, sizeof c4);
                    const __m256i idx = _mm256_cvtepu8_epi64(_mm_cvtsi32_si128(c4));
                    l = _mm256_permutevar_pd(lim_t, idx);
                    iv = _mm256_permutevar_pd(inv_t, idx);
                }
                const __m256d sm = _mm256_add_pd(carry[h], rd);
                const __m256d v = _mm256_sub_pd(_mm256_add_pd(sm, l), l);
                carry[h] = _mm256_mul_pd(v, iv);
                r[4 * h + k] = _mm256_sub_pd(sm, v);
            }
        transpose4(r);
        transpose4(r + 4);
        for (int g = 0; g < 8; g++) _mm256_store_pd(nwide.x + g * WIDE_STRIDE + i, r[g]);
    }
    alignas(32) double c[8], e[8];
    _mm256_store_pd(c, carry[0]);
    _mm256_store_pd(c + 4, carry[1]);
    _mm256_store_pd(e, maxerr[0]);
    _mm256_store_pd(e + 4, maxerr[1]);
    const int t0 = band * BAND_CHUNKS;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        a.g_carry[t0 + g] = c[g];
        if (ERR && (float)e[g] > a.g_err[t0 + g]) a.g_err[t0 + g] = (float)e[g];
    }
}

// band_pass2_lane on nwide.x.
template <int LIM>
void band_pass2_natural(int band, int g, const kbn_carry_args &a, const kbn_limit_classes *lc, band_buffer &b)
{
    const int t = band * BAND_CHUNKS + g;
    double carry = a.g_carry[t - 1];
    double *x = nwide.x + g * WIDE_STRIDE;
    for (int i = 0; carry != 0.0 && i < CHUNK_WORDS; i++) {
        double lim, inv;
        band_limits<LIM>(a, lc, b, i, g, lim, inv);
        double s = KBN_DADD(carry, x[i]);
        double v = KBN_DSUB(KBN_DADD(s, lim), lim);
        carry = KBN_DMUL(v, inv);
        x[i] = KBN_DSUB(s, v);
    }
    const int chunks = kbn_carry_chunks(a.n, a.wpt), base = kbn_carry_spillbase(a.n, a.wpt);
    a.g_carry[base + t] = carry;
    if (carry != 0.0) kbn_set_flag(&a.g_carry[base + chunks]);
}

// band_store from nwide.x.
__attribute__((target("avx2"))) void band_store_natural(int band, double *out, double *outw, const double *wout, int n,
                                                        bool words)
{
    const size_t base = (size_t)band * NBAND_WORDS;
    double *op = out + base;
    const bool stream = n >= STREAM_WORDS && ((uintptr_t)op & 31) == 0;
    if (outw && !words) {
        double *wp = outw + base;
        const double *ww = wout + base;
        for (int g = 0; g < BAND_CHUNKS; g++) {
            const double *xp = nwide.x + g * WIDE_STRIDE;
            const int off = g * CHUNK_WORDS;
            for (int i = 0; i < CHUNK_WORDS; i += 4)
                _mm256_storeu_pd(wp + off + i, _mm256_mul_pd(_mm256_load_pd(xp + i), _mm256_loadu_pd(ww + off + i)));
        }
    } else if (outw) {
        double *wp = outw + base;
        const double *ww = wout + base;
        for (int g = 0; g < BAND_CHUNKS; g++) {
            const double *xp = nwide.x + g * WIDE_STRIDE;
            const int off = g * CHUNK_WORDS;
            for (int i = 0; i < CHUNK_WORDS; i += 4) {
                const __m256d v = _mm256_load_pd(xp + i);
                if (stream) _mm256_stream_pd(op + off + i, v);
                else _mm256_storeu_pd(op + off + i, v);
                _mm256_storeu_pd(wp + off + i, _mm256_mul_pd(v, _mm256_loadu_pd(ww + off + i)));
            }
        }
    } else {
        for (int g = 0; g < BAND_CHUNKS; g++)
            for (int i = 0; i < CHUNK_WORDS; i += 4)
                _mm256_storeu_pd(op + g * CHUNK_WORDS + i, _mm256_load_pd(nwide.x + g * WIDE_STRIDE + i));
    }
    // Streamed stores are weakly ordered: visible to every thread before the
    // band counts as done.
    if (stream && outw) _mm_sfence();
}

// run_band with 256-bit vectors; false, having done nothing, where it does
// not apply (an add-in word in the band, more than two classes).
template <int MODE, int LIM>
bool run_band_avx2(int band, bool below_known, int wrapchunk, const double *in, double s, const double *w,
                   const kbn_carry_args &a, const kbn_limit_classes *lc, double *out, double *outw,
                   const double *wout, unsigned char *only, bool &complete)
{
    if (LIM == LIM_TABLES) return false;
    const int start = band * NBAND_WORDS;
    if (!a.noadd && a.addinindex >= start && a.addinindex < start + NBAND_WORDS) return false;
    band_buffer &b = nbuf;
    if (LIM == LIM_CLASSES) {
        b.cls = lc->cls + start;
        if (!classes_to_lanes(b.cls, nwide.twice)) return false;
    }
    const band_prefetch pf = band_prefetch_for<MODE>(band, in, w, outw ? wout : nullptr, a.n);
    const bool mul = a.mulbyconst && !a.nomul, err = a.error_log != 0;
    if (mul)
        err ? band_pass1_avx2<MODE, LIM, true, true>(band, in, s, w, a, lc, pf)
            : band_pass1_avx2<MODE, LIM, true, false>(band, in, s, w, a, lc, pf);
    else
        err ? band_pass1_avx2<MODE, LIM, false, true>(band, in, s, w, a, lc, pf)
            : band_pass1_avx2<MODE, LIM, false, false>(band, in, s, w, a, lc, pf);
    complete = true;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        const int t = band * BAND_CHUNKS + g;
        if (t == 0 || t == wrapchunk || (g == 0 && !below_known)) complete = false;
        else band_pass2_natural<LIM>(band, g, a, lc, b);
    }
    band_store_natural(band, out, complete ? outw : nullptr, wout, a.n, !(complete && only));
    if (complete && only) only[band] = 1;
    return true;
}
#endif

// One band: load, pass 1, pass 2 of the chunks whose carry in is known
// (every one but lane 0 unless below_known; never chunk 0 or the wrap
// chunk), then out.  Returns whether every chunk had its pass 2; else outw
// waits until the band's last pass 2 is done (band 0, the wrap chunk's band
// and the first band of a run of bands on the pool).  When only is given, a
// band that goes out complete goes out weighted only, flagged there.
template <int MODE, int LIM>
bool run_band(int band, bool below_known, int wrapchunk, const double *in, double s, const double *w,
              const kbn_carry_args &a, const kbn_limit_classes *lc, double *out, double *outw, const double *wout,
              unsigned char *only)
{
#if defined(KBN_NATURAL_AVX2)
    bool done_complete = false;
    if (natural_avx2_allowed() && natural_avx2_present() &&
        run_band_avx2<MODE, LIM>(band, below_known, wrapchunk, in, s, w, a, lc, out, outw, wout, only,
                                 done_complete))
        return done_complete;
#endif
    band_buffer &b = nbuf;
    band_load<MODE>(band, in, s, w, a, LIM == LIM_CLASSES ? lc : nullptr, b);
    const int start = band * NBAND_WORDS;
    if (!a.noadd && a.addinindex >= start && a.addinindex < start + NBAND_WORDS) {
        const int j = a.addinindex - start;
        double &v = b.x[lane_pos(j % CHUNK_WORDS, j / CHUNK_WORDS)];
        v = v + a.addinvalue;
    }
    const band_prefetch pf = band_prefetch_for<MODE>(band, in, w, outw ? wout : nullptr, a.n);
    band_pass1_as<LIM>(band, a, lc, b, pf);
    bool complete = true;
    for (int g = 0; g < BAND_CHUNKS; g++) {
        const int t = band * BAND_CHUNKS + g;
        if (t == 0 || t == wrapchunk || (g == 0 && !below_known)) complete = false;
        else band_pass2_lane<LIM>(band, g, a, lc, b);
    }
    band_store(band, b, out, complete ? outw : nullptr, wout, a.n, !(complete && only));
    if (complete && only) only[band] = 1;
    return complete;
}

using band_fn = bool (*)(int, bool, int, const double *, double, const double *, const kbn_carry_args &,
                         const kbn_limit_classes *, double *, double *, const double *, unsigned char *);

std::vector<unsigned char> &weighted_only_flags()
{
    static thread_local std::vector<unsigned char> v;
    return v;
}

template <int MODE>
int carry_natural(const double *in, double s, const double *w, double *out, double *outw, const double *wout,
                  kbn_dim grid, kbn_dim block, const kbn_carry_args &args, const kbn_limit_classes *lc,
                  bool words = true)
{
    if (args.wpt != CHUNK_WORDS || grid.y != 1 || block.y != 1) return 0;
    if (!kbn_launch_begin(grid, block) || !kbn_launch_begin(kbn_dim(1), kbn_dim(1))) return 0;
    kbn_carry_args a = args;
    a.x = out;
    const int n = a.n;
    const int total = (int)(grid.x * block.x);
    const int chunks = kbn_carry_chunks(n, a.wpt);
    const int base = kbn_carry_spillbase(n, a.wpt);
    const int bands = n / NBAND_WORDS;   // whole bands; the chunks above go one by one
    // Chunk 0 and the chunk holding wrapindex take the top carry in pass 2:
    // they wait until every pass 1 is done.
    const int wrapchunk = (kbn_per_word(a) && a.wrapindex != 0) ? a.wrapindex / a.wpt : 0;
    // Pass 1 of chunk 0 clears the hand-off flag; every pass 2 comes after it.
    a.g_carry[base + chunks] = 0.0;
    // The classes come as lc or in the arguments (where the tables are gone);
    // the passes outside the bands read them from the arguments.
    kbn_limit_classes own;
    if (!lc && a.cls) {
        own.cls = a.cls;
        own.bv = a.cls_bv;
        own.inv = a.cls_inv;
        lc = &own;
    }
    if (!kbn_per_word(a)) lc = nullptr;
    if (lc) {
        a.cls = lc->cls;
        a.cls_bv = lc->bv;
        a.cls_inv = lc->inv;
    }
    const band_fn run = lc ? run_band<MODE, LIM_CLASSES> : a.limitbv ? run_band<MODE, LIM_TABLES>
                                                                     : run_band<MODE, LIM_SCALAR>;
    const int all_bands = (n + NBAND_WORDS - 1) / NBAND_WORDS;
    unsigned char *only = nullptr;
    if (outw && !words) {
        std::vector<unsigned char> &v = weighted_only_flags();
        v.assign((size_t)all_bands, 0);
        only = v.data();
    }
    int team = kbn_host_team((long long)n);
    if (team > bands) team = bands;
    if (team < 1) team = 1;
    if (team <= 1) {
        for (int band = 0; band < bands; band++) {
            run(band, true, wrapchunk, in, s, w, a, lc, out, outw, wout, only);
        }
    } else {
        // Each part takes a run of bands in order; the first band of a run
        // waits for the run below it to finish its pass 1.
        kbn_host_parallel(team, [&](int part) {
            const int b0 = bands * part / team, b1 = bands * (part + 1) / team;
            for (int band = b0; band < b1; band++)
                run(band, band > b0, wrapchunk, in, s, w, a, lc, out, outw, wout, only);
        });
        kbn_host_parallel(team, [&](int part) {
            const int band = bands * part / team, t = band * BAND_CHUNKS;
            if (band == 0) return;
            if (t != wrapchunk) kbn_carry_pass2<true>(t, a);
            if (outw && band != wrapchunk / BAND_CHUNKS)
                weigh_out((size_t)band * NBAND_WORDS, (size_t)(band + 1) * NBAND_WORDS, out, outw, wout);
        });
    }
    // The chunks above the whole bands, one at a time in place.
    const size_t top0 = (size_t)bands * NBAND_WORDS;
    for (size_t j = top0; j < (size_t)n; j++) {
        double v = in[j];
        if (MODE == KBN_TR_WEIGHT) v *= w[j];
        if (MODE == KBN_TR_CONST) v *= s;
        out[j] = v;
    }
    for (int t = bands * BAND_CHUNKS; t < chunks; t++) kbn_carry_pass1<true>(t, a);
    for (int t = chunks; t < total; t++) a.g_carry[t] = 0.0;
    for (int t = bands * BAND_CHUNKS; t < chunks; t++)
        if (t != 0 && t != wrapchunk) kbn_carry_pass2<true>(t, a);
    kbn_carry_pass2<true>(0, a);
    if (wrapchunk != 0) kbn_carry_pass2<true>(wrapchunk, a);
    // The hand-off places parked carries (there is one in nearly every call:
    // the carry out of the top chunk); the bands it changed are weighed
    // again.
    // A band left weighted only gets its words back before a ripple enters it.
    const bool parked = a.g_carry[base + chunks] != 0.0;
    std::vector<unsigned char> &rippled = rippled_flags();
    kbn_weighted_only state{only, out, outw, wout, n};
    if (outw && parked) {
        rippled.assign((size_t)all_bands, 0);
        kbn_rippled_bands() = rippled.data();
        if (only) kbn_weighted_only_bands() = &state;
    }
    kbn_carry_handoff<true>(0, a);
    kbn_rippled_bands() = nullptr;
    kbn_weighted_only_bands() = nullptr;
    if (outw) {
        auto weigh_band = [&](int band) {
            weigh_out((size_t)band * NBAND_WORDS, std::min((size_t)(band + 1) * NBAND_WORDS, (size_t)n), out, outw,
                      wout);
        };
        const int wb = wrapchunk / BAND_CHUNKS;
        for (int band = 0; band < all_bands; band++)
            if (band == 0 || band == wb || band >= bands || (parked && rippled[(size_t)band])) weigh_band(band);
    }
    return 1;
}

}  // namespace

int weighted_carry_natural(double *in, double *w, double *out, double *outw, double *wout, kbn_dim grid,
                           kbn_dim block, const kbn_carry_args &a, const kbn_limit_classes *lc, bool words)
{
    return carry_natural<KBN_TR_WEIGHT>(in, 1.0, w, out, outw, wout, grid, block, a, lc, words);
}

void words_from_weighted(double *out, const double *outw, const double *wout, int n)
{
    launch1(kbn_dim((unsigned)((n + 255) / 256)), kbn_dim(256), 1, [&](int j) {
        if (j < n) kbn_words_from_weighted(out, outw, wout, (size_t)j, (size_t)j + 1);
    });
}

bool kbn_natural_wide_vectors(bool allowed)
{
#if defined(KBN_NATURAL_AVX2)
    const bool was = natural_avx2_allowed();
    natural_avx2_allowed() = allowed;
    return was;
#else
    (void)allowed;
    return false;
#endif
}

int carry_natural(double *in, double *out, kbn_dim grid, kbn_dim block, const kbn_carry_args &a,
                  const kbn_limit_classes *lc)
{
    return carry_natural<KBN_TR_PLAIN>(in, 1.0, nullptr, out, nullptr, nullptr, grid, block, a, lc);
}

int scaled_carry_natural(double *in, double s, double *out, kbn_dim grid, kbn_dim block, const kbn_carry_args &a,
                         const kbn_limit_classes *lc)
{
    return carry_natural<KBN_TR_CONST>(in, s, nullptr, out, nullptr, nullptr, grid, block, a, lc);
}

namespace {

// Points per block of the fused complex passes: both bodies run over a
// block while it is in L1, each loop on its own so that it vectorises.
enum { CPLX_BLOCK = 256 };

template <class F>
void run_points(int h, F block_fn)
{
    if (h <= 0) return;
    const int blocks = (h + CPLX_BLOCK - 1) / CPLX_BLOCK;
    if (!kbn_launch_begin(kbn_dim(blocks), kbn_dim(CPLX_BLOCK))) return;
    int team = h >= SERIAL_WORK ? kbn_host_team((long long)h) : 1;
    if (team > blocks) team = blocks;
    if (team <= 1) {
        for (int b = 0; b < blocks; b++) block_fn(b * CPLX_BLOCK, b * CPLX_BLOCK + CPLX_BLOCK < h ? b * CPLX_BLOCK + CPLX_BLOCK : h);
        return;
    }
    kbn_host_parallel(team, [&](int part) {
        const int b0 = (int)((long long)blocks * part / team), b1 = (int)((long long)blocks * (part + 1) / team);
        for (int b = b0; b < b1; b++)
            block_fn(b * CPLX_BLOCK, b * CPLX_BLOCK + CPLX_BLOCK < h ? b * CPLX_BLOCK + CPLX_BLOCK : h);
    });
}

}  // namespace

#if defined(KBN_NATURAL_AVX2)
namespace {

// The fused complex passes and the square with 256-bit vectors: four points
// at a time, the same products, sums and differences of the same values as
// the bodies (which take the points the vectors leave over).  Real and
// imaginary parts come apart and back together in the registers.
__attribute__((target("avx2"))) inline void store_pairs(double *c, __m256d re, __m256d im)
{
    const __m256d lo = _mm256_unpacklo_pd(re, im), hi = _mm256_unpackhi_pd(re, im);
    _mm256_storeu_pd(c, _mm256_permute2f128_pd(lo, hi, 0x20));
    _mm256_storeu_pd(c + 4, _mm256_permute2f128_pd(lo, hi, 0x31));
}

__attribute__((target("avx2"))) inline void load_pairs(const double *c, __m256d &re, __m256d &im)
{
    const __m256d v0 = _mm256_loadu_pd(c), v1 = _mm256_loadu_pd(c + 4);
    const __m256d p = _mm256_permute2f128_pd(v0, v1, 0x20), q = _mm256_permute2f128_pd(v0, v1, 0x31);
    re = _mm256_unpacklo_pd(p, q);
    im = _mm256_unpackhi_pd(p, q);
}

__attribute__((target("avx2"))) void weight_and_twist_wide(int t0, int t1, const double *x, double *c, const double *w,
                                                           const double *cs, const double *sn, int h)
{
    int t = t0;
    for (; t + 4 <= t1; t += 4) {
        const __m256d re = _mm256_mul_pd(_mm256_loadu_pd(x + t), _mm256_loadu_pd(w + t));
        const __m256d im = _mm256_mul_pd(_mm256_loadu_pd(x + t + h), _mm256_loadu_pd(w + t + h));
        const __m256d co = _mm256_loadu_pd(cs + t), si = _mm256_loadu_pd(sn + t);
        store_pairs(c + 2 * t, _mm256_sub_pd(_mm256_mul_pd(re, co), _mm256_mul_pd(im, si)),
                    _mm256_add_pd(_mm256_mul_pd(im, co), _mm256_mul_pd(re, si)));
    }
    for (; t < t1; t++) {
        cuda_mul_two_to_phi_kernel_body(t, x, c, w, h);
        cuda_cnp_m_snp_kernel_body(t, c, cs, sn, h);
    }
}

__attribute__((target("avx2"))) void untwist_and_unweight_wide(int t0, int t1, double *x, double *c, const double *w,
                                                               const double *cs, const double *sn, int h)
{
    int t = t0;
    for (; t + 4 <= t1; t += 4) {
        __m256d re, im;
        load_pairs(c + 2 * t, re, im);
        const __m256d co = _mm256_loadu_pd(cs + t), si = _mm256_loadu_pd(sn + t);
        const __m256d r = _mm256_add_pd(_mm256_mul_pd(re, co), _mm256_mul_pd(im, si));
        const __m256d i = _mm256_sub_pd(_mm256_mul_pd(im, co), _mm256_mul_pd(re, si));
        store_pairs(c + 2 * t, r, i);
        _mm256_storeu_pd(x + t, _mm256_mul_pd(r, _mm256_loadu_pd(w + t)));
        _mm256_storeu_pd(x + t + h, _mm256_mul_pd(i, _mm256_loadu_pd(w + t + h)));
    }
    for (; t < t1; t++) {
        cuda_cnp_p_snp_kernel_body(t, c, cs, sn, h);
        cuda_mul_two_to_minusphi_kernel_body(t, x, c, w, h);
    }
}

// Two values to a vector: (re, im) squared is (re re - im im, (2 im) re).
__attribute__((target("avx2"))) void square_values_wide(double *c, int m)
{
    const __m256d two = _mm256_set1_pd(2.0);
    int t = 0;
    for (; t + 2 <= m; t += 2) {
        const __m256d v = _mm256_loadu_pd(c + 2 * t);
        const __m256d sq = _mm256_mul_pd(v, v);
        const __m256d d = _mm256_sub_pd(sq, _mm256_permute_pd(sq, 0x5));            // re re - im im in the even places
        const __m256d p = _mm256_mul_pd(_mm256_mul_pd(two, v), _mm256_permute_pd(v, 0x5));   // (2 im) re in the odd
        _mm256_storeu_pd(c + 2 * t, _mm256_blend_pd(d, p, 0xa));
    }
    for (; t < m; t++) cuda_square_complex_kernel_body(t, c, m);
}

bool wide_passes()
{
    return natural_avx2_allowed() && natural_avx2_present();
}

}  // namespace
#endif

void weight_and_twist(double *x, double *c, double *w, double *cs, double *sn, int h)
{
#if defined(KBN_NATURAL_AVX2)
    if (wide_passes()) {
        run_points(h, [=](int t0, int t1) { weight_and_twist_wide(t0, t1, x, c, w, cs, sn, h); });
        return;
    }
#endif
    run_points(h, [=](int t0, int t1) {
        for (int t = t0; t < t1; t++) cuda_mul_two_to_phi_kernel_body(t, x, c, w, h);
        for (int t = t0; t < t1; t++) cuda_cnp_m_snp_kernel_body(t, c, cs, sn, h);
    });
}

void untwist_and_unweight(double *x, double *c, double *w, double *cs, double *sn, int h)
{
#if defined(KBN_NATURAL_AVX2)
    if (wide_passes()) {
        run_points(h, [=](int t0, int t1) { untwist_and_unweight_wide(t0, t1, x, c, w, cs, sn, h); });
        return;
    }
#endif
    run_points(h, [=](int t0, int t1) {
        for (int t = t0; t < t1; t++) cuda_cnp_p_snp_kernel_body(t, c, cs, sn, h);
        for (int t = t0; t < t1; t++) cuda_mul_two_to_minusphi_kernel_body(t, x, c, w, h);
    });
}

void kbn_square_values(double *c, int m, void *ctx)
{
    (void)ctx;
#if defined(KBN_NATURAL_AVX2)
    if (wide_passes()) {
        square_values_wide(c, m);
        return;
    }
#endif
    for (int t = 0; t < m; t++) cuda_square_complex_kernel_body(t, c, m);
}
