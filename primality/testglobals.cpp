// Globals of the number under test shared by the test entries and loops.
#include "primality/testglobals.h"

giant N = nullptr;
giant M = nullptr;
int aborted = 0;
int nbkbn_mallocs = 0;
int nbkbn_frees = 0;
int maxfftinc = 3;
int usingDivPhi_m = 0;
