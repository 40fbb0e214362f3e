/*
 * Builds the preferences dialog and carries what the user picks back into the settings. The rows
 * are preset from the stored settings and a snapshot of the pads. After that there are two paths:
 * a newly picked controller is sent to the gamepad service at once, while the other rows are read
 * when the dialog closes, written into the shared settings and saved.
 */
#include "ui/settings_dialog.h"

#include <string>
#include <utility>
#include <vector>

#include "ui/gobject_handles.h"
#include "ui/settings_choices.h"

namespace kestrolan::desktop::ui {
namespace {

// What the controller row's handler needs: the snapshot's ids in entry
// order and the service's queue.
struct ControllerState {
    // Must stay in the order the row was built with, since the handler looks pads up by position.
    // It is a copy, so pads that come or go while the dialog is open do not shift the entries.
    std::vector<std::uint32_t> pad_ids;
    // The handler's own sender, so it needs no reference to the service object.
    Sender<devices::Ctl> ctl_tx;
};

// Keeps the settings reachable until the dialog closes, which happens long after
// build_settings_dialog has returned.
struct CloseState {
    SettingsCell settings;
    SettingsDialog rows;
};

void controller_selected_cb(AdwComboRow* row, GParamSpec*, gpointer data) {
    const auto* state = static_cast<const ControllerState*>(data);
    // Gives nothing when no entry is selected, because GTK's position for that lies beyond the
    // list.
    if (auto select = select_for_entry(state->pad_ids, adw_combo_row_get_selected(row))) {
        // A service that has ended has closed its queue: nothing to tell it.
        (void)state->ctl_tx.try_send(std::move(*select));
    }
}

void dialog_closed_cb(AdwDialog*, gpointer data) {
    const auto* state = static_cast<const CloseState*>(data);
    const auto& rows = state->rows;
    // The controller row is left out: its choice has already gone to the service and is not part
    // of RowValues.
    const RowValues values{
        .resolution = adw_combo_row_get_selected(rows.resolution),
        .refresh = adw_combo_row_get_selected(rows.refresh),
        .bitrate_mbps = adw_spin_row_get_value(rows.bitrate),
        .compositor = adw_combo_row_get_selected(rows.compositor),
        .gamepad = adw_combo_row_get_selected(rows.gamepad),
        .inhibit_shortcuts = adw_switch_row_get_active(rows.shortcuts) != FALSE,
        .mic_enabled = adw_switch_row_get_active(rows.mic) != FALSE,
    };
    // Starts from the current settings rather than a fresh object, because write_back compares the
    // bitrate row with the stored value. Saving has to come second, or the file would get the old
    // values.
    write_back(values, *state->settings);
    state->settings->save();
}

AdwComboRow* combo_row(const char* title, const char* subtitle, const std::vector<std::string>& entries) {
    std::vector<const char*> strings;
    // These pointers borrow from `entries`, which must stay unchanged until gtk_string_list_new
    // has copied the texts.
    for (const auto& entry : entries) strings.push_back(entry.c_str());
    // GTK finds the end of the array by this null; without it, it would read past the last entry.
    strings.push_back(nullptr);
    auto* row = ADW_COMBO_ROW(adw_combo_row_new());
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    if (subtitle) adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
    // The row takes its own reference.
    const GObjectPtr<GtkStringList> model(gtk_string_list_new(strings.data()));
    adw_combo_row_set_model(row, G_LIST_MODEL(model.get()));
    return row;
}

AdwSwitchRow* switch_row(const char* title, const char* subtitle, bool active) {
    auto* row = ADW_SWITCH_ROW(adw_switch_row_new());
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(row), title);
    adw_action_row_set_subtitle(ADW_ACTION_ROW(row), subtitle);
    adw_switch_row_set_active(row, active);
    return row;
}

// New widgets start with a floating reference, which the group takes over when they are added, so
// nothing has to be released here.
AdwPreferencesGroup* group(const char* title, std::initializer_list<GtkWidget*> rows) {
    auto* g = ADW_PREFERENCES_GROUP(adw_preferences_group_new());
    adw_preferences_group_set_title(g, title);
    for (auto* row : rows) adw_preferences_group_add(g, row);
    return g;
}

}  // namespace

