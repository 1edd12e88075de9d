// FFT modular arithmetic: set-up state, set-up and teardown, buffers and
// FFT plans, length searches, weights, fatal exits, timers.
//
// One set-up is live at a time.  fxgpsetup (or fxgpsetup_general_mod_giant)
// decides how an FFT number stands for a residue modulo N, chooses FFTLEN,
// fills the per-word tables and creates the buffers and plans; everything
// lives in the globals below until fxgpdone releases it.  The rest of the
// library and the tests read these globals directly.
//
// An FFT number is an array of FFTLEN integer-valued doubles, word j at
// index j, from fxgpalloc (released with free()).  Word j starts at bit
// B(j) = fxfft_base(dd_data_arg, j):
//   irrational-base DWT (zp = 0, generic = 0): word j holds fftbase[j] bits
//     and the array stands for X with the residue X*k mod N;
//   zero-padded (zp = 1) and generic (generic = 1): B(j) = j*bits, the
//     residue is X mod N and significant words lie in the lower half.
//
// Every global below is defined in fxgpstate.cpp, including the state that
// the host path, the carries and the device pipeline own but the set-up
// resets (MAXERR, E_CHK, MULBYCONST, SMALLMULCONST, the add-in, balerr,
// FXP_RANDOM): define no second copy elsewhere.  Those marked (main loop) are
// stored by the frame before a set-up, those marked (tests) by the test
// loops before each operation.  The giant gk (k of the number under test)
// is defined with the conversions.
#ifndef KBN_FXGPNUM_H
#define KBN_FXGPNUM_H

#include <cstddef>
#include <cstdint>

#include "giants/giants.h"
#include "frameio/settings.h"   // s_FFTLEN, CUMULATIVE_TIMING, verbose

// ---------------------------------------------------------------- switches
// Run-wide switches read by the library (fxgpstate.cpp holds them). Set by
// the main loop from the configuration file, by the wrappers for a candidate
// (generic, cufftonly) and by the tests.
extern int generic;            // 1 = generic reduction; may be preset (main loop: ForceGeneric)
extern int cufftonly;          // 1 = host path only, no device buffers beyond the transforms (main loop, tests)
extern int zcomplex;           // default 1 (main loop: Zcomplex): sign of cg in the rational bases
extern double MAXBPD;          // default 37.0 (main loop: MAXBPD): bits-per-double limit of the searches
extern int debug;              // main loop: Debug; the library prints its set-up lines
extern int tdebug;             // main loop: TimeDebug; the library times its phases

