// The main loop of a run: reads the input file named in the configuration
// file line by line, tests its data lines and keeps the place reached in the
// configuration file so that an interrupted run resumes at the same line.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "primality/dispatch.h"
#include "primality/fermatprp.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/gerbicz.h"
#include "giants/giants.h"
#include "frameio/inifile.h"
#include "primality/llr.h"
#include "primality/loopframe.h"
#include "frame/mainloop.h"
#include "frameio/output.h"
#include "primality/prpentries.h"
#include "frameio/settings.h"
#include "primality/testglobals.h"
#include "primality/wieferich.h"

static char SVINI_FILE[96];     // "save_" copy of the configuration file (same folder)
char sgk[KTEXT_LEN];
static uint64_t smallk = 0;     // fixed k of the "k*b^n+c" headers
static uint64_t smallbase = 0;  // fixed b of the "k*b^n+c" headers
static long long li = 0;        // NewPGen sieve limit (kept, unused)
static char cMAXBPD[5];
static double pcfftlim = 0.5;   // PercentFFTLimit (kept, unused)
static int testgm = 1, testgq = 0, testfac = 0, nofac = 0, throttle = 0;  // kept, unused
unsigned long facfrom = 0, facto = 0;
static int abonillsum = 0, abonmismatch = 0;  // kept, unused

