// Squaring and multiplication modulo N on the device: the resident number,
// the transform steps, the carry passes in tile order, the round-off read-back
// and the balance check.
#include "fxgpnum/fxgppipeline.h"

#include "fxgpnum/fxgpkernels.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgparith.h"
#include "gpu/gpu.h"
#if defined(KBN_BACKEND_HOST)
#include "gpu/host/fft_host.h"
#endif

// The host back-end's fused entries (several launches done in one pass over
// the data, KBN_FUSED_ENTRIES of fxgpnum.h) are left out when the build asks
// for the launch sequence of the cuda back-end (KBN_CUDA_SEQUENCE) or runs
// launches in reverse order (KBN_REVERSE_LAUNCH: a fused entry has no launch
// to reverse).

// ------------------------------------------------------------ plumbing

static inline int blocks_for(int count, int per)
{
    // Rounds up, so a partly filled last block still gets launched: 10 words at 4 per block give
    // 13 / 4 = 3 blocks. Kernels are handed the true count as well, because the grid can cover
    // more elements than exist.
    return (count + per - 1) / per;
}

static void upload(double *dst, const double *src, int words)
{
    cudaSafeCall(gpuMemcpyHtoD(dst, src, (size_t)words * sizeof(double)));
}

static void download(double *dst, const double *src, int words)
{
    cudaSafeCall(gpuMemcpyDtoH(dst, src, (size_t)words * sizeof(double)));
}

static inline double *dbl(void *p)
{
    return (double *)p;
}

#if defined(KBN_TILE_CARRIES)
// Tile kernels: blocks of 16 x 16 threads on the 256 x 256 matrix of each
// 65536-word tile, every tile of a pass in one launch (the bands of all tiles
// side by side in the grid).  Only the 16-row bands that hold words below n
// are moved (a whole tile when n allows); the words beyond n are scratch
// that nothing reads.
enum { BAND_WORDS = 4096 };

static const kbn_dim tile_block(16, 16);

static inline unsigned bands(int n)
{
    return (unsigned)((n + BAND_WORDS - 1) / BAND_WORDS);
}

static void to_tiles(double *out, double *in, int n)
{
    transpose_tiles(kbn_dim(16, bands(n)), tile_block, out, in, 1);
}

static void from_tiles(double *out, double *in, int n)
{
    transpose_tiles(kbn_dim(bands(n), 16), tile_block, out, in, 0);
}

static void to_tiles_const(double *out, double *in, double s, int n)
{
    mul_const_transpose_tiles(kbn_dim(16, bands(n)), tile_block, out, in, s, 1);
}

static void to_tiles_w0(double *out, double *in, double *w, int n)
{
    mul_0_transpose_tiles(kbn_dim(16, bands(n)), tile_block, out, in, w, 1);
}

static void from_tiles_w1(double *out, double *in, double *w, int n)
{
    mul_1_transpose_tiles(kbn_dim(bands(n), 16), tile_block, out, in, w, 0);
}

// The normalised words (tile order) back into out, and weighted into outw.
static void from_tiles_and_w1(double *out, double *outw, double *in, double *w, int n)
{
    from_tiles(out, in, n);
    from_tiles_w1(outw, in, w, n);
}

