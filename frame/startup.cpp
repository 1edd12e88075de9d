// Start-up: command line, the single-number expression, detaching and the
// stop-signal handler.
#include "startup.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "gpu.h"
#include "inifile.h"
#include "menus.h"
#include "settings.h"

static const char VERSION_LINE[] =
    "Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0 ; linked with CUDA Version 12.0.0\n";
static const char TEMP_INPUT[] = "$temp.npg";
static const char TEMP_RESULTS[] = "$temp.res";

void sigterm_handler(int sig)
{
    THREAD_STOP = 1;
    if (sig != SIGINT) THREAD_KILL = 1;
    // write(2) is safe inside a handler; stdio is not.
    static const char msg[] = "\n Caught signal.  Terminating.\n";
    ssize_t r = write(STDOUT_FILENO, msg, sizeof msg - 1);
    (void)r;
    signal(sig, sigterm_handler);
}

void printUsage(void)
{
    printf("Usage: kbnCUDA [-aN] [-bdhmoqv] [-wDIR] [input file name]\n");
    printf("-aN\tUse an alternate set of INI and output files.\n");
    printf("-bN\tRun in the background.\n");
    printf("-d\tPrint detailed information to stdout.\n");
    printf("-h\tPrint this.\n");
    printf("-m\tMenu to configure kbnCUDA.\n");
    printf("-okeyword=value\tSet an option in .ini file.\n");
    printf("-q\"expression\"\tTest a single k*b^n+c number.\n");
    printf("-v\tPrint the version number.\n");
    printf("-wDIR\tRun from a different working directory.\n");
    printf("\n");
}

// Line breaks would split a configuration or input line in two.
static int hasLineBreak(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

// Copies the run of digits at *p into dst (size bytes). 0 when there is no
// digit or the run does not fit.
static int takeDigits(const char **p, char *dst, unsigned size)
{
    const char *s = *p;
    unsigned len = 0;
    while (s[len] >= '0' && s[len] <= '9') len++;
    if (len == 0 || len >= size) return 0;
    memcpy(dst, s, len);
    dst[len] = 0;
    *p = s + len;
    return 1;
}

// Sign then digits into dst (size bytes).
static int takeSigned(const char **p, char *dst, unsigned size)
{
    char sign = **p;
    if (sign != '+' && sign != '-') return 0;
    (*p)++;
    dst[0] = sign;
    return takeDigits(p, dst + 1, size - 1);
}

int parseQExpression(const char *text, QExpr *q)
{
    memset(q, 0, sizeof *q);
    const char *p = text;
    if (*p == '(') {
        q->opened = 1;
        p++;
    }
    if (!takeDigits(&p, q->k, sizeof q->k)) return 0;
    if (*p == 0) {
        snprintf(q->b, sizeof q->b, "2");
        snprintf(q->n, sizeof q->n, "0");
        snprintf(q->c, sizeof q->c, "+0");
        return 1;
    }
    if (*p == '^') {
        memcpy(q->b, q->k, sizeof q->b);
        snprintf(q->k, sizeof q->k, "1");
        p++;
    } else if (*p == '*') {
        p++;
        if (!takeDigits(&p, q->b, sizeof q->b)) return 0;
        if (*p != '^') return 0;
        p++;
    } else {
        return 0;
    }
    if (!takeDigits(&p, q->n, sizeof q->n)) return 0;
    if (!takeSigned(&p, q->c, sizeof q->c)) return 0;
    if (*p == 0) return 1;
    if (*p == ')') {
        if (p[1] == '/') {
            const char *d = p + 2;
            if (strlen(d) >= sizeof q->divisors || hasLineBreak(d)) return 0;
            snprintf(q->divisors, sizeof q->divisors, "%s", d);
            q->isquotient = 1;
        }
        return 1;
    }
    // Difference form b^n-b^m+d: c was the repeated base.
    if (q->c[0] != '-' || *p != '^' || strcmp(q->c + 1, q->b) != 0) return 0;
    p++;
    if (!takeDigits(&p, q->m, sizeof q->m)) return 0;
    if (!takeSigned(&p, q->c, sizeof q->c)) return 0;
    q->difference = 1;
    return 1;
}

int writeQInputFile(const QExpr *q, const char *path)
{
    FILE *f = fopen(path, "w");
    if (!f) return 0;
    int r;
    if (q->difference)
        r = fprintf(f, "ABC $a^$b-$a^$c$d\n%s %s %s %s\n", q->b, q->n, q->m, q->c);
    else if (q->isquotient)
        r = fprintf(f, "ABC ($a*$b^$c$d)/$e\n%s %s %s %s %s\n", q->k, q->b, q->n, q->c, q->divisors);
    else if (q->opened)
        r = fprintf(f, "ABC ($a^$b$c)^2-2\n%s %s %s\n", q->b, q->n, q->c);
    else
        r = fprintf(f, "ABC $a*$b^$c$d\n%s %s %s %s\n", q->k, q->b, q->n, q->c);
    if (fclose(f) != 0 || r < 0) return 0;
    return 1;
}

int resultsNameOf(const char *input, char *out, unsigned size)
{
    const char *dot = strrchr(input, '.');
    size_t stem = dot ? (size_t)(dot - input) : strlen(input);
    if (stem + 4 >= size) return 0;
    memcpy(out, input, stem);
    memcpy(out + stem, ".res", 5);
    return 1;
}

// Decimal number after the option letter (blanks skipped); none gives dflt.
// 0 when the digits do not fit an int.
static int optionNumber(const char *s, int dflt, int *val)
{
    while (*s == ' ' || *s == '\t') s++;
    if (*s < '0' || *s > '9') {
        *val = dflt;
        return 1;
    }
    long v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > 1000000) return 0;
    }
    *val = (int)v;
    return 1;
}

