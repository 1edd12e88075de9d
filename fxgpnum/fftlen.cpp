// FFT length tables and the three length searches: the shortest length at
// which the estimated bits per double of a product stay within the limit.
#include <cmath>
#include <cstdint>

#include "fxgpnum/fxgpnum.h"

// Rows (maximum bits, FFT length), ended by (0, 0).
const int xfxtablep[][2] = {
    {739, 32}, {1095, 48}, {1465, 64}, {2173, 96}, {2897, 128}, {4295, 192}, {5729, 256},
    {8493, 384}, {11319, 512}, {16779, 768}, {22381, 1024}, {33189, 1536}, {44221, 2048},
    {65519, 3072}, {87271, 4096}, {129600, 6144}, {172800, 8192}, {256200, 12288}, {340800, 16384},
    {505700, 24576}, {672300, 32768}, {836000, 40960}, {999000, 49152}, {1327000, 65536},
    {1482000, 73728}, {1650000, 81920}, {1970000, 98304}, {2448000, 122880}, {2618000, 131072},
    {2930000, 147456}, {3255000, 163840}, {3891000, 196608}, {5167000, 262144}, {5773000, 294912},
    {6432000, 327680}, {7689000, 393216}, {9545000, 491520}, {10190000, 524288}, {11400000, 589824},
    {12660000, 655360}, {15130000, 786432}, {15740000, 819200}, {16890000, 884736},
    {18820000, 983040}, {20080000, 1048576}, {22510000, 1179648}, {24980000, 1310720},
    {27930000, 1474560}, {29800000, 1572864}, {31060000, 1638400}, {33350000, 1769472},
    {37110000, 1966080}, {39550000, 2097152}, {44270000, 2359296}, {46050000, 2457600},
    {49170000, 2621440}, {55050000, 2949120}, {58760000, 3145728}, {61130000, 3276800},
    {65820000, 3538944}, {73080000, 3932160}, {75890000, 4096000}, {77950000, 4194304},
    {87170000, 4718592}, {90920000, 4915200}, {96940000, 5242880}, {108600000, 5898240},
    {115800000, 6291456}, {120500000, 6553600}, {129400000, 7077888}, {143700000, 7864320},
    {149700000, 8192000}, {153400000, 8388608}, {171700000, 9437184}, {178900000, 9830400},
    {190700000, 10485760}, {213600000, 11796480}, {228000000, 12582912}, {237200000, 13107200},
    {254500000, 14155776}, {283500000, 15728640}, {295000000, 16384000}, {302400000, 16777216},
    {338900000, 18874368}, {352400000, 19660800}, {375900000, 20971520}, {419600000, 23592960},
    {449200000, 25165824}, {467200000, 26214400}, {501700000, 28311552}, {557100000, 31457280},
    {580600000, 32768000}, {594800000, 33554432}, {0, 0}
};

// Finer-grained table for the irrational search; the generic and zero-padded searches use the one
// above. Both columns must stay ascending, because the row walk takes the first row that is
// accepted and the capacity lookup stops at the first longer length. The (0, 0) row is the only
// end mark the readers have.
const int xfxtable[][2] = {
    {743, 32}, {1099, 48}, {1469, 64}, {1827, 80}, {2179, 96}, {2539, 112}, {2905, 128},
    {3613, 160}, {4311, 192}, {5029, 224}, {5755, 256}, {7149, 320}, {8527, 384}, {9933, 448},
    {11359, 512}, {14119, 640}, {16839, 768}, {19639, 896}, {22477, 1024}, {27899, 1280},
    {33289, 1536}, {38799, 1792}, {44339, 2048}, {55099, 2560}, {65729, 3072}, {76559, 3584},
    {87549, 4096}, {108800, 5120}, {129900, 6144}, {151300, 7168}, {172800, 8192}, {214400, 10240},
    {256000, 12288}, {297700, 14336}, {340600, 16384}, {424300, 20480}, {506900, 24576},
    {590600, 28672}, {673100, 32768}, {836800, 40960}, {999900, 49152}, {1164000, 57344},
    {1245000, 61440}, {1327000, 65536}, {1486000, 73728}, {1653000, 81920}, {1731000, 86016},
    {1975000, 98304}, {2300000, 114688}, {2457000, 122880}, {2622000, 131072}, {2937000, 147456},
    {3260000, 163840}, {3897000, 196608}, {4538000, 229376}, {4846000, 245760}, {5168000, 262144},
    {5790000, 294912}, {6435000, 327680}, {6749000, 344064}, {7692000, 393216}, {8012000, 409600},
    {8958000, 458752}, {9567000, 491520}, {10180000, 524288}, {11130000, 573440},
    {11430000, 589824}, {12680000, 655360}, {13300000, 688128}, {14180000, 737280},
    {15160000, 786432}, {15770000, 819200}, {16940000, 884736}, {17640000, 917504},
    {18800000, 983040}, {19740000, 1032192}, {20090000, 1048576}, {21930000, 1146880},
    {22510000, 1179648}, {23440000, 1228800}, {24980000, 1310720}, {26200000, 1376256},
    {27990000, 1474560}, {29870000, 1572864}, {31060000, 1638400}, {32590000, 1720320},
    {33450000, 1769472}, {34750000, 1835008}, {37130000, 1966080}, {38660000, 2048000},
    {38880000, 2064384}, {39530000, 2097152}, {43220000, 2293760}, {44380000, 2359296},
    {46170000, 2457600}, {49250000, 2621440}, {51660000, 2752512}, {53740000, 2867200},
    {55180000, 2949120}, {58850000, 3145728}, {61220000, 3276800}, {64230000, 3440640},
    {65950000, 3538944}, {68490000, 3670016}, {73180000, 3932160}, {76210000, 4096000},
    {76790000, 4128768}, {77990000, 4194304}, {85200000, 4587520}, {87400000, 4718592},
    {91020000, 4915200}, {97020000, 5242880}, {101700000, 5505024}, {105900000, 5734400},
    {108700000, 5898240}, {115800000, 6291456}, {120500000, 6553600}, {126400000, 6881280},
    {129700000, 7077888}, {134800000, 7340032}, {144000000, 7864320}, {149900000, 8192000},
    {151000000, 8257536}, {153300000, 8388608}, {167600000, 9175040}, {172200000, 9437184},
    {179100000, 9830400}, {190600000, 10485760}, {200300000, 11010048}, {208300000, 11468800},
    {214000000, 11796480}, {228400000, 12582912}, {237100000, 13107200}, {249100000, 13762560},
    {255300000, 14155776}, {265600000, 14680064}, {283900000, 15728640}, {295500000, 16384000},
    {297800000, 16515072}, {302400000, 16777216}, {329800000, 18350080}, {339200000, 18874368},
    {352900000, 19660800}, {375900000, 20971520}, {394700000, 22020096}, {410600000, 22937600},
    {421100000, 23592960}, {449200000, 25165824}, {467500000, 26214400}, {490100000, 27525120},
    {503100000, 28311552}, {522800000, 29360128}, {558300000, 31457280}, {581500000, 32768000},
    {585300000, 33030144}, {595800000, 33554432}, {0, 0}
};

