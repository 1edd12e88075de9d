// Base factoring: the slots of findbpf against an independent factorisation,
// and findgbpf on giant bases with small, medium and large prime factors,
// split cofactors, unprovable cofactors and stop requests.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "primality/basefactor.h"
#include "smallproof/factor.h"
#include "tests/common/factor_testutil.h"
#include "frameio/settings.h"

namespace {

// ---- Word bases ----

std::vector<std::pair<uint64_t, uint64_t>> factorise(uint64_t b) {
    std::vector<std::pair<uint64_t, uint64_t>> f;
    for (uint64_t p = 2; p <= b / p; p++) {
        uint64_t v = 0;
        while (b % p == 0) b /= p, v++;
        if (v) f.push_back({p, v});
    }
    if (b > 1) f.push_back({b, 1});
    return f;
}

void expect_word_slots(uint64_t b) {
    findbpf(b);
    auto f = factorise(b);
    for (size_t i = 0; i < NBPF; i++) {
        if (i < f.size()) {
            EXPECT_EQ(bpf[i], f[i].first) << "b=" << b << " slot " << i;
            EXPECT_EQ(vpf[i], f[i].second) << "b=" << b << " slot " << i;
            EXPECT_EQ(bpc[i], b / f[i].first) << "b=" << b << " slot " << i;
        } else {
            EXPECT_EQ(bpf[i] | vpf[i] | bpc[i], 0u) << "b=" << b << " slot " << i;
        }
    }
}

TEST(FindBpf, EdgeCases) {
    struct {
        uint64_t b;
        std::vector<uint64_t> q, v, c;
    } cases[] = {
        {12, {2, 3}, {2, 1}, {6, 4}},
        {2, {2}, {1}, {1}},
        {3, {3}, {1}, {1}},
        {4294967291ULL, {4294967291ULL}, {1}, {1}},                       // 2^32 - 5, a prime
        {2 * 4294967291ULL, {2, 4294967291ULL}, {1, 1}, {4294967291ULL, 2}},
        {875, {5, 7}, {3, 1}, {175, 125}},                                // 5^3 * 7
        {49, {7}, {2}, {7}},
        {23, {23}, {1}, {1}},
        {15, {3, 5}, {1, 1}, {5, 3}},
        {223092870, {2, 3, 5, 7, 11, 13, 17, 19, 23}, {1, 1, 1, 1, 1, 1, 1, 1, 1},
         {111546435, 74364290, 44618574, 31870410, 20281170, 17160990, 13123110, 11741730, 9699690}},
    };
    for (auto &c : cases) {
        findbpf(c.b);
        for (size_t i = 0; i < NBPF; i++) {
            uint64_t q = i < c.q.size() ? c.q[i] : 0, v = i < c.v.size() ? c.v[i] : 0,
                     k = i < c.c.size() ? c.c[i] : 0;
            EXPECT_EQ(bpf[i], q) << c.b << " slot " << i;
            EXPECT_EQ(vpf[i], v) << c.b << " slot " << i;
            EXPECT_EQ(bpc[i], k) << c.b << " slot " << i;
        }
    }
}

TEST(FindBpf, NoBaseNoSlots) {
    for (uint64_t b : {0ULL, 1ULL}) {
        findbpf(b);
        for (int i = 0; i < NBPF; i++) EXPECT_EQ(bpf[i] | vpf[i] | bpc[i], 0u) << b;
    }
}

TEST(FindBpf, AgreesWithTrialFactorisation) {
    for (uint64_t b = 2; b < 3000; b++) expect_word_slots(b);
    std::mt19937_64 rng(20261222);
    int n = factor_sanitized() ? 100 : 1000;
    for (int k = 0; k < n; k++) expect_word_slots(rng() % 4294967296ULL);
    // squares and cubes of primes near 2^16, products of two primes near 2^16
    for (uint64_t b : {65521ULL * 65521ULL, 65521ULL * 65519ULL, 4294967291ULL * 3ULL, 1021ULL * 1021ULL * 1021ULL,
                       65536ULL * 65521ULL, 4294967296ULL - 1})
        expect_word_slots(b);
}

TEST(FindBpf, Gcd) {
    EXPECT_EQ(gcd(0, 7), 7u);
    EXPECT_EQ(gcd(7, 0), 7u);
    EXPECT_EQ(gcd(12, 12), 12u);
    EXPECT_EQ(gcd(12, 18), 6u);
    EXPECT_EQ(gcd(4294967291ULL * 6, 4294967291ULL * 10), 4294967291ULL * 2);
}

// ---- Giant bases ----

// A product of prime powers.
struct Base {
    mpz_t b;
    std::vector<std::pair<std::string, unsigned>> f;   // prime text, exponent
};

void build(Base &B, const std::vector<std::pair<std::string, unsigned>> &f) {
    mpz_init_set_ui(B.b, 1);
    B.f = f;
    mpz_t q;
    mpz_init(q);
    for (auto &p : f) {
        mpz_set_str(q, p.first.c_str(), 10);
        mpz_pow_ui(q, q, p.second);
        mpz_mul(B.b, B.b, q);
    }
    mpz_clear(q);
}

std::string txt(const mpz_t z) {
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    return r;
}

int highest_slot(void) {
    int L = -1;
    for (int i = 0; i < NBPF; i++)
        if (bpf[i]) L = i;
    return L;
}

// Slot value as text: the word prime or the giant.
std::string slot_value(int i) {
    if (bpf[i] != 1) return std::to_string(bpf[i]);
    EXPECT_NE(gbpf[i], nullptr) << "slot " << i;
    return gbpf[i] ? giant_text(gbpf[i]) : "";
}

// Slots are the expected primes in increasing order, with exponents, and
// gbpc[i] = B / prime; the slots always multiply to B.
void expect_giant_slots(const Base &B, bool exact = true) {
    mpz_t prod, q, c;
    mpz_inits(prod, q, c, nullptr);
    mpz_set_ui(prod, 1);
    int L = highest_slot();
    for (int i = 0; i <= L; i++) {
        ASSERT_NE(bpf[i], 0u) << "hole at slot " << i;
        mpz_set_str(q, slot_value(i).c_str(), 10);
        ASSERT_NE(gbpc[i], nullptr) << "slot " << i;
        gtompz(gbpc[i], c);
        mpz_mul(c, c, q);
        EXPECT_EQ(mpz_cmp(c, B.b), 0) << "gbpc of slot " << i;
        EXPECT_EQ(bpc[i], 0u);
        mpz_pow_ui(q, q, vpf[i]);
        mpz_mul(prod, prod, q);
        if (bpf[i] != 1) {
            EXPECT_EQ(gbpf[i], nullptr) << "slot " << i;
        }
    }
    EXPECT_EQ(mpz_cmp(prod, B.b), 0) << "slots do not multiply to the base";
    for (int i = L + 1; i < NBPF; i++) {
        EXPECT_EQ(bpf[i] | vpf[i] | bpc[i], 0u);
        EXPECT_EQ(gbpf[i], nullptr);
        EXPECT_EQ(gbpc[i], nullptr);
    }
    if (exact) {
        ASSERT_EQ(L + 1, (int)B.f.size());
        for (int i = 0; i <= L; i++) {
            EXPECT_EQ(slot_value(i), B.f[i].first) << "slot " << i;
            EXPECT_EQ(vpf[i], B.f[i].second) << "slot " << i;
        }
    }
    mpz_clears(prod, q, c, nullptr);
}

int run(const Base &B) {
    giant g = giant_of(B.b);
    int r = findgbpf(g);
    mpz_t z;
    mpz_init(z);
    gtompz(g, z);
    EXPECT_EQ(mpz_cmp(z, B.b), 0) << "the base changed";
    mpz_clear(z);
    free(g);
    return r;
}

class GiantBase : public ::testing::Test {
  protected:
    void SetUp() override {
        gmp_randinit_default(st);
        gmp_randseed_ui(st, 496);
        ecm_fixed_time = 4242;
        srand(4);
        THREAD_STOP = 0;
    }
    void TearDown() override {
        gmp_randclear(st);
        ecm_fixed_time = -1;
        findgbpf(one());   // releases the slot giants
    }
    static giant one() {
        static giant g = nullptr;
        if (!g) {
            g = newgiant(4);
            itog(1, g);
        }
        return g;
    }
    std::string prime(int digits) {
        mpz_t p;
        mpz_init(p);
        random_prime(p, digits, st);
        std::string s = txt(p);
        mpz_clear(p);
        return s;
    }
    std::string smooth(int digits) {
        mpz_t p;
        mpz_init(p);
        smooth_prime(p, digits, st, 300, 65521);
        std::string s = txt(p);
        mpz_clear(p);
        return s;
    }
    gmp_randstate_t st;
};

TEST_F(GiantBase, PowerOfTwoTimesThree) {
    Base B;
    build(B, {{"2", 64}, {"3", 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    mpz_clear(B.b);
}

TEST_F(GiantBase, SmallAndMediumPrimes) {
    // primes below 2^20, between 2^20 and 2^32, and a 40-bit cofactor
    struct {
        std::vector<std::pair<std::string, unsigned>> f;
    } cases[] = {
        {{{"2", 3}, {"3", 2}, {"5", 1}, {"7", 4}, {"1048573", 2}, {"4294967291", 1}}},
        {{{"3", 1}, {"65537", 3}, {"1000003", 1}, {"1099511627689", 1}}},    // a 40-bit prime
        {{{"5", 2}, {"4294967311", 1}}},                                      // just above 2^32
        {{{"2", 1}, {"1048583", 1}, {"1048589", 1}}},                         // two primes above 2^20
        {{{"1000003", 1}, {"4294967291", 2}}},
    };
    for (auto &c : cases) {
        Base B;
        build(B, c.f);
        SCOPED_TRACE(txt(B.b));
        EXPECT_EQ(run(B), 1);
        expect_giant_slots(B);
        mpz_clear(B.b);
    }
}

TEST_F(GiantBase, FortyDigitPrimeProvenByAprcl) {
    Base B;
    build(B, {{"2", 5}, {"3", 2}, {"7", 1}, {"1000003", 1}, {prime(40), 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    EXPECT_EQ(bpf[3], 1000003u);
    EXPECT_EQ(bpf[4], 1u);
    mpz_clear(B.b);
}

TEST_F(GiantBase, HundredDigitPrimeCofactor) {
    Base B;
    build(B, {{"2", 1}, {"5", 1}, {prime(100), 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    mpz_clear(B.b);
}

TEST_F(GiantBase, SplitCofactorOfTwoPrimes) {
    // the cofactor is p*q with p - 1 smooth: one split, two proofs
    Base B;
    std::string p = smooth(30), q = prime(35);
    build(B, {{"2", 2}, {p, 1}, {q, 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    mpz_clear(B.b);
}

TEST_F(GiantBase, SplitCofactorOfThreePrimesLosesNone) {
    // rho takes the 7-digit prime (above 2^20), p-1 the smooth one; every
    // prime gets a slot and the slots multiply to the base
    Base B;
    std::string p = smooth(25), q = prime(30);
    build(B, {{"3", 1}, {"2000003", 1}, {p, 1}, {q, 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    mpz_clear(B.b);
}

TEST_F(GiantBase, RepeatedLargePrimeSharesOneSlot) {
    Base B;
    build(B, {{"2", 1}, {"2000003", 2}, {prime(30), 1}});
    EXPECT_EQ(run(B), 1);
    expect_giant_slots(B);
    mpz_clear(B.b);
}

TEST_F(GiantBase, UnprovablePrimeCofactorReturnsAtOnce) {
    // A prime of 13395 digits (2^44497 - 1) is above APR-CL's range: the
    // factoring sees a probable prime and does not start; the slot keeps it
    // unproven.
    if (factor_sanitized()) GTEST_SKIP() << "too slow under sanitisers";
    Base B;
    mpz_init(B.b);
    mpz_ui_pow_ui(B.b, 2, 44497);
    mpz_sub_ui(B.b, B.b, 1);
    mpz_mul_ui(B.b, B.b, 6);
    EXPECT_EQ(run(B), 0);
    expect_giant_slots(B, false);
    EXPECT_EQ(highest_slot(), 2);
    EXPECT_EQ(bpf[2], 1u);
    mpz_clear(B.b);
}

// Waits until the split has recorded its first factor, so the stop request
// lands inside the factoring however slow the machine is.
void stop_after_first_factor(int extra_ms) {
    for (int i = 0; i < 300000 && *(volatile int *)&ngfactors == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
    THREAD_STOP = 1;
}

TEST_F(GiantBase, StopRequestDuringTheSplit) {
    // rho finds the small prime, then ECM cannot split the two 40-digit
    // primes before the stop: the result is -1, the stop is left for the
    // caller and the slots still multiply to the base
    Base B;
    std::string a = prime(40), b = prime(40);
    build(B, {{"2", 1}, {"2000003", 1}, {a, 1}, {b, 1}});
    gfactfree();
    std::thread stopper(stop_after_first_factor, 200);
    int r = run(B);
    stopper.join();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(THREAD_STOP, 1);
    THREAD_STOP = 0;
    expect_giant_slots(B, false);
    EXPECT_EQ(highest_slot(), 2);
    EXPECT_EQ(slot_value(1), "2000003");
    mpz_clear(B.b);
}

TEST_F(GiantBase, MorePrimesThanSlots) {
    // the first 40 primes: 29 slots of word primes, and the rest of the base
    // as one unproven product in the last slot
    Base B;
    std::vector<std::pair<std::string, unsigned>> f;
    mpz_t q;
    mpz_init_set_ui(q, 1);
    for (int k = 0; k < 40; k++) {
        mpz_nextprime(q, q);
        f.push_back({txt(q), 1});
    }
    mpz_clear(q);
    build(B, f);
    EXPECT_EQ(run(B), 0);
    expect_giant_slots(B, false);
    EXPECT_EQ(highest_slot(), NBPF - 1);
    EXPECT_EQ(bpf[NBPF - 1], 1u);
    for (int i = 0; i < NBPF - 1; i++) EXPECT_EQ(std::to_string(bpf[i]), f[i].first);
    mpz_clear(B.b);
}

TEST_F(GiantBase, EveryCallStartsAfresh) {
    Base B;
    build(B, {{"2", 1}, {prime(30), 1}});
    EXPECT_EQ(run(B), 1);
    Base C;
    build(C, {{"7", 3}});
    EXPECT_EQ(run(C), 1);
    expect_giant_slots(C);
    findbpf(10);
    EXPECT_EQ(bpf[0], 2u);
    EXPECT_EQ(bpf[1], 5u);
    for (int i = 0; i < NBPF; i++) {
        EXPECT_EQ(gbpf[i], nullptr);
        EXPECT_EQ(gbpc[i], nullptr);
    }
    mpz_clears(B.b, C.b, nullptr);
}

}  // namespace
