// Tests of the Cunningham-chain proofs: known chains of both kinds (found
// and checked with GMP) in every representation, broken chains with their
// RES64 against GMP, small factors and refused parameters, SetupOnly, stop
// and resume, round-off restarts in the ladder and in the final check, and
// interim residues.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/chainproof.h"
#include "tests/primality/ladder_driver.h"

namespace {

// First kind: N = 2p+1 with p = (N-1)/2 prime.
const LadderNumber kC1a = {"first kind, irrational", 17433, 1032, -1, 0, 0};
const LadderNumber kC1b = {"first kind, irrational 18-bit k", 206961, 1031, -1, 0, 0};
const LadderNumber kC1z = {"first kind, zero-padded", 1483035, 1031, -1, 0, 0};
const LadderNumber kC1g = {"first kind, generic", 206961, 1031, -1, 1, 0};
// Second kind: N = 2p-1 with p = (N+1)/2 prime.
const LadderNumber kC2a = {"second kind, irrational", 188505, 1031, 1, 0, 0};
const LadderNumber kC2b = {"second kind, irrational 246129", 246129, 1031, 1, 0, 0};
const LadderNumber kC2z = {"second kind, zero-padded", 1407447, 1031, 1, 0, 0};
const LadderNumber kC2g = {"second kind, generic", 188505, 1031, 1, 1, 0};
const LadderNumber kC2c5 = {"second kind, irrational c=5", 45061, 1033, 5, 0, 0};
const LadderNumber kC2c5g = {"second kind, generic c=5", 45061, 1033, 5, 1, 0};

// The chain: N and its predecessor (N-kind)/2 are prime (kind 1: +1, 2: -1).
bool isChainMember(const LadderNumber &t, int kind)
{
    mpz_t v, p;
    mpz_inits(v, p, NULL);
    ladderValue(t, v);
    if (kind == 1)
        mpz_sub_ui(p, v, 1);
    else
        mpz_add_ui(p, v, 1);
    mpz_fdiv_q_2exp(p, p, 1);
    bool ok = mpz_probab_prime_p(v, 25) && mpz_probab_prime_p(p, 25);
    mpz_clears(v, p, NULL);
    return ok;
}

// RES64 of a^N - a mod N (that is (a*x mod N) - a for x = a^(N-1)).
std::string pocklingtonRes64(const mpz_t N, unsigned long a, std::string *old = nullptr)
{
    mpz_t x, e;
    mpz_inits(x, e, NULL);
    mpz_sub_ui(e, N, 1);
    mpz_set_ui(x, a);
    mpz_powm(x, x, e, N);
    if (old) *old = ladderHex64(x);
    mpz_mul_ui(x, x, a);
    mpz_mod(x, x, N);
    mpz_sub_ui(x, x, a);
    std::string r = ladderHex64(x);
    mpz_clears(x, e, NULL);
    return r;
}

// U_(N+1) of (P, 1) mod N.
std::string morrisonRes64(const mpz_t N, unsigned long P, bool *zero)
{
    mpz_t u, a, e;
    mpz_inits(u, a, e, NULL);
    mpz_set_ui(a, P);
    mpz_add_ui(e, N, 1);
    lucasU(u, a, e, N);
    *zero = mpz_sgn(u) == 0;
    std::string r = ladderHex64(u);
    mpz_clears(u, a, e, NULL);
    return r;
}

// Least P >= 3 with ((P^2-4)/N) = -1, as the wrappers choose it.
unsigned long morrisonP(const mpz_t N)
{
    for (unsigned long P = 3;; P++) {
        mpz_t d;
        mpz_init_set_ui(d, P * P - 4);
        int j = mpz_jacobi(d, N);
        mpz_clear(d);
        if (j == -1) return P;
    }
}

LadderRun runCC1(const LadderNumber &t, uint64_t a)
{
    return ladderDrive(t, (unsigned long)a, [&](const char *text, int *res) { return commonCC1P(a, res, text); });
}

LadderRun runCC2(const LadderNumber &t, uint64_t P)
{
    unsigned long mm = P > 2 ? (unsigned long)P : 2;
    return ladderDrive(t, mm, [&](const char *text, int *res) { return commonCC2P(P, res, text); });
}

// The first odd k >= from whose k*2^n+c is r modulo m (and not prime).
LadderNumber withResidue(unsigned n, int64_t c, unsigned long m, unsigned long r, uint64_t from)
{
    for (uint64_t k = from | 1;; k += 2) {
        LadderNumber t = {"chosen", k, n, c, 0, 0};
        mpz_t v;
        mpz_init(v);
        ladderValue(t, v);
        bool ok = mpz_fdiv_ui(v, m) == r && !mpz_probab_prime_p(v, 25);
        mpz_clear(v);
        if (ok) return t;
    }
}

std::string resumePct(uint64_t j, uint64_t T)
{
    double p = (double)j * 100.0 / (double)T;
    if (p > 100.0) p = 100.0;
    p -= 0.005;
    if (p < 0) p = 0;
    char b[32];
    snprintf(b, sizeof b, "%.2f", p);
    return b;
}

// The test's parameter (base 3, or the Morrison P), and the bit lengths of
// N and N+1.
struct ChainSizes {
    unsigned long P;
    uint64_t nbits, L;
};

ChainSizes chainSizes(const LadderNumber &t, int kind)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(t, v);
    ChainSizes z;
    z.P = kind == 2 ? morrisonP(v) : 3;
    z.nbits = mpz_sizeinbase(v, 2);
    mpz_add_ui(v, v, 1);
    z.L = mpz_sizeinbase(v, 2);
    mpz_clear(v);
    return z;
}

