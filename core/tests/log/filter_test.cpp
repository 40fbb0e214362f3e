/*
 * Checks which log events a directive string lets through. Most cases are table rows: a value as
 * it would come from the environment, and probes that pair a level and target with the expected
 * answer. The parameterised test builds one filter per row and asks it each probe. A separate test
 * calls the parser directly.
 */
#include "log/filter.h"

#include <gtest/gtest.h>

namespace kestrolan::log {
namespace {

constexpr std::string_view kClientTrust = "kestrolan_client::trust";
constexpr std::string_view kCoreQos = "kestrolan_core::transport::qos";

struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
};

// The name becomes the test's suffix, so it must be unique and use only letters, digits and
// underscores.
struct FilterCase {
    const char* name;
    const char* env;  // nullptr: unset
    std::vector<Probe> probes;
};

class FilterFromEnv : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FilterFromEnv, EnablesExactlyTheDirectedEvents) {
    const Filter filter = Filter::from_env_value(GetParam().env);
    for (const auto& p : GetParam().probes) {
        EXPECT_EQ(filter.enabled(p.level, p.target), p.enabled) << level_name(p.level) << " " << p.target;
    }
}

// In the longest-prefix row the qos target matches the default and both kestrolan_core directives,
// and the longest, set to trace, decides. One bad directive discards the good ones too:
// "debug,=info" acts as plain info. A value of commas alone is not an error but holds no
// directive, so even errors are off.
INSTANTIATE_TEST_SUITE_P(
    Directives, FilterFromEnv,
    ::testing::Values(
        FilterCase{"unset_is_info", nullptr, {{Level::Info, kClientTrust, true}, {Level::Debug, kClientTrust, false}}},
        FilterCase{"bare_debug", "debug", {{Level::Debug, kCoreQos, true}, {Level::Trace, kCoreQos, false}}},
        FilterCase{"case_insensitive_level", "WARN", {{Level::Warn, kCoreQos, true}, {Level::Info, kCoreQos, false}}},
        FilterCase{"prefix_match",
                   "kestrolan_core=debug",
                   {{Level::Debug, kCoreQos, true},
                    {Level::Error, kClientTrust, false},  // no default: other targets off
                    {Level::Debug, "kestrolan_cor", false}}},
        FilterCase{"longest_prefix_wins",
                   "warn,kestrolan_core=info,kestrolan_core::transport=trace",
                   {{Level::Trace, kCoreQos, true},
                    {Level::Debug, "kestrolan_core::client", false},
                    {Level::Info, "kestrolan_core::client", true},
                    {Level::Info, kClientTrust, false},
                    {Level::Warn, kClientTrust, true}}},
        FilterCase{"off_for_one_target",
                   "debug,ffmpeg=off",
                   {{Level::Error, "ffmpeg", false}, {Level::Debug, kClientTrust, true}}},
        FilterCase{"invalid_level_falls_back_to_info",
                   "kestrolan_core=loud",
                   {{Level::Info, kCoreQos, true}, {Level::Debug, kCoreQos, false}, {Level::Info, kClientTrust, true}}},
        FilterCase{
            "one_invalid_spoils_all", "debug,=info", {{Level::Debug, kCoreQos, false}, {Level::Info, kCoreQos, true}}},
        FilterCase{"not_utf8_is_info", "deb\xffug", {{Level::Info, kCoreQos, true}, {Level::Debug, kCoreQos, false}}},
        FilterCase{"empty_logs_nothing", "", {{Level::Error, kCoreQos, false}, {Level::Error, kClientTrust, false}}},
        FilterCase{"commas_only_log_nothing", ",,", {{Level::Error, kCoreQos, false}}}),
    [](const auto& info) { return info.param.name; });

TEST(Filter, LaterDirectiveForSamePrefixWins) {
    // Both prefixes are equally long, so length cannot decide. Debug passes only if the second
    // directive replaces the first.
    const auto filter = Filter::parse("a=error,a=debug");
    ASSERT_TRUE(filter);
    EXPECT_TRUE(filter->enabled(Level::Debug, "a::b"));
}

}  // namespace
}  // namespace kestrolan::log
