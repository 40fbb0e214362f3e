#include "session/video_decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/queue.h"
#include "session/vaapi_decoder.h"
#include "testing/hevc_encoder.h"
#include "testing/log_capture.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/hwcontext.h>
#include <libswscale/swscale.h>
}

namespace kestrolan::desktop::session {
namespace {

using Units = std::vector<std::vector<std::uint8_t>>;

Units encode(int width, int height, int count, int keyint = 60) {
    auto enc = testing::HevcEncoder::open({.width = width, .height = height, .keyint = keyint});
    EXPECT_TRUE(enc) << enc.error();
    if (!enc) return {};
    auto units = enc->take(count);
    EXPECT_TRUE(units) << units.error();
    return units ? *units : Units{};
}

// Compares the picture with the pattern's colours in the middle of each
// quadrant and close to the bottom-right corner (the last bytes of the
// last row, where a wrong stride shows first).
void expect_pattern(const SoftwareFrame& f, int width, int height) {
    ASSERT_EQ(f.width, static_cast<std::uint32_t>(width));
    ASSERT_EQ(f.height, static_cast<std::uint32_t>(height));
    ASSERT_GE(f.stride, 4u * f.width);
    ASSERT_EQ(f.rgba.size(), f.stride * f.height);
    const std::pair<int, int> points[] = {
        {width / 4, height * 3 / 4},     {width * 3 / 4, height / 4}, {width / 4, height / 3},
        {width * 3 / 4, height * 3 / 4}, {width - 4, height - 4},
    };
    for (auto [x, y] : points) {
        const auto want = testing::pattern_rgb_at(x, y, width, height);
        const std::uint8_t* px = f.rgba.data() + static_cast<std::size_t>(y) * f.stride + 4u * x;
        for (int c = 0; c < 3; ++c) {
            EXPECT_NEAR(px[c], want[c], 8) << "channel " << c << " at " << x << "," << y;
        }
        EXPECT_EQ(px[3], 255);
    }
}

const SoftwareFrame& as_software(const DecodedPicture& f) { return std::get<SoftwareFrame>(f); }

// ---------------------------------------------------------------- choices and formats

TEST(DecoderChoice, ExactCaseSensitiveValues) {
    const std::pair<const char*, DecoderChoice> cases[] = {
        {nullptr, DecoderChoice::Auto},  {"software", DecoderChoice::Software}, {"vaapi", DecoderChoice::Vaapi},
        {"VAAPI", DecoderChoice::Auto},  {"Software", DecoderChoice::Auto},     {"", DecoderChoice::Auto},
        {"vaapi ", DecoderChoice::Auto}, {"\xff\xfe", DecoderChoice::Auto},
    };
    for (auto [value, want] : cases) EXPECT_EQ(decoder_choice(value), want) << (value ? value : "(unset)");
}

TEST(PickVaapi, TakesVaapiOnlyWhenOffered) {
    const std::vector<AVPixelFormat> with = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_VAAPI, AV_PIX_FMT_NONE};
    const std::vector<AVPixelFormat> without = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NV12, AV_PIX_FMT_NONE};
    const std::vector<AVPixelFormat> empty = {AV_PIX_FMT_NONE};
    // Entries after the terminator are not part of the list.
    const std::vector<AVPixelFormat> past_end = {AV_PIX_FMT_NV12, AV_PIX_FMT_NONE, AV_PIX_FMT_VAAPI};
    EXPECT_EQ(pick_vaapi(nullptr, with.data()), AV_PIX_FMT_VAAPI);
    EXPECT_EQ(pick_vaapi(nullptr, without.data()), AV_PIX_FMT_NONE);
    EXPECT_EQ(pick_vaapi(nullptr, empty.data()), AV_PIX_FMT_NONE);
    EXPECT_EQ(pick_vaapi(nullptr, past_end.data()), AV_PIX_FMT_NONE);
}

