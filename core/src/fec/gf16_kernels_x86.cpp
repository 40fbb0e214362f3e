// Vector row kernels of the GF(2^16) codec. Each function carries its own
// target attribute, so this file builds for baseline x86-64 and the caller
// picks a set only when the processor has the instructions.
#include <immintrin.h>

#include "fec/gf16_field.h"

namespace kestrolan::fec {
namespace {

// Forced inlining makes each helper part of the kernel that calls it. A compiler rejects this when
// the caller's target lacks a feature of the helper, so AVX2 helpers may serve the GFNI kernels
// but not the other way round.
#define KESTROLAN_AVX2 __attribute__((target("avx2"), always_inline)) inline
#define KESTROLAN_GFNI __attribute__((target("avx2,gfni"), always_inline)) inline

// t[0] to t[3] give the lo byte of the product for an element's four nibbles, starting with the
// low nibble of lo; t[4] to t[7] give the hi byte for the same nibbles.
struct Avx2Tables {
    __m256i t[8];
    __m256i mask;
};

// Overloaded on the table type, so the kernel macro can use one call for both sets. Each 16-byte
// table goes into both 128-bit lanes because the byte shuffle looks up within its own lane.
KESTROLAN_AVX2 void load_tables(const Multiplier& m, Avx2Tables& out) {
    for (int k = 0; k < 8; ++k)
        out.t[k] = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(m.nibble[k])));
    out.mask = _mm256_set1_epi8(0x0f);
}

// (lo, hi) *= m, by four nibble look-ups per output byte.
KESTROLAN_AVX2 void mul_avx2(const Avx2Tables& t, __m256i& lo, __m256i& hi) {
    // Multiplication distributes over XOR, so a product is the XOR of the products of the
    // element's four nibbles. With lo = 0xCD and hi = 0xAB, n0 to n3 are 0xD, 0xC, 0xB and 0xA,
    // and the new lo is t[0][0xD] ^ t[1][0xC] ^ t[2][0xB] ^ t[3][0xA].
    const __m256i n0 = _mm256_and_si256(lo, t.mask);
    // The shift works on 64-bit words, so bits of the neighbouring byte slide in; the mask removes
    // them. It also keeps bit 7 of the index clear, which would make the shuffle return zero.
    const __m256i n1 = _mm256_and_si256(_mm256_srli_epi64(lo, 4), t.mask);
    const __m256i n2 = _mm256_and_si256(hi, t.mask);
    const __m256i n3 = _mm256_and_si256(_mm256_srli_epi64(hi, 4), t.mask);
    lo = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.t[0], n0), _mm256_shuffle_epi8(t.t[1], n1)),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.t[2], n2), _mm256_shuffle_epi8(t.t[3], n3)));
    hi = _mm256_xor_si256(_mm256_xor_si256(_mm256_shuffle_epi8(t.t[4], n0), _mm256_shuffle_epi8(t.t[5], n1)),
                          _mm256_xor_si256(_mm256_shuffle_epi8(t.t[6], n2), _mm256_shuffle_epi8(t.t[7], n3)));
}

// A 16x16 bit matrix cut into 8x8 blocks: a[0] takes lo to lo, a[1] hi to lo, a[2] lo to hi and
// a[3] hi to hi.
struct GfniTables {
    __m256i a[4];
};

KESTROLAN_GFNI void load_tables(const Multiplier& m, GfniTables& out) {
    // The affine instruction applies the matrix in each 64-bit word to the eight bytes of the same
    // word, so the matrix is repeated in all four words.
    for (int k = 0; k < 4; ++k) out.a[k] = _mm256_set1_epi64x(static_cast<long long>(m.affine[k]));
}

// (lo, hi) *= m: each output byte is two 8x8 bit-matrix products.
KESTROLAN_GFNI void mul_gfni(const GfniTables& t, __m256i& lo, __m256i& hi) {
    // Held aside until hi is done, since the hi product still needs the old lo.
    const __m256i new_lo =
        _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, t.a[0], 0), _mm256_gf2p8affine_epi64_epi8(hi, t.a[1], 0));
    hi = _mm256_xor_si256(_mm256_gf2p8affine_epi64_epi8(lo, t.a[2], 0), _mm256_gf2p8affine_epi64_epi8(hi, t.a[3], 0));
    lo = new_lo;
}

KESTROLAN_AVX2 __m256i load(const std::uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
KESTROLAN_AVX2 void store(std::uint8_t* p, __m256i v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }

// Works in whole 64-byte steps with no tail loop, so bytes must be a multiple of 64: a length of
// 100 would touch 128 bytes.
__attribute__((target("avx2"))) void xor_rows_avx2(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; i += 64) {
        store(dst + i, _mm256_xor_si256(load(dst + i), load(src + i)));
        store(dst + i + 32, _mm256_xor_si256(load(dst + i + 32), load(src + i + 32)));
    }
}

