// Built with -mgfni -mavx512f -mavx512bw -mavx512vl. Only the fused form
// exists at this width: the member kernels stop at 32-byte registers.
#include <immintrin.h>

#include <utility>

#include "fec/gf256/dot_groups.h"
#include "fec/gf256/kernels.h"
#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {
namespace {

// The matrix of one coefficient in all eight lanes, held in a register.
// Left to itself, clang 19 folds the broadcast into the affine instruction
// as a {1to8} memory operand, and its integrated assembler encodes that form
// with the wrong displacement scale, so the instruction reads another
// coefficient's matrix. The empty asm hides the value's origin, which keeps
// the load out of the instruction under every compiler.
__attribute__((always_inline)) inline __m512i broadcast_matrix(std::uint64_t word) {
    __m512i matrix = _mm512_set1_epi64(static_cast<long long>(word));
    asm("" : "+v"(matrix));
    return matrix;
}

// kOut outputs summed in registers over kWide 64-byte registers each. Paired,
// inputs are taken two at a time so that one three-way XOR folds both
// products into the sum, which leaves the affine units as the only busy port;
// that pays when many outputs share each load. With few outputs the loads
// set the pace instead, and one input at a time with plain XORs does better:
// two outputs from ten inputs ran about a fifth faster that way on Zen 5.
template <std::size_t kOut, std::size_t kWide, bool kPaired>
void dot_fixed(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
               std::size_t offset, std::size_t len) {
    alignas(64) std::uint64_t words[256 * kOut];
    for (std::size_t j = 0; j < n_in; ++j)
        for (std::size_t r = 0; r < kOut; ++r) words[j * kOut + r] = kTables.gfni_table[coef[r * n_in + j]];

    // `mask` selects the bytes of the last register when fewer than 64
    // remain; the masked loads never touch the bytes beyond the shard.
    // Only the last, partial step needs the mask; full steps use plain loads
    // and stores.
    auto step = [&]<std::size_t kW, bool kMasked>(std::size_t at, __mmask64 mask) __attribute__((always_inline)) {
        __m512i acc[kOut][kW];
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kOut; ++r)
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w) acc[r][w] = _mm512_setzero_si512();
        auto load = [&](std::size_t j, std::size_t w) {
            const std::uint8_t* p = in[j] + at + 64 * w;
            return kMasked && w + 1 == kW ? _mm512_maskz_loadu_epi8(mask, p) : _mm512_loadu_si512(p);
        };
        std::size_t j = 0;
        for (; kPaired && j + 2 <= n_in; j += 2) {
            __m512i a[kW], b[kW];
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w) {
                a[w] = load(j, w);
                b[w] = load(j + 1, w);
            }
#pragma GCC unroll 8
            for (std::size_t r = 0; r < kOut; ++r) {
                const __m512i ma = broadcast_matrix(words[j * kOut + r]);
                const __m512i mb = broadcast_matrix(words[(j + 1) * kOut + r]);
#pragma GCC unroll 4
                for (std::size_t w = 0; w < kW; ++w)
                    acc[r][w] = _mm512_ternarylogic_epi64(acc[r][w], _mm512_gf2p8affine_epi64_epi8(a[w], ma, 0),
                                                          _mm512_gf2p8affine_epi64_epi8(b[w], mb, 0), 0x96);
            }
        }
        for (; j < n_in; ++j) {
            __m512i a[kW];
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w) a[w] = load(j, w);
#pragma GCC unroll 8
            for (std::size_t r = 0; r < kOut; ++r) {
                const __m512i ma = broadcast_matrix(words[j * kOut + r]);
#pragma GCC unroll 4
                for (std::size_t w = 0; w < kW; ++w)
                    acc[r][w] = _mm512_xor_si512(acc[r][w], _mm512_gf2p8affine_epi64_epi8(a[w], ma, 0));
            }
        }
#pragma GCC unroll 8
        for (std::size_t r = 0; r < kOut; ++r)
#pragma GCC unroll 4
            for (std::size_t w = 0; w < kW; ++w) {
                std::uint8_t* p = out[r] + at + 64 * w;
                if (kMasked && w + 1 == kW)
                    _mm512_mask_storeu_epi8(p, mask, acc[r][w]);
                else
                    _mm512_storeu_si512(p, acc[r][w]);
            }
    };

    constexpr __mmask64 kAll = ~__mmask64{0};
    std::size_t k = offset;
    const std::size_t end = offset + len;
    for (; k + 64 * kWide <= end; k += 64 * kWide) step.template operator()<kWide, false>(k, kAll);
    if (k == end) return;
    // The rest in one narrower step, only its last register masked: a pass
    // over the inputs per 64 bytes left cost 1200-byte shards about a tenth.
    const std::size_t regs = (end - k + 63) / 64;
    const std::size_t last = end - k - 64 * (regs - 1);
    const __mmask64 mask = last == 64 ? kAll : (__mmask64{1} << last) - 1;
    [&]<std::size_t... kR>(std::index_sequence<kR...>) {
        ((regs == kR + 1 ? step.template operator()<kR + 1, true>(k, mask) : void()), ...);
    }(std::make_index_sequence<kWide>{});
}

// Two outputs go four registers wide: with ten inputs, reading each input
// 256 bytes at a time beat 128 by 5-15 % on Zen 5 (three registers fell
// between; six and eight, as the step's unrolling stands, were far slower).
constexpr DotGroupFn kGroups[] = {dot_fixed<1, 4, true>, dot_fixed<2, 4, false>, dot_fixed<3, 2, true>,
                                  dot_fixed<4, 2, true>, dot_fixed<5, 2, true>,  dot_fixed<6, 2, true>,
                                  dot_fixed<7, 2, true>, dot_fixed<8, 2, true>};

}  // namespace

void dot_gfni_avx512(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef,
                     std::uint8_t* const* out, std::size_t n_out, std::size_t offset, std::size_t len) {
    dot_in_groups(kGroups, in, n_in, coef, out, n_out, offset, len);
}

}  // namespace kestrolan::fec::gf256