// Bits per word, about S/L + 1 rounded to the nearest integer. The division is real, not integer,
// so an exact fit still gets the extra bit: S = 1024, L = 512 gives floor(2.998 + 0.5) = 3, not 2.
double fftlen_bw(double S, double L)
{
    return std::floor((S + L - 1.0) / L + 0.5);
}

namespace {

enum search_kind { SEARCH_GENERIC, SEARCH_ZEROPAD, SEARCH_IRRATIONAL };

// Inputs of one search, constant while the length varies. f, g and logc stay 0 except for the
// irrational search, and U serves only the row test.
struct search_args {
    search_kind kind;
    double S;          // size in bits
    double U;          // n*log2 b
    double b;          // the caller's b
    double J;          // log2 MAXMULCONST
    double f;          // bit length of k
    double g;          // log2 k
    double logc;       // log2 |c|
};

// Estimated bits of a convolution term at length L: twice the word size, as two words are
// multiplied, plus J for the small multiplier. The irrational form also pays for k, for |c| (half
// of logc, doubled) and for a term that grows slowly with L.
double estimate(const search_args &a, double L)
{
    switch (a.kind) {
    case SEARCH_GENERIC:
        return 2.0 * fftlen_bw(a.S, L) + a.J + 2.0;
    case SEARCH_ZEROPAD:
        return 2.0 * fftlen_bw(a.S, L) + a.J;
    default:
        return 2.0 * (fftlen_bw(a.S, L) + 0.5 * a.logc) + a.f + a.J + 0.6 * std::log2(L);
    }
}

bool skip_row(const search_args &a, const int *row)
{
    // The table's short rows are thus never a starting point, however small the number.
    if (row[1] < 512)
        return true;
    if (a.U / row[1] > 26.0)
        return true;
    // The size must lie strictly below the row's maximum; an equal size moves on to the next row.
    if (a.S >= row[0])
        return true;
    // This rejects every row alike, so an irrational search with k >= 2^34 finds no starting row
    // and ends with fits = 0.
    if (a.kind == SEARCH_IRRATIONAL && a.g >= 34.0)
        return true;
    return false;
}

int table_rows(const int (*t)[2])
{
    int r = 0;
    while (t[r][0] != 0 || t[r][1] != 0)
        r++;
    return r;
}

// The row walk, growth and FFT_Increment steps shared by the three searches.
int row_walk(const int (*table)[2], const search_args &a, int *fits)
{
    // Example for the generic search with b = 2, S = 11000, FFTINC = 0, MAXMULCONST = 1 and MAXBPD
    // not the tighter bound: the first accepted row is (11319, 512), so the limit is 2 * 11319 /
    // 512 = 44.2. At 512 the estimate is 2 * 22 + 2 = 46, too much; one step of 32 gives 544,
    // where it is 2 * 21 + 2 = 44, and 544 is returned.
    int rows = table_rows(table);
    int start = -1;
    bool moved = false;
    for (int r = 0; r < rows; r++) {
        if (skip_row(a, table[r]))
            continue;
        // FFTINC acts twice: here, once, as a number of rows beyond the first accepted one, and
        // after the growth loop as that many extra steps. If it runs past the last row, no row is
        // chosen and the search fails.
        if (FFTINC > 0 && !moved) {
            moved = true;
            if (FFTINC >= rows - r)
                break;
            r += FFTINC;
            if (skip_row(a, table[r]))
                continue;
        }
        start = r;
        break;
    }
    double L, step, limit;
    if (start >= 0) {
        L = table[start][1];
        // The limit comes from the starting row and is not recomputed while L grows.
        limit = a.b * table[start][0] / L;
        if (limit > MAXBPD)
            limit = MAXBPD;
    } else {
        // Nothing accepted: grow from the last row with a limit nothing fits.
        L = rows > 0 ? table[rows - 1][1] : 512;
        limit = MAXBPD < 0.0 ? MAXBPD : 0.0;
    }
    // One sixteenth of the starting length, fixed for the whole growth.
    step = L > 15 ? std::floor(L / 16) : 1;
    bool ok = true;
    while (estimate(a, L) > limit) {
        L += step;
        if (L > FFTLEN_CAP) {
            ok = false;
            break;
        }
    }
    if (FFTINC > 0)
        L += FFTINC * step;
    // The extra steps may carry the length past the cap as well.
    if (L > FFTLEN_CAP) {
        // A failed search returns exactly one step above FFTLEN_CAP, however large FFTINC is, so a
        // caller that passes no fits pointer can still recognise it.
        ok = false;
        L = FFTLEN_CAP + step;
    }
    if (fits)
        *fits = ok ? 1 : 0;
    return (int)L;
}

double bit_length_of_k(double k)
{
    // Written as a negation so that a NaN is caught along with values below 1.
    if (!(k >= 1.0))
        return 0.0;
    int e;
    // frexp leaves a fraction in [0.5, 1), so e is the bit length of the integer part: k = 5 gives
    // 3, k = 8 gives 4.
    std::frexp(k, &e);
    return (double)e;
}

search_args base_args(search_kind kind, double S, unsigned long b, unsigned long n)
{
    search_args a;
    a.kind = kind;
    a.S = S;
    a.U = (double)n * std::log2((double)b);
    a.b = (double)b;
    // MAXMULCONST is read at this moment, so it must be positive and already set when a search is
    // called; 1 adds nothing, 3 adds about 1.58 bits.
    a.J = std::log2(MAXMULCONST);
    a.f = 0.0;
    a.g = 0.0;
    a.logc = 0.0;
    return a;
}

}  // namespace

