// Lets the GTK main loop await a queue: a GLib fd source on the queue's
// eventfd that hands each item to a callback on the main context.
#pragma once

#include <glib-unix.h>
#include <glib.h>

#include <functional>
#include <utility>

#include "base/queue.h"

namespace kestrolan::desktop::ui {

// Calls on_item for every item, on the thread that runs `context` (the
// default main context when null), and on_closed once when every sender is
// gone; the source then removes itself. Returns the source id (for
// g_source_remove when the owner goes first).
template <class T>
guint attach_to_main_context(Receiver<T> receiver, std::function<void(T)> on_item, std::function<void()> on_closed = {},
                             GMainContext* context = nullptr) {
    struct Watch {
        Receiver<T> receiver;
        std::function<void(T)> on_item;
        std::function<void()> on_closed;
    };
    auto* watch = new Watch{std::move(receiver), std::move(on_item), std::move(on_closed)};
    GSource* source = g_unix_fd_source_new(watch->receiver.notify_fd(), G_IO_IN);
    auto dispatch = +[](gint, GIOCondition, gpointer data) -> gboolean {
        auto* w = static_cast<Watch*>(data);
        // Reset the wake-up before draining, so one that races in is kept.
        w->receiver.clear_notification();
        while (true) {
            auto item = w->receiver.try_recv();
            if (item) {
                w->on_item(std::move(*item));
                continue;
            }
            if (item.error() == RecvError::Closed) {
                if (w->on_closed) w->on_closed();
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        }
    };
    g_source_set_callback(source, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(dispatch)), watch,
                          [](gpointer data) { delete static_cast<Watch*>(data); });
    const guint id = g_source_attach(source, context);
    g_source_unref(source);
    return id;
}

}  // namespace kestrolan::desktop::ui
