#include "ui/speed_test_dialog.h"

#include <utility>
#include <variant>

#include "base/background_threads.h"
#include "base/overloaded.h"
#include "base/queue.h"
#include "trust/fingerprint_text.h"
#include "ui/gobject_handles.h"
#include "ui/main_context_queue.h"
#include "ui/speed_test_measurement.h"

namespace kestrolan::desktop::ui {
namespace {

struct ApplyState {
    std::shared_ptr<config::Settings> settings;
    GObjectPtr<AdwToastOverlay> toasts;
    std::uint32_t kbps = 0;
};

void apply_response_cb(AdwAlertDialog*, const char*, gpointer data) {
    const auto* state = static_cast<const ApplyState*>(data);
    state->settings->bitrate_kbps = state->kbps;
    state->settings->save();
    adw_toast_overlay_add_toast(state->toasts.get(), adw_toast_new(applied_toast(state->kbps).c_str()));
}

// The result task's share of the dialog: references, so that a dialog
// closed before the result is still there to be written to.
struct ResultTask {
    GObjectPtr<AdwAlertDialog> dialog;
    GObjectPtr<GtkLabel> label;
    GObjectPtr<AdwToastOverlay> toasts;
    std::shared_ptr<config::Settings> settings;
    std::shared_ptr<bool> busy;
    bool answered = false;

    void on_result(SpeedTestResult result) {
        answered = true;
        *busy = false;
        std::visit(Overloaded{
                       [&](const std::string& text) { gtk_label_set_text(label.get(), text.c_str()); },
                       [&](const engine::ProbeOutcome& outcome) { show_outcome(outcome); },
                   },
                   result);
    }

    void show_outcome(const engine::ProbeOutcome& outcome) {
        const auto view = describe_outcome(outcome);
        gtk_label_set_text(label.get(), view.text.c_str());
        adw_alert_dialog_set_response_enabled(dialog.get(), "apply", TRUE);
        adw_alert_dialog_set_response_appearance(dialog.get(), "apply", ADW_RESPONSE_SUGGESTED);
        connect_with_data(
            dialog.get(), "response::apply", G_CALLBACK(apply_response_cb),
            std::make_unique<ApplyState>(
                ApplyState{.settings = settings, .toasts = ref_object(toasts.get()), .kbps = view.recommended_kbps}));
    }
};

}  // namespace

std::optional<SpeedTestDialog> show_speed_test_dialog(GtkWindow* parent, AdwToastOverlay* toasts,
                                                      std::shared_ptr<config::Settings> settings,
                                                      std::shared_ptr<bool> busy, SpeedTestRequest request,
                                                      std::optional<quic::ClientIdentity> identity) {
    if (*busy) return std::nullopt;
    *busy = true;

    auto host = speed_test_host(request.addr, request.port);

    auto* dialog = ADW_ALERT_DIALOG(adw_alert_dialog_new("Network Speed Test", request.name.c_str()));
    auto* label = GTK_LABEL(gtk_label_new("Connecting…"));
    adw_alert_dialog_set_extra_child(dialog, GTK_WIDGET(label));
    adw_alert_dialog_add_responses(dialog, "close", "Close", "apply", "Apply", nullptr);
    adw_alert_dialog_set_response_enabled(dialog, "apply", FALSE);
    adw_alert_dialog_set_close_response(dialog, "close");
    adw_dialog_present(ADW_DIALOG(dialog), GTK_WIDGET(parent));

    auto [result_tx, result_rx] = make_bounded<SpeedTestResult>(1);
    if (!host) {
        // No address, nothing to measure: the text arrives as any result does.
        (void)result_tx.try_send(SpeedTestResult(std::move(host.error())));
    } else {
        SpeedTestTarget target{
            .host = *host,
            .pin = request.fp_hex ? trust::parse_hex32(*request.fp_hex) : std::nullopt,
            .identity = std::move(identity),
        };
        // Unnamed, as the pairing thread is. The program's end stops it in
        // its wait for the host's answer and waits while it closes its
        // connection, so the host hears the client go.
        // A thread that never started took the sender with it: the queue
        // closes with no result, which clears busy and leaves "Connecting…".
        (void)start_background_thread(
            {}, [target = std::move(target), tx = std::move(result_tx)](std::stop_token program_ends) {
                // With the result task gone the send fails and the result is dropped.
                if (auto result = run_speed_test(target, engine::NativeClient::connect, program_ends))
                    (void)tx.try_send(std::move(*result));
            });
    }

    auto task = std::make_shared<ResultTask>(ResultTask{
        .dialog = ref_object(dialog),
        .label = ref_object(label),
        .toasts = ref_object(toasts),
        .settings = std::move(settings),
        .busy = std::move(busy),
    });
    attach_to_main_context<SpeedTestResult>(
        std::move(result_rx), [task](SpeedTestResult result) { task->on_result(std::move(result)); },
        // The close can be seen well after the result, when busy may
        // already belong to the next session or test.
        [task] {
            if (!task->answered) *task->busy = false;
        });
    return SpeedTestDialog{.dialog = dialog, .label = label};
}

}  // namespace kestrolan::desktop::ui
