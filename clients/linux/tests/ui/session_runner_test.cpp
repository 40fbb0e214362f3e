/*
 * Checks that stats_text joins four session figures into one line, with the frame rate as a whole
 * number and the others to one decimal.
 */
#include "ui/session_runner.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrolan::desktop::ui {
namespace {

TEST(SessionStatistics, ReadAsTheLabelShowsThem) {
    struct Case {
        session::Stats stats;
        std::string want;
    };
    // Values are rounded, not cut: 250.96 ms reads 251.0.
    const Case cases[] = {
        {{59.6f, 12.34f, 1.26f, 3.0f}, "60 fps · 12.3 Mbit/s · dec 1.3 ms · lat 3.0 ms"},
        {{0, 0, 0, 0}, "0 fps · 0.0 Mbit/s · dec 0.0 ms · lat 0.0 ms"},
        {{144.2f, 1500.0f, 0.04f, 250.96f}, "144 fps · 1500.0 Mbit/s · dec 0.0 ms · lat 251.0 ms"},
    };
    for (const auto& c : cases) EXPECT_EQ(stats_text(c.stats), c.want);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
