// Threads of the host back-end's FFT plans.
#pragma once

// Below this many points per thread a transform gains nothing from more
// threads (and loses much on a busy machine), so a plan of n points uses
// n / FFT_POINTS_PER_THREAD threads, at least 1 and at most
// omp_get_max_threads() (OMP_NUM_THREADS) at the time the plan is made.
enum { FFT_POINTS_PER_THREAD = 32768 };

int gpu_host_fft_threads(int n);