TEST(SurfaceFormat, FourccOrNamedRefusal) {
    EXPECT_EQ(fourcc_for_sw_format(AV_PIX_FMT_NV12).value(), 0x3231564Eu);
    EXPECT_EQ(fourcc_for_sw_format(AV_PIX_FMT_P010LE).value(), 0x30313050u);
    const std::pair<AVPixelFormat, const char*> refused[] = {
        {AV_PIX_FMT_YUV420P, "unsupported VAAPI output format AV_PIX_FMT_YUV420P"},
        {AV_PIX_FMT_P010BE, "unsupported VAAPI output format AV_PIX_FMT_P010BE"},
        {AV_PIX_FMT_GRAY8, "unsupported VAAPI output format AV_PIX_FMT_GRAY8"},
        {AV_PIX_FMT_NONE, "unsupported VAAPI output format AV_PIX_FMT_NONE"},
    };
    for (auto [format, message] : refused) {
        auto r = fourcc_for_sw_format(format);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), message);
    }
}

// A VAAPI frame whose frames context says `sw_format`; the device is only
// allocated, never opened, so this needs no GPU.
struct FakeVaapiFrame {
    ffmpeg::BufferRefPtr device{av_hwdevice_ctx_alloc(AV_HWDEVICE_TYPE_VAAPI)};
    ffmpeg::FramePtr frame{av_frame_alloc()};

    explicit FakeVaapiFrame(std::optional<AVPixelFormat> sw_format) {
        frame->format = AV_PIX_FMT_VAAPI;
        if (!sw_format) return;
        frame->hw_frames_ctx = av_hwframe_ctx_alloc(device.get());
        reinterpret_cast<AVHWFramesContext*>(frame->hw_frames_ctx->data)->sw_format = *sw_format;
    }
};

TEST(SurfaceFormat, ChecksTheDecodedFrame) {
    ffmpeg::FramePtr software(av_frame_alloc());
    software->format = AV_PIX_FMT_YUV420P;
    EXPECT_EQ(check_vaapi_surface(*software).error().outermost(),
              "decoder returned a software frame (no VAAPI surface)");

    FakeVaapiFrame no_context(std::nullopt);
    EXPECT_EQ(check_vaapi_surface(*no_context.frame).error().outermost(),
              "VAAPI frame without a hardware frames context");

    FakeVaapiFrame yuv(AV_PIX_FMT_YUV420P);
    EXPECT_EQ(check_vaapi_surface(*yuv.frame).error().outermost(),
              "unsupported VAAPI output format AV_PIX_FMT_YUV420P");

    FakeVaapiFrame p010(AV_PIX_FMT_P010LE);
    auto ok = check_vaapi_surface(*p010.frame);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->sw_format, AV_PIX_FMT_P010LE);
    EXPECT_EQ(ok->fourcc, kFourccP010);
}

// ---------------------------------------------------------------- DRM descriptor

AVDRMFrameDescriptor descriptor(std::initializer_list<std::pair<int, std::uint64_t>> objects) {
    AVDRMFrameDescriptor d{};
    for (auto [fd, modifier] : objects) {
        d.objects[d.nb_objects].fd = fd;
        d.objects[d.nb_objects].format_modifier = modifier;
        d.objects[d.nb_objects].size = 1 << 20;
        ++d.nb_objects;
    }
    return d;
}

void add_layer(AVDRMFrameDescriptor& d, std::uint32_t format,
               std::initializer_list<std::tuple<int, std::ptrdiff_t, std::ptrdiff_t>> planes) {
    AVDRMLayerDescriptor& layer = d.layers[d.nb_layers++];
    layer.format = format;
    for (auto [object, offset, pitch] : planes) {
        layer.planes[layer.nb_planes++] = AVDRMPlaneDescriptor{object, offset, pitch};
    }
}

TEST(DrmDescriptor, SingleLayerNv12) {
    auto d = descriptor({{17, 0x0100000000000002ull}});
    add_layer(d, kFourccNv12, {{0, 0, 2048}, {0, 2048 * 1088, 2048}});
    auto layout = layout_from_descriptor(d);
    ASSERT_TRUE(layout) << layout.error().outermost();
    EXPECT_EQ(layout->planes, (std::vector<DmabufPlane>{{17, 0, 2048}, {17, 2048 * 1088, 2048}}));
    EXPECT_EQ(layout->modifier, 0x0100000000000002ull);
    EXPECT_EQ(describe_layers(d), "[(0x3231564e, 2)]");
}

