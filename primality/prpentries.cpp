// PRP entries (IsPRP, gIsPRP and the DivPhi search) and the PRP dispatch.
#include "primality/prpentries.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/prpform.h"
#include "frameio/settings.h"
#include "smallproof/smallpath.h"
#include "primality/testglobals.h"
#include "primality/fermatprp.h"  // sgb

// Decides whether a candidate such as k*b^n+c is a probable prime. An entry call is packed into
// one record, from which the value, the display text and the globals N, gk, klen, Nlen and nbdg
// are built before a test is chosen. Numbers under 400 digits go to the small-number path, the
// others to isPRPinternal, which picks the fast or general modulus and adds a Lucas stage after a
// passed Fermat stage. Format 28 runs a descending series of DivPhi tests instead. The tests read
// N, gk and M as globals, so these must be set before the dispatch and are freed after it.
uint64_t gformat = 0;
uint64_t n_orig = 0;
unsigned long mask = 0;
char sgd[SGD_LEN] = "";
unsigned long ndiff = 0;
int klen = 0;

// Joins the two low 16-bit digits of B: digits 1 and 2 give 1 + 2*65536 = 131073. A null, zero or
// negative B and one of more than two digits give 0, which callers take as "no word base" and
// answer with the general modulus.
uint64_t wordBase(giant B)
{
    if (!B || B->sign <= 0 || B->sign > 2)
        return 0;
    uint64_t v = B->digits[0];
    if (B->sign == 2)
        v |= (uint64_t)B->digits[1] << 16;
    return v;
}

