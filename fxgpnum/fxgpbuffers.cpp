// Buffers and FFT plans of a set-up, their release, the FFT number
// allocator, the print callbacks and the description of the representation.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>

#include "gpu/gpu.h"

#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgpbuffers.h"
#include "fxgpnum/fxgpkernels.h"
#include "fxgpnum/fxgppipeline.h"

// Plans exist from init_fftw to the release (real transforms: two of them).
static int plans_made = 0;
// Tells the release whether cuda_bwpx was made too; the complex transform uses cuda_fwpx alone.
static int plans_real = 0;

static const size_t SLACK = 65536;   // one whole 256 x 256 tile
// ---------------------------------------------------------------- shared buffers
// Where device memory is host memory, a constant table the host holds is its
// own device copy and the host path stages its transforms in the device
// buffers themselves (it copied them there anyway), so each is held once.
// Such a buffer has two names and one owner (the
// host for a table, the device for a staging buffer): the owner's release
// frees it, the other name's release only forgets it.
struct shared_buffer {
    const void *p;
    bool device_owns;
    int names;   // names not yet released
};
static shared_buffer shared[16];
static int nshared = 0;

// True when p is a shared buffer the caller (device or host side) must not
// free; forgets the name either way.
static bool release_shared(const void *p, bool device)
{
    for (int i = 0; i < nshared; i++)
        if (shared[i].p == p) {
            bool owner = shared[i].device_owns == device;
            if (--shared[i].names == 0)
                shared[i] = shared[--nshared];
            return !owner;
        }
    return false;
}

template <typename T> static T *share(T *p, bool device_owns)
{
    shared[nshared++] = shared_buffer{p, device_owns, 2};
    return p;
}

// ---------------------------------------------------------------- device layer
static double *dev_alloc(size_t doubles)
{
    // The size is given in doubles, whereas dev_put takes bytes.
    void *p = nullptr;
    cudaSafeCall(gpuMalloc(&p, doubles * sizeof(double)));
    nb_cudamalloc++;
    return (double *)p;
}

template <typename T> static void dev_free(T *&p)
{
    if (p) {
        if (!release_shared(p, true)) {
            cudaSafeCall(gpuFree(p));
            nb_cudafree++;
        }
        p = nullptr;
    }
}

static void dev_put(void *dst, const void *src, size_t bytes)
{
    if (dst != src)
        cudaSafeCall(gpuMemcpyHtoD(dst, src, bytes));
}

// The device copy of a constant host table of host_room doubles: the table
// itself when device memory is host memory and the table covers the whole
// tiles the kernels may read, else a new device buffer of dev_room doubles.
static double *dev_table(double *host, size_t host_room, size_t dev_room)
{
    size_t tiles = (size_t)((FFTLEN - 1) >> 16) + 1;
    if (GPU_DEVICE_MEMORY_IS_HOST && host && host_room >= tiles * 65536 && nshared < 16)
        return share(host, false);
    return dev_alloc(dev_room);
}

// A host staging buffer of which the host path uses `used` doubles: the
// device buffer dev it is copied to, when device memory is host memory and
// dev holds them, else a host buffer of `room` doubles.
static double *host_stage(double *dev, size_t dev_room, size_t used, size_t room)
{
    if (GPU_DEVICE_MEMORY_IS_HOST && dev && dev_room >= used && nshared < 16)
        return share(dev, true);
    return (double *)fxgp_host_alloc(room * sizeof(double));
}

// ---------------------------------------------------------------- host memory
void *fxgp_host_alloc(size_t bytes)
{
    // Blocks taken here must go back through fxgp_host_free or host_free; a plain free would leave
    // the counters unequal and make fxgpdone report it.
    nb_malloc++;
    return malloc(bytes);
}

// Null is ignored and not counted, so buffers that a mode never allocated do not upset the
// balance.
void fxgp_host_free(void *p)
{
    if (p) {
        nb_free++;
        free(p);
    }
}

template <typename T> static void host_free(T *&p)
{
    if (p) {
        if (!release_shared(p, false))
            fxgp_host_free((void *)p);
        p = nullptr;
    }
}

giant fxgp_giant_alloc(int digits)
{
    // A giant counts as one host block, so it too has to be released through the counting
    // functions.
    nb_malloc++;
    return newgiant(digits);
}

static double *host_doubles(size_t n)
{
    return (double *)fxgp_host_alloc(n * sizeof(double));
}

