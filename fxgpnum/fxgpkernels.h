// Element, twist, transpose and carry kernels of the FFT squaring.
//
// Every kernel is written once, as a per-thread body (KBN_DEVICE inline)
// shared by both back-ends; kernels_host.cpp runs the bodies from the device
// layer's launch loops, kernels.cu wraps them in __global__ functions.  The
// host entries below carry the kernels' names and take the launch shape
// first, then the kernel's own arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cmath>

#include "gpu/kernel.h"

// Exact double operations: on the GPU the compiler must not fuse a multiply
// into the rounding additions, or the carry rounding would change.  The
// pointwise complex products use them too, so that the device gives the
// host's words bit for bit (those kernels are bound by memory traffic, an
// FMA saves nothing there).
#if defined(__CUDA_ARCH__)
#define KBN_DADD(a, b) __dadd_rn((a), (b))
#define KBN_DSUB(a, b) __dsub_rn((a), (b))
#define KBN_DMUL(a, b) __dmul_rn((a), (b))
#elif defined(KBN_FMA_CONTRACT)
// Host build that contracts the kernel bodies as nvcc does: the value passes
// through an empty asm, which the compiler cannot see into, so a product
// cannot be fused into the addition that takes it.
KBN_DEVICE double kbn_opaque(double v)
{
#if defined(__x86_64__)
    __asm__("" : "+x"(v));
#else
    __asm__("" : "+m"(v));
#endif
    return v;
}
#define KBN_DADD(a, b) (kbn_opaque(a) + kbn_opaque(b))
#define KBN_DSUB(a, b) (kbn_opaque(a) - kbn_opaque(b))
#define KBN_DMUL(a, b) kbn_opaque((a) * (b))
#else
#define KBN_DADD(a, b) ((a) + (b))
#define KBN_DSUB(a, b) ((a) - (b))
#define KBN_DMUL(a, b) ((a) * (b))
#endif

// Tile order: tiles of 65536 words, each a 256 x 256 matrix held transposed,
// so that word i of the 256-word chunks of neighbouring carry threads lie at
// neighbouring addresses.
KBN_DEVICE int kbn_tile_pos(int j)
{
    return (j & (int)0xFFFF0000) | ((j & 0xFF) << 8) | ((j >> 8) & 0xFF);
}

// Where the carry passes find word j: tile order on the device, natural order
// (NATURAL) in the host back-end's band passes, which keep no tile-order copy.
template <bool NATURAL>
KBN_DEVICE int kbn_carry_pos(int j)
{
    return NATURAL ? j : kbn_tile_pos(j);
}

// Threads per block of the element kernels and of the carry passes, and the
// words one carry thread normalises.
enum { KBN_ELEM_THREADS = 128, KBN_CARRY_THREADS = 128, KBN_CARRY_WORDS = 256 };

// Slots of g_carry beyond the per-thread carries: a carry that would leave the
// chunk it entered in pass 2 is parked at g_carry[spillbase + t] and a flag at
// g_carry[spillbase + chunks] tells the hand-off kernel to apply it.
KBN_DEVICE int kbn_carry_chunks(int n, int wpt) { return (n + wpt - 1) / wpt; }
KBN_DEVICE int kbn_carry_spillbase(int n, int wpt)
{
    int chunks = kbn_carry_chunks(n, wpt);
    return ((chunks + KBN_CARRY_THREADS - 1) / KBN_CARRY_THREADS) * KBN_CARRY_THREADS;
}

// Doubles of g_carry the carry passes use for length n (callers size it).
inline size_t kbn_carry_slots(int n)
{
    return (size_t)kbn_carry_spillbase(n, KBN_CARRY_WORDS) + (size_t)kbn_carry_chunks(n, KBN_CARRY_WORDS) + 1;
}

KBN_DEVICE void kbn_set_flag(double *p)
{
#if defined(__CUDA_ARCH__)
    *(volatile double *)p = 1.0;
#else
    double one = 1.0;
    __atomic_store(p, &one, __ATOMIC_RELAXED);
#endif
}

// ---------------------------------------------------------------- elements

KBN_DEVICE void cuda_mul_kernel_body(int t, double *z, const double *x, const double *w, int n)
{
    if (t < n) z[t] = x[t] * w[t];
}

