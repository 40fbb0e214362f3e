#include "engine/media_loop.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <stdexcept>
#include <thread>
#include <variant>

#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kestrolan::engine {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

// A poll that throws instead of answering.
struct Throw {
    std::string what;
};

// A poll that stops before its receive until the test lets it go on, as the
// loop does when it loses the processor there; the receive then brings the
// counters to `received`.
struct HeldReceive {
    std::shared_ptr<std::promise<void>> reached;
    std::shared_future<void> go;
    MediaCounters received;
};

// A session stand-in the test scripts from its own thread.
class ScriptedSource final : public FrameSource {
public:
    using Step = std::variant<media::Frame, KestrolanError, Throw, HeldReceive>;
    struct Shared {
        std::mutex mutex;
        std::deque<Step> script;
        MediaCounters counters;
        std::atomic<std::uint64_t> turns{0};
    };
    explicit ScriptedSource(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

    MediaCounters counters() const override {
        std::lock_guard lock(shared_->mutex);
        return shared_->counters;
    }
    std::expected<media::Frame, KestrolanError> poll_frame() override {
        Step next = KestrolanError::no_frame();
        {
            std::lock_guard lock(shared_->mutex);
            if (!shared_->script.empty()) {
                next = std::move(shared_->script.front());
                shared_->script.pop_front();
            }
        }
        shared_->turns.fetch_add(1);
        if (auto* thrown = std::get_if<Throw>(&next)) throw std::runtime_error(thrown->what);
        if (auto* held = std::get_if<HeldReceive>(&next)) {
            held->reached->set_value();
            held->go.wait();  // a test that ends early breaks the promise, which lets it go too
            std::lock_guard lock(shared_->mutex);
            shared_->counters = held->received;
            return std::unexpected(KestrolanError::no_frame());
        }
        if (auto* error = std::get_if<KestrolanError>(&next)) return std::unexpected(std::move(*error));
        return std::move(std::get<media::Frame>(next));
    }

private:
    std::shared_ptr<Shared> shared_;
};

media::Frame frame(std::uint32_t id, std::uint32_t flags = 0) {
    return {.data = {std::uint8_t(id)}, .frame_id = id, .flags = flags};
}

class MediaLoopTest : public ::testing::Test {
protected:
    void start() {
        auto frames = make_bounded<media::Frame>(16);
        auto control = make_unbounded<CtrlRequest>();
        frame_rx = std::move(frames.receiver);
        control_rx = std::move(control.receiver);
        MediaLoopParams params{.source = std::make_unique<ScriptedSource>(source),
                               .frames = std::move(frames.sender),
                               .stop = stop,
                               .probe = probe,
                               .frames_evicted = frames_evicted,
                               .frames_turned_away = frames_turned_away,
                               .control = std::move(control.sender),
                               .now = [this] { return LossReporter::Clock::time_point{} + now_ms.load() * 1ms; }};
        loop = std::thread([params = std::move(params)]() mutable { run_media_loop(std::move(params)); });
    }

    // Waits until the loop has run at least `n` more turns (or ended), so
    // that whatever the test changed before has been seen by a whole turn.
    void let_turn(std::uint64_t n = 3) { turns_reach(source->turns.load() + n); }
    void turns_reach(std::uint64_t target) {
        if (!kt::wait_until([&] { return source->turns.load() >= target || loop_done(); }))
            ADD_FAILURE() << "the loop stopped turning at " << source->turns.load();
    }
    bool loop_done() { return frame_rx.is_closed() || control_rx.is_closed(); }

    void set_counters(MediaCounters c) {
        std::lock_guard lock(source->mutex);
        source->counters = c;
    }
    void script(std::vector<media::Frame> frames) {
        std::lock_guard lock(source->mutex);
        for (auto& f : frames) source->script.emplace_back(std::move(f));
    }
    void script_failure(KestrolanError error) {
        std::lock_guard lock(source->mutex);
        source->script.emplace_back(std::move(error));
    }
    void script_throw(std::string what) {
        std::lock_guard lock(source->mutex);
        source->script.emplace_back(Throw{std::move(what)});
    }
    void script_held_receive(HeldReceive held) {
        std::lock_guard lock(source->mutex);
        source->script.emplace_back(std::move(held));
    }

    void TearDown() override {
        stop->store(true);
        if (loop.joinable()) loop.join();
    }

