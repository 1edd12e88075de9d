// Internal: memory of a set-up (counted host and device allocations, the
// uploads of the set-up, and its release).
#ifndef KBN_FXGPBUFFERS_H
#define KBN_FXGPBUFFERS_H

#include <cstddef>

#include "fxgpnum/fxgpnum.h"

// Host memory counted in nb_malloc / nb_free.
void *fxgp_host_alloc(size_t bytes);
void fxgp_host_free(void *p);
giant fxgp_giant_alloc(int digits);

// Null every table and buffer pointer of the set-up (nothing is freed).
void fxgp_clear_table_pointers(void);
// Host tables, device buffers and l_err of the set-up (ibdwt: weight arrays too).
void fxgp_alloc_setup_buffers(int ibdwt);
// Weight arrays (ibdwt) and the zeroed round-off maxima to the device.
void fxgp_upload_weights_and_err(int ibdwt);
// invlimit and limitbv in tile order, hlimit in natural order.
void fxgp_upload_limits(void);
// Frees every resource of the set-up that exists, counting each release.
void fxgp_release_setup(void);

#endif
