// Systematic Reed-Solomon over GF(2^8): D data shards then P parity shards,
// D + P <= 256. The encoding matrix is identity on top and the Cauchy matrix
// inv(i XOR (P + j)) below, which is what the host encodes with.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "fec/gf256/galois.h"
#include "fec/gf256/matrix.h"

namespace kestrolan::fec::gf256 {

class ReedSolomon {
public:
    using Shard = std::vector<std::uint8_t>;

    // Fails when either count is 0 or together they exceed 256.
    static std::expected<ReedSolomon, CodecError> create(std::size_t data_shards, std::size_t parity_shards);
    // As create, with the given kernel pair instead of the detected one.
    static std::expected<ReedSolomon, CodecError> create_with(std::size_t data_shards, std::size_t parity_shards,
                                                              MulSlicePair kernels);

    std::size_t data_shard_count() const { return data_; }
    std::size_t parity_shard_count() const { return parity_; }
    std::size_t total_shard_count() const { return data_ + parity_; }
    const Matrix& encoding_matrix() const { return matrix_; }

    // `shards` holds D + P shards of one non-zero length, data first; the P
    // parity shards are overwritten.
    std::expected<void, CodecError> encode(std::span<Shard> shards) const;

    // Rebuilds every missing data shard in place from any D present shards.
    // Missing parity shards stay missing.
    std::expected<void, CodecError> reconstruct_data(std::span<std::optional<Shard>> shards) const;

    // The D x D matrix taking the shards at `valid` (D ascending indices)
    // back to the data shards; cached by `missing`.
    std::expected<Matrix, CodecError> get_data_decode_matrix(std::span<const std::size_t> valid,
                                                             std::span<const std::size_t> missing) const;

    std::size_t cached_decode_matrices() const;

private:
    // Keys are looked up as spans, without building a vector.
    struct KeyHash {
        using is_transparent = void;
        std::size_t seed;
        std::size_t operator()(std::span<const std::size_t> key) const;
    };
    struct KeyEqual {
        using is_transparent = void;
        bool operator()(std::span<const std::size_t> a, std::span<const std::size_t> b) const {
            return std::ranges::equal(a, b);
        }
    };
    // A decode matrix with, side by side, its rows for the missing data
    // shards in the order they are rebuilt, so a rebuild reads its
    // coefficients without gathering them.
    struct Decoding {
        Matrix matrix;
        std::vector<std::uint8_t> lost_rows;
    };
    struct Cache {
        std::mutex lock;
        std::unordered_map<std::vector<std::size_t>, std::shared_ptr<const Decoding>, KeyHash, KeyEqual> entries;
    };
    using DotFn = void (*)(const std::uint8_t* const* in, std::size_t n_in, const std::uint8_t* coef,
                           std::uint8_t* const* out, std::size_t n_out, std::size_t offset, std::size_t len);

    ReedSolomon(std::size_t data, std::size_t parity, Matrix matrix, MulSlicePair kernels, std::size_t seed);

    std::expected<std::shared_ptr<const Decoding>, CodecError> decoding(std::span<const std::size_t> valid,
                                                                        std::span<const std::size_t> missing) const;

    // outputs[i] = XOR over j of coefficients[i * inputs.size() + j] * inputs[j]
    void code_some(const std::uint8_t* coefficients, std::span<const std::uint8_t* const> inputs,
                   std::span<std::uint8_t* const> outputs, std::size_t length) const;

    std::size_t data_;
    std::size_t parity_;
    Matrix matrix_;
    MulSlicePair kernels_;
    DotFn dot_ = nullptr;  // the fused form of kernels_, where there is one
    std::unique_ptr<Cache> cache_;
};

}  // namespace kestrolan::fec::gf256
