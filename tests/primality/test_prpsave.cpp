// PRP save file: round trip, layout, checksum, damage, rotation and removal.
#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <fstream>
#include <vector>

#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "tests/common/prp_testdir.h"
#include "primality/prpsave.h"
#include "frameio/settings.h"

namespace {

// Drives the save-file writer and reader on small synthetic states inside a scratch directory. The
// fixture fills a work unit and a loop state whose seven number pointers refer to its own vectors;
// a test writes them with writeSaveFile, may alter the bytes on disk, and reads them back into a
// separate state. FFTLEN is a global that must match the length of the attached buffers, so the
// fixture sets it before each test and restores it afterwards. A write_save_file_state carries the
// rotation from one write to the next, so tests of several generations keep using the same one.
const int LEN = 512;

// The seven FFT numbers of a state, in the order the file holds them.
void attach(program_state &st, std::vector<double> (&b)[7])
{
    // This order defines the buffer numbers used throughout the tests: 4 is alt_value, 5 the block
    // start, 6 the checksum. The state only borrows the pointers, so the vectors must outlive its
    // use and must not be reallocated after this call.
    double **at[7] = {&st.value,     &st.sqrtm1_value,      &st.half_value,      &st.half_sqrtm1_value,
                      &st.alt_value, &st.block_start_value, &st.gerbicz_checksum};
    for (int i = 0; i < 7; i++) *at[i] = b[i].data();
}

struct SaveFixture : public ::testing::Test {
    PrpTestDir td;
    work_unit wu;
    program_state st;
    std::vector<double> bufs[7];
    int saved_fftlen = 0;

    void SetUp() override
    {
        // Entering the scratch directory comes first, because the save names in the tests are
        // relative paths.
        td.enter();
        snprintf(INI_FILE, sizeof(INI_FILE), "kbn.ini");
        saved_fftlen = FFTLEN;
        FFTLEN = LEN;
        memset(&wu, 0, sizeof(wu));
        wu.k = 3.0;
        wu.b = 2;
        wu.n = 2208;
        wu.c = 1;
        snprintf(wu.stage, sizeof(wu.stage), "Proth");
        wu.fraction_done = 0.25;
        memset(&st, 0, sizeof(st));
        for (int i = 0; i < 7; i++) {
            bufs[i].assign(LEN, 0.0);
            // The values are whole numbers from -1000 to 1000, so the integer casts in the
            // checksum lose nothing. The i term makes the buffers differ: element 0 is -1000 in
            // buffer 0 and -323 in buffer 1, so swapped buffers would be noticed.
            for (int j = 0; j < LEN; j++)
                bufs[i][j] = (double)((j * 7919 + i * 104729) % 2001) - 1000.0;
        }
        // This has to follow both the memset of st, which would clear the pointers, and the assign
        // calls, which allocate the storage.
        attach(st, bufs);
        st.iteration = 1234;
        st.shift = 17;
        st.half_shift = 5;
        st.error_count = 0x300;
        st.prp_base = 5;
        st.power_of_two_mode = 1;
        st.residue_type = 6;
        st.error_check_type = 1;
        st.state = PS_BLOCK;
        st.alt_shift = 9;
        st.gerbicz_step = 30;
        st.check_start = 1000;
        st.gerbicz_next_mul = 1240;
        st.check_end = 1900;
        fxgpclear_timers();
    }

    void TearDown() override
    {
        FFTLEN = saved_fftlen;
        td.leave();
    }

    // A reader state with the same "in use" fields and fresh buffers.
    struct Reader {
        std::vector<double> b[7];
        program_state st;
    };
    // Fills the reader in place because st points into the reader's own vectors; a copied Reader
    // would still point at the source's buffers. The four settings copied at the end must agree
    // with the file or the read is refused.
    void makeReader(Reader &r)
    {
        memset(&r.st, 0, sizeof(r.st));
        for (int i = 0; i < 7; i++)
            r.b[i].assign(LEN, 0.0);
        attach(r.st, r.b);
        r.st.prp_base = st.prp_base;
        r.st.residue_type = st.residue_type;
        r.st.error_check_type = st.error_check_type;
        r.st.power_of_two_mode = st.power_of_two_mode;
    }

