// Datagrams per second through Session::poll_frame on loopback, next to the
// raw recvmmsg ceiling of the same socket set-up measured in the same run.
// Two sender threads share one socket (the session only accepts its peer)
// and reseal a template frame with fresh frame ids, dropping 2 % of shards.
//
//   case=session_poll_<gf8|gf16>_<enc|plain> pps=... gbps=... ceiling_pps=...
//        ratio=... allocs_per_datagram=...
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "media/media_session.h"
#include "media/udp.h"
#include "testing/address_text.h"
#include "testing/media_sender.h"

namespace {

// Heap allocations made by the receiving thread while counting is on.
thread_local bool g_counting = false;
// Thread-local, so what the senders allocate stays out of the figure and the counter needs no
// atomics.
thread_local std::uint64_t g_allocations = 0;

}  // namespace

// The replacements pair malloc with free on purpose; GCC cannot see that
// they replace the global pair and warns about a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) {
    if (g_counting) ++g_allocations;
    // malloc(0) may return null, which would look like exhausted memory here, while operator new
    // must give a non-null pointer even for size 0. Hence at least one byte.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using namespace kestrolan;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kShard = 1200;
constexpr std::uint16_t kData = 32;
constexpr std::uint8_t kRecoveryPct = 25;  // 8 recovery shards for 32
// 3 × 32 × 1200 = 115,200 bytes, the payload of 96 data shards, or three full blocks.
constexpr std::size_t kFrameBytes = 3 * kData * kShard;
// A block has 32 + 8 = 40 shards, so 2 % takes 0.8 of them on average, far fewer than the 8
// recovery shards can make up for.
constexpr double kLoss = 0.02;
constexpr auto kMeasure = std::chrono::milliseconds(2000);
constexpr auto kWarmUp = std::chrono::milliseconds(200);
const std::array<std::uint8_t, 16> kKey{0x3c, 0x11, 0x8a, 0x42, 0x07, 0xee, 0x19, 0x5b,
                                        0x90, 0x21, 0x6d, 0xf3, 0x48, 0xb2, 0x0c, 0x77};
constexpr std::uint32_t kSalt = 0x51A7C0DE;

