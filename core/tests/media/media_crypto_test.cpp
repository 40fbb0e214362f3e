/*
 * Tests the opening side of the media encryption, AES-128-GCM with a nonce made of a four-byte
 * prefix and an eight-byte sequence number that is also the associated data. A slow reference
 * computes GCM tags and is first checked against published vectors. It then makes new tags for the
 * same ciphertexts under this framing, and SessionCrypto must open them. The fixture tests seal
 * with GnuTLS directly and check the round trip, tampering, wrong roles and output buffer sizes.
 */
#include "media/media_crypto.h"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrolan::media {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads two digits at a time, so a single digit left at the end is ignored. A pair that does not
// start with a hex digit makes std::stoi throw, which fails the test.
Bytes hex(std::string_view text) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
    }
    return out;
}

using Block = std::array<std::uint8_t, 16>;

// A slow, obviously-correct GCM tag computation (bitwise GHASH, AES via a
// one-block CBC with a zero IV), so that tags for our own nonce/AAD layout
// can be derived from the published vectors.
Block aes_block(const Bytes& key, const Block& in) {
    // CBC XORs the IV into the first block before encrypting. With a zero IV and a single block
    // that changes nothing, so the result is the bare AES of the input.
    gnutls_cipher_hd_t cipher = nullptr;
    gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
    Block zero_iv{};
    gnutls_datum_t iv{zero_iv.data(), 16};
    EXPECT_EQ(gnutls_cipher_init(&cipher, GNUTLS_CIPHER_AES_128_CBC, &k, &iv), 0);
    Block out{};
    EXPECT_EQ(gnutls_cipher_encrypt2(cipher, in.data(), 16, out.data(), 16), 0);
    gnutls_cipher_deinit(cipher);
    return out;
}

// Multiplies in GCM's field, where the top bit of byte 0 is the lowest power. Each round adds v to
// z if the current bit of x is set, then multiplies v by the field's variable, which in this bit
// order is a shift right.
Block gf_mul(const Block& x, const Block& y) {
    Block z{};
    Block v = y;
    for (int i = 0; i < 128; ++i) {
        if ((x[static_cast<std::size_t>(i / 8)] >> (7 - i % 8)) & 1) {
            for (std::size_t j = 0; j < 16; ++j) z[j] ^= v[j];
        }
        // The bit about to fall off must be read before the shift. If it was set, the result is
        // reduced by XORing 0xE1 into byte 0: a block with only the last bit set becomes 0xE1
        // followed by zeros.
        const bool lsb = v[15] & 1;
        // Runs from the last byte down, so v[j - 1] still holds its old value when its low bit
        // moves into v[j].
        for (std::size_t j = 15; j > 0; --j) v[j] = static_cast<std::uint8_t>((v[j] >> 1) | (v[j - 1] << 7));
        v[0] >>= 1;
        if (lsb) v[0] ^= 0xE1;
    }
    return z;
}

