/*
 * Encodes data shards into parity shards and rebuilds lost data shards, both as matrix products
 * over GF(256). The coding matrix has the identity on top, so data shards are stored unchanged and
 * encode computes only the rows below. Rebuilding inverts the rows of the shards that survive,
 * then multiplies those shards by the inverse rows of the lost ones. Both paths end in code_some,
 * which runs the kernels chosen at creation. Inverses are kept in a cache under a lock, keyed by
 * the set of missing shards.
 */
#include "gf256/reed_solomon.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace kestrolan::gf256 {
namespace {

constexpr std::size_t kMaxShards = 256;
// The cache is emptied, not trimmed, once it holds more than this many.
constexpr std::size_t kCacheLimit = 253;
// Work along the shard in slices whose outputs stay in the L1/L2 caches, so
// large shards do not stream every output through memory once per input.
constexpr std::size_t kSliceBudget = 96 * 1024;

// Cell (i, j) of the parity part is inv(i ^ (parity + j)). As i is below parity, the two operands
// differ and zero is never inverted. With 2 data and 2 parity shards the rows are inv(2), inv(3)
// and inv(3), inv(2). The Cauchy form makes every choice of data rows from the whole matrix
// invertible, which reconstruction depends on.
Matrix build_encoding_matrix(std::size_t data, std::size_t parity) {
    // Identity over the Cauchy rows. (Deriving the identity from a Vandermonde
    // matrix first, then overwriting every parity cell, ends in this matrix.)
    Matrix m(data + parity, data);
    for (std::size_t r = 0; r < data; ++r) m.set(r, r, 1);
    for (std::size_t i = 0; i < parity; ++i)
        for (std::size_t j = 0; j < data; ++j)
            m.set(data + i, j, inv(static_cast<std::uint8_t>(i ^ (parity + j))));
    return m;
}

}  // namespace

// Folds the indices in order into the seed, so equal keys agree only under the same seed.
std::size_t ReedSolomon::KeyHash::operator()(const std::vector<std::size_t>& key) const {
    std::size_t h = seed;
    for (const std::size_t v : key) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdULL;
    }
    return h ^ (h >> 29);
}

ReedSolomon::ReedSolomon(std::size_t data, std::size_t parity, Matrix matrix, MulSlicePair kernels,
                         std::size_t seed)
    : data_(data), parity_(parity), matrix_(std::move(matrix)), kernels_(kernels), cache_(std::make_unique<Cache>()) {
    // The map stores its own hasher, so it is replaced while still empty; changing the seed later
    // would strand the entries already placed.
    cache_->entries = decltype(cache_->entries)(0, KeyHash{seed});
}

std::expected<ReedSolomon, CodecError> ReedSolomon::create(std::size_t data_shards, std::size_t parity_shards) {
    return create_with(data_shards, parity_shards, detect_mul_slice());
}

std::expected<ReedSolomon, CodecError> ReedSolomon::create_with(std::size_t data_shards, std::size_t parity_shards,
                                                                MulSlicePair kernels) {
    if (data_shards == 0) return std::unexpected(CodecError::TooFewDataShards);
    if (parity_shards == 0) return std::unexpected(CodecError::TooFewParityShards);
    if (data_shards + parity_shards > kMaxShards) return std::unexpected(CodecError::TooManyShards);
    std::random_device entropy;
    const std::size_t seed = (static_cast<std::size_t>(entropy()) << 32) ^ entropy();
    return ReedSolomon(data_shards, parity_shards, build_encoding_matrix(data_shards, parity_shards), kernels, seed);
}

// Sets each outputs[i] to the sum over j of coefficients[i][j] \* inputs[j], where addition is
// XOR. Outputs must not overlap inputs, because they are overwritten before the later inputs are
// read.
void ReedSolomon::code_some(std::span<const std::span<const std::uint8_t>> coefficients,
                            std::span<const std::uint8_t* const> inputs, std::span<std::uint8_t* const> outputs,
                            std::size_t length) const {
    // The extra 1 counts the input slice beside the outputs. Four outputs give 98304 / 5 = 19660,
    // rounded down to 19648, a multiple of 64; from 96 outputs on, the 1024 floor applies.
    std::size_t slice = kSliceBudget / (outputs.size() + 1);
    slice = std::max<std::size_t>(1024, slice & ~std::size_t{63});
    for (std::size_t at = 0; at < length; at += slice) {
        const std::size_t n = std::min(slice, length - at);
        for (std::size_t j = 0; j < inputs.size(); ++j) {
            const std::span<const std::uint8_t> in(inputs[j] + at, n);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const std::uint8_t c = coefficients[i][j];
                std::uint8_t* out = outputs[i] + at;
                // The first input overwrites, so old output bytes do not matter. A zero
                // coefficient must therefore still clear the slice here, whereas for later inputs
                // it is simply skipped.
                if (j == 0) {
                    if (c == 0) std::memset(out, 0, n);
                    else if (c == 1) std::memcpy(out, in.data(), n);
                    else kernels_.mul(c, in, {out, n});
                } else if (c == 1) {
                    for (std::size_t k = 0; k < n; ++k) out[k] ^= in[k];
                } else if (c != 0) {
                    kernels_.mul_xor(c, in, {out, n});
                }
            }
        }
    }
}

