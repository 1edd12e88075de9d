// Globals of the number under test shared by the test entries and loops.
#include "testglobals.h"

giant N = nullptr;
giant M = nullptr;
int aborted = 0;
int nbkbn_mallocs = 0;
int nbkbn_frees = 0;
int maxfftinc = 3;
char string_rep[80];
int string_rep_truncated = 0;
int nbdg = 0;
