/*
 * Opens the AES-128-GCM datagrams of one session. The constructor loads the key and fixes the
 * nonce prefix; each open then combines that prefix with the datagram's sequence number. open
 * allocates the result and leaves the decryption to open_into, which uses the shared cipher handle
 * under the mutex. Failures are all reported as the same crypto error.
 */
#include "media/media_crypto.h"

#include <cstring>

#include "base/gnutls_handles.h"

namespace kestrolan::media {

struct SessionCrypto::Cipher {
    gnutls::AeadCipher handle;
};

std::array<std::uint8_t, 4> nonce_prefix(std::uint32_t salt, std::uint32_t direction) {
    std::array<std::uint8_t, 4> prefix{
        static_cast<std::uint8_t>(salt),
        static_cast<std::uint8_t>(salt >> 8),
        static_cast<std::uint8_t>(salt >> 16),
        static_cast<std::uint8_t>(salt >> 24),
    };
    // Salt 0x11223344 has the low byte 0x44, so direction 1 gives the prefix C4 33 22 11 and
    // direction 0 gives 44 33 22 11. Bit 7 of the salt has no effect on the result.
    prefix[0] = static_cast<std::uint8_t>((prefix[0] & 0x7F) | ((direction & 1U) << 7));
    return prefix;
}

std::array<std::uint8_t, 12> media_nonce(std::array<std::uint8_t, 4> prefix, std::uint64_t sequence) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data(), prefix.data(), prefix.size());
    // The first pass shifts by 56 and puts the top byte in nonce[4], the last shifts by 0 and
    // fills nonce[11]. Sequence 0x0102 ends in the bytes 01 02.
    for (int i = 0; i < 8; ++i)
        nonce[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(sequence >> (56 - 8 * i));
    return nonce;
}

SessionCrypto::SessionCrypto(std::span<const std::uint8_t, kSessionKeyLen> key, std::uint32_t salt, std::uint32_t role)
    : cipher_(std::make_unique<Cipher>()), prefix_(nonce_prefix(salt, (role & 1U) ^ 1U)) {
    // gnutls_datum_t holds a non-const pointer, so the key is handed over from a local copy.
    std::array<std::uint8_t, kSessionKeyLen> key_copy;
    std::memcpy(key_copy.data(), key.data(), key_copy.size());
    gnutls_datum_t datum{key_copy.data(), static_cast<unsigned>(key_copy.size())};
    gnutls_aead_cipher_hd_t handle = nullptr;
    // AES-128-GCM with a 16-byte key is always available in GnuTLS; a failure
    // here would be a broken library, and open() then refuses everything.
    if (gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_128_GCM, &datum) == 0) cipher_->handle.reset(handle);
    // Writing through a volatile pointer keeps the compiler from dropping these stores to an array
    // that is about to go out of scope. The caller's key is left as it is.
    volatile std::uint8_t* wipe = key_copy.data();
    for (std::size_t i = 0; i < key_copy.size(); ++i) wipe[i] = 0;
}

SessionCrypto::~SessionCrypto() = default;

std::expected<std::size_t, KestrolanError> SessionCrypto::open_into(std::uint64_t sequence,
                                                                    std::span<const std::uint8_t> sealed,
                                                                    std::span<std::uint8_t> out) const {
    // The length test must come before the subtraction below, which would wrap around for input
    // shorter than the tag.
    if (sealed.size() < kAeadTagLen || !cipher_->handle) return std::unexpected(KestrolanError::crypto());
    const std::size_t plain_len = sealed.size() - kAeadTagLen;
    if (out.size() < plain_len) return std::unexpected(KestrolanError::crypto());
    const auto nonce = media_nonce(prefix_, sequence);
    const std::uint8_t* aad = nonce.data() + 4;
    // GnuTLS wants a writable pointer even for an empty plaintext.
    std::uint8_t empty = 0;
    std::uint8_t* out_ptr = plain_len == 0 ? &empty : out.data();
    // On input this is the room GnuTLS may write to, and on return the length it wrote.
    std::size_t out_len = plain_len == 0 ? 1 : out.size();
    int rc;
    {
        std::lock_guard lock(mutex_);
        rc = gnutls_aead_cipher_decrypt(cipher_->handle.get(), nonce.data(), nonce.size(), aad, 8, kAeadTagLen,
                                        sealed.data(), sealed.size(), out_ptr, &out_len);
    }
    if (rc != 0) return std::unexpected(KestrolanError::crypto());
    return plain_len;
}

std::expected<std::vector<std::uint8_t>, KestrolanError> SessionCrypto::open(
    std::uint64_t sequence, std::span<const std::uint8_t> sealed) const {
    // Checked here as well as in open_into, because the vector is sized first. Input of exactly 16
    // bytes is a bare tag and, if it verifies, gives an empty vector.
    if (sealed.size() < kAeadTagLen) return std::unexpected(KestrolanError::crypto());
    std::vector<std::uint8_t> plain(sealed.size() - kAeadTagLen);
    auto len = open_into(sequence, sealed, plain);
    if (!len) return std::unexpected(len.error());
    return plain;
}

}  // namespace kestrolan::media
