// PRP save file: a 76-byte header naming the number, the loop state, the FFT
// numbers the state needs and five timers, protected by a 64-bit checksum.
// Files are written to a temporary name as they are made, fsynced and
// rotated into place.
#include "primality/prpsave.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "primality/checkpoint.h"
#include "fxgpnum/fxgpnum.h"
#include "frameio/inifile.h"
#include "frameio/output.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"

// Stores a test's state so that an interrupted run can resume, and refuses a file that does not
// fit the current number and loop. Writer and reader must walk the same field order, because
// nothing in the file names a field; the loop state decides which optional FFT numbers follow.
// Both sides keep a running sum as they go, which the reader compares at the end. Reading gathers
// fields in locals and pointers into the file image, and changes the caller's structures only
// after the last check. The FFT set-up must come first, since FFTLEN sizes each number.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "save files are little-endian");

// Number of the check that rejected the last file read, or -1 if no check did; the count beside it
// is the last FFT length found there.
int prpsave_last_failed_check = -1;
uint64_t prpsave_last_count = 0;

static const int HEADER_SIZE = 76;
static const int CHECKSUM_OFFSET = 68;
static const int NUM_TIMERS_SAVED = 5;

// ---- names ---------------------------------------------------------------

void saveFileName(const write_save_file_state *state, int i, char *buf, size_t size)
{
    if (i == 0)
        snprintf(buf, size, "%s", state->base_name);
    else if (i == 1)
        snprintf(buf, size, "%s.bu", state->base_name);
    else
        snprintf(buf, size, "%s.bu%d", state->base_name, i);
}

int saveFileCount(const write_save_file_state *state)
{
    // Without rotation only the base name is in use; otherwise names 0 to n-1 are, and the base
    // name counts even when both settings are 0.
    if (state->num_ordinary == SAVE_NO_ROTATION)
        return 1;
    int n = state->num_ordinary + state->num_special;
    return n < 1 ? 1 : n;
}

void initSaveFileState(write_save_file_state *state, const char *name)
{
    snprintf(state->base_name, sizeof(state->base_name), "%s", name);
    state->num_ordinary = NUM_BACKUP_FILES;
    state->num_special = NUM_JACOBI_BACKUP_FILES;
    state->special_mask = 0;
}

// Bit 0 stands for the file now under the base name. Each later rotation shifts the mask as the
// files move down one name, so the mark travels with its file.
void setWriteSaveFileSpecial(write_save_file_state *state)
{
    state->special_mask |= 1;
}

// ---- which FFT numbers a state holds --------------------------------------

static bool stateHasAlt(int state, uint64_t version)
{
    // Before version 4 a checked state was stored without its second value.
    if (state == PS_CHECKED)
        return version >= 4;
    return state == PS_DBL_FIRST || state == PS_DBL_SECOND || state == PS_VERIFY ||
           state == PS_VERIFY_MUL || state == PS_VERIFY_LAST;
}

static bool stateHasBlockStart(int state)
{
    return state == PS_BLOCK || state == PS_BLOCK_MUL || state == PS_VERIFY || state == PS_VERIFY_MUL;
}

static bool stateHasChecksum(int state)
{
    // Relies on the numeric order of the PS_ constants from PS_BLOCK to PS_VERIFY_LAST.
    return state >= PS_BLOCK && state <= PS_VERIFY_LAST;
}

// ---- whole-file check word ----------------------------------------------------
// The documented sum doubles at every FFT word, so everything before the last
// 64 words drops out of it. A CRC-32 of the file (hole and checksum counted as
// zero) is therefore kept in the 4-byte hole; a reader that knows nothing of
// it still sees the documented layout and sum.

// ---- writing ---------------------------------------------------------------

// The file is written as it is made, through a small buffer: the CRC runs
// over the bytes in order, with the CRC and checksum fields still zero (the
// file's CRC counts them as zeros), and both go into the header at the end.  Holding the
// whole file in memory would add the size of every FFT number it carries.
struct outbuf {
    int fd;
    bool bad;
    size_t fill;
    uint64_t len;
    uint32_t crc;
    uint64_t sum;
    unsigned char buf[1 << 16];
};

