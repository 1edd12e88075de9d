// Weight block of the irrational-base DWT in double-double: weights, inverse
// weights, bit positions of the words and the twist factors.
#ifndef KBN_FXDBLDBL_H
#define KBN_FXDBLDBL_H

void *fxdbldbl_data_alloc(void);    // uninitialised block (malloc)
void fxfft_weight_setup(void *dd, int zero_pad, double k, unsigned long b, unsigned long n, long c,
                        unsigned long fftlen);
double fxfft_weight(void *dd, unsigned long j);                     // w_j
double fxfft_weight_inverse_over_fftlen(void *dd, unsigned long j); // k/(FFTLEN*w_j), 1/(FFTLEN*w_j) zero-padded
unsigned long fxfft_base(void *dd, unsigned long j);                // B(j), bit position of word j
double fftcosp(unsigned long i, int n);                             // cos(pi*i/n)
double fftsinp(unsigned long i, int n);                             // sin(pi*i/n)

#ifdef _QD_DD_REAL_H
dd_real fxfft_weight_inverse(void *dd, unsigned long j);           // 1/w_j in double-double
#endif

#endif
