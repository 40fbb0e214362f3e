// The speed test's measurement against the in-process test host: a real
// engine, a real QUIC connection and a real probe burst over loopback.
#include "ui/speed_test_measurement.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>

#include "quic/identity.h"
#include "testing/address_text.h"
#include "testing/silent_port.h"
#include "testing/test_host.h"

namespace kestrolan::desktop::ui {
namespace {

namespace kt = kestrolan::testing;

quic::ClientIdentity client_identity() {
    static const quic::ClientIdentity identity = quic::generate_identity().value();
    return identity;
}

// A host that sends nothing but what the probe asks for, capped low enough
// for a loaded machine.
std::unique_ptr<kt::TestHost> start_host(bool answer_probes = true) {
    kt::TestHostOptions options;
    options.stream_video = false;
    options.audio = false;
    options.probe_rate_cap_kbps = 40'000;
    options.answer_probes = answer_probes;
    auto host = kt::TestHost::start(std::move(options));
    EXPECT_TRUE(host) << host.error();
    return host ? std::move(*host) : nullptr;
}

SpeedTestTarget target_for(const kt::TestHost& host, std::optional<quic::Fingerprint> pin) {
    return {.host = kt::loopback_host(host.port()), .pin = pin, .identity = client_identity()};
}

TEST(SpeedTestMeasurement, MeasuresTheHostsBurst) {
    auto host = start_host();
    ASSERT_TRUE(host);
    const auto result = run_speed_test(target_for(*host, host->fingerprint())).value();
    ASSERT_TRUE(std::holds_alternative<engine::ProbeOutcome>(result)) << std::get<std::string>(result);
    const auto& outcome = std::get<engine::ProbeOutcome>(result);
    EXPECT_TRUE(outcome.done);
    EXPECT_GT(outcome.goodput_kbps, 0U);
    EXPECT_EQ(host->record().probe_requests,
              (std::vector<engine::ProbeRequest>{{.rate_kbps = 3'000'000, .duration_ms = 2000}}));
    EXPECT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }))
        << "the engine was not closed";
}

TEST(SpeedTestMeasurement, UnpinnedHostIsMeasuredToo) {
    auto host = start_host();
    ASSERT_TRUE(host);
    const auto result = run_speed_test(target_for(*host, std::nullopt)).value();
    ASSERT_TRUE(std::holds_alternative<engine::ProbeOutcome>(result)) << std::get<std::string>(result);
    EXPECT_GT(std::get<engine::ProbeOutcome>(result).goodput_kbps, 0U);
}

TEST(SpeedTestMeasurement, AnotherCertificateFailsTheConnect) {
    auto host = start_host();
    ASSERT_TRUE(host);
    quic::Fingerprint other = host->fingerprint();
    other[0] ^= 0xFF;
    EXPECT_EQ(std::get<std::string>(run_speed_test(target_for(*host, other)).value()), "connect: Crypto");
    EXPECT_TRUE(host->record().probe_requests.empty());
}

// About eight seconds: the QUIC handshake gives up on a host that never
// answers, and the engine calls that a time-out.
TEST(SpeedTestMeasurement, UnansweredConnectTimesOut) {
    const kt::SilentPort silent;
    ASSERT_NE(silent.port(), 0);
    const SpeedTestTarget target{
        .host = kt::loopback_host(silent.port()), .pin = std::nullopt, .identity = client_identity()};
    EXPECT_EQ(std::get<std::string>(run_speed_test(target).value()), "connect: Timeout");
}

// About ten seconds: the deadline runs out.
TEST(SpeedTestMeasurement, SilentHostTimesOut) {
    auto host = start_host(false);
    ASSERT_TRUE(host);
    EXPECT_EQ(std::get<std::string>(run_speed_test(target_for(*host, host->fingerprint())).value()), "probe timed out");
    EXPECT_EQ(host->record().probe_requests.size(), 1U);
}

// The program ends while the test waits for the host's answer: the
// measurement gives up at once, with nothing to show, and the host hears
// the client close rather than waiting for its idle time-out.
TEST(SpeedTestMeasurement, StoppedWhileWaitingClosesTheConnection) {
    auto host = start_host(false);
    ASSERT_TRUE(host);
    std::stop_source program_ends;
    auto measuring = std::async(std::launch::async, [&] {
        return run_speed_test(target_for(*host, host->fingerprint()), engine::NativeClient::connect,
                              program_ends.get_token());
    });
    ASSERT_TRUE(host->wait_for([](const kt::HostRecord& r) { return !r.probe_requests.empty(); }));
    program_ends.request_stop();
    ASSERT_EQ(measuring.wait_for(kt::kHangGuard), std::future_status::ready);
    EXPECT_FALSE(measuring.get().has_value());
    // The engine is gone when the measurement returns: its close was sent.
    EXPECT_TRUE(host->wait_for([](const kt::HostRecord& r) { return r.close_text.has_value(); }));
    EXPECT_EQ(host->record().close_text.value_or(""), "closed by peer: 0 (client closed)");
}

}  // namespace
}  // namespace kestrolan::desktop::ui
