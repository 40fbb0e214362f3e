// GF(2^16) (polynomial 0x1002D) with elements in the Cantor basis, the FFT
// skew factors, and the row kernels the GF(2^16) codec is built from.
//
// A row is a run of 64-byte pieces; in each piece byte k (k < 32) is the low
// byte and byte 32 + k the high byte of 16-bit symbol k. Kernels work on
// whole pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kestrolan::fec {

inline constexpr unsigned kBits = 16;
inline constexpr unsigned kOrder = 65536;
inline constexpr unsigned kModulus = 65535;  // also the logarithm of 0
inline constexpr unsigned kPolynomial = 0x1002D;
inline constexpr std::array<std::uint16_t, kBits> kCantorBasis = {0x0001, 0xACCA, 0x3C0E, 0x163E, 0xC582, 0xED2E,
                                                                  0x914C, 0x4012, 0x6C98, 0x10D8, 0x6A72, 0xB900,
                                                                  0xFDB8, 0xFB34, 0xFF38, 0x991E};
inline constexpr std::size_t kPiece = 64;

struct FieldTables {
    std::array<std::uint16_t, kOrder> log;     // log[0] = kModulus
    std::array<std::uint16_t, kOrder> exp;     // exp[kModulus] = exp[0]
    std::array<std::uint16_t, kModulus> skew;  // logarithms of the FFT skew factors
};

// Built on first use, then constant.
const FieldTables& tables();

// a * b, both in the Cantor representation.
std::uint16_t mul(std::uint16_t a, std::uint16_t b);
// a * exp(log_b); 0 stays 0.
std::uint16_t mul_log(std::uint16_t a, std::uint16_t log_b);

// (a + b) and (a - b) modulo 65535, operands below 65535.
inline std::uint32_t add_mod(std::uint32_t a, std::uint32_t b) {
    const std::uint32_t s = a + b;
    return s >= kModulus ? s - kModulus : s;
}
inline std::uint32_t sub_mod(std::uint32_t a, std::uint32_t b) { return a >= b ? a - b : a + kModulus - b; }

// A multiplier by exp(log_m), prepared for whichever kernel runs it.
struct alignas(32) Multiplier {
    std::uint16_t log_m = 0;
    std::uint8_t nibble[8][16] = {};  // [k]: low bytes (k<4) / high bytes (k>=4) of (v << 4*(k%4)) * m
    std::uint64_t affine[4] = {};     // lo->lo, hi->lo, lo->hi, hi->hi bit matrices
};

enum class KernelKind : std::uint8_t { Scalar, Avx2, GfniAvx2 };

struct Kernels {
    KernelKind kind;
    std::string_view name;
    void (*xor_rows)(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes);
    // dst = src * m
    void (*mul_rows)(std::uint8_t* dst, const std::uint8_t* src, const Multiplier& m, std::size_t bytes);
    // x ^= y * m; y ^= x
    void (*fft_butterfly)(std::uint8_t* x, std::uint8_t* y, const Multiplier& m, std::size_t bytes);
    // y ^= x; x ^= y * m
    void (*ifft_butterfly)(std::uint8_t* x, std::uint8_t* y, const Multiplier& m, std::size_t bytes);
};

Multiplier prepare(std::uint16_t log_m, KernelKind kind);

// Every kernel set this processor can run, best first; the first is the one
// the codec uses by default. The scalar set is always last.
std::span<const Kernels> available_kernels();
const Kernels& best_kernels();

}  // namespace kestrolan::fec
