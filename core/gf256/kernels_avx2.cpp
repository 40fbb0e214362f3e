// Built with -mavx2.
#include <immintrin.h>

#include "gf256/kernels.h"
#include "gf256/tables.h"

namespace kestrolan::gf256::kernels {
namespace {

// Multiplication by c is linear over XOR, so c\*x is the XOR of two products, one per half of x,
// each found by a 16-entry lookup. Byte 0xA7 takes entry 7 of low and entry 10 of high.
template <bool kAccumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    // The 16-byte nibble tables repeated in both lanes: VPSHUFB looks up per lane.
    const __m256i low = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kTables.mul_table_low[c])));
    const __m256i high = _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kTables.mul_table_high[c])));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // The shift works on 64-bit lanes and drags bits in from the neighbouring byte; the mask
        // clears them, since a set top bit would make the shuffle return 0.
        __m256i y = _mm256_xor_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, mask)),
                                     _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
        if constexpr (kAccumulate) y = _mm256_xor_si256(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), y);
    }
    // The tail goes bytewise through the full product row: with len 70 the vectors cover 64 bytes
    // and this loop the last 6.
    const std::uint8_t* row = kTables.mul_table[c];
    for (; i < len; ++i) out[i] = kAccumulate ? static_cast<std::uint8_t>(out[i] ^ row[in[i]]) : row[in[i]];
}

}  // namespace

void mul_slice_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<false>(c, in, out, len);
}
void mul_slice_xor_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    run<true>(c, in, out, len);
}

}  // namespace kestrolan::gf256::kernels
