// Tests of the N-1 and N+1 proof driver on real FFT set-ups.  GMP is the
// oracle: candidates are found with mpz_probab_prime_p, the composite RES64
// is that of a^N - a mod N, and the gcd-phase restarts are predicted from
// a^((N-1)/q) mod N.  A round-off hook requests stops at chosen bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/basefactor.h"
#include "primality/checkpoint.h"
#include "smallproof/factor.h"
#include "tests/common/classic_tmpdir.h"
#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "primality/lucasseq.h"
#include "frameio/output.h"
#include "primality/plusminus.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

using namespace fxgptest;

namespace {

uint64_t stop_at = 0;   // THREAD_STOP is set by the first check at this bit
uint64_t fault_at = 0;  // the first check at this bit reports a round-off of 0.49

double hook(uint64_t j, int, double err)
{
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    if (fault_at && j == fault_at) {
        fault_at = 0;
        return 0.49;
    }
    return err;
}

bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

std::string text_of(const mpz_t z)
{
    char *t = mpz_get_str(nullptr, 10, z);
    std::string r = t;
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(t, strlen(t) + 1);
    return r;
}

std::string res64_of(const mpz_t v)
{
    mpz_t t;
    mpz_init(t);
    mpz_fdiv_r_2exp(t, v, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

bool no_small_factor(const mpz_t n)
{
    for (unsigned long q = 3; q < 300; q += 2)
        if (mpz_divisible_ui_p(n, q)) return false;
    return true;
}

// N = k*b^n + c with the first k >= k0, not divisible by b, that gives a
// prime (want_prime) or a base-3 Fermat composite without small factors.
uint64_t find_k(const mpz_t b, uint64_t n, int c, uint64_t k0, bool want_prime, mpz_t N)
{
    mpz_t p, r, e;
    mpz_inits(p, r, e, NULL);
    mpz_pow_ui(p, b, n);
    uint64_t k = k0;
    for (;; k++) {
        if (mpz_fits_ulong_p(b) && k % mpz_get_ui(b) == 0) continue;
        mpz_mul_ui(N, p, k);
        if (c > 0)
            mpz_add_ui(N, N, 1);
        else
            mpz_sub_ui(N, N, 1);
        if (mpz_even_p(N)) continue;
        bool pr = mpz_probab_prime_p(N, 25) != 0;
        if (want_prime && pr) break;
        if (!want_prime && !pr && no_small_factor(N)) break;
    }
    mpz_clears(p, r, e, NULL);
    return k;
}

// a^((N-1)/q) == 1 mod N.
bool residue_is_one(const mpz_t N, unsigned long a, const mpz_t q)
{
    mpz_t e, x;
    mpz_inits(e, x, NULL);
    mpz_sub_ui(e, N, 1);
    mpz_divexact(e, e, q);
    mpz_set_ui(x, a);
    mpz_powm(x, x, e, N);
    bool one = mpz_cmp_ui(x, 1) == 0;
    mpz_clears(e, x, NULL);
    return one;
}

class PlusMinus : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        init_giants_once();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        stop_at = fault_at = 0;
        THREAD_STOP = 0;
        possiblyfalsenegative = 0;
        nrestarts = 0;
        abonroundoff = 0;
        aborted = 0;
        cufftonly = 0;
        ERRCHK = 0;
        ITER_OUTPUT = 1000000;
        ITER_OUTPUT_RES = 1000000;
        DISK_WRITE_TIME = 1000;
        PRECISION = 2;
        interimResidues = 0;
        interimFiles = 0;
        maxroundoff = 0.4;
        showdigits = 0;
        setuponly = 0;
        verbose = 1;  // the lines go to the results file, where the tests read them
        gformat = 0;
        ndiff = 0;
        n_orig = 0;
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        abonroundoff = 0;  // the false-negative retries may have reached the last FFT length
        fxgpdone();
        THREAD_STOP = 0;
        gformat = 0;
        ndiff = 0;
        n_orig = 0;
        ClassicTmpDir::TearDown();
    }

    struct Out {
        int rc = 99;
        int res = -1;
        std::string results;
    };

    // One call of the word-base entry; the results file is read afterwards.
    Out word(const std::string &k, uint64_t b, uint64_t n, int c, uint64_t shift = 0)
    {
        Out o;
        n_orig = n;
        o.rc = plusminustest(k.c_str(), b, nullptr, n, c, shift, &o.res);
        o.results = slurp("kbnresults.txt");
        return o;
    }

    Out giantb(const std::string &k, const mpz_t b, uint64_t n, int c)
    {
        Out o;
        n_orig = n;
        giant B = new_giant_from(b);
        std::string bt = text_of(b);
        o.rc = gplusminustest(k.c_str(), bt.c_str(), B, n, c, 0, &o.res);
        free(B);
        o.results = slurp("kbnresults.txt");
        return o;
    }
};

std::string ndigits(const mpz_t n) { return std::to_string(text_of(n).size()); }

// ---------------------------------------------------------------- N-1 primes

struct ProofCase {
    const char *name;
    uint64_t b, n;
    int c;
    uint64_t k0;
    const char *taken;  // the "Base prime factor(s) taken" line
    bool heavy;
};

const ProofCase proof_cases[] = {
    {"k*3^n+1", 3, 700, 1, 2, "Base prime factor(s) taken : 3\n", false},
    {"k*5^n+1", 5, 450, 1, 2, "Base prime factor(s) taken : 5\n", false},
    {"k*10^n+1", 10, 320, 1, 3, "Base prime factor(s) taken : 5\n", false},
    {"k*3^n-1", 3, 700, -1, 2, "Base prime factor(s) taken : 3\n", false},
    {"k*5^n-1", 5, 450, -1, 2, "Base prime factor(s) taken : 5\n", false},
    {"k*10^n-1", 10, 320, -1, 3, "Base prime factor(s) taken : 5\n", false},
    {"k*7^n+1, 2000 bits", 7, 720, 1, 2, "Base prime factor(s) taken : 7\n", true},
};

TEST_F(PlusMinus, ProvesKnownPrimesByTheirGmpOracle)
{
    for (const ProofCase &pc : proof_cases) {
        if (pc.heavy && classicSanitized()) continue;
        SCOPED_TRACE(pc.name);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        mpz_t b, N;
        mpz_inits(b, N, NULL);
        mpz_set_ui(b, pc.b);
        uint64_t k = find_k(b, pc.n, pc.c, pc.k0, true, N);
        std::string disp = std::to_string(k) + "*" + std::to_string(pc.b) + "^" + std::to_string(pc.n) +
                           (pc.c > 0 ? "+1" : "-1");
        Out o = word(std::to_string(k), pc.b, pc.n, pc.c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, pc.taken)) << o.results;
        if (pc.c > 0) {
            EXPECT_TRUE(contains(o.results, "Starting N-1 prime test of " + disp + "\n")) << o.results;
            EXPECT_TRUE(contains(o.results, disp + " is prime! (" + ndigits(N) + " decimal digits)")) << o.results;
        } else {
            EXPECT_TRUE(contains(o.results, "Starting N+1 prime test of " + disp + "\n")) << o.results;
            EXPECT_TRUE(contains(o.results, disp + " may be prime. Starting Lucas sequence...\n")) << o.results;
            EXPECT_TRUE(contains(o.results, disp + " is prime! (" + ndigits(N) + " decimal digits, P = ")) << o.results;
        }
        EXPECT_TRUE(contains(o.results, "  Time : ")) << o.results;
        // The decided number leaves no state behind.
        char z[16], L[16];
        giant g = new_giant_from(N);
        tempFileName(z, sizeof z, 'z', g);
        tempFileName(L, sizeof L, 'L', g);
        free(g);
        EXPECT_FALSE(fileExists(z));
        EXPECT_FALSE(fileExists(L));
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", 0), 0);
        EXPECT_EQ(IniGetInt(INI_FILE, "NRestarts", 0), 0);
        EXPECT_EQ(::N, nullptr);
        mpz_clears(b, N, NULL);
    }
}

