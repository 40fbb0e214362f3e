/*
 * Computes recovery shards and rebuilds lost data shards with additive transforms over GF(2^16).
 * Both directions first fix a layout with use_high_rate, then walk the shards slice by slice:
 * load_row brings a slice into rows, ifft and fft move it between values and coefficients, and
 * store_row writes the result back. Decoder only collects views of the received shards; restore
 * does its work, weighting rows by the error locator before the transforms and undoing the weight
 * at the lost positions after them.
 */
#include "fec/gf16_codec.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kestrolan::fec {
namespace {

// Bytes of rows worked on at once along the shard, so that a transform's
// rows stay in the core's caches; a slice is never under 4 KiB so preparing
// the multipliers stays small next to the work they do.
constexpr std::size_t kSliceBudget = 256 * 1024;
constexpr std::size_t kMinSlice = 4096;

std::size_t next_pow2(std::size_t v) { return std::bit_ceil(v); }

std::size_t padded_bytes(std::size_t shard_bytes) { return (shard_bytes + kPiece - 1) / kPiece * kPiece; }

// More rows mean shorter slices: 16 rows give 16 KiB, while 128 rows would give 2 KiB and are held
// at 4 KiB. Rounding down to whole pieces keeps slice boundaries on piece boundaries, so load_row
// and store_row never meet a tail piece cut in two.
std::size_t slice_bytes(std::size_t padded, std::size_t rows) {
    std::size_t slice = std::max(kMinSlice, kSliceBudget / std::max<std::size_t>(rows, 1));
    slice = slice / kPiece * kPiece;
    return std::min(slice, padded);
}

// Reads bytes [offset, offset + len) of the padded piece form of `shard` (S bytes).
void load_row(std::uint8_t* dst, std::span<const std::uint8_t> shard, std::size_t offset, std::size_t len) {
    const std::size_t s = shard.size();
    const std::size_t whole = s / kPiece * kPiece;
    std::size_t q = 0;
    if (offset < whole) {
        q = std::min(len, whole - offset);
        std::memcpy(dst, shard.data() + offset, q);
    }
    if (q < len) std::memset(dst + q, 0, len - q);
    // The bytes after the last whole piece are split: the first half goes to the front of the
    // piece and the second to its middle. Of a 10-byte tail, bytes 0 to 4 land at the start and 5
    // to 9 at kPiece / 2, with zeros between.
    const std::size_t tail = s - whole;
    if (tail != 0 && whole >= offset && whole < offset + len) {
        const std::size_t half = tail / 2;
        std::uint8_t* piece = dst + (whole - offset);
        std::memcpy(piece, shard.data() + whole, half);
        std::memcpy(piece + kPiece / 2, shard.data() + whole + half, half);
    }
}

// Undoes load_row: the tail piece's two halves are joined again and the padding is dropped, so
// nothing is written past the end of shard. The two must keep the same layout.
void store_row(std::span<std::uint8_t> shard, const std::uint8_t* src, std::size_t offset, std::size_t len) {
    const std::size_t s = shard.size();
    const std::size_t whole = s / kPiece * kPiece;
    if (offset < whole) std::memcpy(shard.data() + offset, src, std::min(len, whole - offset));
    const std::size_t tail = s - whole;
    if (tail != 0 && whole >= offset && whole < offset + len) {
        const std::size_t half = tail / 2;
        const std::uint8_t* piece = src + (whole - offset);
        std::memcpy(shard.data() + whole, piece, half);
        std::memcpy(shard.data() + whole + half, piece + kPiece / 2, half);
    }
}

// Rows of one slice in one block of memory, which the caller may keep for
// the next block.
class Rows {
public:
    // Grows the storage when it is too small and never shrinks it. Old contents stay, so a row has
    // to be loaded or zeroed before a transform reads it. The storage must not be resized while
    // the rows are in use.
    Rows(std::vector<std::uint8_t>& storage, std::size_t count, std::size_t bytes) : bytes_(bytes) {
        if (storage.size() < count * bytes) storage.resize(count * bytes);
        data_ = storage.data();
    }
    std::uint8_t* operator[](std::size_t i) { return data_ + i * bytes_; }
    std::size_t bytes() const { return bytes_; }
    void zero(std::size_t first, std::size_t count) { std::memset((*this)[first], 0, count * bytes_); }

private:
    std::size_t bytes_;
    std::uint8_t* data_ = nullptr;
};

// The multiplier of skew factor `index`: from `prepared` (the factors from
// `skew` on, made beforehand) when there is one, else made now.
Multiplier skew_multiplier(std::size_t index, std::size_t skew, const Multiplier* prepared, const Kernels& k) {
    if (prepared != nullptr) return prepared[index - skew];
    return prepare(tables().skew[index], k.kind);
}

// Inverse transform of rows[first..first+m) at skew `skew`; rows from
// `nonzero` on are zero and stay out of the work where they can.
void ifft(Rows& rows, std::size_t first, std::size_t m, std::size_t skew, std::size_t nonzero, const Kernels& k,
          const Multiplier* prepared = nullptr) {
    const auto& skews = tables().skew;
    const std::size_t bytes = rows.bytes();
    for (std::size_t d = 1; d < m; d <<= 1) {
        // Rows pair up at distance d in groups of 2d, and a group that starts at or past nonzero
        // holds only zeros and stays zero. With m = 8 and nonzero = 3, the step d = 1 visits
        // groups 0 and 2, and the wider steps group 0 alone.
        for (std::size_t r = 0; r < nonzero; r += 2 * d) {
            const std::uint16_t log_m = skews[skew + r + d - 1];
            // kModulus in place of a logarithm marks a skew factor of zero: the product vanishes
            // and the XOR is all that is left of the butterfly.
            if (log_m == kModulus) {
                for (std::size_t i = r; i < r + d; ++i) k.xor_rows(rows[first + i + d], rows[first + i], bytes);
            } else {
                const Multiplier mul = skew_multiplier(skew + r + d - 1, skew, prepared, k);
                for (std::size_t i = r; i < r + d; ++i)
                    k.ifft_butterfly(rows[first + i], rows[first + i + d], mul, bytes);
            }
        }
    }
}

// Forward transform; only outputs below `needed` are computed.
void fft(Rows& rows, std::size_t first, std::size_t m, std::size_t skew, std::size_t needed, const Kernels& k,
         const Multiplier* prepared = nullptr) {
    const auto& skews = tables().skew;
    const std::size_t bytes = rows.bytes();
    // Groups that start at or past needed are skipped, which leaves their rows half transformed:
    // with m = 8 and needed = 3, rows 0 to 3 are finished and rows 4 to 7 must not be used.
    for (std::size_t d = m / 2; d >= 1; d >>= 1) {
        for (std::size_t r = 0; r < needed; r += 2 * d) {
            const std::uint16_t log_m = skews[skew + r + d - 1];
            if (log_m == kModulus) {
                for (std::size_t i = r; i < r + d; ++i) k.xor_rows(rows[first + i + d], rows[first + i], bytes);
            } else {
                const Multiplier mul = skew_multiplier(skew + r + d - 1, skew, prepared, k);
                for (std::size_t i = r; i < r + d; ++i)
                    k.fft_butterfly(rows[first + i], rows[first + i + d], mul, bytes);
            }
        }
    }
}

// In-place Walsh-Hadamard transform modulo 65535.
void walsh_hadamard(std::vector<std::uint32_t>& v) {
    // The size must be a power of two. Running it twice returns the input times n, as {1, 0}
    // becomes {1, 1} and then {2, 0}; locator_logs divides that factor out.
    const std::size_t n = v.size();
    for (std::size_t d = 1; d < n; d <<= 1) {
        for (std::size_t r = 0; r < n; r += 2 * d) {
            for (std::size_t i = r; i < r + d; ++i) {
                const std::uint32_t a = v[i];
                const std::uint32_t b = v[i + d];
                v[i] = add_mod(a, b);
                v[i + d] = sub_mod(a, b);
            }
        }
    }
}

// For each position i < n, the logarithm of prod over erased e != i of (i + e):
// the error locator at the present positions and its derivative at the erased
// ones. A convolution over XOR of the erasure set with the logarithm table,
// done with Walsh-Hadamard transforms of size n (2^16 = 1 mod 65535 lets the
// scaling be a multiplication).
// The result goes to `e`; `l` is working space.
void locator_logs(const std::vector<bool>& erased, std::vector<std::uint32_t>& e, std::vector<std::uint32_t>& l) {
    const std::size_t n = erased.size();
    const auto& log = tables().log;
    e.resize(n);
    l.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        e[i] = erased[i] ? 1 : 0;
        // A zero logarithm at distance 0 leaves position i itself out of its own product, as the
        // rule e != i asks.
        l[i] = i == 0 ? 0 : log[i];
    }
    walsh_hadamard(e);
    walsh_hadamard(l);
    for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<std::uint32_t>(std::uint64_t{e[i]} * l[i] % kModulus);
    walsh_hadamard(e);
    // The inverse of n modulo 65535: for n = 8 it is 2^13, as 8 * 8192 = 65536, which leaves 1.
    const std::uint64_t inv_n = std::uint64_t{1} << (16 - std::countr_zero(n));
    for (std::size_t i = 0; i < n; ++i) e[i] = static_cast<std::uint32_t>(e[i] * inv_n % kModulus);
}

}  // namespace

