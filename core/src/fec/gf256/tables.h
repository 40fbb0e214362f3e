// The constant field tables of GF(2^8) (polynomial 0x11D, generator 2),
// computed at compile time. Kept apart from galois.h and free of inline
// library code so that the kernel files compiled for wider instruction sets
// can read them without emitting shared inline functions.
#pragma once

#include <cstdint>

namespace kestrolan::fec::gf256 {

struct Tables {
    std::uint8_t exp_table[510];           // 2^i; doubled so a sum of two logs needs no reduction
    std::uint8_t log_table[256];           // entry 0 is 0 and never used
    std::uint8_t mul_table[256][256];      // [c][x] = c*x
    std::uint8_t mul_table_low[256][16];   // [c][n] = c*n
    std::uint8_t mul_table_high[256][16];  // [c][n] = c*(n*16)
    // Bit matrix of x -> c*x in the GF2P8AFFINEQB operand layout: byte 7-i of
    // the word holds the row that yields result bit i.
    std::uint64_t gfni_table[256];
};

extern const Tables kTables;

}  // namespace kestrolan::fec::gf256
