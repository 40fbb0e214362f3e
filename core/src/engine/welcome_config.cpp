/*
 * Builds the client's media session settings by copying the host's Welcome field by field and
 * adding the values fixed on this side, such as the client role and the frame size limit.
 */
#include "engine/welcome_config.h"

namespace kestrolan::engine {

media::Config session_config(const quic::Welcome& welcome) {
    media::Config config;
    config.key = welcome.key;
    config.shard_payload = welcome.shard_payload;
    config.max_frame_bytes = kMaxFrameBytes;
    config.salt = welcome.salt;
    config.reserved_after_salt = 0;
    config.max_data_per_block = welcome.max_data_per_block;
    config.recovery_pct = welcome.recovery_pct;
    config.gf16 = welcome.gf16;
    config.role = media::SessionRole::Client;
    config.reserved_after_role = 1;
    config.encrypt = welcome.encrypt;
    return config;
}

}  // namespace kestrolan::engine
