// SPAKE2 with key confirmation. The known answers were computed with an
// independent big-integer implementation of the same exchange (plain
// Edwards-curve arithmetic, HKDF and HMAC from a scripting language's
// standard library), so they pin the wire behaviour the hosts share.
#include "quic/pake.h"

#include <gtest/gtest.h>

#include <string>

namespace kestrolan::quic::pake {
namespace {

// Turns each pair of digits into one byte, so 64 digits give 32 bytes. A single digit left at the
// end is ignored, and std::stoi throws if a pair does not start with a hex digit.
std::vector<std::uint8_t> hex(std::string_view text) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

// Brings arrays of different lengths, such as 32-byte tags and 33-byte messages, to the type hex()
// returns so that the two can be compared.
template <std::size_t N>
std::vector<std::uint8_t> vec(const std::array<std::uint8_t, N>& a) {
    return {a.begin(), a.end()};
}

// Fixed inputs for the known answers; changing any of them invalidates the expected values below.
// The identities run from 0 to 31 and from 100 to 131, so swapping them or reversing their bytes
// would show in the result.
struct Fixture {
    std::vector<std::uint8_t> pin{'4', '8', '2', '1'};
    std::array<std::uint8_t, 32> id_a{};
    std::array<std::uint8_t, 32> id_b{};
    std::array<std::uint8_t, 64> random_a{};
    std::array<std::uint8_t, 64> random_b{};
    Fixture() {
        for (int i = 0; i < 32; ++i) {
            id_a[i] = static_cast<std::uint8_t>(i);
            id_b[i] = static_cast<std::uint8_t>(100 + i);
        }
        random_a.fill(1);
        random_b.fill(2);
    }
};

TEST(Pake, KnownAnswerForBothSides) {
    const Fixture f;
    // The scalar is checked by itself first, so a failure here points to the PIN derivation and
    // not to the exchange.
    EXPECT_EQ(vec(password_scalar(f.pin)), hex("b03ba4c5c5ab9412f75778df675a7e2f0eb5770f5b1e549fb87d41da4871c71f"));

    auto a = start_with_random(true, f.pin, f.id_a, f.id_b, f.random_a).value();
    auto b = start_with_random(false, f.pin, f.id_a, f.id_b, f.random_b).value();
    // The first byte names the side, 0x41 for A and 0x42 for B, and the 32 bytes after it are the
    // encoded point.
    EXPECT_EQ(vec(a.msg()), hex("415dd127310e2190b0bae47deace0e2e7bf2f77b8a9da6628625017d1fcadf8eb6"));
    EXPECT_EQ(vec(b.msg()), hex("42d35316c1a9a7085244daaa0ac12d3ea22154f2ad80b0e2f9d9635ee06031a980"));
    // The messages are copied out before either side finishes, because finishing is called on an
    // rvalue and uses up the state.
    const Message msg_a = a.msg();
    const Message msg_b = b.msg();

    auto done_a = std::move(a).finish_with_key(msg_b).value();
    auto done_b = std::move(b).finish_with_key(msg_a).value();
    const auto key = hex("d096df68e0d3735d52bae9afee1c2189bcb5879071021f027a0eb67cb8f92be7");
    EXPECT_EQ(vec(done_a.second), key);
    EXPECT_EQ(vec(done_b.second), key);
    // Each side computes both tags, the one it sends and the one it expects, so both results must
    // match the same two values.
    for (const Tags& t : {done_a.first, done_b.first}) {
        EXPECT_EQ(vec(t.host_tag), hex("8eb9a7e7a6d2173d777a60c38eb2557c1b039727f7b5ba3a2f4d6c7b267d160f"));
        EXPECT_EQ(vec(t.client_tag), hex("1782e398e9aaf48bbe9283ee0d6641827ba7531492efb3f721ff0aa339bd8636"));
    }
}

// Runs both sides with fresh randomness; the client's view of the inputs
// may differ from the host's.
std::pair<Tags, Tags> exchange(std::span<const std::uint8_t> client_pin, std::span<const std::uint8_t> host_pin,
                               const std::array<std::uint8_t, 32>& id_a, const std::array<std::uint8_t, 32>& id_b,
                               const std::array<std::uint8_t, 32>& host_id_b) {
    // Both sides name the identities in the same order, A then B, whichever role they play. Only
    // the PIN and the host's view of identity B can be made to differ.
    auto a = start(true, client_pin, id_a, id_b).value();
    auto b = start(false, host_pin, id_a, host_id_b).value();
    const Message msg_a = a.msg();
    const Message msg_b = b.msg();
    return {std::move(a).finish(msg_b).value(), std::move(b).finish(msg_a).value()};
}

TEST(Pake, TagsAgreeOnlyWhenEveryInputAgrees) {
    const Fixture f;
    const std::vector<std::uint8_t> other_pin{'4', '8', '2', '2'};
    // One flipped bit in the middle of the identity has to be enough to change both tags.
    auto other_b = f.id_b;
    other_b[17] ^= 0x80;

    const auto [same_client, same_host] = exchange(f.pin, f.pin, f.id_a, f.id_b, f.id_b);
    EXPECT_TRUE(verify(same_client.host_tag, same_host.host_tag));
    EXPECT_TRUE(verify(same_client.client_tag, same_host.client_tag));
    // The two tags differ even within one run, so sending back the tag just received does not
    // count as a confirmation.
    EXPECT_FALSE(verify(same_client.host_tag, same_client.client_tag));

    struct Case {
        const char* name;
        // Only a view of the PIN, so `f` and `other_pin` must outlive the table.
        std::span<const std::uint8_t> host_pin;
        std::array<std::uint8_t, 32> host_id_b;
    };
    const Case cases[] = {{"other PIN", other_pin, f.id_b}, {"other host certificate", f.pin, other_b}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto [client, host] = exchange(f.pin, c.host_pin, f.id_a, f.id_b, c.host_id_b);
        EXPECT_FALSE(verify(client.host_tag, host.host_tag));
        EXPECT_FALSE(verify(client.client_tag, host.client_tag));
    }
}

TEST(Pake, PeerMessagesThatCannotBeUsedAreRefused) {
    const Fixture f;
    auto host = start_with_random(false, f.pin, f.id_a, f.id_b, f.random_b).value();
    const Message good_b = host.msg();
    // Differs from a good message only in its side byte, so the point itself cannot be the cause
    // of the refusal.
    Message side_a = good_b;
    side_a[0] = kSideA;
    // y = 2 is not the y coordinate of any point on the curve.
    Message off_curve{};
    off_curve[0] = kSideB;
    off_curve[1] = 2;

    struct Case {
        const char* name;
        std::vector<std::uint8_t> peer;
    };
    const Case cases[] = {
        {"empty", {}},
        {"32 bytes", std::vector<std::uint8_t>(good_b.begin(), good_b.end() - 1)},
        {"34 bytes",
         [&] {
             std::vector<std::uint8_t> v(good_b.begin(), good_b.end());
             v.push_back(0);
             return v;
         }()},
        {"side A's byte", std::vector<std::uint8_t>(side_a.begin(), side_a.end())},
        {"not a point", std::vector<std::uint8_t>(off_curve.begin(), off_curve.end())},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Finishing consumes the client, so each case needs a new one. The fixed randomness keeps
        // them identical.
        auto client = start_with_random(true, f.pin, f.id_a, f.id_b, f.random_a).value();
        EXPECT_EQ(std::move(client).finish(c.peer), std::unexpected(KestrolanError::crypto()));
    }
    // And the host, symmetrically, wants side A.
    auto host_again = start_with_random(false, f.pin, f.id_a, f.id_b, f.random_b).value();
    // The host is given its own message, which holds a valid point but carries side B's byte.
    EXPECT_EQ(std::move(host_again).finish(good_b), std::unexpected(KestrolanError::crypto()));
}

TEST(Pake, ConfirmIsHmacOverLabelAndTranscript) {
    // HMAC-SHA-256 known answers (RFC 4231 test case 2: key "Jefe").
    const std::vector<std::uint8_t> key{'J', 'e', 'f', 'e'};
    const std::string data = "what do ya want for nothing?";
    // The published text is split into "what do ya" and the remaining 18 bytes. The known answer
    // matches only if confirm() hashes the label and the transcript back to back, with no
    // separator or length between them.
    const std::string label = data.substr(0, 10);
    const std::vector<std::uint8_t> rest(data.begin() + 10, data.end());
    EXPECT_EQ(vec(confirm(key, label, rest)), hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
}

TEST(Pake, VerifyComparesEveryByte) {
    Tag a{};
    a.fill(0x33);
    EXPECT_TRUE(verify(a, a));
    // One bit is flipped in the first, a middle and the last byte, so a comparison that stops
    // early or skips an end would be caught.
    for (std::size_t at : {0u, 15u, 31u}) {
        Tag b = a;
        b[at] ^= 1;
        EXPECT_FALSE(verify(a, b)) << at;
    }
}

}  // namespace
}  // namespace kestrolan::quic::pake
