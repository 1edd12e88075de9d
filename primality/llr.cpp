// Lucas-Lehmer-Riesel and Lucas-Lehmer tests on the classic loop frame.
#include "llr.h"

#include <cstdarg>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gmp.h>
#include <unistd.h>

#include "chainproof.h"  // OLDFFTLEN
#include "checkpoint.h"
#include "fxgparith.h"
#include "fxgpnum.h"
#include "inifile.h"
#include "loopframe.h"
#include "output.h"
#include "prpentries.h"
#include "prpresult.h"
#include "settings.h"
#include "smallpath.h"
#include "testglobals.h"
#include "v1choice.h"

int general = 0;
int eps2 = 0;
int vdebug = 0;

// Room of the display text.
#define KBN_TEXT 20256

namespace {

// Formats a text of any length and prints it on the screen, or on the
// screen and in the results file.
void vprint(int both, const char *fmt, va_list ap)
{
    va_list cp;
    va_copy(cp, ap);
    int len = vsnprintf(nullptr, 0, fmt, cp);
    va_end(cp);
    if (len < 0)
        return;
    char *buf = (char *)malloc((size_t)len + 1);
    if (!buf)
        return;
    vsnprintf(buf, (size_t)len + 1, fmt, ap);
    if (both)
        OutputBoth(buf);
    else
        OutputStr(buf);
    free(buf);
}

__attribute__((format(printf, 1, 2))) void both_f(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(1, fmt, ap);
    va_end(ap);
}

__attribute__((format(printf, 1, 2))) void screen_f(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    vprint(0, fmt, ap);
    va_end(ap);
}

// The results file too when Verbose is set, else the screen only.
void show(const char *text)
{
    if (verbose)
        OutputBoth(text);
    else
        OutputStr(text);
}

// Numbers of one set-up, handed to the frame's callbacks.
struct kbnstate {
    double *x, *y;
    giant r;            // receives the final residue
    uint64_t klen;
    char uname[16], zname[16];
};

giant counted_giant(int digits)
{
    nbkbn_mallocs++;
    return newgiant(digits);
}

double *counted_fft(void)
{
    nbkbn_mallocs++;
    return fxgpalloc();
}

void counted_free(void *p)
{
    if (p) {
        free(p);
        nbkbn_frees++;
    }
}

void kbn_release(void *ctx)
{
    kbnstate *s = (kbnstate *)ctx;
    counted_free(s->x);
    counted_free(s->y);
    counted_free(s->r);
    s->x = s->y = nullptr;
    s->r = nullptr;
    fxgpdone();
}

// The U0 checkpoint keeps the next bit index of k, counting down.
int write_u(void *ctx, char *name, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    return writeToFile(name, (unsigned long)(s->klen - j), s->x, s->y);
}

int write_z(void *ctx, char *name, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    return writeToFile(name, (unsigned long)j, s->x, nullptr);
}

// U0 progress counts from the bits left.
double u0_percent(void *ctx, uint64_t j)
{
    kbnstate *s = (kbnstate *)ctx;
    uint64_t left = j < s->klen ? s->klen - j : 0;
    double p = 100.0 - (double)left * 100.0 / (double)s->klen;
    return p > 100.0 ? 100.0 : p;
}

// PRPdone belongs to one candidate: a stale mark would let the next one
// skip its Fermat test.
void clear_prpdone(void)
{
    if (IniGetInt(INI_FILE, "PRPdone", 0) != 0)
        IniWriteString(INI_FILE, "PRPdone", nullptr);
}

void kbn_on_abort(void *ctx)
{
    kbnstate *s = (kbnstate *)ctx;
    unlink(s->uname);
    unlink(s->zname);
    clear_prpdone();
    g_fftlen = 0;
}

// The U0 phase writes no interim residues or files.
int u0_iteration_end(loopframe *f, uint64_t *j)
{
    long ir = interimResidues, ifl = interimFiles;
    interimResidues = 0;
    interimFiles = 0;
    int rc = lf_iteration_end(f, j);
    interimResidues = ir;
    interimFiles = ifl;
    return rc;
}

// A checkpoint whose counter lies outside its loop cannot be continued.
void reject_checkpoint(const char *name, unsigned long j)
{
    if (VERBOSE || MENUING)
        screen_f("Error reading %s intermediate file, j = %lu\n", name, j);
    unlink(name);
}

// e is prime by trial division (divisors 2, 3, 5, 7, 9, ... up to 65535).
int prime_exponent(unsigned long e)
{
    if (e < 2)
        return 0;
    for (unsigned long d = 2; d * d <= e && d <= 65535; d = (d + 1) | 1)
        if (e % d == 0)
            return 0;
    return 1;
}

int all_digits(const char *t)
{
    if (!t || !*t)
        return 0;
    for (; *t; t++)
        if (*t < '0' || *t > '9')
            return 0;
    return 1;
}

giant mpz_giant(const mpz_t z)
{
    giant g = counted_giant((int)(mpz_sizeinbase(z, 2) / 16 + 8));
    mpztog(z, g);
    return g;
}

void u0_frame(loopframe *f, kbnstate *st, const char *display, int *res, int quiet)
{
    lf_init(f);
    f->text = display;
    f->progress_fmt = "%%s, iteration : %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per iteration : ";
    f->thusfar_label = ".  Time thusfar : ";
    f->results_fmt = "Iteration %ld / %ld\n";
    f->end = st->klen;
    f->total = st->klen;
    f->errtotal = st->klen;
    f->first_save = 2;
    f->echk_lo = 50;
    f->all_flags3 = 1;
    f->quiet_continue = quiet;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->uname);
    f->write = write_u;
    f->release = kbn_release;
    f->on_abort = kbn_on_abort;
    f->percent = u0_percent;
    f->ctx = st;
    f->x = st->x;
    f->res = res;
}

