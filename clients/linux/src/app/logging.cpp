/*
 * Funnels the log records of four libraries into one output: each bridge turns the library's
 * severity into a log::Level, asks log::enabled for its target and passes the text to
 * emit_library_record. FFmpeg and PipeWire hand over printf formats, which vformat_c expands
 * first; GLib and SDL deliver finished text. SDL and PipeWire also get a threshold taken from the
 * filter, so setup_logging installs the filter before the bridges.
 */
#include "app/logging.h"

#include <SDL3/SDL_log.h>
#include <glib.h>
#include <pipewire/pipewire.h>
#include <spa/support/log.h>

extern "C" {
#include <libavutil/log.h>
}

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

#include "base/text.h"

namespace kestrolan::desktop {

namespace {

// vsnprintf returns the full length without the terminator even when the buffer is too small, so
// the first pass either finishes the job or gives the exact size for a second. A result of 511
// characters still fits; one of 600 needs a string of 601, cut back to 600 afterwards. A
// formatting error gives an empty string.
std::string vformat_c(const char* fmt, va_list args) {
    char small[512];
    va_list copy;
    // A va_list is spent once vsnprintf has walked it, so the first pass uses a copy and leaves
    // args for the second.
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof small, fmt, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<std::size_t>(n) < sizeof small) return std::string(small, static_cast<std::size_t>(n));
    std::string big(static_cast<std::size_t>(n) + 1, '\0');
    std::vsnprintf(big.data(), big.size(), fmt, args);
    big.resize(static_cast<std::size_t>(n));
    return big;
}

// Library messages may bring their own line break: "done\r\n" becomes "done", and a message of
// nothing but line breaks gives no record. Breaks inside the text stay.
void emit_library_record(log::Level level, std::string_view target, std::string message) {
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    if (message.empty()) return;
    log::emit(level, target, message);
}

// ---- GLib -------------------------------------------------------------

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize n_fields, gpointer) {
    // The flags are tested as bits because GLib can combine the level with others, such as the
    // fatal flag. The most severe match wins, and G_LOG_LEVEL_DEBUG keeps this starting value.
    log::Level level = log::Level::Debug;
    if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) {
        level = log::Level::Error;
    } else if (flags & G_LOG_LEVEL_WARNING) {
        level = log::Level::Warn;
    } else if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) {
        level = log::Level::Info;
    }
    std::string domain = "glib";
    std::string message;
    for (gsize i = 0; i < n_fields; ++i) {
        const std::string_view key = fields[i].key;
        const auto* value = static_cast<const char*>(fields[i].value);
        if (value == nullptr) continue;
        // A negative length marks a NUL-terminated string; otherwise the value is exactly that
        // many bytes and may lack a terminator.
        const std::string_view text = fields[i].length < 0
                                          ? std::string_view(value)
                                          : std::string_view(value, static_cast<std::size_t>(fields[i].length));
        if (key == "GLIB_DOMAIN") domain = text;
        if (key == "MESSAGE") message = text;
    }
    if (log::enabled(level, domain)) emit_library_record(level, domain, std::move(message));
    return G_LOG_WRITER_HANDLED;
}

// ---- FFmpeg -----------------------------------------------------------

constexpr std::string_view kFfmpegTarget = "ffmpeg";

// FFmpeg's numbers grow with verbosity, so each test catches everything up to its bound:
// AV_LOG_FATAL (8) is below AV_LOG_ERROR (16) and gives Error, while AV_LOG_VERBOSE (40) lies
// between INFO (32) and DEBUG (48) and gives Debug.
log::Level ffmpeg_level(int level) {
    if (level <= AV_LOG_ERROR) return log::Level::Error;
    if (level <= AV_LOG_WARNING) return log::Level::Warn;
    if (level <= AV_LOG_INFO) return log::Level::Info;
    if (level <= AV_LOG_DEBUG) return log::Level::Debug;
    return log::Level::Trace;
}

void ffmpeg_callback(void* avcl, int level, const char* fmt, va_list args) {
    if (level < 0) return;  // AV_LOG_QUIET
    const log::Level mapped = ffmpeg_level(level);
    if (!log::enabled(mapped, kFfmpegTarget)) return;
    std::string message = vformat_c(fmt, args);
    if (avcl != nullptr) {
        // By FFmpeg's convention a logging context is a struct whose first member points to its
        // AVClass, hence the read through avcl itself. An item named "h264" puts "h264: " before
        // the text.
        const AVClass* cls = *static_cast<AVClass* const*>(avcl);
        if (cls != nullptr && cls->item_name != nullptr) message = std::string(cls->item_name(avcl)) + ": " + message;
    }
    emit_library_record(mapped, kFfmpegTarget, std::move(message));
}

// ---- SDL --------------------------------------------------------------

constexpr std::string_view kSdlTarget = "sdl";

void sdl_output(void*, int, SDL_LogPriority priority, const char* message) {
    log::Level level = log::Level::Info;
    switch (priority) {
        case SDL_LOG_PRIORITY_TRACE:
        case SDL_LOG_PRIORITY_VERBOSE: level = log::Level::Trace; break;
        case SDL_LOG_PRIORITY_DEBUG: level = log::Level::Debug; break;
        case SDL_LOG_PRIORITY_INFO: level = log::Level::Info; break;
        case SDL_LOG_PRIORITY_WARN: level = log::Level::Warn; break;
        default: level = log::Level::Error; break;
    }
    if (log::enabled(level, kSdlTarget)) emit_library_record(level, kSdlTarget, message != nullptr ? message : "");
}

