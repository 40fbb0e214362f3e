// Ownership of GObject references and of the data a signal handler keeps:
// the desktop client's one strong handle (GObjectPtr), one weak handle
// (GWeakPtr) and one way to give a handler data that dies with it
// (connect_with_data). Every reference the client keeps goes through them,
// so each one can be read off the type that holds it.
#pragma once

#include <glib-object.h>

#include <memory>
#include <utility>

namespace kestrolan::desktop::ui {

template <class T>
struct GObjectUnref {
    void operator()(T* object) const { g_object_unref(object); }
};

// One strong reference. Wrap what a call hands over (a `_new` result that
// is not floating, a weak lock); take a further one with ref_object.
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref<T>>;

// A new strong reference to an object someone else owns.
template <class T>
GObjectPtr<T> ref_object(T* object) {
    return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// A weak reference: lock() gives a strong one while the object lives, and
// null after it was disposed. For state that may outlive a widget (a task
// that finishes after its window was closed) without keeping it alive.
template <class T>
class GWeakPtr {
public:
    explicit GWeakPtr(T* object = nullptr) : ref_(std::make_unique<GWeakRef>()) { g_weak_ref_init(ref_.get(), object); }
    ~GWeakPtr() {
        if (ref_) g_weak_ref_clear(ref_.get());
    }
    // GWeakRef may not move, so it lives on the heap.
    GWeakPtr(GWeakPtr&&) noexcept = default;
    GWeakPtr& operator=(GWeakPtr&& other) noexcept {
        if (this != &other) {
            if (ref_) g_weak_ref_clear(ref_.get());
            ref_ = std::move(other.ref_);
        }
        return *this;
    }

    GObjectPtr<T> lock() const { return GObjectPtr<T>(ref_ ? static_cast<T*>(g_weak_ref_get(ref_.get())) : nullptr); }

private:
    std::unique_ptr<GWeakRef> ref_;
};

// Connects `handler` with `data` as its user data; the data is deleted when
// the handler is disconnected, which GTK does at the latest when `instance`
// is disposed.
template <class T>
gulong connect_with_data(gpointer instance, const char* signal, GCallback handler, std::unique_ptr<T> data,
                         GConnectFlags flags = GConnectFlags(0)) {
    return g_signal_connect_data(
        instance, signal, handler, data.release(), [](gpointer p, GClosure*) { delete static_cast<T*>(p); }, flags);
}

}  // namespace kestrolan::desktop::ui
