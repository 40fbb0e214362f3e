// A host that speaks the whole host side of the protocol, written from what
// the client expects, for end-to-end tests, benchmarks and the demo: QUIC
// server with its own certificate, PIN pairing (side B), Hello → Welcome
// with configurable media parameters, clock-sync replies, media frames over
// UDP with seeded impairments, QUIC datagrams (Opus audio, rumble,
// controller output, HDR), control replies, and a record of everything the
// client sent.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/stream_options.h"
#include "engine/control_messages.h"
#include "engine/engine_messages.h"
#include "quic/client_identity.h"
#include "quic/messages.h"
#include "testing/host_wire.h"
#include "testing/wait_until.h"

namespace kestrolan::testing {

enum class ClockReplies {
    All,       // answer every request
    ThenJunk,  // answer `clock_answers` requests, then send a 30-byte message
    None,      // never answer
};

struct TestHostOptions {
    std::string bind = "127.0.0.1";
    std::uint16_t port = 0;  // 0: any free port

    // Pairing: the PIN this host "shows"; without one it refuses pairing.
    std::optional<std::string> pin;

    // Welcome.
    std::optional<Mode> granted_mode;  // none: grant the requested mode
    bool gf16 = false;
    bool encrypt = true;
    std::uint8_t recovery_pct = 25;
    std::uint16_t max_data_per_block = 32;
    std::uint16_t shard_payload = 1200;
    std::size_t welcome_size = 64;  // bytes sent: optional fields past the cut are absent
    CompositorPref compositor = CompositorPref::Auto;
    GamepadPref gamepad = GamepadPref::Auto;
    std::uint32_t u32_at_55 = 0;
    std::uint8_t byte_at_59 = 8;
    quic::ColorInfo color;

    // Clock synchronisation.
    ClockReplies clock = ClockReplies::All;
    int clock_answers = 3;             // for ThenJunk
    std::int64_t clock_offset_ns = 0;  // added to the host's clock

    // Video: synthetic frames (an id header and seeded bytes) unless
    // `frames` is given, in which case those are sent in turn, looping.
    // Looping HEVC `frames` answer a keyframe request: the next frame sent
    // is the next keyframe among them.
    bool stream_video = true;
    double fps = 60;
    std::size_t frame_bytes = 20'000;
    std::uint64_t frame_count = 0;  // 0: until stopped
    std::vector<Bytes> frames;
    std::uint64_t seed = 1;
    double loss = 0;
    bool loss_within_budget = true;
    double duplicate = 0;
    std::size_t reorder_window = 0;

    // QUIC datagrams: Opus audio every 10 ms, and raw datagrams sent once
    // right after Start (rumble, controller output, HDR, junk ...).
    bool audio = true;
    std::uint64_t audio_count = 0;  // 0: until stopped
    // Tone bursts instead of a steady tone: `audio_burst_on` packets of tone,
    // then `audio_burst_off` packets of silence, repeating (0 off: steady).
    // Silence is still sent, as a host with a quiet game would.
    std::uint32_t audio_burst_on = 0;
    std::uint32_t audio_burst_off = 0;
    // Called on the pacer thread just before the first datagram of each
    // burst goes to the connection, with that moment; how a measurement
    // times the sound from the host's send to wherever it comes out.
    std::function<void(std::chrono::steady_clock::time_point)> on_audio_onset;
    std::vector<Bytes> datagrams_after_start;

    // Called on the host's thread for each input event as it arrives,
    // before it is recorded.
    std::function<void(const engine::InputEvent&)> on_input;
    // Called on the host's thread when a client's connection has ended,
    // with how it ended, after it is recorded.
    std::function<void(const std::string&)> on_close;
    // Called on the host's thread for each speed-test probe request, after
    // it is recorded.
    std::function<void(const engine::ProbeRequest&)> on_probe;

    // Control replies.
    bool accept_mode_switch = true;
    std::uint32_t probe_rate_cap_kbps = 400'000;  // loopback under sanitizers cannot do 3 Gbit/s
    bool probe_reply_counts = true;               // the 29-byte form
    bool answer_probes = true;                    // false: record probe requests, send neither burst nor reply
    // Probe requests after this many are recorded only, as with answer_probes false.
    std::size_t probes_to_answer = std::numeric_limits<std::size_t>::max();
    // true: a probe's reply, recorded once its burst has left, waits for
    // release_probe_replies(). The burst goes by the media socket and the
    // reply by the control stream, and nothing orders the two at the client,
    // whose count freezes at the reply: a test that needs the client to have
    // taken the burst first holds the reply until it has.
    bool hold_probe_replies = false;
};

// Everything the client sent, as the host read it.
struct HostRecord {
    std::optional<HelloFields> hello;
    std::optional<std::uint16_t> client_media_port;
    std::optional<quic::Fingerprint> client_fingerprint;
    std::uint32_t clock_requests = 0;
    std::vector<engine::InputEvent> inputs;
    std::vector<engine::MicPacket> mic;
    std::vector<engine::RichInput> rich;
    std::vector<Bytes> other_datagrams;
    std::uint32_t keyframe_requests = 0;
    std::vector<std::uint32_t> loss_reports;
    std::vector<Mode> mode_requests;
    std::vector<engine::ProbeRequest> probe_requests;
    // The answers to them, as sent: what the burst carried and how long it
    // was meant to take. Each is here once its burst has left, before the
    // reply does (or waits, when held).
    std::vector<engine::ProbeReply> probe_replies;
    std::vector<Bytes> unknown_control;
    std::uint64_t punches = 0;
    std::uint64_t frames_sent = 0;
    std::uint64_t audio_sent = 0;
    std::vector<std::uint64_t> frame_checksums;  // by frame id - 1, as sent
    // By frame id - 1: when the frame's last datagram had been handed to the
    // socket (the streaming loop's frames only).
    std::vector<std::chrono::steady_clock::time_point> frame_sent_at;
    std::optional<std::string> close_text;  // how the client's connection ended
    std::optional<bool> paired;
};

class TestHost {
public:
    static std::expected<std::unique_ptr<TestHost>, std::string> start(TestHostOptions options);
    ~TestHost();
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;

    std::uint16_t port() const;
    const quic::Fingerprint& fingerprint() const;
    std::string fingerprint_hex() const;

    HostRecord record() const;
    // Waits until `done` holds for the record; false only once the hang
    // guard has passed.
    [[nodiscard]] bool wait_for(const std::function<bool(const HostRecord&)>& done) const;

    // Test actions on the current connection; false without one.
    bool send_datagram(const Bytes& datagram);
    bool send_control(const Bytes& payload);
    // Sends one frame now; the time the last datagram left, or nullopt
    // before the client's media port is known.
    std::optional<std::chrono::steady_clock::time_point> send_frame(std::uint32_t frame_id, const Bytes& data,
                                                                    std::uint32_t flags = 0);
    // Closes the current connection as a host that ends the session.
    void close_connection();
    // Stops sending video and audio (the connection stays).
    void pause_media();
    // Lets held probe replies go, and every later one straight through.
    void release_probe_replies();

    void stop();

    struct Impl;

private:
    explicit TestHost(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

std::string to_hex(std::span<const std::uint8_t> bytes);
std::optional<quic::Fingerprint> fingerprint_from_hex(std::string_view text);

// The access units of an HEVC Annex-B stream, each with its start codes.
std::vector<Bytes> split_hevc_access_units(std::span<const std::uint8_t> stream);

}  // namespace kestrolan::testing
