/*
 * Draws a test picture of four coloured quadrants with a moving grey block and encodes it to HEVC
 * with libx265 through libavcodec. open prepares one codec context, one frame and one packet,
 * which next reuses for every picture. index_ sets the block's place, the texture and the
 * timestamp, so a picture depends on how many came before it. take repeats next, and
 * pattern_rgb_at gives the quadrant colours in RGB for comparison with decoded output.
 */
#include "testing/hevc_encoder.h"

#include <algorithm>
#include <format>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
}

namespace kestrolan::testing {
namespace {

struct Yuv {
    std::uint8_t y, u, v;
};

// BT.709 limited-range values of pure red, green, blue and white.
constexpr Yuv kRed{63, 102, 240};
constexpr Yuv kGreen{173, 42, 26};
constexpr Yuv kBlue{32, 240, 118};
constexpr Yuv kWhite{235, 128, 128};
// Neutral chroma, with luma midway between 16 and 235 (125.5, rounded up).
constexpr Yuv kGrey{126, 128, 128};
constexpr int kBlock = 16;

// The middle column and row belong to the right and bottom: at width 64, x = 32 is right.
// pattern_rgb_at splits the same way and has to be changed together with this.
Yuv quadrant(int x, int y, int width, int height) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom) return right ? kGreen : kRed;
    return right ? kWhite : kBlue;
}

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

// The pointers start null and the libav free functions accept that, so an early return from open
// releases just what was allocated.
struct HevcEncoder::Handles {
    AVCodecContext* ctx = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    ~Handles() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&ctx);
    }
};

// Defaulted here, where Handles is complete, because unique_ptr cannot delete an incomplete type.
HevcEncoder::~HevcEncoder() = default;
HevcEncoder::HevcEncoder(HevcEncoder&&) noexcept = default;
HevcEncoder& HevcEncoder::operator=(HevcEncoder&&) noexcept = default;

std::expected<HevcEncoder, std::string> HevcEncoder::open(const HevcEncoderConfig& config) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx265");
    if (codec == nullptr) return std::unexpected("libavcodec has no libx265 encoder");
    HevcEncoder enc;
    enc.config_ = config;
    enc.handles_ = std::make_unique<Handles>();
    auto& h = *enc.handles_;
    h.ctx = avcodec_alloc_context3(codec);
    h.frame = av_frame_alloc();
    h.packet = av_packet_alloc();
    if (h.ctx == nullptr || h.frame == nullptr || h.packet == nullptr) return std::unexpected("out of memory");

    h.ctx->width = config.width;
    h.ctx->height = config.height;
    h.ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    // One tick is one picture, so index_ can serve directly as the timestamp.
    h.ctx->time_base = AVRational{1, config.fps};
    h.ctx->framerate = AVRational{config.fps, 1};
    h.ctx->gop_size = config.keyint;
    // B-frames would make the encoder wait for later pictures, while next expects output for each
    // picture at once.
    h.ctx->max_b_frames = 0;
    h.ctx->color_primaries = AVCOL_PRI_BT709;
    h.ctx->color_trc = AVCOL_TRC_BT709;
    h.ctx->colorspace = AVCOL_SPC_BT709;
    h.ctx->color_range = AVCOL_RANGE_MPEG;
    if (config.bitrate_kbps > 0) h.ctx->bit_rate = static_cast<std::int64_t>(config.bitrate_kbps) * 1000;
    av_opt_set(h.ctx->priv_data, "preset", "ultrafast", 0);
    av_opt_set(h.ctx->priv_data, "tune", "zerolatency", 0);
    // Equal keyint and min-keyint fix the keyframe spacing, and repeat-headers puts the parameter
    // sets before each keyframe so that a decoder can start there. Without a bitrate, constant
    // quality takes over through crf.
    const std::string params = std::format("log-level=error:repeat-headers=1:keyint={}:min-keyint={}{}", config.keyint,
                                           config.keyint, config.bitrate_kbps > 0 ? "" : ":crf=18");
    av_opt_set(h.ctx->priv_data, "x265-params", params.c_str(), 0);
    if (int rc = avcodec_open2(h.ctx, codec, nullptr); rc < 0) return std::unexpected("open libx265: " + av_text(rc));

    h.frame->format = AV_PIX_FMT_YUV420P;
    h.frame->width = config.width;
    h.frame->height = config.height;
    // The buffer is sized from the format, width and height, so these must be set first.
    if (int rc = av_frame_get_buffer(h.frame, 0); rc < 0) return std::unexpected("frame buffer: " + av_text(rc));
    return enc;
}