TEST(DrmDescriptor, LayersInOrderModifierOfFirstObjectOffsetsTruncated) {
    // One layer per plane, each plane in its own object (how some drivers
    // export P010): planes come out layer by layer, the modifier is
    // object 0's, and 64-bit offsets keep their low 32 bits.
    auto d = descriptor({{30, 0xAAull}, {31, 0xBBull}});
    add_layer(d, 0x20363152, {{0, 0x1'0000'0040, 3840}});
    add_layer(d, 0x32335247, {{1, 64, 3840}});
    auto layout = layout_from_descriptor(d);
    ASSERT_TRUE(layout) << layout.error().outermost();
    EXPECT_EQ(layout->planes, (std::vector<DmabufPlane>{{30, 0x40, 3840}, {31, 64, 3840}}));
    EXPECT_EQ(layout->modifier, 0xAAull);
    EXPECT_EQ(describe_layers(d), "[(0x20363152, 1), (0x32335247, 1)]");
}

TEST(DrmDescriptor, RefusesEmptyOrInconsistentDescriptors) {
    auto no_layers = descriptor({{5, 0}});
    auto no_objects = descriptor({});
    add_layer(no_objects, kFourccNv12, {{0, 0, 64}});
    auto dangling = descriptor({{5, 0}});
    add_layer(dangling, kFourccNv12, {{0, 0, 64}, {1, 64, 64}});
    const std::pair<AVDRMFrameDescriptor, const char*> cases[] = {
        {no_layers, "DRM descriptor without layers/objects"},
        {no_objects, "DRM descriptor without layers/objects"},
        {dangling, "DRM plane refers to a missing object"},
    };
    for (const auto& [d, message] : cases) {
        auto r = layout_from_descriptor(d);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), message);
    }
}

// ---------------------------------------------------------------- opening

// These machines have no GPU: the VAAPI device cannot be created.
TEST(DecoderOpen, ForcedVaapiFailsWithTheCause) {
    testing::LogCapture cap;
    auto d = Decoder::open(DecoderChoice::Vaapi);
    ASSERT_FALSE(d);
    ASSERT_EQ(d.error().chain().size(), 2u);
    EXPECT_EQ(d.error().outermost(), "KESTROLAN_DECODER=vaapi but VAAPI failed");
    EXPECT_TRUE(d.error().chain()[1].starts_with("no VAAPI device (")) << d.error().chain()[1];
    EXPECT_TRUE(d.error().chain()[1].ends_with(")"));
    EXPECT_EQ(cap.count("software decode"), 0u);
}

TEST(DecoderOpen, AutomaticChoiceFallsBackToSoftwareAndSaysWhy) {
    testing::LogCapture cap;
    auto d = Decoder::open(DecoderChoice::Auto);
    ASSERT_TRUE(d) << d.error().full_text();
    EXPECT_FALSE(d->uses_vaapi());
    const auto lines = cap.matching("VAAPI unavailable — software decode");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("INFO"), std::string::npos);
    EXPECT_NE(lines[0].find("reason=no VAAPI device ("), std::string::npos) << lines[0];
}

TEST(DecoderOpen, EnvironmentChoosesTheBackEnd) {
    const std::pair<const char*, bool> cases[] = {{"software", true}, {"VAAPI", true}, {"vaapi", false}};
    for (auto [value, opens] : cases) {
        testing::LogCapture cap;
        ::setenv("KESTROLAN_DECODER", value, 1);
        auto d = Decoder::open();
        ::unsetenv("KESTROLAN_DECODER");
        EXPECT_EQ(d.has_value(), opens) << value;
        // Only a value other than "software" makes the VAAPI attempt.
        EXPECT_EQ(cap.count("VAAPI unavailable"), std::string_view(value) == "VAAPI" ? 1u : 0u) << value;
    }
}

// ---------------------------------------------------------------- software decoding

