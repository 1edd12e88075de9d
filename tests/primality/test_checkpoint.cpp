// Checkpoint files: byte layout, round trips of every family, and readers
// that refuse truncated, foreign and corrupt files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/common/classic_tmpdir.h"
#include "fxgpnum/fxgpnum.h"

namespace {

// Exercises the checkpoint writers and readers through real files, comparing what lands on disk
// with layouts and checksums worked out separately here. A table of families pairs a writer of
// known numbers with a reader that verifies them, so one loop can put each format through the same
// damage. The usual path is to write a file, slurp its bytes, spoil them, spill them back and
// read, expecting a refused file to be deleted. The routines under test take the FFT length,
// backup mode and debug switch from globals, which the fixture sets before a test and restores
// after it.
const int L = 16;  // FFT length of the tests: the format does not care

// Builds L whole numbers from -32768 to 32767 that depend on index and seed, so shifted words or a
// swapped x and y show up. For seed 1, word 0 is 104729 % 65536 - 32768 = 6425. The values have to
// stay integers, because the readers refuse a fraction.
std::vector<double> pattern(int seed)
{
    std::vector<double> v(L);
    for (int i = 0; i < L; i++) v[i] = (double)((i * 7919 + seed * 104729) % 65536) - 32768.0;
    // Negative zero equals 0.0 under ==, so only a byte comparison notices a lost sign bit.
    v[1] = -0.0;        // stored bit for bit
    v[2] = 3.0 * seed;
    return v;
}

// CRC-32 bit by bit (no table), the oracle of the check word.
uint32_t crc32Slow(const std::string &s)
{
    // The register starts as all ones, since a start at zero would not notice extra zero bytes at
    // the front.
    uint32_t c = 0xFFFFFFFFu;
    // The unsigned type matters: a byte of 0x80 or more held in a signed char would be
    // sign-extended and disturb the upper 24 bits of c.
    for (unsigned char b : s) {
        c ^= b;
        for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
    }
    return ~c;
}

// The check word a file with check word at offset check must hold.
uint64_t sealOf(std::string s, size_t check)
{
    // A word cannot contain a CRC of itself, so it counts as eight zero bytes. The rest of the
    // string is covered, including the timers behind the check word. s is a copy, so the caller's
    // bytes stay as they are.
    for (int i = 0; i < 8; i++) s[check + i] = 0;
    // The tag fills the upper half and the CRC the lower half. A seal is therefore nonzero
    // whatever the CRC is, which leaves 0 free to mark a file without one.
    return (0x43524331ULL << 32) | crc32Slow(s);
}

// Reads a little-endian word on a host of either byte order and at an unaligned offset, such as j
// at byte 20 of a plain file.
uint64_t u64at(const std::string &s, size_t off)
{
    uint64_t v = 0;
    // Goes from the highest byte down. Without the cast, a byte of 0x80 or more could sign-extend
    // and overwrite the bits already gathered in v.
    for (int i = 7; i >= 0; i--) v = (v << 8) | (unsigned char)s[off + i];
    return v;
}

// Inverse of u64at. It overwrites in place and does not grow the string, so off + 8 must not
// exceed its size.
void putu64(std::string &s, size_t off, uint64_t v)
{
    for (int i = 0; i < 8; i++) s[off + i] = (char)((v >> (8 * i)) & 0xff);
}

// One family: how to write a known file, read it back and check it.
struct Family {
    // More than a trace name: the failure-line test looks for the prefix "plain" to find where j
    // is stored, so a new plain family has to keep that prefix.
    const char *label;
    const char *file;
    bool comma;         // failure line "file, j =" or "file j ="
    size_t size;        // expected file length
    // Word i of the first number lies at firstCount + 8 + 8 * i.
    size_t firstCount;  // offset of the first FFT number's count
    // The timer block of 160 bytes follows directly, so check + 168 equals size: 164 + 168 = 332
    // for one plain number.
    size_t check;       // offset of the check word
    std::function<int(char *)> write;
    // 0 means the reader refused the file, and -1 that it accepted the file but returned something
    // other than what was written. A test that wants a refusal must compare with 0, not merely
    // with "not 1".
    std::function<int(char *, unsigned long *)> read;  // 1 = read and verified
};

// Needs more than 32 bits, so a field cut to an int would be noticed.
const unsigned long J = 123456789012345UL;
// V1 has only the top bit and two low bits set, and V3 has all bits set, so a round trip fails if
// a value is narrowed or clipped to the signed range.
const unsigned long V1 = 0x8000000000000005UL, V2 = 77, V3 = 0xFFFFFFFFFFFFFFFFUL;

std::vector<Family> families()
{
    // The lambdas below capture by value because same and words are locals of this function, while
    // the returned table is used after it has ended.
    std::vector<Family> f;
    auto same = [](const double *a, const std::vector<double> &b) {
        // Compares bytes rather than values, which tells -0.0 from 0.0.
        return memcmp(a, b.data(), L * sizeof(double)) == 0;
    };
    auto words = []() {
        std::vector<unsigned long> w(CHECKPOINT_WORDS);
        // Each word differs, from 1000003 up to ten times that in w[9], so a shifted or repeated
        // word cannot pass.
        for (int i = 0; i < CHECKPOINT_WORDS; i++) w[i] = 1000003UL * (i + 1);
        return w;
    };
    // Plain header: magic at 0, version at 8, a 4-byte FFT length at 16, j at 20 and the count at
    // 28. The 16 words take bytes 36 to 163, the check word sits at 164, and the file ends at 332.
    f.push_back({"plain x", "z1234567", true, 204 + 8 * L, 28, 36 + 8 * L,
                 [=](char *n) { auto x = pattern(1); return writeToFile(n, J, x.data(), nullptr); },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L, 9.0);
                     int r = readFromFile(n, j, x.data(), nullptr);
                     // The nested choice gives 1 for a verified read, -1 for an accepted file with
                     // other contents and 0 for a refusal. The entries below use the same pattern.
                     return r == 1 && *j == J && same(x.data(), pattern(1)) ? 1 : r ? -1 : 0;
                 }});
    // The second number adds its own count and words, 8 + 8 * L = 136 bytes, which moves the check
    // word from 164 to 300.
    f.push_back({"plain x y", "u1234567", true, 212 + 16 * L, 28, 44 + 16 * L,
                 [=](char *n) {
                     auto x = pattern(1), y = pattern(2);
                     return writeToFile(n, J, x.data(), y.data());
                 },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L), y(L);
                     int r = readFromFile(n, j, x.data(), y.data());
                     return r == 1 && *j == J && same(x.data(), pattern(1)) &&
                                    same(y.data(), pattern(2))
                                ? 1
                                : r ? -1 : 0;
                 }});
    // Here the 16 bytes of magic and version are followed by three 8-byte values with no length
    // field, so the first count is at 40.
    f.push_back({"gm x y", "s1234567", true, 16 + 24 + 2 * (8 + 8 * L) + 8 + 160, 40,
                 40 + 2 * (8 + 8 * L),
                 [=](char *n) {
                     auto x = pattern(3), y = pattern(4);
                     return gmwriteToFile(n, J, V1, V2, x.data(), y.data());
                 },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L), y(L);
                     unsigned long a = 0, b = 0;
                     int r = gmreadFromFile(n, j, &a, &b, x.data(), y.data());
                     return r == 1 && *j == J && a == V1 && b == V2 && same(x.data(), pattern(3)) &&
                                    same(y.data(), pattern(4))
                                ? 1
                                : r ? -1 : 0;
                 }});
    // A null y leaves out its count as well as its words, so the file is 136 bytes shorter than
    // with two numbers.
    f.push_back({"gm x", "z7654321", true, 16 + 24 + (8 + 8 * L) + 8 + 160, 40, 40 + 8 + 8 * L,
                 [=](char *n) { auto x = pattern(3); return gmwriteToFile(n, 5, V3, 0, x.data(), nullptr); },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L);
                     // b starts at 1 because the stored value is 0: a reader that never set it
                     // would otherwise pass.
                     unsigned long a = 0, b = 1;
                     int r = gmreadFromFile(n, j, &a, &b, x.data(), nullptr);
                     return r == 1 && *j == 5 && a == V3 && b == 0 && same(x.data(), pattern(3)) ? 1
                            : r                                                                  ? -1
                                                                                                 : 0;
                 }});
    // The header holds three values and then the CHECKPOINT_WORDS extra words, 16 + 24 + 80 = 120
    // bytes before the first count.
    f.push_back({"B x y", "z0000001", false, 120 + 2 * (8 + 8 * L) + 8 + 160, 120,
                 120 + 2 * (8 + 8 * L),
                 [=](char *n) {
                     auto x = pattern(5), y = pattern(6);
                     auto w = words();
                     return writeToFileB(n, J, V1, V2, w.data(), x.data(), y.data());
                 },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L), y(L);
                     std::vector<unsigned long> w(CHECKPOINT_WORDS, 0);
                     unsigned long a = 0, b = 0;
                     int r = readFromFileB(n, j, &a, &b, w.data(), x.data(), y.data());
                     return r == 1 && *j == J && a == V1 && b == V2 && w == words() &&
                                    same(x.data(), pattern(5)) && same(y.data(), pattern(6))
                                ? 1
                                : r ? -1 : 0;
                 }});
    // One header value more than the B layout, so the first count moves from 120 to 128.
    f.push_back({"BCQ x y z", "L1234567", false, 128 + 3 * (8 + 8 * L) + 8 + 160, 128,
                 128 + 3 * (8 + 8 * L),
                 [=](char *n) {
                     auto x = pattern(7), y = pattern(8), z = pattern(9);
                     auto w = words();
                     return writeToFileBCQ(n, J, V1, V2, V3, w.data(), x.data(), y.data(), z.data());
                 },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L), y(L), z(L);
                     std::vector<unsigned long> w(CHECKPOINT_WORDS, 0);
                     unsigned long a = 0, b = 0, c = 0;
                     int r = readFromFileBCQ(n, j, &a, &b, &c, w.data(), x.data(), y.data(), z.data());
                     return r == 1 && *j == J && a == V1 && b == V2 && c == V3 && w == words() &&
                                    same(x.data(), pattern(7)) && same(y.data(), pattern(8)) &&
                                    same(z.data(), pattern(9))
                                ? 1
                                : r ? -1 : 0;
                 }});
    // The middle number is absent: z follows x directly in the file, and the reader has to be
    // given the same null y to find it there.
    f.push_back({"BCQ x z", "L7654321", false, 128 + 2 * (8 + 8 * L) + 8 + 160, 128,
                 128 + 2 * (8 + 8 * L),
                 [=](char *n) {
                     auto x = pattern(7), z = pattern(9);
                     auto w = words();
                     return writeToFileBCQ(n, 3, 1, 2, 3, w.data(), x.data(), nullptr, z.data());
                 },
                 [=](char *n, unsigned long *j) {
                     std::vector<double> x(L), z(L);
                     std::vector<unsigned long> w(CHECKPOINT_WORDS, 0);
                     unsigned long a = 0, b = 0, c = 0;
                     int r = readFromFileBCQ(n, j, &a, &b, &c, w.data(), x.data(), nullptr, z.data());
                     return r == 1 && *j == 3 && a == 1 && b == 2 && c == 3 && w == words() &&
                                    same(x.data(), pattern(7)) && same(z.data(), pattern(9))
                                ? 1
                                : r ? -1 : 0;
                 }});
    return f;
}