// A composite near each prime form: the Fermat part decides it, with the
// RES64 of a^N - a (not of a^(N-1)).
TEST_F(PlusMinus, CompositesGiveTheResidueOfAToTheN)
{
    struct C {
        uint64_t b, n;
        int c;
        uint64_t k0;
        int old64;
    } cases[] = {{3, 700, 1, 2, 0}, {5, 450, -1, 2, 0}, {10, 320, 1, 3, 1}};
    for (const C &cc : cases) {
        SCOPED_TRACE(std::to_string(cc.b) + "^" + std::to_string(cc.n));
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        if (cc.old64) IniWriteInt(INI_FILE, "OldRes64", 1);
        mpz_t b, N, x, y;
        mpz_inits(b, N, x, y, NULL);
        mpz_set_ui(b, cc.b);
        uint64_t k = find_k(b, cc.n, cc.c, cc.k0, false, N);
        mpz_set_ui(x, 3);
        mpz_powm(x, x, N, N);  // 3^N
        mpz_sub_ui(x, x, 3);
        mpz_mod(x, x, N);
        mpz_sub_ui(y, N, 1);
        mpz_set_ui(b, 3);
        mpz_powm(y, b, y, N);  // 3^(N-1), the OLD64 residue
        std::string disp = std::to_string(k) + "*" + std::to_string(cc.b) + "^" + std::to_string(cc.n) +
                           (cc.c > 0 ? "+1" : "-1");
        Out o = word(std::to_string(k), cc.b, cc.n, cc.c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 0);
        std::string want = disp + " is not prime.  RES64: " + res64_of(x);
        if (cc.old64) want += ".  OLD64: " + res64_of(y);
        EXPECT_TRUE(contains(o.results, want + "  Time : ")) << o.results;
        EXPECT_FALSE(contains(o.results, "Lucas")) << o.results;
        mpz_clears(b, N, x, y, NULL);
    }
}