TEST(SoftwareDecode, EveryAccessUnitGivesTheTestPattern) {
    const Units units = encode(320, 240, 8);
    ASSERT_EQ(units.size(), 8u);
    auto dec = Decoder::open(DecoderChoice::Software);
    ASSERT_TRUE(dec);
    for (std::size_t i = 0; i < units.size(); ++i) {
        auto r = dec->decode(units[i]);
        ASSERT_TRUE(r) << r.error().full_text();
        ASSERT_TRUE(r->has_value()) << "no picture for unit " << i;
        SCOPED_TRACE(i);
        expect_pattern(as_software(**r), 320, 240);
    }
}

TEST(SoftwareDecode, SizeChangeRecreatesTheConverter) {
    // The second stream starts with its own keyframe and parameter sets,
    // as after a mode switch on the host.
    const std::pair<int, int> sizes[] = {{320, 240}, {328, 184}, {640, 360}, {320, 240}};
    auto dec = Decoder::open(DecoderChoice::Software);
    ASSERT_TRUE(dec);
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        for (const auto& unit : encode(w, h, 3)) {
            auto r = dec->decode(unit);
            ASSERT_TRUE(r) << r.error().full_text();
            ASSERT_TRUE(r->has_value());
            expect_pattern(as_software(**r), w, h);
        }
    }
}

TEST(SoftwareDecode, BadInputIsAnErrorOrNothingAndTheStreamRecovers) {
    const Units units = encode(320, 240, 2);
    ASSERT_EQ(units.size(), 2u);
    auto dec = Decoder::open(DecoderChoice::Software);
    ASSERT_TRUE(dec);

    // An empty packet must not be taken for the end of the stream.
    auto empty = dec->decode({});
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().outermost().starts_with("send_packet: ")) << empty.error().outermost();

    const std::vector<std::uint8_t> noise(3000, 0x5A);
    const std::vector<std::uint8_t> truncated(units[0].begin(), units[0].begin() + units[0].size() / 3);
    const std::vector<std::uint8_t> start_code_only = {0, 0, 0, 1};
    for (const auto* bad : {&noise, &truncated, &start_code_only}) {
        auto r = dec->decode(*bad);
        if (r && r->has_value()) {
            // A truncated keyframe may still yield a (damaged) picture of the right size.
            EXPECT_EQ(as_software(**r).width, 320u);
        }
    }
    // The next keyframe decodes as if nothing had happened.
    auto again = encode(320, 240, 1);
    ASSERT_EQ(again.size(), 1u);
    auto r = dec->decode(again[0]);
    ASSERT_TRUE(r) << r.error().full_text();
    ASSERT_TRUE(r->has_value());
    expect_pattern(as_software(**r), 320, 240);
}

TEST(SoftwareDecode, InterFrameWithoutKeyframeGivesNoPicture) {
    const Units units = encode(320, 240, 3);
    ASSERT_EQ(units.size(), 3u);
    auto dec = Decoder::open(DecoderChoice::Software);
    ASSERT_TRUE(dec);
    for (std::size_t i = 1; i < units.size(); ++i) {
        auto r = dec->decode(units[i]);
        EXPECT_FALSE(r && r->has_value()) << "picture from a stream without its keyframe, unit " << i;
    }
}

// ---------------------------------------------------------------- conversion bytes

// The picture as swscale makes it with the session's settings (nearest
// neighbour, BT.709 limited range in, full-range RGBA out) in an output
// frame it allocates itself; rows without their padding.
std::vector<std::uint8_t> reference_rgba(const AVFrame& picture) {
    ffmpeg::SwsContextPtr sws(sws_getContext(picture.width, picture.height, static_cast<AVPixelFormat>(picture.format),
                                             picture.width, picture.height, AV_PIX_FMT_RGBA, SWS_POINT, nullptr,
                                             nullptr, nullptr));
    EXPECT_TRUE(sws);
    if (!sws) return {};
    const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
    sws_setColorspaceDetails(sws.get(), bt709, 0, bt709, 1, 0, 1 << 16, 1 << 16);
    ffmpeg::FramePtr out(av_frame_alloc());
    EXPECT_GE(sws_scale_frame(sws.get(), out.get(), &picture), 0);
    std::vector<std::uint8_t> rows;
    const std::size_t row = 4u * static_cast<std::size_t>(picture.width);
    for (int y = 0; y < picture.height; ++y) {
        const std::uint8_t* start = out->data[0] + static_cast<std::ptrdiff_t>(y) * out->linesize[0];
        rows.insert(rows.end(), start, start + row);
    }
    return rows;
}