// The two carry passes (and the hand-off of a carry that would leave the
// chunk it entered) on cuda_tmp, which is in tile order.
static void carry(int n, int error_log, int noadd, int nomul)
{
    // Each thread owns KBN_CARRY_WORDS consecutive words, and a block holds KBN_CARRY_THREADS such
    // threads. The same grid has to be used for both passes, since they share the per-thread
    // entries in g_carry.
    kbn_dim grid(blocks_for(n, KBN_CARRY_THREADS * KBN_CARRY_WORDS)), block(KBN_CARRY_THREADS);
    double *x = dbl(cuda_tmp);
    // Without zero padding or generic reduction the words differ in size, so each needs its own
    // limit and inverse from g_limitbv and g_invlimit, and the top carry also needs wrapindex and
    // wrapfactor. In the other representations one limit serves all words and there is no second
    // wrap position.
    if (!zp && !generic) {
        cuda_inormalize_kernel(grid, block, x, n, error_log, noadd, nomul, g_limitbv, g_limitbv, g_invlimit,
                               KBN_CARRY_WORDS, BIGVAL2, BIGVAL2, g_carry, g_err, wrapindex, wrapfactor, MULBYCONST,
                               SMALLMULCONST, addinindex, addinvalue, (int)cg);
        cuda_inormalize2_kernel(grid, block, x, n, error_log, noadd, nomul, g_limitbv, g_limitbv, g_invlimit,
                                KBN_CARRY_WORDS, BIGVAL2, BIGVAL2, g_carry, g_err, wrapindex, wrapfactor,
                                MULBYCONST, SMALLMULCONST, addinindex, addinvalue, (int)cg);
        // Runs as one thread after both parallel passes, on the same words and the same g_carry.
        // It cannot be moved earlier, because only after the second pass is it known which carries
        // are still outstanding.
        cuda_inormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), x, n, error_log, noadd, nomul, g_limitbv, g_limitbv,
                                       g_invlimit, KBN_CARRY_WORDS, BIGVAL2, BIGVAL2, g_carry, g_err, wrapindex,
                                       wrapfactor, MULBYCONST, SMALLMULCONST, addinindex, addinvalue, (int)cg);
    } else {
        // Same three-step order as the per-word case, but with the scalar limit_high_bigval and
        // limit_inverse_high in place of the arrays.
        cuda_rnormalize_kernel(grid, block, x, n, error_log, noadd, nomul, limit_high_bigval, limit_high_bigval,
                               limit_inverse_high, KBN_CARRY_WORDS, BIGVAL2, BIGVAL2, g_carry, g_err, MULBYCONST,
                               SMALLMULCONST, addinindex, addinvalue, (int)cg);
        cuda_rnormalize2_kernel(grid, block, x, n, error_log, noadd, nomul, limit_high_bigval, limit_high_bigval,
                                limit_inverse_high, KBN_CARRY_WORDS, BIGVAL2, BIGVAL2, g_carry, g_err, MULBYCONST,
                                SMALLMULCONST, addinindex, addinvalue, (int)cg);
        cuda_rnormalize_handoff_kernel(kbn_dim(1), kbn_dim(1), x, n, error_log, noadd, nomul, limit_high_bigval,
                                       limit_high_bigval, limit_inverse_high, KBN_CARRY_WORDS, BIGVAL2, BIGVAL2,
                                       g_carry, g_err, MULBYCONST, SMALLMULCONST, addinindex, addinvalue, (int)cg);
    }
}

// Natural-order buffer -> cuda_tmp (tile order), carries, back into dst.
static void normalise_into(double *dst, int n, int error_log, int noadd, int nomul)
{
    carry(n, error_log, noadd, nomul);
    from_tiles(dst, dbl(cuda_tmp), n);
}
#endif

#if defined(KBN_FUSED_ENTRIES)
// The arguments of the host back-end's natural-order normalisations: the
// per-word limits are the host tables themselves (natural order), or the
// word classes where the set-up kept no tables.
static kbn_carry_args natural_carry_args(int n, int error_log, int noadd, int nomul)
{
    double *x = nullptr;   // the words are the output array
    if (!zp && !generic) {
        kbn_carry_args a = kbn_icarry_args(x, n, error_log, noadd, nomul, limitbv, invlimit, KBN_CARRY_WORDS,
                                           BIGVAL2, g_carry, g_err, wrapindex, wrapfactor, MULBYCONST,
                                           SMALLMULCONST, addinindex, addinvalue, (int)cg);
        if (limit_classes.cls) {
            a.cls = limit_classes.cls;
            a.cls_bv = limit_classes.bv;
            a.cls_inv = limit_classes.inv;
        }
        return a;
    }
    return kbn_rcarry_args(x, n, error_log, noadd, nomul, limit_high_bigval, limit_inverse_high, KBN_CARRY_WORDS,
                           BIGVAL2, g_carry, g_err, MULBYCONST, SMALLMULCONST, addinindex, addinvalue, (int)cg);
}
#endif