// ---------------------------------------------------------------- set-up state
// Written by the set-up (fxgpsetup and its pieces) and reset by fxgpdone;
// read by the arithmetic, the conversions and normalisation of the library,
// and by the loops and tests named at a global. MAXERR, balerr, MULBYCONST,
// SMALLMULCONST, E_CHK and the add-in are also written by the loops and the
// arithmetic per operation.
extern int FFTLEN;             // words per FFT number
extern double kg;              // FFT ring k (1.0 in the rational bases)
extern uint64_t bg;            // FFT ring b (always 2 after set-up)
extern uint64_t ng;            // FFT ring n (FFTLEN*bits in the rational bases)
extern int64_t cg;             // FFT ring c (+1 or -1 in the rational bases)
extern int zp;                 // 1 = zero-padded rational-base DWT
extern int compl2;             // 1 = complex transforms of FFTLEN/2 points (cg > 0)
extern giant gmodulus;         // the caller's N, borrowed until fxgpdone
extern uint64_t bit_length;    // bit length of N
extern double MAXMULCONST;     // largest small multiplier (fxgpsetmaxmulbyconst); 1.0 after fxgpdone
extern int FFTINC;             // extra length steps (fxgpset_larger_fftlen_count)
extern int g_fftlen;           // length of the last irrational-base set-up; 0 after fxgpdone
extern double avg_num_b_per_word;
extern int32_t *fftbase;       // digits of word j, FFTLEN + 16 entries
extern uint64_t maxbitsinfftlen; // sum of fftbase[j]
extern double *flimit;         // 2^fftbase[j]
extern double *invlimit;       // 1/flimit[j]
extern double *hlimit;         // flimit[j]/2 (balance bound)
extern double *limitbv;        // flimit[j]*BIGVAL2 - BIGVAL2
extern double *two_to_phi;     // irrational base: weight of word j
extern double *two_to_minusphi;// irrational base: inverse weight over FFTLEN (doubled when compl2)
extern double ttmp;            // inverse weight over FFTLEN of word 0 (doubled when compl2)
extern int wrapindex;          // irrational base: word where the top carry re-enters (0 when k = 1)
extern double wrapfactor;      // irrational base: its factor (1.0 when k = 1)
extern double BIGVAL2;         // 3*2^51, rounding constant of the carry passes
extern double BIGVAL;          // the same value, found at set-up by a search
extern double MAXERR;          // largest round-off since the last clear; 0 after set-up
extern double SMALLMULCONST;   // small multiplier; 1.0 after set-up
extern int MULBYCONST;         // apply the multiplier (tests); 0 after set-up
extern int E_CHK;              // measure round-off and check balance (tests); not touched by the set-up
extern int addinindex;         // word receiving the add-in; 0 after set-up
extern double addinvalue;      // add-in value; 0.0 after set-up
extern int balerr;             // 1 when the last error-checked host product left a word unbalanced
extern double *FXP_RANDOM;     // random residue of the careful operations; null after set-up, freed by fxgpdone
extern double mult, invmult;   // zero-padded: k and 1/k
extern int inc;                // the caller's c (low 32 bits), stored at every set-up
extern uint64_t bits;          // rational bases: digits per word
extern double limit_high;      // 2^bits
extern double limit_inverse_high; // 2^-bits
extern double limit_high_bigval;  // 2^bits*BIGVAL2 - BIGVAL2
extern uint64_t hwcount, lwcount, rem, hwoffset; // zero-padded reduction constants
extern double shift;           // zero-padded: 2^rem * (-c)
extern double *scral;          // zero-padded: 12 padding slots then hwcount slots of scratch
extern giant grecip;           // generic: floor(2^(2V+10)/N) * 2^(ng-2V-10)
extern double *modulus;        // generic: N in FFT form
extern double *recip;          // generic: grecip in FFT form
extern double *fxgptmp;        // generic: host scratch of the reduction, FFTLEN doubles
extern uint64_t zerowordslow, zerowordshigh; // generic: words cleared in the reduction
extern int setup;              // 1 while a set-up is live
extern void *dd_data_arg;      // the weight block
extern char fxgpbuf[256];      // message buffer of the library's lines

// Allocation counters of the set-up; a set-up and its fxgpdone balance.
// Counted by the set-up and the buffers code, read by the tests.
extern int nb_malloc, nb_free, nb_cudamalloc, nb_cudafree;

// ---------------------------------------------------------------- buffers
// Host buffers.  Complex arrays hold (re, im) pairs of doubles.
// Allocated by the set-up (fxgpbuffers.cpp), freed by fxgpdone; used by the
// host transforms and arithmetic.
extern float *l_err;           // host copy of the per-thread round-off maxima
extern double *cnp, *snp;      // complex transforms: cos and sin of pi*i/S, i < FFTLEN
extern double *xin, *yin;      // real transforms: staging, S doubles
extern double *cxin, *cyin;    // complex transforms: staging, S complex values
extern double *cxout, *cyout;  // staging spectra (S complex, or S + 2 complex for real transforms)
// The words' limitbv and invlimit as a class per word: the words of a length
// have only a few distinct pairs (one per word size).  The host back-end's
// normalisation reads a byte per word instead of two doubles.  cls is null
// when there are more than FXGP_LIMIT_CLASSES pairs (or on the cuda
// back-end).
enum { FXGP_LIMIT_CLASSES = 16 };
struct fxgp_limit_classes {
    uint8_t *cls;
    int count;
    double bv[FXGP_LIMIT_CLASSES], inv[FXGP_LIMIT_CLASSES];
    double radix[FXGP_LIMIT_CLASSES];   // flimit of each class
};
extern fxgp_limit_classes limit_classes;

// Where the host back-end normalises in natural order and the classes hold
// every word's limits, the set-up frees flimit, invlimit, limitbv and hlimit
// (32 bytes per word); these read word j's limits from whichever is there.
inline double fxgp_limit_bv(int j) { return limitbv ? limitbv[j] : limit_classes.bv[limit_classes.cls[j]]; }
inline double fxgp_limit_inv(int j) { return invlimit ? invlimit[j] : limit_classes.inv[limit_classes.cls[j]]; }
inline double fxgp_radix(int j) { return flimit ? flimit[j] : limit_classes.radix[limit_classes.cls[j]]; }
inline double fxgp_hlimit(int j) { return hlimit ? hlimit[j] : limit_classes.radix[limit_classes.cls[j]] / 2.0; }
// Whether a set-up's limits are there to read.
inline bool fxgp_limits_live() { return hlimit != nullptr || limit_classes.cls != nullptr; }

