// The playback jitter buffer: interleaved stereo f32 samples at 48 kHz,
// filled from the session's decoded audio and drained one stream buffer at a
// time. It waits for a prebuffer level before playing, caps its length so
// latency cannot creep up, and plays silence when it runs dry. Pure and
// single-threaded: the playback callback owns it.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace kestrolan::desktop::session {

// A FIFO of samples on a ring that only allocates when it must grow, so a
// real-time callback that appends and consumes at a steady rate never
// allocates.
class SampleRing {
public:
    void append(std::span<const float> samples);
    // Moves min(out.size(), size()) samples from the front into out; returns
    // how many.
    std::size_t pop_into(std::span<float> out);
    void drop_front(std::size_t count);

    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return storage_.size(); }

private:
    void grow_to_fit(std::size_t total);

    std::vector<float> storage_;  // size is 0 or a power of two
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

// Levels, in samples, for one stream buffer of `frames` stereo frames.
struct JitterLevels {
    std::size_t need = 0;    // samples the buffer takes
    std::size_t target = 0;  // prebuffer level before playing starts
    std::size_t limit = 0;   // longest the buffer may grow before its oldest samples go
};

inline constexpr std::size_t kMinTargetSamples = 1440;   // 15 ms of stereo at 48 kHz
inline constexpr std::size_t kMaxTargetSamples = 19200;  // 200 ms

JitterLevels jitter_levels(std::size_t frames);

class JitterBuffer {
public:
    void append(std::span<const float> samples) { queue_.append(samples); }

    // Fills one stream buffer. `out` is the part of the buffer's data area
    // this cycle takes, as samples (two per frame, an even count), empty
    // when the buffer has no data area. Returns the bytes written, for the
    // chunk size.
    std::size_t render(std::span<float> out);

    std::size_t size() const { return queue_.size(); }
    bool playing() const { return playing_; }

private:
    SampleRing queue_;
    bool playing_ = false;
};

}  // namespace kestrolan::desktop::session
