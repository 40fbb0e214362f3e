/*
 * Turns GTK input on the stream into engine events while the capture is engaged. Controllers on
 * the overlay call Capture, which scales pointer positions to the stream's mode and hands keys and
 * buttons to HeldInput. That sends them to the engine's queue and remembers what is down, so that
 * releasing the capture can send the missing releases itself. A physical release that comes later
 * is no longer remembered and is dropped.
 */
#include "ui/stream_page_input.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "devices/keymap.h"

namespace kestrolan::desktop::ui {

namespace {

// NaN gives 0, everything else saturates; callers have already rounded.
std::int32_t saturate_i32(double v) {
    // Converting NaN or an out-of-range double to an integer is undefined in C++, so these cases
    // are settled before the cast.
    if (std::isnan(v)) return 0;
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) {
        return std::numeric_limits<std::int32_t>::max();
    }
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) {
        return std::numeric_limits<std::int32_t>::min();
    }
    return static_cast<std::int32_t>(v);
}

engine::InputEvent make(engine::InputKind kind, std::uint32_t code, std::int32_t x = 0) {
    return engine::InputEvent{.kind = kind, .code = code, .x = x, .y = 0, .extra = 0};
}

// The window's surface when it is a toplevel: system shortcuts belong to it.
GdkToplevel* toplevel_of(GtkWindow* window) {
    if (!window) return nullptr;
    // There is no surface until the window is realized, hence the null check below.
    GdkSurface* surface = gtk_native_get_surface(GTK_NATIVE(window));
    if (!surface || !GDK_IS_TOPLEVEL(surface)) return nullptr;
    return GDK_TOPLEVEL(surface);
}

}  // namespace

// Undoes the picture's CONTAIN fit: subtracts the bar on the near side, then divides by the scale.
// With 1920×1080 in a 960×640 widget the scale is min(0.5, 0.59) = 0.5, the picture is 540 high
// and each bar 50. The point (480, 320) becomes (960, 540).
engine::InputEvent pointer_event(double ww, double wh, Mode mode, double x, double y) {
    const double mw = std::max<double>(mode.width, 1);
    const double mh = std::max<double>(mode.height, 1);
    // Written as a negation so that NaN is caught as well. A widget not yet laid out has size 0;
    // taking 1 instead keeps the scale above zero for the divisions below.
    if (!(ww >= 2)) ww = 1;
    if (!(wh >= 2)) wh = 1;
    const double scale = std::min(ww / mw, wh / mh);
    // std::round takes halves away from zero.
    double sx = std::round((x - (ww - mw * scale) / 2) / scale);
    double sy = std::round((y - (wh - mh * scale) / 2) / scale);
    // Points on the bars land on the nearest edge: y = 20 in the example gives -60 and so 0. The
    // far edge gives 1920, one past the last column, and so 1919.
    sx = std::clamp(sx, 0.0, mw - 1);
    sy = std::clamp(sy, 0.0, mh - 1);
    return engine::InputEvent{.kind = engine::InputKind::PointerAbs,
                              .code = 0,
                              .x = saturate_i32(sx),
                              .y = saturate_i32(sy),
                              .extra = (mode.width << 16) | (mode.height & 0xFFFF)};
}

std::int32_t wheel_steps(double delta, double factor) { return saturate_i32(std::trunc(delta * factor)); }

// The vertical sign is turned and the horizontal one kept: dy = 1 gives -120, dx = 1 gives 120.
// Smooth scrolling gives parts of a notch, dy = 0.25 becoming -30. A delta that truncates to 0
// makes no event.
ScrollEvents scroll_events(double dx, double dy) {
    ScrollEvents out;
    if (const auto v = wheel_steps(dy, -120); v != 0) out.vertical = make(engine::InputKind::Scroll, 0, v);
    if (const auto h = wheel_steps(dx, 120); h != 0) out.horizontal = make(engine::InputKind::Scroll, 1, h);
    return out;
}

// GDK reports the side buttons as 8 and 9, because X11 uses 4 to 7 for scrolling; here they close
// up to 4 and 5.
std::optional<std::uint32_t> mouse_button_code(guint button) {
    switch (button) {
        case 1: return 1;
        case 2: return 2;
        case 3: return 3;
        case 8: return 4;
        case 9: return 5;
        default: return std::nullopt;
    }
}

// Tests only the three modifiers, so Caps Lock or Num Lock does not get in the way. The key is
// lowered because Shift makes it an upper-case Q.
bool is_capture_chord(guint keyval, GdkModifierType state) {
    constexpr auto kChord = static_cast<GdkModifierType>(GDK_SHIFT_MASK | GDK_CONTROL_MASK | GDK_ALT_MASK);
    return (state & kChord) == kChord && gdk_keyval_to_lower(keyval) == GDK_KEY_q;
}

