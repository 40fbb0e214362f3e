#include "media/udp.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "testing/address_text.h"
#include "testing/wait_until.h"

namespace kestrolan::media {
namespace {

namespace kt = kestrolan::testing;

using Bytes = std::vector<std::uint8_t>;

// A test cannot go on without its port: value() fails it.
std::uint16_t local_port(int fd) { return local_udp_port(fd).value(); }
// A port that nothing listens on right now.
std::uint16_t free_port() { return reserve_udp_port().value(); }

std::string loopback(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

// Two transports connected to each other over loopback.
struct Pair {
    UdpTransport a{-1};
    UdpTransport b{-1};
};

Pair connected_pair() {
    const auto port_b = free_port();
    auto a = testing::udp_connect("127.0.0.1:0", loopback(port_b));
    EXPECT_TRUE(a.has_value());
    auto b = testing::udp_connect(loopback(port_b), loopback(local_port(a->fd())));
    EXPECT_TRUE(b.has_value());
    return Pair{std::move(*a), std::move(*b)};
}

// Waits until a datagram (or an error) waits on `fd`; false only once the
// hang guard has passed.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kt::kHangGuard).count())) == 1;
}

// How many datagrams wait on `fd`, counted without taking them: with a peek
// offset each peek moves on to the next datagram.
std::size_t waiting_datagrams(int fd) {
    int offset = 0;
    if (::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset) != 0) return 0;
    static thread_local Bytes buffer(65536);
    std::size_t count = 0;
    while (::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_DONTWAIT) >= 0) ++count;
    offset = -1;  // plain reads again
    ::setsockopt(fd, SOL_SOCKET, SO_PEEK_OFF, &offset, sizeof offset);
    return count;
}

// Datagrams on loopback arrive on their own schedule, in the order sent:
// waits until `count` of them wait on `fd` (hang guard).
bool wait_for_datagrams(int fd, std::size_t count) {
    return kt::wait_until([&] { return waiting_datagrams(fd) >= count; });
}

// The `count` datagrams expected on `t`, and any others already waiting.
std::vector<Bytes> drain(const Transport& t, int fd, std::size_t count) {
    EXPECT_TRUE(wait_for_datagrams(fd, count)) << "fewer than " << count << " datagrams came";
    std::vector<Bytes> out;
    for (;;) {
        auto d = t.recv();
        if (!d || !*d) break;
        out.push_back(std::move(**d));
    }
    return out;
}

std::vector<ConstBytes> views(const std::vector<Bytes>& list) { return {list.begin(), list.end()}; }

TEST(UdpConnect, RefusesTextsThatAreNotLiteralAddresses) {
    struct Case {
        const char* bind;
        const char* peer;
    };
    for (const auto& c :
         {Case{"0.0.0.0:0", "nonsense"}, Case{"0.0.0.0:0", "localhost:9"}, Case{"0.0.0.0:0", "127.0.0.1:"},
          Case{"0.0.0.0:0", "127.0.0.1:70000"}, Case{"0.0.0.0", "127.0.0.1:9"}, Case{"", "127.0.0.1:9"}}) {
        auto t = testing::udp_connect(c.bind, c.peer);
        ASSERT_FALSE(t.has_value()) << c.bind << " -> " << c.peer;
        EXPECT_EQ(t.error().kind(), IoKind::InvalidInput) << c.bind << " -> " << c.peer;
    }
}

TEST(UdpConnect, ReportsTheSystemErrorWhenBindOrConnectFails) {
    // TEST-NET-1 is never a local address.
    auto unbindable = testing::udp_connect("192.0.2.1:0", "127.0.0.1:9");
    ASSERT_FALSE(unbindable.has_value());
    EXPECT_EQ(unbindable.error().raw_os_error(), EADDRNOTAVAIL);
    // An IPv4 socket cannot reach an IPv6 peer.
    auto v6 = testing::udp_connect("0.0.0.0:0", "[::1]:9");
    ASSERT_FALSE(v6.has_value());
    EXPECT_NE(v6.error().raw_os_error(), 0) << v6.error().debug_string();
}

TEST(UdpConnect, TextsAreReadAsTheCLibraryReadsThem) {
    // 127.1 is 127.0.0.1 to inet_aton; leading zeros in the port are fine.
    const auto port = free_port();
    auto t = testing::udp_connect("127.1:0", "[127.0.0.1]:00" + std::to_string(port));
    ASSERT_TRUE(t.has_value()) << t.error().debug_string();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ASSERT_EQ(::getpeername(t->fd(), reinterpret_cast<sockaddr*>(&peer), &len), 0);
    EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
    EXPECT_EQ(ntohs(peer.sin_port), port);
    EXPECT_NE(local_port(t->fd()), 0);
}

TEST(UdpConnect, GivesANonBlockingSocketThatReportsNothingWaiting) {
    auto t = testing::udp_connect("127.0.0.1:0", loopback(free_port()));
    ASSERT_TRUE(t.has_value()) << t.error().debug_string();
    EXPECT_TRUE(::fcntl(t->fd(), F_GETFL) & O_NONBLOCK);
    EXPECT_EQ(t->recv().value(), std::nullopt);
    Bytes buf(64);
    std::vector<MutableBytes> bufs{buf};
    std::vector<std::size_t> lens(1);
    EXPECT_EQ(t->recv_batch(bufs, lens).value(), 0u);
}

