// The tables of every set-up carry exact arithmetic: repeated host squarings
// of 3 in each representation and transform kind equal GMP's powm.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <gmp.h>
#include <omp.h>

#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgparith.h"

namespace {

// Carries each modulus through one whole cycle: N is built in GMP and copied into a giant, the
// library is set up, its description is checked, 3 is squared repeatedly, and the result is
// compared with GMP's power. zcomplex and gk are globals, so they are assigned before the set-up.
// The FFT number and the result are freed first, then fxgpdone releases the set-up, and N and gk
// go last.
giant to_giant(const mpz_t z)
{
    // Giants hold 16-bit words. The division rounds down, so the 8 extra words also cover the
    // remainder: 5015 bits give 313 + 8 = 321 words.
    giant g = newgiant((int)(mpz_sizeinbase(z, 2) / 16) + 8);
    mpztog(z, g);
    return g;
}

TEST(SetupArith, SquaringsMatchGmpInEveryRepresentation)
{
    struct {
        unsigned long k, n;
        long c;
        int general;   // general N of about n bits
        int zc;
        const char *kind;
    } cases[] = {
        {3, 5000, 1, 0, 1, "complex irrational"},
        {3, 5000, -1, 0, 1, "real irrational"},
        {1, 86243, -1, 0, 1, "real irrational"},
        {5, 9000, 3, 0, 1, "complex irrational"},
        {7, 9000, -5, 0, 1, "real irrational"},
        {1000001, 5000, 1, 0, 1, "complex zero-padded"},
        {1000001, 5000, -1, 0, 0, "real zero-padded"},
        {0, 5000, 0, 1, 1, "complex rational base DWT and generic"},
        {0, 5000, 0, 1, 0, "real rational base DWT and generic"},
        {0, 1030, 0, 1, 1, "complex rational base DWT and generic"},
    };
    // Transforms of a few hundred points gain nothing from threads, and a
    // loaded machine makes them crawl.
    int threads = omp_get_max_threads();
    // Applies to the whole process, so the old count is kept and put back after the loop.
    omp_set_num_threads(1);
    const int squarings = getenv("KBN_SANITIZED") ? 20 : 60;
    for (const auto &c : cases) {
        mpz_t N, x, r, e;
        mpz_inits(N, x, r, e, nullptr);
        if (c.general) {
            // log2(3) is about 1.585. n = 5000 gives 3^3164, a number of 5015 bits, and n = 1030
            // gives 3^651 with 1032 bits, just above the 1024 bits a set-up needs. Multiplying
            // before dividing keeps the integer quotient precise.
            mpz_ui_pow_ui(N, 3, c.n * 100 / 158);   // about n bits
            mpz_add_ui(N, N, 2);
        } else {
            mpz_ui_pow_ui(N, 2, c.n);
            mpz_mul_ui(N, N, c.k);
            if (c.c > 0)
                mpz_add_ui(N, N, (unsigned long)c.c);
            else
                mpz_sub_ui(N, N, (unsigned long)-c.c);
        }
        giant g = to_giant(N);
        zcomplex = c.zc;
        gk = newgiant(8);
        itog((int)c.k, gk);
        int rc = c.general ? fxgpsetup_general_mod_giant(g) : fxgpsetup((double)c.k, 2, c.n, c.c, g);
        ASSERT_EQ(rc, 0) << c.kind;
        char text[128];
        fxgpfft_description(text);
        EXPECT_NE(std::string(text).find(c.kind), std::string::npos) << text;

        double *X = fxgpalloc();
        itofxgp(3, X);
        E_CHK = 1;
        for (int i = 0; i < squarings; i++)
            fxgpsquare(X);
        giant h = newgiant(FFTLEN * 8 + 16);
        fxgptogiant(X, h);
        gtompz(h, x);
        mpz_set_ui(r, 3);
        // Squaring i times raises 3 to 2^i, so the expected residue is 3^(2^squarings) mod N.
        mpz_ui_pow_ui(e, 2, squarings);
        mpz_powm(r, r, e, N);
        EXPECT_EQ(mpz_cmp(x, r), 0) << text << " k=" << c.k << " c=" << c.c;
        // A round-off error near 0.5 could round a word to the wrong integer, so the bound stays
        // below that.
        EXPECT_LT(MAXERR, 0.4) << text;
        EXPECT_EQ(balerr, 0) << text;
        E_CHK = 0;
        free(X);
        free(h);
        fxgpdone();
        free(g);
        free(gk);
        gk = nullptr;
        mpz_clears(N, x, r, e, nullptr);
    }
    zcomplex = 1;
    omp_set_num_threads(threads);
}

}  // namespace