// XKB keycodes are the evdev codes plus 8: 38 is evdev 30, the A key. A keycode below 8 would wrap
// around in the unsigned subtraction.
std::optional<std::uint8_t> keycode_to_vk(guint keycode) {
    if (keycode < 8) return std::nullopt;
    return devices::evdev_to_vk(static_cast<std::uint16_t>(keycode - 8));
}

// ---- HeldInput

void HeldInput::send(const engine::InputEvent& event) const {
    // A closed queue means the engine is gone; the event has nowhere to go.
    (void)client_->input_tx().send(event);
}

// Auto-repeat sends the key again but the set holds it once, so one release ends it.
void HeldInput::key_down(std::uint8_t vk) {
    held_keys_.insert(vk);
    send(make(engine::InputKind::KeyDown, vk));
}

// Passes on only releases whose press was sent. The chord's Q, for one, never went to the host,
// and neither does its release.
void HeldInput::key_up(std::uint8_t vk) {
    if (held_keys_.erase(vk) == 0) return;
    send(make(engine::InputKind::KeyUp, vk));
}

void HeldInput::button_down(std::uint32_t code) {
    held_buttons_.insert(code);
    send(make(engine::InputKind::MouseDown, code));
}

void HeldInput::button_up(std::uint32_t code) {
    if (held_buttons_.erase(code) == 0) return;
    send(make(engine::InputKind::MouseUp, code));
}

// The sets are emptied as they are read, so the physical releases that follow find nothing to
// send.
void HeldInput::release_all() {
    for (const auto vk : std::exchange(held_keys_, {})) send(make(engine::InputKind::KeyUp, vk));
    for (const auto code : std::exchange(held_buttons_, {})) send(make(engine::InputKind::MouseUp, code));
}

// ---- Capture

Capture::Capture(std::shared_ptr<engine::NativeClient> client, GtkWindow* window, GtkWidget* overlay, GtkWidget* hint,
                 bool inhibit_shortcuts)
    : held_(std::move(client)),
      window_(window),
      overlay_(overlay),
      hint_(hint),
      inhibit_shortcuts_(inhibit_shortcuts) {}

// Reached by mapping, by a click and by the chord; when already captured it changes nothing.
void Capture::engage() {
    if (captured_) return;
    captured_ = true;
    if (const auto overlay = overlay_.lock()) {
        const GObjectPtr<GdkCursor> none(gdk_cursor_new_from_name("none", nullptr));
        gtk_widget_set_cursor(overlay.get(), none.get());  // null unsets it
    }
    if (const auto hint = hint_.lock()) gtk_widget_set_visible(hint.get(), false);
    if (inhibit_shortcuts_) {
        // Kept in a variable for the length of the call, since toplevel_of returns a pointer it
        // does not own.
        const auto window = window_.lock();
        if (GdkToplevel* toplevel = toplevel_of(window.get())) gdk_toplevel_inhibit_system_shortcuts(toplevel, nullptr);
    }
}

// The chords, a loss of focus and unmapping can all end the same capture; the first call does the
// work and the others return here.
void Capture::release() {
    if (!std::exchange(captured_, false)) return;
    if (const auto overlay = overlay_.lock()) gtk_widget_set_cursor(overlay.get(), nullptr);
    if (const auto hint = hint_.lock()) gtk_widget_set_visible(hint.get(), true);
    const auto window = window_.lock();
    if (GdkToplevel* toplevel = toplevel_of(window.get())) gdk_toplevel_restore_system_shortcuts(toplevel);
    held_.release_all();
}

bool Capture::key_pressed(guint keyval, guint keycode, GdkModifierType state) {
    // Comes before the test of captured_, as the chord has to work both ways. When it releases,
    // Ctrl, Alt and Shift have already gone down on the host, and release_all lifts them.
    if (is_capture_chord(keyval, state)) {
        if (captured_) {
            release();
        } else {
            engage();
        }
        return true;
    }
    if (keyval == GDK_KEY_F11) {
        toggle_fullscreen(window_.lock().get());
        return true;
    }
    if (!captured_) return false;
    // A key without a code is not sent but still counts as handled, so it cannot set off a
    // shortcut of the window during capture.
    if (const auto vk = keycode_to_vk(keycode)) held_.key_down(*vk);
    return true;
}

// Needs no test of captured_: HeldInput knows whether the press was sent.
void Capture::key_released(guint keycode) {
    if (const auto vk = keycode_to_vk(keycode)) held_.key_up(*vk);
}

void Capture::pressed(guint button, double x, double y) {
    if (const auto overlay = overlay_.lock()) gtk_widget_grab_focus(overlay.get());
    if (!captured_) {
        // The click that captures is not passed on.
        engage();
        return;
    }
    // The position goes first, so the button lands where the click was made even if no motion came
    // before it.
    send_abs(x, y);
    if (const auto code = mouse_button_code(button)) held_.button_down(*code);
}

