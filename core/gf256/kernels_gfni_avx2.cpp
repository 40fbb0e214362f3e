// Built with -mgfni -mavx2.
#include <immintrin.h>

#include "gf256/kernels.h"
#include "gf256/tables.h"

namespace kestrolan::gf256::kernels {
namespace {

// Multiplying by a fixed c is a linear map on the eight bits of a byte, so one 8x8 bit matrix per
// c replaces the nibble lookups. The affine instruction applies whatever matrix it is given, so
// the field is set by the table, not the instruction.
template <bool kAccumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(kTables.gfni_table[c]));
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // The final 0 is the constant XORed into each result; a product needs none, as c\*0 must
        // stay 0.
        __m256i y = _mm256_gf2p8affine_epi64_epi8(x, matrix, 0);
        if constexpr (kAccumulate) y = _mm256_xor_si256(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), y);
    }
    // Fewer than 32 bytes remain here, and a short input comes straight to this loop.
    const std::uint8_t* row = kTables.mul_table[c];
    for (; i < len; ++i) out[i] = kAccumulate ? static_cast<std::uint8_t>(out[i] ^ row[in[i]]) : row[in[i]];
}

}  // namespace

void mul_slice_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<false>(c, in, out, len);
}
void mul_slice_xor_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<true>(c, in, out, len);
}

}  // namespace kestrolan::gf256::kernels
