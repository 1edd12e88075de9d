// Kernels the device-layer tests launch, written once for both back-ends.
#pragma once

#include "gpu/kernel.h"

// Every thread writes its global position (y * width + x) and a count of
// visits, so a test sees that each thread of the grid ran exactly once.
KBN_DEVICE void test_index_body(const kbn_thread &t, int *pos, int *visits, int width, int height)
{
    int x = kbn_global_x(t), y = kbn_global_y(t);
    if (x < width && y < height) {
        pos[y * width + x] = (int)(t.gdim_x * 1000000u + t.gdim_y * 10000u + t.bdim_x * 100u + t.bdim_y);
        visits[y * width + x] += 1;
    }
}

// Tiled transpose of a width x height matrix through a 16 x 17 shared tile.
enum { TEST_TILE = 16, TEST_PITCH = 17 };

KBN_DEVICE void test_transpose_load(const kbn_thread &t, double *tile, double *out, const double *in, int width,
                                    int height)
{
    int xi = TEST_TILE * t.block_x + t.thread_x, yi = TEST_TILE * t.block_y + t.thread_y;
    if (xi < width && yi < height)
        tile[t.thread_y * TEST_PITCH + t.thread_x] = in[yi * width + xi];
}

KBN_DEVICE void test_transpose_store(const kbn_thread &t, double *tile, double *out, const double *in, int width,
                                     int height)
{
    int xo = TEST_TILE * t.block_y + t.thread_x, yo = TEST_TILE * t.block_x + t.thread_y;
    if (xo < height && yo < width)
        out[yo * height + xo] = tile[t.thread_x * TEST_PITCH + t.thread_y];
}

// Asserts that every word lies within [-limit, +limit].
KBN_DEVICE void test_bounded_body(const kbn_thread &t, const double *x, double limit, int n)
{
    int i = kbn_global_x(t);
    if (i < n) {
        KBN_DEVICE_ASSERT(x[i] <= limit && x[i] >= -limit);
    }
}

// x[i] *= s.
KBN_DEVICE void test_scale_body(const kbn_thread &t, double *x, double s, int n)
{
    int i = kbn_global_x(t);
    if (i < n)
        x[i] *= s;
}

KBN_KERNEL(test_index, test_index_body, (int *pos, int *visits, int width, int height), (pos, visits, width, height))
KBN_KERNEL_TILED(test_transpose, test_transpose_load, test_transpose_store, double, TEST_TILE * TEST_PITCH,
                 (double *out, const double *in, int width, int height), (out, in, width, height))
KBN_KERNEL(test_bounded, test_bounded_body, (const double *x, double limit, int n), (x, limit, n))
KBN_KERNEL(test_scale, test_scale_body, (double *x, double s, int n), (x, s, n))
