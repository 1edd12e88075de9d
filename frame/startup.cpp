// Start-up: command line, the single-number expression, detaching and the
// stop-signal handler.
#include "frame/startup.h"

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <vector>
#include <unistd.h>

#include "gpu/gpu.h"
#include "frameio/inifile.h"
#include "frame/mainloop.h"
#include "frame/menus.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"
#include "fxgpnum/fxgpnum.h"

// Takes the program from its command line to the main loop. parseCommandLine fills a CommandLine
// and either gives an exit code or lets kbnMain go on; kbnMain then detaches if asked, names and
// reads the configuration, looks for a running copy, stores the options and the input file, shows
// the menus, selects the device and calls linuxContinue. The order matters, since options are
// stored only after the check for a running copy. A -q expression is written out as an input file,
// so it takes the same path as a named one.
static const char VERSION_LINE[] =
    "Primality Testing of k*b^n+/-1 Program - GPU Version 4.0.0 ; linked with CUDA Version 12.0.0\n";
static const char TEMP_INPUT[] = "$temp.npg";
static const char TEMP_RESULTS[] = "$temp.res";

// SIGINT only asks for a stop, while other signals also set THREAD_KILL. The handler installs
// itself again because on some systems signal() falls back to the default action after one
// delivery.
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
// digit, QEXPR_TOOLONG when the run does not fit.
static int takeDigits(const char **p, char *dst, size_t size)
{
    const char *s = *p;
    size_t len = 0;
    while (s[len] >= '0' && s[len] <= '9') len++;
    if (len == 0) return 0;
    if (len >= size) return QEXPR_TOOLONG;
    memcpy(dst, s, len);
    dst[len] = 0;
    *p = s + len;
    return 1;
}

// Value of a text of decimal digits; 0 when it exceeds max.
static int digitsValue(const char *s, uint64_t max, uint64_t *v)
{
    uint64_t x = 0;
    for (; *s; s++) {
        unsigned d = (unsigned)(*s - '0');
        if (x > (max - d) / 10) return 0;
        x = x * 10 + d;
    }
    *v = x;
    return 1;
}

// An exponent: digits whose value fits 64 bits, stored as that value.
static int takeExponent(const char **p, char *dst, size_t size)
{
    static char digits[KBN_QTEXT];
    int r = takeDigits(p, digits, sizeof digits);
    if (r != 1) return r;
    uint64_t v;
    if (!digitsValue(digits, UINT64_MAX, &v)) return QEXPR_RANGE;
    snprintf(dst, size, "%llu", (unsigned long long)v);
    return 1;
}

// A sign, then digits whose value fits a 32-bit c ("-2147483648" included),
// stored as sign and value.
static int takeConstant(const char *sign_digits, char *dst, size_t size)
{
    uint64_t v;
    uint64_t max = (uint64_t)INT32_MAX + (sign_digits[0] == '-' ? 1 : 0);
    if (!digitsValue(sign_digits + 1, max, &v)) return QEXPR_RANGE;
    snprintf(dst, size, "%c%llu", sign_digits[0], (unsigned long long)v);
    return 1;
}

// Sign then digits into dst (size bytes).
static int takeSigned(const char **p, char *dst, size_t size)
{
    char sign = **p;
    if (sign != '+' && sign != '-') return 0;
    (*p)++;
    dst[0] = sign;
    return takeDigits(p, dst + 1, size - 1);
}

// The divisor list after ")/": numbers separated by '/' (a '*' between two
// divisors divides by both as well), stored with '/' separators.
static int takeDivisors(const char *d, char *dst, size_t size)
{
    size_t len = strlen(d);
    if (len == 0) return 0;
    if (len >= size) return QEXPR_TOOLONG;
    for (size_t i = 0; i < len; i++) {
        char ch = d[i];
        if (ch >= '0' && ch <= '9') {
            dst[i] = ch;
            continue;
        }
        if (ch != '/' && ch != '*') return 0;
        if (i == 0 || i + 1 == len || dst[i - 1] == '/') return 0;  // an empty divisor
        dst[i] = '/';
    }
    dst[len] = 0;
    return 1;
}

static int qLinesAreRead(const QExpr *q);

