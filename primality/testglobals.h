// Globals shared by the test entries and loops of this folder: the number
// under test and the per-candidate bookkeeping.
#ifndef KBN_TESTGLOBALS_H
#define KBN_TESTGLOBALS_H

#include "giants.h"
#include "smallpath.h"  // string_rep, string_rep_truncated, nbdg

extern giant N;        // the number under test
extern giant gk;       // its k (defined with the conversions, which read it)
extern giant M;        // full number of a cofactor, or 4^p+1 of the Gaussian-Mersenne test
extern int aborted;    // a candidate was aborted; read and cleared by the main loop
extern int nbkbn_mallocs;
extern int nbkbn_frees;
extern int maxfftinc;  // FFT length steps before a candidate is given up

// Main-loop settings.
extern int showdigits;
extern long interimResidues;
extern long interimFiles;
extern int bpsw;           // BPSW: the general PRP path runs base 2 then the Lucas stage
extern int fermat_only;    // Fermat_only: no Lucas or Frobenius stage after the Fermat test
extern int strong;         // StrongFermat: the half-way check of the strong test
extern int vrbareix;       // VrbaReixTest
extern int dualtest;       // DualTest
extern int setuponly;      // SetupOnly
extern long format;        // format code of the current input line
extern int usingDivPhi_m;  // D of the DivPhi form, 0 otherwise

#endif
