#include "session/pw_loop.h"

#include <pthread.h>
#include <spa/param/audio/format-utils.h>
#include <spa/pod/builder.h>
#include <spa/support/thread.h>
#include <spa/utils/result.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <exception>
#include <format>
#include <system_error>

#include "base/thread_name.h"
#include "log/log.h"
#include "session/pw_handles.h"

namespace kestrolan::desktop::session {

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kChannels = 2;

std::string errno_text(int code) { return code != 0 ? std::strerror(code) : std::string(); }

// The words joined by single spaces, empty ones left out.
std::string words(std::initializer_list<std::string_view> parts) {
    std::string text;
    for (const std::string_view part : parts) {
        if (part.empty()) continue;
        if (!text.empty()) text += ' ';
        text += part;
    }
    return text;
}

struct LoopContext {
    const StreamLoopSpec* spec = nullptr;
    const StreamLoopTexts* texts = nullptr;
    StreamHandler* handler = nullptr;
    pw_main_loop* loop = nullptr;
    pw_stream* stream = nullptr;
    Receiver<Terminate>* terminate = nullptr;
};

void on_terminate(void* data, int, std::uint32_t) {
    auto* ctx = static_cast<LoopContext*>(data);
    run_guarded(ctx->spec->log_target, ctx->texts->panicked, [ctx] {
        // Clear first, then drain: a Terminate landing in between still
        // leaves the descriptor readable for the next round.
        ctx->terminate->clear_notification();
        while (ctx->terminate->try_recv().has_value()) {
            // Fails only for a loop that does not exist; this one does.
            (void)pw_main_loop_quit(ctx->loop);
        }
    });
}

void on_state_changed(void* data, pw_stream_state old_state, pw_stream_state new_state, const char* error) {
    auto* ctx = static_cast<LoopContext*>(data);
    run_guarded(ctx->spec->log_target, ctx->texts->panicked, [&] {
        log::debug(ctx->spec->log_target, ctx->texts->state_changed,
                   {{"old", stream_state_debug(old_state, error)}, {"new", stream_state_debug(new_state, error)}});
    });
}

void on_process(void* data) {
    auto* ctx = static_cast<LoopContext*>(data);
    pw_buffer* buffer = pw_stream_dequeue_buffer(ctx->stream);
    if (buffer == nullptr) return;
    run_guarded(ctx->spec->log_target, ctx->texts->panicked,
                [&] { ctx->handler->process(buffer->buffer, buffer->requested); });
    // Back to the stream whatever happened, or PipeWire runs out of buffers.
    if (const int res = pw_stream_queue_buffer(ctx->stream, buffer); res < 0) {
        log::debug(ctx->spec->log_target, "pipewire buffer not queued back", {{"error", spa_strerror(res)}});
    }
}

const pw_stream_events kStreamEvents = [] {
    pw_stream_events events{};
    events.version = PW_VERSION_STREAM_EVENTS;
    events.state_changed = on_state_changed;
    events.process = on_process;
    return events;
}();

// The stream callbacks run on the loop's thread, not on PipeWire's data
// thread, and the graph leaves them about one buffer's time. At normal
// priority a machine busy with other work kept this thread off the CPU for
// up to 100 ms, and the sink went silent meanwhile. The realtime module
// that pw_context_new loads raises PipeWire's own data threads (through
// rtkit on a desktop, or directly where the limits allow); it serves this
// thread the same way. Refused or unavailable: the thread keeps its
// priority and plays as before.
void raise_to_realtime(pw_context* context) {
    auto* utils = static_cast<spa_thread_utils*>(pw_context_get_object(context, SPA_TYPE_INTERFACE_ThreadUtils));
    if (utils == nullptr) return;
    // -1: the module's configured priority.
    (void)spa_thread_utils_acquire_rt(utils, reinterpret_cast<spa_thread*>(pthread_self()), -1);
}

}  // namespace

StreamLoopTexts stream_loop_texts(const StreamLoopSpec& spec) {
    const std::string_view word = spec.error_word;
    return {
        .main_loop_failed = words({"pw", word, "MainLoop"}),
        .context_failed = words({"pw", word, "Context"}),
        .connect_failed = words({"pw", word, "connect (is PipeWire running in this session?)"}),
        .stream_failed = words({"pw", word, "Stream"}),
        .serialize_failed = words({"serialize", word, "format pod"}),
        .pod_failed = words({word, "pod from bytes"}),
        .stream_connect_failed = words({"pw", word, "stream connect"}),
        .state_changed = words({"pipewire", spec.stream_word, "stream state"}),
        .panicked = words({"panic in pipewire", spec.callback_word, "callback"}),
        .exited = words({"pipewire", spec.stream_word, "loop exited"}),
    };
}

std::expected<std::thread, DeviceError> spawn_device_thread(
    std::string_view target, const DeviceThreadTexts& texts,
    std::move_only_function<std::expected<void, DeviceError>()> body) {
    try {
        return std::thread([target, name = texts.name, ended = texts.ended, body = std::move(body)]() mutable {
            set_current_thread_name(name);
            try {
                if (auto done = body(); !done) log::warn(target, ended, {{"error", done.error().message}});
            } catch (const std::exception& e) {
                log::warn(target, ended, {{"error", e.what()}});
            }
        });
    } catch (const std::system_error& e) {
        return std::unexpected(DeviceError{texts.spawn_failed, e.what()});
    }
}

