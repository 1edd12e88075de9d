// Reports of illegal lines while two files with illegal lines are read one
// through the other: each line is reported once and no read loops.
#include <string>

#include "tests/frame/frameio_fixture.h"
#include "frameio/inifile.h"

namespace {

class IniIllegal : public FrameIoDir {};

TEST_F(IniIllegal, BothFilesReportTheirOwnLinesOnce)
{
    snprintf(INI_FILE, sizeof INI_FILE, "cfg_illegal.ini");
    put("cfg_illegal.ini", "A=1\nbad in cfg\n");
    put("side_illegal.ini", "bad in side\nB=2\n");
    // Reading the other file looks up NoKbnresultFile in the configuration,
    // whose own illegal line is reported from the lines just read.
    EXPECT_EQ(IniGetInt("side_illegal.ini", "B", 0), 2);
    EXPECT_EQ(get("kbnresults.txt"),
              "Illegal line in INI file: bad in cfg\nIllegal line in INI file: bad in side\n");
    // The file is read again at nearly every access: a line already
    // reported is not reported again.
    for (int i = 0; i < 21; i++) EXPECT_EQ(IniGetInt("cfg_illegal.ini", "A", 0), 1);
    EXPECT_EQ(get("kbnresults.txt"), "Illegal line in INI file: bad in cfg\nIllegal line in INI file: bad in side\n");
    // A file changed since is another file: its bad lines are reported, once.
    put("cfg_illegal.ini", "A=1\nbad in cfg\nnew bad\n");
    for (int i = 0; i < 3; i++) EXPECT_EQ(IniGetInt("cfg_illegal.ini", "A", 0), 1);
    EXPECT_EQ(get("kbnresults.txt"), "Illegal line in INI file: bad in cfg\nIllegal line in INI file: bad in side\n"
                                     "Illegal line in INI file: bad in cfg\nIllegal line in INI file: new bad\n");
}

TEST_F(IniIllegal, ReportsFollowNoKbnresultFileOfTheConfiguration)
{
    struct {
        const char *cfg;
        const char *results;
    } cases[] = {
        {"NoKbnresultFile=0\n", "Illegal line in INI file: junk\n"},
        {"NoKbnresultFile=1\n", "<missing>"},
        {"NoKbnresultFile=abc\n", "Illegal line in INI file: junk\n"},
        {"NoKbnresultFile=2\n", "<missing>"},
        {"", "Illegal line in INI file: junk\n"},
    };
    int i = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cfg);
        char cfg[32], side[32];
        snprintf(cfg, sizeof cfg, "cfg_route%d.ini", i);
        snprintf(side, sizeof side, "side_route%d.ini", i);
        i++;
        snprintf(INI_FILE, sizeof INI_FILE, "%s", cfg);
        unlink("kbnresults.txt");
        put(cfg, c.cfg);
        put(side, "junk\n");
        IniGetInt(side, "X", 0);
        EXPECT_EQ(get("kbnresults.txt"), c.results);
    }
}

}  // namespace