static bool write_all(int fd, const unsigned char *p, size_t n)
{
    size_t done = 0;
    while (done < n) {
        ssize_t r = write(fd, p + done, n - done);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        done += (size_t)r;
    }
    return true;
}

static void ob_raw(outbuf *o, const void *src, size_t n)
{
    o->crc = safeCrc32(o->crc, src, n);
    o->len += n;
    if (!o->bad && !write_all(o->fd, (const unsigned char *)src, n))
        o->bad = true;
}

static void ob_flush(outbuf *o)
{
    if (o->fill) {
        ob_raw(o, o->buf, o->fill);
        o->fill = 0;
    }
}

static void ob_put(outbuf *o, const void *src, size_t n)
{
    if (o->fill + n > sizeof(o->buf))
        ob_flush(o);
    if (n >= sizeof(o->buf)) {
        ob_raw(o, src, n);
        return;
    }
    memcpy(o->buf + o->fill, src, n);
    o->fill += n;
}

static void ob_u64(outbuf *o, uint64_t v) { ob_put(o, &v, 8); }

static void ob_field(outbuf *o, uint64_t v)
{
    ob_u64(o, v);
    o->sum += v;
}

// FFT words are integers far below 2^63; anything else is summed as 0.
static int64_t word_to_i64(double x)
{
    // Written so that NaN fails too; casting such a value to int64_t would be undefined.
    if (!(x > -9.2e18 && x < 9.2e18))
        return 0;
    return (int64_t)x;
}

static void ob_fft(outbuf *o, const double *x)
{
    uint64_t count = (uint64_t)FFTLEN;
    ob_u64(o, count);
    o->sum += count;
    ob_put(o, x, sizeof(double) * (size_t)FFTLEN);
    // The reader repeats this step word by word: double the sum, then add, all modulo 2^64. The
    // words 3 and 5 after a sum of 1 give 5, then 15.
    for (int j = 0; j < FFTLEN; j++)
        o->sum = 2 * o->sum + (uint64_t)word_to_i64(x[j]);
}

static void rotateIntoPlace(write_save_file_state *state, const char *tmpname)
{
    char from[128], to[128];
    int n = state->num_ordinary;
    state->special_mask <<= 1;
    bool only_base = false;
    if (n < 64 && ((state->special_mask >> n) & 1)) {
        if (n + state->num_special == 1)
            only_base = true;
        else
            n = n + state->num_special - 1;
    } else {
        if (n <= 1)
            only_base = true;
        else
            n = n - 1;
    }
    if (!only_base) {
        saveFileName(state, n, to, sizeof(to));
        unlink(to);
        for (int i = n; i >= 1; i--) {
            saveFileName(state, i - 1, from, sizeof(from));
            saveFileName(state, i, to, sizeof(to));
            rename(from, to);
        }
    } else {
        unlink(state->base_name);
    }
    rename(tmpname, state->base_name);
    safeSyncFolder(state->base_name);
}

