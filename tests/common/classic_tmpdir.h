// Fixture of the checkpoint and V1 tests: each test runs in a fresh
// temporary folder with the output flags and file names reset.
#ifndef KBN_CLASSIC_TMPDIR_H
#define KBN_CLASSIC_TMPDIR_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <ftw.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "frameio/output.h"
#include "frameio/settings.h"

// Callback for nftw, called once for each entry. A non-zero result stops the walk, so the first
// entry that cannot be removed leaves the rest of the folder in place.
inline int classicRemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    chmod(path, 0700);
    return remove(path);
}

inline bool classicSanitized() { return getenv("KBN_SANITIZED") != nullptr; }

class ClassicTmpDir : public ::testing::Test {
protected:
    std::string dir;
    std::string oldcwd;

    void SetUp() override
    {
        // Without buffering, printed text reaches the descriptor at once, so a forked child
        // inherits no pending output that it could print a second time.
        setvbuf(stdout, nullptr, _IONBF, 0);
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        oldcwd = buf;
        // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
        char tmpl[] = "/tmp/kbnclassic.XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(chdir(dir.c_str()), 0);
        VERBOSE = 0;
        MENUING = 0;
        NO_GUI = 1;
        verbose = 0;
        snprintf(INI_FILE, sizeof INI_FILE, "kbn.ini");
        snprintf(RESFILE, sizeof RESFILE, "kbnresults.txt");
        snprintf(LOGFILE, sizeof LOGFILE, "kbnprime.log");
        results_stamp_time = time(nullptr);  // no stamps in the results file
        log_stamp_time = time(nullptr);
    }

    void TearDown() override
    {
        if (chdir(oldcwd.c_str()) != 0) ADD_FAILURE() << "cannot return to " << oldcwd;
        // FTW_DEPTH hands over a folder's contents before the folder itself, which can only be
        // removed once empty. FTW_PHYS reports links without following them.
        nftw(dir.c_str(), classicRemoveEntry, 16, FTW_DEPTH | FTW_PHYS);
        VERBOSE = 0;
        MENUING = 0;
    }

    static std::string slurp(const char *name)
    {
        std::string s;
        FILE *f = fopen(name, "rb");
        // The marker keeps a missing file distinct from an empty one, which gives "".
        if (!f) return "<missing>";
        char b[65536];
        size_t n;
        while ((n = fread(b, 1, sizeof b, f)) > 0) s.append(b, n);
        fclose(f);
        return s;
    }

    static void spill(const char *name, const std::string &content)
    {
        FILE *f = fopen(name, "wb");
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
    }

    static bool exists(const char *name)
    {
        struct stat st;
        // stat follows links, so a dangling link counts as absent.
        return stat(name, &st) == 0;
    }
};

#endif
