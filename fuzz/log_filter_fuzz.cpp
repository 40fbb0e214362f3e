// The log filter directives of SPDLOG_LEVEL. The input is the directive
// text; a filter that parses is asked about a few targets at every level,
// and a more severe level is never filtered out where a milder one passes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "log/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using kestrolan::log::Filter;
    using kestrolan::log::Level;
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto filter = Filter::parse(text);
    (void)Filter::from_env_value(text.c_str());
    if (!filter) return 0;
    const std::string_view half(text.data(), text.size() / 2);
    for (const std::string_view target : {std::string_view{}, std::string_view{"kestrolan_core::client"}, half}) {
        bool passed = false;
        for (int level = 0; level <= 4; ++level) {
            const bool now = filter->enabled(static_cast<Level>(level), target);
            if (passed && !now) std::abort();
            passed = now;
        }
    }
    return 0;
}
