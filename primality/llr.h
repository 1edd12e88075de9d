// Lucas-Lehmer-Riesel test of N = k*2^e - 1 (k odd, k < 2^e): U0 = V_k(P)
// of the Lucas sequence V with parameters (P, 1), P from gen_v1, then
// U_{j+1} = U_j^2 - 2; N is prime exactly when U_{e-2} = 0 (mod N).  k = 1
// runs the Lucas-Lehmer test of the Mersenne number 2^e - 1 (U0 = 4).
//
// The same entry serves (2^m-1)^2-2 and (2^m+1)^2-2 (formats 2 and 3) and
// b^(n+d)-b^n-1 (formats 23 and 24, d = ndiff).  Numbers of more than 400
// digits may first get a Fermat test; a k too large for the proof leaves
// only the probable-prime test (above 400 digits) or the small-number path.
// Checkpoints: 'u' while U0 is computed (next bit index, x and y), 'z' in
// the main loop (iteration, x).  Round-off restarts happen inside the call.
#ifndef KBN_LLR_H
#define KBN_LLR_H

// Main-loop settings read by the test (Vgeneral, Veps2, Vdebug): set by the
// main loop once per run (and by the tests); read by the LLR entry, which
// hands them to gen_v1.
extern int general;
extern int eps2;
extern int vdebug;

// format: format code; k: decimal text of k (formats 2 and 3: shown only);
// m: odd part of the base folded into k (1 for a power-of-two base);
// e2: exponent of 2 of the base's power; b, n: input base and exponent;
// s: k is multiplied by 2^s.  Returns 1 when the candidate is finished
// (*res = 1 prime, else 0) and 0 when the run must stop (a stop request, or
// an abort with StopOnAbort set).
int isKBNP(unsigned long format, char *k, unsigned long m, unsigned long e2, unsigned long b,
           unsigned long n, unsigned long s, int *res);

#endif
