// A private working folder per test (tests of one executable may run in
// parallel processes) holding its own configuration file.
#ifndef KBN_PRP_TESTDIR_H
#define KBN_PRP_TESTDIR_H

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

// Gives a test a new folder under /tmp as its working directory and takes it away afterwards.
// enter has to come first, because it stores the old directory and the folder's path that leave
// uses to go back and to delete. The existence check and the listing work on the current
// directory, so they describe the folder only between those two calls.
struct PrpTestDir {
    std::string old_cwd;
    std::string dir;

    void enter()
    {
        char buf[4096];
        if (getcwd(buf, sizeof(buf)))
            old_cwd = buf;
        char tmpl[] = "/tmp/kbnprpXXXXXX";
        char *d = mkdtemp(tmpl);
        if (!d)
            abort();
        dir = d;
        if (chdir(d) != 0)
            abort();
    }

    void leave()
    {
        // Going back comes first, so the process no longer stands in the folder when it is
        // removed.
        if (!old_cwd.empty() && chdir(old_cwd.c_str()) != 0)
            abort();
        if (!dir.empty()) {
            DIR *dp = opendir(dir.c_str());
            if (dp) {
                struct dirent *e;
                while ((e = readdir(dp)) != nullptr) {
                    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                        continue;
                    std::string p = dir + "/" + e->d_name;
                    unlink(p.c_str());
                }
                closedir(dp);
            }
            // rmdir takes only an empty folder, hence the unlink loop before it.
            rmdir(dir.c_str());
        }
    }

    static bool exists(const char *name)
    {
        struct stat sb;
        return stat(name, &sb) == 0;
    }

    // Names of the files in the folder, sorted.
    std::string listing() const
    {
        std::string out;
        DIR *dp = opendir(".");
        if (!dp)
            return out;
        std::vector<std::string> names;
        struct dirent *e;
        while ((e = readdir(dp)) != nullptr) {
            if (e->d_name[0] == '.')
                continue;
            names.push_back(e->d_name);
        }
        closedir(dp);
        std::sort(names.begin(), names.end());
        for (auto &n : names)
            out += n + " ";
        return out;
    }
};

#include <algorithm>
#include <vector>

inline bool kbnSanitized()
{
    // Unset, empty and "0" mean off; other text, such as "1", means on.
    const char *s = getenv("KBN_SANITIZED");
    return s && *s && strcmp(s, "0") != 0;
}

#endif
