/*
 * Runs the engine's coroutine tasks on a real two-thread runtime against a fake connection, and
 * checks what they pass on, what they log and when they end. Each test spawns a task, feeds it
 * through the fake's channels or a request queue, then closes one end and waits for the task's
 * future. Results that a task produces on another thread are read only after that future, a
 * blocking receive or an awaited log line shows they are there. The control tests also share the
 * mode and the probe state with the task through locked holders.
 */
#include "engine/tasks.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <future>
#include <thread>

#include "engine/control_messages.h"
#include "engine/datagram.h"
#include "testing/engine_fakes.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kestrolan::engine {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Two runtime threads, as in the engine.
class TasksTest : public ::testing::Test {
protected:
    // The work guard keeps run() from returning while no task is spawned yet. The threads start in
    // the constructor body, when every member they could reach is already built.
    TasksTest() : guard_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) runners_.emplace_back([this] { io_.run(); });
    }
    // The threads must be joined before the members go, because destroying a joinable std::thread
    // terminates the program. stop() makes run() return even if a failed test left a task
    // suspended.
    ~TasksTest() override {
        guard_.reset();
        io_.stop();
        for (auto& t : runners_) t.join();
    }

    template <class Task>
    std::future<void> spawn(Task task) {
        // Each task gets a strand of its own, so its steps never overlap one another although two
        // threads serve the context, while separate tasks can still run in parallel.
        return asio::co_spawn(asio::make_strand(io_), std::move(task), asio::use_future);
    }

    // Waits with a limit, so a task that never ends fails the test instead of hanging it. The
    // result is not fetched: an exception from the task would stay in the future and still count
    // as finished.
    static bool finished(std::future<void>& f) { return f.wait_for(kt::kHangGuard) == std::future_status::ready; }

    // Tasks may log until the runtime stops, so the capture outlives it.
    kestrolan::testing::LogCapture cap_{"info"};
    asio::io_context io_{2};
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> runners_;
    testing::FakeConnection conn_;
};

