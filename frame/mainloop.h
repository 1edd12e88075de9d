// Input-file main loop: NewPGen and ABC headers, the data lines turned into
// candidates for process_num, the output file of primes, and the place in the
// input file kept in the configuration file.
#ifndef KBN_MAINLOOP_H
#define KBN_MAINLOOP_H

#include <cstdint>

#define LINE_BUF_LEN 20256   // input line buffer, terminator included
#define FIELD_LEN 20000      // text fields hold at most 19999 characters
#define KTEXT_LEN (FIELD_LEN + 64)

// k text of the current candidate: set by the main loop and the data-line
// readers per line (and by the tests); read by the test entries.
extern char sgk[KTEXT_LEN];

// FacFrom and FacTo: set by the main loop once per run; read by it and the
// data-line readers (factoring summary).
extern unsigned long facfrom, facto;

// State of the current header.
struct InputHeader {
    long format;         // format code; -1 = no valid header
    int fields;          // fields of a data line of formats 18 and 19 (1, 4 or 5)
    uint64_t k, b, n;    // fixed values of the header (k, b as numbers)
    int32_t c;           // fixed c
    char ktext[24];      // fixed k of headers "%lli*$a^$b..."
    char btext[24];      // fixed b of the NewPGen header and of "$a*%lli^$b..."
    char dtext[24];      // fixed divisor
    int hasdtext;
    // NewPGen
    long long limit;     // sieve limit
    char letter;         // type letter
    unsigned long chain; // chain count (at least 1)
    unsigned long mask;  // mode mask
    char error[160];     // NewPGen: why a field is out of range ("" = none)
};

// Ranges of the NewPGen header fields: a chain longer than any known one
// would only keep the line's tests running, and no mode bit lies above 0x8000.
#define NPG_MAX_CHAIN 1000
#define NPG_MAX_CHAIN_TEXT "1000"
#define NPG_MAX_MASK 0xFFFF
#define NPG_MAX_MASK_TEXT "65535"

// Header of the ABC line (the "ABC" prefix included). Fills h and returns
// its format code, or -1 for a form that is not known.
long recognizeAbcHeader(const char *line, InputHeader *h);

// NewPGen header "%lli:%c:%lu:%lli:%lu". Returns the number of fields read
// (at least 4 for a header; h is filled then), 0..3 otherwise.
int readNewPgenHeader(const char *line, InputHeader *h);

// Fields of one data line.
struct DataFields {
    char k[FIELD_LEN];
    char b[FIELD_LEN];
    char d[FIELD_LEN];
    uint64_t n, m;
    int32_t c;
    int nnums;           // forms 6 and 8: numbers on the line
    uint64_t x1;         // their second number
};

// 1 when a line under the NewPGen header h asks for at least one test
// (usechar: UseCharCode is set).
int npgAsksForTest(const InputHeader *h, int usechar);

// Reads the fields of a data line of the header's format (text after the
// BegLine characters). Returns 1 when they parse and pass their digit
// checks, 0 when the line must be skipped.
int readDataLine(const InputHeader *h, const char *text, DataFields *f);

// Field of the line compared by the rising modes: the exponent (nmode = 1)
// or the k text (nmode = 0). Returns 0 when the form carries no such field.
int risingField(const InputHeader *h, const DataFields *f, int nmode, uint64_t *n, const char **ktext);

// Tests the candidates of a data line. Returns 0 when the run must stop,
// else 1 with *prime = 1 when the line gave a prime; *n gets the exponent
// of the line for MaxN and the counters.
int testDataLine(const InputHeader *h, DataFields *f, int *prime, uint64_t *n);

// Output line of a prime of the line (empty when the form writes none).
void primeOutputLine(const InputHeader *h, const DataFields *f, char *buf, unsigned len);

// Appends a prime's output line to PgenOutputFile, preceded by the header
// copy when the header line is not below ResultLine; sets ResultLine.
void writePrime(const char *headercopy, long headerline, long linenum, const char *outline);

// Appends n to "gqminus.res" (n mod 8 = 3 or 5) or "gqplus.res".
void writeGqLine(uint64_t n);

// Factoring summary of forms 6 and 8 after a line of exponent n (FacTo set).
void factoringSummary(uint64_t n, int atend);

// The main loop. 1 when the input is finished, else 0.
int primeContinue(void);

#endif
