// Players without a PipeWire daemon. A program of its own: starting
// PipeWire contexts changes the library's process-wide log set-up, which the
// log bridge tests of client_tests depend on.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "session/audio_player.h"
#include "session/mic.h"
#include "testing/log_capture.h"
#include "testing/wait_until.h"

namespace kestrolan::desktop::session {
namespace {

// Points PipeWire at an empty runtime directory, so no daemon can be found.
class WithoutDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "PIPEWIRE_REMOTE"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
        char dir[] = "/tmp/kestrolan-nodaemon.XXXXXX";
        ASSERT_NE(::mkdtemp(dir), nullptr);
        dir_ = dir;
        ::setenv("XDG_RUNTIME_DIR", dir, 1);
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value)
                ::setenv(name, value->c_str(), 1);
            else
                ::unsetenv(name);
        }
        std::filesystem::remove_all(dir_);
    }

private:
    std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
    std::filesystem::path dir_;
};

TEST_F(WithoutDaemon, PlayerThreadEndsWithWarnAndDestroyReturns) {
    testing::LogCapture cap("debug");
    {
        auto player = AudioPlayer::spawn();
        ASSERT_TRUE(player) << player.error().chain();
        // Once the thread has gone, offers fail at once instead of waiting.
        ASSERT_TRUE(testing::wait_until([&] {
            return player->offer(SampleBuffer(1920)) == std::unexpected(SendError::Closed);
        })) << "the playback thread is still running";
    }
    EXPECT_EQ(cap.count("WARN kestrolan_client::audio: audio playback thread ended "
                        "error=pw connect (is PipeWire running in this session?)"),
              1U);
}

TEST_F(WithoutDaemon, PlayerDestroyedAtOnceStillJoins) {
    testing::LogCapture cap("debug");
    { auto player = AudioPlayer::spawn(); }
    EXPECT_EQ(cap.count("audio playback thread ended"), 1U);
}

TEST_F(WithoutDaemon, MicThreadEndsWithWarnAndDestroyReturns) {
    testing::LogCapture cap("debug");
    int packets = 0;
    {
        auto mic =
            MicStreamer::spawn_with_sink([&](std::uint32_t, std::uint64_t, std::vector<std::uint8_t>) { ++packets; });
        ASSERT_TRUE(mic) << mic.error().chain();
    }
    EXPECT_EQ(cap.count("WARN kestrolan_client::audio: mic uplink thread ended "
                        "error=pw mic connect (is PipeWire running in this session?)"),
              1U);
    EXPECT_EQ(packets, 0);
}

}  // namespace
}  // namespace kestrolan::desktop::session
