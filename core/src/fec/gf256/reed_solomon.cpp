#include "fec/gf256/reed_solomon.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <random>

#include "fec/gf256/kernels.h"

namespace kestrolan::fec::gf256 {
namespace {

constexpr std::size_t kMaxShards = 256;
// The cache is emptied, not trimmed, once it holds more than this many.
constexpr std::size_t kCacheLimit = 253;
// Decodings up to this many coefficients are copied out of the cache on a hit.
constexpr std::size_t kCopiedRows = 1024;
// Work along the shard in slices whose outputs stay in the L1/L2 caches, so
// large shards do not stream every output through memory once per input.
constexpr std::size_t kSliceBudget = 96 * 1024;
// The fused path keeps a slice of every input in the L2 cache instead.
constexpr std::size_t kInputBudget = 256 * 1024;

Matrix build_encoding_matrix(std::size_t data, std::size_t parity) {
    // Identity over the Cauchy rows. (Deriving the identity from a Vandermonde
    // matrix first, then overwriting every parity cell, ends in this matrix.)
    Matrix m(data + parity, data);
    for (std::size_t r = 0; r < data; ++r) m.set(r, r, 1);
    for (std::size_t i = 0; i < parity; ++i)
        for (std::size_t j = 0; j < data; ++j) m.set(data + i, j, inv(static_cast<std::uint8_t>(i ^ (parity + j))));
    return m;
}

// The inverse of the D x D matrix whose row k is row valid[k] of `encoding`,
// built from its structure rather than by eliminating all of it. `valid` is
// ascending, so it holds the present data shards first, each an identity
// row, then as many parity rows as data shards are missing. With the data
// written as present (x) and missing (y), parity row a reads
// C[a] y + A[a] x, so y = C^-1 (parity - A x): only the small square C, a
// Cauchy matrix, is inverted. The result is the unique inverse, the same
// bytes as a full Gauss-Jordan inversion.
std::expected<Matrix, CodecError> invert_valid_rows(const Matrix& encoding, std::size_t data,
                                                    std::span<const std::size_t> valid) {
    std::size_t present = 0;
    while (present < data && valid[present] < data) ++present;
    const std::size_t lost = data - present;

    std::vector<std::size_t> missing;  // data indices not in valid
    missing.reserve(lost);
    for (std::size_t d = 0, t = 0; d < data; ++d) {
        if (t < present && valid[t] == d)
            ++t;
        else
            missing.push_back(d);
    }

    Matrix inverse(data, data);
    for (std::size_t t = 0; t < present; ++t) inverse.set(valid[t], t, 1);
    if (lost == 0) return inverse;

    Matrix cauchy(lost, lost);
    for (std::size_t a = 0; a < lost; ++a)
        for (std::size_t b = 0; b < lost; ++b) cauchy.set(a, b, encoding.get(valid[present + a], missing[b]));
    auto cauchy_inverse = cauchy.invert();
    if (!cauchy_inverse) return std::unexpected(cauchy_inverse.error());

    for (std::size_t b = 0; b < lost; ++b) {
        const std::size_t m = missing[b];
        for (std::size_t a = 0; a < lost; ++a) inverse.set(m, present + a, cauchy_inverse->get(b, a));
        for (std::size_t t = 0; t < present; ++t) {
            std::uint8_t sum = 0;
            for (std::size_t a = 0; a < lost; ++a)
                sum ^= mul(cauchy_inverse->get(b, a), encoding.get(valid[present + a], valid[t]));
            inverse.set(m, t, sum);
        }
    }
    return inverse;
}

// The cache's keys follow loss patterns a peer can shape, so the hash is
// seeded where the peer cannot see it. Once per process: the erasure coders
// make a codec per block, and asking the system for entropy costs several
// microseconds each time (far more than rebuilding a small block).
std::size_t cache_seed() {
    static const std::size_t seed = [] {
        std::random_device entropy;
        return (static_cast<std::size_t>(entropy()) << 32) ^ entropy();
    }();
    return seed;
}

}  // namespace

std::size_t ReedSolomon::KeyHash::operator()(std::span<const std::size_t> key) const {
    std::size_t h = seed;
    for (const std::size_t v : key) {
        h ^= v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
        h *= 0xff51afd7ed558ccdULL;
    }
    return h ^ (h >> 29);
}

ReedSolomon::ReedSolomon(std::size_t data, std::size_t parity, Matrix matrix, MulSlicePair kernels, std::size_t seed)
    : data_(data), parity_(parity), matrix_(std::move(matrix)), kernels_(kernels), cache_(std::make_unique<Cache>()) {
    cache_->entries = decltype(cache_->entries)(0, KeyHash{seed}, KeyEqual{});
    // The fused sums may run wider than the member they stand for: the bytes
    // are the same, and the wider registers double the work per instruction.
    if (kernels.mul == wrap_mul_slice_gfni_avx2)
        dot_ = cpu_features().avx512 ? dot_gfni_avx512 : dot_gfni_avx2;
    else if (kernels.mul == wrap_mul_slice_avx2)
        dot_ = dot_avx2;
}

std::expected<ReedSolomon, CodecError> ReedSolomon::create(std::size_t data_shards, std::size_t parity_shards) {
    return create_with(data_shards, parity_shards, detect_mul_slice());
}

std::expected<ReedSolomon, CodecError> ReedSolomon::create_with(std::size_t data_shards, std::size_t parity_shards,
                                                                MulSlicePair kernels) {
    if (data_shards == 0) return std::unexpected(CodecError::TooFewDataShards);
    if (parity_shards == 0) return std::unexpected(CodecError::TooFewParityShards);
    if (data_shards + parity_shards > kMaxShards) return std::unexpected(CodecError::TooManyShards);
    return ReedSolomon(data_shards, parity_shards, build_encoding_matrix(data_shards, parity_shards), kernels,
                       cache_seed());
}

void ReedSolomon::code_some(const std::uint8_t* coefficients, std::span<const std::uint8_t* const> inputs,
                            std::span<std::uint8_t* const> outputs, std::size_t length) const {
    const std::size_t n_in = inputs.size();
    if (dot_ != nullptr) {
        // Outputs in groups summed in registers; slices along the shard keep
        // the inputs in cache while every group passes over them.
        std::size_t slice = std::max<std::size_t>(2048, (kInputBudget / n_in) & ~std::size_t{63});
        for (std::size_t at = 0, n = 0; at < length; at += n) {
            n = std::min(slice, length - at);
            // A short remainder joins this slice: the vector steps then
            // cover it without falling back to byte-wise work.
            if (length - at - n < 64) n = length - at;
            dot_(inputs.data(), n_in, coefficients, outputs.data(), outputs.size(), at, n);
        }
        return;
    }
    std::size_t slice = kSliceBudget / (outputs.size() + 1);
    slice = std::max<std::size_t>(1024, slice & ~std::size_t{63});
    for (std::size_t at = 0; at < length; at += slice) {
        const std::size_t n = std::min(slice, length - at);
        for (std::size_t j = 0; j < n_in; ++j) {
            const std::span<const std::uint8_t> in(inputs[j] + at, n);
            for (std::size_t i = 0; i < outputs.size(); ++i) {
                const std::uint8_t c = coefficients[i * n_in + j];
                std::uint8_t* out = outputs[i] + at;
                if (j == 0) {
                    if (c == 0)
                        std::memset(out, 0, n);
                    else if (c == 1)
                        std::memcpy(out, in.data(), n);
                    else
                        kernels_.mul(c, in, {out, n});
                } else if (c == 1) {
                    for (std::size_t k = 0; k < n; ++k) out[k] ^= in[k];
                } else if (c != 0) {
                    kernels_.mul_xor(c, in, {out, n});
                }
            }
        }
    }
}

std::expected<void, CodecError> ReedSolomon::encode(std::span<Shard> shards) const {
    if (shards.size() != total_shard_count()) return std::unexpected(CodecError::WrongShardCount);
    const std::size_t length = shards[0].size();
    if (length == 0) return std::unexpected(CodecError::EmptyShard);
    for (const Shard& s : shards)
        if (s.size() != length) return std::unexpected(CodecError::UnequalShardLength);

    std::array<const std::uint8_t*, kMaxShards> inputs;
    std::array<std::uint8_t*, kMaxShards> outputs;
    for (std::size_t j = 0; j < data_; ++j) inputs[j] = shards[j].data();
    for (std::size_t i = 0; i < parity_; ++i) outputs[i] = shards[data_ + i].data();
    code_some(matrix_.row(data_).data(), {inputs.data(), data_}, {outputs.data(), parity_}, length);
    return {};
}

std::expected<void, CodecError> ReedSolomon::reconstruct_data(std::span<std::optional<Shard>> shards) const {
    if (shards.size() != total_shard_count()) return std::unexpected(CodecError::WrongShardCount);
    // One pass checks the shards and sorts them into valid and missing: with
    // short shards a call's fixed costs are a large part of it.
    std::array<std::size_t, kMaxShards> valid;
    std::array<std::size_t, kMaxShards> missing;
    std::size_t length = 0;
    std::size_t n_valid = 0, n_missing = 0, n_missing_data = 0;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        const std::optional<Shard>& s = shards[i];
        if (!s) {
            missing[n_missing++] = i;
            if (i < data_) ++n_missing_data;
            continue;
        }
        if (s->empty()) return std::unexpected(CodecError::EmptyShard);
        if (i != n_missing && s->size() != length) return std::unexpected(CodecError::UnequalShardLength);
        length = s->size();
        if (n_valid < data_) valid[n_valid++] = i;
    }
    if (n_missing == 0) return {};
    if (shards.size() - n_missing < data_) return std::unexpected(CodecError::TooFewShardsPresent);
    if (n_missing_data == 0) return {};

