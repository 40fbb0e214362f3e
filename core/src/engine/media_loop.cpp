#include "engine/media_loop.h"

#include <exception>
#include <thread>

#include "engine/tasks.h"
#include "log/log.h"

namespace kestrolan::engine {

void media_loop(MediaLoopParams p) {
    LossReporter reporter(p.now());
    // A frame the full queue turns away, or one lost whole on the way,
    // damages the pictures after it just as an evicted one does, so it is
    // counted where the session pump looks when it decides to ask for a
    // keyframe. The host's loss reports keep to the network's own evictions.
    std::uint64_t turned_away = 0;
    // Only this loop's receives move the counters, so before the first one
    // they are what they are now.
    MediaCounters before_receive = p.source->counters();
    while (!p.stop->load()) {
        const MediaCounters c = p.source->counters();
        p.frames_evicted->store(c.frames_evicted + c.frames_missed + turned_away);

        const bool probing = p.probe->with([&](ProbeState& s) {
            // A probe asked for after the last turn's accounting may already
            // have had the head of its burst taken by the receive that
            // followed, when the loop lost the processor in between. The turn
            // is recorded as if it had also come just before that receive, so
            // the probe starts there and counts every datagram received after
            // the request.
            s.record_turn(before_receive.datagrams_received, before_receive.bytes_received);
            return s.record_turn(c.datagrams_received, c.bytes_received);
        });
        if (!probing) {
            const LossCounters loss{.frames_evicted = c.frames_evicted,
                                    .datagrams_received = c.datagrams_received,
                                    .shards_recovered = c.shards_recovered};
            if (const auto ppm = reporter.on_turn(p.now(), loss)) {
                (void)p.control.try_send(LossReport{.ppm = *ppm});
            }
        }

        before_receive = c;
        auto frame = p.source->poll_frame();
        if (frame) {
            if ((frame->flags & kFrameFlagDiscard) == 0 && !p.frames.try_send(std::move(*frame))) {
                p.frames_turned_away->store(++turned_away);
            }
        } else if (frame.error().is(KestrolanError::Kind::NoFrame)) {
            p.source->wait_for_data(p.idle_sleep);
        } else {
            break;
        }
    }
}

void run_media_loop(MediaLoopParams params) {
    try {
        media_loop(std::move(params));
    } catch (const std::exception& e) {
        log::error(kClientLogTarget, "media loop ended by an exception", {{"error", e.what()}});
    } catch (...) {
        log::error(kClientLogTarget, "media loop ended by an exception", {{"error", "unknown"}});
    }
}

}  // namespace kestrolan::engine
