// Checkpoint files of the classic test loops (magic 0x9f2b3cd4).
//
// A file is: magic (u64), version (u64, written 1, read 1 or 2), the family's
// header, one or more FFT numbers (u64 count = FFTLEN, then FFTLEN doubles as
// the host array holds them), a check word (u64) and the timer block (ten
// pairs of doubles: fxgptimers[i], fxgptimers[10+i]).  Every integer and
// double is little-endian; there is no padding.
//
// The check word is CHECKPOINT_CRC_TAG in its upper half and, in its lower
// half, the CRC-32 of the whole file up to the end of the timer block with
// the check word itself counted as 8 zero bytes.  A check word of 0 is a file
// written before the CRC was kept; it is read on the field checks alone.
//
//   plain: i32 FFT length, u64 j, x [, y]            204 + 8*FFTLEN bytes (x only)
//   gm:    u64 j, first, second, x [, y]
//   B:     u64 j, first, second, words[0..9], x [, y]
//   BCQ:   u64 j, first, second, third, words[0..9], x [, y], z
//
// Writers write a temporary file (first character of the name replaced by
// 'y' while TwoBackupFiles is set), fsync it and rename it over the file, so
// a crash or a failed write leaves the previous checkpoint in place.
// The temporary name is created afresh (never through a symbolic link, see
// safefile.h).  Readers reject short, foreign and corrupt files: they print
// "Error reading ..." on the screen, delete the file and return 0, and the
// caller starts its test from the beginning.  A stored count must equal the
// live FFTLEN, so no reader ever writes beyond the caller's arrays; every
// word must be an integer in the balanced range of the set-up; every timer
// must be a plain stopped or running time; the CRC must match.
//
// All functions return 1 on success and 0 on failure.  FFT numbers are
// arrays of FFTLEN doubles owned by the caller; a null y (or z) is skipped.
#ifndef KBN_CHECKPOINT_H
#define KBN_CHECKPOINT_H

#include <cstddef>
#include <cstdint>

#include "giants/giants.h"

#define CHECKPOINT_MAGIC 0x9f2b3cd4UL
#define CHECKPOINT_VERSION 1UL
#define CHECKPOINT_WORDS 10   // slots of the B and BCQ word arrays
#define CHECKPOINT_CRC_TAG 0x43524331ULL  // upper half of a check word holding a CRC
#define CHECKPOINT_TIMER_MAX 1.0e15       // ms; a stored timer beyond it is damage

// Check word of a file whose CRC (check word as zeros) is crc.
uint64_t checkpointCheckWord(uint32_t crc);
// 1 when the FFTLEN words of x are integers in the balanced range of the
// live set-up: |x[j]| <= hlimit[j], the top word below 2^53 (without a
// set-up every word below 2^53).
int checkpointWordsValid(const double *x);
// The same for the word v at index j (0 <= j < FFTLEN).
int checkpointWordValid(int j, double v);

// Name of the checkpoint of M: c followed by the seven digits of
// (M mod 19999981) mod 10000000 ("%1c%07i", 8 characters).  buf must hold
// at least 9 bytes; size is its size.  Returns 1, or 0 when it does not fit.
int tempFileName(char *buf, size_t size, char c, giant M);
// Interim copy of a checkpoint: "%.8s.%03lu" of the name and the index.
int interimFileName(char *buf, size_t size, const char *name, unsigned long index);
// Temporary name the writers use for name (see above); 0 when it does not fit.
int checkpointTempName(char *buf, size_t size, const char *name);
// 1 when name can be opened for reading.
int fileExists(const char *name);

// Plain family.
int writeToFile(char *name, unsigned long j, double *x, double *y);
int readFromFile(char *name, unsigned long *j, double *x, double *y);
// Reads only magic, version and FFT length; stores the length into
// s_FFTLEN for the next set-up.  The two last arguments are not used.
int readFFTLENFromFile(char *name, unsigned long *j, double *, double *);

// gm family.
int gmwriteToFile(char *name, unsigned long j, unsigned long first, unsigned long second,
                  double *x, double *y);
int gmreadFromFile(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                   double *x, double *y);

// B family; words has at least CHECKPOINT_WORDS slots.
int writeToFileB(char *name, unsigned long j, unsigned long first, unsigned long second,
                 unsigned long *words, double *x, double *y);
int readFromFileB(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                  unsigned long *words, double *x, double *y);

// BCQ family; words has at least CHECKPOINT_WORDS slots.
int writeToFileBCQ(char *name, unsigned long j, unsigned long first, unsigned long second,
                   unsigned long third, unsigned long *words, double *x, double *y, double *z);
int readFromFileBCQ(char *name, unsigned long *j, unsigned long *first, unsigned long *second,
                    unsigned long *third, unsigned long *words, double *x, double *y,
                    double *z);

// Field functions.  Each returns 1 when the whole field moved, else 0.
// The values add to the running sum; an FFT number resets it to 0.
int write_long(int fd, unsigned long v, long *sum);
int read_long(int fd, unsigned long *v, long *sum);
int write_double(int fd, double v, long *sum);      // sum += floor(v)
int read_double(int fd, double *v, long *sum);
int write_fxgpnum(int fd, double *x, long *sum);    // FFTLEN, then FFTLEN doubles
int read_fxgpnum(int fd, double *x, long *sum);     // count must equal FFTLEN

#endif
