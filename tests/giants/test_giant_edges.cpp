// Edge cases of the additive operations, queries and conversions.
#include <climits>
#include <cstring>
#include <malloc.h>
#include "tests/giants/giant_oracle.h"

namespace {

// Owns one giant for the length of a test. The magnitude sits in 16-bit digits, lowest first, and
// sign holds the digit count carrying the sign of the value: -65536 is digits {0, 1} with sign -2,
// and zero has sign 0.
struct G {
    giant g;
    explicit G(long long v, int room = 64) {
        g = newgiant(room);
        mpz_t z;
        mpz_init(z);
        mpz_set_si(z, v);
        size_t count = 0;
        // mpz_export writes the magnitude alone, so the sign of v has to be put back into the
        // count afterwards.
        mpz_export(g->digits, &count, -1, 2, 0, 0, z);
        g->sign = v < 0 ? -(int)count : v == 0 ? 0 : (int)count;
        mpz_clear(z);
    }
    explicit G(const std::string &dec, int room = 64) { g = mkgiant_str(dec.c_str(), room); }
    ~G() { free(g); }
    operator giant() const { return g; }
    std::string str() const { return gstr(g); }
};

TEST(GiantEdges, IaddgCarriesBorrowsAndSignChanges) {
    // Most pairs move the digit count or the sign: 4294967296 - 1 falls from three digits to two.
    // INT_MIN is included because its magnitude, 2147483648, does not fit an int.
    struct { long long g; int i; const char *want; } cases[] = {
        {65536, -1, "65535"}, {1, -2, "-1"}, {-3, 5, "2"}, {0, 0, "0"},
        {65535, 1, "65536"}, {4294967296LL, -1, "4294967295"}, {-65536, 1, "-65535"},
        {5, -5, "0"}, {1, INT_MIN, "-2147483647"}, {-1, INT_MIN, "-2147483649"},
        {281474976710656LL, -1, "281474976710655"}, {3, -70000, "-69997"},
    };
    for (auto &c : cases) {
        G g(c.g);
        iaddg(c.i, g);
        EXPECT_EQ(g.str(), c.want) << c.g << " + " << c.i;
        EXPECT_TRUE(normalised(g));
    }
    G one(65536);
    iaddg(-1, one);
    EXPECT_EQ(one.g->sign, 1);
    G zero(0);
    iaddg(0, zero);
    EXPECT_EQ(zero.g->sign, 0);
}

TEST(GiantEdges, IaddgBorrowAcrossLongRunOfZeros) {
    G g("340282366920938463463374607431768211456");  // 2^128
    // The digits are eight zeros below a one. The borrow turns the zeros into 65535 and empties
    // the ninth digit, which must then leave the count.
    iaddg(-1, g);
    EXPECT_EQ(g.str(), "340282366920938463463374607431768211455");
    EXPECT_EQ(g.g->sign, 8);
}

TEST(GiantEdges, Shifts) {
    G a(1);
    gshiftleft(16, a);
    ASSERT_EQ(a.g->sign, 2);
    EXPECT_EQ(a.g->digits[0], 0);
    EXPECT_EQ(a.g->digits[1], 1);
    G b(65536);
    gshiftright(17, b);
    EXPECT_EQ(b.g->sign, 0);
    G c(-3);
    // Right shifts cut the magnitude and so round toward zero: -3 becomes -1, where an arithmetic
    // shift would give -2.
    gshiftright(1, c);
    EXPECT_EQ(c.str(), "-1");
    G d(-1);
    gshiftright(1, d);
    EXPECT_EQ(d.g->sign, 0);
    G e(5);
    // A negative count shifts the other way: 5 goes right by one to 2, and the right shift by -3
    // below gives 5 * 8 = 40.
    gshiftleft(-1, e);
    EXPECT_EQ(e.str(), "2");
    G f(5);
    gshiftright(-3, f);
    EXPECT_EQ(f.str(), "40");
    G z(0);
    gshiftleft(100, z);
    EXPECT_EQ(z.g->sign, 0);
    G big("123456789012345678901234567890");
    gshiftleft(37, big);
    gshiftright(37, big);
    EXPECT_EQ(big.str(), "123456789012345678901234567890");
    G neg(-0x1234);
    gshiftleft(15, neg);
    EXPECT_EQ(neg.str(), std::to_string(-(0x1234LL << 15)));
}

TEST(GiantEdges, Compare) {
    // Among negatives the larger magnitude is the smaller value. -70000 against -5 differs in
    // digit count, -7 against -6 only in the digit itself.
    EXPECT_EQ(gcompg(G(-70000), G(-5)), -1);
    EXPECT_EQ(gcompg(G(5), G(-100000)), 1);
    EXPECT_EQ(gcompg(G(-5), G(-70000)), 1);
    EXPECT_EQ(gcompg(G(70000), G(70000)), 0);
    EXPECT_EQ(gcompg(G(0), G(0)), 0);
    EXPECT_EQ(gcompg(G(0), G(-1)), 1);
    EXPECT_EQ(gcompg(G(65535), G(65536)), -1);
    EXPECT_EQ(gcompg(G(-7), G(-6)), -1);
}

TEST(GiantEdges, Queries) {
    EXPECT_EQ(bitlen(G(0)), 0);
    EXPECT_EQ(bitlen(G(1)), 1);
    EXPECT_EQ(bitlen(G(65536)), 17);
    EXPECT_EQ(bitlen(G(-65535)), 16);
    G z(0);
    z.g->sign = 3;  // all digits zero read as zero
    memset(z.g->digits, 0, 6);
    EXPECT_EQ(bitlen(z), 0);
    EXPECT_TRUE(isZero(z));
    EXPECT_TRUE(isone(G(1)));
    EXPECT_FALSE(isone(G(-1)));
    // The low digit of 65537 is 1, so isone has to look at the count as well.
    EXPECT_FALSE(isone(G(65537)));
    EXPECT_TRUE(isZero(G(0)));
    EXPECT_FALSE(isZero(G(-2)));
    G v(0x10005);
    EXPECT_EQ(bitval(v, 0), 1);
    EXPECT_EQ(bitval(v, 1), 0);
    EXPECT_EQ(bitval(v, 2), 1);
    EXPECT_EQ(bitval(v, 16), 1);
    EXPECT_EQ(bitval(v, 17), 0);
}

TEST(GiantEdges, WordConversions) {
    G g(0);
    itog(INT_MIN, g);
    ASSERT_EQ(g.g->sign, -2);
    EXPECT_EQ(g.g->digits[0], 0);
    EXPECT_EQ(g.g->digits[1], 0x8000);
    EXPECT_EQ(gtoi(g), INT_MIN);
    int vals[] = {0, 1, -1, 65535, 65536, -65536, INT_MAX, INT_MIN + 1, 123456789};
    for (int v : vals) {
        itog(v, g);
        EXPECT_EQ(gtoi(g), v);
        EXPECT_EQ(g.str(), std::to_string(v));
        EXPECT_TRUE(normalised(g));
    }
    G three("281474976710656");  // 2^48: three digits
    testing::internal::CaptureStderr();
    // Cutting 2^48 to its low 32 bits would also give 0, so the message on stderr is what shows
    // that the value was refused.
    EXPECT_EQ(gtoi(three), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Giant too large for gtoi\n");
    G src("-98765432109876543210"), dst(0);
    gtog(src, dst);
    EXPECT_EQ(dst.str(), "-98765432109876543210");
}

TEST(GiantEdges, AddSubAliasing) {
    G g("-123456789012345678901234567890");
    addg(g, g);
    EXPECT_EQ(g.str(), "-246913578024691357802469135780");
    subg(g, g);
    EXPECT_EQ(g.g->sign, 0);
    G ones("340282366920938463463374607431768211455");  // 2^128 - 1
    addg(ones, ones);
    EXPECT_EQ(ones.str(), "680564733841876926926749214863536422910");
}

TEST(GiantEdges, Smulg) {
    G g(12345);
    smulg(65537, g);  // low 16 bits: 1
    EXPECT_EQ(g.str(), "12345");
    smulg(65536, g);  // low 16 bits: 0
    EXPECT_EQ(g.g->sign, 0);
    G h("-340282366920938463463374607431768211455");
    // Largest digit times largest digit: 65535 * 65535 = 65534 * 65536 + 1 leaves 1 and carries
    // 65534. The next seven digits come to 65535 with the same carry, which ends as a ninth digit.
    smulg(65535, h);
    EXPECT_EQ(h.str(), "-22300404916163702203072254898040929737703425");
    G k("123456789");
    smulg(3 * 65536, k);
    EXPECT_EQ(k.g->sign, 0);
}

TEST(GiantEdges, NormalMagnitudeOps) {
    G a("1000000000000000000000"), b("1");
    normal_addg(a, b);
    EXPECT_EQ(b.str(), "1000000000000000000001");
    G c("1000000000000000000000"), d("999999999999999999999");
    // The second operand receives each result. normal_subg takes the first from the second, so the
    // second must be the larger here; reverse_subg takes the second from the first.
    normal_subg(d, c);
    EXPECT_EQ(c.str(), "1");
    G e("1000000000000000000000"), f("1");
    reverse_subg(e, f);
    EXPECT_EQ(f.str(), "999999999999999999999");
}

TEST(GiantEdges, ScratchStackBalanced) {
    int before = cur_stack_elem;
    giant a = popg(), b = popg();
    EXPECT_EQ(a->sign, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(cur_stack_elem, before + 2);
    // A negative count releases nothing, so both giants stay taken until pushg(2).
    pushg(-1);
    EXPECT_EQ(cur_stack_elem, before + 2);
    pushg(2);
    EXPECT_EQ(cur_stack_elem, before);
    // Many slots at once: the slot array grows by 16 at a time.
    for (int i = 0; i < 40; i++) popg();
    EXPECT_GE(cur_stack_size, before + 40);
    EXPECT_EQ(cur_stack_size % 16, 0);
    pushg(40);
    EXPECT_EQ(cur_stack_elem, before);
    // Releasing more than is taken stops at an empty stack instead of going below zero.
    pushg(1000 + before);
    EXPECT_EQ(cur_stack_elem, 0);
}

TEST(GiantEdges, NewgiantLimits) {
    giant g = newgiant(10);
    EXPECT_EQ(g->sign, 0);
    // A lower bound, since giants made by earlier tests may already have raised this process-wide
    // value.
    EXPECT_GE(current_max_size, 20);
    EXPECT_GT(stack_glen, 0);
    free(g);
    giant h = newgiant(-1);
    EXPECT_EQ(current_max_size, 1 << 29);
    free(h);
}

TEST(GiantEdges, ScratchDoesNotReserveTheSizeLimit) {
    // Sets the limit again so that the test also holds when run alone.
    free(newgiant(-1));
    EXPECT_EQ(current_max_size, 1 << 29);
    int base = cur_stack_elem;
    size_t most = 0;
    for (int i = 0; i < 20; i++) {
        giant s = popg();
        size_t u = malloc_usable_size(s);
        if (u > most) most = u;
    }
    pushg(20);
    EXPECT_EQ(cur_stack_elem, base);
    // The bound is 64 MiB. Even counted in bytes, the limit of 2^29 is eight times that, so a
    // scratch giant sized by the limit would fail here.
    EXPECT_LT(most, (size_t)64 << 20);
}

TEST(GiantEdges, SubtractionTrimsEveryZeroTopDigit) {
    G a("1461501637330902918203684832716283019655932542981");  // 2^160 + 5
    G b("1461501637330902918203684832716283019655932542976");  // 2^160
    // Both operands have eleven digits and differ only in the lowest, so ten zero digits must be
    // dropped at once. The addg calls below reach the same cancellation through opposite signs.
    subg(b, a);
    EXPECT_EQ(a.g->sign, 1);
    EXPECT_EQ(a.str(), "5");
    G c("-1461501637330902918203684832716283019655932542976");
    G d("1461501637330902918203684832716283019655932542981");
    addg(c, d);
    EXPECT_EQ(d.g->sign, 1);
    G e("1461501637330902918203684832716283019655932542976");
    G f("-1461501637330902918203684832716283019655932542981");
    addg(e, f);
    EXPECT_EQ(f.g->sign, -1);
    EXPECT_EQ(f.str(), "-5");
}

TEST(GiantEdges, ScratchGivesRoomForTheCallersGiants) {
    // Made before popg so that its size is known when the scratch giant is handed out. A product
    // of two needs 100000 digits, or 200000 bytes.
    giant big = newgiant(50000);
    giant s = popg();
    // A product of two such giants fits a scratch giant.
    memset(s->digits, 0xAB, 2 * 100000);
    s->sign = 0;
    pushg(1);
    free(big);
}

}  // namespace
