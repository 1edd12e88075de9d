// Helpers shared by the smallproof tests.
#ifndef SP_TESTUTIL_H
#define SP_TESTUTIL_H

#include <cstdint>
#include <cstdlib>
#include <vector>

inline bool sp_sanitized() { return getenv("KBN_SANITIZED") && getenv("KBN_SANITIZED")[0] == '1'; }

// composite[i] for 0 <= i <= n (0 and 1 count as composite).
inline std::vector<char> sp_sieve(uint32_t n)
{
    // n + 1 entries make c[n] itself readable, so callers can loop up to and including n.
    std::vector<char> c(n + 1, 0);
    c[0] = 1;
    if (n >= 1) c[1] = 1;
    // 64-bit i and j keep i * i and j += i from wrapping in 32 bits.
    for (uint64_t i = 2; i * i <= n; i++)
        if (!c[i])
            for (uint64_t j = i * i; j <= n; j += i) c[j] = 1;
    return c;
}

inline uint64_t sp_mulmod(uint64_t a, uint64_t b, uint64_t m) { return (uint64_t)((unsigned __int128)a * b % m); }

inline uint64_t sp_powmod(uint64_t a, uint64_t e, uint64_t m)
{
    // 1 % m gives 0 for m = 1 even when e is 0; m must not be zero.
    uint64_t r = 1 % m;
    a %= m;
    while (e) {
        if (e & 1) r = sp_mulmod(r, a, m);
        a = sp_mulmod(a, a, m);
        e >>= 1;
    }
    return r;
}

#endif
