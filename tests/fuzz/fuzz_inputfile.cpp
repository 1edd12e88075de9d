// Input files: NewPGen and ABC header lines and the data lines under them,
// read as the main loop reads them (the tests themselves are not run).
#include <cstdint>
#include <cstring>

#include "tests/fuzz/fuzz_util.h"
#include "frame/mainloop.h"

static DataFields fields;
static char line[LINE_BUF_LEN];
static char outline[LINE_BUF_LEN + 256];

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzEnterTempDir();
    InputHeader hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.format = -1;
    size_t pos = 0;
    while (pos < size) {
        size_t n = 0;
        while (pos < size && n + 1 < sizeof line) {
            char ch = (char)data[pos++];
            line[n++] = ch ? ch : ' ';
            if (ch == '\n') break;
        }
        line[n] = 0;
        if (strncmp(line, "ABC", 3) == 0) {
            recognizeAbcHeader(line, &hdr);
            continue;
        }
        if (readNewPgenHeader(line, &hdr) >= 4) continue;
        if (hdr.format < 0) continue;
        if (readDataLine(&hdr, line, &fields)) {
            uint64_t e;
            const char *kt;
            risingField(&hdr, &fields, 1, &e, &kt);
            risingField(&hdr, &fields, 0, &e, &kt);
            primeOutputLine(&hdr, &fields, outline, sizeof outline);
        }
    }
    return 0;
}
