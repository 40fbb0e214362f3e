/*
 * Filters log events, renders each as one line and hands it to a replaceable writer. Filter,
 * colour flag and writer sit together in an immutable Sink behind an atomic shared pointer:
 * install swaps in a new one, while a running emit keeps the old one alive until it returns. emit
 * applies the filter itself, so calling enabled first only saves work.
 */
#include "log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <array>
#include <atomic>
#include <memory>

namespace kestrolan::log {

namespace {

struct Sink {
    Config config;
    Writer writer;
};

std::shared_ptr<spdlog::logger> make_stdout_logger() {
    auto logger = std::make_shared<spdlog::logger>("kestrolan", std::make_shared<spdlog::sinks::stdout_sink_mt>());
    // Lines arrive complete and already filtered, so the pattern adds nothing and the logger's own
    // level lets everything through.
    logger->set_pattern("%v");
    logger->set_level(spdlog::level::trace);
    logger->flush_on(spdlog::level::trace);
    return logger;
}

Writer stdout_writer() {
    return [logger = make_stdout_logger()](std::string_view line) {
        // Every line goes out at spdlog's info level, whatever the severity of the event. The text
        // is passed as a plain message, so braces in it are not read as format placeholders.
        logger->log(spdlog::level::info, spdlog::string_view_t(line.data(), line.size()));
    };
}

// The one process-wide sink the program installs at start-up; swapped as a
// whole so that readers on any thread see a consistent filter and writer.
// Never destroyed: a thread still winding down while the process exits may
// log after the static destructors have run.
std::atomic<std::shared_ptr<const Sink>>& current_sink() {
    static auto* sink =
        new std::atomic<std::shared_ptr<const Sink>>{std::make_shared<const Sink>(Sink{Config{}, stdout_writer()})};
    return *sink;
}

constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kDim = "\x1b[2m";

std::string_view level_colour(Level level) {
    static constexpr std::array<std::string_view, 5> kColours = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                                 "\x1b[31m"};
    return kColours[static_cast<std::size_t>(level)];
}

}  // namespace

void install(Config config, Writer writer) {
    // Calling an empty std::function throws, so the default is filled in before the sink is
    // published.
    if (!writer) writer = stdout_writer();
    current_sink().store(std::make_shared<const Sink>(Sink{std::move(config), std::move(writer)}));
}

bool enabled(Level level, std::string_view target) {
    return current_sink().load()->config.filter.enabled(level, target);
}

void emit(Level level, std::string_view target, std::string_view message, std::span<const Field> fields) {
    // Loaded once, so that filter, writer and colour all come from the same sink even if install
    // runs meanwhile. No lock is held around the writer, so several threads may be inside it at
    // once.
    const auto sink = current_sink().load();
    if (!sink->config.filter.enabled(level, target)) return;
    sink->writer(format_line(std::chrono::system_clock::now(), level, target, message, fields, sink->config.colour));
}

std::string format_line(std::chrono::system_clock::time_point time, Level level, std::string_view target,
                        std::string_view message, std::span<const Field> fields, bool colour) {
    // The precision of the time point sets the digits that %T prints: microseconds give six, as in
    // 12:00:00.123456.
    const auto micros = std::chrono::floor<std::chrono::microseconds>(time);
    std::string line;
    line.reserve(64 + target.size() + message.size() + fields.size() * 16);
    const std::string stamp = std::format("{:%FT%T}Z", micros);
    // Padded on the left to five characters, so "INFO" becomes " INFO" and the targets line up.
    const std::string level_text = std::format("{:>5}", level_name(level));
    if (colour) {
        std::format_to(std::back_inserter(line), "{}{}{} {}{}{} {}{}{}: ", kDim, stamp, kReset, level_colour(level),
                       level_text, kReset, kDim, target, kReset);
    } else {
        std::format_to(std::back_inserter(line), "{} {} {}: ", stamp, level_text, target);
    }
    line += message;
    for (const auto& field : fields) {
        line += ' ';
        line += field.name;
        line += '=';
        line += field.value;
    }
    return line;
}

}  // namespace kestrolan::log
