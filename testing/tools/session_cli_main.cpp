// kestrolan-session-cli: drives the engine without a window, for tests and
// debugging. Connects, then prints one JSON line per frame, audio packet,
// rumble and controller output, and a final summary with the engine's
// counters.
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <expected>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "base/background_threads.h"
#include "base/host_address.h"
#include "base/overloaded.h"
#include "engine/native_client.h"
#include "testing/host_wire.h"
#include "testing/test_host.h"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kUsage =
    "usage: kestrolan-session-cli --connect IP:PORT [--pin HEX64] [--seconds N]\n"
    "  [--width W] [--height H] [--fps HZ] [--bitrate KBPS] [--quiet]\n";

// A worker given up on after a connect time-out may still be setting up;
// the process ends after it, or without the exit-time destructors (GnuTLS's
// among them) that would run under it.
int end_main(int status) {
    // Only a clean stop takes the normal return, which goes on to run the static destructors; a
    // worker still running after five seconds leads to the exit below.
    if (kestrolan::stop_background_threads(std::chrono::steady_clock::now() + std::chrono::seconds(5))) return status;
    // _exit does not flush stdio, so buffered lines would be lost without this. std::cout shares
    // stdout's buffer by default, which covers the lines that print ends with a plain newline.
    std::fflush(nullptr);
    ::_exit(status);
}

// Returns 2 so a caller can tell a bad command line from a failed connect, which exits with 1.
int usage_error(std::string_view what) {
    std::cerr << "kestrolan-session-cli: " << what << "\n" << kUsage;
    return 2;
}

// True only when the whole text is one number that fits T: "60" passes, "60x" stops at the x and
// fails, and an empty text fails. 70000 overflows the 16-bit port and is refused rather than
// wrapped.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Becomes a JSON array of three numbers, such as [1920,1080,60], so readers depend on the order
// width, height, refresh rate.
json mode_json(const kestrolan::Mode& m) { return {m.width, m.height, m.refresh_hz}; }

// The visitor needs a lambda for each alternative of HidOutput, so a new alternative stops the
// build here until it has a line format. The explicit json return types are needed because a
// braced list has no type to deduce.
json hid_json(const kestrolan::engine::HidOutput& out) {
    return std::visit(
        kestrolan::Overloaded{
            [](const kestrolan::engine::LedOutput& led) -> json {
                return {{"event", "hidout"}, {"kind", "led"}, {"pad", led.pad}, {"rgb", {led.r, led.g, led.b}}};
            },
            [](const kestrolan::engine::PlayerLedsOutput& leds) -> json {
                return {{"event", "hidout"}, {"kind", "player_leds"}, {"pad", leds.pad}, {"mask", leds.mask}};
            },
            [](const kestrolan::engine::TriggerEffectOutput& effect) -> json {
                // Reports the length of the effect data, not its contents.
                return {{"event", "hidout"},
                        {"kind", "trigger_effect"},
                        {"pad", effect.pad},
                        {"side", effect.side},
                        {"bytes", effect.data.size()}};
            },
        },
        out);
}

}  // namespace