KBN_DEVICE void cuda_mul_two_to_phi_kernel_body(int t, const double *x, double *c, const double *w, int h)
{
    if (t < h) {
        c[2 * t] = x[t] * w[t];
        c[2 * t + 1] = x[t + h] * w[t + h];
    }
}

KBN_DEVICE void cuda_fold_kernel_body(int t, const double *x, double *c, int h)
{
    if (t < h) {
        c[2 * t] = x[t];
        c[2 * t + 1] = x[t + h];
    }
}

KBN_DEVICE void cuda_mul_two_to_minusphi_kernel_body(int t, double *x, const double *c, const double *w, int h)
{
    if (t < h) {
        x[t] = c[2 * t] * w[t];
        x[t + h] = c[2 * t + 1] * w[t + h];
    }
}

KBN_DEVICE void cuda_unfold_kernel_body(int t, double *x, const double *c, double s, int h)
{
    if (t < h) {
        x[t] = c[2 * t] * s;
        x[t + h] = c[2 * t + 1] * s;
    }
}

KBN_DEVICE void cuda_cnp_m_snp_kernel_body(int t, double *c, const double *cs, const double *sn, int h)
{
    if (t < h) {
        double re = c[2 * t], im = c[2 * t + 1];
        c[2 * t] = KBN_DSUB(KBN_DMUL(re, cs[t]), KBN_DMUL(im, sn[t]));
        c[2 * t + 1] = KBN_DADD(KBN_DMUL(im, cs[t]), KBN_DMUL(re, sn[t]));
    }
}

KBN_DEVICE void cuda_cnp_p_snp_kernel_body(int t, double *c, const double *cs, const double *sn, int h)
{
    if (t < h) {
        double re = c[2 * t], im = c[2 * t + 1];
        c[2 * t] = KBN_DADD(KBN_DMUL(re, cs[t]), KBN_DMUL(im, sn[t]));
        c[2 * t + 1] = KBN_DSUB(KBN_DMUL(im, cs[t]), KBN_DMUL(re, sn[t]));
    }
}

KBN_DEVICE void cuda_square_complex_kernel_body(int t, double *c, int m)
{
    if (t < m) {
        double re = c[2 * t], im = c[2 * t + 1];
        c[2 * t] = KBN_DSUB(KBN_DMUL(re, re), KBN_DMUL(im, im));
        c[2 * t + 1] = 2.0 * im * re;
    }
}

KBN_DEVICE void cuda_mul_complex_kernel_body(int t, const double *a, double *b, int m)
{
    if (t < m) {
        double ar = a[2 * t], ai = a[2 * t + 1], br = b[2 * t], bi = b[2 * t + 1];
        b[2 * t] = KBN_DSUB(KBN_DMUL(ar, br), KBN_DMUL(ai, bi));
        b[2 * t + 1] = KBN_DADD(KBN_DMUL(ar, bi), KBN_DMUL(ai, br));
    }
}

KBN_DEVICE void cuda_fxgpcopyzero_kernel_body(int t, const double *x, double *z, size_t low, size_t n)
{
    uint64_t u = (uint64_t)(int64_t)t;
    if (t >= 0 && u < n) z[u] = (u < low) ? 0.0 : x[u];
}

KBN_DEVICE void cuda_fxgpsetzero_kernel_body(int t, double *z, size_t count, size_t n)
{
    uint64_t u = (uint64_t)(int64_t)t;
    if (t >= 0 && u < count) z[n - count + u] = 0.0;
}

KBN_DEVICE void cuda_fxgpaddquick_kernel_body(int t, const double *x, double *y, int n)
{
    if (t < n) y[t] = x[t] + y[t];
}

KBN_DEVICE void cuda_fxgpsubquick_kernel_body(int t, const double *x, double *y, int n)
{
    if (t < n) y[t] = y[t] - x[t];
}

// Every word must lie within half its radix; a NaN fails too.  hlimit is
// the table of bounds, or anything that gives word j's bound as hlimit[j].
template <typename Bounds>
KBN_DEVICE void cuda_check_balanced_kernel_body(int threadID, const double *x, Bounds hlimit, int n, int *err)
{
    (void)err;
    if (threadID < n) {
        KBN_DEVICE_ASSERT((x[threadID]<=hlimit[threadID]) && (x[threadID]>=-hlimit[threadID]));
    }
}

