// Main-loop settings that the tests read; the frame sets them per run or per
// input line.
#include "primality/testglobals.h"

int showdigits = 0;
long interimResidues = 0;
long interimFiles = 0;
int bpsw = 0;
int fermat_only = 0;
int strong = 0;
int vrbareix = 0;
int dualtest = 0;
int setuponly = 0;
long format = 0;