    // A hit on a small decoding copies its rows out under the lock, which
    // spares the two atomic reference-count updates of holding the entry.
    alignas(64) std::array<std::uint8_t, kCopiedRows> copied;
    const std::uint8_t* rows = nullptr;
    std::shared_ptr<const Decoding> held;
    const std::span<const std::size_t> missing_keys(missing.data(), n_missing);
    if (const std::size_t row_bytes = n_missing_data * data_; row_bytes <= copied.size()) {
        std::lock_guard guard(cache_->lock);
        if (auto it = cache_->entries.find(missing_keys); it != cache_->entries.end()) {
            std::memcpy(copied.data(), it->second->lost_rows.data(), row_bytes);
            rows = copied.data();
        }
    }
    if (rows == nullptr) {
        auto decode = decoding({valid.data(), data_}, missing_keys);
        if (!decode) return std::unexpected(decode.error());
        held = std::move(*decode);
        rows = held->lost_rows.data();
    }

    std::array<const std::uint8_t*, kMaxShards> inputs;
    std::array<std::uint8_t*, kMaxShards> outputs;
    for (std::size_t k = 0; k < data_; ++k) inputs[k] = shards[valid[k]]->data();
    for (std::size_t i = 0; i < n_missing_data; ++i)  // the missing data indices come first
        outputs[i] = shards[missing[i]].emplace(length, 0).data();
    code_some(rows, {inputs.data(), data_}, {outputs.data(), n_missing_data}, length);
    return {};
}

