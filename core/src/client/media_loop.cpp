/*
 * Runs the receive loop: each turn publishes the eviction count, feeds the probe and, outside a
 * probe, the loss reporter, then polls one frame and forwards it unless flagged for discard. It
 * ends when the stop flag is set or a poll fails with anything but NoFrame.
 */
#include "client/media_loop.h"

#include <thread>

namespace kestrolan::client {

void media_loop(MediaLoopParams p) {
    LossReporter reporter(p.now());
    while (!p.stop->load()) {
        const MediaCounters c = p.source->counters();
        p.frames_evicted->store(c.frames_evicted);

        const bool probing =
            p.probe->with([&](ProbeState& s) { return s.record_turn(c.datagrams_received, c.bytes_received); });
        if (!probing) {
            const LossCounters loss{.frames_evicted = c.frames_evicted,
                                    .datagrams_received = c.datagrams_received,
                                    .shards_recovered = c.shards_recovered};
            if (const auto ppm = reporter.on_turn(p.now(), loss)) {
                (void)p.control.try_send(LossReport{.ppm = *ppm});
            }
        }

        auto frame = p.source->poll_frame();
        if (frame) {
            if ((frame->flags & kFrameFlagDiscard) == 0) (void)p.frames.try_send(std::move(*frame));
        } else if (frame.error().is(KestrolanError::Kind::NoFrame)) {
            // Only an empty poll waits, so frames that are ready are taken back to back.
            p.source->wait_for_data(p.idle_sleep);
        } else {
            break;
        }
    }
}

}  // namespace kestrolan::client