std::expected<std::vector<std::uint8_t>, std::string> HevcEncoder::next() {
    auto& h = *handles_;
    // The encoder may still hold a reference to the last picture's buffer; in that case this gives
    // the frame a copy, so drawing does not alter that picture.
    if (int rc = av_frame_make_writable(h.frame); rc < 0) return std::unexpected("writable: " + av_text(rc));
    const int w = config_.width;
    const int hgt = config_.height;
    // The moving block walks along the top rows of the picture.
    const int span = std::max(1, (w - kBlock) / 4);
    // Four pixels per picture, then back to the left: at width 64 the span is 12, so the block
    // goes from 0 to 44 and picture 12 is at 0 again. Below a width of 20 it stays at 0.
    const int block_x = static_cast<int>(index_ % span) * 4;
    auto in_block = [&](int x, int y) { return x >= block_x && x < block_x + kBlock && y < kBlock; };
    for (int y = 0; y < hgt; ++y) {
        for (int x = 0; x < w; ++x) {
            int luma = in_block(x, y) ? kGrey.y : quadrant(x, y, w, hgt).y;
            if (config_.textured) {
                // A hash of the moving position: detail the encoder cannot predict away.
                std::uint32_t n = static_cast<std::uint32_t>(x + index_ * 3) * 73856093u ^
                                  static_cast<std::uint32_t>(y + index_) * 19349663u;
                n ^= n >> 13;
                // The hash adds -20 to 20, held within the limited luma range: blue at 32 can fall
                // to 16 but not to 12.
                luma = std::clamp(luma + static_cast<int>(n % 41) - 20, 16, 235);
            }
            // Rows may be padded, so they are found by linesize and not by the width.
            h.frame->data[0][y * h.frame->linesize[0] + x] = static_cast<std::uint8_t>(luma);
        }
    }
    // 4:2:0 chroma has half the width and height. Each sample takes the colour of the top left
    // pixel of its 2x2 group: sample (5, 3) reads pixel (10, 6). Texture changes luma only.
    for (int y = 0; y < hgt / 2; ++y) {
        for (int x = 0; x < w / 2; ++x) {
            const Yuv c = in_block(2 * x, 2 * y) ? kGrey : quadrant(2 * x, 2 * y, w, hgt);
            h.frame->data[1][y * h.frame->linesize[1] + x] = c.u;
            h.frame->data[2][y * h.frame->linesize[2] + x] = c.v;
        }
    }
    // Counted before sending, so a picture that fails to encode still uses up its number and
    // timestamps keep rising.
    h.frame->pts = index_++;
    if (int rc = avcodec_send_frame(h.ctx, h.frame); rc < 0) return std::unexpected("send_frame: " + av_text(rc));
    std::vector<std::uint8_t> out;
    for (;;) {
        const int rc = avcodec_receive_packet(h.ctx, h.packet);
        // EAGAIN means the encoder wants another picture; until then all its packets are joined
        // into one unit.
        if (rc == AVERROR(EAGAIN)) break;
        if (rc < 0) return std::unexpected("receive_packet: " + av_text(rc));
        out.insert(out.end(), h.packet->data, h.packet->data + h.packet->size);
        av_packet_unref(h.packet);
    }
    // Callers get one unit per picture, so a delayed picture is an error rather than an empty
    // unit.
    if (out.empty()) return std::unexpected("the encoder held the picture back");
    return out;
}

// Goes on from the current index_: take(3) after take(2) starts at the third picture. The first
// failure drops the units already gathered.
std::expected<std::vector<std::vector<std::uint8_t>>, std::string> HevcEncoder::take(int count) {
    std::vector<std::vector<std::uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        auto unit = next();
        if (!unit) return std::unexpected(unit.error());
        out.push_back(std::move(*unit));
    }
    return out;
}

// Leaves out the grey block and the texture, so a decoded pixel in the top 16 rows may differ from
// this colour.
std::array<std::uint8_t, 3> pattern_rgb_at(int x, int y, int width, int height) {
    const bool right = x >= width / 2;
    const bool bottom = y >= height / 2;
    if (!bottom) return right ? std::array<std::uint8_t, 3>{0, 255, 0} : std::array<std::uint8_t, 3>{255, 0, 0};
    return right ? std::array<std::uint8_t, 3>{255, 255, 255} : std::array<std::uint8_t, 3>{0, 0, 255};
}

}  // namespace kestrolan::testing
