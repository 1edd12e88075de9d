// Configuration cache: every keyed access re-reads the file, every change
// rewrites it whole and atomically (temp file in the same folder, fsync,
// rename), so an interruption leaves either the old or the new file.
#include "frameio/inifile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include "frameio/output.h"
#include "frameio/safefile.h"
#include "frameio/settings.h"

// Every path ever used keeps its own cache; caches are never released.
static IniCache **caches = nullptr;
static unsigned num_caches = 0;
static unsigned caches_size = 0;

static char *dupText(const char *s, size_t n)
{
    char *d = (char *)malloc(n + 1);
    if (!d) {
        fprintf(stderr, "Out of memory in the configuration cache\n");
        exit(1);
    }
    memcpy(d, s, n);
    d[n] = 0;
    return d;
}

static void freeLine(IniLine *l)
{
    free(l->keyword);
    free(l->value);
    free(l);
}

static void freeLines(IniCache *p)
{
    for (unsigned i = 0; i < p->num_lines; i++) freeLine(p->lines[i]);
    p->num_lines = 0;
}

// Inserts a new active line at index pos (0-based, at most num_lines).
static void insertLine(IniCache *p, unsigned pos, const char *kw, size_t kwlen, const char *val)
{
    if (p->num_lines == p->array_size) {
        unsigned n = p->array_size + 100;
        IniLine **a = (IniLine **)malloc(n * sizeof(IniLine *));
        if (!a) {
            fprintf(stderr, "Out of memory in the configuration cache\n");
            exit(1);
        }
        if (p->num_lines) memcpy(a, p->lines, p->num_lines * sizeof(IniLine *));
        free(p->lines);
        p->lines = a;
        p->array_size = n;
    }
    IniLine *l = (IniLine *)malloc(sizeof(IniLine));
    if (!l) {
        fprintf(stderr, "Out of memory in the configuration cache\n");
        exit(1);
    }
    l->keyword = dupText(kw, kwlen);
    l->value = dupText(val, strlen(val));
    l->active = 1;
    memmove(p->lines + pos + 1, p->lines + pos, (p->num_lines - pos) * sizeof(IniLine *));
    p->lines[pos] = l;
    p->num_lines++;
}

static void removeLine(IniCache *p, unsigned pos)
{
    freeLine(p->lines[pos]);
    memmove(p->lines + pos, p->lines + pos + 1, (p->num_lines - pos - 1) * sizeof(IniLine *));
    p->num_lines--;
}

static int isTimeLine(const IniLine *l) { return strcasecmp(l->keyword, "Time") == 0; }

// Value of keyword in the cache as it is, without reading the file.
static const char *cachedValue(const IniCache *p, const char *keyword)
{
    for (unsigned i = 0; i < p->num_lines; i++)
        if (p->lines[i]->active && strcasecmp(p->lines[i]->keyword, keyword) == 0)
            return p->lines[i]->value;
    return nullptr;
}

static long textToLong(const char *v)
{
    char buf[20];
    snprintf(buf, sizeof buf, "%s", v);
    return strtol(buf, nullptr, 10);
}

// Routes one illegal-line message as OutputSomewhere does. NoKbnresultFile
// is looked up in the lines just read when they are the configuration file,
// so the report never starts another read of the file it reports on.
// Lines already reported, as "file version\nline": the file is read again at
// almost every access, and each bad line of one version of the file (its
// device, inode and change time) is worth one message.
static char **reported = nullptr;
static unsigned num_reported = 0;

static int firstReport(const char *file, const char *line)
{
    size_t fl = strlen(file), ll = strlen(line);
    for (unsigned i = 0; i < num_reported; i++)
        if (strncmp(reported[i], file, fl) == 0 && reported[i][fl] == '\n' && strcmp(reported[i] + fl + 1, line) == 0)
            return 0;
    char **a = (char **)realloc(reported, (num_reported + 1) * sizeof(char *));
    if (!a) return 1;
    reported = a;
    char *t = (char *)malloc(fl + ll + 2);
    if (!t) return 1;
    memcpy(t, file, fl);
    t[fl] = '\n';
    memcpy(t + fl + 1, line, ll + 1);
    reported[num_reported++] = t;
    return 1;
}

static void reportIllegalLine(IniCache *read, const char *version, const char *line)
{
    if (!firstReport(version, line)) return;
    char msg[130];
    snprintf(msg, sizeof msg, "Illegal line in INI file: %.*s\n", 102, line);
    if (!NO_GUI) {
        OutputStr(msg);
        return;
    }
    IniCache *cfg = (strcmp(read->filename, INI_FILE) == 0) ? read : openIniFile(INI_FILE, 1);
    const char *v = cfg ? cachedValue(cfg, "NoKbnresultFile") : nullptr;
    if (v && textToLong(v) != 0) return;
    writeResultsFile(msg);
}

