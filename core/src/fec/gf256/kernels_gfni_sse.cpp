// Built with -mgfni (legacy SSE encoding).
#include <immintrin.h>

#include "fec/gf256/kernels.h"
#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {
namespace {

// Multiplies a byte slice by the constant c in GF(2^8), sixteen bytes per step with one affine
// instruction and the remainder through the multiplication table. The two exported functions
// differ only in kAccumulate: false overwrites out, true XORs the product into what out already
// holds.
template <bool kAccumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    const __m128i matrix = _mm_set1_epi64x(static_cast<long long>(kTables.gfni_table[c]));
    std::size_t i = 0;
    for (; i + 16 <= len; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        __m128i y = _mm_gf2p8affine_epi64_epi8(x, matrix, 0);
        if constexpr (kAccumulate) y = _mm_xor_si128(y, _mm_loadu_si128(reinterpret_cast<const __m128i*>(out + i)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), y);
    }
    const std::uint8_t* row = kTables.mul_table[c];
    // At most 15 bytes are left here: a len of 35 takes two vector steps and leaves bytes 32 to
    // 34.
    for (; i < len; ++i) out[i] = kAccumulate ? static_cast<std::uint8_t>(out[i] ^ row[in[i]]) : row[in[i]];
}

}  // namespace

void mul_slice_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<false>(c, in, out, len);
}
void mul_slice_xor_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<true>(c, in, out, len);
}

}  // namespace kestrolan::fec::gf256
