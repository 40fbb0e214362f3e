/*
 * Checks how decoded frames become GDK textures, both from pixels in memory and from DMA buffers,
 * and how a byte vector is handed to GLib. The software path is tested by building a picture with
 * padded rows and downloading the texture again to compare pixels. Malformed frames must give no
 * texture, and a DMA-buffer import that cannot work must give an error.
 */
#include "ui/frame_texture.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "session/ffmpeg_handles.h"

namespace kestrolan::desktop::ui {
namespace {

TEST(BytesTaking, KeepsTheVectorsStorageWithoutCopying) {
    std::vector<std::uint8_t> pixels(4096, 0x5A);
    // Taken before the move, so finding the same address inside the GBytes shows that the storage
    // was handed over, not copied.
    const std::uint8_t* before = pixels.data();
    BytesPtr bytes = bytes_taking(std::move(pixels));
    gsize size = 0;
    EXPECT_EQ(g_bytes_get_data(bytes.get(), &size), before);
    EXPECT_EQ(size, 4096U);
}

// A 3 × 2 picture with 4 spare bytes at the end of every row.
session::SoftwareFrame padded_frame() {
    // Three pixels take 12 bytes and the stride is 16. The spare bytes keep the 0xEE filler, which
    // would show up as wrong pixels if the rows were read as though they were packed.
    session::SoftwareFrame f{.rgba = std::vector<std::uint8_t>(16 * 2, 0xEE), .stride = 16, .width = 3, .height = 2};
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            // Each pixel gets its own value, so swapped rows, columns or channels are noticed. For
            // x = 2, y = 1 the offset is 16 + 8 = 24 and the bytes are 21, 101, 7, 255. Full alpha
            // keeps the colours the same whether or not they are premultiplied.
            const std::size_t at = y * 16 + x * 4;
            f.rgba[at + 0] = static_cast<std::uint8_t>(10 * x + 1);
            f.rgba[at + 1] = static_cast<std::uint8_t>(100 + y);
            f.rgba[at + 2] = 7;
            f.rgba[at + 3] = 255;
        }
    }
    return f;
}

TEST(SoftwareTexture, ReadsRgbaRowsAtTheGivenStride) {
    TexturePtr texture = software_texture(padded_frame());
    ASSERT_TRUE(texture);
    EXPECT_EQ(gdk_texture_get_width(texture.get()), 3);
    EXPECT_EQ(gdk_texture_get_height(texture.get()), 2);

    GdkTextureDownloader* downloader = gdk_texture_downloader_new(texture.get());
    // Without this the bytes would arrive in GDK's default format, whose channel order and alpha
    // differ from the RGBA compared below.
    gdk_texture_downloader_set_format(downloader, GDK_MEMORY_R8G8B8A8);
    gsize stride = 0;
    // The downloader chooses its own stride, which need not be the 16 of the source, so the loop
    // below steps by the returned value.
    GBytes* out = gdk_texture_downloader_download_bytes(downloader, &stride);
    gdk_texture_downloader_free(downloader);
    const auto* px = static_cast<const std::uint8_t*>(g_bytes_get_data(out, nullptr));
    for (std::uint32_t y = 0; y < 2; ++y) {
        for (std::uint32_t x = 0; x < 3; ++x) {
            const std::uint8_t* p = px + y * stride + x * 4;
            EXPECT_EQ((std::array{p[0], p[1], p[2], p[3]}),
                      (std::array<std::uint8_t, 4>{static_cast<std::uint8_t>(10 * x + 1),
                                                   static_cast<std::uint8_t>(100 + y), 7, 255}))
                << x << "," << y;
        }
    }
    g_bytes_unref(out);
}

TEST(SoftwareTexture, MalformedFramesGiveNoTexture) {
    struct Case {
        const char* name;
        session::SoftwareFrame frame;
    };
    std::vector<Case> cases;
    cases.push_back({"no width", {.rgba = std::vector<std::uint8_t>(64), .stride = 16, .width = 0, .height = 2}});
    cases.push_back({"no height", {.rgba = std::vector<std::uint8_t>(64), .stride = 16, .width = 3, .height = 0}});
    // A row of three pixels needs 12 bytes, more than the stride of 8, so rows would overlap.
    cases.push_back(
        {"stride below a row", {.rgba = std::vector<std::uint8_t>(64), .stride = 8, .width = 3, .height = 2}});
    // The 28 bytes hold the pixels of both rows but lack the last row's 4 spare bytes. A frame has
    // to supply stride × height, here 32 bytes, to be accepted.
    cases.push_back({"buffer short of the last row",
                     {.rgba = std::vector<std::uint8_t>(16 + 12), .stride = 16, .width = 3, .height = 2}});
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(software_texture(std::move(c.frame)));
    }
}

TEST(DmabufTexture, WithoutDisplayOrPlanesFailsAndFreesTheFrame) {
    // Leak checking (ASan) shows the frame being freed.
    session::DmabufFrame frame{.planes = {},
                               .modifier = 0,
                               .owner = session::ffmpeg::picture_owner(session::ffmpeg::FramePtr(av_frame_alloc())),
                               .width = 64,
                               .height = 64,
                               .fourcc = session::kFourccNv12};
    // The frame is moved in, so its owner has to be released on the error path as well as after a
    // successful import.
    auto texture = dmabuf_texture(std::move(frame), nullptr, nullptr);
    ASSERT_FALSE(texture);
    EXPECT_EQ(texture.error(), kUnsupportedFormat);
}

}  // namespace
}  // namespace kestrolan::desktop::ui
