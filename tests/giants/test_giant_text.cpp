// Decimal text, word operations and the GMP-backed operations.
#include <cstring>
#include <string>
#include <vector>
#include <unistd.h>
#include "tests/giants/giant_oracle.h"
#include "frameio/settings.h"

namespace {

// Sends the results file and the configuration file of the output layer into
// a temporary folder and echoes to the screen, for the length of a test.
struct OutputToTemp {
    char dir[64];
    char oldres[80], oldini[80];
    int oldverbose;
    OutputToTemp() {
        snprintf(dir, sizeof dir, "/tmp/giants_out_XXXXXX");
        // mkdtemp replaces the X characters in place, so dir holds the real folder name from here
        // on and the paths below can be built from it.
        EXPECT_NE(mkdtemp(dir), nullptr);
        // The old settings must be saved before the snprintf calls overwrite them; the destructor
        // puts them back.
        memcpy(oldres, RESFILE, sizeof oldres);
        memcpy(oldini, INI_FILE, sizeof oldini);
        oldverbose = VERBOSE;
        snprintf(RESFILE, sizeof RESFILE, "%s/results.txt", dir);
        snprintf(INI_FILE, sizeof INI_FILE, "%s/none.ini", dir);
        VERBOSE = 1;
    }
    // Returns the whole results file, or an empty string if it cannot be opened, as when nothing
    // has been written yet.
    std::string results() {
        std::string r;
        FILE *f = fopen(RESFILE, "r");
        if (!f) return r;
        char buf[256];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0) r.append(buf, n);
        fclose(f);
        return r;
    }
    ~OutputToTemp() {
        // The file has to go first, because rmdir removes only an empty folder.
        unlink(RESFILE);
        rmdir(dir);
        memcpy(RESFILE, oldres, sizeof oldres);
        memcpy(INI_FILE, oldini, sizeof oldini);
        VERBOSE = oldverbose;
    }
};

struct Z {
    mpz_t z;
    Z() { mpz_init(z); }
    ~Z() { mpz_clear(z); }
    operator mpz_ptr() { return z; }
};

giant from_long(long v, int room = 64) {
    Z z;
    mpz_set_si(z, v);
    return mkgiant(z, room);
}

// Meant for results that fit a long; mpz_get_si would cut a larger one to its low bits.
long to_long(giant g) {
    Z z;
    tompz(g, z);
    return mpz_get_si(z);
}

TEST(GiantText, Ctog) {
    // Reading stops at the first character that is not a decimal digit. A minus sign or a leading
    // space therefore gives 0, and leading zeros add nothing.
    struct { const char *s; const char *want; } cases[] = {
        {"123abc", "123"}, {"-5", "0"}, {"", "0"}, {"007", "7"}, {"0", "0"}, {"65536", "65536"},
        {"18446744073709551617x", "18446744073709551617"}, {" 12", "0"}, {"99999", "99999"},
    };
    for (auto &c : cases) {
        giant g = newgiant(64);
        g->sign = 5;  // garbage from an earlier use
        ctog(c.s, g);
        EXPECT_EQ(gstr(g), c.want) << c.s;
        EXPECT_TRUE(normalised(g));
        free(g);
    }
}

TEST(GiantText, RoundTripAtManySizes) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 21);
    // Short, middling and very long texts, with neighbouring lengths around 64 and 300. The last
    // entry must stay the largest, since the sanitized run replaces it by position.
    std::vector<int> sizes = {1, 3, 4, 5, 63, 64, 65, 299, 300, 301, 2003, 10000, 100000};
    if (sanitized_run()) sizes.back() = 30000;
    for (int digits : sizes) {
        std::string s(digits, '0');
        Z r;
        for (int i = 0; i < digits; i++) {
            // Four random bits give 0 to 15, folded to a decimal digit by the remainder; the
            // slight bias does not matter here.
            mpz_urandomb(r, rs, 4);
            s[i] = (char)('0' + mpz_get_ui(r) % 10);
        }
        // A leading zero would be lost in the conversion and the texts would no longer match.
        s[0] = '7';
        giant g = newgiant(digits / 4 + 8);
        // The tail must be ignored: ctog has to stop at the # sign.
        ctog((s + "#tail").c_str(), g);
        EXPECT_EQ(gstr(g), s) << digits;
        std::vector<char> buf(digits + 10, 'X');
        gtoc(g, buf.data(), digits + 10);
        EXPECT_EQ(std::string(buf.data()), s) << digits;
        gtoc(g, buf.data(), 6);  // the low five digits
        // Numbers of five digits or fewer come back whole, which is why the expected start is
        // clamped to 0.
        EXPECT_EQ(std::string(buf.data()), s.substr(s.size() > 5 ? s.size() - 5 : 0)) << digits;
        EXPECT_EQ(gstr(g), s);  // g unchanged
        free(g);
    }
    gmp_randclear(rs);
}