static int invalidSwitch(void)
{
    printf("Invalid switch\n");
    printUsage();
    return 1;
}

int parseCommandLine(int argc, char **argv, CommandLine *cl)
{
    memset(cl, 0, sizeof *cl);
    cl->set = -1;
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') {
            if (cl->input[0]) break;  // a second name ends the parsing
            if (hasLineBreak(a)) {
                printf("The input file name must not hold a line break.\n");
                return 1;
            }
            if (strlen(a) >= sizeof cl->input || !resultsNameOf(a, cl->results, sizeof cl->results)) {
                printf("The input file name %s is too long (at most %d characters, with its results name).\n",
                       a, KBN_FIELD - 5);
                return 1;
            }
            snprintf(cl->input, sizeof cl->input, "%s", a);
            cl->processfile = 1;
            continue;
        }
        int letter = tolower((unsigned char)a[1]);
        switch (letter) {
        case 'a':
            if (!optionNumber(a + 2, 0, &cl->set)) return invalidSwitch();
            break;
        case 'b':
            if (!optionNumber(a + 2, 1, &cl->background)) return invalidSwitch();
            break;
        case 'd':
            cl->verbose = 1;
            VERBOSE = 1;
            NO_GUI = 0;
            break;
        case 'm':
            cl->menus = 1;
            MENUING = 1;
            NO_GUI = 0;
            break;
        case 'h':
        case '?':
            printUsage();
            return 1;
        case 'v':
            fputs(VERSION_LINE, stdout);
            return 0;
        case 'w':
            if (chdir(a + 2) != 0) printf("Could not change the working directory...\n");
            break;
        case 'o': {
            const char *eq = strchr(a + 2, '=');
            if (!eq) break;
            if (cl->nopts >= KBN_MAX_OPTS) break;
            size_t klen = (size_t)(eq - (a + 2));
            if (klen >= KBN_FIELD || strlen(eq + 1) >= KBN_FIELD) {
                printf("The option %s is too long (keyword and value at most %d characters each).\n", a,
                       KBN_FIELD - 1);
                return 1;
            }
            if (klen == 0 || hasLineBreak(a)) {
                printf("The option %s needs a keyword and no line breaks.\n", a);
                return 1;
            }
            memcpy(cl->optkey[cl->nopts], a + 2, klen);
            cl->optkey[cl->nopts][klen] = 0;
            snprintf(cl->optval[cl->nopts], KBN_FIELD, "%s", eq + 1);
            cl->nopts++;
            break;
        }
        case 'q':
            if (!parseQExpression(a + 2, &cl->q)) {
                printf("Invalid expression in command line.\n");
                return 2;
            }
            quotient = cl->q.isquotient;
            snprintf(divisors, sizeof divisors, "%s", cl->q.divisors);
            snprintf(exponent2, sizeof exponent2, "%s", cl->q.m);
            snprintf(cl->input, sizeof cl->input, "%s", TEMP_INPUT);
            snprintf(cl->results, sizeof cl->results, "%s", TEMP_RESULTS);
            cl->processfile = 1;
            cl->singletest = 1;
            break;
        default:
            return invalidSwitch();
        }
    }
    return -1;
}