// ------------------------------------------------------------------ tiles
//
// A block of 16 x 16 threads moves a 16 x 16 piece of a width x height matrix
// through a shared tile of 16 rows of 17 doubles (the pad column keeps the
// column reads of phase two in different banks).  Phase one fills the tile,
// phase two writes it transposed; a block barrier lies between them.

enum { KBN_TILE_DIM = 16, KBN_TILE_PITCH = 17 };

// Scaling of the transposes: none, a constant, or a weight array indexed
// like the input (phase one) or like the output (phase two).
enum { KBN_TR_PLAIN = 0, KBN_TR_CONST = 1, KBN_TR_WEIGHT = 2 };

template <int MODE>
KBN_DEVICE void kbn_transpose_load(int bx, int by, int tx, int ty, double *tile, const double *in, int width,
                                   int height, double s, const double *w)
{
    int xi = KBN_TILE_DIM * bx + tx, yi = KBN_TILE_DIM * by + ty;
    if (xi < width && yi < height) {
        int idx = yi * width + xi;
        double v = in[idx];
        if (MODE == KBN_TR_WEIGHT) v *= w[idx];
        if (MODE == KBN_TR_CONST) v *= s;
        tile[ty * KBN_TILE_PITCH + tx] = v;
    }
}

template <int MODE>
KBN_DEVICE void kbn_transpose_store(int bx, int by, int tx, int ty, const double *tile, double *out, int width,
                                    int height, const double *w)
{
    int xo = KBN_TILE_DIM * by + tx, yo = KBN_TILE_DIM * bx + ty;
    if (xo < height && yo < width) {
        int idx = yo * height + xo;
        double v = tile[tx * KBN_TILE_PITCH + ty];
        if (MODE == KBN_TR_WEIGHT) v *= w[idx];
        out[idx] = v;
    }
}

// Every tile of a pass in one launch: tile t (65536 words, 256 x 256) is
// block rows 16t ... 16t+15 of the grid when fold_y is set (natural order
// in, grid 16 x bands) and block columns 16t ... otherwise (tile order in,
// grid bands x 16); the tile's own blocks move as in a launch of their own.
KBN_DEVICE size_t kbn_fold_offset(int bx, int by, int fold_y)
{
    return (size_t)((fold_y ? by : bx) >> 4) * 65536;
}

template <int MODE>
KBN_DEVICE void kbn_tiles_load(int bx, int by, int tx, int ty, double *tile, const double *in, double s,
                               const double *w, int fold_y)
{
    const size_t off = kbn_fold_offset(bx, by, fold_y);
    kbn_transpose_load<MODE>(fold_y ? bx : bx & 15, fold_y ? by & 15 : by, tx, ty, tile, in + off, 256, 256, s,
                             MODE == KBN_TR_WEIGHT ? w + off : nullptr);
}

template <int MODE>
KBN_DEVICE void kbn_tiles_store(int bx, int by, int tx, int ty, const double *tile, double *out, const double *w,
                                int fold_y)
{
    const size_t off = kbn_fold_offset(bx, by, fold_y);
    kbn_transpose_store<MODE>(fold_y ? bx : bx & 15, fold_y ? by & 15 : by, tx, ty, tile, out + off, 256, 256,
                              MODE == KBN_TR_WEIGHT ? w + off : nullptr);
}

// --------------------------------------------------------------- carries
//
// Pass 1: thread t rounds and carries its own chunk (words t*wpt ... ), after
// the add-in if the add-in word is in its chunk; its carry goes to g_carry[t]
// and its largest round-off raises g_err[t].
// Pass 2: thread t takes the carry that enters its own chunk (from chunk t-1;
// chunk 0 takes the low part of the wrapped top carry, the chunk holding
// wrapindex also its high part) and ripples it, never past its own chunk, so
// that no two threads write the same word.  A carry that would leave the
// chunk is parked for the hand-off kernel, which applies it afterwards by
// the sequential wrap rule.

struct kbn_carry_args {
    double *x;                 // words, tile order (natural order in the NATURAL passes)
    int n;
    int error_log, noadd, nomul;
    const double *limitbv;     // per word (ordered as x), or null for the scalar limit
    const double *invlimit;
    double limitbv_s, invlimit_s;
    int wpt;
    double bigval;
    double *g_carry;
    float *g_err;
    int wrapindex;             // 0: no high part
    double wrapfactor;
    int mulbyconst;
    double smallmulconst;
    int addinindex;
    double addinvalue;
    int c;
    // Host back-end, natural order only: the per-word limits as a class per
    // word (limitbv and invlimit may then be null); null elsewhere.
    const uint8_t *cls;
    const double *cls_bv, *cls_inv;
};

