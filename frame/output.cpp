// Minimal output until the configuration cache and the results file exist:
// everything goes to the screen.
#include <cstdio>
#include "output.h"

int OutputStr(const char *text) { return printf("%s", text); }
int OutputBoth(const char *text) { return printf("%s", text); }