// Natural-order in (times s when scaled) -> cuda_tmp (tile order), carries,
// back into dst (which may be in).  The host back-end does it band by band in
// natural order, with no tile-order copy.
static void normalise_from(double *dst, double *in, int n, int error_log, int noadd, int nomul, bool scaled = false,
                           double s = 1.0)
{
#if defined(KBN_FUSED_ENTRIES)
    kbn_dim grid(blocks_for(n, KBN_CARRY_THREADS * KBN_CARRY_WORDS)), block(KBN_CARRY_THREADS);
    kbn_carry_args a = natural_carry_args(n, error_log, noadd, nomul);
    // Nothing runs only when a sticky error stops every launch; the call's
    // check reports it.  The word classes, when there are any, come in the
    // arguments.
    if (scaled) scaled_carry_natural(in, s, dst, grid, block, a, nullptr);
    else carry_natural(in, dst, grid, block, a, nullptr);
#else
    if (scaled) to_tiles_const(dbl(cuda_tmp), in, s, n);
    else to_tiles(dbl(cuda_tmp), in, n);
    normalise_into(dst, n, error_log, noadd, nomul);
#endif
}

// The weighted real product in -> cuda_tmp (tile order), carries, then the
// words back into out and, weighted for the next transform, into outw.  The
// host back-end does it all in natural order, band by band while each band
// is in cache.
static void weighted_normalise(double *in, double *out, double *outw, int n, int error_log, int noadd, int nomul,
                               bool words = true)
{
#if defined(KBN_FUSED_ENTRIES)
    kbn_dim grid(blocks_for(n, KBN_CARRY_THREADS * KBN_CARRY_WORDS)), block(KBN_CARRY_THREADS);
    weighted_carry_natural(in, dbl(cuda_two_to_minusphi), out, outw, dbl(cuda_two_to_phi), grid, block,
                           natural_carry_args(n, error_log, noadd, nomul), nullptr, words);
#else
    (void)words;
    to_tiles_w0(dbl(cuda_tmp), in, dbl(cuda_two_to_minusphi), n);
    carry(n, error_log, noadd, nomul);
    from_tiles_and_w1(out, outw, dbl(cuda_tmp), dbl(cuda_two_to_phi), n);
#endif
}

// The resident number of the irrational-base real representation is cuda_x
// and, weighted for the next transform, cuda_xin.  A squaring whose words no
// one reads before the next squaring (no check, no read-back) leaves cuda_x
// unwritten on the host back-end: 8 of the normalisation's 40 bytes per word.
// Whatever reads cuda_x first gets the words back from cuda_xin, bit for bit.
static bool x_weighted_only = false;

void cuda_resident_forget(void)
{
    x_weighted_only = false;
}

static void words_back(int n)
{
#if defined(KBN_FUSED_ENTRIES)
    if (x_weighted_only) words_from_weighted(dbl(cuda_x), dbl(cuda_xin), dbl(cuda_two_to_phi), n);
#else
    (void)n;
#endif
    x_weighted_only = false;
}

static void upload_x(const double *x, int n)
{
    upload(dbl(cuda_x), x, n);
    x_weighted_only = false;
}

// Balance check of a natural-order result, then the round-off read-back: the
// largest per-thread maximum since the set-up.  The check goes first so that
// a failed assertion ends the process at the read-back of this call.
static double check(double *x, int n)
{
#if defined(KBN_FUSED_ENTRIES)
    if (!g_hlimit)
        cuda_check_balanced_classes(kbn_dim(blocks_for(n, KBN_ELEM_THREADS)), kbn_dim(KBN_ELEM_THREADS), x,
                                    limit_classes.cls, limit_classes.radix, n);
    else
#endif
        cuda_check_balanced_kernel(kbn_dim(blocks_for(n, KBN_ELEM_THREADS)), kbn_dim(KBN_ELEM_THREADS), x, g_hlimit,
                                   n, nullptr);
    int threads = blocks_for(n, KBN_CARRY_WORDS);
    cudaSafeCall(gpuMemcpyDtoH(l_err, g_err, (size_t)threads * sizeof(float)));
    double e = 0.0;
    for (int t = 0; t < threads; t++)
        if ((double)l_err[t] > e) e = (double)l_err[t];
    return e;
}


// Launches and transforms only queue work: when timing is asked for, the
// device finishes what was queued before a timer is read.
static void timer_start(int i)
{
    if (!tdebug) return;
    cudaSafeCall(gpuDeviceSynchronize());
    fxgpstart_timer(i);
}

