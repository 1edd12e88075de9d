// Shared pieces of the fuzz harnesses: a private working folder and a file
// holding the fuzzer's bytes.
#ifndef KBN_FUZZ_UTIL_H
#define KBN_FUZZ_UTIL_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// Enters a fresh temporary folder once per process, so that the readers'
// side files (results, log, ini copies) never land in the caller's folder.
inline void fuzzEnterTempDir()
{
    static int done = 0;
    if (done) return;
    done = 1;
    const char *base = getenv("TMPDIR");
    char tmpl[4096];
    snprintf(tmpl, sizeof tmpl, "%s/kbnfuzzXXXXXX", base && *base ? base : "/tmp");
    if (!mkdtemp(tmpl) || chdir(tmpl) != 0) abort();
}

// Writes the input to name, whole.
inline void fuzzWriteFile(const char *name, const uint8_t *data, size_t size)
{
    FILE *f = fopen(name, "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
}

#endif
