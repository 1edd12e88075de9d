// Tests of the Lucas sequence and the Morrison checks of the N+1 proof, on
// real FFT set-ups of N = k*b^n-1 (word and giant bases, every
// representation).  GMP is the oracle: V_m(P, Q) mod N by the plain
// doubling formulas, U_m from V_m, primality by mpz_probab_prime_p.  A
// round-off hook fakes errors and stop requests at chosen bits.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/basefactor.h"
#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "tests/common/fxgp_oracle.h"
#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/loopframe.h"
#include "primality/lucasseq.h"
#include "smallproof/numtheory.h"
#include "frameio/output.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

using namespace fxgptest;

namespace {

// ---------------------------------------------------------------- oracle
// (V_m, V_m+1, Q^m) mod N by the doubling formulas over the bits of m.
void oracleV(const mpz_t m, uint64_t P, uint64_t Q, const mpz_t n, mpz_t v0, mpz_t v1, mpz_t w)
{
    mpz_t t;
    mpz_init(t);
    // Start at m = 0, where V_0 = 2, V_1 = P and Q^0 = 1. From here on (v0, v1, w) is (V_m, V_m+1,
    // Q^m) for the m read so far. With P = 3, Q = 1 and m = binary 10, the first bit gives (3, 7,
    // 1) and the second (7, 18, 1), which is V_2 and V_3.
    mpz_set_ui(v0, 2);
    mpz_set_ui(v1, P);
    mpz_set_ui(w, 1);
    // mpz_sizeinbase returns 1 for zero, so the sign test makes the start values the answer for m
    // = 0.
    for (long i = (long)mpz_sizeinbase(m, 2) - 1; i >= 0 && mpz_sgn(m) > 0; i--) {
        // t = P Q^m; V_2m+1 = V_m V_m+1 - t
        mpz_mul_ui(t, w, P);
        // A set bit moves m to 2m+1. v0 may be overwritten first, because the new v1 = V_2m+2
        // needs just the old v1 and w.
        if (mpz_tstbit(m, (mp_bitcnt_t)i)) {
            mpz_mul(v0, v0, v1);
            mpz_sub(v0, v0, t);
            // mpz_mod gives a residue from 0 to n-1 even when the subtraction went negative, so
            // the tests can compare results with mpz_cmp.
            mpz_mod(v0, v0, n);
            mpz_mul_ui(t, w, 2 * Q);  // 2 Q^(m+1)
            mpz_mul(v1, v1, v1);
            mpz_sub(v1, v1, t);
            mpz_mod(v1, v1, n);
            mpz_mul(w, w, w);
            mpz_mul_ui(w, w, Q);
        } else {
            // A clear bit moves m to 2m. Here v1 has to come first, since it still needs the old
            // v0.
            mpz_mul(v1, v0, v1);
            mpz_sub(v1, v1, t);
            mpz_mod(v1, v1, n);
            mpz_mul_ui(t, w, 2);
            mpz_mul(v0, v0, v0);
            mpz_sub(v0, v0, t);
            mpz_mod(v0, v0, n);
            mpz_mul(w, w, w);
        }
        // w is replaced last in both branches, because both t terms are built from the old Q^m.
        mpz_mod(w, w, n);
    }
    mpz_clear(t);
}

// U_m = (2 V_m+1 - P V_m) / D mod N.
void oracleU(const mpz_t m, uint64_t P, uint64_t Q, const mpz_t n, mpz_t u)
{
    mpz_t v0, v1, w, d;
    mpz_inits(v0, v1, w, d, NULL);
    oracleV(m, P, Q, n, v0, v1, w);
    // 2 V_m+1 - P V_m equals D U_m. For P = 3, Q = 1, m = 2 this is 36 - 21 = 15 and D = 5, so U_2
    // = 3 = P.
    mpz_mul_2exp(u, v1, 1);
    mpz_submul_ui(u, v0, P);
    mpz_set_ui(d, P);
    mpz_mul(d, d, d);
    mpz_sub_ui(d, d, 4 * Q);
    // mpz_invert returns 0 when D and n share a factor. The division by D would then have no
    // meaning, so the expectation reports it.
    EXPECT_NE(mpz_invert(d, d, n), 0);
    mpz_mul(u, u, d);
    mpz_mod(u, u, n);
    mpz_clears(v0, v1, w, d, NULL);
}

// The low 64 bits as 16 upper-case hex digits with leading zeros, the form in which the tests
// expect RES64 in messages.
std::string res64of(const mpz_t v)
{
    mpz_t t;
    mpz_init(t);
    mpz_fdiv_r_2exp(t, v, 64);
    char buf[40];
    gmp_snprintf(buf, sizeof buf, "%016ZX", t);
    mpz_clear(t);
    return buf;
}

// Jacobi symbol (D/n) for D = P*P - 4Q. D is built as an mpz because it can be negative: P = 1, Q
// = 1 gives -3, which unsigned arithmetic would wrap.
int jacobiD(uint64_t P, uint64_t Q, const mpz_t n)
{
    mpz_t d;
    mpz_init_set_ui(d, P);
    mpz_mul(d, d, d);
    mpz_sub_ui(d, d, 4 * Q);
    int j = mpz_jacobi(d, n);
    mpz_clear(d);
    return j;
}

// Counts the characters of the decimal string, because mpz_sizeinbase may be one too large in base
// 10 and the count is compared with the text of a verdict.
int decimal_digits(const mpz_t v)
{
    char *t = mpz_get_str(nullptr, 10, v);
    int n = (int)strlen(t);
    void (*freefunc)(void *, size_t);
    // A string from mpz_get_str belongs to GMP's allocator, so it goes back through GMP's own free
    // function, with its size including the terminator.
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(t, strlen(t) + 1);
    return n;
}

// A file that cannot be opened reads as an empty string, so a check that some text is absent also
// passes when nothing was written at all.
std::string read_text(const char *name)
{
    std::string s;
    FILE *f = fopen(name, "rb");
    if (!f) return s;
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
    fclose(f);
    return s;
}

bool contains(const std::string &s, const std::string &what) { return s.find(what) != std::string::npos; }

// ---------------------------------------------------------------- hook
uint64_t stop_at = 0;          // THREAD_STOP is set by the first check at this bit
uint64_t fault_at = 0;         // round-off 0.49 reported by the first check at this bit
int fault_check = -1;          // ... or by the first check with this number (after the ladder: 6)
std::vector<int> checks_seen;  // check numbers, in order

// SetUp installs this as lf_roundoff_hook. It sees the bit, the check number and the measured
// error, and what it returns stands in for that error. A request is cleared when it fires, so a
// second run in the same test goes through undisturbed.
double hook(uint64_t j, int c, double err)
{
    // Recorded before anything else, so an empty list proves that a call was refused before any
    // round-off check was reached.
    checks_seen.push_back(c);
    if (stop_at && j == stop_at) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
    // 0 switches off fault_at and -1 switches off fault_check. Either trigger clears both.
    if ((fault_at && j == fault_at) || (fault_check >= 0 && c == fault_check)) {
        fault_at = 0;
        fault_check = -1;
        // Above the limit of 0.4 that SetUp puts in maxroundoff.
        return 0.49;
    }
    return err;
}

// ---------------------------------------------------------------- numbers
enum Rep { SETUP_KBN, SETUP_GENERAL };

// Owns its GMP numbers and giants and frees them in the destructor, so it is passed by reference.
// setup_for lends Ng to the global N, which means a candidate has to outlive the set-up made from
// it.
struct Candidate {
    mpz_t n, m, b;   // N, N+1 and the base
    uint64_t k = 0, bw = 0, e = 0;
    bool giantbase = false;
    giant Ng = nullptr, Mg = nullptr, Bg = nullptr;
    std::string text;
    Candidate() { mpz_inits(n, m, b, NULL); }
    ~Candidate()
    {
        mpz_clears(n, m, b, NULL);
        free(Ng);
        free(Mg);
        free(Bg);
    }
};

// N = k*b^e-1 for the first k >= k0 that gives a prime (want_prime) or a
// composite without small factors that is a base-3 Fermat probable prime
// only when want_prime.
void make_candidate(Candidate &c, const mpz_t base, uint64_t e, uint64_t k0, bool want_prime)
{
    mpz_set(c.b, base);
    c.e = e;
    mpz_t p;
    mpz_init(p);
    mpz_pow_ui(p, base, e);
    // Tries k upwards without a limit until one fits. For base 2 and k0 = 3 the candidates are k =
    // 3, 5, 7 and so on, as the even ones are skipped.
    for (uint64_t k = k0;; k++) {
        // The driver moves factors b of k into the exponent.
        if (mpz_fits_ulong_p(base) && k % mpz_get_ui(base) == 0) continue;
        mpz_mul_ui(c.n, p, k);
        mpz_sub_ui(c.n, c.n, 1);
        // An odd base with an odd k gives an even N, so such a k can never serve.
        if (mpz_even_p(c.n)) continue;
        int pr = mpz_probab_prime_p(c.n, 25);
        // Small divisors matter just for composites; a prime of this size passes anyway. Composite
        // values of q in the loop cost a little time but cannot change the answer.
        bool smallfree = true;
        for (unsigned long q = 3; q < 200; q += 2)
            if (mpz_divisible_ui_p(c.n, q)) smallfree = false;
        if ((want_prime && pr) || (!want_prime && !pr && smallfree)) {
            c.k = k;
            break;
        }
    }
    mpz_clear(p);
    mpz_add_ui(c.m, c.n, 1);
    // The pointers are overwritten without being freed. A caller that fills the same Candidate
    // again has to free the three giants first, as the base 6 test does in its loop over k0.
    c.Ng = new_giant_from(c.n);
    c.Mg = new_giant_from(c.m);
    c.Bg = new_giant_from(c.b);
    // Above 32 bits the base counts as giant: bw stays 0, setup_for takes the general reduction
    // and call_once goes to gLucasequence.
    c.giantbase = mpz_sizeinbase(base, 2) > 32;
    c.bw = c.giantbase ? 0 : mpz_get_ui(base);
    char *bs = mpz_get_str(nullptr, 10, base);
    c.text = std::to_string(c.k) + "*" + bs + "^" + std::to_string(e) + "-1";
    void (*freefunc)(void *, size_t);
    mp_get_memory_functions(nullptr, nullptr, &freefunc);
    freefunc(bs, strlen(bs) + 1);
}

// Live set-up of the library for a candidate, as the driver makes it.
void setup_for(Candidate &c, Rep rep, uint64_t P)
{
    // gk is a global that outlives a call, so the copy left by the previous set-up is released
    // before the new one is made.
    free(gk);
    gk = newgiant(8);
    itog((int)c.k, gk);
    // A retry gets its larger transform here: the sequence raises FFT_Increment in the INI file
    // and the next set-up reads it back.
    fxgpset_larger_fftlen_count((int)IniGetInt(INI_FILE, "FFT_Increment", 0));
    // The bound for multiplication by small constants has to cover P, and it is never set below 3.
    fxgpsetmaxmulbyconst((unsigned long)(P > 3 ? P : 3));
    N = c.Ng;
    int r = (rep == SETUP_GENERAL || c.giantbase) ? fxgpsetup_general_mod_giant(c.Ng)
                                                  : fxgpsetup((double)c.k, (unsigned long)c.bw, (unsigned long)c.e,
                                                              -1, c.Ng);
    // A failed ASSERT returns from this function alone, not from the test, so call_once looks at
    // the set-up state itself before going on.
    ASSERT_EQ(r, 0) << "set-up refused for " << c.text;
}

struct Call {
    // Start values that no test expects. If the set-up is refused they reach the caller unchanged
    // and its checks fail.
    int rc = 99;
    int res = -1;
    std::string msg;
};

// One call of the sequence on a fresh set-up; F..L are the taken slots.
Call call_once(Candidate &c, Rep rep, uint64_t *P, uint64_t *Q, int F, int L)
{
    Call out;
    setup_for(c, rep, *P);
    if (!setup) return out;
    static char buffer[30000];
    snprintf(buffer, sizeof buffer, "Starting Lucas sequence for %s...\n", c.text.c_str());
    // Preset to 1, so a result of 0 must have been written by the sequence itself.
    out.res = 1;
    if (c.giantbase)
        out.rc = gLucasequence(c.Ng, c.Mg, P, Q, c.Bg, F, L, c.text.c_str(), buffer, sizeof buffer, &out.res);
    else
        out.rc = Lucasequence(c.Ng, c.Mg, P, Q, c.bw, F, L, c.text.c_str(), buffer, sizeof buffer, &out.res);
    // The buffer is static and gets refilled by the next call, so the message is copied out.
    out.msg = buffer;
    fxgpdone();
    return out;
}

// Factor slots of the base, taken from slot F on (all by default).
void fill_slots(Candidate &c)
{
    if (c.giantbase)
        ASSERT_EQ(findgbpf(c.Bg), 1);
    else
        findbpf(c.bw);
}

// Highest slot in use, or 0 for an empty table. The tests read it before a run, because the
// sequence zeroes the slots it has proven.
int last_slot()
{
    int L = 0;
    for (int i = 0; i < NBPF; i++)
        if (bpf[i]) L = i;
    return L;
}

// The driver's N+1 loop around the sequence: after -2 it steps Q (unless a
// false negative is being retried) and moves to the next valid pair; after
// -1 it sets up again.  Every claim "N divides U((N+1)/q)" and every proven
// slot of every attempt is checked against the oracle.
struct Proof {
    Call last;
    int attempts = 0;
    // Slots whose U((N+1)/q) vanished by the oracle, added up over all attempts.
    int divides_lines = 0;
};

// The factor of slot i as it appears in the result lines. A value of 1 in bpf marks a factor too
// large for a word, which is then kept in gbpf.
std::string q_text(int i)
{
    if (bpf[i] == 1 && gbpf[i]) {
        mpz_t z;
        mpz_init(z);
        to_mpz(gbpf[i], z);
        char *t = mpz_get_str(nullptr, 10, z);
        std::string r = t;
        void (*freefunc)(void *, size_t);
        mp_get_memory_functions(nullptr, nullptr, &freefunc);
        freefunc(t, strlen(t) + 1);
        mpz_clear(z);
        return r;
    }
    return std::to_string(bpf[i]);
}

Proof prove(Candidate &c, Rep rep, uint64_t P, uint64_t Q, int F, int L)
{
    Proof pr;
    // The cap keeps a sequence that asks for new parameters forever from hanging the test. When it
    // is reached, the last rc is still -2 and the caller's check for 1 fails.
    while (pr.attempts < 40) {
        pr.attempts++;
        // The slots still to prove, and the oracle's U((N+1)/q) for each.
        std::vector<int> live;
        std::vector<bool> vanishes;
        // live, vanishes and qs share one index, so entry x of each describes the same slot. Slots
        // proven in earlier attempts hold 0 and are left out.
        for (int i = L; i >= F; i--) {
            if (!bpf[i]) continue;
            live.push_back(i);
            mpz_t e, u, q;
            mpz_inits(e, u, q, NULL);
            if (bpf[i] == 1)
                to_mpz(gbpf[i], q);
            else
                mpz_set_ui(q, bpf[i]);
            // The division is exact because q is a prime factor of the base and the base divides
            // N+1.
            mpz_divexact(e, c.m, q);
            oracleU(e, P, Q, c.n, u);
            vanishes.push_back(mpz_sgn(u) == 0);
            mpz_clears(e, u, q, NULL);
        }
        // The names are taken before the call, since a proven slot is zeroed and its factor could
        // not be read afterwards.
        std::vector<std::string> qs;
        for (int i : live) qs.push_back(q_text(i));
        // The coprime lines carry no P or Q, so one left over from an earlier attempt would pass
        // for a line of this attempt.
        unlink("kbnresults.txt");
        uint64_t p0 = P, q0 = Q;
        pr.last = call_once(c, rep, &P, &Q, F, L);
        // P and Q are passed by pointer because a resumed checkpoint replaces them. No checkpoint
        // exists here, so they must come back as they were.
        EXPECT_EQ(P, p0);
        EXPECT_EQ(Q, q0);
        std::string results = read_text("kbnresults.txt");
        bool any = false;
        for (size_t x = 0; x < live.size(); x++) {
            char line[400];
            snprintf(line, sizeof line, "may be prime, but N divides U((N+1)/%s), P = %lu, Q = %lu,\n", qs[x].c_str(),
                     (unsigned long)P, (unsigned long)Q);
            // Checked in both directions: the line is there exactly when the oracle's U vanishes,
            // and the slot is zeroed exactly when it does not.
            EXPECT_EQ(contains(results, line), (bool)vanishes[x]) << "q = " << qs[x] << "\n" << results;
            EXPECT_EQ(bpf[live[x]] == 0, !vanishes[x]) << "slot " << live[x];
            if (!vanishes[x]) {
                EXPECT_TRUE(contains(results, "U((N+1)/" + qs[x] + ") is coprime to N!\n"));
            }
            if (vanishes[x]) {
                any = true;
                pr.divides_lines++;
            }
        }
        if (pr.last.rc == -2) {
            EXPECT_TRUE(any) << "a prime asks for new parameters only when some U((N+1)/q) vanishes";
            // Q is stepped first so that generalLucasBase does not begin its search at the pair
            // that has just failed.
            Q++;
            generalLucasBase(c.Ng, &P, &Q);
            continue;
        }
        // Any other return code ends the proof, and then no remaining factor may have a vanishing
        // U.
        EXPECT_FALSE(any);
        break;
    }
    return pr;
}

// The sequence reads its options and keeps its retry state in globals, so the fixture sets them
// before each test. Without that, one test's retry count or armed abort would change the next
// test's verdict.
class LucasSeq : public ClassicTmpDir {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        init_giants_once();
        fxgpsetoutputs(OutputStr, OutputBoth);
        lf_clear_recovery();
        lf_roundoff_hook = hook;
        stop_at = fault_at = 0;
        fault_check = -1;
        checks_seen.clear();
        THREAD_STOP = 0;
        possiblyfalsenegative = 0;
        nrestarts = 0;
        abonroundoff = 0;
        aborted = 0;
        cufftonly = 0;
        ERRCHK = 0;
        // Far above the few thousand bits of the sequences here, so these periods are not reached
        // within a run.
        ITER_OUTPUT = 1000000;
        ITER_OUTPUT_RES = 1000000;
        DISK_WRITE_TIME = 1000;
        PRECISION = 2;
        interimResidues = 0;
        interimFiles = 0;
        // Has to stay below the faked 0.49, and the round-off test expects this number in the
        // error line.
        maxroundoff = 0.4;
        verbose = 1;  // the lines go to the results file, where the tests read them
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        fxgpdone();
        cufftonly = 0;
        // The Candidate that N pointed into was a local of the test body and is already gone at
        // this point.
        N = nullptr;
        free(gk);
        gk = nullptr;
        ClassicTmpDir::TearDown();
    }
};

