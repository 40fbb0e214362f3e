// The JSON form both stores share, checked through their own writers and
// readers.
#include "config/settings.h"
#include "trust/known_hosts.h"

#include <gtest/gtest.h>

#include <string>

#include "store_fixtures.h"

namespace kestrolan::desktop::config {
namespace {

using namespace fixtures;
using trust::KnownHosts;
using trust::parse_known_hosts;
using trust::write_known_hosts;

TEST(TrustFiles, WritesTheExactPrettyForm) {
    // An empty list stays on one line as [], and no newline follows the closing brace.
    EXPECT_EQ(trust::write_known_hosts({}), "{\n  \"hosts\": []\n}");
    EXPECT_EQ(trust::write_known_hosts({{{"Desk \"A\"\\", "192.168.1.5", 9777, kFpA, true},
                                         {"Wohnzimmer\t\x01", "10.0.0.2", 0, "", false}}}),
              "{\n"
              "  \"hosts\": [\n"
              "    {\n"
              "      \"name\": \"Desk \\\"A\\\"\\\\\",\n"
              "      \"addr\": \"192.168.1.5\",\n"
              "      \"port\": 9777,\n"
              "      \"fp_hex\": \"" +
                  kFpA +
                  "\",\n"
                  "      \"paired\": true\n"
                  "    },\n"
                  "    {\n"
                  "      \"name\": \"Wohnzimmer\\t\\u0001\",\n"
                  "      \"addr\": \"10.0.0.2\",\n"
                  "      \"port\": 0,\n"
                  "      \"fp_hex\": \"\",\n"
                  "      \"paired\": false\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    // The values are given by position, so a field added or moved in Settings shifts them here.
    // 4294967295 is the largest 32-bit unsigned value; a writer going through a signed 32-bit type
    // would print -1.
    EXPECT_EQ(write_settings({4294967295u, 1, 2, 3, "ps5", "gamescope", false, true}),
              "{\n"
              "  \"width\": 4294967295,\n"
              "  \"height\": 1,\n"
              "  \"refresh_hz\": 2,\n"
              "  \"bitrate_kbps\": 3,\n"
              "  \"gamepad\": \"ps5\",\n"
              "  \"compositor\": \"gamescope\",\n"
              "  \"inhibit_shortcuts\": false,\n"
              "  \"mic_enabled\": true\n"
              "}");
}

TEST(TrustFiles, WritesNonAsciiTextAsUtf8AndRoundTrips) {
    // 65535 is the largest value a 16-bit port can hold, so the round trip covers that edge too.
    trust::KnownHosts hosts{{{"Büro – 書斎", "192.168.1.5", 65535, kFpA, false}}};
    const std::string text = trust::write_known_hosts(hosts);
    EXPECT_NE(text.find("\"Büro – 書斎\""), std::string::npos) << text;
    EXPECT_EQ(trust::parse_known_hosts(text), hosts);
    EXPECT_EQ(parse_settings(write_settings(Settings::defaults())), Settings::defaults());
}

}  // namespace
}  // namespace kestrolan::desktop::config
