// Console menus: bounded prompts on standard input and the dialogues that
// write their answers into the configuration file.
#include "frame/menus.h"

#include <cctype>
#include <cstdarg>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "frameio/inifile.h"
#include "frameio/output.h"
#include "frameio/settings.h"

// Runs a numbered main menu on standard input and hands each choice to a dialogue. Input arrives
// through menuReadLine, which the ask functions wrap with a prompt, a default and a check of the
// answer. The three editing dialogues collect answers in local copies and touch the settings and
// the configuration file only after askOkCancel returns 1. The end of input is remembered in
// menu_input_ended and a stop in THREAD_KILL; once either is set, prompts return without waiting,
// so control falls back to main_menu, which turns the state into its return code.
int menu_input_ended = 0;

// Screen output of the menus; the text is cut to the buffer, never overrun.
static void menuPrintf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void menuPrintf(const char *fmt, ...)
{
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    OutputStr(buf);
}

// Nothing more can be asked: a stop by SIGTERM or the end of the input.
static int menuMustStop(void) { return THREAD_KILL || menu_input_ended; }

int menuReadLine(char *buf, int size)
{
    if (!buf || size <= 0) return 0;
    // One byte stays reserved for the terminator: a buffer of 81 keeps 80 characters, a buffer of
    // 1 keeps none but the line is still consumed.
    int keep = size - 1 < MENU_ANSWER ? size - 1 : MENU_ANSWER;
    int n = 0;
    buf[0] = 0;
    if (THREAD_KILL || menu_input_ended) return 0;
    for (;;) {
        char c;
        ssize_t r = read(STDIN_FILENO, &c, 1);
        if (r < 0 && errno == EINTR) {
            // A SIGTERM during the wait ends the answer; other signals
            // (the load check, SIGINT) do not.
            if (THREAD_KILL) break;
            continue;
        }
        // End of file (0) and a read error (below 0) are treated alike. Characters gathered before
        // that point are still returned, so a last line without a newline counts as an answer.
        if (r <= 0) {
            menu_input_ended = 1;
            break;
        }
        if (c == '\n' || c == 0) break;
        // Surplus characters are read and dropped; left unread, they would become the answer to
        // the next prompt.
        if (n < keep) buf[n++] = c;
    }
    buf[n] = 0;
    return n;
}

// Strict decimal number with optional blanks around it and an optional sign.
static int parseNumber(const char *s, long *out)
{
    while (*s == ' ' || *s == '\t' || *s == '\r') s++;
    // p only looks past the sign to require a digit directly after it, so an empty text, "-" and
    // "+ 5" are refused. The conversion itself starts at s and handles the sign.
    const char *p = s;
    if (*p == '+' || *p == '-') p++;
    if (!isdigit((unsigned char)*p)) return 0;
    // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good number.
    errno = 0;
    char *end;
    long v = strtol(s, &end, 10);
    if (errno == ERANGE) return 0;
    while (*end == ' ' || *end == '\t' || *end == '\r') end++;
    // Anything but blanks after the digits refuses the whole answer: "12 " gives 12, while "12x",
    // "1 2" and "0x10" fail.
    if (*end) return 0;
    *out = v;
    return 1;
}

// The cast makes a negative answer huge: with bounds 1 and 10, -1 becomes 18446744073709551615 and
// fails the upper test. Since 0 and 0 mean no bounds, a range holding just zero cannot be
// expressed.
static int inBounds(long v, long min, long max)
{
    if (min == 0 && max == 0) return 1;
    unsigned long long u = (unsigned long long)v;
    return u >= (unsigned long long)min && u <= (unsigned long long)max;
}

static void boundsMessage(long min, long max)
{
    if (min == 0 && max == 0)
        menuPrintf("Please enter a number. ");
    else
        menuPrintf("Please enter a value between %ld and %ld. ", min, max);
}

// *value is both the default shown and the result, and changes only after an accepted number. A
// default kept by an empty answer is not compared with the bounds.
void askNum(const char *prompt, long *value, long min, long max)
{
    char buf[MENU_ANSWER + 1];
    for (;;) {
        if (menuMustStop()) return;
        menuPrintf("%s (%ld): ", prompt, *value);
        // Zero stands for a bare Enter, the end of input or a stop alike; a line of blanks is not
        // empty and is refused by parseNumber.
        if (menuReadLine(buf, sizeof buf) == 0) return;
        long v;
        if (parseNumber(buf, &v) && inBounds(v, min, max)) {
            *value = v;
            return;
        }
        boundsMessage(min, max);
    }
}

void askStr(const char *prompt, char *text, long maximum)
{
    char buf[MENU_ANSWER + 1];
    for (;;) {
        if (menuMustStop()) return;
        if (text[0])
            menuPrintf("%s (%s): ", prompt, text);
        else
            menuPrintf("%s: ", prompt);
        int n = menuReadLine(buf, sizeof buf);
        if (n == 0) return;
        // The reader cuts lines at 80 characters, so with a maximum of 76 an answer of 200 arrives
        // as 80 and is still refused, not silently shortened.
        if (n <= maximum) {
            // The extra byte copies the terminator.
            memcpy(text, buf, (size_t)n + 1);
            return;
        }
        menuPrintf("Maximum string length is %ld characters. ", maximum);
    }
}