// ---------------------------------------------------------------- primes

struct PrimeCase {
    const char *name;
    uint64_t b;         // word base (0: the giant base below)
    uint64_t e;
    uint64_t k0;
    Rep rep;
    int qstart;         // 1: P from genLucasBaseP; 2: (P, Q) from generalLucasBase with Q = 2
    int host_only;      // cufftonly
    int heavy;          // skipped under the sanitizers
};

// Bases 6, 10 and 30 have exponents that bring N to the same size as the short base 2 rows: 430 *
// log2(6), 335 * log2(10) and 226 * log2(30) all come to about 1110 bits. The two heavy rows have
// 2500 to 3000 bits.
const PrimeCase prime_cases[] = {
    {"k*2^n-1, Q = 1", 2, 1100, 3, SETUP_KBN, 1, 0, 0},
    {"k*2^n-1, Q > 1", 2, 1100, 3, SETUP_KBN, 3, 0, 0},
    {"k*2^n-1, host path", 2, 1050, 3, SETUP_KBN, 3, 1, 0},
    {"k*6^n-1, two factors, Q = 1", 6, 430, 1, SETUP_KBN, 1, 0, 0},
    {"k*10^n-1, Q = 2 on", 10, 335, 1, SETUP_KBN, 2, 0, 0},
    {"k*30^n-1, general N", 30, 226, 1, SETUP_GENERAL, 3, 0, 0},
    {"k*2^n-1, 3000 bits", 2, 3000, 3, SETUP_KBN, 3, 0, 1},
    {"k*12^n-1, 2500 bits", 12, 700, 1, SETUP_KBN, 3, 0, 1},
};