SettingsDialog build_settings_dialog(SettingsCell settings, const devices::GamepadService& gamepad) {
    SettingsDialog d;
    d.resolution =
        combo_row("Resolution", "The host creates a virtual output at exactly this size", resolution_entries());
    d.refresh = combo_row("Refresh rate", nullptr, refresh_entries());
    d.bitrate = ADW_SPIN_ROW(adw_spin_row_new_with_range(0, kBitrateMaxMbps, kBitrateStepMbps));
    adw_preferences_row_set_title(ADW_PREFERENCES_ROW(d.bitrate), "Bitrate");
    adw_action_row_set_subtitle(ADW_ACTION_ROW(d.bitrate),
                                "Mbit/s · 0 = host default · run a speed test before going high");
    d.compositor = combo_row("Host compositor", "Advisory — the host falls back to auto-detect when unavailable",
                             compositor_entries());

    // Kept in a local because the row's subtitle, entries and selection and the handler's ids must
    // all come from the same snapshot.
    const auto choices = controller_choices(snapshot_pads(gamepad));
    d.controller = combo_row("Forwarded controller", choices.subtitle.c_str(), choices.entries);
    adw_combo_row_set_selected(d.controller, choices.selected);
    // Connected only now, so that opening the dialog sends nothing.
    connect_with_data(
        d.controller, "notify::selected", G_CALLBACK(controller_selected_cb),
        std::make_unique<ControllerState>(ControllerState{.pad_ids = choices.pad_ids, .ctl_tx = gamepad.ctl_tx}));

    d.gamepad = combo_row("Gamepad type", "The virtual pad the host creates — Automatic matches the physical pad",
                          gamepad_entries());

    // Read here, before `settings` is moved into the close handler's state further down.
    const auto rows = preselect(*settings);
    adw_combo_row_set_selected(d.resolution, rows.resolution);
    adw_combo_row_set_selected(d.refresh, rows.refresh);
    adw_spin_row_set_value(d.bitrate, rows.bitrate_mbps);
    adw_combo_row_set_selected(d.compositor, rows.compositor);
    adw_combo_row_set_selected(d.gamepad, rows.gamepad);
    d.shortcuts = switch_row("Capture system shortcuts",
                             "Forward Alt+Tab, Super, … to the host while input is captured", rows.inhibit_shortcuts);
    d.mic = switch_row("Stream microphone", "Send the default input device to the host's virtual microphone",
                       rows.mic_enabled);

    auto* page = ADW_PREFERENCES_PAGE(adw_preferences_page_new());
    adw_preferences_page_add(page, group("Stream", {GTK_WIDGET(d.resolution), GTK_WIDGET(d.refresh),
                                                    GTK_WIDGET(d.bitrate), GTK_WIDGET(d.compositor)}));
    adw_preferences_page_add(
        page, group("Input", {GTK_WIDGET(d.controller), GTK_WIDGET(d.gamepad), GTK_WIDGET(d.shortcuts)}));
    adw_preferences_page_add(page, group("Audio", {GTK_WIDGET(d.mic)}));

    d.dialog = ADW_PREFERENCES_DIALOG(adw_preferences_dialog_new());
    adw_dialog_set_title(ADW_DIALOG(d.dialog), "Preferences");
    adw_preferences_dialog_add(d.dialog, page);
    // Comes after all the rows are filled in, because the handler keeps a copy of `d` as it is
    // now; a row assigned later would be missing from that copy.
    connect_with_data(d.dialog, "closed", G_CALLBACK(dialog_closed_cb),
                      std::make_unique<CloseState>(CloseState{.settings = std::move(settings), .rows = d}));
    return d;
}

// Building is separate from presenting, so the dialog and its rows can be had without being shown.
void show_settings_dialog(GtkWindow* parent, SettingsCell settings, const devices::GamepadService& gamepad) {
    const auto d = build_settings_dialog(std::move(settings), gamepad);
    adw_dialog_present(ADW_DIALOG(d.dialog), GTK_WIDGET(parent));
}

}  // namespace kestrolan::desktop::ui
