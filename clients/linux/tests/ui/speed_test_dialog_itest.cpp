// The speed test dialog on an X display (tools/test/with xvfb) over a plain
// window with a toast overlay, measuring the in-process test host, with
// HOME a fresh directory for the settings file.
#include "ui/speed_test_dialog.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "main_loop_wait.h"
#include "quic/identity.h"
#include "testing/test_host.h"
#include "widget_search.h"

namespace kestrolan::desktop::ui {
namespace {

using ui_test::drain_main_loop;
using ui_test::find_label;
using ui_test::find_widget;
using ui_test::spin_until;

using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

// The figures a person reads in the result.
struct ShownResult {
    double measured_mbit = 0;
    double loss_pct = 0;
    double recommended_mbit = 0;
};

// Every recommendation (kbit/s) the host's own figures allow for what the
// dialog shows. All datagrams of the burst have one size, so the bytes that
// arrived are that size times the datagrams that arrived; the loss shown
// pins how many those were to within its one decimal. Each such count gives
// a goodput (bits per millisecond of the burst, as the host timed it) and a
// recommendation, 70 % of it in whole steps of 7 kbit/s, which the label
// shows rounded to whole Mbit/s.
std::set<std::uint32_t> recommendations_fitting(const engine::ProbeReply& sent, const ShownResult& shown) {
    std::set<std::uint32_t> fitting;
    const std::uint64_t packets = sent.wire_packets_sent;
    if (packets == 0 || sent.duration_ms == 0 || sent.host_goodput_bytes % packets != 0) return fitting;
    const std::uint64_t datagram_bytes = sent.host_goodput_bytes / packets;
    // The client's loss is a float: a hair past the half step still shows the same.
    constexpr double kLossShownWithin = 0.05 + 1e-4;
    for (std::uint64_t arrived = 0; arrived <= packets; ++arrived) {
        const double loss_pct = static_cast<double>(packets - arrived) * 100.0 / static_cast<double>(packets);
        const std::uint64_t goodput_kbps = arrived * datagram_bytes * 8 / sent.duration_ms;
        const std::uint64_t recommended_kbps = goodput_kbps / 10 * 7;
        if (std::abs(loss_pct - shown.loss_pct) <= kLossShownWithin &&
            std::abs(static_cast<double>(goodput_kbps) / 1000.0 - shown.measured_mbit) <= 0.5 &&
            std::abs(static_cast<double>(recommended_kbps) / 1000.0 - shown.recommended_mbit) <= 0.5) {
            fitting.insert(static_cast<std::uint32_t>(recommended_kbps));
        }
    }
    return fitting;
}

class SpeedTestOnX : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        adw_init();
        g_object_set(gtk_settings_get_default(), "gtk-enable-animations", FALSE, nullptr);
    }

    void SetUp() override {
        char pattern[] = "/tmp/speed-test-itest-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        home_ = pattern;
        setenv("HOME", home_.c_str(), 1);

        kt::TestHostOptions options;
        options.stream_video = false;
        options.audio = false;
        options.probe_rate_cap_kbps = 40'000;
        auto host = kt::TestHost::start(std::move(options));
        ASSERT_TRUE(host) << host.error();
        host_ = std::move(*host);

        window_ = GTK_WINDOW(adw_window_new());
        gtk_window_set_default_size(window_, 800, 600);
        toasts_ = ADW_TOAST_OVERLAY(adw_toast_overlay_new());
        adw_toast_overlay_set_child(toasts_, gtk_label_new("hosts"));
        adw_window_set_content(ADW_WINDOW(window_), GTK_WIDGET(toasts_));
        gtk_window_present(window_);
        ASSERT_TRUE(spin_until([&] { return gtk_widget_get_mapped(GTK_WIDGET(window_)); }));
    }

    void TearDown() override {
        if (window_) {
            EXPECT_TRUE(ui_test::destroy_window(window_)) << "the window outlived its destruction";
        }
        host_.reset();
        std::filesystem::remove_all(home_);
    }

    SpeedTestRequest request(std::optional<std::string> fp_hex) const {
        return {.name = "Test host", .addr = "127.0.0.1", .port = host_->port(), .fp_hex = std::move(fp_hex)};
    }

    std::optional<SpeedTestDialog> start(std::optional<std::string> fp_hex) {
        static const quic::ClientIdentity identity = quic::generate_identity().value();
        return show_speed_test_dialog(window_, toasts_, settings_, busy_, request(std::move(fp_hex)), identity);
    }

    // Waits for the result in the label.
    std::string result_text(const SpeedTestDialog& d) {
        EXPECT_TRUE(spin_until([&] { return std::string(gtk_label_get_text(d.label)) != "Connecting…"; }));
        return gtk_label_get_text(d.label);
    }