// 1 when the oracle's U((N+1)/q) is not 0 for every live slot F..L.
bool all_factors_pass(Candidate &c, uint64_t P, uint64_t Q, int F, int L)
{
    // Uses the same test as the oracle part of prove, but stops at the first factor whose U
    // vanishes. Empty slots are skipped, so a caller may pass the whole table.
    bool ok = true;
    for (int i = F; i <= L && ok; i++) {
        if (!bpf[i]) continue;
        mpz_t e, u, q;
        mpz_inits(e, u, q, NULL);
        if (bpf[i] == 1)
            to_mpz(gbpf[i], q);
        else
            mpz_set_ui(q, bpf[i]);
        mpz_divexact(e, c.m, q);
        oracleU(e, P, Q, c.n, u);
        ok = mpz_sgn(u) != 0;
        mpz_clears(e, u, q, NULL);
    }
    return ok;
}

// qstart 1: P from genLucasBaseP, Q = 1; 2: the first pair of
// generalLucasBase from Q = 2; 3: the first such pair that proves N at once
// by the oracle (for the tests that are not about new parameters).
void choose_parameters(Candidate &c, int qstart, uint64_t *P, uint64_t *Q)
{
    *P = 3;
    *Q = 1;
    if (qstart == 3) {
        *Q = 2;
        for (;;) {
            generalLucasBase(c.Ng, P, Q);
            // For a prime N, one pass over the slots settles that this pair needs no change of
            // parameters, so a test can expect its verdict from a single call.
            if (all_factors_pass(c, *P, *Q, 0, NBPF - 1)) break;
            (*Q)++;
        }
    } else if (qstart == 1) {
        int p = genLucasBaseP(c.Ng, 3);
        ASSERT_GT(p, 0);
        *P = (uint64_t)p;
    } else {
        *Q = 2;
        generalLucasBase(c.Ng, P, Q);
    }
    // Checked for each way of choosing the pair. A prime N divides U(N - (D/N)), so the sequence
    // says something about N+1 just when the symbol is -1.
    ASSERT_EQ(jacobiD(*P, *Q, c.n), -1) << "P = " << *P << ", Q = " << *Q;
}

