// Set-up of the FFT library for a modulus N: representation choice, FFT
// length, per-word tables and the reset of the per-operation state.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpbuffers.h"
#include "frameio/settings.h"

void fxgpsetmaxmulbyconst(unsigned long m)
{
    MAXMULCONST = (double)m;
}

static void choose_printfunction(void)
{
    printfunction = verbose ? both_output : screen_output;
}

// The count comes from kbn.ini, which the program itself rewrites; a damaged
// value must not send the searches past their tables or into billions of
// length steps.
void fxgpset_larger_fftlen_count(long count)
{
    if (count < 0 || count > FFTINC_MAX) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "FFT_Increment = %ld is out of range (0 to %d); 0 is used.\n", count,
                 FFTINC_MAX);
        if (both_output)
            both_output(fxgpbuf);
        count = 0;
    }
    FFTINC = (int)count;
}

// 2^e as an integer-valued double (pow rounded down after +0.1).
static double int_pow(uint64_t b, double e)
{
    return (double)(uint64_t)(std::pow((double)b, e) + 0.1);
}

// Rounding constant found by doubling: the largest power-of-two multiple of 3
// at which adding and subtracting it still rounds to the nearest integer.
static double find_bigval(void)
{
    volatile double B = 3.0;
    for (;;) {
        volatile double a = (12345.6789 - B) + B;
        volatile double c = (6789.12345 - B) + B;
        if (a == 12346.0 && c == 6789.0)
            break;
        B = B * 2.0;
    }
    for (;;) {
        volatile double a = (12345.6789 - B) + B;
        volatile double c = (6789.12345 - B) + B;
        if (!(a == 12346.0 && c == 6789.0))
            break;
        B = B * 2.0;
    }
    return B / 2.0;
}

// Zero-padded constants for N = k*2^n + c at the chosen FFTLEN.
static void zeropad_constants(double k, unsigned long n, long c, uint64_t V)
{
    double H = 2.0 * (double)V + 32.0;
    bits = (uint64_t)fftlen_bw(H, FFTLEN);
    kg = 1.0;
    bg = 2;
    ng = (uint64_t)FFTLEN * bits;
    cg = zcomplex ? 1 : -1;
    mult = k;
    invmult = 1.0 / k;
    avg_num_b_per_word = 2.0 * (double)ng / FFTLEN;
    limit_high = std::ldexp(1.0, (int)bits);
    limit_inverse_high = 1.0 / limit_high;
    limit_high_bigval = limit_high * BIGVAL2 - BIGVAL2;
    hwcount = (ng - n) / bits;
    rem = (ng - n) % bits;
    lwcount = ((hwcount + 9) / 8) * 8;
    hwoffset = (n + bits - 1) / bits;
    shift = std::ldexp(1.0, (int)rem) * (double)(-c);
    scral = (double *)fxgp_host_alloc(hwcount * 8 + 448);
    if (debug) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "bits = %lu, ng = %lu, hwcount = %lu, lwcount = %lu, hwoffset = %lu\n",
                 (unsigned long)bits, (unsigned long)ng, (unsigned long)hwcount, (unsigned long)lwcount,
                 (unsigned long)hwoffset);
        fxgpprint(fxgpbuf);
        snprintf(fxgpbuf, sizeof(fxgpbuf),
                 "limit_high = %g, limit_inverse_high = %g, limit_high_bigval = %g, mult = %g, invmult = %g, rem = %lu, shift = %g\n",
                 limit_high, limit_inverse_high, limit_high_bigval, mult, invmult, (unsigned long)rem, shift);
        fxgpprint(fxgpbuf);
    }
}