void askYN(const char *prompt, int *value)
{
    char buf[MENU_ANSWER + 1];
    if (menuMustStop()) return;
    menuPrintf("%s (%s): ", prompt, *value ? "Y" : "N");
    if (menuReadLine(buf, sizeof buf) == 0) return;
    *value = toupper((unsigned char)buf[0]) == 'Y';
}

int askOkCancel(void)
{
    // Only an answer actually given confirms: after a stop or the end of
    // the input nothing is stored.
    if (menuMustStop()) return 0;
    char buf[MENU_ANSWER + 1];
    menuPrintf("\nAccept the answers above? (Y): ");
    int n = menuReadLine(buf, sizeof buf);
    // A bare Enter accepts, but zero also results when input ends or a stop comes during the read,
    // so the state is tested again.
    if (n == 0) return !menuMustStop();
    return toupper((unsigned char)buf[0]) == 'Y';
}

void askContinue(void)
{
    if (menuMustStop()) return;
    char buf[MENU_ANSWER + 1];
    menuPrintf("\nHit enter to continue: ");
    menuReadLine(buf, sizeof buf);
}

long menuGetNumber(long dflt)
{
    char buf[MENU_ANSWER + 1];
    long v;
    if (menuReadLine(buf, sizeof buf) == 0 || !parseNumber(buf, &v)) return dflt;
    return v;
}

int askNumNoDflt(const char *prompt, long *value, long min, long max)
{
    char buf[MENU_ANSWER + 1];
    for (;;) {
        if (menuMustStop()) return 0;
        menuPrintf("%s: ", prompt);
        // The end of input also lands here; the check at the top of the loop then ends it with 0.
        if (menuReadLine(buf, sizeof buf) == 0) continue;
        long v;
        if (parseNumber(buf, &v) && inBounds(v, min, max)) {
            *value = v;
            return 1;
        }
        boundsMessage(min, max);
    }
}

// Never asks twice: the first character decides, and the default decides on an empty answer or a
// stop.
int askYesNo(const char *prompt, char dflt)
{
    char buf[MENU_ANSWER + 1];
    if (menuMustStop()) return toupper((unsigned char)dflt) == 'Y';
    menuPrintf("%s (%c): ", prompt, dflt);
    char c = menuReadLine(buf, sizeof buf) ? buf[0] : dflt;
    return toupper((unsigned char)c) == 'Y';
}

#define LONG_LINE 75

void outputLongLine(const char *text)
{
    // The longest piece is 75 characters plus a newline and the terminator, 77 bytes.
    char line[LONG_LINE + 3];
    const char *p = text;
    while (*p) {
        size_t len = strlen(p);
        // The search covers 76 characters, so a newline right after a full line of 75 is found and
        // no second one is added.
        const char *nl = (const char *)memchr(p, '\n', len < LONG_LINE + 1 ? len : LONG_LINE + 1);
        size_t take;
        int addnl = 0;
        if (nl) {
            take = (size_t)(nl - p) + 1;
        } else if (len <= LONG_LINE) {
            take = len;
        } else {
            take = 0;
            // Searches backwards, and the break character stays on this line: a last blank at
            // index 70 gives a take of 71.
            for (size_t i = LONG_LINE; i > 0; i--)
                if (p[i - 1] == ' ' || p[i - 1] == ',' || p[i - 1] == '.') {
                    take = i;
                    break;
                }
            if (take == 0) take = LONG_LINE;  // no place to break: cut the word
            addnl = 1;
        }
        memcpy(line, p, take);
        if (addnl) line[take++] = '\n';
        line[take] = 0;
        OutputStr(line);
        // The added newline is not part of the text, so it is not counted in the advance. Blanks
        // at the break are then skipped to keep them off the start of the next line.
        p += addnl ? take - 1 : take;
        if (addnl)
            while (*p == ' ') p++;
    }
}

void menuInputData(void)
{
    char input[MENU_ANSWER + 1], output[MENU_ANSWER + 1];
    IniGetString(INI_FILE, "PgenInputFile", input, 80, nullptr);
    IniGetString(INI_FILE, "PgenOutputFile", output, 80, nullptr);
    long line = IniGetInt(INI_FILE, "PgenLine", 1);

    askStr("Input file (from NewPgen): ", input, 76);
    askStr("Output file (Results): ", output, 76);
    askNum("Line number", &line, 1, 999999999);
    if (!askOkCancel()) return;
    IniWriteInt(INI_FILE, "Work", 0);
    IniWriteString(INI_FILE, "PgenInputFile", input);
    IniWriteString(INI_FILE, "PgenOutputFile", output);
    IniWriteInt(INI_FILE, "PgenLine", line);
    // linuxContinue consults WorkDone after a run, so a value left by earlier input must not stand
    // beside the new names.
    IniWriteInt(INI_FILE, "WorkDone", 0);
}

