// Pieces shared by the Lucas-sequence ladders of the classic loops.
#include "primality/ladderops.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "fxgpnum/fxgparith.h"
#include "fxgpnum/fxgpnum.h"
#include "fxgpnum/fxgppipeline.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "primality/prpresult.h"
#include "frameio/settings.h"

// Picks the kind of squaring first, then runs it in place on x. Both careful kinds share one
// branch and are also reported as careful to lf_check, whose result becomes the return value.
int ladder_square(loopframe *f, uint64_t j, int c, double *x)
{
    int kind = lf_choose(f, j, c, -1);
    switch (kind) {
    case LF_OP_RECOVERY:
    case LF_OP_CAREFUL:
        fxgpsquare_carefully(x);
        // Records where this squaring ran: 0 after either host branch, 1 after the GPU one.
        it = 0;
        break;
    case LF_OP_HOST:
        fxgpsquare(x);
        it = 0;
        break;
    default:
        // The other number of the ladder is read on the host between the
        // operations, so every GPU operation uploads and downloads.
        cuda_fxgpsquare(x, 3);
        it = 1;
        break;
    }
    return lf_check(f, j, c, kind == LF_OP_RECOVERY || kind == LF_OP_CAREFUL);
}

int ladder_square_minus_two(loopframe *f, unsigned long *j, int cs, double *sq, double *two, int exact)
{
    // The add-in stays set until changed, so it is put back to 0 on both ways out; otherwise a
    // later product would also get the -2.
    fxgpsetaddin(exact ? -2 : 0);
    if (ladder_square(f, *j, cs, sq)) {
        fxgpsetaddin(0);
        return lf_roundoff_error(f, *j, cs);
    }
    fxgpsetaddin(0);
    if (!exact)
        fxgpsubquick(two, sq);
    // lf_iteration_end takes a uint64_t counter, so *j goes through a copy that is written back
    // whatever rc is.
    uint64_t jj = *j;
    int rc = lf_iteration_end(f, &jj);
    *j = (unsigned long)jj;
    return rc;
}

int ladder_addin_exact(void)
{
    return inc == 1 || inc == -1;
}

char *ladder_fmt(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    // This first pass only measures the length. It uses up ap, which is why va_start runs again
    // before the real formatting.
    int n = vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    if (n < 0)
        n = 0;
    char *s = (char *)malloc((size_t)n + 1);
    if (!s) {
        fprintf(stderr, "Out of memory for a message of %d bytes\n", n);
        exit(4);
    }
    va_start(ap, fmt);
    vsnprintf(s, (size_t)n + 1, fmt, ap);
    va_end(ap);
    return s;
}

char *ladder_escape(const char *text)
{
    // Counts the doubled signs first: "50%" gives n = 4, so 5 bytes are allocated with the
    // terminator.
    size_t n = 0;
    for (const char *p = text; *p; p++)
        n += (*p == '%') ? 2 : 1;
    char *s = (char *)malloc(n + 1);
    if (!s) {
        fprintf(stderr, "Out of memory for a message of %zu bytes\n", n);
        exit(4);
    }
    char *q = s;
    for (const char *p = text; *p; p++) {
        *q++ = *p;
        if (*p == '%')
            *q++ = '%';
    }
    *q = 0;
    return s;
}

void ladder_start_line(const char *line)
{
    OutputStr(line);
    if (verbose)
        writeResults(line);
}

void ladder_description(const char *tail)
{
    char desc[256];
    fxgpfft_description(desc);
    char *l = ladder_fmt("%s%s\r", desc, tail);
    OutputStr(l);
    free(l);
    if (verbose) {
        l = ladder_fmt("%s%s\n", desc, tail);
        writeResults(l);
        free(l);
    }
}

void ladder_time_line(int screen_only)
{
    char line[80];
    snprintf(line, sizeof line, "  Time : ");
    fxgpend_timer(1);
    fxgpwrite_timer(line + strlen(line), 1, 3);
    if (screen_only)
        OutputStr(line);
    else
        OutputBoth(line);
}

void ladder_verdict(const char *verdict, int positive)
{
    int keyed = IniGetInt(INI_FILE, positive ? "OutputPrimes" : "OutputComposites", 0) != 0;
    if (keyed) {
        char *l = ladder_fmt("%s\n", verdict);
        writeResults(l);
        free(l);
    }
    clearline(100);
    // The escape codes go through OutputStr alone, which keeps them out of the results file.
    if (positive)
        OutputStr("\033[7m");
    if (keyed)
        OutputStr(verdict);
    else
        OutputBoth(verdict);
    if (positive)
        OutputStr("\033[0m");
    ladder_time_line(keyed);
}

void ladder_res64(const mpz_t v, char *buf)
{
    // Giants hold 16-bit digits. A 100-bit value needs 7, and 100 / 16 + 4 gives 10.
    giant g = newgiant((int)(mpz_sizeinbase(v, 2) / 16 + 4));
    mpztog(v, g);
    formatresidue(g, buf);
    free(g);
}

uint64_t ladder_gcd(uint64_t a, uint64_t b)
{
    // With a < b the first round just swaps them: (12, 18), (18, 12), (12, 6), (6, 0) returns 6.
    while (b) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}