static void timer_end(int i)
{
    if (!tdebug) return;
    cudaSafeCall(gpuDeviceSynchronize());
    fxgpend_timer(i);
}

static void fft_timer_start()
{
    timer_start(6);
}

static void fft_timer_end()
{
    timer_end(6);
}

static void exec_d2z(double *in, double *out)
{
    fft_timer_start();
    cufftSafeCall(gpuFftExecD2Z(cuda_fwpx, in, out));
    fft_timer_end();
}

static void exec_z2d(double *in, double *out)
{
    fft_timer_start();
    cufftSafeCall(gpuFftExecZ2D(cuda_bwpx, in, out));
    fft_timer_end();
}

static void exec_z2z(double *in, double *out, int dir)
{
    fft_timer_start();
    // The complex plan serves both directions and dir selects one, so cuda_bwpx is needed only by
    // the real route. cuda_fwpx therefore has to be created as a complex plan when compl2 is set
    // and as a real-to-complex plan otherwise.
    cufftSafeCall(gpuFftExecZ2Z(cuda_fwpx, in, out, dir));
    fft_timer_end();
}

static void twist(double *c, int h)
{
    // Works in place on h complex values, so the buffer no longer holds the folded words
    // afterwards. It must be filled afresh before it is twisted again.
    cuda_cnp_m_snp_kernel(kbn_dim(blocks_for(h, KBN_ELEM_THREADS)), kbn_dim(KBN_ELEM_THREADS), c, dbl(cuda_cnp),
                          dbl(cuda_snp), h);
}

static void untwist(double *c, int h)
{
    // Uses the same two tables as twist and has to follow the inverse transform; both must be
    // given the same h.
    cuda_cnp_p_snp_kernel(kbn_dim(blocks_for(h, KBN_ELEM_THREADS)), kbn_dim(KBN_ELEM_THREADS), c, dbl(cuda_cnp),
                          dbl(cuda_snp), h);
}

static kbn_dim grid_elems(int count)
{
    return kbn_dim(blocks_for(count, KBN_ELEM_THREADS));
}

// Pointwise kernels after a real transform cover the h+1 values up to Nyquist.
static kbn_dim grid_spectrum(int h)
{
    // This equals the rounded-up block count for h + 1 values. With 256 threads per block and h =
    // 1024, 1024 / 256 + 1 = 5 blocks reach value 1024, whereas blocks_for(1024, 256) = 4 would
    // stop at 1023 and leave the Nyquist term unprocessed.
    return kbn_dim(h / KBN_ELEM_THREADS + 1);
}

static const kbn_dim elem_block(KBN_ELEM_THREADS);

// ------------------------------------------------------- transform steps

void cuda_fftwsquare_g(int n)
{
    int h = n / 2;
    if (compl2) {
        twist(dbl(cuda_cxin), h);
        exec_z2z(dbl(cuda_cxin), dbl(cuda_cxout), GPU_FFT_FORWARD);
        cuda_square_complex_kernel(grid_elems(h), elem_block, dbl(cuda_cxout), h);
        exec_z2z(dbl(cuda_cxout), dbl(cuda_cxin), GPU_FFT_INVERSE);
        untwist(dbl(cuda_cxin), h);
    } else {
#if defined(KBN_FUSED_ENTRIES)
        // The square between the transforms, in the pass that splits and
        // joins the spectrum when the real transforms run as complex ones.
        fft_timer_start();
        cufftSafeCall(gpu_host_fft_real_pointwise(cuda_fwpx, cuda_bwpx, dbl(cuda_xin), dbl(cuda_cxout),
                                                  kbn_square_values, nullptr));
        fft_timer_end();
#else
        exec_d2z(dbl(cuda_xin), dbl(cuda_cxout));
        cuda_square_complex_kernel(grid_spectrum(h), elem_block, dbl(cuda_cxout), h + 1);
        exec_z2d(dbl(cuda_cxout), dbl(cuda_xin));
#endif
    }
}