// Where the picture's rows first differ from `want`, or nothing.
std::optional<std::string> first_difference(const SoftwareFrame& f, const std::vector<std::uint8_t>& want) {
    const std::size_t row = 4u * f.width;
    if (want.size() != row * f.height) return "reference has " + std::to_string(want.size()) + " bytes";
    for (std::size_t y = 0; y < f.height; ++y) {
        for (std::size_t x = 0; x < row; ++x) {
            if (f.rgba[y * f.stride + x] != want[y * row + x]) {
                return "row " + std::to_string(y) + " byte " + std::to_string(x) + ": " +
                       std::to_string(f.rgba[y * f.stride + x]) + " != " + std::to_string(want[y * row + x]);
            }
        }
    }
    return std::nullopt;
}

TEST(SoftwareDecode, PicturesHoldExactlyTheConvertersBytes) {
    // Busy detail everywhere, so every pixel of every row counts. 330 is
    // no multiple of 8 pixels, the steps swscale's vector code takes, so
    // its rows need padding; 1080p is what hosts send.
    const std::pair<int, int> sizes[] = {{1920, 1080}, {330, 186}};
    for (auto [w, h] : sizes) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        auto enc = testing::HevcEncoder::open({.width = w, .height = h, .keyint = 2, .textured = true});
        ASSERT_TRUE(enc) << enc.error();
        auto units = enc->take(3);
        ASSERT_TRUE(units) << units.error();

        // The same stream through bare libavcodec gives the decoded frames
        // to convert for reference; HEVC decoding is exact, so they are the
        // frames our decoder converted.
        auto dec = Decoder::open(DecoderChoice::Software);
        ASSERT_TRUE(dec);
        auto bare = open_software_codec();
        ASSERT_TRUE(bare) << bare.error().full_text();
        ffmpeg::PacketPtr packet(av_packet_alloc());
        ffmpeg::FramePtr frame(av_frame_alloc());
        for (std::size_t i = 0; i < units->size(); ++i) {
            SCOPED_TRACE(i);
            const auto& unit = (*units)[i];
            auto ours = dec->decode(unit);
            ASSERT_TRUE(ours) << ours.error().full_text();
            ASSERT_TRUE(ours->has_value());
            ASSERT_EQ(av_new_packet(packet.get(), static_cast<int>(unit.size())), 0);
            std::copy(unit.begin(), unit.end(), packet->data);
            ASSERT_EQ(avcodec_send_packet(bare->get(), packet.get()), 0);
            av_packet_unref(packet.get());
            ASSERT_EQ(avcodec_receive_frame(bare->get(), frame.get()), 0);

            const SoftwareFrame& picture = as_software(**ours);
            ASSERT_EQ(picture.width, static_cast<std::uint32_t>(w));
            ASSERT_EQ(picture.height, static_cast<std::uint32_t>(h));
            ASSERT_GE(picture.stride, 4u * picture.width);
            ASSERT_EQ(picture.rgba.size(), picture.stride * picture.height);
            const auto difference = first_difference(picture, reference_rgba(*frame));
            EXPECT_FALSE(difference) << *difference;
            av_frame_unref(frame.get());
        }
    }
}

// ---------------------------------------------------------------- VAAPI fallback

// The VAAPI decode path over a plain software HEVC context: FFmpeg hands
// back YUV frames instead of surfaces, exactly what a broken driver does.
Decoder::Backend fake_vaapi_backend() {
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_HEVC);
    ffmpeg::CodecContextPtr ctx(avcodec_alloc_context3(codec));
    ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
    ctx->thread_count = 1;
    EXPECT_EQ(avcodec_open2(ctx.get(), codec, nullptr), 0);
    auto vaapi = VaapiDecoder::over(std::move(ctx), nullptr);
    EXPECT_TRUE(vaapi);
    return std::make_unique<VaapiDecoder>(std::move(*vaapi));
}