// b = 15, both primes taken: a^((N-1)/5) = 1 for a = 3 while 3^((N-1)/3)
// gives a coprime gcd.  The restart proves 3 first, keeps it proven and
// checks only 5 with the next base.
TEST_F(PlusMinus, BaseGivingOneRestartsWithTheNextPrimeAndKeepsProvenFactors)
{
    mpz_t b, N, k, p, q3, q5;
    mpz_inits(b, N, k, p, q3, q5, NULL);
    mpz_set_ui(b, 15);
    mpz_set_ui(q3, 3);
    mpz_set_ui(q5, 5);
    const uint64_t n = 250;  // b^n has 977 bits: with k of 200 bits 5 alone is not enough
    mpz_pow_ui(p, b, n);
    mpz_ui_pow_ui(k, 2, 200);
    for (;; mpz_add_ui(k, k, 1)) {
        if (mpz_divisible_ui_p(k, 15)) continue;
        mpz_mul(N, p, k);
        mpz_add_ui(N, N, 1);
        if (!mpz_probab_prime_p(N, 25)) continue;
        if (residue_is_one(N, 3, q5) && !residue_is_one(N, 3, q3) && !residue_is_one(N, 5, q5)) break;
    }
    std::string ks = text_of(k);
    std::string disp = ks + "*15^250+1";

    Out o = word(ks, 15, n, 1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 1) << o.results;
    EXPECT_TRUE(contains(o.results, "Base factorized as : 3*5\n")) << o.results;
    EXPECT_TRUE(contains(o.results, "Base prime factor(s) taken : 3, 5\n")) << o.results;
    const std::string restart = disp + " may be prime, but N divides 3^((N-1)/5))-1, restarting with a=5\n";
    size_t r1 = o.results.find(restart);
    size_t c3 = o.results.find("3^((N-1)/3)-1 is coprime to N!\n");
    size_t again = o.results.find("Restarting N-1 prime test of " + disp + "\n");
    size_t c5 = o.results.find("5^((N-1)/5)-1 is coprime to N!\n");
    ASSERT_NE(r1, std::string::npos) << o.results;
    ASSERT_NE(c3, std::string::npos) << o.results;
    ASSERT_NE(again, std::string::npos) << o.results;
    ASSERT_NE(c5, std::string::npos) << o.results;
    EXPECT_LT(c3, again);
    EXPECT_LT(again, c5);
    // 3 is not checked again with the new base.
    EXPECT_FALSE(contains(o.results, "5^((N-1)/3)")) << o.results;
    EXPECT_TRUE(contains(o.results, disp + " is prime! (" + ndigits(N) + " decimal digits)")) << o.results;
    EXPECT_EQ(IniGetInt(INI_FILE, "NRestarts", 0), 0);
    EXPECT_EQ(IniGetInt(INI_FILE, "FermatBase", 0), 0);

    // With no restart allowed the same number is given up at once.
    unlink("kbnresults.txt");
    unlink(INI_FILE);
    IniWriteInt(INI_FILE, "MaxRestarts", 0);
    o = word(ks, 15, n, 1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 0);
    EXPECT_TRUE(contains(o.results, disp + " may be prime, but N divides 3^((N-1)/5))-1, giving up after 0 restarts...\n"))
        << o.results;
    EXPECT_FALSE(contains(o.results, "Restarting N-1")) << o.results;
    mpz_clears(b, N, k, p, q3, q5, NULL);
}

TEST_F(PlusMinus, NextFermatBase)
{
    const uint64_t cases[][2] = {{2, 3}, {3, 5}, {5, 7}, {7, 11}, {11, 13}, {13, 17}, {23, 29}, {24, 29}, {113, 127}};
    for (const auto &c : cases) EXPECT_EQ(plusminus_next_base(c[0]), c[1]) << c[0];
}

// A stop during the Fermat part writes the 'z' checkpoint; the next call
// resumes from it and decides as an uninterrupted run does.
TEST_F(PlusMinus, StopAndResumeOfTheFermatPart)
{
    for (int c : {1, -1}) {
        SCOPED_TRACE(c);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        mpz_t b, N;
        mpz_inits(b, N, NULL);
        mpz_set_ui(b, 3);
        uint64_t k = find_k(b, 700, c, 2, true, N);
        std::string disp = std::to_string(k) + "*3^700" + (c > 0 ? "+1" : "-1");
        stop_at = 400;
        Out o = word(std::to_string(k), 3, 700, c);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.res, 0);
        giant g = new_giant_from(N);
        char z[16];
        tempFileName(z, sizeof z, 'z', g);
        free(g);
        EXPECT_TRUE(fileExists(z));
        EXPECT_EQ(THREAD_STOP, 0);
        o = word(std::to_string(k), 3, 700, c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, std::string("Resuming N") + (c > 0 ? "-" : "+") + "1 prime test of " + disp +
                                            " at bit 402 ["))
            << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
        EXPECT_FALSE(fileExists(z));
        mpz_clears(b, N, NULL);
    }
}

// A stop inside the Lucas sequence: the next call skips the Fermat part.
TEST_F(PlusMinus, StopInTheLucasSequenceResumesWithoutTheFermatPart)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 5);
    uint64_t k = find_k(b, 450, -1, 2, true, N);
    std::string disp = std::to_string(k) + "*5^450-1";
    Out o;
    {
        // Let the Fermat part pass, then stop the sequence at its bit 300.
        IniWriteInt(INI_FILE, "PRPdone", 1);
        stop_at = 300;
        o = word(std::to_string(k), 5, 450, -1);
    }
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(contains(o.results, "Starting Lucas sequence for " + disp + "...\n")) << o.results;
    giant g = new_giant_from(N);
    char L[16];
    tempFileName(L, sizeof L, 'L', g);
    free(g);
    EXPECT_TRUE(fileExists(L));
    IniWriteString(INI_FILE, "PRPdone", nullptr);
    unlink("kbnresults.txt");
    o = word(std::to_string(k), 5, 450, -1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 1) << o.results;
    EXPECT_FALSE(contains(o.results, "prime test of")) << o.results;
    EXPECT_TRUE(contains(o.results, "Resuming Lucas sequence at bit 302 [")) << o.results;
    EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
    EXPECT_FALSE(fileExists(L));
    mpz_clears(b, N, NULL);
}

