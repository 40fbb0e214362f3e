// Built with -mavx2.
#include <immintrin.h>

#include "fec/gf256/dot_groups.h"
#include "fec/gf256/kernels.h"
#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {
namespace {

// Multiplies 32 bytes per step, then finishes the tail from the full product table. kAccumulate is
// a compile-time choice, so the plain form never reads out.
template <bool kAccumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    // The 16-byte nibble tables repeated in both lanes: VPSHUFB looks up per lane.
    const __m256i low =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kTables.mul_table_low[c])));
    const __m256i high =
        _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kTables.mul_table_high[c])));
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        // A byte is the XOR of its two nibble parts, and so is its product: for 0x53 this is
        // low[3] ^ high[5]. The mask drops bits shifted in from the neighbouring byte.
        __m256i y = _mm256_xor_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, mask)),
                                     _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi64(x, 4), mask)));
        if constexpr (kAccumulate)
            y = _mm256_xor_si256(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), y);
    }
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

}  // namespace kestrolan::fec::gf256

namespace kestrolan::fec::gf256 {
namespace {

inline __m256i table_of(const std::uint8_t* row) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(row)));
}

// Sums kOut outputs in one pass, loading each input block once per step for all of them. coef is
// row-major: the factor for output r and input j is at r * n_in + j.
template <std::size_t kOut>
void dot_fixed(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
               std::size_t offset, std::size_t len) {
    const __m256i mask = _mm256_set1_epi8(0x0f);
    std::size_t k = offset;
    const std::size_t end = offset + len;
    auto step32 = [&](std::size_t at) {
        __m256i acc[kOut];
#pragma GCC unroll 4
        // Sums start at zero and overwrite the outputs, so with no inputs the range is filled with
        // zeros.
        for (std::size_t r = 0; r < kOut; ++r) acc[r] = _mm256_setzero_si256();
        for (std::size_t j = 0; j < n_in; ++j) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + at));
            const __m256i lo = _mm256_and_si256(x, mask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), mask);
#pragma GCC unroll 4
            for (std::size_t r = 0; r < kOut; ++r) {
                const std::uint8_t c = coef[r * n_in + j];
                acc[r] = _mm256_xor_si256(
                    acc[r], _mm256_xor_si256(_mm256_shuffle_epi8(table_of(kTables.mul_table_low[c]), lo),
                                             _mm256_shuffle_epi8(table_of(kTables.mul_table_high[c]), hi)));
            }
        }
#pragma GCC unroll 4
        for (std::size_t r = 0; r < kOut; ++r) _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + at), acc[r]);
    };
    for (; k + 32 <= end; k += 32) step32(k);
    if (k == end) return;
    // At least 32 bytes means end - 32 cannot fall before offset. With offset 0 and len 40, the
    // loop writes bytes 0 to 31 and this step writes 8 to 39. Redoing bytes 8 to 31 relies on the
    // inputs being unchanged, hence the ban on outputs overlapping them.
    if (len >= 32) {
        // Redo the last whole step of the range, overlapping the bytes already
        // written: each output byte depends on its input column only, so the
        // overlap writes the same values again.
        step32(end - 32);
        return;
    }
    // Only ranges shorter than 32 bytes get here, where a vector step would run past the end.
    for (; k < end; ++k) {
        for (std::size_t r = 0; r < kOut; ++r) {
            std::uint8_t acc = 0;
            for (std::size_t j = 0; j < n_in; ++j) acc ^= kTables.mul_table[coef[r * n_in + j]][in[j][k]];
            out[r][k] = acc;
        }
    }
}

// Entry i must handle i + 1 outputs, because dot_in_groups indexes by group size minus one. Six
// outputs run as a group of four, then one of two, with coef moved on by 4 * n_in between them.
constexpr DotGroupFn kGroups[] = {dot_fixed<1>, dot_fixed<2>, dot_fixed<3>, dot_fixed<4>};

}  // namespace

void dot_avx2(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
              std::size_t n_out, std::size_t offset, std::size_t len) {
    dot_in_groups(kGroups, in, n_in, coef, out, n_out, offset, len);
}

}  // namespace kestrolan::fec::gf256
