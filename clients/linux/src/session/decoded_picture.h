// What a decoder back end hands to the rest of the client: a picture in
// RGBA memory or a GPU surface exported as dmabuf planes, and the frame it
// was decoded from. Nothing here names a codec library, so the UI sees the
// pictures without seeing how they were made.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

namespace kestrolan::desktop::session {

// DRM format codes ("NV12" and "P010" as little-endian text).
inline constexpr std::uint32_t kFourccNv12 = 0x3231564E;
inline constexpr std::uint32_t kFourccP010 = 0x30313050;

struct DmabufPlane {
    std::int32_t fd = -1;  // owned by the picture's owner; never closed by the receiver
    std::uint32_t offset = 0;
    std::uint32_t pitch = 0;

    friend bool operator==(const DmabufPlane&, const DmabufPlane&) = default;
};

// Frees whatever keeps a hardware picture's surface and file descriptors
// alive; chosen by the back end that made the picture.
struct PictureRelease {
    void (*release)(void*) = nullptr;
    void operator()(void* held) const { release(held); }
};
using PictureOwner = std::unique_ptr<void, PictureRelease>;

// A GPU surface exported as dmabuf planes. `owner` keeps the surface and
// the file descriptors alive; dropping it gives them back to the decoder.
struct DmabufFrame {
    std::vector<DmabufPlane> planes;  // every layer's planes, in descriptor order
    std::uint64_t modifier = 0;       // object 0's, for the whole frame
    PictureOwner owner;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t fourcc = 0;
};

// RGBA bytes, `stride` bytes per row (at least 4 × width), stride × height
// bytes in all.
struct SoftwareFrame {
    std::vector<std::uint8_t> rgba;
    std::size_t stride = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

using DecodedPicture = std::variant<SoftwareFrame, DmabufFrame>;

// Set by the session pump, for measurements of the path after the decoder.
struct FrameStamps {
    std::uint32_t frame_id = 0;
    std::chrono::nanoseconds decode_time{0};
};

// What the session pump offers the UI: one picture and the frame it came from.
struct DecodedFrame {
    DecodedPicture picture;
    FrameStamps stamps;
};

}  // namespace kestrolan::desktop::session
