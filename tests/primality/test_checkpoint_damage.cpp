// Damaged state files on the real tests: a candidate is stopped half-way,
// one byte of its checkpoint (or save file) is spoiled at one offset after
// another, and every resume must still give the verdict of GMP.  A damaged
// file is refused, never taken for the state of the test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <gmp.h>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "primality/dispatch.h"
#include "primality/fermatprp.h"  // sgb
#include "primality/gerbicz.h"
#include "primality/loopframe.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"

namespace {

void writeIni(const std::string &text)
{
    FILE *f = fopen(INI_FILE, "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
}

// The smallest k >= kmin, not divisible by b, for which k*b^n+c is prime.
std::string primeK(const char *b, uint64_t n, int c, unsigned long kmin = 1)
{
    mpz_t v, bz;
    mpz_inits(v, bz, NULL);
    mpz_set_str(bz, b, 10);
    unsigned long bw = strtoul(b, nullptr, 10);
    for (unsigned long k = kmin;; k++) {
        if (bw && k % bw == 0) continue;
        mpz_pow_ui(v, bz, n);
        mpz_mul_ui(v, v, k);
        if (c >= 0)
            mpz_add_ui(v, v, (unsigned long)c);
        else
            mpz_sub_ui(v, v, (unsigned long)-c);
        if (mpz_probab_prime_p(v, 30)) {
            mpz_clears(v, bz, NULL);
            return std::to_string(k);
        }
    }
}

struct File {
    std::string name, bytes;
};

// Where each call's first loop began, and a stop request at iteration
// stop_at of the stop_loop-th loop of the call (a loop begins where the
// counter goes back; 0: in any loop).
std::vector<uint64_t> firsts;
bool fresh_run = true;
uint64_t stop_at = 0, last_j = 0;
int stop_loop = 1, loops = 0;

void seen(uint64_t j)
{
    if (fresh_run) {
        firsts.push_back(j);
        loops = 1;
    } else if (j < last_j) {
        loops++;
    }
    fresh_run = false;
    last_j = j;
    if (stop_at && j == stop_at && (stop_loop == 0 || loops == stop_loop)) {
        THREAD_STOP = 1;
        stop_at = 0;
    }
}

double classicHook(uint64_t j, int, double err)
{
    seen(j);
    return err;
}

void gerbiczHook(uint64_t it, program_state *) { seen(it); }

struct Candidate {
    const char *family;   // what the stopped test leaves
    uint64_t format;
    std::string k;
    const char *b;
    uint64_t n;
    int c;
    const char *keys;
    int loop;             // the stop comes in this loop of the call (1 = the first, 0 = any)
    uint64_t stop;        // at this iteration
    bool classic;         // a classic checkpoint (else a PRP save file with backups)
};

class CheckpointDamage : public ClassicTmpDir, public ::testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        THREAD_STOP = 0;
        lf_roundoff_hook = classicHook;
        gerbicz_iteration_hook = gerbiczHook;
        gerbicz_candidate_done();
    }
    void TearDown() override
    {
        lf_roundoff_hook = nullptr;
        gerbicz_iteration_hook = nullptr;
        THREAD_STOP = 0;
        stop_at = 0;
        ClassicTmpDir::TearDown();
    }

    // One call of the dispatch; the verdict, and whether the loop that ran
    // first resumed (began beyond its first iteration).
    int run(const Candidate &t, int *res, bool *resumed)
    {
        snprintf(sgb, sizeof sgb, "%s", t.b);
        firsts.clear();
        fresh_run = true;
        *res = -7;
        int r = process_num(t.format, t.k.c_str(), t.b, t.n, t.c, 0, res);
        *resumed = !firsts.empty() && firsts[0] > 1;
        return r;
    }

    static std::vector<File> stateFiles()
    {
        std::vector<File> out;
        DIR *d = opendir(".");
        if (!d) return out;
        while (struct dirent *e = readdir(d)) {
            std::string n = e->d_name;
            if (n.size() < 8 || !strchr("zusLF", n[0]) || n.find(".ini") != std::string::npos) continue;
            out.push_back({n, slurp(n.c_str())});
        }
        closedir(d);
        return out;
    }

    static void restore(const std::vector<File> &files)
    {
        for (const File &f : stateFiles()) unlink(f.name.c_str());
        for (const File &f : files) spill(f.name.c_str(), f.bytes);
    }
};

const std::vector<Candidate> &candidates()
{
    static const std::vector<Candidate> c = {
        {"plain (LLR proof)", 0, primeK("2", 1400, -1, 3), "2", 1400, -1, "Verify=1\n", 2, 700, true},
        {"gm (strong test of (2^p+1)/3)", 8, "(2^1709+1)/3", "2", 1709, 1, "", 1, 800, true},
        {"B (N-1 proof, Fermat part)", 0, primeK("6", 560, 1), "6", 560, 1, "", 1, 700, true},
        {"BCQ (N+1 proof, Lucas sequence)", 0, primeK("6", 560, -1), "6", 560, -1, "", 2, 400, true},
        {"PRP save (Proth test)", 0, primeK("2", 1400, 1, 3), "2", 1400, 1, "", 0, 700, false},
    };
    return c;
}

// Offsets across the whole file: magic, version, header fields, counts,
// words of every number, the check word and the timers.
std::vector<size_t> offsetsOf(size_t size, int spread)
{
    std::vector<size_t> o = {0, 9, 17, 22, 31, 45, 121, size - 168, size - 163, size - 150, size - 1};
    for (int i = 1; i <= spread; i++) o.push_back(130 + (size - 300) * (size_t)i / (size_t)(spread + 1));
    return o;
}

