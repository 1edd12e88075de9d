// Host-path arithmetic on FFT numbers: squaring and multiplication with the
// carries on the host, the generic reduction, the careful operations through
// a random offset, add-in and multiplier, word-by-word operations and the
// zero test.
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "fxgpnum/fxgparith.h"

namespace {

// True when the words have varying digit counts and need the two_to_phi weights; otherwise stage,
// unstage and finish_product take their unweighted branches.
bool irrational_base() { return !zp && !generic; }

inline void raise_maxerr(double e)
{
    if (e > MAXERR)
        MAXERR = e;
}

// Complex staging buffers as interleaved (re, im) doubles.
inline double *cplx(void *p) { return (double *)p; }

// Loads one operand for the transform step and leaves x unchanged. With compl2 set, words i and i
// + n/2 become the real and imaginary parts of point i, so 8 words fill 4 complex points;
// otherwise the words go to real_buf one for one.
void stage(const double *x, double *real_buf, void *cbuf, int n)
{
    const int h = n / 2;
    if (compl2) {
        double *c = cplx(cbuf);
        if (irrational_base()) {
            for (int i = 0; i < h; i++) {
                c[2 * i] = x[i] * two_to_phi[i];
                c[2 * i + 1] = x[i + h] * two_to_phi[i + h];
            }
        } else {
            for (int i = 0; i < h; i++) {
                c[2 * i] = x[i];
                c[2 * i + 1] = x[i + h];
            }
        }
    } else {
        if (irrational_base()) {
            for (int j = 0; j < n; j++)
                real_buf[j] = x[j] * two_to_phi[j];
        } else {
            memcpy(real_buf, x, sizeof(double) * (size_t)n);
        }
    }
}

// Undoes the pairing of stage, so compl2 and the representation must not change between the two
// calls. The words it leaves are neither rounded nor carried; finish_product does that.
void unstage(double *x, const double *real_buf, void *cbuf, int n)
{
    const int h = n / 2;
    if (compl2) {
        const double *c = cplx(cbuf);
        if (irrational_base()) {
            for (int i = 0; i < h; i++) {
                x[i] = c[2 * i] * two_to_minusphi[i];
                x[i + h] = c[2 * i + 1] * two_to_minusphi[i + h];
            }
        } else {
            // The transform step applies no scaling of its own, so this constant is the only
            // factor on the way back when there are no weights.
            const double s = ttmp;
            for (int i = 0; i < h; i++) {
                x[i] = s * c[2 * i];
                x[i + h] = s * c[2 * i + 1];
            }
        }
    } else {
        if (irrational_base()) {
            for (int j = 0; j < n; j++)
                x[j] = real_buf[j] * two_to_minusphi[j];
        } else {
            const double s = ttmp;
            for (int j = 0; j < n; j++)
                x[j] = real_buf[j] * s;
        }
    }
}

// Carries, reduction and balance check common to square and multiply.
double finish_product(double *x, int n, int error_log, int noadd, int nomul)
{
    if (tdebug)
        fxgpstart_timer(2);
    double e = irrational_base() ? inormalize(x, n, error_log, noadd, nomul)
                                 : rnormalize(x, n, error_log, noadd, nomul);
    if (tdebug)
        fxgpend_timer(2);
    if (zp)
        modred(x);
    if (error_log) {
        balerr = 0;
        for (int j = 0; j < n; j++) {
            const double h = fxgp_hlimit(j);
            if (x[j] > h || x[j] < -h) {
                balerr = 1;
                break;
            }
        }
    }
    return e;
}

// The words are uninitialised, and the caller must free the array.
double *new_fft_number()
{
    return (double *)malloc(sizeof(double) * (size_t)FFTLEN);
}

// Square or multiply of the careful operations: MAXERR raised, and in the
// generic representation the result reduced.
void careful_square(double *x, int noadd)
{
    raise_maxerr(lucas_square(x, FFTLEN, E_CHK, noadd, 0));
    if (generic)
        generic_modred(x);
}

// The product replaces y while x is only read, so one copy of R can serve several products in a
// row.
void careful_mul(double *x, double *y, int noadd)
{
    raise_maxerr(lucas_mul(x, y, FFTLEN, E_CHK, noadd, 0));
    if (generic)
        generic_modred(y);
}

// Creates the random offset on first use and returns the same array afterwards. Callers copy it
// before squaring, since a square is done in place and would destroy the shared offset.
double *careful_random()
{
    if (FXP_RANDOM == nullptr) {
        FXP_RANDOM = new_fft_number();
        fxgp_random_number(FXP_RANDOM);
    }
    return FXP_RANDOM;
}

} // namespace

