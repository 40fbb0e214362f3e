// 32-bit float WAV files for audio tests (what pw-record writes and pw-play
// reads).
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace kestrolan::testing {

struct WavData {
    int channels = 0;
    int rate = 0;
    std::vector<float> samples;  // interleaved
};

std::expected<void, std::string> write_wav_f32(const std::filesystem::path& path, std::span<const float> samples,
                                               int channels = 2, int rate = 48000);

// Reads IEEE-float (format 3, or an extensible header naming it) PCM. A data
// chunk whose recorded size is missing or too long (a recorder cut short)
// counts as running to the end of the file.
std::expected<WavData, std::string> read_wav_f32(const std::filesystem::path& path);

}  // namespace kestrolan::testing
