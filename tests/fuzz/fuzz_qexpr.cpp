// Single-number expressions of -q, and the input file written from them.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_util.h"
#include "frame/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzEnterTempDir();
    std::vector<char> text(data, data + size);
    text.push_back(0);
    QExpr q;
    if (parseQExpression(text.data(), &q)) writeQInputFile(&q, "fuzz.npg");
    return 0;
}