// The forms of formats 23, 24 and 29, each against GMP.
TEST_F(PlusMinus, DifferenceAndSquareForms)
{
    struct F {
        uint64_t fmt, b;
        int c;
        uint64_t n0;  // first n tried
        bool phi3;
    } cases[] = {
        {23, 14, 1, 144, true},    // 14^288 - 14^144 + 1
        {24, 3, -1, 682, false},   // 3^685 - 3^682 - 1
        {29, 6, 1, 376, false},    // (6^376+1)^2 - 2, N+1 proof
        {29, 6, -1, 255, false},   // (6^255-1)^2 - 2
    };
    for (const F &fc : cases) {
        SCOPED_TRACE(std::to_string(fc.fmt) + " b=" + std::to_string(fc.b));
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        mpz_t N, t, b;
        mpz_inits(N, t, b, NULL);
        mpz_set_ui(b, fc.b);
        uint64_t n = fc.n0, d = 0;
        for (;; n++) {  // the first n tried gives a prime
            d = fc.fmt == 24 ? 3 : fc.fmt == 23 ? n : 0;
            if (fc.fmt == 29) {
                mpz_pow_ui(t, b, n);
                if (fc.c > 0)
                    mpz_add_ui(t, t, 1);
                else
                    mpz_sub_ui(t, t, 1);
                mpz_mul(N, t, t);
                mpz_sub_ui(N, N, 2);
            } else {
                mpz_pow_ui(N, b, n + d);
                mpz_pow_ui(t, b, n);
                mpz_sub(N, N, t);
                if (fc.c > 0)
                    mpz_add_ui(N, N, 1);
                else
                    mpz_sub_ui(N, N, 1);
            }
            if (mpz_probab_prime_p(N, 25)) break;
        }
        gformat = fc.fmt;
        ndiff = d;
        std::string disp;
        std::string bs = std::to_string(fc.b), ns = std::to_string(n);
        if (fc.fmt == 29)
            disp = "(" + bs + "^" + ns + (fc.c > 0 ? "+1" : "-1") + ")^2-2";
        else
            disp = bs + "^" + std::to_string(n + d) + "-" + bs + "^" + ns + (fc.c > 0 ? "+1" : "-1");
        testing::internal::CaptureStderr();
        Out o = word("1", fc.b, n, fc.c);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (" + ndigits(N) + " decimal digits")) << o.results;
        bool nplus = fc.c < 0 || fc.fmt == 29;
        EXPECT_TRUE(contains(o.results, std::string("Starting N") + (nplus ? "+" : "-") + "1 prime test of " + disp))
            << o.results;
        if (fc.phi3)
            EXPECT_TRUE(contains(err, "Found Phi(3,-" + bs + "^" + ns + ")...\n")) << err;
        else
            EXPECT_FALSE(contains(err, "Found Phi")) << err;
        mpz_clears(N, t, b, NULL);
    }
}

// A giant base whose factoring gives a large prime, N-1 and N+1.
TEST_F(PlusMinus, GiantBaseTwin)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    // b = 3 * p with p a 40-bit prime: above 2^32, completely factored.
    mpz_set_ui(b, 1);
    mpz_mul_2exp(b, b, 40);
    mpz_nextprime(b, b);
    mpz_mul_ui(b, b, 3);
    std::string bt = text_of(b);
    for (int c : {1, -1}) {
        SCOPED_TRACE(c);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        uint64_t k = find_k(b, 25, c, 2, true, N);
        std::string disp = std::to_string(k) + "*" + bt + "^25" + (c > 0 ? "+1" : "-1");
        Out o = giantb(std::to_string(k), b, 25, c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        mpz_t p;
        mpz_init(p);
        mpz_divexact_ui(p, b, 3);
        EXPECT_TRUE(contains(o.results, "Base prime factor(s) taken : " + text_of(p) + "\n")) << o.results;
        if (c > 0) {
            EXPECT_TRUE(contains(o.results, "3^((N-1)/" + text_of(p) + ")-1 is coprime to N!\n")) << o.results;
        }
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
        mpz_clear(p);
    }
    mpz_clears(b, N, NULL);
}

// A base left partly unfactored (the split is stopped at once): the proof
// cannot be completed, so even with PRPdone set for the N+1 test the Fermat
// part runs and the verdict is a probable prime, never "is prime!".
TEST_F(PlusMinus, IncompletelyFactoredGiantBaseGivesAProbablePrime)
{
    mpz_t b, N, p;
    mpz_inits(b, N, p, NULL);
    mpz_ui_pow_ui(p, 2, 70);
    mpz_nextprime(p, p);
    mpz_set(b, p);
    mpz_nextprime(p, p);
    mpz_mul(b, b, p);
    mpz_mul_ui(b, b, 3);  // 3 * p1 * p2, the split of p1 * p2 is left undone
    std::string bt = text_of(b);
    for (int c : {1, -1}) {
        SCOPED_TRACE(c);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        if (c < 0) IniWriteInt(INI_FILE, "PRPdone", 1);
        uint64_t k = find_k(b, 8, c, 2, true, N);
        std::string disp = std::to_string(k) + "*" + bt + "^8" + (c > 0 ? "+1" : "-1");
        ecm_curve_limit = 0;  // rho and p-1 cannot split p1 * p2
        Out o = giantb(std::to_string(k), b, 8, c);
        ecm_curve_limit = ECM_CURVE_LIMIT;
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, " (Must be proven prime or factorized externally)")) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is a Probable Prime (Base incompletely factorized).")) << o.results;
        EXPECT_FALSE(contains(o.results, "is prime!")) << o.results;
        EXPECT_FALSE(contains(o.results, "Lucas sequence")) << o.results;
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", 0), 0);
    }
    mpz_clears(b, N, p, NULL);
}

