/*
 * Turns a comma-separated directive string into a Filter and decides whether an event passes it.
 * Parsing stores thresholds as numbers from 0 to 5 and sorts the targets by prefix length, and
 * enabled relies on that order to end its scan early. "off" needs no special case, because 5 lies
 * above the highest severity, 4.
 */
#include "log/filter.h"

#include <algorithm>
#include <array>

#include "base/text.h"

namespace kestrolan::log {

namespace {

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::ranges::equal(a, b, [](char x, char y) {
               auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
               return lower(x) == lower(y);
           });
}

// The index in this table is the threshold itself, so the order must follow the values of Level,
// with "off" last at 5 to match kOff.
std::optional<std::uint8_t> parse_threshold(std::string_view word) {
    static constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info", "warn", "error", "off"};
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (iequals(word, kNames[i])) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

bool valid_target(std::string_view target) {
    // Span and field selectors of richer filter syntaxes are not supported.
    return !target.empty() && target.find_first_of("[]{}=\" ") == std::string_view::npos;
}

}  // namespace

std::string_view level_name(Level level) {
    static constexpr std::array<std::string_view, 5> kNames = {"TRACE", "DEBUG", "INFO", "WARN", "ERROR"};
    return kNames[static_cast<std::size_t>(level)];
}

Filter Filter::info() {
    Filter f;
    f.default_threshold_ = static_cast<std::uint8_t>(Level::Info);
    return f;
}

Filter Filter::none() { return Filter{}; }

std::optional<Filter> Filter::parse(std::string_view text) {
    Filter f;
    while (true) {
        const auto comma = text.find(',');
        const std::string_view piece = trim_ascii(text.substr(0, comma));
        if (!piece.empty()) {
            const auto eq = piece.find('=');
            if (eq == std::string_view::npos) {
                // Level names are tried before targets, so a bare "warn" sets the default and
                // can't select a target of that name. The last bare level wins.
                if (auto threshold = parse_threshold(piece)) {
                    f.default_threshold_ = *threshold;
                } else if (valid_target(piece)) {
                    // A bare target enables everything it logs.
                    f.directives_.push_back({std::string(piece), 0});
                } else {
                    return std::nullopt;
                }
            } else {
                const std::string_view target = trim_ascii(piece.substr(0, eq));
                // Only the first '=' splits the piece: "a=b=info" leaves "b=info" here, which is
                // no level name, so the whole parse fails.
                const auto threshold = parse_threshold(trim_ascii(piece.substr(eq + 1)));
                if (!valid_target(target) || !threshold) return std::nullopt;
                f.directives_.push_back({std::string(target), *threshold});
            }
        }
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
    // Later directives for the same prefix override earlier ones; stable sort
    // keeps their order, and lookup takes the last of equal length.
    std::ranges::stable_sort(f.directives_, std::ranges::greater{}, [](const Directive& d) { return d.prefix.size(); });
    return f;
}

Filter Filter::from_env_value(const char* value) {
    if (value == nullptr || !is_valid_utf8(value)) return info();
    if (auto parsed = parse(value)) return *parsed;
    return info();
}

bool Filter::enabled(Level level, std::string_view target) const {
    const auto severity = static_cast<std::uint8_t>(level);
    const Directive* match = nullptr;
    for (const auto& d : directives_) {
        // For "net=warn,net::udp=debug" and target "net::udp::rx", the 8-character prefix matches
        // first and the shorter "net" ends the scan, giving threshold 1. Directives of equal
        // length are still visited, so the last of them wins.
        if (match != nullptr && d.prefix.size() < match->prefix.size()) break;
        if (target.starts_with(d.prefix)) match = &d;
    }
    if (match != nullptr) return severity >= match->threshold;
    // Without a bare level there is no default: "net=warn" alone silences every target that
    // doesn't start with "net".
    return default_threshold_.has_value() && severity >= *default_threshold_;
}

}  // namespace kestrolan::log
