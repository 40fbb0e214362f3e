/*
 * Turns a shared password and two identities into a pair of confirmation tags that match on both
 * ends only if the inputs did. The start functions derive a password scalar, blind a random public
 * element with it and leave the outbound message in the state object. Finishing consumes that
 * object, strips the peer's blinding, and hashes password, identities, both elements and the
 * shared point into a key from which both tags are made. Both sides must pass the two identities
 * in the same order.
 */
#include "quic/pake.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <optional>

namespace kestrolan::quic::pake {
namespace {

// The blinding points of the two sides, as the hosts use them.
constexpr Element kM{0x15, 0xcf, 0xd1, 0x8e, 0x38, 0x59, 0x52, 0x98, 0x2b, 0x6a, 0x8f, 0x8c, 0x78, 0x54, 0x96, 0x3b,
                     0x58, 0xe3, 0x43, 0x88, 0xc8, 0xe6, 0xda, 0xe8, 0x91, 0xdb, 0x75, 0x64, 0x81, 0xa0, 0x23, 0x12};
// Side A blinds with kM and side B with kN; finish_with_key therefore subtracts the opposite one.
// Both ends need identical bytes here.
constexpr Element kN{0xf0, 0x4f, 0x2e, 0x7e, 0xb7, 0x34, 0xb2, 0xa8, 0xf8, 0xb4, 0x72, 0xea, 0xf9, 0xc3, 0xc6, 0x32,
                     0x57, 0x6a, 0xc6, 0x4a, 0xea, 0x65, 0x0b, 0x49, 0x6a, 0x8a, 0x20, 0xff, 0x00, 0xe5, 0x83, 0xc3};

constexpr std::string_view kPasswordInfo = "SPAKE2 pw";

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> data) {
    Sha256 out{};
    gnutls_hash_fast(GNUTLS_DIG_SHA256, data.data(), data.size(), out.data());
    return out;
}

bool ensure_sodium() {
    // sodium_init returns 0 on first use and 1 when already initialised, so only a negative value
    // is failure. The static also makes concurrent first calls wait for one result.
    static const bool ready = sodium_init() >= 0;  // safe to repeat; first call wins
    return ready;
}

// Reduces a 64-byte little-endian integer modulo the group order.
Scalar reduce64(const std::array<std::uint8_t, 64>& wide) {
    // The input is far wider than the roughly 252-bit group order, so reducing 64 random bytes
    // leaves almost no bias.
    Scalar out{};
    crypto_core_ed25519_scalar_reduce(out.data(), wide.data());
    return out;
}

// p + s·q, or nothing when a point does not decode (or the product is the
// identity, which libsodium refuses).
std::optional<Element> add_scaled(const Element& p, const Scalar& s, const Element& q) {
    Element sq{};
    Element out{};
    // Scalars arrive already reduced, and clamping would change their bits, so the blinding added
    // by one side would no longer cancel on the other.
    if (crypto_scalarmult_ed25519_noclamp(sq.data(), s.data(), q.data()) != 0) return std::nullopt;
    if (crypto_core_ed25519_add(out.data(), p.data(), sq.data()) != 0) return std::nullopt;
    return out;
}

}  // namespace

Scalar password_scalar(std::span<const std::uint8_t> password) {
    std::uint8_t prk[32];
    // An empty salt is HMAC with an all-zero key, as HKDF prescribes; the
    // pointer only has to be valid.
    static const std::uint8_t kNoSalt = 0;
    // The datum type has no const form, hence the casts; the input is only read.
    gnutls_datum_t ikm{const_cast<std::uint8_t*>(password.data()), static_cast<unsigned>(password.size())};
    gnutls_datum_t salt{const_cast<std::uint8_t*>(&kNoSalt), 0};
    gnutls_hkdf_extract(GNUTLS_MAC_SHA256, &ikm, &salt, prk);
    gnutls_datum_t prk_datum{prk, sizeof prk};
    gnutls_datum_t info{reinterpret_cast<std::uint8_t*>(const_cast<char*>(kPasswordInfo.data())),
                        static_cast<unsigned>(kPasswordInfo.size())};
    std::array<std::uint8_t, 48> okm{};
    gnutls_hkdf_expand(GNUTLS_MAC_SHA256, &prk_datum, &info, okm.data(), okm.size());
    // Big-endian on the wire of the derivation, little-endian for libsodium.
    std::array<std::uint8_t, 64> wide{};
    // Reversal puts okm[47] in wide[0] and okm[0] in wide[47]; the top 16 bytes stay zero, so the
    // 384-bit value is unchanged.
    std::reverse_copy(okm.begin(), okm.end(), wide.begin());
    Scalar w = reduce64(wide);
    sodium_memzero(prk, sizeof prk);
    sodium_memzero(okm.data(), okm.size());
    sodium_memzero(wide.data(), wide.size());
    return w;
}

