// The stream page: the host's picture at low latency, a statistics label,
// the capture and fullscreen hints and a fullscreen button. It forwards the
// captured keyboard and mouse to the host, and hiding it ends the session.
#pragma once

#include <adwaita.h>
#include <gtk/gtk.h>

#include <atomic>
#include <memory>
#include <string>

#include "base/queue.h"
#include "engine/native_client.h"
#include "session/video_decoder.h"
#include "ui/escape_chord_relay.h"

namespace kestrolan::desktop::ui_stream {

struct StreamPage {
    AdwNavigationPage* page = nullptr;  // floating, tag "stream"; the caller pushes it
    GtkLabel* stats = nullptr;          // the caller sets its text
};

// Builds the page and starts its frame task on `frames` and its escape-chord
// subscription on `escape_chords`. `window` must outlive the page. Hiding
// the page unhooks it from the window, leaves fullscreen and sets `stop`.
StreamPage build(GtkWindow* window, std::shared_ptr<NativeClient> client, Receiver<DecodedFrame> frames,
                 EscapeChordRelay& escape_chords, std::shared_ptr<std::atomic<bool>> stop, bool inhibit_shortcuts,
                 std::string title);

// Sets one decoded picture on `picture`. A dmabuf import failure is logged
// and leaves the picture as it was.
void show_frame(GtkPicture* picture, DecodedFrame frame, GdkColorState* color_state);

}  // namespace kestrolan::desktop::ui_stream
