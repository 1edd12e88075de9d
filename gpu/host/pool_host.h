// The host back-end's worker pool (internal to the back-end and its tests).
//
// One set of worker threads runs the parallel kernel launches and FFTW's own
// parallel loops.  A caller runs part 0 of its work itself; worker i runs the
// parts i, i + team, ...  Idle workers spin briefly, then sleep on a futex.
#pragma once

// The calling thread's place in the current team: 0 for any thread that is
// not a pool worker (callers run part 0), i >= 1 for worker i.
int gpu_host_pool_member(void);

// Worker threads started so far (they are started when a team first needs
// them and live until the process ends).
int gpu_host_pool_workers(void);

// Teams of more than one thread run so far.
long gpu_host_pool_teams(void);

// Routes FFTW's parallel loops through the pool.  Cheap; the FFT back-end
// calls it before executing a plan of more than one thread, since a caller
// (the benchmarks' reference transforms) may have cleared the hook.
void gpu_host_pool_hook_fftw(void);