TEST_F(TasksTest, DemuxRoutesEachKindAndDropsTheRest) {
    auto audio = make_bounded<AudioPacket>(64);
    auto rumble = make_bounded<Rumble>(16);
    auto hidout = make_bounded<HidOutput>(32);
    auto hdr = make_bounded<HdrMeta>(8);
    // The demux gets the only sender of each queue, which is what lets the test tell from a Closed
    // queue that the demux has released it.
    auto done = spawn(datagram_demux(conn_.link, {.audio = std::move(audio.sender),
                                                  .rumble = std::move(rumble.sender),
                                                  .hidout = std::move(hidout.sender),
                                                  .hdr = std::move(hdr.sender)}));
    // In order: an empty datagram, an audio one cut short, a microphone one, which belongs to the
    // other direction, a 0xCC one, a 0xCD one with the unknown kind 9, and an unknown first byte.
    // None of them may stop the demux or reach a queue.
    const Bytes junk[] = {{},
                          {0xC9, 1, 2},
                          {0xCB, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 9},
                          {0xCC, 1, 0, 0, 0, 0, 0, 0, 0},
                          {0xCD, 9, 0, 0},
                          {0x42}};
    for (const auto& d : junk) (void)conn_.datagrams_to_client.send(d);
    // Audio is the tag, a 4-byte sequence number, an 8-byte timestamp, both little-endian, and
    // then the payload: 13 header bytes and here one byte of data.
    Bytes audio_dgram{0xC9, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0xAA};
    (void)conn_.datagrams_to_client.send(audio_dgram);
    (void)conn_.datagrams_to_client.send(Bytes{0xCA, 2, 0, 3, 0, 4, 0});
    (void)conn_.datagrams_to_client.send(Bytes{0xCD, 2, 1, 0x0F});
    // Ten messages go into a queue of eight that nobody reads yet. The demux must drop the last
    // two rather than wait for room, or it would never finish.
    for (int i = 0; i < 10; ++i) {
        Bytes d(29, 0);
        d[0] = 0xCE;
        d[1] = static_cast<std::uint8_t>(i);
        (void)conn_.datagrams_to_client.send(d);
    }
    conn_.datagrams_to_client.reset();  // the connection ends
    // try_recv does not wait, so the queues are read only once the demux has ended and everything
    // it will deliver is in them.
    ASSERT_TRUE(finished(done));

    EXPECT_EQ(*audio.receiver.try_recv(), (AudioPacket{.data = {0xAA}, .timestamp = 1, .seq = 5}));
    EXPECT_EQ(*rumble.receiver.try_recv(), (Rumble{.pad = 2, .low = 3, .high = 4}));
    EXPECT_EQ(*hidout.receiver.try_recv(), (HidOutput{PlayerLedsOutput{.pad = 1, .mask = 0x0F}}));
    for (int i = 0; i < 8; ++i) EXPECT_EQ(hdr.receiver.try_recv()->u16_at_1, i) << "the first eight stay";
    // Nothing else arrived, and the ended demux has let go of every queue.
    EXPECT_EQ(audio.receiver.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(rumble.receiver.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(hidout.receiver.try_recv().error(), RecvError::Closed);
    EXPECT_EQ(hdr.receiver.try_recv().error(), RecvError::Closed);
}

// The three uplinks share one outgoing channel but run on their own strands. The test therefore
// receives each datagram before sending the next item; otherwise their order would be open.
TEST_F(TasksTest, UplinksSendOneDatagramPerItemUntilTheirQueueCloses) {
    auto input = make_unbounded<InputEvent>();
    auto mic = make_unbounded<MicPacket>();
    auto rich = make_unbounded<RichInput>();
    auto input_done = spawn(input_uplink(conn_.link, std::move(input.receiver)));
    auto mic_done = spawn(mic_uplink(conn_.link, std::move(mic.receiver)));
    auto rich_done = spawn(rich_uplink(conn_.link, std::move(rich.receiver)));

    const InputEvent key{.kind = InputKind::KeyDown, .code = 0x41};
    ASSERT_TRUE(input.sender.send(key));
    auto first = conn_.datagrams_from_client.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, encode_input(key));

    // The layout is the tag 0xCB, the sequence number in 4 bytes, capture_ns in 8 and the data, 14
    // bytes in all for one byte of sound.
    ASSERT_TRUE(mic.sender.send(MicPacket{.seq = 1, .capture_ns = 2, .data = {3}}));
    EXPECT_EQ(*conn_.datagrams_from_client.recv_timeout(kt::kHangGuard),
              (Bytes{0xCB, 1, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3}));
    ASSERT_TRUE(rich.sender.send(RichInput{MotionInput{.pad = 1}}));
    EXPECT_EQ(conn_.datagrams_from_client.recv_timeout(kt::kHangGuard)->size(), 15u);

    // A connection that has gone does not stop the uplinks draining their queues.
    conn_.datagrams_from_client.reset();
    ASSERT_TRUE(input.sender.send(key));
    ASSERT_TRUE(input.sender.send(key));
    // Dropping the last sender closes the queue, and that alone is meant to end an uplink, once it
    // has taken what was still queued.
    input.sender.reset();
    mic.sender.reset();
    rich.sender.reset();
    EXPECT_TRUE(finished(input_done));
    EXPECT_TRUE(finished(mic_done));
    EXPECT_TRUE(finished(rich_done));
}

// Frames a control message as the client expects it: four fixed bytes, the type byte, then the
// body.
Bytes host_message(std::uint8_t type, Bytes body) {
    Bytes out{'K', 'S', 'L', 'c', type};
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// The body is 13 bytes: the accepted flag, then width, height and refresh rate as little-endian
// 32-bit values. A width of 2560 (0x0A00) becomes 00 0A 00 00.
Bytes mode_reply(bool accepted, std::uint32_t w, std::uint32_t h, std::uint32_t hz) {
    Bytes body{static_cast<std::uint8_t>(accepted)};
    for (auto v : {w, h, hz})
        for (int i = 0; i < 4; ++i) body.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return host_message(0x02, body);
}

class ControlTaskTest : public TasksTest {
protected:
    // Moves the stream out of the fake connection, so a test can call this only once. The request
    // sender is kept in the fixture because the task ends when no sender is left.
    void start() {
        auto requests = make_unbounded<CtrlRequest>();
        requests_ = std::move(requests.sender);
        done_ = spawn(control_task(std::move(conn_.stream), std::move(requests.receiver), mode_, probe_));
    }
    // The reading half handles host messages on its own; wait for its log line.
    bool logged(std::string_view needle, std::size_t times) {
        // Waits for at least the wanted count, then demands exactly that count, so a line logged
        // too often by then fails as well.
        return kt::wait_until([&] { return cap_.count(needle) >= times; }) && cap_.count(needle) == times;
    }

    std::shared_ptr<Guarded<Mode>> mode_ = std::make_shared<Guarded<Mode>>(Mode{1920, 1080, 60});
    std::shared_ptr<Guarded<ProbeState>> probe_ = std::make_shared<Guarded<ProbeState>>();
    Sender<CtrlRequest> requests_;
    std::future<void> done_;
};

TEST_F(ControlTaskTest, WritesEveryRequestKind) {
    start();
    const CtrlRequest requests[] = {SwitchModeRequest{.mode = {1, 2, 3}},
                                    ProbeRequest{.rate_kbps = 4, .duration_ms = 5}, KeyframeRequest{},
                                    LossReport{.ppm = 50'000}};
    for (const auto& r : requests) ASSERT_TRUE(requests_.send(r));
    for (const auto& r : requests)
        EXPECT_EQ(*conn_.control_from_client.recv_timeout(kt::kHangGuard), encode_ctrl_request(r));
    requests_.reset();
    EXPECT_TRUE(finished(done_)) << "no request sender left ends the task";
}

TEST_F(ControlTaskTest, ModeSwitchRepliesAndUnknownMessages) {
    start();
    (void)conn_.control_to_client.send(mode_reply(false, 1280, 720, 30));
    // Waiting here means the rejection has been handled before the mode is read, so an unchanged
    // mode really shows that the refusal left it alone.
    ASSERT_TRUE(logged("host rejected mode switch active=Mode", 1));
    EXPECT_EQ(mode_->get(), (Mode{1920, 1080, 60}));
    (void)conn_.control_to_client.send(mode_reply(true, 2560, 1440, 120));
    // One byte too many makes the reply unknown. Its mode of 1x1 at 1 Hz must not be applied,
    // although the leading 13 bytes would read as an accepted switch.
    auto long_reply = mode_reply(true, 1, 1, 1);
    long_reply.push_back(0);
    (void)conn_.control_to_client.send(long_reply);
    (void)conn_.control_to_client.send(host_message(0x21, Bytes(13, 0)));
    (void)conn_.control_to_client.send(Bytes{});
    // The three are the overlong mode reply, a 0x21 message with 13 body bytes instead of 24, and
    // the empty message. They follow the accepted switch on the same stream, so the mode can be
    // checked once they are logged.
    ASSERT_TRUE(logged("unknown control message — ignoring", 3));
    EXPECT_EQ(mode_->get(), (Mode{2560, 1440, 120}));
    EXPECT_EQ(cap_.count("host accepted mode switch mode=Mode"), 1u);
    // One warning for the rejection and three for the unknown messages; the accepted switch must
    // not warn.
    EXPECT_EQ(cap_.count("WARN"), 4u);
}

TEST_F(ControlTaskTest, ProbeReplyIsAppliedUnderTheLock) {
    // The counters are set before the task starts, so the reply cannot overtake them. The first
    // turn is the start, which leaves 30 - 10 = 20 packets and 700 - 100 = 600 bytes delivered.
    probe_->with([](ProbeState& s) {
        s.restart();
        s.record_turn(10, 100);
        s.record_turn(30, 700);
    });
    start();
    // All fields are little-endian: 0xE8, 0x03 is 0x03E8 = 1000. With 40 packets sent and 20
    // delivered the loss is 50 %.
    Bytes body(24, 0);
    body[0] = 0xE8;  // goodput 1000
    body[1] = 0x03;
    body[12] = 100;  // duration_ms
    body[16] = 40;   // wire_packets_sent
    body[20] = 2;    // send_dropped
    (void)conn_.control_to_client.send(host_message(0x21, body));
    ASSERT_TRUE(logged("speed-test probe result", 1));
    // The outcome is copied out under the lock and checked after it is released.
    const auto out = probe_->with([](ProbeState& s) { return s.outcome(); });
    EXPECT_TRUE(out.done);
    EXPECT_EQ(out.delivered_packets, 20u);
    EXPECT_EQ(out.delivered_bytes, 600u);
    EXPECT_EQ(out.host_goodput_bytes, 1000u);
    EXPECT_FLOAT_EQ(out.loss_pct, 50.0f);
    EXPECT_EQ(cap_.count("host_goodput_bytes=1000 wire_packets_sent=40 send_dropped=2 duration_ms=100 "
                         "delivered_packets=20"),
              1u);
}

TEST_F(ControlTaskTest, StreamFailureEndsOnlyTheTask) {
    start();
    conn_.control_to_client.reset();  // the host finished the stream
    EXPECT_TRUE(finished(done_));
    // The request queue's receiver was moved into the task and goes with it, so the wait for the
    // task has to come before this send.
    EXPECT_EQ(requests_.send(KeyframeRequest{}).error(), SendError::Closed)
        << "later requests find the control task gone";
}

TEST_F(TasksTest, CloseWatcherSetsStopOnce) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto done = spawn(close_watcher(conn_.link, stop));
    // A sign of life from the connection reaches the watcher's wait, which
    // goes on waiting: the watcher is past anything it does before the end.
    ASSERT_TRUE(conn_.alive.send(1));
    ASSERT_TRUE(kt::wait_until([&] { return conn_.link->signs_of_life() == 1; }));
    // A zero wait only polls: the future must not be ready while the connection lives.
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
    EXPECT_FALSE(stop->load());
    conn_.alive.reset();
    ASSERT_TRUE(finished(done));
    EXPECT_TRUE(stop->load());
}

}  // namespace
}  // namespace kestrolan::engine
