/*
 * Drives NativeClient against worker bodies written in the tests, to check connecting, the queues,
 * time-outs and closing. connect_with_worker runs the body on a thread of its own and waits for
 * its answer on in.handshake; the test then holds the client at one end of the queues and, through
 * ScriptedWorker::inputs(), the worker's ends at the other. Those inputs are a local of the worker
 * thread, so they may be used only until stop is set or finish() is called. Tests of late, failed
 * or concurrent endings bring their own bodies and share state with them through a shared_ptr.
 */
#include "engine/native_client.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <array>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "base/guarded.h"
#include "engine/probe.h"
#include "engine/worker.h"
#include "testing/address_text.h"
#include "testing/thread_state.h"
#include "testing/wait_until.h"

namespace kestrolan::engine {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

// The worker thread's name as the kernel keeps it (15 bytes).
constexpr std::string_view kWorkerName = "kestrolan-clien";

// The scripted workers answer at once: the time-out only ends a hung run.
ConnectParams params(std::chrono::nanoseconds timeout = kt::kHangGuard) {
    ConnectParams p;
    p.host = testing::loopback_host(9);
    // Differs from the mode in granted(), so a test can tell what was requested from what was
    // answered.
    p.mode = {1920, 1080, 60};
    p.timeout = timeout;
    return p;
}

media::Frame frame_with_id(std::uint32_t id) {
    media::Frame f;
    f.frame_id = id;
    return f;
}

HandshakeResult granted() {
    HandshakeResult r;
    r.mode = {1280, 720, 30};
    // Fills the whole fingerprint; the connect test reads its last byte, index 31, to see that it
    // came over to the end.
    r.host_fingerprint.fill(0xAB);
    r.clock_offset_ns = -1234;
    r.compositor = CompositorPref::Mutter;
    return r;
}

// Plays the worker: answers as told, then lends its inputs to the test
// until stop is set or the test lets it finish. The state lives as long as
// the (possibly detached) worker thread needs it.
class ScriptedWorker {
public:
    // A test that replaces this must do so before it calls body(), which takes a copy; a later
    // change does not reach the worker.
    std::function<void(WorkerInputs&)> answer = [](WorkerInputs& in) { (void)in.handshake.try_send(granted()); };

    // Captures the state and the answer by value, not this, so the thread does not depend on the
    // ScriptedWorker staying alive. The promises in the state take one value each, so a body can
    // run only once.
    NativeClient::WorkerBody body() {
        return [state = state_, answer = answer](WorkerInputs given) {
            {
                // Moved into a local of the inner scope so that every end is released at its
                // closing brace, before done counts down. Left in the parameter, the ends would
                // outlive the count-down, and finish() could return with queues still open.
                WorkerInputs in = std::move(given);
                // Room for the 15 bytes the kernel keeps and the closing null.
                char name[16] = {};
                ::pthread_getname_np(::pthread_self(), name, sizeof name);
                state->thread_name.set_value(name);
                answer(in);
                // If the answer function sent nothing, this release lets connect give up at once
                // instead of waiting out its time-out.
                in.handshake.reset();
                // Lends a pointer to the local above. It stays valid because the wait below keeps
                // this scope open until stop or finish.
                state->inputs.set_value(&in);
                // The stop flag has nothing to wait on: it is polled, as the
                // real worker's loops poll it.
                if (!kt::wait_until([&] { return in.shared.stop->load() || state->finish.load(); }))
                    ADD_FAILURE() << "the scripted worker was neither stopped nor let go";
                // Recorded after the wait, to tell an end ordered by the client from one that
                // finish() brought about.
                state->stopped_by_flag = in.shared.stop->load();
            }
            // Every end is released by now.
            state->done.count_down();
        };
    }

