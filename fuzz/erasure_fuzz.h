// One script for both erasure coders. The first byte picks the form:
// - even: a block the coder encoded itself, shards dropped by a presence
//   pattern; whenever D shards are left the rebuilt data must be the
//   encoded data;
// - odd: shard lists as a forged block could give them (any counts within
//   the bounds, lengths that disagree, a list of the wrong length); the
//   coder must refuse or answer with D shards of the block's length.
// Either way the receiver's form, rebuilding into buffers it is given, must
// refuse what reconstruct refuses and write the bytes reconstruct returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fec/erasure_coder.h"
#include "fuzz_input.h"

namespace kestrolan::fuzz {

struct ErasureBounds {
    std::size_t max_data;
    std::size_t max_recovery;
    std::size_t max_shard;
    bool even_shards;  // GF(2^16) works on 16-bit symbols
};

inline fec::Shard shard_from(FuzzInput& in, std::size_t len) {
    fec::Shard shard(len);
    const std::uint8_t seed = in.byte();
    for (std::size_t i = 0; i < len; ++i) shard[i] = static_cast<std::uint8_t>(seed + i * 37 + (i >> 3));
    const auto given = in.take(len);
    for (std::size_t i = 0; i < given.size(); ++i) shard[i] ^= given[i];
    return shard;
}

inline bool bit_set(const std::vector<std::uint8_t>& pattern, std::size_t i) {
    return i / 8 < pattern.size() && (pattern[i / 8] >> (i % 8) & 1) != 0;
}

inline void check_into(const fec::ErasureCoder& coder, std::size_t data, std::size_t recovery,
                       const std::vector<std::optional<fec::Shard>>& shards,
                       const std::expected<std::vector<fec::Shard>, FecError>& expected) {
    // Kept from input to input, as a session keeps it from block to block.
    static const std::unique_ptr<fec::CoderWorkspace> workspace = coder.make_workspace();
    std::vector<std::span<const std::uint8_t>> views;
    std::vector<std::size_t> missing;
    std::size_t length = 0;
    for (std::size_t i = 0; i < shards.size(); ++i) {
        // The views mark a lost shard by its emptiness; a present empty
        // shard has no counterpart there.
        if (shards[i] && shards[i]->empty()) return;
        if (shards[i]) {
            if (length == 0) length = shards[i]->size();
            views.emplace_back(*shards[i]);
        } else {
            views.emplace_back();
            if (i < data) missing.push_back(i);
        }
    }
    std::vector<fec::Shard> restored(missing.size(), fec::Shard(length, 0));
    const std::vector<std::span<std::uint8_t>> outputs(restored.begin(), restored.end());
    const auto got = coder.reconstruct_into(data, recovery, views, outputs, workspace.get());
    if (got.has_value() != expected.has_value()) std::abort();
    if (!got) return;
    for (std::size_t b = 0; b < missing.size(); ++b) {
        if (restored[b] != (*expected)[missing[b]]) std::abort();
    }
}

inline void run_erasure(const fec::ErasureCoder& coder, const ErasureBounds& bounds, FuzzInput& in) {
    const bool round_trip = (in.byte() & 1) == 0;
    const std::size_t data = 1 + in.u16() % bounds.max_data;
    const std::size_t recovery = in.u16() % (bounds.max_recovery + 1);
    std::size_t len = in.u16() % (bounds.max_shard + 1);
    if (round_trip && bounds.even_shards) len &= ~std::size_t{1};
    if (round_trip && len == 0) len = 2;
    std::vector<std::uint8_t> pattern(in.byte() % 64);
    for (auto& b : pattern) b = in.byte();

    if (round_trip) {
        std::vector<fec::Shard> originals;
        for (std::size_t i = 0; i < data; ++i) originals.push_back(shard_from(in, len));
        auto parity = coder.encode(originals, recovery);
        if (!parity) return;  // counts the code cannot take
        if (parity->size() != recovery) std::abort();
        std::vector<std::optional<fec::Shard>> shards;
        std::size_t have = 0;
        for (std::size_t i = 0; i < data + recovery; ++i) {
            const bool keep = !bit_set(pattern, i);  // set bits mark losses
            have += keep ? 1 : 0;
            if (keep) {
                shards.emplace_back(i < data ? originals[i] : (*parity)[i - data]);
            } else {
                shards.emplace_back();
            }
        }
        auto rebuilt = coder.reconstruct(data, recovery, shards);
        if (have >= data && (!rebuilt || *rebuilt != originals)) std::abort();
        if (have < data && rebuilt) std::abort();
        check_into(coder, data, recovery, shards, rebuilt);
        return;
    }

    // Forged: the list may be a few entries off, and shards may differ in
    // length from the first one.
    const std::size_t entries = data + recovery + (in.byte() % 4) - ((data + recovery) > 1 ? 1 : 0);
    std::vector<std::optional<fec::Shard>> shards(entries);
    for (std::size_t i = 0; i < entries; ++i) {
        if (!bit_set(pattern, i)) continue;  // set bits mark the shards given
        const std::size_t this_len = (in.byte() % 16 == 0) ? in.u16() % (bounds.max_shard + 1) : len;
        shards[i] = shard_from(in, this_len);
    }
    auto rebuilt = coder.reconstruct(data, recovery, shards);
    check_into(coder, data, recovery, shards, rebuilt);
    if (!rebuilt) return;
    if (rebuilt->size() != data) std::abort();
    for (const auto& shard : *rebuilt) {
        if (shard.size() != (*rebuilt)[0].size()) std::abort();
    }
}

}  // namespace kestrolan::fuzz
