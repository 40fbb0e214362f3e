/*
 * Checks Session from creation to finished frames, first over a scripted in-memory transport and
 * then over real UDP sockets on loopback. The scripted half builds datagrams with MediaSender,
 * queues them as batches in a FakeTransport and compares the outcome of each poll_frame call with
 * the session's counters and the number of receive calls. The loopback half sends seeded random
 * frames, drains the session as it goes and reconciles its counters with what the sender reports
 * as lost. Sender and session must agree on key, salt, shard size, recovery share and code, or the
 * session could not open and rebuild what was sent.
 */
#include "media/media_session.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <deque>
#include <random>

#include "media/udp.h"
#include "testing/address_text.h"
#include "testing/media_sender.h"
#include "testing/wait_until.h"

namespace kestrolan::media {
namespace {

namespace kt = kestrolan::testing;

// Waits until a datagram waits on `fd`; false only once the hang guard has
// passed.
bool wait_readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kt::kHangGuard).count())) == 1;
}

using Bytes = std::vector<std::uint8_t>;
using testing::Datagram;

// Hands out prepared batches; records calls and its own destruction.
class FakeTransport final : public Transport {
public:
    // Shared between the test and the transport, because the session owns the transport and may
    // destroy it before the test looks; `destroyed` could not be read from the object itself.
    struct Log {
        int recv_calls = 0;
        bool destroyed = false;
    };
    explicit FakeTransport(std::shared_ptr<Log> log) : log_(std::move(log)) {}
    ~FakeTransport() override { log_->destroyed = true; }

    std::deque<std::vector<Datagram>> batches;
    std::optional<IoError> fail_with;

    std::expected<bool, IoError> send(ConstBytes) const override { return true; }
    std::expected<std::size_t, IoError> send_batch(std::span<const ConstBytes> d) const override { return d.size(); }
    std::expected<std::size_t, IoError> send_gso(std::span<const ConstBytes> d) const override { return d.size(); }
    std::expected<std::optional<std::vector<std::uint8_t>>, IoError> recv() const override { return std::nullopt; }
    std::expected<std::size_t, IoError> recv_batch(std::span<const MutableBytes> buffers,
                                                   std::span<std::size_t> lengths) const override {
        ++log_->recv_calls;
        if (fail_with) return std::unexpected(*fail_with);
        // The interface makes receiving const, yet a batch has to leave the queue. The cast is
        // defined behaviour because the object itself is created non-const by make_unique.
        auto& self = const_cast<FakeTransport&>(*this);
        if (self.batches.empty()) return 0;
        auto batch = std::move(self.batches.front());
        self.batches.pop_front();
        const std::size_t n = std::min({batch.size(), buffers.size(), lengths.size()});
        for (std::size_t i = 0; i < n; ++i) {
            // A datagram longer than its buffer is cut to fit, and the length reported is the cut
            // one, so the session sees a completely filled buffer.
            const std::size_t len = std::min(batch[i].size(), buffers[i].size());
            std::copy_n(batch[i].begin(), len, buffers[i].begin());
            lengths[i] = len;
        }
        return n;
    }

private:
    std::shared_ptr<Log> log_;
};

const std::array<std::uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kSalt = 0x9ABCDEF0;

// Tiny limits keep shard counts easy to work out by hand: a full block is 4 data shards of 8 bytes
// plus 50% recovery, so 2 more, and the largest frame of 64 bytes needs two such blocks.
Config small_config(bool encrypt) {
    Config c;
    c.key = kKey;
    c.salt = kSalt;
    c.shard_payload = 8;
    c.max_frame_bytes = 64;
    c.max_data_per_block = 4;
    c.recovery_pct = 50;
    c.role = SessionRole::Client;
    c.encrypt = encrypt;
    return c;
}

testing::MediaSenderOptions small_sender(bool encrypt) {
    return {.shard_payload = 8,
            .max_data_per_block = 4,
            .recovery_pct = 50,
            .encrypt = encrypt,
            .key = kKey,
            .salt = kSalt};
}