// Generic-reduction constants: the reciprocal of N and N in FFT form.
static void generic_constants(unsigned long n, uint64_t V)
{
    double Y = 2.0 * (double)V + 52.0;
    bits = (uint64_t)fftlen_bw(Y, FFTLEN);
    kg = 1.0;
    bg = 2;
    ng = (uint64_t)FFTLEN * bits;
    cg = zcomplex ? 1 : -1;
    zp = 0;
    generic = 1;
    avg_num_b_per_word = 2.0 * (double)n / FFTLEN;

    grecip = fxgp_giant_alloc((int)Y + 16);
    itog(1, grecip);
    gshiftleft((int)(2 * V + 10), grecip);
    divg(gmodulus, grecip);
    gshiftleft((int)(ng - 2 * V - 10), grecip);
    zerowordslow = (V - 10) / bits;
    // The quotient estimate's integer part wraps to the low words; its
    // fraction starts at bit zerowordslow*bits + ng - 2V - 10.  The clearing
    // must begin at or below the word holding that bit, or a fraction bit
    // survives into the quotient (the rounding of bits can leave too little
    // room for the quotient's own ceil(V/(bits-1)) words).
    uint64_t qwords = (bits + V - 1) / (bits - 1);
    uint64_t fracword = (zerowordslow * bits + ng - 2 * V - 10) / bits;
    zerowordshigh = (uint64_t)FFTLEN - std::min(qwords, fracword);

    modulus = (double *)fxgp_host_alloc((size_t)FFTLEN * sizeof(double));
    recip = (double *)fxgp_host_alloc((size_t)FFTLEN * sizeof(double));
    fxgptmp = (double *)fxgp_host_alloc((size_t)FFTLEN * sizeof(double));
    gianttofxgp(gmodulus, modulus);
    gianttofxgp(grecip, recip);
}

// Bits that |c| costs a product in the irrational-base DWT.  The weights
// carry |c|^(j/FFTLEN), so the largest weighted words are |c| times the
// smallest: the transform's error grows with |c|^2 while the words near the
// bottom, which the error reaches unscaled, gain nothing from it; the spread of
// the weights over the words takes back about log2(2 ln|c|).  Measured (bench
// bench_roundoff) over |c| = 3 to 2^31 and 10^3 to 10^6 bits, this is within a
// bit of the cost and never below it; half as much (log2|c|) lets the
// round-off reach 0.5 from |c| of about 2^8 up.
double fftlen_c_cost(long c)
{
    double a = std::fabs((double)c);
    if (a <= 1.0)
        return 0.0;
    double l = std::log2(a);
    return std::max(l, 2.0 * l - std::log2(2.0 * std::log(a)));
}

// Bits per double of a product at an irrational-base length L, estimated as
// the search does but with the exact bits per word and the cost of |c|: at
// the default settings squares stay exact with margin up to about 51
// (measured over k of 1 to 18 bits, c = +-1 to +-2^31, lengths 512 to 524288).
#define GRID_ESTIMATE_LIMIT 50.5
static double grid_length_estimate(uint64_t V, double k, long c, int L)
{
    int f = 0;
    if (k >= 1.0)
        std::frexp(k, &f);
    return 2.0 * (double)V / L + fftlen_c_cost(c) + f + std::log2(MAXMULCONST) + 0.6 * std::log2((double)L);
}

// The smallest grid length above L.
static int grid_above(int L)
{
    for (int i = 4; i < 40; i++)
        for (int m = 5; m <= 8; m++) {
            long long g = (long long)m << i;
            if (g > L)
                return g > FFTLEN_CAP ? FFTLEN_CAP + 1 : (int)g;
        }
    return FFTLEN_CAP + 1;
}

