// Input capture on the stream page: which keys, buttons, wheel turns and
// pointer positions go to the host, and the state that makes sure every key
// and button sent down is also sent up when capture ends. The arithmetic is
// pure and lives apart from the widgets so it can be checked on its own.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <set>

#include "base/stream_options.h"
#include "engine/engine_messages.h"
#include "engine/native_client.h"
#include "ui/gobject_handles.h"

namespace kestrolan::desktop::ui {

// The position (x, y) in a widget of ww × wh pixels, as a PointerAbs on
// the stream of `mode`, which the widget shows scaled to fit and centred
// (letterboxed). Outside the picture the position sticks to its edge.
engine::InputEvent pointer_event(double ww, double wh, Mode mode, double x, double y);

// A wheel delta times `factor` as the host's integer step (120 a notch):
// truncated toward zero, saturating, 0 for a non-number.
std::int32_t wheel_steps(double delta, double factor);

// The Scroll events for one scroll-controller report: vertical first (code
// 0, dy × −120), then horizontal (code 1, dx × 120); a zero is not sent.
struct ScrollEvents {
    std::optional<engine::InputEvent> vertical;
    std::optional<engine::InputEvent> horizontal;
};
ScrollEvents scroll_events(double dx, double dy);

// GTK's button number as the host's button code (1 left, 2 middle, 3
// right, 4 back, 5 forward); none for every other button.
std::optional<std::uint32_t> mouse_button_code(guint button);

// Ctrl+Alt+Shift+Q, whatever else is held: the capture toggle.
bool is_capture_chord(guint keyval, GdkModifierType state);

// The virtual-key code for GTK's hardware keycode (evdev + 8); none below 8
// or without a mapping.
std::optional<std::uint8_t> keycode_to_vk(guint keycode);

// Keys and buttons sent down and not yet up. Pure bookkeeping over the
// engine's input queue, so that release order can be checked without a
// display.
class HeldInput {
public:
    explicit HeldInput(std::shared_ptr<engine::NativeClient> client) : client_(std::move(client)) {}

    // Every press is sent, repeats included.
    void key_down(std::uint8_t vk);
    // Sent only when the key was held.
    void key_up(std::uint8_t vk);
    void button_down(std::uint32_t code);
    void button_up(std::uint32_t code);
    // KeyUp for each held key, then MouseUp for each held button.
    void release_all();

    void send(const engine::InputEvent& event) const;
    const engine::NativeClient& client() const { return *client_; }
    const std::set<std::uint8_t>& keys() const { return held_keys_; }
    const std::set<std::uint32_t>& buttons() const { return held_buttons_; }

private:
    std::set<std::uint8_t> held_keys_;
    std::set<std::uint32_t> held_buttons_;
    std::shared_ptr<engine::NativeClient> client_;
};

// The capture state of one stream page, shared by its input handlers and
// its escape-chord subscription. GTK main thread only. The widgets are held
// weakly: a handler that outlives them finds them gone and skips them.
class Capture {
public:
    Capture(std::shared_ptr<engine::NativeClient> client, GtkWindow* window, GtkWidget* overlay, GtkWidget* hint,
            bool inhibit_shortcuts);
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    void engage();
    void release();
    bool captured() const { return captured_; }

    // Controller handlers.
    bool key_pressed(guint keyval, guint keycode, GdkModifierType state);
    void key_released(guint keycode);
    void pressed(guint button, double x, double y);
    void released(guint button);
    void motion(double x, double y);
    bool scroll(double dx, double dy);

    // The pointer at (x, y) of the overlay, sent as a stream position.
    void send_abs(double x, double y);

    // Installs the key, motion, click and scroll controllers and the map
    // and unmap handlers on the overlay; each holds a share of `capture`.
    static void attach_controllers(const std::shared_ptr<Capture>& capture);

    // The window while it lives, else null.
    GObjectPtr<GtkWindow> window() const { return window_.lock(); }
    const HeldInput& held() const { return held_; }

private:
    HeldInput held_;
    GWeakPtr<GtkWindow> window_;
    GWeakPtr<GtkWidget> overlay_;
    GWeakPtr<GtkWidget> hint_;
    bool captured_ = false;
    bool inhibit_shortcuts_ = false;
};

// F11 and the fullscreen button.
void toggle_fullscreen(GtkWindow* window);

}  // namespace kestrolan::desktop::ui