// `transport` is owned by `session` and dangles once the session is gone; `log` stays readable
// after that.
struct Built {
    Session session;
    FakeTransport* transport;
    std::shared_ptr<FakeTransport::Log> log;
};

Built make_session(Config config, std::vector<std::vector<Datagram>> batches = {}) {
    auto log = std::make_shared<FakeTransport::Log>();
    auto transport = std::make_unique<FakeTransport>(log);
    for (auto& b : batches) transport->batches.push_back(std::move(b));
    FakeTransport* raw = transport.get();
    auto session = Session::create(std::move(config), std::move(transport));
    EXPECT_TRUE(session.has_value());
    return Built{std::move(*session), raw, log};
}

// The counters are unsigned, so a sum of zero shows in a single check that each of the six is
// zero.
std::uint64_t total(const SessionStats& s) {
    return s.frames_completed + s.frames_evicted + s.datagrams_received + s.datagrams_rejected + s.shards_recovered +
           s.bytes_received;
}

TEST(Session, RefusedConfigClosesTheTransport) {
    auto log = std::make_shared<FakeTransport::Log>();
    Config bad = small_config(true);
    bad.key.fill(0);
    // The transport is handed over even when creation fails, so create must destroy it on the
    // error path; the test's own reference to the log shows that it did.
    auto session = Session::create(std::move(bad), std::make_unique<FakeTransport>(log));
    ASSERT_FALSE(session.has_value());
    EXPECT_EQ(session.error().message(),
              "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)");
    EXPECT_TRUE(log->destroyed);
}

TEST(Session, HostSessionCannotBePolled) {
    Config c = small_config(false);
    c.role = SessionRole::Host;
    auto built = make_session(std::move(c));
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::invalid_arg("poll_frame called on a host session"));
    // The role is checked before the transport is touched, hence no receive call.
    EXPECT_EQ(built.log->recv_calls, 0);
}

// The errno has to come through unchanged, wrapped as an I/O error: a loop such as drain below
// takes no_frame to mean "nothing yet", so a broken socket must look different.
TEST(Session, ReceiveFailureIsAnIoError) {
    auto built = make_session(small_config(false));
    built.transport->fail_with = IoError::from_errno(EBADF);
    const auto result = built.session.poll_frame();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), KestrolanError::io(IoError::from_errno(EBADF)));
}

