// Generates aprcltables.cpp: the parameter tables and tabulated Jacobi sums of
// the APR-CL proof. Build and run: smallproof/tools/gen_aprcl_tables.sh
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>
#include <algorithm>
#include <complex>
#include <cmath>

typedef uint64_t u64;

static const u64 T[9] = {60ULL, 5040ULL, 55440ULL, 720720ULL, 4324320ULL, 73513440ULL,
                         367567200ULL, 1396755360ULL, 6983776800ULL};
static const int P[8] = {2, 3, 5, 7, 11, 13, 17, 19};

static bool isprime(u64 n)
{
    if (n < 2) return false;
    for (u64 d = 2; d * d <= n; d++)
        if (n % d == 0) return false;
    return true;
}

static u64 mulmod(u64 a, u64 b, u64 m) { return (u64)((unsigned __int128)a * b % m); }

static u64 powmod(u64 a, u64 e, u64 m)
{
    u64 r = 1 % m;
    a %= m;
    while (e) {
        if (e & 1) r = mulmod(r, a, m);
        a = mulmod(a, a, m);
        e >>= 1;
    }
    return r;
}

static std::vector<u64> prime_factors(u64 n)
{
    std::vector<u64> f;
    for (u64 d = 2; d * d <= n; d++)
        if (n % d == 0) {
            f.push_back(d);
            while (n % d == 0) n /= d;
        }
    if (n > 1) f.push_back(n);
    return f;
}

static u64 least_primitive_root(u64 q)
{
    if (q == 2) return 1;
    std::vector<u64> f = prime_factors(q - 1);
    for (u64 g = 2;; g++) {
        bool ok = true;
        for (u64 r : f)
            if (powmod(g, (q - 1) / r, q) == 1) { ok = false; break; }
        if (ok) return g;
    }
}

static std::vector<u64> divisors(u64 n)
{
    std::vector<u64> d{1};
    u64 m = n;
    for (u64 p = 2; p * p <= m || m > 1; p++) {
        if (p * p > m) p = m;
        int e = 0;
        while (m % p == 0) { m /= p; e++; }
        size_t sz = d.size();
        u64 pw = 1;
        for (int i = 0; i < e; i++) {
            pw *= p;
            for (size_t j = 0; j < sz; j++) d.push_back(d[j] * pw);
        }
        if (m == 1) break;
    }
    std::sort(d.begin(), d.end());
    return d;
}

// Exact integer check that c (PL coefficients) satisfies c * conj(c) = q in
// Z[zeta], zeta a primitive pk-th root of unity.
static bool norm_is_q(const std::vector<long> &c, int p, int pk, u64 q)
{
    int pm = pk / p, PL = (p - 1) * pm;
    std::vector<__int128> r(pk, 0);
    for (int i = 0; i < PL; i++)
        for (int j = 0; j < PL; j++)
            r[((i - j) % pk + pk) % pk] += (__int128)c[i] * c[j];
    for (int i = pk - 1; i >= PL; i--) {
        for (int j = 1; j < p; j++) r[i - j * pm] -= r[i];
        r[i] = 0;
    }
    if (r[0] != (__int128)q) return false;
    for (int i = 1; i < PL; i++)
        if (r[i] != 0) return false;
    return true;
}

// For one q: S[p-index][r] = sum over i = r (mod pk) of exp(2 pi i g^i / q),
// from which the Gauss sums of the characters of order pk follow.
struct GaussData {
    int pk[8];
    std::vector<std::complex<double>> S[8];
};