std::expected<PairingPake, KestrolanError> start(bool is_client, std::span<const std::uint8_t> password,
                                                 std::span<const std::uint8_t, 32> id_a,
                                                 std::span<const std::uint8_t, 32> id_b) {
    std::array<std::uint8_t, 64> random{};
    if (gnutls_rnd(GNUTLS_RND_KEY, random.data(), random.size()) != 0) {
        return std::unexpected(KestrolanError::crypto());
    }
    auto result = start_with_random(is_client, password, id_a, id_b, random);
    // start_with_random wipes its own working copy, so this buffer has to be cleared separately,
    // on success and failure alike.
    sodium_memzero(random.data(), random.size());
    return result;
}

std::expected<PairingPake, KestrolanError> start_with_random(bool is_client, std::span<const std::uint8_t> password,
                                                             std::span<const std::uint8_t, 32> id_a,
                                                             std::span<const std::uint8_t, 32> id_b,
                                                             std::span<const std::uint8_t, 64> random) {
    // Must come before the first libsodium call below.
    if (!ensure_sodium()) return std::unexpected(KestrolanError::crypto());
    PairingPake p;
    p.is_client_ = is_client;
    p.password_.assign(password.begin(), password.end());
    std::copy(id_a.begin(), id_a.end(), p.id_a_.begin());
    std::copy(id_b.begin(), id_b.end(), p.id_b_.begin());
    // A's identity goes first whichever side is running, otherwise the two ends would compute
    // their tags over different bytes.
    std::copy(id_a.begin(), id_a.end(), p.transcript_.begin());
    std::copy(id_b.begin(), id_b.end(), p.transcript_.begin() + 32);
    p.password_scalar_ = password_scalar(password);

    std::array<std::uint8_t, 64> wide{};
    std::copy(random.begin(), random.end(), wide.begin());
    p.secret_ = reduce64(wide);
    sodium_memzero(wide.data(), wide.size());

    Element base{};
    // A secret that reduces to zero is refused here, as its public element would be the identity.
    if (crypto_scalarmult_ed25519_base_noclamp(base.data(), p.secret_.data()) != 0) {
        return std::unexpected(KestrolanError::crypto());
    }
    // The element sent is secret·B + w·(own blinding point), where B is the curve's base point.
    auto own = add_scaled(base, p.password_scalar_, is_client ? kM : kN);
    if (!own) return std::unexpected(KestrolanError::crypto());
    p.own_element_ = *own;
    p.msg_[0] = is_client ? kSideA : kSideB;
    std::copy(own->begin(), own->end(), p.msg_.begin() + 1);
    return p;
}

// The default member initialisers run first, so the assignment's wipe works on zeroed fields and
// an empty password.
PairingPake::PairingPake(PairingPake&& other) noexcept { *this = std::move(other); }

PairingPake& PairingPake::operator=(PairingPake&& other) noexcept {
    if (this != &other) {
        // Clears the secrets being replaced before they are overwritten.
        wipe();
        is_client_ = other.is_client_;
        secret_ = other.secret_;
        password_ = std::move(other.password_);
        id_a_ = other.id_a_;
        id_b_ = other.id_b_;
        own_element_ = other.own_element_;
        password_scalar_ = other.password_scalar_;
        transcript_ = other.transcript_;
        msg_ = other.msg_;
        // Moving a std::array copies it, so the source would still hold the scalars without this.
        other.wipe();
    }
    return *this;
}

PairingPake::~PairingPake() { wipe(); }

