// Checkpoint files of the classic test loops: names, writers and readers.
#include "primality/checkpoint.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fxgpnum/fxgpnum.h"
#include "frameio/output.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "checkpoint files are written in the byte order of a little-endian host"
#endif

// ---------------------------------------------------------------- names

int tempFileName(char *buf, size_t size, char c, giant M)
{
    // Eight characters plus the terminating zero. With a smaller buffer nothing is written to buf
    // at all.
    if (!buf || size < 9) return 0;
    // gmodi is exact for moduli below 2^31; M >= 0, so the residue is too.
    int r = gmodi(19999981, M);
    if (r < 0) r = -r;
    // The last seven digits of the residue are kept, padded with zeros: with c = 'z', a residue of
    // 12345678 gives "z2345678" and a residue of 42 gives "z0000042".
    snprintf(buf, size, "%1c%07i", c, r % 10000000);
    return 1;
}

// At most eight characters of the name are taken: "z2345678" with index 7 gives "z2345678.007".
// snprintf returns the length it wanted to write, so a result cut to fit the buffer is reported as
// 0.
int interimFileName(char *buf, size_t size, const char *name, unsigned long index)
{
    if (!buf || !name || size == 0) return 0;
    int len = snprintf(buf, size, "%.8s.%03lu", name, index);
    return len >= 0 && (size_t)len < size;
}

// With TWO_BACKUP_FILES off the result equals name, which writeCheckpoint takes as the sign that
// no rename is due.
int checkpointTempName(char *buf, size_t size, const char *name)
{
    if (!buf || !name || !name[0]) return 0;
    size_t len = strlen(name);
    if (len + 1 > size) return 0;
    memcpy(buf, name, len + 1);
    if (TWO_BACKUP_FILES) {
        // First character of the file's own name, so a folder prefix stays.
        const char *slash = strrchr(name, '/');
        // Index of the first character after the last slash: "run/z2345678" gives 4, so the
        // temporary name is "run/y2345678" and stays in the same folder, as rename needs.
        size_t at = slash ? (size_t)(slash - name) + 1 : 0;
        // A name that ends in a slash has no file part whose first character could be replaced.
        if (at >= len) return 0;
        buf[at] = 'y';
    }
    return 1;
}

// Opens the file instead of looking up its entry, so a file that exists but cannot be read counts
// as absent.
int fileExists(const char *name)
{
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    close(fd);
    return 1;
}

// ---------------------------------------------------------------- raw fields

// 1 only when all n bytes arrived (a short file is a failure).
static int readAll(int fd, void *p, size_t n)
{
    char *s = (char *)p;
    while (n > 0) {
        ssize_t k = read(fd, s, n);
        if (k < 0 && errno == EINTR) continue;
        // A return of 0 is the end of the file: the field is cut short, which counts as failure
        // just like a read error.
        if (k <= 0) return 0;
        s += k;
        n -= (size_t)k;
    }
    return 1;
}

// Integer fields pass through these two as eight bytes, so the layout does not depend on the width
// of unsigned long.
static int write_u64(int fd, uint64_t v) { return writeAll(fd, &v, 8); }
static int read_u64(int fd, uint64_t *v) { return readAll(fd, v, 8); }

// The running sum wraps, as the stored 64-bit word does.
static void addToSum(long *sum, unsigned long v)
{
    if (sum) *sum = (long)((unsigned long)*sum + v);
}

// floor(v) for the sum; a word no integer type holds counts as 0.
static unsigned long floorForSum(double v)
{
    return std::isfinite(v) && fabs(v) < 9.0e18 ? (unsigned long)(long)floor(v) : 0UL;
}

int write_long(int fd, unsigned long v, long *sum)
{
    if (!write_u64(fd, (uint64_t)v)) return 0;
    addToSum(sum, v);
    return 1;
}

int read_long(int fd, unsigned long *v, long *sum)
{
    uint64_t t;
    if (!read_u64(fd, &t)) return 0;
    *v = (unsigned long)t;
    addToSum(sum, t);
    return 1;
}

int write_double(int fd, double v, long *sum)
{
    if (!writeAll(fd, &v, 8)) return 0;
    addToSum(sum, floorForSum(v));
    return 1;
}

int read_double(int fd, double *v, long *sum)
{
    double t;
    if (!readAll(fd, &t, 8)) return 0;
    *v = t;
    addToSum(sum, floorForSum(t));
    return 1;
}

