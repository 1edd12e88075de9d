// File naming of a file set and the general settings of the configuration
// file; also the process-wide flags that every subsystem shares.
#include "frameio/settings.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "frameio/inifile.h"
#include "frameio/output.h"

// Holds the process-wide names, settings and flags, and fills the names and settings from the
// configuration file. nameIniFiles has to run before readIniFiles: it decides which configuration
// file the later lookups open, and possibly the folder they run in. Numeric settings are then
// forced into usable ranges, some silently and some with a message through OutputSomewhere, which
// may itself write to the results file named earlier.
char INI_FILE[80] = "kbn.ini";
char RESFILE[80] = "kbnresults.txt";
char LOGFILE[80] = "kbnprime.log";

int PRECISION = 2;
long ITER_OUTPUT = 10000;
long ITER_OUTPUT_RES = 99999999;
long DISK_WRITE_TIME = 30;
int TWO_BACKUP_FILES = 1;
int RUN_ON_BATTERY = 1;
int ERRCHK = 0;
int PRIORITY = 1;
int CPU_AFFINITY = 99;
unsigned int CPU_MASK = 0;
int HIDE_ICON = 0;
int TRAY_ICON = 1;
int CUMULATIVE_TIMING = 0;

// SleepFive sets this back to 0 when a stop request ends its wait, so the request is used up there
// and its return value of 0 carries it on.
volatile int THREAD_STOP = 0;
volatile int THREAD_KILL = 0;
int VERBOSE = 0;
int MENUING = 0;
int NO_GUI = 1;
int PROCESSFILE = 0;
int SINGLETEST = 0;
int quotient = 0;
char divisors[300] = "";
char exponent2[300] = "";
int s_FFTLEN = 0;
double HI_LOAD = 0.0;
double LO_LOAD = 0.0;
long LOAD_CHECK_TIME = 0;

// Separate from VERBOSE: this one adds time stamps to the results file, while VERBOSE or MENUING
// turns on screen output.
int verbose = 0;

int CANDIDATE_GUARD = 0;
int RUN_FAILED = 0;
unsigned long CANDIDATES_REFUSED = 0;

// With no guard set this returns normally, so callers must handle the refusal themselves
// afterwards. With a guard it does not return: a CandidateRefused is thrown, its reason cut to the
// buffer and stripped of trailing newlines and full stops, so "too small.\n" becomes "too small".
void refuseCandidateIfGuarded(const char *reason)
{
    if (CANDIDATE_GUARD <= 0) return;
    CandidateRefused r;
    snprintf(r.reason, sizeof r.reason, "%s", reason ? reason : "");
    // One line: the caller frames it.
    size_t n = strlen(r.reason);
    while (n > 0 && (r.reason[n - 1] == '\n' || r.reason[n - 1] == '.')) r.reason[--n] = 0;
    throw r;
}