TEST(VaapiFallback, FailingSurfaceSwitchesToSoftwareAndLosesOnlyThatInput) {
    const Units units = encode(320, 240, 4, /*keyint=*/2);
    ASSERT_EQ(units.size(), 4u);
    testing::LogCapture cap;
    Decoder dec(fake_vaapi_backend());
    ASSERT_TRUE(dec.uses_vaapi());

    auto first = dec.decode(units[0]);
    ASSERT_TRUE(first) << first.error().full_text();
    EXPECT_FALSE(first->has_value());
    EXPECT_FALSE(dec.uses_vaapi());
    const auto warns = cap.matching("VAAPI decode failed — falling back to software");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("WARN"), std::string::npos);
    EXPECT_NE(warns[0].find("decoder returned a software frame (no VAAPI surface)"), std::string::npos) << warns[0];

    // The fresh software decoder needs the next keyframe (unit 2).
    dec.decode(units[1]).value_or(std::nullopt);
    for (std::size_t i = 2; i < units.size(); ++i) {
        auto r = dec.decode(units[i]);
        ASSERT_TRUE(r) << r.error().full_text();
        ASSERT_TRUE(r->has_value()) << i;
        expect_pattern(as_software(**r), 320, 240);
    }
    EXPECT_EQ(cap.count("falling back to software"), 1u);
}

TEST(VaapiFallback, WithoutASoftwareDecoderVaapiIsTriedAgain) {
    const Units units = encode(320, 240, 2);
    ASSERT_EQ(units.size(), 2u);
    testing::LogCapture cap;
    int opens = 0;
    Decoder dec(fake_vaapi_backend(), [&opens]() -> AppResult<SoftwareDecoder> {
        ++opens;
        return std::unexpected(AppError("avcodec_open2: Cannot allocate memory").context("open HEVC decoder"));
    });
    for (const auto& unit : units) {
        auto r = dec.decode(unit);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().outermost(), "open HEVC decoder");
        EXPECT_TRUE(dec.uses_vaapi());
    }
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(cap.count("falling back to software"), 2u);
}

TEST(VaapiDecode, TransportErrorsUseTheCallNames) {
    Decoder dec(fake_vaapi_backend(), [] { return std::unexpected(AppError("no HEVC decoder")); });
    testing::LogCapture cap;
    auto r = dec.decode({});
    ASSERT_FALSE(r);
    const auto warns = cap.matching("falling back to software");
    ASSERT_EQ(warns.size(), 1u);
    EXPECT_NE(warns[0].find("error=send_packet: Invalid argument"), std::string::npos) << warns[0];
}

// ---------------------------------------------------------------- ownership

TEST(DmabufFrameOwnership, MappedFrameFreedOnceWhetherDeliveredOrDropped) {
    static int frees = 0;
    auto make = [] {
        ffmpeg::FramePtr mapped(av_frame_alloc());
        static std::uint8_t payload[16];
        mapped->buf[0] = av_buffer_create(payload, sizeof payload, [](void*, std::uint8_t*) { ++frees; }, nullptr, 0);
        DmabufFrame f;
        f.owner = ffmpeg::picture_owner(std::move(mapped));
        f.planes = {{9, 0, 64}};
        return DecodedFrame{.picture = DecodedPicture(std::in_place_type<DmabufFrame>, std::move(f)), .stamps = {}};
    };

    frees = 0;
    auto [tx, rx] = make_bounded<DecodedFrame>(1);
    ASSERT_TRUE(tx.try_send(make()));
    EXPECT_EQ(tx.try_send(make()).error(), SendError::Full);  // the offer that did not fit
    EXPECT_EQ(frees, 1);
    {
        auto delivered = rx.try_recv();
        ASSERT_TRUE(delivered);
        EXPECT_EQ(frees, 1);
    }
    EXPECT_EQ(frees, 2);
}

}  // namespace
}  // namespace kestrolan::desktop::session
