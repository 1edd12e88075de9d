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

#include "dispatch.h"
#include "fermatprp.h"
#include "fxgpnum.h"
#include "gerbicz.h"
#include "giants.h"
#include "inifile.h"
#include "llr.h"
#include "loopframe.h"
#include "mainloop.h"
#include "output.h"
#include "prpentries.h"
#include "settings.h"
#include "testglobals.h"
#include "wieferich.h"

char SVINI_FILE[96];
char sgk[KTEXT_LEN];
uint64_t smallk = 0;
uint64_t smallbase = 0;
long long li = 0;
char cMAXBPD[5];
double pcfftlim = 0.5;
int testgm = 1, testgq = 0, testfac = 0, nofac = 0, throttle = 0;
unsigned long facfrom = 0, facto = 0;
int abonillsum = 0, abonmismatch = 0;
unsigned long pquotient = 1, pdivisor = 1000000, factored = 0, eliminated = 0;

namespace {

// Reads one line (newline kept) into buf. A longer line is read to its end
// and *toolong set; returns 0 at the end of the file.
int readLine(FILE *fp, char *buf, size_t size, int *toolong)
{
    size_t n = 0;
    int ch = EOF;
    *toolong = 0;
    while ((ch = getc(fp)) != EOF) {
        if (n + 1 < size) {
            buf[n++] = ch ? (char)ch : ' ';  // a NUL byte would cut the line short
        } else {
            *toolong = 1;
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
    const char *slash = strrchr(INI_FILE, '/');
    int dirlen = slash ? (int)(slash - INI_FILE + 1) : 0;
    snprintf(SVINI_FILE, sizeof SVINI_FILE, "%.*ssave_%s", dirlen, INI_FILE, INI_FILE + dirlen);
}

// A file created with one line when it does not exist.
void createSideFile(const char *name, const char *line)
{
    struct stat st;
    if (stat(name, &st) == 0) return;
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
    if (IniGetInt(INI_FILE, "Abortonerror", 0)) abonillsum = abonmismatch = abonroundoff = 1;
    generic = (int)IniGetInt(INI_FILE, "ForceGeneric", 0);
    cufftonly = (int)IniGetInt(INI_FILE, "Cufftonly", 0);
}

// Copies the header's values into the globals the tests read.
void takeHeader(const InputHeader *h)
{
    format = h->format;
    if (h->format == 0) {
        snprintf(sgb, sizeof sgb, "%s", h->btext);
        mask = h->mask;
        li = h->limit;
        return;
    }
    if (h->btext[0]) snprintf(sgb, sizeof sgb, "%s", h->btext);
    if (h->ktext[0]) snprintf(sgk, sizeof sgk, "%s", h->ktext);
    if (h->hasdtext) snprintf(sgd, sizeof sgd, "%s", h->dtext);
    if (h->format == 18 || h->format == 19) {
        smallk = h->k;
        smallbase = h->b;
    }
}

}  // namespace

int primeContinue(void)
{
    static char line[LINE_BUF_LEN];
    static char headercopy[LINE_BUF_LEN];
    static char lastk[FIELD_LEN];
    static InputHeader hdr;
    static DataFields fields;
    char inputfile[300], oldfile[300], buf[64];
    int result = 0;

    setpriority(PRIO_PROCESS, 0, (8 - PRIORITY) * 20 / 7);
    if (CPU_AFFINITY != 99) {
        char cmd[64];
        snprintf(cmd, sizeof cmd, "taskset -p %d %d\n", (int)CPU_MASK, (int)getpid());
        if (system(cmd) == -1) OutputStr("taskset could not be run.\n");
    }
    if (IniGetInt(INI_FILE, "Work", 0)) {
        OutputStr("Expression testing not yet implemented.");
        IniWriteInt(INI_FILE, "Workdone", 1);
        aborted = 0;
        return 0;
    }
    free(newgiant(-1));

    // Settings read once per run.
    IniGetString(INI_FILE, "PgenInputFile", inputfile, sizeof inputfile, nullptr);
    IniGetString(INI_FILE, "OldInputFile", oldfile, sizeof oldfile, inputfile);
    // A limit at 0.5 or above would let every wrong product pass.
    maxroundoff = IniGetRangedReal("MaxRoundOff", "0.40", 4, 0.05, 0.49);
    // Below 10 bits per double no FFT length holds a product; above 53 none is exact.
    IniGetString(INI_FILE, "MAXBPD", cMAXBPD, sizeof cMAXBPD, "37.0");
    MAXBPD = IniGetRangedReal("MAXBPD", "37.0", 4, 10.0, 53.0);
    IniGetString(INI_FILE, "PercentFFTLimit", buf, 5, "0.50");
    pcfftlim = atof(buf);
    int sameinput = strcmp(inputfile, oldfile) == 0;
    long pgenline = sameinput ? IniGetInt(INI_FILE, "PgenLine", 1) : 1;
    // A place in the output file kept for another input file would keep the
    // new file's header out of it.
    if (!sameinput) IniWriteString(INI_FILE, "ResultLine", nullptr);
    uint64_t lastn = (uint64_t)IniGetInt(INI_FILE, "Last_Processed_n", 0);
    IniGetString(INI_FILE, "Last_Processed_k", lastk, sizeof lastk, nullptr);
    bpsw = (int)IniGetInt(INI_FILE, "BPSW", 0);
    long headerline = IniGetInt(INI_FILE, "HeaderLine", 0);
    verbose = (int)IniGetInt(INI_FILE, "Verbose", 0);
    setuponly = (int)IniGetInt(INI_FILE, "SetupOnly", 0);
    long begline = IniGetInt(INI_FILE, "BegLine", 0);
    if (begline < 0) begline = 0;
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
    long hiline = IniGetInt(INI_FILE, "HiLine", 0);
    int risen = IniGetInt(INI_FILE, "Rising_ns", 0) != 0;
    int risek = IniGetInt(INI_FILE, "Rising_ks", 0) != 0;
    nofac = (int)IniGetInt(INI_FILE, "NoPrefactoring", 0);
    showdigits = (int)IniGetInt(INI_FILE, "ShowDigits", 0);
    interimFiles = IniGetInt(INI_FILE, "InterimFiles", 0);
    interimResidues = IniGetInt(INI_FILE, "InterimResidues", interimFiles);
    throttle = (int)IniGetInt(INI_FILE, "Throttle", 0);
    fxgpsetoutputs(OutputStr, OutputBoth);

    // Exactly one rising mode: the file is read again from its top after
    // every tested line, and PgenLine is neither used nor written.
    int nrise = risen && !risek, krise = risek && !risen;
    long linenum = 0;
    long tested = 0;  // lines handed to the tests
    long nocmp_done = -1;  // rising mode: last line tested that has no field to compare
    int lastprime = 0;
    uint64_t lastline_n = 0;
    FILE *fp = nullptr;

reopen:
    fp = fopen(inputfile, "r");
    if (!fp) {
        if (inputfile[0])
            printf("Could not open the input file %s: %s\n", inputfile, strerror(errno));
        else
            printf("No input file is named in %s.\n", INI_FILE);
        RUN_FAILED = 1;
        IniWriteInt(INI_FILE, "WorkDone", 1);
        return result;
    }
    {
        int toolong;
        if (readLine(fp, line, sizeof line, &toolong) && startsWith(line, "TestWieferichcode")) {
            fclose(fp);
            TestWieferich();
            IniWriteInt(INI_FILE, "Workdone", 1);
            return result;
        }
        rewind(fp);
    }
    nameSaveFile();
    linenum = 0;
    hdr.format = -1;
    int workdone0 = 0;

    for (;; linenum++) {
        quotient = 0;
        if (w) w->known_factors = nullptr;
        int toolong;
        if (!readLine(fp, line, sizeof line, &toolong)) {
            if (ferror(fp)) {
                // Not the end of the file: the place is kept for a later run.
                printf("Could not read the input file %s: %s\n", inputfile, strerror(errno));
                RUN_FAILED = 1;
                result = 0;
                goto endrun;
            }
            IniWriteInt(INI_FILE, "Workdone", 1);
            nrise = krise = 0;
            goto finish;
        }
        if (!workdone0) {
            IniWriteInt(INI_FILE, "Workdone", 0);
            workdone0 = 1;
        }
        if (hiline != 0 && hiline < linenum) {
            IniWriteInt(INI_FILE, "Workdone", 1);
            goto finish;
        }
        if (toolong) {
            // Pieces of a longer line would be read as lines of their own.
            char msg[128];
            snprintf(msg, sizeof msg, "Line %ld of the input file is longer than %d characters and is skipped.\n",
                     linenum, LINE_BUF_LEN - 2);
            OutputBoth(msg);
            if (startsWith(line, "ABC")) hdr.format = -1;
            continue;
        }
        if (startsWith(line, "ABC")) {
            snprintf(headercopy, sizeof headercopy, "%s", line);
            IniWriteInt(INI_FILE, "HeaderLine", linenum);
            if (recognizeAbcHeader(line, &hdr) < 0) {
                OutputBoth("Invalid ABC format,  data lines will be flushed...\n");
                continue;
            }
            takeHeader(&hdr);
            headerline = linenum;
            if (hdr.format == 6 && facto == 0) {
                createSideFile("gqplus.res", "ABC (2^$a+2^(($a+1)/2)+1)/5\n");
                createSideFile("gqminus.res", "ABC (2^$a-2^(($a+1)/2)+1)/5\n");
            }
            continue;
        }
        int got = readNewPgenHeader(line, &hdr);
        if (got >= 4) {
            snprintf(headercopy, sizeof headercopy, "%s", line);
            IniWriteInt(INI_FILE, "HeaderLine", linenum);
            if (hdr.mask & 0x40) {
                OutputStr("Primorial NewPgen files are not supported...");
                hdr.format = -1;
                continue;
            }
            if (hdr.b < 2) {
                // A base below 2 gives no number to test.
                OutputBoth("Missing or invalid NewPGen header,  data lines will be flushed...\n");
                hdr.format = -1;
                continue;
            }
            takeHeader(&hdr);
            headerline = linenum;
            continue;
        }
        if (got == 2 || got == 3 || linenum == 0) {
            OutputBoth("Missing or invalid NewPGen header,  data lines will be flushed...\n");
            hdr.format = -1;
            continue;
        }

        // A data line.
        if (hdr.format < 0) continue;
        int single = nrise || krise;
        if (!single && linenum < pgenline) continue;
        size_t len = strlen(line);
        const char *text = line + ((size_t)begline < len ? (size_t)begline : len);
        if (!readDataLine(&hdr, text, &fields)) continue;
        int comparable = 1;
        if (single) {
            uint64_t cn = 0;
            const char *ck = nullptr;
            comparable = risingField(&hdr, &fields, nrise, &cn, &ck);
            if (comparable) {
                if (nrise && cn <= lastn) continue;
                if (krise && digitstrcmp(ck, lastk) <= 0) continue;
            } else if (linenum <= nocmp_done) {
                continue;
            }
        }
        // Lines the rising rule compares are tested with the file closed;
        // the next pass opens it again.
        int reread = single && comparable;
        if (reread) {
            fclose(fp);
            fp = nullptr;
        }
        readPerLineKeys();

        int prime = 0;
        uint64_t n = 0;
        tested++;
        if (!testDataLine(&hdr, &fields, &prime, &n)) {
            result = 0;
            lastprime = 0;
            goto endrun;
        }
        lastprime = prime;
        lastline_n = n;
        if (prime) {
            static char outline[3 * FIELD_LEN + 256];
            primeOutputLine(&hdr, &fields, outline, sizeof outline);
            if (hdr.format != 28) writePrime(headercopy, headerline, linenum, outline);
        }

        IniWriteString(INI_FILE, "FFT_Increment", nullptr);
        recovering = 0;
        if (!single) IniWriteInt(INI_FILE, "PgenLine", linenum + 1);
        if (nrise && comparable) {
            lastn = n;
            IniWriteInt(INI_FILE, "Last_Processed_n", (long)n);
        }
        if (krise && comparable) {
            uint64_t cn;
            const char *ck = nullptr;
            risingField(&hdr, &fields, 0, &cn, &ck);
            snprintf(lastk, sizeof lastk, "%s", ck);
            IniWriteString(INI_FILE, "Last_Processed_k", lastk);
        }
        if (single && !comparable) nocmp_done = linenum;
        if ((hdr.format == 6 || hdr.format == 8) && facto) factoringSummary(n, 0);

        uint64_t maxn = (uint64_t)IniGetInt(INI_FILE, "MaxN", 2147483647L);
        if (n >= maxn) goto finish;

        if (prime) {
            beepWait();
            if (IniGetInt(INI_FILE, "StopOnSuccess", 0)) {
                result = 0;
                goto endrun;
            }
            raisePrimedCounter(n);
        }
        if (reread) goto reopen;
    }

finish:
    if (SINGLETEST && tested == 0) {
        // Its one line could not be read as a number of its form.
        printf("The expression given with -q could not be tested.\n");
        RUN_FAILED = 1;
    }
    IniWriteString(INI_FILE, "ResultLine", nullptr);
    remove(SVINI_FILE);
    result = 1;

endrun:
    {
        int single = nrise || krise;
        IniWriteString(INI_FILE, "FFT_Increment", nullptr);
        recovering = 0;
        if (IniGetInt(INI_FILE, "StopOnSuccess", 0) && lastprime) {
            if (!single) IniWriteInt(INI_FILE, "PgenLine", linenum + 1);
            if (nrise) IniWriteInt(INI_FILE, "Last_Processed_n", (long)lastn);
            if (krise) IniWriteString(INI_FILE, "Last_Processed_k", lastk);
        } else if (aborted == 0 && !single) {
            IniWriteInt(INI_FILE, "PgenLine", linenum);
        }
        IniWriteString(INI_FILE, "MaxRoundOff", nullptr);
        if (facto) factoringSummary(lastline_n, 1);
        if (fp) fclose(fp);
        IniWriteString(INI_FILE, "OldInputFile", inputfile);
        aborted = 0;
    }
    return result;
}