int write_fxgpnum(int fd, double *x, long *sum)
{
    if (!x || FFTLEN <= 0) return 0;
    // The count goes first so that the reader can refuse a number of another length before it
    // touches its array.
    if (!write_u64(fd, (uint64_t)FFTLEN)) return 0;
    if (!writeAll(fd, x, (size_t)FFTLEN * sizeof(double))) return 0;
    // Whatever the header fields added is dropped here. Since writeCheckpoint insists on a first
    // number, the check word that follows the numbers is 0.
    if (sum) *sum = 0;
    return 1;
}

int read_fxgpnum(int fd, double *x, long *sum)
{
    uint64_t count;
    if (!x || FFTLEN <= 0) return 0;
    if (!read_u64(fd, &count)) return 0;
    // The caller's array holds FFTLEN words, and a shorter number would
    // leave stale words behind: only the live length is accepted.
    if (count != (uint64_t)FFTLEN) return 0;
    if (!readAll(fd, x, (size_t)FFTLEN * sizeof(double)) || !checkpointWordsValid(x)) return 0;
    if (sum) *sum = 0;
    return 1;
}

// ---------------------------------------------------------------- integrity

uint64_t checkpointCheckWord(uint32_t crc) { return (CHECKPOINT_CRC_TAG << 32) | crc; }

int checkpointWordValid(int j, double v)
{
    // Every word a product leaves is balanced (the pipeline asserts it); the
    // generic reduction leaves x + q*N - N or x - q*N of balanced numbers, so
    // up to three times that.  Only the top word of a conversion may carry
    // bits above the FFT's capacity.
    const double top = 9007199254740992.0;  // 2^53: beyond it a double is no exact integer
    double bound = (fxgp_limits_live() && j < FFTLEN - 1) ? (generic ? 3.0 : 1.0) * fxgp_hlimit(j) : top;
    return fabs(v) <= bound && v == floor(v);
}

int checkpointWordsValid(const double *x)
{
    if (!x || FFTLEN <= 0) return 0;
    for (int j = 0; j < FFTLEN; j++)
        if (!checkpointWordValid(j, x[j])) return 0;
    return 1;
}

// ---------------------------------------------------------------- one layout for all families

// What a family stores between the magic/version and the check word.
struct CkptLayout {
    int has_fftlen;          // plain: i32 FFT length first
    int nvals;               // header values after j (0, 2 or 3)
    int has_words;           // ten words after the values
    int nnums;               // FFT numbers, in order (null entries skipped)
};

// The numbers start after magic, version, length and j: 8 + 8 + 4 + 8 = 28 bytes. nnums is the
// upper limit, and a null y leaves one number in the file.
static const CkptLayout PLAIN = {1, 0, 0, 2};
static const CkptLayout GM = {0, 2, 0, 2};
static const CkptLayout FAMB = {0, 2, 1, 2};
// Here j, three values and ten words follow magic and version, so the numbers start at byte 16 +
// 14 * 8 = 128.
static const CkptLayout BCQ = {0, 3, 1, 3};

// A file being written or read: the CRC of the bytes so far.  ok drops to 0
// at the first short write or read.
struct CkptIO {
    int fd;
    uint32_t crc;
    uint64_t pos;
    int ok;
};

static int put(CkptIO *o, const void *p, size_t n)
{
    if (o->ok && !writeAll(o->fd, p, n)) o->ok = 0;
    if (o->ok) {
        o->crc = safeCrc32(o->crc, p, n);
        o->pos += n;
    }
    return o->ok;
}

static int put_u64(CkptIO *o, uint64_t v) { return put(o, &v, 8); }

static int get(CkptIO *in, void *p, size_t n)
{
    if (in->ok && !readAll(in->fd, p, n)) in->ok = 0;
    if (in->ok) {
        in->crc = safeCrc32(in->crc, p, n);
        in->pos += n;
    }
    return in->ok;
}

static int get_u64(CkptIO *in, uint64_t *v) { return get(in, v, 8); }

// Writes the ten timer pairs; a running timer is stopped for its pair and
// started again, so every stored flag is 0.
static int writeTimers(CkptIO *o)
{
    for (int i = 0; i < 10; i++) {
        int running = fxgptimers[10 + i] != 0.0;
        if (running) fxgpend_timer(i);
        double pair[2] = {fxgptimers[i], fxgptimers[10 + i]};
        if (running) fxgpstart_timer(i);
        if (!put(o, pair, sizeof pair)) return 0;
    }
    return 1;
}