    // Blocks until the worker has answered and lent its inputs. The future can be taken from its
    // promise only once, so the pointer is kept in got_ for later calls.
    WorkerInputs& inputs() {
        if (!got_) got_ = state_->inputs.get_future().get();
        return *got_;
    }
    // Good for one call per worker, because a second get_future() on the same promise throws. The
    // name is set before the answer, so this does not depend on the handshake.
    std::string thread_name() { return state_->thread_name.get_future().get(); }
    // The worker ends on its own (the host went away); returns once it has
    // released every end.
    void finish() {
        // The flag ends the poll in body(), and the latch opens once the inner scope has closed.
        // References obtained from inputs() dangle from here on.
        state_->finish = true;
        state_->done.wait();
    }
    // Has a meaning only after the worker has ended; until then it reads false.
    bool stopped_by_flag() const { return state_->stopped_by_flag; }

private:
    // The promises and stopped_by_flag carry news from the worker to the test, finish goes the
    // other way, and done opens when the worker has let go of its inputs.
    struct State {
        std::promise<WorkerInputs*> inputs;
        std::promise<std::string> thread_name;
        std::atomic<bool> finish{false};
        std::atomic<bool> stopped_by_flag{false};
        std::latch done{1};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
    WorkerInputs* got_ = nullptr;
};

TEST(NativeClientTest, ConnectAdoptsTheHostsAnswer) {
    ScriptedWorker worker;
    auto client = NativeClient::connect_with_worker(params(), worker.body());
    ASSERT_TRUE(client) << client.error().debug_string();
    EXPECT_EQ(worker.thread_name(), "kestrolan-clien") << "the first 15 bytes of kestrolan-client";
    EXPECT_EQ((*client)->mode(), (Mode{1280, 720, 30}));
    EXPECT_EQ((*client)->host_fingerprint()[31], 0xAB);
    EXPECT_EQ((*client)->clock_offset_ns(), -1234);
    EXPECT_EQ((*client)->host_compositor(), CompositorPref::Mutter);
    // granted() sets no colour, so the default must come through.
    EXPECT_EQ((*client)->color(), quic::ColorInfo{});
    auto& in = worker.inputs();
    EXPECT_EQ(in.params.mode, (Mode{1920, 1080, 60})) << "the worker asks for the requested mode";
    EXPECT_EQ(in.params.host, testing::loopback_host(9));
    // The slot shared with the worker holds the granted mode, while params above still holds the
    // requested one.
    EXPECT_EQ(in.shared.mode->get(), (Mode{1280, 720, 30}));
}

TEST(NativeClientTest, QueueCapacitiesAndDropping) {
    ScriptedWorker worker;
    auto client = NativeClient::connect_with_worker(params(), worker.body());
    ASSERT_TRUE(client);
    auto& in = worker.inputs();
    // Offers 100 copies, more than the largest capacity of 64, and counts those taken. The count
    // equals the capacity only because the queues start empty and nobody reads them meanwhile.
    auto fill = [](const auto& sender, auto item) {
        std::size_t accepted = 0;
        for (int i = 0; i < 100; ++i)
            if (sender.try_send(item)) ++accepted;
        return accepted;
    };
    EXPECT_EQ(fill(in.ends.frame_tx, media::Frame{}), 16u);
    EXPECT_EQ(fill(in.ends.audio_tx, AudioPacket{}), 64u);
    EXPECT_EQ(fill(in.ends.rumble_tx, Rumble{}), 16u);
    EXPECT_EQ(fill(in.ends.hidout_tx, HidOutput{}), 32u);
    EXPECT_EQ(fill(in.ends.hdr_tx, HdrMeta{}), 8u);
    // Sixteen rumbles are waiting, so a zero time-out is enough. Taking one leaves 15 and makes
    // room for the send below.
    EXPECT_EQ((*client)->next_rumble(0s).has_value(), true);
    EXPECT_EQ(in.ends.rumble_tx.try_send(Rumble{.pad = 9}).has_value(), true) << "room again after one was taken";
}

TEST(NativeClientTest, UplinksReachTheWorker) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    auto& in = worker.inputs();
    ASSERT_TRUE(client->input_tx().try_send(InputEvent{.kind = InputKind::KeyUp, .code = 0x41}));
    ASSERT_TRUE(client->rich_tx().try_send(RichInput{TouchInput{.pad = 1}}));
    ASSERT_TRUE(client->ctrl_tx().try_send(KeyframeRequest{}));
    ASSERT_TRUE(client->send_mic(7, 99, {1, 2, 3}));
    EXPECT_EQ(in.ends.input_rx.try_recv()->code, 0x41u);
    EXPECT_TRUE(in.ends.rich_rx.try_recv());
    EXPECT_EQ(*in.ends.ctrl_rx.try_recv(), CtrlRequest{KeyframeRequest{}});
    EXPECT_EQ(*in.ends.mic_rx.try_recv(), (MicPacket{.seq = 7, .capture_ns = 99, .data = {1, 2, 3}}));