// Reads the file into the cache. A missing file gives an empty cache; any
// other failure (open or read) keeps the cached lines and returns 0.
static int readIniCache(IniCache *p)
{
    FILE *f = fopen(p->filename, "r");
    if (!f) {
        if (errno == ENOENT) {
            freeLines(p);
            p->read_failed = 0;
            return 1;
        }
        p->read_failed = 1;
        return 0;
    }
    char version[96] = "";
    struct stat vst;
    if (fstat(fileno(f), &vst) == 0)
        snprintf(version, sizeof version, "%lu:%lu:%ld.%09ld", (unsigned long)vst.st_dev,
                 (unsigned long)vst.st_ino, (long)vst.st_ctim.tv_sec, (long)vst.st_ctim.tv_nsec);
    IniCache fresh;
    memset(&fresh, 0, sizeof fresh);
    char **illegal = nullptr;
    unsigned num_illegal = 0, illegal_size = 0;
    char *buf = nullptr;
    size_t cap = 0;
    ssize_t len;
    while ((len = getline(&buf, &cap, f)) >= 0) {
        size_t n = strlen(buf);  // an embedded NUL ends the line's text
        if (n > 0 && buf[n - 1] == '\n') buf[--n] = 0;
        if (n == 0) continue;
        if (buf[n - 1] == '\r') buf[--n] = 0;
        if (n == 0) continue;
        char *eq = strchr(buf, '=');
        if (eq) {
            insertLine(&fresh, fresh.num_lines, buf, (size_t)(eq - buf), eq + 1);
        } else {
            if (num_illegal == illegal_size) {
                illegal_size += 16;
                char **a = (char **)realloc(illegal, illegal_size * sizeof(char *));
                if (!a) {
                    fprintf(stderr, "Out of memory in the configuration cache\n");
                    exit(1);
                }
                illegal = a;
            }
            illegal[num_illegal++] = dupText(buf, n);
        }
    }
    int failed = ferror(f);
    free(buf);
    fclose(f);
    if (failed) {
        freeLines(&fresh);
        free(fresh.lines);
        for (unsigned i = 0; i < num_illegal; i++) free(illegal[i]);
        free(illegal);
        p->read_failed = 1;
        return 0;
    }
    freeLines(p);
    free(p->lines);
    p->lines = fresh.lines;
    p->num_lines = fresh.num_lines;
    p->array_size = fresh.array_size;
    p->read_failed = 0;
    // Reported only now that the file is closed and the cache complete.
    for (unsigned i = 0; i < num_illegal; i++) {
        reportIllegalLine(p, version, illegal[i]);
        free(illegal[i]);
    }
    free(illegal);
    return 1;
}

IniCache *openIniFile(const char *filename, int reread)
{
    if (!filename) return nullptr;
    for (unsigned i = 0; i < num_caches; i++) {
        if (strcmp(caches[i]->filename, filename) == 0) {
            IniCache *p = caches[i];
            if (reread && !p->dirty) readIniCache(p);
            return p;
        }
    }
    if (num_caches == caches_size) {
        unsigned n = caches_size + 10;
        IniCache **a = (IniCache **)realloc(caches, n * sizeof(IniCache *));
        if (!a) {
            fprintf(stderr, "Out of memory in the configuration cache\n");
            exit(1);
        }
        caches = a;
        caches_size = n;
    }
    IniCache *p = (IniCache *)calloc(1, sizeof(IniCache));
    if (!p) {
        fprintf(stderr, "Out of memory in the configuration cache\n");
        exit(1);
    }
    p->filename = dupText(filename, strlen(filename));
    p->immediate_writes = 1;
    caches[num_caches++] = p;  // in the table before reading: a report may look it up
    readIniCache(p);
    return p;
}

unsigned long ini_write_failures = 0;
// 1 while writes are failing: the message is shown once for a run of
// failures, on the screen whatever -d says (the run's place is not kept).
static int ini_failing = 0;

static void reportWriteFailure(const char *name, int err)
{
    ini_write_failures++;
    RUN_FAILED = 1;
    if (ini_failing) return;
    ini_failing = 1;
    printf("Could not write the configuration file %.300s: %s\n", name, strerror(err));
}