// Covers the secret scalar, the password scalar and the password; the identities, transcript and
// message stay readable. Zeroing has to precede clear(), which only resets the length.
void PairingPake::wipe() {
    sodium_memzero(secret_.data(), secret_.size());
    sodium_memzero(password_scalar_.data(), password_scalar_.size());
    if (!password_.empty()) sodium_memzero(password_.data(), password_.size());
    password_.clear();
}

// Runs finish_with_key and zeroes the key in its result, handing back the tags alone.
std::expected<Tags, KestrolanError> PairingPake::finish(std::span<const std::uint8_t> peer_msg) && {
    auto done = std::move(*this).finish_with_key(peer_msg);
    if (!done) return std::unexpected(done.error());
    sodium_memzero(done->second.data(), done->second.size());
    return done->first;
}

std::expected<std::pair<Tags, std::array<std::uint8_t, 32>>, KestrolanError> PairingPake::finish_with_key(
    std::span<const std::uint8_t> peer_msg) && {
    PairingPake self = std::move(*this);  // consumed: secrets wiped when this returns
    // A client accepts only 0x42 and a host only 0x41, so a side's own message echoed back is
    // rejected.
    const std::uint8_t expected_side = self.is_client_ ? kSideB : kSideA;
    if (peer_msg.size() != 33 || peer_msg[0] != expected_side) return std::unexpected(KestrolanError::crypto());
    Element peer{};
    std::copy(peer_msg.begin() + 1, peer_msg.end(), peer.begin());

    // K = secret·(peer − w·(the peer's blinding point))
    Scalar neg_w{};
    // Subtraction is done by adding (−w)·point, which lets add_scaled serve both blinding and
    // unblinding.
    crypto_core_ed25519_scalar_negate(neg_w.data(), self.password_scalar_.data());
    auto unblinded = add_scaled(peer, neg_w, self.is_client_ ? kN : kM);
    sodium_memzero(neg_w.data(), neg_w.size());
    if (!unblinded) return std::unexpected(KestrolanError::crypto());
    Element k{};
    // With equal passwords the unblinded peer is its secret·B, so both ends reach the same product
    // of the two secrets. A wrong password normally raises no error here; it shows up as tags that
    // differ.
    if (crypto_scalarmult_ed25519_noclamp(k.data(), self.secret_.data(), unblinded->data()) != 0) {
        return std::unexpected(KestrolanError::crypto());
    }

    // x is the client's element and y the host's on both ends, so the hash input has one order
    // regardless of role.
    const Element& x = self.is_client_ ? self.own_element_ : peer;
    const Element& y = self.is_client_ ? peer : self.own_element_;
    // Six 32-byte parts fill the 192 bytes: three hashes, x, y and k. Hashing the password first
    // gives it a fixed length, so no length prefixes are needed.
    std::array<std::uint8_t, 192> input{};
    auto at = input.begin();
    for (const Sha256& h : {sha256(self.password_), sha256(self.id_a_), sha256(self.id_b_)}) {
        at = std::copy(h.begin(), h.end(), at);
    }
    at = std::copy(x.begin(), x.end(), at);
    at = std::copy(y.begin(), y.end(), at);
    std::copy(k.begin(), k.end(), at);
    std::array<std::uint8_t, 32> key = sha256(input);
    sodium_memzero(input.data(), input.size());
    sodium_memzero(k.data(), k.size());

    // Each side computes both tags, one to send and one to check against the peer's. The differing
    // labels keep one from standing in for the other.
    Tags tags{confirm(key, kHostLabel, self.transcript_), confirm(key, kClientLabel, self.transcript_)};
    return std::pair{tags, key};
}

Tag confirm(std::span<const std::uint8_t> key, std::string_view label, std::span<const std::uint8_t> transcript) {
    std::vector<std::uint8_t> data(label.begin(), label.end());
    data.insert(data.end(), transcript.begin(), transcript.end());
    Tag out{};
    gnutls_hmac_fast(GNUTLS_MAC_SHA256, key.data(), key.size(), data.data(), data.size(), out.data());
    return out;
}

bool verify(std::span<const std::uint8_t, 32> a, std::span<const std::uint8_t, 32> b) {
    // libsodium's comparison runs in constant time.
    return sodium_memcmp(a.data(), b.data(), 32) == 0;
}

}  // namespace kestrolan::quic::pake
