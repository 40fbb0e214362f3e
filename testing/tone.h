// Tones for audio tests: make one, and find which frequency dominates a
// recording (a Goertzel scan), so a test checks the pitch that came out
// rather than merely "something was audible".
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrolan::testing {

// Interleaved samples: the same sine on every channel.
std::vector<float> make_tone(double frequency_hz, double amplitude, std::size_t frames, int channels = 2,
                             int rate = 48000);

// The first channel of interleaved samples.
std::vector<float> first_channel(std::span<const float> interleaved, int channels = 2);

// Power of one frequency in a mono signal (Goertzel), normalised so a full
// sine of amplitude A gives about A*A/4 whatever the length.
double tone_power(std::span<const float> mono, double frequency_hz, int rate = 48000);

// The mean square of each consecutive window of `window` samples: cheap
// enough to ask of a recording again and again while it grows.
std::vector<double> power_by_window(std::span<const float> mono, std::size_t window);

struct ToneScan {
    double frequency_hz = 0;  // the strongest frequency of the scan
    double power = 0;         // its tone_power
    double total_power = 0;   // mean square of the whole signal
};

// Scans [low_hz, high_hz] in step_hz steps.
ToneScan dominant_frequency(std::span<const float> mono, double low_hz = 50, double high_hz = 4000, double step_hz = 5,
                            int rate = 48000);

// dominant_frequency over consecutive windows of `window` samples; audio
// that arrives in pieces (gaps, restarts) keeps a clear pitch per window even
// when the pieces do not line up in phase across the whole signal.
std::vector<ToneScan> dominant_by_window(std::span<const float> mono, std::size_t window, double low_hz = 50,
                                         double high_hz = 4000, double step_hz = 5, int rate = 48000);

}  // namespace kestrolan::testing
