// The six tasks that tie the QUIC connection to the engine's queues once the
// handshake is done: the host's datagrams into bounded queues, the
// application's input and microphone into datagrams, the control stream
// both ways, and the watcher that stops the engine when the connection ends.
#pragma once

#include <atomic>
#include <memory>

#include <asio/awaitable.hpp>

#include "base/guarded.h"
#include "base/queue.h"
#include "base/stream_options.h"
#include "engine/engine_messages.h"
#include "engine/links.h"
#include "engine/probe.h"

namespace kestrolan::engine {

inline constexpr std::string_view kClientLogTarget = "kestrolan_core::client";

struct DemuxSenders {
    Sender<AudioPacket> audio;
    Sender<Rumble> rumble;
    Sender<HidOutput> hidout;
    Sender<HdrMeta> hdr;
};

// Offers one decoded host datagram to its queue; full queues drop it.
void route_host_datagram(std::span<const std::uint8_t> datagram, const DemuxSenders& senders);
// Applies one host control message to the shared state, with its log event.
void handle_host_control(std::span<const std::uint8_t> payload, Guarded<Mode>& mode, Guarded<ProbeState>& probe);

asio::awaitable<void> datagram_demux(std::shared_ptr<DatagramLink> link, DemuxSenders senders);
asio::awaitable<void> input_uplink(std::shared_ptr<DatagramLink> link, Receiver<InputEvent> input);
asio::awaitable<void> mic_uplink(std::shared_ptr<DatagramLink> link, Receiver<MicPacket> mic);
asio::awaitable<void> rich_uplink(std::shared_ptr<DatagramLink> link, Receiver<RichInput> rich);
// Run it on a strand: its reading and writing halves interleave on it.
asio::awaitable<void> control_task(std::unique_ptr<ControlStream> stream, Receiver<CtrlRequest> requests,
                                   std::shared_ptr<Guarded<Mode>> mode, std::shared_ptr<Guarded<ProbeState>> probe);
asio::awaitable<void> close_watcher(std::shared_ptr<DatagramLink> link, std::shared_ptr<std::atomic<bool>> stop);

}  // namespace kestrolan::engine