// Squares x in place and returns the error of the carry pass; raising MAXERR is left to the
// caller. The staging buffers are shared by all products, so one must finish before the next
// starts.
double lucas_square(double *x, int n, int error_log, int noadd, int nomul)
{
    if (tdebug)
        fxgpstart_timer(5);
    stage(x, xin, cxin, n);
    fftwsquare_g(n);
    unstage(x, xin, cxin, n);
    if (tdebug)
        fxgpend_timer(5);
    return finish_product(x, n, error_log, noadd, nomul);
}

// Leaves the product in y. Both operands are staged before y is written, so passing the same array
// twice gives its square.
double lucas_mul(double *x, double *y, int n, int error_log, int noadd, int nomul)
{
    if (tdebug)
        fxgpstart_timer(5);
    stage(x, xin, cxin, n);
    stage(y, yin, cyin, n);
    fftwmul_g(n);
    unstage(y, yin, cyin, n);
    if (tdebug)
        fxgpend_timer(5);
    return finish_product(y, n, error_log, noadd, nomul);
}

// Reduces x by a precomputed reciprocal: its high words times recip estimate the quotient, and
// that quotient times the modulus is taken off x. The work is done in fxgptmp, so x must be
// another array. The last step carries nothing, so words may stay outside their balanced range
// until the next carry pass.
void generic_modred(double *x)
{
    const int n = FFTLEN;
    double *t = fxgptmp;
    const int zl = (int)zerowordslow;
    const int zh = (int)zerowordshigh;

    if (tdebug)
        fxgpstart_timer(4);
    for (int j = 0; j < n; j++)
        t[j] = j < zl ? 0.0 : x[j];
    if (tdebug)
        fxgpend_timer(4);

    // Add-in and multiplier are off in both products here: they belong to the product being
    // reduced, and applying them again would falsify the quotient.
    raise_maxerr(lucas_mul(recip, t, n, E_CHK, 1, 1));      // quotient estimate

    if (tdebug)
        fxgpstart_timer(4);
    for (int j = n - zh; j < n; j++)
        if (j >= 0)
            t[j] = 0.0;
    if (tdebug)
        fxgpend_timer(4);

    raise_maxerr(lucas_mul(modulus, t, n, E_CHK, 1, 1));    // quotient times N

    // A right-angle transform wraps with a change of sign, so the quotient taken from the wrapped
    // words is negative and its multiple is added instead of subtracted. Taking off one more
    // modulus does not alter the residue.
    if (compl2) {
        for (int j = 0; j < n; j++)
            x[j] = x[j] + t[j] - modulus[j];
    } else {
        for (int j = 0; j < n; j++)
            x[j] -= t[j];
    }
}

void fxgpsquare(double *x)
{
    raise_maxerr(lucas_square(x, FFTLEN, E_CHK, 0, 0));
    if (generic)
        generic_modred(x);
}

void fxgpmul(double *x, double *y)
{
    raise_maxerr(lucas_mul(x, y, FFTLEN, E_CHK, 0, 0));
    if (generic)
        generic_modred(y);
}

