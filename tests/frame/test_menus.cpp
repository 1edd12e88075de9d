// Console menus driven through a file or a pipe on standard input, with the
// screen captured from standard output and the configuration file checked.
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <pthread.h>
#include <string>
#include <thread>

#include "tests/frame/frameio_fixture.h"
#include "frameio/inifile.h"
#include "frame/menus.h"

namespace {

// One printing of the menu up to its prompt, compared byte for byte. The title is a separate
// string because it is printed on entry and after a finished dialogue, but not again after an
// invalid choice.
const char MENU[] =
    "\n\t 1.  Test/Input Data\n\t 2.  Test/Continue\n\t 3.  Test/Exit\n\n"
    "\t 4.  Options/CPU\n\t 5.  Options/Preferences\n\t 6.  Advanced/Priority\n\n"
    "\t 7.  Help/About\nYour choice: ";
const char TITLE[] = "\t     Main Menu\n";
const char ACCEPT[] = "\nAccept the answers above? (Y): ";
// Printed by main_menu when it returns MENU_EOF. A dialogue that is called directly and runs out
// of input does not print it.
const char LEAVE[] = "\nEnd of input: leaving the menus.\n";

// The dialogues work on globals of the process and on kbn.ini, and they talk through descriptors 0
// and 1. The fixture sets the globals to known values before each test and swaps the descriptors
// around each call, so tests can compare exact prompts.
class Menus : public FrameIoDir {
protected:
    void SetUp() override
    {
        FrameIoDir::SetUp();
        MENUING = 1;
        THREAD_KILL = 0;
        // The flag is set at the end of an input and is not cleared by drive. A test that runs
        // several inputs must reset it itself, or the next dialogue would start as if its input
        // had already ended.
        menu_input_ended = 0;
        // These values appear as the defaults in the prompts, such as "(10000)" and "(30)", so the
        // expected texts in the tests depend on them.
        ITER_OUTPUT = 10000;
        ITER_OUTPUT_RES = 99999999;
        DISK_WRITE_TIME = 30;
        TWO_BACKUP_FILES = 1;
        PRIORITY = 1;
    }
    void TearDown() override
    {
        // Several tests raise the stop themselves. Left set, it would still be there for whatever
        // runs next in the same process.
        THREAD_KILL = 0;
        THREAD_STOP = 0;
        FrameIoDir::TearDown();
    }

