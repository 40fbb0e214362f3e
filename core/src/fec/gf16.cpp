/*
 * Adapts the GF(2^16) codec to the coder interface: it checks a block's shape, answers the cases
 * that need no arithmetic, and hands the rest to the codec, whose failures come back as Backend
 * errors. reconstruct goes through a Decoder and returns owned shards, while reconstruct_into
 * calls restore directly on the receiver's buffers and can keep its working memory in a
 * Gf16Workspace between blocks.
 */
#include "fec/gf16.h"

#include "fec/block_checks.h"
#include "fec/gf16_codec.h"

namespace kestrolan::fec {
namespace {

struct Gf16Workspace final : CoderWorkspace {
    DecodeScratch scratch;
};

// A block's decode memory grows with its shape, up to hundreds of megabytes
// for the largest the code allows; more than this is handed back after the
// block instead of being kept for the next one.
constexpr std::size_t kKeptScratchBytes = std::size_t{1} << 20;

// Counts capacity, not size, since capacity is what a vector holds on to after its contents
// shrink. The erased flags are packed one per bit, hence the division by 8.
std::size_t footprint(const DecodeScratch& s) {
    return s.source.capacity() * sizeof(s.source[0]) + s.erased.capacity() / 8 +
           (s.logs.capacity() + s.table.capacity()) * sizeof(std::uint32_t) +
           (s.scale.capacity() + s.skew_factors.capacity()) * sizeof(Multiplier) +
           s.lost.capacity() * sizeof(std::size_t) + s.rows.capacity() + s.out_row.capacity();
}

}  // namespace

std::expected<std::vector<Shard>, FecError> Gf16Coder::encode(std::span<const Shard> data, std::size_t recovery) const {
    // Asked for nothing, it succeeds before any check; counts_supported would refuse a recovery
    // count of zero.
    if (recovery == 0) return std::vector<Shard>{};
    auto length = check_data_shards(data);
    if (!length) return std::unexpected(length.error());
    if (*length % 2 != 0) return std::unexpected(FecError::config("GF(2^16) shard length must be even"));
    if (!counts_supported(data.size(), recovery)) return std::unexpected(FecError::backend("gf16 encode"));

    std::vector<std::span<const std::uint8_t>> views(data.begin(), data.end());
    auto recovered = fec::encode(views, recovery);
    if (!recovered) return std::unexpected(FecError::backend("gf16 encode"));
    return std::move(*recovered);
}

std::expected<std::vector<Shard>, FecError> Gf16Coder::reconstruct(std::size_t data, std::size_t recovery,
                                                                   std::span<std::optional<Shard>> shards) const {
    auto shape = check_block(data, recovery, shards);
    if (!shape) return std::unexpected(shape.error());

    bool all_data = true;
    for (std::size_t i = 0; i < data; ++i) all_data = all_data && shards[i].has_value();
    // A complete block is answered before counts_supported, which refuses a recovery count of zero
    // although nothing needs decoding then.
    if (all_data || recovery == 0) return collect_originals(shards, data);
    if (!counts_supported(data, recovery)) return std::unexpected(FecError::backend("gf16 decode"));

    // A data shard is missing here and check_block counted at least data shards in all, so at
    // least one recovery shard is present and gives the length.
    std::size_t shard_bytes = 0;
    for (std::size_t i = data; i < data + recovery; ++i) {
        if (shards[i]) {
            shard_bytes = shards[i]->size();
            break;
        }
    }
    auto decoder = Decoder::create(data, recovery, shard_bytes);
    if (!decoder) return std::unexpected(FecError::backend("gf16 decode"));
    for (std::size_t i = 0; i < data + recovery; ++i) {
        if (!shards[i]) continue;
        auto added = i < data ? decoder->add_original(i, *shards[i]) : decoder->add_recovery(i - data, *shards[i]);
        if (!added) return std::unexpected(FecError::backend("gf16 decode"));
    }
    auto restored = decoder->decode();
    if (!restored) return std::unexpected(FecError::backend("gf16 decode"));

    std::vector<Shard> out;
    out.reserve(data);
    for (std::size_t i = 0; i < data; ++i) {
        // The decoder holds views into shards, so the received shards may be moved out only now
        // that decode has finished.
        if (shards[i]) {
            out.push_back(std::move(*shards[i]));
        } else if (auto it = restored->find(i); it != restored->end()) {
            out.push_back(std::move(it->second));
        } else {
            return std::unexpected(FecError::backend("gf16 decode left an original missing"));
        }
    }
    return out;
}

bool Gf16Coder::can_rebuild(std::size_t data, std::size_t recovery) const { return counts_supported(data, recovery); }

std::unique_ptr<CoderWorkspace> Gf16Coder::make_workspace() const { return std::make_unique<Gf16Workspace>(); }

std::expected<void, FecError> Gf16Coder::reconstruct_into(std::size_t data, std::size_t recovery,
                                                          std::span<const std::span<const std::uint8_t>> shards,
                                                          std::span<const std::span<std::uint8_t>> restored,
                                                          CoderWorkspace* workspace) const {
    auto shape = check_block(data, recovery, shards);
    if (!shape) return std::unexpected(shape.error());

    bool all_data = true;
    for (std::size_t i = 0; i < data; ++i) all_data = all_data && !shards[i].empty();
    if (all_data) return {};
    if (recovery == 0) return std::unexpected(FecError::backend("reconstruction left an original missing"));
    if (!counts_supported(data, recovery)) return std::unexpected(FecError::backend("gf16 decode"));

    // As in reconstruct, the length is the recovery shards'; check_block has
    // made every present shard that long.
    Gf16Workspace own;
    // A null workspace and one of another coder both come out of the cast as null, and the local
    // one, which lasts for this call alone, takes over.
    auto* ws = dynamic_cast<Gf16Workspace*>(workspace);
    if (ws == nullptr) ws = &own;
    auto restored_ok = fec::restore(shards.first(data), shards.subspan(data), shape->length, restored, ws->scratch);
    // Resetting the scratch also drops the prepared skew multipliers, so the next block makes them
    // again. It happens whether or not the restore succeeded.
    if (footprint(ws->scratch) > kKeptScratchBytes) ws->scratch = {};
    if (!restored_ok) return std::unexpected(FecError::backend("gf16 decode"));
    return {};
}

}  // namespace kestrolan::fec
