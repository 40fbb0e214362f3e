// Socket tuning for the media socket: large buffers so that whole frames of
// high-resolution streams fit in flight, and optional DSCP/priority marking.
// Neither call fails: problems are logged and the connection goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kestrolan::media {

enum class QosClass : std::uint8_t { Video = 0, Audio = 1 };

std::string_view debug_name(QosClass qos_class);

inline constexpr int kSocketBufferRequest = 32 * 1024 * 1024;
inline constexpr int kSocketBufferEnough = 8 * 1024 * 1024;

// Asks for 32 MiB send and receive buffers and warns when the kernel keeps
// either below 8 MiB.
void grow_socket_buffers(int fd);

// The kilobytes to report when the buffers read back (as the kernel reports
// them) fall short; nothing when both are at least 8 MiB. A failed read
// counts as 0.
std::optional<std::size_t> buffer_shortfall_kb(std::optional<int> send_buffer, std::optional<int> receive_buffer);

// Marks IP_TOS only when KESTROLAN_DSCP is exactly "1", "on" or "true" (read
// at every call), and always sets SO_PRIORITY.
void set_media_qos(int fd, QosClass qos_class);

// Whether a KESTROLAN_DSCP value turns marking on.
bool dscp_enabled(const char* value);

}  // namespace kestrolan::media