namespace {

// Reads one line (newline kept) into buf. A longer line is read on to its
// end, up to LINE_SCAN_LIMIT characters, and *toolong set. Returns 1 for a
// line, 0 at the end of the file, READ_STOPPED when a stop request came
// while a long line was passed over, READ_ENDLESS when no line end came
// within the limit (a stream such as /dev/zero never gives one).
#define READ_STOPPED (-1)
#define READ_ENDLESS (-2)
#define LINE_SCAN_LIMIT (1L << 24)
int readLine(FILE *fp, char *buf, size_t size, int *toolong)
{
    size_t n = 0;
    long seen = 0;
    int ch = EOF;
    *toolong = 0;
    while ((ch = getc(fp)) != EOF) {
        if (n + 1 < size) {
            buf[n++] = ch ? (char)ch : ' ';  // a NUL byte would cut the line short
        } else {
            *toolong = 1;
            if ((++seen & 0xFFFF) == 0) {
                if (THREAD_STOP) {
                    buf[n] = 0;
                    return READ_STOPPED;
                }
                if (seen >= LINE_SCAN_LIMIT) {
                    buf[n] = 0;
                    return READ_ENDLESS;
                }
            }
        }
        if (ch == '\n') break;
    }
    buf[n] = 0;
    return n > 0 || *toolong;
}

int startsWith(const char *s, const char *p) { return strncmp(s, p, strlen(p)) == 0; }

// "save_" in front of the file name, in the folder of the configuration file.
void nameSaveFile(void)
{
    // "run/a.ini" gives dirlen 4 and the name "run/save_a.ini"; without a slash dirlen is 0 and
    // the prefix comes first.
    const char *slash = strrchr(INI_FILE, '/');
    int dirlen = slash ? (int)(slash - INI_FILE + 1) : 0;
    snprintf(SVINI_FILE, sizeof SVINI_FILE, "%.*ssave_%s", dirlen, INI_FILE, INI_FILE + dirlen);
}

// A file created with one line when it does not exist.
void createSideFile(const char *name, const char *line)
{
    struct stat st;
    if (stat(name, &st) == 0) return;
    // O_EXCL makes the creation fail if the file has appeared since the stat call, so existing
    // results are not overwritten.
    int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return;
    size_t len = strlen(line);
    if (write(fd, line, len) != (ssize_t)len) {
        close(fd);
        return;
    }
    fsync(fd);
    close(fd);
}

// Writes the whole cached configuration file to SVINI_FILE.
void saveIniCopy(void)
{
    IniCache *p = openIniFile(INI_FILE, 0);
    if (!p) return;
    char *own = p->filename;
    char *copy = strdup(SVINI_FILE);
    if (!copy) return;
    // The cache entry carries the name of the file it is written to, so the name is exchanged for
    // the length of the call. The dirty mark is put back as well: writing the copy must not make
    // changes still due for the real file look stored.
    p->filename = copy;
    int dirty = p->dirty;
    writeIniFile(p);
    p->filename = own;
    p->dirty = dirty;
    free(copy);
}

// Counter of the StopOnPrimed rules after a prime.
void raisePrimedCounter(uint64_t n)
{
    const char *fmtk = nullptr, *text = nullptr;
    if (IniGetInt(INI_FILE, "StopOnPrimedK", 0))
        fmtk = "ks", text = sgk;
    else if (IniGetInt(INI_FILE, "StopOnPrimedN", 0))
        fmtk = "ns";
    else if (IniGetInt(INI_FILE, "StopOnPrimedB", 0))
        fmtk = "bs", text = sgb;
    if (!fmtk) return;
    size_t len = (text ? strlen(text) : 24) + 4;
    char *key = (char *)malloc(len);
    if (!key) return;
    if (text)
        snprintf(key, len, "%s%s", fmtk, text);
    else
        snprintf(key, len, "%s%lu", fmtk, (unsigned long)n);
    IniWriteInt(INI_FILE, key, IniGetRangedInt(key, 0, 0, LONG_MAX - 1) + 1);
    free(key);
    saveIniCopy();
}

// BeepOnSuccess: waits while StopOnSuccess stays set (re-read every pass),
// until a stop request, which is consumed.
void beepWait(void)
{
    if (!IniGetInt(INI_FILE, "BeepOnSuccess", 0)) return;
    for (;;) {
        // The caller reads StopOnSuccess again after this function. Leaving by a stop request
        // finds the key still set and ends the run; leaving because the key was cleared lets the
        // run go on.
        if (THREAD_STOP) {
            THREAD_STOP = 0;
            return;
        }
        usleep(200000);
        if (!IniGetInt(INI_FILE, "StopOnSuccess", 0)) return;
    }
}

void readPerLineKeys(void)
{
    abonillsum = (int)IniGetInt(INI_FILE, "Abortonillsum", 0);
    abonmismatch = (int)IniGetInt(INI_FILE, "Abortonmismatch", 0);
    abonroundoff = (int)IniGetInt(INI_FILE, "Abortonroundoff", 0);
    // Abortonerror overrides the three separate keys, so it has to be read after them.
    if (IniGetInt(INI_FILE, "Abortonerror", 0)) abonillsum = abonmismatch = abonroundoff = 1;
    generic = (int)IniGetInt(INI_FILE, "ForceGeneric", 0);
    cufftonly = (int)IniGetInt(INI_FILE, "Cufftonly", 0);
}

// Copies the header's values into the globals the tests read.
void takeHeader(const InputHeader *h)
{
    format = h->format;
    // For a NewPGen header the base text, mask and limit are taken unconditionally. The ABC branch
    // below copies only the texts the header fixes and leaves the others to be set from the data
    // lines.
    if (h->format == 0) {
        snprintf(sgb, sizeof sgb, "%s", h->btext);
        mask = h->mask;
        li = h->limit;
        return;
    }
    if (h->btext[0]) snprintf(sgb, sizeof sgb, "%s", h->btext);
    if (h->ktext[0]) snprintf(sgk, sizeof sgk, "%s", h->ktext);
    if (h->hasdtext) snprintf(sgd, sizeof sgd, "%s", h->dtext);
    // When formats 18 and 19 come from the forms with "$" fields, k and b are 0 here, which also
    // clears the fixed values of an earlier header.
    if (h->format == 18 || h->format == 19) {
        smallk = h->k;
        smallbase = h->b;
    }
}

// What the loop over the lines carries from line to line and from pass to
// pass. The buffers are primeContinue's own (static: a line may be 20 KB).
struct RunState {
    char *line;            // LINE_BUF_LEN
    char *headercopy;      // LINE_BUF_LEN: the header over the data lines
    char *lastk;           // FIELD_LEN
    InputHeader *hdr;
    DataFields *fields;

    // Settings read once per run.
    char inputfile[300];
    long pgenline = 1;
    long headerline = 0;
    long begline = 0;
    long hiline = 0;
    uint64_t lastn = 0;
    // Exactly one rising mode: the file is read again from its top after
    // every tested line, and PgenLine is neither used nor written.
    int nrise = 0, krise = 0;

    // The place in the file.
    FILE *fp = nullptr;
    long linenum = 0;
    int workdone0 = 0;
    long nocmp_done = -1;  // rising mode: last line tested that has no field to compare
    long tested = 0;       // lines handed to the tests

    // The last line tested.
    int lastprime = 0;
    uint64_t lastline_n = 0;
    int result = 0;