namespace {

// What one entry call is about.
struct entry {
    uint64_t format;
    const char *sgk;       // k argument text
    const char *btext;     // base text (gIsPRP), or null (IsPRP: b and sgb)
    uint64_t b;            // IsPRP: the word base; gIsPRP: B's word value or 0
    uint64_t n;
    int32_t c;
    uint64_t shift;
};

// n is prime, by trial division up to 65535.
int exponent_is_prime(uint64_t n)
{
    // The step (d + 1) | 1 visits 2, 3, 5, 7, 9 and so on. The answer is exact for n below 2^32;
    // above that, 1 means only that no divisor up to 65535 was found.
    if (n < 2)
        return 0;
    for (uint64_t d = 2; d * d <= n && d <= 65535; d = (d + 1) | 1)
        if (n % d == 0)
            return 0;
    return 1;
}

// The display text of the table of formats (the giant-base column when
// e.btext is set).  *repbase gets the text string_rep is built from.
char *display_text(const entry &e, const char *ktext, const mpz_t bz, char **repbase)
{
    // Sign and magnitude are printed apart, so c = -1 shows as "-1" and c = 0 as "+0". Negating
    // after the cast to long keeps the most negative 32-bit c from overflowing where long has 64
    // bits.
    char sign = e.c < 0 ? '-' : '+';
    long ac = e.c < 0 ? -(long)e.c : (long)e.c;
    unsigned long b = (unsigned long)e.b;
    const char *bt = e.btext ? e.btext : sgb;
    // The word-base entry shows the global n_orig rather than e.n, so n_orig must be set before
    // IsPRP is called.
    unsigned long n = (unsigned long)(e.btext ? e.n : n_orig);
    char *t;
    *repbase = nullptr;
    if (e.format == 20 || e.format == 21) {
        if (!e.btext || e.b)
            t = prp_fmt("(%lu^%lu-1)/%lu", b, n, b - 1);
        else
            t = prp_fmt("(%s^%lu-1)/(%s-1)", bt, n, bt);
    } else if (e.format == 2 || e.format == 3) {
        t = prp_fmt(e.format == 2 ? "%s*2^%lu%c1 = (2^%lu-1)^2 - 2" : "%s*2^%lu%c1 = (2^%lu+1)^2 - 2", e.sgk, n,
                    '-', (unsigned long)(e.n - 1));
    } else if (e.format == 29) {
        t = prp_fmt("(%s^%lu%c%ld)^2-2", bt, n, sign, ac);
    } else if (mask & 0x8000) {
        if (e.btext)
            t = prp_fmt("%s^%lu%c%ld", bt, n, sign, ac);
        else
            t = prp_fmt("%lu^%lu%c%ld", b, n, sign, ac);
    } else if (strcmp(ktext, "1") == 0) {
        if (e.btext && e.format == 19) {
            // The divisors stay out of *repbase because prp_entry hands sgd to build_string_rep
            // separately.
            t = prp_fmt("(%s^%lu%c%ld)/%s", bt, n, sign, ac, sgd);
            *repbase = prp_fmt("%s^%lu%c%ld", bt, n, sign, ac);
        } else {
            t = prp_fmt("%s^%lu%c%ld", bt, n, sign, ac);
        }
    } else if (e.format == 19) {
        if (e.btext) {
            t = prp_fmt("(%s*%s^%lu%c%ld)/%s", ktext, bt, n, sign, ac, sgd);
            *repbase = prp_fmt("%s*%s^%lu%c%ld", ktext, bt, n, sign, ac);
        } else {
            t = prp_fmt("%s*%s^%lu%c%ld", ktext, bt, n, sign, ac);
        }
    } else if (e.n != 0 || e.c != 0) {
        t = prp_fmt("%s*%s^%lu%c%ld", ktext, bt, n, sign, ac);
    } else {
        t = prp_fmt("%s", ktext);
    }
    // Replaces the text chosen above, since k = b^ndiff-1 makes k*b^n a difference of two powers.
    // With b = 3, ndiff = 2 and n = 5, 8*3^5 = 3^7-3^5 = 1944.
    if (e.format == 23 || e.format == 24) {
        free(t);
        if (e.btext)
            t = prp_fmt("%s^%lu-%s^%lu%c%ld", bt, (unsigned long)(e.n + ndiff), bt, n, sign, ac);
        else
            t = prp_fmt("%lu^%lu-%lu^%lu%c%ld", b, (unsigned long)(e.n + ndiff), b, n, sign, ac);
    }
    (void)bz;
    // A copy, not the same pointer, because the caller frees both texts.
    if (!*repbase)
        *repbase = prp_fmt("%s", t);
    return t;
}

// Divides N by every piece of sgd.  1 when all divide; else the message is
// printed and 0 returned.
int divide_known_factors(mpz_t Nz, const char *display)
{
    // Nz is reduced in place, one '/'-separated piece at a time, so a factor listed twice must
    // divide twice. For Nz = 2047 and "23/89" it becomes 89, then 1. On failure Nz may already be
    // partly divided and must not be used.
    size_t len = strlen(sgd);
    size_t pos = 0;
    mpz_t f;
    mpz_init(f);
    int ok = 1;
    while (ok) {
        size_t end = pos;
        while (end < len && sgd[end] != '/')
            end++;
        size_t plen = end - pos;
        int digits = plen > 0;
        for (size_t i = pos; i < end; i++)
            if (sgd[i] < '0' || sgd[i] > '9')
                digits = 0;
        if (!digits) {
            // An empty piece has no value: show the whole list then.
            char *piece = plen ? prp_fmt("%.*s", (int)plen, sgd + pos) : prp_fmt("%s", sgd);
            char *m = prp_fmt("invalid digit string : %s\n", piece);
            OutputBoth(m);
            free(m);
            free(piece);
            ok = 0;
            break;
        }
        char *piece = prp_fmt("%.*s", (int)plen, sgd + pos);
        mpz_set_str(f, piece, 10);
        free(piece);
        // GMP counts 0 as a divisor of 0, so a zero factor is ruled out by itself before
        // mpz_divexact could divide by it.
        if (mpz_sgn(f) == 0 || !mpz_divisible_p(Nz, f)) {
            char *m = prp_fmt("%s is not an integer!\n", display);
            OutputBoth(m);
            free(m);
            quotient = 0;
            ok = 0;
            break;
        }
        mpz_divexact(Nz, Nz, f);
        if (end >= len)
            break;
        pos = end + 1;
    }
    mpz_clear(f);
    return ok;
}

// Tests the global N; text serves only the message. The return is 1 because this short test has no
// way to stop midway.
int tiny_path(const char *text, int *res)
{
    *res = isProbablePrime();
    clearline(100);
    if (*res) {
        char *m = prp_fmt("%s is a probable prime.\n", text);
        OutputStr("\033[7m");
        OutputBoth(m);
        OutputStr("\033[0m");
        free(m);
    } else {
        char *m = prp_fmt("%s is not prime.\n", text);
        OutputBoth(m);
        free(m);
    }
    return 1;
}

// The pointers are nulled so that a second call, or the free(N) at the start of a DivPhi step,
// does no harm.
void free_numbers(void)
{
    free(N);
    free(gk);
    N = nullptr;
    gk = nullptr;
}

// The DivPhi search of IsPRP: which Phi(b^D, 2) the candidate k*b^n+1 divides.
int divphi_search(const entry &e, int *res)
{
    *res = 0;
    mpz_t kz, bz, Mz, Nz;
    mpz_inits(kz, bz, Mz, Nz, NULL);
    prp_ktext_value(e.sgk, kz);
    mpz_set_ui(bz, e.b);
    char *ktext = prp_mpztext(kz);
    char *repbase = nullptr;
    char *display = display_text(e, ktext, bz, &repbase);
    int r = 1;
    // n is checked first because D below is an int and starts at n.
    if (e.n > (uint64_t)INT_MAX || !prp_form_value(28, kz, bz, e.n, 1, Mz)) {
        prp_refuse(display, "exponent too large");
    } else if (e.b < 2 || e.b > 0xFFFFFFFFULL) {
        prp_refuse(display, "base out of range");
    } else {
        gk = prp_giant(kz);
        // M, the candidate k*b^n+1, stays fixed through the search, while N becomes b^D+1 for each
        // D.
        M = prp_giant(Mz);
        klen = bitlen(gk);
        double k = prp_kvalue(gk);
        globalk = mpz_get_d(kz);
        // Saved here and put back after the loop, so the forced Fermat-only mode does not leak
        // into the next candidate.
        int fermat_only_in = fermat_only;
        fermat_only = 1;
        int D = (int)e.n;
        usingDivPhi_m = D;
        quotient = 0;
        prp_unit()->known_factors = nullptr;
        string_rep_truncated = 0;
        build_string_rep(display, nullptr);
        // D falls from n while the test passes. With n = 10, passes at 10, 9 and 8 and a failure
        // at 7 give the conclusion Phi(b^8,2). A failure at D = n prints no conclusion, and
        // passing down to D = 1 concludes with exponent 1.
        while (D >= 1) {
            char *m = prp_fmt("Starting test if %s divides Phi(%s^%d,2)\n", display, sgb, D);
            OutputStr(m);
            free(m);
            mpz_ui_pow_ui(Nz, e.b, (unsigned long)D);
            mpz_add_ui(Nz, Nz, 1);
            free(N);
            N = prp_giant(Nz);
            r = isPRPinternal(display, k, e.b, e.n, 1, res);
            // A stop request leaves the loop without a conclusion but still runs the clean-up
            // below.
            if (r == 0)
                break;
            if (*res) {
                D--;
                usingDivPhi_m = D;
                if (D == 0) {
                    m = prp_fmt("Conclusion: %s Divides Phi(%s^%d,2)\n", display, sgb, 1);
                    OutputBoth(m);
                    free(m);
                }
            } else {
                if ((uint64_t)D < e.n) {
                    m = prp_fmt("Conclusion: %s Divides Phi(%s^%d,2)\n", display, sgb, D + 1);
                    OutputBoth(m);
                    free(m);
                }
                break;
            }
        }
        // Must return to 0: isPRPinternal takes any other value as DivPhi mode and would skip
        // resume and the Lucas stage for later candidates.
        usingDivPhi_m = 0;
        fermat_only = fermat_only_in;
        free(M);
        M = nullptr;
        free_numbers();
    }
    free(display);
    free(repbase);
    free(ktext);
    mpz_clears(kz, bz, Mz, Nz, NULL);
    return r;
}

// IsPRP and gIsPRP.
int prp_entry(const entry &e, giant B, int *res)
{
    *res = 0;
    // Formats 19, 20 and 21 may clear strong for this candidate alone; it is restored on the
    // common way out.
    int strong_in = strong;
    mpz_t kz, bz, Nz, t;
    mpz_inits(kz, bz, Nz, t, NULL);
    if (B)
        gtompz(B, bz);
    else
        mpz_set_ui(bz, e.b);

    // k, and its text before a form replaces it.
    prp_ktext_value(e.sgk, kz);
    // The shift goes in before the text is made, so the k shown already includes 2^shift.
    mpz_mul_2exp(kz, kz, (mp_bitcnt_t)e.shift);
    char *ktext = prp_mpztext(kz);
    if (e.format == 20 || e.format == 21) {
        mpz_set_ui(kz, 1);
    } else if (e.format == 2 || e.format == 3) {
        // (2^(n-1)-+1)^2-2 equals (2^(n-2)-+1)*2^n-1, hence this k. For format 2 and n = 5, k = 7
        // and 7*32-1 = 223 = 15^2-2. Below n = 2 there is no such power and k becomes 0.
        if (e.n >= 2) {
            mpz_set_ui(kz, 0);
            mpz_setbit(kz, (mp_bitcnt_t)(e.n - 2));
            if (e.format == 2)
                mpz_sub_ui(kz, kz, 1);
            else
                mpz_add_ui(kz, kz, 1);
        } else {
            mpz_set_ui(kz, 0);
        }
    }
    // Keyed on the global gformat, while display_text looks at e.format; the two must agree for
    // the text to name the number tested.
    if (gformat == 23 || gformat == 24) {
        mpz_pow_ui(kz, bz, ndiff);
        mpz_sub_ui(kz, kz, 1);
    }

    // Changes the global list itself, since divide_known_factors splits only at '/'. It comes
    // before display_text so that the text shows the same separators.
    if (e.format == 19)
        for (char *p = sgd; *p; p++)
            if (*p == '.')
                *p = '/';
    char *repbase = nullptr;
    char *display = display_text(e, ktext, bz, &repbase);
    work_unit *wu = prp_unit();
    int r = 1;
    int decided = 0;

    if (!prp_form_value(e.format, kz, bz, e.n, e.c, Nz)) {
        prp_refuse(display, "too large for this program");
        decided = 1;
    } else if (mpz_sgn(Nz) < 0) {
        prp_refuse(display, "not a positive number");
        decided = 1;
    }

    if (!decided && (e.format == 20 || e.format == 21)) {
        // A composite n gives an algebraic factorisation: (10^6-1)/9 = 111111 = 111*1001.
        if (!exponent_is_prime(e.n)) {
            char *m = prp_fmt("%s is not prime because %lu is not prime!\n", display, (unsigned long)e.n);
            OutputBoth(m);
            free(m);
            decided = 1;
        } else {
            mpz_sub_ui(t, bz, 1);
            // Base 1 makes the divisor 0, so its sign is checked before any division.
            if (mpz_sgn(t) <= 0 || !mpz_divisible_p(Nz, t)) {
                char *m = prp_fmt("%s is not an integer!\n", display);
                OutputBoth(m);
                free(m);
                decided = 1;
            } else {
                mpz_divexact(Nz, Nz, t);
                if (!B)
                    strong = 0;
            }
        }
    }

    const char *factors = nullptr;
    if (!decided && e.format == 19) {
        // M keeps the undivided value; N is built later from the cofactor left in Nz.
        M = prp_giant(Nz);
        if (!divide_known_factors(Nz, display)) {
            decided = 1;
        } else {
            quotient = 1;
            strong = 0;
            wu->residue_type = 5;
            // The work unit points at the global sgd, so the list must not change while the test
            // runs.
            wu->known_factors = sgd;
            factors = sgd;
        }
    } else if (!decided) {
        // Clears a factor list that an earlier format 19 candidate may have left in the work unit.
        wu->known_factors = nullptr;
    }

    if (!decided) {
        N = prp_giant(Nz);
        gk = prp_giant(kz);
        build_string_rep(repbase, factors);
        Nlen = (uint64_t)bitlen(N);
        klen = bitlen(gk);
        nbdg = gnbdg(N, 10);
        double k = prp_kvalue(gk);
        // A base of 2^32 or more has no word value. Then k = 0.0 sends isPRPinternal to the
        // general modulus.
        uint64_t bw = B ? wordBase(B) : (e.b <= 0xFFFFFFFFULL ? e.b : 0);
        // (b^n+c)^2-2 is not the special form k*b^n+c.
        if (e.format == 29 || bw == 0)
            k = 0.0;
        // The small-number path gets its number from N and does not use k; r stays 1, so the
        // candidate counts as finished.
        if (nbdg < 400)
            setupok(N, repbase, res, factors);
        else if (B)
            r = gisPRPinternal(display, k, B, e.n, e.c, res);
        else
            r = isPRPinternal(display, k, bw, e.n, e.c, res);
    } else {
        *res = 0;
    }

    strong = strong_in;
    if (e.format == 19) {
        free(M);
        M = nullptr;
    }
    free_numbers();
    if (B)
        quotient = 0;
    free(display);
    free(repbase);
    free(ktext);
    mpz_clears(kz, bz, Nz, t, NULL);
    return r;
}

}  // namespace

