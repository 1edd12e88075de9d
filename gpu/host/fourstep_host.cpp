// The four-step squaring of the host back-end (see fourstep_host.h).
//
// The h complex points z[j] = x[2j] + i x[2j+1] stand as n1 rows of n2
// (j = n2 j1 + j2).  Forward:
//   1. down the columns, a block of B at a time in a thread's own buffer:
//      Y[k1][j2] = sum over j1 of z[n2 j1 + j2] W_n1^(j1 k1), times the
//      twiddle W_h^(j2 k1), into the spectrum array at n2 k1 + j2;
//   2. along the rows: Z[k1][k2] = sum over j2 of Y[k1][j2] W_n2^(j2 k2),
//      which is the value k1 + n1 k2 of the complex transform.
// Value k pairs with h - k: (n1 - k1, n2 - 1 - k2) for k1 > 0, and within
// row 0 (n2 - k2) and row n1/2 (n2 - 1 - k2).  So each row and its partner
// are transformed, split (as the split pass of the FFT back-end does, with
// W_2h^k = W_2h^k1 W_2h^(n1 k2)), mapped, joined and transformed back while
// they are in cache, and the inverse runs step 1 backwards.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC optimize("O3")   // the block loops vectorise; no change in semantics
#endif
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <fftw3.h>

#include "gpu/host/fourstep_host.h"
#include "gpu/host/host_state.h"
#include "gpu/host/split_host.h"
#include "gpu/kernel.h"

namespace {

// Columns per block of step 1: B points of each row are read together (two
// cache lines).  Blocks of 16 columns took half as long again here (the
// column transforms of a block then spill out of L1), blocks of 4 a fifth.
enum { B = 8 };
// Twiddles W_h^(j2 k1) as W_h^(j2 (k1 mod LO)) W_h^(j2 LO (k1 / LO)).
enum { LO = 64 };
// Values split, mapped and joined at a time.
enum { BLOCK = 256 };

// exp(-2 pi i m / M) from long-double sines, m reduced first; exact at the
// quarter turns.
void unit_root(long long m, long long M, double *w)
{
    m %= M;
    if (4 * m % M == 0) {
        static const double quarter[4][2] = {{1.0, 0.0}, {0.0, -1.0}, {-1.0, 0.0}, {0.0, 1.0}};
        w[0] = quarter[4 * m / M][0];
        w[1] = quarter[4 * m / M][1];
        return;
    }
    const long double two_pi = 6.283185307179586476925286766559005768L;
    long double a = two_pi * (long double)m / (long double)M;
    w[0] = (double)cosl(a);
    w[1] = -(double)sinl(a);
}

// A thread's block buffer, kept between calls.
struct block_buffer {
    double *p = nullptr;
    size_t doubles = 0;
    ~block_buffer() { fftw_free(p); }
    double *get(size_t want)
    {
        if (want > doubles) {
            fftw_free(p);
            p = fftw_alloc_real(want);
            doubles = p ? want : 0;
        }
        return p;
    }
};
thread_local block_buffer cols;

}  // namespace

struct fourstep_plan {
    int h, n1, n2, threads;
    int nhi;                      // entries of thi per column
    std::vector<double> tlo, thi; // [j2][k1 % LO], [j2][k1 / LO]: W_h^(j2 (k1 % LO)), W_h^(j2 LO (k1 / LO))
    std::vector<double> rw, cw;   // W_2h^k1 (k1 = 0 .. n1/2), W_2h^(n1 k2) (k2 = 0 .. n2)
    fftw_plan colf = nullptr, colb = nullptr, rowf = nullptr, rowb = nullptr;
};

bool fourstep_shape(int h, int *n1, int *n2)
{
    if (h < 256 || h % 2 != 0)
        return false;
    int two = 1;   // the largest power of two dividing h
    while (h % (2 * two) == 0)
        two *= 2;
    // Rows of about sqrt(h) points, more where the columns would pass 1024
    // (their blocks then outgrow L2), at most 8192 (a row pair then stays
    // in L2); n1 = h / n2 must stay even.
    int r = 16;
    while ((long long)r * r < h)
        r *= 2;
    while (h / r > 1024 && r < 8192)
        r *= 2;
    if (r > two / 2)
        r = two / 2;
    if (r < 16 || h / r < 16)
        return false;
    *n1 = h / r;
    *n2 = r;
    return true;
}

