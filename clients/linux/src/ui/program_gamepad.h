// The program's one gamepad service, shared by all of its windows. SDL is
// one per process: its init, its event queue and its shutdown are global,
// so a service per window would split the pads' events between windows,
// and the first window to close would shut SDL down under the others. The
// first window starts it; it runs until the program's end stops it.
#pragma once

#include <gtk/gtk.h>

#include <memory>

#include "base/queue.h"
#include "devices/gamepad.h"
#include "ui/escape_chord_relay.h"

namespace kestrolan::desktop::ui {

struct ProgramGamepad {
    devices::GamepadService service;
    // Every escape chord goes to the stream page whose session has the pad.
    EscapeChordRelay escape_chords;
};

// The gamepad service of `application`, which keeps it for its whole life:
// the first call starts it, and every later call shares that one. When
// this call starts it, its thread also runs each job sent on `jobs` (how
// tests plug in virtual pads); a later call's `jobs` are dropped.
std::shared_ptr<ProgramGamepad> program_gamepad(GtkApplication* application, Receiver<devices::ServiceJob> jobs = {});

}  // namespace kestrolan::desktop::ui
