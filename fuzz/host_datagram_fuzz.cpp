// Every datagram kind a host sends after the handshake: decoding either
// yields a record or drops the datagram.
#include <cstddef>
#include <cstdint>

#include "engine/datagram.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    (void)kestrolan::engine::decode_host_datagram({data, size});
    return 0;
}
