// Classic checkpoint files of every family, read back from the fuzzer's bytes.
#include <cstdint>
#include <vector>

#include "primality/checkpoint.h"
#include "tests/fuzz/fuzz_util.h"
#include "fxgpnum/fxgpnum.h"

// Feeds one byte string to each checkpoint reader in turn. The calls share j, the word buffers and
// the a, b, c outputs, so each reader meets whatever the previous one left there.
static const int LEN = 16;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzEnterTempDir();
    // FFTLEN is set to the element count of x, y and z, because the readers receive bare pointers
    // without a length.
    FFTLEN = LEN;
    char name[] = "z1234567";
    fuzzWriteFile(name, data, size);
    std::vector<unsigned long> w(CHECKPOINT_WORDS);
    std::vector<double> x(LEN), y(LEN), z(LEN);
    unsigned long j, a, b, c;
    readFromFile(name, &j, x.data(), nullptr);
    readFromFile(name, &j, x.data(), y.data());
    readFFTLENFromFile(name, &j, x.data(), nullptr);
    gmreadFromFile(name, &j, &a, &b, x.data(), y.data());
    gmreadFromFile(name, &j, &a, &b, x.data(), nullptr);
    readFromFileB(name, &j, &a, &b, w.data(), x.data(), y.data());
    readFromFileBCQ(name, &j, &a, &b, &c, w.data(), x.data(), y.data(), z.data());
    readFromFileBCQ(name, &j, &a, &b, &c, w.data(), x.data(), nullptr, z.data());
    return 0;
}
