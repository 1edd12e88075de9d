// Pieces shared by the PRP and chain entries, and the main-loop values of
// the current line that they read.
#include "primality/prpform.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"

// Turns the text, giant and GMP forms of a candidate into one another and settles whether and with
// which base it can be tested. The k text becomes a GMP number, prp_form_value builds N from it,
// and prp_giant or prp_mpztext converts GMP values for the giants code or for display. Returned
// texts and giants are fresh allocations. prp_unit can set the shared w.
int prp_small_decided = 0;

char *prp_fmt(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    char *s = (char *)malloc((size_t)n + 1);
    if (!s) {
        fprintf(stderr, "Out of memory formatting a message.\n");
        exit(4);
    }
    // The measuring pass has used up ap, so it must be started again before the real print.
    va_start(ap, fmt);
    vsnprintf(s, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return s;
}

giant prp_giant(const mpz_t z)
{
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16 + 4));
    mpztog(z, g);
    return g;
}

double prp_kvalue(giant k)
{
    // A double holds integers of up to 53 bits exactly, so the sum below never rounds: digits {1,
    // 2} give 2*65536 + 1 = 131073. Zero and negative k also give 0.0.
    if (!k || k->sign <= 0 || bitlen(k) > 53)
        return 0.0;
    double v = 0.0;
    for (int i = k->sign - 1; i >= 0; i--)
        v = v * 65536.0 + (double)k->digits[i];
    return v;
}

work_unit *prp_unit(void)
{
    static work_unit spare;
    if (!w) {
        memset(&spare, 0, sizeof spare);
        w = &spare;
    }
    return w;
}

char *prp_mpztext(const mpz_t z)
{
    char *s = (char *)malloc(mpz_sizeinbase(z, 10) + 2);
    if (!s) {
        fprintf(stderr, "Out of memory formatting a number.\n");
        exit(4);
    }
    mpz_get_str(s, 10, z);
    return s;
}

void prp_ktext_value(const char *sgk, mpz_t kz)
{
    // ctog reads the leading decimal digits; size its giant from them.
    size_t nd = 0;
    while (sgk && sgk[nd] >= '0' && sgk[nd] <= '9')
        nd++;
    if (nd == 0) {
        mpz_set_ui(kz, 0);
        return;
    }
    // Four bits per decimal digit is more than the 3.33 needed: 20 digits get 80/16 + 4 = 9
    // places.
    giant g = newgiant((int)(nd * 4 / 16 + 4));
    ctog(sgk, g);
    gtompz(g, kz);
    free(g);
}

int prp_form_value(uint64_t format, const mpz_t kz, const mpz_t bz, uint64_t n, int32_t c, mpz_t Nz)
{
    // Stay inside the giants' size limit: the estimate is an upper bound.
    double bbits = mpz_sgn(bz) ? (double)mpz_sizeinbase(bz, 2) : 0.0;
    // The size is checked before the power is computed, since mpz_pow_ui on a huge n could exhaust
    // memory. For b = 10, n = 1000 and a 3-bit k it gives 4*1000 + 3 + 64 = 4067 bits.
    double bitsN = (double)n * bbits + (double)mpz_sizeinbase(kz, 2) + 64.0;
    if (format == 29)
        bitsN = 2.0 * ((double)n * bbits + 64.0);
    if (bitsN > (double)(GIANT_MAX_DIGITS - 64) * 16.0)
        return 0;
    mpz_pow_ui(Nz, bz, (unsigned long)n);
    if (format == 29) {
        // (b^n+c)^2-2: k plays no part.
        if (c >= 0)
            mpz_add_ui(Nz, Nz, (unsigned long)c);
        else
            mpz_sub_ui(Nz, Nz, (unsigned long)(-(int64_t)c));
        mpz_mul(Nz, Nz, Nz);
        mpz_sub_ui(Nz, Nz, 2);
        return 1;
    }
    mpz_mul(Nz, Nz, kz);
    if (c >= 0)
        mpz_add_ui(Nz, Nz, (unsigned long)c);
    else
        mpz_sub_ui(Nz, Nz, (unsigned long)(-(int64_t)c));
    return 1;
}

void prp_refuse(const char *text, const char *why)
{
    char *m = prp_fmt("%s is not a valid candidate (%s).\n", text, why);
    OutputBoth(m);
    free(m);
    // A single number refused is a run that did not do its work.
    CANDIDATES_REFUSED++;
}

long prp_fermat_base(long a, giant X, double k, uint64_t b, int64_t c, const char *text)
{
    if (!X || X->sign <= 0 || a < 2)
        return a;
    number_form f;
    form_init(&f);
    form_set_words(&f, k, b, c);
    int moved = 0;
    uint64_t v = choose_fermat_base((uint64_t)a, &f, X, 0, &moved);
    form_clear(&f);
    if (!moved)
        return a;
    char *m = prp_fmt("Fermat base %ld tells nothing about %s, using %lu.\n", a, text, (unsigned long)v);
    OutputBoth(m);
    free(m);
    return (long)v;
}
