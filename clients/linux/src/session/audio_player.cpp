#include "session/audio_player.h"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace kestrolan::desktop::session {

namespace {

constexpr std::string_view kTarget = "kestrolan_client::audio";

constexpr std::array kPlaybackProperties = {
    StreamProperty{PW_KEY_MEDIA_TYPE, "Audio"},
    StreamProperty{PW_KEY_MEDIA_CATEGORY, "Playback"},
    StreamProperty{PW_KEY_MEDIA_ROLE, "Game"},
    StreamProperty{PW_KEY_NODE_NAME, "kestrolan-client"},
    StreamProperty{PW_KEY_NODE_DESCRIPTION, "Kestrolan Stream"},
    // Asks for a 5 ms quantum to keep the device side of the latency small
    // (PipeWire's default set-up rounds it down to 128 frames, 2.7 ms).
    StreamProperty{PW_KEY_NODE_LATENCY, "240/48000"},
};

const StreamLoopSpec kPlaybackLoop{
    .log_target = kTarget,
    .stream_name = "kestrolan-client",
    .properties = kPlaybackProperties,
    .direction = SPA_DIRECTION_OUTPUT,
    .error_word = "",
    .stream_word = "playback",
    .callback_word = "playback",
    .realtime = true,
};

const DeviceThreadTexts kPlaybackThread{
    .name = "kestrolan-audio",
    .ended = "audio playback thread ended",
    .spawn_failed = "spawn audio thread",
};

}  // namespace

std::size_t frames_per_callback(std::uint64_t requested_frames, std::size_t area_frames) {
    if (requested_frames == 0) return area_frames;
    // Not the whole area: PipeWire's is far larger than one graph period
    // (about 256 ms here), and filling all of it every time would queue that
    // much sound ahead of the device. Not a single period either: a default
    // graph rounds the 240 frames asked for down to 128 (2.7 ms), the
    // callback then has one such period to run in before the graph finds the
    // stream empty, and the jitter levels, which follow the size written,
    // fall below the arrival jitter of 10 ms packets. On a busy machine both
    // came out as gaps in the sound; whole periods covering one packet keep
    // the sink fed for the price of about 10 ms more delay.
    const std::uint64_t periods = (kMinCallbackFrames + requested_frames - 1) / requested_frames;
    return static_cast<std::size_t>(std::min<std::uint64_t>(periods * requested_frames, area_frames));
}

void PlayerData::process(spa_buffer* buffer, std::uint64_t requested_frames) {
    while (auto samples = samples_.try_recv()) queue_.append(*samples);

    if (buffer == nullptr || buffer->n_datas == 0 || buffer->datas == nullptr) return;
    spa_data& block = buffer->datas[0];
    if (block.chunk == nullptr) throw std::runtime_error("playback data block has no chunk");

    const std::size_t area_frames = block.data != nullptr ? block.maxsize / 8 : 0;
    const std::span<float> out(static_cast<float*>(block.data), frames_per_callback(requested_frames, area_frames) * 2);
    const std::size_t bytes = queue_.render(out);

    block.chunk->offset = 0;
    block.chunk->stride = 8;
    block.chunk->size = static_cast<std::uint32_t>(bytes);
}

const StreamLoopSpec& playback_loop_spec() { return kPlaybackLoop; }

std::expected<void, DeviceError> pw_thread(Receiver<SampleBuffer> samples, Receiver<Terminate> terminate) {
    PlayerData data(std::move(samples));
    return run_stream_loop(kPlaybackLoop, std::move(terminate), data);
}

std::expected<AudioPlayer, DeviceError> AudioPlayer::spawn() {
    auto [samples_tx, samples_rx] = make_bounded<SampleBuffer>(kSampleQueueCapacity);
    auto [terminate_tx, terminate_rx] = make_terminate_channel();
    auto thread = spawn_device_thread(kTarget, kPlaybackThread,
                                      [samples = std::move(samples_rx), terminate = std::move(terminate_rx)]() mutable {
                                          return pw_thread(std::move(samples), std::move(terminate));
                                      });
    if (!thread) return std::unexpected(std::move(thread.error()));
    return AudioPlayer(std::move(samples_tx), std::move(terminate_tx), std::move(*thread));
}

AudioPlayer::~AudioPlayer() {
    if (!thread_.joinable()) return;
    // A failed send means the loop is already gone; joining is all that is left.
    (void)terminate_.try_send(Terminate{});
    thread_.join();
}

}  // namespace kestrolan::desktop::session
