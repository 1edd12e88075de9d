// Candidate dispatch: StopOnPrimed limits, base reading, the fold of the
// factors 2 of a word base into the exponent, and the call of the entry.
#include "primality/dispatch.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <string>

#include "primality/ccpentries.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "primality/llr.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "primality/plusminus.h"
#include "primality/proth.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"
#include "primality/wsprp.h"

giant gb = nullptr;
void (*dispatch_hook)(dispatch_entry entry) = nullptr;

int ispoweroftwo(uint64_t x) { return x != 0 && (x & (x - 1)) == 0; }

namespace {

// Decimal digits only, at least one.
bool isDecimal(const char *s)
{
    if (!s || !*s)
        return false;
    for (const char *p = s; *p; p++)
        if (*p < '0' || *p > '9')
            return false;
    return true;
}

// Value of a decimal text when it is below 2^32; *big set when it is not.
uint64_t smallValue(const char *s, bool *big)
{
    while (*s == '0' && s[1])
        s++;
    *big = strlen(s) > 10;
    if (*big)
        return 0;
    uint64_t v = strtoull(s, nullptr, 10);
    if (v >= (1ULL << 32)) {
        *big = true;
        return 0;
    }
    return v;
}

// StopOnPrimed key read as text of at most 19 characters, base 10.
long limitKey(const char *key)
{
    char buf[20];
    IniGetString(INI_FILE, key, buf, sizeof buf, "0");
    return strtol(buf, nullptr, 10);
}

// 1 when the StopOnPrimed limit in force (the first non-zero of K, N, B) has
// been reached by its counter.
bool limitReached(const char *k, const char *b, uint64_t n)
{
    std::string key;
    long limit = limitKey("StopOnPrimedK");
    if (limit) {
        key = std::string("ks") + k;
    } else if ((limit = limitKey("StopOnPrimedN")) != 0) {
        key = "ns" + std::to_string((unsigned long)n);
    } else if ((limit = limitKey("StopOnPrimedB")) != 0) {
        key = std::string("bs") + b;
    } else {
        return false;
    }
    char buf[20];
    IniGetString(INI_FILE, key.c_str(), buf, sizeof buf, "0");
    return strtol(buf, nullptr, 10) >= limit;
}

// Trial division of a Gaussian-Mersenne exponent by 2, 3, 5, 7, 9, 11, ...
// up to 65535: above that an exponent without a divisor is taken as prime.
bool gmExponentOk(uint64_t n)
{
    if (n <= 2)
        return false;
    for (uint64_t d = 2; d * d <= n && d <= 65535; d = (d + 1) | 1)
        if (n % d == 0)
            return false;
    return true;
}

bool plusOrMinusOne(int32_t c) { return c == 1 || c == -1; }

// j when the decimal text is 2^j (j >= 1), else -1 (also 0 for b = 1).
int powerOfTwoExponent(const char *b)
{
    mpz_t z;
    if (mpz_init_set_str(z, b, 10) != 0) {
        mpz_clear(z);
        return -1;
    }
    int j = -1;
    if (mpz_sgn(z) > 0 && mpz_popcount(z) == 1)
        j = (int)mpz_scan1(z, 0);
    mpz_clear(z);
    return j;
}

bool format19to21(uint64_t f) { return f == 19 || f == 20 || f == 21; }

// A refusal of the candidate with its reason.
void message(const char *fmt, const char *arg)
{
    char buf[256];
    snprintf(buf, sizeof buf, fmt, arg);
    OutputBoth(buf);
    CANDIDATES_REFUSED++;
}

// Decimal text shown in a refusal, cut to 40 characters.
std::string shown(const char *s)
{
    if (!s)
        return "(none)";
    std::string t(s, strnlen(s, 41));
    if (t.size() > 40)
        t = t.substr(0, 40) + "...";
    return t;
}

// Decimal text of k*m^n (malloc'ed), or null after a message when k is not
// a decimal number or the product would be too large.
char *foldedK(const char *k, uint64_t m, uint64_t n)
{
    if (!isDecimal(k)) {
        message("Test not done because k \"%s\" is not a decimal number.\n", shown(k).c_str());
        return nullptr;
    }
    double bits = (double)n * log2((double)m) + 3.33 * (double)strlen(k);
    if (bits > (double)(1u << 30)) {
        message("Test not done because k*%s^n is too large for this program.\n",
                std::to_string((unsigned long)m).c_str());
        return nullptr;
    }
    mpz_t z, t;
    mpz_init_set_str(z, k, 10);
    mpz_init(t);
    mpz_ui_pow_ui(t, (unsigned long)m, (unsigned long)n);
    mpz_mul(z, z, t);
    char *text = (char *)malloc(mpz_sizeinbase(z, 10) + 2);
    if (text)
        mpz_get_str(text, 10, z);
    else
        OutputBoth("Test not done because memory for k is not available.\n");
    mpz_clears(z, t, NULL);
    return text;
}

// Decimal text of 2^(e2-2)-1 (format 2) or 2^(e2-2)+1 (format 3), malloc'ed.
char *squareFormK(uint64_t format, uint64_t e2)
{
    mpz_t z;
    mpz_init(z);
    mpz_setbit(z, (mp_bitcnt_t)(e2 - 2));
    if (format == 2)
        mpz_sub_ui(z, z, 1);
    else
        mpz_add_ui(z, z, 1);
    char *text = (char *)malloc(mpz_sizeinbase(z, 10) + 2);
    if (text)
        mpz_get_str(text, 10, z);
    else
        OutputBoth("Test not done because memory for k is not available.\n");
    mpz_clear(z);
    return text;
}

// A candidate refused while its test ran: what the test had set up is
// released, the refusal goes to the results file, and the run goes on.
void refused(const char *k, const char *b, uint64_t n, int32_t c, const char *reason, int stack_depth)
{
    if (setup)
        fxgpdone();
    cur_stack_elem = stack_depth;
    free(gb);
    gb = nullptr;
    nbkbn_frees = nbkbn_mallocs = 0;
    CANDIDATES_REFUSED++;
    char buf[512];
    snprintf(buf, sizeof buf, "Test of k = %s, b = %s, n = %lu, c = %d not done: %s.\n", shown(k).c_str(),
             shown(b).c_str(), (unsigned long)n, (int)c, reason);
    clearline(100);
    OutputBoth(buf);
}

}  // namespace

