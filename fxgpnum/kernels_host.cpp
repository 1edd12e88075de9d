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
    launch1(grid, block, 1, [=](int t) { cuda_check_balanced_kernel_body(t, x, hl, n, err); });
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

void transpose_and_mul_1_transpose(kbn_dim grid, kbn_dim block, double *out, double *outw, double *in, double *w,
                                   int width, int height)
{
    launch_tile(
        grid, block,
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_load<KBN_TR_PLAIN>(bx, by, tx, ty, tile, in, width, height, 1.0, nullptr);
        },
        [=](int bx, int by, int tx, int ty, double *tile) {
            kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, tile, out, width, height, nullptr);
            kbn_transpose_store<KBN_TR_WEIGHT>(bx, by, tx, ty, tile, outw, width, height, w);
        });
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

// One band (chunks 16*band ... 16*band+15, 4096 natural words) of the
// transposes into tile order: in (scaled as MODE) -> x, as the 16 blocks
// (0..15, band) of mul_0_transpose, mul_const_transpose or transpose.
template <int MODE>
void band_to_tiles(int band, const double *in, double s, const double *w, double *x)
{
    const size_t off = (size_t)(band >> 4) * 65536;
    const int by = band & 15;
    const double *i = in + off, *ww = w ? w + off : nullptr;
    double *o = x + off;
    for (int ty = 0; ty < 16; ty++)
        for (int bx = 0; bx < 16; bx++)
            for (int tx = 0; tx < 16; tx++)
                kbn_transpose_load<MODE>(bx, by, tx, ty, row_tiles[bx], i, 256, 256, s, ww);
    for (int bx = 0; bx < 16; bx++)
        for (int ty = 0; ty < 16; ty++)
            for (int tx = 0; tx < 16; tx++)
                kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, row_tiles[bx], o, 256, 256, nullptr);
}

// One band of the transposes out of tile order: x -> out and, when outw is
// given, weighted by w -> outw, as the 16 blocks (band, 0..15) of transpose
// and mul_1_transpose.
void band_from_tiles(int band, const double *x, double *out, double *outw, const double *w)
{
    const size_t off = (size_t)(band >> 4) * 65536;
    const int bx = band & 15;
    for (int by = 0; by < 16; by++)
        for (int ty = 0; ty < 16; ty++)
            for (int tx = 0; tx < 16; tx++)
                kbn_transpose_load<KBN_TR_PLAIN>(bx, by, tx, ty, row_tiles[by], x + off, 256, 256, 1.0, nullptr);
    // The band's 4096 output words in address order.
    for (int ty = 0; ty < 16; ty++)
        for (int by = 0; by < 16; by++)
            for (int tx = 0; tx < 16; tx++) {
                kbn_transpose_store<KBN_TR_PLAIN>(bx, by, tx, ty, row_tiles[by], out + off, 256, 256, nullptr);
                if (outw)
                    kbn_transpose_store<KBN_TR_WEIGHT>(bx, by, tx, ty, row_tiles[by], outw + off, 256, 256,
                                                       w + off);
            }
}

// In tile order a band is 128 bytes in each of 256 rows 2 KB apart, a
// pattern the hardware prefetchers miss: fetch the next band's words and
// per-word limits while this one is worked on.
void prefetch_band(int band, const kbn_carry_args &a)
{
    const size_t pos = (size_t)(band >> 4) * 65536 + (size_t)(band & 15) * 16;
    for (int r = 0; r < 256; r++) {
        const size_t p = pos + (size_t)r * 256;
        __builtin_prefetch(a.x + p, 1);
        __builtin_prefetch(a.x + p + 8, 1);
        if (a.limitbv) {
            __builtin_prefetch(a.limitbv + p);
            __builtin_prefetch(a.limitbv + p + 8);
        }
        if (a.invlimit) {
            __builtin_prefetch(a.invlimit + p);
            __builtin_prefetch(a.invlimit + p + 8);
        }
    }
}

// Pass 2 of the chunks of a band that need no top carry, then the transposes
// out unless the band holds chunk 0 or the wrap chunk (they wait for the
// last band).
void band_pass2_from_tiles(int band, int chunks, int wrapchunk, const kbn_carry_args &a, double *out, double *outw,
                           const double *wout)
{
    const int t0 = band * 16;
    bool waits = false;
    for (int t = t0; t < t0 + 16 && t < chunks; t++) {
        if (t == 0 || t == wrapchunk) waits = true;
        else kbn_carry_pass2(t, a);
    }
    if (!waits) band_from_tiles(band, a.x, out, outw, wout);
}

