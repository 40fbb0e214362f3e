// The control stream's messages. The first byte picks one; the rest is its
// payload or, for the client's own messages, the values to encode:
//   0 Welcome: decoding, and re-encoding what was decoded gives a stable form
//   1 the host's replies after Start, then the probe figures from a reply
//     and received counts taken from the input
//   2 the clock synchronisation reply
//   3 Hello with texts and values from the input, and the text cut
//   4 Start and the client's requests
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

#include "engine/control_messages.h"
#include "engine/probe.h"
#include "fuzz_input.h"
#include "quic/messages.h"

namespace {

using namespace kestrolan;
using fuzz::FuzzInput;

std::string text_from(FuzzInput& in) {
    const auto bytes = in.take(in.byte());
    return {bytes.begin(), bytes.end()};
}

void welcome(FuzzInput& in) {
    const auto decoded = quic::Welcome::decode(in.rest());
    if (!decoded) return;
    const auto once = decoded->encode();
    const auto again = quic::Welcome::decode(once);
    if (!again || again->encode() != once) std::abort();
}

void host_reply(FuzzInput& in) {
    const std::uint64_t start = in.u64();
    const std::uint64_t latest = in.u64();
    const bool evicted = (in.byte() & 1) != 0;
    const std::uint64_t recovered = in.u64();
    const std::uint64_t datagrams = in.u64();
    const auto message = engine::decode_host_control(in.rest());
    if (const auto* reply = message ? std::get_if<engine::ProbeReply>(&*message) : nullptr) {
        engine::ProbeState state;
        state.restart();
        state.record_turn(start, start);
        state.record_turn(latest, latest);
        state.apply_reply(*reply);
        const engine::ProbeOutcome outcome = state.outcome();
        if (!(outcome.loss_pct >= 0.0f && outcome.loss_pct <= 100.0f)) std::abort();
        // The host's two counts are summed in 32 bits, as the host sums them,
        // so a wrapped sum may give more than 100 %; never less than 0.
        if (!(outcome.send_drop_pct >= 0.0f)) std::abort();
    }
    if (engine::loss_ppm(recovered, datagrams, evicted) > 1'000'000) std::abort();
}

void hello(FuzzInput& in) {
    quic::Hello h;
    h.version = in.u32();
    h.mode = {in.u32(), in.u32(), in.u32()};
    h.bitrate_kbps = in.u32();
    h.hello_flag = in.byte();
    const std::uint8_t texts = in.byte();
    if (texts & 1) h.text_at_26 = text_from(in);
    if (texts & 2) h.hello_text = text_from(in);
    const auto bytes = h.encode();
    if (bytes.size() < 26 || bytes.size() > 26 + 1 + 64 + 1 + 128 + 1) std::abort();

    const std::string text = text_from(in);
    const std::size_t max = in.byte();
    const std::string_view cut = quic::cut_at_char_boundary(text, max);
    if (cut.size() > max) std::abort();
    if (text.compare(0, cut.size(), cut) != 0) std::abort();
}

void client_messages(FuzzInput& in) {
    const auto start = quic::Start::encode(in.u16());
    if (start[0] != 'K') std::abort();
    const engine::CtrlRequest requests[] = {
        engine::SwitchModeRequest{{in.u32(), in.u32(), in.u32()}},
        engine::ProbeRequest{in.u32(), in.u32()},
        engine::KeyframeRequest{},
        engine::LossReport{in.u32()},
    };
    for (const auto& request : requests) {
        if (engine::encode_ctrl_request(request).size() < 5) std::abort();
    }
    (void)engine::encode_clock_sync_request(in.u64());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput in(data, size);
    switch (in.byte() % 5) {
        case 0: welcome(in); break;
        case 1: host_reply(in); break;
        case 2: (void)engine::decode_clock_sync_reply(in.rest()); break;
        case 3: hello(in); break;
        case 4: client_messages(in); break;
    }
    return 0;
}