fourstep_plan *fourstep_make(int h, int threads)
{
    int n1, n2;
    if (!fourstep_shape(h, &n1, &n2))
        return nullptr;
    fourstep_plan *p = new fourstep_plan();
    p->h = h;
    p->n1 = n1;
    p->n2 = n2;
    p->threads = threads;
    p->nhi = (n1 + LO - 1) / LO;
    p->tlo.resize(2 * (size_t)n2 * LO);
    p->thi.resize(2 * (size_t)n2 * p->nhi);
    for (int j2 = 0; j2 < n2; j2++) {
        for (int l = 0; l < LO; l++)
            unit_root((long long)j2 * l, h, &p->tlo[2 * ((size_t)j2 * LO + l)]);
        for (int u = 0; u < p->nhi; u++)
            unit_root((long long)j2 * LO * u, h, &p->thi[2 * ((size_t)j2 * p->nhi + u)]);
    }
    p->rw.resize(2 * ((size_t)n1 / 2 + 1));
    for (int k1 = 0; k1 <= n1 / 2; k1++)
        unit_root(k1, 2LL * h, &p->rw[2 * (size_t)k1]);
    p->cw.resize(2 * ((size_t)n2 + 1));
    for (int k2 = 0; k2 <= n2; k2++)
        unit_root((long long)n1 * k2, 2LL * h, &p->cw[2 * (size_t)k2]);

    // The pieces: B columns in place in a block buffer, a row in place.
    fftw_complex *col = fftw_alloc_complex((size_t)B * n1), *row = fftw_alloc_complex((size_t)n2);
    if (col && row) {
        int len1 = n1;
        for (int sign : {FFTW_FORWARD, FFTW_BACKWARD}) {
            fftw_plan c = gpu_host_plan_kept(
                [&](unsigned fl) {
                    return fftw_plan_many_dft(1, &len1, B, col, nullptr, 1, n1, col, nullptr, 1, n1, sign, fl);
                },
                0, n1, 1);
            fftw_plan r = gpu_host_plan_kept([&](unsigned fl) { return fftw_plan_dft_1d(n2, row, row, sign, fl); }, 0,
                                             n2, 1);
            (sign == FFTW_FORWARD ? p->colf : p->colb) = c;
            (sign == FFTW_FORWARD ? p->rowf : p->rowb) = r;
        }
    }
    fftw_free(col);
    fftw_free(row);
    if (!p->colf || !p->colb || !p->rowf || !p->rowb) {
        fourstep_destroy(p);
        return nullptr;
    }
    return p;
}

void fourstep_destroy(fourstep_plan *p)
{
    if (!p)
        return;
    for (fftw_plan q : {p->colf, p->colb, p->rowf, p->rowb})
        if (q)
            fftw_destroy_plan(q);
    delete p;
}

bool fourstep_suits(const double *spectrum)
{
    return fftw_alignment_of(const_cast<double *>(spectrum)) == 0;
}

