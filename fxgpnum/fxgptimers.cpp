// Millisecond phase timers, round-off accessors and word bit helpers.
#include <cstdio>
#include <cstring>
#include <ctime>

#include "fxgpnum/fxgpnum.h"

// Sums wall-clock time for ten phases and turns the sums into text. Slots 0 to 9 hold
// milliseconds, and slot 10 + i is nonzero while timer i runs, which lets start and end ignore
// unpaired calls. Printing and writing to a buffer share one helper that formats first and clears
// afterwards.
double fxgptimers[20];

static double now_ms(void)
{
    // Wall clock in whole milliseconds.
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)(ts.tv_nsec / 1000000);
}

void fxgpclear_timers(void)
{
    for (int i = 0; i < 20; i++)
        fxgptimers[i] = 0.0;
}

void fxgpclear_timer(int i)
{
    fxgptimers[i] = 0.0;
}

void fxgpstart_timer(int i)
{
    if (i < 0 || i > 9 || fxgptimers[10 + i] != 0.0)
        return;
    // Start takes the clock off and end adds it back, so repeated runs add up: a start at 5000 and
    // an end at 5250 add 250.
    fxgptimers[i] -= now_ms();
    fxgptimers[10 + i] = 1.0;
}

void fxgpend_timer(int i)
{
    if (i < 0 || i > 9 || fxgptimers[10 + i] == 0.0)
        return;
    fxgptimers[i] += now_ms();
    fxgptimers[10 + i] = 0.0;
}

void fxgpdivide_timer(int i, int j)
{
    fxgptimers[i] /= j;
}

double fxgptimer_value(int i)
{
    return fxgptimers[i] / 1000.0;
}

void fxgptimer_text(char *buf, size_t len, double ms)
{
    double t = ms / 1000.0;
    if (t >= 1.0)
        snprintf(buf, len, "%.3f sec.", t);
    else
        snprintf(buf, len, "%.3f ms.", t * 1000.0);
}

// Text of timer i with the newline of flags bit 0, then the clearing rules.
static void timer_text_flags(char *buf, size_t len, int i, int flags)
{
    fxgptimer_text(buf, len, fxgptimers[i]);
    if (flags & 1) {
        size_t l = strlen(buf);
        if (l + 1 < len) {
            buf[l] = '\n';
            buf[l + 1] = '\0';
        }
    }
    if (flags & 2)
        fxgptimers[i] = 0.0;
    // Flag 4 clears only when CUMULATIVE_TIMING is zero, while flag 2 clears regardless.
    if ((flags & 4) && !CUMULATIVE_TIMING)
        fxgptimers[i] = 0.0;
}

void fxgpprint_timer(int i, int flags)
{
    char buf[40];
    timer_text_flags(buf, sizeof(buf), i, flags);
    printfunction = screen_output;
    if (screen_output)
        screen_output(buf);
}

void fxgpwrite_timer(char *buf, int i, int flags)
{
    // The caller's buf must have room for 40 bytes, since no length is passed in.
    timer_text_flags(buf, 40, i, flags);
}

void fxgp_clear_maxerr(void)
{
    MAXERR = 0.0;
}

double fxgp_get_maxerr(void)
{
    return MAXERR;
}

long ulbitlen(unsigned long x)
{
    long n = 0;
    while (x) {
        n++;
        x >>= 1;
    }
    return n;
}

int ulbitval(unsigned long x, unsigned long i)
{
    // Shifting by the word's width or more is undefined, so bits beyond it read as 0.
    if (i >= 8 * sizeof(unsigned long))
        return 0;
    return (int)((x >> i) & 1UL);
}
