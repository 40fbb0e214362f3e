/*
 * Pins down the exact text of log lines and what reaches the sink. The format_line tests pass in a
 * fixed time, level, target and fields, so whole strings can be compared, with and without colour.
 * The Field tests look at how single values turn into text, and the last test sends real events
 * through a filter into a capture.
 */
#include "log/log.h"

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/stream_options.h"
#include "testing/log_capture.h"

namespace kestrolan::log {
namespace {

using namespace std::chrono;

// The extra 789 ns show that the time is cut to microseconds, not rounded: the lines end in
// .123456, not .123457.
const auto kTime = sys_days{2025y / January / 31} + 8h + 15min + 2s + 123456us + 789ns;

TEST(FormatLine, PlainLineHasTheExactLayout) {
    const Field fields[] = {{"granted_kb", 416}, {"class", std::string_view("Video")}};
    EXPECT_EQ(format_line(system_clock::time_point(kTime), Level::Warn, "kestrolan_core::transport::qos",
                          "UDP socket buffer capped", fields, false),
              "2025-01-31T08:15:02.123456Z  WARN kestrolan_core::transport::qos: UDP socket buffer capped "
              "granted_kb=416 class=Video");
}

TEST(FormatLine, LevelsAreRightAlignedInFiveColumns) {
    const std::pair<Level, std::string_view> cases[] = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, text] : cases) {
        const auto line = format_line(system_clock::time_point(kTime), level, "t", "m", {}, false);
        EXPECT_EQ(line, std::format("2025-01-31T08:15:02.123456Z {} t: m", text));
    }
}

TEST(FormatLine, ColourDimsTimeAndTargetAndColoursTheLevel) {
    EXPECT_EQ(format_line(system_clock::time_point(kTime), Level::Info, "kestrolan_client::trust", "saved", {}, true),
              "\x1b[2m2025-01-31T08:15:02.123456Z\x1b[0m \x1b[32m INFO\x1b[0m "
              "\x1b[2mkestrolan_client::trust\x1b[0m: saved");
    const auto error_line = format_line(system_clock::time_point(kTime), Level::Error, "t", "m", {}, true);
    EXPECT_NE(error_line.find("\x1b[31mERROR\x1b[0m"), std::string::npos);
}

TEST(Field, RendersDebugFormsTextNumbersAndBools) {
    const Field mode{"mode", Mode{1280, 720, 60}};
    EXPECT_EQ(mode.value, "Mode { width: 1280, height: 720, refresh_hz: 60 }");
    // The parentheses are needed because braces do not shield commas from the preprocessor, which
    // would split the macro's arguments.
    EXPECT_EQ((Field{"error", KestrolanError::timeout()}).value, "Timeout");
    EXPECT_EQ((Field{"ok", true}).value, "true");
    EXPECT_EQ((Field{"rtt_us", std::int64_t{-12}}).value, "-12");
    EXPECT_EQ((Field{"name", std::string("Office PC")}).value, "Office PC");
}

TEST(Sink, FilteredEventsAreNeitherFormattedNorWritten) {
    testing::LogCapture capture("kestrolan_core=debug");
    info("kestrolan_core::client", "host resolved", {{"addr", "10.0.0.2:9777"}});
    debug("kestrolan_client::trust", "hidden");
    // Stops the test here if nothing was captured, before the first line is read.
    ASSERT_EQ(capture.lines().size(), 1u);
    // Only the end is compared, since the line starts with the current time.
    EXPECT_TRUE(capture.lines()[0].ends_with(" INFO kestrolan_core::client: host resolved addr=10.0.0.2:9777"));
}

}  // namespace
}  // namespace kestrolan::log