class ChainProof : public LadderTest {};

// Members of first-kind chains are proven prime in every representation,
// and broken chains get the RES64 of a^N - a; bases 3 and 5.
TEST_F(ChainProof, PocklingtonProvesChainMembersAndRejectsBrokenOnes)
{
    struct Row {
        LadderNumber t;
        uint64_t a;
        bool member;
    } rows[] = {
        {kC1a, 3, true},
        {kC1b, 3, true},
        {kC1z, 3, true},
        {kC1g, 3, true},
        {kC1b, 5, true},
        {{"broken, irrational", 206963, 1031, -1, 0, 0}, 3, false},
        {{"broken, zero-padded", 1483037, 1031, -1, 0, 0}, 3, false},
        {withResidue(1031, -1, 3, 1, 206965), 5, false},  // 5^2-1 = 24 shares nothing with it
        {withResidue(1031, -1, 3, 2, 1483041), 5, false},
    };
    rows[7].t.label = "broken, base 5";
    rows[8].t.label = "broken, zero-padded, base 5";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.t.label);
        ASSERT_EQ(isChainMember(row.t, 1), row.member);
        remove("kbnresults.txt");
        mpz_t v;
        mpz_init(v);
        ladderValue(row.t, v);
        std::string expect64 = pocklingtonRes64(v, (unsigned long)row.a);
        int digits = ladderDigits(v);
        uint64_t nbits = mpz_sizeinbase(v, 2);
        mpz_clear(v);
        LadderRun r = runCC1(row.t, row.a);
        EXPECT_EQ(r.rc, 1);
        std::string text = ladderText(row.t), out = results();
        if (row.member) {
            EXPECT_EQ(r.res, 1);
            EXPECT_TRUE(has(out, text + " is prime! (" + std::to_string(digits) + " decimal digits  Time : ")) << out;
        } else {
            EXPECT_EQ(r.res, 0);
            EXPECT_EQ(r.res64, expect64);
            EXPECT_TRUE(has(out, text + " is not prime.  RES64: " + expect64 + "  Time : ")) << out;
        }
        EXPECT_FALSE(exists(ladderCheckpointName(row.t, 'z').c_str()));
        EXPECT_EQ(Nlen, nbits);
        EXPECT_EQ(lasterr_point, 0u);
    }
    if (!classicSanitized()) {
        // The zero-padded set-up is the one the rows are named for.
        EXPECT_EQ(runCC1(kC1z, 3).zp_mode, 1);
        EXPECT_EQ(runCC1(kC1g, 3).generic_mode, 1);
    }
}

