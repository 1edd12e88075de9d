// Giant integers: sign-magnitude integers in base 65536.
//
// Result convention: the LAST argument receives the result (addg(a, b) sets
// b = b + a), except powermod, powermodg and power, which write their FIRST
// argument, and gtoc, which writes the text buffer given second. Operands must
// be normalised (top digit non-zero, zero has sign 0); results are normalised.
// The caller sizes a result giant for the largest value it can receive.
//
// Fatal exits (no message unless noted): 2 when a result reaches the size
// limit, 3 when a divisor or modulus is not positive, 4 when an allocation
// cannot be met or an argument is out of range (with a message on stderr).
#ifndef KBN_GIANTS_H
#define KBN_GIANTS_H

#include <cstdint>
#include <gmp.h>

struct giantstruct {
    int32_t sign;        // digits in use, negative for a negative value, 0 for zero
    uint16_t digits[];   // magnitude, least significant digit first
};
typedef giantstruct *giant;

// Largest size limit in digits (2^29).
#define GIANT_MAX_DIGITS (1 << 29)

// ---- Library state ----
// Written by the allocator and scratch stack (giants.cpp); read there and by
// the tests of the stack.
extern int current_max_size;   // size limit in digits; raised by newgiant, never lowered
extern int stack_glen;         // nominal digit capacity of a scratch giant
extern int cur_stack_size;     // scratch slots in the stack (a multiple of 16)
extern int cur_stack_elem;     // scratch slots lent out
extern giant cur_den;          // last divisor of the reciprocal cache (giantdiv.cpp); read by the cache tests

// ---- Allocation and scratch stack ----
giant newgiant(int n);         // value 0, room for n+2 digits; release with free()
giant popg(void);              // lend a scratch giant of value 0
void pushg(int k);             // return the k most recently lent scratch giants

// ---- Queries and comparison ----
int bitlen(giant g);
int bitval(giant g, int i);
int isone(giant g);
int isZero(giant g);
int gcompg(giant a, giant b);  // 1, 0 or -1 for a > b, a = b, a < b

// ---- Copies and word conversions ----
void gtog(giant src, giant dst);
void itog(int i, giant g);
int gtoi(giant g);

// ---- Additive arithmetic and shifts ----
void addg(giant a, giant b);           // b = b + a (a may be b)
void subg(giant a, giant b);           // b = b - a (a may be b)
void iaddg(int i, giant g);            // g = g + i
void smulg(int m, giant g);            // g = g * (m mod 65536)
void gshiftleft(int bits, giant g);    // |g| <<= bits, sign kept
void gshiftright(int bits, giant g);   // |g| >>= bits, sign kept
void normal_addg(giant a, giant b);    // b = |b| + |a|
void normal_subg(giant a, giant b);    // b = |b| - |a|, |a| <= |b|
void reverse_subg(giant a, giant b);   // b = |a| - |b|, |a| > |b|

// ---- Multiplication ----
void setmulmode(int mode);
void mulg(giant a, giant b);           // b = a * b (a may be b: b = b^2)
void squareg(giant g);                 // g = g^2
void auxmulg(giant a, giant b);        // same as mulg
void grammarmulg(giant a, giant b);    // schoolbook product
void grammarsquareg(giant g);          // schoolbook square
void karatmulg(giant a, giant b);      // Karatsuba product
void karatsquareg(giant g);            // Karatsuba square
void FFTmulg(giant a, giant b);        // product through GMP
void FFTsquareg(giant g);              // square through GMP

// ---- Division, remainder, inverse, gcd, powering ----
void make_recip(giant d, giant r);     // r = reciprocal of d > 0
void divg(giant d, giant n);           // n = n / d, truncated toward zero
void modg(giant d, giant n);           // n = n mod d in [0, d)
int invg(giant n, giant x);            // x = x^-1 mod n and 1, or x = gcd and 0
void gcdg(giant a, giant b);           // b = gcd(a, b) by the binary algorithm
void bgcdg(giant a, giant b);          // the binary gcd itself
void powermod(giant x, int e, giant m);    // x = x^e mod m
void powermodg(giant x, giant e, giant m); // x = x^|e| mod m
void powerg(int b, int e, giant g);    // g = b^e

// ---- Decimal text and word operations ----
void ctog(const char *s, giant g);     // g = leading decimal digits of s
void gtoc(giant g, char *buf, int len);// buf = decimal text of g >= 0 (low len-1 digits)
int gmodi(uint64_t n, giant g);        // (|g| mod n) with the sign of g
void ulmulg(uint64_t u, giant g);      // g = g * (u mod 2^32)
void power(giant g, int e);            // g = g^e
int gnbdg(giant g, int base);          // digit count of g in base

// ---- GMP bridge and GMP-backed operations ----
void gtompz(giant g, mpz_t z);         // z = g (z initialised by the caller)
void mpztog(const mpz_t z, giant g);   // g = z (g must have room)
void fxgpuldivg(uint64_t u, giant g);  // g = g / u, exact division
void fxgpdivg(giant d, giant g);       // g = g / d, exact division
void fxgpgcdg(giant a, giant b);       // b = gcd(a, b)
int fxgpinvg(giant n, giant x);        // x = x^-1 mod n and non-zero, or x = gcd and 0

#endif
