// HEVC test streams made with libx265 at test time: a four-colour test
// pattern (red, green, blue and white quadrants in BT.709 limited range)
// with a small grey block that moves a step per picture, so consecutive
// pictures differ and the encoder emits real inter frames.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace kestrolan::testing {

struct HevcEncoderConfig {
    int width = 320;
    int height = 240;
    int fps = 60;
    int keyint = 60;       // pictures between keyframes
    int bitrate_kbps = 0;  // 0: constant quality
    // Moving fine detail over the whole picture, so the decoder does the
    // work of a real desktop or game picture (benchmarks). Colours are then
    // no longer exact.
    bool textured = false;
};

class HevcEncoder {
public:
    static std::expected<HevcEncoder, std::string> open(const HevcEncoderConfig& config);
    ~HevcEncoder();
    HevcEncoder(HevcEncoder&&) noexcept;
    HevcEncoder& operator=(HevcEncoder&&) noexcept;

    // The next picture of the pattern as one access unit (parameter sets
    // repeated on every keyframe).
    std::expected<std::vector<std::uint8_t>, std::string> next();
    // `count` consecutive access units.
    std::expected<std::vector<std::vector<std::uint8_t>>, std::string> take(int count);

    const HevcEncoderConfig& config() const { return config_; }

private:
    HevcEncoder() = default;
    struct Handles;
    HevcEncoderConfig config_;
    std::unique_ptr<Handles> handles_;
    std::int64_t index_ = 0;
};

// The full-range RGB the pattern shows at (x, y) of a width × height
// picture, away from the quadrant edges and the moving block.
std::array<std::uint8_t, 3> pattern_rgb_at(int x, int y, int width, int height);

}  // namespace kestrolan::testing
