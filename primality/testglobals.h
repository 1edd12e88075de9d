// Globals shared by the test entries and loops of this folder: the number
// under test and the per-candidate bookkeeping.
#ifndef KBN_TESTGLOBALS_H
#define KBN_TESTGLOBALS_H

#include "giants/giants.h"
#include "fxgpnum/fxgparith.h"  // gk
#include "smallproof/smallpath.h"  // string_rep, string_rep_truncated, nbdg

// Per candidate, written by the test entries (and the drivers of the tests).
extern giant N;        // the number under test; built by each entry, read by the loops and the small-number path
extern giant M;        // full number of a cofactor, or 4^p+1 of the Gaussian-Mersenne test; set by the entries
                       // that need it (null otherwise), read by the PRP and Frobenius wrappers and loops
extern int aborted;    // a candidate was aborted; set by the loops, read and cleared by the main loop
extern int nbkbn_mallocs;  // allocation counters of the entries' giants; counted by the entries, read by the tests
extern int nbkbn_frees;
extern int maxfftinc;  // FFT length steps before a candidate is given up; constant 3, read by the loops
extern int usingDivPhi_m;  // D of the DivPhi form, 0 otherwise; set and reset by the DivPhi search, read by the
                           // PRP wrappers and the Fermat loop

// Main-loop settings (frameglobals.cpp): set by the main loop from the
// configuration file once per run, and by the tests; read by the loops.
extern int showdigits;     // ShowDigits: read by the verdict lines of the loops
extern long interimResidues;  // InterimResidues: read by the loops (cleared for a while by the LLR entry)
extern long interimFiles;     // InterimFiles: read by the loops (cleared for a while by the LLR entry)
extern int bpsw;           // BPSW: the general PRP path runs base 2 then the Lucas stage; read by the PRP and
                           // Frobenius wrappers and the small-number path
extern int fermat_only;    // Fermat_only: no Lucas or Frobenius stage after the Fermat test; read by the PRP
                           // dispatch, changed for a while by the DivPhi search and the LLR entry
extern int strong;         // StrongFermat: the half-way check of the strong test; read by the Fermat loop,
                           // changed for a while by the PRP entry
extern int vrbareix;       // VrbaReixTest: read by the (2^n+1)/3 tests
extern int dualtest;       // DualTest: read by the (2^n+1)/3 tests
extern int setuponly;      // SetupOnly: read by the LLR, N+-1 and chain tests
extern long format;        // format code of the current input line; set by the main loop and the data-line
                           // readers per line, read by the dispatch and the entries

#endif
