// Results of the Gerbicz-checked loop and the texts shared by every test loop.
#include "primality/prpresult.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

// Carries residues from the end of a test loop to a verdict and its printed texts. doubleShift and
// incShift follow a power-of-two shift modulo its period, and rotategp divides that shift out of a
// residue; basemulg multiplies a residue by a power of the base, and isPRPg compares one with the
// value its test type expects. The error counter packs several small counts into one word, which
// make_error_count_message takes apart again. Besides their arguments, some helpers read the
// globals w, gk, gmodulus and N, so these must describe the same candidate.
char res64[17];
char alt_res64[17];
int32_t mul_final = 0;

// ---- giants and GMP ----------------------------------------------------------

// Room in 16-bit digits for a giant that receives z.
static int mpzDigits(const mpz_t z) { return (int)(mpz_sizeinbase(z, 2) / 16 + 2); }

// ---- error counter -------------------------------------------------------------

void inc_error_count(int shift, uint64_t *count)
{
    // Each count saturates at 15 or 63 instead of wrapping, because a carry out of a full field
    // would add one to the neighbouring count.
    int width = (shift == ERRCNT_ROUNDOFF_SHIFT || shift == ERRCNT_REPEAT_SHIFT) ? 6 : 4;
    uint64_t max = (1ULL << width) - 1;
    uint64_t v = (*count >> shift) & max;
    if (v < max)
        *count += 1ULL << shift;
}

// ---- RES64 ---------------------------------------------------------------------

void formatresidue(giant g, char *buf)
{
    // Prints the low 64 bits, highest 16-bit digit first, from the magnitude alone. Digits past
    // the length are taken as zero and not read, so the value 5 gives 0000000000000005. The buffer
    // needs 17 bytes.
    int len = g->sign < 0 ? -g->sign : g->sign;
    unsigned d[4];
    for (int i = 0; i < 4; i++)
        d[i] = i < len ? g->digits[i] : 0;
    snprintf(buf, 17, "%04X%04X%04X%04X", d[3], d[2], d[1], d[0]);
}

// ---- shifts --------------------------------------------------------------------

uint64_t shiftPeriod(uint64_t nprime, int64_t c) { return c > 0 ? 2 * nprime : nprime; }

uint64_t doubleShift(uint64_t shift, uint64_t nprime, int64_t c)
{
    uint64_t p = shiftPeriod(nprime, c);
    if (p == 0)
        return 0;
    // Reducing first keeps the doubled value below 2p, so one subtraction is enough. With nprime =
    // 7 and c = -1 the period is 7 and shift 5 becomes 10, then 3; with c = 1 the period is 14 and
    // the result stays 10.
    shift %= p;
    shift *= 2;
    if (shift >= p)
        shift -= p;
    return shift;
}

uint64_t incShift(uint64_t shift, uint64_t nprime, int64_t c)
{
    uint64_t p = shiftPeriod(nprime, c);
    if (p == 0)
        return 0;
    // The last position wraps to zero: with period 7, shift 6 becomes 7 and then 0.
    shift = shift % p + 1;
    if (shift >= p)
        shift -= p;
    return shift;
}

// The modulus K*2^e + c of the work unit (K from gk when the double is 0).
static void workModulus(mpz_t m, work_unit *wu, uint64_t e)
{
    // A double of 0.0 marks a k that is not held there, as prp_kvalue returns for more than 53
    // bits; the giant gk then has to hold it.
    if (wu->k > 0.0)
        mpz_set_d(m, wu->k);
    else
        gtompz(gk, m);
    mpz_mul_2exp(m, m, e);
    if (wu->c >= 0)
        mpz_add_ui(m, m, (unsigned long)wu->c);
    else
        mpz_sub_ui(m, m, (unsigned long)(-wu->c));
}

