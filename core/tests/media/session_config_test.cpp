#include "media/session_config.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <new>

namespace kestrolan::media {
namespace {

Config valid_config() {
    Config c;
    c.key.fill(0x42);
    c.shard_payload = 1200;
    c.max_frame_bytes = 67'108'864;
    c.salt = 0xA1B2C3D4;
    c.max_data_per_block = 32;
    c.recovery_pct = 25;
    c.role = SessionRole::Client;
    c.reserved_after_role = 1;
    c.encrypt = true;
    return c;
}

constexpr std::string_view kOdd = "shard_payload must be even and > 0";
constexpr std::string_view kTooLarge = "shard_payload too large to fit a datagram (header + crypto overhead)";
constexpr std::string_view kNoData = "max_data_per_block must be > 0";
constexpr std::string_view kCeiling = "max_data_per_block + recovery exceeds the FEC scheme's shard ceiling";
constexpr std::string_view kNoFrame = "max_frame_bytes must be > 0";
constexpr std::string_view kBlocks =
    "max_frame_bytes too large for this shard/block configuration (block count overflows u16)";
constexpr std::string_view kZeroKey = "encrypt requires a non-zero session key (see crypto nonce-uniqueness contract)";

struct Case {
    const char* name;
    std::function<void(Config&)> change;
    std::string_view message;  // empty: accepted
};

TEST(ValidateConfig, ChecksInOrderWithTheirMessages) {
    const Case cases[] = {
        {"valid", [](Config&) {}, ""},
        {"shard 1984", [](Config& c) { c.shard_payload = 1984; }, ""},
        {"shard 1985", [](Config& c) { c.shard_payload = 1985; }, kOdd},
        {"shard 1986", [](Config& c) { c.shard_payload = 1986; }, kTooLarge},
        {"shard 0", [](Config& c) { c.shard_payload = 0; }, kOdd},
        {"no data shards", [](Config& c) { c.max_data_per_block = 0; }, kNoData},
        {"200 + 56 for GF(2^8)",
         [](Config& c) {
             c.max_data_per_block = 200;
             c.recovery_pct = 28;
         },
         kCeiling},
        {"200 + 54 for GF(2^8)",
         [](Config& c) {
             c.max_data_per_block = 200;
             c.recovery_pct = 27;
         },
         ""},
        {"255 + 0 for GF(2^8)",
         [](Config& c) {
             c.max_data_per_block = 255;
             c.recovery_pct = 0;
         },
         ""},
        {"200 + 56 for GF(2^16)",
         [](Config& c) {
             c.max_data_per_block = 200;
             c.recovery_pct = 28;
             c.gf16 = true;
         },
         ""},
        {"65535 + 1 for GF(2^16)",
         [](Config& c) {
             c.max_data_per_block = 65535;
             c.recovery_pct = 1;
             c.gf16 = true;
         },
         kCeiling},
        {"no frame bytes", [](Config& c) { c.max_frame_bytes = 0; }, kNoFrame},
        {"33,554,432 blocks",
         [](Config& c) {
             c.shard_payload = 2;
             c.max_data_per_block = 1;
         },
         kBlocks},
        {"55,925 blocks", [](Config& c) { c.max_data_per_block = 1; }, ""},
        {"65,535 blocks exactly",
         [](Config& c) {
             c.max_data_per_block = 1;
             c.max_frame_bytes = 65535 * 1200;
         },
         ""},
        {"65,536 blocks",
         [](Config& c) {
             c.max_data_per_block = 1;
             c.max_frame_bytes = 65535 * 1200 + 1;
         },
         kBlocks},
        {"zero key, encrypted", [](Config& c) { c.key.fill(0); }, kZeroKey},
        {"zero key, plain",
         [](Config& c) {
             c.key.fill(0);
             c.encrypt = false;
         },
         ""},
        {"one key byte set",
         [](Config& c) {
             c.key.fill(0);
             c.key[15] = 1;
         },
         ""},
        // Earlier checks win over later ones.
        {"odd and no data",
         [](Config& c) {
             c.shard_payload = 3;
             c.max_data_per_block = 0;
         },
         kOdd},
        {"too large and zero key",
         [](Config& c) {
             c.shard_payload = 2000;
             c.key.fill(0);
         },
         kTooLarge},
        {"no frame bytes and zero key",
         [](Config& c) {
             c.max_frame_bytes = 0;
             c.key.fill(0);
         },
         kNoFrame},
    };
    for (const auto& c : cases) {
        Config config = valid_config();
        c.change(config);
        const auto result = validate_config(config);
        if (c.message.empty()) {
            EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error().debug_string();
        } else {
            ASSERT_FALSE(result.has_value()) << c.name;
            EXPECT_EQ(result.error(), KestrolanError::invalid_arg(c.message)) << c.name;
        }
    }
}

TEST(ValidateConfig, WorksOutRecoveryAndBlockCount) {
    Config c = valid_config();
    c.max_data_per_block = 200;
    c.recovery_pct = 27;
    EXPECT_EQ(validate_config(c)->recovery_per_block, 54u);
    c.max_data_per_block = 1;
    EXPECT_EQ(validate_config(c)->max_blocks_per_frame, 55'925u);
    c.recovery_pct = 1;  // ceiling of 0.01
    EXPECT_EQ(validate_config(c)->recovery_per_block, 1u);
}

TEST(Config, DestroyingItWipesKeyAndSalt) {
    alignas(Config) unsigned char storage[sizeof(Config)];
    Config* config = new (storage) Config(valid_config());
    const std::size_t key_at = reinterpret_cast<unsigned char*>(config->key.data()) - storage;
    const std::size_t salt_at = reinterpret_cast<unsigned char*>(&config->salt) - storage;
    const std::size_t shard_at = reinterpret_cast<unsigned char*>(&config->shard_payload) - storage;
    config->~Config();
    for (std::size_t i = 0; i < 16; ++i) EXPECT_EQ(storage[key_at + i], 0) << i;
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(storage[salt_at + i], 0) << i;
    // Only the secrets are wiped.
    std::size_t shard = 0;
    std::memcpy(&shard, storage + shard_at, sizeof shard);
    EXPECT_EQ(shard, 1200u);
}

}  // namespace
}  // namespace kestrolan::media