// Fixture that gives each test known global settings and clean timers. The base class is set up
// first and torn down last, so the globals are changed and restored while its directory is in use.
class Checkpoint : public ClassicTmpDir {
protected:
    int savedFFTLEN = 0;
    int savedTwo = 1;
    int savedDebug = 0;
    void SetUp() override
    {
        ClassicTmpDir::SetUp();
        savedFFTLEN = FFTLEN;
        savedTwo = TWO_BACKUP_FILES;
        savedDebug = debug;
        FFTLEN = L;
        TWO_BACKUP_FILES = 1;
        debug = 0;
        // A requested FFT length left over from an earlier test would spoil the checks that a full
        // read leaves no request, so it is cleared here and again in TearDown.
        s_FFTLEN = 0;
        fxgpclear_timers();
    }
    void TearDown() override
    {
        FFTLEN = savedFFTLEN;
        TWO_BACKUP_FILES = savedTwo;
        debug = savedDebug;
        s_FFTLEN = 0;
        fxgpclear_timers();
        ClassicTmpDir::TearDown();
    }
    // Supplies the writable char * that the checkpoint calls take. There is one static buffer, so
    // a second call overwrites the first name, and a name beyond 63 characters is cut. Use it once
    // per call and do not keep the pointer.
    static char *nm(const char *s)
    {
        static char b[64];
        snprintf(b, sizeof b, "%s", s);
        return b;
    }
};