TEST_F(PlusMinus, StopWhileTheBaseIsFactoredEndsTheCallWithoutVerdict)
{
    // A stop request seen by the factoring of the base stops the test at once:
    // result 0, the request honoured, nothing decided or written for the
    // number, so that a restart tests it again.
    mpz_t b, N, p;
    mpz_inits(b, N, p, NULL);
    mpz_ui_pow_ui(p, 2, 70);
    mpz_nextprime(p, p);
    mpz_set(b, p);
    mpz_nextprime(p, p);
    mpz_mul(b, b, p);
    mpz_mul_ui(b, b, 3);
    for (int c : {1, -1}) {
        SCOPED_TRACE(c);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        uint64_t k = find_k(b, 8, c, 2, true, N);
        THREAD_STOP = 1;
        Out o = giantb(std::to_string(k), b, 8, c);
        EXPECT_EQ(THREAD_STOP, 0);
        EXPECT_EQ(o.rc, 0);
        EXPECT_EQ(o.res, 0);
        EXPECT_FALSE(contains(o.results, " is ")) << o.results;
        EXPECT_FALSE(contains(o.results, "Base factorized")) << o.results;
        EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", 0), 0);
        EXPECT_EQ(IniGetInt(INI_FILE, "NRestarts", 0), 0);
    }
    mpz_clears(b, N, p, NULL);
}

TEST_F(PlusMinus, FactorLinesAndKReduction)
{
    // b = 6, n = 1000, k = 5: 3 alone passes half of N's 2588 bits.
    stop_at = 2;
    Out o = word("5", 6, 1000, 1);
    EXPECT_EQ(o.rc, 0);
    EXPECT_TRUE(contains(o.results, "Base factorized as : 2*3\nBase prime factor(s) taken : 3\n")) << o.results;
    EXPECT_EQ(Nlen, 2588u);

    // b = 49: one prime, no factorization line.
    unlink("kbnresults.txt");
    unlink(INI_FILE);
    stop_at = 2;
    o = word("2", 49, 200, 1);
    EXPECT_FALSE(contains(o.results, "Base factorized as")) << o.results;
    EXPECT_TRUE(contains(o.results, "Base prime factor(s) taken : 7\n")) << o.results;

    // k = 12 = 2*6: k becomes 2 and n grows by one.
    unlink("kbnresults.txt");
    unlink(INI_FILE);
    stop_at = 2;
    o = word("12", 6, 500, 1);
    EXPECT_TRUE(contains(o.results, "Starting N-1 prime test of 2*6^501+1\n")) << o.results;
    // shift: k = 3*2^2 = 12, reduced the same way (it is the same number:
    // it resumes from the checkpoint of the call above).
    unlink("kbnresults.txt");
    unlink(INI_FILE);
    stop_at = 2;
    o = word("3", 6, 500, 1, 2);
    EXPECT_TRUE(contains(o.results, "Resuming N-1 prime test of 2*6^501+1 at bit ")) << o.results;
}

// k above b^n: the primes of b cannot reach the square root of N.
TEST_F(PlusMinus, FactoredPartTooSmallIsNotCalledAProof)
{
    // Over 400 digits: the probable-prime route, announced.
    mpz_t b, N, k, p;
    mpz_inits(b, N, k, p, NULL);
    mpz_set_ui(b, 3);
    mpz_pow_ui(p, b, 300);  // 476 bits
    mpz_ui_pow_ui(k, 2, 1000);
    for (;; mpz_add_ui(k, k, 1)) {
        if (mpz_divisible_ui_p(k, 3)) continue;
        mpz_mul(N, p, k);
        mpz_add_ui(N, N, 1);
        if (mpz_probab_prime_p(N, 25)) break;
    }
    std::string ks = text_of(k);
    Out o = word(ks, 3, 300, 1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 1);
    EXPECT_TRUE(contains(o.results, ks + " > 3^300, so, only a PRP test is done for " + ks + "*3^300+1.\n"))
        << o.results.substr(0, 400);
    EXPECT_FALSE(contains(o.results, "is prime!")) << o.results.substr(0, 400);
    mpz_clears(b, N, k, p, NULL);
}

// A round-off error in the Fermat loop, and one in the powering by b after
// it (reported at the last bit), is recovered inside the call; the proof
// still ends with the verdict of GMP.
TEST_F(PlusMinus, RoundOffErrorsAreRecoveredInsideTheCall)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 3);
    uint64_t k = find_k(b, 700, 1, 2, true, N);
    mpz_sub_ui(b, N, 1);
    mpz_divexact_ui(b, b, 3);
    uint64_t bits = mpz_sizeinbase(b, 2);  // of (N-1)/3
    std::string disp = std::to_string(k) + "*3^700+1";
    for (uint64_t at : {(uint64_t)30, bits}) {
        SCOPED_TRACE(at);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        lf_clear_recovery();
        fault_at = at;
        Out o = word(std::to_string(k), 3, 700, 1);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_EQ(fault_at, 0u);
        EXPECT_TRUE(contains(o.results, "Iter: " + std::to_string(at) + "/" + std::to_string(bits))) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
    }
    // With the abort armed the candidate is given up, PRPdone goes with it.
    unlink("kbnresults.txt");
    unlink(INI_FILE);
    IniWriteInt(INI_FILE, "PRPdone", 1);
    abonroundoff = 1;
    fault_at = 30;
    mpz_set_ui(b, 5);
    k = find_k(b, 450, 1, 2, true, N);
    disp = std::to_string(k) + "*5^450+1";
    Out o = word(std::to_string(k), 5, 450, 1);
    abonroundoff = 0;
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 0);
    EXPECT_TRUE(contains(o.results, "Fatal Error, Check Number = 6, test of " + disp + " aborted\n")) << o.results;
    EXPECT_FALSE(contains(o.results, "is prime")) << o.results;
    EXPECT_EQ(IniGetInt(INI_FILE, "PRPdone", 0), 0);
    mpz_clears(b, N, NULL);
}