// Divides g by 2^shift in place, taking k and c from the global w. A zero period or a shift that
// reduces to zero leaves g untouched. With k = 1, c = -1 and nprime = 7 the modulus is 127; for
// shift 3 the factor is 2^4 = 16, so 8 becomes 128, which is 1.
int rotategp(giant g, uint64_t nprime, uint64_t shift)
{
    uint64_t p = shiftPeriod(nprime, w->c);
    if (p == 0)
        return 1;
    shift %= p;
    if (shift == 0)
        return 1;
    mpz_t m, t, x;
    mpz_inits(m, t, x, NULL);
    workModulus(m, w, nprime);
    // 2^-shift = 2^(p - shift), since 2^p = 1 modulo m.
    mpz_set_ui(t, 2);
    mpz_powm_ui(t, t, (unsigned long)(p - shift), m);
    gtompz(g, x);
    mpz_mul(x, x, t);
    mpz_mod(x, x, m);
    // A cofactor's residues are kept modulo the number set up, not m.
    if (gmodulus) {
        gtompz(gmodulus, t);
        if (mpz_sgn(t) > 0)
            mpz_mod(x, x, t);
    }
    mpztog(x, g);
    mpz_clears(m, t, x, NULL);
    return 1;
}

// Multiplies g in place by base^e modulo gk*2^n+c, where a negative e means powers of the inverse.
// Modulo 7, base 3 with e = -2 uses the inverse 5 and multiplies by 25 mod 7 = 4, which cancels a
// factor 9. Unlike rotategp it takes k from gk, so gk must be set even for a small k.
void basemulg(giant g, work_unit *wu, uint64_t base, int64_t e)
{
    if (e == 0)
        return;
    mpz_t m, b, x;
    mpz_inits(m, b, x, NULL);
    mpz_set_ui(b, 0);
    gtompz(gk, m);
    mpz_mul_2exp(m, m, wu->n);
    if (wu->c >= 0)
        mpz_add_ui(m, m, (unsigned long)wu->c);
    else
        mpz_sub_ui(m, m, (unsigned long)(-wu->c));
    mpz_set_ui(b, (unsigned long)base);
    if (e < 0) {
        if (!mpz_invert(b, b, m)) {
            // A base sharing a factor with k*2^n+c (a known factor of a
            // cofactor) is still invertible modulo the cofactor under test,
            // and the residue is only wanted modulo that.
            mpz_t q;
            mpz_init(q);
            // GMP leaves the result undefined when no inverse exists, so the base is loaded again
            // before the second attempt.
            mpz_set_ui(b, (unsigned long)base);
            if (N)
                gtompz(N, q);
            // Changing the modulus to q is valid only because q divides m: reducing modulo q then
            // keeps the residue's class. If this attempt fails too, b is 0 and g ends as zero.
            if (N && mpz_sgn(q) > 0 && mpz_cmp(q, m) != 0 && mpz_divisible_p(m, q) && mpz_invert(b, b, q))
                mpz_set(m, q);
            else
                mpz_set_ui(b, 0);
            mpz_clear(q);
        }
        e = -e;
    }
    mpz_powm_ui(b, b, (unsigned long)e, m);
    gtompz(g, x);
    mpz_mul(x, x, b);
    mpz_mod(x, x, m);
    mpztog(x, g);
    mpz_clears(m, b, x, NULL);
}

// Types 1, 2 and 6 compare r as it stands, so it must already lie in 0..Nmod-1: a residue of
// Nmod+1 would not count as 1. Type 1 wants 1, type 2 accepts 1 or -1, type 6 wants -1, and an
// unlisted type is reported as not prime.
int isPRPg(giant r, giant Nmod, work_unit *wu, uint64_t base, int type)
{
    mpz_t x, n, t;
    mpz_inits(x, n, t, NULL);
    gtompz(r, x);
    gtompz(Nmod, n);
    int prime = 0;
    switch (type) {
    case 1: prime = mpz_cmp_ui(x, 1) == 0; break;
    case 2:
        mpz_sub_ui(t, n, 1);
        prime = mpz_cmp_ui(x, 1) == 0 || mpz_cmp(x, t) == 0;
        break;
    case 6:
        mpz_sub_ui(t, n, 1);
        prime = mpz_cmp(x, t) == 0;
        break;
    case 5: {
        mpz_t m, q, b;
        mpz_inits(m, q, b, NULL);
        workModulus(m, wu, wu->n);
        // Nmod must divide m exactly, as mpz_divexact gives a meaningless quotient otherwise. With
        // m = q*n, m-1 equals q*(n-1) + (q-1), so for a prime n not dividing the base, base^(m-1)
        // and base^(q-1) agree modulo n. For m = 35, n = 7 and base 2, both 2^34 and 2^4 leave 2.
        mpz_divexact(q, m, n);
        mpz_sub_ui(q, q, 1);
        mpz_set_ui(b, (unsigned long)base);
        mpz_powm(b, b, q, m);
        mpz_mod(b, b, n);
        mpz_mod(x, x, m);
        mpz_mod(x, x, n);
        prime = mpz_cmp(x, b) == 0;
        mpz_clears(m, q, b, NULL);
        break;
    }
    default: prime = 0;
    }
    mpz_clears(x, n, t, NULL);
    return prime;
}