// Whether the limits are per word (the irrational-base weights) rather than
// the scalar pair.
KBN_DEVICE bool kbn_per_word(const kbn_carry_args &a)
{
    return a.limitbv != nullptr || a.cls != nullptr;
}

// The limits of the word at position p.
template <bool NATURAL = false>
KBN_DEVICE void kbn_limits_at(const kbn_carry_args &a, int p, double &lim, double &inv)
{
#if !defined(__CUDA_ARCH__)
    if (NATURAL && a.cls) {
        lim = a.cls_bv[a.cls[p]];
        inv = a.cls_inv[a.cls[p]];
        return;
    }
#endif
    lim = a.limitbv ? a.limitbv[p] : a.limitbv_s;
    inv = a.invlimit ? a.invlimit[p] : a.invlimit_s;
}

#if !defined(__CUDA_ARCH__)
// Host back-end: the natural-order passes keep their words in bands of
// 2^KBN_NATURAL_BAND_SHIFT; while this points to a flag per band, every
// natural-order ripple flags the band of the word it changes.
enum { KBN_NATURAL_BAND_SHIFT = 11 };
inline unsigned char *&kbn_rippled_bands()
{
    static thread_local unsigned char *flags = nullptr;
    return flags;
}

// A weighted normalisation may leave the words of its complete bands
// unwritten, having written them weighted (xw = x * w, word by word).  While
// this points to such a call's bands, a natural-order ripple entering one of
// them first gives its words back: rint(xw / w) is the word bit for bit (a
// word is an integer far below 2^52 and the two roundings move it by less
// than a half; a zero keeps its sign).
struct kbn_weighted_only {
    unsigned char *only;   // per band: its words are in xw only
    double *x;
    const double *xw, *w;
    int n;
};
inline kbn_weighted_only *&kbn_weighted_only_bands()
{
    static thread_local kbn_weighted_only *bands = nullptr;
    return bands;
}
inline void kbn_words_from_weighted(double *x, const double *xw, const double *w, size_t j0, size_t j1)
{
    for (size_t j = j0; j < j1; j++) x[j] = rint(xw[j] / w[j]);
}
inline void kbn_enter_band(int p)
{
    kbn_weighted_only *b = kbn_weighted_only_bands();
    const int band = p >> KBN_NATURAL_BAND_SHIFT;
    if (!b || !b->only[band]) return;
    const size_t j0 = (size_t)band << KBN_NATURAL_BAND_SHIFT;
    const size_t j1 = j0 + ((size_t)1 << KBN_NATURAL_BAND_SHIFT) < (size_t)b->n
                          ? j0 + ((size_t)1 << KBN_NATURAL_BAND_SHIFT)
                          : (size_t)b->n;
    kbn_words_from_weighted(b->x, b->xw, b->w, j0, j1);
    b->only[band] = 0;
}
#endif

template <bool NATURAL = false>
KBN_DEVICE void kbn_ripple(const kbn_carry_args &a, int j, double &carry)
{
    int p = kbn_carry_pos<NATURAL>(j);
    double lim, inv;
    kbn_limits_at<NATURAL>(a, p, lim, inv);
#if !defined(__CUDA_ARCH__)
    if (NATURAL) kbn_enter_band(p);
#endif
    double s = KBN_DADD(carry, a.x[p]);
    double v = KBN_DSUB(KBN_DADD(s, lim), lim);
    carry = KBN_DMUL(v, inv);
    a.x[p] = KBN_DSUB(s, v);
#if !defined(__CUDA_ARCH__)
    if (NATURAL && kbn_rippled_bands()) kbn_rippled_bands()[p >> KBN_NATURAL_BAND_SHIFT] = 1;
#endif
}

