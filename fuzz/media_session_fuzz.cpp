// Media datagrams through a receiving session, as they come off the socket.
// The first byte picks the session's Welcome (low bits) and whether the
// datagrams are sealed (bit 7): sealed ones are sealed here with the
// session's fixed key, so that the fuzzer's bytes reach the reassembler
// either way. Then datagrams follow, each as a 16-bit little-endian length
// and that many bytes.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <vector>

#include "fuzz_input.h"
#include "media/media_crypto.h"
#include "media/media_session.h"

namespace {

using namespace kestrolan;
using Bytes = std::vector<std::uint8_t>;

struct Welcome {
    std::size_t shard;
    std::uint16_t max_data;
    std::uint8_t recovery_pct;
    bool gf16;
    std::size_t max_frame_bytes;
};

// Small shards and blocks keep the shapes within the fuzzer's reach; the
// last one is the largest GF(2^16) block a Welcome can ask for.
constexpr Welcome kWelcomes[] = {
    {8, 4, 50, false, 1024},     {8, 4, 50, true, 1024},      {2, 8, 100, true, 4096},
    {8, 3, 255, false, 1024},    {64, 32, 25, true, 65536},   {2, 32767, 100, true, 64 << 20},
    {16, 200, 27, false, 65536}, {1984, 2, 100, false, 8192},
};

const std::array<std::uint8_t, 16> kKey{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
constexpr std::uint32_t kSalt = 0x5A17;

// Hands out the datagrams given, up to a batch at a time.
class ScriptedTransport : public media::Transport {
public:
    explicit ScriptedTransport(std::deque<Bytes> datagrams) : datagrams_(std::move(datagrams)) {}

    std::expected<bool, IoError> send(media::ConstBytes) const override { return true; }
    std::expected<std::size_t, IoError> send_batch(std::span<const media::ConstBytes> d) const override {
        return d.size();
    }
    std::expected<std::size_t, IoError> send_gso(std::span<const media::ConstBytes> d) const override {
        return d.size();
    }
    std::expected<std::optional<Bytes>, IoError> recv() const override { return std::nullopt; }
    std::expected<std::size_t, IoError> recv_batch(std::span<const media::MutableBytes> buffers,
                                                   std::span<std::size_t> lengths) const override {
        std::size_t n = 0;
        while (n < buffers.size() && n < lengths.size() && !datagrams_.empty()) {
            const Bytes& d = datagrams_.front();
            const std::size_t len = std::min(d.size(), buffers[n].size());
            std::copy_n(d.begin(), len, buffers[n].begin());
            lengths[n++] = len;
            datagrams_.pop_front();
        }
        return n;
    }

private:
    mutable std::deque<Bytes> datagrams_;
};

struct CipherDeleter {
    void operator()(gnutls_aead_cipher_hd_t handle) const { gnutls_aead_cipher_deinit(handle); }
};
using Cipher = std::unique_ptr<std::remove_pointer_t<gnutls_aead_cipher_hd_t>, CipherDeleter>;

// Sealed as a host seals: the sequence big-endian, then the ciphertext and
// tag, the nonce prefix carrying direction bit 0.
Bytes seal(gnutls_aead_cipher_hd_t cipher, std::uint64_t sequence, std::span<const std::uint8_t> plaintext) {
    const auto nonce = media::media_nonce(media::nonce_prefix(kSalt, 0), sequence);
    Bytes out(8 + plaintext.size() + media::kAeadTagLen);
    std::copy_n(nonce.begin() + 4, 8, out.begin());
    std::size_t sealed_len = out.size() - 8;
    if (gnutls_aead_cipher_encrypt(cipher, nonce.data(), nonce.size(), nonce.data() + 4, 8, media::kAeadTagLen,
                                   plaintext.data(), plaintext.size(), out.data() + 8, &sealed_len) != 0) {
        std::abort();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::FuzzInput in(data, size);
    const std::uint8_t choice = in.byte();
    const Welcome& w = kWelcomes[choice % std::size(kWelcomes)];
    const bool sealed = (choice & 0x80) != 0;

    Cipher cipher;
    if (sealed) {
        gnutls_datum_t key{const_cast<std::uint8_t*>(kKey.data()), kKey.size()};
        gnutls_aead_cipher_hd_t handle = nullptr;
        if (gnutls_aead_cipher_init(&handle, GNUTLS_CIPHER_AES_128_GCM, &key) != 0) std::abort();
        cipher.reset(handle);
    }
    std::deque<Bytes> datagrams;
    for (std::uint64_t sequence = 1; !in.empty() && datagrams.size() < 512; ++sequence) {
        const auto plaintext = in.take(in.u16() % (media::kMaxDatagram + 2));
        datagrams.push_back(sealed ? seal(cipher.get(), sequence, plaintext)
                                   : Bytes(plaintext.begin(), plaintext.end()));
    }

    media::Config config;
    config.key = kKey;
    config.salt = kSalt;
    config.shard_payload = w.shard;
    config.max_frame_bytes = w.max_frame_bytes;
    config.max_data_per_block = w.max_data;
    config.recovery_pct = w.recovery_pct;
    config.gf16 = w.gf16;
    config.encrypt = sealed;
    const std::size_t pushed = datagrams.size();
    auto session = media::Session::create(std::move(config), std::make_unique<ScriptedTransport>(std::move(datagrams)));
    if (!session) std::abort();  // every Welcome above is a valid one
    std::size_t frames = 0;
    for (;;) {
        auto frame = session->poll_frame();
        if (!frame) break;
        if (frame->data.size() > w.max_frame_bytes) std::abort();
        ++frames;
    }
    const auto& stats = session->stats();
    if (stats.frames_completed.load() != frames || stats.datagrams_received.load() > pushed) std::abort();
    return 0;
}
