// The host side of PIN pairing for tests, with ways to misbehave.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quic/endpoint.h"
#include "testing/quic_host.h"

namespace kestrolan::testing {

struct PairHostScript {
    std::string pin;
    bool accept = true;   // PairResult ok byte
    bool silent = false;  // read the request, then never answer
    // Bytes to send instead of the real PairChallenge / PairResult payload.
    std::optional<std::vector<std::uint8_t>> challenge_override{};
    std::optional<std::vector<std::uint8_t>> result_override{};
};

// What the host saw, filled in as the exchange goes.
struct PairHostRecord {
    std::mutex mutex;
    std::optional<std::string> client_name;
    std::optional<quic::Fingerprint> client_fingerprint;
    bool proof_received = false;
    bool proof_valid = false;
    std::optional<quic::ConnectionError> close;

    template <class F>
    auto with(F&& f) {
        std::lock_guard lock(mutex);
        return f(*this);
    }
};

// A connection handler for QuicTestHost; `host_fingerprint` is the host's
// own certificate fingerprint (idB).
QuicTestHost::Handler pair_host_handler(PairHostScript script, std::shared_ptr<PairHostRecord> record,
                                        quic::Fingerprint host_fingerprint);

}  // namespace kestrolan::testing
