// The receiving session's settings taken from the host's Welcome. The
// mapping checks nothing: validate_config (media/session_config.h) is what
// turns a Welcome the session cannot run into a clear error.
#pragma once

#include <cstddef>

#include "media/session_config.h"
#include "quic/messages.h"

namespace kestrolan::engine {

// The largest frame the client reassembles.
inline constexpr std::size_t kMaxFrameBytes = 0x4000000;  // 64 MiB

// The client's Config for the session the Welcome describes.
media::Config session_config(const quic::Welcome& welcome);

}  // namespace kestrolan::engine