// With OldRes64 the composite verdict also shows the RES64 of a^(N-1).
TEST_F(ChainProof, PocklingtonOldRes64)
{
    IniWriteInt(INI_FILE, "OldRes64", 1);
    LadderNumber t = {"broken", 206963, 1031, -1, 0, 0};
    mpz_t v;
    mpz_init(v);
    ladderValue(t, v);
    std::string old, r64 = pocklingtonRes64(v, 3, &old);
    mpz_clear(v);
    LadderRun r = runCC1(t, 3);
    EXPECT_EQ(r.res, 0);
    EXPECT_TRUE(has(results(), ladderText(t) + " is not prime.  RES64: " + r64 + ".  OLD64: " + old + "  Time : "))
        << results();
}

// Members of second-kind chains are proven prime (U_(N+1) = 0 exactly) in
// every representation, c = 5 included; broken chains get the RES64 of
// U_(N+1).
TEST_F(ChainProof, MorrisonProvesChainMembersAndRejectsBrokenOnes)
{
    struct Row {
        LadderNumber t;
        bool member;
    } rows[] = {
        {kC2a, true},
        {kC2b, true},
        {kC2z, true},
        {kC2g, true},
        {kC2c5, true},
        {kC2c5g, true},
        {{"broken, irrational", 188507, 1031, 1, 0, 0}, false},
        {{"broken, zero-padded", 1407449, 1031, 1, 0, 0}, false},
        {{"broken, c=5", 45063, 1033, 5, 0, 0}, false},
        {{"broken, generic", 188507, 1031, 1, 1, 0}, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.t.label);
        ASSERT_EQ(isChainMember(row.t, 2), row.member);
        remove("kbnresults.txt");
        mpz_t v;
        mpz_init(v);
        ladderValue(row.t, v);
        unsigned long P = morrisonP(v);
        bool zero = false;
        std::string expect64 = morrisonRes64(v, P, &zero);
        int digits = ladderDigits(v);
        mpz_clear(v);
        ASSERT_EQ(zero, row.member);
        LadderRun r = runCC2(row.t, P);
        EXPECT_EQ(r.rc, 1);
        std::string text = ladderText(row.t), out = results();
        if (row.member) {
            EXPECT_EQ(r.res, 1);
            EXPECT_TRUE(has(out, text + " is prime! (" + std::to_string(digits) + " decimal digits)  Time : ")) << out;
        } else {
            EXPECT_EQ(r.res, 0);
            EXPECT_EQ(r.res64, expect64);
            EXPECT_TRUE(has(out, text + " is not prime. Lucas RES64: " + expect64 + "  Time : ")) << out;
        }
        EXPECT_FALSE(exists(ladderCheckpointName(row.t, 'L').c_str()));
        EXPECT_EQ(lasterr_point, 0u);
    }
}

// P^2 - 4 beyond 32 bits: D is exact, so the proof still holds.
TEST_F(ChainProof, MorrisonWithLargeP)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kC2a, v);
    unsigned long P = 46341;
    for (;; P++) {
        mpz_t d;
        mpz_init_set_ui(d, P * P - 4);
        int j = mpz_jacobi(d, v);
        mpz_clear(d);
        if (j == -1) break;
    }
    mpz_clear(v);
    ASSERT_GT((uint64_t)P * P - 4, (uint64_t)INT32_MAX);
    LadderRun r = runCC2(kC2a, P);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1) << results();
}