    // loss_tx is a second sender into the queue that ctrl_tx feeds. The keyframe request was taken
    // above, so the report is at the front.
    ASSERT_TRUE(in.ends.loss_tx.try_send(LossReport{.ppm = 5}));
    EXPECT_EQ(*in.ends.ctrl_rx.try_recv(), CtrlRequest{LossReport{.ppm = 5}})
        << "the media loop shares the control queue";
}

TEST(NativeClientTest, AccessorsWaitDrainAndThenReportClosed) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    auto& in = worker.inputs();

    EXPECT_EQ(client->next_frame(0s).error(), KestrolanError::no_frame()) << "a zero time-out never waits";
    // While the worker holds its ends, an empty queue gives no_frame() after the wait; closed() is
    // kept for a worker that has gone.
    EXPECT_EQ(client->next_audio(1ms).error(), KestrolanError::no_frame());

    ASSERT_TRUE(in.ends.frame_tx.try_send(frame_with_id(1)));
    ASSERT_TRUE(in.ends.frame_tx.try_send(frame_with_id(2)));
    ASSERT_TRUE(in.ends.audio_tx.try_send(AudioPacket{.data = {}, .timestamp = 0, .seq = 3}));
    // Ends the worker with two frames and one audio packet still queued. The reference in must not
    // be used after this.
    worker.finish();

    EXPECT_EQ(client->next_frame(0s)->frame_id, 1u);
    EXPECT_EQ(client->next_frame(kt::kHangGuard)->frame_id, 2u);
    // The long time-out is not waited out: a queue that is both closed and empty answers at once.
    EXPECT_EQ(client->next_frame(kt::kHangGuard).error(), KestrolanError::closed());
    EXPECT_EQ(client->next_audio(0s)->seq, 3u);
    EXPECT_EQ(client->next_audio(0s).error(), KestrolanError::closed());
    // Now plus this time-out would overflow a plain deadline; the call must still report the
    // closed queue.
    EXPECT_EQ(client->next_rumble(std::chrono::nanoseconds::max()).error(), KestrolanError::closed());
    EXPECT_EQ(client->next_hidout(kt::kHangGuard).error(), KestrolanError::closed());
    EXPECT_EQ(client->send_mic(1, 1, {1}).error(), KestrolanError::closed());
    EXPECT_FALSE(client->input_tx().try_send(InputEvent{})) << "direct pushes are discarded";
}

TEST(NativeClientTest, WaitingReaderWakesOnArrival) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    auto& in = worker.inputs();
    // Taken before the producer starts, since it is this thread's sleep that the producer watches
    // for.
    const pid_t reader = kt::current_thread_id();
    std::thread producer([&] {
        // Sent only once the reader sleeps in its wait.
        EXPECT_TRUE(kt::wait_until_asleep(reader));
        (void)in.ends.hidout_tx.try_send(HidOutput{LedOutput{.r = 5}});
    });
    // With no limit on the wait and the worker still holding its ends, it is the producer's send
    // that ends it.
    auto out = client->next_hidout(std::chrono::nanoseconds::max());
    producer.join();
    ASSERT_TRUE(out);
    EXPECT_EQ(std::get<LedOutput>(*out).r, 5);
}