TEST(GiantText, Gtoc) {
    giant g = from_long(12345);
    char buf[16];
    gtoc(g, buf, 10);
    EXPECT_STREQ(buf, "12345");
    // The size includes the terminator, and when the number does not fit, its high digits are
    // dropped: size 4 keeps 345 of 12345, while size 6 is an exact fit.
    gtoc(g, buf, 4);
    EXPECT_STREQ(buf, "345");
    gtoc(g, buf, 6);
    EXPECT_STREQ(buf, "12345");
    gtoc(g, buf, 5);
    EXPECT_STREQ(buf, "2345");
    memset(buf, 'X', sizeof buf);
    // Size 1 has room for the terminator alone; the byte after it must stay untouched.
    gtoc(g, buf, 1);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[1], 'X');
    memset(buf, 'X', sizeof buf);
    gtoc(g, buf, 0);
    EXPECT_EQ(buf[0], 'X');  // nothing written
    gtoc(g, buf, -3);
    EXPECT_EQ(buf[0], 'X');
    free(g);
    giant z = from_long(0);
    // Zero becomes an empty text here, not "0".
    gtoc(z, buf, 10);
    EXPECT_STREQ(buf, "");
    free(z);
    giant p = from_long(1000000);
    gtoc(p, buf, 16);
    EXPECT_STREQ(buf, "1000000");
    // Zeros inside the number are kept, so the low three digits of 1000000 are 000 and not an
    // empty text.
    gtoc(p, buf, 4);
    EXPECT_STREQ(buf, "000");
    free(p);
}

TEST(GiantText, Gmodi) {
    giant a = from_long(-100), b = from_long(100), c = from_long(0);
    // The remainder takes the sign of the dividend: -100 = -14 * 7 - 2.
    EXPECT_EQ(gmodi(7, a), -2);
    EXPECT_EQ(gmodi(7, b), 2);
    EXPECT_EQ(gmodi(1, b), 0);
    EXPECT_EQ(gmodi(7, c), 0);
    free(a);
    free(b);
    free(c);
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 22);
    // The moduli lie around the limits of one digit, of a signed and an unsigned 32-bit word, and
    // go up to nearly 2^48.
    uint64_t mods[] = {2, 3, 10, 65535, 65536, 65537, 2147483647ull, 2147483648ull, 4294967291ull,
                       (1ull << 47) + 5, (1ull << 48) - 59};
    for (int digits : {1, 2, 3, 4, 100, 5000})
        for (int sgn : {1, -1})
            for (uint64_t n : mods) {
                Z x, r;
                shaped(x, rs, digits, SHAPE_RANDOM);
                if (sgn < 0) mpz_neg(x, x);
                giant g = mkgiant(x);
                mpz_tdiv_r_ui(r, x, n);  // remainder with the sign of x
                // gmodi returns an int, so a wide remainder is cut to its low 32 bits. A remainder
                // of 4294967290 is expected as -6.
                int want = (int)(uint32_t)mpz_get_ui(r);
                // mpz_get_ui gives the magnitude, so the sign is applied here. Subtracting as
                // unsigned wraps, whereas negating an int of -2147483648 would overflow.
                if (mpz_sgn(r.z) < 0) want = (int)(0u - (uint32_t)mpz_get_ui(r));
                EXPECT_EQ(gmodi(n, g), want) << n << " digits " << digits;
                free(g);
            }
    gmp_randclear(rs);
}

