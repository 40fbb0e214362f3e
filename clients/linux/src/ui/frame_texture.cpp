/*
 * Wraps decoded frames as GDK textures by moving each frame's storage into a heap object that a
 * release function deletes later. A software frame goes from vector to GBytes to memory texture,
 * while a dmabuf frame is described plane by plane to a builder and kept whole behind the texture.
 * Sizes are checked before GDK sees them, and a frame that is turned down is freed on return.
 */
#include "ui/frame_texture.h"

#include <utility>

namespace kestrolan::desktop::ui {

namespace {

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

// GDK takes at most this many planes (GDK_DMABUF_MAX_PLANES).
constexpr std::size_t kMaxPlanes = 4;

}  // namespace

BytesPtr bytes_taking(std::vector<std::uint8_t>&& data) {
    // Moving a vector keeps its buffer, so the pixel address stays the same. The release function
    // gets the vector, not the bytes, as its argument.
    auto* owned = new std::vector<std::uint8_t>(std::move(data));
    return BytesPtr(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::vector<std::uint8_t>*>(p); }, owned));
}

TexturePtr software_texture(session::SoftwareFrame frame) {
    const std::size_t row = static_cast<std::size_t>(frame.width) * 4;
    // A nonzero width makes the row at least 4 bytes, so a stride that passes the third test
    // cannot be zero in the division. Dividing also avoids overflow in stride times height. With
    // stride 5120 and height 720 the buffer needs 3686400 bytes; one byte less divides to 719 and
    // is refused.
    if (frame.width == 0 || frame.height == 0 || frame.stride < row ||
        frame.rgba.size() / frame.stride < frame.height) {
        return nullptr;
    }
    BytesPtr bytes = bytes_taking(std::move(frame.rgba));
    return TexturePtr(gdk_memory_texture_new(static_cast<int>(frame.width), static_cast<int>(frame.height),
                                             kSoftwareTextureFormat, bytes.get(), frame.stride));
}

ColorStatePtr bt709_narrow_color_state() {
    GObjectPtr<GdkCicpParams> params(gdk_cicp_params_new());
    gdk_cicp_params_set_color_primaries(params.get(), 1);
    gdk_cicp_params_set_transfer_function(params.get(), 1);
    gdk_cicp_params_set_matrix_coefficients(params.get(), 1);
    gdk_cicp_params_set_range(params.get(), GDK_CICP_RANGE_NARROW);
    GError* raw_error = nullptr;
    // The error is only freed; callers learn of a failure from the null result.
    ColorStatePtr state(gdk_cicp_params_build_color_state(params.get(), &raw_error));
    if (raw_error) g_error_free(raw_error);
    return state;
}

std::expected<TexturePtr, std::string> dmabuf_texture(session::DmabufFrame frame, GdkDisplay* display,
                                                      GdkColorState* color_state) {
    // GDK treats these as programming errors rather than failures.
    if (!display || frame.width == 0 || frame.height == 0 || frame.planes.empty() || frame.planes.size() > kMaxPlanes) {
        return std::unexpected(std::string(kUnsupportedFormat));
    }
    GObjectPtr<GdkDmabufTextureBuilder> builder(gdk_dmabuf_texture_builder_new());
    GdkDmabufTextureBuilder* b = builder.get();
    gdk_dmabuf_texture_builder_set_display(b, display);
    gdk_dmabuf_texture_builder_set_width(b, frame.width);
    gdk_dmabuf_texture_builder_set_height(b, frame.height);
    gdk_dmabuf_texture_builder_set_fourcc(b, frame.fourcc);
    gdk_dmabuf_texture_builder_set_modifier(b, frame.modifier);
    gdk_dmabuf_texture_builder_set_n_planes(b, static_cast<unsigned>(frame.planes.size()));
    gdk_dmabuf_texture_builder_set_color_state(b, color_state);
    for (unsigned i = 0; i < frame.planes.size(); ++i) {
        // The builder does not take over the descriptors, so they must stay open as long as the
        // texture uses them, which is why the whole frame is kept below.
        gdk_dmabuf_texture_builder_set_fd(b, i, frame.planes[i].fd);
        gdk_dmabuf_texture_builder_set_offset(b, i, frame.planes[i].offset);
        gdk_dmabuf_texture_builder_set_stride(b, i, frame.planes[i].pitch);
    }

    // The frame moves to the heap and GDK frees it with the texture; GDK
    // never calls the release function for a texture it did not build.
    auto held = std::make_unique<session::DmabufFrame>(std::move(frame));
    GError* raw_error = nullptr;
    // GDK gets the bare pointer while `held` still owns the frame. If the build fails, `held`
    // frees it on return; ownership is given up only once a texture exists, so the frame is
    // deleted exactly once.
    GdkTexture* texture = gdk_dmabuf_texture_builder_build(
        b, [](gpointer p) { delete static_cast<session::DmabufFrame*>(p); }, held.get(), &raw_error);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (!texture) {
        return std::unexpected(error && error->message ? std::string(error->message) : std::string(kUnsupportedFormat));
    }
    (void)held.release();  // now owned by the texture's release function
    return TexturePtr(texture);
}

}  // namespace kestrolan::desktop::ui