void cuda_fftwmul_g(int n)
{
    int h = n / 2;
    if (compl2) {
        twist(dbl(cuda_cxin), h);
        exec_z2z(dbl(cuda_cxin), dbl(cuda_cxout), GPU_FFT_FORWARD);
        twist(dbl(cuda_cyin), h);
        exec_z2z(dbl(cuda_cyin), dbl(cuda_cyout), GPU_FFT_FORWARD);
        // The product replaces the second spectrum, which is why the inverse transform reads
        // cuda_cyout and the result lands on the y side. The same convention holds in the real
        // branch and explains why every multiplication here returns its result in y.
        cuda_mul_complex_kernel(grid_elems(h), elem_block, dbl(cuda_cxout), dbl(cuda_cyout), h);
        exec_z2z(dbl(cuda_cyout), dbl(cuda_cyin), GPU_FFT_INVERSE);
        untwist(dbl(cuda_cyin), h);
    } else {
        exec_d2z(dbl(cuda_xin), dbl(cuda_cxout));
        exec_d2z(dbl(cuda_yin), dbl(cuda_cyout));
        cuda_mul_complex_kernel(grid_spectrum(h), elem_block, dbl(cuda_cxout), dbl(cuda_cyout), h + 1);
        exec_z2d(dbl(cuda_cyout), dbl(cuda_yin));
    }
}

// Multiplies the words waiting in cuda_cyin or cuda_yin by a ready-made spectrum, saving one
// forward transform per call. spec goes in as the first factor, so it is not overwritten and can
// be used again. It must have been made in the same form that compl2 selects here.
static void mul_by_spectrum(int n, double *spec)
{
    int h = n / 2;
    if (compl2) {
        twist(dbl(cuda_cyin), h);
        exec_z2z(dbl(cuda_cyin), dbl(cuda_cyout), GPU_FFT_FORWARD);
        cuda_mul_complex_kernel(grid_elems(h), elem_block, spec, dbl(cuda_cyout), h);
        exec_z2z(dbl(cuda_cyout), dbl(cuda_cyin), GPU_FFT_INVERSE);
        untwist(dbl(cuda_cyin), h);
    } else {
        exec_d2z(dbl(cuda_yin), dbl(cuda_cyout));
        cuda_mul_complex_kernel(grid_spectrum(h), elem_block, spec, dbl(cuda_cyout), h + 1);
        exec_z2d(dbl(cuda_cyout), dbl(cuda_yin));
    }
}

void cuda_fftwmulbyr_g(int n)
{
    mul_by_spectrum(n, dbl(cuda_cr));
}

void cuda_fftwmulbym_g(int n)
{
    mul_by_spectrum(n, dbl(cuda_cm));
}

// --------------------------------------------------- pipeline pieces

static void call_timer_start()
{
    timer_start(5);
}

static void call_timer_end()
{
    timer_end(5);
}

// A launch that could not run (no kernel image for the device, a bad shape,
// too few resources) leaves no sticky error: the next copy succeeds and the
// words are simply wrong.  It does leave the last error, which no successful
// call clears, so one look at the end of a call covers all its launches.
static void check_launches()
{
    cudaSafeCall(gpuPeekAtLastError());
}

static void reduce_on_host(double *x)
{
    if (tdebug) fxgpstart_timer(3);
    // modred takes its length from FFTLEN, not from a parameter, so x must hold FFTLEN words and
    // the caller's n must be equal to it.
    modred(x);
    if (tdebug) fxgpend_timer(3);
}

static inline double maxd(double a, double b)
{
    return a > b ? a : b;
}

