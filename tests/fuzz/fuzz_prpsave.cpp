// PRP save files read back from the fuzzer's bytes, with the reader state of
// a Proth test and of a Fermat test.
#include <cstdint>
#include <cstring>
#include <vector>

#include "tests/fuzz/fuzz_util.h"
#include "fxgpnum/fxgpnum.h"
#include "primality/prpsave.h"

// Reads the same bytes twice as a PRP save file, under two different reader setups. The entry
// point writes the file once, then readAs builds a zeroed state with its own buffers for each
// pass, so the second pass does not start from residues loaded by the first.
static const int LEN = 64;

static void readAs(const char *name, int prp_base, int residue_type, int check_type, int pow2)
{
    std::vector<double> b[7];
    for (auto &v : b) v.assign(LEN, 0.0);
    program_state st;
    memset(&st, 0, sizeof st);
    st.value = b[0].data();
    st.sqrtm1_value = b[1].data();
    st.half_value = b[2].data();
    st.half_sqrtm1_value = b[3].data();
    st.alt_value = b[4].data();
    st.block_start_value = b[5].data();
    st.gerbicz_checksum = b[6].data();
    st.prp_base = prp_base;
    st.residue_type = residue_type;
    st.error_check_type = check_type;
    st.power_of_two_mode = pow2;
    work_unit wu;
    memset(&wu, 0, sizeof wu);
    // These four fields describe the number 3*2^2208+1, the same for both passes.
    wu.k = 3.0;
    wu.b = 2;
    wu.n = 2208;
    wu.c = 1;
    readPRPSaveFile(name, &wu, &st);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzEnterTempDir();
    FFTLEN = LEN;
    fuzzWriteFile("z0000001", data, size);
    readAs("z0000001", 5, 6, 1, 1);
    readAs("z0000001", 3, 1, 0, 0);
    return 0;
}
