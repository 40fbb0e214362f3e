/*
 * Captures microphone audio on a thread of its own and turns it into numbered Opus packets.
 * MicStreamer starts the thread and holds the sending end of its terminate channel; mic_thread
 * builds the encoder and a MicData, then stays in the stream loop. The loop passes captured
 * buffers to MicData::process, which finds the samples and leaves queueing, encoding and sending
 * to push. The sink is therefore called on the microphone thread, and time spent in it holds up
 * the capture.
 */
#include "session/mic.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <format>
#include <stdexcept>

#include "log/log.h"
#include "session/pw_handles.h"

namespace kestrolan::desktop::session {

namespace {

// The uplink belongs to the audio module beside playback.
constexpr std::string_view kTarget = "kestrolan_client::audio";

constexpr int kMicRate = 48000;
constexpr int kMicChannels = 2;

constexpr std::array kCaptureProperties = {
    StreamProperty{PW_KEY_MEDIA_TYPE, "Audio"},
    StreamProperty{PW_KEY_MEDIA_CATEGORY, "Capture"},
    StreamProperty{PW_KEY_MEDIA_ROLE, "Communication"},
    StreamProperty{PW_KEY_NODE_NAME, "kestrolan-mic-capture"},
    StreamProperty{PW_KEY_NODE_DESCRIPTION, "Kestrolan Microphone"},
};

const StreamLoopSpec kCaptureLoop{
    .log_target = kTarget,
    .stream_name = "kestrolan-mic-capture",
    .properties = kCaptureProperties,
    .direction = SPA_DIRECTION_INPUT,
    .error_word = "mic",
    .stream_word = "mic capture",
    .callback_word = "mic",
};

const DeviceThreadTexts kCaptureThread{
    .name = "kestrolan-mic",
    .ended = "mic uplink thread ended",
    .spawn_failed = "spawn mic thread",
};

std::string opus_error(const char* function, int code) { return std::format("{}: {}", function, opus_strerror(code)); }

}  // namespace

std::uint64_t system_clock_ns() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
    // A clock set before 1970 gives a negative count, which would turn into a huge number if cast;
    // it becomes 0 instead.
    return ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
}

std::expected<opus::EncoderPtr, DeviceError> make_mic_encoder() {
    int status = OPUS_OK;
    opus::EncoderPtr encoder(opus_encoder_create(kMicRate, kMicChannels, OPUS_APPLICATION_VOIP, &status));
    if (status != OPUS_OK || !encoder) {
        return std::unexpected(DeviceError{"opus encoder: " + opus_error("opus_encoder_create", status), {}});
    }
    // A refused bitrate leaves the library's default, which still works.
    (void)opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(kMicBitrate));
    return encoder;
}

// The returned function owns the encoder, whose state carries over from frame to frame, so one
// function serves one stream.
MicFrameEncoder opus_frame_encoder(opus::EncoderPtr encoder) {
    return [encoder = std::move(encoder)](std::span<const float> frame, std::span<std::uint8_t> out) {
        // Opus counts samples per channel: a frame of 1920 floats is passed as 960, which is 20 ms
        // at 48 kHz.
        return opus_encode_float(encoder.get(), frame.data(), static_cast<int>(frame.size() / kMicChannels), out.data(),
                                 static_cast<opus_int32>(out.size()));
    };
}

std::size_t captured_samples(std::uint32_t max_size, std::uint32_t chunk_size) {
    // The division drops a trailing partial sample: a 1030-byte chunk in a 4096-byte block gives
    // 257 samples.
    return std::min(max_size, chunk_size) / sizeof(float);
}

MicData::MicData(MicPacketSink sink, MicFrameEncoder encoder, WallClock clock, std::uint32_t first_seq)
    : sink_(std::move(sink)), encoder_(std::move(encoder)), seq_(first_seq), clock_(std::move(clock)) {}

void MicData::process(spa_buffer* buffer, std::uint64_t /*requested_frames: capture only*/) {
    std::span<const float> captured;
    if (buffer != nullptr && buffer->n_datas > 0 && buffer->datas != nullptr) {
        const spa_data& block = buffer->datas[0];
        if (block.chunk == nullptr) throw std::runtime_error("captured data block has no chunk");
        // The chunk offset is not applied: the samples start at the data area.
        if (block.data != nullptr) {
            captured = {static_cast<const float*>(block.data), captured_samples(block.maxsize, block.chunk->size)};
        }
    }
    // Without a buffer or data area the span is empty and nothing is sent, since push never leaves
    // a whole frame pending.
    push(captured);
}

void MicData::push(std::span<const float> samples) {
    pending_.append(samples);
    // With nothing pending, 4000 new samples make two frames and leave 160 for the next call.
    while (pending_.size() >= kMicFrameSamples) {
        pending_.pop_into(frame_);
        const int n = encoder_(frame_, out_);
        if (n < 0) {
            log::debug(kTarget, "opus mic encode", {{"error", opus_error("opus_encode_float", n)}});
            // The frame has already left the queue, so the loop still moves forward.
            continue;
        }
        // Stamped after encoding, per packet: wall-clock time, not capture time.
        const std::uint64_t stamp = clock_();
        // Keeps the copy inside out_ even if an encoder reports more bytes than it was given room
        // for.
        const auto len = static_cast<std::size_t>(std::min<int>(n, static_cast<int>(out_.size())));
        sink_(seq_, stamp, std::vector<std::uint8_t>(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(len)));
        ++seq_;  // unsigned: 4294967295 wraps to 0
    }
}

const StreamLoopSpec& capture_loop_spec() { return kCaptureLoop; }

std::expected<void, DeviceError> mic_thread(MicPacketSink sink, Receiver<Terminate> terminate) {
    pw::ensure_initialised();
    auto encoder = make_mic_encoder();
    if (!encoder) return std::unexpected(std::move(encoder.error()));
    // Lives on this thread's stack for as long as the loop runs; numbering starts at 0 for each
    // thread.
    MicData data(std::move(sink), opus_frame_encoder(std::move(*encoder)), system_clock_ns);
    return run_stream_loop(kCaptureLoop, std::move(terminate), data);
}

std::expected<MicStreamer, DeviceError> MicStreamer::spawn_with_sink(MicPacketSink sink) {
    auto [terminate_tx, terminate_rx] = make_terminate_channel();
    auto thread = spawn_device_thread(kTarget, kCaptureThread,
                                      [sink = std::move(sink), terminate = std::move(terminate_rx)]() mutable {
                                          return mic_thread(std::move(sink), std::move(terminate));
                                      });
    // Covers only the start of the thread: an encoder or stream that fails later is reported
    // through mic_thread's result, not here.
    if (!thread) return std::unexpected(std::move(thread.error()));
    return MicStreamer(std::move(terminate_tx), std::move(*thread));
}

MicStreamer::~MicStreamer() {
    // A moved-from streamer has no thread left to stop.
    if (!thread_.joinable()) return;
    (void)terminate_.try_send(Terminate{});
    // Blocks until the loop has returned, so the sink is not called afterwards. The send comes
    // first because the join would otherwise wait for a loop nobody has told to stop.
    thread_.join();
}

}  // namespace kestrolan::desktop::session