TEST_F(Checkpoint, PlainLayoutIsByteExact)
{
    auto x = pattern(1), y = pattern(2);
    // Two timers that are not neighbours, to show how the values and flags are arranged in the
    // file.
    fxgptimers[0] = 1234.5;
    fxgptimers[3] = 42.0;
    ASSERT_EQ(writeToFile(nm("z1234567"), 987654321UL, x.data(), nullptr), 1);
    std::string s = slurp("z1234567");
    ASSERT_EQ(s.size(), 204u + 8 * L);
    EXPECT_EQ(u64at(s, 0), 0x9f2b3cd4u);
    EXPECT_EQ(u64at(s, 8), 1u);
    int32_t len;
    // The length is a 4-byte field, which is why j starts at 20, off an 8-byte boundary.
    memcpy(&len, s.data() + 16, 4);
    EXPECT_EQ(len, L);
    EXPECT_EQ(u64at(s, 20), 987654321u);
    EXPECT_EQ(u64at(s, 28), (uint64_t)L);
    EXPECT_EQ(memcmp(s.data() + 36, x.data(), 8 * L), 0);
    EXPECT_EQ(u64at(s, 36 + 8 * L), sealOf(s, 36 + 8 * L));
    // Timer block: the last 160 bytes, (value, flag) pairs.
    double t[20];
    memcpy(t, s.data() + s.size() - 160, 160);
    EXPECT_EQ(t[0], 1234.5);
    EXPECT_EQ(t[1], 0.0);
    // Timer n is stored at t[2 * n] with its flag behind it, so timer 3 is t[6]. In memory the
    // flags are kept apart from the values: fxgptimers[10] is the flag of timer 0.
    EXPECT_EQ(t[6], 42.0);

    ASSERT_EQ(writeToFile(nm("u1234567"), 1, x.data(), y.data()), 1);
    s = slurp("u1234567");
    ASSERT_EQ(s.size(), 212u + 16 * L);
    // y begins where the check word of a one-number file would be: its count at 164, its words at
    // 172, and then the check word at 300.
    EXPECT_EQ(u64at(s, 36 + 8 * L), (uint64_t)L);  // y's count
    EXPECT_EQ(memcmp(s.data() + 44 + 8 * L, y.data(), 8 * L), 0);
    EXPECT_EQ(u64at(s, 44 + 16 * L), sealOf(s, 44 + 16 * L));
}

TEST_F(Checkpoint, EveryFamilyRoundTripsAndMatchesItsLayout)
{
    for (auto &f : families()) {
        SCOPED_TRACE(f.label);
        // Both values are exact in binary, so they can be compared with == after the round trip.
        fxgptimers[0] = 5000.0;
        fxgptimers[1] = 77.25;
        ASSERT_EQ(f.write(nm(f.file)), 1);
        std::string s = slurp(f.file);
        EXPECT_EQ(s.size(), f.size);
        EXPECT_EQ(u64at(s, f.firstCount), (uint64_t)L);
        EXPECT_EQ(u64at(s, f.check), sealOf(s, f.check));
        EXPECT_FALSE(exists("y1234567"));
        // Clears what was set above, so the values found after the read can only have come from
        // the file.
        fxgpclear_timers();
        unsigned long j = 0;
        EXPECT_EQ(f.read(nm(f.file), &j), 1);
        EXPECT_EQ(fxgptimers[0], 5000.0);
        EXPECT_EQ(fxgptimers[1], 77.25);
        EXPECT_TRUE(exists(f.file));  // a good file stays
        unlink(f.file);
    }
}

TEST_F(Checkpoint, RunningTimerIsStoredStoppedAndKeepsRunning)
{
    auto x = pattern(1);
    fxgpstart_timer(0);
    ASSERT_EQ(writeToFile(nm("z1111111"), 1, x.data(), nullptr), 1);
    // The writer must stop the clock only in the copy it stores. If it stopped the live timer,
    // time spent after a save would no longer be counted.
    EXPECT_EQ(fxgptimers[10], 1.0);  // still running
    std::string s = slurp("z1111111");
    double t[20];
    memcpy(t, s.data() + s.size() - 160, 160);
    EXPECT_EQ(t[1], 0.0);   // its flag
    EXPECT_GE(t[0], 0.0);   // an elapsed time, not a clock reading
    // A count of seconds since 1970 would be above 1.0e9 and fail this bound.
    EXPECT_LT(t[0], 1.0e7);
}

TEST_F(Checkpoint, TruncatedFileIsRejectedAndDeletedAtEveryLength)
{
    // Keeps the failure lines of several thousand refused reads off the screen.
    VERBOSE = 0;
    for (auto &f : families()) {
        SCOPED_TRACE(f.label);
        ASSERT_EQ(f.write(nm(f.file)), 1);
        std::string good = slurp(f.file);
        // Covers a cut inside each field, including 0 for an empty file and size - 1, where only
        // the last timer byte is missing. The file is spilled again each time because the refusal
        // before deleted it.
        for (size_t cut = 0; cut < good.size(); cut++) {
            spill(f.file, good.substr(0, cut));
            unsigned long j = 0;
            // A marker value: the stored timers may be taken over only once the whole file has
            // been accepted.
            fxgptimers[0] = 11.0;
            ASSERT_EQ(f.read(nm(f.file), &j), 0) << "cut at " << cut;
            ASSERT_FALSE(exists(f.file)) << "cut at " << cut;
            ASSERT_EQ(fxgptimers[0], 11.0) << "timers changed by a failed read, cut " << cut;
        }
        // One trailing byte more still reads (nothing after the timers is looked at).
        spill(f.file, good + "x");
        unsigned long j = 0;
        EXPECT_EQ(f.read(nm(f.file), &j), 1);
        unlink(f.file);
    }
}