    // Gives only the reader's verdict, 1 or 0; the state read is discarded. The work unit is
    // passed as a copy because a read writes to it, for example fraction_done.
    int readBack(const char *name)
    {
        Reader r;
        makeReader(r);
        work_unit w2 = wu;
        return readPRPSaveFile(name, &w2, &r.st);
    }

    // A file that cannot be opened gives an empty vector rather than an error, so callers notice a
    // missing file only through the size or the contents.
    static std::vector<unsigned char> slurp(const char *name)
    {
        std::ifstream f(name, std::ios::binary);
        return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    }
    static void spit(const char *name, const std::vector<unsigned char> &d)
    {
        std::ofstream f(name, std::ios::binary | std::ios::trunc);
        f.write((const char *)d.data(), (std::streamsize)d.size());
    }

    // The ASSERT inside ends only this helper, not the calling test, which goes on after a failed
    // write. The state is initialised anew, so this suits single writes, not rotation.
    void writeOne(const char *name, write_save_file_state *ws)
    {
        initSaveFileState(ws, name);
        ASSERT_EQ(writeSaveFile(ws, &wu, &st), 1);
    }
};

TEST_F(SaveFixture, RoundTripRestoresEveryField)
{
    write_save_file_state ws;
    writeOne("z0000001", &ws);
    Reader r;
    makeReader(r);
    work_unit w2 = wu;
    // Cleared so that the 0.25 expected below can only have come from the file.
    w2.fraction_done = 0.0;
    ASSERT_EQ(readPRPSaveFile("z0000001", &w2, &r.st), 1);
    EXPECT_EQ(r.st.iteration, 1234u);
    EXPECT_EQ(r.st.shift, 17u);
    EXPECT_EQ(r.st.half_shift, 5u);
    EXPECT_EQ(r.st.error_count, 0x300u);
    EXPECT_EQ(r.st.state, PS_BLOCK);
    EXPECT_EQ(r.st.alt_shift, 9u);
    EXPECT_EQ(r.st.gerbicz_step, 30u);
    EXPECT_EQ(r.st.check_start, 1000u);
    EXPECT_EQ(r.st.gerbicz_next_mul, 1240u);
    EXPECT_EQ(r.st.check_end, 1900u);
    EXPECT_DOUBLE_EQ(w2.fraction_done, 0.25);
    EXPECT_STREQ(w2.stage, "Proth");
    // State 23 holds value, the three square-root buffers, the block start
    // and the checksum; alt_value is not part of it.
    for (int i : {0, 1, 2, 3, 5, 6})
        EXPECT_EQ(r.b[i], bufs[i]) << "number " << i;
    // The reader's buffers start as zeros, so an untouched buffer 4 shows that nothing was loaded
    // into it.
    EXPECT_EQ(r.b[4], std::vector<double>(LEN, 0.0));
}

TEST_F(SaveFixture, LayoutAndSizeFollowTheState)
{
    struct Case {
        int state;
        // How many numbers a state stores: the plain state has 4, the value and the three
        // square-root buffers, and the checked states add up to three more.
        int numbers;
    } cases[] = {{PS_PLAIN, 4}, {PS_DBL_FIRST, 5}, {PS_CHECKED, 5}, {PS_BLOCK, 6},
                 {PS_BLOCK_MUL, 6}, {PS_VERIFY, 7}, {PS_VERIFY_MUL, 7}, {PS_VERIFY_LAST, 6}};
    for (const Case &c : cases) {
        st.state = c.state;
        st.error_check_type = c.state == PS_PLAIN ? 0 : 1;
        write_save_file_state ws;
        writeOne("z0000002", &ws);
        std::vector<unsigned char> d = slurp("z0000002");
        // 76 header bytes, 14 eight-byte words, then per number a count and LEN doubles, then five
        // timer pairs. For the plain state that is 76 + 112 + 4 * 4104 + 80 = 16684 bytes.
        size_t expect = 76 + 14 * 8 + (size_t)c.numbers * (8 + 8 * LEN) + 80;
        EXPECT_EQ(d.size(), expect) << "state " << c.state;
        uint64_t magic, version, count;
        memcpy(&magic, d.data(), 8);
        memcpy(&version, d.data() + 8, 8);
        // The first number's count sits at 76 + 14 * 8 = 188. That is not a multiple of 8, one
        // reason to copy the fields out with memcpy instead of casting pointers.
        memcpy(&count, d.data() + 188, 8);
        EXPECT_EQ(magic, 0x87f2a91bULL);
        EXPECT_EQ(version, 4u);
        EXPECT_EQ(count, (uint64_t)LEN);
        EXPECT_EQ(memcmp(d.data() + 44, "Proth", 6), 0);
        EXPECT_EQ(readBack("z0000002"), 1) << "state " << c.state;
        unlink("z0000002");
    }
}

TEST_F(SaveFixture, ChecksumIsTheDocumentedSum)
{
    st.state = PS_PLAIN;
    st.error_check_type = 0;
    write_save_file_state ws;
    writeOne("z0000003", &ws);
    std::vector<unsigned char> d = slurp("z0000003");
    // Recomputes the sum in file order, starting at byte 76, so the header itself is not part of
    // it. Order matters because each double first doubles the running sum: 5 followed by the value
    // -3 gives 2 * 5 - 3 = 7. Unsigned arithmetic makes negative values and overflow wrap modulo
    // 2^64.
    uint64_t sum = 0;
    for (int i = 0; i < 14; i++) {
        uint64_t v;
        memcpy(&v, d.data() + 76 + 8 * i, 8);
        sum += v;
    }
    size_t off = 188;
    for (int k = 0; k < 4; k++) {
        uint64_t count;
        memcpy(&count, d.data() + off, 8);
        sum += count;
        off += 8;
        for (uint64_t j = 0; j < count; j++) {
            double x;
            memcpy(&x, d.data() + off, 8);
            sum = 2 * sum + (uint64_t)(int64_t)x;
            off += 8;
        }
    }
    for (int t = 0; t < 10; t++) {
        double x;
        memcpy(&x, d.data() + off, 8);
        // The timer doubles may have fractions, so they are floored, and they are added without
        // the doubling.
        sum += (uint64_t)(int64_t)floor(x);
        off += 8;
    }
    EXPECT_EQ(off, d.size());
    uint64_t stored;
    memcpy(&stored, d.data() + 68, 8);
    EXPECT_EQ(stored, sum);
    // The sum alone forgets all but the last 64 words: the file check word in
    // the hole catches what it misses, and a file without one still reads.
    uint32_t hole;
    memcpy(&hole, d.data() + 64, 4);
    EXPECT_NE(hole, 0u);
    std::vector<unsigned char> e = d;
    // Byte 80 lies in the first of the fourteen words, bytes 76 to 83. The 4 * 512 doublings that
    // follow push its contribution out of the 64 bits, so only the check word at byte 64 can
    // reject this file.
    e[80] ^= 1;  // iteration field: lost from the documented sum
    spit("z0000003", e);
    EXPECT_EQ(readBack("z0000003"), 0);
    e = d;
    memset(e.data() + 64, 0, 4);
    spit("z0000003", e);
    EXPECT_EQ(readBack("z0000003"), 1);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

TEST_F(SaveFixture, DamagedFilesAreRejected)
{
    write_save_file_state ws;
    writeOne("z0000004", &ws);
    const std::vector<unsigned char> good = slurp("z0000004");
    ASSERT_EQ(readBack("z0000004"), 1);

    // Cut anywhere.
    size_t step = kbnSanitized() ? 97 : 13;
    // The first cut is at 0, so the empty file is covered too. Sanitized builds take wider steps
    // and so try fewer cuts.
    for (size_t cut = 0; cut < good.size(); cut += step) {
        spit("z0000004", std::vector<unsigned char>(good.begin(), good.begin() + (long)cut));
        EXPECT_EQ(readBack("z0000004"), 0) << "cut at " << cut;
    }
    // A cut inside the timers names the timer check.
    spit("z0000004", std::vector<unsigned char>(good.begin(), good.end() - 20));
    EXPECT_EQ(readBack("z0000004"), 0);
    EXPECT_EQ(prpsave_last_failed_check, 29);

    // A flipped bit anywhere but in the shown fraction and the timers'
    // fractional milliseconds.
    std::vector<size_t> offsets;
    // Takes each byte of the header and the fourteen words, then the first number's count and its
    // first seven doubles; the loop after it only samples the remaining numbers and stops before
    // the timers.
    for (size_t o = 0; o < 188 + 64; o++)
        offsets.push_back(o);
    for (size_t o = 188; o < good.size() - 80; o += kbnSanitized() ? 401 : 37)
        offsets.push_back(o);
    for (size_t o : offsets) {
        // Bytes 56 to 63 hold the fraction done, which no check protects.
        if (o >= 56 && o < 64)
            continue;
        // Starting from the good bytes each time keeps the damage to a single bit, so one flip
        // cannot hide behind another.
        std::vector<unsigned char> d = good;
        d[o] ^= 0x10;
        spit("z0000004", d);
        EXPECT_EQ(readBack("z0000004"), 0) << "flipped byte at " << o;
    }
}

TEST_F(SaveFixture, HeaderChecksNameTheFailure)
{
    write_save_file_state ws;
    writeOne("z0000005", &ws);
    const std::vector<unsigned char> good = slurp("z0000005");
    struct Case {
        const char *what;
        size_t off;
        uint64_t value;
        // The expected number of the failing check. A result of 0 alone would not tell which check
        // refused the file; here 0 is the magic, 3 the version and 1 the candidate.
        int check;
    } cases[] = {
        {"magic", 0, 0x87f2a91cULL, 0},
        {"version 5", 8, 5, 3},
        {"version 0", 8, 0, 3},
        {"b", 24, 3, 1},
        {"n", 32, 2209, 1},
    };
    for (const Case &c : cases) {
        std::vector<unsigned char> d = good;
        memcpy(d.data() + c.off, &c.value, 8);
        spit("z0000005", d);
        EXPECT_EQ(readBack("z0000005"), 0) << c.what;
        EXPECT_EQ(prpsave_last_failed_check, c.check) << c.what;
    }
    // Another candidate's k, even in the last bit of the double.
    std::vector<unsigned char> d = good;
    // The next double above 3.0 differs by 2^-51, so k must be compared exactly, without a
    // tolerance.
    double k2 = nextafter(3.0, 4.0);
    memcpy(d.data() + 16, &k2, 8);
    spit("z0000005", d);
    EXPECT_EQ(readBack("z0000005"), 0);
    EXPECT_EQ(prpsave_last_failed_check, 1);
    // Another c.
    d = good;
    // c takes only four bytes, at 40 to 43; an eight-byte write as in the table above would also
    // overwrite the stage text at 44.
    int32_t c2 = -1;
    memcpy(d.data() + 40, &c2, 4);
    spit("z0000005", d);
    EXPECT_EQ(readBack("z0000005"), 0);
    EXPECT_EQ(prpsave_last_failed_check, 1);
}

TEST_F(SaveFixture, ReaderRefusesAnotherLoopConfiguration)
{
    write_save_file_state ws;
    writeOne("z0000006", &ws);
    struct Case {
        const char *what;
        // Selects which reader setting is changed below; the file stays the same, so the mismatch
        // comes from the reader's side alone.
        int field;
        int check;
    } cases[] = {{"base", 0, 9}, {"residue type", 1, 11}, {"check type", 2, 13}, {"exponent mode", 3, 8}};
    for (const Case &c : cases) {
        Reader r;
        makeReader(r);
        if (c.field == 0)
            r.st.prp_base = 3;
        if (c.field == 1)
            r.st.residue_type = 1;
        if (c.field == 2)
            r.st.error_check_type = 2;
        if (c.field == 3)
            r.st.power_of_two_mode = 0;
        work_unit w2 = wu;
        EXPECT_EQ(readPRPSaveFile("z0000006", &w2, &r.st), 0) << c.what;
        EXPECT_EQ(prpsave_last_failed_check, c.check) << c.what;
    }
    // Another FFT length.
    FFTLEN = LEN * 2;
    Reader r;
    makeReader(r);
    work_unit w2 = wu;
    EXPECT_EQ(readPRPSaveFile("z0000006", &w2, &r.st), 0);
    EXPECT_EQ(prpsave_last_count, (uint64_t)LEN);
    FFTLEN = LEN;
}

TEST_F(SaveFixture, TimersAreStoredStoppedAndRestartedOnRead)
{
    fxgpstart_timer(1);
    write_save_file_state ws;
    writeOne("z0000007", &ws);
    // Slot 10 + t belongs to timer t and is nonzero while it runs. The write must leave the live
    // timer going even though the stored copy is marked stopped.
    EXPECT_NE(fxgptimers[11], 0.0);  // still running after the write
    std::vector<unsigned char> d = slurp("z0000007");
    size_t off = d.size() - 80;
    for (int t = 0; t < 5; t++) {
        double flag;
        // Each timer is a pair of doubles, 16 bytes in all, and the second one is the running
        // flag.
        memcpy(&flag, d.data() + off + 16 * t + 8, 8);
        EXPECT_EQ(flag, 0.0) << "timer " << t;
    }
    fxgpend_timer(1);
    fxgpclear_timers();
    ASSERT_EQ(readBack("z0000007"), 1);
    // The read starts all five timers, including the four that were not running at the time of the
    // write. That is why tests end the timers after a successful read.
    for (int t = 0; t < 5; t++)
        EXPECT_EQ(fxgptimers[10 + t], 1.0) << "timer " << t;
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

TEST_F(SaveFixture, OrdinaryRotationKeepsThreeFiles)
{
    write_save_file_state ws;
    initSaveFileState(&ws, "z1234567");
    for (int i = 0; i < 10; i++) {
        // A distinct iteration marks each generation. Ten writes give 100 to 109, of which 109,
        // 108 and 107 survive, newest under the plain name.
        st.iteration = 100 + i;
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    }
    EXPECT_EQ(td.listing(), "z1234567 z1234567.bu z1234567.bu2 ");
    // Newest first.
    Reader r;
    makeReader(r);
    work_unit w2 = wu;
    const char *names[] = {"z1234567", "z1234567.bu", "z1234567.bu2"};
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(readPRPSaveFile(names[i], &w2, &r.st), 1);
        EXPECT_EQ(r.st.iteration, (uint64_t)(109 - i));
        for (int t = 0; t < 5; t++)
            fxgpend_timer(t);
    }
}

TEST_F(SaveFixture, SpecialSaveIsKeptBeyondTheOrdinaryOnes)
{
    write_save_file_state ws;
    initSaveFileState(&ws, "z7654321");
    st.iteration = 1;
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    // Marks the save written last, here iteration 1. Three more writes then move it down to .bu3,
    // where ordinary rotation would have dropped it.
    setWriteSaveFileSpecial(&ws);
    for (int i = 0; i < 3; i++) {
        st.iteration = 10 + i;
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    }
    EXPECT_EQ(td.listing(), "z7654321 z7654321.bu z7654321.bu2 z7654321.bu3 ");
    auto iterOf = [&](const char *name) {
        Reader r;
        makeReader(r);
        work_unit w2 = wu;
        // EXPECT rather than ASSERT, because the lambda returns a value and a failing ASSERT does
        // a plain return.
        EXPECT_EQ(readPRPSaveFile(name, &w2, &r.st), 1) << name;
        for (int t = 0; t < 5; t++)
            fxgpend_timer(t);
        return r.st.iteration;
    };
    EXPECT_EQ(iterOf("z7654321.bu3"), 1u);
    for (int i = 0; i < 7; i++) {
        st.iteration = 20 + i;
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    }
    EXPECT_EQ(td.listing(), "z7654321 z7654321.bu z7654321.bu2 z7654321.bu3 ");
    EXPECT_EQ(iterOf("z7654321.bu3"), 1u);
    EXPECT_EQ(iterOf("z7654321"), 26u);
    // A second special save pushes the first one to the last index.
    setWriteSaveFileSpecial(&ws);
    for (int i = 0; i < 3; i++) {
        st.iteration = 30 + i;
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    }
    EXPECT_EQ(iterOf("z7654321.bu3"), 26u);
    EXPECT_EQ(iterOf("z7654321.bu4"), 1u);
}

TEST_F(SaveFixture, NoRotationWritesTheNameItself)
{
    write_save_file_state ws;
    initSaveFileState(&ws, "z1111111.003");
    // Has to follow initSaveFileState, which sets up the structure. Two writes then leave a single
    // file, with no .bu copy.
    ws.num_ordinary = SAVE_NO_ROTATION;
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    EXPECT_EQ(td.listing(), "z1111111.003 ");
    EXPECT_EQ(readBack("z1111111.003"), 1);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

TEST_F(SaveFixture, UnlinkSaveFilesRemovesTheFamily)
{
    write_save_file_state ws;
    initSaveFileState(&ws, "z2222222");
    for (int i = 0; i < 4; i++)
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    setWriteSaveFileSpecial(&ws);
    for (int i = 0; i < 6; i++)
        ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    // The rotation above reaches only .bu3, so .bu4 is a leftover the state did not create. The
    // temporary file and the .bad files, with one and two digits, must go as well, while the
    // unrelated name must stay.
    for (const char *extra : {"z2222222.write", "z2222222.bad1", "z2222222.bad10", "z2222222.bu4", "other"}) {
        FILE *f = fopen(extra, "w");
        ASSERT_NE(f, nullptr);
        fclose(f);
    }
    unlinkSaveFiles(&ws);
    EXPECT_EQ(td.listing(), "other ");

    // The "p" family also removes its "q" and "r" companions.
    initSaveFileState(&ws, "p3333333");
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    for (const char *extra : {"q3333333", "r3333333"}) {
        FILE *f = fopen(extra, "w");
        fclose(f);
    }
    unlinkSaveFiles(&ws);
    EXPECT_EQ(td.listing(), "other ");
}

TEST_F(SaveFixture, FailedWriteKeepsThePreviousSave)
{
    write_save_file_state ws;
    initSaveFileState(&ws, "z4444444");
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    // The temporary name is a folder: the open fails.
    ASSERT_EQ(mkdir("z4444444.write", 0700), 0);
    // Tells the failed save from the earlier one, whose iteration 1234 must still be in the file
    // at the end.
    st.iteration = 9999;
    EXPECT_EQ(writeSaveFile(&ws, &wu, &st), 0);
    // Takes the blocking folder away so that the listing shows only what the writer left: the old
    // save under its own name, not rotated to .bu.
    rmdir("z4444444.write");
    EXPECT_EQ(td.listing(), "z4444444 ");
    Reader r;
    makeReader(r);
    work_unit w2 = wu;
    ASSERT_EQ(readPRPSaveFile("z4444444", &w2, &r.st), 1);
    EXPECT_EQ(r.st.iteration, 1234u);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

// Numbers far longer than the writer's buffer: the file is written piece by
// piece, and its check words must still be the ones the reader computes.
struct LongSave {
    static const int L = 20011;
    std::vector<double> b[7];
    void attach(program_state &st)
    {
        for (int i = 0; i < 7; i++) {
            b[i].assign(L, 0.0);
            for (int j = 0; j < L; j++)
                b[i][j] = (double)((j * 7919 + i * 104729) % 60001) - 30000.0;
        }
        ::attach(st, b);
    }
};

TEST_F(SaveFixture, LongNumbersRoundTripAndKeepTheirCheckWords)
{
    LongSave big;
    // Set before the write because the count stored with each number follows FFTLEN; TearDown puts
    // the old value back.
    FFTLEN = LongSave::L;
    big.attach(st);
    st.state = PS_VERIFY;
    write_save_file_state ws;
    writeOne("z5555555", &ws);
    std::vector<unsigned char> d = slurp("z5555555");
    ASSERT_EQ(d.size(), 76 + 14 * 8 + 7 * (8 + 8 * (size_t)LongSave::L) + 80);

    std::vector<double> r[7];
    program_state rs;
    // Stands in for makeReader, whose buffers are only LEN long. The buffers and the state live
    // outside the lambda so that they can be compared after the read.
    auto read_long = [&](const char *name) {
        memset(&rs, 0, sizeof(rs));
        for (int i = 0; i < 7; i++)
            r[i].assign(LongSave::L, 0.0);
        attach(rs, r);
        rs.prp_base = st.prp_base;
        rs.residue_type = st.residue_type;
        rs.error_check_type = st.error_check_type;
        rs.power_of_two_mode = st.power_of_two_mode;
        work_unit w2 = wu;
        return readPRPSaveFile(name, &w2, &rs);
    };
    ASSERT_EQ(read_long("z5555555"), 1);
    for (int i = 0; i < 7; i++)
        EXPECT_EQ(r[i], big.b[i]) << "number " << i;
    EXPECT_EQ(rs.iteration, st.iteration);

    // One more in an early word: the documented sum has doubled it out of
    // its 64 bits by the end, the file check word still sees it.
    std::vector<unsigned char> e = d;
    // Element 100 of the first number: 188 bytes up to the numbers, 8 for the count, 800 for the
    // elements before it. It changes from -18113 to -18112, and the roughly 20000 doublings after
    // it erase that difference from the sum.
    size_t at = 188 + 8 + 8 * 100;
    double w;
    memcpy(&w, e.data() + at, 8);
    w += 1.0;
    memcpy(e.data() + at, &w, 8);
    spit("z5555555", e);
    EXPECT_EQ(read_long("z5555555"), 0);
    // Without the file check word the sum alone decides, and it holds.
    memset(e.data() + 64, 0, 4);
    spit("z5555555", e);
    EXPECT_EQ(read_long("z5555555"), 1);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

TEST_F(SaveFixture, WriteFailingPartwayLeavesThePreviousSaveAlone)
{
    LongSave big;
    FFTLEN = LongSave::L;
    big.attach(st);
    st.state = PS_VERIFY;
    write_save_file_state ws;
    initSaveFileState(&ws, "z6666666");
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    std::vector<unsigned char> before = slurp("z6666666");
    // Files may not grow past 200 KB: the next write stops a third of the way.
    struct rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // Exceeding the limit raises SIGXFSZ, whose default action ends the process. With the signal
    // ignored, the write call fails instead and the writer can report it.
    void (*prev)(int) = signal(SIGXFSZ, SIG_IGN);
    struct rlimit lim = old;
    // Only the soft limit is lowered, so the old value can be restored without privileges. The
    // whole file would take 1120940 bytes, so the limit falls inside the second of the seven
    // numbers.
    lim.rlim_cur = 200000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &lim), 0);
    st.iteration = 4321;
    int r = writeSaveFile(&ws, &wu, &st);
    // The limit applies to the whole process, so it is lifted before the checks and not left for
    // later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, prev);
    EXPECT_EQ(r, 0);
    // No .write file may remain, and the old save must keep its name. Its bytes are compared as
    // well, since a new file would differ at least in the iteration.
    EXPECT_EQ(td.listing(), "z6666666 ");
    EXPECT_EQ(slurp("z6666666"), before);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

TEST_F(SaveFixture, LinksPlantedAtTheWriteNameAreNeverFollowed)
{
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    {
        std::ofstream v("elsewhere/victim");
        v << "precious";
    }
    write_save_file_state ws;
    initSaveFileState(&ws, "z5555555");
    ASSERT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    auto before = slurp("z5555555");
    st.iteration = 1300;
    // The first target exists and could be overwritten through the link; the second does not, and
    // an open that follows the link could create it.
    for (const char *target : {"elsewhere/victim", "elsewhere/new"}) {
        SCOPED_TRACE(target);
        ASSERT_EQ(symlink(target, "z5555555.write"), 0);
        EXPECT_EQ(writeSaveFile(&ws, &wu, &st), 0);
        EXPECT_EQ(slurp("elsewhere/victim"), std::vector<unsigned char>({'p', 'r', 'e', 'c', 'i', 'o', 'u', 's'}));
        struct stat sb;
        EXPECT_NE(stat("elsewhere/new", &sb), 0);
        EXPECT_EQ(slurp("z5555555"), before);
        // Succeeds only if the link is still there, so the refused write must not have removed it.
        // The name also has to be free for the next symlink.
        ASSERT_EQ(unlink("z5555555.write"), 0);
    }
    // A stale temporary file of our own is replaced, and the save lands.
    {
        std::ofstream t("z5555555.write");
        t << "stale";
    }
    EXPECT_EQ(writeSaveFile(&ws, &wu, &st), 1);
    // The interim copies (no rotation) go through their own temporary name.
    write_save_file_state is;
    initSaveFileState(&is, "z5555555.002");
    is.num_ordinary = SAVE_NO_ROTATION;
    // The temporary name is the full save name plus .write, so the link sits at
    // z5555555.002.write. The write must fail and leave the 8 bytes of the target unchanged.
    ASSERT_EQ(symlink("elsewhere/victim", "z5555555.002.write"), 0);
    EXPECT_EQ(writeSaveFile(&is, &wu, &st), 0);
    EXPECT_EQ(slurp("elsewhere/victim").size(), 8u);
    for (int t = 0; t < 5; t++)
        fxgpend_timer(t);
}

} // namespace