// The carry passes run in tile order on the cuda back-end and on the host
// builds that stand in for its launch sequence (KBN_CUDA_SEQUENCE) or run
// launches in reverse (KBN_REVERSE_LAUNCH); only those need the tiled limit
// tables and the tile-order working copy.  The host back-end otherwise
// normalises in natural order with fused entries (KBN_FUSED_ENTRIES), and
// those three stay null.
#if defined(KBN_BACKEND_HOST) && !defined(KBN_CUDA_SEQUENCE) && !defined(KBN_REVERSE_LAUNCH)
#define KBN_FUSED_ENTRIES 1
#else
#define KBN_TILE_CARRIES 1
#endif

// Device buffers (device layer memory).  Those made by the set-up itself carry
// 65536 doubles of slack so that whole 256 x 256 tiles fit. Allocated by
// the set-up (fxgpbuffers.cpp), freed by fxgpdone; used by the pipeline.
extern double *cuda_two_to_phi, *cuda_two_to_minusphi; // irrational base, natural order
extern double *g_invlimit, *g_limitbv;  // invlimit and limitbv in tile order (KBN_TILE_CARRIES)
extern double *g_hlimit;                // hlimit in natural order
extern double *cuda_tmp;                // carry-pass working copy, tile order (KBN_TILE_CARRIES)
extern double *g_carry;                 // carries between the two carry passes, 2*(FFTLEN+16) doubles
extern float *g_err;                    // per-thread round-off maxima, zeroed at set-up
extern double *cuda_xin, *cuda_yin;     // real transforms: inputs
extern double *cuda_cxin, *cuda_cyin;   // complex inputs / working buffers
extern double *cuda_cxout, *cuda_cyout; // spectra
extern double *cuda_cnp, *cuda_snp;     // twist tables
extern double *cuda_x, *cuda_y;         // resident operands
extern double *cuda_tmp_g, *cuda_m, *cuda_r, *cuda_cm, *cuda_cr; // generic reduction

// FFT plans: complex transforms use cuda_fwpx (FFTLEN/2 points, Z2Z, both
// directions); real transforms cuda_fwpx (FFTLEN, D2Z) and cuda_bwpx
// (FFTLEN, Z2D).  Created also under cufftonly.  Device-layer plan handles
// (gpuFftHandle, an int). Made by init_fftw, destroyed by fxgpdone; used by
// the transforms.
extern int cuda_fwpx, cuda_bwpx;

// ---------------------------------------------------------------- output
// Set by fxgpsetoutputs (the main loop, tests) and the set-up; called by the
// library's messages.
typedef int (*fxgpoutput_fn)(const char *text);
extern fxgpoutput_fn screen_output;  // console text
extern fxgpoutput_fn both_output;    // console and results file
extern fxgpoutput_fn printfunction;  // the one the library prints through (null: silent)

// The main loop hands in its printers (OutputStr, OutputBoth).
void fxgpsetoutputs(fxgpoutput_fn screen, fxgpoutput_fn both);
// Prints text through printfunction when it is set.
void fxgpprint(const char *text);

// ---------------------------------------------------------------- set-up API
void fxgpsetmaxmulbyconst(unsigned long m);   // MAXMULCONST = m; before each set-up with a multiplier
// FFTINC = count (FFT_Increment, as read from the configuration file); a
// count outside 0 ... FFTINC_MAX is reported and taken as 0.
void fxgpset_larger_fftlen_count(long count);
// Beyond this many steps every search has run off the end of its table.
#define FFTINC_MAX 155
// 0 when set up for N = k*b^n+c; 1 when refused (N of 1023 bits or fewer):
// the caller then decides N on the small-number path.  N stays the caller's,
// unchanged until fxgpdone.
int fxgpsetup(double k, unsigned long b, unsigned long n, long c, giant N);
// The irrational-base DWT for N = k*2^n+c at the given length, without the
// length choice (round-off measurements); 1 when refused.
int fxgpsetup_irrational_at(double k, unsigned long n, long c, giant N, int fftlen);
// generic = 1, then fxgpsetup(0.0, 2, 1, -1, N).
int fxgpsetup_general_mod_giant(giant N);
// Releases the set-up; does nothing when none is live.
void fxgpdone(void);
// An uninitialised FFT number of FFTLEN doubles (caller frees it).
double *fxgpalloc(void);
// The process's heap policy for the big blocks of a test (FFT numbers and
// tables, giants of the number's size): every block from 1 MiB up is mapped
// on its own and goes back to the system when freed.  Called once at start,
// before the first set-up.
void fxgp_heap_policy(void);
// Writes the representation text into buf (at least 100 bytes); returns its length.
int fxgpfft_description(char *buf);