// glibc's default threshold moves up to 32 MiB as mapped blocks are freed;
// from then on FFT-size blocks come from the heap, where a freed one stays
// resident (and the process's peak grows by the careful operations' and the
// conversions' short-lived blocks on top of the live ones).  A fixed
// threshold also keeps the heap trimmed.  Mapping costs a page fault per
// page of a new block, nothing against the products that fill it.
void fxgp_heap_policy(void)
{
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
}

// The size follows FFTLEN at the time of the call, so a number made under one length must not be
// used after a set-up with a longer one. The block is uninitialised and not counted: it belongs to
// the caller, and fxgpdone neither frees nor reports it.
double *fxgpalloc(void)
{
    return (double *)malloc((size_t)FFTLEN * sizeof(double));
}

// buf must have room for 100 bytes. Zero padding is tested first, so it wins if generic is set as
// well.
int fxgpfft_description(char *buf)
{
    const char *kind = compl2 ? "complex" : "real";
    if (zp)
        return snprintf(buf, 100, "Using %s zero-padded rational base DWT, FFT length = %d", kind, FFTLEN);
    if (generic)
        return snprintf(buf, 100, "Using %s rational base DWT and generic reduction, FFT length = %d", kind, FFTLEN);
    return snprintf(buf, 100, "Using %s irrational base DWT, FFT length = %d", kind, FFTLEN);
}

// ---------------------------------------------------------------- set-up buffers
void fxgp_clear_table_pointers(void)
{
    two_to_phi = two_to_minusphi = nullptr;
    cnp = snp = nullptr;
    flimit = invlimit = hlimit = limitbv = nullptr;
    limit_classes.cls = nullptr;
    limit_classes.count = 0;
    fftbase = nullptr;
    scral = nullptr;
    modulus = recip = fxgptmp = nullptr;
    grecip = nullptr;
    if (FXP_RANDOM) {
        free(FXP_RANDOM);
        FXP_RANDOM = nullptr;
    }
}

// The round-off slots the carries use: one per carry thread (a chunk of
// KBN_CARRY_WORDS words), within the FFTLEN + 16 floats of room.
static size_t err_slots(void)
{
    size_t n16 = (size_t)FFTLEN + 16;
    size_t t = ((size_t)FFTLEN + KBN_CARRY_WORDS - 1) / KBN_CARRY_WORDS + 16;
    return t < n16 ? t : n16;
}

void fxgp_alloc_setup_buffers(int ibdwt)
{
    size_t n16 = (size_t)FFTLEN + 16;
    fftbase = (int32_t *)fxgp_host_alloc(n16 * sizeof(int32_t));
    invlimit = host_doubles(2 * n16);
    flimit = host_doubles(2 * n16);
    hlimit = host_doubles(2 * n16);
    limitbv = host_doubles(2 * n16);
    if (ibdwt) {
        two_to_phi = host_doubles(2 * n16);
        two_to_minusphi = host_doubles(2 * n16);
    }
    l_err = (float *)fxgp_host_alloc(n16 * sizeof(double));
    // Read and written as floats only, one per carry thread: clearing those
    // slots is enough (the rest of the room is never touched).
    memset(l_err, 0, err_slots() * sizeof(float));
    if (cufftonly)
        return;
    if (ibdwt) {
        cuda_two_to_phi = dev_table(two_to_phi, 2 * n16, 2 * n16 + SLACK);
        cuda_two_to_minusphi = dev_table(two_to_minusphi, 2 * n16, 2 * n16 + SLACK);
    }
#if defined(KBN_TILE_CARRIES)
    g_invlimit = dev_alloc(2 * n16 + SLACK);
    g_limitbv = dev_alloc(2 * n16 + SLACK);
    cuda_tmp = dev_alloc(2 * n16 + SLACK);
#endif
    g_hlimit = dev_table(hlimit, 2 * n16, 2 * n16 + SLACK);
    g_carry = dev_alloc(2 * n16);
    g_err = (float *)dev_alloc(n16);
}

void fxgp_upload_weights_and_err(int ibdwt)
{
    if (ibdwt) {
        dev_put(cuda_two_to_phi, two_to_phi, (size_t)FFTLEN * sizeof(double));
        dev_put(cuda_two_to_minusphi, two_to_minusphi, (size_t)FFTLEN * sizeof(double));
    }
    memset(l_err, 0, err_slots() * sizeof(float));
    dev_put(g_err, l_err, err_slots() * sizeof(float));
}