int IsPRP(uint64_t format, const char *sgk, uint64_t b, uint64_t n, int32_t c, uint64_t shift, int *res)
{
    // The null btext marks a word base throughout. The format 28 search uses neither c nor shift:
    // it fixes c at 1.
    entry e = {format, sgk, nullptr, b, n, c, shift};
    if (format == 28)
        return divphi_search(e, res);
    return prp_entry(e, nullptr, res);
}

int gIsPRP(uint64_t format, const char *sgk, const char *sgbtext, giant B, uint64_t n, int32_t c, uint64_t shift,
           int *res)
{
    // A refused base counts as a finished candidate, so the run goes on.
    if (!B || B->sign <= 0) {
        prp_refuse(sgbtext ? sgbtext : "?", "the base is not a positive number");
        *res = 0;
        return 1;
    }
    // btext must not be null here, because display_text would then treat the call as one with a
    // word base.
    entry e = {format, sgk, sgbtext ? sgbtext : "", wordBase(B), n, c, shift};
    return prp_entry(e, B, res);
}

int isProbablePrime(void)
{
    // Rejects a missing number as well as 0 and 1.
    if (!N || N->sign <= 0 || bitlen(N) < 2)
        return 0;
    long a = IniGetInt(INI_FILE, "FBase", 3);
    // Bases 0 and 1 pass every number; an unusable setting takes the default.
    if (a < 2 || a > INT_MAX)
        a = 3;
    int digits = N->sign + 4;
    // Double size leaves room for the products formed before each reduction.
    giant x = newgiant(2 * digits);
    giant am = newgiant(digits);
    itog((int)a, x);
    itog((int)a, am);
    // Without this reduction N = 3 with a = 3 would fail: 3^3 mod 3 is 0, which must be compared
    // with 0, not 3. Comparing a^N with a also lets Carmichael numbers such as 561 pass to every
    // base.
    modg(N, am);
    powermodg(x, N, N);
    // a^N = a (mod N), compared with a reduced mod N so that primes up to a pass.
    int r = gcompg(x, am) == 0;
    free(x);
    free(am);
    return r;
}

