// GCC 14 at -O2 reports a moved HidOutput (a variant holding a vector) as
// maybe uninitialised once the queue's pop is inlined here (it is not); the
// pragma has to come before the headers that hold the inlined code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "client/native_client.h"

namespace kestrolan {

namespace {

// One wait shared by the four next_* accessors. The lock stays held for the
// whole wait, so concurrent callers of one queue are served in turn.
template <class T, class Locked>
std::expected<T, KestrolanError> wait_next(Locked& locked, std::chrono::nanoseconds timeout) {
    std::lock_guard lock(locked.mutex);
    auto item = [&]() -> std::expected<T, RecvError> {
        if (timeout <= std::chrono::nanoseconds::zero()) return locked.rx.try_recv();
        using Clock = std::chrono::steady_clock;
        const auto now = Clock::now();
        const auto wait = std::chrono::duration_cast<Clock::duration>(timeout);
        // A deadline past the clock's range means no deadline at all.
        if (wait > Clock::time_point::max() - now) return locked.rx.recv();
        return locked.rx.recv_until(now + wait);
    }();
    if (item) return std::move(*item);
    if (item.error() == RecvError::Closed) return std::unexpected(KestrolanError::closed());
    return std::unexpected(KestrolanError::no_frame());
}

}  // namespace

std::shared_ptr<NativeClient> NativeClient::from_ends(Ends ends, Mode mode, Fingerprint host_fingerprint,
                                                      std::int64_t clock_offset_ns) {
    std::shared_ptr<NativeClient> client(new NativeClient());
    client->host_fingerprint_ = host_fingerprint;
    client->clock_offset_ns_ = clock_offset_ns;
    client->frame_rx_.rx = std::move(ends.frame_rx);
    client->audio_rx_.rx = std::move(ends.audio_rx);
    client->rumble_rx_.rx = std::move(ends.rumble_rx);
    client->hidout_rx_.rx = std::move(ends.hidout_rx);
    client->hdr_rx_.rx = std::move(ends.hdr_rx);
    client->input_tx_ = std::move(ends.input_tx);
    client->mic_tx_ = std::move(ends.mic_tx);
    client->rich_tx_ = std::move(ends.rich_tx);
    client->ctrl_tx_ = std::move(ends.ctrl_tx);
    client->mode_ = mode;
    return client;
}

NativeClient::~NativeClient() = default;

std::expected<Frame, KestrolanError> NativeClient::next_frame(std::chrono::nanoseconds timeout) {
    return wait_next<Frame>(frame_rx_, timeout);
}

std::expected<AudioPacket, KestrolanError> NativeClient::next_audio(std::chrono::nanoseconds timeout) {
    return wait_next<AudioPacket>(audio_rx_, timeout);
}

std::expected<Rumble, KestrolanError> NativeClient::next_rumble(std::chrono::nanoseconds timeout) {
    return wait_next<Rumble>(rumble_rx_, timeout);
}

std::expected<HidOutput, KestrolanError> NativeClient::next_hidout(std::chrono::nanoseconds timeout) {
    return wait_next<HidOutput>(hidout_rx_, timeout);
}

Mode NativeClient::mode() const {
    std::lock_guard lock(mode_mutex_);
    return mode_;
}

}  // namespace kestrolan