// ---- texts ---------------------------------------------------------------------

void formatETA(double seconds, char *buf, size_t size)
{
    // Written as a negated comparison so that NaN becomes zero too; the upper limit keeps the
    // conversion to long in range.
    if (!(seconds >= 0.0))
        seconds = 0.0;
    if (seconds > 1e12)
        seconds = 1e12;
    long s = (long)seconds;
    long days = s / 86400;
    s -= days * 86400;
    long hours = s / 3600;
    s -= hours * 3600;
    long minutes = s / 60;
    s -= minutes * 60;
    // Below three days the days are folded into the hours: 200000 seconds print as 55:33:20, while
    // 300000 print as 3d 11:20 without seconds.
    if (days >= 3)
        snprintf(buf, size, ", ETA: %ldd %02ld:%02ld", days, hours, minutes);
    else
        snprintf(buf, size, ", ETA: %02ld:%02ld:%02ld", days * 24 + hours, minutes, s);
}

static void appendf(char *buf, size_t size, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
static void appendf(char *buf, size_t size, const char *fmt, ...)
{
    // buf must already hold a terminated string, which is why callers clear the first byte or
    // print into it beforehand. Text that does not fit is cut, and a full buffer is left as it is.
    size_t len = strlen(buf);
    if (len + 1 >= size)
        return;
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf + len, size - len, fmt, ap);
    va_end(ap);
}

int make_error_count_message(uint64_t count, int style_word, char *buf, int size)
{
    int style = style_word & 0x7fff;
    int checked = (style_word >> 15) & 1;
    // The masks must match the shifts and widths used by inc_error_count. For example 0x01000200
    // gives R = 2 and P = 1, so T = 2, one error stays unexplained and the confidence is fair.
    int S = (int)(count & 0xF), J = (int)((count >> 4) & 0xF), R = (int)((count >> 8) & 0x3F);
    int I = (int)((count >> 16) & 0xF), G = (int)((count >> 20) & 0xF), P = (int)((count >> 24) & 0x3F);
    int T = I + S + R + J + G;
    // When repeatable errors account for the whole total there is nothing to report; the result is
    // 0 and buf is not written.
    if (P == T || size <= 0)
        return 0;
    const char *conf;
    if (checked || P == S + J + R)
        conf = "excellent";
    else {
        int u = S + J + R - P;
        conf = u <= 3 ? "fair" : u <= 6 ? "poor" : "very poor";
    }
    char msg[600];
    msg[0] = 0;
    if (style == 1) {
        snprintf(msg, sizeof(msg), ", errors: %d, confidence: %s", T, conf);
    } else if (style == 2) {
        char inner[300];
        snprintf(inner, sizeof(inner), "%d error%s", T, T >= 2 ? "s" : "");
        if (P == 1)
            appendf(inner, sizeof(inner), ", 1 was repeatable (not an error)");
        else if (P >= 2)
            appendf(inner, sizeof(inner), ", %d%s were repeatable (not errors)", P, P == 63 ? " or more" : "");
        snprintf(msg, sizeof(msg),
                 (G || J) ? "Hardware errors!  %s.  Confidence in end result is %s.\n"
                          : "Possible hardware errors!  %s.  Confidence in end result is %s.\n",
                 inner, conf);
    } else {
        char list[400];
        list[0] = 0;
        if (J)
            appendf(list, sizeof(list), "%d%s Jacobi error%s, ", J, J == 15 ? " or more" : "", J >= 2 ? "s" : "");
        if (G)
            appendf(list, sizeof(list), "%d%s Gerbicz/double-check error%s, ", G, G == 15 ? " or more" : "",
                    G >= 2 ? "s" : "");
        if (R)
            appendf(list, sizeof(list), "%d%s ROUNDOFF > 0.4, ", R, R == 63 ? " or more" : "");
        if (S)
            appendf(list, sizeof(list), "%d%s SUM(INPUTS) != SUM(OUTPUTS), ", S, S == 15 ? " or more" : "");
        if (I)
            appendf(list, sizeof(list), "%d%s ILLEGAL SUMOUT/bad FFT data, ", I, I == 15 ? " or more" : "");
        size_t len = strlen(list);
        // Each entry ends in a comma and a space, so the last pair is cut before the closing text
        // is added.
        if (len >= 2)
            list[len - 2] = 0;
        if (P) {
            appendf(list, sizeof(list), strlen(list) > 40 ? "\n" : " ");
            if (P == 1)
                appendf(list, sizeof(list), "of which 1 was repeatable (not a hardware error)");
            else
                appendf(list, sizeof(list), "of which %d were repeatable (not hardware errors)", P);
        }
        appendf(list, sizeof(list), ".\n");
        snprintf(msg, sizeof(msg), "%s%s%s",
                 (G || J) ? "Hardware errors have occurred during the test!"
                          : "Possible hardware errors have occurred during the test!",
                 strlen(list) > 25 ? "\n" : " ", list);
        appendf(msg, sizeof(msg), "Confidence in final result is %s.\n", conf);
    }
    snprintf(buf, (size_t)size, "%s", msg);
    return 1;
}

