// HEVC decoding for the session thread: one Decoder that picks a back end
// from the driver table (VAAPI, else software; see decoder_backend.h) and
// moves to software when the GPU path fails mid-session. One Decoder per
// session, used only on the session thread; the pictures it returns may be
// released on any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "base/app_error.h"
#include "session/decoded_picture.h"
#include "session/decoder_backend.h"
#include "session/software_decoder.h"

namespace kestrolan::desktop::session {

// From the variable's raw value (nullptr when unset). Exact and
// case-sensitive; anything unrecognised means Auto.
DecoderChoice decoder_choice(const char* value);

class Decoder {
public:
    using Backend = std::unique_ptr<DecoderBackend>;
    // Called when a back end whose decode failures are the driver's fails
    // mid-session.
    using SoftwareOpener = std::function<AppResult<SoftwareDecoder>()>;

    // Reads KESTROLAN_DECODER.
    static AppResult<Decoder> open();
    static AppResult<Decoder> open(DecoderChoice choice);

    explicit Decoder(Backend backend, SoftwareOpener open_software = &SoftwareDecoder::open)
        : backend_(std::move(backend)), open_software_(std::move(open_software)) {}

    // Nothing when the input produced no picture yet, or when the VAAPI
    // path failed on it and the decoder switched to software.
    AppResult<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> data);

    bool uses_vaapi() const { return backend_->driver().choice == DecoderChoice::Vaapi; }

private:
    Backend backend_;
    SoftwareOpener open_software_;
};

}  // namespace kestrolan::desktop::session