// One detaching step: fork, the parent leaves, the child drops the terminal.
static void detachOnce(void)
{
    pid_t pid = fork();
    if (pid < 0) {
        perror("Could not fork to the background");
        exit(1);
    }
    if (pid > 0) _exit(0);  // stdout is unbuffered: nothing is pending
    for (int fd = 0; fd < 20; fd++) close(fd);
    // Read-write, so that writes to 1 and 2 succeed (and vanish) instead of failing.
    if (open("/dev/null", O_RDWR | O_APPEND) == 0) {
        dup2(0, 1);
        dup2(0, 2);
    }
    setsid();
}

// The first active line above "Time" whose keyword is key; 0 when none.
static unsigned lineAboveTime(const char *file, const char *key)
{
    IniCache *p = openIniFile(file, 1);
    if (!p) return 0;
    for (unsigned i = 0; i < p->num_lines; i++) {
        IniLine *l = p->lines[i];
        if (strcasecmp(l->keyword, "Time") == 0) break;
        if (l->active && strcasecmp(l->keyword, key) == 0) return i + 1;
    }
    return 0;
}

// Moves each -o pair to the end of the settings (directly above "Time").
static void applyOptionPairs(const CommandLine *cl)
{
    for (int i = 0; i < cl->nopts; i++) {
        unsigned line = lineAboveTime(INI_FILE, cl->optkey[i]);
        if (line) IniDeleteLine(INI_FILE, line);
        IniWriteString(INI_FILE, cl->optkey[i], cl->optval[i]);
    }
}

static void readLoadCheck(void)
{
    char buf[KBN_FIELD];
    IniGetString(INI_FILE, "MaxLoad", buf, sizeof buf, "0");
    HI_LOAD = atof(buf);
    IniGetString(INI_FILE, "MinLoad", buf, sizeof buf, "0");
    LO_LOAD = atof(buf);
    IniGetString(INI_FILE, "PauseTime", buf, sizeof buf, "0");
    LOAD_CHECK_TIME = strtol(buf, nullptr, 10);
    if (HI_LOAD > 0 && LOAD_CHECK_TIME > 0) init_load_check();
}

static void recordInputFile(const CommandLine *cl)
{
    char old[KBN_FIELD];
    IniWriteInt(INI_FILE, "Work", 0);
    IniGetString(INI_FILE, "PgenInputFile", old, sizeof old, "blablabla.bla");
    IniWriteString(INI_FILE, "PgenInputFile", cl->input);
    if (strcmp(old, cl->input) != 0 || IniGetInt(INI_FILE, "WorkDone", 0) != 0) {
        IniWriteString(INI_FILE, "PgenOutputFile", cl->results);
        if (IniGetInt(INI_FILE, "PgenLine", 0) == 0) IniWriteInt(INI_FILE, "PgenLine", 1);
        IniWriteInt(INI_FILE, "WorkDone", 0);
    }
}