    int single() const { return nrise || krise; }
};

// What the loop over the lines does next.
enum Step {
    GO_ON,   // on with this line or the next one
    REREAD,  // a new pass from the top of the file
    FINISH,  // the input file is done
    STOP     // the run stops here; the file is not done
};

const char NO_HEADER[] = "Missing or invalid NewPGen header,  data lines will be flushed...\n";

void setRunPriority(void)
{
    // In 64 bits, then within the nice range: any Priority value is safe.
    long long nice = (8 - (long long)PRIORITY) * 20 / 7;
    setpriority(PRIO_PROCESS, 0, (int)(nice < -20 ? -20 : nice > 19 ? 19 : nice));
    if (CPU_AFFINITY != 99) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "taskset -p %d %d\n", (int)CPU_MASK, (int)getpid());
        if (system(cmd) == -1) OutputStr("taskset could not be run.\n");
    }
}

int refuseExpressionWork(void)
{
    OutputStr("Expression testing not yet implemented.");
    IniWriteInt(INI_FILE, "Workdone", 1);
    aborted = 0;
    return 0;
}

void readRunSettings(RunState *r)
{
    char oldfile[300], buf[64];
    IniGetString(INI_FILE, "PgenInputFile", r->inputfile, sizeof r->inputfile, nullptr);
    IniGetString(INI_FILE, "OldInputFile", oldfile, sizeof oldfile, r->inputfile);
    // A limit at 0.5 or above would let every wrong product pass.
    maxroundoff = IniGetRangedReal("MaxRoundOff", "0.40", 4, 0.05, 0.49);
    // Below 10 bits per double no FFT length holds a product; above 53 none is exact.
    IniGetString(INI_FILE, "MAXBPD", cMAXBPD, sizeof cMAXBPD, "37.0");
    MAXBPD = IniGetRangedReal("MAXBPD", "37.0", 4, 10.0, 53.0);
    IniGetString(INI_FILE, "PercentFFTLimit", buf, 5, "0.50");
    pcfftlim = atof(buf);
    int sameinput = strcmp(r->inputfile, oldfile) == 0;
    r->pgenline = sameinput ? IniGetInt(INI_FILE, "PgenLine", 1) : 1;
    // A place in the output file kept for another input file would keep the
    // new file's header out of it.
    if (!sameinput) IniWriteString(INI_FILE, "ResultLine", nullptr);
    r->lastn = (uint64_t)IniGetInt(INI_FILE, "Last_Processed_n", 0);
    IniGetString(INI_FILE, "Last_Processed_k", r->lastk, FIELD_LEN, nullptr);
    bpsw = (int)IniGetInt(INI_FILE, "BPSW", 0);
    r->headerline = IniGetInt(INI_FILE, "HeaderLine", 0);
    verbose = (int)IniGetInt(INI_FILE, "Verbose", 0);
    setuponly = (int)IniGetInt(INI_FILE, "SetupOnly", 0);
    r->begline = IniGetInt(INI_FILE, "BegLine", 0);
    if (r->begline < 0) r->begline = 0;
    fermat_only = (int)IniGetInt(INI_FILE, "Fermat_only", 0);
    strong = (int)IniGetInt(INI_FILE, "StrongFermat", 0);
    testgm = (int)IniGetInt(INI_FILE, "TestGM", 1);
    testgq = (int)IniGetInt(INI_FILE, "TestGQ", 0);
    testfac = (int)IniGetInt(INI_FILE, "TestFac", 0);
    facfrom = (unsigned long)IniGetInt(INI_FILE, "FacFrom", 0);
    facto = (unsigned long)IniGetInt(INI_FILE, "FacTo", 0);
    general = (int)IniGetInt(INI_FILE, "Vgeneral", 0);
    eps2 = (int)IniGetInt(INI_FILE, "Veps2", 0);
    vdebug = (int)IniGetInt(INI_FILE, "Vdebug", 0);
    debug = (int)IniGetInt(INI_FILE, "Debug", 0);
    tdebug = (int)IniGetInt(INI_FILE, "TimeDebug", 0);
    zcomplex = (int)IniGetInt(INI_FILE, "Zcomplex", 1);
    vrbareix = (int)IniGetInt(INI_FILE, "VrbaReixTest", 0);
    dualtest = (int)IniGetInt(INI_FILE, "DualTest", 0);
    r->hiline = IniGetInt(INI_FILE, "HiLine", 0);
    int risen = IniGetInt(INI_FILE, "Rising_ns", 0) != 0;
    int risek = IniGetInt(INI_FILE, "Rising_ks", 0) != 0;
    nofac = (int)IniGetInt(INI_FILE, "NoPrefactoring", 0);
    showdigits = (int)IniGetInt(INI_FILE, "ShowDigits", 0);
    interimFiles = IniGetInt(INI_FILE, "InterimFiles", 0);
    interimResidues = IniGetInt(INI_FILE, "InterimResidues", interimFiles);
    throttle = (int)IniGetInt(INI_FILE, "Throttle", 0);
    fxgpsetoutputs(OutputStr, OutputBoth);
    r->nrise = risen && !risek;
    r->krise = risek && !risen;
}