static int writeCheckpoint(const CkptLayout &L, const char *name, unsigned long j,
                           const unsigned long *vals, const unsigned long *words,
                           double *const *nums)
{
    char tmp[4096];
    char line[4200];
    if (!name || !checkpointTempName(tmp, sizeof tmp, name)) return 0;
    if (!nums[0] || FFTLEN <= 0) return 0;
    if (L.has_words && !words) return 0;

    if (debug) {
        snprintf(line, sizeof line, "Writing %s intermediate file, j = %lu\n", name, j);
        OutputBoth(line);
    }

    CkptIO o = {safeCreate(tmp, 0666), 0, 0, 1};
    if (o.fd < 0) return 0;

    put_u64(&o, CHECKPOINT_MAGIC);
    put_u64(&o, CHECKPOINT_VERSION);
    if (L.has_fftlen) {
        int32_t len = FFTLEN;
        put(&o, &len, 4);
    }
    put_u64(&o, j);
    for (int i = 0; i < L.nvals; i++) put_u64(&o, vals[i]);
    for (int i = 0; L.has_words && i < CHECKPOINT_WORDS; i++) put_u64(&o, words[i]);
    for (int i = 0; i < L.nnums; i++) {
        if (!nums[i]) continue;
        put_u64(&o, (uint64_t)FFTLEN);
        put(&o, nums[i], (size_t)FFTLEN * sizeof(double));
    }
    // The check word counts as 0 in the CRC and is filled in at the end.
    uint64_t check_at = o.pos;
    put_u64(&o, 0);
    writeTimers(&o);
    uint64_t check = checkpointCheckWord(o.crc);
    if (o.ok && pwrite(o.fd, &check, 8, (off_t)check_at) != 8) o.ok = 0;
    if (!o.ok) {
        close(o.fd);
        unlink(tmp);
        return 0;
    }
    // rename replaces the old file atomically: at every moment one complete
    // checkpoint exists under the name.
    return safeCommit(o.fd, tmp, name);
}

// On failure: the screen line (comma or not), the file closed and deleted.
static int readFailed(int fd, const char *name, const unsigned long *j, int comma)
{
    char line[4200];
    if (VERBOSE || MENUING) {
        // The j shown is what *j holds at this moment: the caller's own value if the failure came
        // before j was read from the file.
        snprintf(line, sizeof line,
                 comma ? "Error reading %s intermediate file, j = %lu\n"
                       : "Error reading %s intermediate file j = %lu\n",
                 name, j ? *j : 0UL);
        OutputStr(line);
    }
    if (fd >= 0) close(fd);
    // With the file gone, the next start does not stumble over it again. The fixed return of 0
    // lets the readers return this call directly.
    unlink(name);
    return 0;
}

// One FFT number: a count equal to the live FFTLEN (the caller's array holds
// FFTLEN words, and a shorter number would leave stale words behind), then
// words that a product or a conversion can leave.
static int getNumber(CkptIO *in, double *x)
{
    uint64_t count;
    if (!get_u64(in, &count) || count != (uint64_t)FFTLEN) return 0;
    return get(in, x, (size_t)FFTLEN * sizeof(double)) && checkpointWordsValid(x);
}

static int readCheckpoint(const CkptLayout &L, const char *name, unsigned long *j,
                          unsigned long *const *vals, unsigned long *words,
                          double *const *nums, int comma)
{
    if (!name || !j) return 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    CkptIO in = {fd, 0, 0, 1};

    uint64_t magic, version;
    if (!get_u64(&in, &magic) || magic != CHECKPOINT_MAGIC) return readFailed(fd, name, j, comma);
    if (!get_u64(&in, &version) || (version != 1 && version != 2))
        return readFailed(fd, name, j, comma);
    if (L.has_fftlen) {
        int32_t len;
        // A number written under another length means nothing under this one.
        if (!get(&in, &len, 4) || len != FFTLEN) return readFailed(fd, name, j, comma);
    }
    uint64_t t;
    if (!get_u64(&in, &t)) return readFailed(fd, name, j, comma);
    *j = (unsigned long)t;
    for (int i = 0; i < L.nvals; i++) {
        if (!get_u64(&in, &t)) return readFailed(fd, name, j, comma);
        if (vals[i]) *vals[i] = (unsigned long)t;
    }
    for (int i = 0; L.has_words && i < CHECKPOINT_WORDS; i++) {
        if (!get_u64(&in, &t)) return readFailed(fd, name, j, comma);
        if (words) words[i] = (unsigned long)t;
    }
    for (int i = 0; i < L.nnums; i++)
        if (nums[i] && !getNumber(&in, nums[i])) return readFailed(fd, name, j, comma);
    uint64_t check;
    if (!readAll(fd, &check, 8)) return readFailed(fd, name, j, comma);
    uint64_t zero = 0;
    in.crc = safeCrc32(in.crc, &zero, 8);
    // The timers change only when the whole block is there and sane.
    double timers[20];
    for (int i = 0; i < 10; i++) {
        double pair[2];
        if (!get(&in, pair, sizeof pair)) return readFailed(fd, name, j, comma);
        if (!(fabs(pair[0]) <= CHECKPOINT_TIMER_MAX) || (pair[1] != 0.0 && pair[1] != 1.0))
            return readFailed(fd, name, j, comma);
        timers[i] = pair[0];
        timers[10 + i] = pair[1];
    }
    // A check word of 0 is a file written before the CRC was kept: it is
    // taken on the checks above alone.  Anything else must be our CRC.
    if (check != 0 && check != checkpointCheckWord(in.crc)) return readFailed(fd, name, j, comma);
    memcpy(fxgptimers, timers, sizeof timers);
    close(fd);
    if (debug) {
        char line[4200];
        snprintf(line, sizeof line, "Reading %s intermediate file, j = %lu\n", name, *j);
        OutputBoth(line);
    }
    return 1;
}

