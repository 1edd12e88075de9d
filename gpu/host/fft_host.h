// Threads and planning of the host back-end's FFT plans.
#pragma once

#include <functional>
#include <string>

#include <fftw3.h>

// Below this many points per thread a transform gains nothing from more
// threads (and loses much on a busy machine), so a plan of n points uses
// n / FFT_POINTS_PER_THREAD threads, at least 1 and at most the back-end's
// thread limit (gpu_host_max_threads) at the time the plan is made.
enum { FFT_POINTS_PER_THREAD = 32768 };

int gpu_host_fft_threads(int n);

// Plans are measured (FFTW_MEASURE) unless KBN_FFTW_PLAN=estimate, which the
// test harness sets so that the suite never spends its time planning.
int gpu_host_fft_measure(void);

// The wisdom file ("" when neither XDG_CACHE_HOME nor HOME is usable).
std::string gpu_host_wisdom_path(void);
// Imports the wisdom file once per process (a damaged or foreign file is
// ignored with a message).
void gpu_host_wisdom_import(void);
// After a newly measured plan: rewrites the file with all wisdom held.
void gpu_host_wisdom_save(void);
// Plans measured (not found in wisdom) by this process.
long gpu_host_fft_plans_measured(void);
// Tests: forget the wisdom held and import the file again at the next plan.
void gpu_host_wisdom_forget(void);
// Starts FFTW's threads (once); every use of FFTW in the back-end comes after.
void gpu_host_fftw_init(void);
// An FFTW plan of `points` points on `threads` threads made as the back-end
// makes all of them: plan(flags) is called with FFTW_MEASURE (FFTW_ESTIMATE
// under KBN_FFTW_PLAN=estimate) or'ed with extra, first with
// FFTW_WISDOM_ONLY; a plan that had to be measured is kept in the wisdom file
// and, past a second, reported.  Null when FFTW cannot make it.
fftw_plan gpu_host_plan_kept(const std::function<fftw_plan(unsigned)> &plan, unsigned extra, int points, int threads);
// A real transform, a map of its spectrum and the inverse in one call: the
// D2Z plan forward of the n points x into spectrum (n/2 + 1 values),
// pointwise(values, m, ctx) over all of them (in pieces, in any order, m
// complex values interleaved each time, some on copies, one possibly twice,
// from several of the back-end's threads at once),
// then the Z2D plan inverse back into
// x; the results are those of the three steps one after another.  On split
// plans the split, the map and the join of each pair of values are one pass;
// from FOURSTEP_POINTS they run in four steps instead (fourstep_host.h: the
// results then equal the three steps' to within round-off, and the spectrum
// array holds the values in the four-step's own order, the mapped value at
// n/2 last as always).
// Returns a GPU_FFT_* status.
typedef void (*gpu_host_pointwise)(double *values, int m, void *ctx);
int gpu_host_fft_real_pointwise(int forward, int inverse, double *x, double *spectrum, gpu_host_pointwise pointwise,
                                void *ctx);
// The complex counterpart: the Z2Z plan forward on the n complex values c,
// pointwise over all of them (in pieces, in any order), and inverse, in
// place; from FOURSTEP_POINTS / 2 complex points on several threads in four
// steps (results then the same as the three steps' to within round-off).
int gpu_host_fft_complex_pointwise(int plan, double *c, gpu_host_pointwise pointwise, void *ctx);
// Whether a plan's real transform runs as a complex one of n/2 points (the
// plans of more than one thread); -1 for an unknown plan.
int gpu_host_fft_split(int handle);
// Whether a plan's transform-map-inverse call runs in four steps (a split D2Z
// plan or a Z2Z plan of several threads from FOURSTEP_POINTS real points);
// -1 for an unknown plan.
int gpu_host_fft_fourstep(int handle);
// From here the four steps beat FFTW's threaded complex pair and split pass
// (bench_loop, 2 and 4 threads); below it the arrays sit in the shared cache,
// where FFTW's pair does as well.
enum { FOURSTEP_POINTS = 1 << 20 };
