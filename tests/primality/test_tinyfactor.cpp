// Numbers so small that a parameter search meets N itself as a divisor: N is
// no factor of itself, so such a number gets its real verdict (GMP is the
// oracle), and every factor reported is a proper divisor of N.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <gmp.h>
#include <string>

#include "tests/common/classic_tmpdir.h"
#include "primality/dispatch.h"
#include "primality/fermatprp.h"  // sgb
#include "giants/giants.h"
#include "smallproof/numtheory.h"
#include "primality/v1choice.h"
#include "frameio/settings.h"

namespace {

class TinyFactor : public ClassicTmpDir {};

// Cuts v into 16-bit digits, lowest first, and stores the digit count in sign: 65537 becomes
// digits 1, 1 with sign 2, and zero gives sign 0. A full 64-bit value needs four digits, so g must
// have room for them.
void wordToGiant(uint64_t v, giant g)
{
    int n = 0;
    for (; v; v >>= 16) g->digits[n++] = (uint16_t)v;
    g->sign = n;
}

}  // namespace

TEST_F(TinyFactor, SearchesThatMeetNItselfGiveTheRealVerdict)
{
    for (const char *ini : {"", "ForcePRP=1\n", "Vgeneral=1\n"}) {
        // Mode "w" truncates, so the option line of one round is gone before the next is written.
        FILE *f = fopen(INI_FILE, "w");
        ASSERT_NE(f, nullptr);
        fputs(ini, f);
        fclose(f);
        for (unsigned long k = 1; k <= 12; k++)
            for (unsigned long b = 2; b <= 12; b++)
                for (unsigned long n = 1; n <= 4; n++)
                    for (int c : {-1, 1}) {
                        mpz_t N;
                        mpz_init(N);
                        mpz_ui_pow_ui(N, b, n);
                        mpz_mul_ui(N, N, k);
                        if (c > 0) mpz_add_ui(N, N, 1);
                        else mpz_sub_ui(N, N, 1);
                        // The largest N is 12*12^4+1 = 248833, so the word holds it exactly.
                        unsigned long Nw = mpz_get_ui(N);
                        // GMP answers 0, 1 or 2; the comparison folds this to the 0 or 1 that res
                        // is compared with.
                        int want = mpz_probab_prime_p(N, 30) != 0;
                        mpz_clear(N);
                        // Reached for 1*2^1-1 = 1, which has no verdict to compare.
                        if (Nw < 2) continue;
                        std::string name = std::to_string(k) + "*" + std::to_string(b) + "^" +
                                           std::to_string(n) + (c > 0 ? "+1" : "-1");
                        SCOPED_TRACE(std::string(ini) + name + " = " + std::to_string(Nw));
                        // Without this, a factor line of an earlier number could be read as one
                        // for this N.
                        remove(RESFILE);
                        std::string bs = std::to_string(b);
                        snprintf(sgb, sizeof sgb, "%s", bs.c_str());
                        // -7 is neither verdict, so a res left unwritten fails the comparison.
                        int res = -7;
                        EXPECT_EQ(process_num(18, std::to_string(k).c_str(), bs.c_str(), n, c, 0, &res), 1);
                        EXPECT_EQ(res, want);
                        std::string out = slurp(RESFILE);
                        size_t at = out.find("small factor : ");
                        if (at != std::string::npos) {
                            // The searched text is 15 characters long, so the number starts at at
                            // + 15. Missing digits read as 0, and g > 1 then stops the condition
                            // before the division by g.
                            unsigned long g = strtoul(out.c_str() + at + 15, nullptr, 10);
                            EXPECT_TRUE(g > 1 && g < Nw && Nw % g == 0) << out;
                        }
                    }
    }
}

// The V1 search and the Proth and Lucas base searches on N = k*2^n-1,
// k*2^n+1 and N itself: a negative result is always a proper divisor.
TEST_F(TinyFactor, ParameterSearchesReportOnlyProperDivisors)
{
    giant kg = newgiant(8), Ng = newgiant(8);
    for (uint64_t k = 1; k <= 99; k++)
        for (uint64_t n = 1; n <= 6; n++) {
            uint64_t minus = (k << n) - 1, plus = (k << n) + 1;
            SCOPED_TRACE(std::to_string(k) + "*2^" + std::to_string(n));
            wordToGiant(k, kg);
            for (int general : {0, 1})
                for (int eps2 : {0, 1}) {
                    int v = gen_v1(kg, (unsigned long)n, general, eps2, 0);
                    // Only values below -1 are read as a negated divisor; -1 itself names none.
                    if (v < -1) {
                        EXPECT_LT((uint64_t)-v, minus) << "V1 general " << general << " eps2 " << eps2;
                        EXPECT_EQ(minus % (uint64_t)-v, 0u);
                    }
                }
            int a = genProthBase(kg, n);
            if (a < -1) {
                EXPECT_LT((uint64_t)-a, plus);
                EXPECT_EQ(plus % (uint64_t)-a, 0u);
            }
            for (uint64_t N : {minus, plus}) {
                // Both forms are odd because n is at least 1, so in practice this drops only
                // 1*2^1-1 = 1.
                if (N % 2 == 0 || N < 3) continue;
                wordToGiant(N, Ng);
                int p = genLucasBaseP(Ng, 3);
                if (p < -1) {
                    EXPECT_LT((uint64_t)-p, N) << "Lucas P of " << N;
                    EXPECT_EQ(N % (uint64_t)-p, 0u);
                }
            }
        }
    free(kg);
    free(Ng);
}
