// The Preferences dialog: the stream's size, refresh rate and bitrate, the
// hints for the host, the shortcut capture and the microphone, written into
// the window's settings and saved when the dialog closes; and the choice of
// the forwarded controller, sent to the gamepad service at once.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <memory>

#include "config/settings.h"
#include "devices/gamepad.h"

namespace kestrolan::desktop::ui {

// The window's settings: one value shared by the window, this dialog and
// the speed test, touched on the main thread only.
using SettingsCell = std::shared_ptr<config::Settings>;

// The dialog and its rows, in the order they are shown. The rows belong to
// the dialog.
struct SettingsDialog {
    AdwPreferencesDialog* dialog = nullptr;  // floating until presented
    AdwComboRow* resolution = nullptr;
    AdwComboRow* refresh = nullptr;
    AdwSpinRow* bitrate = nullptr;
    AdwComboRow* compositor = nullptr;
    AdwComboRow* controller = nullptr;
    AdwComboRow* gamepad = nullptr;
    AdwSwitchRow* shortcuts = nullptr;
    AdwSwitchRow* mic = nullptr;
};

// Builds the dialog from the current settings and a fresh snapshot of the
// gamepad service's pads, with its handlers connected; it is not shown.
SettingsDialog build_settings_dialog(SettingsCell settings, const devices::GamepadService& gamepad);

// Builds the dialog and presents it over `parent`.
void show_settings_dialog(GtkWindow* parent, SettingsCell settings, const devices::GamepadService& gamepad);

}  // namespace kestrolan::desktop::ui
