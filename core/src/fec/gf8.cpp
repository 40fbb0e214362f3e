#include "fec/gf8.h"

#include <algorithm>
#include <cstring>
#include <typeinfo>

#include "fec/block_checks.h"
#include "fec/gf256/galois.h"
#include "fec/gf256/kernels.h"
#include "fec/gf256/reed_solomon.h"

namespace kestrolan::fec {
namespace {

// The codec's own ceiling on data + parity shards.
constexpr std::size_t kMaxShards = 256;

struct Gf8Workspace final : CoderWorkspace {
    std::vector<std::size_t> valid;          // the first D present shards, ascending
    std::vector<std::size_t> missing;        // the lost data shards, ascending
    std::vector<std::uint8_t> solve;         // lost x 2 lost: the square to invert beside the identity
    std::vector<std::uint8_t> coefficients;  // lost x D: each lost shard over the valid ones
    std::vector<const std::uint8_t*> inputs;
    std::vector<std::uint8_t*> outputs;
    // The block the coefficients were solved for: a loss that repeats (the
    // same shard dropped block after block) sums at once.
    std::size_t solved_data = 0;
    std::size_t solved_recovery = 0;
    std::vector<std::size_t> solved_valid;
    std::vector<std::size_t> solved_missing;

    bool solved_for(std::size_t data, std::size_t recovery) const {
        return solved_data == data && solved_recovery == recovery && solved_valid == valid && solved_missing == missing;
    }
    void remember(std::size_t data, std::size_t recovery) {
        solved_data = data;
        solved_recovery = recovery;
        solved_valid = valid;
        solved_missing = missing;
    }
    void forget() { solved_data = 0; }
};

// Entry (parity row `row`, data column `column`) of the encoding matrix the
// host uses for `parity` parity shards: a Cauchy matrix under the identity.
std::uint8_t parity_entry(std::size_t parity, std::size_t row, std::size_t column) {
    return gf256::inv(static_cast<std::uint8_t>(row ^ (parity + column)));
}

// Gauss-Jordan on the n x 2n rows [M | I]; on success the right half holds
// the inverse of M.
bool invert_left_half(std::uint8_t* m, std::size_t n) {
    const std::size_t width = 2 * n;
    for (std::size_t col = 0; col < n; ++col) {
        std::size_t pivot = col;
        while (pivot < n && m[pivot * width + col] == 0) ++pivot;
        if (pivot == n) return false;
        std::uint8_t* top = m + col * width;
        if (pivot != col) std::swap_ranges(top, top + width, m + pivot * width);
        const std::uint8_t scale = gf256::inv(top[col]);
        for (std::size_t k = 0; k < width; ++k) top[k] = gf256::mul(top[k], scale);
        for (std::size_t r = 0; r < n; ++r) {
            std::uint8_t* row = m + r * width;
            const std::uint8_t factor = row[col];
            if (r == col || factor == 0) continue;
            for (std::size_t k = 0; k < width; ++k) row[k] ^= gf256::mul(factor, top[k]);
        }
    }
    return true;
}

using DotFn = void (*)(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef,
                       std::uint8_t* const* out, std::size_t n_out, std::size_t offset, std::size_t len);

struct SliceKernels {
    gf256::MulSlicePair members;
    DotFn dot = nullptr;  // the fused sums the codec runs with these members, where there are any
};

const SliceKernels& slice_kernels() {
    static const SliceKernels kernels = [] {
        SliceKernels k{gf256::detect_mul_slice()};
        if (k.members.mul == gf256::wrap_mul_slice_gfni_avx2) {
            k.dot = gf256::cpu_features().avx512 ? gf256::dot_gfni_avx512 : gf256::dot_gfni_avx2;
        } else if (k.members.mul == gf256::wrap_mul_slice_avx2) {
            k.dot = gf256::dot_avx2;
        }
        return k;
    }();
    return kernels;
}

// Inputs are read in slices that stay in the L2 cache while every output
// passes over them.
constexpr std::size_t kInputBudget = 256 * 1024;

}  // namespace

std::expected<std::vector<Shard>, FecError> Gf8Coder::encode(std::span<const Shard> data, std::size_t recovery) const {
    if (recovery == 0) return std::vector<Shard>{};
    auto length = check_data_shards(data);
    if (!length) return std::unexpected(length.error());
    auto codec = gf256::ReedSolomon::create(data.size(), recovery);
    if (!codec) return std::unexpected(FecError::config("invalid GF(2^8) shard counts"));

    std::vector<Shard> shards(data.begin(), data.end());
    shards.resize(data.size() + recovery, Shard(*length, 0));
    if (!codec->encode(shards)) return std::unexpected(FecError::backend("gf8 encode"));
    return std::vector<Shard>(std::make_move_iterator(shards.begin() + static_cast<std::ptrdiff_t>(data.size())),
                              std::make_move_iterator(shards.end()));
}

std::expected<std::vector<Shard>, FecError> Gf8Coder::reconstruct(std::size_t data, std::size_t recovery,
                                                                  std::span<std::optional<Shard>> shards) const {
    auto shape = check_block(data, recovery, shards);
    if (!shape) return std::unexpected(shape.error());
    if (recovery == 0) return collect_originals(shards, data);
    auto codec = gf256::ReedSolomon::create(data, recovery);
    if (!codec) return std::unexpected(FecError::config("invalid GF(2^8) shard counts"));
    if (!codec->reconstruct_data(shards)) return std::unexpected(FecError::backend("gf8 reconstruct"));
    return collect_originals(shards, data);
}

bool Gf8Coder::can_rebuild(std::size_t data, std::size_t recovery) const {
    return data != 0 && recovery != 0 && data + recovery <= kMaxShards;
}

std::unique_ptr<CoderWorkspace> Gf8Coder::make_workspace() const { return std::make_unique<Gf8Workspace>(); }

// The codec's decode without its matrices and copies: with the present data
// written x and the lost data y, the parity rows chosen read C y + A x, so
// y = C^-1 (parity + A x) over GF(2^8), which is the row of the codec's
// decode matrix for each lost shard, and the same bytes.
std::expected<void, FecError> Gf8Coder::reconstruct_into(std::size_t data, std::size_t recovery,
                                                         std::span<const std::span<const std::uint8_t>> shards,
                                                         std::span<const std::span<std::uint8_t>> restored,
                                                         CoderWorkspace* workspace) const {
    auto shape = check_block(data, recovery, shards);
    if (!shape) return std::unexpected(shape.error());
    if (recovery == 0) {
        for (std::size_t i = 0; i < data; ++i) {
            if (shards[i].empty()) return std::unexpected(FecError::backend("reconstruction left an original missing"));
        }
        return {};
    }
    if (data == 0 || data + recovery > kMaxShards)
        return std::unexpected(FecError::config("invalid GF(2^8) shard counts"));
    const std::size_t length = shape->length;

    Gf8Workspace own;
    // The class is final, so comparing the exact type is enough and cheaper
    // than a cast search on a call that may sum only a few kilobytes.
    auto* ws = workspace != nullptr && typeid(*workspace) == typeid(Gf8Workspace)
                   ? static_cast<Gf8Workspace*>(workspace)
                   : &own;
    ws->valid.clear();
    ws->missing.clear();
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (shards[i].empty()) {
            if (i < data) ws->missing.push_back(i);
        } else if (ws->valid.size() < data) {
            ws->valid.push_back(i);
        }
    }
    const std::size_t lost = ws->missing.size();
    if (lost == 0) return {};
    if (restored.size() < lost) return std::unexpected(FecError::backend("gf8 reconstruct"));
    for (std::size_t b = 0; b < lost; ++b) {
        if (restored[b].size() < length) return std::unexpected(FecError::backend("gf8 reconstruct"));
    }