int writeSaveFile(write_save_file_state *state, work_unit *wu, program_state *st)
{
    // Without rotation the file still goes through a temporary name of its own.
    char tmpname[128];
    snprintf(tmpname, sizeof(tmpname), "%s.write", state->base_name);
    int fd = safeCreate(tmpname, 0666);
    if (fd < 0)
        return 0;
    outbuf *op = (outbuf *)malloc(sizeof(outbuf));
    if (!op) {
        close(fd);
        unlink(tmpname);
        return 0;
    }
    outbuf &o = *op;
    o.fd = fd;
    o.bad = false;
    o.fill = 0;
    o.len = 0;
    o.crc = 0;
    o.sum = 0;

    unsigned char header[HEADER_SIZE];
    memset(header, 0, sizeof(header));
    uint64_t magic = PRP_SAVE_MAGIC, version = PRP_SAVE_VERSION;
    memcpy(header + 0, &magic, 8);
    memcpy(header + 8, &version, 8);
    memcpy(header + 16, &wu->k, 8);
    memcpy(header + 24, &wu->b, 8);
    memcpy(header + 32, &wu->n, 8);
    int32_t c32 = (int32_t)wu->c;
    memcpy(header + 40, &c32, 4);
    // The stage text, NUL-padded.
    memcpy(header + 44, wu->stage, strnlen(wu->stage, 10));
    header[55] = 0;
    memcpy(header + 56, &wu->fraction_done, 8);
    ob_put(&o, header, sizeof(header));

    ob_field(&o, st->error_count);
    ob_field(&o, st->iteration);
    ob_field(&o, (uint64_t)st->prp_base);
    ob_field(&o, st->shift);
    ob_field(&o, st->half_shift);
    ob_field(&o, (uint64_t)(int64_t)st->power_of_two_mode);
    ob_field(&o, (uint64_t)(int64_t)st->residue_type);
    ob_field(&o, (uint64_t)(int64_t)st->error_check_type);
    ob_field(&o, (uint64_t)(int64_t)st->state);
    ob_field(&o, st->alt_shift);
    ob_field(&o, st->gerbicz_step);
    ob_field(&o, st->check_start);
    ob_field(&o, st->gerbicz_next_mul);
    ob_field(&o, st->check_end);

    ob_fft(&o, st->value);
    ob_fft(&o, st->sqrtm1_value);
    ob_fft(&o, st->half_value);
    ob_fft(&o, st->half_sqrtm1_value);
    if (stateHasAlt(st->state, PRP_SAVE_VERSION))
        ob_fft(&o, st->alt_value);
    if (stateHasBlockStart(st->state))
        ob_fft(&o, st->block_start_value);
    if (stateHasChecksum(st->state))
        ob_fft(&o, st->gerbicz_checksum);

    for (int i = 0; i < NUM_TIMERS_SAVED; i++) {
        bool running = fxgptimers[10 + i] != 0.0;
        if (running)
            fxgpend_timer(i);
        double value = fxgptimers[i], flag = fxgptimers[10 + i];
        if (running)
            fxgpstart_timer(i);
        ob_put(&o, &value, 8);
        ob_put(&o, &flag, 8);
        o.sum += (uint64_t)word_to_i64(floor(value));
        o.sum += (uint64_t)word_to_i64(floor(flag));
    }
    ob_flush(&o);
    // The CRC and the checksum into the header.
    unsigned char tail[12];
    memcpy(tail, &o.crc, 4);
    memcpy(tail + 4, &o.sum, 8);
    bool ok = !o.bad && pwrite(fd, tail, sizeof(tail), 64) == (ssize_t)sizeof(tail);
    free(op);
    if (!ok || fsync(fd) != 0) {
        close(fd);
        unlink(tmpname);
        return 0;
    }
    if (close(fd) != 0) {
        unlink(tmpname);
        return 0;
    }
    if (state->num_ordinary == SAVE_NO_ROTATION) {
        rename(tmpname, state->base_name);
        safeSyncFolder(state->base_name);
        return 1;
    }
    rotateIntoPlace(state, tmpname);
    return 1;
}

// ---- reading ---------------------------------------------------------------

// The file is read as it is checked, through a small window: nothing but the
// header is kept, the FFT numbers are checked word by word on the way and
// only where they start is noted; once the whole file is known good they are
// read again straight into the state's buffers (each against the CRC of its
// bytes from the first pass).  pos counts the bytes taken; the CRC runs over
// them as the file's CRC counts them, with the CRC and checksum fields
// (bytes 64 to 75) as zeros.
struct inbuf {
    int fd;
    uint64_t len, pos;       // file size (short of it after a read error), bytes taken
    uint64_t sum;
    uint32_t crc;
    unsigned char head[HEADER_SIZE];
    size_t wpos, wlen;       // the window: taken up to wpos of wlen bytes
    unsigned char win[1 << 16];
};

// The CRC of n bytes taken at file offset at.
static void ib_crc(inbuf *in, const unsigned char *p, uint64_t at, size_t n)
{
    static const unsigned char zeros[12] = {0};
    while (n > 0) {
        if (at >= 64 && at < 76) {
            size_t z = (size_t)(76 - at) < n ? (size_t)(76 - at) : n;
            in->crc = safeCrc32(in->crc, zeros, z);
            p += z;
            at += z;
            n -= z;
            continue;
        }
        size_t k = at < 64 && (uint64_t)n > 64 - at ? (size_t)(64 - at) : n;
        in->crc = safeCrc32(in->crc, p, k);
        p += k;
        at += k;
        n -= k;
    }
}