// Opens the input file for a pass from its top. Returns 0 when there is no
// pass to make: no input file, or one that asks for the Wieferich search.
int openInput(RunState *r)
{
    r->fp = fopen(r->inputfile, "r");
    if (!r->fp) {
        if (r->inputfile[0])
            printf("Could not open the input file %s: %s\n", r->inputfile, strerror(errno));
        else
            printf("No input file is named in %s.\n", INI_FILE);
        RUN_FAILED = 1;
        IniWriteInt(INI_FILE, "WorkDone", 1);
        return 0;
    }
    int toolong;
    if (readLine(r->fp, r->line, LINE_BUF_LEN, &toolong) && startsWith(r->line, "TestWieferichcode")) {
        fclose(r->fp);
        r->fp = nullptr;
        TestWieferich();
        IniWriteInt(INI_FILE, "Workdone", 1);
        return 0;
    }
    rewind(r->fp);
    nameSaveFile();
    r->linenum = 0;
    r->hdr->format = -1;
    r->workdone0 = 0;
    return 1;
}

// The stop rules that come with reading a line (got is readLine's answer).
Step readStopRule(RunState *r, int got)
{
    if (got == READ_STOPPED) {
        THREAD_STOP = 0;
        r->result = 0;
        r->lastprime = 0;
        return STOP;
    }
    if (got == READ_ENDLESS) {
        char msg[160];
        snprintf(msg, sizeof msg,
                 "Line %ld of the input file has no line end within %ld characters: the input file is not read further.\n",
                 r->linenum, (long)LINE_SCAN_LIMIT);
        OutputBoth(msg);
        r->result = 0;
        r->lastprime = 0;
        return STOP;
    }
    if (!got && ferror(r->fp)) {
        // Not the end of the file: the place is kept for a later run.
        printf("Could not read the input file %s: %s\n", r->inputfile, strerror(errno));
        RUN_FAILED = 1;
        r->result = 0;
        r->lastprime = 0;
        return STOP;
    }
    if (!got) {
        IniWriteInt(INI_FILE, "Workdone", 1);
        r->nrise = r->krise = 0;
        return FINISH;
    }
    if (!r->workdone0) {
        IniWriteInt(INI_FILE, "Workdone", 0);
        r->workdone0 = 1;
    }
    if (r->hiline != 0 && r->hiline < r->linenum) {
        IniWriteInt(INI_FILE, "Workdone", 1);
        return FINISH;
    }
    return GO_ON;
}

void skipLongLine(RunState *r)
{
    // Pieces of a longer line would be read as lines of their own.
    char msg[128];
    snprintf(msg, sizeof msg, "Line %ld of the input file is longer than %d characters and is skipped.\n",
             r->linenum, LINE_BUF_LEN - 2);
    OutputBoth(msg);
    if (startsWith(r->line, "ABC")) r->hdr->format = -1;
}

// A header line is kept for the output file, and its place for a resumed run.
void keepHeaderLine(RunState *r)
{
    snprintf(r->headercopy, LINE_BUF_LEN, "%s", r->line);
    IniWriteInt(INI_FILE, "HeaderLine", r->linenum);
}

// The data lines under a header that is refused are passed over.
void refuseHeader(InputHeader *h, const char *msg)
{
    OutputBoth(msg);
    h->format = -1;
}

void takeAbcHeader(RunState *r)
{
    keepHeaderLine(r);
    if (recognizeAbcHeader(r->line, r->hdr) < 0) {
        OutputBoth("Invalid ABC format,  data lines will be flushed...\n");
        return;
    }
    takeHeader(r->hdr);
    r->headerline = r->linenum;
    if (r->hdr->format == 6 && facto == 0) {
        createSideFile("gqplus.res", "ABC (2^$a+2^(($a+1)/2)+1)/5\n");
        createSideFile("gqminus.res", "ABC (2^$a-2^(($a+1)/2)+1)/5\n");
    }
}