// The transpose into tile order, the carry passes (either kind of
// arguments) and the transposes out, band by band: pass 2 of a band follows
// its pass 1 at once when the carry into the band is already known.
template <int MODE>
int through_tiles(const double *in, double s, const double *w, double *out, double *outw, const double *wout,
                  kbn_dim grid, kbn_dim block, const kbn_carry_args &a)
{
    const kbn_dim tgrid(16, 16), tblock(16, 16), one(1);
    if (a.wpt != 256 || block.x % LANES != 0 || grid.y != 1 || block.y != 1) return 0;
    if (!kbn_launch_begin(tgrid, tblock) || !kbn_launch_begin(grid, block) || !kbn_launch_begin(one, one)) return 0;
    const int n = a.n;
    const int total = (int)(grid.x * block.x);
    const int chunks = kbn_carry_chunks(n, a.wpt);
    const int bands = (chunks + 15) / 16;
    // Pass 2 of a chunk needs only the carry of the chunk below it, except in
    // chunk 0 and the chunk holding wrapindex, which take the top carry: those
    // wait for the last band, and so do the transposes out of their bands.
    const int wrapchunk = (a.limitbv && a.wrapindex != 0) ? a.wrapindex / a.wpt : 0;
    int team = kbn_host_team((long long)n);
    if (team > bands) team = bands;
    if (team <= 1) {
        for (int band = 0; band < bands; band++) {
            if (band + 1 < bands) prefetch_band(band + 1, a);
            band_to_tiles<MODE>(band, in, s, w, a.x);
            for (int g = 0; g < 16; g += LANES) kbn_carry_pass1_lanes<LANES>(band * 16 + g, a);
            band_pass2_from_tiles(band, chunks, wrapchunk, a, out, outw, wout);
        }
    } else {
        // Pass 1 of chunk 0 clears the hand-off flag that pass 2 may set, so
        // band 0 goes first.  Each part then takes a run of bands in order;
        // the first band of a run waits until the run below it has its
        // pass 1.
        band_to_tiles<MODE>(0, in, s, w, a.x);
        for (int g = 0; g < 16; g += LANES) kbn_carry_pass1_lanes<LANES>(g, a);
        kbn_host_parallel(team, [&](int part) {
            const int b0 = bands * part / team, b1 = bands * (part + 1) / team;
            for (int band = b0; band < b1; band++) {
                if (band + 1 < b1) prefetch_band(band + 1, a);
                if (band > 0) {
                    band_to_tiles<MODE>(band, in, s, w, a.x);
                    for (int g = 0; g < 16; g += LANES) kbn_carry_pass1_lanes<LANES>(band * 16 + g, a);
                }
                if (band > b0) band_pass2_from_tiles(band, chunks, wrapchunk, a, out, outw, wout);
            }
        });
        kbn_host_parallel(team, [&](int part) {
            band_pass2_from_tiles(bands * part / team, chunks, wrapchunk, a, out, outw, wout);
        });
    }
    for (int t = bands * 16; t < total; t += LANES) kbn_carry_pass1_lanes<LANES>(t, a);
    kbn_carry_pass2(0, a);
    if (wrapchunk != 0) kbn_carry_pass2(wrapchunk, a);
    // A parked carry may land in any band: then every band goes out again.
    const bool parked = a.g_carry[kbn_carry_spillbase(n, a.wpt) + chunks] != 0.0;
    kbn_carry_handoff(0, a);
    for (int band = 0; band < bands; band++)
        if (parked || band == 0 || band == wrapchunk / 16) band_from_tiles(band, a.x, out, outw, wout);
    return 1;
}

}  // namespace

int weighted_carry_through_tiles(double *in, double *w, double *out, double *outw, double *wout, kbn_dim grid,
                                 kbn_dim block, KBN_ICARRY_PARAMS)
{
    return through_tiles<KBN_TR_WEIGHT>(in, 1.0, w, out, outw, wout, grid, block, KBN_ICARRY_ARGS);
}

int carry_through_tiles(double *in, double *out, kbn_dim grid, kbn_dim block, const kbn_carry_args &a)
{
    return through_tiles<KBN_TR_PLAIN>(in, 1.0, nullptr, out, nullptr, nullptr, grid, block, a);
}

int scaled_carry_through_tiles(double *in, double s, double *out, kbn_dim grid, kbn_dim block,
                               const kbn_carry_args &a)
{
    return through_tiles<KBN_TR_CONST>(in, s, nullptr, out, nullptr, nullptr, grid, block, a);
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

void weight_and_twist(double *x, double *c, double *w, double *cs, double *sn, int h)
{
    run_points(h, [=](int t0, int t1) {
        for (int t = t0; t < t1; t++) cuda_mul_two_to_phi_kernel_body(t, x, c, w, h);
        for (int t = t0; t < t1; t++) cuda_cnp_m_snp_kernel_body(t, c, cs, sn, h);
    });
}

void untwist_and_unweight(double *x, double *c, double *w, double *cs, double *sn, int h)
{
    run_points(h, [=](int t0, int t1) {
        for (int t = t0; t < t1; t++) cuda_cnp_p_snp_kernel_body(t, c, cs, sn, h);
        for (int t = t0; t < t1; t++) cuda_mul_two_to_minusphi_kernel_body(t, x, c, w, h);
    });
}
