// The QUIC handles used from several threads at once, as the engine does:
// a two-thread runtime drives the connection while other threads queue
// datagrams and a task reads the stream.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <future>
#include <thread>

#include "quic/endpoint.h"
#include "quic/io.h"
#include "testing/quic_host.h"
#include "testing/wait_until.h"

namespace kestrolan::quic {
namespace {

namespace kt = kestrolan::testing;
using namespace std::chrono_literals;

TEST(QuicThreads, DatagramsFromManyThreadsAndStreamTrafficTogether) {
    // Declared before `host`, and so destroyed after it, because the host's coroutines count into
    // it by reference.
    std::atomic<int> host_datagrams{0};
    auto host = testing::QuicTestHost::start([&](Connection conn) -> asio::awaitable<void> {
                    if (!co_await conn.handshake()) co_return;
                    const auto ex = co_await asio::this_coro::executor;
                    // Datagrams are read in a coroutine of their own, so they are counted while
                    // this one waits for the stream or echoes messages. The loop ends when
                    // read_datagram gives nothing more.
                    asio::co_spawn(
                        ex,
                        [conn, &host_datagrams]() mutable -> asio::awaitable<void> {
                            while (co_await conn.read_datagram()) ++host_datagrams;
                        },
                        asio::detached);
                    auto bi = co_await conn.accept_bi();
                    while (bi) {
                        auto msg = co_await read_msg(bi->recv);
                        if (!msg || !co_await write_msg(bi->send, *msg)) break;
                    }
                }).value();

    asio::io_context context(2);
    // The runner threads start before the client coroutine is spawned. Without this guard, run()
    // could find nothing to do and return too early.
    auto work = asio::make_work_guard(context);
    auto client = client_pinned_with_identity(context.get_executor(), std::nullopt, nullptr).value();
    auto conn = client.endpoint.connect({asio::ip::address_v4::loopback(), host->port()}, kServerName).value();
    std::promise<int> echoed;
    std::vector<std::jthread> runners;
    // The number passed to the io_context is only a hint; these two threads are what lets handlers
    // run in parallel.
    for (int i = 0; i < 2; ++i) runners.emplace_back([&] { context.run(); });
    // However the test ends, the runtime stops and its threads are joined
    // before the client's handles go.
    struct StopAtExit {
        asio::io_context& context;
        // Being declared after `runners`, this is destroyed first. Otherwise the jthreads'
        // destructors would wait for run() calls that the work guard keeps from returning.
        ~StopAtExit() { context.stop(); }
    } stop_at_exit{context};
    asio::co_spawn(
        context,
        [conn, &echoed]() mutable -> asio::awaitable<void> {
            // -1 means that the handshake or the stream failed, while 0 to 49 tells how many
            // echoes succeeded before one went wrong. Each path sets the promise exactly once.
            if (!co_await conn.handshake()) co_return echoed.set_value(-1);
            auto bi = co_await conn.open_bi();
            if (!bi) co_return echoed.set_value(-1);
            int count = 0;
            for (int i = 0; i < 50; ++i) {
                // Messages grow from 100 to 149 bytes and each has its own fill value, so a late
                // or mixed-up echo differs in both length and content.
                const std::vector<std::uint8_t> msg(100 + i, static_cast<std::uint8_t>(i));
                if (!co_await write_msg(bi->send, msg)) break;
                auto back = co_await read_msg(bi->recv);
                if (!back || *back != msg) break;
                ++count;
            }
            echoed.set_value(count);
        },
        asio::detached);

    // Senders start once the handshake is through, from their own threads.
    ASSERT_TRUE(kt::wait_until([&] { return conn.max_datagram_size().has_value(); }));
    std::vector<std::thread> senders;
    std::atomic<int> accepted{0};
    for (int t = 0; t < 4; ++t) {
        senders.emplace_back([&, t] {
            for (int i = 0; i < 50; ++i) {
                const std::vector<std::uint8_t> d(64, static_cast<std::uint8_t>(t));
                if (conn.send_datagram(d)) ++accepted;
                // Each sender pauses five times, at i = 0, 10, 20, 30 and 40, which spreads its
                // datagrams out instead of sending them in one burst.
                if (i % 10 == 0) std::this_thread::sleep_for(1ms);
            }
        });
    }
    // Destroying a joinable std::thread terminates the program, so no ASSERT may return between
    // starting the senders and this join. It also makes the `accepted` count final: 4 × 50 = 200.
    for (auto& s : senders) s.join();
    auto result = echoed.get_future();
    ASSERT_EQ(result.wait_for(kt::kHangGuard), std::future_status::ready);
    EXPECT_EQ(result.get(), 50);
    EXPECT_EQ(accepted.load(), 200);
    // Datagrams may be lost, but on loopback most arrive.
    EXPECT_TRUE(kt::wait_until([&] { return host_datagrams.load() >= 150; })) << host_datagrams.load();

    conn.close(0, "client closed");
    work.reset();
}

}  // namespace
}  // namespace kestrolan::quic