static bool ib_refill(inbuf *in)
{
    uint64_t left = in->len - in->pos;
    size_t want = left < sizeof(in->win) ? (size_t)left : sizeof(in->win);
    for (;;) {
        ssize_t r = read(in->fd, in->win, want);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            in->len = in->pos;   // unreadable from here: as if the file ended
            return false;
        }
        in->wpos = 0;
        in->wlen = (size_t)r;
        return true;
    }
}

// Takes n bytes (into dst unless null); false when the file holds fewer.
static bool ib_take(inbuf *in, void *dst, size_t n)
{
    if (in->len - in->pos < n)
        return false;
    unsigned char *d = (unsigned char *)dst;
    while (n > 0) {
        if (in->wpos == in->wlen && !ib_refill(in))
            return false;
        size_t k = in->wlen - in->wpos < n ? in->wlen - in->wpos : n;
        ib_crc(in, in->win + in->wpos, in->pos, k);
        if (d) {
            memcpy(d, in->win + in->wpos, k);
            d += k;
        }
        in->wpos += k;
        in->pos += k;
        n -= k;
    }
    return true;
}

static bool ib_u64(inbuf *in, uint64_t *v)
{
    return ib_take(in, v, 8);
}

static bool ib_field(inbuf *in, uint64_t *v)
{
    if (!ib_u64(in, v))
        return false;
    in->sum += *v;
    return true;
}

// Where an FFT number's words are in the file, and the CRC of their bytes.
struct number_at {
    uint64_t offset;
    uint32_t crc;
};

// Checks one FFT number on the way; *at receives where its words are.
static bool ib_fft(inbuf *in, number_at *at)
{
    uint64_t count;
    if (!ib_u64(in, &count))
        return false;
    prpsave_last_count = count;
    if (count != (uint64_t)FFTLEN)
        return false;
    size_t bytes = sizeof(double) * (size_t)count;
    if (in->len - in->pos < bytes)
        return false;
    in->sum += count;
    at->offset = in->pos;
    at->crc = 0;
    for (uint64_t j = 0; j < count; j++) {
        double v;
        if (!ib_take(in, &v, 8))
            return false;
        at->crc = safeCrc32(at->crc, &v, 8);
        if (!checkpointWordValid((int)j, v))
            return false;
        in->sum = 2 * in->sum + (uint64_t)(int64_t)v;
    }
    return true;
}

static int readFailed(int number, int fd)
{
    char buf[64];
    prpsave_last_failed_check = number;
    snprintf(buf, sizeof(buf), "OK until number %d\n", number);
    if (verbose)
        OutputBoth(buf);
    else if (VERBOSE || MENUING)
        OutputStr(buf);
    close(fd);
    return 0;
}

static void copyWords(double *dst, const double *src)
{
    memcpy(dst, src, sizeof(double) * (size_t)FFTLEN);
}

// The words of a number checked in the first pass, into dst; false when the
// bytes are not those that were checked.
static bool readWords(int fd, const number_at &at, double *dst)
{
    size_t bytes = sizeof(double) * (size_t)FFTLEN, got = 0;
    unsigned char *d = (unsigned char *)dst;
    while (got < bytes) {
        ssize_t r = pread(fd, d + got, bytes - got, (off_t)(at.offset + got));
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        got += (size_t)r;
    }
    return safeCrc32(0, dst, bytes) == at.crc;
}

// A read check passed: no number of a failed check.
static const int READ_OK = -1;

// Opens the file for reading into in (len 0 when empty, unreadable or too
// large; the header's bytes, as far as they go, in in->head); false when it
// cannot be opened.
static bool openSaveFile(const char *name, inbuf *in)
{
    in->fd = -1;
    in->len = in->pos = in->sum = 0;
    in->crc = 0;
    in->wpos = in->wlen = 0;
    memset(in->head, 0, sizeof(in->head));
    int fd = open(name, O_RDONLY);
    if (fd < 0)
        return false;
    in->fd = fd;
    struct stat sb;
    if (fstat(fd, &sb) == 0 && sb.st_size > 0 && sb.st_size < (off_t)1 << 34)
        in->len = (uint64_t)sb.st_size;
    size_t head = in->len < (uint64_t)HEADER_SIZE ? (size_t)in->len : (size_t)HEADER_SIZE, got = 0;
    while (got < head) {
        ssize_t r = pread(fd, in->head + got, head - got, (off_t)got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            in->len = got;
            break;
        }
        got += (size_t)r;
    }
    return true;
}

