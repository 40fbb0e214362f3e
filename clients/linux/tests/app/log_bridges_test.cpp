/*
 * Sends records through GLib, FFmpeg, SDL and PipeWire after the bridges are installed, then
 * checks the captured text for level, target and message.
 */
#include <SDL3/SDL_log.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <pipewire/pipewire.h>

extern "C" {
#include <libavutil/log.h>
}

#include "app/logging.h"
#include "testing/log_capture.h"

namespace kestrolan::desktop {
namespace {

// Library records reach the program's own sink under their own targets, and
// the same filter applies to them.
TEST(LibraryLogBridges, RecordsArriveUnderTheirOwnTargets) {
    // Plain "info" is the default level and "ffmpeg=error" overrides it for one target, so
    // FFmpeg's warning is dropped while warnings from the other three pass.
    testing::LogCapture capture("info,ffmpeg=error");
    install_library_log_bridges();
    pw_init(nullptr, nullptr);

    g_log_structured("kestrolan-probe", G_LOG_LEVEL_WARNING, "MESSAGE", "glib says %d", 1);
    av_log(nullptr, AV_LOG_ERROR, "ffmpeg says 2\n");
    av_log(nullptr, AV_LOG_WARNING, "filtered out\n");
    SDL_LogWarn(SDL_LOG_CATEGORY_APPLICATION, "sdl says %d", 3);
    pw_log_warn("pipewire says %d", 4);

    EXPECT_EQ(capture.count(" WARN kestrolan-probe: glib says 1"), 1u);
    EXPECT_EQ(capture.count("ERROR ffmpeg: ffmpeg says 2"), 1u);
    EXPECT_EQ(capture.count("filtered out"), 0u);
    EXPECT_EQ(capture.count(" WARN sdl: sdl says 3"), 1u);
    EXPECT_EQ(capture.count(" WARN pipewire: pipewire says 4"), 1u);
    // The FFmpeg message ends in its own newline, which must not survive into a captured line.
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    pw_deinit();
}

}  // namespace
}  // namespace kestrolan::desktop
