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

// The engine seam: what the measurement makes of a failed connect and of an
// engine whose worker is already gone.
TEST(SpeedTestMeasurement, ConnectAndProbeFailuresBecomeTexts) {
    engine::ConnectParams seen;
    const auto refused = run_speed_test(
        SpeedTestTarget{.addr = "192.0.2.1", .port = 4242, .pin = quic::Fingerprint{1}, .identity = std::nullopt},
        [&](engine::ConnectParams p) -> std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError> {
            seen = std::move(p);
            return std::unexpected(KestrolanError::timeout());
        });
    EXPECT_EQ(std::get<std::string>(refused), "connect: Timeout");
    EXPECT_EQ(seen.host, "192.0.2.1");
    EXPECT_EQ(seen.port, 4242);
    EXPECT_EQ(seen.mode, (Mode{1280, 720, 60}));
    EXPECT_EQ(seen.compositor, CompositorPref::Auto);
    EXPECT_EQ(seen.gamepad, GamepadPref::Auto);
    EXPECT_EQ(seen.bitrate_kbps, 0U);
    EXPECT_EQ(seen.hello_flag, 0);
    EXPECT_FALSE(seen.hello_text);
    EXPECT_EQ(seen.pin, quic::Fingerprint{1});
    EXPECT_EQ(seen.timeout, std::chrono::seconds(15));

    std::weak_ptr<engine::NativeClient> engine;
    const auto closed = run_speed_test(
        SpeedTestTarget{.addr = "127.0.0.1", .port = 1, .pin = std::nullopt, .identity = std::nullopt},
        [&](engine::ConnectParams) -> std::expected<std::shared_ptr<engine::NativeClient>, KestrolanError> {
            auto queues = engine::NativeClient::make_queues();  // the worker's ends go at once
            auto client = engine::NativeClient::from_ends(std::move(queues.app), Mode{1280, 720, 60});
            engine = client;
            return client;
        });
    EXPECT_EQ(std::get<std::string>(closed), "probe: Closed");
    EXPECT_TRUE(engine.expired()) << "the engine outlived the measurement";
}

}  // namespace
}  // namespace kestrolan::desktop::ui
