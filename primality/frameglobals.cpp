// Main-loop settings and the work unit that the tests read; the frame sets
// them per input line.
#include "gerbicz.h"
#include "testglobals.h"

work_unit *w = nullptr;
int showdigits = 0;
long interimResidues = 0;
long interimFiles = 0;