    std::shared_ptr<ScriptedSource::Shared> source = std::make_shared<ScriptedSource::Shared>();
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<Guarded<ProbeState>> probe = std::make_shared<Guarded<ProbeState>>();
    std::shared_ptr<std::atomic<std::uint64_t>> frames_evicted = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> frames_turned_away = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::atomic<std::int64_t> now_ms{0};
    Receiver<media::Frame> frame_rx;
    Receiver<CtrlRequest> control_rx;
    std::thread loop;
};

TEST_F(MediaLoopTest, DeliversFramesInOrderAndDropsFlag8) {
    script({frame(1), frame(2, 0x8), frame(3, 0x7), frame(4, 0x8 | 0x1), frame(5)});
    set_counters({.frames_evicted = 42});
    start();
    for (std::uint32_t expected : {1u, 3u, 5u}) {
        auto f = frame_rx.recv_timeout(kt::kHangGuard);
        ASSERT_TRUE(f);
        EXPECT_EQ(f->frame_id, expected);
    }
    let_turn();
    EXPECT_EQ(frame_rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(frames_evicted->load(), 42u);
    EXPECT_EQ(frames_turned_away->load(), 0u);
}

// The four frames turned away leave a gap in the stream, as do the three
// the network lost whole: they count with the evictions the pump watches,
// so it asks for a keyframe. They are also counted on their own, so that
// the network's losses can be told from the application's slowness.
TEST_F(MediaLoopTest, FullQueueKeepsTheFirstSixteenAndCountsTheRest) {
    for (std::uint32_t i = 1; i <= 20; ++i) script({frame(i)});
    set_counters({.frames_evicted = 42, .frames_missed = 3});
    start();
    turns_reach(21);
    let_turn();
    for (std::uint32_t i = 1; i <= 16; ++i) EXPECT_EQ(frame_rx.try_recv()->frame_id, i);
    EXPECT_EQ(frame_rx.try_recv().error(), RecvError::Empty);
    EXPECT_EQ(frames_evicted->load(), 49u);
    EXPECT_EQ(frames_turned_away->load(), 4u);
}

TEST_F(MediaLoopTest, StopEndsTheLoopAndClosesTheFrameQueueAfterQueuedFrames) {
    script({frame(1)});
    start();
    let_turn();
    stop->store(true);
    loop.join();
    EXPECT_EQ(frame_rx.recv_timeout(kt::kHangGuard)->frame_id, 1u);
    EXPECT_EQ(frame_rx.recv_timeout(kt::kHangGuard).error(), RecvError::Closed);
}

TEST_F(MediaLoopTest, SourceFailureEndsTheLoopWithoutStop) {
    script({frame(1)});
    script_failure(KestrolanError::io(IoError::from_errno(EBADF)));
    script({frame(2)});
    start();
    loop.join();
    EXPECT_FALSE(stop->load());
    EXPECT_EQ(frame_rx.try_recv()->frame_id, 1u);
    EXPECT_EQ(frame_rx.try_recv().error(), RecvError::Closed);
}

// An exception out of the session must not take the application down with
// the stream: the loop ends as it does on a session error, releasing its
// queues, and says why at ERROR.
TEST_F(MediaLoopTest, ExceptionEndsTheLoopWithAnErrorLine) {
    kestrolan::testing::LogCapture cap("info");
    script({frame(1)});
    script_throw("shard table corrupted");
    script({frame(2)});
    start();
    loop.join();
    EXPECT_FALSE(stop->load());
    EXPECT_EQ(frame_rx.try_recv()->frame_id, 1u);
    EXPECT_EQ(frame_rx.try_recv().error(), RecvError::Closed);
    EXPECT_TRUE(control_rx.is_closed());
    EXPECT_EQ(cap.count("ERROR kestrolan_core::client: media loop ended by an exception error=shard table corrupted"),
              1u)
        << ::testing::PrintToString(cap.lines());
}

TEST_F(MediaLoopTest, LossReportsFollowTheClockAndEvictions) {
    set_counters({.datagrams_received = 990, .shards_recovered = 10});
    start();
    let_turn();
    EXPECT_EQ(control_rx.try_recv().error(), RecvError::Empty) << "nothing before 750 ms";

    now_ms = 750;
    auto first = control_rx.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, CtrlRequest{LossReport{.ppm = 10'000}});

    set_counters({.frames_evicted = 1, .datagrams_received = 1980, .shards_recovered = 20});
    now_ms = 1499;
    let_turn();
    EXPECT_EQ(control_rx.try_recv().error(), RecvError::Empty);
    now_ms = 1500;
    EXPECT_EQ(*control_rx.recv_timeout(kt::kHangGuard), CtrlRequest{LossReport{.ppm = 60'000}});

    // Frames lost whole move no eviction penalty into the host's figure.
    set_counters({.frames_evicted = 1, .datagrams_received = 2970, .shards_recovered = 30, .frames_missed = 5});
    let_turn();
    now_ms = 2250;
    EXPECT_EQ(*control_rx.recv_timeout(kt::kHangGuard), CtrlRequest{LossReport{.ppm = 10'000}});
}

TEST_F(MediaLoopTest, RunningProbeSuppressesLossReportsAndRecordsCounters) {
    probe->with([](ProbeState& s) { s.restart(); });
    set_counters({.datagrams_received = 100, .bytes_received = 1000});
    start();
    let_turn();
    set_counters({.datagrams_received = 400, .shards_recovered = 5, .bytes_received = 9000});
    now_ms = 5000;
    let_turn();
    EXPECT_EQ(control_rx.try_recv().error(), RecvError::Empty) << "no loss report while probing";
    const auto live = probe->with([](ProbeState& s) { return s.outcome(); });
    EXPECT_EQ(live.delivered_packets, 300u);
    EXPECT_EQ(live.delivered_bytes, 8000u);

    probe->with([](ProbeState& s) { s.apply_reply({.duration_ms = 1000}); });
    // The first report after the probe covers everything since the last one.
    auto report = control_rx.recv_timeout(kt::kHangGuard);
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, CtrlRequest{LossReport{.ppm = loss_ppm(5, 400, false)}});
}

// Wherever the request falls in the loop's turn, every datagram received
// after it counts. Here the first receive after the request takes 32
// datagrams of the burst, which is all the host sent. The loop may lose the
// processor between its probe accounting and that receive, and the request
// come just then: the datagrams that receive takes are the burst's all the
// same.
struct ProbeRequestCase {
    std::string name;
    bool between_accounting_and_receive;

    friend void PrintTo(const ProbeRequestCase& c, std::ostream* out) { *out << c.name; }
};

class MediaLoopProbeStartTest : public MediaLoopTest, public ::testing::WithParamInterface<ProbeRequestCase> {};

TEST_P(MediaLoopProbeStartTest, EveryDatagramReceivedAfterTheRequestCounts) {
    constexpr std::uint64_t kBurst = 32;
    constexpr std::uint64_t kDatagramBytes = 1'240;
    set_counters({.datagrams_received = 100, .bytes_received = 100 * kDatagramBytes});
    auto reached = std::make_shared<std::promise<void>>();
    auto loop_waits = reached->get_future();
    std::promise<void> go;
    script_held_receive(
        {.reached = reached,
         .go = go.get_future().share(),
         .received = {.datagrams_received = 100 + kBurst, .bytes_received = (100 + kBurst) * kDatagramBytes}});
    const auto request = [&] { probe->with([](ProbeState& s) { s.restart(); }); };

    if (!GetParam().between_accounting_and_receive) request();
    start();
    ASSERT_EQ(loop_waits.wait_for(kt::kHangGuard), std::future_status::ready);
    if (GetParam().between_accounting_and_receive) request();
    go.set_value();
    let_turn();

    probe->with([&](ProbeState& s) {
        s.apply_reply({.host_goodput_bytes = kBurst * kDatagramBytes,
                       .duration_ms = 1,
                       .wire_packets_sent = static_cast<std::uint32_t>(kBurst)});
    });
    const auto out = probe->with([](const ProbeState& s) { return s.outcome(); });
    EXPECT_EQ(out.delivered_packets, kBurst);
    EXPECT_EQ(out.delivered_bytes, kBurst * kDatagramBytes);
    EXPECT_EQ(out.loss_pct, 0.0f);
}

INSTANTIATE_TEST_SUITE_P(Rows, MediaLoopProbeStartTest,
                         ::testing::Values(ProbeRequestCase{"before_the_turn", false},
                                           ProbeRequestCase{"between_accounting_and_receive", true}),
                         [](const auto& info) { return info.param.name; });

TEST_F(MediaLoopTest, ReportsAreDroppedQuietlyOnceTheControlTaskIsGone) {
    set_counters({.frames_evicted = 1});
    start();
    let_turn();
    control_rx.reset();
    now_ms = 1000;
    script({frame(7)});
    EXPECT_EQ(frame_rx.recv_timeout(kt::kHangGuard)->frame_id, 7u) << "the loop goes on";
}

}  // namespace
}  // namespace kestrolan::engine
