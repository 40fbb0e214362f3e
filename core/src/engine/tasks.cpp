/*
 * Moves traffic between the engine's queues and the links to the host. Incoming datagrams are
 * decoded and sorted into the application's queues, while input, microphone and rich input are
 * encoded and sent, each from its own queue. Control messages run both ways over one stream, and
 * the host's replies update the shared mode and probe state. A task runs until its queue or link
 * ends; returning releases the queue ends it owns, which is how the other side learns of it. A
 * closed connection also sets the shared stop flag.
 */
#include "engine/tasks.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include "base/overloaded.h"
#include "engine/control_messages.h"
#include "engine/datagram.h"
#include "engine/queue_awaiter.h"
#include "log/log.h"

namespace kestrolan::engine {
namespace {

// The link share and the queue are taken by value so that they live in the coroutine frame as long
// as the loop does; the awaiter only refers to the queue.
template <class T>
asio::awaitable<void> uplink(std::shared_ptr<DatagramLink> link, Receiver<T> queue, auto encode) {
    QueueAwaiter<T> items(co_await asio::this_coro::executor, queue);
    for (;;) {
        auto item = co_await items.next();
        if (!item) co_return;  // every producer is gone
        // A refused datagram is simply lost: input is not retransmitted.
        (void)link->send_datagram(encode(*item));
    }
}

// Only a failed read ends this loop; a message that cannot be decoded is logged and skipped.
asio::awaitable<void> control_reader(ControlStream& stream, Guarded<Mode>& mode, Guarded<ProbeState>& probe) {
    for (;;) {
        auto message = co_await stream.read_msg();
        if (!message) co_return;
        handle_host_control(*message, mode, probe);
    }
}

asio::awaitable<void> control_writer(ControlStream& stream, Receiver<CtrlRequest>& requests) {
    QueueAwaiter<CtrlRequest> items(co_await asio::this_coro::executor, requests);
    for (;;) {
        auto request = co_await items.next();
        if (!request) co_return;
        // After a failed write that request is lost and those still queued stay unsent.
        if (!co_await stream.write_msg(encode_ctrl_request(*request))) co_return;
    }
}

}  // namespace

// Does not wait for room: the try_send results are discarded, so a record its queue will not take
// is lost and one slow reader cannot hold up the other queues.
void route_host_datagram(std::span<const std::uint8_t> datagram, const DemuxSenders& senders) {
    auto record = decode_host_datagram(datagram);
    if (!record) return;
    std::visit(
        [&](auto&& r) {
            using R = std::decay_t<decltype(r)>;
            // A type not named in a branch falls to the HDR queue, so a further record type needs
            // its own branch above the last one.
            if constexpr (std::is_same_v<R, AudioPacket>)
                (void)senders.audio.try_send(std::move(r));
            else if constexpr (std::is_same_v<R, Rumble>)
                (void)senders.rumble.try_send(r);
            else if constexpr (std::is_same_v<R, HidOutput>)
                (void)senders.hidout.try_send(std::move(r));
            else
                (void)senders.hdr.try_send(r);
        },
        std::move(*record));
}

void handle_host_control(std::span<const std::uint8_t> payload, Guarded<Mode>& mode, Guarded<ProbeState>& probe) {
    const auto message = decode_host_control(payload);
    if (!message) {
        log::warn(kClientLogTarget, "unknown control message — ignoring");
        return;
    }
    std::visit(Overloaded{
                   [&](const ModeSwitchReply& reply) {
                       // The stored mode changes only on an accepted reply; a rejection leaves it
                       // as it was and just logs the mode the host names.
                       if (reply.accepted) {
                           mode.set(reply.mode);
                           log::info(kClientLogTarget, "host accepted mode switch", {{"mode", reply.mode}});
                       } else {
                           log::warn(kClientLogTarget, "host rejected mode switch", {{"active", reply.mode}});
                       }
                   },
                   [&](const ProbeReply& reply) {
                       // Applying the reply and reading the count happen under one lock, so the
                       // logged count belongs to this reply. The log call comes after the lock is
                       // released.
                       const auto delivered = probe.with([&](ProbeState& s) {
                           s.apply_reply(reply);
                           return s.delivered_packets;
                       });
                       log::info(kClientLogTarget, "speed-test probe result",
                                 {{"host_goodput_bytes", reply.host_goodput_bytes},
                                  {"wire_packets_sent", reply.wire_packets_sent},
                                  {"send_dropped", reply.send_dropped},
                                  {"duration_ms", reply.duration_ms},
                                  {"delivered_packets", delivered}});
                   },
               },
               *message);
}

asio::awaitable<void> datagram_demux(std::shared_ptr<DatagramLink> link, DemuxSenders senders) {
    for (;;) {
        auto datagram = co_await link->recv_datagram();
        if (!datagram) co_return;  // dropping the senders lets the accessors report Closed
        route_host_datagram(*datagram, senders);
    }
}

asio::awaitable<void> input_uplink(std::shared_ptr<DatagramLink> link, Receiver<InputEvent> input) {
    co_await uplink(std::move(link), std::move(input), [](const InputEvent& e) { return encode_input(e); });
}

asio::awaitable<void> mic_uplink(std::shared_ptr<DatagramLink> link, Receiver<MicPacket> mic) {
    co_await uplink(std::move(link), std::move(mic),
                    [](const MicPacket& p) { return encode_mic(p.seq, p.capture_ns, p.data); });
}

asio::awaitable<void> rich_uplink(std::shared_ptr<DatagramLink> link, Receiver<RichInput> rich) {
    co_await uplink(std::move(link), std::move(rich), [](const RichInput& r) { return encode_rich_input(r); });
}

// The stream and the request queue live in this frame and both halves borrow them, so the frame
// must outlast the halves. Without the cancellation, a writer with nothing to send would keep
// waiting after the stream had failed.
asio::awaitable<void> control_task(std::unique_ptr<ControlStream> stream, Receiver<CtrlRequest> requests,
                                   std::shared_ptr<Guarded<Mode>> mode, std::shared_ptr<Guarded<ProbeState>> probe) {
    using namespace asio::experimental::awaitable_operators;
    // Whichever half ends first ends the task; the other is cancelled where it waits.
    co_await (control_reader(*stream, *mode, *probe) || control_writer(*stream, requests));
}

asio::awaitable<void> close_watcher(std::shared_ptr<DatagramLink> link, std::shared_ptr<std::atomic<bool>> stop) {
    co_await link->wait_closed();
    // The flag is shared, so whoever polls it learns of the close without touching the link.
    stop->store(true);
}

}  // namespace kestrolan::engine
