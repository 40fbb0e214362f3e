/*
 * Builds the field tables in dependency order: powers and logarithms first, products from those,
 * then the nibble tables and bit matrices from the products. The result is a compile-time
 * constant, so it is ready before any dynamic initializer runs.
 */
#include "fec/gf256/tables.h"

namespace kestrolan::fec::gf256 {
namespace {

constexpr Tables make_tables() {
    Tables t{};
    unsigned x = 1;
    for (unsigned i = 0; i < 255; ++i) {
        t.exp_table[i] = static_cast<std::uint8_t>(x);
        t.exp_table[i + 255] = static_cast<std::uint8_t>(x);
        t.log_table[x] = static_cast<std::uint8_t>(i);
        x <<= 1;
        // Brings the doubled value back into a byte: 0x80 becomes 0x100, then 0x1D.
        if (x & 0x100) x ^= 0x11D;
    }
    for (unsigned c = 0; c < 256; ++c) {
        for (unsigned v = 0; v < 256; ++v) {
            t.mul_table[c][v] = (c == 0 || v == 0) ? 0 : t.exp_table[t.log_table[c] + t.log_table[v]];
        }
        for (unsigned n = 0; n < 16; ++n) {
            t.mul_table_low[c][n] = t.mul_table[c][n];
            t.mul_table_high[c][n] = t.mul_table[c][n << 4];
        }
        std::uint64_t word = 0;
        for (unsigned bit = 0; bit < 8; ++bit) {
            std::uint64_t row = 0;
            // Multiplying by c is linear over bits, so the product with 1 << k is column k.
            for (unsigned k = 0; k < 8; ++k)
                row |= static_cast<std::uint64_t>((t.mul_table[c][1u << k] >> bit) & 1u) << k;
            word |= row << (8 * (7 - bit));
        }
        t.gfni_table[c] = word;
    }
    return t;
}

}  // namespace

constinit const Tables kTables = make_tables();

}  // namespace kestrolan::fec::gf256