TEST(NativeClientTest, ProbeRequestResetsStateAndQueuesTheRequest) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    auto& in = worker.inputs();
    // Leaves a finished probe behind, so that the checks below show request_probe clearing an old
    // result.
    in.shared.probe->with([](ProbeState& s) {
        s.restart();
        s.record_turn(0, 0);
        s.record_turn(10, 100);
        s.apply_reply({.duration_ms = 1000});
    });
    EXPECT_TRUE(client->probe_result().done);

    ASSERT_TRUE(client->request_probe(3'000'000, 2000));
    EXPECT_EQ(*in.ends.ctrl_rx.try_recv(), (CtrlRequest{ProbeRequest{.rate_kbps = 3'000'000, .duration_ms = 2000}}));
    // No reply to the new probe has come, so it is not done, and none of the old figures may show
    // through.
    const auto outcome = client->probe_result();
    EXPECT_FALSE(outcome.done);
    EXPECT_EQ(outcome.delivered_packets, 0u);
    EXPECT_EQ(outcome.goodput_kbps, 0u);
    EXPECT_EQ(outcome.loss_pct, 0.0f);

    in.ends.ctrl_rx.reset();  // the control task is gone
    EXPECT_EQ(client->request_probe(1, 1).error(), KestrolanError::closed());
    // The failed send does not roll the state back: the probe stays active and unfinished.
    EXPECT_TRUE(in.shared.probe->with([](ProbeState& s) { return s.active && !s.done; }))
        << "the reset stays in effect";
}

TEST(NativeClientTest, DestructionSetsStopAndJoinsTheWorker) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    // Copied out first, because the worker's inputs are gone once it has ended; the shared_ptr
    // keeps the flag itself alive.
    auto stop = worker.inputs().shared.stop;
    // The only share, so this runs the destructor.
    client.reset();
    EXPECT_TRUE(stop->load());
    // Written on the worker's thread, so it can be relied on here only because the destructor
    // waits for that thread.
    EXPECT_TRUE(worker.stopped_by_flag());
}

TEST(NativeClientTest, CloseEndsTheWorkerWhileOtherSharesRemain) {
    ScriptedWorker worker;
    auto client = *NativeClient::connect_with_worker(params(), worker.body());
    auto stop = worker.inputs().shared.stop;
    ASSERT_TRUE(worker.inputs().ends.frame_tx.try_send(frame_with_id(1)));
    // Keeps the client alive past the reset at the end, so what is seen after close() is the work
    // of close() and not of the destructor.
    const auto other_share = client;

    client->close();
    EXPECT_TRUE(stop->load());
    EXPECT_TRUE(worker.stopped_by_flag()) << "close returns once the worker has ended";

    // As after the host left: what was queued still comes, then Closed.
    EXPECT_EQ(client->next_frame(0s)->frame_id, 1u);
    EXPECT_EQ(client->next_frame(kt::kHangGuard).error(), KestrolanError::closed());
    EXPECT_EQ(client->next_audio(kt::kHangGuard).error(), KestrolanError::closed());
    EXPECT_EQ(client->next_rumble(0s).error(), KestrolanError::closed());
    EXPECT_EQ(client->next_hidout(0s).error(), KestrolanError::closed());
    EXPECT_EQ(client->send_mic(1, 1, {1}).error(), KestrolanError::closed());
    EXPECT_EQ(client->request_probe(1, 1).error(), KestrolanError::closed());
    EXPECT_FALSE(client->input_tx().try_send(InputEvent{}));
    EXPECT_FALSE(client->rich_tx().try_send(RichInput{TouchInput{}}));
    EXPECT_FALSE(client->ctrl_tx().try_send(KeyframeRequest{}));
    // What was adopted at connect stays readable after the close.
    EXPECT_EQ(client->mode(), (Mode{1280, 720, 30}));

    client->close();  // a second close finds nothing left to do
    client.reset();   // nor does the destruction of the last share afterwards
}

