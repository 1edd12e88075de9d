// Screen, results-file and log-file output. The results and log files are
// opened and closed at each use, so other readers always see whole writes.
#include "frameio/output.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <string>
#include <unistd.h>

#include "frameio/inifile.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"

time_t results_stamp_time = 0;
time_t log_stamp_time = 0;

static const char LOG_FULL[] = "Prime.log file full.  Please delete it.";

static int screenOn(void) { return VERBOSE || MENUING; }

// Watch over one candidate of a single-number run: the last whole line the
// screen was given (progress lines end in a carriage return and are not
// lines; the reverse-video frames are left out), whether the results file
// took anything after it, and the last whole line the results file took.
static bool watching = false;
static bool line_unwritten = false;
static std::string screen_part, screen_line, results_part, results_line;

static void watchScreen(const char *text)
{
    for (const char *p = text; *p; p++) {
        if (*p == '\033') {
            // "\033[...m": up to and with its final letter
            while (p[1] && !isalpha((unsigned char)p[1])) p++;
            if (p[1]) p++;
        } else if (*p == '\r') {
            screen_part.clear();
        } else if (*p == '\n') {
            size_t b = screen_part.find_first_not_of(' ');
            if (b != std::string::npos) {
                screen_line = screen_part.substr(b);
                line_unwritten = true;
            }
            screen_part.clear();
        } else {
            screen_part += *p;
        }
    }
}

static void watchResults(const char *text)
{
    line_unwritten = false;
    for (const char *p = text; *p; p++) {
        if (*p == '\n') {
            results_line = results_part;
            results_part.clear();
        } else {
            results_part += *p;
        }
    }
}

void outcomeWatchStart(void)
{
    watching = true;
    line_unwritten = false;
    screen_part.clear();
    screen_line.clear();
    results_part.clear();
    results_line.clear();
}

void outcomeWatchEnd(void)
{
    if (!watching) return;
    watching = false;
    // A line the results file already holds in full (with the time behind
    // it on the screen) is not written twice.
    if (!line_unwritten ||
        (!results_line.empty() && screen_line.compare(0, results_line.size(), results_line) == 0))
        return;
    std::string l = screen_line + "\n";
    writeResults(l.c_str());
}

// The 24 characters of the calendar time text of t.
static void timeText(time_t t, char out[32])
{
    char buf[64];
    if (!ctime_r(&t, buf)) buf[0] = 0;
    snprintf(out, 32, "%.24s", buf);
}

int OutputStr(const char *text)
{
    if (text && watching) watchScreen(text);
    if (!screenOn() || !text) return 0;
    return printf("%s", text);
}

static int noResultsFile(void) { return IniGetInt(INI_FILE, "NoKbnresultFile", 0) != 0; }

// 1 while the results file is failing: the log then has the error line, and
// the texts that follow go below it without another one, so that a verdict
// written in pieces stays one line in the log.
int results_failing = 0;

static void resultsFailed(const char *text, int err)
{
    if (!results_failing) {
        // On the screen also without -d or -m (where the log's echo is not
        // shown): a run that loses its verdicts must not look like a good one.
        if (!screenOn()) printf("Could not write the results file %s: %s\n", RESFILE, strerror(err));
        LogMsg("Error opening the results file ; see result below :\n");
        results_failing = 1;
        RUN_FAILED = 1;
    }
    LogMsg(text);
}

int writeResultsFile(const char *text)
{
    if (!text) return 0;
    int fd = open(RESFILE, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        resultsFailed(text, errno);
        return 0;
    }
    struct stat st;
    off_t before = fstat(fd, &st) == 0 ? st.st_size : -1;
    time_t now = time(nullptr);
    if (now - results_stamp_time > 300) {
        results_stamp_time = now;
        if (verbose) {
            char t[32], stamp[40];
            timeText(now, t);
            snprintf(stamp, sizeof stamp, "[%s]\n", t);
            writeAll(fd, stamp, strlen(stamp));
        }
    }
    int ok = writeAll(fd, text, strlen(text));
    int err = errno;
    if (!ok && before >= 0 && ftruncate(fd, before) != 0) {
        // the part written stays; the text still goes to the log
    }
    if (close(fd) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (!ok) {
        resultsFailed(text, err);
        return 0;
    }
    results_failing = 0;
    if (watching) watchResults(text);
    return 1;
}

int OutputBoth(const char *text)
{
    OutputStr(text);
    if (noResultsFile()) return 0;
    return writeResultsFile(text);
}

int writeResults(const char *text)
{
    if (noResultsFile()) return 1;
    return writeResultsFile(text);
}

void LogMsg(const char *text)
{
    if (!text) return;
    OutputStr(text);
    int fd = open(LOGFILE, O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
    if (fd < 0) {
        OutputStr("Unable to open log file.");
        return;
    }
    off_t size = lseek(fd, 0, SEEK_END);
    if (size >= 0 && size < 250000) {
        time_t now = time(nullptr);
        if (now - log_stamp_time > 300) {
            log_stamp_time = now;
            char t[32], stamp[64];
            timeText(now, t);
            snprintf(stamp, sizeof stamp, "[%s - ver %s]\n", t, KBN_LOG_VERSION);
            writeAll(fd, stamp, strlen(stamp));
        }
        writeAll(fd, text, strlen(text));
    } else if (size >= 250000) {
        OutputStr(LOG_FULL);
        if (size <= 250999) {
            char line[64];
            snprintf(line, sizeof line, "%s\n", LOG_FULL);
            writeAll(fd, line, strlen(line));
        }
    }
    close(fd);
}

int OutputSomewhere(const char *text)
{
    if (NO_GUI) {
        if (noResultsFile()) return 0;
        return writeResultsFile(text);
    }
    return OutputStr(text);
}

void clearline(int length)
{
    if (length < 1) length = 1;
    if (length > 256) length = 256;
    char buf[258];
    memset(buf, ' ', (size_t)(length - 1));
    buf[length - 1] = '\r';
    buf[length] = 0;
    OutputStr(buf);
}

int SleepFive(void)
{
    OutputStr("Waiting five minutes before restarting.\n");
    unsigned left = 10;
    while (left > 0 && !THREAD_STOP) left = sleep(left);  // a timer signal cuts a sleep short
    for (int i = 0;; i++) {
        if (THREAD_STOP) {
            THREAD_STOP = 0;
            return 0;
        }
        if (i == 290) break;
        sleep(1);
    }
    return 1;
}

double trunc_percent(double x)
{
    if (x > 100.0) x = 100.0;
    x -= 0.5 * pow(10.0, -(double)PRECISION);
    return x < 0.0 ? 0.0 : x;
}

int digitstrcmp(const char *a, const char *b)
{
    size_t la = strlen(a), lb = strlen(b);
    if (la != lb) return la < lb ? -1 : 1;
    return strcmp(a, b);
}