std::string_view message(CodecError error) {
    switch (error) {
        case CodecError::InvalidCounts: return "shard counts outside the limits";
        case CodecError::InvalidShardLength: return "shard length must be even, non-zero and equal";
        case CodecError::InvalidIndex: return "shard index out of range";
        case CodecError::DuplicateShard: return "shard added twice";
        case CodecError::TooFewShards: return "too few shards to decode";
    }
    return "unknown GF(2^16) codec error";
}

// The smaller count, rounded up to a power of two, is the m of encode and restore, and the larger
// count sits beside it: 10 data and 4 recovery shards take 4 + 10 = 14 positions. The test against
// kModulus comes first because bit_ceil is undefined when its result does not fit.
bool counts_supported(std::size_t data, std::size_t recovery) {
    if (data == 0 || recovery == 0 || data > kModulus || recovery > kModulus) return false;
    return next_pow2(std::min(data, recovery)) + std::max(data, recovery) <= kOrder;
}

// Chooses the layout whose m comes from the smaller rounded count. 10 data and 4 recovery shards
// round to 16 and 4 and take the high-rate form; 4 and 3 both round to 4 and, with data the
// larger, take the low-rate one. Encoder and decoder must choose alike, since the layout decides
// where each shard sits.
bool use_high_rate(std::size_t data, std::size_t recovery) {
    const std::size_t pd = next_pow2(data);
    const std::size_t pr = next_pow2(recovery);
    return pd > pr || (pd == pr && data <= recovery);
}

