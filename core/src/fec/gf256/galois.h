// GF(2^8) arithmetic (polynomial 0x11D, generator 2) and the byte-slice
// multiply kernels the Reed-Solomon codec runs on.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {

inline std::uint8_t mul(std::uint8_t a, std::uint8_t b) { return kTables.mul_table[a][b]; }

// The inverse of a non-zero element; 0 has none and yields 0 here.
inline std::uint8_t inv(std::uint8_t a) { return a == 0 ? 0 : kTables.exp_table[255 - kTables.log_table[a]]; }

// a^n, with 0^0 = 1.
inline std::uint8_t pow(std::uint8_t a, std::size_t n) {
    if (n == 0) return 1;
    if (a == 0) return 0;
    return kTables.exp_table[(n * kTables.log_table[a]) % 255];
}

// multiply:            output[k]  = c * input[k]
// multiply-accumulate: output[k] ^= c * input[k]
// Scalar members work on min(input, output) bytes; vector members on the
// input length and need an output at least as long.
using MulSliceFn = void (*)(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

struct MulSlicePair {
    MulSliceFn mul;
    MulSliceFn mul_xor;
};

void mul_slice_scalar(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void mul_slice_xor_scalar(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

void wrap_mul_slice_ssse3(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_xor_ssse3(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_avx2(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_xor_avx2(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_xor_gfni_sse(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);
void wrap_mul_slice_xor_gfni_avx2(std::uint8_t c, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

// Processor features the members need, read once at run time.
struct CpuFeatures {
    bool ssse3 = false;
    bool avx2 = false;
    bool gfni = false;
    bool avx512 = false;  // F, BW and VL, with the registers enabled by the OS
};
CpuFeatures cpu_features();

// Every member of the kernel family with what it needs, best first in the
// order detect_mul_slice tries them.
struct MulSliceMember {
    std::string_view name;
    bool (*supported)(const CpuFeatures&);
    MulSlicePair pair;
};
std::span<const MulSliceMember> mul_slice_members();

// The pair to use on this processor: GFNI+AVX2, AVX2, GFNI, SSSE3, scalar.
MulSlicePair detect_mul_slice();

}  // namespace kestrolan::fec::gf256
