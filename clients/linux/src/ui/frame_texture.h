// Decoded pictures as GDK textures, without copying the pixels: software
// frames hand their RGBA buffer to GLib, VAAPI frames are imported as dmabuf
// textures that keep the decoder's frame alive until GDK lets go of them.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "session/decoded_picture.h"
#include "ui/gobject_handles.h"

namespace kestrolan::desktop::ui {

struct GBytesUnref {
    void operator()(GBytes* p) const { g_bytes_unref(p); }
};
struct ColorStateUnref {
    void operator()(GdkColorState* p) const { gdk_color_state_unref(p); }
};
using TexturePtr = GObjectPtr<GdkTexture>;
using BytesPtr = std::unique_ptr<GBytes, GBytesUnref>;
using ColorStatePtr = std::unique_ptr<GdkColorState, ColorStateUnref>;

// A byte buffer that owns `data` from now on, at the same address.
BytesPtr bytes_taking(std::vector<std::uint8_t>&& data);

// How a software picture's RGBA bytes are declared to GDK. The converter
// writes every alpha byte as 255, so straight and premultiplied alpha are
// the same pixels; declared premultiplied, no renderer spends a pass per
// picture premultiplying them (measured for the cairo renderer at 720p:
// 1.04 ms per picture straight, 0.42 ms premultiplied).
inline constexpr GdkMemoryFormat kSoftwareTextureFormat = GDK_MEMORY_R8G8B8A8_PREMULTIPLIED;

// A memory texture over the frame's own buffer, red first. Null when the
// frame's size, stride and buffer do not describe a picture.
TexturePtr software_texture(session::SoftwareFrame frame);

// BT.709 primaries, transfer and matrix, narrow range: what the host's
// encoder produces. Null when GDK cannot build it.
ColorStatePtr bt709_narrow_color_state();

// What GDK reports when it gives neither a texture nor an error.
inline constexpr const char* kUnsupportedFormat = "Unsupported format";

// A dmabuf texture over the frame's planes; the frame is freed when GDK
// releases the texture. On failure the frame is freed before returning and
// the error is GDK's message. `color_state` may be null.
std::expected<TexturePtr, std::string> dmabuf_texture(session::DmabufFrame frame, GdkDisplay* display,
                                                      GdkColorState* color_state);

}  // namespace kestrolan::desktop::ui
