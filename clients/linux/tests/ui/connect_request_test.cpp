/*
 * Checks how connection requests are made from typed text, from command-line arguments and from
 * saved or discovered hosts, along with the subtitles shown for those hosts. Typed text and the
 * --connect value follow the same rules for address and port, with 9777 when there is no colon,
 * but only typed text is trimmed. Input that cannot be used gives nullopt, so no connection is
 * started.
 */
#include "ui/connect_request.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kestrolan::desktop::ui {
namespace {

// The address doubles as the display name, and there is no fingerprint, since typed text cannot
// supply one.
ConnectRequest typed(std::string addr, std::uint16_t port) { return {addr, addr, port, std::nullopt, false}; }

TEST(ManualConnect, TypedTextBecomesARequestOrNothing) {
    struct Case {
        std::string text;
        std::optional<ConnectRequest> want;
    };
    // Trimming covers Unicode blanks such as U+00A0 and U+3000, but only at the ends: the blank in
    // "h: 80" makes the port invalid. The port may have a plus sign or leading zeros, so "065535"
    // reads as 65535. An empty address is accepted when a port follows, while text that is blank
    // after trimming gives nothing.
    const Case cases[] = {
        {" 192.168.1.20 ", typed("192.168.1.20", 9777)},
        {"\u00a0\t10.0.0.5:47998\u3000", typed("10.0.0.5", 47998)},
        {"[fe80::1]:9777", typed("[fe80::1]", 9777)},
        // Always the last colon: an unbracketed IPv6 literal loses its tail.
        {"::1", typed(":", 1)},
        {"h:+8000", typed("h", 8000)},
        {"h:065535", typed("h", 65535)},
        {":9000", typed("", 9000)},
        {"h:", std::nullopt},
        {"h:abc", std::nullopt},
        {"h:70000", std::nullopt},
        {"h:-1", std::nullopt},
        {"h:+", std::nullopt},
        {"h: 80", std::nullopt},
        {"", std::nullopt},
        {" \u2003 ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(manual_connect_request(c.text), c.want) << '"' << c.text << '"';
}

TEST(AutoConnect, ReadsTheValueAfterTheFirstConnectOption) {
    struct Case {
        const char* label;
        std::vector<std::string> args;
        std::optional<ConnectRequest> want;
    };
    // The search includes the first argument and stops at the first --connect, whatever its value
    // turns out to be. With "a:x" first, the valid "b:2" further on is not tried.
    const Case cases[] = {
        {"none", {"kestrolan"}, std::nullopt},
        {"host and port", {"kestrolan", "--connect", "10.0.0.5:47998"}, typed("10.0.0.5", 47998)},
        {"no colon means 9777", {"kestrolan", "--connect", "10.0.0.5"}, typed("10.0.0.5", 9777)},
        {"last argument", {"kestrolan", "--name", "x", "--connect"}, std::nullopt},
        {"bad port starts nothing", {"kestrolan", "--connect", "10.0.0.5:http"}, std::nullopt},
        {"empty port starts nothing", {"kestrolan", "--connect", "10.0.0.5:"}, std::nullopt},
        {"value is not trimmed", {"kestrolan", "--connect", " 10.0.0.5"}, typed(" 10.0.0.5", 9777)},
        {"value may look like an option", {"kestrolan", "--connect", "--pair"}, typed("--pair", 9777)},
        {"first occurrence wins", {"kestrolan", "--connect", "a:1", "--connect", "b:2"}, typed("a", 1)},
        {"program path counts", {"--connect", "a:5"}, typed("a", 5)},
        {"a later one after a bad first is ignored", {"k", "--connect", "a:x", "--connect", "b:2"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(auto_connect_request(c.args), c.want) << c.label;
}

TEST(HostRows, RequestsAndSubtitles) {
    const std::string fp(64, 'a');
    const trust::KnownHost paired{"Desk", "10.0.0.5", 9777, fp, true};
    const trust::KnownHost trusted{"Desk", "10.0.0.5", 9777, fp, false};
    EXPECT_EQ(saved_subtitle(paired), "10.0.0.5:9777 · paired");
    EXPECT_EQ(saved_subtitle(trusted), "10.0.0.5:9777 · trusted");
    // The last field stays false even for a paired host; the saved fingerprint is what the request
    // carries.
    EXPECT_EQ(request_for_saved(paired), (ConnectRequest{"Desk", "10.0.0.5", 9777, fp, false}));

    struct Case {
        discovery::DiscoveredHost host;
        std::string subtitle;
        ConnectRequest request;
    };
    // The final bool of each request is true only for the exact text "optional"; "Optional" with a
    // capital is shown as advertised but does not count. An empty fingerprint becomes nullopt
    // rather than an empty string.
    const Case cases[] = {
        {{"id", "Office", "10.0.0.7", 47998, fp, "optional"},
         "10.0.0.7:47998 · pairing optional",
         {"Office", "10.0.0.7", 47998, fp, true}},
        // Shown as optional, but only an advertised "optional" allows trust.
        {{"id", "Office", "10.0.0.7", 47998, fp, ""},
         "10.0.0.7:47998 · pairing optional",
         {"Office", "10.0.0.7", 47998, fp, false}},
        {{"id", "Office", "10.0.0.7", 1, "", "required"},
         "10.0.0.7:1 · pairing required",
         {"Office", "10.0.0.7", 1, std::nullopt, false}},
        {{"id", "Office", "10.0.0.7", 1, fp, "Optional"},
         "10.0.0.7:1 · pairing Optional",
         {"Office", "10.0.0.7", 1, fp, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(discovered_subtitle(c.host), c.subtitle);
        EXPECT_EQ(request_for_discovered(c.host), c.request) << c.subtitle;
    }
}

}  // namespace
}  // namespace kestrolan::desktop::ui