// x^2 = (x + R)^2 - R^2 - 2*x*R; the add-in enters (x + R)^2 only, the
// multiplier all three products.
void fxgpsquare_carefully(double *x)
{
    double *R = careful_random();
    double *A = new_fft_number();
    double *B = new_fft_number();
    // A has to be formed first, because the product with R below overwrites x.
    fxgpadd3(x, R, A);
    fxgpcopy(R, B);
    careful_mul(B, x, 1);
    careful_square(B, 1);
    careful_square(A, 0);
    fxgpsubquick(B, A);               // A = A - B
    // With x = 5, R = 3 and an add-in of 2: A = 64 + 2, B = 9 and x = 15, so 66 - 9 - 30 = 27,
    // which is 25 + 2.
    for (int j = 0; j < FFTLEN; j++)  // x = A - 2x
        x[j] = A[j] - 2.0 * x[j];
    fxgprawnormalize(x);
    free(A);
    free(B);
}

// x*y = (x + R)(y + R) - R^2 - R*y - R*x, the add-in once.
void fxgpmul_carefully(double *x, double *y)
{
    double *R = careful_random();
    double *A = new_fft_number();
    double *B = new_fft_number();
    double *D = new_fft_number();
    double *Q = new_fft_number();
    fxgpadd3(x, R, A);
    fxgpadd3(y, R, B);
    fxgpcopy(x, D);
    fxgpcopy(R, Q);
    careful_mul(Q, D, 1);             // D = R*x
    careful_mul(Q, y, 1);             // y = R*y
    careful_square(Q, 1);             // Q = R^2
    careful_mul(A, B, 0);             // B = (x + R)(y + R)
    // With x = 5, y = 4 and R = 3: 56 - 9 - 12 - 15 = 20. The four terms are combined without
    // carries, so a single carry pass afterwards is enough.
    for (int j = 0; j < FFTLEN; j++)
        y[j] = B[j] - Q[j] - y[j] - D[j];
    fxgprawnormalize(y);
    free(A);
    free(B);
    free(D);
    free(Q);
}

// ---- Add-in and multiplier ----

// Highest word whose first bit lies at or below bit position pos.
static int word_at_bit(uint64_t pos)
{
    double est = std::floor((double)pos / avg_num_b_per_word);
    // Clamped as a double, so a position far beyond the top never reaches the int conversion.
    int j = est >= (double)(FFTLEN - 1) ? FFTLEN - 1 : (int)est;
    if (j < 0)
        j = 0;
    while (j > 0 && (uint64_t)fxfft_base(dd_data_arg, (unsigned long)j) > pos)
        j--;
    return j;
}

// Sets the word and the value that later products add in when noadd is 0. In the irrational base
// the constant is split into v * b^p, so that the power of b can select the word.
void fxgpsetaddin(int64_t v)
{
    if (!irrational_base()) {
        addinindex = 0;
        addinvalue = (double)v;
        return;
    }
    uint64_t p = 0;
    const int64_t b = (int64_t)bg;
    // Moves factors of b from v into p: 12 with b = 2 becomes v = 3, p = 2. Zero is excluded
    // because it would divide forever.
    while (v != 0 && v % b == 0) {
        v /= b;
        p++;
    }
    if (cg == -1 || cg == 1) {
        // The DWT holds residue/k, and 1/k = -c*2^n mod N for c = +-1.
        int j = word_at_bit(p + ng);
        addinindex = j;
        // What remains of the exponent is the shift inside the chosen word.
        p = p + ng - (uint64_t)fxfft_base(dd_data_arg, (unsigned long)j);
        if (cg == 1)
            v = -v;
    } else {
        addinindex = 0;
    }
    // Adding 0.1 before truncation keeps a pow result slightly below an integer from losing one.
    addinvalue = (double)v * (double)(uint64_t)(std::pow((double)bg, (double)p) + 0.1);
}