int isPRPinternal(const char *text, double k, uint64_t b, uint64_t n, int64_t c, int *res)
{
    *res = 0;
    if (!N || N->sign <= 0) {
        OutputBoth("Probable prime test called without a number to test.\n");
        return 1;
    }
    work_unit *wu = prp_unit();
    wu->k = k;
    wu->b = b;
    wu->n = n;
    wu->c = c;
    // The DivPhi step tests M, not N: no tiny path, resume or Lucas stage.
    int divphi = usingDivPhi_m != 0;
    // k = 0.0 or a word base of 0 means that no special form is available, and the slow variants
    // work from N alone.
    int fast = k >= 1.0 && b >= 2;
    uint64_t nlen = (uint64_t)bitlen(N);

    if (!divphi) {
        char lname[16], fname[16];
        tempFileName(lname, sizeof lname, 'L', N);
        tempFileName(fname, sizeof fname, 'F', N);
        // A save file under either name, derived from N, means an earlier run had reached the
        // Lucas stage, so the Fermat stage is not repeated.
        if (fileExists(lname) || fileExists(fname)) {
            if (fast)
                return fastIsFrobeniusPRP(k, b, n, c, text, res);
            if (nlen >= 50)
                return slowIsFrobeniusPRP(text, res);
            return tiny_path(text, res);
        }
        // General-modulus numbers under 50 bits get the plain Fermat check on giants instead of
        // the slow variants.
        if (!fast && nlen < 50)
            return tiny_path(text, res);
        // With this setting the Lucas stage runs alone, without a Fermat test first.
        if (IniGetInt(INI_FILE, "LucasPRPtest", 0)) {
            fxgpclear_timers();
            return fast ? fastIsFrobeniusPRP(k, b, n, c, text, res) : slowIsFrobeniusPRP(text, res);
        }
    }
    int r = fast ? fastIsPRP(k, b, n, c, text, res) : slowIsPRP(text, res);
    // The second stage is only for a candidate that passed the first and is still open. A stop (r
    // = 0) must return at once, and a failed Fermat test already settles compositeness.
    if (r == 0 || *res == 0 || fermat_only || divphi || prp_small_decided)
        return r;
    if (IniGetInt(INI_FILE, "FermatPRPtest", 0))
        return r;
    // Writes over *res, so the final verdict is that of the Lucas stage.
    return fast ? fastIsFrobeniusPRP(k, b, n, c, text, res) : slowIsFrobeniusPRP(text, res);
}

int gisPRPinternal(const char *text, double k, giant B, uint64_t n, int64_t c, int *res)
{
    // A base that fits 32 bits can still take the fast path; a larger one becomes 0 and takes the
    // general modulus whatever k is.
    return isPRPinternal(text, k, wordBase(B), n, c, res);
}
