// What every FFmpeg-based decoder back end does around libavcodec calls:
// naming a failure the way the log shows it and filling a packet.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/app_error.h"

extern "C" {
#include <libavcodec/packet.h>
}

namespace kestrolan::desktop::session {

// FFmpeg's text for an error code.
std::string ffmpeg_error_text(int code);

// "<call>: <FFmpeg's text for code>".
AppError averr(std::string_view call, int code);

// Makes `packet` a fresh copy of `data`.
AppResult<void> fill_packet(AVPacket* packet, std::span<const std::uint8_t> data);

}  // namespace kestrolan::desktop::session