static void gauss_partials(u64 q, u64 g, const int *pks, int npk, GaussData &gd)
{
    const u64 B = 65536;
    u64 nhi = q / B + 1;
    std::vector<std::complex<double>> thi(nhi), tlo(B);
    const double tau = 6.283185307179586476925286766559;
    for (u64 h = 0; h < nhi; h++) {
        u64 a = (h * B) % q;
        thi[h] = std::polar(1.0, tau * (double)a / (double)q);
    }
    for (u64 l = 0; l < B; l++)
        tlo[l] = std::polar(1.0, tau * (double)(l % q) / (double)q);
    std::vector<std::complex<double>> acc[8], blk[8];
    int ctr[8];
    for (int j = 0; j < npk; j++) {
        acc[j].assign(pks[j], 0.0);
        blk[j].assign(pks[j], 0.0);
        ctr[j] = 0;
    }
    u64 x = 1;
    for (u64 i = 0; i < q - 1; i++) {
        std::complex<double> w = thi[x >> 16] * tlo[x & 0xffff];
        for (int j = 0; j < npk; j++) {
            blk[j][ctr[j]] += w;
            if (++ctr[j] == pks[j]) ctr[j] = 0;
        }
        if ((i & 0xffff) == 0xffff)
            for (int j = 0; j < npk; j++)
                for (int r = 0; r < pks[j]; r++) { acc[j][r] += blk[j][r]; blk[j][r] = 0.0; }
        x = x * g % q;
    }
    for (int j = 0; j < npk; j++) {
        for (int r = 0; r < pks[j]; r++) acc[j][r] += blk[j][r];
        gd.pk[j] = pks[j];
        gd.S[j] = acc[j];
    }
}

// Gauss sum of chi^c, chi(g^i) = zeta^i, from the partial sums.
static std::complex<double> gauss_sum(const std::vector<std::complex<double>> &S, int pk, long c)
{
    const double tau = 6.283185307179586476925286766559;
    std::complex<double> s = 0.0;
    for (int r = 0; r < pk; r++)
        s += std::polar(1.0, tau * (double)(((c * r) % pk + pk) % pk) / pk) * S[r];
    return s;
}

// Coefficients (PL of them) of J = sum over x = 2..q-1 of zeta^(a*ind(x) + b*ind(1-x)),
// recovered from J(chi^a, chi^b) = G(chi^a) G(chi^b) / G(chi^(a+b)) at every
// conjugate, and verified exactly by J * conj(J) = q.
static std::vector<long> jacobi_sum(const std::vector<std::complex<double>> &S, u64 q, int p, int pk,
                                    int a, int b)
{
    const double tau = 6.283185307179586476925286766559;
    int pm = pk / p, PL = (p - 1) * pm;
    // Linear system: sum_i c_i zeta^(u i) = J_u for the PL units u mod pk.
    std::vector<std::vector<std::complex<double>>> M;
    for (int u = 1; u < pk; u++) {
        if (u % p == 0) continue;
        std::vector<std::complex<double>> row(PL + 1);
        for (int i = 0; i < PL; i++) row[i] = std::polar(1.0, tau * (double)((u * i) % pk) / pk);
        row[PL] = gauss_sum(S, pk, (long)a * u) * gauss_sum(S, pk, (long)b * u) /
                  gauss_sum(S, pk, (long)(a + b) * u);
        M.push_back(row);
    }
    for (int c = 0; c < PL; c++) {
        int piv = c;
        for (int r = c + 1; r < PL; r++)
            if (std::abs(M[r][c]) > std::abs(M[piv][c])) piv = r;
        std::swap(M[c], M[piv]);
        for (int r = 0; r < PL; r++) {
            if (r == c) continue;
            std::complex<double> f = M[r][c] / M[c][c];
            for (int k = c; k <= PL; k++) M[r][k] -= f * M[c][k];
        }
    }
    std::vector<long> coef(PL);
    for (int i = 0; i < PL; i++) {
        std::complex<double> v = M[i][PL] / M[i][i];
        double rr = std::floor(v.real() + 0.5);
        if (std::fabs(v.real() - rr) > 0.25 || std::fabs(v.imag()) > 0.25) {
            fprintf(stderr, "gen_aprcl_tables: imprecise coefficient for q = %llu\n", (unsigned long long)q);
            exit(1);
        }
        coef[i] = (long)rr;
    }
    if (!norm_is_q(coef, p, pk, q)) {
        fprintf(stderr, "gen_aprcl_tables: norm check failed for q = %llu, p = %d\n", (unsigned long long)q, p);
        exit(1);
    }
    return coef;
}