TEST(GiantText, UlmulgPowerGnbdg) {
    giant g = from_long(7, 64);
    // Only the low 32 bits of the multiplier count: 2^32 + 3 acts as 3, and 2^32 further down acts
    // as 0.
    ulmulg((1ull << 32) + 3, g);
    EXPECT_EQ(to_long(g), 21);
    ulmulg(0x12345678ull, g);
    EXPECT_EQ(to_long(g), 21L * 0x12345678L);
    ulmulg(1ull << 32, g);
    EXPECT_EQ(g->sign, 0);
    itog(-9, g);
    ulmulg(0, g);
    EXPECT_EQ(g->sign, 0);
    itog(-2, g);
    power(g, 5);
    EXPECT_EQ(to_long(g), -32);
    // An exponent of 0 replaces the old value by 1.
    power(g, 0);
    EXPECT_EQ(to_long(g), 1);
    itog(12345, g);
    power(g, 3);
    EXPECT_EQ(to_long(g), 12345L * 12345L * 12345L);
    free(g);

    // In base 10 the result is the least r with 10^r >= v, so 1000 gives 3 and 1001 gives 4; both
    // 0 and 1 give 0.
    struct { const char *v; int want; } cases[] = {{"999", 3}, {"1000", 3}, {"1001", 4}, {"9", 1}, {"10", 1},
                                                  {"1", 0}, {"0", 0}, {"99999999999999999999", 20},
                                                  {"100000000000000000000", 20}, {"100000000000000000001", 21}};
    for (auto &c : cases) {
        giant h = mkgiant_str(c.v);
        EXPECT_EQ(gnbdg(h, 10), c.want) << c.v;
        // Base 2 follows the bit length instead, so the value 1 gives 1 here but 0 in base 10.
        EXPECT_EQ(gnbdg(h, 2), bitlen(h));
        free(h);
    }
    // A 10^4-digit number and a power of ten of that size.
    std::string nines(10000, '9');
    giant n = mkgiant_str(nines.c_str());
    // The three checks sit on both sides of a power of ten: 10^10000 - 1 and 10^10000 both give
    // 10000, and one more gives 10001.
    EXPECT_EQ(gnbdg(n, 10), 10000);
    iaddg(1, n);
    EXPECT_EQ(gnbdg(n, 10), 10000);
    iaddg(1, n);
    EXPECT_EQ(gnbdg(n, 10), 10001);
    free(n);
}

TEST(GiantText, GmpBackedOperations) {
    // Must exist before the first call that may report, as a failed inverse is also written to the
    // results file. It lasts through the loop below.
    OutputToTemp out;
    giant d = from_long(7), g = from_long(21);
    fxgpdivg(d, g);
    EXPECT_EQ(to_long(g), 3);
    itog(1000, g);
    fxgpuldivg(8, g);
    EXPECT_EQ(to_long(g), 125);
    giant a = from_long(84);
    itog(36, g);
    fxgpgcdg(a, g);
    EXPECT_EQ(to_long(g), 12);
    itog(0, a);
    itog(0, g);
    fxgpgcdg(a, g);
    EXPECT_EQ(g->sign, 0);

    giant n = from_long(12), x = from_long(8);
    testing::internal::CaptureStdout();
    // 12 and 8 share the factor 4, so there is no inverse: the call returns 0, reports it and
    // leaves 4 in x.
    EXPECT_EQ(fxgpinvg(n, x), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "inverse does not exist, so, gcd is returned in second operand...\n");
    EXPECT_EQ(to_long(x), 4);
    EXPECT_EQ(out.results(), "inverse does not exist, so, gcd is returned in second operand...\n");
    itog(7, n);
    itog(3, x);
    EXPECT_NE(fxgpinvg(n, x), 0);
    // 3 * 5 = 15 = 2 * 7 + 1.
    EXPECT_EQ(to_long(x), 5);

    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 23);
    int big = sanitized_run() ? 6000 : 20800;
    for (int digits : {1, 5, 300, big}) {
        Z p, q, prod, w;
        shaped(p, rs, digits, SHAPE_RANDOM);
        shaped(q, rs, digits / 2 + 1, SHAPE_ONES);
        // Building the dividend as a product makes the division exact, so the quotient must be p
        // itself.
        mpz_mul(prod, p, q);
        giant gp = mkgiant(p), gq = mkgiant(q), gg = mkgiant(prod);
        fxgpdivg(gq, gg);
        EXPECT_GIANT_EQ(gg, p);
        // The divisor uses the full 64 bits, unlike the multiplier of ulmulg, which is cut to 32.
        mpz_mul_ui(prod, p, 0xFFFFFFFFFFFFFFFBull);
        giant gu = mkgiant(prod);
        fxgpuldivg(0xFFFFFFFFFFFFFFFBull, gu);
        EXPECT_GIANT_EQ(gu, p);
        giant gx = mkgiant(q, digits + 8);
        fxgpgcdg(gp, gx);
        mpz_gcd(w, p, q);
        EXPECT_GIANT_EQ(gx, w);
        // Changes p only after gp was made and the gcd checked; gm takes the new odd value, and
        // the expected inverse below uses it too.
        mpz_setbit(p, 0);
        giant gm = mkgiant(p);
        giant gi = mkgiant(q, digits + 8);
        // The text is captured only to keep the output quiet, because whether an inverse exists
        // depends on the random p.
        testing::internal::CaptureStdout();
        int got = fxgpinvg(gm, gi);
        testing::internal::GetCapturedStdout();
        if (mpz_invert(w, q, p)) {
            EXPECT_NE(got, 0);
        } else {
            EXPECT_EQ(got, 0);
            // On failure the second operand holds the gcd, so w is computed again to match.
            mpz_gcd(w, p, q);
        }
        EXPECT_GIANT_EQ(gi, w);
        // The bridge itself keeps the sign both ways.
        Z back;
        mpz_neg(w, w);
        giant gs = mkgiant(w);
        gtompz(gs, back);
        EXPECT_EQ(mpz_cmp(back, w), 0);
        mpztog(w, gs);
        EXPECT_GIANT_EQ(gs, w);
        for (giant t : {gp, gq, gg, gu, gx, gm, gi, gs}) free(t);
    }
    gmp_randclear(rs);
    for (giant t : {d, g, a, n, x}) free(t);
}

}  // namespace

