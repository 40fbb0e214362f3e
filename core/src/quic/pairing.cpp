/*
 * Pairs the client with a host by a PIN and yields the fingerprint of the host's certificate.
 * pair() owns a private io_context, runs the pair_steps coroutine on it until it finishes, the
 * deadline passes or a stop is requested, and so offers a blocking call. The steps go handshake,
 * request, challenge, proof, result, and report through a PairRun that lives in pair(). The Pair*
 * types turn the messages into bytes and back, with exact length checks when decoding.
 */
#include "quic/pairing.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <optional>

#include "base/host_address.h"
#include "quic/endpoint.h"
#include "quic/identity.h"
#include "quic/io.h"

namespace kestrolan::quic {
namespace {

// Decoders call this before reading any field; a true result guarantees at least 5 bytes, the
// magic and the type.
bool has_header(std::span<const std::uint8_t> payload, std::uint8_t type) {
    return payload.size() >= 5 && std::equal(kControlMagic.begin(), kControlMagic.end(), payload.begin()) &&
           payload[4] == type;
}

std::vector<std::uint8_t> header(std::uint8_t type) {
    std::vector<std::uint8_t> out(kControlMagic.begin(), kControlMagic.end());
    out.push_back(type);
    return out;
}

// Shared between pair() and the coroutine. It holds references and views, so what they point to
// must outlive the run. An empty `outcome` means the steps have not finished, which is how pair()
// recognises a time-out or a stop.
struct PairRun {
    const Fingerprint& client_fp;
    std::span<const std::uint8_t> pin;
    std::string_view client_name;
    std::optional<Connection> established;
    std::optional<std::expected<Fingerprint, KestrolanError>> outcome;
};

// Steps from the connection attempt to the host's answer; `run.outcome` is
// set when they finish.
asio::awaitable<void> pair_steps(Endpoint endpoint, Observed observed, asio::ip::udp::endpoint address, PairRun& run) {
    // Records the error and returns void, which allows `co_return fail(...)` to end the coroutine
    // in one statement.
    const auto fail = [&](KestrolanError error) { run.outcome = std::unexpected(std::move(error)); };

    auto conn = endpoint.connect(address, kServerName);
    if (!conn) co_return fail(KestrolanError::invalid_arg("connect"));
    if (auto hs = co_await conn->handshake(); !hs) co_return fail(hs.error().handshake_error());
    // Kept outside the coroutine so that pair() can still close the connection after the steps
    // have ended or been interrupted.
    run.established = *conn;

    // Filled in by the certificate check during the handshake, so it can be read only after that
    // has succeeded.
    const std::optional<Fingerprint> host_fp = observed->load();
    if (!host_fp) co_return fail(KestrolanError::crypto());

    auto bi = co_await conn->open_bi();
    if (!bi) co_return fail(KestrolanError::io(bi.error().to_io_error()));

    // The exchange is bound to the PIN and to both certificate fingerprints, which is why the
    // host's must be known before it starts.
    auto state = pake::start(true, run.pin, run.client_fp, *host_fp);
    if (!state) co_return fail(state.error());

    const auto request = PairRequest::encode(run.client_name, state->msg());
    if (auto sent = co_await write_msg(bi->send, request); !sent) co_return fail(KestrolanError::io(sent.error()));

    auto challenge_bytes = co_await read_msg(bi->recv);
    if (!challenge_bytes) co_return fail(KestrolanError::io(challenge_bytes.error()));
    auto challenge = PairChallenge::decode(*challenge_bytes);
    if (!challenge) co_return fail(challenge.error());

    // Finishing consumes the state, so its message had to be taken for the request beforehand.
    auto tags = std::move(*state).finish(challenge->spake_msg);
    if (!tags) co_return fail(KestrolanError::crypto());
    // The host proves knowledge of the PIN first; we send nothing otherwise.
    if (!pake::verify(challenge->host_tag, tags->host_tag)) co_return fail(KestrolanError::crypto());

    const auto proof = PairProof::encode(tags->client_tag);
    if (auto sent = co_await write_msg(bi->send, proof); !sent) co_return fail(KestrolanError::io(sent.error()));

    auto result_bytes = co_await read_msg(bi->recv);
    if (!result_bytes) co_return fail(KestrolanError::io(result_bytes.error()));
    auto ok = PairResult::decode(*result_bytes);
    if (!ok) co_return fail(ok.error());
    // A well-formed refusal by the host is reported as the same crypto error as a failed tag
    // check.
    if (!*ok) co_return fail(KestrolanError::crypto());
    run.outcome = *host_fp;
}

}  // namespace

std::vector<std::uint8_t> PairRequest::encode(std::string_view client_name, std::span<const std::uint8_t> spake_msg) {
    // Cut byte-wise, as the host reads it; a split character is the host's
    // concern, not a reason to refuse the name.
    const std::string_view name = client_name.substr(0, std::min(client_name.size(), kMaxClientName));
    std::vector<std::uint8_t> out = header(kPairRequestType);
    // The name's length has a single byte, so kMaxClientName must stay at or below 255.
    out.push_back(static_cast<std::uint8_t>(name.size()));
    out.insert(out.end(), name.begin(), name.end());
    out.push_back(static_cast<std::uint8_t>(spake_msg.size()));
    out.push_back(static_cast<std::uint8_t>(spake_msg.size() >> 8));
    out.insert(out.end(), spake_msg.begin(), spake_msg.end());
    return out;
}

// The layout is header (5), name length (1), name (n), message length (2), message (m). A 3-byte
// name and a 33-byte message put the second length at offsets 9 and 10 and make 44 bytes in all.
std::expected<PairRequest, KestrolanError> PairRequest::decode(std::span<const std::uint8_t> p) {
    if (!has_header(p, kPairRequestType)) return std::unexpected(KestrolanError::invalid_arg("bad PairRequest"));
    if (p.size() < 6) return std::unexpected(KestrolanError::invalid_arg("truncated field"));
    const std::size_t n = p[5];
    if (p.size() < 8 + n) return std::unexpected(KestrolanError::invalid_arg("truncated field"));
    const std::size_t m = p[6 + n] | (p[7 + n] << 8);
    // Demands equality, so trailing bytes are refused just like a message that is cut short.
    if (p.size() != 8 + n + m) return std::unexpected(KestrolanError::invalid_arg("field overruns message"));
    PairRequest out;
    out.client_name.assign(p.begin() + 6, p.begin() + 6 + static_cast<std::ptrdiff_t>(n));
    out.spake_msg.assign(p.begin() + 8 + static_cast<std::ptrdiff_t>(n), p.end());
    return out;
}

std::vector<std::uint8_t> PairChallenge::encode(std::span<const std::uint8_t> spake_msg, const pake::Tag& host_tag) {
    std::vector<std::uint8_t> out = header(kPairChallengeType);
    out.push_back(static_cast<std::uint8_t>(spake_msg.size()));
    out.push_back(static_cast<std::uint8_t>(spake_msg.size() >> 8));
    out.insert(out.end(), spake_msg.begin(), spake_msg.end());
    out.insert(out.end(), host_tag.begin(), host_tag.end());
    return out;
}

std::expected<PairChallenge, KestrolanError> PairChallenge::decode(std::span<const std::uint8_t> p) {
    if (!has_header(p, kPairChallengeType)) return std::unexpected(KestrolanError::invalid_arg("bad PairChallenge"));
    if (p.size() < 7) return std::unexpected(KestrolanError::invalid_arg("truncated field"));
    const std::size_t m = p[5] | (p[6] << 8);
    // Tells a message length that runs past the end apart from a tag of the wrong size, checked
    // next. With m = 33, 39 bytes fail here, 60 fail below, and only 72 (5 + 2 + 33 + 32) pass.
    if (m + 7 > p.size()) return std::unexpected(KestrolanError::invalid_arg("field overruns message"));
    if (p.size() != m + 39) return std::unexpected(KestrolanError::invalid_arg("bad PairChallenge confirm"));
    PairChallenge out;
    out.spake_msg.assign(p.begin() + 7, p.begin() + 7 + static_cast<std::ptrdiff_t>(m));
    std::copy(p.begin() + 7 + static_cast<std::ptrdiff_t>(m), p.end(), out.host_tag.begin());
    return out;
}

std::array<std::uint8_t, 37> PairProof::encode(const pake::Tag& client_tag) {
    std::array<std::uint8_t, 37> out{};
    std::copy(kControlMagic.begin(), kControlMagic.end(), out.begin());
    out[4] = kPairProofType;
    std::copy(client_tag.begin(), client_tag.end(), out.begin() + 5);
    return out;
}

std::expected<pake::Tag, KestrolanError> PairProof::decode(std::span<const std::uint8_t> p) {
    // 5 header bytes plus the 32-byte tag. The exact size also keeps the copy below from
    // overrunning `tag`.
    if (!has_header(p, kPairProofType) || p.size() != 37) {
        return std::unexpected(KestrolanError::invalid_arg("bad PairProof"));
    }
    pake::Tag tag{};
    std::copy(p.begin() + 5, p.end(), tag.begin());
    return tag;
}

std::array<std::uint8_t, 6> PairResult::encode(bool ok) {
    return {kControlMagic[0], kControlMagic[1], kControlMagic[2],
            kControlMagic[3], kPairResultType,  static_cast<std::uint8_t>(ok ? 1 : 0)};
}

std::expected<bool, KestrolanError> PairResult::decode(std::span<const std::uint8_t> p) {
    if (p.size() != 6 || !has_header(p, kPairResultType)) {
        return std::unexpected(KestrolanError::invalid_arg("bad PairResult"));
    }
    // Any non-zero byte counts as success, although encode() writes 1.
    return p[5] != 0;
}

std::expected<Fingerprint, KestrolanError> pair(std::string_view host, std::uint16_t port,
                                                const ClientIdentity& identity, std::string_view pin,
                                                std::string_view client_name, PairOptions options) {
    // Worked out before any network activity, so an unusable certificate fails without contacting
    // the host.
    auto client_fp = fingerprint_of_pem(identity.cert_pem);
    if (!client_fp) return std::unexpected(KestrolanError::invalid_arg("client cert pem"));

    // Declared first so that everything bound to it goes before it.
    asio::io_context context(1);

    const auto address = parse_host(host, port, AddressRule::Pairing);
    if (!address) return std::unexpected(address.error());

    // No pin is given, so the TLS layer accepts whichever certificate the host shows; the PIN
    // exchange then decides whether to believe it.
    auto client = client_pinned_with_identity(context.get_executor(), std::nullopt, &identity);
    if (!client) return std::unexpected(client.error().to_kestrolan_error());

    // One deadline covers the connection and all the messages together, not each step.
    const auto deadline = std::chrono::steady_clock::now() + options.timeout;
    const auto pin_bytes = std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size());
    PairRun run{*client_fp, pin_bytes, client_name, std::nullopt, std::nullopt};