int parseQExpression(const char *text, QExpr *q)
{
    memset(q, 0, sizeof *q);
    static char cdigits[KBN_QTEXT + 1];
    const char *p = text;
    int r;
    if (*p == '(') {
        q->opened = 1;
        p++;
    }
    if ((r = takeDigits(&p, q->k, sizeof q->k)) != 1) return r;
    if (*p == 0) {
        if (q->opened) return 0;
        snprintf(q->b, sizeof q->b, "2");
        snprintf(q->n, sizeof q->n, "0");
        snprintf(q->c, sizeof q->c, "+0");
        return 1;
    }
    int hask = 0, square = 0;
    if (*p == '^') {
        memcpy(q->b, q->k, sizeof q->b);
        snprintf(q->k, sizeof q->k, "1");
        p++;
    } else if (*p == '*') {
        hask = 1;
        p++;
        if ((r = takeDigits(&p, q->b, sizeof q->b)) != 1) return r;
        if (*p != '^') return 0;
        p++;
    } else {
        return 0;
    }
    if ((r = takeExponent(&p, q->n, sizeof q->n)) != 1) return r;
    if ((r = takeSigned(&p, cdigits, sizeof cdigits)) != 1) return r;

    if (!q->opened && *p == '^') {
        // Difference form b^n-b^m+d: c was the repeated base; a k would be lost.
        if (hask || cdigits[0] != '-' || strcmp(cdigits + 1, q->b) != 0) return 0;
        p++;
        if ((r = takeExponent(&p, q->m, sizeof q->m)) != 1) return r;
        if ((r = takeSigned(&p, cdigits, sizeof cdigits)) != 1) return r;
        if (*p != 0) return 0;
        q->difference = 1;
    } else if (!q->opened) {
        if (*p != 0) return 0;
    } else {
        if (*p++ != ')') return 0;
        if (*p == '/') {
            if ((r = takeDivisors(p + 1, q->divisors, sizeof q->divisors)) != 1) return r;
            q->isquotient = 1;
        } else if (*p == 0) {
            q->opened = 0;  // (k*b^n+c) is k*b^n+c
        } else if (strcmp(p, "^2-2") != 0 || hask) {
            return 0;  // the square form takes no k
        } else {
            square = 1;
        }
    }
    if ((r = takeConstant(cdigits, q->c, sizeof q->c)) != 1) return r;
    if (square && strcmp(q->c + 1, "1") != 0) return 0;  // its tests take c = +1 or -1

    // The data line must fit an input line, and be read as written.
    size_t line = strlen(q->k) + strlen(q->b) + strlen(q->n) + strlen(q->c) + strlen(q->m) +
                  strlen(q->divisors) + 6;
    if (line >= LINE_BUF_LEN - 1) return QEXPR_TOOLONG;
    return qLinesAreRead(q);
}

// The header and the data line of q, each with its newline.
static void qLines(const QExpr *q, std::string *header, std::string *data)
{
    std::vector<const char *> f;
    if (q->difference)
        *header = "ABC $a^$b-$a^$c$d\n", f = {q->b, q->n, q->m, q->c};
    else if (q->isquotient)
        *header = "ABC ($a*$b^$c$d)/$e\n", f = {q->k, q->b, q->n, q->c, q->divisors};
    else if (q->opened)
        *header = "ABC ($a^$b$c)^2-2\n", f = {q->b, q->n, q->c};
    else
        *header = "ABC $a*$b^$c$d\n", f = {q->k, q->b, q->n, q->c};
    data->clear();
    for (const char *t : f) {
        if (!data->empty()) *data += ' ';
        *data += t;
    }
    *data += '\n';
}

// 1 when the main loop will read the lines of q as one candidate (a line it
// skips, such as b^n-b^m+d with m >= n, would leave the run without a trace).
static int qLinesAreRead(const QExpr *q)
{
    static InputHeader h;
    static DataFields fields;
    std::string header, data;
    qLines(q, &header, &data);
    if (data.size() >= LINE_BUF_LEN - 1) return 0;
    return recognizeAbcHeader(header.c_str(), &h) >= 0 && readDataLine(&h, data.c_str(), &fields) == 1;
}

int writeQInputFile(const QExpr *q, const char *path)
{
    std::string header, data;
    qLines(q, &header, &data);
    // Created afresh: a link planted at the fixed name is never written through.
    int fd = safeCreate(path, 0666);
    FILE *f = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        return 0;
    }
    int r = fprintf(f, "%s%s", header.c_str(), data.c_str());
    if (fclose(f) != 0 || r < 0) {
        int e = errno;
        unlink(path);   // a part of the lines would be read as the number
        errno = e;
        return 0;
    }
    return 1;
}