unsigned set_fftlen(double k, unsigned long b, unsigned long n, long c)
{
    choose_printfunction();
    uint64_t V = bit_length;
    int gfits, zfits, ifits, Lg, Lz, Li;
    bool gbad = false;
    int f = 0;
    if (k >= 1.0)
        std::frexp(k, &f);
    // A rational-base length must leave words of at least two bits, an
    // irrational-base one at least half a bit a word on average.  Extra
    // FFT_Increment steps that would go below that (a small number asked for
    // many larger lengths, which would also ask for huge buffers) are
    // dropped: the longest length that still works is taken.  With no step
    // left to drop, no length up to the cap holds the products (a number
    // beyond the tables, or a multiplier far too large), so the set-up stops
    // with a message.
    const int asked = FFTINC;
    if (FFTINC > FFTINC_MAX)
        FFTINC = FFTINC_MAX;
    for (;;) {
        Lg = fftlen_search_generic(V, b, n, &gfits);
        Lz = fftlen_search_zeropad(V, b, n, &zfits);
        Li = fftlen_search_irrational(V, k, b, n, c, &ifits);
        bool gen = generic || !ifits;
        gbad = !gfits || fftlen_bw(2.0 * (double)V + 52.0, Lg) < 2.0;
        bool zbad = !zfits || fftlen_bw(2.0 * (double)V + 32.0, Lz) < 2.0;
        bool ibad = FFTINC > 0 && (double)V / Li < 0.5;
        if (!(gen ? gbad : (f > 18 ? zbad : ibad)))
            break;
        if (FFTINC <= 0) {
            FFTINC = asked;
            char why[240];
            snprintf(why, sizeof why, "no FFT length up to %d holds the products of a %lu-bit number "
                     "with multiplier %.0f", FFTLEN_CAP, (unsigned long)V, MAXMULCONST);
            // The set-up so far is released, so that the refused candidate leaves nothing behind.
            fxgp_release_setup();
            MAXMULCONST = 1.0;
            refuseCandidateIfGuarded(why);
            fprintf(stderr, "fxgpnum : %s.\n", why);
            exit(-1);
        }
        FFTINC--;
    }
    FFTINC = asked;
    if (!generic && !ifits)
        generic = 1;
    if (generic) {
        FFTLEN = Lg;
        generic_constants(n, V);
        return 0;
    }

    if (f > 18) {
        FFTLEN = Lz;
        zeropad_constants(k, n, c, V);
        return 1;
    }

    // Irrational base: re-round onto the finer grid of lengths.
    int T = g_fftlen ? g_fftlen + 1 : Li / 2;
    const int grid = fftlen_grid_next(T);
    FFTLEN = grid < 512 ? Li : grid;
    // The length must not carry more bits than the table allows for it (rows
    // hold for the default 37 bits per double, scaled with MAXBPD), nor more
    // than the estimate taken with the exact bits per word allows, or the
    // round-off nears 0.5 and products come out wrong (the bits of k and of
    // |c| count there too; a large |c| may need far more than the search's
    // length).  A length over three times the generic one costs more than
    // generic reduction, which also carries any |c| (tiny words, as a |c|
    // near 2^24 would need, do not hold the round-off down any more).
    const double bound = GRID_ESTIMATE_LIMIT * (MAXBPD / 37.0);
    const int longest = Lg < FFTLEN_CAP / 3 ? 3 * Lg : FFTLEN_CAP;
    while (FFTLEN < longest &&
           ((FFTLEN < Li && fftlen_table_capacity(xfxtable, FFTLEN) * (MAXBPD / 37.0) < (double)V) ||
            grid_length_estimate(V, k, c, FFTLEN) > bound))
        FFTLEN = grid_above(FFTLEN);
    if (FFTLEN > longest || grid_length_estimate(V, k, c, FFTLEN) > bound) {
        if (gbad) {
            fprintf(stderr, "fxgpnum : no FFT length up to %d holds the products of a %lu-bit number "
                            "with multiplier %.0f.\n", FFTLEN_CAP, (unsigned long)V, MAXMULCONST);
            exit(-1);
        }
        generic = 1;
        FFTLEN = Lg;
        generic_constants(n, V);
        return 0;
    }
    g_fftlen = (grid < 512 && FFTLEN == Li) ? grid : FFTLEN;
    // A length restored from a checkpoint is taken once, and only when it is
    // no shorter than the search's: a shorter one would not keep products exact.
    if (s_FFTLEN > 0) {
        if (s_FFTLEN >= FFTLEN)
            FFTLEN = g_fftlen = s_FFTLEN;
        s_FFTLEN = 0;
    }
    avg_num_b_per_word = ((double)n + std::log(k) / std::log((double)b)) / FFTLEN;
    if (debug) {
        double bpw = fftlen_bw((double)V, Li);
        double J = std::log2(MAXMULCONST);
        snprintf(fxgpbuf, sizeof(fxgpbuf), "FFTLEN = %d, bpw = %f, Bits per double = %f, Maxbpd = %f\n", FFTLEN,
                 bpw, 2.0 * bpw + f + J + 0.6 * std::log2((double)FFTLEN), MAXBPD);
        fxgpprint(fxgpbuf);
    }
    return 0;
}

