// Recognition of the NewPGen and ABC headers of an input file.
#include <cctype>
#include <cstdarg>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "frame/mainloop.h"

namespace {

// Text of an ABC header: after "ABC", leading white space skipped, cut at
// the first white space.
void abcForm(const char *line, char *form, size_t len)
{
    // The line must start with "ABC", since three characters are stepped over unchecked. "ABC
    // $a*$b^$c // note" gives "$a*$b^$c", so a remark after a blank has no effect on the form.
    const char *p = line + 3;
    while (*p && isspace((unsigned char)*p))
        p++;
    size_t i = 0;
    // Stops one short of len so that the terminator still fits; a longer form is cut.
    while (p[i] && !isspace((unsigned char)p[i]) && i + 1 < len) {
        form[i] = p[i];
        i++;
    }
    form[i] = 0;
}

void clearHeader(InputHeader *h)
{
    // takeHeader copies the fixed texts of an ABC form only when they are not empty, so a text
    // left over from the preceding header would reach the globals as a value of this one.
    memset(h, 0, sizeof *h);
    h->format = -1;
    h->chain = 1;
}

}  // namespace

namespace {

// Matches the whole of form against pat, whose conversions are
//   %U  digits, an unsigned 64-bit value        (uint64_t *)
//   %C  digits, a value up to 2^31 - 1          (int32_t *)
//   %S  a sign and digits, a 32-bit value       (int32_t *)
//   %K  a positive 64-bit number as %lli reads it: decimal, 0x hex or 0 octal (long long *)
// and whose other characters stand for themselves. False for any text left
// over or a value out of range.
bool matchForm(const char *form, const char *pat, ...)
{
    va_list ap;
    va_start(ap, pat);
    const char *s = form;
    bool ok = true;
    for (const char *q = pat; ok && *q; q++) {
        if (*q != '%') {
            ok = *s++ == *q;
            continue;
        }
        char conv = *++q;
        if (conv == 'K') {
            ok = isdigit((unsigned char)*s);
            if (!ok) break;
            errno = 0;
            char *end = nullptr;
            long long v = strtoll(s, &end, 0);
            ok = errno == 0 && v > 0 && end != s;
            *va_arg(ap, long long *) = v;
            s = end;
            continue;
        }
        bool neg = false;
        if (conv == 'S') {
            ok = *s == '+' || *s == '-';
            neg = *s++ == '-';
            if (!ok) break;
        }
        ok = isdigit((unsigned char)*s);
        uint64_t v = 0;
        uint64_t max = conv == 'U' ? UINT64_MAX : (uint64_t)INT32_MAX + (neg ? 1 : 0);
        for (; ok && isdigit((unsigned char)*s); s++) {
            unsigned d = (unsigned)(*s - '0');
            ok = v <= (max - d) / 10;
            v = v * 10 + d;
        }
        if (!ok) break;
        if (conv == 'U')
            *va_arg(ap, uint64_t *) = v;
        else
            *va_arg(ap, int32_t *) = neg ? (int32_t)(-(int64_t)v) : (int32_t)v;
    }
    va_end(ap);
    return ok && *s == 0;
}

}  // namespace