TEST_F(LucasSeq, ProvesPrimesOfEveryFormAndRepresentation)
{
    for (const PrimeCase &pc : prime_cases) {
        if (pc.heavy && classicSanitized()) continue;
        SCOPED_TRACE(pc.name);
        Candidate c;
        mpz_t base;
        mpz_init_set_ui(base, pc.b);
        make_candidate(c, base, pc.e, pc.k0, true);
        mpz_clear(base);
        fill_slots(c);
        uint64_t P, Q;
        choose_parameters(c, pc.qstart, &P, &Q);
        // A global switch, put back after the row so that the later rows do not run on the host as
        // well.
        cufftonly = pc.host_only;
        // Taken now, because a successful proof leaves the table empty.
        int L = last_slot();
        Proof pr = prove(c, pc.rep, P, Q, 0, L);
        cufftonly = 0;
        Call r = pr.last;
        EXPECT_EQ(r.rc, 1);
        EXPECT_EQ(r.res, 1);
        EXPECT_TRUE(contains(r.msg, c.text + " is prime! (" + std::to_string(decimal_digits(c.n)) + " decimal digits, P = "))
            << r.msg;
        // Every taken slot was proven coprime and zeroed; no checkpoint stays.
        for (int i = 0; i <= L; i++) EXPECT_EQ(bpf[i], 0u) << "slot " << i;
        char name[16];
        tempFileName(name, sizeof name, 'L', c.Ng);
        EXPECT_FALSE(exists(name));
        EXPECT_EQ(Nlen, (uint64_t)mpz_sizeinbase(c.n, 2));
        EXPECT_EQ(lasterr_point, 0u);
        EXPECT_TRUE(contains(slurp("kbnresults.txt"), "may be prime, trying to compute gcd's\n"));
        // k*b^n-1 with b even: Q = 1 is a square, so U((N+1)/2) always vanishes
        // and the driver has to step Q at least once.
        if (pc.b % 2 == 0 && pc.qstart == 1) {
            EXPECT_GE(pr.divides_lines, 1);
        }
    }
}

TEST_F(LucasSeq, GiantBaseWithALargePrimeFactor)
{
    // B = 3 * p with p a 61-bit prime: findgbpf keeps p as a giant factor.
    mpz_t base, p;
    mpz_inits(base, p, NULL);
    // The next prime above 2^60 has 61 bits, so the base 3p has 62 bits and counts as giant. Its
    // 17th power gives an N of about 1050 bits.
    mpz_set_ui(p, 1);
    mpz_mul_2exp(p, p, 60);
    mpz_nextprime(p, p);
    mpz_mul_ui(base, p, 3);
    Candidate c;
    // The base is odd, so an odd k makes N even and the first k that can succeed is 2. The slots
    // hold factors of the base alone and k adds none; B^17 is already far more than the square
    // root of N, which is enough for the proof.
    make_candidate(c, base, 17, 1, true);
    fill_slots(c);
    int L = last_slot();
    ASSERT_EQ(bpf[L], 1u) << "the large prime is a giant factor";
    uint64_t P, Q;
    choose_parameters(c, 1, &P, &Q);
    Proof pr = prove(c, SETUP_GENERAL, P, Q, 0, L);
    EXPECT_EQ(pr.last.rc, 1);
    EXPECT_EQ(pr.last.res, 1);
    EXPECT_TRUE(contains(pr.last.msg, " is prime! (")) << pr.last.msg;
    EXPECT_EQ(bpf[0], 0u);
    EXPECT_EQ(bpf[1], 0u);
    mpz_clears(base, p, NULL);
}

// ---------------------------------------------------------------- composites

TEST_F(LucasSeq, CompositeIsRetriedOnThreeLargerLengthsThenStandsWithTheOracleResidue)
{
    struct Case {
        uint64_t b, e;
        int qstart;
    } cases[] = {{2, 2000, 1}, {2, 2000, 2}};
    for (const Case &cc : cases) {
        SCOPED_TRACE(cc.b);
        // The first case ends with FFT_Increment at 3 and the abort armed, so this state is put
        // back before the second one.
        IniWriteString(INI_FILE, "FFT_Increment", nullptr);
        abonroundoff = 0;
        possiblyfalsenegative = 0;
        Candidate c;
        mpz_t base;
        mpz_init_set_ui(base, cc.b);
        make_candidate(c, base, cc.e, 3, false);
        mpz_clear(base);
        fill_slots(c);
        uint64_t P, Q;
        choose_parameters(c, cc.qstart, &P, &Q);
        mpz_t u;
        mpz_init(u);
        // Index N+1 in full: the residue of U there is what the sequence reports for a composite.
        // It has to be non-zero, otherwise the candidate would be a Lucas pseudoprime and get a
        // different verdict.
        oracleU(c.m, P, Q, c.n, u);
        ASSERT_NE(mpz_sgn(u), 0);
        std::string want = res64of(u);
        mpz_clear(u);
        std::vector<int> lens;
        // Attempts 1 to 3 answer -2, and each raises both the false-negative count and
        // FFT_Increment by one. The fourth accepts the verdict, returns 1 and clears the count.
        // The residue must be the same at all four lengths.
        for (int attempt = 1; attempt <= 4; attempt++) {
            uint64_t p0 = P, q0 = Q;
            Call r = call_once(c, SETUP_KBN, &P, &Q, 0, last_slot());
            EXPECT_EQ(P, p0);
            EXPECT_EQ(Q, q0);
            EXPECT_EQ(r.res, 0);
            EXPECT_TRUE(contains(r.msg, "is not prime, although Fermat PSP! P = ")) << r.msg;
            EXPECT_TRUE(contains(r.msg, "Lucas RES64: " + want)) << r.msg;
            if (attempt < 4) {
                EXPECT_EQ(r.rc, -2) << "attempt " << attempt << slurp("kbnresults.txt");
                EXPECT_EQ(possiblyfalsenegative, (uint64_t)attempt);
                EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", 0), attempt);
            } else {
                EXPECT_EQ(r.rc, 1);
                EXPECT_EQ(possiblyfalsenegative, 0u);
            }
        }
        EXPECT_EQ(abonroundoff, 1) << "the third step of the FFT length arms the abort";
        std::string results = slurp("kbnresults.txt");
        size_t count = 0;
        for (size_t at = 0; (at = results.find("may be a false negative.", at)) != std::string::npos; at++) count++;
        EXPECT_EQ(count, 3u);
        EXPECT_TRUE(contains(results, "Lucas RES64: " + want + ", restarting with next FFT length.\n"));
        // The three false-negative lines are counted per case, so the file must not carry over.
        unlink("kbnresults.txt");
    }
}