// Generic reduction of the normalised product held in prod (natural order):
// q = high part of prod times the reciprocal, prod -= q*N.
static double generic_reduce(double *prod, int n, int error_log)
{
    int h = n / 2;
    double e = 0.0;
    if (compl2) {
        // The quotient is built in cuda_tmp_g, because cuda_tmp is taken by each normalisation and
        // prod must stay intact until the final subtraction.
        double *t = dbl(cuda_tmp_g);
        cuda_fxgpcopyzero_kernel(grid_elems(n), elem_block, prod, t, (size_t)zerowordslow, (size_t)n);
        cuda_fold_kernel(grid_elems(h), elem_block, t, dbl(cuda_cyin), h);
        cuda_fftwmulbyr_g(n);
        cuda_unfold_kernel(grid_elems(h), elem_block, t, dbl(cuda_cyin), ttmp, h);
        // The last two arguments switch off the add-in and the small multiplier. Both were already
        // applied when the product was normalised, and applying them again would falsify the
        // quotient.
        normalise_from(t, t, n, error_log, 1, 1);
        if (error_log) e = maxd(e, check(t, n));
        // Clearing comes after the carries, since they could put values back into cleared words,
        // and before the second multiplication, which must see only the part of the quotient that
        // is kept.
        cuda_fxgpsetzero_kernel(grid_elems((int)zerowordshigh), elem_block, t, (size_t)zerowordshigh, (size_t)n);
        cuda_fold_kernel(grid_elems(h), elem_block, t, dbl(cuda_cyin), h);
        cuda_fftwmulbym_g(n);
        cuda_unfold_kernel(grid_elems(h), elem_block, t, dbl(cuda_cyin), ttmp, h);
        normalise_from(t, t, n, error_log, 1, 1);
        if (error_log) e = maxd(e, check(t, n));
        cuda_fxgpaddquick_kernel(grid_elems(n), elem_block, t, prod, n);
        cuda_fxgpsubquick_kernel(grid_elems(n), elem_block, dbl(cuda_m), prod, n);
    } else {
        // cuda_yin is free for the quotient here: the caller's product has already been normalised
        // out of the transform buffers into cuda_x or cuda_y.
        double *q = dbl(cuda_yin);
        cuda_fxgpcopyzero_kernel(grid_elems(n), elem_block, prod, q, (size_t)zerowordslow, (size_t)n);
        cuda_fftwmulbyr_g(n);
        // The transform result has not been scaled yet, so ttmp is applied on the way into tile
        // order. The complex branch does it in the unfold kernel instead and normalises without a
        // factor.
        normalise_from(q, q, n, error_log, 1, 1, true, ttmp);
        if (error_log) e = maxd(e, check(q, n));
        cuda_fxgpsetzero_kernel(grid_elems((int)zerowordshigh), elem_block, q, (size_t)zerowordshigh, (size_t)n);
        cuda_fftwmulbym_g(n);
        normalise_from(dbl(cuda_tmp_g), q, n, error_log, 1, 1, true, ttmp);
        if (error_log) e = maxd(e, check(dbl(cuda_tmp_g), n));
        // No carry pass follows, so the words of prod may leave the balanced range: L/2 minus -L/2
        // gives L, twice the normal bound. The next transform has to tolerate inputs of that size.
        cuda_fxgpsubquick_kernel(grid_elems(n), elem_block, dbl(cuda_tmp_g), prod, n);
    }
    return e;
}

// ---------------------------------------------------------- the cores

// Rational-base representations (zero-padded and generic): upload when asked,
// transform, and normalise the unweighted product into cuda_x (square) or
// cuda_y (product).
static void rational_square(double *x, int n, int error_log, int noadd, int nomul, int flags)
{
    int h = n / 2;
    if (!(flags & 1)) words_back(n);
    if (compl2) {
        if (flags & 1) upload_x(x, n);
        cuda_fold_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin), h);
        cuda_fftwsquare_g(n);
        cuda_unfold_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin), ttmp, h);
        normalise_from(dbl(cuda_x), dbl(cuda_x), n, error_log, noadd, nomul);
    } else {
        if (flags & 1) upload(dbl(cuda_xin), x, n);
        cuda_fftwsquare_g(n);
        normalise_from(dbl(cuda_x), dbl(cuda_xin), n, error_log, noadd, nomul, true, ttmp);
    }
}

static void rational_mul(double *x, double *y, int n, int error_log, int noadd, int nomul, int flags)
{
    int h = n / 2;
    if (!(flags & 1)) words_back(n);
    if (compl2) {
        if (flags & 1) {
            upload_x(x, n);
            upload(dbl(cuda_y), y, n);
        }
        cuda_fold_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin), h);
        cuda_fold_kernel(grid_elems(h), elem_block, dbl(cuda_y), dbl(cuda_cyin), h);
        cuda_fftwmul_g(n);
        cuda_unfold_kernel(grid_elems(h), elem_block, dbl(cuda_y), dbl(cuda_cyin), ttmp, h);
        normalise_from(dbl(cuda_y), dbl(cuda_y), n, error_log, noadd, nomul);
    } else {
        if (flags & 1) {
            upload(dbl(cuda_xin), x, n);
            upload(dbl(cuda_yin), y, n);
        }
        cuda_fftwmul_g(n);
        normalise_from(dbl(cuda_y), dbl(cuda_yin), n, error_log, noadd, nomul, true, ttmp);
    }
}

