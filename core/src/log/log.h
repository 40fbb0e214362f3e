// Structured log events: a level, a target (the module path, such as
// "kestrolan_core::transport::qos"), a message and named fields, written as
// one line each to the process-wide sink.
//
//   log::warn(kTarget, "UDP socket buffer capped ...", {{"granted_kb", kb}});
#pragma once

#include <chrono>
#include <concepts>
#include <format>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "log/filter.h"

namespace kestrolan::log {

// A field's value is rendered once, when the event is built: values with a
// debug form (errors, modes) show it, text shows as is, numbers in decimal.
struct Field {
    std::string_view name;
    std::string value;

    template <class T>
    Field(std::string_view field_name, const T& v) : name(field_name), value(render(v)) {}

private:
    template <class T>
    static std::string render(const T& v) {
        if constexpr (requires {
                          { v.debug_string() } -> std::convertible_to<std::string>;
                      }) {
            return v.debug_string();
        } else if constexpr (std::is_same_v<T, bool>) {
            return v ? "true" : "false";
        } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
            return std::string(std::string_view(v));
        } else {
            return std::format("{}", v);
        }
    }
};

struct Config {
    Filter filter = Filter::info();
    bool colour = false;
};

// Receives finished lines (without the trailing newline).
using Writer = std::function<void(std::string_view line)>;

// Replaces the process-wide sink. Without a writer, lines go to standard
// output through spdlog. Before the first call: "info", no colour, stdout.
void install(Config config, Writer writer = {});

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields = {});

// The whole line for one event, as written by the sink.
std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour);

inline void event(Level level, std::string_view target, std::string_view message,
                  std::initializer_list<Field> fields = {}) {
    if (enabled(level, target)) emit(level, target, message, std::span<const Field>(fields.begin(), fields.size()));
}
inline void error(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, std::initializer_list<Field> fields = {}) {
    event(Level::Trace, target, message, fields);
}

}  // namespace kestrolan::log