// The digit step of pass 1 on the word at tile position p: multiplier,
// rounding to an integer (its distance is the round-off), carry in, nearest
// multiple of the radix out.
template <bool NATURAL = false>
KBN_DEVICE void kbn_digit(const kbn_carry_args &a, int p, bool mul, double &carry, double &maxerr)
{
    double y = a.x[p];
    if (mul) y = KBN_DMUL(y, a.smallmulconst);
    double r = KBN_DSUB(KBN_DADD(y, a.bigval), a.bigval);
    if (a.error_log) {
        double e = fabs(y - r);
        if (e > maxerr) maxerr = e;
    }
    double lim, inv;
    kbn_limits_at<NATURAL>(a, p, lim, inv);
    double s = KBN_DADD(carry, r);
    double v = KBN_DSUB(KBN_DADD(s, lim), lim);
    carry = KBN_DMUL(v, inv);
    a.x[p] = KBN_DSUB(s, v);
}

template <bool NATURAL = false>
KBN_DEVICE void kbn_carry_pass1(int t, const kbn_carry_args &a)
{
    int start = t * a.wpt;
    if (t < 0) return;
    if (start >= a.n) {
        a.g_carry[t] = 0.0;
        return;
    }
    int end = start + a.wpt < a.n ? start + a.wpt : a.n;
    if (t == 0) a.g_carry[kbn_carry_spillbase(a.n, a.wpt) + kbn_carry_chunks(a.n, a.wpt)] = 0.0;
    if (!a.noadd && a.addinindex >= start && a.addinindex < end) {
        int p = kbn_carry_pos<NATURAL>(a.addinindex);
        a.x[p] = a.x[p] + a.addinvalue;
    }
    bool mul = a.mulbyconst && !a.nomul;
    double carry = 0.0, maxerr = 0.0;
    for (int j = start; j < end; j++) kbn_digit<NATURAL>(a, kbn_carry_pos<NATURAL>(j), mul, carry, maxerr);
    a.g_carry[t] = carry;
    if (a.error_log && (float)maxerr > a.g_err[t]) a.g_err[t] = (float)maxerr;
}

// Pass 1 of G neighbouring threads t0 ... t0+G-1 in lock-step: the same digit
// steps, word i of every thread before word i+1, so that a processor without
// thousands of threads overlaps G independent carry chains (in tile order the
// G words of one step are adjacent).  The host back-end's separate pass-1
// launches run this way.
template <int G>
KBN_DEVICE void kbn_carry_pass1_lanes(int t0, const kbn_carry_args &args)
{
    const kbn_carry_args a = args;   // a local copy: the word stores cannot alias it
    if (t0 < 0 || (t0 + G) * a.wpt > a.n || ((t0 * a.wpt) >> 16) != (((t0 + G) * a.wpt - 1) >> 16)) {
        for (int g = 0; g < G; g++) kbn_carry_pass1(t0 + g, a);
        return;
    }
    int start = t0 * a.wpt, end = (t0 + G) * a.wpt;
    if (t0 == 0) a.g_carry[kbn_carry_spillbase(a.n, a.wpt) + kbn_carry_chunks(a.n, a.wpt)] = 0.0;
    if (!a.noadd && a.addinindex >= start && a.addinindex < end) {
        int p = kbn_tile_pos(a.addinindex);
        a.x[p] = a.x[p] + a.addinvalue;
    }
    bool mul = a.mulbyconst && !a.nomul;
    double carry[G], maxerr[G];
    for (int g = 0; g < G; g++) carry[g] = maxerr[g] = 0.0;
    if (a.wpt == 256) {
        // Chunks of 256 words in one tile: word i of the G chunks lies at G
        // adjacent positions.
        for (int i = 0; i < a.wpt; i++) {
            const int p0 = kbn_tile_pos(start + i);
            for (int g = 0; g < G; g++) kbn_digit(a, p0 + g, mul, carry[g], maxerr[g]);
        }
    } else {
        for (int i = 0; i < a.wpt; i++)
            for (int g = 0; g < G; g++) kbn_digit(a, kbn_tile_pos(start + g * a.wpt + i), mul, carry[g], maxerr[g]);
    }
    for (int g = 0; g < G; g++) {
        a.g_carry[t0 + g] = carry[g];
        if (a.error_log && (float)maxerr[g] > a.g_err[t0 + g]) a.g_err[t0 + g] = (float)maxerr[g];
    }
}

// Ripples carry from word j up to (not including) end; what is left over
// could not be placed in the chunk.
template <bool NATURAL = false>
KBN_DEVICE double kbn_ripple_bounded(const kbn_carry_args &a, int j, int end, double carry)
{
    while (carry != 0.0 && j < end) {
        kbn_ripple<NATURAL>(a, j, carry);
        j++;
    }
    return carry;
}

