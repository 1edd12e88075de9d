// Probable-prime tests of N = (2^n+1)/3: the strong Fermat test to base a
// (FBase, default 3; the verdict names a^3) and the Vrba-Reix test, run
// modulo 2^n+1 on a value kept multiplied by a random power of -2.
#ifndef KBN_WSPRP_H
#define KBN_WSPRP_H

#include "primality/testglobals.h"  // vrbareix (VrbaReixTest), dualtest (DualTest)

// 1 finished (*res 1 = probable prime), 0 stopped or aborted with StopOnAbort.
// Restarts after round-off errors happen inside the call.
int isWSPRP(char *text, unsigned long n, int *res);

#endif
