/*
 * Each row of one table is a JSON text handed to parse_settings, and the result must equal either
 * a complete Settings value or nullopt. Rows for accepted texts build their value from a default
 * Settings and alter only the fields the text names, so they also check that the other fields keep
 * their defaults. The comparison is non-fatal, so a single run reports every row that fails.
 */
#include "config/settings.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "store_fixtures.h"

namespace kestrolan::desktop::config {
namespace {

using namespace fixtures;

// nullopt in expected means the whole text is refused; one bad value never yields a partly filled
// Settings.
struct SettingsCase {
    const char* label;
    std::string text;
    std::optional<Settings> expected;
};

TEST(TrustFiles, ReadsSettingsWithDefaultsForMissingKeys) {
    const SettingsCase cases[] = {
        {"only width", R"({"width":1280})", with([](Settings& s) { s.width = 1280; })},
        {"empty object", "{}", Settings{}},
        {"all keys",
         R"({"width":1,"height":2,"refresh_hz":3,"bitrate_kbps":4,"gamepad":"xbox","compositor":"kwin",)"
         R"("inhibit_shortcuts":false,"mic_enabled":true})",
         Settings{1, 2, 3, 4, "xbox", "kwin", false, true}},
        {"names kept unchecked", R"({"gamepad":"Nonsense","compositor":""})", with([](Settings& s) {
             // An empty string counts as a given value, so it is kept and not replaced by the
             // default.
             s.gamepad = "Nonsense";
             s.compositor = "";
         })},
        {"largest u32", R"({"bitrate_kbps":4294967295})", with([](Settings& s) { s.bitrate_kbps = 4294967295u; })},
        {"unknown keys skipped", R"({"theme":{"dark":true},"height":720})", with([](Settings& s) { s.height = 720; })},
        {"array form, trailing defaults", "[1920,1080,60]", with([](Settings& s) {
             // Array elements fill the fields in order, so three numbers set the first three of
             // eight fields and five stay at their defaults. A ninth element is refused further
             // down.
             s.width = 1920;
             s.height = 1080;
             s.refresh_hz = 60;
         })},
        {"width -1", R"({"width":-1})", std::nullopt},
        {"width 1280.0", R"({"width":1280.0})", std::nullopt},
        {"width 1e3", R"({"width":1e3})", std::nullopt},
        {"width above u32", R"({"width":4294967296})", std::nullopt},
        {"width null", R"({"width":null})", std::nullopt},
        {"bool as text", R"({"mic_enabled":"true"})", std::nullopt},
        {"duplicate key", R"({"width":1,"width":2})", std::nullopt},
        {"array form too long", "[0,0,0,0,\"auto\",\"auto\",true,false,1]", std::nullopt},
        {"array form wrong type", "[\"1920\"]", std::nullopt},
        {"not an object", "1280", std::nullopt},
        {"trailing comma", R"({"width":1,})", std::nullopt},
        {"JSON blanks around", "\r\n\t {\"width\" :\n1280 }\n ", with([](Settings& s) { s.width = 1280; })},
        {"byte-order mark", "\xEF\xBB\xBF{\"width\":1280}", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.label << ": " << c.text;
}

}  // namespace
}  // namespace kestrolan::desktop::config