TEST(UdpTransport, RecvBatchCutsLongDatagramsToTheirBuffer) {
    auto [a, b] = connected_pair();
    const std::vector<Bytes> sent{Bytes(1, 1), Bytes(100, 2), Bytes(2048, 3), Bytes(3000, 4), Bytes(50, 5)};
    ASSERT_EQ(a.send_batch(views(sent)).value(), sent.size());
    ASSERT_TRUE(wait_for_datagrams(b.fd(), sent.size()));

    std::vector<Bytes> storage{Bytes(2049), Bytes(10), Bytes(2049), Bytes(2049), Bytes(2049)};
    std::vector<MutableBytes> bufs(storage.begin(), storage.end());
    std::vector<std::size_t> lens(3);  // fewer lengths than buffers: only three are taken
    ASSERT_EQ(b.recv_batch(bufs, lens).value(), 3u);
    EXPECT_EQ(lens, (std::vector<std::size_t>{1, 10, 2048}));
    EXPECT_EQ(storage[1], Bytes(10, 2));
    EXPECT_EQ(Bytes(storage[2].begin(), storage[2].begin() + 2048), sent[2]);

    lens.assign(5, 0);
    ASSERT_EQ(b.recv_batch(std::span(bufs).subspan(3), lens).value(), 2u);
    EXPECT_EQ(lens[0], 2049u);  // the 3000-byte datagram shows as one too long
    EXPECT_EQ(lens[1], 50u);
}

TEST(UdpTransport, RecvSkipsDatagramsOverTheLimit) {
    auto [a, b] = connected_pair();
    ASSERT_TRUE(a.send(Bytes(2049, 7)).value());
    ASSERT_TRUE(a.send(Bytes(2048, 8)).value());
    ASSERT_TRUE(wait_readable(b.fd()));
    EXPECT_EQ(b.recv().value(), std::nullopt);
    ASSERT_TRUE(wait_readable(b.fd()));
    EXPECT_EQ(b.recv().value(), Bytes(2048, 8));
}

TEST(UdpTransport, RefusedPeerIsTransientNotAnError) {
    auto t = testing::udp_connect("127.0.0.1:0", loopback(free_port()));
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->send(Bytes(10, 1)).value());
    // The port-unreachable answer comes back as a pending error on the
    // socket, and surfaces as ECONNREFUSED on the next call.
    ASSERT_TRUE(kt::wait_until([&] {
        pollfd p{t->fd(), POLLIN, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLERR);
    }));
    Bytes buf(64);
    std::vector<MutableBytes> bufs{buf};
    std::vector<std::size_t> lens(1);
    EXPECT_EQ(t->recv_batch(bufs, lens).value(), 0u);
    int pending = 0;
    socklen_t size = sizeof pending;
    ASSERT_EQ(::getsockopt(t->fd(), SOL_SOCKET, SO_ERROR, &pending, &size), 0);
    EXPECT_EQ(pending, 0) << "the refusal was taken by the call";
    EXPECT_TRUE(t->send(Bytes(10, 1)).has_value());
}

TEST(UdpTransport, SendBatchSendsEverythingInChunks) {
    auto [a, b] = connected_pair();
    std::vector<Bytes> sent;
    for (int i = 0; i < 130; ++i) sent.push_back(Bytes(20, static_cast<std::uint8_t>(i)));
    EXPECT_EQ(a.send_batch(views(sent)).value(), 130u);
    EXPECT_EQ(a.send_batch({}).value(), 0u);
    EXPECT_EQ(drain(b, b.fd(), sent.size()), sent);
}

TEST(TransientErrors, AreExactlyTheLossyOnes) {
    for (int e : {EAGAIN, ECONNREFUSED, ECONNRESET, ENETDOWN, ENETUNREACH, ENOBUFS, EHOSTDOWN, EHOSTUNREACH}) {
        EXPECT_TRUE(is_transient_socket_error(e)) << e;
    }
    for (int e : {0, EBADF, EINVAL, EMSGSIZE, EPERM, EIO, ENOTCONN, EINTR}) {
        EXPECT_FALSE(is_transient_socket_error(e)) << e;
    }
}

TEST(GsoPlan, SegmentsEvenListsAndFallsBackOtherwise) {
    struct Case {
        std::vector<std::size_t> sizes;
        std::size_t per_call;
    };
    const Case cases[] = {
        {{1200, 1200, 800}, 54},  // a shorter last datagram is fine
        {{1200, 800, 1200}, 0},   // uneven in the middle
        {{1200, 1200, 1300}, 0},  // longer last one
        {{0, 0}, 0},
        {{}, 0},
        {std::vector<std::size_t>(100, 1000), 64},  // 65 fit, capped at 64
        {std::vector<std::size_t>(100, 1400), 46},
        {{70000, 70000}, 1},
    };
    for (const auto& c : cases) {
        std::vector<Bytes> data;
        for (auto s : c.sizes) data.emplace_back(s);
        EXPECT_EQ(gso_segments_per_call(views(data)), c.per_call) << c.sizes.size();
    }
}