TEST_F(LucasSeq, VerifyWordsTheCompositeVerdictWithoutFermat)
{
    IniWriteInt(INI_FILE, "Verify", 1);
    possiblyfalsenegative = 3;  // the last retry
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, false);
    mpz_clear(base);
    fill_slots(c);
    uint64_t P, Q;
    choose_parameters(c, 1, &P, &Q);
    Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 0);
    char want[400];
    mpz_t u;
    mpz_init(u);
    oracleU(c.m, P, Q, c.n, u);
    snprintf(want, sizeof want, "%s is not prime. P = %lu, Q = %lu, Lucas RES64: %s", c.text.c_str(),
             (unsigned long)P, (unsigned long)Q, res64of(u).c_str());
    mpz_clear(u);
    // Full equality also shows that the verdict replaces the starting text in the buffer instead
    // of following it.
    EXPECT_EQ(r.msg, want);
}

// A composite N = p*r with U_M = 0 mod N for the M given: the matrix power
// passes, and U(M/3) = 0 mod p only, so the gcd finds p.  (The sequence
// reads M only through E = M/b.)
TEST_F(LucasSeq, GcdCheckCatchesALucasPseudoprimeFactor)
{
    gmp_randstate_t rs;
    gmp_randinit_default(rs);
    // A fixed seed gives the same primes in each run, so a failure can be repeated.
    gmp_randseed_ui(rs, 12345);
    mpz_t p, r, t, u, d, n, m;
    mpz_inits(p, r, t, u, d, n, m, NULL);
    // P = 0 stands for nothing found yet and keeps the outer loop going.
    uint64_t P = 0;
    for (int tries = 0; tries < 2000 && P == 0; tries++) {
        // p = 2 mod 3 so that 3 does not divide p - 1; r = 2 mod 3.
        do {
            mpz_urandomb(p, rs, 530);
            // Setting bit 529 fixes the size of p at 530 bits, so N = p*r has about 1060 bits.
            mpz_setbit(p, 529);
            mpz_nextprime(p, p);
        } while (mpz_fdiv_ui(p, 3) != 2);
        do {
            mpz_urandomb(r, rs, 530);
            mpz_setbit(r, 529);
            mpz_nextprime(r, r);
        } while (mpz_fdiv_ui(r, 3) != 2);
        mpz_mul(n, p, r);
        for (uint64_t cand = 3; cand < 200; cand++) {
            mpz_set_ui(d, cand * cand - 4);
            // With Q = 1, D is P*P - 4. The symbol +1 at p puts the zeros of U at multiples of a
            // divisor of p-1, and -1 at r does the same for r+1. U_M therefore vanishes modulo
            // both primes for M = (p-1)(r+1).
            if (mpz_jacobi(d, p) == 1 && mpz_jacobi(d, r) == -1) {
                P = cand;
                break;
            }
        }
        if (!P) continue;
        mpz_sub_ui(t, p, 1);
        mpz_add_ui(m, r, 1);
        mpz_mul(m, m, t);  // M = (p-1)(r+1)
        // U(M/3) must not vanish mod r (the rank of r keeps its factor 3).
        mpz_divexact_ui(t, m, 3);
        // M/3 is still a multiple of p-1, as the 3 comes out of r+1, so U(M/3) vanishes mod p. If
        // it vanished mod r too, the gcd would be N itself and not p, and such a P is thrown away.
        oracleU(t, P, 1, n, u);
        mpz_mod(u, u, r);
        if (mpz_sgn(u) == 0) P = 0;
    }
    ASSERT_NE(P, 0u);
    Candidate c;
    mpz_set(c.n, n);
    mpz_set(c.m, m);
    c.Ng = new_giant_from(n);
    c.Mg = new_giant_from(m);
    // giantbase stays false, so call_once takes the word version with bw = 3 and does not read Bg.
    c.Bg = new_giant_from(m);
    c.k = 1;
    c.bw = 3;
    c.text = "p*r";
    // The table is written by hand, since M is no power of a base. The single factor 3 sits in
    // slot 0.
    memset(bpf, 0, sizeof bpf);
    memset(bpc, 0, sizeof bpc);
    bpf[0] = 3;
    bpc[0] = 1;
    uint64_t Q = 1;
    // p*r does not have the form k*b^n-1 described by the candidate's fields, so the general
    // reduction is needed.
    Call res = call_once(c, SETUP_GENERAL, &P, &Q, 0, 0);
    EXPECT_EQ(res.rc, 1);
    EXPECT_EQ(res.res, 0);
    char want[200];
    snprintf(want, sizeof want, "p*r is not prime, although Fermat and Lucas PSP!! (P = %lu, Q = 1)", (unsigned long)P);
    EXPECT_EQ(res.msg, want);
    EXPECT_EQ(bpf[0], 3u) << "a factor that failed stays in its slot";
    mpz_clears(p, r, t, u, d, n, m, NULL);
    gmp_randclear(rs);
}

