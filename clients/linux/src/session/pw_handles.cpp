/*
 * Initialises PipeWire behind a once-flag; threads calling concurrently wait until pw_init has
 * finished.
 */
#include "session/pw_handles.h"

#include <mutex>

namespace kestrolan::desktop::session::pw {

void ensure_initialised() {
    static std::once_flag once;
    std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace kestrolan::desktop::session::pw
