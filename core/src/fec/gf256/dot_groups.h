// The outer loop of the fused sums: outputs taken a group at a time, each
// group summed by a routine fixed at compile time for its size. Internal
// linkage on purpose: every kernel file gets its own copy, compiled for its
// own instruction set, and the linker never picks one copy for all. Plain
// arrays rather than library types, for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrolan::fec::gf256 {
namespace {

// Sums outputs [0, g) of one group, g being the routine's place in the table plus one.
using DotGroupFn = void (*)(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef,
                            std::uint8_t* const* out, std::size_t offset, std::size_t len);

template <std::size_t kLargest>
void dot_in_groups(const DotGroupFn (&groups)[kLargest], const std::uint8_t* const* in, std::size_t n_in,
                   const std::uint8_t* coef, std::uint8_t* const* out, std::size_t n_out, std::size_t offset,
                   std::size_t len) {
    while (n_out != 0) {
        const std::size_t group = n_out < kLargest ? n_out : kLargest;
        groups[group - 1](in, n_in, coef, out, offset, len);
        coef += group * n_in;
        out += group;
        n_out -= group;
    }
}

}  // namespace
}  // namespace kestrolan::fec::gf256