#if defined(KBN_TILE_CARRIES)
// Tile position of word j: each 65536-word tile is a 256 x 256 matrix held
// transposed, so the carry threads' chunks interleave.
static inline size_t tile_pos(size_t j)
{
    return (j & ~(size_t)0xFFFF) | ((j & 0xFF) << 8) | ((j >> 8) & 0xFF);
}

// Uploads FFTLEN doubles of src in tile order; whole tiles are written, the
// part of the last tile beyond FFTLEN (within the slack) as zeros.
static void upload_tiled(double *dst, const double *src)
{
    size_t tiles = (size_t)((FFTLEN - 1) >> 16) + 1;
    size_t words = tiles * 65536;
    double *t = (double *)calloc(words, sizeof(double));
    for (size_t j = 0; j < (size_t)FFTLEN; j++)
        t[tile_pos(j)] = src[j];
    dev_put(dst, t, words * sizeof(double));
    free(t);
}
#endif

// The classes of the words' limit pairs (host back-end only: the cuda
// back-end reads the tiled tables).
static void make_limit_classes(void)
{
    host_free(limit_classes.cls);
    limit_classes.count = 0;
#if defined(KBN_BACKEND_HOST)
    uint8_t *cls = (uint8_t *)fxgp_host_alloc((size_t)FFTLEN + 16);
    int count = 0;
    for (int j = 0; j < FFTLEN && cls; j++) {
        int c = 0;
        // Bit for bit: the class must give back the very doubles of the tables.
        while (c < count && (memcmp(&limit_classes.bv[c], &limitbv[j], sizeof(double)) != 0 ||
                             memcmp(&limit_classes.inv[c], &invlimit[j], sizeof(double)) != 0 ||
                             memcmp(&limit_classes.radix[c], &flimit[j], sizeof(double)) != 0))
            c++;
        if (c == count) {
            if (count == FXGP_LIMIT_CLASSES) {
                fxgp_host_free(cls);
                cls = nullptr;
                break;
            }
            limit_classes.bv[c] = limitbv[j];
            limit_classes.inv[c] = invlimit[j];
            limit_classes.radix[c] = flimit[j];
            count++;
        }
        cls[j] = (uint8_t)c;
    }
    limit_classes.cls = cls;
    limit_classes.count = cls ? count : 0;
#endif
}

void fxgp_upload_limits(void)
{
    make_limit_classes();
#if defined(KBN_FUSED_ENTRIES)
    // Every reader takes the classes where the tables are gone.
    if (limit_classes.cls) {
        host_free(flimit);
        host_free(invlimit);
        host_free(limitbv);
        dev_free(g_hlimit);   // first: it may be the host table itself
        host_free(hlimit);
        return;
    }
#endif
#if defined(KBN_TILE_CARRIES)
    upload_tiled(g_invlimit, invlimit);
    upload_tiled(g_limitbv, limitbv);
#endif
    dev_put(g_hlimit, hlimit, (size_t)FFTLEN * sizeof(double));
}

// ---------------------------------------------------------------- plans
// Spectrum of an FFT number for the generic reduction, made once at set-up.
static void pretransform(const double *x, double *dev_in, double *dev_spec, int S)
{
    // The complex form builds its input from x and overwrites cxin and cuda_cxin as scratch;
    // dev_in is not read. The real form ignores x, so dev_in must have been uploaded before the
    // call.
    if (compl2) {
        int h = S / 2;
        // Fold word t + h into the imaginary part and apply the right-angle twist.
        for (int t = 0; t < h; t++) {
            double re = x[t], im = x[t + h];
            // This multiplies x[t] + i*x[t + h] by cos(pi*t/S) + i*sin(pi*t/S), taken from the
            // tables init_fftw fills.
            cxin[2 * t] = re * cnp[t] - im * snp[t];
            cxin[2 * t + 1] = im * cnp[t] + re * snp[t];
        }
        dev_put(cuda_cxin, cxin, (size_t)h * 2 * sizeof(double));
        cufftSafeCall(gpuFftExecZ2Z(cuda_fwpx, cuda_cxin, dev_spec, GPU_FFT_FORWARD));
    } else {
        cufftSafeCall(gpuFftExecD2Z(cuda_fwpx, dev_in, dev_spec));
    }
}

