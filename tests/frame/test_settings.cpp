// File naming of the file sets, the renaming keys, the working-directory
// mode and the treatment of every general setting.
#include <string>

#include "tests/frame/frameio_fixture.h"
#include "frameio/inifile.h"

namespace {

// The tests write a small configuration file, call nameIniFiles or readIniFiles and look at the
// globals these fill. nameIniFiles picks the files of a set and may change the working directory;
// readIniFiles then reads the settings from the file that INI_FILE names.
class Settings : public FrameIoDir {};

TEST_F(Settings, FileSetNames)
{
    struct {
        int set;
        const char *ini, *res, *log;
    } cases[] = {
        {-1, "kbn.ini", "kbnresults.txt", "kbnprime.log"},
        {-7, "kbn.ini", "kbnresults.txt", "kbnprime.log"},
        {0, "kbn0000.ini", "kbnresu0000.txt", "kbnprim0000.log"},
        {7, "kbn0007.ini", "kbnresu0007.txt", "kbnprim0007.log"},
        {12345, "kbn12345.ini", "kbnresu12345.txt", "kbnprim12345.log"},
        {2147483647, "kbn2147483647.ini", "kbnresu2147483647.txt", "kbnprim2147483647.log"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.set);
        nameIniFiles(c.set);
        EXPECT_STREQ(INI_FILE, c.ini);
        EXPECT_STREQ(RESFILE, c.res);
        EXPECT_STREQ(LOGFILE, c.log);
    }
    EXPECT_FALSE(exists("kbn0007.ini"));  // naming reads, never writes
}

TEST_F(Settings, RenamingKeysComeFromTheSetsOwnFile)
{
    // The two files disagree on each key, so the result shows which one was read. The names come
    // from the set's own file, and the renaming keys in other.ini are not followed to third.ini.
    put("kbn0003.ini", "results.txt=r3.txt\nprime.log=l3.log\nprime.ini=other.ini\nOutputIterations=7\n");
    put("other.ini", "results.txt=wrong.txt\nprime.log=wrong.log\nprime.ini=third.ini\nOutputIterations=55\n");
    nameIniFiles(3);
    EXPECT_STREQ(INI_FILE, "other.ini");
    EXPECT_STREQ(RESFILE, "r3.txt");
    EXPECT_STREQ(LOGFILE, "l3.log");
    // The settings themselves come from the file that INI_FILE names by now, so 55 from other.ini
    // counts and not the 7 of the set's own file.
    readIniFiles();
    EXPECT_EQ(ITER_OUTPUT, 55);
}

TEST_F(Settings, OverlongFileNameIsRefused)
{
    // The two lengths lie on either side of the limit: 80 characters are refused and the default
    // name stays, 79 are taken whole. A refused name is not shortened, since a cut name could be
    // that of another file.
    std::string longname(80, 'n');
    put("kbn.ini", "results.txt=" + longname + "\nprime.log=" + std::string(79, 'l') + "\n");
    testing::internal::CaptureStdout();
    nameIniFiles(-1);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(RESFILE, "kbnresults.txt");
    EXPECT_EQ(std::string(LOGFILE), std::string(79, 'l'));
    // The message has to name the key, so that the user can find the line to change.
    EXPECT_NE(out.find("results.txt"), std::string::npos) << out;
}

TEST_F(Settings, WorkingDirHoldsChangesAndWritesThemThrough)
{
    ASSERT_EQ(mkdir("work", 0755), 0);
    // Two files of the same name take part. The one in the start directory gives the working
    // directory and the results name; after the change the same bare name means the one in work.
    put("kbn4321.ini", "WorkingDir=work\nresults.txt=res4321.txt\n");
    put("work/kbn4321.ini", "X=1\nWorkingDir=elsewhere\n");
    nameIniFiles(4321);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The directory is work and not elsewhere: the WorkingDir key in the second file is not
    // followed.
    EXPECT_EQ(std::string(cwd), dir + "/work");
    EXPECT_STREQ(RESFILE, "res4321.txt");
    EXPECT_EQ(IniGetInt(INI_FILE, "X", 0), 1);
    put("kbn4321.ini", "X=2\nWorkingDir=elsewhere\n");  // still re-read while clean
    EXPECT_EQ(IniGetInt(INI_FILE, "X", 0), 2);
    // The first write is the turning point. Until then each read looks at the file again; from
    // then on the values held in memory count, and changes are still written to the file at once.
    IniWriteInt(INI_FILE, "X", 3);
    IniWriteInt(INI_FILE, "Y", 4);
    EXPECT_EQ(get("kbn4321.ini"), "X=3\nWorkingDir=elsewhere\nY=4\n");  // written through
    put("kbn4321.ini", "X=9\n");  // an external edit after the first change
    // The held 3 wins over the 9 in the file. Reading also leaves the external edit alone, as the
    // check of the file below shows.
    EXPECT_EQ(IniGetInt(INI_FILE, "X", 0), 3);
    EXPECT_EQ(IniGetInt(INI_FILE, "Y", 0), 4);
    EXPECT_EQ(get("kbn4321.ini"), "X=9\n");
}

TEST_F(Settings, FailedWorkingDirIsReportedAndHeld)
{
    put("kbn4322.ini", "WorkingDir=nowhere\nX=1\n");
    testing::internal::CaptureStdout();
    nameIniFiles(4322);
    // The failure is only reported. The set stays usable in the old directory, and its settings
    // are held in the same way as after a successful change.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Could not change the working directory...\n");
    IniWriteInt(INI_FILE, "X", 5);
    EXPECT_EQ(get("kbn4322.ini"), "WorkingDir=nowhere\nX=5\n");  // held, and written through
    put("kbn4322.ini", "WorkingDir=nowhere\nX=7\n");
    EXPECT_EQ(IniGetInt(INI_FILE, "X", 0), 5);
}

TEST_F(Settings, Affinity)
{
    // Each number sets bit (number mod 32) of the mask: 33 gives bit 1, which is 2, and "5,99"
    // gives bits 5 and 3, which is 32 + 8 = 40. A list that starts with 99, or has no usable
    // number, leaves the affinity at 99 and the mask untouched and prints nothing.
    struct {
        const char *value;
        int affinity;
        unsigned mask;
        const char *printed;
    } cases[] = {
        {"3", 3, 8u, "CPU_MASK = 8\n"},
        {"1,2", 2, 6u, "CPU_MASK = 6\n"},
        {"99,5", 99, 0x5a5au, ""},
        {"33", 33, 2u, "CPU_MASK = 2\n"},
        {"0", 0, 1u, "CPU_MASK = 1\n"},
        {"1,1", 1, 2u, "CPU_MASK = 2\n"},    // bits are OR-ed, not added
        {"1,,", 1, 2u, "CPU_MASK = 2\n"},
        {"2,x", 2, 4u, "CPU_MASK = 4\n"},
        {"31", 31, 0x80000000u, "CPU_MASK = 2147483648\n"},
        {"0,31,32", 32, 0x80000001u, "CPU_MASK = 2147483649\n"},
        {"-1", 99, 0x5a5au, ""},             // negative numbers are ignored
        {"-3,4", 4, 16u, "CPU_MASK = 16\n"},
        {"4,-3", 4, 16u, "CPU_MASK = 16\n"},
        {"5,99", 99, 0x28u, "CPU_MASK = 40\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value);
        put("kbn.ini", std::string("Affinity=") + c.value + "\n");
        // An arbitrary mark that none of the lists produces. If it is still there after the read,
        // the mask was not written.
        CPU_MASK = 0x5a5au;
        testing::internal::CaptureStdout();
        readIniFiles();
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(CPU_AFFINITY, c.affinity);
        EXPECT_EQ(CPU_MASK, c.mask);
        EXPECT_EQ(out, c.printed);
    }
    put("kbn.ini", "");
    // Starts from another value than the cases above: a missing key must leave the mask as it is,
    // here 0, and must not compute one from the default of 99.
    CPU_MASK = 0;
    readIniFiles();
    EXPECT_EQ(CPU_AFFINITY, 99);
    EXPECT_EQ(CPU_MASK, 0u);
}

TEST_F(Settings, DefaultsOfAnEmptyFile)
{
    put("kbn.ini", "");
    readIniFiles();
    // These are the values for missing keys and may differ from those for bad ones:
    // PercentPrecision is 2 when absent but becomes 6 when out of range.
    EXPECT_EQ(PRECISION, 2);
    EXPECT_EQ(ITER_OUTPUT, 10000);
    EXPECT_EQ(ITER_OUTPUT_RES, 99999999);
    EXPECT_EQ(DISK_WRITE_TIME, 30);
    EXPECT_EQ(TWO_BACKUP_FILES, 1);
    EXPECT_EQ(RUN_ON_BATTERY, 1);
    EXPECT_EQ(ERRCHK, 0);
    EXPECT_EQ(PRIORITY, 1);
    EXPECT_EQ(CPU_AFFINITY, 99);
    // HideIcon and TrayIcon have opposite defaults, so neither can be derived from the other.
    EXPECT_EQ(HIDE_ICON, 0);
    EXPECT_EQ(TRAY_ICON, 1);
    EXPECT_EQ(CUMULATIVE_TIMING, 0);
    EXPECT_EQ(get("kbn.ini"), "");  // reading writes nothing
}

TEST_F(Settings, Normalisation)
{
    // One of the two pointers is set in each row, because some settings are stored as long and
    // others as int. The comparison is done in long.
    struct {
        const char *line;
        long *lglobal;
        int *iglobal;
        long expect;
    } cases[] = {
        {"PercentPrecision=-1", nullptr, &PRECISION, 6},
        {"PercentPrecision=7", nullptr, &PRECISION, 6},
        {"PercentPrecision=6", nullptr, &PRECISION, 6},
        {"PercentPrecision=3", nullptr, &PRECISION, 3},
        {"PercentPrecision=0", nullptr, &PRECISION, 0},
        {"PercentPrecision=x", nullptr, &PRECISION, 0},
        {"OutputIterations=0", &ITER_OUTPUT, nullptr, 1},
        {"OutputIterations=-5", &ITER_OUTPUT, nullptr, 1},
        {"OutputIterations=abc", &ITER_OUTPUT, nullptr, 1},
        {"OutputIterations=7", &ITER_OUTPUT, nullptr, 7},
        {"ResultsFileIterations=500", &ITER_OUTPUT_RES, nullptr, 1000},
        {"ResultsFileIterations=0", &ITER_OUTPUT_RES, nullptr, 1000},
        {"ResultsFileIterations=999", &ITER_OUTPUT_RES, nullptr, 1000},
        {"ResultsFileIterations=-9", &ITER_OUTPUT_RES, nullptr, 1000},
        {"ResultsFileIterations=1001", &ITER_OUTPUT_RES, nullptr, 1001},
        {"DiskWriteTime=0", &DISK_WRITE_TIME, nullptr, 0},
        {"DiskWriteTime=45", &DISK_WRITE_TIME, nullptr, 45},
        {"ErrorCheck=5", nullptr, &ERRCHK, 1},
        {"ErrorCheck=-1", nullptr, &ERRCHK, 1},
        {"ErrorCheck=0", nullptr, &ERRCHK, 0},
        {"TwoBackupFiles=0", nullptr, &TWO_BACKUP_FILES, 0},
        {"RunOnBattery=0", nullptr, &RUN_ON_BATTERY, 0},
        {"Priority=10", nullptr, &PRIORITY, 10},
        {"Priority=99999999999", nullptr, &PRIORITY, 10},
        {"HideIcon=1", nullptr, &HIDE_ICON, 1},
        {"TrayIcon=0", nullptr, &TRAY_ICON, 0},
        {"CumulativeTiming=1", nullptr, &CUMULATIVE_TIMING, 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // Replaces the whole file, so no setting of the row before is left in it.
        put("kbn.ini", std::string(c.line) + "\n");
        readIniFiles();
        EXPECT_EQ(c.lglobal ? *c.lglobal : (long)*c.iglobal, c.expect);
    }
}

// Hostile values of the numeric settings: each is taken to its range, the
// results file says so once (the settings are read twice at start-up), and
// a value in range says nothing.
TEST_F(Settings, HostileNumericValuesAreTakenToTheirRangeWithAMessage)
{
    struct {
        const char *line;
        long *lglobal;
        int *iglobal;
        long expect;
        const char *message;  // "" = none
    } cases[] = {
        {"DiskWriteTime=9223372036854775807", &DISK_WRITE_TIME, nullptr, 999999,
         "The value 9223372036854775807 of DiskWriteTime is out of range (0 to 999999); 999999 is used.\n"},
        {"DiskWriteTime=99999999999999999999", &DISK_WRITE_TIME, nullptr, 999999,
         "The value 9999999999999999999 of DiskWriteTime is out of range (0 to 999999); 999999 is used.\n"},
        {"DiskWriteTime=-9223372036854775808", &DISK_WRITE_TIME, nullptr, 0,
         "The value -922337203685477580 of DiskWriteTime is out of range (0 to 999999); 0 is used.\n"},
        {"DiskWriteTime=-1", &DISK_WRITE_TIME, nullptr, 0,
         "The value -1 of DiskWriteTime is out of range (0 to 999999); 0 is used.\n"},
        {"DiskWriteTime=999999", &DISK_WRITE_TIME, nullptr, 999999, ""},
        {"DiskWriteTime=junk", &DISK_WRITE_TIME, nullptr, 0, ""},
        {"Priority=-2147483648", nullptr, &PRIORITY, 1,
         "The value -2147483648 of Priority is out of range (1 to 10); 1 is used.\n"},
        {"Priority=0", nullptr, &PRIORITY, 1, "The value 0 of Priority is out of range (1 to 10); 1 is used.\n"},
        {"Priority=11", nullptr, &PRIORITY, 10, "The value 11 of Priority is out of range (1 to 10); 10 is used.\n"},
        {"Priority=1", nullptr, &PRIORITY, 1, ""},
        {"OutputIterations=9223372036854775807", &ITER_OUTPUT, nullptr, 9223372036854775807L, ""},
        {"OutputIterations=-9223372036854775808", &ITER_OUTPUT, nullptr, 1, ""},
        {"ResultsFileIterations=-9223372036854775808", &ITER_OUTPUT_RES, nullptr, 1000, ""},
        {"PercentPrecision=-9223372036854775808", nullptr, &PRECISION, 6, ""},
        {"ErrorCheck=-9223372036854775808", nullptr, &ERRCHK, 1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        put("kbn.ini", std::string(c.line) + "\n");
        // Without this the message of the row before would still be in the file.
        unlink("kbnresults.txt");
        readIniFiles();
        // The second read must not repeat the message. The file is compared as a whole, so a
        // second copy would fail the test.
        readIniFiles();
        EXPECT_EQ(c.lglobal ? *c.lglobal : (long)*c.iglobal, c.expect);
        // The results file need not exist when there was nothing to say. A missing file counts as
        // an empty message.
        EXPECT_EQ(exists("kbnresults.txt") ? get("kbnresults.txt") : std::string(), c.message);
    }
}

}  // namespace