void log_guard_failure(std::string_view target, std::string_view message) noexcept {
    try {
        log::error(target, message);
    } catch (...) {
        // Nothing left to report with; the callback must still return.
    }
}

std::string stream_state_debug(pw_stream_state state, const char* error) {
    switch (state) {
        case PW_STREAM_STATE_UNCONNECTED: return "Unconnected";
        case PW_STREAM_STATE_CONNECTING: return "Connecting";
        case PW_STREAM_STATE_PAUSED: return "Paused";
        case PW_STREAM_STATE_STREAMING: return "Streaming";
        case PW_STREAM_STATE_ERROR: break;
    }
    return std::format("Error({})", error != nullptr ? error : "");
}

std::expected<std::span<const std::uint8_t>, DeviceError> build_format_pod(std::span<std::uint8_t> storage,
                                                                           const char* serialize_failed,
                                                                           const char* pod_failed) {
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(storage.data(), static_cast<std::uint32_t>(storage.size()));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_F32_LE;
    info.rate = kRate;
    info.channels = kChannels;
    // Unpositioned: no channel map is announced, the session manager picks.
    info.flags = SPA_AUDIO_FLAG_UNPOSITIONED;
    const spa_pod* pod = spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info);
    if (pod == nullptr) return std::unexpected(DeviceError{serialize_failed, "pod buffer too small"});
    const std::size_t size = SPA_POD_SIZE(pod);
    if (size > storage.size() || !spa_pod_is_object(pod) ||
        spa_pod_from_data(storage.data(), storage.size(), 0, size) == nullptr) {
        return std::unexpected(DeviceError{pod_failed, "not a parameter object"});
    }
    return std::span<const std::uint8_t>(storage.data(), size);
}

std::expected<void, DeviceError> run_stream_loop(const StreamLoopSpec& spec, Receiver<Terminate> terminate,
                                                 StreamHandler& handler) {
    pw::ensure_initialised();
    const StreamLoopTexts texts = stream_loop_texts(spec);

    // Declared in set-up order, so they are destroyed in reverse: listener,
    // stream, channel attachment, core, context, loop.
    pw::MainLoopPtr loop(pw_main_loop_new(nullptr));
    if (!loop) return std::unexpected(DeviceError{texts.main_loop_failed, errno_text(errno)});
    pw_loop* raw_loop = pw_main_loop_get_loop(loop.get());

    pw::ContextPtr context(pw_context_new(raw_loop, nullptr, 0));
    if (!context) return std::unexpected(DeviceError{texts.context_failed, errno_text(errno)});

    if (spec.realtime) raise_to_realtime(context.get());

    pw::CorePtr core(pw_context_connect(context.get(), nullptr, 0));
    if (!core) return std::unexpected(DeviceError{texts.connect_failed, errno_text(errno)});

    LoopContext ctx{&spec, &texts, &handler, loop.get(), nullptr, &terminate};
    // Attached before the stream exists, so a Terminate sent during set-up is
    // acted on as soon as the loop runs.
    pw::LoopSource terminate_source(
        raw_loop, pw_loop_add_io(raw_loop, terminate.notify_fd(), SPA_IO_IN, false, on_terminate, &ctx));
    if (!terminate_source) return std::unexpected(DeviceError{"pw terminate channel", errno_text(errno)});

    pw::PropertiesPtr props(pw_properties_new(nullptr, nullptr));
    if (!props) return std::unexpected(DeviceError{texts.stream_failed, errno_text(errno)});
    for (const StreamProperty& p : spec.properties) {
        if (const int res = pw_properties_set(props.get(), p.key, p.value); res < 0) {
            return std::unexpected(DeviceError{texts.stream_failed, spa_strerror(res)});
        }
    }
    // pw_stream_new takes the properties over, also when it fails.
    pw::StreamPtr stream(pw_stream_new(core.get(), spec.stream_name, props.release()));
    if (!stream) return std::unexpected(DeviceError{texts.stream_failed, errno_text(errno)});
    ctx.stream = stream.get();

    pw::Listener listener;
    pw_stream_add_listener(stream.get(), listener.hook(), &kStreamEvents, &ctx);

    std::array<std::uint8_t, 1024> pod_storage{};
    auto pod_bytes = build_format_pod(pod_storage, texts.serialize_failed.c_str(), texts.pod_failed.c_str());
    if (!pod_bytes) return std::unexpected(std::move(pod_bytes.error()));
    const spa_pod* params[] = {reinterpret_cast<const spa_pod*>(pod_bytes->data())};

    // No RT_PROCESS: the callbacks run on this thread, not PipeWire's
    // real-time one.
    const auto flags = static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS);
    if (const int res = pw_stream_connect(stream.get(), spec.direction, PW_ID_ANY, flags, params, 1); res < 0) {
        return std::unexpected(DeviceError{texts.stream_connect_failed, spa_strerror(res)});
    }

    const int run = pw_main_loop_run(loop.get());
    log::debug(spec.log_target, texts.exited);
    if (run < 0) return std::unexpected(DeviceError{"pw main loop run", spa_strerror(run)});
    return {};
}

}  // namespace kestrolan::desktop::session
