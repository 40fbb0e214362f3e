/*
 * Connects an engine to a host, asks it for a probe burst and polls until the answer is in, then
 * words the outcome for the dialog. The address is read beforehand by speed_test_host, so a text
 * that is no address never gets as far as run_speed_test. Failures travel as text inside the
 * result; an empty optional stands for a stop request alone.
 */
#include "ui/speed_test_measurement.h"

#include <format>
#include <utility>

#include "base/background_threads.h"

namespace kestrolan::desktop::ui {
namespace {

std::string connect_failure(const KestrolanError& error) { return std::format("connect: {}", error); }

std::optional<SpeedTestResult> measure(engine::NativeClient& client, const std::stop_token& stop) {
    if (auto queued = client.request_probe(kProbeRateKbps, kProbeDurationMs); !queued) {
        return std::format("probe: {}", queued.error());
    }
    const auto deadline = std::chrono::steady_clock::now() + kProbeDeadline;
    while (true) {
        if (sleep_unless_stopped(stop, kPollInterval)) return std::nullopt;
        if (client.probe_result().done) break;
        // Checked after the answer, so one that came in during the last sleep still counts.
        if (std::chrono::steady_clock::now() > deadline) return std::string("probe timed out");
    }
    if (sleep_unless_stopped(stop, kSettle)) return std::nullopt;
    return client.probe_result();
}

}  // namespace

std::expected<HostAddress, std::string> speed_test_host(std::string_view addr, std::uint16_t port) {
    auto host = parse_host(addr, port, AddressRule::Engine);
    if (!host) return std::unexpected(connect_failure(host.error()));
    return *host;
}

std::optional<SpeedTestResult> run_speed_test(const SpeedTestTarget& target, const Connector& connect,
                                              const std::stop_token& stop) {
    auto client = connect(engine::ConnectParams{
        .host = target.host,
        .mode = Mode{1280, 720, 60},
        .compositor = CompositorPref::Auto,
        .gamepad = GamepadPref::Auto,
        .bitrate_kbps = 0,
        .hello_flag = 0,
        .hello_text = std::nullopt,
        .pin = target.pin,
        .identity = target.identity,
        .timeout = kConnectTimeout,
    });
    if (!client) return connect_failure(client.error());
    auto result = measure(**client, stop);
    // Stops and joins the engine's worker before the result is handed on.
    client->reset();
    return result;
}

// Dividing first keeps the product within 32 bits for any input, at the cost of the last digit:
// 25'009 gives 2'500 × 7 = 17'500.
std::uint32_t recommended_kbps(std::uint32_t goodput_kbps) { return goodput_kbps / 10 * 7; }

// The text rounds to whole Mbit/s while the value to store keeps its kbit/s: a goodput of 25'000
// gives 17'500, shown as 18.
OutcomeView describe_outcome(const engine::ProbeOutcome& outcome) {
    const std::uint32_t recommended = recommended_kbps(outcome.goodput_kbps);
    return {
        .text = std::format("{:.0f} Mbit/s measured · {:.1f} % loss\nRecommended bitrate: {:.0f} Mbit/s",
                            outcome.goodput_kbps / 1000.0, outcome.loss_pct, recommended / 1000.0),
        .recommended_kbps = recommended,
    };
}

std::string applied_toast(std::uint32_t kbps) { return std::format("Bitrate set to {:.0f} Mbit/s", kbps / 1000.0); }

}  // namespace kestrolan::desktop::ui
