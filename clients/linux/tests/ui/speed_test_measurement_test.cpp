/*
 * Checks, without a host or a network, the texts and figures the speed test shows and how its
 * measurement reports failure. The first two tests are tables of plain inputs and expected
 * results: a probe outcome becomes the result text, the bitrate to apply and the toast, and a
 * saved address with its port becomes a host or an error text. The last test hands run_speed_test
 * its own connect function, so it can inspect the parameters asked for and choose how the
 * connection fails.
 */
#include "ui/speed_test_measurement.h"

#include <gtest/gtest.h>

#include <string>
#include <variant>
#include <vector>

namespace kestrolan::desktop::ui {
namespace {

TEST(SpeedTestResultText, OutcomeTextApplyValueAndToast) {
    struct Case {
        std::uint32_t goodput_kbps;
        float loss_pct;
        const char* text;
        std::uint32_t recommended;
        const char* toast;
    };
    // The recommendation is the goodput divided by 10 in whole numbers, then times 7: 123456 gives
    // 12345, then 86415, shown as 86 Mbit/s. The largest goodput fits 32 bits only in this order:
    // 429496729 times 7 is 3006477103, while multiplying first would overflow. The row with 10
    // keeps the stored value apart from the shown one: 7 kbit/s is recommended, yet the text says
    // 0 Mbit/s.
    const std::vector<Case> cases{
        {123'456, 1.26F, "123 Mbit/s measured · 1.3 % loss\nRecommended bitrate: 86 Mbit/s", 86'415,
         "Bitrate set to 86 Mbit/s"},
        // Below 10 kbit/s nothing is recommended: 0 is the host's default.
        {9, 0, "0 Mbit/s measured · 0.0 % loss\nRecommended bitrate: 0 Mbit/s", 0, "Bitrate set to 0 Mbit/s"},
        {10, 100, "0 Mbit/s measured · 100.0 % loss\nRecommended bitrate: 0 Mbit/s", 7, "Bitrate set to 0 Mbit/s"},
        {0, 0, "0 Mbit/s measured · 0.0 % loss\nRecommended bitrate: 0 Mbit/s", 0, "Bitrate set to 0 Mbit/s"},
        {400'000, 0.04F, "400 Mbit/s measured · 0.0 % loss\nRecommended bitrate: 280 Mbit/s", 280'000,
         "Bitrate set to 280 Mbit/s"},
        {4'294'967'295U, 0, "4294967 Mbit/s measured · 0.0 % loss\nRecommended bitrate: 3006477 Mbit/s", 3'006'477'103U,
         "Bitrate set to 3006477 Mbit/s"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.goodput_kbps);
        const auto view =
            describe_outcome(engine::ProbeOutcome{.goodput_kbps = c.goodput_kbps, .loss_pct = c.loss_pct});
        EXPECT_EQ(view.text, c.text);
        EXPECT_EQ(view.recommended_kbps, c.recommended);
        EXPECT_EQ(applied_toast(view.recommended_kbps), c.toast);
    }
}

// The saved host is read before anything starts; a text the engine does not
// take reads as the connect it can never be.
TEST(SpeedTestHost, ReadsTheSavedTextAsTheEngineDoes) {
    struct Case {
        std::string_view addr;
        std::uint16_t port;
        std::string address_or_text;
    };
    // A numeric scope such as %3 is accepted but absent from the printed address, while an
    // interface name as scope is refused. So are host names, an address that already carries a
    // port, and an octet with leading zeros.
    const Case cases[] = {
        {"192.0.2.1", 4242, "192.0.2.1:4242"},
        {"[::1]", 9777, "[::1]:9777"},
        {"[fe80::1%3]", 1, "[fe80::1]:1"},
        {"localhost", 9777, R"(connect: InvalidArg("host:port"))"},
        {"192.0.2.1:4242", 4242, R"(connect: InvalidArg("host:port"))"},
        {"[fe80::1%lo]", 9777, R"(connect: InvalidArg("host:port"))"},
        {"010.0.0.1", 9777, R"(connect: InvalidArg("host:port"))"},
        {"", 9777, R"(connect: InvalidArg("host:port"))"},
    };
    for (const auto& c : cases) {
        const auto host = speed_test_host(c.addr, c.port);
        EXPECT_EQ(host ? host->to_string() : host.error(), c.address_or_text) << c.addr;
    }
}

// The engine seam: what the measurement makes of a failed connect and of an
// engine whose worker is already gone.
TEST(SpeedTestMeasurement, ConnectAndProbeFailuresBecomeTexts) {
    // Filled by the connect function below through its reference capture, so it holds the request
    // only once run_speed_test has called it.
    engine::ConnectParams seen;
    const auto refused =
        run_speed_test(
            SpeedTestTarget{
                .host = parse_host("192.0.2.1", 4242).value(), .pin = quic::Fingerprint{1}, .identity = std::nullopt},
            [&](engine::ConnectParams p) -> std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError> {
                seen = std::move(p);
                return std::unexpected(KestrolanError::timeout());
            })
            .value();
    EXPECT_EQ(std::get<std::string>(refused), "connect: Timeout");
    EXPECT_EQ(seen.host.to_string(), "192.0.2.1:4242");
    EXPECT_EQ(seen.mode, (Mode{1280, 720, 60}));
    EXPECT_EQ(seen.compositor, CompositorPref::Auto);
    EXPECT_EQ(seen.gamepad, GamepadPref::Auto);
    EXPECT_EQ(seen.bitrate_kbps, 0U);
    EXPECT_EQ(seen.hello_flag, 0);
    EXPECT_FALSE(seen.hello_text);
    EXPECT_EQ(seen.pin, quic::Fingerprint{1});
    EXPECT_EQ(seen.timeout, std::chrono::seconds(15));

    // Weak, so that the test itself does not keep the engine alive; a shared pointer here would
    // make the expiry check at the end fail every time.
    std::weak_ptr<engine::NativeClient> engine;
    const auto closed =
        run_speed_test(
            SpeedTestTarget{.host = parse_host("127.0.0.1", 1).value(), .pin = std::nullopt, .identity = std::nullopt},
            [&](engine::ConnectParams) -> std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError> {
                auto queues = engine::NativeClient::make_queues();  // the worker's ends go at once
                // Only the app's end moves into the client. The rest of the queues is destroyed
                // when this function returns, so the connect succeeds and the failure comes from
                // the probe, as the "probe:" prefix shows.
                auto client = engine::NativeClient::from_ends(std::move(queues.app), Mode{1280, 720, 60});
                engine = client;
                return client;
            })
            .value();
    EXPECT_EQ(std::get<std::string>(closed), "probe: Closed");
    EXPECT_TRUE(engine.expired()) << "the engine outlived the measurement";
}

}  // namespace
}  // namespace kestrolan::desktop::ui
