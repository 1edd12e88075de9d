// Creation of files that are written whole and then moved into place
// (checkpoints, save files, the configuration file, the -q input file), and
// the CRC-32 that the binary state files carry.
//
// The temporary names are fixed and predictable, and the working folder may
// be shared: a name is therefore always created afresh (O_CREAT|O_EXCL|
// O_NOFOLLOW), so a symbolic link or a file of somebody else planted there is
// never opened and never written through.
#ifndef KBN_SAFEFILE_H
#define KBN_SAFEFILE_H

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

// Opens path for writing as a new file (mode before the umask).  A stale
// regular file of this user at path (left by a crash) is removed first;
// anything else there (a symbolic link, a folder, another user's file) is
// left alone and the call fails with errno EEXIST.  Returns the descriptor
// (close-on-exec) or -1.
int safeCreate(const char *path, mode_t mode);

// Flushes fd to disk, closes it and, when tmp differs from path, renames tmp
// over path (a symbolic link at path is replaced, never followed), then makes
// the rename durable.  On any failure tmp is removed.  1 on success, else 0.
int safeCommit(int fd, const char *tmp, const char *path);

// Makes a finished rename in the folder of path durable (failures ignored:
// nothing already on disk is lost by them).
void safeSyncFolder(const char *path);

// A temporary name of this process for path, in the same folder:
// "<path>.<pid>.tmp".  0 when it does not fit in size.
int safeTempName(char *buf, size_t size, const char *path);

// Writes all n bytes of p to fd, going on after short writes and signals.
// 1 when every byte went, else 0 (errno set by the failed write).
int writeAll(int fd, const void *p, size_t n);

// CRC-32 (the polynomial of zlib and PNG): crc = safeCrc32(crc, p, n) over
// successive pieces, starting from 0.
uint32_t safeCrc32(uint32_t crc, const void *p, size_t n);

#endif