double cuda_lucas_square(double *x, int n, int error_log, int noadd, int nomul, int flags)
{
    int h = n / 2;
    double e = 0.0;
    call_timer_start();
    if (!zp) {
        if (compl2) {
            if (flags & 1) upload_x(x, n);
            else words_back(n);
#if defined(KBN_FUSED_ENTRIES)
            // The weighting and the twist (and back) in one pass each, and
            // the transforms in place: FFTW's in-place complex plans are the
            // faster ones at large lengths (about 1.3 against 1.7 times the
            // real pair at 2^20 points).
            weight_and_twist(dbl(cuda_x), dbl(cuda_cxout), dbl(cuda_two_to_phi), dbl(cuda_cnp), dbl(cuda_snp), h);
            fft_timer_start();
            cufftSafeCall(gpu_host_fft_complex_pointwise(cuda_fwpx, dbl(cuda_cxout), kbn_square_values, nullptr));
            fft_timer_end();
            untwist_and_unweight(dbl(cuda_x), dbl(cuda_cxout), dbl(cuda_two_to_minusphi), dbl(cuda_cnp), dbl(cuda_snp),
                                 h);
#else
            cuda_mul_two_to_phi_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin), dbl(cuda_two_to_phi),
                                       h);
            cuda_fftwsquare_g(n);
            cuda_mul_two_to_minusphi_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin),
                                            dbl(cuda_two_to_minusphi), h);
#endif
            normalise_from(dbl(cuda_x), dbl(cuda_x), n, error_log, noadd, nomul);
            if (error_log) e = check(dbl(cuda_x), n);
            if (flags & 2) download(x, dbl(cuda_x), n);
        } else {
            if (flags & 1) {
                upload_x(x, n);
                cuda_mul_kernel(grid_elems(n), elem_block, dbl(cuda_xin), dbl(cuda_x), dbl(cuda_two_to_phi), n);
            }
            cuda_fftwsquare_g(n);
            // cuda_xin alone carries the number on when nothing reads the words
            // (the host back-end's fused normalisation; the launches write both).
#if defined(KBN_FUSED_ENTRIES)
            const bool words = error_log || (flags & 2);
#else
            const bool words = true;
#endif
            weighted_normalise(dbl(cuda_xin), dbl(cuda_x), dbl(cuda_xin), n, error_log, noadd, nomul, words);
            x_weighted_only = !words;
            if (error_log) e = check(dbl(cuda_x), n);
            if (flags & 2) download(x, dbl(cuda_x), n);
        }
    } else {
        rational_square(x, n, error_log, noadd, nomul, flags);
        if (error_log) e = check(dbl(cuda_x), n);
        if (flags & 2) {
            download(x, dbl(cuda_x), n);
            reduce_on_host(x);
        }
    }
    check_launches();
    call_timer_end();
    return e;
}