void fxgpsetaddinatpowerofb(int64_t v, uint64_t p)
{
    // Halving v while raising p keeps v * 2^p unchanged: 12 at p = 5 becomes 3 at p = 7, which may
    // select a higher word.
    while (v != 0 && v % 2 == 0) {
        v /= 2;
        p++;
    }
    int j = word_at_bit(p);
    addinindex = j;
    uint64_t sh = p - (uint64_t)fxfft_base(dd_data_arg, (unsigned long)j);
    // v * 2^sh as a product: a left shift of a negative v would be undefined.
    addinvalue = (double)v * std::ldexp(1.0, (int)sh);
}

void fxgpsetmulbyconst(int64_t m)
{
    SMALLMULCONST = (double)m;
}

// ---- Word-by-word operations ----

double fxgprawnormalize(double *x)
{
    // Add-in and multiplier are suppressed, so only the carries are settled.
    if (irrational_base())
        return inormalize(x, FFTLEN, E_CHK, 1, 1);
    return rnormalize(x, FFTLEN, E_CHK, 1, 1);
}

void fxgpadd(double *x, double *y)
{
    for (int j = 0; j < FFTLEN; j++)
        y[j] += x[j];
    fxgprawnormalize(y);
}

void fxgpsub(double *x, double *y)
{
    for (int j = 0; j < FFTLEN; j++)
        y[j] -= x[j];
    fxgprawnormalize(y);
}

// Each word is read before it is written, so z may be x or y.
void fxgpadd3(double *x, double *y, double *z)
{
    for (int j = 0; j < FFTLEN; j++)
        z[j] = x[j] + y[j];
    fxgprawnormalize(z);
}

void fxgpsub3(double *x, double *y, double *z)
{
    for (int j = 0; j < FFTLEN; j++)
        z[j] = x[j] - y[j];
    fxgprawnormalize(z);
}

void fxgpcopy(double *x, double *y)
{
    // memcpy on identical arrays would be undefined behaviour.
    if (x != y)
        memcpy(y, x, sizeof(double) * (size_t)FFTLEN);
}

void fxgpzero(double *x)
{
    for (int j = 0; j < FFTLEN; j++)
        x[j] = 0.0;
}

// Leaves the differences uncarried; the caller must normalise before relying on balanced words.
void fxgpsubquick(double *x, double *y)
{
    for (int j = 0; j < FFTLEN; j++)
        y[j] -= x[j];
}

// ---- Queries ----

int fxgpiszero(double *x)
{
    if (!generic) {
        int nonzero = 0;
        for (int j = 0; j < FFTLEN; j++) {
            if (x[j] != 0.0) {
                nonzero++;
                // A multiple of the modulus also counts as zero, so a few non-zero words decide
                // nothing and go to the exact test below; many of them are taken as non-zero at
                // once.
                if (nonzero >= 11 && j < FFTLEN - 1)
                    return 0;
            }
        }
        if (nonzero == 0)
            return 1;
    }
    giant g = newgiant(FFTLEN * 8 + 16);
    fxgptogiantnomodulo(x, g);
    modg(gmodulus, g);
    int r = isZero(g);
    free(g);
    return r;
}

void fxgp_random_number(double *x)
{
    srand((unsigned)time(NULL));
    // As many digits as N, the top one below N's: the value is below N as
    // drawn, so it needs no reduction (a reduction of a wider draw would build
    // N's reciprocal, several times N's size, at the start of every test).
    const int nd = gmodulus->sign < 0 ? -gmodulus->sign : gmodulus->sign;
    giant g = newgiant(nd + 2);
    // Each digit from the low 16 bits of one rand() call, in unsigned arithmetic.
    for (int i = 0; i + 1 < nd; i++)
        g->digits[i] = (uint16_t)((unsigned)rand() & 0xFFFFu);
    if (nd > 0) {
        unsigned top = gmodulus->digits[nd - 1];
        g->digits[nd - 1] = (uint16_t)((unsigned)rand() % top);
    }
    int n = nd;
    while (n > 0 && g->digits[n - 1] == 0)
        n--;
    g->sign = n;
    modg(gmodulus, g);
    gianttofxgp(g, x);
    fxgprawnormalize(x);
    free(g);
}
