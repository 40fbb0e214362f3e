/*
 * Ties a single shared gamepad service to the GtkApplication object, under a string key.
 */
#include "ui/program_gamepad.h"

#include <utility>

namespace kestrolan::desktop::ui {
namespace {

// Where the application keeps its share.
constexpr const char* kGamepadKey = "kestrolan-gamepad";

using Share = std::shared_ptr<ProgramGamepad>;

}  // namespace

std::shared_ptr<ProgramGamepad> program_gamepad(GtkApplication* application, Receiver<devices::ServiceJob> jobs) {
    if (const auto* held = static_cast<const Share*>(g_object_get_data(G_OBJECT(application), kGamepadKey))) {
        return *held;
    }
    auto gamepad = std::make_shared<ProgramGamepad>();
    gamepad->service = devices::GamepadService::start(std::move(jobs));
    // The receiver is moved out of the service, so the relay becomes its only reader.
    gamepad->escape_chords.watch(std::move(gamepad->service.escape_rx));
    // The application owns a heap copy of the shared pointer, and deleting it drops only that one
    // reference.
    g_object_set_data_full(G_OBJECT(application), kGamepadKey, new Share(gamepad),
                           [](gpointer share) { delete static_cast<Share*>(share); });
    return gamepad;
}

}  // namespace kestrolan::desktop::ui