int main(int argc, char** argv) {
    // These defaults hold for any option left out; there is no default target, so --connect must
    // be given.
    kestrolan::engine::ConnectParams params;
    params.mode = {1920, 1080, 60};
    double seconds = 10;
    bool quiet = false;
    std::string target;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // An option that lacks its value matches no branch below and reaches the final else, which
        // is why that message says "unknown or incomplete".
        const bool has_value = i + 1 < argc;
        bool ok = true;
        if (arg == "--connect" && has_value)
            target = argv[++i];
        else if (arg == "--pin" && has_value) {
            // An unreadable fingerprint leaves the pin empty, which is reported as a bad value
            // instead of connecting without a pin.
            params.pin = kestrolan::testing::fingerprint_from_hex(argv[++i]);
            ok = params.pin.has_value();
        } else if (arg == "--seconds" && has_value)
            ok = parse_number(argv[++i], seconds);
        else if (arg == "--width" && has_value)
            ok = parse_number(argv[++i], params.mode.width);
        else if (arg == "--height" && has_value)
            ok = parse_number(argv[++i], params.mode.height);
        else if (arg == "--fps" && has_value)
            ok = parse_number(argv[++i], params.mode.refresh_hz);
        else if (arg == "--bitrate" && has_value)
            ok = parse_number(argv[++i], params.bitrate_kbps);
        else if (arg == "--quiet")
            quiet = true;
        else
            return usage_error("unknown or incomplete option " + std::string(arg));
        // arg still views the option itself even after ++i has moved on to its value, so the
        // message names the option.
        if (!ok) return usage_error("bad value for " + std::string(arg));
    }
    // Splits at the last colon, so a host that contains colons keeps them. With "HOST:9000" the
    // colon is at 4 and the port text starts at 5. A missing colon is tested first, since npos + 1
    // would wrap to 0.
    const auto colon = target.rfind(':');
    std::uint16_t port = 0;
    if (colon == std::string::npos || !parse_number(std::string_view(target).substr(colon + 1), port))
        return usage_error("--connect needs IP:PORT");
    // Read as the client reads a typed host; a refusal is reported as the
    // failed connect it stands for.
    auto connected =
        [&]() -> std::expected<std::shared_ptr<kestrolan::engine::NativeClient>, kestrolan::KestrolanError> {
        // Running this in a lambda gives a refused host and a failed connect the same result type,
        // so one error branch below serves both.
        const auto host = kestrolan::parse_host(std::string_view(target).substr(0, colon), port);
        if (!host) return std::unexpected(host.error());
        params.host = *host;
        return kestrolan::engine::NativeClient::connect(params);
    }();
    if (!connected) {
        // The failure goes to stdout as a JSON event, so a test reads it from the same stream as a
        // success.
        std::cout << json{{"event", "error"}, {"error", connected.error().debug_string()}}.dump() << std::endl;
        return end_main(1);
    }
    auto& client = *connected;
    std::cout << json{{"event", "connected"},
                      {"mode", mode_json(client->mode())},
                      {"host_fingerprint", kestrolan::testing::to_hex(client->host_fingerprint())},
                      {"clock_offset_ns", client->clock_offset_ns()}}
                     .dump()
              << std::endl;

    std::uint64_t frames = 0, frame_bytes = 0, audio = 0, rumbles = 0, hidouts = 0;
    bool closed = false;
    // Checks quiet on each call; the callers count before printing, so --quiet leaves the totals
    // in the summary unchanged.
    auto print = [&](const json& line) {
        if (!quiet) std::cout << line.dump() << "\n";
    };
    // A floating-point duration lets --seconds take fractions such as 0.5.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline && !closed) {
        // The only call here with a non-zero wait, so it paces the loop; the other queues are just
        // emptied between frames.
        auto frame = client->next_frame(2ms);
        if (frame) {
            ++frames;
            frame_bytes += frame->data.size();
            // The checksum lets a test compare a frame's content without the payload being
            // printed.
            print({{"event", "frame"},
                   {"id", frame->frame_id},
                   {"size", frame->data.size()},
                   {"checksum", kestrolan::testing::fnv1a64(frame->data)},
                   {"flags", frame->flags}});
        } else if (frame.error().is(kestrolan::KestrolanError::Kind::Closed)) {
            // Other errors, such as no frame within the wait, just lead to another round. Setting
            // a flag instead of breaking lets the drains below run once more, so packets already
            // queued are still counted.
            closed = true;
        }
        while (auto packet = client->next_audio(0ns)) {
            ++audio;
            print({{"event", "audio"}, {"seq", packet->seq}, {"size", packet->data.size()}});
        }
        while (auto rumble = client->next_rumble(0ns)) {
            ++rumbles;
            print({{"event", "rumble"}, {"pad", rumble->pad}, {"low", rumble->low}, {"high", rumble->high}});
        }
        while (auto out = client->next_hidout(0ns)) {
            ++hidouts;
            print(hid_json(*out));
        }
    }
    // Written directly instead of through print, so it appears even with --quiet.
    std::cout << json{{"event", "summary"},
                      {"frames", frames},
                      {"frame_bytes", frame_bytes},
                      {"audio_packets", audio},
                      {"rumbles", rumbles},
                      {"hidouts", hidouts},
                      {"frames_evicted", client->frames_evicted()},
                      {"clock_offset_ns", client->clock_offset_ns()},
                      {"mode", mode_json(client->mode())},
                      {"host_closed", closed}}
                     .dump()
              << std::endl;
    // A host that closed early still gives status 0; host_closed in the summary tells the two
    // endings apart.
    return end_main(0);
}
