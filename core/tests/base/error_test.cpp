/*
 * Pins the exact text and meaning of the error types: the debug form and its std::format twin, the
 * mapping from errno to IoKind, the plain display form, and equality. The debug texts go through
 * one parameterized test, so each row runs and fails under its own name, while the IoError tests
 * loop over local tables. Strings are compared whole, so one changed space fails a row.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kestrolan {
namespace {

// `name` becomes the last part of the test's name, so it must be unique among the rows and use
// just letters, digits and underscores.
struct DebugCase {
    const char* name;
    KestrolanError error;
    std::string_view expected;
};

class KestrolanErrorDebugForm : public ::testing::TestWithParam<DebugCase> {};

TEST_P(KestrolanErrorDebugForm, MatchesTheUserVisibleText) {
    EXPECT_EQ(GetParam().error.debug_string(), GetParam().expected);
    // The formatter is held to the same text as debug_string, so the two cannot drift apart.
    EXPECT_EQ(std::format("{}", GetParam().error), GetParam().expected);
}

// Text payloads appear quoted and an FEC error is nested inside Fec(...). The io_custom row
// differs: its payload is already structured text and gets no added quotes. The io_errno row
// relies on Linux, where ECONNREFUSED is 111, and on the system's English message.
INSTANTIATE_TEST_SUITE_P(
    AllShapes, KestrolanErrorDebugForm,
    ::testing::Values(
        DebugCase{"invalid_arg", KestrolanError::invalid_arg("host:port"), R"(InvalidArg("host:port"))"},
        DebugCase{"unsupported", KestrolanError::unsupported("x"), R"(Unsupported("x"))"},
        DebugCase{"fec_too_few", KestrolanError::fec(FecError::too_few_shards(2, 5)),
                  "Fec(TooFewShards { have: 2, need: 5 })"},
        DebugCase{"fec_config", KestrolanError::fec(FecError::config("invalid GF(2^8) shard counts")),
                  R"(Fec(Config("invalid GF(2^8) shard counts")))"},
        DebugCase{"fec_backend", KestrolanError::fec(FecError::backend("gf16 decode")),
                  R"(Fec(Backend("gf16 decode")))"},
        DebugCase{"crypto", KestrolanError::crypto(), "Crypto"},
        DebugCase{"bad_packet", KestrolanError::bad_packet(), "BadPacket"},
        DebugCase{"no_frame", KestrolanError::no_frame(), "NoFrame"},
        DebugCase{"timeout", KestrolanError::timeout(), "Timeout"},
        DebugCase{"closed", KestrolanError::closed(), "Closed"},
        DebugCase{"io_errno", KestrolanError::io(IoError::from_errno(ECONNREFUSED)),
                  R"(Io(Os { code: 111, kind: ConnectionRefused, message: "Connection refused" }))"},
        DebugCase{"io_kind", KestrolanError::io(IoError::of_kind(IoKind::WouldBlock)), "Io(Kind(WouldBlock))"},
        DebugCase{"io_message",
                  KestrolanError::io(IoError::with_message(IoKind::InvalidInput, "could not resolve to any addresses")),
                  R"(Io(Error { kind: InvalidInput, message: "could not resolve to any addresses" }))"},
        DebugCase{"io_custom", KestrolanError::io(IoError::custom(IoKind::Other, R"(ConnectionLost("idle"))")),
                  R"(Io(Custom { kind: Other, error: ConnectionLost("idle") }))"}),
    [](const auto& info) { return info.param.name; });

TEST(IoErrorCategories, TransientAndReliedOnErrnosMap) {
    struct Case {
        int code;
        IoKind kind;
    };
    // ENOBUFS maps to Uncategorized, yet raw_os_error must still give its number back.
    const Case cases[] = {
        {ECONNREFUSED, IoKind::ConnectionRefused},
        {ECONNRESET, IoKind::ConnectionReset},
        {EAGAIN, IoKind::WouldBlock},
        {EINVAL, IoKind::InvalidInput},
        {ENETUNREACH, IoKind::NetworkUnreachable},
        {ENOBUFS, IoKind::Uncategorized},
        {EACCES, IoKind::PermissionDenied},
        {ENOENT, IoKind::NotFound},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(io_kind_from_errno(c.code), c.kind) << c.code;
        EXPECT_EQ(IoError::from_errno(c.code).kind(), c.kind);
        EXPECT_EQ(IoError::from_errno(c.code).raw_os_error(), c.code);
    }
}

// What log lines and messages show people: no struct syntax, the system's
// text with its number for a raw errno.
TEST(IoErrorDisplayForm, ShowsTheTextNotTheStructure) {
    struct Case {
        IoError error;
        std::string_view expected;
    };
    // An error made from a kind alone has no message, so the kind's name is shown. Custom text
    // passes through unchanged, its own quotes included.
    const Case cases[] = {
        {IoError::from_errno(EAGAIN), "Resource temporarily unavailable (os error 11)"},
        {IoError::from_errno(ECONNREFUSED), "Connection refused (os error 111)"},
        {IoError::of_kind(IoKind::WouldBlock), "WouldBlock"},
        {IoError::with_message(IoKind::InvalidInput, "could not resolve to any addresses"),
         "could not resolve to any addresses"},
        {IoError::custom(IoKind::Other, "\"timed out\""), "\"timed out\""},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.display_string(), c.expected) << c.error.debug_string();
}

TEST(DebugQuote, EscapesQuotesBackslashesAndControls) {
    EXPECT_EQ(debug_quote(R"(a"b\c)"), R"("a\"b\\c")");
    EXPECT_EQ(debug_quote("line\nnext\ttab\x01"), R"("line\nnext\ttab\u{1}")");
    EXPECT_EQ(debug_quote(""), R"("")");
}

TEST(KestrolanError, ComparesByVariantAndPayload) {
    EXPECT_EQ(KestrolanError::crypto(), KestrolanError::crypto());
    EXPECT_NE(KestrolanError::crypto(), KestrolanError::timeout());
    // Same variant, different text: the payload alone must make them unequal.
    EXPECT_NE(KestrolanError::invalid_arg("a"), KestrolanError::invalid_arg("b"));
    EXPECT_TRUE(KestrolanError::closed().is(KestrolanError::Kind::Closed));
}

}  // namespace
}  // namespace kestrolan