// Header fields kept after the header is checked.
struct save_header {
    uint64_t version;
    double fraction;
    uint32_t hole;
    char stage[12];
};

// The header must name this number and hold what the writer puts there.
static int readHeader(inbuf *in, const work_unit *wu, save_header *h)
{
    const unsigned char *data = in->head;
    uint64_t magic;
    if (!ib_u64(in, &magic) || magic != PRP_SAVE_MAGIC)
        return 0;

    uint64_t b, n;
    double k;
    int32_t c32;
    if (in->len < (size_t)HEADER_SIZE)
        return 1;
    memcpy(&h->version, data + 8, 8);
    memcpy(&k, data + 16, 8);
    memcpy(&b, data + 24, 8);
    memcpy(&n, data + 32, 8);
    memcpy(&c32, data + 40, 4);
    memcpy(&h->fraction, data + 56, 8);
    memcpy(&h->hole, data + 64, 4);
    memcpy(h->stage, data + 44, 11);
    h->stage[11] = 0;
    if (k != wu->k || b != wu->b || n != wu->n || c32 != (int32_t)wu->c)
        return 1;
    // Bytes the checksum does not cover must hold what the writer puts there.
    bool padded = true;
    for (size_t i = strnlen(h->stage, 11); i < 11; i++)
        padded = padded && h->stage[i] == 0;
    if (data[55] != 0 || !padded || (wu->stage[0] && strncmp(h->stage, wu->stage, 10) != 0) ||
        !(h->fraction >= -1e-9 && h->fraction <= 1.0 + 1e-9))
        return 1;
    if (!ib_take(in, nullptr, HEADER_SIZE - 8))
        return 1;

    if (h->version < 1 || h->version > 4)
        return 3;
    return READ_OK;
}

// Base, shifts and exponent mode (from version 2 on); they must match the test.
static int readShifts(inbuf *in, const program_state *st, program_state *t, uint64_t *base)
{
    uint64_t v;
    if (!ib_field(in, base))
        return 5;
    if (!ib_field(in, &t->shift))
        return 6;
    if (!ib_field(in, &t->half_shift))
        return 7;
    if (!ib_field(in, &v))
        return 8;
    t->power_of_two_mode = (int32_t)(int64_t)v;
    // Another exponent would give another residue.
    if (t->power_of_two_mode != st->power_of_two_mode)
        return 8;
    if (*base != (uint64_t)st->prp_base)
        return 9;
    return READ_OK;
}

// The state must be one the check type uses.
static bool stateFitsCheckType(int state, int error_check_type)
{
    switch (error_check_type) {
    case 0: return state == PS_PLAIN;
    case 1:
        return state == PS_DBL_FIRST || state == PS_DBL_SECOND || (state >= PS_CHECKED && state <= PS_VERIFY_LAST);
    case 2: return state == PS_DBL_FIRST || state == PS_DBL_SECOND;
    default: return false;
    }
}

// Residue type, check type and loop state (from version 3 on).
static int readCheckState(inbuf *in, uint64_t version, const program_state *st, program_state *t)
{
    uint64_t v;
    if (!ib_field(in, &v))
        return 10;
    if ((int32_t)(int64_t)v != st->residue_type)
        return 11;
    if (!ib_field(in, &v))
        return 12;
    if ((int32_t)(int64_t)v != st->error_check_type)
        return 13;
    t->error_check_type = st->error_check_type;
    if (!ib_field(in, &v))
        return 14;
    t->state = (int32_t)(int64_t)v;
    if (!stateFitsCheckType(t->state, t->error_check_type))
        return 14;
    // Checks 15 to 19, in file order.
    uint64_t *fields[] = {&t->alt_shift, &t->gerbicz_step, &t->check_start, &t->gerbicz_next_mul, &t->check_end};
    for (int i = 0; i < 5; i++)
        if (!ib_field(in, fields[i]))
            return 15 + i;
    if (version == 3 && (t->state == 24 || t->state == 25 || t->state == 26))
        return 20;
    return READ_OK;
}