TEST(Session, DatagramsThatCannotBeOpenedTouchNoCounter) {
    testing::MediaSender sender(small_sender(true));
    auto good = sender.build_frame(1, Bytes(32, 7));
    Datagram bad_tag = good[0];
    // The last byte belongs to the authentication tag, so one flipped bit is enough to make the
    // opening fail.
    bad_tag.back() ^= 1;
    Datagram other_sequence = good[1];
    // Byte 7 ends the 8-byte sequence that leads the datagram. The sealed part is untouched here,
    // but it opens only under the sequence it was sealed with.
    other_sequence[7] ^= 1;
    Datagram too_long = good[2];
    too_long.resize(2049);
    // The short ones probe the lower bounds: 7 bytes cannot hold the sequence, and 8 + 15 bytes is
    // one short of the sequence plus a 16-byte tag. All six share one batch, so each must be
    // skipped without an error ending the poll.
    const std::vector<Datagram> junk{too_long, Datagram(7, 0), Datagram{},
                                     bad_tag,  other_sequence, Datagram(good[3].begin(), good[3].begin() + 8 + 15)};
    auto built = make_session(small_config(true), {junk});
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(total(built.session.stats()), 0u);

    // A plain session skips an over-long datagram just the same.
    testing::MediaSender plain(small_sender(false));
    Datagram long_plain = plain.build_frame(1, Bytes(32, 7))[0];
    long_plain.resize(2049);
    auto built_plain = make_session(small_config(false), {{long_plain}});
    EXPECT_EQ(built_plain.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(total(built_plain.session.stats()), 0u);
}

TEST(Session, BatchOutlivesAPollThatReturnsAFrame) {
    testing::MediaSender sender(small_sender(true));
    auto a = sender.build_frame(1, Bytes(30, 1), 111, 0);
    auto b = sender.build_frame(2, Bytes(20, 2), 222, 8);
    // Frame 1 (D 4, R 2) from its data shards, frame 2 (D 3, R 2) from one
    // data shard and both recovery shards; then one late shard of each.
    ASSERT_EQ(b.size(), 5u);
    // The first poll stops at a[3], leaving five datagrams held by the session. The second finds
    // its frame at b[4] without another receive; the third uses up b[0] and a[4], then asks the
    // transport once more and gets nothing, which makes two receive calls in all.
    std::vector<Datagram> batch{a[0], a[1], a[2], a[3], b[1], b[3], b[4], b[0], a[4]};
    auto built = make_session(small_config(true), {batch});

    auto first = built.session.poll_frame();
    ASSERT_TRUE(first.has_value()) << first.error().debug_string();
    EXPECT_EQ(first->data, Bytes(30, 1));
    EXPECT_EQ(first->timestamp, 111u);
    auto second = built.session.poll_frame();
    ASSERT_TRUE(second.has_value()) << second.error().debug_string();
    EXPECT_EQ(second->data, Bytes(20, 2));
    EXPECT_EQ(second->flags, 8u);
    EXPECT_EQ(built.log->recv_calls, 1);
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(built.log->recv_calls, 2);

    const auto& s = built.session.stats();
    EXPECT_EQ(s.frames_completed, 2u);
    EXPECT_EQ(s.datagrams_received, 9u);
    // Each datagram is 8 bytes of shard payload plus 40 of overhead, so 48; late shards count here
    // too, as they were opened before being turned down.
    EXPECT_EQ(s.bytes_received, 9u * 48);
    EXPECT_EQ(s.shards_recovered, 2u);    // frame 2 was missing data shards 0 and 2 when rebuilt
    EXPECT_EQ(s.datagrams_rejected, 2u);  // b[0] and a[4] after their frames completed
    EXPECT_EQ(s.frames_evicted, 0u);
}

// A sender that never pauses must not keep the media loop inside one poll:
// its loss reports, speed-test counts and stop flag are looked at between
// polls. Each poll takes at most one batch from the socket.
TEST(Session, EachPollReceivesAtMostOneBatch) {
    testing::MediaSender sender(small_sender(true));
    auto a = sender.build_frame(1, Bytes(30, 1));
    auto b = sender.build_frame(2, Bytes(30, 2));
    ASSERT_EQ(a.size(), 6u);
    // Frame 1 needs the first two batches; frame 2 arrives whole in the third.
    std::vector<std::vector<Datagram>> batches{{a[0], a[1]}, {a[2], a[3]}, {b[0], b[1], b[2], b[3]}, {Datagram(7, 0)}};
    auto built = make_session(small_config(true), batches);

    // Half of frame 1 came and a second batch is already waiting, yet the poll must give up here
    // rather than fetch it.
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(built.log->recv_calls, 1);
    auto first = built.session.poll_frame();
    ASSERT_TRUE(first.has_value()) << first.error().debug_string();
    EXPECT_EQ(first->data, Bytes(30, 1));
    EXPECT_EQ(built.log->recv_calls, 2);
    auto second = built.session.poll_frame();
    ASSERT_TRUE(second.has_value()) << second.error().debug_string();
    EXPECT_EQ(second->data, Bytes(30, 2));
    EXPECT_EQ(built.log->recv_calls, 3);
    // A batch of junk is one poll's worth, then an empty socket another.
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(built.log->recv_calls, 4);
    EXPECT_EQ(built.session.poll_frame().error(), KestrolanError::no_frame());
    EXPECT_EQ(built.log->recv_calls, 5);
}

TEST(Session, MovedSessionKeepsItsStateAndCounters) {
    testing::MediaSender sender(small_sender(false));
    auto a = sender.build_frame(5, Bytes(16, 3));
    // The first poll ends with NoFrame after the batch that holds half the frame.
    auto built = make_session(small_config(false), {{a[0]}, {a[1]}});
    ASSERT_FALSE(built.session.poll_frame().has_value());
    // Used again after the move. For the address to stay the same, the counters cannot be stored
    // inside the Session object itself.
    const SessionStats* stats = &built.session.stats();
    Session moved = std::move(built.session);
    EXPECT_EQ(&moved.stats(), stats);
    // Completes only if the move carried both the half-built frame and the transport with its
    // second batch: 16 bytes make 2 data shards, one per batch.
    auto frame = moved.poll_frame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->data, Bytes(16, 3));
    EXPECT_EQ(stats->frames_completed, 1u);
}

