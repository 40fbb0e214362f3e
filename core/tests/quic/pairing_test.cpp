// PIN pairing end to end against the loopback pairing host, and the
// pairing message codecs.
#include "quic/pairing.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <stop_token>

#include "quic/identity.h"
#include "testing/pair_host.h"
#include "testing/wait_until.h"

namespace kestrolan::quic {
namespace {

using testing::PairHostRecord;
using testing::PairHostScript;
using testing::QuicTestHost;
using namespace std::chrono_literals;
namespace kt = kestrolan::testing;

// The client identity is made on the first call and shared by all tests that use it, so its
// fingerprint can be worked out again at any time. Initialising a function-local static is
// thread-safe, which matters because one test calls this from a second thread.
const ClientIdentity& client_identity() {
    static const ClientIdentity identity = generate_identity().value();
    return identity;
}

// Both ends of one run: `result` is what the client's pair() returned, `record` is what the host
// saw, and `host_fp` is the fingerprint a successful result has to equal. Lock the record's mutex
// before reading its fields directly.
struct PairRun {
    std::expected<Fingerprint, KestrolanError> result;
    std::shared_ptr<PairHostRecord> record;
    Fingerprint host_fp;
};

// Pairs against a fresh host following `script`, then waits for the host to
// see the connection end (every client closes or goes silent, and silence
// ends in the host's idle time-out). The host answers at once, so the
// pairing time-out is only a hang guard unless `options` says otherwise.
PairRun pair_with(PairHostScript script, std::string_view pin,
                  PairOptions options = {
                      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kt::kHangGuard)}) {
    // The record is shared with the host's handler and returned in PairRun, so it outlives `host`,
    // which is destroyed when this function returns.
    auto record = std::make_shared<PairHostRecord>();
    const ClientIdentity host_identity = generate_identity().value();
    // The fingerprint given to the handler is derived from the same certificate the endpoint is
    // started with. If the two differed, the pairing would fail even with the right PIN.
    const Fingerprint host_fp = fingerprint_of_pem(host_identity.cert_pem).value();
    auto host = QuicTestHost::start(testing::pair_host_handler(std::move(script), record, host_fp),
                                    {.identity = host_identity, .foreign_key_pem = std::nullopt})
                    .value();
    auto result = pair("127.0.0.1", host->port(), client_identity(), pin, "Living room", options);
    // This is EXPECT and not ASSERT because gtest's ASSERT macros return without a value, which
    // does not compile in a function returning PairRun. A failure therefore carries on, and the
    // tests check `close` again before dereferencing it.
    EXPECT_TRUE(kt::wait_until([&] { return record->with([](PairHostRecord& r) { return r.close.has_value(); }); }))
        << "the host never saw the connection end";
    return PairRun{std::move(result), record, host_fp};
}

TEST(Pairing, RightPinGivesTheHostFingerprintAndClosesWithCodeZero) {
    const PairRun run = pair_with({.pin = "4821"}, "4821");
    ASSERT_TRUE(run.result.has_value()) << run.result.error().debug_string();
    EXPECT_EQ(*run.result, run.host_fp);
    // A const shared_ptr still gives a mutable record, which is what allows the mutex to be locked
    // through a const PairRun.
    auto& r = *run.record;
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.client_name, "Living room");
    // The host saw this fingerprint on the connection's side, so it is compared with one computed
    // here from the client's own certificate.
    EXPECT_EQ(r.client_fingerprint, fingerprint_of_pem(client_identity().cert_pem).value());
    EXPECT_TRUE(r.proof_valid);
    ASSERT_TRUE(r.close.has_value());
    EXPECT_EQ(r.close->kind(), ConnectionError::Kind::ApplicationClosed);
    EXPECT_EQ(r.close->code(), 0u);
    EXPECT_EQ(r.close->reason(), "pair done");
}