// Tells which port the kernel chose after a bind to port 0. If getsockname fails, the zeroed
// address makes the result 0.
std::uint16_t port_of(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// State shared by the sender threads, which hold a reference to it, so it has to stay in place
// until they are joined. The destructor sees to that on early exits, since destroying a joinable
// std::thread ends the program.
struct Senders {
    std::atomic<bool> stop{false};
    std::atomic<std::uint32_t> next_id{0};
    std::vector<std::thread> threads;

    ~Senders() { halt(); }
    void halt() {
        stop = true;
        for (auto& t : threads) t.join();
        // Emptying the list makes a second halt() harmless: the destructor calls it again after an
        // explicit call.
        threads.clear();
    }
};

// Body of one sender thread. The template is taken by value because frame ids are written into it
// in place; sealer and random generator are private too, leaving the id counter and the stop flag
// as the shared state.
void sender_loop(Senders& shared, int fd, std::vector<testing::Datagram> templ, testing::MediaSenderOptions options,
                 std::uint64_t seed) {
    testing::MediaSender sealer(options);
    std::mt19937_64 rng(seed);
    std::bernoulli_distribution drop(kLoss);
    std::vector<testing::Datagram> batch;
    std::vector<mmsghdr> headers(64);
    std::vector<iovec> iovs(64);
    // Checked once per frame, so halt() waits for the current pass over the template to end. A
    // batch not yet full at that point is dropped.
    while (!shared.stop.load(std::memory_order_relaxed)) {
        const std::uint32_t id = shared.next_id.fetch_add(1);
        for (auto& plain : templ) {
            if (drop(rng)) continue;
            // Patched before sealing, so the sealed datagram carries the new id. The payload stays
            // the same from frame to frame, and with it the recovery shards.
            std::memcpy(plain.data() + 8, &id, sizeof id);  // frame_id, little-endian on x86
            batch.push_back(sealer.seal_next(plain));
            // A batch may span two frames. The pointers are filled in only once it is full,
            // because an earlier push_back could still move the datagrams.
            if (batch.size() == 64) {
                for (std::size_t i = 0; i < batch.size(); ++i) {
                    iovs[i] = iovec{batch[i].data(), batch[i].size()};
                    // Reset for each batch, as sendmmsg writes its results into these headers. No
                    // address is set: the socket is already connected.
                    headers[i] = mmsghdr{};
                    headers[i].msg_hdr.msg_iov = &iovs[i];
                    headers[i].msg_hdr.msg_iovlen = 1;
                }
                (void)::sendmmsg(fd, headers.data(), static_cast<unsigned>(batch.size()), 0);
                batch.clear();
            }
        }
    }
}

// The user of a rig closes send_fd; the receiving socket belongs to the transport.
struct Rig {
    int send_fd = -1;
    int recv_fd = -1;
    std::unique_ptr<media::UdpTransport> transport;
};

// Each socket needs the other's port, so the sending one is bound first, with port 0 for a free
// choice, and connected last, once the receiver is there.
Rig make_rig() {
    Rig rig;
    rig.send_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(rig.send_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // Bound just to learn a free port number, then closed so that the transport can take that
    // port.
    const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const auto recv_port = port_of(probe);
    ::close(probe);
    auto t = kestrolan::testing::udp_connect("127.0.0.1:" + std::to_string(recv_port),
                                             "127.0.0.1:" + std::to_string(port_of(rig.send_fd)));
    if (!t) {
        std::fprintf(stderr, "connect: %s\n", t.error().debug_string().c_str());
        std::exit(1);
    }
    a.sin_port = htons(recv_port);
    ::connect(rig.send_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    rig.recv_fd = t->fd();
    rig.transport = std::make_unique<media::UdpTransport>(std::move(*t));
    return rig;
}

void start_senders(Senders& s, int fd, bool gf16, bool encrypt) {
    const testing::MediaSenderOptions options{.shard_payload = kShard,
                                              .max_data_per_block = kData,
                                              .recovery_pct = kRecoveryPct,
                                              .gf16 = gf16,
                                              .encrypt = encrypt,
                                              .key = kKey,
                                              .salt = kSalt};
    // The frame is cut and its recovery shards computed once, up front. The threads then pay for
    // patching and sealing alone, which keeps the load on the receiver high.
    testing::MediaSender builder(testing::MediaSenderOptions{
        .shard_payload = kShard, .max_data_per_block = kData, .recovery_pct = kRecoveryPct, .gf16 = gf16});
    std::vector<std::uint8_t> frame(kFrameBytes);
    std::mt19937_64 rng(5);
    for (auto& b : frame) b = static_cast<std::uint8_t>(rng());
    const auto templ = builder.build_frame(0, frame);
    for (int i = 0; i < 2; ++i) {
        auto opts = options;
        // Both threads use the same key and salt, so their sequence numbers must not overlap:
        // thread 0 starts at 1, thread 1 at 2^40 + 1. The value is widened to 64 bits before the
        // shift.
        opts.first_sequence = (std::uint64_t{static_cast<unsigned>(i)} << 40) + 1;
        s.threads.emplace_back(sender_loop, std::ref(s), fd, templ, opts, 100 + i);
    }
}

struct Ceiling {
    double pps;
};

// Same sockets and senders as the session run, but the batches are only counted. The two flags
// still matter, as they change the senders' work and the datagram size.
Ceiling measure_ceiling(bool gf16, bool encrypt) {
    Rig rig = make_rig();
    Senders senders;
    start_senders(senders, rig.send_fd, gf16, encrypt);
    std::vector<std::vector<std::uint8_t>> storage(media::kRecvBatch, std::vector<std::uint8_t>(media::kRecvBufferLen));
    std::vector<media::MutableBytes> bufs(storage.begin(), storage.end());
    std::array<std::size_t, media::kRecvBatch> lens{};
    std::uint64_t count = 0;
    const auto warm_end = Clock::now() + kWarmUp;
    while (Clock::now() < warm_end) (void)rig.transport->recv_batch(bufs, lens);
    const auto start = Clock::now();
    // Holds the time of the last loop check, taken after the last counted batch, so the count and
    // the duration match.
    Clock::time_point now;
    while ((now = Clock::now()) - start < kMeasure) count += rig.transport->recv_batch(bufs, lens).value_or(0);
    // The threads must be joined before the descriptor is closed, or they could send on a number
    // that has since been reused.
    senders.halt();
    ::close(rig.send_fd);
    return {static_cast<double>(count) / std::chrono::duration<double>(now - start).count()};
}

// The ceiling is measured first and its rig torn down, so the two runs never compete for the
// machine.
void run_case(bool gf16, bool encrypt) {
    const Ceiling ceiling = measure_ceiling(gf16, encrypt);

    Rig rig = make_rig();
    media::Config config;
    config.key = kKey;
    config.salt = kSalt;
    config.shard_payload = kShard;
    config.max_frame_bytes = 64 << 20;
    config.max_data_per_block = kData;
    config.recovery_pct = kRecoveryPct;
    config.gf16 = gf16;
    config.role = media::SessionRole::Client;
    config.encrypt = encrypt;
    auto session = media::Session::create(std::move(config), std::move(rig.transport));
    if (!session) {
        std::fprintf(stderr, "session: %s\n", session.error().debug_string().c_str());
        std::exit(1);
    }
    Senders senders;
    start_senders(senders, rig.send_fd, gf16, encrypt);
    const auto warm_end = Clock::now() + kWarmUp;
    while (Clock::now() < warm_end) (void)session->poll_frame();

    const auto& stats = session->stats();
    // The session's counters run from its creation; these snapshots take the warm-up out. The
    // later subtraction relies on stats referring to the live counters.
    const std::uint64_t d0 = stats.datagrams_received, f0 = stats.frames_completed;
    g_allocations = 0;
    g_counting = true;
    const auto start = Clock::now();
    Clock::time_point now;
    while ((now = Clock::now()) - start < kMeasure) {
        auto frame = session->poll_frame();
        // NoFrame just means nothing is complete yet. Another error ends the run early, and the
        // rates are then taken over the shorter time.
        if (!frame && !frame.error().is(KestrolanError::Kind::NoFrame)) break;
    }
    g_counting = false;
    const std::uint64_t allocations = g_allocations;
    senders.halt();
    ::close(rig.send_fd);

    const double seconds = std::chrono::duration<double>(now - start).count();
    const auto datagrams = static_cast<double>(stats.datagrams_received - d0);
    const double pps = datagrams / seconds;
    // UDP payload bytes with each shard counted as full, without IP or link headers. At 100,000
    // pps the 1200 shard bytes alone make 0.96 gbps.
    const double wire = media::kMediaHeaderLen + kShard + (encrypt ? 8 + media::kAeadTagLen : 0);
    std::printf(
        "case=session_poll_%s_%s pps=%.0f gbps=%.2f ceiling_pps=%.0f ratio=%.2f allocs_per_datagram=%.3f "
        "frames_per_s=%.0f\n",
        gf16 ? "gf16" : "gf8", encrypt ? "enc" : "plain", pps, pps * wire * 8 / 1e9, ceiling.pps, pps / ceiling.pps,
        datagrams > 0 ? static_cast<double>(allocations) / datagrams : 0.0,
        static_cast<double>(stats.frames_completed - f0) / seconds);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string only = argc > 1 ? argv[1] : "";
    for (bool gf16 : {false, true}) {
        for (bool encrypt : {true, false}) {
            const std::string name =
                std::string("session_poll_") + (gf16 ? "gf16" : "gf8") + (encrypt ? "_enc" : "_plain");
            // The argument matches any part of a name: "gf16" runs two cases, "gf16_enc" one. If
            // nothing matches, nothing is printed and the status is still 0.
            if (!only.empty() && name.find(only) == std::string::npos) continue;
            run_case(gf16, encrypt);
        }
    }
    return 0;
}
