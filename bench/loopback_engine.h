// An engine whose media path is real and runs on loopback: a UDP socket,
// the receiving session (sealed datagrams, Reed–Solomon recovery,
// reassembly), the media loop and the frame queue. Only the QUIC control
// connection is left out; a MediaSender plays the host's media side.
//
// Kept in its own library: it needs the core's receiving session header,
// whose name the client's session pump shares.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "engine/native_client.h"
#include "testing/media_sender.h"

namespace kestrolan::bench {

struct LoopbackEngine {
    std::shared_ptr<engine::NativeClient> client;
    testing::MediaSender host;
};

std::expected<LoopbackEngine, std::string> start_loopback_engine(Mode mode);

}  // namespace kestrolan::bench
