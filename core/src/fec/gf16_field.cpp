#include "fec/gf16_field.h"

#include <bit>
#include <memory>
#include <vector>

namespace kestrolan::fec {
namespace {

std::unique_ptr<FieldTables> build_tables() {
    auto t = std::make_unique<FieldTables>();
    auto& log = t->log;
    auto& exp = t->exp;

    // Number the non-zero values by walking the shift register from 1;
    // exp temporarily maps a polynomial-basis value to its logarithm.
    unsigned state = 1;
    for (unsigned i = 0; i < kModulus; ++i) {
        exp[state] = static_cast<std::uint16_t>(i);
        state <<= 1;
        if (state >= kOrder) state ^= kPolynomial;
    }
    exp[0] = kModulus;

    // log[v] first holds v mapped through the Cantor basis ...
    log[0] = 0;
    for (unsigned i = 0; i < kBits; ++i) {
        const unsigned width = 1u << i;
        for (unsigned j = 0; j < width; ++j) log[j + width] = static_cast<std::uint16_t>(log[j] ^ kCantorBasis[i]);
    }
    // ... then the logarithm of that polynomial-basis value.
    for (unsigned i = 0; i < kOrder; ++i) log[i] = exp[log[i]];
    for (unsigned i = 0; i < kOrder; ++i) exp[log[i]] = static_cast<std::uint16_t>(i);
    exp[kModulus] = exp[0];

    auto mul_log_local = [&](std::uint16_t a, std::uint32_t log_b) -> std::uint16_t {
        if (a == 0) return 0;
        return exp[add_mod(log[a], log_b)];
    };

    // Skew factors of the additive FFT, as values first, then logarithms.
    auto& skew = t->skew;
    skew.fill(0);
    std::uint16_t temp[kBits - 1];
    for (unsigned i = 1; i < kBits; ++i) temp[i - 1] = static_cast<std::uint16_t>(1u << i);
    for (unsigned m = 0; m < kBits - 1; ++m) {
        const unsigned step = 1u << (m + 1);
        skew[(1u << m) - 1] = 0;
        for (unsigned i = m; i < kBits - 1; ++i) {
            const unsigned s = 1u << (i + 1);
            for (unsigned j = (1u << m) - 1; j < s; j += step)
                skew[j + s] = static_cast<std::uint16_t>(skew[j] ^ temp[i]);
        }
        temp[m] = static_cast<std::uint16_t>(kModulus - log[mul_log_local(temp[m], log[temp[m] ^ 1])]);
        for (unsigned i = m + 1; i < kBits - 1; ++i) {
            const std::uint32_t sum = add_mod(log[temp[i] ^ 1], temp[m]);
            temp[i] = mul_log_local(temp[i], sum);
        }
    }
    for (unsigned i = 0; i < kModulus; ++i) skew[i] = log[skew[i]];
    return t;
}

void scalar_xor_rows(std::uint8_t* dst, const std::uint8_t* src, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) dst[i] ^= src[i];
}

// Applies f(x_symbol, y_symbol) over every symbol of two rows.
template <typename F>
void each_symbol(std::uint8_t* x, std::uint8_t* y, std::size_t bytes, F&& f) {
    for (std::size_t piece = 0; piece < bytes; piece += kPiece) {
        for (std::size_t k = 0; k < kPiece / 2; ++k) {
            std::uint8_t* xl = x + piece + k;
            std::uint8_t* xh = xl + kPiece / 2;
            std::uint8_t* yl = y + piece + k;
            std::uint8_t* yh = yl + kPiece / 2;
            std::uint16_t xs = static_cast<std::uint16_t>(*xl | (*xh << 8));
            std::uint16_t ys = static_cast<std::uint16_t>(*yl | (*yh << 8));
            f(xs, ys);
            *xl = static_cast<std::uint8_t>(xs);
            *xh = static_cast<std::uint8_t>(xs >> 8);
            *yl = static_cast<std::uint8_t>(ys);
            *yh = static_cast<std::uint8_t>(ys >> 8);
        }
    }
}

void scalar_mul_rows(std::uint8_t* dst, const std::uint8_t* src, const Multiplier& m, std::size_t bytes) {
    for (std::size_t piece = 0; piece < bytes; piece += kPiece) {
        for (std::size_t k = 0; k < kPiece / 2; ++k) {
            const auto s = static_cast<std::uint16_t>(src[piece + k] | (src[piece + k + 32] << 8));
            const std::uint16_t p = mul_log(s, m.log_m);
            dst[piece + k] = static_cast<std::uint8_t>(p);
            dst[piece + k + 32] = static_cast<std::uint8_t>(p >> 8);
        }
    }
}

void scalar_fft_butterfly(std::uint8_t* x, std::uint8_t* y, const Multiplier& m, std::size_t bytes) {
    each_symbol(x, y, bytes, [&](std::uint16_t& xs, std::uint16_t& ys) {
        xs ^= mul_log(ys, m.log_m);
        ys ^= xs;
    });
}

void scalar_ifft_butterfly(std::uint8_t* x, std::uint8_t* y, const Multiplier& m, std::size_t bytes) {
    each_symbol(x, y, bytes, [&](std::uint16_t& xs, std::uint16_t& ys) {
        ys ^= xs;
        xs ^= mul_log(ys, m.log_m);
    });
}

}  // namespace

