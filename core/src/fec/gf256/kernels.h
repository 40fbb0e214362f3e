// The vector members of the multiply kernel family, one file each, every file
// compiled for its own instruction set. Call one only when the processor has
// what it needs (see galois.h). Plain pointers on purpose: these files must
// not instantiate inline library code for a wider instruction set.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrolan::fec::gf256 {

void mul_slice_ssse3(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_ssse3(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_gfni_sse(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);
void mul_slice_xor_gfni_avx2(std::uint8_t c, const std::uint8_t* in, std::uint8_t* out, std::size_t len);

}  // namespace kestrolan::fec::gf256

namespace kestrolan::fec::gf256 {

// Several outputs per pass over the inputs, the products summed in
// registers: out[r][k] = XOR over j of coef[r * n_in + j] * in[j][k], for
// r < n_out and k in [offset, offset + len). The same bytes as running the
// member kernels input by input. Outputs must not overlap the inputs.
void dot_avx2(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
              std::size_t n_out, std::size_t offset, std::size_t len);
void dot_gfni_avx2(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef, std::uint8_t* const* out,
                   std::size_t n_out, std::size_t offset, std::size_t len);
// The GFNI+AVX2 sums in 64-byte registers, for processors with AVX-512
// (F, BW and VL).
void dot_gfni_avx512(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef,
                     std::uint8_t* const* out, std::size_t n_out, std::size_t offset, std::size_t len);

}  // namespace kestrolan::fec::gf256