template <bool NATURAL = false>
KBN_DEVICE void kbn_carry_pass2(int t, const kbn_carry_args &a)
{
    int chunks = kbn_carry_chunks(a.n, a.wpt);
    if (t < 0 || t >= chunks) return;
    int start = t * a.wpt;
    int end = start + a.wpt < a.n ? start + a.wpt : a.n;
    double top = a.g_carry[chunks - 1];
    double in = (t == 0) ? KBN_DMUL(top, (double)(-a.c)) : a.g_carry[t - 1];
    double spill = kbn_ripple_bounded<NATURAL>(a, start, end, in);
    if (kbn_per_word(a) && a.wrapindex != 0 && a.wrapindex >= start && a.wrapindex < end && top != 0.0)
        spill = KBN_DADD(spill, kbn_ripple_bounded<NATURAL>(a, a.wrapindex, end, KBN_DMUL(top, a.wrapfactor)));
    int base = kbn_carry_spillbase(a.n, a.wpt);
    a.g_carry[base + t] = spill;
    if (spill != 0.0) kbn_set_flag(&a.g_carry[base + chunks]);
}

// The wrap rule, run by one thread: a carry entering word j (j = n means the
// carry out of the top word) ripples upwards; a carry out of word n-1 comes
// back as -c times itself at word 0 and, with a high part, as wrapfactor
// times itself at wrapindex.  A carry that is not finite (a NaN or an
// infinity left by a failed transform) has already spoilt the word it entered,
// which the balance check rejects, so the walk stops there instead of
// spreading it round the ring once per parked chunk; the step bound is a
// last guard.
template <bool NATURAL = false>
KBN_DEVICE void kbn_wrap_rule(const kbn_carry_args &a, int j, double carry)
{
    bool high = kbn_per_word(a) && a.wrapindex != 0;
    double lo = carry, w = 0.0;
    if (j >= a.n) {
        j = 0;
        lo = KBN_DMUL(carry, (double)(-a.c));
        w = high ? KBN_DMUL(carry, a.wrapfactor) : 0.0;
    }
    long steps = 4L * a.n + 64;
    while ((lo != 0.0 || w != 0.0) && steps-- > 0) {
        int idx = (lo != 0.0) ? j : a.wrapindex;
        double s = lo;
        if (idx == a.wrapindex && w != 0.0) {
            s = KBN_DADD(s, w);
            w = 0.0;
        }
        kbn_ripple<NATURAL>(a, idx, s);
        if (!(fabs(s) <= 1.7976931348623157e308)) return;
        lo = s;
        j = idx + 1;
        if (j >= a.n) {
            j = 0;
            double out = lo;
            lo = KBN_DMUL(out, (double)(-a.c));
            if (high) w = KBN_DADD(w, KBN_DMUL(out, a.wrapfactor));
        }
    }
}

template <bool NATURAL = false>
KBN_DEVICE void kbn_carry_handoff(int t, const kbn_carry_args &a)
{
    if (t != 0) return;
    int chunks = kbn_carry_chunks(a.n, a.wpt);
    int base = kbn_carry_spillbase(a.n, a.wpt);
    if (a.g_carry[base + chunks] == 0.0) return;
    a.g_carry[base + chunks] = 0.0;
    for (int c = 0; c < chunks; c++) {
        double s = a.g_carry[base + c];
        if (s == 0.0) continue;
        a.g_carry[base + c] = 0.0;
        int end = (c + 1) * a.wpt < a.n ? (c + 1) * a.wpt : a.n;
        kbn_wrap_rule<NATURAL>(a, end, s);
    }
}

KBN_DEVICE kbn_carry_args kbn_icarry_args(double *x, int n, int error_log, int noadd, int nomul,
                                                 const double *limitbv, const double *invlimit, int wpt,
                                                 double bigval, double *g_carry, float *g_err, int wrapindex,
                                                 double wrapfactor, int mulbyconst, double smallmulconst,
                                                 int addinindex, double addinvalue, int c)
{
    kbn_carry_args a;
    a.x = x; a.n = n; a.error_log = error_log; a.noadd = noadd; a.nomul = nomul;
    a.limitbv = limitbv; a.invlimit = invlimit; a.limitbv_s = 0.0; a.invlimit_s = 0.0;
    a.wpt = wpt; a.bigval = bigval; a.g_carry = g_carry; a.g_err = g_err;
    a.wrapindex = wrapindex; a.wrapfactor = wrapfactor;
    a.mulbyconst = mulbyconst; a.smallmulconst = smallmulconst;
    a.addinindex = addinindex; a.addinvalue = addinvalue; a.c = c;
    a.cls = nullptr; a.cls_bv = nullptr; a.cls_inv = nullptr;
    return a;
}