// Start and description lines of both proofs, with and without ShowDigits,
// and the results lines of ResultsFileIterations (T = bits of N, of N+1).
TEST_F(ChainProof, StartDescriptionAndResultsLines)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kC2a, v);
    unsigned long P = morrisonP(v);
    int d2 = ladderDigits(v);
    mpz_add_ui(v, v, 1);
    const std::string L = std::to_string(mpz_sizeinbase(v, 2));
    ladderValue(kC1a, v);
    int d1 = ladderDigits(v);
    std::string n1 = std::to_string(mpz_sizeinbase(v, 2));
    mpz_clear(v);
    verbose = 1;
    ITER_OUTPUT_RES = 1000;
    const std::string t1 = ladderText(kC1a), t2 = ladderText(kC2a);
    for (int sd = 0; sd <= 1; sd++) {
        SCOPED_TRACE(sd);
        showdigits = sd;
        remove("kbnresults.txt");
        EXPECT_EQ(runCC1(kC1a, 3).res, 1);
        EXPECT_EQ(runCC2(kC2a, P).res, 1);
        std::string out = results();
        EXPECT_TRUE(has(out, "Starting Pocklington prime test of " + t1 +
                                 (sd ? " (" + std::to_string(d1) + " decimal digits)\n" : std::string("\n"))))
            << out;
        EXPECT_TRUE(has(out, "Starting Morrison prime test of " + t2 +
                                 (sd ? " (" + std::to_string(d2) + " decimal digits)\n" : std::string("\n"))))
            << out;
        EXPECT_TRUE(has(out, ", a = 3\n")) << out;
        EXPECT_TRUE(has(out, ", P = " + std::to_string(P) + "\n")) << out;
        EXPECT_TRUE(has(out, "Bit 1000 / " + n1 + "\n")) << out;
        EXPECT_TRUE(has(out, "Bit 1000 / " + L + "\n")) << out;
    }
    showdigits = 0;
}

// The host path gives the same proofs.
TEST_F(ChainProof, HostPathAgrees)
{
    cufftonly = 1;
    EXPECT_EQ(runCC1(kC1a, 3).res, 1);
    mpz_t v;
    mpz_init(v);
    ladderValue(kC2a, v);
    unsigned long P = morrisonP(v);
    mpz_clear(v);
    EXPECT_EQ(runCC2(kC2a, P).res, 1);
    LadderNumber broken = {"broken", 188507, 1031, 1, 0, 0};
    mpz_init(v);
    ladderValue(broken, v);
    P = morrisonP(v);
    bool zero;
    std::string e64 = morrisonRes64(v, P, &zero);
    mpz_clear(v);
    LadderRun r = runCC2(broken, P);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(r.res64, e64);
}

// Small factors end the proof at once with verdict 0; unusable parameters
// are refused with a message instead of dividing by zero or overflowing.
TEST_F(ChainProof, SmallFactorsAndRefusedParameters)
{
    LadderNumber five = withResidue(1031, -1, 15, 5, 1);      // N = 5 (mod 15)
    LadderNumber ten = withResidue(1031, 1, 15, 10, 1);       // N = 10 (mod 15)
    LadderNumber seven = withResidue(1031, 1, 105, 7, 1);     // 7 | N, 3 and 5 do not
    struct Row {
        int kind;
        LadderNumber t;
        uint64_t param;
        unsigned long maxmul;
        std::string message;
    } rows[] = {
        {1, five, 4, 4, " has a small factor : 5!!\n"},          // gcd(15, N mod 15) = 5, not prime
        {1, kC1a, 0, 3, " : base 0 cannot be used for the Pocklington test.\n"},
        {1, kC1a, 1, 3, " : base 1 cannot be used for the Pocklington test.\n"},
        {1, kC1a, 7, 3, " : base 7 cannot be used for the Pocklington test.\n"},  // above the bound
        {1, kC1a, 4294967296ULL, 3, " : base 4294967296 cannot be used for the Pocklington test.\n"},
        {2, ten, 15, 15, " has a small factor : 5!!\n"},
        {2, seven, 5, 5, " has a small factor : 7!!\n"},          // D = 21 has no inverse
        {2, kC2a, 0, 3, " : P = 0 cannot be used for the Morrison test.\n"},
        {2, kC2a, 2, 3, " : P = 2 cannot be used for the Morrison test.\n"},
        {2, kC2a, 9, 3, " : P = 9 cannot be used for the Morrison test.\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        remove("kbnresults.txt");
        LadderRun r = ladderDrive(row.t, row.maxmul, [&](const char *text, int *res) {
            return row.kind == 1 ? commonCC1P(row.param, res, text) : commonCC2P(row.param, res, text);
        });
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 0);
        std::string out = results();
        EXPECT_TRUE(has(out, ladderText(row.t) + row.message)) << out;
        EXPECT_FALSE(has(out, "Time : "));
        EXPECT_FALSE(exists(ladderCheckpointName(row.t, row.kind == 1 ? 'z' : 'L').c_str()));
    }
}