std::expected<Matrix, CodecError> ReedSolomon::get_data_decode_matrix(std::span<const std::size_t> valid,
                                                                      std::span<const std::size_t> missing) const {
    auto shared = decoding(valid, missing);
    if (!shared) return std::unexpected(shared.error());
    return (*shared)->matrix;
}

std::expected<std::shared_ptr<const ReedSolomon::Decoding>, CodecError> ReedSolomon::decoding(
    std::span<const std::size_t> valid, std::span<const std::size_t> missing) const {
    {
        std::lock_guard guard(cache_->lock);
        if (auto it = cache_->entries.find(missing); it != cache_->entries.end()) return it->second;
    }
    auto inverse = invert_valid_rows(matrix_, data_, valid);
    if (!inverse) return std::unexpected(inverse.error());
    Decoding made{std::move(*inverse), {}};
    for (const std::size_t m : missing) {
        if (m >= data_) continue;
        const auto row = made.matrix.row(m);
        made.lost_rows.insert(made.lost_rows.end(), row.begin(), row.end());
    }
    auto shared = std::make_shared<const Decoding>(std::move(made));

    std::lock_guard guard(cache_->lock);
    if (cache_->entries.size() > kCacheLimit) cache_->entries.clear();
    cache_->entries.insert_or_assign(std::vector<std::size_t>(missing.begin(), missing.end()), shared);
    return shared;
}

std::size_t ReedSolomon::cached_decode_matrices() const {
    std::lock_guard guard(cache_->lock);
    return cache_->entries.size();
}

}  // namespace kestrolan::fec::gf256