namespace {

TEST(GiantText, WordOperationsMatchGmp) {
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    gmp_randseed_ui(rs, 24);
    uint64_t us[] = {1, 2, 65535, 65536, 65537, 0xFFFFFFFFull, 0x100000000ull, 0xDEADBEEF12345678ull,
                     0xFFFFFFFFFFFFFFFFull, 12345};
    // Zero digits stands for the value 0, so each operation below also meets an empty operand.
    for (int digits : {0, 1, 2, 7, 41, 300, 5000})
        for (Shape sh : {SHAPE_RANDOM, SHAPE_ONES})
            for (int sgn : {1, -1}) {
                Z a, want;
                shaped(a, rs, digits, sh);
                if (sgn < 0) mpz_neg(a, a);
                for (uint64_t u : us) {
                    // A 32-bit multiplier adds at most two digits, which the spare room covers.
                    giant g = mkgiant(a, digits + 6);
                    ulmulg(u, g);
                    mpz_mul_ui(want, a, (unsigned long)(u & 0xFFFFFFFFull));
                    EXPECT_GIANT_EQ(g, want) << u;
                    free(g);
                }
                giant g = mkgiant(a);
                Z mag;
                // bitval reads the magnitude, while mpz_tstbit sees a negative number in two's
                // complement, so the sign has to go first.
                mpz_abs(mag, a);  // bits of the magnitude
                // A step of 7 shares no factor with 16, so on longer operands the probes reach
                // each bit position within a digit.
                for (int i = 0; i < 16 * digits; i += 7) EXPECT_EQ(bitval(g, i), mpz_tstbit(mag, i)) << i;
                free(g);
                // The power can have digits * e digits, 3000 at this limit; longer operands would
                // make the test slow.
                if (digits <= 300) {
                    for (int e : {0, 1, 2, 3, 7, 10}) {
                        giant p = mkgiant(a, digits * e + 8);
                        power(p, e);
                        mpz_pow_ui(want, a, e);
                        EXPECT_GIANT_EQ(p, want) << "power " << e;
                        free(p);
                    }
                }
                if (sgn > 0) {
                    // The least r with 10^r >= a.
                    giant h = mkgiant(a);
                    int r = 0;
                    Z t;
                    mpz_set_ui(t, 1);
                    // For the largest one-digit value, 65535, the loop stops at 10^5 with r = 5;
                    // for 0 it does not run and r stays 0.
                    while (mpz_cmp(t, a) < 0) {
                        mpz_mul_ui(t, t, 10);
                        r++;
                    }
                    EXPECT_EQ(gnbdg(h, 10), r) << digits;
                    free(h);
                }
            }
    // Bases and exponents. The smallest int is written as a difference because 2147483648 is not
    // an int literal, and {0, 0} expects 1, as GMP defines it.
    struct { int b, e; } pe[] = {{2, 0}, {2, 1}, {2, 100}, {3, 1000}, {-3, 999}, {-7, 64}, {65535, 33},
                                 {65536, 17}, {2147483647, 9}, {-2147483647 - 1, 5}, {0, 3}, {0, 0}, {1, 100000}};
    for (auto &c : pe) {
        Z want, bz;
        mpz_set_si(bz, c.b);
        mpz_pow_ui(want, bz, c.e);
        // The room follows the size of the result, with a few digits to spare: 3^1000 has 1585
        // bits, so it gets 99 + 4 = 103 digits and needs 100.
        giant g = newgiant((int)(mpz_sizeinbase(want, 2) / 16 + 4));
        powerg(c.b, c.e, g);
        EXPECT_GIANT_EQ(g, want) << c.b << "^" << c.e;
        free(g);
    }
    gmp_randclear(rs);
}

}  // namespace
