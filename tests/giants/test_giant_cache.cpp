// Which divisor the reciprocal cache holds after each division: modg's fast
// paths leave it alone, every other division by a new divisor replaces it.
#include <string>
#include "tests/giants/giant_oracle.h"

namespace {

enum Op { MOD, DIV };

struct Step {
    Op op;
    const char *d;       // divisor
    const char *n;       // dividend
    const char *result;  // n after the operation
    const char *cached;  // divisor held by the cache afterwards
};

const char *kN = "340282366920938463463374607431768211507";  // 2^128 + 51
const char *kM = "18446744073709551629";                     // 2^64 + 13

std::string cached_text() { return cur_den ? gstr(cur_den) : std::string("<none>"); }

TEST(GiantCache, FastPathsLeaveTheEntryAlone) {
    const Step steps[] = {
        {MOD, kN, "680564733841876926926749214863536423014", "0", kN},   // 2N: fills the cache
        {MOD, kM, "5", "5", kN},                                          // 0 < n < d
        {MOD, kM, kM, "0", kN},                                           // n = d
        {MOD, kM, "18446744073709551628", "18446744073709551628", kN},    // d - 1
        {MOD, kM, "18446744073709551630", "1", kM},                       // d + 1: new entry
        {MOD, kN, "-5", "340282366920938463463374607431768211502", kN},   // negative n
        {MOD, kM, "0", "0", kM},                                          // n = 0 < d looks the divisor up
        {DIV, kN, "7", "0", kN},                                          // divg always looks it up
        {DIV, kN, "-680564733841876926926749214863536423015", "-2", kN},
        {MOD, kN, "340282366920938463463374607431768211506", "340282366920938463463374607431768211506", kN},
    };
    int i = 0;
    for (const Step &s : steps) {
        SCOPED_TRACE(i++);
        giant d = mkgiant_str(s.d), n = mkgiant_str(s.n, 24);
        if (s.op == MOD)
            modg(d, n);
        else
            divg(d, n);
        EXPECT_EQ(gstr(n), s.result);
        EXPECT_EQ(cached_text(), s.cached);
        EXPECT_NE(cur_den, d);  // the entry is a copy
        free(d);
        free(n);
    }
    EXPECT_EQ(cur_stack_elem, 0);
}

}  // namespace