void Capture::released(guint button) {
    if (const auto code = mouse_button_code(button)) held_.button_up(*code);
}

void Capture::motion(double x, double y) {
    if (captured_) send_abs(x, y);
}

bool Capture::scroll(double dx, double dy) {
    if (!captured_) return false;
    const auto events = scroll_events(dx, dy);
    if (events.vertical) held_.send(*events.vertical);
    if (events.horizontal) held_.send(*events.horizontal);
    return true;
}

// Size and mode are read for each event, so a resized window or a new mode counts from the next
// one on.
void Capture::send_abs(double x, double y) {
    const auto overlay = overlay_.lock();
    if (!overlay) return;
    const double ww = gtk_widget_get_width(overlay.get());
    const double wh = gtk_widget_get_height(overlay.get());
    held_.send(pointer_event(ww, wh, held_.client().mode(), x, y));
}

namespace {

// Each handler's user data is a heap share of the Capture, released with
// the handler.
using Share = std::shared_ptr<Capture>;

// The data points to a shared_ptr on the heap: the first star gives the share, the second the
// Capture.
Capture& of(gpointer data) { return **static_cast<Share*>(data); }

template <class Handler>
void connect(gpointer instance, const char* signal, Handler handler, const Share& capture) {
    connect_with_data(instance, signal, G_CALLBACK(handler), std::make_unique<Share>(capture));
}

gboolean key_pressed_cb(GtkEventControllerKey*, guint keyval, guint keycode, GdkModifierType state, gpointer data) {
    return of(data).key_pressed(keyval, keycode, state) ? TRUE : FALSE;
}

void key_released_cb(GtkEventControllerKey*, guint, guint keycode, GdkModifierType, gpointer data) {
    of(data).key_released(keycode);
}

void motion_cb(GtkEventControllerMotion*, double x, double y, gpointer data) { of(data).motion(x, y); }

void click_pressed_cb(GtkGestureClick* gesture, int, double x, double y, gpointer data) {
    of(data).pressed(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)), x, y);
}

void click_released_cb(GtkGestureClick* gesture, int, double, double, gpointer data) {
    of(data).released(gtk_gesture_single_get_current_button(GTK_GESTURE_SINGLE(gesture)));
}

gboolean scroll_cb(GtkEventControllerScroll*, double dx, double dy, gpointer data) {
    return of(data).scroll(dx, dy) ? TRUE : FALSE;
}

void map_cb(GtkWidget* overlay, gpointer data) {
    // Showing the stream captures input at once.
    gtk_widget_grab_focus(overlay);
    of(data).engage();
}

// Once unmapped the overlay sees no more releases, so what is held has to be let go here.
void unmap_cb(GtkWidget*, gpointer data) { of(data).release(); }

}  // namespace

// Static and given the shared_ptr, because each handler stores a share of its own. The Capture
// holds the overlay only weakly, so these shares form no cycle with it.
void Capture::attach_controllers(const std::shared_ptr<Capture>& capture) {
    const auto held_overlay = capture->overlay_.lock();
    if (!held_overlay) return;
    GtkWidget* overlay = held_overlay.get();

    // Capture phase: keys reach the stream before any shortcut of the window.
    GtkEventController* keys = gtk_event_controller_key_new();
    gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
    connect(keys, "key-pressed", key_pressed_cb, capture);
    connect(keys, "key-released", key_released_cb, capture);
    // The widget takes ownership of the controller, so nothing is freed here.
    gtk_widget_add_controller(overlay, keys);

    GtkEventController* motion = gtk_event_controller_motion_new();
    connect(motion, "motion", motion_cb, capture);
    gtk_widget_add_controller(overlay, motion);

    GtkGesture* click = gtk_gesture_click_new();
    gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);  // every button
    connect(click, "pressed", click_pressed_cb, capture);
    connect(click, "released", click_released_cb, capture);
    gtk_widget_add_controller(overlay, GTK_EVENT_CONTROLLER(click));

    GtkEventController* scroll = gtk_event_controller_scroll_new(GTK_EVENT_CONTROLLER_SCROLL_BOTH_AXES);
    connect(scroll, "scroll", scroll_cb, capture);
    gtk_widget_add_controller(overlay, scroll);

    connect(overlay, "map", map_cb, capture);
    connect(overlay, "unmap", unmap_cb, capture);
}

// Both calls are requests to the windowing system; the state changes later, and
// "notify::fullscreened" tells of it.
void toggle_fullscreen(GtkWindow* window) {
    if (!window) return;
    if (gtk_window_is_fullscreen(window)) {
        gtk_window_unfullscreen(window);
    } else {
        gtk_window_fullscreen(window);
    }
}

}  // namespace kestrolan::desktop::ui