// SetupOnly reports "text : description" once per FFT length and tests
// nothing; a pending stop request makes it return 0.
TEST_F(ChainProof, SetupOnlyReportsTheSetupOnce)
{
    setuponly = 1;
    OLDFFTLEN = 0;
    LadderRun r = runCC1(kC1a, 3);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    EXPECT_EQ(OLDFFTLEN, r.fftlen);
    std::string out = results();
    std::string text = ladderText(kC1a);
    EXPECT_EQ(out.rfind(text + " : ", 0), 0u) << out;
    EXPECT_EQ(count(out, "\n"), 1);
    EXPECT_FALSE(has(out, "is prime"));
    runCC1(kC1a, 3);
    EXPECT_EQ(results(), out);
    THREAD_STOP = 1;
    r = runCC1(kC1a, 3);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(THREAD_STOP, 0);
    setuponly = 0;
    OLDFFTLEN = 0;
}

// A stop writes the checkpoint ('z' or 'L') and returns 0; the resumed run
// gives the verdict of an uninterrupted one.  A Morrison checkpoint holding
// j = L+1 goes straight to the check.
TEST_F(ChainProof, StopAndResume)
{
    verbose = 1;
    struct Row {
        int kind;
        LadderNumber t;
        uint64_t at;   // 0: the ladder's second-to-last iteration
        const char *resuming;
    } rows[] = {
        {1, kC1b, 500, "Resuming Pocklington prime test of "},
        {1, {"broken", 206963, 1031, -1, 0, 0}, 700, "Resuming Pocklington prime test of "},
        {2, kC2a, 500, "Resuming Morrison prime test of "},
        {2, {"broken", 188507, 1031, 1, 0, 0}, 900, "Resuming Morrison prime test of "},
        {2, kC2a, 0, "Resuming Morrison prime test of "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.t.label) + " " + std::to_string(row.at));
        const ChainSizes z = chainSizes(row.t, row.kind);
        const unsigned long P = z.P;
        const uint64_t nbits = z.nbits, L = z.L;
        const uint64_t T = row.kind == 1 ? nbits : L;
        const uint64_t at = row.at ? row.at : L - 1;
        auto run = [&]() { return row.kind == 1 ? runCC1(row.t, P) : runCC2(row.t, P); };
        const std::string name = ladderCheckpointName(row.t, row.kind == 1 ? 'z' : 'L');

        remove("kbnresults.txt");
        LadderRun ref = run();
        ASSERT_EQ(ref.rc, 1);
        std::string refout = results();
        size_t vt = refout.rfind("  Time : ");
        size_t vs = refout.rfind('\n', vt);
        std::string verdict = refout.substr(vs + 1, vt - vs - 1);

        remove("kbnresults.txt");
        ladderHook().stop_at = at;
        LadderRun s = run();
        EXPECT_EQ(s.rc, 0);
        EXPECT_EQ(s.res, 0);
        EXPECT_TRUE(exists(name.c_str()));

        ladderHook().ops.clear();
        ladderHook().record = 1;
        LadderRun r = run();
        ladderHook().record = 0;
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, ref.res);
        EXPECT_EQ(r.res64, ref.res64);
        std::string out = results();
        char tail[96];
        snprintf(tail, sizeof tail, " at bit %lu [%s%%]\n", (unsigned long)(at + 2), resumePct(at + 2, T).c_str());
        EXPECT_TRUE(has(out, row.resuming + ladderText(row.t) + tail)) << out;
        EXPECT_TRUE(has(out, verdict + "  Time : ")) << out;
        EXPECT_FALSE(exists(name.c_str()));
        if (!row.at) {
            // only the two multiplications of the check ran
            ASSERT_EQ(ladderHook().ops.size(), 2u);
            for (auto &op : ladderHook().ops) {
                EXPECT_EQ(op.j, L);
                EXPECT_EQ(op.check, 4);
                EXPECT_EQ(op.careful, 1);
            }
        }
    }
}

