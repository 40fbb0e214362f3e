// The speed test's measurement, run on a thread of its own with an engine
// made only for it, and the texts its result is shown with.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/host_address.h"
#include "engine/native_client.h"
#include "engine/probe.h"
#include "quic/client_identity.h"

namespace kestrolan::desktop::ui {

inline constexpr std::uint32_t kProbeRateKbps = 3'000'000;
inline constexpr std::uint32_t kProbeDurationMs = 2000;
inline constexpr auto kConnectTimeout = std::chrono::seconds(15);
inline constexpr auto kPollInterval = std::chrono::milliseconds(250);
inline constexpr auto kProbeDeadline = std::chrono::seconds(10);
// The host's answer can overtake the burst's last datagrams.
inline constexpr auto kSettle = std::chrono::milliseconds(400);

struct SpeedTestTarget {
    HostAddress host;
    std::optional<quic::Fingerprint> pin;  // none: trust whatever the host shows
    std::optional<quic::ClientIdentity> identity;
};

// The outcome of a finished probe, or the text to show instead.
using SpeedTestResult = std::variant<engine::ProbeOutcome, std::string>;

// The saved host's text and port read as the engine reads them, before the
// measurement's thread starts; when they are no address, the text shown
// instead, the one a refused connect shows.
std::expected<HostAddress, std::string> speed_test_host(std::string_view addr, std::uint16_t port);

using Connector =
    std::function<std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError>(engine::ConnectParams)>;

// Connects, asks for a probe and waits for the host's answer. Blocks for
// up to the connect time-out plus the probe deadline; the engine is gone
// (its connection closed) when it returns. Nothing when `stop` was asked to
// stop while it waited for the answer: the program is ending.
std::optional<SpeedTestResult> run_speed_test(const SpeedTestTarget& target,
                                              const Connector& connect = engine::NativeClient::connect,
                                              const std::stop_token& stop = {});

// (goodput / 10) × 7: 70 % of the goodput, in whole multiples of 7 kbit/s.
std::uint32_t recommended_kbps(std::uint32_t goodput_kbps);

// The dialog's text for an outcome, and the bitrate "Apply" stores.
struct OutcomeView {
    std::string text;
    std::uint32_t recommended_kbps = 0;
};
OutcomeView describe_outcome(const engine::ProbeOutcome& outcome);

// The toast that confirms an applied bitrate.
std::string applied_toast(std::uint32_t kbps);

}  // namespace kestrolan::desktop::ui
