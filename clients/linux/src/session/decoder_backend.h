// The seam between the session's Decoder and the ways it can decode: each
// back end is one class behind DecoderBackend, described by one
// DecoderDriver, and the Decoder walks a table of drivers to choose.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/app_error.h"
#include "session/decoded_picture.h"

namespace kestrolan::desktop::session {

inline constexpr std::string_view kVideoLogTarget = "kestrolan_client::video";

// What KESTROLAN_DECODER asks for: every driver in turn, or one alone.
enum class DecoderChoice : std::uint8_t {
    Auto,      // VAAPI, else software
    Software,  // software only
    Vaapi,     // VAAPI or fail
};

struct DecoderDriver;

// One way of turning HEVC access units into pictures. Used only on the
// session thread; the pictures it returns may be released on any thread.
class DecoderBackend {
public:
    virtual ~DecoderBackend() = default;

    // The newest picture this input produced, or nothing yet.
    virtual AppResult<std::optional<DecodedPicture>> decode(std::span<const std::uint8_t> data) = 0;

    virtual const DecoderDriver& driver() const = 0;

protected:
    DecoderBackend() = default;
    DecoderBackend(DecoderBackend&&) = default;
    DecoderBackend& operator=(DecoderBackend&&) = default;
};

// A back end as the Decoder chooses it, and what the log says about it.
struct DecoderDriver {
    DecoderChoice choice;
    std::string_view env_value;  // the KESTROLAN_DECODER value that forces it
    AppResult<std::unique_ptr<DecoderBackend>> (*open)();
    // Logged once it is open; empty: nothing.
    std::string_view opened;
    // Logged with the reason when the automatic choice moves past it.
    std::string_view unavailable;
    // Wraps the error when it was forced and failed to open; empty: the
    // error as it is.
    std::string_view forced_failure;
    // Logged when a decode fails and the session moves to the software
    // decoder; empty: decode failures are the input's and go back to the
    // caller.
    std::string_view decode_failed;
};

}  // namespace kestrolan::desktop::session