// ---- Over loopback through the real socket --------------------------------

std::uint16_t bound_port(int fd) { return local_udp_port(fd).value(); }
std::uint16_t free_port() { return reserve_udp_port().value(); }

std::array<std::uint8_t, 16> random_key(std::mt19937_64& rng) {
    std::array<std::uint8_t, 16> k;
    for (auto& b : k) b = static_cast<std::uint8_t>(rng());
    return k;
}

// The parameter becomes `gf16` on both ends, so each test of this fixture runs once per recovery
// code.
class LoopbackSession : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        std::mt19937_64 rng(99);
        key_ = random_key(rng);
        // Both sockets are connected, so each needs the other's port. Choosing the receiving port
        // first breaks the circle: the sender connects to it, then the receiver binds it and
        // connects to the port the sender got.
        const auto port = free_port();
        auto sender = testing::MediaSender::connect("127.0.0.1:" + std::to_string(port), sender_options());
        ASSERT_TRUE(sender.has_value()) << sender.error().debug_string();
        sender_ = std::make_unique<testing::MediaSender>(std::move(*sender));
        auto rx = testing::udp_connect("127.0.0.1:" + std::to_string(port),
                                       "127.0.0.1:" + std::to_string(sender_->local_port()));
        ASSERT_TRUE(rx.has_value()) << rx.error().debug_string();
        // Read before the socket moves into the transport, and only borrowed: the session's
        // transport owns it, and the tests use it just to wait.
        rx_fd_ = rx->fd();
        Config c;
        c.key = key_;
        c.salt = 0x0BADF00D;
        c.shard_payload = 1200;
        c.max_frame_bytes = 64 << 20;
        c.max_data_per_block = 32;
        c.recovery_pct = 25;
        c.gf16 = GetParam();
        c.role = SessionRole::Client;
        c.encrypt = true;
        auto session = Session::create(std::move(c), std::make_unique<UdpTransport>(std::move(*rx)));
        ASSERT_TRUE(session.has_value()) << session.error().debug_string();
        session_ = std::make_unique<Session>(std::move(*session));
    }

    testing::MediaSenderOptions sender_options() {
        return {.shard_payload = 1200,
                .max_data_per_block = 32,
                .recovery_pct = 25,
                .gf16 = GetParam(),
                .encrypt = true,
                .key = key_,
                .salt = 0x0BADF00D,
                .seed = 2024};
    }

    // Sends in small chunks and drains the session between them, so that the
    // socket buffer never overflows whatever the kernel granted; returns once
    // the session has taken every datagram sent so far (each one is valid,
    // so each one counts as received), with the frames that came out.
    void send_and_collect(const std::vector<Datagram>& datagrams, std::vector<Frame>& out) {
        constexpr std::size_t kChunk = 32;
        for (std::size_t at = 0; at < datagrams.size(); at += kChunk) {
            const std::size_t n = std::min(kChunk, datagrams.size() - at);
            ASSERT_EQ(sender_->send(std::span(datagrams).subspan(at, n)).value(), n);
            sent_ += n;
            drain(out);
        }
        // drain stops at the first no_frame, which can follow a single batch without a completed
        // frame while more datagrams wait. The counter, not that return, tells when all have been
        // taken.
        while (session_->stats().datagrams_received.load() < sent_) {
            ASSERT_TRUE(wait_readable(rx_fd_))
                << session_->stats().datagrams_received.load() << " of " << sent_ << " datagrams came";
            drain(out);
        }
    }

    // Returns void because the ASSERT macros leave the enclosing function with a plain return;
    // frames therefore come out through `out`.
    void drain(std::vector<Frame>& out) {
        for (;;) {
            auto frame = session_->poll_frame();
            if (!frame) {
                ASSERT_EQ(frame.error(), KestrolanError::no_frame());
                return;
            }
            out.push_back(std::move(*frame));
        }
    }

    std::array<std::uint8_t, 16> key_{};
    std::unique_ptr<testing::MediaSender> sender_;
    std::unique_ptr<Session> session_;
    int rx_fd_ = -1;
    std::size_t sent_ = 0;  // datagrams sent to the session
};

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes b(n);
    for (auto& x : b) x = static_cast<std::uint8_t>(rng());
    return b;
}