KBN_DEVICE kbn_carry_args kbn_rcarry_args(double *x, int n, int error_log, int noadd, int nomul,
                                                 double limitbv, double invlimit, int wpt, double bigval,
                                                 double *g_carry, float *g_err, int mulbyconst,
                                                 double smallmulconst, int addinindex, double addinvalue, int c)
{
    kbn_carry_args a = kbn_icarry_args(x, n, error_log, noadd, nomul, nullptr, nullptr, wpt, bigval, g_carry,
                                       g_err, 0, 1.0, mulbyconst, smallmulconst, addinindex, addinvalue, c);
    a.limitbv_s = limitbv;
    a.invlimit_s = invlimit;
    return a;
}

// ------------------------------------------------------------ host entries
//
// Launch shape first (blocks, threads per block), then the kernel's
// arguments.  Launches are not checked one by one: a launch that could not
// run leaves the last error, which every squaring or multiplication call of
// the pipeline checks once; a failed assertion surfaces at the next checked
// call of the device layer.

void cuda_mul_kernel(kbn_dim grid, kbn_dim block, double *z, double *x, double *w, int n);
void cuda_mul_two_to_phi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h);
void cuda_fold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, int h);
void cuda_mul_two_to_minusphi_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double *w, int h);
void cuda_unfold_kernel(kbn_dim grid, kbn_dim block, double *x, double *c, double s, int h);
void cuda_cnp_m_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h);
void cuda_cnp_p_snp_kernel(kbn_dim grid, kbn_dim block, double *c, double *cs, double *sn, int h);
void cuda_square_complex_kernel(kbn_dim grid, kbn_dim block, double *c, int m);
void cuda_mul_complex_kernel(kbn_dim grid, kbn_dim block, double *a, double *b, int m);
void cuda_fxgpcopyzero_kernel(kbn_dim grid, kbn_dim block, double *x, double *z, size_t low, size_t n);
void cuda_fxgpsetzero_kernel(kbn_dim grid, kbn_dim block, double *z, size_t count, size_t n);
void cuda_fxgpaddquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n);
void cuda_fxgpsubquick_kernel(kbn_dim grid, kbn_dim block, double *x, double *y, int n);
void cuda_check_balanced_kernel(kbn_dim grid, kbn_dim block, double *x, double *hl, int n, int *err);
#if defined(KBN_BACKEND_HOST)
// Host back-end only: the same check with word j's bound from its limit
// class (half the class's radix, as the table holds it).
void cuda_check_balanced_classes(kbn_dim grid, kbn_dim block, double *x, const uint8_t *cls, const double *radix,
                                 int n);
#endif

void transpose(kbn_dim grid, kbn_dim block, double *out, double *in, int width, int height);
void mul_const_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int width, int height);
void mul_0_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height);
void mul_1_transpose(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int width, int height);
// The same over every tile of a pass in one launch (see kbn_fold_offset):
// fold_y = 1 into tile order (grid 16 x bands), 0 out of it (bands x 16).
void transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, int fold_y);
void mul_const_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double s, int fold_y);
void mul_0_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y);
void mul_1_transpose_tiles(kbn_dim grid, kbn_dim block, double *out, double *in, double *w, int fold_y);

// Carry passes: pass 1, pass 2, and the one-thread hand-off of a carry that
// could not be placed in the chunk it entered (launch it 1 x 1 after pass 2).
#define KBN_ICARRY_PARAMS                                                                                         \
    double *x, int n, int error_log, int noadd, int nomul, double *limitbv, double *limitbv2, double *invlimit,  \
        int wpt, double bigval, double bigval2, double *g_carry, float *g_err, int wrapindex, double wrapfactor, \
        int mulbyconst, double smallmulconst, int addinindex, double addinvalue, int c