dispatch_route dispatch_decide(uint64_t format, const char *b, uint64_t n, int32_t c,
                               int forceprp, int largebase, int testw)
{
    dispatch_route r = {DISPATCH_BAD_INPUT, 0, n, 1, 0, 0, 0};
    if (format == 6) {
        r.entry = gmExponentOk(n) ? DISPATCH_GMN : DISPATCH_GM_REFUSED;
        return r;
    }
    if (format == 8) {
        r.entry = DISPATCH_WSPRP;
        return r;
    }
    if (!isDecimal(b))
        return r;
    bool big;
    uint64_t bw = smallValue(b, &big);
    if (!big && bw == 0)
        return r;
    bool fp = forceprp != 0, pm = plusOrMinusOne(c);
    // A power of two of any size is k*2^(j*n)+c: the base-2 tests take it.
    int jpow = powerOfTwoExponent(b);
    if (jpow < 1 && (big || (largebase && format != 2 && format != 3))) {
        if ((format == 9 || format == 10) && !fp)
            r.entry = DISPATCH_GIS_CCP;
        else if (fp || !pm || format19to21(format))
            r.entry = DISPATCH_GIS_PRP;
        else
            r.entry = DISPATCH_GPLUSMINUS;
        r.base = bw;
        // Its value when it fits in 64 bits, else the largest word: never
        // the base of an earlier candidate.
        if (big) {
            errno = 0;
            unsigned long long v = strtoull(b, nullptr, 10);
            r.globalb = errno == ERANGE ? UINT64_MAX : (uint64_t)v;
        } else {
            r.globalb = bw;
        }
        return r;
    }

    int j = 0;
    uint64_t m = bw;
    if (jpow >= 1) {
        j = jpow;
        m = 1;
    } else {
        while (m % 2 == 0) {
            m /= 2;
            j++;
        }
    }
    if (j && n > UINT64_MAX / (uint64_t)j) {
        r.entry = DISPATCH_EXPONENT_TOO_LARGE;  // e2 would wrap round to another number
        return r;
    }
    r.e2 = (uint64_t)j * n;
    if ((bw > 2 || big) && j)
        r.halvings = m == 1 ? j - 1 : j;
    bool base2 = false;
    if (m == 1 && j >= 1) {
        base2 = true;
        r.m = 1;
        r.globalb = 2;
    } else if (m >= 3 && (1ULL << j) > m && format != 2 && format != 3 && !format19to21(format) &&
               format != 29 && format != 28 && !fp && pm) {
        // Format 28 is left out: its test takes the base and exponent as
        // given, and base 2 with e2 would drop the odd part.
        base2 = true;
        r.m = m;
        r.globalb = m;
    }
    if (base2) {
        if (format == 28) {
            r.entry = DISPATCH_IS_PRP;
            r.base = 2;
            r.exponent = r.e2;
            return r;
        }
        if (!(fp || !pm || format == 19)) {
            r.base = 2;
            r.exponent = r.e2;
            if (c == 1)
                r.entry = testw ? DISPATCH_PROTH_W : DISPATCH_PROTH_P;
            else
                r.entry = testw ? DISPATCH_KBN_W : DISPATCH_KBN_P;
            return r;
        }
        // General route with base 2 and exponent e2 (only a power-of-two
        // base gets here: a folded base needs c = +-1 and no ForcePRP).
        r.base = 2;
        r.exponent = r.e2;
        r.m = 1;
    } else {
        r.base = bw;
        r.exponent = n;
        r.m = 1;
        r.globalb = bw;
        r.halvings = 0;
    }
    if (format == 28)
        r.entry = DISPATCH_IS_PRP;
    else if ((format == 9 || format == 10) && !fp)
        r.entry = DISPATCH_IS_CCP;
    else if (fp || !pm || format19to21(format))
        r.entry = DISPATCH_IS_PRP;
    else
        r.entry = DISPATCH_PLUSMINUS;
    return r;
}

