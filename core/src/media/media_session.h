// The receiving end of one media path: pulls datagrams from the transport in
// batches, opens them, and feeds the reassembler until a frame completes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <vector>

#include "base/error.h"
#include "fec/erasure_coder.h"
#include "media/frame.h"
#include "media/media_crypto.h"
#include "media/reassembler.h"
#include "media/session_config.h"
#include "media/session_stats.h"
#include "media/transport.h"

namespace kestrolan::media {

inline constexpr std::size_t kRecvBatch = 32;
inline constexpr std::size_t kRecvBufferLen = 2049;  // one more than the largest datagram, to spot longer ones

// What the session's reassembler accepts under `config`: the checks of
// validate_config, then the limits those settings give.
std::expected<ReassemblerLimits, KestrolanError> reassembler_limits(const Config& config);

class Session {
public:
    // Takes both; on refusal the transport is closed and the Config wiped.
    static std::expected<Session, KestrolanError> create(Config config, std::unique_ptr<Transport> transport);

    Session(Session&&) noexcept = default;
    Session& operator=(Session&&) noexcept = default;
    ~Session();

    // The next complete frame; NoFrame when nothing more is waiting right
    // now or when the one batch of datagrams a call receives completed no
    // frame (never blocks), Io when the socket fails.
    std::expected<Frame, KestrolanError> poll_frame();

    // Valid as long as the session lives, from any thread.
    const SessionStats& stats() const { return *stats_; }
    const Config& config() const { return config_; }

private:
    Session(Config config, std::unique_ptr<Transport> transport, std::unique_ptr<fec::ErasureCoder> coder,
            std::unique_ptr<SessionCrypto> crypto, ReassemblerLimits limits);

    std::unique_ptr<SessionCrypto> crypto_;
    Reassembler reassembler_;
    std::unique_ptr<fec::ErasureCoder> coder_;
    std::unique_ptr<Transport> transport_;
    std::unique_ptr<SessionStats> stats_;  // behind a pointer so its address survives moves
    std::vector<std::vector<std::uint8_t>> buffers_;
    std::array<MutableBytes, kRecvBatch> buffer_views_{};
    std::array<std::size_t, kRecvBatch> lengths_{};
    std::size_t batch_len_ = 0;
    std::size_t batch_next_ = 0;
    std::vector<std::uint8_t> plaintext_;  // reused for every datagram
    Config config_;
};

}  // namespace kestrolan::media
