#include "session/video_decoder.h"

#include <array>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "log/log.h"
#include "session/vaapi_decoder.h"

extern "C" {
#include <libavdevice/avdevice.h>
}

namespace kestrolan::desktop::session {
namespace {

// The back ends in the order the automatic choice tries them; the last one
// is the floor every machine has.
constexpr std::array kDrivers = {&kVaapiDriver, &kSoftwareDriver};

}  // namespace

DecoderChoice decoder_choice(const char* value) {
    if (value == nullptr) return DecoderChoice::Auto;
    const std::string_view v(value);
    for (const DecoderDriver* driver : kDrivers) {
        if (v == driver->env_value) return driver->choice;
    }
    return DecoderChoice::Auto;
}

AppResult<Decoder> Decoder::open() { return open(decoder_choice(std::getenv("KESTROLAN_DECODER"))); }

AppResult<Decoder> Decoder::open(DecoderChoice choice) {
    avdevice_register_all();
    for (const DecoderDriver* driver : kDrivers) {
        const bool forced = choice == driver->choice;
        if (choice != DecoderChoice::Auto && !forced) continue;
        auto backend = driver->open();
        if (backend) {
            if (!driver->opened.empty()) log::info(kVideoLogTarget, driver->opened);
            return Decoder(std::move(*backend));
        }
        if (forced || driver == kDrivers.back()) {
            if (driver->forced_failure.empty()) return std::unexpected(std::move(backend.error()));
            return std::unexpected(std::move(backend.error()).context(std::string(driver->forced_failure)));
        }
        log::info(kVideoLogTarget, driver->unavailable, {{"reason", backend.error().outermost()}});
    }
    return std::unexpected(AppError("no video decoder back end"));
}

AppResult<std::optional<DecodedPicture>> Decoder::decode(std::span<const std::uint8_t> data) {
    auto picture = backend_->decode(data);
    const std::string_view decode_failed = backend_->driver().decode_failed;
    if (picture || decode_failed.empty()) return picture;

    log::warn(kVideoLogTarget, decode_failed, {{"error", picture.error().outermost()}});
    auto replacement = open_software_();
    if (!replacement)
        return std::unexpected(std::move(replacement.error()));  // the back end stays; next input retries it
    // The failed input is not fed again: the software decoder starts clean
    // and waits for the next keyframe like a fresh decoder would.
    backend_ = std::make_unique<SoftwareDecoder>(std::move(*replacement));
    return std::nullopt;
}

}  // namespace kestrolan::desktop::session