void takeNewPgenHeader(RunState *r)
{
    InputHeader *h = r->hdr;
    keepHeaderLine(r);
    if (h->error[0]) {
        refuseHeader(h, h->error);
        return;
    }
    if (h->mask & 0x40) {
        OutputStr("Primorial NewPgen files are not supported...");
        h->format = -1;
        return;
    }
    if (!npgAsksForTest(h, IniGetInt(INI_FILE, "UseCharCode", 0) != 0)) {
        // Its lines would be passed as primes without a test.
        char msg[200];
        snprintf(msg, sizeof msg, "The NewPGen header %.60s asks for no test,  data lines will be flushed...\n",
                 strtok(r->line, "\r\n"));
        refuseHeader(h, msg);
        return;
    }
    if (h->b < 2) {
        // A base below 2 gives no number to test.
        refuseHeader(h, NO_HEADER);
        return;
    }
    takeHeader(h);
    r->headerline = r->linenum;
}

// Returns 1 when the line is a header, or stands where a header must be.
int takeHeaderLine(RunState *r)
{
    if (startsWith(r->line, "ABC")) {
        takeAbcHeader(r);
        return 1;
    }
    int got = readNewPgenHeader(r->line, r->hdr);
    if (got >= 4) {
        takeNewPgenHeader(r);
        return 1;
    }
    if (got == 2 || got == 3 || r->linenum == 0) {
        refuseHeader(r->hdr, NO_HEADER);
        return 1;
    }
    return 0;
}

// Whether the data line is to be tested: under a valid header, at or past
// the place kept, and in a rising mode past the last line tested. Reads
// its fields, and whether the rising rule can compare them.
int lineToTest(RunState *r, int *comparable)
{
    if (r->hdr->format < 0) return 0;
    int single = r->single();
    if (!single && r->linenum < r->pgenline) return 0;
    size_t len = strlen(r->line);
    const char *text = r->line + ((size_t)r->begline < len ? (size_t)r->begline : len);
    if (!readDataLine(r->hdr, text, r->fields)) return 0;
    *comparable = 1;
    if (!single) return 1;
    uint64_t cn = 0;
    const char *ck = nullptr;
    *comparable = risingField(r->hdr, r->fields, r->nrise, &cn, &ck);
    if (*comparable) {
        if (r->nrise && cn <= r->lastn) return 0;
        if (r->krise && digitstrcmp(ck, r->lastk) <= 0) return 0;
    } else if (r->linenum <= r->nocmp_done) {
        return 0;
    }
    return 1;
}

void writePrimeLine(RunState *r)
{
    static char outline[3 * FIELD_LEN + 256];
    primeOutputLine(r->hdr, r->fields, outline, sizeof outline);
    if (r->hdr->format != 28) writePrime(r->headercopy, r->headerline, r->linenum, outline);
}

// A finished candidate leaves no FFT step behind for the next one.
void forgetFftIncrement(void)
{
    IniWriteString(INI_FILE, "FFT_Increment", nullptr);
    recovering = 0;
}

// The place after a tested line, kept for a resumed run.
void keepPlace(RunState *r, int comparable, uint64_t n)
{
    int single = r->single();
    forgetFftIncrement();
    if (!single) IniWriteInt(INI_FILE, "PgenLine", r->linenum + 1);
    if (r->nrise && comparable) {
        r->lastn = n;
        IniWriteInt(INI_FILE, "Last_Processed_n", (long)n);
    }
    if (r->krise && comparable) {
        uint64_t cn;
        const char *ck = nullptr;
        risingField(r->hdr, r->fields, 0, &cn, &ck);
        snprintf(r->lastk, FIELD_LEN, "%s", ck);
        IniWriteString(INI_FILE, "Last_Processed_k", r->lastk);
    }
    if (single && !comparable) r->nocmp_done = r->linenum;
}

// The stop rules after a tested line: MaxN, and after a prime StopOnSuccess.
Step stopRuleAfterTest(RunState *r, int prime, uint64_t n)
{
    // No limit unless one is set: an exponent of 2^31 or more is a line like
    // any other, and the lines after it are still tested.
    uint64_t maxn = (uint64_t)IniGetInt(INI_FILE, "MaxN", LONG_MAX);
    if (n >= maxn) return FINISH;
    if (prime) {
        beepWait();
        if (IniGetInt(INI_FILE, "StopOnSuccess", 0)) {
            r->result = 0;
            return STOP;
        }
        raisePrimedCounter(n);
    }
    return GO_ON;
}