static int toInt(long v)
{
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

// Keys and values already reported as out of range, as "key=value".
static char **range_reported = nullptr;
static unsigned num_range_reported = 0;

static void reportOutOfRange(const char *key, const char *text, const char *range, const char *used)
{
    char kv[160];
    snprintf(kv, sizeof kv, "%s=%s", key, text);
    for (unsigned i = 0; i < num_range_reported; i++)
        if (strcmp(range_reported[i], kv) == 0) return;
    // If memory runs out the message is still shown; only the record that suppresses a repeat is
    // lost.
    char **a = (char **)realloc(range_reported, (num_range_reported + 1) * sizeof(char *));
    if (a) {
        range_reported = a;
        char *t = strdup(kv);
        if (t) range_reported[num_range_reported++] = t;
    }
    char msg[320];
    snprintf(msg, sizeof msg, "The value %s of %s is out of range (%s); %s is used.\n", text, key, range, used);
    OutputSomewhere(msg);
}

// The default goes through the same text and range check as a value from the file, so it must lie
// within lo and hi or it is reported too. Text without digits reads as 0. Priority with limits 1
// to 10: 25 gives 10, and "abc" gives 0 and then 1, both with a message.
long IniGetRangedInt(const char *key, long dflt, long lo, long hi)
{
    char text[20], def[24];
    snprintf(def, sizeof def, "%ld", dflt);
    IniGetString(INI_FILE, key, text, sizeof text, def);
    long v = strtol(text, nullptr, 10);
    if (v >= lo && v <= hi) return v;
    long used = v < lo ? lo : hi;
    char range[64], u[24];
    snprintf(range, sizeof range, "%ld to %ld", lo, hi);
    snprintf(u, sizeof u, "%ld", used);
    reportOutOfRange(key, text, range, u);
    return used;
}

double IniGetRangedReal(const char *key, const char *dflt, unsigned width, double lo, double hi)
{
    char text[64];
    if (width + 1 > sizeof text) width = sizeof text - 1;
    IniGetString(INI_FILE, key, text, width + 1, dflt);
    double v = atof(text);
    if (v >= lo && v <= hi) return v;
    // Only a NaN differs from itself. It fails both range comparisons above and has no nearer
    // limit, so the default replaces it.
    double used = v != v ? atof(dflt) : (v < lo ? lo : hi);
    char range[64], u[32];
    snprintf(range, sizeof range, "%g to %g", lo, hi);
    snprintf(u, sizeof u, "%g", used);
    reportOutOfRange(key, text, range, u);
    return used;
}

// Replaces name (80 characters) by the value of key when it is set; a value
// that does not fit is refused with a message instead of being cut.
static void readFileName(const char *key, char *name)
{
    char buf[4096];
    // The current name is passed as the default, so a missing key leaves it unchanged. The large
    // buffer lets an overlong value be seen at its real length.
    IniGetString(INI_FILE, key, buf, sizeof buf, name);
    if (strlen(buf) > 79) {
        printf("The value of %s is longer than 79 characters; %s is used.\n", key, name);
        return;
    }
    snprintf(name, 80, "%s", buf);
}

void nameIniFiles(int set)
{
    if (set < 0) {
        snprintf(INI_FILE, sizeof INI_FILE, "kbn.ini");
        snprintf(RESFILE, sizeof RESFILE, "kbnresults.txt");
        snprintf(LOGFILE, sizeof LOGFILE, "kbnprime.log");
    } else {
        snprintf(INI_FILE, sizeof INI_FILE, "kbn%04d.ini", set);
        snprintf(RESFILE, sizeof RESFILE, "kbnresu%04d.txt", set);
        snprintf(LOGFILE, sizeof LOGFILE, "kbnprim%04d.log", set);
    }

    char dir[4096];
    IniGetString(INI_FILE, "WorkingDir", dir, sizeof dir, nullptr);
    if (strlen(dir) > 119) {
        printf("The value of WorkingDir is longer than 119 characters; it is not used.\n");
        dir[0] = 0;
    }
    readFileName("results.txt", RESFILE);
    readFileName("prime.log", LOGFILE);
    // Read last because it changes INI_FILE: the lookups above must still use the file chosen by
    // the set number, for example kbn0007.ini for set 7.
    readFileName("prime.ini", INI_FILE);

    if (dir[0]) {
        if (chdir(dir) != 0) printf("Could not change the working directory...\n");
        // After chdir a relative INI_FILE can mean a different file, hence the forced read.
        // Clearing immediate_writes then holds these lines in memory instead of reading the file
        // at each access.
        IniCache *p = openIniFile(INI_FILE, 1);
        if (p) p->immediate_writes = 0;
    }
}

// Affinity: the first number, then every number after a ','. Bits are OR-ed
// in unsigned arithmetic; negative numbers are ignored.
static void readAffinity(void)
{
    long first = IniGetInt(INI_FILE, "Affinity", 99);
    CPU_AFFINITY = toInt(first);
    // 99 stands for no affinity; CPU_MASK then keeps its previous value.
    if (CPU_AFFINITY == 99) return;

    int have = 0;
    unsigned int mask = 0;
    if (first >= 0) {
        mask |= 1u << (unsigned)(CPU_AFFINITY % 32);
        have = 1;
    }
    char text[100];
    IniGetString(INI_FILE, "Affinity", text, sizeof text, "99");
    // "0,2,5" sets bits 0, 2 and 5, a mask of 37, and leaves CPU_AFFINITY at 5, the last number
    // accepted.
    for (char *c = strchr(text, ','); c; c = strchr(c + 1, ',')) {
        char *end;
        long v = strtol(c + 1, &end, 10);
        if (end != c + 1 && v >= 0) {
            CPU_AFFINITY = toInt(v);
            have = 1;
        }
        // have stays 0 until a non-negative number is found, which keeps a negative CPU_AFFINITY
        // out of the shift. After a skipped entry the previous bit is merely set again.
        if (have) mask |= 1u << (unsigned)(CPU_AFFINITY % 32);
    }
    if (!have) {
        // Only negative numbers: treated as not set.
        CPU_AFFINITY = 99;
        return;
    }
    CPU_MASK = mask;
    printf("CPU_MASK = %u\n", CPU_MASK);
}

void readIniFiles(void)
{
    long v = IniGetInt(INI_FILE, "PercentPrecision", 2);
    // The unsigned comparison also catches negative values: -1 becomes a huge number and ends up
    // as 6, not 0.
    if ((unsigned long)v > 6) v = 6;
    PRECISION = (int)v;

    ITER_OUTPUT = IniGetInt(INI_FILE, "OutputIterations", 10000);
    if (ITER_OUTPUT < 1) ITER_OUTPUT = 1;

    ITER_OUTPUT_RES = IniGetInt(INI_FILE, "ResultsFileIterations", 99999999);
    if (ITER_OUTPUT_RES < 1000) ITER_OUTPUT_RES = 1000;

    // Minutes; the bound keeps the interval in seconds far from overflow.
    DISK_WRITE_TIME = IniGetRangedInt("DiskWriteTime", 30, 0, 999999);
    TWO_BACKUP_FILES = toInt(IniGetInt(INI_FILE, "TwoBackupFiles", 1));
    RUN_ON_BATTERY = toInt(IniGetInt(INI_FILE, "RunOnBattery", 1));
    ERRCHK = IniGetInt(INI_FILE, "ErrorCheck", 0) != 0;
    PRIORITY = (int)IniGetRangedInt("Priority", 1, 1, 10);
    readAffinity();
    HIDE_ICON = toInt(IniGetInt(INI_FILE, "HideIcon", 0));
    TRAY_ICON = toInt(IniGetInt(INI_FILE, "TrayIcon", 1));
    CUMULATIVE_TIMING = toInt(IniGetInt(INI_FILE, "CumulativeTiming", 0));
}
