// gfact ends on every number, whatever its shape: each call runs in a child
// process under an alarm, so that a call that does not end fails the case
// instead of hanging the suite. The child hands back what gfact left; the
// factorisation is checked here with GMP.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "smallproof/factor.h"
#include "tests/common/factor_testutil.h"
#include "frameio/settings.h"

namespace {

struct Outcome {
    bool ended = false;            // the child ended by itself
    std::string why;               // how it ended otherwise
    std::vector<std::string> factors;
    std::string rest, f;
    int stop = 0;                  // THREAD_STOP after the call
};

std::string text_of(giant g) { return giant_text(g); }

// gfact(N) in a child with alarm(seconds). Lines back: each recorded factor,
// then "N <rest>", "f <f>", "S <THREAD_STOP>".
Outcome run_bounded(const std::string &n, unsigned seconds, int ecmonly = 0, int limit = ECM_CURVE_LIMIT) {
    Outcome o;
    int fd[2];
    if (pipe(fd) != 0) {
        o.why = "no pipe";
        return o;
    }
    fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        close(fd[0]);
        alarm(seconds);
        mpz_t z;
        mpz_init_set_str(z, n.c_str(), 10);
        giant N = giant_of(z), f = giant_of(z);
        ecm_curve_limit = limit;
        gfact(N, f, ecmonly, 0, 0);
        std::string out;
        for (int i = 0; i < ngfactors; i++) out += text_of(gfactors[i]) + "\n";
        out += "N " + text_of(N) + "\nf " + text_of(f) + "\nS " + std::to_string(THREAD_STOP) + "\n";
        ssize_t w = write(fd[1], out.data(), out.size());
        _exit(w == (ssize_t)out.size() ? 0 : 3);
    }
    close(fd[1]);
    std::string got;
    char buf[4096];
    ssize_t r;
    while ((r = read(fd[0], buf, sizeof buf)) > 0) got.append(buf, (size_t)r);
    close(fd[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFSIGNALED(st)) {
        o.why = WTERMSIG(st) == SIGALRM ? "did not end within " + std::to_string(seconds) + " s"
                                         : "killed by signal " + std::to_string(WTERMSIG(st));
        return o;
    }
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        o.why = "child failed";
        return o;
    }
    o.ended = true;
    size_t at = 0;
    while (at < got.size()) {
        size_t nl = got.find('\n', at);
        std::string line = got.substr(at, nl - at);
        at = nl + 1;
        if (line.compare(0, 2, "N ") == 0) o.rest = line.substr(2);
        else if (line.compare(0, 2, "f ") == 0) o.f = line.substr(2);
        else if (line.compare(0, 2, "S ") == 0) o.stop = std::stoi(line.substr(2));
        else o.factors.push_back(line);
    }
    return o;
}

bool gmp_prime(const std::string &s) {
    mpz_t z;
    mpz_init_set_str(z, s.c_str(), 10);
    bool r = mpz_probab_prime_p(z, 30) != 0;
    mpz_clear(z);
    return r;
}

int cmp_text(const std::string &a, const std::string &b) {
    mpz_t x, y;
    mpz_init_set_str(x, a.c_str(), 10);
    mpz_init_set_str(y, b.c_str(), 10);
    int c = mpz_cmp(x, y);
    mpz_clears(x, y, nullptr);
    return c;
}

// The recorded factors times the rest give n.
void expect_product(const std::string &n, const Outcome &o) {
    mpz_t prod, t, want;
    mpz_init_set_str(prod, o.rest.c_str(), 10);
    mpz_init(t);
    mpz_init_set_str(want, n.c_str(), 10);
    for (auto &s : o.factors) {
        mpz_set_str(t, s.c_str(), 10);
        EXPECT_GT(mpz_cmp_ui(t, 1), 0) << "factor " << s;
        mpz_mul(prod, prod, t);
    }
    EXPECT_EQ(mpz_cmp(prod, want), 0) << "factors times the rest differ from " << n;
    mpz_clears(prod, t, want, nullptr);
}

// A complete factorisation: every factor and the rest prime, the rest the
// largest, f the last factor (1 when none).
void expect_factored(const std::string &n, const Outcome &o) {
    ASSERT_TRUE(o.ended) << n << ": " << o.why;
    expect_product(n, o);
    EXPECT_TRUE(gmp_prime(o.rest)) << n << " left " << o.rest;
    for (auto &s : o.factors) {
        EXPECT_TRUE(gmp_prime(s)) << n << " recorded " << s;
        EXPECT_LE(cmp_text(s, o.rest), 0) << n << ": " << s << " above the rest " << o.rest;
    }
    EXPECT_EQ(o.f, o.factors.empty() ? "1" : o.factors.back()) << n;
    EXPECT_EQ(o.stop, 0);
}