TEST(Pairing, WrongPinFailsBeforeAnyProofIsSent) {
    // The PINs differ only in the last digit. The client must notice this from the host's
    // challenge, because the host receives no proof at all. The close reason is the same as after
    // a success, so only the code, 1 instead of 0, tells the host that the pairing failed.
    const PairRun run = pair_with({.pin = "4821"}, "4822");
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), KestrolanError::crypto());
    auto& r = *run.record;
    std::lock_guard lock(r.mutex);
    EXPECT_FALSE(r.proof_received);
    ASSERT_TRUE(r.close.has_value());
    EXPECT_EQ(r.close->code(), 1u);
    EXPECT_EQ(r.close->reason(), "pair done");
}

// Gives `head` followed by 0x41 up to `total` bytes. For example, a 7-byte head and a total of 72
// leave 65 filler bytes, enough for a 33-byte SPAKE2 message and a 32-byte tag. A total below the
// head's length would cut the head.
std::vector<std::uint8_t> bytes(std::initializer_list<std::uint8_t> head, std::size_t total) {
    std::vector<std::uint8_t> out(head);
    out.resize(total, 0x41);
    return out;
}

TEST(Pairing, HostAnswersThatAreWrongOrRefusingFail) {
    struct Case {
        const char* name;
        PairHostScript script;
        KestrolanError expected;
    };
    // A PairResult is exactly six bytes: four of magic, the type 0x13 and the answer. This one
    // stops before the answer, and the next one has a byte too many.
    const auto too_short_result = std::vector<std::uint8_t>{'K', 'S', 'L', 'c', 0x13};
    const auto long_result = std::vector<std::uint8_t>{'K', 'S', 'L', 'c', 0x13, 1, 0};
    // The layout is valid, so decoding succeeds. The SPAKE2 message starts with 0x41, the byte
    // that marks side A, and the client expects side B. The refusal therefore comes from the key
    // exchange as a crypto error, not as an invalid argument.
    std::vector<std::uint8_t> side_a_challenge = PairChallenge::encode(std::vector<std::uint8_t>(33, 0x41), {});
    // Every script uses the PIN the client will enter, so only the altered answer can cause the
    // failure. In the short challenge, 7 + 33 bytes out of 71 leave 31 for a tag that needs 32. A
    // host that refuses gives the same crypto error as a wrong PIN.
    const Case cases[] = {
        {"challenge of the wrong type",
         {.pin = "1", .challenge_override = bytes({'K', 'S', 'L', 'c', 0x12}, 72)},
         KestrolanError::invalid_arg("bad PairChallenge")},
        {"challenge without its length",
         {.pin = "1", .challenge_override = bytes({'K', 'S', 'L', 'c', 0x11, 33}, 6)},
         KestrolanError::invalid_arg("truncated field")},
        {"challenge announcing 60 bytes in 50",
         {.pin = "1", .challenge_override = bytes({'K', 'S', 'L', 'c', 0x11, 60, 0}, 50)},
         KestrolanError::invalid_arg("field overruns message")},
        {"challenge one byte short",
         {.pin = "1", .challenge_override = bytes({'K', 'S', 'L', 'c', 0x11, 33, 0}, 71)},
         KestrolanError::invalid_arg("bad PairChallenge confirm")},
        {"host message from side A", {.pin = "1", .challenge_override = side_a_challenge}, KestrolanError::crypto()},
        {"host refuses", {.pin = "1", .accept = false}, KestrolanError::crypto()},
        {"result too long",
         {.pin = "1", .result_override = long_result},
         KestrolanError::invalid_arg("bad PairResult")},
        {"result too short",
         {.pin = "1", .result_override = too_short_result},
         KestrolanError::invalid_arg("bad PairResult")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PairRun run = pair_with(c.script, "1");
        ASSERT_FALSE(run.result.has_value());
        EXPECT_EQ(run.result.error(), c.expected) << run.result.error().debug_string();
    }
}

TEST(Pairing, SilentHostTimesOut) {
    // The clock starts before the host does, so the measured time includes the setup as well as
    // the pairing. That cannot break the lower bound checked below, and no upper bound is checked
    // because pair_with also waits for the host's idle time-out.
    const auto started = std::chrono::steady_clock::now();
    const PairRun run = pair_with({.pin = "1", .silent = true}, "1", {.timeout = 500ms});
    ASSERT_FALSE(run.result.has_value());
    EXPECT_EQ(run.result.error(), KestrolanError::timeout());
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    // Abandoned, not closed: the host hears no "pair done", nor anything
    // else, until its idle time-out ends the connection.
    auto& r = *run.record;
    std::lock_guard lock(r.mutex);
    ASSERT_TRUE(r.close.has_value());
    EXPECT_EQ(r.close->kind(), ConnectionError::Kind::TimedOut) << r.close->text();
}

// The program ends while the host has yet to answer: the pairing gives up
// at once and the host hears the client close, not its own idle time-out.
TEST(Pairing, StoppedWhileTheHostThinksClosesTheConnection) {
    // The setup is repeated here because pair_with blocks inside pair(), while this test has to
    // request the stop during that call.
    auto record = std::make_shared<PairHostRecord>();
    const ClientIdentity host_identity = generate_identity().value();
    auto host = QuicTestHost::start(testing::pair_host_handler({.pin = "1", .silent = true}, record,
                                                               fingerprint_of_pem(host_identity.cert_pem).value()),
                                    {.identity = host_identity, .foreign_key_pem = std::nullopt})
                    .value();
    std::stop_source program_ends;
    // The lambda borrows `host` and `program_ends`. `pairing` is declared after them and so is
    // destroyed first, and the destructor of a future from std::async waits for its task. An early
    // return from an ASSERT thus cannot leave the thread with dangling references.
    auto pairing = std::async(std::launch::async, [&] {
        return pair("127.0.0.1", host->port(), client_identity(), "1", "Living room",
                    {.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kt::kHangGuard),
                     .stop = program_ends.get_token()});
    });
    // A recorded client name proves that the request has reached the host, so the stop lands while
    // the client waits for the challenge and not while it is still connecting.
    ASSERT_TRUE(
        kt::wait_until([&] { return record->with([](PairHostRecord& r) { return r.client_name.has_value(); }); }));
    program_ends.request_stop();
    ASSERT_EQ(pairing.wait_for(kt::kHangGuard), std::future_status::ready);
    // The closed error shows that the stop ended the pairing, since running out of time gives
    // timeout() instead.
    EXPECT_EQ(pairing.get().error(), KestrolanError::closed());
    ASSERT_TRUE(kt::wait_until([&] { return record->with([](PairHostRecord& r) { return r.close.has_value(); }); }));
    auto& r = *record;
    std::lock_guard lock(r.mutex);
    EXPECT_EQ(r.close->kind(), ConnectionError::Kind::ApplicationClosed) << r.close->text();
    EXPECT_EQ(r.close->code(), 0u);
    EXPECT_EQ(r.close->reason(), "client closed");
}

