// kestrolan-testhost: the test host as a program, for the demo and for
// debugging the client by hand. Prints where it listens and its certificate
// fingerprint, serves until --seconds pass or SIGINT/SIGTERM, then prints
// one JSON line with what the client sent. With --print-inputs it also
// prints one JSON line per input event and per speed-test probe request as
// it arrives and one each time a client's connection ends, flushed at
// once, so a test driving the client can follow along.
#include <signal.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "testing/hevc_encoder.h"
#include "testing/test_host.h"

namespace {

using kestrolan::testing::ClockReplies;
using kestrolan::testing::TestHostOptions;

constexpr std::string_view kUsage =
    "usage: kestrolan-testhost [--bind IP] [--port N] [--pin PIN] [--seconds N]\n"
    "  [--fps F] [--frame-bytes N] [--frames N] [--hevc FILE | --pattern [--keyint N]] [--no-video] [--no-audio]\n"
    "  [--gf16] [--plain] [--recovery PCT] [--shard-payload N] [--max-data N]\n"
    "  [--loss P] [--duplicate P] [--reorder N] [--seed N]\n"
    "  [--width W --height H --refresh HZ] [--clock all|none|junk:K] [--clock-offset-ns N]\n"
    "  [--reject-mode-switch] [--no-probe-reply] [--print-inputs]\n"
    "  --pattern streams the moving four-colour HEVC test pattern and grants its mode\n"
    "  (--width/--height/--refresh, else 640x360 at --fps), a keyframe every --keyint pictures (1-600, 60).\n"
    "  --no-probe-reply records speed-test probe requests and never answers them.\n";

// One loop of the pattern is about this many pictures, rounded up to whole
// keyframe intervals (two at the least), so the loop restarts on a keyframe.
constexpr int kPatternLoop = 120;
// Used when --keyint is absent.
constexpr int kPatternKeyint = 60;
// The loop is encoded before the host listens: ten seconds at 60 fps is
// plenty for any interval a test wants.
constexpr int kMaxPatternKeyint = 600;

// Rounds kPatternLoop up to whole keyframe intervals. A keyint of 50 gives (120 + 49) / 50 = 3
// intervals, 150 pictures; 600 gives 1, raised to 2, so 1200 pictures. keyint must not be zero,
// which main's range check ensures.
int pattern_pictures(int keyint) { return std::max(2, (kPatternLoop + keyint - 1) / keyint) * keyint; }

// Inputs and connection ends come from the host's thread; the summary from
// the main one once the host has stopped.
std::mutex print_mutex;

// Holding the lock through the flush keeps lines from different threads whole, and std::endl hands
// each one to a waiting reader at once.
void print_line(const nlohmann::json& line) {
    std::lock_guard lock(print_mutex);
    std::cout << line.dump() << std::endl;
}

// Runs on the host's thread as the on_input hook. The kind is printed as its number, so a reader
// has to match values, not names.
void print_input(const kestrolan::engine::InputEvent& e) {
    print_line({{"event", "input"},
                {"kind", static_cast<int>(e.kind)},
                {"code", e.code},
                {"x", e.x},
                {"y", e.y},
                {"extra", e.extra}});
}

void print_close(const std::string& text) { print_line({{"event", "closed"}, {"close", text}}); }

// Prints the request as it came in, whether or not the host is set to answer probes.
void print_probe(const kestrolan::engine::ProbeRequest& probe) {
    print_line({{"event", "probe"}, {"rate_kbps", probe.rate_kbps}, {"duration_ms", probe.duration_ms}});
}

// Fails on leftover characters, empty text and values outside T's range. "2.5" is fine for the
// double behind --seconds, but for an int it stops at the dot and is refused.
template <class T>
bool parse_number(std::string_view text, T& out) {
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc{} && end == text.data() + text.size();
}

// Writes to stderr, so stdout carries no usage errors. Status 2 marks a bad command line; 1 is for
// a pattern or host that could not be set up.
int usage_error(std::string_view what) {
    std::cerr << "kestrolan-testhost: " << what << "\n" << kUsage;
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TestHostOptions options;
    double seconds = 0;
    // A zero field means the option was not given; the code after the loop relies on that to fill
    // in defaults.
    kestrolan::Mode granted{};
    bool pattern = false;
    // Optional, so that --keyint without --pattern can be noticed after the loop, whichever order
    // the options came in.
    std::optional<int> pattern_keyint;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Takes the next argument and advances i past it, so the loop does not read it as an
        // option. It does so even when the value starts with dashes; at the end of the list it
        // gives nullopt and leaves i alone.
        auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= argc) return std::nullopt;
            return std::string_view(argv[++i]);
        };
        // A missing value and a malformed one both give false, so both end as "bad value for" that
        // option.
        auto number = [&](auto& out) {
            const auto v = value();
            return v && parse_number(*v, out);
        };
        bool ok = true;
        if (arg == "--bind") {
            auto v = value();
            ok = v.has_value();
            if (ok) options.bind = *v;
        } else if (arg == "--port")
            ok = number(options.port);
        else if (arg == "--pin") {
            auto v = value();
            ok = v.has_value();
            if (ok) options.pin = std::string(*v);
        } else if (arg == "--seconds")
            ok = number(seconds);
        else if (arg == "--fps")
            ok = number(options.fps) && options.fps > 0;
        else if (arg == "--frame-bytes")
            ok = number(options.frame_bytes);
        else if (arg == "--frames")
            ok = number(options.frame_count);
        else if (arg == "--hevc") {
            auto v = value();
            ok = v.has_value();
            if (ok) {
                // Binary mode and stream-buffer iterators bring the bytes in unchanged; formatted
                // extraction would skip whitespace bytes.
                std::ifstream file{std::string(*v), std::ios::binary};
                if (!file) return usage_error("cannot read " + std::string(*v));
                const kestrolan::testing::Bytes stream{std::istreambuf_iterator<char>(file), {}};
                options.frames = kestrolan::testing::split_hevc_access_units(stream);
                // Refusing an empty result also means that non-empty frames after the loop prove
                // --hevc was given.
                if (options.frames.empty()) return usage_error("no HEVC access units in " + std::string(*v));
            }
        } else if (arg == "--pattern")
            pattern = true;
        else if (arg == "--keyint")
            ok = number(pattern_keyint.emplace()) && *pattern_keyint >= 1 && *pattern_keyint <= kMaxPatternKeyint;
        else if (arg == "--print-inputs") {
            // The hooks are set only by this option, so without it nothing is printed between the
            // start lines and the summary.
            options.on_input = print_input;
            options.on_close = print_close;
            options.on_probe = print_probe;
        } else if (arg == "--no-video")
            options.stream_video = false;
        else if (arg == "--no-audio")
            options.audio = false;
        else if (arg == "--gf16")
            options.gf16 = true;
        else if (arg == "--plain")
            options.encrypt = false;
        else if (arg == "--recovery")
            ok = number(options.recovery_pct);
        else if (arg == "--shard-payload")
            ok = number(options.shard_payload);
        else if (arg == "--max-data")
            ok = number(options.max_data_per_block);
        else if (arg == "--loss")
            ok = number(options.loss);
        else if (arg == "--duplicate")
            ok = number(options.duplicate);
        else if (arg == "--reorder")
            ok = number(options.reorder_window);
        else if (arg == "--seed")
            ok = number(options.seed);
        else if (arg == "--width")
            ok = number(granted.width);
        else if (arg == "--height")
            ok = number(granted.height);
        else if (arg == "--refresh")
            ok = number(granted.refresh_hz);
        else if (arg == "--clock-offset-ns")
            ok = number(options.clock_offset_ns);
        else if (arg == "--reject-mode-switch")
            options.accept_mode_switch = false;
        else if (arg == "--no-probe-reply")
            options.answer_probes = false;
        else if (arg == "--clock") {
            auto v = value();
            ok = v.has_value();
            if (ok && *v == "all")
                options.clock = ClockReplies::All;
            else if (ok && *v == "none")
                options.clock = ClockReplies::None;
            else if (ok && v->starts_with("junk:")) {
                // For "junk:3" the text after the five-character prefix is "3", which becomes
                // clock_answers. A bare "junk:" leaves nothing to parse and is refused.
                options.clock = ClockReplies::ThenJunk;
                ok = parse_number(v->substr(5), options.clock_answers);
            } else
                ok = false;
        } else if (arg == "--help") {
            // Acts as soon as it is reached: a bad option before it is still reported, while those
            // after it are not looked at.
            std::cout << kUsage;
            return 0;
        } else {
            return usage_error("unknown option " + std::string(arg));
        }
        if (!ok) return usage_error("bad value for " + std::string(arg));
    }
    // Done after the loop because the encoder needs the final size, rate and keyint, which may
    // follow --pattern on the command line.
    if (pattern) {
        if (!options.frames.empty()) return usage_error("--pattern and --hevc exclude each other");
        // Each dimension falls back on its own, so --width 1280 alone gives 1280x360. The rate is
        // rounded to a whole number: 59.94 becomes 60, while 0.3 rounds to 0 and is raised to 1.
        const kestrolan::testing::HevcEncoderConfig config{
            .width = granted.width != 0 ? static_cast<int>(granted.width) : 640,
            .height = granted.height != 0 ? static_cast<int>(granted.height) : 360,
            .fps = std::max(1, static_cast<int>(options.fps + 0.5)),
            .keyint = pattern_keyint.value_or(kPatternKeyint)};
        auto encoder = kestrolan::testing::HevcEncoder::open(config);
        // When open failed, its error is carried into pictures and take is never called, so the
        // one check below covers both steps.
        auto pictures = encoder ? encoder->take(pattern_pictures(config.keyint)) : std::unexpected(encoder.error());
        if (!pictures) {
            std::cerr << "kestrolan-testhost: pattern: " << pictures.error() << "\n";
            return 1;
        }
        options.frames = std::move(*pictures);
        // The granted size is the one really encoded, defaults included. An explicit --refresh is
        // kept even if it differs from the encoder's rate; otherwise the rounded rate is granted.
        // All three fields are then non-zero, so the mode is passed on below.
        granted =
            kestrolan::Mode{static_cast<std::uint32_t>(config.width), static_cast<std::uint32_t>(config.height),
                            granted.refresh_hz != 0 ? granted.refresh_hz : static_cast<std::uint32_t>(config.fps)};
    } else if (pattern_keyint) {
        return usage_error("--keyint needs --pattern");
    }
    // With none of the three given, granted_mode is left as TestHostOptions sets it.
    if (granted.width != 0 || granted.height != 0 || granted.refresh_hz != 0) options.granted_mode = granted;

    // Signals are taken synchronously below, so block them before any thread starts.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    // New threads inherit this mask, so a SIGINT or SIGTERM stays pending until the wait below
    // takes it, instead of ending the process before the summary.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    auto host = kestrolan::testing::TestHost::start(options);
    if (!host) {
        std::cerr << "kestrolan-testhost: " << host.error() << "\n";
        return 1;
    }
    // The flush matters: a program that started this one can read both lines and connect while
    // main is still waiting.
    std::cout << "listening=" << options.bind << ":" << (*host)->port() << "\n"
              << "fingerprint=" << (*host)->fingerprint_hex() << std::endl;

    // Zero, the default, means no time limit, and a negative value is treated the same way.
    if (seconds > 0) {
        timespec wait{};
        wait.tv_sec = static_cast<time_t>(seconds);
        // The fraction left after the whole seconds becomes nanoseconds: 2.5 gives tv_sec 2 and
        // tv_nsec 500000000.
        wait.tv_nsec = static_cast<long>((seconds - static_cast<double>(wait.tv_sec)) * 1e9);
        // The result is not needed, because a time-out and a signal both lead to the same stop.
        sigtimedwait(&signals, nullptr, &wait);
    } else {
        int taken = 0;
        sigwait(&signals, &taken);
    }
    (*host)->stop();

    // Taken after stop(), so the summary describes the finished run.
    const auto r = (*host)->record();
    // Missing values are written as 0 or an empty string, so these keys are present in every
    // summary.
    nlohmann::json summary{{"event", "host_summary"},
                           {"hello", r.hello.has_value()},
                           {"client_media_port", r.client_media_port.value_or(0)},
                           {"clock_requests", r.clock_requests},
                           {"frames_sent", r.frames_sent},
                           {"audio_sent", r.audio_sent},
                           {"punches", r.punches},
                           {"inputs", r.inputs.size()},
                           {"mic_packets", r.mic.size()},
                           {"rich_inputs", r.rich.size()},
                           {"keyframe_requests", r.keyframe_requests},
                           {"loss_reports", r.loss_reports},
                           {"close", r.close_text.value_or("")}};
    // Left out when there is no value, so a reader can tell "not recorded" from false.
    if (r.paired) summary["paired"] = *r.paired;
    // Needs no print_mutex, since the host's thread no longer prints once the host has stopped.
    std::cout << summary.dump() << std::endl;
    return 0;
}
