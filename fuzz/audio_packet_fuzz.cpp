// The host's audio packets as the session pump decodes them, one decoder for
// a whole run of packets so that concealment and the decoder's state carry
// from one to the next. The input is a scratch length, then packets each
// behind a 16-bit length (0 for a lost packet). Every packet gives samples
// that fit the scratch, two a period and all finite, or nothing.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include <opus/opus.h>

#include "fuzz_input.h"
#include "session/audio_packet_decode.h"

namespace {

using namespace kestrolan::desktop::session;

struct DecoderDeleter {
    void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

constexpr int kMaxPackets = 64;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kestrolan::fuzz::FuzzInput in(data, size);
    // 0 is the pump's own scratch; anything else a shorter or odd one, which
    // the decoder must respect as well.
    const std::uint8_t scratch_choice = in.byte();
    const std::size_t scratch_floats =
        scratch_choice == 0 ? kOpusScratchFloats : std::size_t{scratch_choice} * 45 % kOpusScratchFloats;
    // Exactly as long as chosen, so that AddressSanitizer sees any write past it.
    auto scratch = std::make_unique<float[]>(scratch_floats);

    int rc = OPUS_OK;
    std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(kOpusRate, kOpusChannels, &rc));
    if (rc != OPUS_OK || !decoder) std::abort();

    for (int i = 0; i < kMaxPackets && !in.empty(); ++i) {
        const auto packet = in.take(in.u16());
        const auto samples = decode_audio_packet(decoder.get(), packet, {scratch.get(), scratch_floats});
        if (!samples) continue;
        if (samples->size() % kOpusChannels != 0 || samples->size() > scratch_floats) std::abort();
        if (!std::ranges::all_of(*samples, [](float v) { return std::isfinite(v); })) std::abort();
    }
    return 0;
}