    // Runs fn with fd as standard input and a file as standard output;
    // returns what fn printed.
    static std::string withStdin(int fd, const std::function<void()> &fn)
    {
        int ofd = open("menu_out.txt", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE(ofd, 0);
        int s0 = dup(0), s1 = dup(1);
        // Text already waiting in the stdio buffer belongs to the real output. Without this flush
        // it would be written after the swap and turn up in the captured text.
        fflush(stdout);
        dup2(fd, 0);
        dup2(ofd, 1);
        fn();
        // The buffer has to be emptied while descriptor 1 still points to the file. After the
        // restore the rest of the output would go to the real screen and be missing from the
        // result.
        fflush(stdout);
        // The saved copies put the original descriptors back before the file is read, so failure
        // messages of later checks are seen again.
        dup2(s0, 0);
        dup2(s1, 1);
        close(s0);
        close(s1);
        close(ofd);
        return get("menu_out.txt");
    }

    // Supplies the answers from a regular file, so the end of the string is the end of input and
    // no read can block. Answers are not echoed, which is why consecutive prompts follow each
    // other without a newline in the expected texts.
    static std::string drive(const std::string &input, const std::function<void()> &fn)
    {
        put("menu_in.txt", input);
        int fd = open("menu_in.txt", O_RDONLY);
        EXPECT_GE(fd, 0);
        std::string out = withStdin(fd, fn);
        close(fd);
        return out;
    }
};

TEST_F(Menus, InputDataPromptsBoundsAndWrites)
{
    put("kbn.ini", "PgenInputFile=old.npg\nPgenOutputFile=old.res\nPgenLine=7\nWorkDone=1\n");
    // The first answer replaces the input file and the empty one keeps old.res. The answers 0, -5
    // and 12x are each refused with the same message, 12 is taken, and the last empty line accepts
    // by the default Y.
    std::string out = drive("new.npg\n\n0\n-5\n12x\n12\n\n", menuInputData);
    const char *again = "Please enter a value between 1 and 999999999. Line number (7): ";
    EXPECT_EQ(out, std::string("Input file (from NewPgen):  (old.npg): Output file (Results):  (old.res): "
                               "Line number (7): ") +
                       again + again + again + ACCEPT);
    // Existing keys are changed in place and keep their order, while the new key Work is appended.
    // WorkDone goes from 1 back to 0 because new input means new work.
    EXPECT_EQ(get("kbn.ini"),
              "PgenInputFile=new.npg\nPgenOutputFile=old.res\nPgenLine=12\nWorkDone=0\nWork=0\n");
}

TEST_F(Menus, InputDataDefaultsWithoutConfiguration)
{
    std::string out = drive("\n\n\n\n", menuInputData);
    // An empty default is not shown in parentheses, so the label is followed directly by the
    // second colon.
    EXPECT_EQ(out, std::string("Input file (from NewPgen): : Output file (Results): : Line number (1): ") + ACCEPT);
    EXPECT_EQ(IniGetInt(INI_FILE, "Work", -1), 0);
    EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", -1), 1);
    EXPECT_EQ(IniGetInt(INI_FILE, "WorkDone", -1), 0);
    char s[100];
    IniGetString(INI_FILE, "PgenInputFile", s, sizeof s, "<none>");
    EXPECT_STREQ(s, "");
}

TEST_F(Menus, OverLongAnswersAreCutAndRefused)
{
    struct {
        size_t len;
        bool accepted;
    } cases[] = {{76, true}, {77, false}, {80, false}, {90, false}, {200, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        remove("kbn.ini");
        std::string name(c.len, 'a');
        // The same five lines are read differently in the two cases. With 76 characters the name
        // is taken, short.npg becomes the output file, out.txt is refused as a line number, the
        // empty line keeps 1 and y confirms. With a refused name the input question is asked
        // again, so short.npg answers it and out.txt becomes the output file.
        std::string out = drive(name + "\nshort.npg\nout.txt\n\ny\n", menuInputData);
        char s[100];
        IniGetString(INI_FILE, "PgenInputFile", s, sizeof s, "");
        if (c.accepted) {
            EXPECT_EQ(out.find("Maximum string length"), std::string::npos);
            EXPECT_EQ(s, name);
            IniGetString(INI_FILE, "PgenOutputFile", s, sizeof s, "");
            EXPECT_STREQ(s, "short.npg");  // the next line was the next answer
        } else {
            // The message appears once even for 200 characters. The remainder of an over-long line
            // must be thrown away, or it would be read as the answer to the repeated question.
            EXPECT_EQ(out, std::string("Input file (from NewPgen): : Maximum string length is 76 characters. "
                                       "Input file (from NewPgen): : Output file (Results): : "
                                       "Line number (1): ") +
                               ACCEPT);
            EXPECT_STREQ(s, "short.npg");
            IniGetString(INI_FILE, "PgenOutputFile", s, sizeof s, "");
            EXPECT_STREQ(s, "out.txt");
        }
    }
}

TEST_F(Menus, AnswerKeepsEightyCharactersAndDropsTheRest)
{
    char text[100] = "";
    std::string longline = std::string(80, 'b') + std::string(30, 'c');
    // The line has 110 characters. Cut to 80 it meets the limit of 80 given here, so it is
    // accepted without a second question and "next" stays unread.
    drive(longline + "\nnext\n", [&] { askStr("Name", text, 80); });
    EXPECT_EQ(std::string(text), std::string(80, 'b'));
    char buf[100];
    // A NUL byte ends an answer like a newline.
    std::string in("ab\0cd\n", 6);
    drive(in, [&] {
        EXPECT_EQ(menuReadLine(buf, sizeof buf), 2);
        EXPECT_STREQ(buf, "ab");
        EXPECT_EQ(menuReadLine(buf, sizeof buf), 2);
        EXPECT_STREQ(buf, "cd");
        EXPECT_EQ(menu_input_ended, 0);
        // At the end of input the result is 0 and the flag is set. Callers need the flag to tell
        // this from an empty answer.
        EXPECT_EQ(menuReadLine(buf, sizeof buf), 0);
        EXPECT_EQ(menu_input_ended, 1);
    });
    // A small buffer is never overrun.
    menu_input_ended = 0;
    // The size passed is 3, one less than the array, so two characters and the NUL fit. The last
    // element serves as a guard that must keep its 'x'.
    char small[4] = {'x', 'x', 'x', 'x'};
    drive("abcdefgh\n", [&] { EXPECT_EQ(menuReadLine(small, 3), 2); });
    EXPECT_STREQ(small, "ab");
    EXPECT_EQ(small[3], 'x');
}

TEST_F(Menus, ConfirmationDecidesWhetherAnythingIsWritten)
{
    // An empty answer means yes, and so does one that starts with y or Y. The other answers count
    // as no without being asked again, and a leading blank is not skipped, so " y" is a refusal.
    struct {
        const char *answer;
        bool written;
    } cases[] = {{"", true}, {"y", true}, {"Yes", true}, {"YES", true},
                 {"n", false}, {"No", false}, {"x", false}, {" y", false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        // The file is put back for each answer, so a refusal shows as a file that is unchanged to
        // the byte.
        put("kbn.ini", "PgenLine=3\n");
        drive(std::string("in.npg\nout.txt\n9\n") + c.answer + "\n", menuInputData);
        if (c.written)
            EXPECT_EQ(get("kbn.ini"),
                      "PgenLine=9\nWork=0\nPgenInputFile=in.npg\nPgenOutputFile=out.txt\nWorkDone=0\n");
        else
            EXPECT_EQ(get("kbn.ini"), "PgenLine=3\n");
    }
}

TEST_F(Menus, EndOfInputInsideADialogueStoresNothing)
{
    // The input stops at a later question each time. In the last two strings the number is
    // complete and only the confirmation is missing: the end of input must not pass for an empty
    // answer there, since that would mean yes.
    const char *inputs[] = {"", "a.npg\n", "a.npg\nb.txt\n", "a.npg\nb.txt\n5\n", "a.npg\nb.txt\n5"};
    for (const char *in : inputs) {
        SCOPED_TRACE(in);
        menu_input_ended = 0;
        put("kbn.ini", "PgenLine=3\n");
        drive(in, menuInputData);
        EXPECT_EQ(menu_input_ended, 1);
        EXPECT_EQ(get("kbn.ini"), "PgenLine=3\n");
    }
    // Preferences too: neither the globals nor the file change.
    menu_input_ended = 0;
    // Both answers are within their ranges and the input ends at the third question. The dialogue
    // must hold its answers apart until they are confirmed, otherwise ITER_OUTPUT would already be
    // 5.
    std::string out = drive("5\n500000\n", menuPreferences);
    EXPECT_EQ(out, "Iterations between screen outputs (10000): "
                   "Iterations between results file outputs (99999999): "
                   "Minutes between disk writes (30): ");
    EXPECT_EQ(ITER_OUTPUT, 10000);
    EXPECT_EQ(ITER_OUTPUT_RES, 99999999);
    EXPECT_EQ(get("kbn.ini"), "PgenLine=3\n");
}

TEST_F(Menus, PreferencesPromptsBoundsAndWrites)
{
    // Refused are 0 for the first question, 9999 and -5 for the second, and 9 and 1000000 for the
    // third. The values taken are 20, 50000 and 15, then "no" for the backup files, and the final
    // empty line confirms.
    std::string out = drive("0\n20\n9999\n-5\n50000\n9\n1000000\n15\nno\n\n", menuPreferences);
    EXPECT_EQ(out, std::string("Iterations between screen outputs (10000): "
                               "Please enter a value between 1 and 999999999. "
                               "Iterations between screen outputs (10000): "
                               "Iterations between results file outputs (99999999): "
                               "Please enter a value between 10000 and 999999999. "
                               "Iterations between results file outputs (99999999): "
                               "Please enter a value between 10000 and 999999999. "
                               "Iterations between results file outputs (99999999): "
                               "Minutes between disk writes (30): "
                               "Please enter a value between 10 and 999999. "
                               "Minutes between disk writes (30): "
                               "Please enter a value between 10 and 999999. "
                               "Minutes between disk writes (30): "
                               "Create Two Backup Files (Y): ") +
                       ACCEPT);
    EXPECT_EQ(ITER_OUTPUT, 20);
    EXPECT_EQ(ITER_OUTPUT_RES, 50000);
    EXPECT_EQ(DISK_WRITE_TIME, 15);
    EXPECT_EQ(TWO_BACKUP_FILES, 0);
    EXPECT_EQ(get("kbn.ini"),
              "OutputIterations=20\nResultsFileIterations=50000\nDiskWriteTime=15\nTwoBackupFiles=0\n");
}

TEST_F(Menus, BackupQuestionKeepsOrSets)
{
    struct {
        int before;
        const char *answer;
        int after;
        const char *shown;
    } cases[] = {{0, "", 0, "(N)"}, {1, "", 1, "(Y)"}, {0, "y", 1, "(N)"}, {0, "Yes", 1, "(N)"},
                 {1, "n", 0, "(Y)"}, {1, "maybe", 0, "(Y)"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        TWO_BACKUP_FILES = c.before;
        // Three empty lines keep the three numbers, the fourth line answers the backup question
        // and the last one confirms. An answer such as "maybe" counts as no and does not repeat
        // the question.
        std::string out = drive(std::string("\n\n\n") + c.answer + "\n\n", menuPreferences);
        EXPECT_NE(out.find(std::string("Create Two Backup Files ") + c.shown + ": "), std::string::npos);
        EXPECT_EQ(TWO_BACKUP_FILES, c.after);
        EXPECT_EQ(IniGetInt(INI_FILE, "TwoBackupFiles", -1), c.after);
        EXPECT_EQ(IniGetInt(INI_FILE, "OutputIterations", -1), 10000);  // defaults kept
        EXPECT_EQ(IniGetInt(INI_FILE, "DiskWriteTime", -1), 30);
    }
}

TEST_F(Menus, PriorityTextPromptAndWrite)
{
    std::string out = drive("11\n0\n7\ny\n", menuPriority);
    EXPECT_EQ(out,
              std::string("Pick a priority between 1 and 10 where 1 is the lowest priority and 10 is \n"
                          "the highest.\n"
                          "It is strongly recommended that you use the default priority of 1.  Your \n"
                          "throughput will probably not improve by using a higher priority.  The only \n"
                          "time you should raise the priority is when another process, such as a \n"
                          "screen saver, is stealing CPU cycles from this program.\n"
                          "Priority (1): Please enter a value between 1 and 10. "
                          "Priority (1): Please enter a value between 1 and 10. Priority (1): ") +
                  ACCEPT);
    EXPECT_EQ(PRIORITY, 7);
    EXPECT_EQ(get("kbn.ini"), "Priority=7\n");
}

TEST_F(Menus, LongLinesAreBrokenAfterBlanksCommasAndStops)
{
    std::string a75(75, 'a');
    // A line holds 75 characters, and the break goes after the last blank, comma or stop that
    // fits. With 70 letters and ".   " the blanks end at column 74 and are kept; with 74 letters
    // the comma fills column 75, so the blanks after it are skipped instead of starting the next
    // line. Without a place to break, 80 letters are split into 75 and 5.
    struct {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {a75, a75},                                          // fits: no newline added
        {a75 + "\n", a75 + "\n"},                            // the newline ends it
        {std::string(70, 'a') + " bcdefghij", std::string(70, 'a') + " \nbcdefghij"},
        {std::string(70, 'a') + ",bcdefghij", std::string(70, 'a') + ",\nbcdefghij"},
        {std::string(72, 'a') + ".bcdefghij", std::string(72, 'a') + ".\nbcdefghij"},
        {std::string(70, 'a') + ".   bcdefghij", std::string(70, 'a') + ".   \nbcdefghij"},
        {std::string(74, 'a') + ",   bc", std::string(74, 'a') + ",\nbc"},  // blanks skipped
        {"ab\ncd", "ab\ncd"},                                // newline inside a short text
        {"x\n  y", "x\n  y"},                                // blanks after a newline stay
        {std::string(80, 'z'), std::string(75, 'z') + "\n" + "zzzzz"},  // no place to break
        {std::string(74, 'a') + " " + std::string(74, 'b') + " c",
         std::string(74, 'a') + " \n" + std::string(74, 'b') + " \nc"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        // outputLongLine asks nothing, so the input is empty and drive serves only to capture the
        // output.
        std::string out = drive("", [&] { outputLongLine(c.in.c_str()); });
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(Menus, NumbersAreCheckedAsUnsignedAndStrictly)
{
    // With bounds 1 to 10 the value -5 is refused, as are numbers too large for the type and
    // digits followed by other text. Blanks around the number and a plus sign are allowed. With
    // min and max both 0 there is no range check: -5 is stored, and text that is not a number gets
    // the shorter message.
    struct {
        const char *answers;
        long min, max, start, result;
        const char *out;
    } cases[] = {
        {"\n", 1, 10, 4, 4, "N (4): "},
        {" 7 \n", 1, 10, 4, 7, "N (4): "},
        {"+8\n", 1, 10, 4, 8, "N (4): "},
        {"-5\n3\n", 1, 10, 4, 3, "N (4): Please enter a value between 1 and 10. N (4): "},
        {"5abc\n\n", 1, 10, 4, 4, "N (4): Please enter a value between 1 and 10. N (4): "},
        {"99999999999999999999\n\n", 1, 10, 4, 4, "N (4): Please enter a value between 1 and 10. N (4): "},
        {"10\n", 1, 10, 4, 10, "N (4): "},
        {"11\n1\n", 1, 10, 4, 1, "N (4): Please enter a value between 1 and 10. N (4): "},
        {"-5\n", 0, 0, 4, -5, "N (4): "},  // no bounds
        {"x\n6\n", 0, 0, 4, 6, "N (4): Please enter a number. N (4): "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answers);
        menu_input_ended = 0;
        // The variable is both the default shown in the prompt and the place for the result, so it
        // starts afresh for each row and keeps its value on an empty answer.
        long v = c.start;
        std::string out = drive(c.answers, [&] { askNum("N", &v, c.min, c.max); });
        EXPECT_EQ(v, c.result);
        EXPECT_EQ(out, c.out);
    }
}

TEST_F(Menus, MainMenuInvalidChoicesThenContinue)
{
    int r = -1;
    // Five answers are invalid, among them the empty line and "2x", which must not be read as 2.
    // The sixth selects Continue.
    std::string out = drive("8\n0\nabc\n\n2x\n2\n", [&] { r = main_menu(); });
    EXPECT_EQ(r, MENU_CONTINUE);
    std::string invalid = std::string(MENU) + "\t     Invalid choice\n";
    EXPECT_EQ(out, TITLE + invalid + invalid + invalid + invalid + invalid + MENU + "\n");
}

TEST_F(Menus, MainMenuEndsAtEndOfInput)
{
    // In the third case the input ends inside the dialogue. The menu must then leave at once:
    // neither the line number question nor a second menu appears before the closing message.
    struct {
        std::string in, tail;
    } cases[] = {
        {"", std::string(MENU) + LEAVE},
        {"9\n", std::string(MENU) + "\t     Invalid choice\n" + MENU + LEAVE},
        {"1\nx.npg\n", std::string(MENU) + "\nInput file (from NewPgen): : Output file (Results): : " + LEAVE},
        {"2", std::string(MENU) + "\n"},  // a last line without newline still counts
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        remove("kbn.ini");
        int r = -1;
        std::string out = drive(c.in, [&] { r = main_menu(); });
        EXPECT_EQ(r, c.in == "2" ? MENU_CONTINUE : MENU_EOF);
        EXPECT_EQ(out, TITLE + c.tail);
        EXPECT_FALSE(exists("kbn.ini"));
    }
}

TEST_F(Menus, MainMenuDialoguesReturnToTheTitle)
{
    int r = -1;
    // The answers in order: 4 and enter; 5 with four empty answers and n to refuse; 6 with 3 and
    // an empty line to accept; 7 with any text to go on; 2 to leave.
    std::string out = drive("4\n\n5\n\n\n\n\nn\n6\n3\n\n7\nanything\n2\n", [&] { r = main_menu(); });
    EXPECT_EQ(r, MENU_CONTINUE);
    std::string cpu = std::string("No CPU Information for now...\n") + "\nHit enter to continue: ";
    size_t at = 0;
    for (const std::string &piece :
         {std::string(TITLE) + MENU + "\n" + cpu + TITLE, std::string(MENU) + "\nIterations between screen outputs",
          std::string(ACCEPT) + TITLE, std::string("Priority (1): ") + ACCEPT + TITLE,
          std::string(MENU) + "\nPrimality Testing of k*b^n+/-1 Program - GPU Version 4.0.0\n",
          std::string("\nHit enter to continue: ") + TITLE + MENU + "\n"}) {
        // Each piece is searched from the end of the one before, which checks the order as well as
        // the presence. If one is missing the position stays, so the later pieces are still looked
        // for.
        size_t f = out.find(piece, at);
        EXPECT_NE(f, std::string::npos) << piece;
        if (f != std::string::npos) at = f + piece.size();
    }
    // The last piece must also be the end of the output, so nothing may be printed after the
    // choice of Continue.
    EXPECT_EQ(at, out.size());
    EXPECT_EQ(PRIORITY, 3);
    EXPECT_EQ(get("kbn.ini"), "Priority=3\n");  // the refused preferences were not written
}

// The menu runs in a child process because item 3 ends the program. Should main_menu return
// instead, the _exit(1) behind it makes the test fail.
TEST_F(Menus, ExitItemEndsWithZeroAndKeepsConfirmedAnswers)
{
    // Writes held in memory (working-directory mode) still reach the file.
    EXPECT_EXIT(
        {
            IniCache *p = openIniFile(INI_FILE, 1);
            p->immediate_writes = 0;
            drive("1\nin.npg\nout.txt\n4\n\n3\n", [] { main_menu(); });
            _exit(1);
        },
        ::testing::ExitedWithCode(0), "");
    // These reads take place in the parent, which does not share the child's memory. The values
    // can only have come through the file, so the exit path must have written the held changes.
    EXPECT_EQ(IniGetInt(INI_FILE, "PgenLine", -1), 4);
    char s[100];
    IniGetString(INI_FILE, "PgenInputFile", s, sizeof s, "");
    EXPECT_STREQ(s, "in.npg");
}

TEST_F(Menus, StopBeforeAnyPromptOrConfirmation)
{
    THREAD_KILL = 1;
    int r = -1;
    std::string out = drive("1\n", [&] { r = main_menu(); });
    EXPECT_EQ(r, MENU_KILLED);
    EXPECT_EQ(out, "");
    out = drive("\n", askContinue);
    EXPECT_EQ(out, "");
    // A y is waiting in the input, but with the stop set the answer must be 0 and no question may
    // be printed.
    out = drive("y\n", [&] { EXPECT_EQ(askOkCancel(), 0); });
    EXPECT_EQ(out, "");
}

// Writes the answers into a pipe and sets THREAD_KILL before the last one,
// so the dialogue sees the stop once that answer is read.
TEST_F(Menus, StopBeforeConfirmationStoresNothing)
{
    struct {
        const char *name;
        std::function<void()> dialogue;
        const char *first, *last;
    } cases[] = {
        {"input data", menuInputData, "in.npg\nout.txt\n", "5\n"},
        {"preferences", menuPreferences, "20\n50000\n15\n", "n\n"},
        {"priority", menuPriority, "", "9\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        THREAD_KILL = 0;
        put("kbn.ini", "PgenLine=3\n");
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The answers come from a second thread, so the stop is raised while the dialogue is
        // running. The write end stays open until the dialogue has returned, which means the
        // dialogue cannot end by reaching the end of input.
        std::thread writer([&] {
            std::string first = c.first;
            ssize_t w = write(fds[1], first.data(), first.size());
            THREAD_KILL = 1;
            w += write(fds[1], c.last, strlen(c.last));
            w += write(fds[1], "y\n", 2);  // a confirmation that must not be read
            (void)w;
        });
        std::string out = withStdin(fds[0], c.dialogue);
        // Once the writer has finished, all its bytes are in the pipe. Closing the write end after
        // that lets the read below return what is left without waiting for more.
        writer.join();
        close(fds[1]);
        // The confirmation stays unread (earlier answers may too when the
        // stop came first).
        char rest[64] = {0};
        // At least the two bytes of the confirmation must remain. Only the tail is compared,
        // because the amount before it depends on when the stop was noticed.
        ssize_t n = read(fds[0], rest, sizeof rest - 1);
        ASSERT_GE(n, 2);
        EXPECT_STREQ(rest + n - 2, "y\n");
        close(fds[0]);
        EXPECT_EQ(out.find("Accept"), std::string::npos);
        EXPECT_EQ(get("kbn.ini"), "PgenLine=3\n");
        EXPECT_EQ(ITER_OUTPUT, 10000);
        EXPECT_EQ(PRIORITY, 1);
    }
}

// This type may be written by a signal handler and read by the interrupted code.
volatile sig_atomic_t menuSignals = 0;
void menuTermHandler(int)
{
    menuSignals = menuSignals + 1;
    THREAD_KILL = 1;
}

// SIGTERM while the menu waits for an answer: the menu returns without
// waiting for more input and stores nothing.
TEST_F(Menus, SignalWhileWaitingEndsTheMenu)
{
    menuSignals = 0;
    struct sigaction sa, old;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = menuTermHandler;  // no SA_RESTART: the read is interrupted
    sigemptyset(&sa.sa_mask);
    ASSERT_EQ(sigaction(SIGTERM, &sa, &old), 0);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The nine bytes choose item 1 and answer the input file question, so the menu then blocks in
    // the output file question with the pipe empty.
    ASSERT_EQ(write(fds[1], "1\nin.npg\n", 9), 9);
    // The identity is taken here because inside the lambda pthread_self would name the killer
    // thread.
    pthread_t self = pthread_self();
    std::thread killer([&] {
        usleep(50000);
        // The signal is aimed at the thread that runs the menu. Sent to the whole process, it
        // could be handled by the other thread and leave the read waiting.
        pthread_kill(self, SIGTERM);
        // Whether the signal came before or during the read, one more line
        // lets the menu go on to its check.
        ssize_t w = write(fds[1], "\n", 1);
        (void)w;
    });
    int r = -1;
    std::string out = withStdin(fds[0], [&] { r = main_menu(); });
    // The killer must be done before the old action is restored. A SIGTERM arriving after that
    // would, under the default action, end the test process.
    killer.join();
    sigaction(SIGTERM, &old, nullptr);
    close(fds[0]);
    close(fds[1]);
    EXPECT_EQ(r, MENU_KILLED);
    EXPECT_EQ(menuSignals, 1);
    EXPECT_EQ(out.find("Accept"), std::string::npos);
    EXPECT_FALSE(exists("kbn.ini"));
}

TEST_F(Menus, HelpersOutsideTheDialogues)
{
    long v = 0;
    // Without a default an empty line only repeats the question, while "x" also gets the range
    // message. The result is 1 once a number is stored and 0 when the input ends first.
    std::string out = drive("\n\nx\n12\n", [&] { EXPECT_EQ(askNumNoDflt("Count", &v, 1, 20), 1); });
    EXPECT_EQ(v, 12);
    EXPECT_EQ(out, "Count: Count: Count: Please enter a value between 1 and 20. Count: ");
    menu_input_ended = 0;
    out = drive("\n", [&] { EXPECT_EQ(askNumNoDflt("Count", &v, 1, 20), 0); });  // ends at end of input
    EXPECT_EQ(out, "Count: Count: ");
    struct {
        const char *answer;
        char dflt;
        int yes;
    } yn[] = {{"\n", 'Y', 1}, {"\n", 'N', 0}, {"n\n", 'Y', 0}, {"yes\n", 'N', 1}};
    for (const auto &c : yn) {
        menu_input_ended = 0;
        int got = -1;
        out = drive(c.answer, [&] { got = askYesNo("Go on?", c.dflt); });
        EXPECT_EQ(got, c.yes) << c.answer << c.dflt;
        EXPECT_EQ(out, std::string("Go on? (") + c.dflt + "): ");
    }
    menu_input_ended = 0;
    // menuGetNumber does not ask again: an empty line and text that is not a number both give the
    // default passed in.
    drive("42\n\nzz\n", [&] {
        EXPECT_EQ(menuGetNumber(5), 42);
        EXPECT_EQ(menuGetNumber(5), 5);
        EXPECT_EQ(menuGetNumber(5), 5);
    });
}

}  // namespace
