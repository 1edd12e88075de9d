// Shared state of the host back-end's units.
#pragma once

// The sticky error (0 when none).
int gpu_host_sticky_error(void);
// Records err as the calling thread's last error and returns it.
int gpu_host_fail(int err);

// Threads the back-end may use: omp_get_max_threads() when a count was given
// (OMP_NUM_THREADS, or omp_set_num_threads with another value than the
// default), else the default team of the transform length in use (see
// gpu_host_default_threads), at most the cores.
int gpu_host_max_threads(void);
// The default team of a real transform of n points (a complex one of n/2).
int gpu_host_default_threads(long long n);
// The real-transform length the live plans serve (0 when none): plans call
// it when made and destroyed.
void gpu_host_set_length(long long n);
