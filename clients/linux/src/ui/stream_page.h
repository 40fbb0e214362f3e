// The stream page: the host's picture at low latency, a statistics label,
// the capture and fullscreen hints and a fullscreen button. It forwards the
// captured keyboard and mouse to the host, and hiding it ends the session.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/queue.h"
#include "engine/native_client.h"
#include "session/decoded_picture.h"
#include "ui/escape_chord_relay.h"

namespace kestrolan::desktop::ui {

struct StreamPage {
    AdwNavigationPage* page = nullptr;  // floating, tag "stream"; the caller pushes it
    GtkLabel* stats = nullptr;          // the caller sets its text
};

// A picture the window has painted: the frame it was decoded from, the
// decoder's time on it, and when the page set it on the widget.
struct PaintedPicture {
    std::uint32_t frame_id = 0;
    std::chrono::nanoseconds decode_time{0};
    std::chrono::steady_clock::time_point set_at;
};

// Told from the window frame clock's "after-paint", once per picture, after
// the first paint that follows setting it; a picture replaced before any
// paint is never reported. Measurements set one; the program does not.
using PaintObserver = std::function<void(const PaintedPicture&)>;

// Builds the page and starts its frame task on `frames` and its escape-chord
// subscription on `escape_chords`, for the chords fired while the pad goes
// to `client`. `window` must outlive the page. Hiding
// the page unhooks it from the window, leaves fullscreen and sets `stop`.
StreamPage build_stream_page(GtkWindow* window, std::shared_ptr<engine::NativeClient> client,
                             Receiver<session::DecodedFrame> frames, EscapeChordRelay& escape_chords,
                             std::shared_ptr<std::atomic<bool>> stop, bool inhibit_shortcuts, std::string title,
                             PaintObserver on_painted = {});

// Sets one decoded picture on `picture`; false when it left the picture as
// it was (a dmabuf import failure, which is logged, or a software frame
// that describes no picture).
bool show_frame(GtkPicture* picture, session::DecodedPicture frame, GdkColorState* color_state);

}  // namespace kestrolan::desktop::ui