namespace {

// Runs body(i0, i1) over [0, count) in pieces on at most `threads` threads.
template <class F>
void in_pieces(int count, int threads, F body)
{
    int parts = threads > 1 ? 4 * threads : 1;
    if (parts > count)
        parts = count;
    auto run = [&](int part) {
        const int i0 = (int)((long long)count * part / parts), i1 = (int)((long long)count * (part + 1) / parts);
        body(i0, i1);
    };
    kbn_host_run_parts(parts, threads, [](void *c, int part) { (*static_cast<decltype(run) *>(c))(part); }, &run);
}

// The next block's part of a row (B values, two lines): the hardware
// prefetch does not follow reads a row apart.
inline void prefetch_next(const double *src)
{
    for (int l = 0; l < 2 * B; l += 8) __builtin_prefetch(src + 2 * B + l, 0, 2);
}

// The twiddle W_h^(j2 k1) of column j2 (conjugated for the inverse).
inline void twiddle(const fourstep_plan &p, int j2, int k1, double &wr, double &wi)
{
    const double *a = &p.tlo[2 * ((size_t)j2 * LO + (k1 % LO))];
    const double *b = &p.thi[2 * ((size_t)j2 * p.nhi + k1 / LO)];
    wr = a[0] * b[0] - a[1] * b[1];
    wi = a[0] * b[1] + a[1] * b[0];
}

// Step 1 forward for the column blocks [b0, b1): z (h complex in x) to the
// twiddled column transforms in s.  False when the thread's block buffer
// cannot be had.
bool columns_forward(const fourstep_plan &p, const double *z, double *s, int b0, int b1)
{
    const int n1 = p.n1, n2 = p.n2;
    double *buf = cols.get(2 * (size_t)B * n1);
    if (!buf)
        return false;
    for (int blk = b0; blk < b1; blk++) {
        const int c0 = blk * B;
        const bool more = blk + 1 < b1;
        for (int j1 = 0; j1 < n1; j1++) {
            const double *src = z + 2 * ((size_t)n2 * j1 + c0);
            if (more)
                prefetch_next(src);
            for (int c = 0; c < B; c++) {
                buf[2 * ((size_t)c * n1 + j1)] = src[2 * c];
                buf[2 * ((size_t)c * n1 + j1) + 1] = src[2 * c + 1];
            }
        }
        fftw_execute_dft(p.colf, (fftw_complex *)buf, (fftw_complex *)buf);
        for (int k1 = 0; k1 < n1; k1++) {
            double *dst = s + 2 * ((size_t)n2 * k1 + c0);
            for (int c = 0; c < B; c++) {
                double wr, wi;
                twiddle(p, c0 + c, k1, wr, wi);
                const double *v = buf + 2 * ((size_t)c * n1 + k1);
                dst[2 * c] = v[0] * wr - v[1] * wi;
                dst[2 * c + 1] = v[0] * wi + v[1] * wr;
            }
        }
    }
    return true;
}

// Step 1 backwards for the column blocks [b0, b1): s (rows transformed back)
// by the conjugate twiddles down the columns into z.  False as above.
bool columns_inverse(const fourstep_plan &p, const double *s, double *z, int b0, int b1)
{
    const int n1 = p.n1, n2 = p.n2;
    double *buf = cols.get(2 * (size_t)B * n1);
    if (!buf)
        return false;
    for (int blk = b0; blk < b1; blk++) {
        const int c0 = blk * B;
        const bool more = blk + 1 < b1;
        for (int k1 = 0; k1 < n1; k1++) {
            const double *src = s + 2 * ((size_t)n2 * k1 + c0);
            if (more)
                prefetch_next(src);
            for (int c = 0; c < B; c++) {
                double wr, wi;
                twiddle(p, c0 + c, k1, wr, wi);
                double *v = buf + 2 * ((size_t)c * n1 + k1);
                v[0] = src[2 * c] * wr + src[2 * c + 1] * wi;
                v[1] = src[2 * c + 1] * wr - src[2 * c] * wi;
            }
        }
        fftw_execute_dft(p.colb, (fftw_complex *)buf, (fftw_complex *)buf);
        for (int j1 = 0; j1 < n1; j1++) {
            double *dst = z + 2 * ((size_t)n2 * j1 + c0);
            for (int c = 0; c < B; c++) {
                dst[2 * c] = buf[2 * ((size_t)c * n1 + j1)];
                dst[2 * c + 1] = buf[2 * ((size_t)c * n1 + j1) + 1];
            }
        }
    }
    return true;
}

// Splits, maps and joins the m pairs (a[i], b[-i]) of complex values Z[k],
// Z[h-k], k = k1 + n1 (k2 + i): the split pass's operations on each pair
// (w^k = rw[k1] cw[k2 + i]); where a[i] and b[-i] are one value (k = h/2)
// the split leaves its second value, as the split pass does.
void split_map_join_run(const fourstep_plan &p, double *a, double *b, int m, int k1, int k2,
                        gpu_host_pointwise pointwise, void *ctx)
{
    double lo[2 * BLOCK], hi[2 * BLOCK], w[2 * BLOCK];
    const double rr = p.rw[2 * (size_t)k1], ri = p.rw[2 * (size_t)k1 + 1];
    for (int i0 = 0; i0 < m; i0 += BLOCK) {
        const int c = m - i0 < BLOCK ? m - i0 : BLOCK;
        for (int i = 0; i < c; i++) {
            const double cr = p.cw[2 * ((size_t)k2 + i0 + i)], ci = p.cw[2 * ((size_t)k2 + i0 + i) + 1];
            w[2 * i] = rr * cr - ri * ci;
            w[2 * i + 1] = rr * ci + ri * cr;
        }
        for (int i = 0; i < c; i++)
            split_pair(a + 2 * (ptrdiff_t)(i0 + i), b - 2 * (ptrdiff_t)(i0 + i), w[2 * i], w[2 * i + 1], lo + 2 * i,
                       hi + 2 * i);
        pointwise(lo, c, ctx);
        pointwise(hi, c, ctx);
        for (int i = 0; i < c; i++)
            join_pair(lo + 2 * i, hi + 2 * i, w[2 * i], w[2 * i + 1], a + 2 * (ptrdiff_t)(i0 + i),
                      b - 2 * (ptrdiff_t)(i0 + i));
    }
}

// Step 2, the map and step 2 backwards for row units [u0, u1): unit 0 is
// row 0, unit n1/2 row n1/2, unit u between them the rows u and n1 - u.
void rows_map(const fourstep_plan &p, double *s, int u0, int u1, gpu_host_pointwise pointwise, void *ctx)
{
    const int n1 = p.n1, n2 = p.n2, h = p.h;
    for (int u = u0; u < u1; u++) {
        double *r = s + 2 * (size_t)n2 * u;
        fftw_execute_dft(p.rowf, (fftw_complex *)r, (fftw_complex *)r);
        if (u == 0) {
            // Values 0 and h from Z[0]; then k = n1 k2 with n1 (n2 - k2).
            map_ends(r, s + 2 * (size_t)h, pointwise, ctx);
            split_map_join_run(p, r + 2, r + 2 * (size_t)(n2 - 1), n2 / 2, 0, 1, pointwise, ctx);
        } else if (2 * u == n1) {
            split_map_join_run(p, r, r + 2 * (size_t)(n2 - 1), n2 / 2, u, 0, pointwise, ctx);
        } else {
            double *q = s + 2 * (size_t)n2 * (n1 - u);
            fftw_execute_dft(p.rowf, (fftw_complex *)q, (fftw_complex *)q);
            split_map_join_run(p, r, q + 2 * (size_t)(n2 - 1), n2, u, 0, pointwise, ctx);
            fftw_execute_dft(p.rowb, (fftw_complex *)q, (fftw_complex *)q);
        }
        fftw_execute_dft(p.rowb, (fftw_complex *)r, (fftw_complex *)r);
    }
}

// The same for the complex squaring: every row forward, mapped whole, back.
void rows_map_complex(const fourstep_plan &p, double *s, int r0, int r1, gpu_host_pointwise pointwise, void *ctx)
{
    for (int k1 = r0; k1 < r1; k1++) {
        double *r = s + 2 * (size_t)p.n2 * k1;
        fftw_execute_dft(p.rowf, (fftw_complex *)r, (fftw_complex *)r);
        for (int i = 0; i < p.n2; i += BLOCK) pointwise(r + 2 * (size_t)i, p.n2 - i < BLOCK ? p.n2 - i : BLOCK, ctx);
        fftw_execute_dft(p.rowb, (fftw_complex *)r, (fftw_complex *)r);
    }
}

}  // namespace

