// The GF(2^16) Reed-Solomon erasure code in its FFT form (Lin, Chung and Han;
// the bytes are those of the Leopard-RS 16-bit codec). Shards are S bytes, S
// even, read as 16-bit symbols in 64-byte pieces (see gf16_field.h); a final
// partial piece of t bytes holds t/2 low bytes, then t/2 high bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <span>
#include <string_view>
#include <vector>

#include "fec/gf16_field.h"

namespace kestrolan::fec {

enum class CodecError : std::uint8_t {
    InvalidCounts,
    InvalidShardLength,
    InvalidIndex,
    DuplicateShard,
    TooFewShards,
};
std::string_view message(CodecError error);

// D >= 1, R >= 1 and pmin + max(D, R) <= 65536, pmin being the smallest power
// of two not below min(D, R).
bool counts_supported(std::size_t data, std::size_t recovery);
// Whether the recovery shards of (D, R) are made in the high-rate form.
bool use_high_rate(std::size_t data, std::size_t recovery);

// R recovery shards of the same length as the data shards.
std::expected<std::vector<std::vector<std::uint8_t>>, CodecError> encode(
    std::span<const std::span<const std::uint8_t>> data, std::size_t recovery, const Kernels& kernels = best_kernels());

// Working memory of restore, grown by the first blocks and reused by the
// next ones; it carries nothing a result depends on.
struct DecodeScratch {
    std::vector<std::span<const std::uint8_t>> source;
    std::vector<bool> erased;
    std::vector<std::uint32_t> logs;
    std::vector<std::uint32_t> table;
    std::vector<Multiplier> scale;
    std::vector<std::size_t> lost;
    std::vector<std::uint8_t> rows;
    std::vector<std::uint8_t> out_row;
    // The transforms' multipliers, made once for the largest transform seen.
    std::vector<Multiplier> skew_factors;
    KernelKind skew_kind = KernelKind::Scalar;
};

// Restores the lost data shards of one block: `originals` (D entries) and
// `recoveries` (R entries) hold the shards of `shard_bytes` bytes each, an
// empty span for a lost one, and each lost data shard is written, in
// ascending index order, into the next entry of `restored`. Makes no
// allocation once `scratch` has seen a block of the same shape.
std::expected<void, CodecError> restore(std::span<const std::span<const std::uint8_t>> originals,
                                        std::span<const std::span<const std::uint8_t>> recoveries,
                                        std::size_t shard_bytes, std::span<const std::span<std::uint8_t>> restored,
                                        DecodeScratch& scratch, const Kernels& kernels = best_kernels());

// Collects the shards of one block, then restores the missing data shards.
class Decoder {
public:
    static std::expected<Decoder, CodecError> create(std::size_t data, std::size_t recovery, std::size_t shard_bytes,
                                                     const Kernels& kernels = best_kernels());

    std::expected<void, CodecError> add_original(std::size_t index, std::span<const std::uint8_t> shard);
    std::expected<void, CodecError> add_recovery(std::size_t index, std::span<const std::uint8_t> shard);

    // The data shards that were not added, by index.
    std::expected<std::map<std::size_t, std::vector<std::uint8_t>>, CodecError> decode() const;

private:
    Decoder(std::size_t data, std::size_t recovery, std::size_t shard_bytes, const Kernels& kernels);

    std::size_t data_;
    std::size_t recovery_;
    std::size_t shard_bytes_;
    const Kernels* kernels_;
    std::vector<std::span<const std::uint8_t>> originals_;  // empty span: not added
    std::vector<std::span<const std::uint8_t>> recoveries_;
};

}  // namespace kestrolan::fec