// Parity shards must already be allocated at the data length, since they are filled in place. All
// checks come before the first write.
std::expected<void, CodecError> ReedSolomon::encode(std::span<Shard> shards) const {
    if (shards.size() != total_shard_count()) return std::unexpected(CodecError::WrongShardCount);
    const std::size_t length = shards[0].size();
    if (length == 0) return std::unexpected(CodecError::EmptyShard);
    for (const Shard& s : shards)
        if (s.size() != length) return std::unexpected(CodecError::UnequalShardLength);

    std::vector<const std::uint8_t*> inputs(data_);
    for (std::size_t j = 0; j < data_; ++j) inputs[j] = shards[j].data();
    std::vector<std::uint8_t*> outputs(parity_);
    std::vector<std::span<const std::uint8_t>> rows(parity_);
    for (std::size_t i = 0; i < parity_; ++i) {
        outputs[i] = shards[data_ + i].data();
        rows[i] = matrix_.row(data_ + i);
    }
    code_some(rows, inputs, outputs, length);
    return {};
}

// Restores missing data shards only; missing parity shards stay empty even on success.
std::expected<void, CodecError> ReedSolomon::reconstruct_data(std::span<std::optional<Shard>> shards) const {
    if (shards.size() != total_shard_count()) return std::unexpected(CodecError::WrongShardCount);
    std::size_t length = 0;
    std::size_t present = 0;
    for (const std::optional<Shard>& s : shards) {
        if (!s) continue;
        if (s->empty()) return std::unexpected(CodecError::EmptyShard);
        // The first shard present sets the length that the others must match.
        if (present != 0 && s->size() != length) return std::unexpected(CodecError::UnequalShardLength);
        length = s->size();
        ++present;
    }
    if (present == shards.size()) return {};
    if (present < data_) return std::unexpected(CodecError::TooFewShardsPresent);

    // With 4 data and 2 parity shards and 1 and 5 lost, valid becomes 0, 2, 3, 4, missing is 1, 5
    // and missing_data is 1.
    std::vector<std::size_t> valid;
    std::vector<std::size_t> missing;
    valid.reserve(data_);
    for (std::size_t i = 0; i < shards.size(); ++i) {
        if (!shards[i]) missing.push_back(i);
        else if (valid.size() < data_) valid.push_back(i);
    }
    std::vector<std::size_t> missing_data;
    for (const std::size_t m : missing)
        if (m < data_) missing_data.push_back(m);
    if (missing_data.empty()) return {};

    // Fetched before any shard is allocated, so a failure leaves the caller's shards as they were.
    auto decode = get_data_decode_matrix(valid, missing);
    if (!decode) return std::unexpected(decode.error());

    for (const std::size_t m : missing_data) shards[m].emplace(length, 0);
    std::vector<const std::uint8_t*> inputs(data_);
    for (std::size_t k = 0; k < data_; ++k) inputs[k] = shards[valid[k]]->data();
    std::vector<std::uint8_t*> outputs;
    std::vector<std::span<const std::uint8_t>> rows;
    for (const std::size_t m : missing_data) {
        outputs.push_back(shards[m]->data());
        // The inverse turns the valid shards, in the order of valid, back into the data shards, so
        // its row m yields data shard m.
        rows.push_back(decode->row(m));
    }
    code_some(rows, inputs, outputs, length);
    return {};
}

// The missing set alone can serve as key because the caller always takes the first data_ present
// shards as valid; another choice for the same set would fetch the wrong inverse. The matrix is
// returned as a copy, so clearing the cache cannot disturb a running decode.
std::expected<Matrix, CodecError> ReedSolomon::get_data_decode_matrix(std::span<const std::size_t> valid,
                                                                      std::span<const std::size_t> missing) const {
    std::vector<std::size_t> key(missing.begin(), missing.end());
    {
        std::lock_guard guard(cache_->lock);
        if (auto it = cache_->entries.find(key); it != cache_->entries.end()) return it->second;
    }
    // The lock is not held during the inversion. Two threads may compute the same inverse, and the
    // later insert replaces an equal matrix.
    Matrix sub(data_, data_);
    for (std::size_t k = 0; k < data_; ++k)
        for (std::size_t c = 0; c < data_; ++c) sub.set(k, c, matrix_.get(valid[k], c));
    auto inverse = sub.invert();
    if (!inverse) return std::unexpected(inverse.error());

    std::lock_guard guard(cache_->lock);
    // Tested before the insert, so the cache can reach 254 entries; the next insert empties it
    // first.
    if (cache_->entries.size() > kCacheLimit) cache_->entries.clear();
    cache_->entries.insert_or_assign(std::move(key), *inverse);
    return inverse;
}

std::size_t ReedSolomon::cached_decode_matrices() const {
    std::lock_guard guard(cache_->lock);
    return cache_->entries.size();
}

}  // namespace kestrolan::gf256
