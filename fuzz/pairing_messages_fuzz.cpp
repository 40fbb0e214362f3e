// The PIN pairing messages. The first byte picks the message, the rest is
// its payload; what decodes must encode back to a form that decodes to the
// same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "fuzz_input.h"
#include "quic/pairing.h"

namespace {

using namespace kestrolan::quic;

void request(std::span<const std::uint8_t> payload) {
    const auto decoded = PairRequest::decode(payload);
    // A payload that decode refuses is an accepted outcome; only one that decoded has to survive
    // the round trip.
    if (!decoded) return;
    const auto again = PairRequest::decode(PairRequest::encode(decoded->client_name, decoded->spake_msg));
    // The name may come back shortened: it must equal the first kMaxClientName bytes of the
    // decoded one, and a name within that limit must return whole, since substr stops at its end.
    // The spake_msg gets no such allowance.
    if (!again || again->spake_msg != decoded->spake_msg ||
        again->client_name != decoded->client_name.substr(0, kMaxClientName)) {
        std::abort();
    }
}

void challenge(std::span<const std::uint8_t> payload) {
    const auto decoded = PairChallenge::decode(payload);
    if (!decoded) return;
    const auto again = PairChallenge::decode(PairChallenge::encode(decoded->spake_msg, decoded->host_tag));
    if (!again || again->spake_msg != decoded->spake_msg || again->host_tag != decoded->host_tag) std::abort();
}

void proof(std::span<const std::uint8_t> payload) {
    const auto decoded = PairProof::decode(payload);
    if (!decoded) return;
    const auto again = PairProof::decode(PairProof::encode(*decoded));
    // Compares whole values, so the check reaches only as far as their own equality does.
    if (!again || *again != *decoded) std::abort();
}

void result(std::span<const std::uint8_t> payload) {
    const auto decoded = PairResult::decode(payload);
    if (!decoded) return;
    const auto again = PairResult::decode(PairResult::encode(*decoded));
    if (!again || *again != *decoded) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrolan::fuzz::FuzzInput in(data, size);
    const std::uint8_t which = in.byte();
    const auto payload = in.rest();
    // The remainder is 0 to 3, so one case always runs: a first byte of 6 picks proof. Empty input
    // reads as 0 and hands request an empty payload. A fifth message needs a larger modulus too.
    switch (which % 4) {
        case 0: request(payload); break;
        case 1: challenge(payload); break;
        case 2: proof(payload); break;
        case 3: result(payload); break;
    }
    return 0;
}