void menuPreferences(void)
{
    long iter = ITER_OUTPUT, iterres = ITER_OUTPUT_RES, disk = DISK_WRITE_TIME;
    int backup = TWO_BACKUP_FILES;

    askNum("Iterations between screen outputs", &iter, 1, 999999999);
    askNum("Iterations between results file outputs", &iterres, 10000, 999999999);
    askNum("Minutes between disk writes", &disk, 10, 999999);
    askYN("Create Two Backup Files", &backup);
    if (!askOkCancel()) return;
    // The variables change first and the file is written from them, so this process and the
    // configuration agree.
    ITER_OUTPUT = iter;
    ITER_OUTPUT_RES = iterres;
    DISK_WRITE_TIME = disk;
    TWO_BACKUP_FILES = backup;
    IniWriteInt(INI_FILE, "OutputIterations", ITER_OUTPUT);
    IniWriteInt(INI_FILE, "ResultsFileIterations", ITER_OUTPUT_RES);
    IniWriteInt(INI_FILE, "DiskWriteTime", DISK_WRITE_TIME);
    IniWriteInt(INI_FILE, "TwoBackupFiles", TWO_BACKUP_FILES);
}

void menuPriority(void)
{
    outputLongLine("Pick a priority between 1 and 10 where 1 is the lowest priority and 10 is the highest.\n");
    outputLongLine("It is strongly recommended that you use the default priority of 1.  Your throughput will "
                   "probably not improve by using a higher priority.  The only time you should raise the "
                   "priority is when another process, such as a screen saver, is stealing CPU cycles from "
                   "this program.\n");
    long prio = PRIORITY;
    askNum("Priority", &prio, 1, 10);
    if (!askOkCancel()) return;
    PRIORITY = (int)prio;
    IniWriteInt(INI_FILE, "Priority", PRIORITY);
}

void menuAbout(void)
{
    OutputStr("Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0\n");
    OutputStr("Irrational Base DWT with the 1/k method for k's up to 19 bits\n");
    OutputStr(" << Rational Base DWT for larger k's up to maximal double\n");
    OutputStr(" << Rational base DWT and generic reduction for larger k's or base != 2\n");
    OutputStr("The GPU code implements the irrational base discrete weighted transform,\n");
    OutputStr("extended here to rational bases and to generic modular reduction.\n");
    OutputStr("\n");
    OutputStr("By default, all tests of base two numbers use Gerbicz error checking:\n");
    OutputStr("the Fermat and strong probable prime tests, and also the deterministic\n");
    OutputStr("tests of Proth numbers. KBN tests of Riesel numbers are only run after\n");
    OutputStr("a positive Fermat probable prime result.\n");
    askContinue();
}

// Answers held in memory (writes deferred by WorkingDir) reach the disk
// before the exit item ends the process.
static void flushConfiguration(void)
{
    IniCache *p = openIniFile(INI_FILE, 0);
    if (!p || !p->dirty) return;
    int keep = p->immediate_writes;
    // Immediate writing is switched on for this one write, then the earlier mode is restored.
    p->immediate_writes = 1;
    writeIniFile(p);
    p->immediate_writes = keep;
}

int main_menu(void)
{
    // Cleared so that a menu entered again can prompt, even if an earlier one met the end of
    // input.
    menu_input_ended = 0;
    if (THREAD_KILL) return MENU_KILLED;
    char buf[MENU_ANSWER + 1];
    for (;;) {
        OutputStr("\t     Main Menu\n");
        long choice = 0;
        for (;;) {
            OutputStr("\n");
            OutputStr("\t 1.  Test/Input Data\n");
            OutputStr("\t 2.  Test/Continue\n");
            OutputStr("\t 3.  Test/Exit\n");
            OutputStr("\n");
            OutputStr("\t 4.  Options/CPU\n");
            OutputStr("\t 5.  Options/Preferences\n");
            OutputStr("\t 6.  Advanced/Priority\n");
            OutputStr("\n");
            OutputStr("\t 7.  Help/About\n");
            OutputStr("Your choice: ");
            menuReadLine(buf, sizeof buf);
            if (THREAD_KILL) return MENU_KILLED;
            // A choice typed without a newline before the end of input is still carried out: a
            // final "2" returns MENU_CONTINUE.
            if (menu_input_ended && !buf[0]) {
                OutputStr("\nEnd of input: leaving the menus.\n");
                return MENU_EOF;
            }
            if (parseNumber(buf, &choice) && choice >= 1 && choice <= 7) break;
            OutputStr("\t     Invalid choice\n");
        }
        OutputStr("\n");
        switch (choice) {
        case 1: menuInputData(); break;
        case 2: return MENU_CONTINUE;
        case 3:
            flushConfiguration();
            exit(0);
        case 4:
            OutputStr("No CPU Information for now...\n");
            askContinue();
            break;
        case 5: menuPreferences(); break;
        case 6: menuPriority(); break;
        case 7: menuAbout(); break;
        }
        // Tested before the end of input, so a stop wins when both hold.
        if (THREAD_KILL) return MENU_KILLED;
        if (menu_input_ended) {
            OutputStr("\nEnd of input: leaving the menus.\n");
            return MENU_EOF;
        }
    }
}