long recognizeAbcHeader(const char *line, InputHeader *h)
{
    clearHeader(h);
    static char form[LINE_BUF_LEN];
    abcForm(line, form, sizeof form);

    struct Exact {
        const char *text;
        long format;
        int fields;
    };
    // Exact forms, in the order they are compared (the patterns with a fixed
    // k and b sit between "($a*$b^$c$d)/$e" and "$a^$b-$a^$c$d").
    static const Exact first[] = {{"($a^$b-1)/($a-1)", 21, 0}, {"($a*$b^$c$d)/$e", 19, 5}};
    static const Exact second[] = {
        {"$a^$b-$a^$c$d", 24, 0}, {"(2^$a$b)^2-2", 3, 0}, {"($a^$b$c)^2-2", 29, 0},
        {"DivPhi($a*$b^$c+1)", 28, 0}, {"(10^$a-1)/9", 20, 0}, {"$a*$b^$a$c", 4, 0},
        {"$a*$b^$c$d", 18, 4}, {"$a*2^$b+1", 5, 0}, {"4^$a+1", 6, 0},
        {"(2^$a+1)/3", 8, 0}, {"$a^$b+1", 22, 0}, {"$a$b$c", 26, 0},
        {"$a$b", 25, 0}, {"$a", 27, 0}};

    for (const Exact &e : first)
        if (strcmp(form, e.text) == 0) {
            h->format = e.format;
            h->fields = e.fields;
            return h->format;
        }

    // The whole form must be understood: every pattern below is matched to
    // the end of the form, its numbers within the range the tests take.
    uint64_t k = 0, b = 0, d = 0, n = 0;
    int32_t c = 0;
    if (matchForm(form, "(%U*%U^n%S)/%U", &k, &b, &c, &d) && k > 0 && b > 1 && d > 0) {
        h->format = 19;
        h->fields = 1;
        h->k = k;
        h->b = b;
        h->c = c;
        snprintf(h->dtext, sizeof h->dtext, "%llu", (unsigned long long)d);
        h->hasdtext = 1;
        return h->format;
    }
    if (matchForm(form, "%U*%U^n%S", &k, &b, &c) && k > 0 && b > 1) {
        h->format = 18;
        h->fields = 1;
        h->k = k;
        h->b = b;
        h->c = c;
        return h->format;
    }
    for (const Exact &e : second)
        if (strcmp(form, e.text) == 0) {
            h->format = e.format;
            h->fields = e.fields;
            return h->format;
        }

    // Patterns with fixed values, in order.
    if (matchForm(form, "$a*$b^%U+%C", &n, &c)) {
        h->format = 15, h->n = n, h->c = c;
        return h->format;
    }
    if (matchForm(form, "$a*$b^%U-%C", &n, &c)) {
        h->format = 15, h->n = n, h->c = -c;
        return h->format;
    }
    if (matchForm(form, "$a*$b^%U$c", &n) || matchForm(form, "$a*$b^%U+$c", &n)) {
        h->format = 16, h->n = n;
        return h->format;
    }
    if (matchForm(form, "$a*$b^$c+%C", &c)) {
        h->format = 17, h->c = c;
        return h->format;
    }
    if (matchForm(form, "$a*$b^$c-%C", &c)) {
        h->format = 17, h->c = -c;
        return h->format;
    }
    if (matchForm(form, "$a^$b-$a^$c+%C", &c)) {
        h->format = 23, h->c = c;
        return h->format;
    }
    if (matchForm(form, "$a^$b-$a^$c-%C", &c)) {
        h->format = 23, h->c = -c;
        return h->format;
    }
    long long q = 0;
    if (matchForm(form, "%K*$a^$b+%C", &q, &c)) {
        h->format = 11, h->c = c;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    if (matchForm(form, "%K*$a^$b-%C", &q, &c)) {
        h->format = 11, h->c = -c;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    if (matchForm(form, "%K*$a^$b$c", &q) || matchForm(form, "%K*$a^$b+$c", &q)) {
        h->format = 12;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    if (matchForm(form, "$a*%K^$b+%C", &q, &c) && q > 1) {
        h->format = 13, h->c = c;
        snprintf(h->btext, sizeof h->btext, "%lld", q);
        return h->format;
    }
    if (matchForm(form, "$a*%K^$b-%C", &q, &c) && q > 1) {
        h->format = 13, h->c = -c;
        snprintf(h->btext, sizeof h->btext, "%lld", q);
        return h->format;
    }
    if (matchForm(form, "$a*%K^$b$c", &q) && q > 1) {
        h->format = 14;
        snprintf(h->btext, sizeof h->btext, "%lld", q);
        return h->format;
    }
    h->format = -1;
    return -1;
}

namespace {

// A %lu field must begin with a digit (strtoul would wrap "-1") and fit.
bool unsignedField(const char *s, unsigned long long max, unsigned long long *v)
{
    while (isspace((unsigned char)*s))
        s++;
    if (!isdigit((unsigned char)*s)) return false;
    errno = 0;
    unsigned long long x = strtoull(s, nullptr, 10);
    if (errno == ERANGE || x > max) return false;
    *v = x;
    return true;
}

// A %lli field that fits 64 bits.
bool signedField(const char *s, long long *v)
{
    errno = 0;
    long long x = strtoll(s, nullptr, 0);
    if (errno == ERANGE) return false;
    *v = x;
    return true;
}

}  // namespace

int readNewPgenHeader(const char *line, InputHeader *h)
{
    long long lim = 0, base = 0;
    char letter = 0;
    unsigned long chain = 0, mask = 0;
    int at[5] = {0, 0, 0, 0, 0};
    int got = sscanf(line, "%n%lli:%c:%n%lu:%n%lli:%n%lu", &at[0], &lim, &letter, &at[2], &chain, &at[3], &base,
                     &at[4], &mask);
    if (got < 4)
        return got < 0 ? 0 : got;
    clearHeader(h);
    h->format = 0;
    h->letter = letter;
    h->chain = chain ? chain : 1;
    h->mask = got == 5 ? mask : 0;
    h->b = base > 0 ? (uint64_t)base : 0;
    snprintf(h->btext, sizeof h->btext, "%lld", base);
    h->limit = lim;

    // The values sscanf took are read again with their ranges checked.
    unsigned long long u = 0;
    const char *bad = nullptr;
    if (!signedField(line + at[0], &lim))
        bad = "sieve limit (a 64-bit number)";
    else if (!unsignedField(line + at[2], NPG_MAX_CHAIN, &u))
        bad = "chain count (0 to " NPG_MAX_CHAIN_TEXT ")";
    else if (!signedField(line + at[3], &base))
        bad = "base (a 64-bit number)";
    else if (got == 5 && !unsignedField(line + at[4], NPG_MAX_MASK, &u))
        bad = "mode mask (0 to " NPG_MAX_MASK_TEXT ")";
    if (bad) {
        size_t len = strcspn(line, "\r\n");
        snprintf(h->error, sizeof h->error, "The %s of the NewPGen header %.*s is out of range,  data lines will be flushed...\n",
                 bad, (int)(len < 60 ? len : 60), line);
    }
    return got;
}
