// Gerbicz-checked exponentiation loop for k*2^n+c (Fermat, strong, cofactor,
// Proth and Gaussian-Mersenne residues), with its work unit and loop state.
#ifndef KBN_GERBICZ_H
#define KBN_GERBICZ_H

#include <cstdint>
#include "giants/giants.h"

// The candidate under a Gerbicz-checked test; one record for the whole run.
struct work_unit {
    double k;              // k of N; 0.0 when k is only held in gk
    uint64_t b;            // base of N (2 here)
    uint64_t n;            // exponent of N
    int64_t c;             // additive constant of N
    uint32_t prp_base;     // base of the test; 0 = the base argument
    int32_t residue_type;  // 1, 2, 5, 6 or 7; 0 = PRPResidueType
    char *known_factors;   // borrowed known-factor text of a cofactor, or null
    char stage[11];        // "PRP" or "Proth"
    double fraction_done;  // 0 .. 1
};

// Loop states.
enum {
    PS_PLAIN = 0,          // square value, no check
    PS_DBL_FIRST = 10,     // first pass of a double-checked interval
    PS_DBL_SECOND = 11,    // second pass (alt_value)
    PS_CHECKED = 22,       // value verified; next block starts
    PS_BLOCK = 23,         // squaring inside a Gerbicz block
    PS_BLOCK_MUL = 24,     // checksum *= value
    PS_VERIFY = 25,        // squaring the previous checksum
    PS_VERIFY_MUL = 26,    // alt_value *= block_start_value
    PS_VERIFY_LAST = 27    // last checksum step, then compare
};

// The whole state of the loop; its fields are the body of the save file.
struct program_state {
    double *value;
    double *sqrtm1_value;
    double *half_value;
    double *half_sqrtm1_value;
    uint64_t iteration;
    uint64_t shift;
    uint64_t half_shift;
    uint64_t error_count;
    uint32_t prp_base;
    int32_t power_of_two_mode;
    int32_t residue_type;
    int32_t error_check_type;  // 0 none, 1 Gerbicz, 2 double check
    int32_t state;
    double *alt_value;
    uint64_t alt_shift;
    double *block_start_value;
    double *gerbicz_checksum;
    uint64_t gerbicz_step;
    uint64_t check_start;
    uint64_t gerbicz_next_mul;
    uint64_t check_end;
    giant final_giant;  // type 7: final residue, freed by the caller
    giant half_giant;   // type 7: half-way residue, freed by the caller
};

extern program_state ps;  // state of the running loop; written by GerbiczTest, its residues read by the Proth driver
extern work_unit *w;      // the run's work unit; allocated by the frame (or a driver's own), filled by the entries,
                          // read by the loops and the checkpoint code

// Run-wide values kept between calls of the loop.
extern int recovering;   // restart on the host path; set by the loops on an error, cleared per candidate by the
                         // main loop; read by the set-up wrappers (host path only)
extern int restarting;   // next GPU squaring must upload first; set and read by the loops
extern int sleep5;       // wait five minutes before the next restart; set and read by the loops

// Test hooks (null in production): called after every iteration with the
// iteration count just reached and the loop state; may change the state or
// set THREAD_STOP.
typedef void (*gerbicz_hook_fn)(uint64_t iteration, program_state *state);
extern gerbicz_hook_fn gerbicz_iteration_hook;
// Test hook: before the iteration that reaches gerbicz_inject_at, one word of
// the host copy of value (what = 0) or of the Gerbicz checksum (what = 1,
// inside a block) is changed; the hook then clears gerbicz_inject_at.
extern uint64_t gerbicz_inject_at;
extern int gerbicz_inject_what;
// Test hook: may replace the round-off measured at an iteration.
extern double (*gerbicz_roundoff_hook)(uint64_t iteration, double err);
// Test hook replacing the five-minute wait; returns 0 when stopped.
extern int (*gerbicz_wait_hook)(void);

// Restarts of one candidate that made no progress before the test is aborted.
extern const int max_restarts_without_progress;

// Runs the loop on the FFT set-up of N. Returns 1 finished, 0 stopped (or
// aborted with StopOnAbort), -1 restart after a new set-up.
int GerbiczTest(uint64_t a, int *res, const char *text, work_unit *wu);

// Forgets the carried residue and restart counters of the last candidate.
void gerbicz_candidate_done(void);

#endif
