/*
 * Turns control requests into payload bytes and host payloads back into records. The encoders
 * begin with header and append little-endian fields behind its 5 bytes, so field offsets start at
 * 5. The decoders check size and header before reading a field and answer nullopt on a mismatch.
 * The clock pair has its own functions because clock_sync reads its reply directly, outside the
 * HostControlMessage variant.
 */
#include "engine/control_messages.h"

#include <algorithm>
#include <type_traits>

#include "engine/wire_bytes.h"

namespace kestrolan::engine {
namespace {

// total only sizes the allocation. The caller must append the remaining total - 5 bytes itself.
std::vector<std::uint8_t> header(std::uint8_t type, std::size_t total) {
    std::vector<std::uint8_t> out;
    out.reserve(total);
    out.insert(out.end(), kControlMagic.begin(), kControlMagic.end());
    out.push_back(type);
    return out;
}

bool has_header(std::span<const std::uint8_t> payload, std::uint8_t type) {
    // The size test must come first: the comparison reads four bytes and the type check a fifth.
    return payload.size() >= 5 && std::equal(kControlMagic.begin(), kControlMagic.end(), payload.begin()) &&
           payload[4] == type;
}

}  // namespace

std::vector<std::uint8_t> encode_ctrl_request(const CtrlRequest& request) {
    return std::visit(
        [](const auto& r) {
            using R = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<R, SwitchModeRequest>) {
                // 5 header bytes and three 4-byte fields make 17.
                auto out = header(kTypeModeSwitchRequest, 17);
                put_le(out, r.mode.width);
                put_le(out, r.mode.height);
                put_le(out, r.mode.refresh_hz);
                return out;
            } else if constexpr (std::is_same_v<R, ProbeRequest>) {
                auto out = header(kTypeProbeRequest, 13);
                put_le(out, r.rate_kbps);
                put_le(out, r.duration_ms);
                return out;
            } else if constexpr (std::is_same_v<R, KeyframeRequest>) {
                return header(kTypeKeyframeRequest, 5);
            } else {
                // A new alternative in CtrlRequest stops compilation here instead of being sent as
                // a loss report.
                static_assert(std::is_same_v<R, LossReport>);
                auto out = header(kTypeLossReport, 9);
                put_le(out, r.ppm);
                return out;
            }
        },
        request);
}

std::optional<HostControlMessage> decode_host_control(std::span<const std::uint8_t> p) {
    if (p.size() == kModeSwitchReplySize && has_header(p, kTypeModeSwitchReply)) {
        // Any nonzero byte counts as accepted.
        return ModeSwitchReply{.accepted = p[5] != 0,
                               .mode = {.width = read_le<std::uint32_t>(p, 6),
                                        .height = read_le<std::uint32_t>(p, 10),
                                        .refresh_hz = read_le<std::uint32_t>(p, 14)}};
    }
    // Only a minimum is required, so a longer reply still decodes and its extra bytes are ignored.
    if (p.size() >= kProbeReplyMinSize && has_header(p, kTypeProbeReply)) {
        ProbeReply reply{.host_goodput_bytes = read_le<std::uint64_t>(p, 5),
                         .aux = read_le<std::uint32_t>(p, 13),
                         .duration_ms = read_le<std::uint32_t>(p, 17)};
        // The two counters are read together or not at all: a 25-byte reply holds the first one
        // completely, yet both stay 0.
        if (p.size() >= kProbeReplyFullSize) {
            reply.wire_packets_sent = read_le<std::uint32_t>(p, 21);
            reply.send_dropped = read_le<std::uint32_t>(p, 25);
        }
        return reply;
    }
    return std::nullopt;
}

std::vector<std::uint8_t> encode_clock_sync_request(std::uint64_t t0) {
    auto out = header(kTypeClockSyncRequest, kClockSyncRequestSize);
    put_le(out, t0);
    return out;
}

std::optional<ClockSyncReply> decode_clock_sync_reply(std::span<const std::uint8_t> p) {
    // The exact size also bounds the reads, as the last one covers bytes 21 to 28.
    if (p.size() != kClockSyncReplySize || !has_header(p, kTypeClockSyncReply)) return std::nullopt;
    return ClockSyncReply{
        .t0 = read_le<std::uint64_t>(p, 5), .t1 = read_le<std::uint64_t>(p, 13), .t2 = read_le<std::uint64_t>(p, 21)};
}

}  // namespace kestrolan::engine