// Pieces of the set-up (called by fxgpsetup).
unsigned set_fftlen(double k, unsigned long b, unsigned long n, long c); // 1 = zero-padded chosen
void init_fftw(int size);      // plans and twist tables, size = max(FFTLEN, 512)

// ---------------------------------------------------------------- length searches
// Table rows (maximum bits, FFT length), ended by (0, 0). Constant
// (fftlen.cpp); read by the length searches and their tests.
extern const int xfxtablep[][2];  // rational-base searches
extern const int xfxtable[][2];   // irrational-base search
#define FFTLEN_CAP 33554432

// Bits-per-word estimate of S bits over L words: floor((S + L - 1)/L + 0.5).
double fftlen_bw(double S, double L);
// The three searches; *fits (may be null) tells whether the estimate fitted.
// V = bit length of N; the settings FFTINC, MAXBPD, MAXMULCONST are read.
int fftlen_search_generic(uint64_t V, unsigned long b, unsigned long n, int *fits);
int fftlen_search_zeropad(uint64_t V, unsigned long b, unsigned long n, int *fits);
int fftlen_search_irrational(uint64_t V, double k, unsigned long b, unsigned long n, long c, int *fits);
// Grid re-rounding of an irrational-base length: the grid length after the
// smallest grid length >= T (grid 5, 6, 7, 8 times 2^i, i >= 4).
int fftlen_grid_next(int T);
// Bits that |c| costs a product of the irrational-base DWT (0 for |c| <= 1).
double fftlen_c_cost(long c);
// Maximum bits of the longest table row not longer than L (0 below the first row).
int fftlen_table_capacity(const int (*table)[2], int L);

// ---------------------------------------------------------------- weights
#include "fxgpnum/fxdbldbl.h"

// ---------------------------------------------------------------- fatal exits
// Status numbers follow the CUDA runtime and cuFFT; 0 is success.  A failure
// prints the file and line on stderr and ends the process with exit code -1.
void __cudaSafeCall(int err, const char *file, int line);
void __cufftSafeCall(int r, const char *file, int line);
#define cudaSafeCall(err) __cudaSafeCall((int)(err), "fxgpnum", __LINE__)
#define cufftSafeCall(r) __cufftSafeCall((int)(r), "fxgpnum", __LINE__)

// ---------------------------------------------------------------- timers
// Ten millisecond timers.  0 and 1: the tests; 2 carries, 3 zero-padded
// reduction, 4 generic copy and clear, 5 squaring/multiplication, 6 FFTs.
// Slot 10 + i is the running flag of timer i. Written by the timer functions
// (fxgptimers.cpp); read by the loops' time lines and the checkpoint code.
extern double fxgptimers[20];
void fxgpclear_timers(void);
void fxgpclear_timer(int i);
void fxgpstart_timer(int i);
void fxgpend_timer(int i);
void fxgpdivide_timer(int i, int j);
double fxgptimer_value(int i);          // seconds
// "%.3f sec." (>= 1 s) or "%.3f ms."; flags: 1 newline, 2 clear, 4 clear
// unless CUMULATIVE_TIMING.  Print goes through screen_output.
void fxgpprint_timer(int i, int flags);
// The same text written at buf (room for 40 characters).
void fxgpwrite_timer(char *buf, int i, int flags);
// The timer text without the clearing rules (used by fxgpdone).
void fxgptimer_text(char *buf, size_t len, double ms);

// ---------------------------------------------------------------- round-off, bits
void fxgp_clear_maxerr(void);
double fxgp_get_maxerr(void);
long ulbitlen(unsigned long x);                 // significant bits, 0 for 0
int ulbitval(unsigned long x, unsigned long i); // bit i of x

#endif