void putDouble(std::string &s, size_t off, double v) { memcpy(&s[off], &v, 8); }

TEST_F(Checkpoint, HeaderFieldsAreChecked)
{
    // One kind of damage and the verdict it should get. The spoil function receives the family
    // because the offsets of count and check word differ between layouts.
    struct Case {
        const char *what;
        std::function<void(std::string &, const Family &)> spoil;
        int expect;      // with a matching CRC, and as a file without one
        bool sealable;   // false: the case is about the check word itself
    };
    // Limit on the size of a word. The refused case adds 2 because 2^53 + 1 has no double of its
    // own, while the limit itself is still accepted.
    const double two53 = 9007199254740992.0;
    // Offsets are relative to the family: the fifth index is at firstCount + 48, and the top word,
    // index 15, at firstCount + 8 * L. Counting from the end, size - 160 is the value of timer 0,
    // size - 16 that of timer 9 and size - 8 its flag. Accepted spoils mark the edges of the
    // rules: version 2, a word of magnitude 2^53, a negative timer and a flag of 1.
    std::vector<Case> cases = {
        {"version 2 reads like 1", [](std::string &s, const Family &) { putu64(s, 8, 2); }, 1, true},
        {"version 0", [](std::string &s, const Family &) { putu64(s, 8, 0); }, 0, true},
        {"version 3", [](std::string &s, const Family &) { putu64(s, 8, 3); }, 0, true},
        {"version in the upper half", [](std::string &s, const Family &) { s[15] = 1; }, 0, true},
        {"check word 1", [](std::string &s, const Family &f) { putu64(s, f.check, 1); }, 0, false},
        {"CRC tag without the CRC",
         [](std::string &s, const Family &f) { putu64(s, f.check, 0x43524331ULL << 32); }, 0, false},
        {"count above FFTLEN",
         [](std::string &s, const Family &f) { putu64(s, f.firstCount, L + 1); }, 0, true},
        {"huge count",
         [](std::string &s, const Family &f) { putu64(s, f.firstCount, ~0ULL); }, 0, true},
        {"count below FFTLEN",
         [](std::string &s, const Family &f) { putu64(s, f.firstCount, L - 1); }, 0, true},
        {"count 0", [](std::string &s, const Family &f) { putu64(s, f.firstCount, 0); }, 0, true},
        {"word not an integer",
         [](std::string &s, const Family &f) { putDouble(s, f.firstCount + 8 + 8 * 5, 143217.00016); }, 0, true},
        {"word of 2^53 + 2",
         [=](std::string &s, const Family &f) { putDouble(s, f.firstCount + 8 + 8 * 5, two53 + 2.0); }, 0, true},
        {"top word of 2^53", [=](std::string &s, const Family &f) { putDouble(s, f.firstCount + 8 * L, -two53); },
         1, true},
        {"word NaN", [](std::string &s, const Family &f) { putDouble(s, f.firstCount + 8, NAN); }, 0, true},
        {"word infinite",
         [](std::string &s, const Family &f) { putDouble(s, f.firstCount + 8 * L, -INFINITY); }, 0, true},
        {"timer NaN", [](std::string &s, const Family &) { putDouble(s, s.size() - 160, NAN); }, 0, true},
        {"timer huge", [](std::string &s, const Family &) { putDouble(s, s.size() - 16, 1e300); }, 0, true},
        {"timer negative", [](std::string &s, const Family &) { putDouble(s, s.size() - 16, -2500.0); }, 1, true},
        {"timer flag 2", [](std::string &s, const Family &) { putDouble(s, s.size() - 8, 2.0); }, 0, true},
        {"timer flag 1", [](std::string &s, const Family &) { putDouble(s, s.size() - 8, 1.0); }, 1, true},
    };
    // Goes through all eight bytes of the magic word, so its upper half, which is zero in a good
    // file, has to be compared too.
    for (int b = 0; b < 8; b++)
        cases.push_back({"magic byte flipped",
                         [b](std::string &s, const Family &) { s[b] = (char)(s[b] ^ 0x10); }, 0, true});
    for (auto &f : families()) {
        ASSERT_EQ(f.write(nm(f.file)), 1);
        const std::string good = slurp(f.file);
        for (auto &c : cases) {
            // Spoiled after writing (the CRC no longer fits), resealed, and in
            // a file without a CRC.
            for (int variant = 0; variant < 3; variant++) {
                // Resealing would overwrite the very word these cases spoil and turn the file back
                // into a good one.
                if (variant == 1 && !c.sealable) continue;
                SCOPED_TRACE(std::string(f.label) + ": " + c.what + (variant == 0   ? ""
                                                                     : variant == 1 ? " (resealed)"
                                                                                    : " (no CRC)"));
                std::string s = good;
                // Has to come before the spoil: the check-word cases write their own value there,
                // and clearing it afterwards would make an acceptable file without a CRC.
                if (variant == 2) putu64(s, f.check, 0);
                c.spoil(s, f);
                // Has to come after the spoil, so that the CRC fits the damaged bytes and the
                // verdict rests on the field checks alone.
                if (variant == 1) putu64(s, f.check, sealOf(s, f.check));
                spill(f.file, s);
                unsigned long j = 0;
                // In variant 0 the old CRC no longer fits, so even a legal change such as version
                // 2 must be refused.
                int want = variant == 0 ? 0 : c.expect;
                // Accepted: read back (-1 where the spoil changed a number).
                EXPECT_EQ(f.read(nm(f.file), &j) != 0, want == 1);
                EXPECT_EQ(exists(f.file), want == 1);
                // Removes an accepted file. After a refusal the file is already gone and the call
                // does nothing.
                unlink(f.file);
            }
        }
    }
}