// The scalar fields into t; older versions leave the later ones at their defaults.
static int readLoopFields(inbuf *in, uint64_t version, const program_state *st, program_state *t, uint64_t *base)
{
    if (!ib_field(in, &t->error_count))
        return 2;
    if (!ib_field(in, &t->iteration))
        return 4;
    *base = 3;
    t->shift = 0;
    t->half_shift = 0;
    t->power_of_two_mode = 0;
    t->error_check_type = 0;
    t->state = 0;
    if (version == 1) {
        if (st->prp_base != 3)
            return 5;
    } else {
        int failed = readShifts(in, st, t, base);
        if (failed != READ_OK)
            return failed;
    }
    if (version >= 3)
        return readCheckState(in, version, st, t);
    // Older files carry no check state; the loop in use needs one.
    if (st->error_check_type != 0)
        return 13;
    return READ_OK;
}

// Where the FFT numbers of the file are, and whether the file holds them.
struct save_numbers {
    number_at value, sqrtm1, half, half_sqrtm1;
    number_at alt, block_start, checksum;
    bool has_alt, has_block_start, has_checksum;
};

// The numbers the state holds, checks 21 to 27 in file order.
static int readNumbers(inbuf *in, int state, uint64_t version, save_numbers *x)
{
    x->has_alt = stateHasAlt(state, version);
    x->has_block_start = stateHasBlockStart(state);
    x->has_checksum = stateHasChecksum(state);
    struct {
        bool held;
        number_at *at;
    } nums[] = {{true, &x->value},
                {true, &x->sqrtm1},
                {true, &x->half},
                {true, &x->half_sqrtm1},
                {x->has_alt, &x->alt},
                {x->has_block_start, &x->block_start},
                {x->has_checksum, &x->checksum}};
    for (int i = 0; i < 7; i++)
        if (nums[i].held && !ib_fft(in, nums[i].at))
            return 21 + i;
    return READ_OK;
}

// Timer values and running flags, in pairs.
static int readTimers(inbuf *in, double *timers)
{
    for (int i = 0; i < NUM_TIMERS_SAVED; i++) {
        uint64_t a, f;
        if (!ib_u64(in, &a))
            return 29;
        if (!ib_u64(in, &f))
            return 29;
        memcpy(&timers[2 * i], &a, 8);
        memcpy(&timers[2 * i + 1], &f, 8);
        in->sum += (uint64_t)word_to_i64(floor(timers[2 * i]));
        in->sum += (uint64_t)word_to_i64(floor(timers[2 * i + 1]));
    }
    return READ_OK;
}

// Checksum, CRC and length of the whole file; buffers for what the state holds.
static int checkWholeFile(const inbuf *in, uint32_t hole, const program_state *st, const save_numbers *x)
{
    uint64_t stored;
    memcpy(&stored, in->head + CHECKSUM_OFFSET, 8);
    if (in->sum != stored || in->pos != in->len || (hole != 0 && hole != in->crc))
        return 30;
    if ((x->has_alt && !st->alt_value) || (x->has_block_start && !st->block_start_value) ||
        (x->has_checksum && !st->gerbicz_checksum))
        return 30;
    return READ_OK;
}