std::expected<std::vector<std::vector<std::uint8_t>>, CodecError> encode(
    std::span<const std::span<const std::uint8_t>> data, std::size_t recovery, const Kernels& k) {
    if (!counts_supported(data.size(), recovery)) return std::unexpected(CodecError::InvalidCounts);
    const std::size_t s = data[0].size();
    if (s == 0 || s % 2 != 0) return std::unexpected(CodecError::InvalidShardLength);
    for (const auto& shard : data)
        if (shard.size() != s) return std::unexpected(CodecError::InvalidShardLength);

    const std::size_t d_count = data.size();
    std::vector<std::vector<std::uint8_t>> out(recovery, std::vector<std::uint8_t>(s));
    const std::size_t padded = padded_bytes(s);
    std::vector<std::uint8_t> storage;

    if (use_high_rate(d_count, recovery)) {
        const std::size_t m = next_pow2(recovery);
        const std::size_t slice = slice_bytes(padded, 2 * m);
        Rows rows(storage, 2 * m, slice);  // [0, m): the sum; [m, 2m): one chunk
        for (std::size_t at = 0; at < padded; at += slice) {
            // In a last short slice the rows keep older bytes past len. The kernels run over them
            // too, but store_row writes only len bytes, so they never reach a shard.
            const std::size_t len = std::min(slice, padded - at);
            // Each chunk of m data shards is inverse transformed at the skew of its own positions
            // and added to the sum. For 10 data and 4 recovery shards, chunks 0-3, 4-7 and 8-9 use
            // skews 4, 8 and 12. The first chunk is worked on in the sum's rows directly, so they
            // need no clearing.
            for (std::size_t first = 0, c = 0; first < d_count; first += m, ++c) {
                const std::size_t count = std::min(m, d_count - first);
                const std::size_t base = c == 0 ? 0 : m;
                for (std::size_t i = 0; i < count; ++i) load_row(rows[base + i], data[first + i], at, len);
                // The rows still hold the previous chunk, and ifft counts on zeros from count on.
                if (count < m) rows.zero(base + count, m - count);
                ifft(rows, base, m, m * (c + 1), count, k);
                if (c != 0)
                    for (std::size_t i = 0; i < m; ++i) k.xor_rows(rows[i], rows[m + i], slice);
            }
            fft(rows, 0, m, 0, recovery, k);
            for (std::size_t i = 0; i < recovery; ++i) store_row(out[i], rows[i], at, len);
        }
    } else {
        const std::size_t m = next_pow2(d_count);
        const std::size_t slice = slice_bytes(padded, 2 * m);
        Rows rows(storage, 2 * m, slice);  // [0, m): the coefficients; [m, 2m): one recovery chunk
        for (std::size_t at = 0; at < padded; at += slice) {
            const std::size_t len = std::min(slice, padded - at);
            for (std::size_t i = 0; i < d_count; ++i) load_row(rows[i], data[i], at, len);
            if (d_count < m) rows.zero(d_count, m - d_count);
            ifft(rows, 0, m, 0, d_count, k);
            for (std::size_t first = 0, c = 0; first < recovery; first += m, ++c) {
                const std::size_t count = std::min(m, recovery - first);
                // fft overwrites its rows, so each recovery chunk starts from a fresh copy of the
                // coefficients.
                std::memcpy(rows[m], rows[0], m * slice);
                fft(rows, m, m, m * (c + 1), count, k);
                for (std::size_t i = 0; i < count; ++i) store_row(out[first + i], rows[m + i], at, len);
            }
        }
    }
    return out;
}