TEST(Pairing, UnusableArgumentsFailBeforeConnecting) {
    struct Case {
        const char* name;
        std::string host;
        ClientIdentity identity;
        KestrolanError expected;
    };
    // No host is started here, so each case must fail on its arguments alone. An error of
    // "host:port" means the text was not accepted as an address, while "connect" means it was read
    // and then refused. The first case keeps a valid key so that only the certificate is at fault.
    const Case cases[] = {
        {"certificate text without a certificate",
         "127.0.0.1",
         {"nothing", client_identity().key_pem},
         KestrolanError::invalid_arg("client cert pem")},
        {"host name instead of an address", "example.org", client_identity(), KestrolanError::invalid_arg("host:port")},
        {"bare IPv6 address", "::1", client_identity(), KestrolanError::invalid_arg("host:port")},
        {"bracketed IPv6 address", "[::1]", client_identity(), KestrolanError::invalid_arg("connect")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = pair(c.host, 9777, c.identity, "1234", "x", {.timeout = 5s});
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error(), c.expected) << result.error().debug_string();
    }
    // A key that does not belong to the certificate: the endpoint's own text.
    const ClientIdentity other = generate_identity().value();
    // Both PEM texts are valid on their own and only their combination is wrong. Just the start of
    // the message is compared, so the detail after "client auth: " may vary.
    auto result = pair("127.0.0.1", 9777, {client_identity().cert_pem, other.key_pem}, "1234", "x", {.timeout = 5s});
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().debug_string().starts_with("Io(Custom { kind: Other, error: \"client auth: "))
        << result.error().debug_string();
}