// With Q = 1 (a square) U((N+1)/2) vanishes for every prime N: the sequence
// asks for new parameters, while the factor 3 (coprime by the oracle) is
// proven and zeroed; the next attempt checks only 2.
TEST_F(LucasSeq, FactorWhoseUVanishesAsksForNewParametersAndKeepsOnlyThatSlot)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 6);
    uint64_t P = 0, Q = 1;
    // Goes through primes k*6^430-1 until U((N+1)/3) does not vanish, so that the outcome for both
    // factors is known beforehand: 3 passes and 2 fails.
    for (uint64_t k0 = 1;; k0 = c.k + 1) {
        make_candidate(c, base, 430, k0, true);
        P = (uint64_t)genLucasBaseP(c.Ng, 3);
        mpz_t e, u;
        mpz_inits(e, u, NULL);
        mpz_divexact_ui(e, c.m, 3);
        oracleU(e, P, 1, c.n, u);
        bool coprime3 = mpz_sgn(u) != 0;
        mpz_divexact_ui(e, c.m, 2);
        oracleU(e, P, 1, c.n, u);
        bool vanish2 = mpz_sgn(u) == 0;
        mpz_clears(e, u, NULL);
        ASSERT_TRUE(vanish2);
        if (coprime3) break;
        // make_candidate allocates new giants on the next round. Those of the accepted candidate
        // stay for the destructor.
        free(c.Ng);
        free(c.Mg);
        free(c.Bg);
    }
    mpz_clear(base);
    findbpf(6);
    ASSERT_EQ(bpf[0], 2u);
    ASSERT_EQ(bpf[1], 3u);
    Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 1);
    EXPECT_EQ(r.rc, -2);
    EXPECT_EQ(bpf[0], 2u) << "2 still to be proven";
    EXPECT_EQ(bpf[1], 0u) << "3 proven coprime";
    std::string results = slurp("kbnresults.txt");
    char want[300];
    snprintf(want, sizeof want, "%s may be prime, but N divides U((N+1)/2), P = %lu, Q = 1,\n", c.text.c_str(),
             (unsigned long)P);
    EXPECT_TRUE(contains(results, want)) << results;
    EXPECT_TRUE(contains(results, "U((N+1)/3) is coprime to N!\n"));
    char name[16];
    tempFileName(name, sizeof name, 'L', c.Ng);
    EXPECT_FALSE(exists(name));
    // The driver's next attempts, with Q stepped, prove the rest.
    Q++;
    generalLucasBase(c.Ng, &P, &Q);
    // prove clears the results file before each attempt, so the lines read below come from its
    // last attempt alone.
    Proof pr = prove(c, SETUP_KBN, P, Q, 0, 1);
    EXPECT_EQ(pr.last.rc, 1);
    EXPECT_EQ(pr.last.res, 1);
    results = slurp("kbnresults.txt");
    EXPECT_TRUE(contains(results, "U((N+1)/2) is coprime to N!\n"));
    EXPECT_FALSE(contains(results, "U((N+1)/3)")) << "a zeroed slot is not checked again";
}

TEST_F(LucasSeq, UnusableParametersAreRefusedWithoutRunning)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, true);
    mpz_clear(base);
    fill_slots(c);
    uint64_t good = (uint64_t)genLucasBaseP(c.Ng, 3);
    uint64_t wrong = 0;  // (D/N) = +1
    for (uint64_t p = 3; p < 500 && !wrong; p++)
        if (jacobiD(p, 1, c.n) == 1) wrong = p;
    ASSERT_NE(wrong, 0u);
    // P*P/Q decides the degenerate pairs. A value of 4 makes D zero, as with (2, 1). Values 0, 1,
    // 2 and 3 make alpha/beta a root of unity of order 2, 3, 4 and 6: (0, 5), (1, 1), (2, 2) and
    // (3, 3) are examples, while (4, 8) gives 2 and (6, 12) gives 3. The pair (good, 0) fails for
    // Q = 0 alone.
    struct Case {
        uint64_t P, Q;
    } cases[] = {{2, 1}, {1, 1}, {3, 3}, {wrong, 1}, {good, 0},
                 // D < 0 with (D/N) = -1 but alpha/beta a root of unity
                 {2, 2}, {4, 8}, {6, 12}, {0, 5}};
    for (const Case &cc : cases) {
        SCOPED_TRACE(std::to_string(cc.P) + "," + std::to_string(cc.Q));
        uint64_t P = cc.P, Q = cc.Q;
        // Emptied for each pair, so that the check below speaks of this call and no earlier one.
        checks_seen.clear();
        Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
        EXPECT_EQ(r.rc, -2);
        EXPECT_EQ(r.res, 0);
        EXPECT_TRUE(checks_seen.empty()) << "no arithmetic ran";
        EXPECT_EQ(bpf[0], 2u);
    }
    EXPECT_TRUE(contains(slurp("kbnresults.txt"), "cannot be used for the Lucas sequence"));
}

TEST_F(LucasSeq, BadCallsAreRefusedWithAMessage)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, true);
    mpz_clear(base);
    fill_slots(c);
    setup_for(c, SETUP_KBN, 3);
    uint64_t P = 3, Q = 1;
    char buffer[200] = "start\n";
    // Set back to 1 before each call, so the 0 must come from the refusal. The return code is 1 in
    // all three cases, and res tells a refusal from a proven prime.
    int res = 1;
    // 7 does not divide N+1 = k*2^1030.
    EXPECT_EQ(Lucasequence(c.Ng, c.Mg, &P, &Q, 7, 0, 0, "x", buffer, sizeof buffer, &res), 1);
    EXPECT_EQ(res, 0);
    res = 1;
    // Refused for its missing buffer; the base 2 itself would be valid.
    EXPECT_EQ(Lucasequence(c.Ng, c.Mg, &P, &Q, 2, 0, 0, "x", nullptr, 0, &res), 1);
    EXPECT_EQ(res, 0);
    res = 1;
    EXPECT_EQ(gLucasequence(c.Ng, c.Mg, &P, &Q, nullptr, 0, 0, "x", buffer, sizeof buffer, &res), 1);
    EXPECT_EQ(res, 0);
    EXPECT_TRUE(checks_seen.empty());
    std::string results = read_text("kbnresults.txt");
    EXPECT_TRUE(contains(results, "Lucas sequence called with a base that does not divide N+1.\n"));
    EXPECT_TRUE(contains(results, "Lucas sequence called without its arguments.\n"));
    fxgpdone();
}

// A verdict longer than the caller's buffer is cut, never written past it.
TEST_F(LucasSeq, VerdictIsBoundedByTheBufferSize)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, true);
    mpz_clear(base);
    fill_slots(c);
    uint64_t P, Q;
    choose_parameters(c, 3, &P, &Q);
    setup_for(c, SETUP_KBN, P);
    // The candidate's text alone is longer than the 64 bytes, so the verdict has to be cut
    // whatever its wording.
    std::string longtext(300, 'n');
    // Eight guard bytes follow the 64 that the call is told about. A write past the end would
    // change their '#'.
    char buffer[64 + 8];
    memset(buffer, '#', sizeof buffer);
    snprintf(buffer, 64, "start\n");
    int res = 1;
    EXPECT_EQ(Lucasequence(c.Ng, c.Mg, &P, &Q, 2, 0, 0, longtext.c_str(), buffer, 64, &res), 1);
    fxgpdone();
    EXPECT_EQ(res, 1);
    // 63 characters and the terminator fill the buffer exactly.
    EXPECT_EQ(strlen(buffer), 63u);
    for (size_t i = 64; i < sizeof buffer; i++) EXPECT_EQ(buffer[i], '#');
}

// ---------------------------------------------------------------- stop and resume