static int setup_with_length(double k, unsigned long b, unsigned long n, long c, giant N, int fftlen);

int fxgpsetup(double k, unsigned long b, unsigned long n, long c, giant N)
{
    return setup_with_length(k, b, n, c, N, 0);
}

int fxgpsetup_irrational_at(double k, unsigned long n, long c, giant N, int fftlen)
{
    if (fftlen < 512 || fftlen > FFTLEN_CAP)
        return 1;
    return setup_with_length(k, 2, n, c, N, fftlen);
}

// fftlen 0: the length choice decides; else the irrational-base DWT at that length.
static int setup_with_length(double k, unsigned long b, unsigned long n, long c, giant N, int fftlen)
{
    if (bitlen(N) <= 1023) {
        nb_malloc = nb_free = nb_cudamalloc = nb_cudafree = 0;
        return 1;
    }
    // A set-up left live by the caller is released first, so nothing leaks.
    if (setup)
        fxgp_release_setup();
    nb_malloc = nb_free = nb_cudamalloc = nb_cudafree = 0;

    choose_printfunction();
    dd_data_arg = fxdbldbl_data_alloc();
    nb_malloc++;
    gmodulus = N;

    if (b != 2 || k == 0.0 || k * MAXMULCONST > 5e9)
        generic = 1;

    MAXERR = 0.0;
    BIGVAL = find_bigval();

    bit_length = (uint64_t)bitlen(N);
    if (debug) {
        double l2 = (double)n * std::log2((double)b) + (k > 0.0 ? std::log2(k) : 0.0);
        snprintf(fxgpbuf, sizeof(fxgpbuf),
                 "k = %14.1f, b = %lu, n = %lu, c = %ld, log2ofkbpown = %14.5f, bit_length = %lu\n", k, b, n, c, l2,
                 (unsigned long)bit_length);
        fxgpprint(fxgpbuf);
    }

    kg = k;
    bg = b;
    ng = n;
    cg = c;
    inc = (int)c;
    fxgp_clear_table_pointers();

    if (fftlen > 0) {
        choose_printfunction();
        generic = 0;
        zp = 0;
        FFTLEN = g_fftlen = fftlen;
        avg_num_b_per_word = ((double)n + std::log(k) / std::log((double)b)) / FFTLEN;
    } else {
        zp = (int)set_fftlen(k, b, n, c);
    }

    if (FFTLEN <= 127 && !(c == 1 && k == 1.0 && b == 4)) {
        fxgp_release_setup();
        return 1;
    }

    compl2 = (cg > 0);
    if (generic) {
        bits = ng / (uint64_t)FFTLEN;
        limit_high = std::ldexp(1.0, (int)bits);
        limit_inverse_high = 1.0 / limit_high;
        limit_high_bigval = limit_high * BIGVAL2 - BIGVAL2;
    }

    fxfft_weight_setup(dd_data_arg, zp, (double)kg, (unsigned long)bg, (unsigned long)ng, (long)cg,
                       (unsigned long)FFTLEN);

    int ibdwt = !zp && !generic;
    fxgp_alloc_setup_buffers(ibdwt);

    double log2ofkbpown = (double)n * std::log2((double)b) + (k > 0.0 ? std::log2(k) : 0.0);
    double high = int_pow(bg, (double)fxfft_base(dd_data_arg, 1));
    double last = int_pow(bg, (double)(fxfft_base(dd_data_arg, FFTLEN) - fxfft_base(dd_data_arg, FFTLEN - 1)));
    if (debug && ibdwt) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "clog2k = %d, log2k = %7.4f, high = %7.4f, low = %7.4f, last = %7.4f\n",
                 (int)std::ceil(std::log2(kg)), std::log2(kg), high, high / 2, last);
        fxgpprint(fxgpbuf);
    }

    if (kg != 1.0) {
        double e = std::ceil(std::log(kg) / std::log((double)bg));
        wrapfactor = int_pow(bg, e) - kg;
        unsigned long j = 0;
        while (fxfft_base(dd_data_arg, j) < ng)
            j++;
        wrapindex = (int)j - 1;
        for (unsigned long s = fxfft_base(dd_data_arg, wrapindex); s < ng; s++)
            wrapfactor *= (double)bg;
    } else {
        wrapindex = 0;
        wrapfactor = 1.0;
    }
    if (debug && ibdwt) {
        snprintf(fxgpbuf, sizeof(fxgpbuf), "wrapindex = %d, wrapfactor = %f\n", wrapindex, wrapfactor);
        fxgpprint(fxgpbuf);
        snprintf(fxgpbuf, sizeof(fxgpbuf),
                 "INIT : log2ofkbpown = %7.4f, low = %7.4f, high = %7.4f, last = %7.4f, B = %g\n", log2ofkbpown,
                 high / 2, high, last, BIGVAL2);
        fxgpprint(fxgpbuf);
    }

    double twice = compl2 ? 2.0 : 1.0;
    maxbitsinfftlen = 0;
    unsigned long Bj = 0;
    for (int j = 0; j < FFTLEN; j++) {
        if (ibdwt) {
            two_to_phi[j] = fxfft_weight(dd_data_arg, j);
            two_to_minusphi[j] = fxfft_weight_inverse_over_fftlen(dd_data_arg, j) * twice;
        }
        unsigned long Bn = fxfft_base(dd_data_arg, j + 1);
        fftbase[j] = (int32_t)(Bn - Bj);
        Bj = Bn;
        maxbitsinfftlen += (uint64_t)(fftbase[j] < 0 ? -fftbase[j] : fftbase[j]);
    }

    if (!cufftonly)
        fxgp_upload_weights_and_err(ibdwt);

    ttmp = fxfft_weight_inverse_over_fftlen(dd_data_arg, 0) * twice;

    for (int j = 0; j < FFTLEN; j++) {
        double f;
        if (j == 0)
            f = high;
        else if (j == FFTLEN - 1)
            f = last;
        else
            f = int_pow(bg, (double)fftbase[j]);
        flimit[j] = f;
        invlimit[j] = 1.0 / f;
        hlimit[j] = f / 2.0;
        // (f - 1)*BIGVAL2 sits where doubles are f apart, so adding and
        // subtracting it rounds to a multiple of f, but only from f = 4 up:
        // for a word of one bit (f = 2) it lands among doubles 1 apart and
        // would not round at all, leaving half-integer words.
        limitbv[j] = f >= 4.0 ? f * BIGVAL2 - BIGVAL2 : f * BIGVAL2;
    }

    if (!cufftonly)
        fxgp_upload_limits();

    init_fftw(FFTLEN > 512 ? FFTLEN : 512);

    addinindex = 0;
    addinvalue = 0.0;
    SMALLMULCONST = 1.0;
    MULBYCONST = 0;
    setup = 1;
    return 0;
}

int fxgpsetup_general_mod_giant(giant N)
{
    generic = 1;
    return fxgpsetup(0.0, 2, 1, -1, N);
}