// ---------------------------------------------------------------- families

int writeToFile(char *name, unsigned long j, double *x, double *y)
{
    double *nums[2] = {x, y};
    return writeCheckpoint(PLAIN, name, j, nullptr, nullptr, nums);
}

int readFromFile(char *name, unsigned long *j, double *x, double *y)
{
    double *nums[2] = {x, y};
    // A null x would be skipped like an absent y and the file would be misread and deleted.
    // Refusing it here leaves the file alone; the other readers do the same.
    if (!x) return 0;
    return readCheckpoint(PLAIN, name, j, nullptr, nullptr, nums, 1);
}

// Run before the set-up, because readFromFile accepts a file only when its length equals the live
// FFTLEN. j is not filled in and serves only the error message. On success the file stays for the
// full read.
int readFFTLENFromFile(char *name, unsigned long *j, double *, double *)
{
    if (!name) return 0;
    int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    uint64_t magic, version;
    int32_t len;
    if (!read_u64(fd, &magic) || magic != CHECKPOINT_MAGIC) return readFailed(fd, name, j, 1);
    if (!read_u64(fd, &version) || (version != 1 && version != 2))
        return readFailed(fd, name, j, 1);
    // A length no set-up can make is a corrupt file, not a request.
    if (!readAll(fd, &len, 4) || len <= 0 || len > FFTLEN_CAP) return readFailed(fd, name, j, 1);
    // Stored only after every check has passed, so a rejected file leaves the earlier s_FFTLEN in
    // force.
    s_FFTLEN = len;
    close(fd);
    return 1;
}

int gmwriteToFile(char *name, unsigned long j, unsigned long first, unsigned long second,
                  double *x, double *y)
{
    unsigned long vals[2] = {first, second};
    double *nums[2] = {x, y};
    return writeCheckpoint(GM, name, j, vals, nullptr, nums);
}

// first and second may be null when the caller does not need them; x is required, and y must be
// null exactly when it was null for the write.
int gmreadFromFile(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                   double *x, double *y)
{
    unsigned long *vals[2] = {first, second};
    double *nums[2] = {x, y};
    if (!x) return 0;
    return readCheckpoint(GM, name, j, vals, nullptr, nums, 1);
}

// Unlike the reader, which drops the words when words is null, the writer refuses a null array:
// the ten slots are part of the layout.
int writeToFileB(char *name, unsigned long j, unsigned long first, unsigned long second,
                 unsigned long *words, double *x, double *y)
{
    unsigned long vals[2] = {first, second};
    double *nums[2] = {x, y};
    return writeCheckpoint(FAMB, name, j, vals, words, nums);
}

int readFromFileB(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                  unsigned long *words, double *x, double *y)
{
    unsigned long *vals[2] = {first, second};
    double *nums[2] = {x, y};
    if (!x) return 0;
    return readCheckpoint(FAMB, name, j, vals, words, nums, 0);
}

int writeToFileBCQ(char *name, unsigned long j, unsigned long first, unsigned long second,
                   unsigned long third, unsigned long *words, double *x, double *y, double *z)
{
    unsigned long vals[3] = {first, second, third};
    double *nums[3] = {x, y, z};
    return writeCheckpoint(BCQ, name, j, vals, words, nums);
}

// z follows y in the file, or follows x directly when y is null, so both must match the call that
// wrote it.
int readFromFileBCQ(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                    unsigned long *third, unsigned long *words, double *x, double *y, double *z)
{
    unsigned long *vals[3] = {first, second, third};
    double *nums[3] = {x, y, z};
    if (!x) return 0;
    return readCheckpoint(BCQ, name, j, vals, words, nums, 0);
}
