// The host's Welcome as the session set-up reads it. The input is the
// Welcome's payload; one that decodes is mapped to the client's Config, and
// the session either takes that Config or refuses it with the error the
// checks give, never anything in between.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/welcome_config.h"
#include "media/media_session.h"
#include "quic/messages.h"

namespace {

using namespace kestrolan;

// The session is only created here, never run.
class IdleTransport : public media::Transport {
public:
    std::expected<bool, IoError> send(media::ConstBytes) const override { return true; }
    std::expected<std::size_t, IoError> send_batch(std::span<const media::ConstBytes> d) const override {
        return d.size();
    }
    std::expected<std::size_t, IoError> send_gso(std::span<const media::ConstBytes> d) const override {
        return d.size();
    }
    std::expected<std::optional<std::vector<std::uint8_t>>, IoError> recv() const override { return std::nullopt; }
    std::expected<std::size_t, IoError> recv_batch(std::span<const media::MutableBytes>,
                                                   std::span<std::size_t>) const override {
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto welcome = quic::Welcome::decode(std::span(data, size));
    if (!welcome) return 0;
    const media::Config config = engine::session_config(*welcome);
    if (config.role != media::SessionRole::Client || config.max_frame_bytes != engine::kMaxFrameBytes) std::abort();
    const auto checked = media::validate_config(config);
    const auto session = media::Session::create(config, std::make_unique<IdleTransport>());
    if (checked.has_value() != session.has_value()) std::abort();
    if (!checked && checked.error() != session.error()) std::abort();
    if (checked && checked->max_blocks_per_frame > 65535) std::abort();
    return 0;
}