void main_frame(loopframe *f, kbnstate *st, const char *display, uint64_t e, int *res, int quiet)
{
    lf_init(f);
    f->text = display;
    f->progress_fmt = "%%s, iteration : %%ld / %%ld [%%.%df%%%%]";
    f->periter_label = ".  Time per iteration : ";
    f->thusfar_label = ".  Time thusfar : ";
    f->results_fmt = "Iteration %ld / %ld\n";
    f->end = e - 1;
    f->total = e;
    f->errtotal = e - 1;
    f->first_save = 1;
    int64_t se = (int64_t)e;
    f->echk_lo = 30;
    f->echk_hi = se - 31;
    f->dl_lo = 31;
    f->dl_hi = se - 32;
    f->care_lo = 30;
    f->care_hi = se - 31;
    f->quiet_continue = quiet;
    snprintf(f->chkname, sizeof f->chkname, "%s", st->zname);
    f->write = write_z;
    f->release = kbn_release;
    f->on_abort = kbn_on_abort;
    f->ctx = st;
    f->x = st->x;
    f->res = res;
}

}  // namespace

int isKBNP(unsigned long format, char *k, unsigned long m, unsigned long e2, unsigned long b,
           unsigned long n, unsigned long s, int *res)
{
    *res = 0;
    const char *kt = k ? k : "";
    const int f23 = format == 23 || format == 24;
    const int f2 = format == 2 || format == 3;
    static char display[KBN_TEXT], saved[KBN_TEXT];
    display[0] = 0;

    // ---- k, refusing what is no positive integer or cannot be held
    double estbits;
    int valid = 1;
    if (f2) {
        valid = e2 >= 2;
        estbits = (double)e2;
    } else if (f23) {
        valid = b >= 2 && ndiff >= 1;
        estbits = (double)ndiff * (double)ulbitlen(b);
    } else {
        valid = all_digits(kt);
        estbits = (double)strlen(kt) * 3.33;
    }
    if (m > 1)
        estbits += (double)n * (double)ulbitlen(m);
    estbits += (double)s + (double)e2;
    if (valid && estbits > 16.0 * ((double)GIANT_MAX_DIGITS - 64.0)) {
        both_f("%.60s*%lu^%lu-1 is too large to be tested.\n", kt, b, n);
        return 1;
    }
    mpz_t kz;
    mpz_init(kz);
    if (valid) {
        if (f2) {
            mpz_setbit(kz, e2 - 2);
            if (format == 2)
                mpz_sub_ui(kz, kz, 1);
            else
                mpz_add_ui(kz, kz, 1);
        } else if (f23) {
            mpz_ui_pow_ui(kz, b, ndiff);
            mpz_sub_ui(kz, kz, 1);
        } else {
            mpz_set_str(kz, kt, 10);
        }
        valid = mpz_sgn(kz) > 0;
    }
    if (!valid) {
        both_f("%.60s*%lu^%lu-1 is not tested: k must be a positive integer.\n", kt, b, n);
        mpz_clear(kz);
        return 1;
    }

    // ---- k text after the shift, display text, k times m^n
    char *shifted = nullptr;
    if (s != 0) {
        mpz_mul_2exp(kz, kz, s);
        shifted = mpz_get_str(nullptr, 10, kz);
    }
    const char *ktext = shifted ? shifted : kt;
    if (f2)
        snprintf(display, sizeof display,
                 format == 2 ? "%s*2^%lu%c1 = (2^%lu-1)^2 - 2" : "%s*2^%lu%c1 = (2^%lu+1)^2 - 2", kt,
                 (unsigned long)n_orig, '-', (unsigned long)(n_orig - 1));
    else if (f23)
        snprintf(display, sizeof display, "%lu^%lu-%lu^%lu-1", b, n + ndiff, b, n);
    else if (m <= 1)
        snprintf(display, sizeof display, "%s*2^%lu%c1", ktext, e2, '-');
    else
        snprintf(display, sizeof display, "%s*%lu^%lu%c1", ktext, b, n, '-');
    if (m > 1) {
        mpz_t t;
        mpz_init(t);
        mpz_ui_pow_ui(t, m, n);
        mpz_mul(kz, kz, t);
        mpz_clear(t);
    }

    // ---- factors 2 of k into the exponent; N = k*2^e - 1
    unsigned long tz = (unsigned long)mpz_scan1(kz, 0);
    mpz_fdiv_q_2exp(kz, kz, tz);
    const unsigned long e = e2 + tz;
    klen = (int)mpz_sizeinbase(kz, 2);
    mpz_t nz;
    mpz_init(nz);
    mpz_mul_2exp(nz, kz, e);
    mpz_sub_ui(nz, nz, 1);
    gk = mpz_giant(kz);
    N = mpz_giant(nz);
    mpz_clear(nz);
    Nlen = (uint64_t)bitlen(N);
    nbdg = gnbdg(N, 10);
    const int kwords = gk->sign;  // 16-bit digits of k
    const uint64_t kword = kwords <= 2 ? mpz_get_ui(kz) : 0;
    const double kd = (klen > 53 || generic || kwords > 2) ? 0.0 : (double)kword;
    mpz_clear(kz);

    int result = 1;
    auto finish = [&](int r) {
        if (r == 1)
            clear_prpdone();  // kept only for a run that stopped
        counted_free(gk);
        counted_free(N);
        gk = nullptr;
        N = nullptr;
        if (shifted) {
            void (*gmpfree)(void *, size_t);
            mp_get_memory_functions(nullptr, nullptr, &gmpfree);
            gmpfree(shifted, strlen(shifted) + 1);
        }
        return r;
    };

    // ---- k above 2^e: the proof does not apply
    if ((unsigned long)klen > e) {
        if (nbdg > 400) {
            if (f23)
                both_f("2^%lu-1 > 2^%lu, so we can only do a PRP test for %s.\n", (unsigned long)ndiff, e,
                       display);
            else
                both_f("%s > 2^%lu, so we can only do a PRP test for %s.\n", ktext, e, display);
            if (f23)
                snprintf(display, sizeof display, "%lu^%lu-%lu^%lu-1", b, n + ndiff, b, n);
            else
                snprintf(display, sizeof display, "%s*%lu^%lu%c1", ktext, b, n, '-');
            result = isPRPinternal(display, kd, 2, e, -1, res);
        } else {
            // The small-number path proves numbers of up to 400 digits.
            setupok(N, display, res);
            result = 1;
        }
        return finish(result);
    }

    // ---- Fermat test ahead of the proof
    int prplen = 0, prpverdict = 0, pretest = 0;
    if (IniGetInt(INI_FILE, "Verify", 0) == 0 && IniGetInt(INI_FILE, "PRPdone", 0) == 0 && nbdg > 400 &&
        ((long)Nlen / klen < 10 || IniGetInt(INI_FILE, "ErrorChecking", 1) != 0)) {
        memcpy(saved, display, sizeof display);
        if (f23)
            snprintf(display, sizeof display, "%lu^%lu-%lu^%lu-1", b, n + ndiff, b, n);
        else
            snprintf(display, sizeof display, "%s*%lu^%lu%c1", ktext, b, n, '-');
        int keep = fermat_only;
        fermat_only = 1;
        int r = isPRPinternal(display, kd, 2, e, -1, res);
        fermat_only = keep;
        if (r == 0 || *res == 0) {
            if (r == 0)
                *res = 0;
            return finish(r);
        }
        IniWriteInt(INI_FILE, "PRPdone", 1);
        prpverdict = 1;
        pretest = 1;
        memcpy(display, saved, sizeof display);
        prplen = FFTLEN;
    }

    kbnstate st;
    memset(&st, 0, sizeof st);
    st.klen = (uint64_t)klen;
    tempFileName(st.zname, sizeof st.zname, 'z', N);
    tempFileName(st.uname, sizeof st.uname, 'u', N);
    int lastlen = 0;  // FFT length of the previous pass that was too short
    char desc[128];

    for (;;) {
        // ---- set-up (again after every restart)
        *res = 1;
        if (fileExists(st.zname)) {
            unsigned long jj = 0;
            readFFTLENFromFile(st.zname, &jj, nullptr, nullptr);
        }
        fxgpset_larger_fftlen_count(IniGetInt(INI_FILE, "FFT_Increment", 0));
        int refused = kd != 0.0 ? fxgpsetup(kd, 2, e, -1, N) : fxgpsetup_general_mod_giant(N);
        if (refused) {
            setupok(N, display, res);
            result = 1;
            break;
        }
        st.x = counted_fft();
        st.y = counted_fft();
        st.r = counted_giant(8 * FFTLEN + 16);
        loopframe fz;
        main_frame(&fz, &st, display, e, res, pretest);

        // Never a shorter FFT than the Fermat test needed (unless the
        // lengths have stopped growing).
        if (prplen && FFTLEN < prplen && FFTLEN > lastlen) {
            lastlen = FFTLEN;
            will_try_larger_fft = 1;
            int rc = lf_restart_tail(&fz, 0.0, 1);
            if (rc == -1)
                continue;
            result = rc;
            break;
        }

        MULBYCONST = 0;
        E_CHK = ERRCHK;
        fxgpfft_description(desc);
        uint64_t j = 1;        // main-loop iteration to do next
        uint64_t ju = 0;       // U0 bit step to do next; 0: main loop
        int V1 = 0;
        unsigned long jr = 0;
        int resumed = 0;
        if (fileExists(st.zname) && readFromFile(st.zname, &jr, st.x, nullptr)) {
            if (jr >= 1 && jr <= e - 1)
                resumed = 1;
            else
                reject_checkpoint(st.zname, jr);
        }
        if (resumed) {
            j = jr;
            char fmt[96];
            snprintf(fmt, sizeof fmt, "Resuming KBN test of %%s at iteration %%ld [%%.%df%%%%]\n", PRECISION);
            screen_f(fmt, display, (long)j, trunc_percent((double)j * 100.0 / (double)e));
            fxgpstart_timer(0);
            fxgpstart_timer(1);
        } else if (kword == 1) {
            // ---- Mersenne number
            if (!prime_exponent(e)) {
                both_f("The Mersenne number %s is not prime because %lu is not prime.\n", display, e);
                *res = 0;
                kbn_release(&st);
                result = 1;
                break;
            }
            static char line[KBN_TEXT + 128];
            if (showdigits)
                snprintf(line, sizeof line, "Starting Lucas Lehmer prime test of %s (%d decimal digits)\n", display,
                         nbdg);
            else
                snprintf(line, sizeof line, "Starting Lucas Lehmer prime test of %s\n", display);
            show(line);
            snprintf(line, sizeof line, "%s\n", desc);
            show(line);
            itofxgp(4, st.x);
            fxgpclear_timers();
            fxgpstart_timer(0);
            fxgpstart_timer(1);
        } else {
            // ---- U0 = V_k(V1)
            V1 = gen_v1(gk, e, general, eps2, vdebug);
            if (V1 < 0) {
                if (V1 != -1) {
                    both_f("%s has a small factor : %d !!\n", display, -V1);
                } else {
                    both_f("Cannot compute V1 to test %s...\n", display);
                    OutputBoth("This is surprising, please, let me know that!!\n");
                }
                *res = 0;
                kbn_release(&st);
                result = 1;
                break;
            }
            unsigned long ir = 0;
            int uresumed = 0;
            if (fileExists(st.uname) && readFromFile(st.uname, &ir, st.x, st.y)) {
                if (ir + 2 <= st.klen)
                    uresumed = 1;
                else
                    reject_checkpoint(st.uname, ir);
            }
            if (uresumed) {
                ju = st.klen - ir;
                char fmt[112];
                snprintf(fmt, sizeof fmt, "Resuming test of %%s (computing U0) at iteration %%ld [%%.%df%%%%]\r",
                         PRECISION);
                screen_f(fmt, display, (long)ju, trunc_percent(100.0 - (double)ir * 100.0 / (double)st.klen));
                fxgpstart_timer(0);
                fxgpstart_timer(1);
            } else {
                fxgpclear_timers();
                fxgpstart_timer(0);
                fxgpstart_timer(1);
                if (setuponly) {
                    if (FFTLEN != OLDFFTLEN) {
                        both_f("%s : %s\n", display, desc);
                        OLDFFTLEN = FFTLEN;
                    }
                    kbn_release(&st);
                    *res = 0;
                    result = 1;
                    if (THREAD_STOP) {
                        THREAD_STOP = 0;
                        result = 0;
                    }
                    break;
                }
                static char line[KBN_TEXT + 128];
                if (showdigits)
                    snprintf(line, sizeof line, "Starting Lucas Lehmer Riesel prime test of %s (%d decimal digits)\n",
                             display, nbdg);
                else
                    snprintf(line, sizeof line, "Starting Lucas Lehmer Riesel prime test of %s\n", display);
                show(line);
                snprintf(line, sizeof line, "%s\n", desc);
                show(line);
                ju = 1;
            }

            loopframe fu;
            u0_frame(&fu, &st, display, res, pretest);
            lf_start(&fu);
            int rc = LF_CONTINUE;
            if (ju == 1) {
                screen_f("V1 = %d ; Computing U0...\r", V1);
                itofxgp(V1, st.x);
                fxgpcopy(st.x, st.y);
                it = 0;
                E_CHK = 1;
                fxgpsetaddin(-2);
                if (lf_square(&fu, 1, 0, st.y))  // y = V2
                    rc = lf_roundoff_error(&fu, 1, 0);
                ju = 2;
            }
            // (x, y) = (V_q, V_q+1) for the bits of k above bit i.
            while (rc == LF_CONTINUE && ju < st.klen) {
                uint64_t i = st.klen - ju;
                int bit = kword ? ulbitval((unsigned long)kword, (unsigned long)i) : bitval(gk, (int)i);
                lf_iteration_begin(&fu, ju);
                if (bit) {
                    fxgpsetaddin(-(int64_t)V1);
                    if (lf_mul(&fu, ju, 1, 2, st.y, st.x)) {
                        rc = lf_roundoff_error(&fu, ju, 1);
                        break;
                    }
                    fxgpsetaddin(-2);
                    if (lf_square(&fu, ju, 2, st.y)) {
                        rc = lf_roundoff_error(&fu, ju, 2);
                        break;
                    }
                } else {
                    fxgpsetaddin(-(int64_t)V1);
                    if (lf_mul(&fu, ju, 3, 4, st.x, st.y)) {
                        rc = lf_roundoff_error(&fu, ju, 3);
                        break;
                    }
                    fxgpsetaddin(-2);
                    if (lf_square(&fu, ju, 4, st.x)) {
                        rc = lf_roundoff_error(&fu, ju, 4);
                        break;
                    }
                }
                rc = u0_iteration_end(&fu, &ju);
            }
            if (rc == LF_CONTINUE) {
                // Bit 0 of k is 1: x = V_q * V_q+1 - V1 = V_k.
                fxgpsetaddin(-(int64_t)V1);
                if (lf_mul(&fu, st.klen, 5, -1, st.y, st.x))
                    rc = lf_roundoff_error(&fu, st.klen, 5);
            }
            if (rc == -1)
                continue;
            if (rc != LF_CONTINUE) {
                result = rc;
                break;
            }
            screen_f("V1 = %d ; Computing U0...done.\n", V1);
            if (verbose) {
                char line[64];
                snprintf(line, sizeof line, "V1 = %d ; Computing U0...done.\n", V1);
                writeResults(line);
            }
            unlink(st.uname);
            OutputStr("Starting Lucas-Lehmer loop...\r");
            j = 1;
        }

        // ---- main loop: e-2 squarings x = x^2 - 2
        MULBYCONST = 0;
        fxgpsetaddin(-2);
        lf_start(&fz);
        int rc = LF_CONTINUE;
        while (j < e - 1) {
            lf_iteration_begin(&fz, j);
            if (lf_square(&fz, j, 6, st.x)) {
                rc = lf_roundoff_error(&fz, j, 6);
                break;
            }
            rc = lf_iteration_end(&fz, &j);
            if (rc != LF_CONTINUE)
                break;
        }
        if (rc == -1)
            continue;
        if (rc != LF_CONTINUE) {
            result = rc;
            break;
        }

        // ---- verdict
        clearline(100);
        fxgptogiant(st.x, st.r);
        int prime = isZero(st.r);
        static char line[KBN_TEXT + 128];
        if (prime) {
            snprintf(line, sizeof line, "%s is prime! (%d decimal digits)", display, nbdg);
        } else {
            *res = 0;
            formatresidue(st.r, res64);
            snprintf(line, sizeof line, "%s is not prime.  KBN Res64: %s", display, res64);
        }
        if (prime)
            OutputStr("\033[7m");
        OutputBoth(line);
        if (prime)
            OutputStr("\033[0m");
        char tl[64];
        fxgpend_timer(1);
        OutputBoth("  Time : ");
        fxgpwrite_timer(tl, 1, 1);
        OutputBoth(tl);

        if (prpverdict && !prime) {
            OutputBoth("**** IT IS PROBABLY A FALSE NEGATIVE, RESTARTING USING FEWER GPU COMPUTING... ****\n");
            kbn_release(&st);
            nbfftinc = (int)IniGetRangedInt("FFT_Increment", 0, 0, INT_MAX - 1) + 1;
            IniWriteInt(INI_FILE, "FFT_Increment", nbfftinc);
            cufftonly = 1;
            unlink(st.zname);
            prpverdict = 0;
            continue;
        }
        kbn_release(&st);
        unlink(st.zname);
        lasterr_point = 0;
        result = 1;
        break;
    }
    g_fftlen = 0;
    return finish(result);
}