// Pairing reads a scope inside the brackets more loosely than the engine:
// an interface name passes, so only the IPv4 endpoint refuses the address.
TEST(Pairing, HostTextIsReadByThePairingRule) {
    struct Case {
        std::string host;
        KestrolanError expected;
    };
    // The port is an argument of its own, so an address that already carries one is not accepted,
    // and neither is an IPv4 part padded with zeros. An empty scope passes the reading just as an
    // interface name does.
    const Case cases[] = {
        {"[fe80::1%lo]", KestrolanError::invalid_arg("connect")},
        {"[fe80::1%]", KestrolanError::invalid_arg("connect")},
        {"127.0.0.1:9777", KestrolanError::invalid_arg("host:port")},
        {"127.000.0.1", KestrolanError::invalid_arg("host:port")},
    };
    for (const Case& c : cases) {
        auto result = pair(c.host, 9777, client_identity(), "1234", "x", {.timeout = 5s});
        ASSERT_FALSE(result.has_value()) << c.host;
        EXPECT_EQ(result.error(), c.expected) << c.host << ": " << result.error().debug_string();
    }
}

TEST(PairingMessages, RequestCutsTheNameByteWise) {
    const std::vector<std::uint8_t> spake(33, 0x41);
    struct Case {
        const char* name;
        std::string client_name;
        std::size_t sent_name_bytes;
    };
    // The name is capped at 64 bytes, not characters. The last name has 65 bytes, so the cut keeps
    // 0xC3 and drops 0xA9, and what is sent ends in half a character.
    const Case cases[] = {
        {"empty", "", 0},
        {"70 ASCII characters", std::string(70, 'a'), 64},
        // 63 ASCII bytes and a two-byte character: cut inside the character.
        {"multi-byte character across byte 64", std::string(63, 'a') + "\xC3\xA9", 64},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto payload = PairRequest::encode(c.client_name, spake);
        // The fixed 8 bytes are four of magic, one of type, one for the name's length and two for
        // the message's length. A 70-character name gives 8 + 64 + 33 = 105 bytes.
        ASSERT_EQ(payload.size(), 8 + c.sent_name_bytes + 33);
        EXPECT_EQ(std::vector<std::uint8_t>(payload.begin(), payload.begin() + 5),
                  (std::vector<std::uint8_t>{'K', 'S', 'L', 'c', 0x10}));
        EXPECT_EQ(payload[5], c.sent_name_bytes);
        EXPECT_EQ(std::string(payload.begin() + 6, payload.begin() + 6 + static_cast<long>(c.sent_name_bytes)),
                  c.client_name.substr(0, c.sent_name_bytes));
        // The message length is 16 bits with the low byte first, so 33 is sent as 33, 0.
        EXPECT_EQ(payload[6 + c.sent_name_bytes], 33);
        EXPECT_EQ(payload[7 + c.sent_name_bytes], 0);
    }
}

