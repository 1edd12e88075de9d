// Configuration cache: byte-exact rewrites, the "Time" rule, read rules,
// failures that must not clobber the file, and a kill during a rewrite.
#include <csignal>
#include <cerrno>
#include <fcntl.h>
#include <glob.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <vector>

#include "tests/frame/frameio_fixture.h"
#include "frameio/inifile.h"

namespace {

class IniFile : public FrameIoDir {};

// Reads one key through IniGetString. The large buffer holds the 5000-character values of the
// long-line test uncut, and returning a std::string copies the text, so a later call cannot change
// an earlier result.
std::string value(const char *file, const char *key, const char *dflt = "<none>")
{
    static char buf[100000];
    IniGetString(file, key, buf, sizeof buf, dflt);
    return buf;
}

// Temporary files of the rewrites of name ("<name>.<pid>.tmp"), any process.
int tempFilesOf(const char *name)
{
    // The pattern needs something between two dots, so "kbn.ini.123.tmp" counts but "kbn.ini.tmp"
    // does not.
    std::string pat = std::string(name) + ".*.tmp";
    glob_t g;
    int n = glob(pat.c_str(), 0, nullptr, &g) == 0 ? (int)g.gl_pathc : 0;
    globfree(&g);
    return n;
}

// The temporary name this process uses for name.
std::string ownTemp(const char *name) { return std::string(name) + "." + std::to_string(getpid()) + ".tmp"; }

// Identity of a file's current version. Replacing the file by a new one changes the inode, and
// writing into it changes the modification time, so comparing both notices either kind of rewrite.
struct FileId {
    ino_t ino;
    long sec, nsec;
};

FileId idOf(const char *name)
{
    struct stat st;
    EXPECT_EQ(stat(name, &st), 0) << name;
    return {st.st_ino, (long)st.st_mtim.tv_sec, (long)st.st_mtim.tv_nsec};
}

void expectUntouched(const FileId &before, const char *name)
{
    FileId after = idOf(name);
    EXPECT_EQ(before.ino, after.ino);
    EXPECT_EQ(before.sec, after.sec);
    EXPECT_EQ(before.nsec, after.nsec);
}

// One keyed write applied to a file, and the exact bytes it must leave.
struct WriteCase {
    const char *name;
    const char *before;
    const char *keyword;
    const char *value;  // null deletes
    const char *after;
};

// The rules behind the table: a keyed write searches only the lines above the first "Time" line,
// ignores letter case, and changes the first match. In "Time=t\nK=1\n" the K below Time is not
// found, so K=2 goes in as a new line above Time and K=1 stays. The keyword ends at the first '=',
// so "A=b=c" has the value "b=c".
const WriteCase write_cases[] = {
    {"new key above Time", "Foo=1\nTime=x\nBar=2\n", "Bar", "3", "Foo=1\nBar=3\nTime=x\nBar=2\n"},
    {"new key without Time goes last", "Foo=1\n", "Bar", "3", "Foo=1\nBar=3\n"},
    {"first duplicate changes", "A=1\nA=2\n", "A", "5", "A=5\nA=2\n"},
    {"keyword keeps its letter case", "Foo=1\n", "foo", "2", "Foo=2\n"},
    {"value with '='", "A=b=c\n", "B", "1", "A=b=c\nB=1\n"},
    {"change of A=b=c", "A=b=c\n", "a", "b=d", "A=b=d\n"},
    {"CRLF read, LF written", "A=1\r\nB=2\r\n", "C", "3", "A=1\nB=2\nC=3\n"},
    {"empty and illegal lines dropped", "A=1\n\n\r\njunk\nB=2\n", "C", "3", "A=1\nB=2\nC=3\n"},
    {"delete above Time", "X=1\nY=2\nTime=t\nX=3\n", "x", nullptr, "Y=2\nTime=t\nX=3\n"},
    {"delete only the first", "X=1\nX=2\n", "X", nullptr, "X=2\n"},
    {"Time in any case", "A=1\nTIME=0\n", "B", "2", "A=1\nB=2\nTIME=0\n"},
    {"key below Time is a new key", "Time=t\nK=1\n", "K", "2", "K=2\nTime=t\nK=1\n"},
    {"empty value", "A=1\n", "A", "", "A=\n"},
    {"blanks kept", "A= x \n", "B", " y", "A= x \nB= y\n"},
};

TEST_F(IniFile, KeyedWritesLeaveExactBytes)
{
    for (const WriteCase &c : write_cases) {
        SCOPED_TRACE(c.name);
        // All cases share one file name, so each put must also replace what the cache holds from
        // the case before.
        put("kbn.ini", c.before);
        IniWriteString("kbn.ini", c.keyword, c.value);
        EXPECT_EQ(get("kbn.ini"), c.after);
    }
}

TEST_F(IniFile, ReadRules)
{
    put("kbn.ini", "Foo=1\nTime=x\nBar=2\nA=b=c\nDup=first\nDup=second\nCr=v\r\n\nSp= a b \n");
    EXPECT_EQ(value("kbn.ini", "Bar"), "2");  // reads search below Time too
    EXPECT_EQ(value("kbn.ini", "a"), "b=c");
    EXPECT_EQ(value("kbn.ini", "DUP"), "first");
    EXPECT_EQ(value("kbn.ini", "Cr"), "v");
    EXPECT_EQ(value("kbn.ini", "Sp"), " a b ");
    EXPECT_EQ(value("kbn.ini", "Missing"), "<none>");
    // A null default reads as an empty string.
    EXPECT_EQ(value("kbn.ini", "Missing", nullptr), "");

    IniWriteString("kbn.ini", "Bar", "3");
    EXPECT_EQ(value("kbn.ini", "Bar"), "3");  // first match: the new line above Time

    // Room for three characters and the terminator: " a b " is cut to " a ", while "b=c" just
    // fits.
    char small[4];
    IniGetString("kbn.ini", "Foo", small, sizeof small, nullptr);
    EXPECT_STREQ(small, "1");
    IniGetString("kbn.ini", "A", small, sizeof small, nullptr);
    EXPECT_STREQ(small, "b=c");
    IniGetString("kbn.ini", "Sp", small, sizeof small, nullptr);
    EXPECT_STREQ(small, " a ");
}

TEST_F(IniFile, EditsOnDiskAreSeenAtTheNextAccess)
{
    put("kbn.ini", "A=1\nB=2\n");
    EXPECT_EQ(IniGetInt("kbn.ini", "A", 0), 1);
    put("kbn.ini", "A=7\nB=2\nC=9\n");
    EXPECT_EQ(IniGetInt("kbn.ini", "A", 0), 7);
    // The rewrite must start from the lines now on disk. Written from the first read, it would
    // bring back A=1 and lose C=9.
    IniWriteInt("kbn.ini", "B", 5);
    EXPECT_EQ(get("kbn.ini"), "A=7\nB=5\nC=9\n");
}

// The leading number counts and the rest is ignored, so "123abc" gives 123. The default is for a
// missing key only: "abc" is present and gives 0, not 5. D has 20 digits, too many for a signed
// 64-bit value, and is read from its first 19 characters.
TEST_F(IniFile, IntegerConversion)
{
    put("kbn.ini", "A=123abc\nB=abc\nC=-42\nD=12345678901234567890\nE=  17\n");
    EXPECT_EQ(IniGetInt("kbn.ini", "A", 5), 123);
    EXPECT_EQ(IniGetInt("kbn.ini", "B", 5), 0);
    EXPECT_EQ(IniGetInt("kbn.ini", "C", 5), -42);
    EXPECT_EQ(IniGetInt("kbn.ini", "D", 5), 1234567890123456789L);  // 19 characters
    EXPECT_EQ(IniGetInt("kbn.ini", "E", 5), 17);
    EXPECT_EQ(IniGetInt("kbn.ini", "F", -5), -5);
    // One below the smallest 32-bit int, so a value squeezed through int on the way out or back
    // would change.
    IniWriteInt("kbn.ini", "F", -2147483649L);
    EXPECT_EQ(IniGetInt("kbn.ini", "F", 0), -2147483649L);
    EXPECT_EQ(value("kbn.ini", "F"), "-2147483649");
}

TEST_F(IniFile, LongLinesReadBackWhole)
{
    // What the program writes itself must read back unchanged.
    std::string path(299, 'p');
    std::string k(5000, '7');
    std::string v300(300, 'v');
    put("kbn.ini", "PgenInputFile=" + path + "\nTime=t\n");
    EXPECT_EQ(value("kbn.ini", "PgenInputFile"), path);
    IniWriteString("kbn.ini", "Last_Processed_k", k.c_str());
    // Here the keyword itself is 5002 characters long, so neither side of the '=' may have a short
    // limit.
    IniWriteString("kbn.ini", ("ks" + k).c_str(), "1");
    IniWriteString("kbn.ini", "V", v300.c_str());
    EXPECT_EQ(get("kbn.ini"), "PgenInputFile=" + path + "\nLast_Processed_k=" + k + "\nks" + k +
                                  "=1\nV=" + v300 + "\nTime=t\n");
    EXPECT_EQ(value("kbn.ini", "Last_Processed_k"), k);
    EXPECT_EQ(IniGetInt("kbn.ini", ("ks" + k).c_str(), 0), 1);
    EXPECT_EQ(value("kbn.ini", "V"), v300);

    // An 85-character line is one line, not two pieces.
    std::string line85 = "Key=" + std::string(81, 'x');
    put("kbn.ini", line85 + "\n");
    EXPECT_EQ(value("kbn.ini", "Key"), std::string(81, 'x'));
    IniWriteString("kbn.ini", "Other", "1");
    EXPECT_EQ(get("kbn.ini"), line85 + "\nOther=1\n");
}

// Writes that would leave the same content must not touch the file at all, so inode and
// modification time are compared as well as the bytes.
TEST_F(IniFile, UnchangedValueWritesNothing)
{
    put("kbn.ini", "Foo=1\nTime=t\nBar=2\n");
    FileId before = idOf("kbn.ini");
    // Lets the clock move on, so that a rewrite would get a visibly different modification time.
    usleep(20000);
    IniWriteString("kbn.ini", "foo", "1");
    IniWriteInt("kbn.ini", "Foo", 1);
    IniWriteString("kbn.ini", "Missing", nullptr);  // delete of an absent key
    IniWriteString("kbn.ini", "Bar", nullptr);      // stands only below Time
    // Line numbers start at 1 and the file has three lines, so 0 and 4 lie just outside the range
    // at either end.
    IniDeleteLine("kbn.ini", 0);
    IniDeleteLine("kbn.ini", 4);
    expectUntouched(before, "kbn.ini");
    EXPECT_EQ(get("kbn.ini"), "Foo=1\nTime=t\nBar=2\n");

    // Deleting from a file that does not exist must not create it.
    IniWriteString("nothere.ini", "A", nullptr);
    EXPECT_FALSE(exists("nothere.ini"));
}

TEST_F(IniFile, DeleteLineByNumber)
{
    put("kbn.ini", "A=1\nB=2\nTime=t\nC=3\n");
    IniCache *p = openIniFile("kbn.ini", 1);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(p->num_lines, 4u);
    EXPECT_STREQ(p->lines[1]->keyword, "B");
    EXPECT_STREQ(p->lines[1]->value, "2");
    EXPECT_EQ(p->lines[1]->active, 1);
    IniDeleteLine("kbn.ini", 4);  // below Time: by number it is allowed
    EXPECT_EQ(get("kbn.ini"), "A=1\nB=2\nTime=t\n");
    // Numbers refer to the file as it stands at the call; this one removes A.
    IniDeleteLine("kbn.ini", 1);
    EXPECT_EQ(get("kbn.ini"), "B=2\nTime=t\n");
}

TEST_F(IniFile, ShortFormsUseIniFile)
{
    // The short forms take the file name from the global INI_FILE, so changing it redirects them.
    snprintf(INI_FILE, sizeof INI_FILE, "short.ini");
    put("short.ini", "A=4\n");
    EXPECT_EQ(IniFileGetInt("A", 0), 4);
    IniFileWriteInt("B", 9);
    IniFileDeleteKey("A");
    EXPECT_EQ(get("short.ini"), "B=9\n");
}

// The value passed to the write lies in the cache that the write is about to change. It must still
// arrive whole, whatever the call does with the cached lines.
TEST_F(IniFile, ArgumentsMayPointIntoTheCache)
{
    put("kbn.ini", "PgenInputFile=in.txt\nOldInputFile=x\n");
    IniCache *p = openIniFile("kbn.ini", 1);
    ASSERT_EQ(p->num_lines, 2u);
    IniWriteString("kbn.ini", "OldInputFile", p->lines[0]->value);
    EXPECT_EQ(get("kbn.ini"), "PgenInputFile=in.txt\nOldInputFile=in.txt\n");
    // Opened again because the write may have replaced the lines that the old pointer led to.
    p = openIniFile("kbn.ini", 1);
    EXPECT_EQ(value("kbn.ini", p->lines[1]->keyword), "in.txt");
}

TEST_F(IniFile, MissingFileReadsEmptyAndIsCreated)
{
    // With this mask a file created with mode 0666 ends up as 0644, the mode checked below. The
    // old mask is put back at the end.
    mode_t old = umask(022);
    EXPECT_EQ(IniGetInt("fresh.ini", "A", 3), 3);
    // A read of a missing file gives the default and leaves nothing on disk; the first write
    // creates the file.
    EXPECT_FALSE(exists("fresh.ini"));
    IniWriteInt("fresh.ini", "A", 1);
    EXPECT_EQ(get("fresh.ini"), "A=1\n");
    struct stat st;
    ASSERT_EQ(stat("fresh.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    EXPECT_EQ(tempFilesOf("fresh.ini"), 0);
    umask(old);
}

// The configuration may be a link to a file elsewhere. A rewrite has to replace the target's
// content, keep its mode, and leave the link a link; renaming a new file over "kbn.ini" itself
// would turn the link into a regular file.
TEST_F(IniFile, RewriteKeepsModeAndSymlink)
{
    put("real.ini", "A=1\n");
    ASSERT_EQ(chmod("real.ini", 0640), 0);
    ASSERT_EQ(symlink("real.ini", "kbn.ini"), 0);
    IniWriteInt("kbn.ini", "A", 2);
    struct stat st;
    // lstat looks at the link itself, where stat would report its target.
    ASSERT_EQ(lstat("kbn.ini", &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(get("real.ini"), "A=2\n");
    ASSERT_EQ(stat("real.ini", &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST_F(IniFile, TemporaryNameIsThisProcessesAndNeverFollowed)
{
    ASSERT_EQ(mkdir("elsewhere", 0700), 0);
    put("elsewhere/victim", "precious\n");
    put("kbn.ini", "A=1\n");
    // The fixed name of other programs is not ours: a link there changes nothing.
    ASSERT_EQ(symlink("elsewhere/victim", "kbn.ini.tmp"), 0);
    IniWriteInt("kbn.ini", "A", 2);
    EXPECT_EQ(get("kbn.ini"), "A=2\n");
    EXPECT_EQ(get("elsewhere/victim"), "precious\n");
    // A link planted at our own name: the write fails and says so.
    ASSERT_EQ(symlink("elsewhere/victim", ownTemp("kbn.ini").c_str()), 0);
    testing::internal::CaptureStdout();
    // The failure message is expected on the screen with VERBOSE set.
    VERBOSE = 1;
    IniWriteInt("kbn.ini", "A", 3);
    VERBOSE = 0;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not write the configuration file kbn.ini"), std::string::npos) << out;
    EXPECT_EQ(get("elsewhere/victim"), "precious\n");
    // The refused write leaves the earlier value 2 in the file, and the link at the temporary name
    // is neither followed nor removed.
    EXPECT_EQ(get("kbn.ini"), "A=2\n");
    struct stat st;
    ASSERT_EQ(lstat(ownTemp("kbn.ini").c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    // A stale regular file of ours at that name is replaced.
    ASSERT_EQ(unlink(ownTemp("kbn.ini").c_str()), 0);
    // A regular file can be left over from a killed process that had the same process number, so
    // it must not block the write.
    put(ownTemp("kbn.ini").c_str(), "stale");
    IniWriteInt("kbn.ini", "A", 4);
    EXPECT_EQ(get("kbn.ini"), "A=4\n");
    EXPECT_FALSE(exists(ownTemp("kbn.ini").c_str()));
}

// Each file starts with its own K. Going back through them in reverse order adds J, and the final
// pass compares whole files, so a cache mixed up between two paths would show as a wrong K or J.
// For example, many05.ini must end as "K=5\nJ=105\n".
TEST_F(IniFile, ManyPathsKeepTheirOwnCaches)
{
    const int n = 37;
    for (int i = 0; i < n; i++) {
        char name[32], text[32];
        snprintf(name, sizeof name, "many%02d.ini", i);
        snprintf(text, sizeof text, "K=%d\n", i);
        put(name, text);
        EXPECT_EQ(IniGetInt(name, "K", -1), i);
    }
    for (int i = n - 1; i >= 0; i--) {
        char name[32];
        snprintf(name, sizeof name, "many%02d.ini", i);
        IniWriteInt(name, "J", 100 + i);
        IniCache *p = openIniFile(name, 0);
        ASSERT_NE(p, nullptr);
        // The cache handed out must belong to the path asked for, not to one used before.
        EXPECT_STREQ(p->filename, name);
    }
    for (int i = 0; i < n; i++) {
        char name[32], text[48];
        snprintf(name, sizeof name, "many%02d.ini", i);
        snprintf(text, sizeof text, "K=%d\nJ=%d\n", i, 100 + i);
        EXPECT_EQ(get(name), text);
    }
}

// Held changes: the file is not read again once changed, but every change is
// written through, so nothing of the run lives in memory only.
TEST_F(IniFile, HeldChangesAreWrittenThrough)
{
    put("held.ini", "A=1\n");
    IniCache *p = openIniFile("held.ini", 1);
    ASSERT_NE(p, nullptr);
    // Switches this cache to held changes. The same pointer is used again below to look at dirty.
    p->immediate_writes = 0;
    EXPECT_EQ(IniGetInt("held.ini", "A", 0), 1);
    put("held.ini", "A=5\n");
    EXPECT_EQ(IniGetInt("held.ini", "A", 0), 5);  // clean: still re-read
    IniWriteInt("held.ini", "B", 2);
    EXPECT_EQ(p->dirty, 1);
    // The change is on disk although the cache is marked dirty.
    EXPECT_EQ(get("held.ini"), "A=5\nB=2\n");
    put("held.ini", "A=9\n");
    EXPECT_EQ(IniGetInt("held.ini", "A", 0), 5);  // dirty: never read again
    EXPECT_EQ(IniGetInt("held.ini", "B", 0), 2);
    // Reading from a dirty cache does not write it back, so the outside edit is still there.
    EXPECT_EQ(get("held.ini"), "A=9\n");
    IniWriteInt("held.ini", "C", 3);              // the next change writes the memory copy
    // The memory copy wins: A=9, edited from outside, is replaced by the held A=5.
    EXPECT_EQ(get("held.ini"), "A=5\nB=2\nC=3\n");
}

TEST_F(IniFile, IllegalLinesAreReportedOnceAfterTheRead)
{
    put("kbn.ini", "A=1\ngarbage here\nB=2\n");
    EXPECT_EQ(IniGetInt("kbn.ini", "B", 0), 2);
    // The illegal line is skipped, B after it is still read, and one message goes to the results
    // file.
    EXPECT_EQ(get("kbnresults.txt"), "Illegal line in INI file: garbage here\n");

    // The report's NoKbnresultFile lookup uses the lines just read.
    put("kbn.ini", "NoKbnresultFile=1\nbad\n");
    EXPECT_EQ(IniGetInt("kbn.ini", "NoKbnresultFile", 0), 1);
    // The text is still the first message alone, since NoKbnresultFile=1 held back the one for
    // "bad".
    EXPECT_EQ(get("kbnresults.txt"), "Illegal line in INI file: garbage here\n");

    // With a console the message goes to the screen only.
    NO_GUI = 0;
    VERBOSE = 1;
    put("kbn.ini", "bad2\n");
    testing::internal::CaptureStdout();
    IniGetInt("kbn.ini", "A", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "Illegal line in INI file: bad2\n");
    EXPECT_EQ(get("kbnresults.txt"), "Illegal line in INI file: garbage here\n");

    // A long illegal line gives a message of at most 129 characters.
    VERBOSE = 0;
    NO_GUI = 1;
    // Removes the earlier messages, so that the size below is that of one message.
    unlink("kbnresults.txt");
    put("kbn.ini", std::string(500, 'z') + "\n");
    IniGetInt("kbn.ini", "A", 0);
    std::string msg = get("kbnresults.txt");
    // The prefix "Illegal line in INI file: " takes 26 characters and the newline one, which
    // leaves 102 of the 500 z's.
    EXPECT_EQ(msg.size(), 129u);
    EXPECT_EQ(msg.back(), '\n');
}

// The setting stands in kbn.ini, not in the file with the illegal line, and must still suppress
// the message. The junk line defines no key, so A reads as its default 3.
TEST_F(IniFile, IllegalLineInAnotherFileLooksUpTheConfiguration)
{
    put("kbn.ini", "NoKbnresultFile=1\n");
    put("other.ini", "junk\n");
    EXPECT_EQ(IniGetInt("other.ini", "A", 3), 3);
    EXPECT_FALSE(exists("kbnresults.txt"));
}

// Runs body in a child process and returns its exit status.
template <class F> int inChild(F body)
{
    pid_t pid = fork();
    if (pid == 0) {
        body();
        // _exit skips exit handlers and destructors, so the child does not run the clean-up of the
        // test program it was copied from.
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // This is the raw status of waitpid, to be taken apart with WIFEXITED and WEXITSTATUS. Test
    // failures recorded in the child would not reach the parent, so the bodies report through
    // their exit codes.
    return status;
}

// A file that cannot be opened must not be taken for an empty one, or the next write would replace
// it with just the new key.
TEST_F(IniFile, FailedOpenForReadingNeverClobbers)
{
    put("kbn.ini", "A=1\nB=2\n");
    put("fresh_emfile.ini", "X=1\n");
    // Too many open files: a fresh cache and a cache read before.
    int st = inChild([] {
        // Fills the cache for kbn.ini while files can still be opened; fresh_emfile.ini is left
        // unread, so both situations are covered.
        if (IniGetInt("kbn.ini", "A", 0) != 1) _exit(3);
        std::vector<int> fds;
        // Uses up every free descriptor, so each later open in this process fails.
        for (;;) {
            int fd = open("/dev/null", O_RDONLY);
            if (fd < 0) break;
            fds.push_back(fd);
        }
        IniWriteInt("kbn.ini", "C", 3);
        IniWriteInt("fresh_emfile.ini", "Y", 3);
        if (IniGetInt("kbn.ini", "A", 0) != 1) _exit(4);  // cached lines kept
        // Reached only if the cached value was still 1; codes 3 and 4 tell which check failed.
        for (int fd : fds) close(fd);
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(get("kbn.ini"), "A=1\nB=2\n");
    EXPECT_EQ(get("fresh_emfile.ini"), "X=1\n");

    // No permission to read.
    ASSERT_EQ(chmod("kbn.ini", 0600), 0);
    // Anyone may now create files in the folder, so only the unreadable file itself can stop the
    // write.
    ASSERT_EQ(chmod(".", 0777), 0);
    st = inChild([] {
        // Root is not bound by mode bits, so a root child first becomes user 65534, to whom mode
        // 0600 gives nothing. Any other user takes the bits away from its own file. The group
        // changes first, because after setuid the process may no longer change it.
        if (geteuid() == 0) {
            if (setgid(65534) != 0 || setuid(65534) != 0) _exit(5);
        } else {
            chmod("kbn.ini", 0);
        }
        IniWriteInt("kbn.ini", "C", 3);
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    // Makes the file readable again for the comparison.
    chmod("kbn.ini", 0600);
    EXPECT_EQ(get("kbn.ini"), "A=1\nB=2\n");
}

// The folder is writable, so putting a new file in place of the old one would succeed. The rewrite
// has to respect the file's own 0444 mode instead.
TEST_F(IniFile, ReadOnlyFileIsNotRewritten)
{
    put("kbn.ini", "A=1\n");
    ASSERT_EQ(chmod(".", 0777), 0);
    ASSERT_EQ(chmod("kbn.ini", 0444), 0);
    if (geteuid() == 0) {
        // Gives the file to the user that the child turns into, so the child is the owner, as it
        // is in a run without root.
        ASSERT_EQ(chown("kbn.ini", 65534, 65534), 0);
    }
    int st = inChild([] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(5);
        IniWriteInt("kbn.ini", "A", 2);
        // The value 2 must not live on in memory after the failed write: exit code 6 means that
        // the read did not return the file's 1.
        _exit(IniGetInt("kbn.ini", "A", 0) == 1 ? 0 : 6);  // the next read shows the file
    });
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), 0);
    EXPECT_EQ(get("kbn.ini"), "A=1\n");
    struct stat sb;
    ASSERT_EQ(stat("kbn.ini", &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0444u);
}

TEST_F(IniFile, FailedWriteKeepsTheOldFile)
{
    put("kbn.ini", "A=1\n");
    int st = inChild([] {
        // Past the size limit this signal would kill the process. Ignored, it lets the write fail
        // with an error that the library can handle.
        signal(SIGXFSZ, SIG_IGN);
        // The new content, "A=1", "Long=" and 300 v's, is far over 64 bytes, so the write breaks
        // off part way.
        struct rlimit rl = {64, 64};
        setrlimit(RLIMIT_FSIZE, &rl);
        IniWriteString("kbn.ini", "Long", std::string(300, 'v').c_str());
        _exit(0);
    });
    EXPECT_TRUE(WIFEXITED(st));
    EXPECT_EQ(get("kbn.ini"), "A=1\n");
    // The partly written temporary file is removed too.
    EXPECT_EQ(tempFilesOf("kbn.ini"), 0);

    // The failure is reported on the screen.
    testing::internal::CaptureStdout();
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {64, 64};
        setrlimit(RLIMIT_FSIZE, &rl);
        VERBOSE = 1;
        IniWriteString("kbn.ini", "Long", std::string(300, 'v').c_str());
        // _exit does not flush stdio, so the parent sees the message only if it had already left
        // the child's buffer.
        _exit(0);
    }
    waitpid(pid, &st, 0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Could not write the configuration file kbn.ini"), std::string::npos) << out;
}

TEST_F(IniFile, KillDuringRewriteLeavesACompleteFile)
{
    // Each line is 70 bytes, so 3000 keys make 210000 bytes. A rewrite of that size takes long
    // enough for a kill to land inside it.
    const int nkeys = frameioSanitized() ? 800 : 3000;
    std::string body;
    for (int i = 0; i < nkeys; i++) {
        char line[128];
        snprintf(line, sizeof line, "Key%05d=%s\n", i, std::string(60, (char)('a' + i % 26)).c_str());
        body += line;
    }
    put("big.ini", body);
    const int rounds = frameioSanitized() ? 12 : 40;
    srand(12345);
    int torn_tmp = 0;
    time_t start = time(nullptr);
    // Ends after the given rounds or about 60 seconds, whichever comes first, so a slow machine
    // does not stall the suite.
    for (int r = 0; r < rounds && time(nullptr) - start < 60; r++) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // Never leaves this loop, so the child cannot run on into the test code; the kill ends
            // it.
            for (long i = 0;; i++) IniWriteInt("big.ini", "Counter", i);
        }
        // Waits between 2 and just under 32 milliseconds, so the kills fall at different points of
        // a rewrite.
        usleep(2000 + rand() % 30000);
        kill(pid, SIGKILL);
        int st;
        waitpid(pid, &st, 0);
        // Death by signal shows that the child was still writing and had not ended by itself.
        ASSERT_TRUE(WIFSIGNALED(st));
        // Each killed writer can leave a file under its own process number, so the count grows
        // over the rounds and the last one covers them all.
        torn_tmp = tempFilesOf("big.ini");

        std::string now = get("big.ini");
        ASSERT_GE(now.size(), body.size()) << "round " << r;
        // The original keys must come through byte for byte, whatever moment the kill hit.
        ASSERT_EQ(now.compare(0, body.size(), body), 0) << "round " << r;
        std::string tail = now.substr(body.size());
        // An empty tail is allowed: the child may die before its first rewrite is complete.
        // Otherwise the tail is one whole line, "Counter=" with 8 characters, at least one digit
        // and the newline, hence more than 9. The children count up from 0, so no minus sign can
        // appear.
        if (!tail.empty()) {
            ASSERT_EQ(tail.compare(0, 8, "Counter="), 0) << tail;
            ASSERT_EQ(tail.back(), '\n') << tail;
            ASSERT_GT(tail.size(), 9u);
            for (size_t i = 8; i + 1 < tail.size(); i++) ASSERT_TRUE(isdigit((unsigned char)tail[i])) << tail;
        }
    }
    // The next write starts from the complete file; the killed writers'
    // temporary files (names of their own) never become the file.
    IniWriteInt("big.ini", "Counter", -1);
    EXPECT_EQ(get("big.ini"), body + "Counter=-1\n");
    EXPECT_FALSE(exists(ownTemp("big.ini").c_str()));
    // Recorded for information only: whether a kill hits a rewrite depends on timing, so no count
    // is demanded.
    RecordProperty("rounds_with_torn_temp_file", torn_tmp);
}

}  // namespace