TEST_F(Checkpoint, EveryBitFlipAnywhereIsRejected)
{
    VERBOSE = 0;
    for (auto &f : families()) {
        SCOPED_TRACE(f.label);
        ASSERT_EQ(f.write(nm(f.file)), 1);
        std::string good = slurp(f.file);
        for (size_t off = 0; off < good.size(); off++) {
            // Flips two bits per byte, one at a time: a position that moves with the offset, and
            // the top bit. At offset 10 these are bits 2 and 7; at offset 7 both are bit 7. A CRC
            // detects any single flipped bit, and one flip in the check word cannot turn it into
            // the 0 that means no CRC.
            for (int bit : {(int)(off % 8), 7}) {
                std::string s = good;
                s[off] = (char)(s[off] ^ (1 << bit));
                spill(f.file, s);
                unsigned long j = 0;
                fxgptimers[0] = 11.0;
                ASSERT_EQ(f.read(nm(f.file), &j), 0) << "offset " << off << " bit " << bit;
                ASSERT_FALSE(exists(f.file));
                ASSERT_EQ(fxgptimers[0], 11.0);
            }
        }
    }
}

TEST_F(Checkpoint, ExtremeHeaderValuesReadBackWithoutOverflow)
{
    // Values whose running sum leaves the signed range, in both directions.
    const unsigned long big = 0x7FFFFFFFFFFFFFFFUL, low = 0x8000000000000000UL;
    auto x = pattern(5), y = pattern(6), z = pattern(7);
    // As a signed number big is 2^63 - 1, so adding two of them already passes the upper end,
    // while two of low give -2^64, below the lower end. Placing low among the words mixes both
    // signs in one header.
    std::vector<unsigned long> w(CHECKPOINT_WORDS, big), r(CHECKPOINT_WORDS, 0);
    w[3] = low;
    unsigned long j = 0, a = 0, b = 0, c = 0;
    std::vector<double> rx(L), ry(L), rz(L);
    ASSERT_EQ(writeToFileB(nm("z0000001"), big, big, 1, w.data(), x.data(), nullptr), 1);
    ASSERT_EQ(readFromFileB(nm("z0000001"), &j, &a, &b, r.data(), rx.data(), nullptr), 1);
    EXPECT_EQ(j, big);
    EXPECT_EQ(a, big);
    EXPECT_EQ(r, w);
    ASSERT_EQ(writeToFileBCQ(nm("L0000001"), low, low, low, big, w.data(), x.data(), y.data(), z.data()), 1);
    ASSERT_EQ(readFromFileBCQ(nm("L0000001"), &j, &a, &b, &c, r.data(), rx.data(), ry.data(), rz.data()), 1);
    EXPECT_EQ(j, low);
    EXPECT_EQ(c, big);
    ASSERT_EQ(gmwriteToFile(nm("s0000001"), big, big, big, x.data(), nullptr), 1);
    ASSERT_EQ(gmreadFromFile(nm("s0000001"), &j, &a, &b, rx.data(), nullptr), 1);
    EXPECT_EQ(b, big);
    // The same values in a file without a CRC (written by hand).
    std::string s = slurp("s0000001");
    // 40 + 8 + 8 * L = 176 is the check word of a gm file with one number. Zero makes it a file
    // without a CRC, so the same header values are read on that path too.
    putu64(s, 40 + 8 + 8 * L, 0);
    spill("s0000001", s);
    ASSERT_EQ(gmreadFromFile(nm("s0000001"), &j, &a, &b, rx.data(), nullptr), 1);
    EXPECT_EQ(j, big);
}

