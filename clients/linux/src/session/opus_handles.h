// Owning handles for libopus encoders and decoders.
#pragma once

#include <opus/opus.h>

#include <memory>

namespace kestrolan::desktop::session::opus {

template <auto F>
struct Deleter {
    void operator()(auto* p) const {
        if (p != nullptr) F(p);
    }
};

using EncoderPtr = std::unique_ptr<OpusEncoder, Deleter<opus_encoder_destroy>>;
using DecoderPtr = std::unique_ptr<OpusDecoder, Deleter<opus_decoder_destroy>>;

}  // namespace kestrolan::desktop::session::opus