bool fourstep_complex_pointwise(const fourstep_plan *p, double *c, gpu_host_pointwise pointwise, void *ctx)
{
    // In place: a block of columns is read whole before it is written back.
    const int blocks = p->n2 / B;
    std::atomic<bool> ok{true};
    in_pieces(blocks, p->threads, [&](int b0, int b1) {
        if (!columns_forward(*p, c, c, b0, b1)) ok = false;
    });
    if (!ok) return false;
    in_pieces(p->n1, p->threads, [&](int r0, int r1) { rows_map_complex(*p, c, r0, r1, pointwise, ctx); });
    in_pieces(blocks, p->threads, [&](int b0, int b1) {
        if (!columns_inverse(*p, c, c, b0, b1)) ok = false;
    });
    return ok;
}

bool fourstep_real_pointwise(const fourstep_plan *p, double *x, double *spectrum, gpu_host_pointwise pointwise,
                             void *ctx)
{
    const int blocks = p->n2 / B;
    std::atomic<bool> ok{true};
    in_pieces(blocks, p->threads, [&](int b0, int b1) {
        if (!columns_forward(*p, x, spectrum, b0, b1)) ok = false;
    });
    if (!ok) return false;
    in_pieces(p->n1 / 2 + 1, p->threads, [&](int u0, int u1) { rows_map(*p, spectrum, u0, u1, pointwise, ctx); });
    in_pieces(blocks, p->threads, [&](int b0, int b1) {
        if (!columns_inverse(*p, spectrum, x, b0, b1)) ok = false;
    });
    return ok;
}