void formatPRPVerdict(char *buf, size_t size, const char *text, int type, uint64_t base, int prime,
                      const char *res, int digits)
{
    buf[0] = 0;
    if (prime) {
        if (type == 6)
            snprintf(buf, size, "%s is prime", text);
        else if (type == 2)
            snprintf(buf, size, "%s is a Strong Probable prime", text);
        else
            snprintf(buf, size, "%s is a Fermat Probable prime", text);
        // Base 3 is the unmarked default, so only another base is named. Type 6 omits it here
        // because its text states primality and not a probable prime to some base.
        if (type != 6 && base != 3)
            appendf(buf, size, " (%u-PRP)", (unsigned)base);
        appendf(buf, size, "! (%d decimal digits)", digits);
    } else {
        snprintf(buf, size, "%s is not prime.  ", text);
        if (base != 3)
            appendf(buf, size, "Base-%u ", (unsigned)base);
        if (type == 6)
            appendf(buf, size, "Proth ");
        else if (type != 1)
            appendf(buf, size, "Type-%d ", type);
        appendf(buf, size, "RES64: %s.", res);
    }
}

// ---- square roots of -1 -----------------------------------------------------------

// A temporary output file created afresh (never through a planted link).
static FILE *createTemp(const char *name, const char *mode)
{
    int fd = safeCreate(name, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, mode) : nullptr;
    // fdopen takes over the descriptor only on success; after a failure it must be closed here.
    if (!f && fd >= 0)
        close(fd);
    return f;
}