TEST_F(PlusMinus, BadInputIsRefusedWithAMessage)
{
    struct B {
        const char *k;
        uint64_t b;
        int c;
        const char *msg;
    } cases[] = {
        {"3", 10, 2, "The N-1 and N+1 proofs need c = +1 or c = -1.\n"},
        {"3", 1, 1, "The N-1 and N+1 proofs need a base of at least 3.\n"},
        {"3", 8, 1, "The N-1 and N+1 proofs need a base that is not a power of two.\n"},
        {"x3", 10, 1, "The N-1 and N+1 proofs need k as a positive decimal number.\n"},
        {"", 10, 1, "The N-1 and N+1 proofs need k as a positive decimal number.\n"},
        {"0", 10, 1, "The N-1 and N+1 proofs need k as a positive decimal number.\n"},
    };
    for (const B &bc : cases) {
        SCOPED_TRACE(bc.msg);
        unlink("kbnresults.txt");
        Out o = word(bc.k, bc.b, 300, bc.c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 0);
        EXPECT_TRUE(contains(o.results, bc.msg)) << o.results;
    }
    int res = 7;
    EXPECT_EQ(gplusminustest("3", "10", nullptr, 300, 1, 0, &res), 1);
    EXPECT_EQ(res, 0);

    // b^n-b^m with n = m, and a number past what the giants hold.
    struct S {
        uint64_t fmt, n;
        const char *msg;
    } sized[] = {
        {23, 300, "The b^n-b^m forms need n > m.\n"},
        {0, 1000000000, "The number is too large for the N-1 and N+1 proofs.\n"},
    };
    for (const S &sc : sized) {
        SCOPED_TRACE(sc.msg);
        unlink("kbnresults.txt");
        gformat = sc.fmt;
        ndiff = 0;
        Out o = word("3", 10, sc.n, 1);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 0);
        EXPECT_TRUE(contains(o.results, sc.msg)) << o.results;
    }
}

// A checkpoint of the Fermat part that does not fit the call (a bit past
// the end, an unusable base, another prime of b) is removed, and the test
// starts from bit 1.
TEST_F(PlusMinus, CheckpointThatDoesNotFitIsRemoved)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 3);
    uint64_t k = find_k(b, 700, 1, 2, true, N);
    std::string ks = std::to_string(k), disp = ks + "*3^700+1";
    Out o = word(ks, 3, 700, 1);
    ASSERT_EQ(o.res, 1) << o.results;
    size_t at = o.results.find("FFT length = ");
    ASSERT_NE(at, std::string::npos) << o.results;
    int fftlen = atoi(o.results.c_str() + at + strlen("FFT length = "));
    ASSERT_GT(fftlen, 0);
    giant g = new_giant_from(N);
    char z[16];
    tempFileName(z, sizeof z, 'z', g);
    free(g);
    struct Bad {
        const char *what;
        unsigned long j, a, prime;
    } bad[] = {
        {"bit past the end", 1UL << 20, 3, 3},
        {"base 1", 400, 1, 3},
        {"another prime", 400, 3, 5},
    };
    for (const Bad &bc : bad) {
        SCOPED_TRACE(bc.what);
        unlink("kbnresults.txt");
        std::vector<unsigned long> w(CHECKPOINT_WORDS, 0);
        w[0] = bc.prime;
        std::vector<double> x((size_t)fftlen, 0.0);
        int saved = FFTLEN;
        FFTLEN = fftlen;
        int written = writeToFileB(z, bc.j, bc.a, 0, w.data(), x.data(), nullptr);
        FFTLEN = saved;
        ASSERT_EQ(written, 1);
        o = word(ks, 3, 700, 1);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, std::string("Save file ") + z + " does not fit " + disp +
                                            ", starting from bit 1.\n"))
            << o.results;
        EXPECT_TRUE(contains(o.results, "Starting N-1 prime test of " + disp + "\n")) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
        EXPECT_FALSE(fileExists(z));
    }
    mpz_clears(b, N, NULL);
}

// A hand-set Fermat base that cannot work and a LucasBaseP of the wrong
// kind are replaced, so a prime is still proven.
TEST_F(PlusMinus, UnusableConfiguredBasesAreReplaced)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 3);
    uint64_t k = find_k(b, 700, -1, 2, true, N);
    std::string disp = std::to_string(k) + "*3^700-1";
    IniWriteInt(INI_FILE, "FBase", 1);
    IniWriteInt(INI_FILE, "LucasBaseP", 2);
    Out o = word(std::to_string(k), 3, 700, -1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 1) << o.results;
    EXPECT_TRUE(contains(o.results, "Fermat base 1 cannot be used for " + disp + ", using 3.\n")) << o.results;
    EXPECT_TRUE(contains(o.results, "LucasBaseP = 2 cannot be used for " + disp + ", searching a new P.\n"))
        << o.results;
    EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
    mpz_clears(b, N, NULL);
}