Step takeDataLine(RunState *r)
{
    int comparable = 0;
    if (!lineToTest(r, &comparable)) return GO_ON;
    // Lines the rising rule compares are tested with the file closed;
    // the next pass opens it again.
    int reread = r->single() && comparable;
    if (reread) {
        fclose(r->fp);
        r->fp = nullptr;
    }
    readPerLineKeys();

    int prime = 0;
    uint64_t n = 0;
    r->tested++;
    // While a line is tested PgenLine names it: an abort with StopOnAbort
    // moves the place one line on from there, and a crash resumes this line.
    if (!r->single()) IniWriteInt(INI_FILE, "PgenLine", r->linenum);
    if (!testDataLine(r->hdr, r->fields, &prime, &n)) {
        r->result = 0;
        r->lastprime = 0;
        return STOP;
    }
    r->lastprime = prime;
    r->lastline_n = n;
    if (prime) writePrimeLine(r);
    keepPlace(r, comparable, n);
    if ((r->hdr->format == 6 || r->hdr->format == 8) && facto) factoringSummary(n, 0);

    Step s = stopRuleAfterTest(r, prime, n);
    if (s != GO_ON) return s;
    return reread ? REREAD : GO_ON;
}

// One pass over the open file, line by line, to a stop rule, the end of
// the file, or a tested line that asks for a new pass.
Step readLines(RunState *r)
{
    for (;; r->linenum++) {
        quotient = 0;
        if (w) w->known_factors = nullptr;
        int toolong;
        // A long file of lines that are skipped must not hold off a stop.
        int got = THREAD_STOP ? READ_STOPPED : readLine(r->fp, r->line, LINE_BUF_LEN, &toolong);
        Step s = readStopRule(r, got);
        if (s != GO_ON) return s;
        if (toolong) {
            skipLongLine(r);
            continue;
        }
        if (takeHeaderLine(r)) continue;
        s = takeDataLine(r);
        if (s != GO_ON) return s;
    }
}

// The input file is done: its place in the output file and the copy of the
// configuration file are not needed any more.
void finishInput(RunState *r)
{
    if (SINGLETEST && r->tested == 0) {
        // Its one line could not be read as a number of its form.
        printf("The expression given with -q could not be tested.\n");
        RUN_FAILED = 1;
    }
    IniWriteString(INI_FILE, "ResultLine", nullptr);
    remove(SVINI_FILE);
    r->result = 1;
}

// The place the next run starts from, then the run's own keys cleared.
int endRun(RunState *r)
{
    int single = r->single();
    forgetFftIncrement();
    if (IniGetInt(INI_FILE, "StopOnSuccess", 0) && r->lastprime) {
        if (!single) IniWriteInt(INI_FILE, "PgenLine", r->linenum + 1);
        if (r->nrise) IniWriteInt(INI_FILE, "Last_Processed_n", (long)r->lastn);
        if (r->krise) IniWriteString(INI_FILE, "Last_Processed_k", r->lastk);
    } else if (aborted == 0 && !single) {
        IniWriteInt(INI_FILE, "PgenLine", r->linenum);
    }
    IniWriteString(INI_FILE, "MaxRoundOff", nullptr);
    if (facto) factoringSummary(r->lastline_n, 1);
    if (r->fp) fclose(r->fp);
    IniWriteString(INI_FILE, "OldInputFile", r->inputfile);
    aborted = 0;
    return r->result;
}

}  // namespace

int primeContinue(void)
{
    static char line[LINE_BUF_LEN];
    static char headercopy[LINE_BUF_LEN];
    static char lastk[FIELD_LEN];
    static InputHeader hdr;
    static DataFields fields;
    RunState r;
    r.line = line;
    r.headercopy = headercopy;
    r.lastk = lastk;
    r.hdr = &hdr;
    r.fields = &fields;

    setRunPriority();
    if (IniGetInt(INI_FILE, "Work", 0)) return refuseExpressionWork();
    free(newgiant(-1));
    readRunSettings(&r);

    Step s;
    do {
        if (!openInput(&r)) return r.result;
        s = readLines(&r);
    } while (s == REREAD);
    if (s == FINISH) finishInput(&r);
    return endRun(&r);
}
