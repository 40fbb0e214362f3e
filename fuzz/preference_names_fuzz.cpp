// The preference names of the settings file and the command line: any text
// gives a value or nothing, and a value's canonical name reads back as it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/stream_options.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace kestrolan;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (const auto pad = gamepad_pref_from_name(text)) {
        if (gamepad_pref_from_name(canonical_name(*pad)) != pad) std::abort();
    }
    if (const auto compositor = compositor_pref_from_name(text)) {
        if (compositor_pref_from_name(canonical_name(*compositor)) != compositor) std::abort();
    }
    if (size > 0) {
        (void)gamepad_pref_from_byte(data[0]);
        (void)compositor_pref_from_byte(data[0]);
    }
    return 0;
}