size_t count_of(const std::string &s, const std::string &what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) n++;
    return n;
}

// With 2 among the primes taken, a base that is a square mod N (and a Q that
// is a square) can never pass the q = 2 check of a prime: the base and Q are
// chosen by their Jacobi symbol, so the check of 2 passes at the first run.
// The first two are proven by one Fermat run and one Lucas run with no
// restart allowed; the odd primes of the others may still ask for new
// parameters (about one run in q), which no symbol foretells.
TEST_F(PlusMinus, PrimesWithTwoInThePartAreProvenWithoutRestarts)
{
    struct C {
        const char *name;
        uint64_t fmt, b, n, d;  // d: ndiff of format 24
        int c;
        bool square3;           // a prime k*b^n+1 with (3/N) = 1 is searched
        bool norestart;
    } cases[] = {
        {"6^489-6^389+1", 24, 6, 389, 100, 1, false, true},
        {"(10^351+1)^2-2", 29, 10, 351, 0, 1, false, true},
        {"k*12^n+1 with 3 a square", 0, 12, 300, 0, 1, true, false},
        {"k*24^n+1 with 3 a square", 0, 24, 250, 0, 1, true, false},
        {"k*12^n-1", 0, 12, 300, 0, -1, false, false},
        {"k*24^n-1", 0, 24, 250, 0, -1, false, false},
    };
    for (const C &t : cases) {
        SCOPED_TRACE(t.name);
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        if (t.norestart) IniWriteInt(INI_FILE, "MaxRestarts", 0);
        mpz_t b, N, three;
        mpz_inits(b, N, three, NULL);
        mpz_set_ui(b, t.b);
        mpz_set_ui(three, 3);
        std::string ks = "1", disp = t.name;
        if (t.fmt == 0) {
            uint64_t k = 2;
            for (;; k++) {
                k = find_k(b, t.n, t.c, k, true, N);
                if (!t.square3 || mpz_jacobi(three, N) == 1) break;
            }
            ks = std::to_string(k);
            disp = ks + "*" + std::to_string(t.b) + "^" + std::to_string(t.n) + (t.c > 0 ? "+1" : "-1");
        }
        gformat = t.fmt;
        ndiff = t.d;
        Out o = word(ks, t.b, t.n, t.c);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
        bool lucas = t.c < 0 || t.fmt == 29;
        EXPECT_FALSE(contains(o.results, "N divides U((N+1)/2)")) << o.results;
        EXPECT_FALSE(contains(o.results, "^((N-1)/2))-1")) << o.results;
        if (t.norestart) {
            EXPECT_FALSE(contains(o.results, "estart")) << o.results;
            EXPECT_EQ(count_of(o.results, "trying to compute gcd's"), lucas ? 1u : 0u) << o.results;
        }
        EXPECT_EQ(count_of(o.results, lucas ? "U((N+1)/2) is coprime to N!" : "^((N-1)/2)-1 is coprime to N!"), 1u)
            << o.results;
        mpz_clears(b, N, three, NULL);
    }
}

// With 3 among the primes taken, (P, Q) is chosen so that the check of 3
// passes for a prime: no restart is needed when 2 and 3 are all of b's primes.
TEST_F(PlusMinus, PrimesWithThreeInThePartNeedOneLucasRun)
{
    struct C {
        uint64_t k0, b, n;
        bool search;  // k searched from k0, else k = k0
    } cases[] = {
        {2, 3, 1772, false}, {2, 6, 600, true},
        {2, 12, 420, true},  {600, 6, 560, true},
    };
    for (const C &t : cases) {
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        IniWriteInt(INI_FILE, "MaxRestarts", 0);
        mpz_t b, N;
        mpz_inits(b, N, NULL);
        mpz_set_ui(b, t.b);
        uint64_t k = t.k0;
        if (t.search) k = find_k(b, t.n, -1, t.k0, true, N);
        std::string disp = std::to_string(k) + "*" + std::to_string(t.b) + "^" + std::to_string(t.n) + "-1";
        SCOPED_TRACE(disp);
        mpz_ui_pow_ui(N, t.b, t.n);
        mpz_mul_ui(N, N, k);
        mpz_sub_ui(N, N, 1);
        ASSERT_NE(mpz_probab_prime_p(N, 25), 0);
        Out o = word(std::to_string(k), t.b, t.n, -1);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 1) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is prime! (")) << o.results;
        EXPECT_FALSE(contains(o.results, "estart")) << o.results;
        EXPECT_FALSE(contains(o.results, "N divides U((N+1)/")) << o.results;
        EXPECT_EQ(count_of(o.results, "trying to compute gcd's"), 1u) << o.results;
        EXPECT_EQ(count_of(o.results, "U((N+1)/3) is coprime to N!"), 1u) << o.results;
        mpz_clears(b, N, NULL);
    }
}