namespace {

// (2^(j*n)+-1)^2-2 is the number of formats 3 and 2, passed as the input
// loop passes it for b = 2: k = 2^(j*n-1)+-1, base 2, exponent j*n+1,
// c = -1.  As format 29 it would reach a k*2^e+c test.  k29 holds the new k.
void rewriteSquareForm(uint64_t *format, const char **k, const char **b, uint64_t *n, int32_t *c,
                       char *k29, size_t k29len)
{
    static const char two[] = "2";
    int j = *format == 29 && plusOrMinusOne(*c) && *n >= 1 ? powerOfTwoExponent(*b) : -1;
    if (j < 1 || *n > (UINT64_MAX - 1) / (uint64_t)j)
        return;
    uint64_t e = (uint64_t)j * *n;
    snprintf(k29, k29len, *c > 0 ? "(2^%lu+1)" : "(2^%lu-1)", (unsigned long)(e - 1));
    *format = *c > 0 ? 3 : 2;
    *k = k29;
    *b = two;
    *n = e + 1;
    *c = -1;
    n_orig = *n;
    gformat = *format;
}

// The routes that end in a refusal; 1 when r is one of them.
int refuseRoute(const dispatch_route &r, const char *b, uint64_t n)
{
    char buf[200];
    switch (r.entry) {
    case DISPATCH_GM_REFUSED:
        snprintf(buf, sizeof buf, "Gaussian-Mersenne prime test not done because %lu is not an odd prime.\n",
                 (unsigned long)n);
        OutputBoth(buf);
        CANDIDATES_REFUSED++;
        return 1;
    case DISPATCH_EXPONENT_TOO_LARGE:
        snprintf(buf, sizeof buf, "Test not done because the exponent of two of %s^%lu does not fit in 64 bits.\n",
                 shown(b).c_str(), (unsigned long)n);
        OutputBoth(buf);
        CANDIDATES_REFUSED++;
        return 1;
    case DISPATCH_BAD_INPUT:
        if (!isDecimal(b))
            message("Test not done because the base \"%s\" is not a decimal number.\n", shown(b).c_str());
        else
            message("Test not done because the base %s is not at least 1.\n", shown(b).c_str());
        return 1;
    default:
        return 0;
    }
}

// The Wieferich wrappers take k and the exponent of two only: a folded odd
// part goes into k, or they would test another number.  Formats 3 and 2
// carry k as "(2^m+-1)": its value is 2^(e2-2)+-1.
int callWieferichEntry(const dispatch_route &r, uint64_t format, const char *k, uint64_t n, uint64_t shift,
                       int *res)
{
    char *kt = const_cast<char *>(k);
    char *kw = r.m > 1 ? foldedK(k, r.m, n)
               : (format == 2 || format == 3) && r.e2 >= 2 ? squareFormK(format, r.e2)
                                                           : kt;
    if (!kw)
        return 1;
    int result = r.entry == DISPATCH_PROTH_W ? isProthW(format, kw, r.e2, shift, res)
                                             : isKBNW(format, kw, r.e2, shift, res);
    if (kw != kt)
        free(kw);
    return result;
}

// The entries that take the base as a giant (gb, made here and released
// after the call) or as the word of the route.
int callBaseEntry(const dispatch_route &r, uint64_t format, const char *k, const char *b, uint64_t n,
                  int32_t c, uint64_t shift, int *res)
{
    size_t len = strlen(b);
    if (len > (size_t)GIANT_MAX_DIGITS) {
        message("Test not done because the base has too many digits (%s...).\n", shown(b).c_str());
        return 1;
    }
    gb = newgiant((int)len + 8);
    nbkbn_mallocs++;
    ctog(b, gb);
    for (int i = 0; i < r.halvings; i++)
        gshiftright(1, gb);
    if (r.globalb)
        globalb = r.globalb;
    uint64_t inbase = strtoull(b, nullptr, 10);  // word base of the input (Proth, LLR)
    char *kt = const_cast<char *>(k);
    int result = 1;
    switch (r.entry) {
    case DISPATCH_GIS_CCP: result = gIsCCP(format, k, b, gb, n, c, shift, res); break;
    case DISPATCH_GIS_PRP: result = gIsPRP(format, k, b, gb, n, c, shift, res); break;
    case DISPATCH_GPLUSMINUS: result = gplusminustest(k, b, gb, n, c, shift, res); break;
    case DISPATCH_IS_PRP: result = IsPRP(format, k, r.base, r.exponent, c, shift, res); break;
    case DISPATCH_IS_CCP: result = IsCCP(format, k, r.base, r.exponent, c, shift, res); break;
    case DISPATCH_PLUSMINUS: result = plusminustest(k, r.base, gb, r.exponent, c, shift, res); break;
    case DISPATCH_PROTH_P: result = isProthP(format, k, r.m, r.e2, inbase, n, shift, res); break;
    case DISPATCH_PROTH_W:
    case DISPATCH_KBN_W: result = callWieferichEntry(r, format, k, n, shift, res); break;
    case DISPATCH_KBN_P:
        result = isKBNP((unsigned long)format, kt, (unsigned long)r.m, (unsigned long)r.e2, (unsigned long)inbase,
                        (unsigned long)n, (unsigned long)shift, res);
        break;
    default: break;
    }
    if (dispatch_hook)
        dispatch_hook(r.entry);
    free(gb);
    gb = nullptr;
    nbkbn_frees++;
    return result;
}

// One candidate past the StopOnPrimed gate: its route, then its entry.
int dispatchCandidate(uint64_t format, const char *k, const char *b, uint64_t n, int32_t c, uint64_t shift,
                      int *res)
{
    dispatch_route r = dispatch_decide(format, b, n, c, (int)IniFileGetInt("ForcePRP", 0),
                                       (int)IniFileGetInt("LargeBase", 0), (int)IniFileGetInt("TestW", 0));
    if (refuseRoute(r, b, n))
        return 1;
    int result;
    if (r.entry == DISPATCH_GMN)
        result = isGMNP(k, n, res);
    else if (r.entry == DISPATCH_WSPRP)
        result = isWSPRP(const_cast<char *>(k), (unsigned long)n, res);
    else
        return callBaseEntry(r, format, k, b, n, c, shift, res);
    if (dispatch_hook)
        dispatch_hook(r.entry);
    return result;
}

}  // namespace