TEST_F(LucasSeq, StopWritesTheLadderStateAndResumeGivesTheUninterruptedResult)
{
    struct Case {
        uint64_t b, e;
        int qstart;
        bool prime;
        int from_end;  // the stop is asked at bit elen - from_end (0: at bit 300)
    } cases[] = {{2, 1100, 1, false, 0}, {2, 1100, 2, false, 0}, {10, 335, 3, true, 0}, {2, 1100, 2, false, 1}};
    for (const Case &cc : cases) {
        SCOPED_TRACE(std::to_string(cc.b) + (cc.qstart == 2 ? " Q>1" : " Q=1") + " from end " +
                     std::to_string(cc.from_end));
        Candidate c;
        mpz_t base;
        mpz_init_set_ui(base, cc.b);
        make_candidate(c, base, cc.e, 3, cc.prime);
        mpz_clear(base);
        fill_slots(c);
        uint64_t P, Q;
        choose_parameters(c, cc.qstart, &P, &Q);
        uint64_t P0 = P, Q0 = Q;
        possiblyfalsenegative = 3;  // composites decide at once
        // The uninterrupted run gives the reference: the resumed one must end with the same res
        // and the same message.
        Call whole = call_once(c, SETUP_KBN, &P, &Q, 0, last_slot());
        ASSERT_EQ(whole.rc, 1);
        EXPECT_EQ(whole.res, cc.prime ? 1 : 0);

        // The run above may have proven and zeroed the slots, and a composite verdict sets the
        // false-negative count back to 0, so both are restored.
        fill_slots(c);
        possiblyfalsenegative = 3;
        mpz_t E;
        mpz_init(E);
        // The ladder runs over the bits of E = (N+1)/b, so elen is the total in the progress
        // lines.
        mpz_divexact_ui(E, c.m, cc.b);
        uint64_t elen = mpz_sizeinbase(E, 2);
        stop_at = cc.from_end ? elen - cc.from_end : 300;
        // A request at bit 300 is honoured after bit 301, and the file names 302 as the next bit
        // to do. With from_end = 1 the request falls on bit elen - 1 and the saved number is elen
        // + 1, meaning that the whole ladder is done.
        uint64_t saved_at = stop_at + 2;  // the bit after the request is done first
        // A marker value that can be recognised when it comes back from the checkpoint.
        nrestarts = 7;
        unlink("kbnresults.txt");
        Call stopped = call_once(c, SETUP_KBN, &P, &Q, 0, last_slot());
        EXPECT_EQ(stopped.rc, 0);
        EXPECT_EQ(stopped.res, 0);
        char bitline[64];
        snprintf(bitline, sizeof bitline, "Bit %lu / %lu\n", (unsigned long)saved_at, (unsigned long)elen);
        EXPECT_TRUE(contains(read_text("kbnresults.txt"), bitline)) << "results line of a stop without console";
        EXPECT_EQ(THREAD_STOP, 0) << "the request is consumed";
        EXPECT_EQ(Nlen, (uint64_t)mpz_sizeinbase(c.n, 2));
        char name[16];
        tempFileName(name, sizeof name, 'L', c.Ng);
        ASSERT_TRUE(exists(name));
        EXPECT_EQ(name[0], 'L');

        // The checkpoint holds (V_m, V_m+1, Q^m) for the bits done.
        setup_for(c, SETUP_KBN, P);
        // call_once has closed its set-up, and these buffers belong to the new one made just
        // above. They are compared with the oracle through read_back.
        double *v0 = fxgpalloc(), *v1 = fxgpalloc(), *w = fxgpalloc();
        unsigned long j = 0, rp = 0, rq = 0, rn = 0, words[CHECKPOINT_WORDS];
        ASSERT_EQ(readFromFileBCQ(name, &j, &rp, &rq, &rn, words, v0, v1, w), 1);
        EXPECT_EQ(j, saved_at) << "stop honoured after the bit following the request";
        EXPECT_EQ(rp, P0);
        EXPECT_EQ(rq, Q0);
        EXPECT_EQ(rn, 7u);
        // The checkpoint carries the factor slots too, so a resumed run knows which factors are
        // still to be proven.
        for (int i = 0; i < CHECKPOINT_WORDS; i++) EXPECT_EQ(words[i], bpf[i]);
        mpz_t m, o0, o1, ow, g0, g1, gw;
        mpz_inits(m, o0, o1, ow, g0, g1, gw, NULL);
        // Bit j is the next to do, so j - 1 bits are finished and m is the top j - 1 bits of E.
        // For j = 302 that is E without its lowest elen - 301 bits.
        mpz_tdiv_q_2exp(m, E, elen - (j - 1));
        oracleV(m, P0, Q0, c.n, o0, o1, ow);
        read_back(v0, g0);
        read_back(v1, g1);
        read_back(w, gw);
        EXPECT_EQ(mpz_cmp(g0, o0), 0);
        EXPECT_EQ(mpz_cmp(g1, o1), 0);
        // For Q = 1 every power of Q is 1, and the third number of the file is not checked.
        if (Q0 != 1) {
            EXPECT_EQ(mpz_cmp(gw, ow), 0);
        }
        mpz_clears(m, o0, o1, ow, g0, g1, gw, NULL);
        free(v0);
        free(v1);
        free(w);
        fxgpdone();

        // A new run takes P, Q, the restarts and the slots from the file.
        int L = last_slot();
        // Wrong on purpose, as are nrestarts and slot 0 below: the checks after the run can
        // succeed only if the file's values replace them. L was read before slot 0 is spoiled.
        P = 999;
        Q = 999;
        nrestarts = 0;
        bpf[0] = 12345;
        unlink("kbnresults.txt");
        possiblyfalsenegative = 3;
        Call resumed = call_once(c, SETUP_KBN, &P, &Q, 0, L);
        EXPECT_EQ(P, P0);
        EXPECT_EQ(Q, Q0);
        EXPECT_EQ(nrestarts, 7u);
        EXPECT_EQ(resumed.rc, 1);
        EXPECT_EQ(resumed.res, whole.res);
        EXPECT_EQ(resumed.msg, whole.msg);
        std::string results = slurp("kbnresults.txt");
        char line[100];
        snprintf(line, sizeof line, "Resuming Lucas sequence at bit %lu [%.2f%%]\n", (unsigned long)saved_at,
                 trunc_percent((double)saved_at * 100.0 / (double)elen));
        EXPECT_TRUE(contains(results, line)) << results;
        // A resumed run announces itself with the resuming line in place of the starting one, and
        // removes the checkpoint once it has a verdict.
        EXPECT_FALSE(contains(results, "Starting Lucas sequence"));
        EXPECT_FALSE(exists(name));
        mpz_clear(E);
    }
}