// A checkpoint resealed with a counter past the end of the loop (a crafted
// file) would skip the loop and decide on the number in it: it is refused,
// and the proof starts afresh and ends with the right verdict.
TEST_F(ChainProof, CheckpointCounterPastTheLoopIsRefused)
{
    verbose = 1;
    struct Row {
        int kind;
        LadderNumber t;
        int64_t past;  // counter sealed in: past the last one the loop stores
                       // by this much (0: 2^40; -1: the one the stop wrote)
        const char *starting;
    } rows[] = {
        {1, kC1b, -1, "Resuming Pocklington prime test of "},
        {1, kC1b, 1, "Starting Pocklington prime test of "},
        {1, kC1b, 0, "Starting Pocklington prime test of "},
        {2, kC2a, -1, "Resuming Morrison prime test of "},
        {2, kC2a, 1, "Starting Morrison prime test of "},
        {2, kC2a, 0, "Starting Morrison prime test of "},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string(row.t.label) + " past " + std::to_string(row.past));
        const ChainSizes z = chainSizes(row.t, row.kind);
        const unsigned long P = z.P;
        const uint64_t nbits = z.nbits, L = z.L;
        auto run = [&]() { return row.kind == 1 ? runCC1(row.t, P) : runCC2(row.t, P); };
        // The Pocklington loop stores counters up to N's bit length, the
        // Morrison loop up to one past the bit length of N+1.
        const uint64_t last = row.kind == 1 ? nbits : L + 1;
        const std::string name = ladderCheckpointName(row.t, row.kind == 1 ? 'z' : 'L');

        ladderHook().stop_at = 500;
        ASSERT_EQ(run().rc, 0);
        const uint64_t j = row.past < 0 ? 502 : row.past ? last + (uint64_t)row.past : 1ULL << 40;
        ASSERT_TRUE(ladderResealCounter(name, j));

        remove("kbnresults.txt");
        LadderRun r = run();
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 1);
        std::string out = results();
        EXPECT_TRUE(has(out, row.starting + ladderText(row.t))) << out;
        if (row.past >= 0) {
            EXPECT_FALSE(has(out, "Resuming")) << out;
        } else {
            EXPECT_TRUE(has(out, " at bit 502 [")) << out;
        }
        EXPECT_FALSE(exists(name.c_str()));
    }
}

// Round-off errors: a first error restarts from the checkpoint; the same
// error again in the ladder redoes the operation carefully; in the final
// check of the Morrison test (always careful) it moves to a larger FFT.
TEST_F(ChainProof, RoundoffRestarts)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kC2a, v);
    unsigned long P = morrisonP(v);
    mpz_add_ui(v, v, 1);
    const uint64_t L = mpz_sizeinbase(v, 2);
    ladderValue(kC1a, v);
    const std::string nb = std::to_string(mpz_sizeinbase(v, 2));
    mpz_clear(v);
    struct Row {
        int kind;
        uint64_t at;
        int check, times, careful;
        int restarts;
        std::string message;
        int larger;
    } rows[] = {
        {1, 300, 6, 1, 0, 1, "Iter: 300/" + nb + ", ERROR: ROUND OFF (0.45) > 0.4\n", 0},
        {1, 300, 6, 2, 0, 2, "For added safety, redoing iteration using a slower, more reliable method.\n", 0},
        {2, 400, -1, 1, 0, 1, "Iter: 400/" + std::to_string(L) + ", ERROR: ROUND OFF (0.45) > 0.4\n", 0},
        {2, L, 4, 1, 1, 1, "Iter: " + std::to_string(L) + "/" + std::to_string(L) + ", ERROR: ROUND OFF (0.45) > 0.4\n", 0},
        {2, L, 4, 2, 1, 2, "Unrecoverable error, Restarting with  larger FFT length...\n", 1},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.message);
        remove("kbnresults.txt");
        remove("kbn.ini");
        lf_clear_recovery();
        ladderHook() = LadderHook();
        ladderHook().faults.push_back({row.at, row.check, 0.45, row.times, row.careful});
        ladderHook().record = 1;
        LadderRun r = row.kind == 1 ? runCC1(kC1a, 3) : runCC2(kC2a, P);
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 1);
        EXPECT_EQ(r.restarts, row.restarts);
        std::string out = results();
        EXPECT_TRUE(has(out, row.message)) << out;
        EXPECT_TRUE(has(out, " is prime! (")) << out;
        EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", 0), row.larger);
        if (row.times == 2 && !row.larger) {
            bool careful = false;
            for (auto &op : ladderHook().ops)
                if (op.j == row.at && op.check == row.check && op.careful) careful = true;
            EXPECT_TRUE(careful);
        }
        EXPECT_EQ(lasterr_point, 0u);
    }
}