class GsoEnvironment : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* v = std::getenv("KESTROLAN_GSO")) saved_ = v;
        reset_gso_state_for_testing();
    }
    void TearDown() override {
        if (saved_) {
            ::setenv("KESTROLAN_GSO", saved_->c_str(), 1);
        } else {
            ::unsetenv("KESTROLAN_GSO");
        }
        reset_gso_state_for_testing();
    }
    std::optional<std::string> saved_;
};

TEST_F(GsoEnvironment, UnsetVariableTurnsOffloadOffForTheProcess) {
    ::unsetenv("KESTROLAN_GSO");
    auto [a, b] = connected_pair();
    EXPECT_EQ(gso_state(), GsoState::Undecided);
    EXPECT_EQ(a.send_gso({}).value(), 0u);
    EXPECT_EQ(gso_state(), GsoState::Undecided);  // an empty list decides nothing
    const std::vector<Bytes> sent{Bytes(1200, 1), Bytes(1200, 2), Bytes(800, 3)};
    EXPECT_EQ(a.send_gso(views(sent)).value(), 3u);
    EXPECT_EQ(gso_state(), GsoState::Off);
    ::setenv("KESTROLAN_GSO", "1", 1);
    EXPECT_EQ(a.send_gso(views(sent)).value(), 3u);
    EXPECT_EQ(gso_state(), GsoState::Off);
    auto got = drain(b, b.fd(), 6);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(std::vector<Bytes>(got.begin(), got.begin() + 3), sent);
}

TEST_F(GsoEnvironment, AnyValueTurnsOffloadOnAndDatagramsArriveSeparately) {
    ::setenv("KESTROLAN_GSO", "", 1);
    auto [a, b] = connected_pair();
    struct Case {
        std::vector<std::size_t> sizes;
    };
    for (const auto& c :
         {Case{{1200, 1200, 800}}, Case{{1200, 800, 1200}}, Case{std::vector<std::size_t>(100, 1000)}}) {
        std::vector<Bytes> sent;
        for (std::size_t i = 0; i < c.sizes.size(); ++i) sent.emplace_back(c.sizes[i], static_cast<std::uint8_t>(i));
        EXPECT_EQ(a.send_gso(views(sent)).value(), sent.size());
        // On: the kernel segments; a kernel without offload drops to Off and
        // the batch path delivers the same datagrams.
        EXPECT_NE(gso_state(), GsoState::Undecided);
        EXPECT_EQ(drain(b, b.fd(), sent.size()), sent) << c.sizes.size();
    }
}

bool fd_closed(int fd) { return ::fcntl(fd, F_GETFD) < 0 && errno == EBADF; }

// Waits until the punch thread has closed `fd` (hang guard).
bool wait_closed(int fd) {
    return kt::wait_until([fd] { return fd_closed(fd); });
}

TEST(DataPunch, SendsThePayloadUntilStoppedThenClosesItsDescriptor) {
    auto [a, b] = connected_pair();
    const int fd = ::dup(a.fd());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto punch = spawn_data_punch(fd, stop);
    // The first three go 0.2 s apart.
    std::vector<Bytes> got;
    while (got.size() < 3) {
        ASSERT_TRUE(wait_readable(b.fd())) << "after " << got.size();
        if (auto d = b.recv().value()) got.push_back(std::move(*d));
    }
    for (const auto& d : got) EXPECT_EQ(std::string(d.begin(), d.end()), "KSpunch1");
    stop->store(true);
    EXPECT_TRUE(wait_closed(fd));
    EXPECT_EQ(stop.use_count(), 1);
    // The original socket is untouched.
    EXPECT_TRUE(a.send(Bytes(3, 1)).value());
}

TEST(DataPunch, EndsOnTheFirstSendError) {
    auto t = testing::udp_connect("127.0.0.1:0", loopback(free_port()));
    ASSERT_TRUE(t.has_value());
    const int fd = ::dup(t->fd());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    const auto punch = spawn_data_punch(fd, stop);
    // The first send draws a port-unreachable answer, the second one fails.
    EXPECT_TRUE(wait_closed(fd));
    EXPECT_FALSE(stop->load());
}

// The engine that started the thread ends with it: dropping the handle
// wakes the thread from its pause between sends and joins it, whatever
// the stop flag says.
TEST(DataPunch, DroppingTheHandleEndsTheThreadInItsPause) {
    auto [a, b] = connected_pair();
    const int fd = ::dup(a.fd());
    auto stop = std::make_shared<std::atomic<bool>>(false);
    auto punch = spawn_data_punch(fd, stop);
    ASSERT_TRUE(wait_readable(b.fd()));
    // After its first send the thread waits 0.2 s before the next.
    punch = {};
    EXPECT_TRUE(fd_closed(fd)) << "the thread still ran after its handle went";
    EXPECT_FALSE(stop->load());
    EXPECT_EQ(stop.use_count(), 1);
}

}  // namespace
}  // namespace kestrolan::media
