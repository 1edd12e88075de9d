// The configuration file: its lines read through the cache, the general
// settings taken from it, and a rewrite of the file.
#include <cstdint>
#include <cstdio>

#include "tests/fuzz/fuzz_util.h"
#include "frameio/inifile.h"
#include "frameio/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzEnterTempDir();
    snprintf(INI_FILE, sizeof INI_FILE, "fuzz.ini");
    fuzzWriteFile(INI_FILE, data, size);
    char buf[260];
    IniGetString(INI_FILE, "PgenInputFile", buf, sizeof buf, "");
    IniGetInt(INI_FILE, "PgenLine", 0);
    IniGetInt(INI_FILE, "FFT_Increment", 0);
    readIniFiles();
    IniWriteString(INI_FILE, "PgenLine", "7");
    IniWriteInt(INI_FILE, "Fuzz", 1);
    IniGetInt(INI_FILE, "Fuzz", 0);
    return 0;
}