// Sizes the transform for twice V bits plus a margin. With V = 100000, S is 200052 and the walk
// starts at length 12288, where the irrational search would start at 5120.
int fftlen_search_generic(uint64_t V, unsigned long b, unsigned long n, int *fits)
{
    search_args a = base_args(SEARCH_GENERIC, 2.0 * (double)V + 52.0, b, n);
    return row_walk(xfxtablep, a, fits);
}

int fftlen_search_zeropad(uint64_t V, unsigned long b, unsigned long n, int *fits)
{
    search_args a = base_args(SEARCH_ZEROPAD, 2.0 * (double)V + 32.0, b, n);
    return row_walk(xfxtablep, a, fits);
}

// S is V itself, without doubling, which is why this form gets by with shorter transforms. c must
// not be 0: its logarithm would be minus infinity and make the estimate meet the limit at once.
int fftlen_search_irrational(uint64_t V, double k, unsigned long b, unsigned long n, long c, int *fits)
{
    search_args a = base_args(SEARCH_IRRATIONAL, (double)V, b, n);
    a.f = bit_length_of_k(k);
    a.g = k > 0.0 ? std::log2(k) : 0.0;
    a.logc = std::log2(std::fabs((double)c));
    return row_walk(xfxtable, a, fits);
}

// Walks the lengths m * 2^i with m = 5..8, which ascend without gaps or repeats (80, 96, 112, 128,
// 160, ...), and returns the one after the first that is >= T. T = 100 stops at 112 and returns
// 128; so does T = 112.
int fftlen_grid_next(int T)
{
    bool found = false;
    for (int i = 4; i < 40; i++) {
        for (int m = 5; m <= 8; m++) {
            // Widened before the shift, since the larger i would overflow an int.
            long long L = (long long)m << i;
            if (found)
                return (int)L;
            if (L >= T)
                found = true;
        }
    }
    return FFTLEN_CAP;
}

// Maximum bits of the longest row not exceeding L, so a length between rows gets the lower row's
// figure: L = 100 in xfxtable gives 2179, from row 96. A length below the first row gives 0.
int fftlen_table_capacity(const int (*table)[2], int L)
{
    int cap = 0;
    for (int r = 0; table[r][0] != 0 || table[r][1] != 0; r++) {
        if (table[r][1] > L)
            break;
        cap = table[r][0];
    }
    return cap;
}
