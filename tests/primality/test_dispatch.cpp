// Tests of the candidate dispatch: the routing table against every rule of
// the form, base size and configuration keys, then real candidates of about
// 1400 bits through the real entries with GMP as the oracle of the verdict,
// the StopOnPrimed limits read from a configuration file in a temporary
// folder, the stop result, the allocation balance line and bad input.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "tests/common/classic_tmpdir.h"
#include "primality/dispatch.h"
#include "primality/fermatprp.h"  // sgb
#include "smallproof/numtheory.h"  // globalb
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

namespace {

// Entries reached by the current call, in order. recordEntry appends to it and run() empties it
// first, so a test can check both which entry was taken and that there was exactly one.
std::vector<dispatch_entry> called;
int extra_mallocs = 0;  // the hook makes the entry look unbalanced by this much

void recordEntry(dispatch_entry e)
{
    called.push_back(e);
    // The hook runs inside process_num, after the counters have been cleared at entry, so the
    // amount added here survives until the balance is checked at the end of the call.
    nbkbn_mallocs += extra_mallocs;
}

bool contains(const std::string &s, const std::string &w) { return s.find(w) != std::string::npos; }

// Oracle for the value of a candidate: computes k*b^n+c with GMP alone, sharing no code with the
// tests under check. k and b must be plain decimal text, so forms such as "(2^14+1)" can't be
// passed. The caller initialises and clears v.
void formValue(mpz_t v, const std::string &k, const char *b, uint64_t n, int c)
{
    mpz_t bz;
    mpz_init_set_str(bz, b, 10);
    mpz_pow_ui(v, bz, n);
    mpz_t kz;
    mpz_init_set_str(kz, k.c_str(), 10);
    mpz_mul(v, v, kz);
    // The GMP calls take an unsigned operand, so a negative c is negated and subtracted; a direct
    // cast of -1 would add 2^64-1 where long has 64 bits.
    if (c >= 0)
        mpz_add_ui(v, v, (unsigned long)c);
    else
        mpz_sub_ui(v, v, (unsigned long)-c);
    mpz_clears(bz, kz, NULL);
}

// The first k >= 1 for which k*b^n+c is prime (want) or a composite without
// a factor below 200, and k is not divisible by b (so no entry rewrites it).
std::string findK(const char *b, uint64_t n, int c, bool want)
{
    // The search has no upper limit. b and c must therefore have no common factor below 200: with
    // b = 2 and c = 0, say, each value is even and the loop would not end. n must also be large,
    // because the small-factor filter runs for primes too and would reject a prime below 200 as
    // divisible by itself.
    mpz_t v;
    mpz_init(v);
    unsigned long bw = strtoul(b, nullptr, 10);
    for (unsigned long k = 1;; k++) {
        // A multiple of b would give the same number as a smaller k with a higher exponent:
        // 12*12^400 is 12^401. The test on bw keeps the remainder from dividing by zero.
        if (bw && k % bw == 0)
            continue;
        std::string ks = std::to_string(k);
        formValue(v, ks, b, n, c);
        bool small = false;
        for (unsigned long q = 2; q < 200 && !small; q++)
            small = mpz_divisible_ui_p(v, q) != 0;
        if (small)
            continue;
        // GMP returns 0 for a composite and 1 or 2 for a probable or certain prime, so the result
        // is reduced to a bool before it is compared with want.
        if ((mpz_probab_prime_p(v, 30) != 0) == want) {
            mpz_clear(v);
            return ks;
        }
    }
}

void writeIni(const std::string &text)
{
    // Opening with "w" drops the previous content, so each call sets the whole configuration and
    // no key of an earlier case is left. A failed ASSERT leaves this helper only; the calling test
    // goes on.
    FILE *f = fopen(INI_FILE, "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// Fixture for the tests that go through process_num, which works with globals: the hook, the stop
// flag, the allocation counters and the configuration file. The DispatchRoute tests do without it,
// because dispatch_decide gets the key values as arguments.
class Dispatch : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        // Tests start from an empty configuration, so a route is decided by the arguments unless
        // the test writes keys of its own.
        writeIni("");
        called.clear();
        extra_mallocs = 0;
        dispatch_hook = recordEntry;
        THREAD_STOP = 0;
        sgd[0] = 0;
    }
    void TearDown() override
    {
        // The hook is a global pointer and other suites may run in the same process, so it is
        // taken out again; otherwise their calls would go on filling the vector here.
        dispatch_hook = nullptr;
        THREAD_STOP = 0;
        ClassicTmpDir::TearDown();
    }

    // One call; the results file is read and removed.
    int run(uint64_t format, const std::string &k, const char *b, uint64_t n, int c, int *res,
            std::string *out = nullptr)
    {
        // An overlong base is cut to the size of sgb here, while process_num still receives the
        // full text.
        snprintf(sgb, sizeof sgb, "%s", b);
        called.clear();
        *res = -7;
        // The result was preset to -7, which is neither verdict, so a call that returns without
        // storing one fails the comparisons with 0 and 1.
        int r = process_num(format, k.c_str(), b, n, c, 0, res);
        if (out)
            *out = slurp(RESFILE);
        // The file is removed after every call, so the text belongs to one candidate. When the
        // call wrote no results, slurp gives "<missing>", which the skip test relies on.
        remove(RESFILE);
        return r;
    }
};

// ---------------------------------------------------------------- routing
struct RouteCase {
    // One row of the routing table: the arguments of dispatch_decide, then the expected route. The
    // base is text because it may exceed 64 bits.
    uint64_t format;
    const char *b;
    uint64_t n;
    int c;
    int forceprp, largebase, testw;
    dispatch_entry entry;
    // For b = 2^j*q with q odd, a base-2 route has exponent j*n and m = q. With b = 12 and n = 5
    // that is 2^10 with m = 3, since 12^5 = 3^5*2^10. globalb is then 3, or 2 when b is a pure
    // power of two. On the other routes it is b itself, held at UINT64_MAX when b does not fit in
    // 64 bits.
    uint64_t base, exponent, m, globalb;
    // For a pure power of two 2^j this is j-1, so 8 gives 2 and 2 gives 0. For a base with an odd
    // part that is folded into k it is j, so 12 = 4*3 gives 2 and 24 = 8*3 gives 3.
    int halvings;
};

TEST(DispatchRoute, EveryRuleOfTheTable)
{
    // This exponent is composite and is still expected at DISPATCH_GMN, whereas 4293001441 =
    // 65521^2 is refused. Together the two rows fix the reach of the divisor check, 65521 being
    // the largest prime below 2^16.
    const uint64_t P = 4295098369ULL;  // 65537^2: no divisor up to 65535
    // The rows sit on both sides of each limit. 12 folds because 4 > 3, but 20 does not because 4
    // < 5. 4294967295 is still a word-sized base, while 4294967297 is a giant one. For base 8 the
    // exponent 6148914691236517206 gives 3n = 2^64+2, just too large, while base 2 takes n =
    // 2^64-1 since nothing is multiplied.
    const RouteCase cases[] = {
        // power-of-two bases: Proth or LLR of k*2^(j*n)+-1
        {0, "2", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 5, 1, 2, 0},
        {0, "2", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 5, 1, 2, 0},
        {0, "8", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 15, 1, 2, 2},
        {0, "8", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 15, 1, 2, 2},
        {0, "2147483648", 3, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 93, 1, 2, 30},
        {0, "8", 5, 1, 0, 0, 1, DISPATCH_PROTH_W, 2, 15, 1, 2, 2},
        {0, "8", 5, -1, 0, 0, 1, DISPATCH_KBN_W, 2, 15, 1, 2, 2},
        {0, "8", 5, 1, 1, 0, 0, DISPATCH_IS_PRP, 2, 15, 1, 2, 2},
        {0, "8", 5, 3, 0, 0, 0, DISPATCH_IS_PRP, 2, 15, 1, 2, 2},
        {0, "8", 5, 0, 0, 0, 0, DISPATCH_IS_PRP, 2, 15, 1, 2, 2},
        {9, "2", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 5, 1, 2, 0},
        {10, "4", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 10, 1, 2, 1},
        {19, "2", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 2, 5, 1, 2, 0},
        {20, "2", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 5, 1, 2, 0},
        {21, "2", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 5, 1, 2, 0},
        {28, "2", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 2, 5, 1, 2, 0},
        {28, "8", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 2, 15, 1, 2, 2},
        {2, "4", 5, -1, 0, 1, 0, DISPATCH_KBN_P, 2, 10, 1, 2, 1},   // LargeBase ignored
        // odd part folded into k: 2^j above the odd part
        {0, "12", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 10, 3, 3, 2},
        {0, "12", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 10, 3, 3, 2},
        {0, "0012", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 10, 3, 3, 2},
        {0, "3145728", 2, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 40, 3, 3, 20},
        {0, "12", 5, 1, 0, 0, 1, DISPATCH_PROTH_W, 2, 10, 3, 3, 2},
        {23, "40", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 15, 5, 5, 3},
        // no fold: ForcePRP, c not +-1, excluded formats
        {0, "12", 5, 1, 1, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},
        {0, "12", 5, 5, 0, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},
        {2, "12", 5, -1, 0, 0, 0, DISPATCH_PLUSMINUS, 12, 5, 1, 12, 0},
        {3, "12", 5, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 12, 5, 1, 12, 0},
        {29, "12", 5, -1, 0, 0, 0, DISPATCH_PLUSMINUS, 12, 5, 1, 12, 0},
        {19, "12", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},
        {20, "12", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},
        {28, "12", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},  // base and n as given
        {9, "12", 5, 1, 1, 0, 0, DISPATCH_IS_PRP, 12, 5, 1, 12, 0},
        // general route: odd base, odd part not below 2^j, b = 1
        {0, "6", 5, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 6, 5, 1, 6, 0},
        {0, "24", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 15, 3, 3, 3},
        {0, "20", 5, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 20, 5, 1, 20, 0},  // 4 < 5
        {0, "3", 7, -1, 0, 0, 0, DISPATCH_PLUSMINUS, 3, 7, 1, 3, 0},
        {0, "3000000000", 5, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 3000000000ULL, 5, 1, 3000000000ULL, 0},
        {0, "4294967295", 5, -1, 0, 0, 0, DISPATCH_PLUSMINUS, 4294967295ULL, 5, 1, 4294967295ULL, 0},
        {0, "1", 5, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 1, 5, 1, 1, 0},
        {9, "3", 5, 1, 0, 0, 0, DISPATCH_IS_CCP, 3, 5, 1, 3, 0},
        {10, "3", 5, -1, 0, 0, 0, DISPATCH_IS_CCP, 3, 5, 1, 3, 0},
        {10, "3", 5, -1, 1, 0, 0, DISPATCH_IS_PRP, 3, 5, 1, 3, 0},
        {0, "3", 5, 7, 0, 0, 0, DISPATCH_IS_PRP, 3, 5, 1, 3, 0},
        {21, "3", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 3, 5, 1, 3, 0},
        {28, "3", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 3, 5, 1, 3, 0},
        {2, "7", 5, -1, 0, 1, 0, DISPATCH_PLUSMINUS, 7, 5, 1, 7, 0},
        {3, "7", 5, 1, 0, 1, 0, DISPATCH_PLUSMINUS, 7, 5, 1, 7, 0},
        // giant bases: b >= 2^32, or LargeBase outside formats 2 and 3
        {0, "4294967297", 5, 1, 0, 0, 0, DISPATCH_GPLUSMINUS, 0, 5, 1, 4294967297ULL, 0},
        {0, "4294967297", 5, -1, 0, 0, 0, DISPATCH_GPLUSMINUS, 0, 5, 1, 4294967297ULL, 0},
        {0, "123456789012345678901234567890", 5, 1, 1, 0, 0, DISPATCH_GIS_PRP, 0, 5, 1, UINT64_MAX, 0},
        {0, "18446744073709551615", 5, 1, 0, 0, 0, DISPATCH_GPLUSMINUS, 0, 5, 1, UINT64_MAX, 0},
        {0, "18446744073709551617", 5, 1, 0, 0, 0, DISPATCH_GPLUSMINUS, 0, 5, 1, UINT64_MAX, 0},
        {0, "4294967297", 5, 3, 0, 0, 0, DISPATCH_GIS_PRP, 0, 5, 1, 4294967297ULL, 0},
        {19, "4294967297", 5, 1, 0, 0, 0, DISPATCH_GIS_PRP, 0, 5, 1, 4294967297ULL, 0},
        {21, "4294967297", 5, -1, 0, 0, 0, DISPATCH_GIS_PRP, 0, 5, 1, 4294967297ULL, 0},
        {9, "4294967297", 5, 1, 0, 0, 0, DISPATCH_GIS_CCP, 0, 5, 1, 4294967297ULL, 0},
        {10, "4294967297", 5, -1, 1, 0, 0, DISPATCH_GIS_PRP, 0, 5, 1, 4294967297ULL, 0},
        // a power of two of any size, and with LargeBase: the base-2 tests of k*2^(j*n)+c
        {0, "4294967296", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 160, 1, 2, 31},
        {0, "4294967296", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 160, 1, 2, 31},
        {0, "18446744073709551616", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 320, 1, 2, 63},
        {0, "1267650600228229401496703205376", 3, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 300, 1, 2, 99},
        {0, "4294967296", 5, 3, 0, 0, 0, DISPATCH_IS_PRP, 2, 160, 1, 2, 31},
        {19, "4294967296", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 2, 160, 1, 2, 31},
        {21, "4294967296", 5, -1, 0, 0, 0, DISPATCH_KBN_P, 2, 160, 1, 2, 31},
        {9, "4294967296", 5, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, 160, 1, 2, 31},
        {10, "4294967296", 5, -1, 1, 0, 0, DISPATCH_IS_PRP, 2, 160, 1, 2, 31},
        {28, "4294967296", 5, 1, 0, 0, 0, DISPATCH_IS_PRP, 2, 160, 1, 2, 31},
        {0, "4294967296", 5, 1, 0, 0, 1, DISPATCH_PROTH_W, 2, 160, 1, 2, 31},
        {0, "8", 5, 1, 0, 1, 0, DISPATCH_PROTH_P, 2, 15, 1, 2, 2},
        {0, "2", 5, -1, 0, 1, 0, DISPATCH_KBN_P, 2, 5, 1, 2, 0},
        {0, "8", 5, 1, 1, 1, 0, DISPATCH_IS_PRP, 2, 15, 1, 2, 2},
        {0, "4294967296", 6148914691236517206ULL, 1, 0, 0, 0, DISPATCH_EXPONENT_TOO_LARGE, 0, 0, 1, 0, 0},
        {0, "7", 5, 1, 0, 1, 0, DISPATCH_GPLUSMINUS, 7, 5, 1, 7, 0},
        {0, "24", 5, 1, 0, 1, 0, DISPATCH_GPLUSMINUS, 24, 5, 1, 24, 0},
        {9, "7", 5, 1, 0, 1, 0, DISPATCH_GIS_CCP, 7, 5, 1, 7, 0},
        {0, "7", 5, 1, 0, 1, 1, DISPATCH_GPLUSMINUS, 7, 5, 1, 7, 0},
        // Gaussian-Mersenne exponents and format 8
        {6, "1", 7, 1, 0, 0, 0, DISPATCH_GMN, 0, 7, 1, 0, 0},
        {6, "1", 3, 1, 0, 0, 0, DISPATCH_GMN, 0, 3, 1, 0, 0},
        {6, "1", P, 1, 0, 0, 0, DISPATCH_GMN, 0, P, 1, 0, 0},
        {6, "1", 4293001441ULL, 1, 0, 0, 0, DISPATCH_GM_REFUSED, 0, 4293001441ULL, 1, 0, 0},
        {6, "1", 0, 1, 0, 0, 0, DISPATCH_GM_REFUSED, 0, 0, 1, 0, 0},
        {6, "1", 1, 1, 0, 0, 0, DISPATCH_GM_REFUSED, 0, 1, 1, 0, 0},
        {6, "1", 2, 1, 0, 0, 0, DISPATCH_GM_REFUSED, 0, 2, 1, 0, 0},
        {6, "1", 9, 1, 0, 0, 0, DISPATCH_GM_REFUSED, 0, 9, 1, 0, 0},
        {6, "1", 25, 1, 1, 1, 1, DISPATCH_GM_REFUSED, 0, 25, 1, 0, 0},
        {8, "2", 7, 1, 1, 1, 1, DISPATCH_WSPRP, 0, 7, 1, 0, 0},
        // j*n beyond 64 bits
        {0, "8", 6148914691236517206ULL, 1, 0, 0, 0, DISPATCH_EXPONENT_TOO_LARGE, 0, 0, 1, 0, 0},
        {0, "12", 1ULL << 63, -1, 0, 0, 0, DISPATCH_EXPONENT_TOO_LARGE, 0, 0, 1, 0, 0},
        {0, "2", ~0ULL, 1, 0, 0, 0, DISPATCH_PROTH_P, 2, ~0ULL, 1, 2, 0},
        {0, "6", ~0ULL, 1, 0, 0, 0, DISPATCH_PLUSMINUS, 6, ~0ULL, 1, 6, 0},
        // bases that are no number
        {0, "0", 5, 1, 0, 0, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
        {0, "000", 5, 1, 0, 0, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
        {0, "", 5, 1, 0, 0, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
        {0, "12a", 5, 1, 0, 0, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
        {0, "-3", 5, 1, 0, 0, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
        {0, "0", 5, 1, 0, 1, 0, DISPATCH_BAD_INPUT, 0, 5, 1, 0, 0},
    };
    for (const RouteCase &t : cases) {
        SCOPED_TRACE(std::string("format ") + std::to_string(t.format) + " b " + t.b + " n " +
                     std::to_string(t.n) + " c " + std::to_string(t.c) + " FP " +
                     std::to_string(t.forceprp) + " LB " + std::to_string(t.largebase) + " TW " +
                     std::to_string(t.testw));
        dispatch_route r = dispatch_decide(t.format, t.b, t.n, t.c, t.forceprp, t.largebase, t.testw);
        EXPECT_EQ(r.entry, t.entry);
        // For refusals and for the two special forms only the entry is compared, so the remaining
        // columns of those rows have no effect on the test.
        if (t.entry == DISPATCH_BAD_INPUT || t.entry == DISPATCH_EXPONENT_TOO_LARGE || t.entry == DISPATCH_GM_REFUSED || t.entry == DISPATCH_GMN ||
            t.entry == DISPATCH_WSPRP)
            continue;
        EXPECT_EQ(r.exponent, t.exponent);
        EXPECT_EQ(r.m, t.m);
        EXPECT_EQ(r.globalb, t.globalb);
        EXPECT_EQ(r.halvings, t.halvings);
        // The base is not compared for the giant-base entries. Their rows hold 0 where b is at
        // least 2^32 and b itself where LargeBase forced the route.
        if (t.entry != DISPATCH_GPLUSMINUS && t.entry != DISPATCH_GIS_PRP && t.entry != DISPATCH_GIS_CCP) {
            EXPECT_EQ(r.base, t.base);
        }
    }
}

TEST(DispatchRoute, PowerOfTwo)
{
    // Zero must be refused although x & (x-1) is 0 for it too, and 1 counts as 2^0. The values
    // around 2^63 check that the full 64 bits are looked at.
    const struct { uint64_t x; int want; } cases[] = {
        {0, 0}, {1, 1}, {2, 1}, {3, 0}, {6, 0}, {1024, 1}, {1ULL << 63, 1}, {(1ULL << 63) + 1, 0}, {~0ULL, 0}};
    for (auto &t : cases)
        EXPECT_EQ(ispoweroftwo(t.x), t.want) << t.x;
}

// ---------------------------------------------------------------- real tests
struct RealCase {
    uint64_t format;
    const char *b;
    uint64_t n;
    int c;
    // Written to the configuration file before the call, so the keys take the real path through
    // the file, unlike in the routing table where they are arguments.
    const char *keys;      // configuration lines
    dispatch_entry entry;
    const char *shown;     // the display text of b^n+c (a Proth test shows the exponent of two)
};

TEST_F(Dispatch, RealCandidatesReachTheirEntryWithTheRightVerdict)
{
    // The exponents are chosen so that the numbers have about 1400 bits or more, whatever the
    // base: 8^470 is 2^1410 and 4294967296^45 is 2^1440. Several rows share a route but differ in
    // the text shown: base 8 with c = 1 is shown as a power of two, with c = -1 as 8^470.
    const RealCase cases[] = {
        {0, "2", 1400, 1, "", DISPATCH_PROTH_P, "2^1400+1"},
        {0, "2", 1400, -1, "", DISPATCH_KBN_P, "2^1400-1"},
        {0, "8", 470, 1, "", DISPATCH_PROTH_P, "2^1410+1"},
        {0, "8", 470, -1, "", DISPATCH_KBN_P, "8^470-1"},
        {0, "12", 400, 1, "", DISPATCH_PROTH_P, "12^400+1"},
        {0, "12", 400, -1, "", DISPATCH_KBN_P, "12^400-1"},
        {0, "12", 400, 1, "ForcePRP=1\n", DISPATCH_IS_PRP, "12^400+1"},
        {0, "2", 1400, 3, "", DISPATCH_IS_PRP, "2^1400+3"},
        {0, "6", 560, 1, "", DISPATCH_PLUSMINUS, "6^560+1"},
        {9, "3", 900, 1, "", DISPATCH_IS_CCP, "3^900+1"},
        {0, "4294967297", 45, 1, "", DISPATCH_GPLUSMINUS, "4294967297^45+1"},
        {0, "4294967297", 45, 1, "ForcePRP=1\n", DISPATCH_GIS_PRP, "4294967297^45+1"},
        {0, "7", 500, 1, "LargeBase=1\n", DISPATCH_GPLUSMINUS, "7^500+1"},
        // powers of two on the giant-base side: the base-2 tests of k*2^(j*n)+-1
        {0, "4294967296", 45, 1, "", DISPATCH_PROTH_P, "*2^1440+1"},
        {0, "4294967296", 45, -1, "", DISPATCH_KBN_P, "^45-1"},
        {0, "2", 2208, 1, "LargeBase=1\n", DISPATCH_PROTH_P, "*2^2208+1"},
        {0, "8", 736, 1, "LargeBase=1\n", DISPATCH_PROTH_P, "*2^2208+1"},
        {0, "8", 736, -1, "LargeBase=1\n", DISPATCH_KBN_P, "^736-1"},
    };
    for (const RealCase &t : cases) {
        writeIni(t.keys);
        // The prime comes first, then a composite without small factors, so that a negative
        // verdict has to come from the test itself and not from trial division by the primes below
        // 200.
        for (int want = 1; want >= 0; want--) {
            std::string k = findK(t.b, t.n, t.c, want);
            SCOPED_TRACE(std::string("format ") + std::to_string(t.format) + ": " + k + "*" + t.b + "^" +
                         std::to_string(t.n) + std::to_string(t.c) + " " + t.keys);
            int res;
            std::string out;
            EXPECT_EQ(run(t.format, k, t.b, t.n, t.c, &res, &out), 1);
            EXPECT_EQ(res, want);
            // This must be an ASSERT: with an empty vector the next line would read past its end.
            ASSERT_EQ(called.size(), 1u);
            EXPECT_EQ(called[0], t.entry);
            EXPECT_TRUE(contains(out, t.shown)) << out;
            // The exponent as given must be kept even where the route works with another one: for
            // 8^470 the test runs on 2^1410, but n_orig stays 470.
            EXPECT_EQ(n_orig, t.n);
            EXPECT_EQ(gformat, t.format);
            EXPECT_EQ(gb, nullptr);
            // Both counters must be back at zero after the call, although the entry itself counts
            // allocations on the way, as the balance test below shows.
            EXPECT_EQ(nbkbn_mallocs, 0);
            EXPECT_EQ(nbkbn_frees, 0);
            // A proof only where the route is a proof: ForcePRP and c = 3 give PRP verdicts.
            if (want && t.entry == DISPATCH_IS_PRP) {
                EXPECT_FALSE(contains(out, "is prime!")) << out;
            }
            // Sanitized builds run slowly, so they stop after the prime candidate, and the
            // composite one is left to the ordinary builds.
            if (classicSanitized())
                break;
        }
        // Base 12 has the odd part 3, which moves into k. The check reads the global as the last
        // call left it, so it has to come before the next row runs.
        if (t.entry == DISPATCH_PROTH_P && !strcmp(t.b, "12")) {
            EXPECT_EQ(globalb, 3u);
        }
    }
}

TEST_F(Dispatch, WieferichRouteWithTestW)
{
    writeIni("TestW=1\n");
    const struct { int c; dispatch_entry entry; } cases[] = {{1, DISPATCH_PROTH_W}, {-1, DISPATCH_KBN_W}};
    for (auto &t : cases) {
        int res;
        std::string out;
        // 3*2^5+1 = 97 and 3*2^5-1 = 95 are no Wieferich primes to base 2
        EXPECT_EQ(run(0, "3", "2", 5, t.c, &res, &out), 1);
        // With TestW the result answers whether the number is a Wieferich prime, not whether it is
        // prime: 97 is prime and the result is still 0.
        EXPECT_EQ(res, 0);
        ASSERT_EQ(called.size(), 1u);
        EXPECT_EQ(called[0], t.entry);
    }
}

// Formats 3 and 2 pass k as "(2^m+-1)": the Wieferich wrappers are given its
// value, so that they test (2^m+-1)^2-2 itself.
TEST_F(Dispatch, WieferichRouteOfTheSquareForms)
{
    writeIni("TestW=1\n");
    // The expected texts spell out the square form: 16385*2^16-1 = 2^30+2^16-1 = (2^15+1)^2-2, and
    // 16383*2^16-1 = 2^30-2^16-1 = (2^15-1)^2-2. A k read wrongly from the bracketed text would
    // show up in the first factor.
    const struct { uint64_t format; const char *k; const char *shown; } cases[] = {
        {3, "(2^14+1)", "16385*2^16-1 is not a Base 2 Wieferich prime."},
        {2, "(2^14-1)", "16383*2^16-1 is not a Base 2 Wieferich prime."},
    };
    for (auto &t : cases) {
        int res;
        std::string out;
        n_orig = 16;
        EXPECT_EQ(run(t.format, t.k, "2", 16, -1, &res, &out), 1);
        EXPECT_EQ(res, 0);
        ASSERT_EQ(called.size(), 1u);
        EXPECT_EQ(called[0], DISPATCH_KBN_W);
        EXPECT_TRUE(contains(out, t.shown)) << out;
    }
}

TEST_F(Dispatch, TinyAndDegenerateCandidatesGetTheGmpVerdict)
{
    // With n = 0 the number shrinks to k+c, so those rows are 3, 4, 2 and 5. Others have a k that
    // shares a factor with b or is a multiple of it, such as 4*2^0+1, which findK would pass over.
    const struct { uint64_t format; const char *k; const char *b; uint64_t n; int c; } cases[] = {
        {0, "3", "2", 5, 1},  {0, "3", "2", 5, -1}, {0, "3", "8", 5, 1},  {0, "5", "12", 5, 1},
        {0, "2", "7", 0, 1},  {0, "3", "7", 0, 1},  {0, "3", "2", 0, -1}, {0, "4", "2", 0, 1},
        {0, "4", "3", 5, 1},  {0, "2", "3", 5, -1}, {0, "10", "6", 3, 1}, {0, "3", "2", 5, 3},
        {9, "3", "2", 5, 1},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(std::string(t.k) + "*" + t.b + "^" + std::to_string(t.n) + std::to_string(t.c));
        mpz_t v;
        mpz_init(v);
        formValue(v, t.k, t.b, t.n, t.c);
        int want = mpz_probab_prime_p(v, 30) != 0;
        mpz_clear(v);
        int res;
        EXPECT_EQ(run(t.format, t.k, t.b, t.n, t.c, &res), 1);
        EXPECT_EQ(res, want);
        // Even numbers as small as 2 must reach an entry exactly once; none of them is answered or
        // refused by the dispatch alone.
        EXPECT_EQ(called.size(), 1u);
    }
}

TEST_F(Dispatch, WieferichRouteTestsTheWholeNumberOfAFoldedBase)
{
    writeIni("TestW=1\n");
    // Base 12 is folded as 3*2^2, so k = 91 becomes 91*3 = 273 and n = 1 becomes the exponent 2.
    // If the 3 were lost, the wrapper would test 91*2^2+1 = 365 and miss the Wieferich prime 1093.
    const struct { const char *k; int c; int want; const char *shown; } cases[] = {
        {"91", 1, 1, "273*2^2+1"},   // 91*12+1 = 1093, a Wieferich prime to base 2
        {"5", 1, 0, "15*2^2+1"},     // 61
        {"5", -1, 0, "15*2^2-1"},    // 59
    };
    for (auto &t : cases) {
        int res;
        std::string out;
        EXPECT_EQ(run(0, t.k, "12", 1, t.c, &res, &out), 1);
        EXPECT_EQ(res, t.want) << out;
        EXPECT_TRUE(contains(out, t.shown)) << out;
        ASSERT_EQ(called.size(), 1u);
        // The sign of c alone selects the wrapper once the base has been folded: +1 goes to the
        // Proth side and -1 to the other.
        EXPECT_EQ(called[0], t.c > 0 ? DISPATCH_PROTH_W : DISPATCH_KBN_W);
    }
}

// ---------------------------------------------------------------- StopOnPrimed
TEST_F(Dispatch, StopOnPrimedLimitsSkipSilently)
{
    // A k of 5000 digits makes a key name of 5002 characters. It has to be matched whole, since a
    // shortened name would not find its counter and the candidate would run.
    std::string huge(5000, '7');
    const struct {
        std::string keys;
        std::string k;
        const char *b;
        uint64_t n;
        bool skipped;
    } cases[] = {
        {"StopOnPrimedK=2\nks3=2\n", "3", "2", 5, true},
        {"StopOnPrimedK=2\nks3=3\n", "3", "2", 5, true},
        {"StopOnPrimedK=2\nks3=1\n", "3", "2", 5, false},
        {"StopOnPrimedK=2\nks5=2\n", "3", "2", 5, false},
        // K = 0: the n counter decides, the k counter is not read
        {"StopOnPrimedK=0\nStopOnPrimedN=1\nks3=9\n", "3", "2", 5, false},
        {"StopOnPrimedK=0\nStopOnPrimedN=1\nks3=0\nns5=1\n", "3", "2", 5, true},
        {"StopOnPrimedN=1\nns6=1\n", "3", "2", 5, false},
        // only the first non-zero key applies
        {"StopOnPrimedK=5\nStopOnPrimedN=1\nns5=1\nks3=4\n", "3", "2", 5, false},
        {"StopOnPrimedB=1\nbs12=1\n", "5", "12", 5, true},
        {"StopOnPrimedB=1\nbs2=1\n", "5", "12", 5, false},
        {"StopOnPrimedB=1\nbs4294967297=1\n", "5", "4294967297", 2, true},
        {"StopOnPrimedK=junk\nks3=0\n", "3", "2", 5, false},
        {"StopOnPrimedK=1\nks" + huge + "=1\n", huge, "2", 5, true},
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.keys.substr(0, 80));
        writeIni(t.keys);
        int res;
        std::string out;
        // A skipped candidate also returns 1, like a finished one, because 0 means a stop and
        // would end the input loop.
        EXPECT_EQ(run(0, t.k, t.b, t.n, 1, &res, &out), 1);
        if (t.skipped) {
            EXPECT_EQ(res, 0);
            EXPECT_TRUE(called.empty());
            EXPECT_EQ(out, "<missing>");  // no results line
        } else {
            EXPECT_EQ(called.size(), 1u);
            EXPECT_NE(out, "");
        }
        EXPECT_EQ(nbkbn_mallocs, 0);
    }
}

// ---------------------------------------------------------------- result convention
TEST_F(Dispatch, StopRequestStopsTheInputLoop)
{
    std::string k = findK("2", 1400, 1, true);
    // The flag is raised before the call, so the test is interrupted at the first place where it
    // looks at the flag.
    THREAD_STOP = 1;
    int res = -7;
    snprintf(sgb, sizeof sgb, "2");
    EXPECT_EQ(process_num(0, k.c_str(), "2", 1400, 1, 0, &res), 0);
    // A stopped test may leave the result in any state but "prime". k was chosen prime, so a 1
    // here would be a verdict given without a finished test.
    EXPECT_NE(res, 1);
    // Without this the second call would stop in the same way. It also has to use the same
    // candidate, since it is meant to pick up that candidate's save file.
    THREAD_STOP = 0;
    // The next call resumes from the save and finishes with the prime verdict.
    EXPECT_EQ(process_num(0, k.c_str(), "2", 1400, 1, 0, &res), 1);
    EXPECT_EQ(res, 1);
}

// ---------------------------------------------------------------- allocation balance
TEST_F(Dispatch, AllocationBalanceLine)
{
    // The expected lines show that this candidate makes one allocation and one release by itself.
    // The hook shifts the first count to 1+1 = 2 or 1-1 = 0, and with no shift the counts agree
    // and nothing may be printed.
    const struct { int extra; const char *line; } cases[] = {
        {0, ""},
        {1, "Number of KBN mallocs = 2 although Number of KBN frees = 1\n"},
        {-1, "Number of KBN mallocs = 0 although Number of KBN frees = 1\n"},
    };
    for (auto &t : cases) {
        extra_mallocs = t.extra;
        int res;
        // googletest allows one capture of stdout at a time, so the text has to be fetched before
        // the next turn starts another.
        testing::internal::CaptureStdout();
        int r = run(0, "3", "2", 5, 1, &res);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(r, 1);
        EXPECT_EQ(res, 1);  // 97, the verdict is untouched
        // The first and the last occurrence coincide when the line appears once, and also when it
        // is absent, where both searches return npos. The branch below tells these two cases
        // apart.
        EXPECT_EQ(out.find("Number of KBN mallocs"), out.rfind("Number of KBN mallocs"));  // once
        if (*t.line) {
            EXPECT_TRUE(contains(out, t.line)) << out;
        } else {
            EXPECT_FALSE(contains(out, "Number of KBN")) << out;
        }
        EXPECT_EQ(nbkbn_mallocs, 0);
        EXPECT_EQ(nbkbn_frees, 0);
    }
    // Counters left over from before the call are cleared at entry.
    extra_mallocs = 0;
    // If this value were carried into the call, the counts would be 6 and 1 and the line would
    // appear.
    nbkbn_mallocs = 5;
    int res;
    testing::internal::CaptureStdout();
    run(0, "3", "2", 5, 1, &res);
    EXPECT_FALSE(contains(testing::internal::GetCapturedStdout(), "Number of KBN"));
}

// ---------------------------------------------------------------- refusals
TEST_F(Dispatch, RefusedCandidatesGetAMessageAndNoVerdict)
{
    // This base has 302 characters. Its row compares only the end of the message, and the size
    // check below bounds the whole results text.
    std::string longb = "12" + std::string(300, 'x');
    const struct {
        uint64_t format;
        std::string b;
        uint64_t n;
        const char *message;
        // Tells who refuses: false when the dispatch itself does so and no entry is called, true
        // when the candidate is handed on and the test behind the entry writes the message.
        bool entry;
    } cases[] = {
        {0, "0", 5, "Test not done because the base 0 is not at least 1.\n", false},
        {0, "00", 5, "Test not done because the base 00 is not at least 1.\n", false},
        {0, "", 5, "Test not done because the base \"\" is not a decimal number.\n", false},
        {0, "1e9", 5, "Test not done because the base \"1e9\" is not a decimal number.\n", false},
        {0, longb, 5, "is not a decimal number.\n", false},
        {0, "1", 5, "base", true},  // refused by the proof itself, with its message
        {6, "1", 1, "Gaussian-Mersenne prime test not done because 1 is not an odd prime.\n", false},
        {6, "1", 2, "Gaussian-Mersenne prime test not done because 2 is not an odd prime.\n", false},
        {6, "1", 9, "Gaussian-Mersenne prime test not done because 9 is not an odd prime.\n", false},
        {6, "1", 0, "Gaussian-Mersenne prime test not done because 0 is not an odd prime.\n", false},
        {8, "2", 9, "not an odd prime", true},
        {0, "8", 6148914691236517206ULL,
         "Test not done because the exponent of two of 8^6148914691236517206 does not fit in 64 bits.\n", false},
        {0, "7", 1ULL << 40, "too large", true},  // refused by the proof itself
    };
    for (auto &t : cases) {
        SCOPED_TRACE(t.b.substr(0, 40) + " format " + std::to_string(t.format));
        int res;
        std::string out;
        // A refusal counts as handled: the call returns 1 so that the input goes on, and the
        // result is 0, never a prime verdict.
        EXPECT_EQ(run(t.format, "3", t.b.c_str(), t.n, 1, &res, &out), 1);
        EXPECT_EQ(res, 0);
        EXPECT_TRUE(contains(out, t.message)) << out;
        EXPECT_LT(out.size(), 400u);
        EXPECT_EQ(called.size(), t.entry ? 1u : 0u);
        EXPECT_EQ(nbkbn_mallocs, 0);
    }
}

TEST_F(Dispatch, GaussianMersenneAndThirdOfTwoPowerPlusOne)
{
    // p = 7: the norm 2^7-2^4+1 = 113 and the quotient (2^7+2^4+1)/5 = 29 are prime.
    int res;
    std::string out;
    EXPECT_EQ(run(6, "2^4", "1", 7, 1, &res, &out), 1);
    EXPECT_EQ(res, 1);
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(called[0], DISPATCH_GMN);
    EXPECT_EQ(run(8, "(2^7+1)/3", "2", 7, 1, &res, &out), 1);  // 43
    EXPECT_EQ(res, 1);
    ASSERT_EQ(called.size(), 1u);
    EXPECT_EQ(called[0], DISPATCH_WSPRP);
    EXPECT_EQ(run(8, "(2^11+1)/3", "2", 11, 1, &res, &out), 1);  // 683
    EXPECT_EQ(res, 1);
    // 29 is an odd prime, so the exponent gives no ground for refusal and the negative verdict has
    // to come from the test of the number.
    EXPECT_EQ(run(8, "(2^29+1)/3", "2", 29, 1, &res, &out), 1);  // 178956971 = 59 * 3033169
    EXPECT_EQ(res, 0);
}

// (b^n+c)^2-2 as the input loop passes it for a base other than 2 (k text
// "b^n+2c"): every entry decides that number itself, whatever the base.
TEST_F(Dispatch, SquareFormIsDecidedAsItselfForEveryBase)
{
    // For an odd base b^n+-1 is even, so its square minus 2 is even as well and can be prime only
    // as 2 itself, which is the row (3^1-1)^2-2. Prime verdicts for large numbers therefore need
    // an even base. Bases 4 and 8 are shown as powers of two, with 8^262 as 2^786.
    const struct {
        const char *b;
        uint64_t n;
        int c;
        const char *keys;
        const char *shown;
    } cases[] = {
        {"3", 2, 1, "", "(3^2+1)^2-2"},             // 98
        {"3", 2, -1, "", "(3^2-1)^2-2"},            // 62
        {"3", 1, -1, "", "(3^1-1)^2-2"},            // 2
        {"5", 3, 1, "", "(5^3+1)^2-2"},
        {"7", 300, -1, "", "(7^300-1)^2-2 has a small factor : 2"},
        {"3", 500, 1, "ForcePRP=1\n", "(3^500+1)^2-2 is not prime"},
        {"3", 2, 1, "ForcePRP=1\n", "(3^2+1)^2-2"},
        {"6", 432, 1, "", "(6^432+1)^2-2 is prime!"},
        {"6", 432, 1, "ForcePRP=1\n", "(6^432+1)^2-2"},
        {"6", 433, 1, "", "(6^433+1)^2-2 is not prime"},
        {"8", 262, -1, "", "(2^785-1)*2^787-1 = (2^786-1)^2 - 2 is prime!"},
        {"8", 550, 1, "", "(2^1649+1)*2^1651-1 = (2^1650+1)^2 - 2 is prime!"},
        {"8", 551, 1, "", "(2^1652+1)*2^1654-1 is not prime"},
        {"8", 262, -1, "ForcePRP=1\n", "(2^786-1)^2 - 2 is"},
        {"4", 5, 1, "", "(2^10+1)^2 - 2"},
        {"2", 5, -1, "LargeBase=1\n", "(2^5-1)^2 - 2"},
    };
    for (const auto &t : cases) {
        SCOPED_TRACE(std::string("(") + t.b + "^" + std::to_string(t.n) + (t.c > 0 ? "+1" : "-1") + ")^2-2 " +
                     t.keys);
        writeIni(t.keys);
        mpz_t v, bz;
        mpz_init(v);
        mpz_init_set_str(bz, t.b, 10);
        mpz_pow_ui(v, bz, t.n);
        if (t.c > 0)
            mpz_add_ui(v, v, 1);
        else
            mpz_sub_ui(v, v, 1);
        // The oracle squares b^n+c directly and doesn't use the k text, so an error in reading
        // that text can't cancel out.
        mpz_mul(v, v, v);
        mpz_sub_ui(v, v, 2);
        int want = mpz_probab_prime_p(v, 30) != 0;
        mpz_clears(v, bz, NULL);
        // With k = b^n+2c the candidate k*b^n-1 equals (b^n+c)^2-2, because c^2 = 1. For b = 3, n
        // = 2, c = 1 this is 11*9-1 = 98 = 10^2-2.
        std::string k = std::string(t.b) + "^" + std::to_string(t.n) + (t.c > 0 ? "+2" : "-2");
        int res;
        std::string out;
        EXPECT_EQ(run(29, k, t.b, t.n, t.c, &res, &out), 1);
        EXPECT_EQ(res, want) << out;
        EXPECT_TRUE(contains(out, t.shown)) << out;
        EXPECT_EQ(gb, nullptr);
    }
}

}  // namespace
