// Frame hand-off through the whole engine on loopback: from the moment the
// test host has sent the last datagram of a 1080p60-sized frame to the
// moment next_frame returns it. Then the time destroying the client takes,
// which a person feels as the window closing: it should stay well under a
// second.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "engine/native_client.h"
#include "testing/address_text.h"
#include "testing/test_host.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFrames = 600;
constexpr std::size_t kFrameBytes = 100'000;  // about 50 Mbit/s at 60 frames a second

double percentile_us(std::vector<double> samples, double p) {
    std::sort(samples.begin(), samples.end());
    const auto index = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
    return samples[index];
}

}  // namespace

int main() {
    kestrolan::testing::TestHostOptions options;
    options.stream_video = false;
    options.audio = false;
    auto host = kestrolan::testing::TestHost::start(options);
    if (!host) {
        std::fprintf(stderr, "engine_bench: %s\n", host.error().c_str());
        return 1;
    }
    kestrolan::engine::ConnectParams params;
    params.host = kestrolan::testing::loopback_host((*host)->port());
    params.mode = {1920, 1080, 60};
    auto client = kestrolan::engine::NativeClient::connect(params);
    if (!client) {
        std::fprintf(stderr, "engine_bench: %s\n", client.error().debug_string().c_str());
        return 1;
    }
    // The host sends media once the client's punches show its socket is open.
    if (!(*host)->wait_for([](const kestrolan::testing::HostRecord& r) { return r.punches > 0; })) {
        std::fprintf(stderr, "engine_bench: the client never opened its media socket\n");
        return 1;
    }

    std::vector<std::uint8_t> data(kFrameBytes);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31);
    std::vector<double> handoff_us;
    handoff_us.reserve(kFrames);
    auto next_send = Clock::now();
    for (std::uint32_t id = 1; id <= kFrames; ++id) {
        std::this_thread::sleep_until(next_send);
        next_send += std::chrono::microseconds(16'667);
        const auto sent = (*host)->send_frame(id, data);
        auto frame = (*client)->next_frame(1s);
        const auto received = Clock::now();
        if (!sent || !frame) continue;
        // With recovery shards the frame may complete before the last datagram leaves.
        handoff_us.push_back(std::max(0.0, std::chrono::duration<double, std::micro>(received - *sent).count()));
    }
    if (handoff_us.empty()) {
        std::fprintf(stderr, "engine_bench: no frame arrived\n");
        return 1;
    }
    std::printf("case=frame_handoff p50_us=%.1f p99_us=%.1f frames=%zu frame_bytes=%zu\n",
                percentile_us(handoff_us, 0.50), percentile_us(handoff_us, 0.99), handoff_us.size(), kFrameBytes);

    const auto destroy_begin = Clock::now();
    client->reset();
    std::printf("case=destroy_after_streaming ms=%.1f\n",
                std::chrono::duration<double, std::milli>(Clock::now() - destroy_begin).count());
    return 0;
}