// Sizes for the fixture's 1200-byte shards and 32-shard blocks: 1199 to 1201 straddle one shard,
// 38,400 is exactly one full block, 38,401 opens a second, and 2,097,152 needs 1748 shards in 55
// blocks. After those eight, the `1 +` keeps a size from being 0.
std::size_t mixed_size(std::mt19937_64& rng, std::size_t i) {
    // Edges first, then mostly small frames with the odd big one.
    constexpr std::size_t kEdges[] = {1, 2, 1199, 1200, 1201, 38'400, 38'401, 2'097'152};
    if (i < std::size(kEdges)) return kEdges[i];
    if (i % 97 == 0) return 1 + rng() % 2'097'152;
    return 1 + rng() % 60'000;
}

TEST_P(LoopbackSession, ThousandFramesSurviveLossInsideTheBudget) {
    sender_->set_impairments(0.05, true);
    std::mt19937_64 rng(7);
    std::vector<Bytes> sent;
    std::vector<Frame> received;
    std::uint64_t datagrams = 0, data_lost = 0, lost = 0, late = 0;
    for (std::uint32_t id = 0; id < 1000; ++id) {
        sent.push_back(random_bytes(rng, mixed_size(rng, id)));
        auto prepared = sender_->prepare_frame(id, sent.back(), 1'000'000ULL * id, id % 4);
        // `datagrams` holds just what gets through: lost shards are already taken out, which is
        // why its size can be matched with datagrams_received below.
        datagrams += prepared.datagrams.size();
        for (const auto& b : prepared.blocks) {
            data_lost += b.data_lost;
            lost += b.lost;
        }
        // Shards of the last block that arrive after it completed the frame.
        const auto& last = prepared.blocks.back();
        // With D data and R recovery shards, D + R - lost arrive and the first D finish the frame,
        // leaving R - lost. A full block of 32 + 8 that lost 3 delivers 37, so 5 are late. Spare
        // shards of earlier blocks are not added: the frame is still open when they come, and they
        // are not counted as rejected.
        late += last.recovery - last.lost;
        send_and_collect(prepared.datagrams, received);
    }
    ASSERT_EQ(received.size(), sent.size());
    for (std::uint32_t id = 0; id < 1000; ++id) {
        ASSERT_EQ(received[id].frame_id, id);
        ASSERT_EQ(received[id].data, sent[id]) << "frame " << id << " of " << sent[id].size() << " bytes";
        ASSERT_EQ(received[id].timestamp, 1'000'000ULL * id);
        ASSERT_EQ(received[id].flags, id % 4);
    }
    EXPECT_GT(lost, 0u);
    const auto& s = session_->stats();
    EXPECT_EQ(s.frames_completed, 1000u);
    EXPECT_EQ(s.frames_evicted, 0u);
    EXPECT_EQ(s.datagrams_received, datagrams);
    EXPECT_EQ(s.bytes_received, datagrams * (40 + 1200));
    // Nothing is reordered here, so a block that lost data shards reaches its count only with
    // recovery shards, and exactly the lost ones are rebuilt.
    EXPECT_EQ(s.shards_recovered, data_lost);
    EXPECT_EQ(s.datagrams_rejected, late);
}