// A configured base that is a square mod N is passed over without a message
// when 2 must be proven; one that is a power of b (k = 1) tells nothing and is
// replaced with a message.
TEST_F(PlusMinus, FermatBaseChosenForTheForm)
{
    // 6^489-6^389+1: 3, 5, 7 and 11 are squares mod N.
    gformat = 24;
    ndiff = 100;
    IniWriteInt(INI_FILE, "MaxRestarts", 0);
    Out o = word("1", 6, 389, 1);
    EXPECT_EQ(o.res, 1) << o.results;
    EXPECT_TRUE(contains(o.results, ", a = 17\n")) << o.results;
    EXPECT_FALSE(contains(o.results, "tells nothing")) << o.results;

    // 10^512+1 with FBase = 10 or 100: 10^1024 = 1 mod N, and 1024 divides
    // N-1, so every such number would pass.
    for (long fb : {10L, 100L}) {
        unlink("kbnresults.txt");
        unlink(INI_FILE);
        gformat = 0;
        ndiff = 0;
        IniWriteInt(INI_FILE, "FBase", fb);
        mpz_t N;
        mpz_init(N);
        mpz_ui_pow_ui(N, 10, 512);
        mpz_add_ui(N, N, 1);
        int want = mpz_probab_prime_p(N, 25) != 0;
        mpz_clear(N);
        o = word("1", 10, 512, 1);
        EXPECT_EQ(o.res, want) << o.results;
        EXPECT_TRUE(contains(o.results, "Fermat base " + std::to_string(fb) +
                                            " tells nothing about 10^512+1, using " + (fb == 10 ? "11" : "101") +
                                            ".\n"))
            << o.results;
        EXPECT_TRUE(contains(o.results, want ? "10^512+1 is prime!" : "10^512+1 is not prime.  RES64: "))
            << o.results;
        EXPECT_FALSE(contains(o.results, "estart")) << o.results;
    }
}

// A suspected false negative of the Lucas sequence (Verify = 1 on a
// composite) is checked by the same test again: the same P and Q, the same
// RES64, however often.
TEST_F(PlusMinus, FalseNegativeRetriesRepeatTheSameLucasTest)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 6);
    uint64_t k = find_k(b, 500, -1, 5, false, N);
    std::string disp = std::to_string(k) + "*6^500-1";
    IniWriteInt(INI_FILE, "Verify", 1);
    Out o = word(std::to_string(k), 6, 500, -1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 0) << o.results;
    std::vector<std::string> tails;
    const std::string head = disp + " may be a false negative. ";
    for (size_t p = o.results.find(head); p != std::string::npos; p = o.results.find(head, p + 1)) {
        size_t e = o.results.find(", restarting", p);
        ASSERT_NE(e, std::string::npos);
        tails.push_back(o.results.substr(p + head.size(), e - p - head.size()));
    }
    ASSERT_EQ(tails.size(), 3u) << o.results;
    for (const std::string &t : tails) EXPECT_EQ(t, tails[0]);
    EXPECT_TRUE(contains(o.results, disp + " is not prime. " + tails[0])) << o.results;
    size_t q = tails[0].find(", Q = ");
    ASSERT_NE(q, std::string::npos);
    std::string pq = tails[0].substr(0, tails[0].find(", Lucas"));
    EXPECT_EQ(count_of(o.results, "Restarting Lucas sequence with " + pq + "\n"), 3u) << o.results;

    // With one restart allowed the retries end at the limit: no verdict, and
    // no Lucas parameters kept.
    unlink("kbnresults.txt");
    IniWriteInt(INI_FILE, "MaxRestarts", 1);
    o = word(std::to_string(k), 6, 500, -1);
    EXPECT_EQ(o.rc, 1);
    EXPECT_EQ(o.res, 0) << o.results;
    EXPECT_EQ(count_of(o.results, head), 2u) << o.results;
    EXPECT_EQ(count_of(o.results, "Restarting Lucas sequence with "), 1u) << o.results;
    EXPECT_TRUE(contains(o.results, "Giving up after 2 restarts...\n")) << o.results;
    EXPECT_FALSE(contains(o.results, disp + " is not prime.")) << o.results;
    EXPECT_EQ(IniGetInt(INI_FILE, "NRestarts", 0), 0);
    EXPECT_EQ(IniGetInt(INI_FILE, "LucasBaseP", 0), 0);
    mpz_clears(b, N, NULL);
}

// The retry count of a suspected false negative belongs to its candidate:
// one left behind by an earlier candidate (stopped or aborted between its
// retries) changes neither the retries nor the verdict of the next one.
TEST_F(PlusMinus, FalseNegativeRetriesStartAfreshForEachCandidate)
{
    mpz_t b, N;
    mpz_inits(b, N, NULL);
    mpz_set_ui(b, 6);
    uint64_t k = find_k(b, 500, -1, 5, false, N);
    std::string disp = std::to_string(k) + "*6^500-1";
    const std::string head = disp + " may be a false negative. ";
    IniWriteInt(INI_FILE, "Verify", 1);
    for (uint64_t stale : {1u, 2u, 3u}) {
        SCOPED_TRACE("left behind: " + std::to_string(stale));
        remove(RESFILE);
        possiblyfalsenegative = stale;
        Out o = word(std::to_string(k), 6, 500, -1);
        EXPECT_EQ(o.rc, 1);
        EXPECT_EQ(o.res, 0) << o.results;
        EXPECT_EQ(count_of(o.results, head), 3u) << o.results;
        EXPECT_TRUE(contains(o.results, disp + " is not prime. ")) << o.results;
    }
    mpz_clears(b, N, NULL);
}

}  // namespace