// Interim residues: a^(top j bits of N-1) for the Pocklington test,
// V_(top j-1 bits of N+1) for the Morrison ladder.
TEST_F(ChainProof, InterimResidues)
{
    interimResidues = 300;
    mpz_t v, e, pre, val, a;
    mpz_inits(v, e, pre, val, a, NULL);
    for (int kind = 1; kind <= 2; kind++) {
        SCOPED_TRACE(kind);
        const LadderNumber &t = kind == 1 ? kC1a : kC2a;
        ladderValue(t, v);
        unsigned long P = kind == 2 ? morrisonP(v) : 3;
        if (kind == 1)
            mpz_sub_ui(e, v, 1);
        else
            mpz_add_ui(e, v, 1);
        const uint64_t el = mpz_sizeinbase(e, 2);
        std::string text = ladderText(t), expect;
        for (uint64_t j = 2; j <= (kind == 1 ? el - 1 : el + 1); j++) {
            if (j % 300 >= 2) continue;
            if (kind == 1) {
                mpz_fdiv_q_2exp(pre, e, (mp_bitcnt_t)(el - j));
                mpz_set_ui(val, 3);
                mpz_powm(val, val, pre, v);
            } else {
                mpz_fdiv_q_2exp(pre, e, (mp_bitcnt_t)(el - j + 1));
                mpz_set_ui(a, P);
                lucasV(val, a, pre, v);
            }
            expect += text + " interim residue " + ladderHex64(val) + " at bit " + std::to_string(j) + "\n";
        }
        remove("kbnresults.txt");
        LadderRun r = kind == 1 ? runCC1(t, 3) : runCC2(t, P);
        EXPECT_EQ(r.res, 1);
        std::string out = results(), got;
        for (size_t at = out.find(" interim residue "); at != std::string::npos;
             at = out.find(" interim residue ", at + 1)) {
            size_t s = out.rfind('\n', at);
            s = s == std::string::npos ? 0 : s + 1;
            got += out.substr(s, out.find('\n', at) - s + 1);
        }
        EXPECT_EQ(got, expect);
    }
    mpz_clears(v, e, pre, val, a, NULL);
}

// An abort after a round-off error with the abort armed: message with the
// check number, checkpoint removed, verdict 0; StopOnAbort advances PgenLine.
TEST_F(ChainProof, AbortOnRoundoff)
{
    mpz_t v;
    mpz_init(v);
    ladderValue(kC2a, v);
    unsigned long P = morrisonP(v);
    mpz_clear(v);
    for (int stop_on_abort = 0; stop_on_abort <= 1; stop_on_abort++) {
        SCOPED_TRACE(stop_on_abort);
        remove("kbnresults.txt");
        remove("kbn.ini");
        IniWriteInt(INI_FILE, "StopOnAbort", stop_on_abort);
        IniWriteInt(INI_FILE, "PgenLine", 7);
        abonroundoff = 1;
        aborted = 0;
        ladderHook().faults = {{600, 6, 0.45, 1, -1}};
        LadderRun r = runCC1(kC1a, 3);
        EXPECT_EQ(r.rc, stop_on_abort ? 0 : 1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(aborted, 1);
        EXPECT_TRUE(has(results(), "Fatal Error, Check Number = 6, test of " + ladderText(kC1a) + " aborted\n"));
        EXPECT_FALSE(exists(ladderCheckpointName(kC1a, 'z').c_str()));
        EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", 0), stop_on_abort ? 8 : 7);

        ladderHook().faults = {{600, -1, 0.45, 1, -1}};
        aborted = 0;
        r = runCC2(kC2a, P);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(aborted, 1);
        EXPECT_TRUE(has(results(), "test of " + ladderText(kC2a) + " aborted\n"));
        EXPECT_FALSE(exists(ladderCheckpointName(kC2a, 'L').c_str()));
    }
    abonroundoff = 0;
}

}  // namespace
