/*
 * Synthesises sine tones and measures which frequencies a block of samples holds, and how
 * strongly. The measuring functions expect a single channel, so interleaved audio goes through
 * first_channel beforehand. A frequency scan repeats tone_power over a range, and the by-window
 * functions repeat a measurement over consecutive blocks.
 */
#include "testing/tone.h"

#include <cmath>
#include <numbers>

namespace kestrolan::testing {

std::vector<float> make_tone(double frequency_hz, double amplitude, std::size_t frames, int channels, int rate) {
    std::vector<float> out(frames * static_cast<std::size_t>(channels));
    for (std::size_t i = 0; i < frames; ++i) {
        // Taken from the index, not accumulated, so rounding errors do not build up over a long
        // tone.
        const double phase = 2.0 * std::numbers::pi * frequency_hz * static_cast<double>(i) / rate;
        const auto value = static_cast<float>(amplitude * std::sin(phase));
        for (int c = 0; c < channels; ++c)
            out[i * static_cast<std::size_t>(channels) + static_cast<std::size_t>(c)] = value;
    }
    return out;
}

std::vector<float> first_channel(std::span<const float> interleaved, int channels) {
    std::vector<float> mono;
    mono.reserve(interleaved.size() / static_cast<std::size_t>(channels));
    // A trailing partial frame is dropped: 7 samples of 2 channels give 3.
    for (std::size_t i = 0; i + static_cast<std::size_t>(channels) <= interleaved.size();
         i += static_cast<std::size_t>(channels)) {
        mono.push_back(interleaved[i]);
    }
    return mono;
}

double tone_power(std::span<const float> mono, double frequency_hz, int rate) {
    if (mono.empty()) return 0;
    const double w = 2.0 * std::numbers::pi * frequency_hz / rate;
    const double coeff = 2.0 * std::cos(w);
    double s1 = 0;
    double s2 = 0;
    for (float x : mono) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Goertzel's recurrence leaves the squared DFT magnitude in its last two states. After the
    // division by n squared, a sine of amplitude 0.5 over whole cycles gives about 0.0625,
    // whatever its length.
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    const auto n = static_cast<double>(mono.size());
    return power / (n * n);
}

std::vector<double> power_by_window(std::span<const float> mono, std::size_t window) {
    std::vector<double> powers;
    // Only full windows count: 1000 samples with a window of 480 give two entries.
    for (std::size_t at = 0; window > 0 && at + window <= mono.size(); at += window) {
        double sum = 0;
        for (float x : mono.subspan(at, window)) sum += static_cast<double>(x) * x;
        powers.push_back(sum / static_cast<double>(window));
    }
    return powers;
}

ToneScan dominant_frequency(std::span<const float> mono, double low_hz, double high_hz, double step_hz, int rate) {
    ToneScan scan;
    // step_hz must be positive, or the scan never ends.
    for (double f = low_hz; f <= high_hz; f += step_hz) {
        const double p = tone_power(mono, f, rate);
        if (p > scan.power) {
            scan.power = p;
            scan.frequency_hz = f;
        }
    }
    double sum = 0;
    for (float x : mono) sum += static_cast<double>(x) * x;
    // Mean square over all frequencies: 0.125 for a 0.5 sine, so a pure tone's `power` reaches
    // about half of this.
    scan.total_power = mono.empty() ? 0 : sum / static_cast<double>(mono.size());
    return scan;
}

std::vector<ToneScan> dominant_by_window(std::span<const float> mono, std::size_t window, double low_hz, double high_hz,
                                         double step_hz, int rate) {
    std::vector<ToneScan> scans;
    // Same window positions as power_by_window, so entries match by index.
    for (std::size_t at = 0; window > 0 && at + window <= mono.size(); at += window) {
        scans.push_back(dominant_frequency(mono.subspan(at, window), low_hz, high_hz, step_hz, rate));
    }
    return scans;
}

}  // namespace kestrolan::testing