// Reads the numbers checked into the buffers of st and takes over the scalars
// of t; false (st unchanged but for its buffers) when the file's numbers are
// no longer the bytes that were checked.
static bool installState(int fd, program_state *st, program_state *t, const save_numbers *x, uint64_t version,
                         uint64_t base)
{
    if (!readWords(fd, x->value, st->value) || !readWords(fd, x->sqrtm1, st->sqrtm1_value) ||
        !readWords(fd, x->half, st->half_value) || !readWords(fd, x->half_sqrtm1, st->half_sqrtm1_value))
        return false;
    if (x->has_alt) {
        if (!readWords(fd, x->alt, st->alt_value))
            return false;
    } else if (version == 3 && t->state == PS_CHECKED && st->alt_value) {
        copyWords(st->alt_value, st->value);
        t->alt_shift = t->shift;
    }
    if (x->has_block_start && !readWords(fd, x->block_start, st->block_start_value))
        return false;
    if (x->has_checksum && !readWords(fd, x->checksum, st->gerbicz_checksum))
        return false;
    t->value = st->value;
    t->sqrtm1_value = st->sqrtm1_value;
    t->half_value = st->half_value;
    t->half_sqrtm1_value = st->half_sqrtm1_value;
    t->alt_value = st->alt_value;
    t->block_start_value = st->block_start_value;
    t->gerbicz_checksum = st->gerbicz_checksum;
    t->prp_base = (uint32_t)base;
    *st = *t;
    return true;
}

// Timers, stage and progress of the work unit as saved.
static void restoreProgress(work_unit *wu, const double *timers, const save_header *h)
{
    for (int i = 0; i < NUM_TIMERS_SAVED; i++) {
        fxgptimers[i] = timers[2 * i];
        fxgptimers[10 + i] = timers[2 * i + 1];
        fxgpstart_timer(i);
    }
    memcpy(wu->stage, h->stage, 10);
    wu->stage[10] = 0;
    double fraction = h->fraction;
    if (fraction < 0.0)
        fraction = 0.0;
    if (fraction > 1.0)
        fraction = 1.0;
    wu->fraction_done = fraction;
}

int readPRPSaveFile(const char *name, work_unit *wu, program_state *st)
{
    prpsave_last_failed_check = -1;
    prpsave_last_count = 0;
    inbuf *inp = (inbuf *)malloc(sizeof(inbuf));
    if (!inp)
        return 0;
    inbuf &in = *inp;
    if (!openSaveFile(name, &in)) {
        free(inp);
        return 0;
    }

    // Each step runs only when all before it passed.
    save_header h = {};
    program_state t = *st;
    uint64_t base = 3;
    save_numbers x = {};
    double timers[2 * NUM_TIMERS_SAVED];
    int failed = readHeader(&in, wu, &h);
    if (failed == READ_OK)
        failed = readLoopFields(&in, h.version, st, &t, &base);
    if (failed == READ_OK)
        failed = readNumbers(&in, t.state, h.version, &x);
    if (failed == READ_OK)
        failed = readTimers(&in, timers);
    if (failed == READ_OK)
        failed = checkWholeFile(&in, h.hole, st, &x);
    if (failed == READ_OK && !installState(in.fd, st, &t, &x, h.version, base))
        failed = 30;
    int fd = in.fd;
    free(inp);
    if (failed != READ_OK)
        return readFailed(failed, fd);
    restoreProgress(wu, timers, &h);
    close(fd);
    return 1;
}

// ---- removing --------------------------------------------------------------

void unlinkSaveFiles(write_save_file_state *state)
{
    char buf[128];
    long maxbad = IniGetInt(INI_FILE, (char *)"MaxBadSaveFiles", 10);
    // The key sets how many .badN names are tried, but the loop stops at 1000 however large it is.
    for (long i = 1; i <= maxbad && i <= 1000; i++) {
        snprintf(buf, sizeof(buf), "%s.bad%ld", state->base_name, i);
        unlink(buf);
    }
    if (state->num_ordinary != SAVE_NO_ROTATION && state->num_ordinary + state->num_special > 1) {
        for (int i = 1; i <= state->num_ordinary + state->num_special - 1; i++) {
            saveFileName(state, i, buf, sizeof(buf));
            unlink(buf);
        }
    }
    // For a name starting with p, the files whose names differ only in that letter, q or r, are
    // removed too.
    if (state->base_name[0] == 'p') {
        snprintf(buf, sizeof(buf), "%s", state->base_name);
        buf[0] = 'q';
        unlink(buf);
        buf[0] = 'r';
        unlink(buf);
    }
    snprintf(buf, sizeof(buf), "%s.write", state->base_name);
    unlink(buf);
    // The base file goes last, so a clean-up cut short still leaves the latest state to resume
    // from.
    unlink(state->base_name);
}