// Defined in gf16_kernels_x86.cpp.
bool x86_kernels(KernelKind kind, Kernels& out);

const FieldTables& tables() {
    static const std::unique_ptr<FieldTables> t = build_tables();
    return *t;
}

std::uint16_t mul_log(std::uint16_t a, std::uint16_t log_b) {
    if (a == 0) return 0;
    const FieldTables& t = tables();
    return t.exp[add_mod(t.log[a], log_b)];
}

std::uint16_t mul(std::uint16_t a, std::uint16_t b) {
    if (b == 0) return 0;
    return mul_log(a, tables().log[b]);
}

namespace {

// The 8 x 8 bit matrix with bit c of byte r at bit r of byte c.
std::uint64_t transpose_bits(std::uint64_t x) {
    std::uint64_t t = (x ^ (x >> 7)) & 0x00AA00AA00AA00AAULL;
    x ^= t ^ (t << 7);
    t = (x ^ (x >> 14)) & 0x0000CCCC0000CCCCULL;
    x ^= t ^ (t << 14);
    t = (x ^ (x >> 28)) & 0x00000000F0F0F0F0ULL;
    x ^= t ^ (t << 28);
    return x;
}

}  // namespace

Multiplier prepare(std::uint16_t log_m, KernelKind kind) {
    Multiplier m;
    m.log_m = log_m;
    if (kind == KernelKind::Scalar) return m;
    std::uint16_t basis[kBits];
    for (unsigned b = 0; b < kBits; ++b) basis[b] = mul_log(static_cast<std::uint16_t>(1u << b), log_m);
    if (kind == KernelKind::Avx2) {
        for (unsigned k = 0; k < 4; ++k) {
            for (unsigned v = 0; v < 16; ++v) {
                std::uint16_t p = 0;
                for (unsigned t = 0; t < 4; ++t)
                    if (v & (1u << t)) p ^= basis[4 * k + t];
                m.nibble[k][v] = static_cast<std::uint8_t>(p);
                m.nibble[4 + k][v] = static_cast<std::uint8_t>(p >> 8);
            }
        }
    } else {
        // affine[2*o + s]: source byte s to output byte o. Its byte 7 - i has
        // bit t set when bit i of byte o of basis[8*s + t] is: the bit matrix
        // whose byte t is that byte of basis[8*s + t], transposed, with its
        // bytes reversed. The decoder makes these for every block, so the
        // transpose is done a word at a time.
        for (unsigned o = 0; o < 2; ++o) {
            for (unsigned s = 0; s < 2; ++s) {
                std::uint64_t word = 0;
                for (unsigned t = 0; t < 8; ++t)
                    word |= static_cast<std::uint64_t>((basis[8 * s + t] >> (8 * o)) & 0xFFu) << (8 * t);
                m.affine[2 * o + s] = std::byteswap(transpose_bits(word));
            }
        }
    }
    return m;
}

std::span<const Kernels> available_kernels() {
    static const std::vector<Kernels> list = [] {
        std::vector<Kernels> v;
        for (KernelKind kind : {KernelKind::GfniAvx2, KernelKind::Avx2}) {
            Kernels k{};
            if (x86_kernels(kind, k)) v.push_back(k);
        }
        v.push_back({KernelKind::Scalar, "scalar", scalar_xor_rows, scalar_mul_rows, scalar_fft_butterfly,
                     scalar_ifft_butterfly});
        return v;
    }();
    return list;
}

const Kernels& best_kernels() { return available_kernels().front(); }

}  // namespace kestrolan::fec
