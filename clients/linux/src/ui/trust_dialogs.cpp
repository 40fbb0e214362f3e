#include "ui/trust_dialogs.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <variant>

#include "base/background_threads.h"
#include "base/overloaded.h"
#include "base/queue.h"
#include "base/text.h"
#include "engine/native_client.h"
#include "quic/pairing.h"
#include "trust/fingerprint_text.h"
#include "trust/known_hosts.h"
#include "ui/gobject_handles.h"
#include "ui/main_context_queue.h"
#include "ui/session_runner.h"
#include "ui/trust_decision.h"

namespace kestrolan::desktop::ui {
namespace {

// The host's certificate fingerprint, or a message for the user.
using PairingResult = std::variant<quic::Fingerprint, std::string>;

// Saving is best effort here: the session starts whether or not the file
// could be written.
void save_host(const ConnectRequest& request, const std::string& fp_hex, bool paired) {
    auto hosts = trust::KnownHosts::load();
    hosts.upsert({request.name, request.addr, request.port, fp_hex, paired});
    (void)hosts.save();
}

// A dialog for a window that has been closed meanwhile is dropped.
void present_over(AdwDialog* dialog, AdwApplicationWindow* window) {
    if (window == nullptr) {
        // Sinking the floating reference and letting it go frees the dialog.
        const GObjectPtr<AdwDialog> unshown(ADW_DIALOG(g_object_ref_sink(dialog)));
        return;
    }
    adw_dialog_present(dialog, GTK_WIDGET(window));
}

// ---- trust on first use

struct TofuResponse {
    ConnectRequest request;
    std::string fp_text;
    std::shared_ptr<App> app;
};

void tofu_dialog_response_cb(AdwAlertDialog*, const char* response, gpointer data) {
    const auto* d = static_cast<TofuResponse*>(data);
    const std::string_view id = response;
    if (id == "pair") {
        pin_dialog(d->app, d->request);
    } else if (id == "trust") {
        save_host(d->request, d->fp_text, false);
        start_session(d->app, d->request, trust::parse_hex32(d->fp_text));
    }
}

// ---- PIN pairing

struct PinResponse {
    ConnectRequest request;
    GObjectPtr<GtkEditable> entry;
    std::shared_ptr<App> app;
};

void pairing_thread(const std::string& addr, std::uint16_t port, const quic::ClientIdentity& identity,
                    const std::string& pin, const std::string& client_name, const Sender<PairingResult>& result,
                    std::stop_token program_ends) {
    const std::string trimmed(trim_unicode_whitespace(pin));
    auto paired = engine::NativeClient::pair(addr, port, identity, trimmed, client_name, quic::kPairingTimeout,
                                             std::move(program_ends));
    // A result task that is gone no longer wants it.
    if (paired) {
        (void)result.try_send(*paired);
    } else {
        (void)result.try_send(pairing_failed_text(paired.error()));
    }
}

void on_pairing_result(const std::shared_ptr<App>& app, const ConnectRequest& request, PairingResult result) {
    std::visit(Overloaded{
                   [&](const std::string& message) { show_toast(*app, message); },
                   [&](const quic::Fingerprint& fingerprint) {
                       save_host(request, trust::hex(fingerprint), true);
                       show_toast(*app, std::string(kPairedToast));
                       start_session(app, request, fingerprint);
                   },
               },
               result);
}

void pin_dialog_pair_cb(AdwAlertDialog*, const char*, gpointer data) {
    const auto* d = static_cast<PinResponse*>(data);
    std::string pin = gtk_editable_get_text(d->entry.get());
    const char* host_name = g_get_host_name();

    // One result ever travels, so one slot is enough.
    auto [result_tx, result_rx] = make_bounded<PairingResult>(1);
    // Unnamed, with a runtime of its own. The program's end stops it, and
    // a host it is talking to then hears the client close.
    auto started = start_background_thread(
        {}, [addr = d->request.addr, port = d->request.port, identity = d->app->identity, pin = std::move(pin),
             name = std::string(host_name), tx = std::move(result_tx)](std::stop_token program_ends) {
            pairing_thread(addr, port, identity, pin, name, tx, std::move(program_ends));
        });
    if (!started) {
        std::fputs("failed to spawn thread\n", stderr);
        std::abort();
    }
    attach_to_main_context<PairingResult>(std::move(result_rx),
                                          [app = d->app, request = d->request](PairingResult result) {
                                              on_pairing_result(app, request, std::move(result));
                                          });
}

}  // namespace

void initiate_connect(std::shared_ptr<App> app, ConnectRequest request) {
    const auto saved = trust::KnownHosts::load();
    const auto action = decide_trust(request, saved.hosts, app->busy);
    std::visit(Overloaded{
                   [](const DropRequest&) {},
                   [&](const StartPinned& pinned) { start_session(app, std::move(request), pinned.pin); },
                   [&](const AskForTrust&) { tofu_dialog(std::move(app), std::move(request)); },
                   [&](const FingerprintChanged&) {
                       show_toast(*app, std::string(kFingerprintChangedToast));
                       pin_dialog(std::move(app), std::move(request));
                   },
                   [&](const AskForPin&) { pin_dialog(std::move(app), std::move(request)); },
               },
               action);
}

void tofu_dialog(std::shared_ptr<App> app, ConnectRequest request) {
    // Only a request with a fingerprint gets here.
    const std::string fp_text = request.fp_hex.value_or("");
    const std::string body = tofu_dialog_body(request, fp_text);
    AdwDialog* dialog = adw_alert_dialog_new(std::string(kTofuHeading).c_str(), body.c_str());
    auto* alert = ADW_ALERT_DIALOG(dialog);
    adw_alert_dialog_add_responses(alert, "cancel", "Cancel", "pair", "Pair with PIN…", "trust", "Trust & Connect",
                                   nullptr);
    adw_alert_dialog_set_response_appearance(alert, "trust", ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(alert, "trust");
    adw_alert_dialog_set_close_response(alert, "cancel");
    auto parent = app->window.lock();
    connect_with_data(dialog, "response", G_CALLBACK(tofu_dialog_response_cb),
                      std::make_unique<TofuResponse>(std::move(request), fp_text, std::move(app)));
    present_over(dialog, parent.get());
}

void pin_dialog(std::shared_ptr<App> app, ConnectRequest request) {
    const std::string body = pin_dialog_body(request);
    AdwDialog* dialog = adw_alert_dialog_new(std::string(kPinHeading).c_str(), body.c_str());
    auto* alert = ADW_ALERT_DIALOG(dialog);

    GtkWidget* entry = gtk_entry_new();
    gtk_entry_set_input_purpose(GTK_ENTRY(entry), GTK_INPUT_PURPOSE_DIGITS);
    gtk_entry_set_placeholder_text(GTK_ENTRY(entry), std::string(kPinPlaceholder).c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    adw_alert_dialog_set_extra_child(alert, entry);

    adw_alert_dialog_add_responses(alert, "cancel", "Cancel", "pair", "Pair", nullptr);
    adw_alert_dialog_set_response_appearance(alert, "pair", ADW_RESPONSE_SUGGESTED);
    adw_alert_dialog_set_default_response(alert, "pair");
    adw_alert_dialog_set_close_response(alert, "cancel");
    // The PIN is typed the moment the host shows it. Left to itself the
    // dialog would focus the "Pair" button, so the keys would go nowhere
    // and Enter would pair with an empty PIN.
    adw_dialog_set_focus(dialog, entry);
    auto parent = app->window.lock();
    connect_with_data(
        dialog, "response::pair", G_CALLBACK(pin_dialog_pair_cb),
        std::make_unique<PinResponse>(std::move(request), ref_object(GTK_EDITABLE(entry)), std::move(app)));
    present_over(dialog, parent.get());
}

}  // namespace kestrolan::desktop::ui