void outputSqrtm1(giant x, giant Nmod, double *fftx, uint64_t iterations, const char *text,
                  const char *errword)
{
    char buf[256];
    long svg = IniGetInt(INI_FILE, "Svgsqrtm1", 0), prt = IniGetInt(INI_FILE, "Prtsqrtm1", 0);
    long svt = IniGetInt(INI_FILE, "Svtsqrtm1", 0), svz = IniGetInt(INI_FILE, "Svzsqrtm1", 0);
    mpz_t z, n, t;
    mpz_inits(z, n, t, NULL);
    gtompz(x, z);
    gtompz(Nmod, n);
    mpz_mod(z, z, n);
    // The root is verified by squaring: t is (z*z + 1) mod n, and zero means z is a square root of
    // -1. For n = 13, z = 5 gives 26, which is 0. Nothing is saved unless this holds.
    mpz_mul(t, z, z);
    mpz_add_ui(t, t, 1);
    mpz_mod(t, t, n);
    // The suffix depends on Nmod alone and is below 10000000, so a number gets the same file names
    // again, but different numbers can share a suffix.
    int s = (int)(gmodi(19999981, Nmod) % 10000000);
    if (mpz_sgn(t) == 0) {
        if (svg) {
            char name[32];
            snprintf(name, sizeof(name), "gsqrtm1_%07i", s);
            if (fftx)
                writeToFile(name, (unsigned long)iterations, fftx, nullptr);
        }
        if (prt == 1) {
            char r[17];
            giant g = newgiant(mpzDigits(z));
            mpztog(z, g);
            formatresidue(g, r);
            free(g);
            snprintf(buf, sizeof(buf), "\nsqrt(-1) mod %s res64 = %s\n", text, mpz_sgn(z) == 0 ? "0" : r);
            OutputStr(buf);
        } else if (prt >= 2 && prt <= 36) {
            char *str = mpz_get_str(nullptr, (int)prt, z);
            OutputStr("\n");
            OutputStr(str);
            OutputStr("\n");
            free(str);
        } else if (prt > 36) {
            snprintf(buf, sizeof(buf), "%ld : base too large, conversion not done for printing \n", prt);
            OutputStr(buf);
        }
        if (svt) {
            if (svt < 2) {
                snprintf(buf, sizeof(buf), "%ld : base too small, conversion not done for saving.\n", svt);
                OutputStr(buf);
            } else if (svt > 36) {
                snprintf(buf, sizeof(buf), "%ld : base too large, conversion not done for saving.\n", svt);
                OutputStr(buf);
            } else {
                char name[32], tmp[48];
                snprintf(name, sizeof(name), "tsqrtm1_%07i", s);
                snprintf(tmp, sizeof(tmp), "%s.write", name);
                FILE *f = createTemp(tmp, "w");
                if (f) {
                    char *str = mpz_get_str(nullptr, (int)svt, z);
                    int ok = fprintf(f, "%s\n", str) > 0;
                    free(str);
                    // Each call stands before the && so that it runs even after an earlier
                    // failure; with the operands swapped, a failed write would skip fclose and
                    // leak the stream.
                    ok = fflush(f) == 0 && ok;
                    ok = fsync(fileno(f)) == 0 && ok;
                    ok = fclose(f) == 0 && ok;
                    // The data is on disk and the file closed before the rename, so the final name
                    // never refers to a half-written file. After a failure the temporary file is
                    // removed and an existing result stays.
                    if (ok)
                        rename(tmp, name);
                    else
                        unlink(tmp);
                }
            }
        }
        if (svz) {
            char name[32], tmp[48];
            snprintf(name, sizeof(name), "zsqrtm1_%07i", s);
            snprintf(tmp, sizeof(tmp), "%s.write", name);
            FILE *f = createTemp(tmp, "wb");
            size_t r = 0;
            if (f) {
                r = mpz_out_raw(f, z);
                int ok = r != 0 && fflush(f) == 0;
                ok = fsync(fileno(f)) == 0 && ok;
                ok = fclose(f) == 0 && ok;
                if (ok)
                    rename(tmp, name);
                else
                    unlink(tmp);
            }
            // r is also still 0 when the temporary file could not be created, so that case gives
            // the same message.
            if (r == 0)
                OutputStr("mpz_out_raw : disk output error.\n");
        }
    } else {
        mpz_sub_ui(t, n, 1);
        // Two clear low bits of n-1 mean n = 1 mod 4, where -1 is a square for prime n, so a
        // failed check points to an error. For n = 13, n-1 is 1100 in binary; for n = 7 it is 110,
        // and no root exists.
        if (mpz_tstbit(t, 0) == 0 && mpz_tstbit(t, 1) == 0)
            snprintf(buf, sizeof(buf), "\nERROR, %s != sqrt(-1) modulo %.180s.\n", errword, text);
        else
            snprintf(buf, sizeof(buf), "\n-1 is not a square modulo %.180s.\n", text);
        OutputStr(buf);
    }
    mpz_clears(z, n, t, NULL);
}
