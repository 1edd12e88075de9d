// FFTW wisdom of the host back-end: measured plans kept in a file, so that a
// length is measured once per machine.
//
// The file is "<cache>/kbnCUDA/fftw-wisdom", <cache> being $XDG_CACHE_HOME or
// $HOME/.cache.  Its first line names the format, the FFTW version, the
// machine (processor model and count) and the length and a 64-bit FNV-1a sum
// of the wisdom text that follows; a file whose line does not match this
// machine and version, or whose text fails the sum or FFTW's own parser, is
// ignored with a message (and replaced at the next new plan).  It is written
// whole to a new temporary name (O_EXCL, O_NOFOLLOW) and renamed over the
// old one, so a reader never sees half a file.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <fftw3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gpu/host/fft_host.h"

namespace {

const char MAGIC[] = "kbnCUDA-fftw-wisdom 1";

bool imported = false;
long measured = 0;

uint64_t fnv1a(const char *s, size_t n)
{
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < n; i++) {
        h ^= (unsigned char)s[i];
        h *= 1099511628211ull;
    }
    return h;
}

// Processor model and count, blanks turned into '_'.
std::string machine()
{
    std::string model = "unknown";
    if (FILE *f = fopen("/proc/cpuinfo", "r")) {
        char line[512];
        while (fgets(line, sizeof line, f)) {
            if (strncmp(line, "model name", 10) == 0) {
                const char *c = strchr(line, ':');
                if (c) {
                    c++;
                    while (*c == ' ' || *c == '\t')
                        c++;
                    model.assign(c, strcspn(c, "\n"));
                }
                break;
            }
        }
        fclose(f);
    }
    for (char &ch : model)
        if (ch == ' ' || ch == '\t')
            ch = '_';
    return model + "/" + std::to_string(sysconf(_SC_NPROCESSORS_ONLN));
}

std::string version()
{
    std::string v = fftw_version;
    for (char &ch : v)
        if (ch == ' ')
            ch = '_';
    return v;
}

std::string header(const std::string &body)
{
    char sum[40];
    snprintf(sum, sizeof sum, "%zu %016llx", body.size(), (unsigned long long)fnv1a(body.data(), body.size()));
    return std::string(MAGIC) + " " + version() + " " + machine() + " " + sum + "\n";
}

bool read_file(const std::string &path, std::string &out)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buf[65536];
    ssize_t r;
    out.clear();
    while ((r = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, (size_t)r);
    close(fd);
    return r == 0;
}

// 1: imported; 0: no file; -1: unreadable, damaged or foreign (with a
// message unless quiet).
int import_file(const std::string &path, bool quiet)
{
    std::string all;
    const char *why = nullptr;
    if (!read_file(path, all)) {
        if (errno == ENOENT)
            return 0;
        why = "cannot be read";
    } else {
        size_t nl = all.find('\n');
        std::string body = nl == std::string::npos ? std::string() : all.substr(nl + 1);
        std::string mine = header(body);
        size_t ident = mine.rfind(' ', mine.rfind(' ') - 1);   // format, version, machine
        if (nl == std::string::npos || all.compare(0, sizeof MAGIC - 1, MAGIC) != 0)
            why = "is damaged";
        else if (all.compare(0, ident + 1, mine, 0, ident + 1) != 0)
            why = "was made on another machine or FFTW version";
        else if (all.compare(0, nl + 1, mine) != 0 || !fftw_import_wisdom_from_string(body.c_str()))
            why = "is damaged";
    }
    if (!why)
        return 1;
    if (!quiet) {
        printf("FFTW wisdom file %s %s; it is ignored.\n", path.c_str(), why);
        fflush(stdout);
    }
    return -1;
}

bool make_dirs(const std::string &path)
{
    for (size_t i = 1; i < path.size(); i++)
        if (path[i] == '/') {
            std::string d = path.substr(0, i);
            if (mkdir(d.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    return true;
}

}  // namespace

std::string gpu_host_wisdom_path(void)
{
    const char *c = getenv("XDG_CACHE_HOME");
    std::string base;
    if (c && c[0] == '/')
        base = c;
    else if (const char *h = getenv("HOME"); h && h[0] == '/')
        base = std::string(h) + "/.cache";
    else
        return std::string();
    return base + "/kbnCUDA/fftw-wisdom";
}

int gpu_host_fft_measure(void)
{
    const char *e = getenv("KBN_FFTW_PLAN");
    return !(e && strcmp(e, "estimate") == 0);
}

void gpu_host_wisdom_import(void)
{
    gpu_host_fftw_init();
    if (imported)
        return;
    imported = true;
    std::string path = gpu_host_wisdom_path();
    if (!path.empty())
        import_file(path, false);
}

void gpu_host_wisdom_save(void)
{
    measured++;
    std::string path = gpu_host_wisdom_path();
    if (path.empty() || !make_dirs(path))
        return;
    // Another run may have added plans since we read the file: merge them.
    import_file(path, true);
    char *w = fftw_export_wisdom_to_string();
    if (!w)
        return;
    std::string body = w;
    free(w);
    std::string text = header(body) + body;
    std::string tmp;
    int fd = -1;
    for (int i = 0; i < 100 && fd < 0; i++) {
        tmp = path + "." + std::to_string(getpid()) + "." + std::to_string(i) + ".tmp";
        fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0 && errno != EEXIST)
            return;
    }
    if (fd < 0)
        return;
    const char *p = text.data();
    size_t left = text.size();
    bool ok = true;
    while (left > 0) {
        ssize_t r = write(fd, p, left);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            ok = false;
            break;
        }
        p += r;
        left -= (size_t)r;
    }
    if (fsync(fd) != 0)
        ok = false;
    if (close(fd) != 0)
        ok = false;
    if (!ok || rename(tmp.c_str(), path.c_str()) != 0)
        unlink(tmp.c_str());
}

long gpu_host_fft_plans_measured(void)
{
    return measured;
}

void gpu_host_wisdom_forget(void)
{
    gpu_host_fftw_init();
    fftw_forget_wisdom();
    imported = false;
}