TEST(NativeClientTest, EveryConcurrentCloseWaitsForTheWorkerToEnd) {
    constexpr int kClosers = 4;
    struct Shared {
        // Set as the worker's last step. Each closer reads it right after its close() returns, so
        // true shows that this call waited.
        std::atomic<bool> ended{false};
        // Zero until the closer has stored its own thread id, which the worker takes as not there
        // yet.
        std::array<std::atomic<pid_t>, kClosers> closers{};
    };
    auto shared = std::make_shared<Shared>();
    NativeClient::WorkerBody body = [shared](WorkerInputs in) {
        (void)in.handshake.try_send(granted());
        EXPECT_TRUE(kt::wait_until([&] { return in.shared.stop->load(); }));
        // Closing the connection takes a while: the worker ends only once
        // every closer sleeps in close(). One that returned early would be
        // seen as not sleeping, and reads ended as false.
        for (const auto& closer : shared->closers) {
            EXPECT_TRUE(kt::wait_until([&] { return closer.load() != 0 && kt::thread_is_asleep(closer.load()); }));
        }
        shared->ended = true;
    };
    auto client = *NativeClient::connect_with_worker(params(), body);

    // Lets the closers go together so that their calls overlap. Each stores its id before
    // arriving, so all four ids are in place before the first close() can set stop.
    std::latch start(kClosers);
    // One slot per thread, so plain bools need no lock. The jthreads join when the vector leaves
    // the inner scope, before the slots are read.
    std::array<bool, kClosers> saw_ended{};
    {
        std::vector<std::jthread> closers;
        for (int i = 0; i < kClosers; ++i) {
            closers.emplace_back([&, i] {
                shared->closers[i] = kt::current_thread_id();
                start.arrive_and_wait();
                client->close();
                saw_ended[i] = shared->ended.load();
            });
        }
    }
    for (int i = 0; i < kClosers; ++i) EXPECT_TRUE(saw_ended[i]) << "closer " << i;
}

// After its error the worker still closes what it opened and stops its
// runtime. connect returns once it has ended, so a program that ends right
// after a failed connect never tears the libraries down under it. The
// worker ends on its own: stop stays unset.
TEST(NativeClientTest, WorkerErrorIsReturnedUnchangedOnceTheWorkerHasEnded) {
    struct Seen {
        // A plain pointer written on the worker's thread. The test may read it without a lock
        // because connect returns only after the worker has ended.
        std::shared_ptr<std::atomic<bool>> stop;
        std::atomic<bool> finished{false};
    };
    auto seen = std::make_shared<Seen>();
    NativeClient::WorkerBody body = [seen](WorkerInputs in) {
        seen->stop = in.shared.stop;
        (void)in.handshake.try_send(std::unexpected(KestrolanError::invalid_arg("host:port")));
        // The teardown that follows the answer takes a moment.
        std::this_thread::sleep_for(200ms);
        // Comes 200 ms after the answer, so a connect that returned on the error alone would leave
        // the test reading false.
        seen->finished = true;
    };
    // Threads of this name may exist already, so the check asks only that none was added. One that
    // ends between the two lists does no harm.
    const auto before = kt::threads_named(kWorkerName);
    auto client = NativeClient::connect_with_worker(params(), body);
    // At once: a worker still running shows here.
    const auto after = kt::threads_named(kWorkerName);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().debug_string(), R"(InvalidArg("host:port"))");
    EXPECT_TRUE(std::ranges::includes(before, after)) << "a worker outlived its failed connect";
    EXPECT_TRUE(seen->finished);
    EXPECT_FALSE(seen->stop->load());
}

