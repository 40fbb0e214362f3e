/*
 * Turns interleaved float samples into a WAV file and back, holding the whole file in memory each
 * way. Writing builds a fixed header field by field through the little-endian helpers, then
 * appends the samples. Reading walks the chunks after the 12-byte RIFF header, needs the format
 * before the data, and returns at the first data chunk. Samples are copied as raw bytes, so the
 * machine must itself be little-endian. Failures come back as text.
 */
#include "testing/wav.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>

namespace kestrolan::testing {

namespace {

// Lowest byte first: 0x12345678 is written as 78 56 34 12.
void put_u32(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
    out.push_back(static_cast<char>(v >> 8));
}
// The caller must have checked that four bytes exist at `at`. The cast to uint8_t keeps bytes of
// 0x80 and above from being sign-extended into the higher bits.
std::uint32_t get_u32(const std::string& in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<std::uint8_t>(in[at + static_cast<std::size_t>(i)]);
    return v;
}
std::uint16_t get_u16(const std::string& in, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<std::uint8_t>(in[at]) | (static_cast<std::uint8_t>(in[at + 1]) << 8));
}

}  // namespace

std::expected<void, std::string> write_wav_f32(const std::filesystem::path& path, std::span<const float> samples,
                                               int channels, int rate) {
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * sizeof(float));
    std::string out = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 4 for "WAVE", 24 for the fmt chunk and 8 for
    // the data header make 36.
    put_u32(out, 36 + data_bytes);
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 3);  // IEEE float
    put_u16(out, static_cast<std::uint16_t>(channels));
    put_u32(out, static_cast<std::uint32_t>(rate));
    // Bytes per second: 48000 frames of 2 channels at 4 bytes give 384000.
    put_u32(out, static_cast<std::uint32_t>(rate * channels * 4));
    put_u16(out, static_cast<std::uint16_t>(channels * 4));
    put_u16(out, 32);
    out += "data";
    put_u32(out, data_bytes);
    const std::size_t header = out.size();
    out.resize(header + data_bytes);
    std::memcpy(out.data() + header, samples.data(), data_bytes);
    std::ofstream file(path, std::ios::binary);
    if (!file.write(out.data(), static_cast<std::streamsize>(out.size())))
        return std::unexpected("cannot write " + path.string());
    return {};
}

std::expected<WavData, std::string> read_wav_f32(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::unexpected("cannot open " + path.string());
    const std::string in((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (in.size() < 12 || in.compare(0, 4, "RIFF") != 0 || in.compare(8, 4, "WAVE") != 0) {
        return std::unexpected("not a WAV file");
    }
    WavData wav;
    bool have_format = false;
    std::size_t at = 12;
    // Each round needs a full 8-byte chunk header; a shorter tail ends the search.
    while (at + 8 <= in.size()) {
        const std::string id = in.substr(at, 4);
        const std::size_t size = get_u32(in, at + 4);
        const std::size_t body = at + 8;
        if (id == "fmt ") {
            if (size < 16 || body + 16 > in.size()) return std::unexpected("short fmt chunk");
            std::uint16_t format = get_u16(in, body);
            // WAVE_FORMAT_EXTENSIBLE keeps the real format in its sub-format GUID.
            if (format == 0xFFFE && size >= 40 && body + 26 <= in.size()) format = get_u16(in, body + 24);
            if (format != 3 || get_u16(in, body + 14) != 32) return std::unexpected("not 32-bit float PCM");
            wav.channels = get_u16(in, body + 2);
            wav.rate = static_cast<int>(get_u32(in, body + 4));
            have_format = true;
        } else if (id == "data") {
            if (!have_format) return std::unexpected("data before fmt");
            std::size_t len = size;
            if (len == 0 || len == 0xFFFFFFFF || body + len > in.size()) len = in.size() - body;
            // Integer division drops a sample cut off midway: 10 bytes give 2 floats.
            wav.samples.resize(len / sizeof(float));
            // A recording read while it grows may have no samples yet.
            if (!wav.samples.empty())
                std::memcpy(wav.samples.data(), in.data() + body, wav.samples.size() * sizeof(float));
            return wav;
        }
        // Chunks are padded to an even length, so one of 5 bytes moves on by 8 + 5 + 1. Without
        // the pad the next header would be read one byte early.
        at = body + size + (size & 1);
    }
    return std::unexpected("no data chunk");
}

}  // namespace kestrolan::testing