// Asks from the most verbose level downwards and stops at the first one enabled, so SDL can drop
// the rest before sdl_output is called. With warnings enabled but info not, the answer is WARN.
SDL_LogPriority sdl_priority_for_filter() {
    if (log::enabled(log::Level::Trace, kSdlTarget)) return SDL_LOG_PRIORITY_TRACE;
    if (log::enabled(log::Level::Debug, kSdlTarget)) return SDL_LOG_PRIORITY_DEBUG;
    if (log::enabled(log::Level::Info, kSdlTarget)) return SDL_LOG_PRIORITY_INFO;
    if (log::enabled(log::Level::Warn, kSdlTarget)) return SDL_LOG_PRIORITY_WARN;
    return SDL_LOG_PRIORITY_ERROR;
}

// ---- PipeWire ---------------------------------------------------------

constexpr std::string_view kPipewireTarget = "pipewire";

log::Level pipewire_level(spa_log_level level) {
    switch (level) {
        case SPA_LOG_LEVEL_ERROR: return log::Level::Error;
        case SPA_LOG_LEVEL_WARN: return log::Level::Warn;
        case SPA_LOG_LEVEL_INFO: return log::Level::Info;
        case SPA_LOG_LEVEL_DEBUG: return log::Level::Debug;
        default: return log::Level::Trace;
    }
}

// The other three logging entry points end up here. A topic "pw.core" logs under
// "pipewire::pw.core", while no topic, or the one called "default", logs under plain "pipewire".
void pipewire_logtv(void*, spa_log_level level, const spa_log_topic* topic, const char*, int, const char*,
                    const char* fmt, va_list args) {
    const log::Level mapped = pipewire_level(level);
    std::string target(kPipewireTarget);
    if (topic != nullptr && topic->topic != nullptr && std::string_view(topic->topic) != "default") {
        target = std::string(kPipewireTarget) + "::" + topic->topic;
    }
    if (!log::enabled(mapped, target)) return;
    emit_library_record(mapped, target, vformat_c(fmt, args));
}

void pipewire_logv(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt,
                   va_list args) {
    pipewire_logtv(object, level, nullptr, file, line, func, fmt, args);
}

void pipewire_log(void* object, spa_log_level level, const char* file, int line, const char* func, const char* fmt,
                  ...) {
    va_list args;
    va_start(args, fmt);
    pipewire_logv(object, level, file, line, func, fmt, args);
    va_end(args);
}

void pipewire_logt(void* object, spa_log_level level, const spa_log_topic* topic, const char* file, int line,
                   const char* func, const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    pipewire_logtv(object, level, topic, file, line, func, fmt, args);
    va_end(args);
}

const spa_log_methods kPipewireMethods = {
    .version = SPA_VERSION_LOG_METHODS,
    .log = pipewire_log,
    .logv = pipewire_logv,
    .logt = pipewire_logt,
    .logtv = pipewire_logtv,
    .topic_init = nullptr,
};

// The same descent as sdl_priority_for_filter with one more step: when not even errors pass, the
// level is NONE.
spa_log_level pipewire_level_for_filter() {
    if (log::enabled(log::Level::Trace, kPipewireTarget)) return SPA_LOG_LEVEL_TRACE;
    if (log::enabled(log::Level::Debug, kPipewireTarget)) return SPA_LOG_LEVEL_DEBUG;
    if (log::enabled(log::Level::Info, kPipewireTarget)) return SPA_LOG_LEVEL_INFO;
    if (log::enabled(log::Level::Warn, kPipewireTarget)) return SPA_LOG_LEVEL_WARN;
    if (log::enabled(log::Level::Error, kPipewireTarget)) return SPA_LOG_LEVEL_ERROR;
    return SPA_LOG_LEVEL_NONE;
}

// PipeWire keeps a pointer to the logger for the life of the process.
spa_log g_pipewire_log = {
    .iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &kPipewireMethods, nullptr),
    .level = SPA_LOG_LEVEL_WARN,
};

}  // namespace

log::Config logging_config_from_env(const char* no_color, const char* level_directives) {
    log::Config config;
    const bool no_color_set = no_color != nullptr && is_valid_utf8(no_color) && no_color[0] != '\0';
    config.colour = !no_color_set;
    config.filter = log::Filter::from_env_value(level_directives);
    return config;
}

void install_library_log_bridges() {
    static std::once_flag once;
    std::call_once(once, [] {
        // GLib allows the writer to be set only once per process.
        g_log_set_writer_func(glib_writer, nullptr, nullptr);
        av_log_set_callback(ffmpeg_callback);
        SDL_SetLogOutputFunction(sdl_output, nullptr);
        // Stored before PipeWire gets the logger, because its logging macros compare against this
        // field before they call a method.
        g_pipewire_log.level = pipewire_level_for_filter();
        pw_log_set(&g_pipewire_log);
        pw_log_set_level(g_pipewire_log.level);
    });
    // Outside the once-block, so a repeated call takes SDL's priorities from the filter again,
    // while PipeWire's level stays as the first call set it.
    SDL_SetLogPriorities(sdl_priority_for_filter());
}

void setup_logging() {
    log::install(logging_config_from_env(std::getenv("NO_COLOR"), std::getenv("SPDLOG_LEVEL")));
    install_library_log_bridges();
}

}  // namespace kestrolan::desktop