int resultsNameOf(const char *input, char *out, unsigned size)
{
    const char *dot = strrchr(input, '.');
    size_t stem = dot ? (size_t)(dot - input) : strlen(input);
    // Four characters of suffix and a NUL must fit after the stem: "work.npg" and "work" both give
    // "work.res".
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
        // Checked at each digit, so v stays far below overflow however long the run is. Characters
        // after the digits are ignored.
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
        case 'q': {
            // The expression may also be the next argument.
            const char *e = a + 2;
            if (!*e && i + 1 < argc) e = argv[++i];
            int r = parseQExpression(e, &cl->q);
            if (r == QEXPR_TOOLONG) {
                printf("Invalid expression in command line: k, b and the divisor list hold at most %d "
                       "digits each, and all of them together at most %d characters.\n",
                       KBN_QTEXT - 1, LINE_BUF_LEN - 8);
                return 2;
            }
            if (r == QEXPR_RANGE) {
                printf("Invalid expression in command line: the exponents must be below 2^64 and c "
                       "between -2147483648 and 2147483647.\n");
                return 2;
            }
            if (r != 1) {
                printf("Invalid expression in command line.\n");
                return 2;
            }
            quotient = cl->q.isquotient;
            // The tests take the list from the data line; the global mirrors
            // it only when it fits whole.
            divisors[0] = 0;
            if (strlen(cl->q.divisors) < sizeof divisors)
                memcpy(divisors, cl->q.divisors, strlen(cl->q.divisors) + 1);
            snprintf(exponent2, sizeof exponent2, "%s", cl->q.m);
            snprintf(cl->input, sizeof cl->input, "%s", TEMP_INPUT);
            snprintf(cl->results, sizeof cl->results, "%s", TEMP_RESULTS);
            cl->processfile = 1;
            cl->singletest = 1;
            break;
        }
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
    // With the low descriptors closed, open takes the lowest free one, 0, which the test below
    // relies on. Files opened earlier would be lost, so detaching must come before the
    // configuration is read.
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
        // The result counts from 1 so that 0 can mean not found.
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
    // The limits must be stored first, since the timer handler reads them. Both a maximum load and
    // a pause time are needed; a missing key counts as 0 and leaves the check off.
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

// Lowest compute capability (major * 10 + minor) the binary carries machine
// code for: an older device would fail later, in a transform or with wrong
// words.  The host back-end needs double precision only.
#if defined(KBN_CUDA_LOWEST_ARCH)
static const int LOWEST_CAPABILITY = KBN_CUDA_LOWEST_ARCH;
#else
static const int LOWEST_CAPABILITY = 13;
#endif

int deviceCountRefused(int status, int count, int dev)
{
    if (status != GPU_SUCCESS) {
        // A driver older than the toolkit, or no driver at all.
        printf("The CUDA devices cannot be counted: %s (error %d) ... exiting\n", gpuGetErrorString(status), status);
        return 1;
    }
    if (dev >= count) {
        printf("device_number = %d >= device_count = %d ... exiting\n", dev, count);
        return 1;
    }
    if (dev < 0) {
        printf("device_number = %d is not a device number ... exiting\n", dev);
        return 1;
    }
    return 0;
}

int deviceCapabilityRefused(int dev, const gpuDeviceProp *prop, int lowest)
{
    if (prop->major * 10 + prop->minor >= lowest) return 0;
    if (lowest <= 13)
        printf("A GPU with compute capability >= 1.3 is required for double precision arithmetic\n");
    else
        printf("A GPU with compute capability >= %d.%d is required (the lowest architecture of this build); "
               "device %d (%s) has compute capability %d.%d\n",
               lowest / 10, lowest % 10, dev, prop->name, prop->major, prop->minor);
    return 1;
}

// Selects the device and refuses one that cannot do the work; returns only
// when the device is usable.
static void selectDevice(void)
{
    int count = 0;
    int r = gpuGetDeviceCount(&count);
    int dev = CPU_AFFINITY != 99 ? CPU_AFFINITY : (int)IniGetInt(INI_FILE, "GPUDEVICE", 0);
    if (deviceCountRefused(r, count, dev)) exit(2);
    // The flags apply to the current device: select it first.
    r = gpuSetDevice(dev);
    if (r == GPU_SUCCESS) r = gpuSetDeviceFlags(GPU_DEVICE_SCHEDULE_BLOCKING_SYNC);
    if (r != GPU_SUCCESS) {
        printf("device_number = %d cannot be used: %s (error %d) ... exiting\n", dev, gpuGetErrorString(r), r);
        exit(2);
    }
    gpuDeviceProp prop;
    memset(&prop, 0, sizeof prop);
    if (gpuGetDeviceProperties(&prop, dev) != GPU_SUCCESS) {
        printf("The properties of device %d cannot be read ... exiting\n", dev);
        exit(2);
    }
    if (deviceCapabilityRefused(dev, &prop, LOWEST_CAPABILITY)) exit(2);
}

int kbnMain(int argc, char **argv)
{
    signal(SIGTERM, sigterm_handler);
    signal(SIGINT, sigterm_handler);
    // A file-size limit makes the write fail (EFBIG) instead of ending the
    // process; the failure is handled as every other write failure.
    signal(SIGXFSZ, SIG_IGN);
    fxgp_heap_policy();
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
            if (SINGLETEST) unlink(TEMP_INPUT);
            return 0;
        }
    }

    selectDevice();
    return linuxContinue("Another kbnCUDA is already running!\n");
}
