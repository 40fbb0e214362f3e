// The microphone uplink: a "kestrolan-mic" thread runs a PipeWire main loop
// with one capture stream on the default source, cuts what it captures into
// 20 ms frames, encodes each with Opus and hands the packets, numbered and
// time-stamped, to the engine. Failures are logged; the session goes on
// without a microphone.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <span>
#include <thread>
#include <vector>

#include "base/queue.h"
#include "engine/native_client.h"
#include "session/jitter_buffer.h"
#include "session/opus_handles.h"
#include "session/pw_loop.h"

namespace kestrolan::desktop::session {

inline constexpr std::size_t kMicFrameSamples = 1920;  // 20 ms of stereo at 48 kHz
inline constexpr std::size_t kMicPacketRoom = 4000;    // largest Opus packet accepted
inline constexpr int kMicBitrate = 64000;

// Where finished packets go: the sequence number, the time stamp (ns since
// the Unix epoch) and the packet. MicStreamer::spawn sends them to the
// engine with send_mic.
using MicPacketSink =
    std::function<void(std::uint32_t seq, std::uint64_t capture_ns, std::vector<std::uint8_t> packet)>;
// Encodes one frame of kMicFrameSamples samples into `out`; returns the
// packet length, or a negative Opus error code.
using MicFrameEncoder = std::move_only_function<int(std::span<const float> frame, std::span<std::uint8_t> out)>;
// Wall-clock time in ns since the Unix epoch.
using WallClock = std::function<std::uint64_t()>;

std::uint64_t system_clock_ns();

// The Opus encoder of the uplink (48 kHz, stereo, VOIP, 64 kbit/s), or the
// error "opus encoder: opus_encoder_create: <library text>".
std::expected<opus::EncoderPtr, DeviceError> make_mic_encoder();
MicFrameEncoder opus_frame_encoder(opus::EncoderPtr encoder);

// How many f32 samples a captured data block holds: the smaller of its
// maximum size and its chunk size, in whole samples.
std::size_t captured_samples(std::uint32_t max_size, std::uint32_t chunk_size);

// The state of the capture stream's process callback; touched only by the
// microphone thread.
class MicData final : public StreamHandler {
public:
    MicData(MicPacketSink sink, MicFrameEncoder encoder, WallClock clock, std::uint32_t first_seq = 0);

    // Appends the first data block's samples and sends every complete frame.
    // Throws std::runtime_error for a data block without a chunk descriptor;
    // samples already pending stay.
    void process(spa_buffer* buffer, std::uint64_t requested_frames) override;

    // Appends samples and encodes and sends every complete frame; a frame
    // that fails to encode is dropped without using up a sequence number.
    void push(std::span<const float> samples);

    std::size_t pending() const { return pending_.size(); }
    std::uint32_t seq() const { return seq_; }

private:
    MicPacketSink sink_;
    SampleRing pending_;
    MicFrameEncoder encoder_;
    std::array<std::uint8_t, kMicPacketRoom> out_{};
    std::uint32_t seq_;
    WallClock clock_;
    std::array<float, kMicFrameSamples> frame_{};
};

class MicStreamer {
public:
    // Streams the default source to `client` (which the thread keeps alive
    // until its loop ends). Fails only when the thread cannot be started
    // ("spawn mic thread").
    static std::expected<MicStreamer, DeviceError> spawn(std::shared_ptr<engine::NativeClient> client) {
        return spawn_with_sink([client = std::move(client)](std::uint32_t seq, std::uint64_t capture_ns,
                                                            std::vector<std::uint8_t> packet) {
            // A gone uplink queue is not the microphone's problem; seq moves on.
            (void)client->send_mic(seq, capture_ns, std::move(packet));
        });
    }
    // The same with packets going to `sink` (on the microphone thread).
    static std::expected<MicStreamer, DeviceError> spawn_with_sink(MicPacketSink sink);

    MicStreamer(MicStreamer&&) noexcept = default;
    MicStreamer& operator=(MicStreamer&&) noexcept = delete;
    MicStreamer(const MicStreamer&) = delete;
    MicStreamer& operator=(const MicStreamer&) = delete;
    // Stops the loop and joins the thread.
    ~MicStreamer();

private:
    MicStreamer(Sender<Terminate> terminate, std::thread thread)
        : terminate_(std::move(terminate)), thread_(std::move(thread)) {}

    Sender<Terminate> terminate_;
    std::thread thread_;
};

// The capture stream's loop description (name, properties, messages).
const StreamLoopSpec& capture_loop_spec();

// The body of the microphone thread: runs until a Terminate arrives, or
// returns the failed set-up step.
std::expected<void, DeviceError> mic_thread(MicPacketSink sink, Receiver<Terminate> terminate);

}  // namespace kestrolan::desktop::session