// Defines three kernels for one instruction set. Rows are 64-byte blocks, 32 lo bytes then the 32
// matching hi bytes, so the multiple-of-64 rule holds here too. The forward butterfly does x ^= m
// * y, then y ^= x with the new x; mul_fn works in place, so it gets a copy of y. The inverse
// undoes these steps in reverse order: y ^= x, then x ^= m * y. With m = 1, x = 5 and y = 3 become
// 6 and 5, and the inverse restores 5 and 3.
#define KESTROLAN_DEFINE_ROW_KERNELS(suffix, target_list, TableType, mul_fn)                                    \
    __attribute__((target(target_list))) void mul_rows_##suffix(std::uint8_t* dst, const std::uint8_t* src,     \
                                                                const Multiplier& m, std::size_t bytes) {       \
        TableType t;                                                                                            \
        load_tables(m, t);                                                                                      \
        for (std::size_t i = 0; i < bytes; i += 64) {                                                           \
            __m256i lo = load(src + i);                                                                         \
            __m256i hi = load(src + i + 32);                                                                    \
            mul_fn(t, lo, hi);                                                                                  \
            store(dst + i, lo);                                                                                 \
            store(dst + i + 32, hi);                                                                            \
        }                                                                                                       \
    }                                                                                                           \
    __attribute__((target(target_list))) void fft_butterfly_##suffix(std::uint8_t* x, std::uint8_t* y,          \
                                                                     const Multiplier& m, std::size_t bytes) {  \
        TableType t;                                                                                            \
        load_tables(m, t);                                                                                      \
        for (std::size_t i = 0; i < bytes; i += 64) {                                                           \
            __m256i ylo = load(y + i);                                                                          \
            __m256i yhi = load(y + i + 32);                                                                     \
            __m256i plo = ylo;                                                                                  \
            __m256i phi = yhi;                                                                                  \
            mul_fn(t, plo, phi);                                                                                \
            const __m256i xlo = _mm256_xor_si256(load(x + i), plo);                                             \
            const __m256i xhi = _mm256_xor_si256(load(x + i + 32), phi);                                        \
            store(x + i, xlo);                                                                                  \
            store(x + i + 32, xhi);                                                                             \
            store(y + i, _mm256_xor_si256(ylo, xlo));                                                           \
            store(y + i + 32, _mm256_xor_si256(yhi, xhi));                                                      \
        }                                                                                                       \
    }                                                                                                           \
    __attribute__((target(target_list))) void ifft_butterfly_##suffix(std::uint8_t* x, std::uint8_t* y,         \
                                                                      const Multiplier& m, std::size_t bytes) { \
        TableType t;                                                                                            \
        load_tables(m, t);                                                                                      \
        for (std::size_t i = 0; i < bytes; i += 64) {                                                           \
            const __m256i xlo = load(x + i);                                                                    \
            const __m256i xhi = load(x + i + 32);                                                               \
            const __m256i ylo = _mm256_xor_si256(load(y + i), xlo);                                             \
            const __m256i yhi = _mm256_xor_si256(load(y + i + 32), xhi);                                        \
            store(y + i, ylo);                                                                                  \
            store(y + i + 32, yhi);                                                                             \
            __m256i plo = ylo;                                                                                  \
            __m256i phi = yhi;                                                                                  \
            mul_fn(t, plo, phi);                                                                                \
            store(x + i, _mm256_xor_si256(xlo, plo));                                                           \
            store(x + i + 32, _mm256_xor_si256(xhi, phi));                                                      \
        }                                                                                                       \
    }

KESTROLAN_DEFINE_ROW_KERNELS(avx2, "avx2", Avx2Tables, mul_avx2)
KESTROLAN_DEFINE_ROW_KERNELS(gfni, "avx2,gfni", GfniTables, mul_gfni)
#undef KESTROLAN_DEFINE_ROW_KERNELS

}  // namespace

// Returns true only when the processor can run the requested kind. Otherwise, or for a kind with
// no branch here, it returns false and leaves out untouched; it does not fall back to another set.
bool x86_kernels(KernelKind kind, Kernels& out) {
    __builtin_cpu_init();
    const bool avx2 = __builtin_cpu_supports("avx2");
    const bool gfni = __builtin_cpu_supports("gfni");
    if (kind == KernelKind::Avx2 && avx2) {
        out = {KernelKind::Avx2, "avx2", xor_rows_avx2, mul_rows_avx2, fft_butterfly_avx2, ifft_butterfly_avx2};
        return true;
    }
    // GFNI alone is not enough, as these kernels work on 256-bit registers and XOR them with AVX2
    // instructions.
    if (kind == KernelKind::GfniAvx2 && avx2 && gfni) {
        // Plain XOR has no multiplication for GFNI to speed up, so this set reuses the AVX2
        // routine.
        out = {KernelKind::GfniAvx2, "gfni_avx2",        xor_rows_avx2,
               mul_rows_gfni,        fft_butterfly_gfni, ifft_butterfly_gfni};
        return true;
    }
    return false;
}

}  // namespace kestrolan::fec