Decoder::Decoder(std::size_t data, std::size_t recovery, std::size_t shard_bytes, const Kernels& kernels)
    : data_(data),
      recovery_(recovery),
      shard_bytes_(shard_bytes),
      kernels_(&kernels),
      originals_(data),
      recoveries_(recovery) {}

std::expected<Decoder, CodecError> Decoder::create(std::size_t data, std::size_t recovery, std::size_t shard_bytes,
                                                   const Kernels& kernels) {
    if (!counts_supported(data, recovery)) return std::unexpected(CodecError::InvalidCounts);
    // Refusing a zero length is what lets an empty view mean a shard that was not added.
    if (shard_bytes == 0 || shard_bytes % 2 != 0) return std::unexpected(CodecError::InvalidShardLength);
    return Decoder(data, recovery, shard_bytes, kernels);
}

// Keeps a view, not a copy: the caller's bytes must stay in place until decode has run.
std::expected<void, CodecError> Decoder::add_original(std::size_t index, std::span<const std::uint8_t> shard) {
    if (index >= data_) return std::unexpected(CodecError::InvalidIndex);
    if (shard.size() != shard_bytes_) return std::unexpected(CodecError::InvalidShardLength);
    if (!originals_[index].empty()) return std::unexpected(CodecError::DuplicateShard);
    originals_[index] = shard;
    return {};
}