#define KBN_RCARRY_PARAMS                                                                                          \
    double *x, int n, int error_log, int noadd, int nomul, double limitbv, double limitbv2, double invlimit,      \
        int wpt, double bigval, double bigval2, double *g_carry, float *g_err, int mulbyconst,                    \
        double smallmulconst, int addinindex, double addinvalue, int c

void cuda_inormalize_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS);
void cuda_inormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS);
void cuda_inormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_ICARRY_PARAMS);
void cuda_rnormalize_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS);
void cuda_rnormalize2_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS);
void cuda_rnormalize_handoff_kernel(kbn_dim grid, kbn_dim block, KBN_RCARRY_PARAMS);

#define KBN_ICARRY_ARGS                                                                                   \
    kbn_icarry_args(x, n, error_log, noadd, nomul, limitbv, invlimit, wpt, bigval, g_carry, g_err, wrapindex, \
                    wrapfactor, mulbyconst, smallmulconst, addinindex, addinvalue, c)
#define KBN_RCARRY_ARGS                                                                                         \
    kbn_rcarry_args(x, n, error_log, noadd, nomul, limitbv, invlimit, wpt, bigval, g_carry, g_err, mulbyconst, \
                    smallmulconst, addinindex, addinvalue, c)

#if defined(KBN_BACKEND_HOST)
// Host back-end only: the whole normalisation of a product in natural order,
// band by band while each band is in cache, with no tile-order copy:
// weighted_carry_natural multiplies in by w, runs pass 1, pass 2 and the
// hand-off on the words in out, and writes them weighted by wout into outw
// too (outw may be in).  Every word, carry and round-off ends as after the
// separate launches (mul_0_transpose per tile, the carry passes, then
// transpose and mul_1_transpose per tile).  carry_natural and
// scaled_carry_natural do the same after transpose or mul_const_transpose by
// s, back into out only (out may be in).  The carry arguments are those of
// the separate launches except that a per-word limit table (either kind of
// arguments) is in natural order and a.x is not used.  Large lengths run on
// the worker pool.  They return 0, having done nothing, when the launch shape
// does not suit them.  With per-word limits, lc (when not null) gives the
// same limits as a class per word, which the passes read instead (a byte per
// word against two doubles); the classes may also come in the arguments
// (a.cls), with no tables at all.  With words false, weighted_carry_natural
// may leave words of out unwritten (the bands it could weigh as they went out;
// out is still its working space for the others): outw is then the whole
// result, and words_from_weighted gives out back bit for bit.
struct kbn_limit_classes {
    const uint8_t *cls;        // natural order
    const double *bv, *inv;    // limitbv and invlimit of each class
};
int weighted_carry_natural(double *in, double *w, double *out, double *outw, double *wout, kbn_dim grid,
                           kbn_dim block, const kbn_carry_args &a, const kbn_limit_classes *lc, bool words = true);
void words_from_weighted(double *out, const double *outw, const double *wout, int n);
int carry_natural(double *in, double *out, kbn_dim grid, kbn_dim block, const kbn_carry_args &a,
                  const kbn_limit_classes *lc);
int scaled_carry_natural(double *in, double s, double *out, kbn_dim grid, kbn_dim block, const kbn_carry_args &a,
                         const kbn_limit_classes *lc);

// Host back-end only: whether the natural-order normalisations, the fused
// complex passes and the square between the transforms may take their 256-bit
// vector form where the processor has one (allowed unless turned off; the
// tests run both forms).  Returns the previous setting.
bool kbn_natural_wide_vectors(bool allowed);

// Host back-end only: cuda_square_complex_kernel on m values, for the device
// layer's transform-map-inverse call (ctx unused).
void kbn_square_values(double *c, int m, void *ctx);

// Host back-end only: the irrational-base complex weighting and twist in one
// pass over the h points, cuda_mul_two_to_phi_kernel (x by w into c) then
// cuda_cnp_m_snp_kernel on c; and back, cuda_cnp_p_snp_kernel on c then
// cuda_mul_two_to_minusphi_kernel (c by w into x).  The same bodies on the
// same points, so the words equal those of the separate launches.  Large h
// runs on the worker pool.
void weight_and_twist(double *x, double *c, double *w, double *cs, double *sn, int h);
void untwist_and_unweight(double *x, double *c, double *w, double *cs, double *sn, int h);
#endif
