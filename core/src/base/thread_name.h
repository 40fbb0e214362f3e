// Names the calling thread as tools (top, gdb, /proc) show it.
#pragma once

#include <string_view>

namespace kestrolan {

// Linux keeps 15 bytes of a thread name; longer names ("kestrolan-gamepad")
// are cut to that length rather than refused.
void set_current_thread_name(std::string_view name);

}  // namespace kestrolan
