/*
 * Plays the host in a PIN pairing, following a script that can refuse, stay silent or send
 * substitute bytes. The handler starts one serve_pairing() coroutine per connection, which reads
 * the request, runs the PAKE, checks the client's proof and notes each stage in the shared record.
 * A failure before the challenge is out returns early and leaves the later fields unset.
 */
#include "testing/pair_host.h"

#include "quic/io.h"
#include "quic/pairing.h"
#include "quic/pake.h"

namespace kestrolan::testing {
namespace {

// Parameters are taken by value because the coroutine outlives the call that creates it.
asio::awaitable<void> serve_pairing(quic::Connection conn, PairHostScript script,
                                    std::shared_ptr<PairHostRecord> record, quic::Fingerprint host_fp) {
    if (!co_await conn.handshake()) co_return;
    const auto client_fp = conn.peer_fingerprint().value_or(quic::Fingerprint{});
    record->with([&](PairHostRecord& r) { r.client_fingerprint = conn.peer_fingerprint(); });

    auto bi = co_await conn.accept_bi();
    if (!bi) co_return;
    auto request_bytes = co_await quic::read_msg(bi->recv);
    if (!request_bytes) co_return;
    auto request = quic::PairRequest::decode(*request_bytes);
    if (!request) co_return;
    record->with([&](PairHostRecord& r) { r.client_name = request->client_name; });

    if (!script.silent) {
        const auto pin = std::span(reinterpret_cast<const std::uint8_t*>(script.pin.data()), script.pin.size());
        auto state = quic::pake::start(false, pin, client_fp, host_fp);
        if (!state) co_return;
        // Copied out before finish(), which consumes the state.
        const quic::pake::Message own = state->msg();
        auto tags = std::move(*state).finish(request->spake_msg);
        if (!tags) co_return;

        const auto challenge = script.challenge_override.value_or(quic::PairChallenge::encode(own, tags->host_tag));
        if (!co_await quic::write_msg(bi->send, challenge)) co_return;

        auto proof_bytes = co_await quic::read_msg(bi->recv);
        // A client that leaves without a proof still gets its close reason recorded below.
        if (proof_bytes) {
            auto proof = quic::PairProof::decode(*proof_bytes);
            const bool valid = proof && quic::pake::verify(*proof, tags->client_tag);
            record->with([&](PairHostRecord& r) {
                r.proof_received = true;
                r.proof_valid = valid;
            });
            // An accepting script still refuses a wrong proof unless result_override replaces the
            // bytes.
            const auto result = quic::PairResult::encode(script.accept && valid);
            const std::vector<std::uint8_t> result_bytes =
                script.result_override.value_or(std::vector<std::uint8_t>(result.begin(), result.end()));
            co_await quic::write_msg(bi->send, result_bytes);
        }
    }
    auto reason = co_await conn.closed();
    record->with([&](PairHostRecord& r) { r.close = std::move(reason); });
}

}  // namespace

QuicTestHost::Handler pair_host_handler(PairHostScript script, std::shared_ptr<PairHostRecord> record,
                                        quic::Fingerprint host_fingerprint) {
    // Each connection gets its own copy of the script but the same record, so a later connection
    // overwrites what an earlier one left.
    return [script = std::move(script), record = std::move(record), host_fingerprint](quic::Connection conn) {
        return serve_pairing(std::move(conn), script, record, host_fingerprint);
    };
}

}  // namespace kestrolan::testing