std::expected<void, CodecError> Decoder::add_recovery(std::size_t index, std::span<const std::uint8_t> shard) {
    if (index >= recovery_) return std::unexpected(CodecError::InvalidIndex);
    if (shard.size() != shard_bytes_) return std::unexpected(CodecError::InvalidShardLength);
    if (!recoveries_[index].empty()) return std::unexpected(CodecError::DuplicateShard);
    recoveries_[index] = shard;
    return {};
}

std::expected<std::map<std::size_t, std::vector<std::uint8_t>>, CodecError> Decoder::decode() const {
    std::map<std::size_t, std::vector<std::uint8_t>> restored;
    std::vector<std::span<std::uint8_t>> outputs;
    for (std::size_t i = 0; i < data_; ++i) {
        // A map's elements stay put when others are added, so the views in outputs remain valid,
        // and the ascending index gives restore the order it writes in.
        if (originals_[i].empty()) outputs.emplace_back(restored.try_emplace(i, shard_bytes_).first->second);
    }
    if (outputs.empty()) return restored;
    DecodeScratch scratch;
    auto done = restore(originals_, recoveries_, shard_bytes_, outputs, scratch, *kernels_);
    if (!done) return std::unexpected(done.error());
    return restored;
}

// Each check comes before the first write, so an error leaves restored untouched. With no data
// shard lost it succeeds without looking at restored or the scratch; extra entries in restored are
// ignored.
std::expected<void, CodecError> restore(std::span<const std::span<const std::uint8_t>> originals,
                                        std::span<const std::span<const std::uint8_t>> recoveries,
                                        std::size_t shard_bytes, std::span<const std::span<std::uint8_t>> restored,
                                        DecodeScratch& scratch, const Kernels& k) {
    const std::size_t data = originals.size();
    const std::size_t recovery = recoveries.size();
    if (!counts_supported(data, recovery)) return std::unexpected(CodecError::InvalidCounts);
    if (shard_bytes == 0 || shard_bytes % 2 != 0) return std::unexpected(CodecError::InvalidShardLength);
    std::size_t have = 0;
    for (const auto& s : originals) {
        if (s.empty()) continue;
        if (s.size() != shard_bytes) return std::unexpected(CodecError::InvalidShardLength);
        ++have;
    }
    const std::size_t originals_present = have;
    for (const auto& s : recoveries) {
        if (s.empty()) continue;
        if (s.size() != shard_bytes) return std::unexpected(CodecError::InvalidShardLength);
        ++have;
    }
    if (originals_present == data) return {};
    if (have < data) return std::unexpected(CodecError::TooFewShards);
    if (restored.size() < data - originals_present) return std::unexpected(CodecError::InvalidIndex);
    for (std::size_t i = 0; i < data - originals_present; ++i) {
        if (restored[i].size() != shard_bytes) return std::unexpected(CodecError::InvalidShardLength);
    }

    // Positions of the block in the transform: in the high-rate form the
    // recovery shards come first (the unsent outputs up to m are erasures)
    // and zero data follows the last data shard; in the low-rate form the
    // data comes first, zero-padded to m, and the positions after the last
    // recovery shard are erasures.
    const bool high = use_high_rate(data, recovery);
    // With 10 data and 3 recovery shards, m is 4 and n is 16: positions 0 to 2 are recovery, 3 is
    // an erasure, 4 to 13 are data, and 14 and 15 are known zeros, so they are not marked erased.
    const std::size_t m = high ? next_pow2(recovery) : next_pow2(data);
    const std::size_t n = high ? next_pow2(m + data) : next_pow2(m + recovery);
    const std::size_t data_at = high ? m : 0;
    const std::size_t recovery_at = high ? 0 : m;
    const std::size_t nonzero = high ? m + data : m + recovery;

    auto& source = scratch.source;
    auto& erased = scratch.erased;
    source.assign(n, {});
    erased.assign(n, false);
    for (std::size_t i = 0; i < data; ++i) {
        source[data_at + i] = originals[i];
        erased[data_at + i] = originals[i].empty();
    }
    for (std::size_t i = 0; i < recovery; ++i) {
        source[recovery_at + i] = recoveries[i];
        erased[recovery_at + i] = recoveries[i].empty();
    }
    if (high) {
        for (std::size_t i = recovery; i < m; ++i) erased[i] = true;
    } else {
        for (std::size_t i = m + recovery; i < n; ++i) erased[i] = true;
    }

    locator_logs(erased, scratch.logs, scratch.table);
    const auto& logs = scratch.logs;
    auto& scale = scratch.scale;
    scale.assign(n, Multiplier{});
    for (std::size_t i = 0; i < n; ++i) {
        if (!source[i].empty()) scale[i] = prepare(static_cast<std::uint16_t>(logs[i]), k.kind);
    }
    auto& lost = scratch.lost;
    lost.clear();
    for (std::size_t i = 0; i < data; ++i) {
        if (originals[i].empty()) {
            lost.push_back(i);
            // At a lost position the locator's derivative has to be divided out, and kModulus
            // minus a logarithm is the logarithm of the inverse: 5 becomes 65530.
            scale[data_at + i] = prepare(static_cast<std::uint16_t>(kModulus - logs[data_at + i]), k.kind);
        }
    }
    // The high-rate data begins at m, so the forward transform has to reach m + data; in the
    // low-rate form it can stop at data.
    const std::size_t needed = high ? m + data : data;

    // The transforms below run at skew 0 over n rows and so use only the
    // first n - 1 skew factors, the same for every block of this size; a
    // multiplier costs more to make than a butterfly over a whole row.
    if (scratch.skew_kind != k.kind || scratch.skew_factors.size() < n) {
        // A table made for a larger n also serves a smaller one, since factor i does not depend on
        // n. Multipliers are prepared for one kernel kind, so a change of kind rebuilds them.
        const auto& skews = tables().skew;
        scratch.skew_factors.resize(n);
        for (std::size_t i = 0; i + 1 < n; ++i) {
            if (skews[i] != kModulus) scratch.skew_factors[i] = prepare(skews[i], k.kind);
        }
        scratch.skew_kind = k.kind;
    }
    const Multiplier* factors = scratch.skew_factors.data();

    const std::size_t padded = padded_bytes(shard_bytes);
    const std::size_t slice = slice_bytes(padded, n);
    Rows rows(scratch.rows, n, slice);
    if (scratch.out_row.size() < slice) scratch.out_row.resize(slice);
    std::uint8_t* out_row = scratch.out_row.data();
    for (std::size_t at = 0; at < padded; at += slice) {
        const std::size_t len = std::min(slice, padded - at);
        for (std::size_t i = 0; i < n; ++i) {
            if (source[i].empty()) {
                rows.zero(i, 1);
            } else {
                load_row(rows[i], source[i], at, len);
                k.mul_rows(rows[i], rows[i], scale[i], slice);
            }
        }
        ifft(rows, 0, n, 0, nonzero, k, factors);
        // Formal derivative in the polynomial basis of the transform.
        for (std::size_t i = 1; i < n; ++i) {
            // The width is the lowest set bit of i: 6 ^ 5 = 3, plus 1 is 4, halved is 2, so rows 6
            // and 7 go into 4 and 5. i has to ascend, because then each row is read before a later
            // step adds to it.
            const std::size_t width = ((i ^ (i - 1)) + 1) >> 1;
            for (std::size_t j = 0; j < width; ++j) k.xor_rows(rows[i - width + j], rows[i + j], slice);
        }
        fft(rows, 0, n, 0, needed, k, factors);
        for (std::size_t j = 0; j < lost.size(); ++j) {
            const std::size_t i = lost[j];
            k.mul_rows(out_row, rows[data_at + i], scale[data_at + i], slice);
            store_row(restored[j], out_row, at, len);
        }
    }
    return {};
}

}  // namespace kestrolan::fec