TEST(PairingMessages, ChallengeChecksInOrder) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> payload;
        std::optional<std::string_view> error;
    };
    // Each payload gets past the earlier checks and fails at the next one. With m = 60, only 43
    // bytes follow the 7-byte head, so the field overruns. With m = 40 the message fits but leaves
    // 3 bytes, and the tag needs exactly 32. Reordering the checks in decode would change which
    // error is reported.
    const Case cases[] = {
        {"four bytes", {'K', 'S', 'L', 'c'}, "bad PairChallenge"},
        {"wrong magic", bytes({'K', 'S', 'L', '1', 0x11, 33, 0}, 72), "bad PairChallenge"},
        {"no length", bytes({'K', 'S', 'L', 'c', 0x11, 33}, 6), "truncated field"},
        {"m = 60 in 50 bytes", bytes({'K', 'S', 'L', 'c', 0x11, 60, 0}, 50), "field overruns message"},
        {"m = 40 in 50 bytes", bytes({'K', 'S', 'L', 'c', 0x11, 40, 0}, 50), "bad PairChallenge confirm"},
        {"m = 33, 71 bytes", bytes({'K', 'S', 'L', 'c', 0x11, 33, 0}, 71), "bad PairChallenge confirm"},
        {"m = 33, 73 bytes", bytes({'K', 'S', 'L', 'c', 0x11, 33, 0}, 73), "bad PairChallenge confirm"},
        {"m = 33, 72 bytes", bytes({'K', 'S', 'L', 'c', 0x11, 33, 0}, 72), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto decoded = PairChallenge::decode(c.payload);
        if (c.error) {
            ASSERT_FALSE(decoded.has_value());
            EXPECT_EQ(decoded.error(), KestrolanError::invalid_arg(*c.error));
        } else {
            ASSERT_TRUE(decoded.has_value());
            EXPECT_EQ(decoded->spake_msg.size(), 33u);
        }
    }
    // The first and last tag bytes are marked with different values, so a tag copied one byte off
    // or cut short would not compare equal.
    pake::Tag tag{};
    tag[0] = 9;
    tag[31] = 7;
    const std::vector<std::uint8_t> msg(33, 0x42);
    auto round = PairChallenge::decode(PairChallenge::encode(msg, tag));
    ASSERT_TRUE(round.has_value());
    EXPECT_EQ(round->spake_msg, msg);
    EXPECT_EQ(round->host_tag, tag);
}

TEST(PairingMessages, ResultAndProofLayouts) {
    struct Case {
        std::vector<std::uint8_t> payload;
        std::optional<bool> ok;
    };
    // Any answer byte other than 0 means accepted, as 0xFF shows. A 0 is a valid message that
    // decodes to false, unlike a wrong length or type, which is an error.
    const Case cases[] = {
        {{'K', 'S', 'L', 'c', 0x13, 1}, true},         {{'K', 'S', 'L', 'c', 0x13, 0xFF}, true},
        {{'K', 'S', 'L', 'c', 0x13, 0}, false},        {{'K', 'S', 'L', 'c', 0x13, 1, 0}, std::nullopt},
        {{'K', 'S', 'L', 'c', 0x12, 1}, std::nullopt}, {{}, std::nullopt},
    };
    for (const Case& c : cases) {
        auto decoded = PairResult::decode(c.payload);
        if (c.ok) {
            // `decoded` equals a bool only if it holds a value, so an error cannot pass for a
            // refusal here.
            EXPECT_EQ(decoded, *c.ok);
        } else {
            EXPECT_EQ(decoded, std::unexpected(KestrolanError::invalid_arg("bad PairResult")));
        }
    }
    pake::Tag tag{};
    tag.fill(0xEE);
    const auto proof = PairProof::encode(tag);
    EXPECT_EQ(std::vector<std::uint8_t>(proof.begin(), proof.begin() + 5),
              (std::vector<std::uint8_t>{'K', 'S', 'L', 'c', 0x12}));
    EXPECT_EQ(PairProof::decode(proof), tag);
}

}  // namespace
}  // namespace kestrolan::quic