TEST(NativeClientTest, LateAnswerIsATimeoutAndStopsTheWorker) {
    struct Shared {
        // Holds the worker back until the test has seen the time-out, so its answer is sure to be
        // late.
        std::latch release{1};
        std::promise<std::shared_ptr<std::atomic<bool>>> stop;
        std::promise<bool> late_send_failed;
    };
    auto shared = std::make_shared<Shared>();
    NativeClient::WorkerBody body = [shared](WorkerInputs in) {
        shared->stop.set_value(in.shared.stop);
        shared->release.wait();
        shared->late_send_failed.set_value(!in.handshake.try_send(granted()).has_value());
    };
    // The worker is stuck on release, which opens only further down. The 50 ms therefore always
    // run out, and a connect that joined the worker on a time-out would hang here.
    auto client = NativeClient::connect_with_worker(params(50ms), body);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error(), KestrolanError::timeout());
    // get() waits until the worker has handed over the flag, in case its thread was slow to start.
    EXPECT_TRUE(shared->stop.get_future().get()->load());
    shared->release.count_down();
    EXPECT_TRUE(shared->late_send_failed.get_future().get()) << "nobody waits for the answer any more";
}

TEST(NativeClientTest, WorkerVanishingWithoutAnswerIsAnImmediateTimeout) {
    // Waiting out either value would hang the test, so connect has to notice that the handshake
    // end was released.
    for (auto timeout : {std::chrono::nanoseconds(1h), std::chrono::nanoseconds::max()}) {
        SCOPED_TRACE(timeout.count());
        // A new promise for each round, since a promise takes only one value.
        auto stop = std::make_shared<std::promise<std::shared_ptr<std::atomic<bool>>>>();
        NativeClient::WorkerBody body = [stop](WorkerInputs in) {
            // An unexpected failure ends the body: every input is released.
            stop->set_value(in.shared.stop);
        };
        auto client = NativeClient::connect_with_worker(params(timeout), body);
        ASSERT_FALSE(client);
        EXPECT_EQ(client.error(), KestrolanError::timeout());
        // Set even though the worker left by itself, unlike after an error answer, where stop
        // stays unset.
        EXPECT_TRUE(stop->get_future().get()->load());
    }
}

TEST(NativeClientTest, HugeTimeoutWaitsForTheAnswer) {
    ScriptedWorker worker;
    // The thread that calls connect below, and so the one the worker must see asleep before it
    // answers.
    const pid_t connecting = kt::current_thread_id();
    worker.answer = [connecting](WorkerInputs& in) {
        // Answers only once connect sleeps waiting for the answer.
        EXPECT_TRUE(kt::wait_until_asleep(connecting));
        (void)in.handshake.try_send(granted());
    };
    // A deadline that overflowed into the past would give timeout() here instead of a client.
    auto client = NativeClient::connect_with_worker(params(std::chrono::nanoseconds::max()), worker.body());
    ASSERT_TRUE(client);
}

TEST(NativeClientTest, FromEndsHasNoWorker) {
    auto queues = NativeClient::make_queues();
    // The test keeps this half and plays the worker on its own thread; the app half moves into the
    // client.
    auto& worker = queues.worker;
    auto client = NativeClient::from_ends(std::move(queues.app), {800, 600, 30});
    EXPECT_EQ(client->mode(), (Mode{800, 600, 30}));
    ASSERT_TRUE(worker.frame_tx.try_send(frame_with_id(4)));
    EXPECT_EQ(client->next_frame(kt::kHangGuard)->frame_id, 4u);
    ASSERT_TRUE(client->send_mic(1, 2, {3}));
    EXPECT_EQ(worker.mic_rx.try_recv()->seq, 1u);
    // With no worker to join, dropping the last share releases the app's ends: sends from the
    // worker side are then refused and its reads report Closed.
    client.reset();
    EXPECT_FALSE(worker.frame_tx.try_send(media::Frame{})) << "destruction releases the ends";
    EXPECT_EQ(worker.input_rx.try_recv().error(), RecvError::Closed);
}

}  // namespace
}  // namespace kestrolan::engine
