/*
 * Checks how a host's Welcome becomes a media session Config, and which Welcomes the session then
 * accepts. One test compares the mapped fields and the block geometry that validate_config derives
 * from them. The other starts from a valid Welcome, changes a few fields per case and expects
 * either acceptance or one exact error. The cases sit in pairs around each limit, so moving a
 * limit by one step makes a case fail.
 */
#include "engine/welcome_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <string_view>

namespace kestrolan::engine {
namespace {

// A valid baseline: 32 data shards at 25 % give 8 recovery shards, and the key is non-zero because
// an encrypted session refuses an all-zero one. Each call returns a new value, so changes in one
// case cannot leak into the next.
quic::Welcome normal_welcome() {
    quic::Welcome w;
    w.udp_port = 47998;
    w.shard_payload = 1200;
    w.max_data_per_block = 32;
    w.recovery_pct = 25;
    w.encrypt = true;
    w.key.fill(0x5c);
    w.salt = 0x01020304;
    return w;
}

TEST(SessionConfig, CarriesTheWelcomesFiguresForTheClient) {
    const quic::Welcome w = normal_welcome();
    const media::Config c = session_config(w);
    EXPECT_EQ(c.key, w.key);
    EXPECT_EQ(c.salt, w.salt);
    EXPECT_EQ(c.shard_payload, 1200u);
    EXPECT_EQ(c.max_data_per_block, 32);
    EXPECT_EQ(c.recovery_pct, 25);
    EXPECT_FALSE(c.gf16);
    EXPECT_TRUE(c.encrypt);
    EXPECT_EQ(c.role, media::SessionRole::Client);
    EXPECT_EQ(c.max_frame_bytes, kMaxFrameBytes);
    EXPECT_EQ(c.reserved_after_salt, 0u);
    EXPECT_EQ(c.reserved_after_role, 1u);
    const auto geometry = media::validate_config(c);
    ASSERT_TRUE(geometry.has_value()) << geometry.error().debug_string();
    EXPECT_EQ(geometry->recovery_per_block, 8u);
    EXPECT_EQ(geometry->max_blocks_per_frame, 1748u);  // 55,925 shards of 1200 bytes in 32s
}

// Where the Welcome's figures meet the session's limits, with the frame cap
// the mapping adds: the session takes the Config or says why not.
TEST(SessionConfig, WelcomesAtTheSessionsLimits) {
    struct Case {
        const char* name;
        std::function<void(quic::Welcome&)> change;
        std::string_view message;  // empty: accepted
    };
    // The messages are compared in full, so rewording one in the validation means changing it here
    // too.
    constexpr std::string_view kOdd = "shard_payload must be even and > 0";
    constexpr std::string_view kTooLarge = "shard_payload too large to fit a datagram (header + crypto overhead)";
    constexpr std::string_view kNoData = "max_data_per_block must be > 0";
    constexpr std::string_view kCeiling = "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling";
    constexpr std::string_view kBlocks =
        "max_frame_bytes too large for this shard/block configuration (block count overflows u16)";
    constexpr std::string_view kZeroKey =
        "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)";
    // Shard sizes must be even and at most 1984. 65534 is even, so it gets past the first rule and
    // is refused for its size.
    const Case cases[] = {
        {"normal", [](quic::Welcome&) {}, ""},
        {"shard 0", [](quic::Welcome& w) { w.shard_payload = 0; }, kOdd},
        {"shard 1199", [](quic::Welcome& w) { w.shard_payload = 1199; }, kOdd},
        {"shard 1984", [](quic::Welcome& w) { w.shard_payload = 1984; }, ""},
        {"shard 1986", [](quic::Welcome& w) { w.shard_payload = 1986; }, kTooLarge},
        {"shard 65534", [](quic::Welcome& w) { w.shard_payload = 65534; }, kTooLarge},
        {"no data shards", [](quic::Welcome& w) { w.max_data_per_block = 0; }, kNoData},
        // 64 MiB in 1024-byte shards, one per block: 65,536 blocks, one too many.
        {"one data shard of 1024 bytes",
         [](quic::Welcome& w) {
             w.shard_payload = 1024;
             w.max_data_per_block = 1;
         },
         kBlocks},
        {"one data shard of 1026 bytes",
         [](quic::Welcome& w) {
             // 64 MiB in 1026-byte shards is 65,409 blocks of one shard, which fits a 16-bit count
             // again.
             w.shard_payload = 1026;
             w.max_data_per_block = 1;
         },
         ""},
        {"two-byte shards, 512 a block",
         [](quic::Welcome& w) {
             // 64 MiB is 33,554,432 two-byte shards; at 512 a block that makes 65,536 blocks, one
             // more than a u16 holds. GF(2^16) is chosen so that the block count, not the shard
             // ceiling, is the limit reached.
             w.shard_payload = 2;
             w.max_data_per_block = 512;
             w.recovery_pct = 0;
             w.gf16 = true;
         },
         kBlocks},
        {"two-byte shards, 513 a block",
         [](quic::Welcome& w) {
             // One more shard per block brings the count down to 65,409.
             w.shard_payload = 2;
             w.max_data_per_block = 513;
             w.recovery_pct = 0;
             w.gf16 = true;
         },
         ""},
        {"GF(2^8), 204 + 51",
         [](quic::Welcome& w) {
             // 25 % of 204 is 51 exactly, for a total of 255 shards.
             w.max_data_per_block = 204;
             w.recovery_pct = 25;
         },
         ""},
        {"GF(2^8), 205 + 52",
         [](quic::Welcome& w) {
             // Recovery is rounded up: 25 % of 205 is 51.25, so 52 shards, and 257 in all is too
             // many.
             w.max_data_per_block = 205;
             w.recovery_pct = 25;
         },
         kCeiling},
        {"GF(2^16), 205 + 52",
         [](quic::Welcome& w) {
             w.max_data_per_block = 205;
             w.recovery_pct = 25;
             w.gf16 = true;
         },
         ""},
        {"GF(2^16), 65535 + 656",
         [](quic::Welcome& w) {
             w.max_data_per_block = 65535;
             w.recovery_pct = 1;
             w.gf16 = true;
         },
         kCeiling},
        {"GF(2^8), 71 + 182 at 255 %",
         [](quic::Welcome& w) {
             // 255 % of 71 is 181.05, rounded up to 182, for a total of 253.
             w.max_data_per_block = 71;
             w.recovery_pct = 255;
         },
         ""},
        {"GF(2^8), 72 + 184 at 255 %",
         [](quic::Welcome& w) {
             // 255 % of 72 is 183.6, rounded up to 184. The total of 256 is refused, so this
             // session limit is one below the 256 shards that the GF(2^8) coder itself takes.
             w.max_data_per_block = 72;
             w.recovery_pct = 255;
         },
         kCeiling},
        {"zero key, encrypted", [](quic::Welcome& w) { w.key.fill(0); }, kZeroKey},
        {"zero key, plain",
         [](quic::Welcome& w) {
             w.key.fill(0);
             w.encrypt = false;
         },
         ""},
    };
    for (const auto& c : cases) {
        quic::Welcome w = normal_welcome();
        c.change(w);
        const auto result = media::validate_config(session_config(w));
        if (c.message.empty()) {
            // The streamed text is evaluated only when the check fails, so error() is not called
            // on a result that holds a value.
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().debug_string();
        } else {
            // This has to be an ASSERT: error() on the next line is only valid when there is no
            // value.
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), KestrolanError::invalid_arg(c.message)) << c.name;
        }
    }
}

}  // namespace
}  // namespace kestrolan::engine