TEST_P(CheckpointDamage, EveryDamagedByteIsRefusedAndTheVerdictStands)
{
    const bool quick = classicSanitized();
    {
        const Candidate &t = candidates()[(size_t)GetParam()];
        SCOPED_TRACE(t.family);
        writeIni(t.keys);
        int res;
        bool resumed;
        stop_at = t.stop;
        stop_loop = t.loop;
        ASSERT_EQ(run(t, &res, &resumed), 0);
        ASSERT_EQ(res, 0);
        std::vector<File> stopped = stateFiles();
        ASSERT_FALSE(stopped.empty());
        // The newest file: the one without a suffix.
        size_t main = 0;
        for (size_t i = 0; i < stopped.size(); i++)
            if (stopped[i].name.size() == 8) main = i;
        const std::string good = stopped[main].bytes;

        // Undamaged, it is taken where the stop left it.
        ASSERT_EQ(run(t, &res, &resumed), 1);
        EXPECT_EQ(res, 1);
        EXPECT_TRUE(resumed);

        std::vector<size_t> offsets = offsetsOf(good.size(), 8);
        for (size_t i = 0; i < offsets.size(); i++) {
            if (quick && i % 4 != 3) continue;
            size_t off = offsets[i];
            // A low bit (inside a word's mantissa) and a high one, by turns.
            for (unsigned char flip : {(unsigned char)(i % 2 ? 0x40 : 0x01)}) {
                SCOPED_TRACE("offset " + std::to_string(off) + " xor " + std::to_string(flip));
                std::vector<File> files = stopped;
                files[main].bytes[off] = (char)(files[main].bytes[off] ^ flip);
                restore(files);
                firsts.clear();
                ASSERT_EQ(run(t, &res, &resumed), 1);
                EXPECT_EQ(res, 1);
                // Refused: the test began again, or (save files) went back to a backup.
                ASSERT_FALSE(firsts.empty());
                if (t.classic)
                    EXPECT_FALSE(resumed) << "began at " << firsts[0];
                else
                    EXPECT_LE(firsts[0], t.stop) << "began at " << firsts[0];
                EXPECT_TRUE(stateFiles().empty());
            }
        }
    }
}

// Files written before the check word held a CRC (check word 0) are still
// read, on the checks of their fields: words must be integers in the
// balanced range of the set-up.
TEST_P(CheckpointDamage, FilesWithoutACrcAreReadOnTheirFieldChecks)
{
    const double two40 = 1099511627776.0;
    struct Spoil {
        const char *what;
        double word;   // 0: none
        bool taken;
    } spoils[] = {
        {"intact", 0.0, true},
        {"a word of 143217.00016", 143217.00016, false},
        {"an integer word of 2^40", two40, false},
    };
    const Candidate &t = candidates()[(size_t)GetParam()];
    if (!t.classic) return;  // save files: see the PRP save tests
    {
        SCOPED_TRACE(t.family);
        writeIni(t.keys);
        int res;
        bool resumed;
        stop_at = t.stop;
        stop_loop = t.loop;
        ASSERT_EQ(run(t, &res, &resumed), 0);
        std::vector<File> stopped = stateFiles();
        ASSERT_EQ(stopped.size(), 1u);
        for (const Spoil &s : spoils) {
            SCOPED_TRACE(s.what);
            std::vector<File> files = stopped;
            std::string &b = files[0].bytes;
            memset(&b[b.size() - 168], 0, 8);
            if (s.word != 0.0) memcpy(&b[b.size() - 168 - 8 * 7], &s.word, 8);
            restore(files);
            ASSERT_EQ(run(t, &res, &resumed), 1);
            EXPECT_EQ(res, 1);
            EXPECT_EQ(resumed, s.taken);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, CheckpointDamage, ::testing::Range(0, 5));

// A file with a matching CRC whose header holds what the loop never stores
// (a crafted file): the strong test of (2^p+1)/3 begins again.
TEST_F(CheckpointDamage, CraftedCountersAndShiftsAreRefused)
{
    const Candidate &t = candidates()[1];
    writeIni(t.keys);
    int res;
    bool resumed;
    stop_at = t.stop;
    stop_loop = t.loop;
    ASSERT_EQ(run(t, &res, &resumed), 0);
    std::vector<File> stopped = stateFiles();
    ASSERT_EQ(stopped.size(), 1u);
    struct Field {
        const char *what;
        size_t off;
        uint64_t v;
        bool taken;
    } fields[] = {
        {"resealed as it was", 0, 0, true},
        {"counter 0", 16, 0, false},
        {"counter beyond the test", 16, 1711, false},
        {"counter of 2^63", 16, 1ULL << 63, false},
        {"shift of x equal to p", 24, 1709, false},
        {"shift of y of 2^64 - 1", 32, ~0ULL, false},
    };
    for (const Field &f : fields) {
        SCOPED_TRACE(f.what);
        std::vector<File> files = stopped;
        std::string &b = files[0].bytes;
        if (f.off) memcpy(&b[f.off], &f.v, 8);
        memset(&b[b.size() - 168], 0, 8);
        uint64_t check = checkpointCheckWord(safeCrc32(0, b.data(), b.size()));
        memcpy(&b[b.size() - 168], &check, 8);
        restore(files);
        ASSERT_EQ(run(t, &res, &resumed), 1);
        EXPECT_EQ(res, 1);
        EXPECT_EQ(resumed, f.taken);
    }
}

}  // namespace
