// gfact: splitting products of primes with rho, p-1 and ECM; the factor
// record, the ordering of f and N, the minbits filter and stop requests
// (left set for the caller).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "smallproof/factor.h"
#include "tests/common/factor_testutil.h"
#include "frameio/settings.h"

namespace {

giant from_text(const char *s, int room = 400) {
    mpz_t z;
    mpz_init_set_str(z, s, 10);
    giant g = giant_of(z, room);
    mpz_clear(z);
    return g;
}

std::string text(giant g) { return giant_text(g); }

bool is_prime(giant g) {
    mpz_t z;
    mpz_init(z);
    gtompz(g, z);
    bool r = mpz_probab_prime_p(z, 30) != 0;
    mpz_clear(z);
    return r;
}

// The record of the last call times what is left of N is the input.
void expect_invariant(const mpz_t input, giant N) {
    mpz_t prod, t;
    mpz_inits(prod, t, nullptr);
    gtompz(N, prod);
    for (int i = 0; i < ngfactors; i++) {
        gtompz(gfactors[i], t);
        EXPECT_GT(mpz_cmp_ui(t, 1), 0) << "factor " << i << " is 1";
        mpz_mul(prod, prod, t);
    }
    EXPECT_EQ(mpz_cmp(prod, input), 0) << "factors times cofactor differ from the input";
    mpz_clears(prod, t, nullptr);
}

bool work_giants_free(void) {
    if (xr || zr || xs || zs || xorg || zorg || t1 || t2 || t3 || gg || An || Ad) return false;
    for (int i = 0; i < 102; i++)
        if (xb[i] || zb[i] || xzb[i]) return false;
    return true;
}

// A product of primes given as decimal texts.
struct Product {
    mpz_t n;
    std::vector<std::string> primes;
};

void make_product(Product &P, const std::vector<std::string> &primes) {
    mpz_init_set_ui(P.n, 1);
    P.primes = primes;
    mpz_t q;
    mpz_init(q);
    for (auto &s : primes) {
        mpz_set_str(q, s.c_str(), 10);
        mpz_mul(P.n, P.n, q);
    }
    mpz_clear(q);
}

std::string mpz_text(const mpz_t z) {
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    return r;
}

// Runs gfact on the product and checks the contract: every factor found is
// recorded, each recorded factor and the rest are primes of the product,
// f is the smaller of the last factor and N, N the larger.
void split_and_check(Product &P, int ecmonly = 0) {
    giant N = giant_of(P.n, 0), f = giant_of(P.n, 0);
    gfact(N, f, ecmonly, 0, 0);
    expect_invariant(P.n, N);
    EXPECT_TRUE(work_giants_free());
    ASSERT_GE(ngfactors, 1);
    EXPECT_TRUE(is_prime(N)) << text(N);
    std::vector<std::string> got;
    for (int i = 0; i < ngfactors; i++) {
        EXPECT_TRUE(is_prime(gfactors[i])) << text(gfactors[i]);
        got.push_back(text(gfactors[i]));
    }
    got.push_back(text(N));
    std::vector<std::string> want = P.primes;
    auto num_less = [](const std::string &a, const std::string &b) {
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    };
    std::sort(got.begin(), got.end(), num_less);
    std::sort(want.begin(), want.end(), num_less);
    EXPECT_EQ(got, want);
    // f is the last factor found, the smaller of it and N
    EXPECT_EQ(text(f), text(gfactors[ngfactors - 1]));
    EXPECT_LE(gcompg(f, N), 0);
    free(N);
    free(f);
    gfactfree();
}

class Split : public ::testing::Test {
  protected:
    void SetUp() override {
        gmp_randinit_default(st);
        gmp_randseed_ui(st, 8128);
        ecm_fixed_time = 4242;
        srand(4);
        VERBOSE = 0;
        MENUING = 0;
    }
    void TearDown() override {
        gmp_randclear(st);
        ecm_fixed_time = -1;
        VERBOSE = 0;
        gfactfree();
    }
    gmp_randstate_t st;
};

TEST_F(Split, RhoFindsASmallFactor) {
    Product P;
    make_product(P, {"1000003", "170141183460469231731687303715884105727"});
    split_and_check(P);
    mpz_clear(P.n);
}

TEST_F(Split, TwelveDigitFactorAndOrdering) {
    // p * q with p of 12 digits: f = min(p, q), N = max(p, q) whatever the
    // order in which they are given
    Product P;
    make_product(P, {"170141183460469231731687303715884105727", "100000000003"});
    split_and_check(P);
    mpz_clear(P.n);
}

TEST_F(Split, PMinusOneFindsSmoothPrimesOfTwentyToSixtyDigits) {
    for (int d : {20, 30, 40, 50, 60}) {
        mpz_t p, q;
        mpz_inits(p, q, nullptr);
        smooth_prime(p, d, st, 300, 65521);
        random_prime(q, d, st);
        Product P;
        make_product(P, {mpz_text(p), mpz_text(q)});
        SCOPED_TRACE(d);
        split_and_check(P);
        mpz_clears(p, q, P.n, nullptr);
    }
}

TEST_F(Split, EcmSplitsTwoRandomPrimes) {
    Product P;
    if (factor_sanitized()) {
        srand(5);
        make_product(P, {"761338441663837", "307907297520569"});
    } else {
        srand(4);
        make_product(P, {"99757102641179993489", "92121811503860733937"});
    }
    split_and_check(P);
    mpz_clear(P.n);
}

TEST_F(Split, ThreeAndFourPrimesAreAllRecorded) {
    mpz_t p2, p4;
    mpz_inits(p2, p4, nullptr);
    smooth_prime(p2, 25, st, 300, 65521);
    random_prime(p4, 30, st);
    {
        // rho, then p-1, then the rest is prime
        Product P;
        make_product(P, {"1000003", mpz_text(p2), mpz_text(p4)});
        SCOPED_TRACE("three");
        split_and_check(P);
        mpz_clear(P.n);
    }
    {
        // rho, p-1 and an ECM factor of 12 digits
        srand(2);
        Product P;
        make_product(P, {"1000003", mpz_text(p2), "811152949", "30209690943689", mpz_text(p4)});
        SCOPED_TRACE("five");
        split_and_check(P);
        mpz_clear(P.n);
    }
    mpz_clears(p2, p4, nullptr);
}

TEST_F(Split, RepeatedPrime) {
    // rho's batch gcd takes out the square of the small prime at once; the
    // composite square is then split further instead of being reported
    mpz_t q;
    mpz_init(q);
    random_prime(q, 40, st);
    Product P;
    make_product(P, {"1000003", "1000003", mpz_text(q)});
    split_and_check(P);
    mpz_clears(q, P.n, nullptr);
}

TEST_F(Split, GcdEqualToTheNumberIsNoFactor) {
    // Both p - 1 and q - 1 have only primes below 541: the p-1 gcd after the
    // first hundred primes is N itself, which must not be recorded; ECM then
    // splits it.
    mpz_t p, q;
    mpz_inits(p, q, nullptr);
    smooth_prime(p, 13, st, 17, 540);
    do smooth_prime(q, 13, st, 17, 540);
    while (mpz_cmp(p, q) == 0);
    Product P;
    make_product(P, {mpz_text(p), mpz_text(q)});
    srand(3);
    split_and_check(P);
    mpz_clears(p, q, P.n, nullptr);
}

TEST_F(Split, PrimeOrOneIsLeftAlone) {
    for (const char *s : {"1", "170141183460469231731687303715884105727"}) {
        giant N = from_text(s), f = from_text("5");
        gfact(N, f, 0, 0, 0);
        EXPECT_EQ(text(N), s);
        EXPECT_EQ(text(f), "1");
        EXPECT_EQ(ngfactors, 0);
        EXPECT_TRUE(work_giants_free());
        free(N);
        free(f);
    }
}

// Stage 2: modulo p = 621755677639 the curve of s = 450874524 has, after
// stage 1 with B1 = 1000, a point of prime order 38219, which lies in
// (1000, 50000]. Neither rho nor p-1 finds p (checked below with word
// arithmetic), so the factor comes from the second stage of curve 1.
const unsigned long long kStageTwoP = 621755677639ULL;
const int kStageTwoS = 450874524;

unsigned long long mulmod64(unsigned long long a, unsigned long long b, unsigned long long m) {
    return (unsigned long long)((unsigned __int128)a * b % m);
}

bool rho_finds(unsigned long long p) {
    unsigned long long x = 3, y = 3;
    for (int l = 0; l < 15000; l++) {
        x = (mulmod64(x, x, p) + 2) % p;
        y = (mulmod64(y, y, p) + 2) % p;
        y = (mulmod64(y, y, p) + 2) % p;
        if (x == y) return true;
    }
    return false;
}

bool pm1_finds(unsigned long long p) {
    fillpr();
    unsigned long long t = 3;
    for (int j = 0; j < NPR; j++) {
        unsigned long long q = (unsigned long long)pr[j], pe = q;
        int e = 1;
        while (pe * q <= 256) pe *= q, e++;
        for (int k = 0; k < e; k++) {
            unsigned long long r = 1, b = t, x = q;
            while (x) {
                if (x & 1) r = mulmod64(r, b, p);
                b = mulmod64(b, b, p);
                x >>= 1;
            }
            t = r;
        }
        if (t == 1) return true;
    }
    return false;
}

// Sets the clock of the curve seeds so that the first curve after srand(seed) has s.
void force_first_seed(unsigned seed, int s) {
    srand(seed);
    unsigned lo = (unsigned)rand() & 0xffffu;
    unsigned hi = (unsigned)rand();
    ecm_fixed_time = (long long)((lo | (hi << 16)) ^ (unsigned)s);
    srand(seed);
}

std::string capture_gfact(giant N, giant f, int ecmonly, int minbits) {
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    gfact(N, f, ecmonly, minbits, 1);
    std::string out = testing::internal::GetCapturedStdout();
    VERBOSE = 0;
    return out;
}

TEST_F(Split, StageTwoFindsAFactorOneLargePrimeAway) {
    ASSERT_FALSE(rho_finds(kStageTwoP));
    ASSERT_FALSE(pm1_finds(kStageTwoP));
    Product P;
    make_product(P, {std::to_string(kStageTwoP), "30000000000000000041"});
    giant N = giant_of(P.n), f = giant_of(P.n);
    force_first_seed(99, kStageTwoS);
    std::string out = capture_gfact(N, f, 0, 0);
    EXPECT_NE(out.find("Choosing curve 1, with s = 450874524, B = 1000, C = 50000:\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nCommencing second stage, curve 1...\n"), std::string::npos);
    EXPECT_EQ(out.find("Choosing curve 2"), std::string::npos) << out;
    EXPECT_EQ(text(f), std::to_string(kStageTwoP));
    EXPECT_EQ(text(N), "30000000000000000041");
    expect_invariant(P.n, N);
    free(N);
    free(f);
    mpz_clear(P.n);
}

TEST_F(Split, ProgressTexts) {
    Product P;
    make_product(P, {"811152949", "30209690943689"});
    giant N = giant_of(P.n), f = giant_of(P.n);
    srand(2);
    ecm_fixed_time = 777;
    std::string out = capture_gfact(N, f, 0, 0);
    size_t a = out.find("\nCommencing Pollard rho...\n"), b = out.find("\nCommencing Pollard (p-1)...\n"),
           c = out.find("\nCommencing ECM...\n"), d = out.find("Choosing curve 1, with s = ");
    ASSERT_NE(a, std::string::npos) << out;
    ASSERT_NE(b, std::string::npos) << out;
    ASSERT_NE(c, std::string::npos) << out;
    ASSERT_NE(d, std::string::npos) << out;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);
    EXPECT_LT(c, d);
    // a dot every 100 rho steps (150 of them) before p-1 starts
    EXPECT_EQ(out.substr(a + 27, 150), std::string(150, '.'));
    EXPECT_EQ(out.back(), '\n');
    // nothing at all without VERBOSE or MENUING
    gfactfree();
    mpztog(P.n, N);
    srand(2);
    testing::internal::CaptureStdout();
    gfact(N, f, 0, 0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    free(N);
    free(f);
    mpz_clear(P.n);
}

TEST_F(Split, MinbitsIgnoresSmallEcmFactors) {
    // Modulo the 30-bit prime the first curve of this seed already succeeds;
    // with minbits = 40 that factor is ignored and more curves run until the
    // 45-bit prime comes out.
    ASSERT_FALSE(rho_finds(811152949ULL));
    ASSERT_FALSE(pm1_finds(811152949ULL));
    ASSERT_FALSE(rho_finds(30209690943689ULL));
    ASSERT_FALSE(pm1_finds(30209690943689ULL));
    Product P;
    make_product(P, {"811152949", "30209690943689"});
    for (int minbits : {0, 40}) {
        giant N = giant_of(P.n), f = giant_of(P.n);
        srand(2);
        ecm_fixed_time = 777;
        std::string out = capture_gfact(N, f, 0, minbits);
        bool more = out.find("Choosing curve 2,") != std::string::npos;
        EXPECT_EQ(more, minbits == 40) << out;
        EXPECT_EQ(text(f), "811152949");
        EXPECT_EQ(text(N), "30209690943689");
        expect_invariant(P.n, N);
        free(N);
        free(f);
    }
    mpz_clear(P.n);
}

void stop_after(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    THREAD_STOP = 1;
}

// Waits until ECM has chosen its first curve (its progress text is set then),
// so the stop request lands inside ECM however slow the machine is.
void stop_once_ecm_runs(int extra_ms) {
    for (int i = 0; i < 300000 && ((volatile char *)prline)[0] != 'C'; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(extra_ms));
    THREAD_STOP = 1;
}

TEST_F(Split, StopRequestDuringEcmKeepsWhatWasFound) {
    // rho takes out the small prime; the rest is two 40-digit primes that
    // ECM cannot split before the stop request arrives
    mpz_t a, b;
    mpz_inits(a, b, nullptr);
    random_prime(a, 40, st);
    random_prime(b, 40, st);
    Product P;
    make_product(P, {"1000003", mpz_text(a), mpz_text(b)});
    giant N = giant_of(P.n), f = giant_of(P.n);
    THREAD_STOP = 0;
    prline[0] = '\0';
    std::thread stopper(stop_once_ecm_runs, 200);
    std::string out = capture_gfact(N, f, 0, 0);
    stopper.join();
    EXPECT_NE(out.find("Commencing ECM"), std::string::npos) << out;
    EXPECT_EQ(THREAD_STOP, 1) << "the request is the caller's to honour";
    THREAD_STOP = 0;
    EXPECT_EQ(text(f), "1");
    EXPECT_TRUE(work_giants_free());
    ASSERT_EQ(ngfactors, 1);
    EXPECT_EQ(text(gfactors[0]), "1000003");
    expect_invariant(P.n, N);
    free(N);
    free(f);
    mpz_clears(a, b, P.n, nullptr);
}

TEST_F(Split, EcmOnlyStartsWithLargeBoundsAndReplaysItsSeed) {
    Product P;
    make_product(P, {"811152949", "30209690943689"});
    giant N = giant_of(P.n), f = giant_of(P.n);
    ecm_fixed_time = 31415;
    srand(31415);
    unsigned lo = (unsigned)rand() & 0xffffu, hi = (unsigned)rand();
    int s = (int)(((lo | (hi << 16)) ^ 31415u) & 0x7fffffffu);
    srand(1);   // gfact seeds the generator itself
    THREAD_STOP = 0;
    std::thread stopper(stop_after, 300);
    std::string out = capture_gfact(N, f, 1, 0);
    stopper.join();
    EXPECT_EQ(out.find("Pollard"), std::string::npos) << out;
    std::string want = "Choosing curve 1, with s = " + std::to_string(s) + ", B = 2000000, C = 100000000:\n";
    EXPECT_NE(out.find(want), std::string::npos) << out;
    EXPECT_EQ(THREAD_STOP, 1);
    THREAD_STOP = 0;
    // either stopped (f = 1, N whole) or split; the record is consistent
    expect_invariant(P.n, N);
    EXPECT_TRUE(work_giants_free());
    free(N);
    free(f);
    mpz_clear(P.n);
}

}  // namespace
