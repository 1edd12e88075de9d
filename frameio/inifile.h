// Configuration file (keyword=value lines) and the process-wide cache through
// which every read and write of it goes.
#ifndef KBN_INIFILE_H
#define KBN_INIFILE_H

// One line of a cached file.
struct IniLine {
    char *keyword;  // text left of the first '='
    char *value;    // text right of the first '='
    int active;     // keyed operations skip lines whose flag is 0
};

// One cached file. The caches live for the whole process. Callers may walk
// `lines` directly (after openIniFile). `filename` is malloc'ed text; a caller
// may swap it for another malloc'ed or static path around one writeIniFile
// call to write the cached lines to another file, and must put it back.
struct IniCache {
    char *filename;         // the path as passed by the caller
    int immediate_writes;   // 1: a mirror of the file, re-read at each access; 0: held (working-directory mode)
    int dirty;              // 1: held and changed: the file is not read again
    unsigned num_lines;
    unsigned array_size;    // capacity of lines, grows by 100
    IniLine **lines;
    int read_failed;        // the last read failed (not a missing file): no rewrite until one succeeds
};

// Cache of path, created (and the file read) on first use. With reread != 0
// and a clean cache the file is read again. A missing file reads as empty;
// any other failure to read keeps the cached lines.
IniCache *openIniFile(const char *filename, int reread);

// Rewrites the file from the cache (temp file, fsync, rename; mode kept).
// With immediate_writes == 0 it also marks the cache dirty, so the cached
// lines stay the run's settings (the file is not read again), but the change
// is written through all the same. Returns 1 when the file was written, 0 on
// failure, which is reported on the screen and leaves the old file in place.
int writeIniFile(IniCache *p);
// Failed writes of configuration files since the start (each is reported;
// a run of them once, on the screen).
extern unsigned long ini_write_failures;

// Value of the first active line whose keyword matches (case-insensitive),
// or dflt (empty text when null); cut to dst_size - 1 characters.
void IniGetString(const char *filename, const char *keyword, char *dst,
                  unsigned dst_size, const char *dflt);
// Decimal value of at most 19 characters; no digits gives 0.
long IniGetInt(const char *filename, const char *keyword, long dflt);
// Sets keyword above the first "Time" line; a null value deletes it; an
// unchanged value writes nothing.
void IniWriteString(const char *filename, const char *keyword, const char *value);
void IniWriteInt(const char *filename, const char *keyword, long value);
// Removes line number line (1-based) from the cache without re-reading and
// writes the file; 0 or a number above num_lines is ignored.
void IniDeleteLine(const char *filename, unsigned line);

// Short forms on INI_FILE.
long IniFileGetInt(const char *keyword, long dflt);
void IniFileWriteInt(const char *keyword, long value);
void IniFileDeleteKey(const char *keyword);  // IniWriteString(INI_FILE, keyword, nullptr)

#endif
