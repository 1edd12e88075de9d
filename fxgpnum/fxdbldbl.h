// Double-double accessors of the weight block (needs the QD headers).
#ifndef KBN_FXDBLDBL_H
#define KBN_FXDBLDBL_H

#include <qd/dd_real.h>

#include "fxgpnum.h"

// 1/w_j in double-double.
dd_real fxfft_weight_inverse(void *dd, unsigned long j);

#endif
