/*
 * Multiplies byte slices by a constant in GF(2^8) and picks the fastest routine the processor can
 * run. The processor's features are read once and matched against an ordered table of members, and
 * the first match supplies both the multiply and the multiply-accumulate function. Thin wrappers
 * give the pointer-based vector kernels the same span signature as the scalar loops, so callers
 * can use any pair alike.
 */
#include "fec/gf256/galois.h"

#include <algorithm>
#include <cassert>

#include "fec/gf256/kernels.h"

namespace kestrolan::fec::gf256 {

// One table row holds the products of c with every byte value. For c = 2, input 0x80 doubles to
// 0x100, which the polynomial 0x11D reduces to 0x1D.
void mul_slice_scalar(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    const std::uint8_t* row = kTables.mul_table[c];
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) output[i] = row[input[i]];
}

void mul_slice_xor_scalar(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    const std::uint8_t* row = kTables.mul_table[c];
    const std::size_t n = std::min(input.size(), output.size());
    for (std::size_t i = 0; i < n; ++i) output[i] ^= row[input[i]];
}

// The vector members write input.size() bytes; a shorter output is a caller bug.
#define KESTROLAN_GF256_WRAP(name)                                                                          \
    void wrap_##name(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) { \
        assert(output.size() >= input.size());                                                              \
        name(c, input.data(), output.data(), input.size());                                                 \
    }
KESTROLAN_GF256_WRAP(mul_slice_ssse3)
KESTROLAN_GF256_WRAP(mul_slice_xor_ssse3)
KESTROLAN_GF256_WRAP(mul_slice_avx2)
KESTROLAN_GF256_WRAP(mul_slice_xor_avx2)
KESTROLAN_GF256_WRAP(mul_slice_gfni_sse)
KESTROLAN_GF256_WRAP(mul_slice_xor_gfni_sse)
KESTROLAN_GF256_WRAP(mul_slice_gfni_avx2)
KESTROLAN_GF256_WRAP(mul_slice_xor_gfni_avx2)
#undef KESTROLAN_GF256_WRAP

CpuFeatures cpu_features() {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const CpuFeatures features = [] {
        __builtin_cpu_init();
        CpuFeatures f;
        f.ssse3 = __builtin_cpu_supports("ssse3");
        f.avx2 = __builtin_cpu_supports("avx2");
        f.gfni = __builtin_cpu_supports("gfni");
        f.avx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
                   __builtin_cpu_supports("avx512vl");
        return f;
    }();
    return features;
}

std::span<const MulSliceMember> mul_slice_members() {
    // Order is priority, so a new member must stand ahead of the slower ones it should beat, and
    // scalar must stay last because it accepts every processor. Static storage keeps the returned
    // span valid after the call.
    static constexpr MulSliceMember kMembers[] = {
        {"gfni_avx2",
         [](const CpuFeatures& f) { return f.gfni && f.avx2; },
         {wrap_mul_slice_gfni_avx2, wrap_mul_slice_xor_gfni_avx2}},
        {"avx2", [](const CpuFeatures& f) { return f.avx2; }, {wrap_mul_slice_avx2, wrap_mul_slice_xor_avx2}},
        {"gfni_sse",
         [](const CpuFeatures& f) { return f.gfni; },
         {wrap_mul_slice_gfni_sse, wrap_mul_slice_xor_gfni_sse}},
        {"ssse3", [](const CpuFeatures& f) { return f.ssse3; }, {wrap_mul_slice_ssse3, wrap_mul_slice_xor_ssse3}},
        {"scalar", [](const CpuFeatures&) { return true; }, {mul_slice_scalar, mul_slice_xor_scalar}},
    };
    return kMembers;
}

MulSlicePair detect_mul_slice() {
    const CpuFeatures features = cpu_features();
    for (const MulSliceMember& member : mul_slice_members()) {
        if (member.supported(features)) return member.pair;
    }
    return {mul_slice_scalar, mul_slice_xor_scalar};
}

}  // namespace kestrolan::fec::gf256