Block reference_tag(const Bytes& key, const Bytes& iv12, const Bytes& aad, const Bytes& ciphertext) {
    // The hash key is the encryption of the zero block; each absorbed block is XORed into y and
    // multiplied by it.
    const Block h = aes_block(key, Block{});
    Block y{};
    const auto absorb = [&](const Bytes& data) {
        // A short last block counts as padded with zeros, because its missing bytes leave y as it
        // was. Empty data runs no rounds at all, as for vectors without associated data.
        for (std::size_t at = 0; at < data.size(); at += 16) {
            for (std::size_t j = 0; j < 16 && at + j < data.size(); ++j) y[j] ^= data[at + j];
            y = gf_mul(y, h);
        }
    };
    absorb(aad);
    absorb(ciphertext);
    Block lengths{};
    // GCM closes the hash with both lengths in bits, as big-endian 64-bit numbers. Eight bytes of
    // associated data give 64, so byte 7 is 0x40.
    const std::uint64_t abits = aad.size() * 8, cbits = ciphertext.size() * 8;
    for (int i = 0; i < 8; ++i) {
        lengths[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(abits >> (56 - 8 * i));
        lengths[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(cbits >> (56 - 8 * i));
    }
    for (std::size_t j = 0; j < 16; ++j) y[j] ^= lengths[j];
    y = gf_mul(y, h);
    Block j0{};
    std::copy(iv12.begin(), iv12.end(), j0.begin());
    // For a 96-bit IV the first counter block is the IV followed by a 32-bit counter of 1. Its
    // encryption masks the hash to give the tag.
    j0[15] = 1;
    const Block mask = aes_block(key, j0);
    for (std::size_t j = 0; j < 16; ++j) y[j] ^= mask[j];
    return y;
}

// The published GCM test cases 2-4 (AES-128, 96-bit IV).
struct GcmVector {
    const char* name;
    const char* key;
    const char* iv;
    const char* plaintext;
    const char* aad;
    const char* ciphertext;
    const char* tag;
};

constexpr GcmVector kVectors[] = {
    {"case2", "00000000000000000000000000000000", "000000000000000000000000", "00000000000000000000000000000000", "",
     "0388dace60b6a392f328c2b971b2fe78", "ab6e47d42cec13bdf53a67b21257bddf"},
    {"case3", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
     "7ba637b391aafd255",
     "",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
     "73d58e091473f5985",
     "4d5c2af327cd64a62cf35abd2ba6fab4"},
    {"case4", "feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
     "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de65"
     "7ba637b39",
     "feedfacedeadbeeffeedfacedeadbeefabaddad2",
     "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0aac9"
     "73d58e091",
     "5bc94fbc3221a5db94fae95ae7121a47"},
};

TEST(GcmReference, ReproducesPublishedTags) {
    for (const auto& v : kVectors) {
        const Block tag = reference_tag(hex(v.key), hex(v.iv), hex(v.aad), hex(v.ciphertext));
        EXPECT_EQ(Bytes(tag.begin(), tag.end()), hex(v.tag)) << v.name;
    }
}

// Puts a published vector through our framing: the IV's first four bytes
// become the opening prefix (through salt and role), its last eight the
// sequence number, which is also the associated data.
std::uint32_t salt_for_prefix(const Bytes& iv) {
    // The first IV byte is the salt's lowest, so ca fe ba be gives 0xbebafeca. Widening before the
    // shift keeps the top byte out of the sign bit of an int.
    return std::uint32_t{iv[0]} | std::uint32_t{iv[1]} << 8 | std::uint32_t{iv[2]} << 16 | std::uint32_t{iv[3]} << 24;
}

std::uint64_t sequence_of(const Bytes& iv) {
    std::uint64_t s = 0;
    // The sequence is read big-endian, the first byte ending up highest: fa ce db ad de ca f8 88
    // gives 0xfacedbaddecaf888.
    for (std::size_t i = 4; i < 12; ++i) s = (s << 8) | iv[i];
    return s;
}

// Role whose opening direction bit equals bit 7 of the IV's first byte.
std::uint32_t role_for(const Bytes& iv) { return (iv[0] & 0x80) ? 0 : 1; }

TEST(SessionCrypto, OpensPublishedVectorsThroughOurNonceAndAad) {
    for (const auto& v : kVectors) {
        const Bytes key = hex(v.key), iv = hex(v.iv), ct = hex(v.ciphertext);
        const std::span<const std::uint8_t, 16> key16(key.data(), 16);
        // Bit 7 of the first prefix byte comes from the role and not from the salt, so the role
        // has to match the vector: an IV starting with 0xca needs role 0, one starting with 0x00
        // needs role 1.
        SessionCrypto crypto(key16, salt_for_prefix(iv), role_for(iv));
        const std::uint64_t sequence = sequence_of(iv);
        const auto prefix = crypto.opening_prefix();
        ASSERT_EQ(Bytes(prefix.begin(), prefix.end()), Bytes(iv.begin(), iv.begin() + 4));
        const auto nonce = media_nonce(crypto.opening_prefix(), sequence);
        EXPECT_EQ(Bytes(nonce.begin(), nonce.end()), iv) << v.name;

        const Bytes aad(iv.begin() + 4, iv.end());
        // The ciphertext depends only on key, nonce and plaintext, so it can be reused as it is.
        // The tag also covers the associated data, here the last eight IV bytes, and must be
        // computed again.
        const Block tag = reference_tag(key, iv, aad, ct);
        Bytes sealed = ct;
        sealed.insert(sealed.end(), tag.begin(), tag.end());
        auto opened = crypto.open(sequence, sealed);
        ASSERT_TRUE(opened.has_value()) << v.name;
        EXPECT_EQ(*opened, hex(v.plaintext)) << v.name;

        // The published tag was made with different associated data.
        Bytes published = ct;
        const Bytes published_tag = hex(v.tag);
        published.insert(published.end(), published_tag.begin(), published_tag.end());
        EXPECT_EQ(crypto.open(sequence, published).error(), KestrolanError::crypto()) << v.name;
    }
}

class SealedSample : public ::testing::Test {
protected:
    // Key and IV of the published case 4; plaintext 60 bytes.
    Bytes key = hex("feffe9928665731c6d6a8f9467308308");
    std::uint32_t salt = 0x12345678;
    std::uint64_t sequence = 0x0102030405060708;
    Bytes plaintext = hex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72");

    // Members are initialised in the order they are declared, so key and salt must stay above the
    // client, which reads both in its constructor.
    SessionCrypto client{std::span<const std::uint8_t, 16>(key.data(), 16), salt, 1};

    // Seals without SessionCrypto, so opening is tested against GnuTLS itself and not against its
    // own counterpart. The last eight nonce bytes serve as the associated data, and the result is
    // the ciphertext followed by a 16-byte tag.
    Bytes seal(const Bytes& plain, std::uint64_t seq) {
        // The host seals with direction bit 0, which is the client's opening prefix.
        Bytes iv(12);
        const auto nonce = media_nonce(nonce_prefix(salt, 0), seq);
        std::copy(nonce.begin(), nonce.end(), iv.begin());
        gnutls_aead_cipher_hd_t h = nullptr;
        gnutls_datum_t k{key.data(), 16};
        EXPECT_EQ(gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k), 0);
        Bytes out(plain.size() + 16);
        // GnuTLS takes the buffer's capacity in this variable and writes back the length it used,
        // so it must be set before the call.
        std::size_t len = out.size();
        EXPECT_EQ(gnutls_aead_cipher_encrypt(h, iv.data(), 12, iv.data() + 4, 8, 16, plain.data(), plain.size(),
                                             out.data(), &len),
                  0);
        gnutls_aead_cipher_deinit(h);
        return out;
    }
};

TEST_F(SealedSample, ClientPrefixClearsBitSevenAndKeepsTheRest) {
    // Low bytes 0x78 and 0xF8 differ only in bit 7, so both give the client 0x78 and the host
    // 0xF8.
    for (std::uint32_t s : {0x12345678u, 0x123456F8u, 0xFFFFFFFFu, 0u}) {
        SessionCrypto c(std::span<const std::uint8_t, 16>(key.data(), 16), s, 1);
        const auto p = c.opening_prefix();
        EXPECT_EQ(p[0], static_cast<std::uint8_t>(s & 0x7F));
        EXPECT_EQ(p[1], static_cast<std::uint8_t>(s >> 8));
        EXPECT_EQ(p[2], static_cast<std::uint8_t>(s >> 16));
        EXPECT_EQ(p[3], static_cast<std::uint8_t>(s >> 24));
        SessionCrypto host(std::span<const std::uint8_t, 16>(key.data(), 16), s, 0);
        EXPECT_EQ(host.opening_prefix()[0], static_cast<std::uint8_t>((s & 0x7F) | 0x80));
    }
}

TEST_F(SealedSample, OpensWhatTheHostSealedIncludingAnEmptyBody) {
    EXPECT_EQ(client.open(sequence, seal(plaintext, sequence)).value(), plaintext);
    // An empty body still carries its tag, so 16 bytes is the shortest input that can open.
    const Bytes empty_sealed = seal({}, sequence);
    ASSERT_EQ(empty_sealed.size(), 16u);
    EXPECT_EQ(client.open(sequence, empty_sealed).value(), Bytes{});
}

TEST_F(SealedSample, EveryFlippedBitShortBodyOrOtherSequenceFails) {
    const Bytes sealed = seal(plaintext, sequence);
    // Covers ciphertext and tag alike, each time on a fresh copy so that exactly one bit is wrong.
    for (std::size_t bit = 0; bit < sealed.size() * 8; ++bit) {
        Bytes bad = sealed;
        bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
        ASSERT_EQ(client.open(sequence, bad).error(), KestrolanError::crypto()) << "bit " << bit;
    }
    // The sequence is part of both the nonce and the associated data, so being off by one is
    // enough to fail. The next two bodies are too short to hold a tag.
    EXPECT_EQ(client.open(sequence + 1, sealed).error(), KestrolanError::crypto());
    EXPECT_EQ(client.open(sequence, Bytes(15, 0)).error(), KestrolanError::crypto());
    EXPECT_EQ(client.open(sequence, Bytes{}).error(), KestrolanError::crypto());
    // A session with the host's role opens with the other direction bit.
    SessionCrypto host(std::span<const std::uint8_t, 16>(key.data(), 16), salt, 0);
    EXPECT_EQ(host.open(sequence, sealed).error(), KestrolanError::crypto());
}

TEST_F(SealedSample, OpenIntoRefusesAShortOutputBuffer) {
    const Bytes sealed = seal(plaintext, sequence);
    // One byte too few must be refused, while spare room is fine: the call returns the plaintext's
    // length, not the buffer's, and only that many bytes are compared.
    Bytes out(plaintext.size() - 1);
    EXPECT_EQ(client.open_into(sequence, sealed, out).error(), KestrolanError::crypto());
    out.resize(plaintext.size() + 5);
    EXPECT_EQ(client.open_into(sequence, sealed, out).value(), plaintext.size());
    EXPECT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out.begin()));
}

}  // namespace
}  // namespace kestrolan::media