int process_num(uint64_t format, const char *k, const char *b, uint64_t n, int32_t c,
                uint64_t shift, int *res)
{
    int dummy = 0;
    if (!res)
        res = &dummy;
    n_orig = n;
    gformat = format;
    nbkbn_frees = 0;
    nbkbn_mallocs = 0;
    if (!k)
        k = "";
    if (!b)
        b = "";

    int result = 1;
    *res = 0;
    char k29[48];  // k of a rewritten square form: lives as long as k may point to it
    const int stack_depth = cur_stack_elem;
    ++CANDIDATE_GUARD;
    try {
        if (!limitReached(k, b, n)) {  // else skipped silently
            rewriteSquareForm(&format, &k, &b, &n, &c, k29, sizeof k29);
            result = dispatchCandidate(format, k, b, n, c, shift, res);
        }
    } catch (const CandidateRefused &why) {
        refused(k, b, n, c, why.reason, stack_depth);
        *res = 0;
        result = 1;
    }
    --CANDIDATE_GUARD;

    if (nbkbn_frees != nbkbn_mallocs) {
        printf("Number of KBN mallocs = %d although Number of KBN frees = %d\n", nbkbn_mallocs,
               nbkbn_frees);
        fflush(stdout);
    }
    nbkbn_frees = 0;
    nbkbn_mallocs = 0;
    return result == 0 ? 0 : 1;
}
