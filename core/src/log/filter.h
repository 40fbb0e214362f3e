// The level filter read from SPDLOG_LEVEL: comma-separated directives, each a
// bare level or "target-prefix=level". The longest matching prefix wins;
// a bare level covers every other target.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrolan::log {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4 };

std::string_view level_name(Level level);  // "TRACE" .. "ERROR"

class Filter {
public:
    // "info" for every target.
    static Filter info();
    // Nothing passes (an empty directive list).
    static Filter none();
    // Every directive must parse, or there is no filter.
    static std::optional<Filter> parse(std::string_view directives);
    // The program's rule: unset (nullptr) or invalid gives "info"; set but
    // empty gives a filter that lets nothing through.
    static Filter from_env_value(const char* value);

    bool enabled(Level level, std::string_view target) const;

private:
    // Threshold: the least severe level that passes; kOff lets nothing pass.
    static constexpr std::uint8_t kOff = 5;
    struct Directive {
        std::string prefix;
        std::uint8_t threshold;
    };

    std::optional<std::uint8_t> default_threshold_;
    std::vector<Directive> directives_;  // longest prefix first
};

}  // namespace kestrolan::log