std::string pow_text(const char *b, unsigned long e) {
    mpz_t z;
    mpz_init_set_str(z, b, 10);
    mpz_pow_ui(z, z, e);
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    mpz_clear(z);
    return r;
}

std::string mul_text(std::initializer_list<const char *> xs) {
    mpz_t z, t;
    mpz_init_set_ui(z, 1);
    mpz_init(t);
    for (const char *x : xs) {
        mpz_set_str(t, x, 10);
        mpz_mul(z, z, t);
    }
    char *s = mpz_get_str(nullptr, 10, z);
    std::string r(s);
    free(s);
    mpz_clears(z, t, nullptr);
    return r;
}

// A Carmichael number (6k+1)(12k+1)(18k+1) with 6k+1 above from: a Fermat
// pseudoprime to every base prime to it, 5 among them.
std::string carmichael_above(unsigned long from) {
    mpz_t a, b, c, n;
    mpz_inits(a, b, c, n, nullptr);
    for (unsigned long k = from / 6 + 1;; k++) {
        mpz_set_ui(a, 6 * k + 1);
        mpz_set_ui(b, 12 * k + 1);
        mpz_set_ui(c, 18 * k + 1);
        if (mpz_probab_prime_p(a, 30) && mpz_probab_prime_p(b, 30) && mpz_probab_prime_p(c, 30)) break;
    }
    mpz_mul(n, a, b);
    mpz_mul(n, n, c);
    char *s = mpz_get_str(nullptr, 10, n);
    std::string r(s);
    free(s);
    mpz_clears(a, b, c, n, nullptr);
    return r;
}

class Bounded : public ::testing::Test {
  protected:
    void SetUp() override {
        ecm_fixed_time = 2718;
        srand(7);
        VERBOSE = 0;
        MENUING = 0;
        THREAD_STOP = 0;
    }
    void TearDown() override {
        ecm_fixed_time = -1;
        ecm_curve_limit = ECM_CURVE_LIMIT;
    }
    unsigned bound() const { return factor_sanitized() ? 120 : 30; }
};

TEST_F(Bounded, EveryShapeIsFactoredCompletely) {
    const char *p40 = "1000000000000000000000000000000000000039";   // prime
    std::vector<std::string> table = {
        // primes: nothing to split
        "2", "3", "5", "65521", "65537", "1048583", p40,
        // prime powers
        "4", "9", "1024", pow_text("3", 20), pow_text("65537", 3), pow_text("1048583", 2),
        pow_text("1000003", 3), pow_text("2", 100),
        // small primes, where every curve meets all primes at once
        "15", "77", "3599", "1729", "561", "217", "781", "6", "30030",
        // just above the trial bounds (2^16 and 2^20)
        mul_text({"65537", "65539"}), mul_text({"65537", "65539", "65543"}),
        mul_text({"1048583", "1048589"}), mul_text({"1048583", "1048589", "1048601"}),
        mul_text({"3", "65537", "1048583", p40}),
        // base-5 Fermat pseudoprimes with large primes
        carmichael_above(70000), carmichael_above(2000000),
    };
    for (auto &n : table) {
        SCOPED_TRACE(n);
        expect_factored(n, run_bounded(n, bound()));
    }
}

TEST_F(Bounded, EcmOnlyEndsOnSmallPrimesToo) {
    for (std::string n : {"77", "3599", "1024", "15"}) {
        SCOPED_TRACE(n);
        expect_factored(n, run_bounded(n, bound(), 1));
    }
}

TEST_F(Bounded, CurvesRunOutOnAnUnsplittableProduct) {
    // Two 25-digit primes whose p - 1 and p + 1 have large primes: rho,
    // p-1 and three small curves cannot split them; gfact gives up with the
    // product whole and f = 1, and no stop request is made up.
    const char *p = "1000000000000000000000007", *q = "1000000000000000000000049";
    ASSERT_TRUE(gmp_prime(p));
    ASSERT_TRUE(gmp_prime(q));
    std::string n = mul_text({"2003", p, q});
    Outcome o = run_bounded(n, bound(), 0, 3);
    ASSERT_TRUE(o.ended) << o.why;
    expect_product(n, o);
    EXPECT_EQ(o.factors, std::vector<std::string>{"2003"});
    EXPECT_EQ(o.rest, mul_text({p, q}));
    EXPECT_EQ(o.f, "1");
    EXPECT_EQ(o.stop, 0);
}

}  // namespace
