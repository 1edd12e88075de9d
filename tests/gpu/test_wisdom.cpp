// FFT plans of the host back-end: the wisdom file of measured plans (written
// once per new plan, atomically, reused by a later run, damaged or foreign
// files ignored with a message), real transforms through complex ones on
// more than one thread, and the default thread team per length.
#if defined(KBN_BACKEND_HOST)
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <ftw.h>
#include <gtest/gtest.h>
#include <omp.h>
#include <sys/stat.h>
#include <unistd.h>

#include "gpu/gpu.h"
#include "gpu/host/fft_host.h"
#include "gpu/host/host_state.h"

namespace {

int remove_entry(const char *p, const struct stat *, int, struct FTW *)
{
    return remove(p);
}

// Measured planning with the wisdom file in a fresh cache folder.
class Wisdom : public ::testing::Test {
protected:
    std::string dir, saved_plan, saved_cache;
    bool had_plan = false, had_cache = false;
    void SetUp() override
    {
        char t[] = "/tmp/kbnwisdom.XXXXXX";
        ASSERT_NE(mkdtemp(t), nullptr);
        dir = t;
        if (const char *e = getenv("KBN_FFTW_PLAN")) had_plan = true, saved_plan = e;
        if (const char *e = getenv("XDG_CACHE_HOME")) had_cache = true, saved_cache = e;
        setenv("KBN_FFTW_PLAN", "measure", 1);
        setenv("XDG_CACHE_HOME", dir.c_str(), 1);
        gpu_host_wisdom_forget();
    }
    void TearDown() override
    {
        if (had_plan) setenv("KBN_FFTW_PLAN", saved_plan.c_str(), 1); else unsetenv("KBN_FFTW_PLAN");
        if (had_cache) setenv("XDG_CACHE_HOME", saved_cache.c_str(), 1); else unsetenv("XDG_CACHE_HOME");
        gpu_host_wisdom_forget();
        nftw(dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    }
    std::string path() const { return dir + "/kbnCUDA/fftw-wisdom"; }
    std::string slurp() const
    {
        std::ifstream f(path());
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    void put(const std::string &text) const
    {
        mkdir((dir + "/kbnCUDA").c_str(), 0700);
        std::ofstream f(path());
        f << text;
    }
    // Plans, runs and releases a D2Z of n points; returns its first output.
    static std::vector<double> transform(int n)
    {
        gpuFftHandle h;
        EXPECT_EQ(gpuFftPlan1d(&h, n, GPU_FFT_D2Z, 1), GPU_FFT_SUCCESS);
        double *in, *out;
        EXPECT_EQ(gpuMalloc(&in, n * sizeof(double)), GPU_SUCCESS);
        EXPECT_EQ(gpuMalloc(&out, (n + 2) * sizeof(double)), GPU_SUCCESS);
        for (int i = 0; i < n; i++) in[i] = (double)((i * 37) % 101) - 50.0;
        EXPECT_EQ(gpuFftExecD2Z(h, in, out), GPU_FFT_SUCCESS);
        std::vector<double> r(out, out + n + 2);
        gpuFree(in);
        gpuFree(out);
        EXPECT_EQ(gpuFftDestroy(h), GPU_FFT_SUCCESS);
        return r;
    }
    // Every file in the cache folder (no temporary left behind).
    std::vector<std::string> listing() const
    {
        std::vector<std::string> v;
        std::string d = dir + "/kbnCUDA";
        if (FILE *p = popen(("ls -A " + d + " 2>/dev/null").c_str(), "r")) {
            char line[512];
            while (fgets(line, sizeof line, p)) v.push_back(std::string(line, strcspn(line, "\n")));
            pclose(p);
        }
        return v;
    }
};

TEST_F(Wisdom, NewPlanIsMeasuredOnceAndKeptForTheNextRun)
{
    long before = gpu_host_fft_plans_measured();
    std::vector<double> a = transform(6144);
    EXPECT_GT(gpu_host_fft_plans_measured(), before);
    std::string text = slurp();
    ASSERT_EQ(text.compare(0, 21, "kbnCUDA-fftw-wisdom 1"), 0) << text.substr(0, 80);
    EXPECT_NE(text.find("fftw_wisdom"), std::string::npos);
    EXPECT_EQ(listing(), std::vector<std::string>{"fftw-wisdom"});
    struct stat st1;
    ASSERT_EQ(stat(path().c_str(), &st1), 0);

    // A new run: nothing held in memory, the file imported, nothing measured
    // and the file left as it is.
    gpu_host_wisdom_forget();
    before = gpu_host_fft_plans_measured();
    testing::internal::CaptureStdout();
    std::vector<double> b = transform(6144);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gpu_host_fft_plans_measured(), before);
    struct stat st2;
    ASSERT_EQ(stat(path().c_str(), &st2), 0);
    EXPECT_EQ(st1.st_ino, st2.st_ino);
    EXPECT_EQ(slurp(), text);
    // The same plan, so the same rounding.
    EXPECT_EQ(a, b);
}

TEST_F(Wisdom, MeasuredPlanAgreesWithEstimatedOne)
{
    std::vector<double> m = transform(10240);
    setenv("KBN_FFTW_PLAN", "estimate", 1);
    std::vector<double> e = transform(10240);
    ASSERT_EQ(m.size(), e.size());
    double big = 0.0;
    for (double v : e) big = std::max(big, std::fabs(v));
    for (size_t i = 0; i < m.size(); i++) EXPECT_NEAR(m[i], e[i], 1e-12 * big) << i;
}

TEST_F(Wisdom, EstimateModeNeitherReadsNorWritesTheFile)
{
    setenv("KBN_FFTW_PLAN", "estimate", 1);
    put("garbage\n");
    long before = gpu_host_fft_plans_measured();
    testing::internal::CaptureStdout();
    transform(4096);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(gpu_host_fft_plans_measured(), before);
    EXPECT_EQ(slurp(), "garbage\n");
}

TEST_F(Wisdom, DamagedOrForeignFileIsIgnoredWithAMessageAndReplaced)
{
    // A valid file of this machine, to damage in several ways.
    transform(5120);
    const std::string good = slurp();
    const size_t nl = good.find('\n');
    ASSERT_NE(nl, std::string::npos);
    const std::string head = good.substr(0, nl), body = good.substr(nl + 1);
    std::string flipped = body;
    flipped[flipped.size() / 2] ^= 1;
    std::string foreign = head;
    foreign.replace(22, 5, "fftw-0.0.0_");   // the version field
    struct Case {
        std::string text;
        const char *message;
    } cases[] = {
        {"not a wisdom file\n", "is damaged; it is ignored."},
        {"", "is damaged; it is ignored."},
        {head + "\n" + body.substr(0, body.size() / 2), "is damaged; it is ignored."},
        {head + "\n" + flipped, "is damaged; it is ignored."},
        {foreign + "\n" + body, "was made on another machine or FFTW version; it is ignored."},
    };
    for (const Case &c : cases) {
        put(c.text);
        gpu_host_wisdom_forget();
        long before = gpu_host_fft_plans_measured();
        testing::internal::CaptureStdout();
        std::vector<double> r = transform(5120);
        std::string out = testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("FFTW wisdom file " + path() + " " + c.message), std::string::npos) << out;
        // Nothing usable was imported: the plan was measured and the file
        // rewritten whole.
        EXPECT_GT(gpu_host_fft_plans_measured(), before) << c.message;
        std::string now = slurp();
        EXPECT_EQ(now.compare(0, 21, "kbnCUDA-fftw-wisdom 1"), 0);
        gpu_host_wisdom_forget();
        testing::internal::CaptureStdout();
        before = gpu_host_fft_plans_measured();
        transform(5120);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
        EXPECT_EQ(gpu_host_fft_plans_measured(), before);
    }
    EXPECT_EQ(listing(), std::vector<std::string>{"fftw-wisdom"});
}

// ---------------------------------------------------------------- split real transforms
// KBN_FFTW_PLAN=estimate for a scope, as it was afterwards.
struct EstimatedPlans {
    std::string saved;
    bool had;
    EstimatedPlans()
    {
        const char *p = getenv("KBN_FFTW_PLAN");
        had = p != nullptr;
        if (p) saved = p;
        setenv("KBN_FFTW_PLAN", "estimate", 1);
    }
    ~EstimatedPlans()
    {
        if (had) setenv("KBN_FFTW_PLAN", saved.c_str(), 1);
        else unsetenv("KBN_FFTW_PLAN");
    }
};

// Spectrum (D2Z) or real values (Z2D) of a plan made with `threads` threads.
std::vector<double> real_transform(int n, int type, int threads, bool inplace, const std::vector<double> &src,
                                   int *split)
{
    const int saved = omp_get_max_threads();
    omp_set_num_threads(threads);
    gpuFftHandle h;
    EXPECT_EQ(gpuFftPlan1d(&h, n, type, 1), GPU_FFT_SUCCESS);
    *split = gpu_host_fft_split(h);
    size_t spec = 2 * ((size_t)n / 2 + 1);
    double *a, *b;
    EXPECT_EQ(gpuMalloc(&a, spec * sizeof(double)), GPU_SUCCESS);
    EXPECT_EQ(gpuMalloc(&b, spec * sizeof(double)), GPU_SUCCESS);
    std::copy(src.begin(), src.end(), a);
    double *out = inplace ? a : b;
    if (type == GPU_FFT_D2Z)
        EXPECT_EQ(gpuFftExecD2Z(h, a, out), GPU_FFT_SUCCESS);
    else
        EXPECT_EQ(gpuFftExecZ2D(h, a, out), GPU_FFT_SUCCESS);
    std::vector<double> r(out, out + (type == GPU_FFT_D2Z ? spec : (size_t)n));
    gpuFree(a);
    gpuFree(b);
    EXPECT_EQ(gpuFftDestroy(h), GPU_FFT_SUCCESS);
    omp_set_num_threads(saved);
    return r;
}

double max_rel(const std::vector<double> &a, const std::vector<double> &b)
{
    double big = 0.0, d = 0.0;
    for (size_t i = 0; i < a.size(); i++) {
        big = std::max(big, std::fabs(b[i]));
        d = std::max(d, std::fabs(a[i] - b[i]));
    }
    return big > 0.0 ? d / big : d;
}

// On more than one thread the real transforms run as complex ones of half the
// points and a split or join pass; they give the one-thread real plans'
// results to within round-off, in and out of place, at lengths whose half is
// a power of two, three times one, and odd (all long enough for the default
// team to have several threads, so that a count equal to the default still
// splits).
TEST(SplitTransforms, MatchTheRealPlansOfOneThread)
{
    if (omp_get_num_procs() < 2)
        GTEST_SKIP() << "one core";
    EstimatedPlans estimated;
    const int threads = std::min(4, omp_get_num_procs());
    for (int n : {1 << 17, 3 << 16, 2 * 59049}) {
        std::vector<double> x(2 * ((size_t)n / 2 + 1), 0.0);
        for (int i = 0; i < n; i++) x[i] = (double)((i * 7919 + 13) % 2001) - 1000.0;
        for (bool inplace : {false, true}) {
            int s1, sN;
            std::vector<double> spec1 = real_transform(n, GPU_FFT_D2Z, 1, inplace, x, &s1);
            std::vector<double> specN = real_transform(n, GPU_FFT_D2Z, threads, inplace, x, &sN);
            EXPECT_EQ(s1, 0);
            EXPECT_EQ(sN, 1) << n;
            EXPECT_LE(max_rel(specN, spec1), 1e-14) << "D2Z " << n << (inplace ? " in place" : "");
            // The imaginary parts of X[0] and X[n/2] are zero.
            EXPECT_EQ(specN[1], 0.0);
            EXPECT_EQ(specN[n + 1], 0.0);
            std::vector<double> back1 = real_transform(n, GPU_FFT_Z2D, 1, inplace, spec1, &s1);
            std::vector<double> backN = real_transform(n, GPU_FFT_Z2D, threads, inplace, spec1, &sN);
            EXPECT_EQ(sN, 1);
            EXPECT_LE(max_rel(backN, back1), 1e-14) << "Z2D " << n << (inplace ? " in place" : "");
            for (int i = 0; i < n; i += 101)
                ASSERT_NEAR(backN[i], x[i] * n, 1e-9 * n) << n << " at " << i;
        }
    }
}

// A map of spectrum values as the squaring pipeline uses it (the complex
// square), counting the values it was given (from several threads at once).
void square_map(double *c, int m, void *ctx)
{
    static_cast<std::atomic<long> *>(ctx)->fetch_add(m);
    for (int t = 0; t < m; t++) {
        double re = c[2 * t], im = c[2 * t + 1];
        c[2 * t] = re * re - im * im;
        c[2 * t + 1] = 2.0 * im * re;
    }
}

// The transform, the map and the inverse in one call against the three
// steps one after another on the same plans: bit for bit, on real plans (one
// thread) and split ones (several), with an even and an odd half length
// (k = h/2 pairs with itself only in the first).
TEST(SplitTransforms, MapBetweenTheTransformsEqualsTheThreeSteps)
{
    EstimatedPlans estimated;
    const int saved = omp_get_max_threads();
    for (int threads : {1, std::min(4, omp_get_num_procs())})
        for (int n : {1 << 17, 2 * 40961, 4096}) {
            omp_set_num_threads(threads);
            gpuFftHandle f, b;
            ASSERT_EQ(gpuFftPlan1d(&f, n, GPU_FFT_D2Z, 1), GPU_FFT_SUCCESS);
            ASSERT_EQ(gpuFftPlan1d(&b, n, GPU_FFT_Z2D, 1), GPU_FFT_SUCCESS);
            const size_t spec = 2 * ((size_t)n / 2 + 1);
            double *x1, *x2, *s1, *s2;
            ASSERT_EQ(gpuMalloc(&x1, spec * sizeof(double)), GPU_SUCCESS);
            ASSERT_EQ(gpuMalloc(&x2, spec * sizeof(double)), GPU_SUCCESS);
            ASSERT_EQ(gpuMalloc(&s1, spec * sizeof(double)), GPU_SUCCESS);
            ASSERT_EQ(gpuMalloc(&s2, spec * sizeof(double)), GPU_SUCCESS);
            for (int i = 0; i < n; i++) x1[i] = x2[i] = (double)((i * 7919 + 13) % 2001) - 1000.0;
            std::atomic<long> seen1{0}, seen2{0};
            ASSERT_EQ(gpuFftExecD2Z(f, x1, s1), GPU_FFT_SUCCESS);
            square_map(s1, n / 2 + 1, &seen1);
            ASSERT_EQ(gpuFftExecZ2D(b, s1, x1), GPU_FFT_SUCCESS);
            ASSERT_EQ(gpu_host_fft_real_pointwise(f, b, x2, s2, square_map, &seen2), GPU_FFT_SUCCESS);
            const std::string what = std::to_string(n) + " points, " + std::to_string(threads) + " thread(s)" +
                                     (gpu_host_fft_split(f) ? ", split" : ", real");
            // Every value once (the value at n/2 of a split plan twice, on copies).
            EXPECT_GE(seen2.load(), seen1.load()) << what;
            EXPECT_LE(seen2.load(), seen1.load() + 1) << what;
            EXPECT_EQ(memcmp(x1, x2, (size_t)n * sizeof(double)), 0) << what;
            // The mapped value at n/2 is left in the spectrum as after the steps.
            EXPECT_EQ(memcmp(s1 + n, s2 + n, 2 * sizeof(double)), 0) << what;
            // A plan of the wrong type or an array given twice is refused.
            EXPECT_EQ(gpu_host_fft_real_pointwise(b, f, x2, s2, square_map, &seen2), GPU_FFT_INVALID_VALUE);
            EXPECT_EQ(gpu_host_fft_real_pointwise(f, b, x2, x2, square_map, &seen2), GPU_FFT_INVALID_VALUE);
            gpuFree(x1);
            gpuFree(x2);
            gpuFree(s1);
            gpuFree(s2);
            EXPECT_EQ(gpuFftDestroy(f), GPU_FFT_SUCCESS);
            EXPECT_EQ(gpuFftDestroy(b), GPU_FFT_SUCCESS);
        }
    omp_set_num_threads(saved);
}

// From FOURSTEP_POINTS on several threads the transform-map-inverse call runs
// in four steps: against the three steps on the same plans to within
// round-off, and against the exact cyclic square of a sparse input (the
// pair gives n times it), at lengths whose half has an odd factor 1, 3 and 7
// (the shapes 512 x 1024, 768 x 1024, 896 x 1024).
TEST(SplitTransforms, FourStepSquaringMatchesTheThreeStepsAndTheExactSquare)
{
    if (omp_get_num_procs() < 2)
        GTEST_SKIP() << "one core";
    EstimatedPlans estimated;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(std::min(4, omp_get_num_procs()));
    for (int n : {1 << 20, 3 << 19, 7 << 18}) {
        ASSERT_GE(n, (int)FOURSTEP_POINTS);
        gpuFftHandle f, b;
        ASSERT_EQ(gpuFftPlan1d(&f, n, GPU_FFT_D2Z, 1), GPU_FFT_SUCCESS);
        ASSERT_EQ(gpuFftPlan1d(&b, n, GPU_FFT_Z2D, 1), GPU_FFT_SUCCESS);
        EXPECT_EQ(gpu_host_fft_split(f), 1) << n;
        EXPECT_EQ(gpu_host_fft_fourstep(f), 1) << n;
        EXPECT_EQ(gpu_host_fft_fourstep(b), 0) << n;
        const size_t spec = 2 * ((size_t)n / 2 + 1);
        double *x1, *x2, *s1, *s2;
        ASSERT_EQ(gpuMalloc(&x1, spec * sizeof(double)), GPU_SUCCESS);
        ASSERT_EQ(gpuMalloc(&x2, spec * sizeof(double)), GPU_SUCCESS);
        ASSERT_EQ(gpuMalloc(&s1, spec * sizeof(double)), GPU_SUCCESS);
        ASSERT_EQ(gpuMalloc(&s2, spec * sizeof(double)), GPU_SUCCESS);
        const std::string what = std::to_string(n) + " points";

        // Dense digits: the three steps (FFTW's split pair) as the reference.
        for (int i = 0; i < n; i++) x1[i] = x2[i] = (double)((i * 7919LL + 13) % 2001) - 1000.0;
        std::atomic<long> seen1{0}, seen2{0};
        ASSERT_EQ(gpuFftExecD2Z(f, x1, s1), GPU_FFT_SUCCESS);
        square_map(s1, n / 2 + 1, &seen1);
        ASSERT_EQ(gpuFftExecZ2D(b, s1, x1), GPU_FFT_SUCCESS);
        ASSERT_EQ(gpu_host_fft_real_pointwise(f, b, x2, s2, square_map, &seen2), GPU_FFT_SUCCESS);
        EXPECT_EQ(seen2.load(), seen1.load() + 1) << what;   // the value at n/2 twice, on copies
        std::vector<double> r1(x1, x1 + n), r2(x2, x2 + n);
        EXPECT_LE(max_rel(r2, r1), 1e-13) << what;
        EXPECT_NEAR(s2[n], s1[n], 1e-13 * std::fabs(s1[n])) << what;
        EXPECT_EQ(s2[n + 1], s1[n + 1]) << what;

        // A few digits far apart: every word of n times their cyclic square.
        std::vector<long long> exact(n, 0);
        std::vector<std::pair<int, long long>> digits;
        for (int t = 0; t < 40; t++)
            digits.push_back({(int)((t * 2654435761LL + 977) % n), (t * 7907LL) % 2001 - 1000});
        std::fill(x2, x2 + n, 0.0);
        for (auto &d : digits) x2[d.first] += (double)d.second;
        for (auto &u : digits)
            for (auto &v : digits) exact[((long long)u.first + v.first) % n] += u.second * v.second;
        ASSERT_EQ(gpu_host_fft_real_pointwise(f, b, x2, s2, square_map, &seen2), GPU_FFT_SUCCESS);
        double worst = 0.0;
        for (int i = 0; i < n; i++) worst = std::max(worst, std::fabs(x2[i] / n - (double)exact[i]));
        EXPECT_LT(worst, 1e-3) << what;

        gpuFree(x1);
        gpuFree(x2);
        gpuFree(s1);
        gpuFree(s2);
        EXPECT_EQ(gpuFftDestroy(f), GPU_FFT_SUCCESS);
        EXPECT_EQ(gpuFftDestroy(b), GPU_FFT_SUCCESS);
    }
    omp_set_num_threads(saved);
}

// The complex counterpart: from FOURSTEP_POINTS / 2 complex points on several
// threads in four steps (against FFTW's forward, the map and the backward to
// within round-off, and against the exact cyclic square of a sparse input);
// elsewhere the three steps themselves, bit for bit.
TEST(SplitTransforms, ComplexSquaringInFourStepsMatchesTheThreeStepsAndTheExactSquare)
{
    if (omp_get_num_procs() < 2)
        GTEST_SKIP() << "one core";
    EstimatedPlans estimated;
    const int saved = omp_get_max_threads();
    omp_set_num_threads(std::min(4, omp_get_num_procs()));
    for (int n : {1 << 19, 7 << 17, 4096}) {
        const bool four = 2 * n >= (int)FOURSTEP_POINTS;
        gpuFftHandle p;
        ASSERT_EQ(gpuFftPlan1d(&p, n, GPU_FFT_Z2Z, 1), GPU_FFT_SUCCESS);
        EXPECT_EQ(gpu_host_fft_fourstep(p), four ? 1 : 0) << n;
        const std::string what = std::to_string(n) + " complex points";
        double *c1, *c2;
        ASSERT_EQ(gpuMalloc(&c1, 2 * (size_t)n * sizeof(double)), GPU_SUCCESS);
        ASSERT_EQ(gpuMalloc(&c2, 2 * (size_t)n * sizeof(double)), GPU_SUCCESS);
        for (int i = 0; i < 2 * n; i++) c1[i] = c2[i] = (double)((i * 7919LL + 13) % 2001) - 1000.0;
        std::atomic<long> seen1{0}, seen2{0};
        ASSERT_EQ(gpuFftExecZ2Z(p, c1, c1, GPU_FFT_FORWARD), GPU_FFT_SUCCESS);
        square_map(c1, n, &seen1);
        ASSERT_EQ(gpuFftExecZ2Z(p, c1, c1, GPU_FFT_INVERSE), GPU_FFT_SUCCESS);
        ASSERT_EQ(gpu_host_fft_complex_pointwise(p, c2, square_map, &seen2), GPU_FFT_SUCCESS);
        EXPECT_EQ(seen2.load(), seen1.load()) << what;
        if (four) {
            std::vector<double> r1(c1, c1 + 2 * n), r2(c2, c2 + 2 * n);
            EXPECT_LE(max_rel(r2, r1), 1e-13) << what;
        } else {
            EXPECT_EQ(memcmp(c1, c2, 2 * (size_t)n * sizeof(double)), 0) << what;
        }

        // A few complex digits far apart: n times their cyclic square.
        std::vector<long long> er(n, 0), ei(n, 0);
        std::vector<int> at;
        std::vector<long long> re, im;
        for (int t = 0; t < 40; t++) {
            at.push_back((int)((t * 2654435761LL + 977) % n));
            re.push_back((t * 7907LL) % 2001 - 1000);
            im.push_back((t * 104729LL) % 2001 - 1000);
        }
        std::fill(c2, c2 + 2 * (size_t)n, 0.0);
        for (int t = 0; t < 40; t++) {
            c2[2 * (size_t)at[t]] += (double)re[t];
            c2[2 * (size_t)at[t] + 1] += (double)im[t];
        }
        for (int u = 0; u < 40; u++)
            for (int v = 0; v < 40; v++) {
                const long long k = ((long long)at[u] + at[v]) % n;
                er[k] += re[u] * re[v] - im[u] * im[v];
                ei[k] += re[u] * im[v] + im[u] * re[v];
            }
        ASSERT_EQ(gpu_host_fft_complex_pointwise(p, c2, square_map, &seen2), GPU_FFT_SUCCESS);
        double worst = 0.0;
        for (int i = 0; i < n; i++) {
            worst = std::max(worst, std::fabs(c2[2 * (size_t)i] / n - (double)er[i]));
            worst = std::max(worst, std::fabs(c2[2 * (size_t)i + 1] / n - (double)ei[i]));
        }
        EXPECT_LT(worst, 1e-3) << what;
        // Only a complex plan.
        gpuFftHandle r;
        ASSERT_EQ(gpuFftPlan1d(&r, 2 * n, GPU_FFT_D2Z, 1), GPU_FFT_SUCCESS);
        EXPECT_EQ(gpu_host_fft_complex_pointwise(r, c2, square_map, &seen2), GPU_FFT_INVALID_VALUE);
        EXPECT_EQ(gpuFftDestroy(r), GPU_FFT_SUCCESS);
        gpuFree(c1);
        gpuFree(c2);
        EXPECT_EQ(gpuFftDestroy(p), GPU_FFT_SUCCESS);
    }
    omp_set_num_threads(saved);
}

// ---------------------------------------------------------------- threads
TEST(DefaultThreads, GrowWithTheLengthUpToTheCores)
{
    const int procs = omp_get_num_procs();
    int last = 0;
    for (long long n = 512; n <= (1LL << 24); n *= 2) {
        int t = gpu_host_default_threads(n);
        EXPECT_GE(t, 1);
        EXPECT_LE(t, procs);
        EXPECT_GE(t, last) << n;
        last = t;
    }
    EXPECT_EQ(gpu_host_default_threads(4096), 1);
    EXPECT_EQ(gpu_host_default_threads(1LL << 24), procs);
    // Short lengths stay on one thread, where a team was slower; from about
    // 10^5 points a team.
    EXPECT_EQ(gpu_host_default_threads(57344), 1);
    EXPECT_EQ(gpu_host_default_threads(81920), 1);
    if (procs > 1) {
        EXPECT_GT(gpu_host_default_threads(131072), 1);
    }
}

TEST(DefaultThreads, ApplyOnlyWhenNoCountIsGiven)
{
    if (getenv("OMP_NUM_THREADS"))
        GTEST_SKIP() << "OMP_NUM_THREADS gives the count";
    const int procs = omp_get_num_procs();
    const int saved = omp_get_max_threads();
    omp_set_num_threads(procs);
    EstimatedPlans estimated;
    gpuFftHandle h;
    ASSERT_EQ(gpuFftPlan1d(&h, 8192, GPU_FFT_D2Z, 1), GPU_FFT_SUCCESS);
    EXPECT_EQ(gpu_host_max_threads(), std::min(procs, gpu_host_default_threads(8192)));
    gpuFftHandle c;   // a complex plan of n/2 points counts as n
    ASSERT_EQ(gpuFftPlan1d(&c, 1 << 16, GPU_FFT_Z2Z, 1), GPU_FFT_SUCCESS);
    EXPECT_EQ(gpu_host_max_threads(), std::min(procs, gpu_host_default_threads(1 << 17)));
    EXPECT_EQ(gpuFftDestroy(c), GPU_FFT_SUCCESS);
    EXPECT_EQ(gpu_host_max_threads(), std::min(procs, gpu_host_default_threads(8192)));
    if (procs > 2) {
        omp_set_num_threads(2);   // a count given holds whatever the length
        EXPECT_EQ(gpu_host_max_threads(), 2);
        omp_set_num_threads(procs);
    }
    EXPECT_EQ(gpuFftDestroy(h), GPU_FFT_SUCCESS);
    EXPECT_EQ(gpu_host_max_threads(), procs);
    omp_set_num_threads(saved);
}

}  // namespace

#endif