int writeIniFile(IniCache *p)
{
    if (!p) return 0;
    // Working-directory mode holds the run's settings in memory (the file is
    // not read again once changed), but every change is still written
    // through: the place in the input file and the counters of a candidate
    // must survive a crash or the end of the run.
    if (!p->immediate_writes) p->dirty = 1;
    if (p->read_failed) {
        // The cache may not mirror the file: rewriting it could lose content.
        char msg[400];
        snprintf(msg, sizeof msg, "Could not read the configuration file %.300s; it is not rewritten.\n",
                 p->filename);
        ini_write_failures++;
        RUN_FAILED = 1;
        if (!ini_failing) printf("%s", msg);
        ini_failing = 1;
        return 0;
    }
    // A symbolic link keeps pointing at the rewritten file.
    char *target = nullptr;
    struct stat st;
    if (lstat(p->filename, &st) == 0 && S_ISLNK(st.st_mode)) target = realpath(p->filename, nullptr);
    if (!target) target = dupText(p->filename, strlen(p->filename));
    int have_mode = stat(target, &st) == 0;
    if (have_mode && access(target, W_OK) != 0) {
        // A file we may not write stays as it is, as an in-place rewrite would.
        int err = errno;
        free(target);
        reportWriteFailure(p->filename, err);
        return 0;
    }

    size_t total = 0;
    for (unsigned i = 0; i < p->num_lines; i++)
        total += strlen(p->lines[i]->keyword) + strlen(p->lines[i]->value) + 2;
    char *text = (char *)malloc(total + 1);
    if (!text) {
        free(target);
        reportWriteFailure(p->filename, ENOMEM);
        return 0;
    }
    size_t pos = 0;
    for (unsigned i = 0; i < p->num_lines; i++) {
        size_t a = strlen(p->lines[i]->keyword), b = strlen(p->lines[i]->value);
        memcpy(text + pos, p->lines[i]->keyword, a);
        pos += a;
        text[pos++] = '=';
        memcpy(text + pos, p->lines[i]->value, b);
        pos += b;
        text[pos++] = '\n';
    }

    // A name of this process: two programs sharing the file never write
    // through each other's temporary file.
    size_t tmpsize = strlen(target) + 32;
    char *tmp = (char *)malloc(tmpsize);
    if (!tmp || !safeTempName(tmp, tmpsize, target)) {
        free(tmp);
        free(text);
        free(target);
        reportWriteFailure(p->filename, ENOMEM);
        return 0;
    }

    int err = 0;
    int fd = safeCreate(tmp, 0666);  // a leftover of ours from a crash goes first
    if (fd < 0) {
        err = errno;
    } else {
        if (have_mode) fchmod(fd, st.st_mode & 07777);
        if (!writeAll(fd, text, pos)) err = errno;
        if (!err && fsync(fd) != 0) err = errno;
        if (close(fd) != 0 && !err) err = errno;
        if (!err && rename(tmp, target) != 0) err = errno;
        if (err) unlink(tmp);
    }
    if (!err) {
        safeSyncFolder(target);  // makes the rename itself durable
        if (p->immediate_writes) p->dirty = 0;
    }
    free(tmp);
    free(text);
    free(target);
    if (err) {
        reportWriteFailure(p->filename, err);
        return 0;
    }
    ini_failing = 0;
    return 1;
}

void IniGetString(const char *filename, const char *keyword, char *dst, unsigned dst_size,
                  const char *dflt)
{
    if (!dst || dst_size == 0) return;
    // The arguments may point into cached lines, which the re-read releases.
    char *kw = keyword ? dupText(keyword, strlen(keyword)) : nullptr;
    char *def = dflt ? dupText(dflt, strlen(dflt)) : nullptr;
    IniCache *p = openIniFile(filename, 1);
    const char *v = (p && kw) ? cachedValue(p, kw) : nullptr;
    if (!v) v = def ? def : "";
    size_t n = strlen(v);
    if (n > dst_size - 1) n = dst_size - 1;
    memcpy(dst, v, n);
    dst[n] = 0;
    free(kw);
    free(def);
}

long IniGetInt(const char *filename, const char *keyword, long dflt)
{
    char def[24], buf[20];
    snprintf(def, sizeof def, "%ld", dflt);
    IniGetString(filename, keyword, buf, sizeof buf, def);
    return strtol(buf, nullptr, 10);
}

static void writeString(const char *filename, const char *keyword, const char *value)
{
    IniCache *p = openIniFile(filename, 1);
    if (!p) return;
    unsigned i;
    for (i = 0; i < p->num_lines; i++) {
        IniLine *l = p->lines[i];
        if (isTimeLine(l)) break;
        if (l->active && strcasecmp(l->keyword, keyword) == 0) {
            if (!value) {
                IniDeleteLine(filename, i + 1);
                return;
            }
            if (strcmp(l->value, value) == 0) return;
            char *nv = dupText(value, strlen(value));
            free(l->value);
            l->value = nv;
            writeIniFile(p);
            return;
        }
    }
    if (!value) return;
    insertLine(p, i, keyword, strlen(keyword), value);
    writeIniFile(p);
}

void IniWriteString(const char *filename, const char *keyword, const char *value)
{
    if (!filename || !keyword) return;
    // The arguments may point into cached lines, which the re-read releases.
    char *path = dupText(filename, strlen(filename));
    char *kw = dupText(keyword, strlen(keyword));
    char *val = value ? dupText(value, strlen(value)) : nullptr;
    writeString(path, kw, val);
    free(path);
    free(kw);
    free(val);
}

void IniWriteInt(const char *filename, const char *keyword, long value)
{
    char buf[24];
    snprintf(buf, sizeof buf, "%ld", value);
    IniWriteString(filename, keyword, buf);
}

void IniDeleteLine(const char *filename, unsigned line)
{
    IniCache *p = openIniFile(filename, 0);
    if (!p || line == 0 || line > p->num_lines) return;
    removeLine(p, line - 1);
    writeIniFile(p);
}

long IniFileGetInt(const char *keyword, long dflt) { return IniGetInt(INI_FILE, keyword, dflt); }
void IniFileWriteInt(const char *keyword, long value) { IniWriteInt(INI_FILE, keyword, value); }
void IniFileDeleteKey(const char *keyword) { IniWriteString(INI_FILE, keyword, nullptr); }
