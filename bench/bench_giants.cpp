// mulg and modg beside mpz_mul and mpz_mod, 10^3 to 10^6 decimal digits.
// Prints the time of each and the ratio giants / GMP, measured in this run.
#include <gmp.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include "giants/giants.h"

static double now_s() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Exports z as 16-bit words, least significant first, and stores the word count in sign: 65541
// becomes digits 5, 1 with sign 2. mpz_export ignores the sign of z and does not check the buffer,
// so z must be non-negative and room must cover its words. The caller frees the result.
static giant to_giant(const mpz_t z, size_t room) {
    giant g = newgiant((int)room);
    size_t count = 0;
    mpz_export(g->digits, &count, -1, 2, 0, 0, z);
    g->sign = mpz_sgn(z) ? (int)count : 0;
    return g;
}

// Repeats f until it has run for at least 0.2 s; seconds per call.
template <class F> static double time_per_call(F f) {
    int reps = 0;
    double t0 = now_s(), t;
    do {
        f();
        // At least one call is made. The count limit can end the loop first: a call of 1 us stops
        // after 100000 calls, about 0.1 s.
        reps++;
        t = now_s() - t0;
    } while (t < 0.2 && reps < 100000);
    return t / reps;
}

int main(int argc, char **argv) {
    int maxexp = argc > 1 ? atoi(argv[1]) : 6;
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 42);
    printf("%10s %12s %12s %8s %12s %12s %8s\n", "digits", "mulg s", "mpz_mul s", "ratio", "modg s",
           "mpz_mod s", "ratio");
    for (int e = 3; e <= maxexp; e++) {
        size_t dec = 1;
        for (int i = 0; i < e; i++) dec *= 10;
        // The factor is log2(10), so 1000 digits become 3321 bits.
        size_t bits = (size_t)(dec * 3.3219280948873623);
        mpz_t a, b, p, m, r;
        mpz_inits(a, b, p, m, r, NULL);
        mpz_urandomb(a, rs, bits);
        // mpz_urandomb may return a shorter number; setting the top bit gives every operand
        // exactly this many bits.
        mpz_setbit(a, bits - 1);
        mpz_urandomb(b, rs, bits);
        mpz_setbit(b, bits - 1);
        mpz_urandomb(m, rs, bits);
        mpz_setbit(m, bits - 1);
        // For 3321 bits this is 209 words where 208 are needed. The giants that hold a product get
        // 2 * 209 + 4 = 422 words, enough for its 6642 bits.
        size_t digits = bits / 16 + 2;
        giant ga = to_giant(a, 2 * digits + 4), gb = to_giant(b, 2 * digits + 4);
        giant work = newgiant((int)(2 * digits + 4)), gm = to_giant(m, digits);
        giant prod = newgiant((int)(2 * digits + 4));
        double tmul = time_per_call([&] {
            // mulg leaves the product in its second argument, so work is reloaded before each
            // call. The copy is part of the measured time, as it is in the modg timing.
            gtog(gb, work);
            mulg(ga, work);
        });
        double tmpz = time_per_call([&] { mpz_mul(p, a, b); });
        // The product of two residues, reduced: the system's common case.
        gtog(gb, prod);
        mulg(ga, prod);
        // work still holds the last product of the mulg timing, so this untimed call reduces a
        // number of the same size as the timed ones.
        modg(gm, work);  // builds the reciprocal once
        double tmod = time_per_call([&] {
            gtog(prod, work);
            modg(gm, work);
        });
        // p is the product left by the mpz_mul timing, so that one must run first. The remainder
        // goes to r, which keeps p intact without a copy.
        double tmpzmod = time_per_call([&] { mpz_mod(r, p, m); });
        printf("%10zu %12.6f %12.6f %8.2f %12.6f %12.6f %8.2f\n", dec, tmul, tmpz, tmul / tmpz, tmod, tmpzmod,
               tmod / tmpzmod);
        fflush(stdout);
        free(ga);
        free(gb);
        free(work);
        free(gm);
        free(prod);
        mpz_clears(a, b, p, m, r, NULL);
    }
    // Decimal text both ways beside GMP's conversions.
    printf("\n%10s %12s %12s %8s %12s %12s %8s\n", "digits", "gtoc s", "mpz_get_str", "ratio", "ctog s",
           "mpz_set_str", "ratio");
    // The text conversions stop at 10^5 digits even when maxexp is larger.
    for (int e = 3; e <= maxexp && e <= 5; e++) {
        size_t dec = 1;
        for (int i = 0; i < e; i++) dec *= 10;
        mpz_t a;
        mpz_init(a);
        mpz_urandomb(a, rs, (size_t)(dec * 3.3219280948873623));
        char *text = (char *)malloc(dec + 16);
        // One decimal digit needs about 0.21 of a 16-bit word, so a quarter word per digit plus 8
        // is enough: 258 words for 1000 digits, where 208 are used.
        giant g = to_giant(a, dec / 4 + 8);
        // The four timings form a chain: text is written from g, then from a, which hold the same
        // number, and is then parsed back into g and into a. The parsers need the text written
        // before them.
        double tg = time_per_call([&] { gtoc(g, text, (int)dec + 16); });
        double tz = time_per_call([&] { mpz_get_str(text, 10, a); });
        double tc = time_per_call([&] { ctog(text, g); });
        double ts = time_per_call([&] { mpz_set_str(a, text, 10); });
        printf("%10zu %12.6f %12.6f %8.2f %12.6f %12.6f %8.2f\n", dec, tg, tz, tg / tz, tc, ts, tc / ts);
        free(text);
        free(g);
        mpz_clear(a);
    }
    gmp_randclear(rs);
    return 0;
}