// Selects the device and refuses one that cannot do the work; returns only
// when the device is usable.
static void selectDevice(void)
{
    int count = 0;
    if (gpuGetDeviceCount(&count) != GPU_SUCCESS) count = 0;
    int dev = CPU_AFFINITY != 99 ? CPU_AFFINITY : (int)IniGetInt(INI_FILE, "GPUDEVICE", 0);
    if (dev >= count) {
        printf("device_number = %d >= device_count = %d ... exiting\n", dev, count);
        exit(2);
    }
    if (dev < 0) {
        printf("device_number = %d is not a device number ... exiting\n", dev);
        exit(2);
    }
    gpuSetDeviceFlags(GPU_DEVICE_SCHEDULE_BLOCKING_SYNC);
    gpuSetDevice(dev);
    gpuDeviceProp prop;
    memset(&prop, 0, sizeof prop);
    if (gpuGetDeviceProperties(&prop, dev) != GPU_SUCCESS) {
        printf("The properties of device %d cannot be read ... exiting\n", dev);
        exit(2);
    }
    if (prop.major == 1 && prop.minor <= 2) {
        printf("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n");
        exit(2);
    }
}

int kbnMain(int argc, char **argv)
{
    signal(SIGTERM, sigterm_handler);
    signal(SIGINT, sigterm_handler);
    // A file-size limit makes the write fail (EFBIG) instead of ending the
    // process; the failure is handled as every other write failure.
    signal(SIGXFSZ, SIG_IGN);
    s_FFTLEN = 0;
    setvbuf(stdout, nullptr, _IONBF, 0);

    // Files are found next to the executable unless -w or WorkingDir say otherwise.
    if (argc > 0 && argv[0]) {
        char *self = strdup(argv[0]);
        char *slash = self ? strrchr(self, '/') : nullptr;
        if (slash) {
            *slash = 0;
            if (chdir(self[0] ? self : "/") != 0)
                printf("Could not change to the executable directory...\n");
        }
        free(self);
    }

    CommandLine cl;
    int rc = parseCommandLine(argc, argv, &cl);
    if (rc >= 0) return rc;

    int set = cl.set;
    if (cl.background > 0) {
        for (int i = 0; i < cl.background; i++) detachOnce();
        if (cl.background >= 2) set = cl.background - 1;
    }

    nameIniFiles(set);

    // A second copy on the same configuration must leave it, and the running
    // copy's -q input, untouched: the lock is taken before anything is
    // written, and held until the process ends.
    int locked = lockInstance();
    if (locked < 0) return KBN_EXIT_FAILED;
    if (locked == 0 || anotherInstanceRunning()) {
        printf("%s", "Another kbnCUDA is already running!\n");
        return KBN_EXIT_FAILED;
    }
    readIniFiles();
    if (cl.singletest && !writeQInputFile(&cl.q, TEMP_INPUT)) {
        printf("Could not write %s: %s\n", TEMP_INPUT, strerror(errno));
        return 2;
    }
    PROCESSFILE = cl.processfile;
    SINGLETEST = cl.singletest;

    applyOptionPairs(&cl);
    readLoadCheck();
    if (PROCESSFILE) {
        unsigned long failures = ini_write_failures;
        recordInputFile(&cl);
        // Without the record the main loop would walk another file, or none.
        if (ini_write_failures != failures) {
            printf("The input file %s could not be recorded in %s; nothing is tested.\n", cl.input, INI_FILE);
            return KBN_EXIT_FAILED;
        }
    }
    readIniFiles();

    if (MENUING) {
        int r = main_menu();
        // Only "continue" starts the tests; a stop request or an ended input does not.
        if (r == MENU_KILLED) return 0;
        if (r == MENU_EOF) {
            printf("\nStandard input ended: the menus are left and no test is run.\n");
            return 0;
        }
    }

    selectDevice();
    return linuxContinue("Another kbnCUDA is already running!\n");
}