double cuda_lucas_mul(double *x, double *y, int n, int error_log, int noadd, int nomul, int flags)
{
    int h = n / 2;
    double e = 0.0;
    call_timer_start();
    if (!(flags & 1)) words_back(n);
    if (!zp) {
        if (flags & 1) {
            upload_x(x, n);
            upload(dbl(cuda_y), y, n);
        }
        if (compl2) {
#if defined(KBN_FUSED_ENTRIES)
            weight_and_twist(dbl(cuda_x), dbl(cuda_cxin), dbl(cuda_two_to_phi), dbl(cuda_cnp), dbl(cuda_snp), h);
            weight_and_twist(dbl(cuda_y), dbl(cuda_cyin), dbl(cuda_two_to_phi), dbl(cuda_cnp), dbl(cuda_snp), h);
            exec_z2z(dbl(cuda_cxin), dbl(cuda_cxout), GPU_FFT_FORWARD);
            exec_z2z(dbl(cuda_cyin), dbl(cuda_cyout), GPU_FFT_FORWARD);
            cuda_mul_complex_kernel(grid_elems(h), elem_block, dbl(cuda_cxout), dbl(cuda_cyout), h);
            exec_z2z(dbl(cuda_cyout), dbl(cuda_cyin), GPU_FFT_INVERSE);
            untwist_and_unweight(dbl(cuda_y), dbl(cuda_cyin), dbl(cuda_two_to_minusphi), dbl(cuda_cnp), dbl(cuda_snp),
                                 h);
#else
            cuda_mul_two_to_phi_kernel(grid_elems(h), elem_block, dbl(cuda_x), dbl(cuda_cxin), dbl(cuda_two_to_phi),
                                       h);
            cuda_mul_two_to_phi_kernel(grid_elems(h), elem_block, dbl(cuda_y), dbl(cuda_cyin), dbl(cuda_two_to_phi),
                                       h);
            cuda_fftwmul_g(n);
            cuda_mul_two_to_minusphi_kernel(grid_elems(h), elem_block, dbl(cuda_y), dbl(cuda_cyin),
                                            dbl(cuda_two_to_minusphi), h);
#endif
            normalise_from(dbl(cuda_y), dbl(cuda_y), n, error_log, noadd, nomul);
            if (error_log) e = check(dbl(cuda_y), n);
            if (flags & 2) download(y, dbl(cuda_y), n);
        } else {
            cuda_mul_kernel(grid_elems(n), elem_block, dbl(cuda_xin), dbl(cuda_x), dbl(cuda_two_to_phi), n);
            cuda_mul_kernel(grid_elems(n), elem_block, dbl(cuda_yin), dbl(cuda_y), dbl(cuda_two_to_phi), n);
            cuda_fftwmul_g(n);
            weighted_normalise(dbl(cuda_yin), dbl(cuda_y), dbl(cuda_yin), n, error_log, noadd, nomul);
            if (error_log) e = check(dbl(cuda_y), n);
            if (flags & 2) download(y, dbl(cuda_y), n);
        }
    } else {
        rational_mul(x, y, n, error_log, noadd, nomul, flags);
        if (error_log) e = check(dbl(cuda_y), n);
        if (flags & 2) {
            download(y, dbl(cuda_y), n);
            reduce_on_host(y);
        }
    }
    check_launches();
    call_timer_end();
    return e;
}

double cuda_lucas_square_generic(double *x, int n, int error_log, int noadd, int nomul, int flags)
{
    double e = 0.0;
    call_timer_start();
    rational_square(x, n, error_log, noadd, nomul, flags);
    if (error_log) e = check(dbl(cuda_x), n);
    e = maxd(e, generic_reduce(dbl(cuda_x), n, error_log));
    if (flags & 2) download(x, dbl(cuda_x), n);
    check_launches();
    call_timer_end();
    return e;
}

double cuda_lucas_mul_generic(double *x, double *y, int n, int error_log, int noadd, int nomul, int flags)
{
    double e = 0.0;
    call_timer_start();
    rational_mul(x, y, n, error_log, noadd, nomul, flags);
    if (error_log) e = check(dbl(cuda_y), n);
    e = maxd(e, generic_reduce(dbl(cuda_y), n, error_log));
    if (flags & 2) download(y, dbl(cuda_y), n);
    check_launches();
    call_timer_end();
    return e;
}

// ------------------------------------------------------------- entries

double cuda_fxgpsquare(double *x, int flags)
{
    // The two zeros leave the add-in active and let MULBYCONST decide on the small multiplier.
    // E_CHK decides whether any round-off is read back.
    double e = generic ? cuda_lucas_square_generic(x, FFTLEN, E_CHK, 0, 0, flags)
                       : cuda_lucas_square(x, FFTLEN, E_CHK, 0, 0, flags);
    // MAXERR is a running maximum over squarings and multiplications. With checking off e is 0, so
    // a non-negative MAXERR stays as it was.
    if (e > MAXERR) MAXERR = e;
    return e;
}

double cuda_fxgpmul(double *x, double *y, int flags)
{
    // On return y holds the product if flags asks for a download, while the host copy of x is only
    // read.
    double e = generic ? cuda_lucas_mul_generic(x, y, FFTLEN, E_CHK, 0, 0, flags)
                       : cuda_lucas_mul(x, y, FFTLEN, E_CHK, 0, 0, flags);
    if (e > MAXERR) MAXERR = e;
    return e;
}
