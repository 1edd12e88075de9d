// Main-loop settings and the work unit that the tests read; the frame sets
// them per input line.
#include "gerbicz.h"
#include "testglobals.h"

work_unit *w = nullptr;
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
int usingDivPhi_m = 0;
