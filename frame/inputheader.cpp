// Recognition of the NewPGen and ABC headers of an input file.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mainloop.h"

namespace {

// Text of an ABC header: after "ABC", leading white space skipped, cut at
// the first white space.
void abcForm(const char *line, char *form, size_t len)
{
    const char *p = line + 3;
    while (*p && isspace((unsigned char)*p))
        p++;
    size_t i = 0;
    while (p[i] && !isspace((unsigned char)p[i]) && i + 1 < len) {
        form[i] = p[i];
        i++;
    }
    form[i] = 0;
}

// The number fields read with %lu must begin with a digit (sscanf would
// take "-3" as a huge value).
bool digitAfter(const char *s, const char *lit)
{
    const char *p = strstr(s, lit);
    return p && isdigit((unsigned char)p[strlen(lit)]);
}

void clearHeader(InputHeader *h)
{
    memset(h, 0, sizeof *h);
    h->format = -1;
    h->chain = 1;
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
    // Exact forms, in the order they are compared (the patterns 3 and 4
    // sit between "($a*$b^$c$d)/$e" and "$a^$b-$a^$c$d").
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

    unsigned long k = 0, b = 0, d = 0, n = 0;
    int c = 0;
    if (form[0] == '(' && isdigit((unsigned char)form[1]) && digitAfter(form, "*") &&
        digitAfter(form, ")/") && sscanf(form, "(%lu*%lu^n%d)/%lu", &k, &b, &c, &d) == 4) {
        h->format = 19;
        h->fields = 1;
        h->k = k;
        h->b = b;
        h->c = c;
        snprintf(h->dtext, sizeof h->dtext, "%lu", d);
        h->hasdtext = 1;
        return h->format;
    }
    if (isdigit((unsigned char)form[0]) && digitAfter(form, "*") &&
        sscanf(form, "%lu*%lu^n%d", &k, &b, &c) == 3) {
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
    bool ndig = digitAfter(form, "$a*$b^");
    if (ndig && sscanf(form, "$a*$b^%lu+%d", &n, &c) == 2) {
        h->format = 15, h->n = n, h->c = c;
        return h->format;
    }
    if (ndig && sscanf(form, "$a*$b^%lu-%d", &n, &c) == 2) {
        h->format = 15, h->n = n, h->c = -c;
        return h->format;
    }
    if (ndig && sscanf(form, "$a*$b^%lu+%d", &n, &c) == 1) {
        h->format = 16, h->n = n;
        return h->format;
    }
    if (sscanf(form, "$a*$b^$c+%d", &c) == 1) {
        h->format = 17, h->c = c;
        return h->format;
    }
    if (sscanf(form, "$a*$b^$c-%d", &c) == 1) {
        h->format = 17, h->c = -c;
        return h->format;
    }
    if (sscanf(form, "$a^$b-$a^$c+%d", &c) == 1) {
        h->format = 23, h->c = c;
        return h->format;
    }
    if (sscanf(form, "$a^$b-$a^$c-%d", &c) == 1) {
        h->format = 23, h->c = -c;
        return h->format;
    }
    long long q = 0;
    // A fixed k or b must be a positive number.
    bool kdig = isdigit((unsigned char)form[0]);
    if (kdig && sscanf(form, "%lli*$a^$b+%d", &q, &c) == 2 && q > 0) {
        h->format = 11, h->c = c;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    if (kdig && sscanf(form, "%lli*$a^$b-%d", &q, &c) == 2 && q > 0) {
        h->format = 11, h->c = -c;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    if (kdig && sscanf(form, "%lli*$a^$b+%d", &q, &c) == 1 && q > 0) {
        h->format = 12;
        snprintf(h->ktext, sizeof h->ktext, "%lld", q);
        return h->format;
    }
    bool bdig = digitAfter(form, "$a*");
    if (bdig && sscanf(form, "$a*%lli^$b+%d", &q, &c) == 2 && q > 1) {
        h->format = 13, h->c = c;
        snprintf(h->btext, sizeof h->btext, "%lld", q);
        return h->format;
    }
    if (bdig && sscanf(form, "$a*%lli^$b-%d", &q, &c) == 2 && q > 1) {
        h->format = 13, h->c = -c;
        snprintf(h->btext, sizeof h->btext, "%lld", q);
        return h->format;
    }
    if (bdig && sscanf(form, "$a*%lli^$b$c", &q) == 1 && q > 1) {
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
