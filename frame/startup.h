// Start-up of the program: the command line, the single-number expression,
// detaching, the stop-signal handler, the run wrapper with its single-instance
// check, and the optional load check.
#ifndef KBN_STARTUP_H
#define KBN_STARTUP_H

#define KBN_FIELD 80      // input/results names, -o keyword and value, -q exponents
#define KBN_QTEXT 20000   // -q k, b and divisor list: as long as a data-line text field
#define KBN_MAX_OPTS 10   // -o pairs kept

// Both held by the run wrapper (runwrap.cpp).
// 1 while the load is considered too high (maintained by load_handler only).
extern volatile int SLEEP_STOP;
// Load source read by load_handler; "/proc/loadavg" (tests point it elsewhere).
extern char LOADAVG_FILE[256];

// A parsed -q expression.
struct QExpr {
    char k[KBN_QTEXT], b[KBN_QTEXT];
    char n[KBN_FIELD];         // decimal value, fits 64 bits
    char c[KBN_FIELD + 1];     // sign then digits: "+1", "-1"; fits 32 bits
    char m[KBN_FIELD];         // second exponent of the difference form
    char divisors[KBN_QTEXT];  // text after ")/": numbers separated by '/'
    int opened;                // the text began with "("
    int difference;            // b^n-b^m+d
    int isquotient;            // ")/" followed
};

// Everything the command line asked for.
struct CommandLine {
    int set;                   // -a (-1 = unnumbered files)
    int background;            // -b count, 0 = stay
    int verbose, menus;        // -d, -m
    int nopts;
    char optkey[KBN_MAX_OPTS][KBN_FIELD];
    char optval[KBN_MAX_OPTS][KBN_FIELD];
    char input[KBN_FIELD];     // input file ("" = none named)
    char results[KBN_FIELD];   // its results name
    int processfile;           // an input file or -q was given
    int singletest;            // -q
    QExpr q;
};

// Parses the -q text; only a text understood to its end is taken. Returns
// 1 and fills q, 0 for a malformed expression, QEXPR_TOOLONG when a number
// or the data line it makes is longer than an input line may be, or
// QEXPR_RANGE when n (or m) does not fit 64 bits or c 32 bits.
#define QEXPR_TOOLONG (-1)
#define QEXPR_RANGE (-2)
int parseQExpression(const char *text, QExpr *q);
// Writes the header and data line of q to path; 1 on success.
int writeQInputFile(const QExpr *q, const char *path);
// Results name of an input name: its last '.' and what follows replaced by
// ".res", or ".res" appended. 0 when it does not fit size.
int resultsNameOf(const char *input, char *out, unsigned size);

// Parses argv (argv[0] not read). Returns -1 to go on, else the exit code
// (after printing the usage text, the version line or an error message).
// -w changes the directory at once. Sets VERBOSE, MENUING, NO_GUI, quotient,
// divisors and exponent2 as the options say.
int parseCommandLine(int argc, char **argv, CommandLine *cl);

// Prints the usage text.
void printUsage(void);

struct gpuDeviceProp;
// Device selection: 1 (after printing why) when the device count could not
// be read (status is the count call's) or dev is not below it.
int deviceCountRefused(int status, int count, int dev);
// 1 (after printing why) when device dev is below the lowest compute
// capability the binary carries (lowest = major * 10 + minor).
int deviceCapabilityRefused(int dev, const gpuDeviceProp *prop, int lowest);

// The process entry (main forwards here).
int kbnMain(int argc, char **argv);

// SIGTERM/SIGINT: sets THREAD_STOP (and THREAD_KILL for SIGTERM) and says so.
void sigterm_handler(int sig);

// 1 when Pid of the configuration file names another live process running
// the same program file as this one.
int anotherInstanceRunning(void);
// Exit code of a run that could not do its work (another copy holds the
// configuration, an input or configuration file that cannot be used).
#define KBN_EXIT_FAILED 1
// Takes the advisory lock on "<INI_FILE>.lock" (created with mode 0644, no
// link followed) and holds it until unlockInstance or the end of the process.
// 1 = this copy holds it, 0 = another process holds it, -1 = it cannot be
// taken (a message was printed).
int lockInstance(void);
void unlockInstance(void);
// Single-instance check, Pid record, work unit, main loop and clean-up.
// Returns the exit code: 0, or KBN_EXIT_FAILED when nothing could be run.
int linuxContinue(const char *message);

// Arms the periodic load check (every LOAD_CHECK_TIME seconds).
void init_load_check(void);
// SIGALRM: compares the one-minute load with HI_LOAD and LO_LOAD.
void load_handler(int sig);

#endif