TEST_F(Checkpoint, HandCraftedFilesAreReadWithoutOverflowOrRefused)
{
    // Built byte by byte, no writer involved: a B file whose header values
    // sum beyond the signed range, without a CRC.
    auto crafted = [](double timer) {
        // Zero filling also supplies the check word, which marks the file as having no CRC, and
        // the timers and flags not set below.
        std::string s(16 + 24 + 80 + 8 + 8 * L + 8 + 160, '\0');
        putu64(s, 0, 0x9f2b3cd4);
        putu64(s, 8, 1);
        // Fills 13 words, bytes 16 to 119: the three header values and the ten extra words. The
        // count at 120 is left for the next step.
        for (size_t off = 16; off < 120; off += 8) putu64(s, off, 0x7FFFFFFFFFFFFFFFULL);
        putu64(s, 120, L);
        for (int i = 0; i < L; i++) {
            // Small integers from -50 to 50, for example 3 * 37 % 101 - 50 = -40, so the words
            // themselves give no reason for a refusal.
            double w = (double)(i * 37 % 101) - 50.0;
            memcpy(&s[128 + 8 * i], &w, 8);
        }
        memcpy(&s[s.size() - 160], &timer, 8);
        return s;
    };
    struct Case {
        const char *what;
        double timer;
        int expect;
    } cases[] = {
        {"plain timers", 1234.0, 1},
        {"timer NaN", NAN, 0},
        {"timer infinite", INFINITY, 0},
        {"timer of 1e300", 1e300, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        spill("z0000002", crafted(c.timer));
        unsigned long j = 0, a = 0, b = 0;
        std::vector<unsigned long> w(CHECKPOINT_WORDS);
        std::vector<double> x(L);
        // Differs from each timer value in the table, so the checks below can tell whether the
        // read replaced it.
        fxgptimers[0] = 11.0;
        EXPECT_EQ(readFromFileB(nm("z0000002"), &j, &a, &b, w.data(), x.data(), nullptr), c.expect);
        if (c.expect) {
            EXPECT_EQ(j, 0x7FFFFFFFFFFFFFFFUL);
            EXPECT_EQ(w[9], 0x7FFFFFFFFFFFFFFFUL);
            EXPECT_EQ(fxgptimers[0], 1234.0);
        } else {
            EXPECT_EQ(fxgptimers[0], 11.0);
            EXPECT_FALSE(exists("z0000002"));
        }
    }
}

TEST_F(Checkpoint, PlainLengthFieldMustMatchTheSetUp)
{
    auto x = pattern(1);
    // Tries both neighbours of L, zero, a negative and a very large length. The file is written
    // anew each time, because a refused read deletes it.
    for (int32_t bad : {L - 1, L + 1, 0, -L, 1 << 30}) {
        ASSERT_EQ(writeToFile(nm("z1234567"), 9, x.data(), nullptr), 1);
        std::string s = slurp("z1234567");
        memcpy(&s[16], &bad, 4);
        spill("z1234567", s);
        std::vector<double> r(L);
        unsigned long j = 0;
        EXPECT_EQ(readFromFile(nm("z1234567"), &j, r.data(), nullptr), 0) << bad;
        EXPECT_FALSE(exists("z1234567"));
    }
}

TEST_F(Checkpoint, OtherFFTLengthNeverOverrunsTheCallersArray)
{
    // Written at 16 words, read under a set-up of 8 and of 32 words.
    auto x = pattern(1);
    for (int live : {8, 32}) {
        // The writer takes its word count from this global, so it must be back at 16 before each
        // save. The second pass would otherwise write 8 words.
        FFTLEN = L;
        ASSERT_EQ(gmwriteToFile(nm("s1234567"), 4, 1, 2, x.data(), nullptr), 1);
        FFTLEN = live;
        // The four extra elements are guards. With 8 live words, a reader that trusted the file's
        // count of 16 would write over r[8] to r[11].
        std::vector<double> r(live + 4, 7.0);
        unsigned long j = 0, a = 0, b = 0;
        EXPECT_EQ(gmreadFromFile(nm("s1234567"), &j, &a, &b, r.data(), nullptr), 0) << live;
        for (int i = live; i < live + 4; i++) EXPECT_EQ(r[i], 7.0);
        EXPECT_FALSE(exists("s1234567"));
    }
}

TEST_F(Checkpoint, ReadingWithTheWrongNumberOfNumbersFails)
{
    auto x = pattern(1), y = pattern(2);
    std::vector<double> a(L), b(L);
    unsigned long j = 0;
    ASSERT_EQ(writeToFile(nm("u1234567"), 3, x.data(), y.data()), 1);
    // After x the reader expects the check word at 164 but meets y's count, 16, which is neither 0
    // nor a seal.
    EXPECT_EQ(readFromFile(nm("u1234567"), &j, a.data(), nullptr), 0);
    ASSERT_EQ(writeToFile(nm("z1234567"), 3, x.data(), nullptr), 1);
    // The reverse case: where y's count should be, the reader finds the check word, which is not
    // 16.
    EXPECT_EQ(readFromFile(nm("z1234567"), &j, a.data(), b.data()), 0);
}

TEST_F(Checkpoint, FailureLineGoesToTheScreenOnlyWithItsPunctuation)
{
    for (auto &f : families()) {
        SCOPED_TRACE(f.label);
        ASSERT_EQ(f.write(nm(f.file)), 1);
        std::string s = slurp(f.file);
        // The value 1 is neither zero nor a tagged CRC.
        putu64(s, f.check, 1);  // fails after j was read
        spill(f.file, s);
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        unsigned long j = 0;
        EXPECT_EQ(f.read(nm(f.file), &j), 0);
        std::string out = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        // j sits at 20 in plain files, behind the 4-byte length, and at 16 in the others. It is
        // taken from the file because the families store different values of j.
        unsigned long stored = u64at(s, 16 + (strncmp(f.label, "plain", 5) == 0 ? 4 : 0));
        char want[128];
        snprintf(want, sizeof want,
                 f.comma ? "Error reading %s intermediate file, j = %lu\n"
                         : "Error reading %s intermediate file j = %lu\n",
                 f.file, stored);
        EXPECT_EQ(out, want);
        // slurp returns this text for a file that does not exist, so the comparison shows that no
        // results file was created.
        EXPECT_EQ(slurp("kbnresults.txt"), "<missing>");  // screen only
    }
    // Without -d or -m nothing is printed; a missing file is silent either way.
    VERBOSE = 1;
    testing::internal::CaptureStdout();
    std::vector<double> a(L);
    unsigned long j = 0;
    // A missing file is the normal state of a fresh run, so it returns 0 like a bad file but
    // prints no failure line.
    EXPECT_EQ(readFromFile(nm("z9999999"), &j, a.data(), nullptr), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    VERBOSE = 0;
}

TEST_F(Checkpoint, DebugLinesGoToTheResultsFile)
{
    debug = 1;
    auto x = pattern(1);
    ASSERT_EQ(writeToFile(nm("z1234567"), 17, x.data(), nullptr), 1);
    std::vector<double> a(L);
    unsigned long j = 0;
    ASSERT_EQ(readFromFile(nm("z1234567"), &j, a.data(), nullptr), 1);
    // One exact comparison covers the wording, the order of the two lines and the absence of
    // others.
    EXPECT_EQ(slurp("kbnresults.txt"),
              "Writing z1234567 intermediate file, j = 17\n"
              "Reading z1234567 intermediate file, j = 17\n");
}

TEST_F(Checkpoint, ReadFFTLENFromFileSetsTheRequestOnly)
{
    auto x = pattern(1);
    ASSERT_EQ(writeToFile(nm("z1234567"), 5, x.data(), nullptr), 1);
    FFTLEN = 0;  // before a set-up
    unsigned long j = 0;
    EXPECT_EQ(readFFTLENFromFile(nm("z1234567"), &j, nullptr, nullptr), 1);
    // The stored length goes into the request variable for the coming set-up. j stays 0, as this
    // call stops before the exponent field.
    EXPECT_EQ(s_FFTLEN, L);
    EXPECT_EQ(j, 0u);
    EXPECT_TRUE(exists("z1234567"));

    // A full read after the set-up leaves no request behind for a later set-up.
    FFTLEN = L;
    s_FFTLEN = 0;
    std::vector<double> a(L);
    EXPECT_EQ(readFromFile(nm("z1234567"), &j, a.data(), nullptr), 1);
    // A request left standing here would be picked up by a later set-up for another number.
    EXPECT_EQ(s_FFTLEN, 0);
}

TEST_F(Checkpoint, ReadFFTLENFromFileRejectsBadHeaders)
{
    auto x = pattern(1);
    ASSERT_EQ(writeToFile(nm("z1234567"), 5, x.data(), nullptr), 1);
    std::string good = slurp("z1234567");
    struct Case {
        const char *what;
        std::string bytes;
        int expect;
    } cases[] = {
        {"header only", good.substr(0, 20), 1},
        {"cut in the length", good.substr(0, 19), 0},
        {"cut in the version", good.substr(0, 12), 0},
        {"empty", "", 0},
        {"version 2", [&] { std::string s = good; putu64(s, 8, 2); return s; }(), 1},
        {"version 3", [&] { std::string s = good; putu64(s, 8, 3); return s; }(), 0},
        {"foreign magic", [&] { std::string s = good; putu64(s, 0, 0x87f2a91b); return s; }(), 0},
        {"length 0", [&] { std::string s = good; memset(&s[16], 0, 4); return s; }(), 0},
        {"negative length", [&] { std::string s = good; s[19] = (char)0x80; return s; }(), 0},
        {"length above the cap", [&] { std::string s = good; s[19] = 0x7f; return s; }(), 0},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.what);
        spill("z1234567", c.bytes);
        s_FFTLEN = 0;
        // This call does not read j from the file, so the failure line must show the caller's
        // value, 31.
        unsigned long j = 31;
        VERBOSE = 1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(readFFTLENFromFile(nm("z1234567"), &j, nullptr, nullptr), c.expect);
        std::string out = testing::internal::GetCapturedStdout();
        VERBOSE = 0;
        // A refused header must not leave a length behind, or the set-up would use a value from a
        // bad file.
        EXPECT_EQ(s_FFTLEN, c.expect ? L : 0);
        EXPECT_EQ(exists("z1234567"), c.expect == 1);
        EXPECT_EQ(out, c.expect ? "" : "Error reading z1234567 intermediate file, j = 31\n");
    }
}

TEST_F(Checkpoint, WritesGoThroughTheTemporaryName)
{
    auto x = pattern(1), y = pattern(2);
    // A stale temporary file from a crash is simply replaced.
    spill("y1234567", "stale");
    ASSERT_EQ(writeToFile(nm("z1234567"), 1, x.data(), nullptr), 1);
    EXPECT_FALSE(exists("y1234567"));
    ASSERT_EQ(writeToFile(nm("z1234567"), 2, y.data(), nullptr), 1);
    std::vector<double> a(L);
    unsigned long j = 0;
    ASSERT_EQ(readFromFile(nm("z1234567"), &j, a.data(), nullptr), 1);
    EXPECT_EQ(j, 2u);
    EXPECT_EQ(memcmp(a.data(), y.data(), 8 * L), 0);

    // Interim copies keep their suffix in the temporary name.
    char iname[32], tname[32];
    // The number is padded to at least three digits but not cut at three, so 12345 keeps all its
    // digits.
    ASSERT_EQ(interimFileName(iname, sizeof iname, "z1234567", 1), 1);
    EXPECT_STREQ(iname, "z1234567.001");
    ASSERT_EQ(interimFileName(iname, sizeof iname, "z1234567", 12345), 1);
    EXPECT_STREQ(iname, "z1234567.12345");
    ASSERT_EQ(interimFileName(iname, sizeof iname, "z1234567", 1), 1);
    ASSERT_EQ(checkpointTempName(tname, sizeof tname, iname), 1);
    EXPECT_STREQ(tname, "y1234567.001");
    ASSERT_EQ(writeToFile(iname, 1, x.data(), nullptr), 1);
    EXPECT_TRUE(exists("z1234567.001"));
    EXPECT_FALSE(exists("y1234567.001"));
    // Only the first character is replaced, whatever it is, and the rest of the name stays.
    ASSERT_EQ(checkpointTempName(tname, sizeof tname, "gsqrtm1_1234567"), 1);
    EXPECT_STREQ(tname, "ysqrtm1_1234567");
    // The first character after the last slash is the one replaced. Keeping the directory puts
    // both names side by side, as a rename within one file system needs.
    ASSERT_EQ(checkpointTempName(tname, sizeof tname, "sub/z1234567"), 1);
    EXPECT_STREQ(tname, "sub/y1234567");

    TWO_BACKUP_FILES = 0;
    ASSERT_EQ(checkpointTempName(tname, sizeof tname, "z1234567"), 1);
    // With two backup files switched off, the temporary name equals the final one, so the save
    // writes straight into the checkpoint.
    EXPECT_STREQ(tname, "z1234567");
    ASSERT_EQ(writeToFile(nm("z1234567"), 3, x.data(), nullptr), 1);
    EXPECT_FALSE(exists("y1234567"));
    // The name has eight characters and needs nine bytes with its terminator, so a buffer of 8
    // must give 0 rather than a shortened name.
    EXPECT_EQ(checkpointTempName(tname, 8, "z1234567"), 0);  // no room for the NUL
}

TEST_F(Checkpoint, LinksPlantedAtTheNamesAreNeverWrittenThrough)
{
    auto x = pattern(1), y = pattern(2);
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    spill("elsewhere/victim", "precious");
    std::vector<double> a(L);
    unsigned long j = 0;
    // At the temporary name: the save fails and touches nothing.
    ASSERT_EQ(writeToFile(nm("z1234567"), 1, x.data(), nullptr), 1);
    std::string before = slurp("z1234567");
    ASSERT_EQ(symlink("elsewhere/victim", "y1234567"), 0);
    // Unlike the stale regular file in the test above, a link at the temporary name makes the save
    // fail, and the earlier checkpoint stays in place.
    EXPECT_EQ(writeToFile(nm("z1234567"), 2, y.data(), nullptr), 0);
    EXPECT_EQ(slurp("elsewhere/victim"), "precious");
    EXPECT_EQ(slurp("z1234567"), before);
    // A dangling link does not create its target either.
    ASSERT_EQ(unlink("y1234567"), 0);
    ASSERT_EQ(symlink("elsewhere/new", "y1234567"), 0);
    EXPECT_EQ(writeToFile(nm("z1234567"), 2, y.data(), nullptr), 0);
    EXPECT_FALSE(exists("elsewhere/new"));
    ASSERT_EQ(unlink("y1234567"), 0);
    // At the checkpoint's own name: the link is replaced by the file.
    ASSERT_EQ(unlink("z1234567"), 0);
    ASSERT_EQ(symlink("elsewhere/victim", "z1234567"), 0);
    // The finished temporary file takes over the name, and a rename replaces a link itself rather
    // than what it points to.
    EXPECT_EQ(writeToFile(nm("z1234567"), 3, y.data(), nullptr), 1);
    EXPECT_EQ(slurp("elsewhere/victim"), "precious");
    struct stat st;
    // lstat describes the name itself. stat would follow a link and report a regular file even if
    // the link were still there.
    ASSERT_EQ(lstat("z1234567", &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    ASSERT_EQ(readFromFile(nm("z1234567"), &j, a.data(), nullptr), 1);
    EXPECT_EQ(j, 3u);
    // Written in place (TwoBackupFiles = 0): a link there is not followed.
    TWO_BACKUP_FILES = 0;
    ASSERT_EQ(unlink("z1234567"), 0);
    ASSERT_EQ(symlink("elsewhere/victim", "z1234567"), 0);
    // No rename takes place in this mode. The name is opened directly, so a link there has to make
    // the save fail.
    EXPECT_EQ(writeToFile(nm("z1234567"), 4, y.data(), nullptr), 0);
    EXPECT_EQ(slurp("elsewhere/victim"), "precious");
}

TEST_F(Checkpoint, FailedWriteKeepsThePreviousCheckpoint)
{
    auto x = pattern(1), y = pattern(2);
    ASSERT_EQ(writeToFile(nm("z1234567"), 1, x.data(), nullptr), 1);
    std::string before = slurp("z1234567");
    // The temporary name cannot be created.
    ASSERT_EQ(mkdir("y1234567", 0700), 0);
    EXPECT_EQ(writeToFile(nm("z1234567"), 2, y.data(), nullptr), 0);
    EXPECT_EQ(slurp("z1234567"), before);
    ASSERT_EQ(rmdir("y1234567"), 0);
    // Nothing to write from, or no set-up.
    EXPECT_EQ(writeToFile(nm("z1234567"), 2, nullptr, nullptr), 0);
    // The writer takes its word count from this global, so at 0 there is nothing valid to write,
    // and it must give up before touching the old file.
    FFTLEN = 0;
    EXPECT_EQ(writeToFile(nm("z1234567"), 2, x.data(), nullptr), 0);
    EXPECT_EQ(slurp("z1234567"), before);
    EXPECT_FALSE(exists("y1234567"));
}

}  // namespace

#include <csignal>
#include <sys/resource.h>

namespace {

// A disk that fills up mid-write: the file-size limit cuts the write short.
class CheckpointDiskFull : public Checkpoint {
protected:
    struct rlimit old {};
    void (*oldHandler)(int) = SIG_DFL;
    // Caps the size of files this process may write, so a later write stops partway. Pair each
    // call with unlimit, because a second call would save the lowered limit as the old one. It
    // returns void because the ASSERT macros need that.
    void limit(rlim_t bytes)
    {
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        // By default SIGXFSZ ends the process. When it is ignored, the write call reports an error
        // instead, which is the path to be tested.
        oldHandler = signal(SIGXFSZ, SIG_IGN);
        struct rlimit r = old;
        // Only the soft limit is lowered, since a process without privileges could not raise the
        // hard limit again.
        r.rlim_cur = bytes;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &r), 0);
    }
    void unlimit()
    {
        setrlimit(RLIMIT_FSIZE, &old);
        signal(SIGXFSZ, oldHandler);
    }
};

TEST_F(CheckpointDiskFull, ShortWriteKeepsThePreviousCheckpointWithTwoBackupFiles)
{
    auto x = pattern(1), y = pattern(2);
    ASSERT_EQ(writeToFile(nm("z1234567"), 1, x.data(), nullptr), 1);
    std::string before = slurp("z1234567");
    // The cuts fall in the magic, the version, the header's end and the words. The last is 331,
    // one byte less than a file with one number; the save here has two and needs 468, so each
    // limit stops it.
    for (rlim_t cut : {0, 10, 20, 100, 204 + 8 * L - 1}) {
        limit(cut);
        int r = writeToFile(nm("z1234567"), 2, y.data(), y.data());
        // Comes before the checks because the limit applies to each file the process writes, which
        // would include a test log that stdout is redirected to.
        unlimit();
        EXPECT_EQ(r, 0) << cut;
        EXPECT_EQ(slurp("z1234567"), before) << cut;
        EXPECT_FALSE(exists("y1234567")) << cut;
    }
}

TEST_F(CheckpointDiskFull, ShortWriteInPlaceDeletesTheFile)
{
    TWO_BACKUP_FILES = 0;
    auto x = pattern(1);
    ASSERT_EQ(writeToFile(nm("z1234567"), 1, x.data(), nullptr), 1);
    // The file needs 332 bytes, so 100 stops the write among the words of x.
    limit(100);
    int r = writeToFile(nm("z1234567"), 2, x.data(), nullptr);
    unlimit();
    EXPECT_EQ(r, 0);
    // Written in place, the earlier contents are already lost when the write fails. Deleting the
    // remainder means a later start finds no file rather than a partial one.
    EXPECT_FALSE(exists("z1234567"));
}

}  // namespace