void init_fftw(int S)
{
    cuda_resident_forget();
    if (compl2) {
        cnp = host_doubles(2 * (size_t)FFTLEN);
        snp = host_doubles(2 * (size_t)FFTLEN);
        for (int i = 0; i < FFTLEN; i++) {
            cnp[i] = fftcosp(i, S);
            snp[i] = fftsinp(i, S);
        }
        cuda_cxin = dev_alloc(2 * (size_t)S + SLACK);
        cuda_cyin = dev_alloc(2 * (size_t)S + SLACK);
        cuda_cxout = dev_alloc(2 * (size_t)S + SLACK);
        cuda_cyout = dev_alloc(2 * (size_t)S + SLACK);
        cxin = host_stage(cuda_cxin, 2 * (size_t)S + SLACK, 2 * (size_t)S, 2 * (size_t)S);
        cyin = host_stage(cuda_cyin, 2 * (size_t)S + SLACK, 2 * (size_t)S, 2 * (size_t)S);
        cxout = host_stage(cuda_cxout, 2 * (size_t)S + SLACK, 2 * (size_t)S, 2 * (size_t)S);
        cyout = host_stage(cuda_cyout, 2 * (size_t)S + SLACK, 2 * (size_t)S, 2 * (size_t)S);
        cufftSafeCall(gpuFftPlan1d(&cuda_fwpx, FFTLEN / 2, GPU_FFT_Z2Z, 1));
        plans_made = 1;
        plans_real = 0;
        if (cufftonly)
            return;
        cuda_cnp = dev_table(cnp, 2 * (size_t)FFTLEN, 2 * (size_t)S + SLACK);
        cuda_snp = dev_table(snp, 2 * (size_t)FFTLEN, 2 * (size_t)S + SLACK);
        dev_put(cuda_cnp, cnp, (size_t)S * sizeof(double));
        dev_put(cuda_snp, snp, (size_t)S * sizeof(double));
        cuda_x = dev_alloc(2 * (size_t)S + SLACK);
        cuda_y = dev_alloc(2 * (size_t)S + SLACK);
        if (generic) {
            cuda_tmp_g = dev_alloc(2 * (size_t)S + SLACK);
            cuda_m = dev_alloc(2 * (size_t)S + SLACK);
            dev_put(cuda_m, modulus, (size_t)FFTLEN * sizeof(double));
            cuda_r = dev_alloc(2 * (size_t)S + SLACK);
            dev_put(cuda_r, recip, (size_t)FFTLEN * sizeof(double));
            cuda_cm = dev_alloc(2 * (size_t)S + SLACK);
            pretransform(modulus, cuda_m, cuda_cm, S);
            cuda_cr = dev_alloc(2 * (size_t)S + SLACK);
            pretransform(recip, cuda_r, cuda_cr, S);
        }
    } else {
        cuda_xin = dev_alloc((size_t)S + SLACK);
        cuda_yin = dev_alloc((size_t)S + SLACK);
        cuda_cxout = dev_alloc(2 * ((size_t)S / 2 + 1));
        cuda_cyout = dev_alloc(2 * ((size_t)S / 2 + 1));
        // The host path uses S/2 + 1 values of its spectra.
        xin = host_stage(cuda_xin, (size_t)S + SLACK, (size_t)S, (size_t)S);
        yin = host_stage(cuda_yin, (size_t)S + SLACK, (size_t)S, (size_t)S);
        cxout = host_stage(cuda_cxout, 2 * ((size_t)S / 2 + 1), 2 * ((size_t)S / 2 + 1), 2 * ((size_t)S + 2));
        cyout = host_stage(cuda_cyout, 2 * ((size_t)S / 2 + 1), 2 * ((size_t)S / 2 + 1), 2 * ((size_t)S + 2));
        cufftSafeCall(gpuFftPlan1d(&cuda_fwpx, FFTLEN, GPU_FFT_D2Z, 1));
        cufftSafeCall(gpuFftPlan1d(&cuda_bwpx, FFTLEN, GPU_FFT_Z2D, 1));
        plans_made = 1;
        plans_real = 1;
        if (cufftonly)
            return;
        cuda_x = dev_alloc((size_t)S + SLACK);
        cuda_y = dev_alloc((size_t)S + SLACK);
        cuda_cxin = dev_alloc(2 * (size_t)S + SLACK);
        cuda_cyin = dev_alloc(2 * (size_t)S + SLACK);
        if (generic) {
            cuda_tmp_g = dev_alloc(2 * (size_t)S + SLACK);
            cuda_m = dev_alloc(2 * (size_t)S + SLACK);
            dev_put(cuda_m, modulus, (size_t)FFTLEN * sizeof(double));
            cuda_r = dev_alloc(2 * (size_t)S + SLACK);
            dev_put(cuda_r, recip, (size_t)FFTLEN * sizeof(double));
            cuda_cm = dev_alloc(2 * ((size_t)S + 2));
            pretransform(modulus, cuda_m, cuda_cm, S);
            cuda_cr = dev_alloc(2 * ((size_t)S + 2));
            pretransform(recip, cuda_r, cuda_cr, S);
        }
    }
}