    // Nothing runs until run_until below. The completion handler stops the context so that
    // run_until returns as soon as the steps end, even if the endpoint still has work pending.
    asio::co_spawn(context, pair_steps(client->endpoint, client->observed, udp_endpoint(*address), run),
                   [&context](std::exception_ptr) { context.stop(); });
    {
        // Runs at once when the stop was asked for before the pairing began.
        const std::stop_callback on_stop(options.stop, [&context] { context.stop(); });
        // The stop callback is unregistered when this block ends, so a stop requested later does
        // not cut the drain below short.
        context.run_until(deadline);
    }
    // A finished outcome wins over a stop that arrives at the same moment. This is settled before
    // the drain, because the interrupted steps may resume there and still set `outcome`.
    const bool stopped = !run.outcome && options.stop.stop_requested();
    if (!run.outcome && !stopped) {
        // Abandoned at once: no close, no drain. The steps' frame (and the
        // connection it holds) goes with the runtime.
        return std::unexpected(KestrolanError::timeout());
    }

    // Empty when the attempt ended before the handshake completed; there is then no connection to
    // close and no drain.
    if (run.established) {
        // A host left mid-exchange would wait for its idle time-out; it
        // hears the same close a session's end sends.
        if (stopped) {
            run.established->close(0, "client closed");
        } else {
            // `outcome` is certainly set here, as the time-out has already returned. The host sees
            // code 0 for a successful pairing and 1 for a failed one.
            run.established->close(run.outcome->has_value() ? 0 : 1, "pair done");
        }
        // Give the close a bounded chance to reach the host.
        context.restart();
        // The restart above is required: a stopped context would make run_for return at once. The
        // wait ends when the endpoint is idle or after `options.drain`, whichever comes first.
        asio::co_spawn(context, client->endpoint.wait_idle(), [&context](std::exception_ptr) { context.stop(); });
        context.run_for(options.drain);
    }
    if (stopped) return std::unexpected(KestrolanError::closed());
    return *run.outcome;
}

}  // namespace kestrolan::quic
