// Exclusive creation, commit by rename, and the CRC-32 of the state files.
#include "frameio/safefile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Replaces a file as a whole: the new contents go into a temporary file in the same folder, which
// is then renamed over the old one. A caller gets a name from safeTempName, opens it with
// safeCreate, fills it through writeAll and passes the descriptor to safeCommit, which closes it
// whether or not the commit succeeds. Errors are returned, not printed.
int safeCreate(const char *path, mode_t mode)
{
    if (!path || !path[0]) {
        errno = EINVAL;
        return -1;
    }
    struct stat st;
    if (lstat(path, &st) == 0) {
        // Only our own leftover may go; unlink never writes to a link's target.
        if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
            errno = EEXIST;
            return -1;
        }
        if (unlink(path) != 0 && errno != ENOENT) return -1;
    }
    // Whatever appears at path in between makes this fail rather than be used.
    return open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

void safeSyncFolder(const char *path)
{
    char dir[4096];
    const char *slash = path ? strrchr(path, '/') : nullptr;
    if (!slash) {
        snprintf(dir, sizeof dir, ".");
    } else {
        size_t len = (size_t)(slash - path);
        // For "/name" the slash is at index 0; a length of 1 keeps "/" instead of an empty path.
        if (len == 0) len = 1;
        if (len >= sizeof dir) return;
        memcpy(dir, path, len);
        dir[len] = 0;
    }
    int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

int safeCommit(int fd, const char *tmp, const char *path)
{
    int ok = fsync(fd) == 0;
    if (close(fd) != 0) ok = 0;
    if (ok && strcmp(tmp, path) != 0 && rename(tmp, path) != 0) ok = 0;
    if (!ok) {
        unlink(tmp);
        return 0;
    }
    safeSyncFolder(path);
    return 1;
}

int safeTempName(char *buf, size_t size, const char *path)
{
    if (!buf || !path || size == 0) return 0;
    int len = snprintf(buf, size, "%s.%ld.tmp", path, (long)getpid());
    // snprintf returns the length the whole name needs, so a result of size or more means it was
    // cut.
    return len > 0 && (size_t)len < size;
}

uint32_t safeCrc32(uint32_t crc, const void *p, size_t n)
{
    static uint32_t table[256];
    // Entry 0 is 0 even when filled, so entry 1 tells whether the table was built.
    if (!table[1]) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            for (int k = 0; k < 8; k++) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table[i] = c;
        }
    }
    const unsigned char *s = (const unsigned char *)p;
    // The inversions here and at the return cancel between successive calls, so pieces chain into
    // the CRC of the joined data.
    crc = ~crc;
    for (size_t i = 0; i < n; i++) crc = table[(crc ^ s[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

int writeAll(int fd, const void *p, size_t n)
{
    const char *s = (const char *)p;
    while (n > 0) {
        ssize_t k = write(fd, s, n);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return 0;
        s += k;
        n -= (size_t)k;
    }
    return 1;
}
