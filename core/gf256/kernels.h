// The vector members of the multiply kernel family, one file each, every file
// compiled for its own instruction set. Call one only when the processor has
// what it needs (see galois.h). Plain pointers on purpose: these files must
// not instantiate inline library code for a wider instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrolan::gf256::kernels {

void mul_slice_ssse3(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_ssse3(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);

}  // namespace kestrolan::gf256::kernels