TEST_F(LucasSeq, ForeignCheckpointIsDroppedAndTheSequenceStartsAfresh)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, true);
    mpz_clear(base);
    fill_slots(c);
    uint64_t P, Q;
    choose_parameters(c, 3, &P, &Q);
    char name[16];
    tempFileName(name, sizeof name, 'L', c.Ng);
    // Garbage, then a well-formed file whose bit lies beyond the sequence.
    spill(name, std::string(100, 'x'));
    Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1);

    // The first run proved the factor 2 and zeroed its slot, so the second needs a fresh table.
    fill_slots(c);
    setup_for(c, SETUP_KBN, P);
    double *x = fxgpalloc();
    itofxgp(2, x);
    unsigned long words[CHECKPOINT_WORDS] = {0};
    // N has little more than 1030 bits, so bit 5000000 cannot belong to its ladder although the
    // file itself is well formed.
    ASSERT_EQ(writeToFileBCQ(name, 5000000, P, Q, 0, words, x, x, x), 1);
    free(x);
    fxgpdone();
    unlink("kbnresults.txt");
    r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.res, 1);
    std::string results = slurp("kbnresults.txt");
    EXPECT_FALSE(contains(results, "Resuming Lucas sequence"));
    EXPECT_TRUE(contains(results, "Starting Lucas sequence for "));
}

// Interim residues are V_m mod N of the bits done, two lines per period.
TEST_F(LucasSeq, InterimResiduesAreTheLadderValue)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1100, 3, false);
    mpz_clear(base);
    fill_slots(c);
    uint64_t P, Q;
    choose_parameters(c, 2, &P, &Q);
    possiblyfalsenegative = 3;
    interimResidues = 256;
    Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
    interimResidues = 0;
    EXPECT_EQ(r.rc, 1);
    mpz_t E, m, v0, v1, w;
    mpz_inits(E, m, v0, v1, w, NULL);
    mpz_divexact_ui(E, c.m, 2);
    uint64_t elen = mpz_sizeinbase(E, 2);
    std::string results = read_text("kbnresults.txt");
    int lines = 0;
    // E has a little over 1100 bits, so the periods end at 256, 512, 768 and 1024. Two lines for
    // each, at j and j + 1, make the 8 expected below.
    for (uint64_t j = 256; j <= elen; j += 256) {
        for (uint64_t at = j; at <= j + 1 && at <= elen; at++) {
            // Bits are numbered as in the checkpoint: at bit 256 the value is V_m for the first
            // 255 bits of E.
            mpz_tdiv_q_2exp(m, E, elen - (at - 1));
            oracleV(m, P, Q, c.n, v0, v1, w);
            char line[300];
            snprintf(line, sizeof line, "%s interim residue %s at bit %lu\n", c.text.c_str(), res64of(v0).c_str(),
                     (unsigned long)at);
            EXPECT_TRUE(contains(results, line)) << line;
            lines++;
        }
    }
    EXPECT_EQ(lines, 8);
    mpz_clears(E, m, v0, v1, w, NULL);
}

// ---------------------------------------------------------------- round-off

TEST_F(LucasSeq, RoundOffErrorTakesTheNextLengthAndStartsAgainFromBitOne)
{
    struct Case {
        uint64_t at;   // bit of the fault (0: after the ladder)
        int check;
    } cases[] = {{200, -1}, {0, 6}};
    for (const Case &cc : cases) {
        SCOPED_TRACE(cc.at);
        // The first case leaves the increment at 1, while each case expects to see it go from
        // nothing to 1.
        IniWriteString(INI_FILE, "FFT_Increment", nullptr);
        lf_clear_recovery();
        Candidate c;
        mpz_t base;
        mpz_init_set_ui(base, 2);
        make_candidate(c, base, 2000, 3, true);
        mpz_clear(base);
        fill_slots(c);
        uint64_t P, Q;
        choose_parameters(c, 3, &P, &Q);
        char name[16];
        tempFileName(name, sizeof name, 'L', c.Ng);
        // Just one of the two triggers is active per case; the other holds its off value, 0 or -1.
        fault_at = cc.at;
        fault_check = cc.check;
        Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
        // -1 asks the caller to set up again, unlike -2, which comes with a verdict or factor that
        // needs another attempt.
        EXPECT_EQ(r.rc, -1);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(IniGetInt(INI_FILE, "FFT_Increment", 0), 1);
        EXPECT_FALSE(exists(name)) << "the next length starts from bit 1";
        EXPECT_EQ(Nlen, (uint64_t)mpz_sizeinbase(c.n, 2));
        std::string results = slurp("kbnresults.txt");
        // N+1 = k*2^2000 with an odd k of at least 3 is no power of two, so it has as many bits as
        // N, and halving it takes off one.
        uint64_t elen = mpz_sizeinbase(c.n, 2) - 1;  // E = (N+1)/2
        char want[120];
        if (cc.at)
            snprintf(want, sizeof want, "Iter: %lu/%lu, ERROR: ROUND OFF (0.49) > 0.4\n", (unsigned long)cc.at,
                     (unsigned long)elen);
        else
            snprintf(want, sizeof want, "Iter: %lu/%lu, ERROR: ROUND OFF (0.49) > 0.4\n", (unsigned long)elen,
                     (unsigned long)elen);
        EXPECT_TRUE(contains(results, want)) << results;
        EXPECT_TRUE(contains(results, "Continuing from last save file.\n"));

        // The hook has cleared its fault, and the set-up in this call reads the raised increment,
        // so the second run can finish the proof.
        fill_slots(c);
        unlink("kbnresults.txt");
        Call again = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
        EXPECT_EQ(again.rc, 1);
        EXPECT_EQ(again.res, 1);
        EXPECT_TRUE(contains(slurp("kbnresults.txt"), "Starting Lucas sequence for "));
    }
}

TEST_F(LucasSeq, RoundOffWithTheAbortArmedAbortsTheCandidate)
{
    Candidate c;
    mpz_t base;
    mpz_init_set_ui(base, 2);
    make_candidate(c, base, 1030, 3, true);
    mpz_clear(base);
    fill_slots(c);
    uint64_t P, Q;
    choose_parameters(c, 1, &P, &Q);
    // With StopOnAbort off, the aborted candidate returns 1 and the input line stays at 5. With it
    // on, the call returns 0 and the line moves on to 6.
    struct Case {
        int stoponabort;
        int rc;
    } cases[] = {{0, 1}, {1, 0}};
    for (const Case &cc : cases) {
        SCOPED_TRACE(cc.stoponabort);
        IniWriteInt(INI_FILE, "StopOnAbort", cc.stoponabort);
        IniWriteInt(INI_FILE, "PgenLine", 5);
        // Armed by hand here. In the composite test the third step of the FFT length does it.
        abonroundoff = 1;
        aborted = 0;
        // Set for each case, because the hook clears it when it fires.
        fault_at = 100;
        Call r = call_once(c, SETUP_KBN, &P, &Q, 0, 0);
        EXPECT_EQ(r.rc, cc.rc);
        EXPECT_EQ(r.res, 0);
        EXPECT_EQ(aborted, 1);
        EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", 0), cc.stoponabort ? 6 : 5);
        char want[200];
        snprintf(want, sizeof want, "Fatal Error, Check Number = %d, test of %s aborted\n", checknumber,
                 c.text.c_str());
        EXPECT_TRUE(contains(slurp("kbnresults.txt"), want));
        // Bit 100 lies inside the ladder, whose checks carry the numbers 1 to 4; the fault after
        // the ladder in the previous test uses 6.
        EXPECT_GE(checknumber, 1);
        EXPECT_LE(checknumber, 4);
    }
}

}  // namespace