    // The valid list holds the present data shards first, then exactly
    // `lost` parity shards.
    const std::size_t present = data - lost;
    const auto parity_row = [&](std::size_t a) { return ws->valid[present + a] - data; };
    if (!ws->solved_for(data, recovery)) {
        ws->forget();
        ws->solve.assign(2 * lost * lost, 0);
        for (std::size_t a = 0; a < lost; ++a) {
            std::uint8_t* row = ws->solve.data() + a * 2 * lost;
            for (std::size_t b = 0; b < lost; ++b) row[b] = parity_entry(recovery, parity_row(a), ws->missing[b]);
            row[lost + a] = 1;
        }
        if (!invert_left_half(ws->solve.data(), lost)) return std::unexpected(FecError::backend("gf8 reconstruct"));

        ws->coefficients.assign(lost * data, 0);
        for (std::size_t b = 0; b < lost; ++b) {
            const std::uint8_t* inverse = ws->solve.data() + b * 2 * lost + lost;
            std::uint8_t* coef = ws->coefficients.data() + b * data;
            for (std::size_t t = 0; t < present; ++t) {
                std::uint8_t sum = 0;
                for (std::size_t a = 0; a < lost; ++a)
                    sum ^= gf256::mul(inverse[a], parity_entry(recovery, parity_row(a), ws->valid[t]));
                coef[t] = sum;
            }
            for (std::size_t a = 0; a < lost; ++a) coef[present + a] = inverse[a];
        }
        ws->remember(data, recovery);
    }

    ws->inputs.resize(data);
    for (std::size_t k = 0; k < data; ++k) ws->inputs[k] = shards[ws->valid[k]].data();
    const auto& kernels = slice_kernels();
    if (kernels.dot != nullptr) {
        ws->outputs.resize(lost);
        for (std::size_t b = 0; b < lost; ++b) ws->outputs[b] = restored[b].data();
        // A shard of a datagram's size fits whatever slice: one call.
        const std::size_t slice =
            length <= 2048 ? length : std::max<std::size_t>(2048, (kInputBudget / data) & ~std::size_t{63});
        for (std::size_t at = 0, n = 0; at < length; at += n) {
            n = std::min(slice, length - at);
            if (length - at - n < 64) n = length - at;
            kernels.dot(ws->inputs.data(), data, ws->coefficients.data(), ws->outputs.data(), lost, at, n);
        }
        return {};
    }
    for (std::size_t b = 0; b < lost; ++b) {
        const std::uint8_t* coef = ws->coefficients.data() + b * data;
        std::uint8_t* out = restored[b].data();
        std::memset(out, 0, length);
        for (std::size_t k = 0; k < data; ++k) {
            const std::uint8_t c = coef[k];
            if (c == 0) continue;
            const std::span<const std::uint8_t> in(ws->inputs[k], length);
            if (c == 1) {
                for (std::size_t i = 0; i < length; ++i) out[i] ^= in[i];
            } else {
                kernels.members.mul_xor(c, in, {out, length});
            }
        }
    }
    return {};
}

}  // namespace kestrolan::fec