TEST_P(LoopbackSession, LossBeyondTheBudgetIsEvictedAndLaterFramesComplete) {
    std::mt19937_64 rng(11);
    std::vector<Bytes> sent;
    std::vector<Frame> received;
    constexpr std::uint32_t kLossy = 30, kClean = 30;
    // Loss of 40% is well past the recovery share: a full block of 32 + 8 loses 16 shards on
    // average and can spare 8.
    sender_->set_impairments(0.4, false);
    for (std::uint32_t id = 0; id < kLossy + kClean; ++id) {
        if (id == kLossy) sender_->set_impairments(0.0, false);
        sent.push_back(random_bytes(rng, 20'000 + rng() % 100'000));
        send_and_collect(sender_->prepare_frame(id, sent.back()).datagrams, received);
    }
    const auto& s = session_->stats();
    EXPECT_GT(s.frames_evicted, 0u);
    EXPECT_EQ(s.frames_completed, received.size());
    // Every lossy frame either completed or was pushed out of the window by
    // the clean ones; every clean frame completed.
    EXPECT_EQ(s.frames_completed + s.frames_evicted, kLossy + kClean);
    std::size_t clean = 0;
    for (const auto& f : received) {
        // Looked up by id, since evicted frames leave gaps and positions in `received` no longer
        // match `sent`.
        ASSERT_EQ(f.data, sent[f.frame_id]) << f.frame_id;
        clean += f.frame_id >= kLossy ? 1 : 0;
    }
    EXPECT_EQ(clean, kClean);
}

TEST_P(LoopbackSession, ReorderedAndDuplicatedDatagramsStillMakeEveryFrame) {
    sender_->set_impairments(0.02, true, 0.05, 24);
    std::mt19937_64 rng(13);
    std::vector<Bytes> sent;
    std::vector<Frame> received;
    std::uint64_t datagrams = 0;
    for (std::uint32_t id = 0; id < 150; ++id) {
        sent.push_back(random_bytes(rng, 1 + rng() % 150'000));
        auto prepared = sender_->prepare_frame(id, sent.back());
        datagrams += prepared.datagrams.size();
        send_and_collect(prepared.datagrams, received);
    }
    ASSERT_EQ(received.size(), sent.size());
    for (const auto& f : received) ASSERT_EQ(f.data, sent[f.frame_id]) << f.frame_id;
    // Rejected and recovered shards get no exact check here: with duplicates and reordering, how
    // many are late or rebuilt depends on the arrival order.
    const auto& s = session_->stats();
    EXPECT_EQ(s.datagrams_received, datagrams);  // duplicates included: they passed the opening
    EXPECT_EQ(s.frames_evicted, 0u);
    EXPECT_EQ(s.frames_completed, 150u);
}

TEST(SessionPunch, HostLearnsTheClientFromPunchesAndItsFramesArrive) {
    // The host side binds first; the client connects to it and punches.
    auto host = testing::MediaSender::bind("127.0.0.1:0", small_sender(true));
    ASSERT_TRUE(host.has_value()) << host.error().debug_string();
    auto client = testing::udp_connect("0.0.0.0:0", "127.0.0.1:" + std::to_string(host->local_port()));
    ASSERT_TRUE(client.has_value()) << client.error().debug_string();
    const int client_fd = client->fd();
    auto stop = std::make_shared<std::atomic<bool>>(false);
    // The duplicate refers to the same socket, so punches leave from the client's own port, while
    // the original descriptor goes on to the transport below.
    const auto punch = spawn_data_punch(::dup(client_fd), stop);
    auto port = host->await_punch(std::chrono::milliseconds(kt::kHangGuard));
    ASSERT_TRUE(port.has_value()) << port.error().debug_string();
    EXPECT_EQ(*port, bound_port(client_fd));

    auto session = Session::create(small_config(true), std::make_unique<UdpTransport>(std::move(*client)));
    ASSERT_TRUE(session.has_value());
    ASSERT_TRUE(host->send_frame(77, Bytes(40, 9)).has_value());
    std::optional<Frame> frame;
    while (!frame && wait_readable(client_fd)) {
        if (auto f = session->poll_frame()) frame = std::move(*f);
    }
    // Set before the ASSERT, which would otherwise return from the test first when no frame came.
    stop->store(true);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->frame_id, 77u);
    EXPECT_EQ(frame->data, Bytes(40, 9));
}

INSTANTIATE_TEST_SUITE_P(Codes, LoopbackSession, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "gf16" : "gf8"; });

}  // namespace
}  // namespace kestrolan::media
