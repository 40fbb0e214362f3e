#include <gtest/gtest.h>

#include <random>
#include <string_view>
#include <vector>

#include "fec/gf256/galois.h"
#include "fec/gf256/kernels.h"

namespace kestrolan::fec::gf256 {
namespace {

using DotFn = void (*)(const std::uint8_t* const*, std::size_t, const std::uint8_t*, std::uint8_t* const*, std::size_t,
                       std::size_t, std::size_t);

struct Fused {
    std::string_view name;
    bool (*supported)(const CpuFeatures&);
    DotFn dot;
};

constexpr Fused kFused[] = {
    {"avx2", [](const CpuFeatures& f) { return f.avx2; }, dot_avx2},
    {"gfni_avx2", [](const CpuFeatures& f) { return f.gfni && f.avx2; }, dot_gfni_avx2},
    {"gfni_avx512", [](const CpuFeatures& f) { return f.gfni && f.avx512; }, dot_gfni_avx512},
};

// Every fused form against sums of the scalar member, called directly so
// that each runs whichever one the codec would pick on this processor. The
// geometries cross every output group size, odd and even input counts, and
// lengths around the register widths; the offset checks that nothing outside
// [offset, offset + len) is read into or written.
TEST(FusedDot, EveryFormGivesTheScalarSums) {
    struct Case {
        std::size_t n_in, n_out, offset, len;
    };
    const Case cases[] = {
        {1, 1, 0, 1},           {2, 1, 0, 31},   {3, 2, 5, 32},      {5, 3, 0, 33},
        {7, 4, 1, 63},          {8, 5, 0, 64},   {9, 6, 3, 65},      {10, 7, 0, 127},
        {11, 8, 7, 129},        {4, 9, 0, 200},  {33, 17, 64, 1200}, {200, 54, 0, 1000},
        {2, 2, 100, 4096 + 17}, {10, 2, 3, 453}, {12, 10, 0, 300},   {16, 1, 0, 0},
    };
    std::mt19937 rng(41);
    const CpuFeatures features = cpu_features();
    for (const Case& c : cases) {
        const std::size_t span = c.offset + c.len + 70;
        std::vector<std::vector<std::uint8_t>> in(c.n_in, std::vector<std::uint8_t>(span));
        for (auto& shard : in)
            for (auto& b : shard) b = static_cast<std::uint8_t>(rng());
        std::vector<std::uint8_t> coef(c.n_in * c.n_out);
        for (std::size_t i = 0; i < coef.size(); ++i)
            coef[i] = static_cast<std::uint8_t>(i % 5 == 0 ? i % 3 : rng());  // zeros and ones among them

        std::vector<std::vector<std::uint8_t>> want(c.n_out, std::vector<std::uint8_t>(span, 0xC3));
        for (std::size_t r = 0; r < c.n_out; ++r)
            for (std::size_t k = c.offset; k < c.offset + c.len; ++k) {
                std::uint8_t sum = 0;
                for (std::size_t j = 0; j < c.n_in; ++j) sum ^= mul(coef[r * c.n_in + j], in[j][k]);
                want[r][k] = sum;
            }

        std::vector<const std::uint8_t*> in_ptrs;
        for (auto& shard : in) in_ptrs.push_back(shard.data());
        for (const Fused& form : kFused) {
            if (!form.supported(features)) continue;
            std::vector<std::vector<std::uint8_t>> got(c.n_out, std::vector<std::uint8_t>(span, 0xC3));
            std::vector<std::uint8_t*> out_ptrs;
            for (auto& shard : got) out_ptrs.push_back(shard.data());
            form.dot(in_ptrs.data(), c.n_in, coef.data(), out_ptrs.data(), c.n_out, c.offset, c.len);
            EXPECT_EQ(got, want) << form.name << " " << c.n_in << " in, " << c.n_out << " out, at " << c.offset << " x "
                                 << c.len;
        }
    }
}

}  // namespace
}  // namespace kestrolan::fec::gf256
