// The set-up state, buffers and switches of the FFT library, and its print
// callbacks.
#include "fxgpnum/fxgpnum.h"

// ---- switches ----
int generic = 0;
int cufftonly = 0;
int zcomplex = 1;
double MAXBPD = 37.0;
int debug = 0;
int tdebug = 0;

// ---- set-up state ----
int FFTLEN = 0;
double kg = 0.0;
uint64_t bg = 0, ng = 0;
int64_t cg = 0;
int zp = 0;
int compl2 = 0;
giant gmodulus = nullptr;
uint64_t bit_length = 0;
double MAXMULCONST = 1.0;
int FFTINC = 0;
int g_fftlen = 0;
double avg_num_b_per_word = 0.0;
int32_t *fftbase = nullptr;
uint64_t maxbitsinfftlen = 0;
double *flimit = nullptr, *invlimit = nullptr, *hlimit = nullptr, *limitbv = nullptr;
double *two_to_phi = nullptr, *two_to_minusphi = nullptr;
double ttmp = 0.0;
int wrapindex = 0;
double wrapfactor = 1.0;
// 1.5 * 2^52. Doubles from 2^52 to 2^53 lie 1 apart, so adding this value and taking it off again
// rounds to the nearest integer: 2.7 becomes 3 and -2.7 becomes -3. The extra half keeps the sum
// in that range for negative input too, while the input stays below 2^51 in size.
double BIGVAL2 = 6755399441055744.0;
double BIGVAL = 6755399441055744.0;
// Keeps its value until fxgp_clear_maxerr zeroes it; fxgp_get_maxerr reads it without resetting.
double MAXERR = 0.0;
double SMALLMULCONST = 1.0;
int MULBYCONST = 0;
int E_CHK = 0;
int addinindex = 0;
double addinvalue = 0.0;
int balerr = 0;
double *FXP_RANDOM = nullptr;
double mult = 0.0, invmult = 0.0;
int inc = 0;
uint64_t bits = 0;
double limit_high = 0.0, limit_inverse_high = 0.0, limit_high_bigval = 0.0;
uint64_t hwcount = 0, lwcount = 0, rem = 0, hwoffset = 0;
double shift = 0.0;
double *scral = nullptr;
giant grecip = nullptr;
double *modulus = nullptr, *recip = nullptr, *fxgptmp = nullptr;
uint64_t zerowordslow = 0, zerowordshigh = 0;
int setup = 0;
void *dd_data_arg = nullptr;
char fxgpbuf[256];
int nb_malloc = 0, nb_free = 0, nb_cudamalloc = 0, nb_cudafree = 0;

// ---- buffers ----
float *l_err = nullptr;
double *cnp = nullptr, *snp = nullptr;
double *xin = nullptr, *yin = nullptr;
double *cxin = nullptr, *cyin = nullptr;
double *cxout = nullptr, *cyout = nullptr;
fxgp_limit_classes limit_classes = {};
double *cuda_two_to_phi = nullptr, *cuda_two_to_minusphi = nullptr;
double *g_invlimit = nullptr, *g_limitbv = nullptr, *g_hlimit = nullptr;
double *cuda_tmp = nullptr, *g_carry = nullptr;
float *g_err = nullptr;
double *cuda_xin = nullptr, *cuda_yin = nullptr;
double *cuda_cxin = nullptr, *cuda_cyin = nullptr;
double *cuda_cxout = nullptr, *cuda_cyout = nullptr;
double *cuda_cnp = nullptr, *cuda_snp = nullptr;
double *cuda_x = nullptr, *cuda_y = nullptr;
double *cuda_tmp_g = nullptr, *cuda_m = nullptr, *cuda_r = nullptr, *cuda_cm = nullptr, *cuda_cr = nullptr;
int cuda_fwpx = 0, cuda_bwpx = 0;

fxgpoutput_fn screen_output = nullptr;
fxgpoutput_fn both_output = nullptr;
// The callback fxgpprint writes to. fxgpsetoutputs leaves it alone, while fxgpprint_timer points
// it at screen_output.
fxgpoutput_fn printfunction = nullptr;

// Stores the two pointers and calls neither. With a null screen, fxgpprint_timer prints nothing
// but still applies its clearing flags.
void fxgpsetoutputs(fxgpoutput_fn screen, fxgpoutput_fn both)
{
    screen_output = screen;
    both_output = both;
}

// Text is dropped silently while printfunction is null, as it is at start-up.
void fxgpprint(const char *text)
{
    if (printfunction)
        printfunction(text);
}