    std::filesystem::path home_;
    std::unique_ptr<kt::TestHost> host_;
    std::shared_ptr<config::Settings> settings_ = std::make_shared<config::Settings>();
    std::shared_ptr<bool> busy_ = std::make_shared<bool>(false);
    GtkWindow* window_ = nullptr;
    AdwToastOverlay* toasts_ = nullptr;
};

TEST_F(SpeedTestOnX, MeasuresAndAppliesTheRecommendation) {
    auto d = start(host_->fingerprint_hex());
    ASSERT_TRUE(d);
    EXPECT_STREQ(adw_alert_dialog_get_heading(d->dialog), "Network Speed Test");
    EXPECT_STREQ(adw_alert_dialog_get_body(d->dialog), "Test host");
    EXPECT_STREQ(gtk_label_get_text(d->label), "Connecting…");
    EXPECT_FALSE(adw_alert_dialog_get_response_enabled(d->dialog, "apply"));
    EXPECT_STREQ(adw_alert_dialog_get_close_response(d->dialog), "close");
    EXPECT_TRUE(*busy_);
    EXPECT_FALSE(start(host_->fingerprint_hex())) << "a second test started while one runs";

    const std::string text = result_text(*d);
    const std::regex shape(R"((\d+) Mbit/s measured · (\d+\.\d) % loss\nRecommended bitrate: (\d+) Mbit/s)");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, shape)) << text;
    const ShownResult shown{.measured_mbit = std::stod(m[1].str()),
                            .loss_pct = std::stod(m[2].str()),
                            .recommended_mbit = std::stod(m[3].str())};
    const std::string recommended = m[3].str();
    // The host knows what its burst carried and for how long: what the
    // dialog shows must follow from that, whatever the machine's speed.
    const auto replies = host_->record().probe_replies;
    ASSERT_EQ(replies.size(), 1U);
    const auto& sent = replies.front();
    const auto fitting = recommendations_fitting(sent, shown);
    EXPECT_FALSE(fitting.empty()) << text << "\nbut the host sent " << sent.wire_packets_sent << " datagrams, "
                                  << sent.host_goodput_bytes << " bytes in " << sent.duration_ms << " ms ("
                                  << sent.host_goodput_bytes * 8 / sent.duration_ms << " kbit/s had all arrived)";
    EXPECT_FALSE(*busy_);
    EXPECT_TRUE(adw_alert_dialog_get_response_enabled(d->dialog, "apply"));
    EXPECT_EQ(adw_alert_dialog_get_response_appearance(d->dialog, "apply"), ADW_RESPONSE_SUGGESTED);

    GtkWidget* apply = find_widget(GTK_WIDGET(d->dialog), [](GtkWidget* w) {
        return GTK_IS_BUTTON(w) && gtk_button_get_label(GTK_BUTTON(w)) &&
               std::string(gtk_button_get_label(GTK_BUTTON(w))) == "Apply";
    });
    ASSERT_NE(apply, nullptr);
    gtk_widget_activate(apply);
    const std::string toast = "Bitrate set to " + recommended + " Mbit/s";
    EXPECT_TRUE(spin_until([&] { return find_label(GTK_WIDGET(toasts_), toast) != nullptr; })) << toast;
    EXPECT_GT(settings_->bitrate_kbps, 0U) << "no burst arrived";
    EXPECT_TRUE(fitting.contains(settings_->bitrate_kbps)) << settings_->bitrate_kbps << " kbit/s stored for " << text;
    EXPECT_EQ(config::Settings::load(), *settings_) << "the settings file";
}

TEST_F(SpeedTestOnX, ChangedCertificateEndsInCrypto) {
    auto fp = host_->fingerprint();
    fp[31] ^= 1;
    auto d = start(kt::to_hex(fp));
    ASSERT_TRUE(d);
    EXPECT_EQ(result_text(*d), "connect: Crypto");
    EXPECT_FALSE(*busy_);
    EXPECT_FALSE(adw_alert_dialog_get_response_enabled(d->dialog, "apply"));
    EXPECT_TRUE(host_->record().probe_requests.empty());

    // Closed early, the next test still waits for the first one's end.
    adw_dialog_close(ADW_DIALOG(d->dialog));
    auto next = start(kt::to_hex(fp));
    ASSERT_TRUE(next) << "busy was not cleared by the result";
    std::unique_ptr<GtkLabel, decltype(&g_object_unref)> label(GTK_LABEL(g_object_ref(next->label)), g_object_unref);
    adw_dialog_close(ADW_DIALOG(next->dialog));
    EXPECT_TRUE(*busy_);
    EXPECT_FALSE(start(std::nullopt));
    EXPECT_TRUE(spin_until([&] { return !*busy_; }));
    EXPECT_STREQ(gtk_label_get_text(label.get()), "connect: Crypto");
}

}  // namespace
}  // namespace kestrolan::desktop::ui
