/*
 * Tunes a UDP media socket through setsockopt. Buffer growth requests a size, reads back what the
 * kernel granted and logs a warning if that falls short. Traffic marking derives both its values
 * from the numeric QosClass, and a failed option is logged without stopping the other.
 */
#include "media/qos.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/error.h"
#include "log/log.h"

namespace kestrolan::media {
namespace {

constexpr std::string_view kTarget = "kestrolan_core::transport::qos";

std::optional<int> read_int_option(int fd, int level, int name) {
    int value = 0;
    socklen_t len = sizeof value;
    if (::getsockopt(fd, level, name, &value, &len) != 0) return std::nullopt;
    return value;
}

}  // namespace

std::string_view debug_name(QosClass qos_class) { return qos_class == QosClass::Video ? "Video" : "Audio"; }

std::optional<std::size_t> buffer_shortfall_kb(std::optional<int> send_buffer, std::optional<int> receive_buffer) {
    if (send_buffer && receive_buffer && std::min(*send_buffer, *receive_buffer) >= kSocketBufferEnough) {
        return std::nullopt;
    }
    // A failed read counts as 0, and the clamp keeps a negative value from wrapping in the cast.
    // Reading back 16 MiB and 425984 bytes reports 416.
    const int smaller = std::max(0, std::min(send_buffer.value_or(0), receive_buffer.value_or(0)));
    return static_cast<std::size_t>(smaller) / 1024;
}

void grow_socket_buffers(int fd) {
    const int request = kSocketBufferRequest;
    // Failures here are expected without privileges; the read-back decides.
    (void)::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &request, sizeof request);
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &request, sizeof request);
    const auto shortfall =
        buffer_shortfall_kb(read_int_option(fd, SOL_SOCKET, SO_SNDBUF), read_int_option(fd, SOL_SOCKET, SO_RCVBUF));
    if (shortfall) {
        log::warn(kTarget,
                  "UDP socket buffer capped well below target — high-resolution streaming may drop frames; raise "
                  "net.core.wmem_max / net.core.rmem_max (Linux) for clean 4K/5K",
                  {{"granted_kb", *shortfall}});
    }
}

bool dscp_enabled(const char* value) {
    if (value == nullptr) return false;
    // The null check has to come first, because a string_view cannot be built from a null pointer.
    // The match is case-sensitive, so "ON" leaves marking off.
    const std::string_view v(value);
    return v == "1" || v == "on" || v == "true";
}

void set_media_qos(int fd, QosClass qos_class) {
    if (!dscp_enabled(std::getenv("KESTROLAN_DSCP"))) return;
    const int class_value = static_cast<int>(qos_class);
    // Video gives 0xA0 and audio 0xC0; DSCP is the upper six bits, so 40 and 48.
    const int tos = 0xA0 + 32 * class_value;
    if (::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) != 0) {
        const auto error = IoError::last_os_error();
        log::debug(kTarget, "set IP_TOS (DSCP) failed — QoS marking skipped",
                   {{"error", error}, {"class", debug_name(qos_class)}});
    }
    // Video gets 5 and audio 6. On Linux, setting IP_TOS also changes the socket priority, so this
    // has to come after it.
    const int priority = class_value + 5;
    if (::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) != 0) {
        const auto error = IoError::last_os_error();
        log::debug(kTarget, "set SO_PRIORITY failed", {{"error", error}});
    }
}

}  // namespace kestrolan::media