// ---------------------------------------------------------------- release
void fxgp_release_setup(void)
{
    cuda_resident_forget();
    host_free(fftbase);
    host_free(invlimit);
    host_free(flimit);
    host_free(hlimit);
    host_free(limitbv);
    host_free(limit_classes.cls);
    limit_classes.count = 0;
    host_free(l_err);
    host_free(cxout);
    host_free(cyout);
    host_free(dd_data_arg);
    host_free(two_to_phi);
    host_free(two_to_minusphi);
    host_free(scral);
    host_free(modulus);
    host_free(recip);
    host_free(fxgptmp);
    host_free(grecip);
    host_free(cnp);
    host_free(snp);
    host_free(cxin);
    host_free(cyin);
    host_free(xin);
    host_free(yin);

    dev_free(cuda_two_to_phi);
    dev_free(cuda_two_to_minusphi);
    dev_free(g_carry);
    dev_free(g_err);
    dev_free(g_hlimit);
    dev_free(g_invlimit);
    dev_free(g_limitbv);
    dev_free(cuda_tmp);
    dev_free(cuda_tmp_g);
    dev_free(cuda_m);
    dev_free(cuda_r);
    dev_free(cuda_cm);
    dev_free(cuda_cr);
    dev_free(cuda_cxin);
    dev_free(cuda_cyin);
    dev_free(cuda_cxout);
    dev_free(cuda_cyout);
    dev_free(cuda_cnp);
    dev_free(cuda_snp);
    dev_free(cuda_x);
    dev_free(cuda_y);
    dev_free(cuda_xin);
    dev_free(cuda_yin);

    if (plans_made) {
        cufftSafeCall(gpuFftDestroy(cuda_fwpx));
        if (plans_real)
            cufftSafeCall(gpuFftDestroy(cuda_bwpx));
        plans_made = plans_real = 0;
    }

    if (FXP_RANDOM) {
        free(FXP_RANDOM);
        FXP_RANDOM = nullptr;
    }
}

// fmt needs exactly one %s, for the time text. The timer restarts from 0 once printed, and the
// shared fxgpbuf is overwritten.
static void print_phase_timer(const char *fmt, int i)
{
    char t[40];
    fxgptimer_text(t, sizeof(t), fxgptimers[i]);
    snprintf(fxgpbuf, sizeof(fxgpbuf), fmt, t);
    fxgpprint(fxgpbuf);
    fxgptimers[i] = 0.0;
}

void fxgpdone(void)
{
    // Makes a repeated call, or one without a set-up, do nothing.
    if (!setup)
        return;
    printfunction = verbose ? both_output : screen_output;
    // A multiplier of 1 adds no bits to the next length search, so a larger one must be set again
    // before the next set-up.
    MAXMULCONST = 1.0;
    int was_zp = zp, was_generic = generic;

    fxgp_release_setup();

    if (debug && MAXERR != 0.0) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "Maximum Round off : %10.10f\n", MAXERR);
        fxgpprint(fxgpbuf);
    }
    if (tdebug) {
        print_phase_timer("CUFFT time : %s\n", 6);
        print_phase_timer("Squaring and/or Mult. time : %s\n", 5);
        if (cufftonly)
            print_phase_timer("Normalization time : %s\n", 2);
        if (was_zp)
            print_phase_timer("Modular reduction time : %s\n", 3);
        if (was_generic && cufftonly)
            print_phase_timer("Generic copyzero + setzero time : %s\n", 4);
    }
    // Meaningful only after the release above: by now each counted allocation should have its
    // counted free. The message does not depend on debug or verbose.
    if (nb_malloc != nb_free) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "Number of CPU mallocs = %d although number of CPU frees = %d\n", nb_malloc,
                 nb_free);
        fxgpprint(fxgpbuf);
    }
    if (nb_cudamalloc != nb_cudafree) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "Number of GPU mallocs = %d although number of GPU frees = %d\n",
                 nb_cudamalloc, nb_cudafree);
        fxgpprint(fxgpbuf);
    }
    g_fftlen = 0;
    generic = 0;
    zp = 0;
    setup = 0;
    // The counters restart for the next set-up, so a mismatch is reported once and not carried
    // over.
    nb_malloc = nb_free = nb_cudamalloc = nb_cudafree = 0;
}
