/*
 * Checks how the colour and filter settings follow from the two values passed in as arguments, so
 * no test here has to change the process environment.
 */
#include "app/logging.h"

#include <gtest/gtest.h>

namespace kestrolan::desktop {
namespace {

TEST(LoggingConfigFromEnv, ColourUnlessNoColorHasAValue) {
    struct Case {
        const char* no_color;
        bool colour;
    };
    // The byte 0xff is not valid UTF-8 and leaves colour on, just as an unset variable does.
    const Case cases[] = {{nullptr, true}, {"", true}, {"1", false}, {"\xff", true}};
    for (const auto& c : cases) {
        EXPECT_EQ(logging_config_from_env(c.no_color, nullptr).colour, c.colour)
            << (c.no_color ? c.no_color : "(unset)");
    }
}

TEST(LoggingConfigFromEnv, FilterComesFromTheLevelVariable) {
    EXPECT_TRUE(logging_config_from_env(nullptr, "debug").filter.enabled(log::Level::Debug, "kestrolan_client::app"));
    // A malformed filter falls back to info: Debug is off here, Info is on below.
    EXPECT_FALSE(logging_config_from_env(nullptr, "nonsense=").filter.enabled(log::Level::Debug, "x"));
    EXPECT_TRUE(logging_config_from_env(nullptr, "nonsense=").filter.enabled(log::Level::Info, "x"));
    EXPECT_FALSE(logging_config_from_env(nullptr, "").filter.enabled(log::Level::Error, "x"));
}

}  // namespace
}  // namespace kestrolan::desktop