int main(int argc, char **argv)
{
    FILE *out = argc > 1 ? fopen(argv[1], "w") : stdout;
    if (!out) { perror("gen_aprcl_tables"); return 1; }
    // q list of the whole table, grouped by the first level whose t q-1 divides.
    std::vector<u64> allq;
    std::vector<int> firstlevel;
    for (int lv = 0; lv < 9; lv++) {
        std::vector<u64> grp;
        for (u64 d : divisors(T[lv])) {
            u64 q = d + 1;
            if (!isprime(q)) continue;
            if (std::find(allq.begin(), allq.end(), q) != allq.end()) continue;
            grp.push_back(q);
        }
        std::sort(grp.begin(), grp.end());
        // keep 2, 3, 5, 7, 11, 13, 31, 61 order of the first level: ascending
        for (u64 q : grp) { allq.push_back(q); firstlevel.push_back(lv); }
    }
    // Per level: indices into allq of the q with q-1 | t, in table order.
    std::vector<int> lvidx, lvstart;
    std::vector<int> nq(9), np(9);
    for (int lv = 0; lv < 9; lv++) {
        lvstart.push_back((int)lvidx.size());
        for (size_t i = 0; i < allq.size(); i++)
            if (T[lv] % (allq[i] - 1) == 0) lvidx.push_back((int)i);
        nq[lv] = (int)lvidx.size() - lvstart[lv];
        np[lv] = 0;
        for (int j = 0; j < 8; j++)
            if (T[lv] % P[j] == 0) np[lv] = j + 1;
    }
    lvstart.push_back((int)lvidx.size());

    fprintf(out, "// Generated by smallproof/tools/gen_aprcl_tables.cpp; do not edit.\n");
    fprintf(out, "#include \"aprcl.h\"\n\n");
    fprintf(out, "const uint64_t aiT[APRCL_LEVELS] = {");
    for (int i = 0; i < 9; i++) fprintf(out, "%s%lluULL", i ? ", " : "", (unsigned long long)T[i]);
    fprintf(out, "};\n");
    fprintf(out, "const int LEVELmax = APRCL_LEVELS;\n");
    fprintf(out, "const int aiP[8] = {2, 3, 5, 7, 11, 13, 17, 19};\n");
    fprintf(out, "const int aiNP[APRCL_LEVELS] = {");
    for (int i = 0; i < 9; i++) fprintf(out, "%s%d", i ? ", " : "", np[i]);
    fprintf(out, "};\n");
    fprintf(out, "const int aiNQ[APRCL_LEVELS] = {");
    for (int i = 0; i < 9; i++) fprintf(out, "%s%d", i ? ", " : "", nq[i]);
    fprintf(out, "};\n");
    fprintf(out, "const int aprcl_nq_total = %d;\n", (int)allq.size());
    fprintf(out, "const uint64_t aiQ[%d] = {", (int)allq.size());
    for (size_t i = 0; i < allq.size(); i++)
        fprintf(out, "%s%s%lluULL", i ? "," : "", i % 8 ? " " : "\n    ", (unsigned long long)allq[i]);
    fprintf(out, "\n};\n");
    fprintf(out, "const uint64_t aiG[%d] = {", (int)allq.size());
    for (size_t i = 0; i < allq.size(); i++)
        fprintf(out, "%s%s%llu", i ? "," : "", i % 12 ? " " : "\n    ",
                (unsigned long long)least_primitive_root(allq[i]));
    fprintf(out, "\n};\n");
    fprintf(out, "const int aiLQstart[APRCL_LEVELS + 1] = {");
    for (int i = 0; i < 10; i++) fprintf(out, "%s%d", i ? ", " : "", lvstart[i]);
    fprintf(out, "};\n");
    fprintf(out, "const int aiLQ[%d] = {", (int)lvidx.size());
    for (size_t i = 0; i < lvidx.size(); i++)
        fprintf(out, "%s%s%d", i ? "," : "", i % 16 ? " " : "\n    ", lvidx[i]);
    fprintf(out, "\n};\n");

    // Jacobi sums: one row per (q, p) with p | q-1 (p = 2 only when 4 | q-1),
    // marker p for J(chi, chi); for p = 2 with 8 | q-1 also markers 1 and 4.
    std::vector<long> sls;
    std::vector<long> rows;
    // Rows of each q, computed in parallel, then laid out in table order.
    std::vector<std::vector<long>> qrows(allq.size()), qsls(allq.size());
#pragma omp parallel for schedule(dynamic, 1)
    for (long ii = (long)allq.size() - 1; ii >= 0; ii--) {
        size_t i = (size_t)ii;
        u64 q = allq[i];
        if (q == 2) continue;
        u64 g = least_primitive_root(q);
        int pks[8], ps[8], ks[8], npk = 0;
        for (int j = 0; j < 8; j++) {
            int p = P[j];
            if ((q - 1) % p) continue;
            int k = 0, pk = 1;
            u64 m = q - 1;
            while (m % p == 0) { m /= p; k++; pk *= p; }
            if (p == 2 && k < 2) continue;
            pks[npk] = pk; ps[npk] = p; ks[npk] = k; npk++;
        }
        if (npk == 0) continue;
        GaussData gd;
        gauss_partials(q, g, pks, npk, gd);
        for (int j = 0; j < npk; j++) {
            int p = ps[j], pk = pks[j], k = ks[j];
            std::vector<long> c = jacobi_sum(gd.S[j], q, p, pk, 1, 1);
            qrows[i].push_back(p);
            qsls[i].insert(qsls[i].end(), c.begin(), c.end());
            if (p == 2 && k >= 3) {
                c = jacobi_sum(gd.S[j], q, p, pk, 1, 2);
                qrows[i].push_back(1);
                qsls[i].insert(qsls[i].end(), c.begin(), c.end());
                int s = 1 << (k - 3);
                c = jacobi_sum(gd.S[j], q, p, pk, s, 3 * s);
                qrows[i].push_back(4);
                qsls[i].insert(qsls[i].end(), c.begin(), c.end());
            }
        }
    }
    for (size_t i = 0; i < allq.size(); i++) {
        size_t off = 0;
        for (long marker : qrows[i]) {
            u64 q = allq[i];
            int p = marker == 1 || marker == 4 ? 2 : (int)marker;
            int pk = 1;
            u64 m = q - 1;
            while (m % p == 0) { m /= p; pk *= p; }
            int PL = (p - 1) * (pk / p);
            rows.push_back((long)q); rows.push_back((long)sls.size()); rows.push_back(marker);
            sls.insert(sls.end(), qsls[i].begin() + off, qsls[i].begin() + off + PL);
            off += PL;
        }
    }
    fprintf(out, "const int aprcl_njpqs = %d;\n", (int)(rows.size() / 3));
    fprintf(out, "const int64_t jpqs[%d][3] = {", (int)(rows.size() / 3) + 1);
    for (size_t i = 0; i < rows.size(); i += 3)
        fprintf(out, "%s%s{%ld, %ld, %ld}", i ? "," : "", (i / 3) % 4 ? " " : "\n    ",
                rows[i], rows[i + 1], rows[i + 2]);
    fprintf(out, ",\n    {0, 0, 0}\n};\n");
    fprintf(out, "const int aprcl_nsls = %d;\n", (int)sls.size());
    fprintf(out, "const int32_t sls[%d] = {", (int)sls.size());
    for (size_t i = 0; i < sls.size(); i++)
        fprintf(out, "%s%s%ld", i ? "," : "", i % 16 ? " " : "\n    ", sls[i]);
    fprintf(out, "\n};\n");
    if (out != stdout) fclose(out);
    fprintf(stderr, "q: %d, rows: %d, coefficients: %d, nq:", (int)allq.size(), (int)(rows.size() / 3),
            (int)sls.size());
    for (int i = 0; i < 9; i++) fprintf(stderr, " %d", nq[i]);
    fprintf(stderr, "\n");
    return 0;
}
