// Built with -mgfni -mavx2.
#include <immintrin.h>

#include "fec/gf256/dot_groups.h"
#include "fec/gf256/kernels.h"
#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {
namespace {

template <bool kAccumulate>
void run(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len) {
    const __m256i matrix = _mm256_set1_epi64x(static_cast<long long>(kTables.gfni_table[c]));
    std::size_t i = 0;
    for (; i + 32 <= len; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
        __m256i y = _mm256_gf2p8affine_epi64_epi8(x, matrix, 0);
        if constexpr (kAccumulate)
            y = _mm256_xor_si256(y, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(out + i)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), y);
    }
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

}  // namespace kestrolan::fec::gf256

namespace kestrolan::fec::gf256 {
namespace {

// kOut outputs summed in registers over kWide 32-byte registers each: fewer
// outputs get wider steps so that enough independent work is in flight.
template <std::size_t kOut, std::size_t kWide>
void dot_fixed(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
               std::size_t offset, std::size_t len) {
    // The bit matrices side by side, input-major, so each step broadcasts
    // straight from memory without first looking up the coefficient.
    alignas(64) std::uint64_t words[256 * kOut];
    for (std::size_t j = 0; j < n_in; ++j)
        for (std::size_t r = 0; r < kOut; ++r) words[j * kOut + r] = kTables.gfni_table[coef[r * n_in + j]];

    auto step = [&]<std::size_t kW>(std::size_t at) {
        __m256i acc[kOut][kW];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kOut; ++r)
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w) acc[r][w] = _mm256_setzero_si256();
        for (std::size_t j = 0; j < n_in; ++j) {
            __m256i x[kW];
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w)
                x[w] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in[j] + at + 32 * w));
#pragma GCC unroll 8
            for (std::size_t r = 0; r < kOut; ++r) {
                const __m256i m = _mm256_set1_epi64x(static_cast<long long>(words[j * kOut + r]));
#pragma GCC unroll 4
                for (std::size_t w = 0; w < kW; ++w)
                    acc[r][w] = _mm256_xor_si256(acc[r][w], _mm256_gf2p8affine_epi64_epi8(x[w], m, 0));
            }
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kOut; ++r)
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w)
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[r] + at + 32 * w), acc[r][w]);
    };

    std::size_t k = offset;
    const std::size_t end = offset + len;
    for (; k + 32 * kWide <= end; k += 32 * kWide) step.template operator()<kWide>(k);
    for (; k + 32 <= end; k += 32) step.template operator()<1>(k);
    if (k == end) return;
    if (len >= 32) {
        // Redo the last whole step of the range, overlapping the bytes already
        // written: each output byte depends on its input column only, so the
        // overlap writes the same values again.
        step.template operator()<1>(end - 32);
        return;
    }
    for (; k < end; ++k) {
        for (std::size_t r = 0; r < kOut; ++r) {
            std::uint8_t acc = 0;
            for (std::size_t j = 0; j < n_in; ++j) acc ^= kTables.mul_table[coef[r * n_in + j]][in[j][k]];
            out[r][k] = acc;
        }
    }
}

constexpr DotGroupFn kGroups[] = {dot_fixed<1, 4>, dot_fixed<2, 4>, dot_fixed<3, 2>, dot_fixed<4, 2>,
                                  dot_fixed<5, 2>, dot_fixed<6, 1>, dot_fixed<7, 1>, dot_fixed<8, 1>};

}  // namespace

void dot_gfni_avx2(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
                   std::size_t n_out, std::size_t offset, std::size_t len) {
    dot_in_groups(kGroups, in, n_in, coef, out, n_out, offset, len);
}

}  // namespace kestrolan::fec::gf256
