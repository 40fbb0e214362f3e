#include "session/jitter_buffer.h"

#include <algorithm>
#include <bit>

namespace kestrolan::desktop::session {

namespace {

// Smallest ring worth allocating: a few milliseconds of stereo.
constexpr std::size_t kMinRingSamples = 256;

}  // namespace

void SampleRing::grow_to_fit(std::size_t total) {
    if (total <= storage_.size()) return;
    std::vector<float> bigger(std::bit_ceil(std::max(total, kMinRingSamples)));
    const std::size_t kept = size_;
    pop_into(std::span<float>(bigger).first(kept));
    storage_.swap(bigger);
    head_ = 0;
    size_ = kept;
}

void SampleRing::append(std::span<const float> samples) {
    if (samples.empty()) return;
    grow_to_fit(size_ + samples.size());
    const std::size_t cap = storage_.size();
    const std::size_t tail = (head_ + size_) & (cap - 1);
    // At most two runs: up to the end of the storage, then from its start.
    const std::size_t first = std::min(samples.size(), cap - tail);
    std::copy_n(samples.begin(), first, storage_.begin() + static_cast<std::ptrdiff_t>(tail));
    std::copy(samples.begin() + static_cast<std::ptrdiff_t>(first), samples.end(), storage_.begin());
    size_ += samples.size();
}

std::size_t SampleRing::pop_into(std::span<float> out) {
    const std::size_t count = std::min(out.size(), size_);
    if (count == 0) return 0;
    const std::size_t cap = storage_.size();
    const std::size_t first = std::min(count, cap - head_);
    std::copy_n(storage_.begin() + static_cast<std::ptrdiff_t>(head_), first, out.begin());
    std::copy_n(storage_.begin(), count - first, out.begin() + static_cast<std::ptrdiff_t>(first));
    drop_front(count);
    return count;
}

void SampleRing::drop_front(std::size_t count) {
    count = std::min(count, size_);
    if (count == 0) return;
    head_ = (head_ + count) & (storage_.size() - 1);
    size_ -= count;
    if (size_ == 0) head_ = 0;
}

JitterLevels jitter_levels(std::size_t frames) {
    JitterLevels levels;
    levels.need = frames * 2;
    levels.target = std::min(std::max(levels.need * 3, kMinTargetSamples), kMaxTargetSamples);
    levels.limit = levels.need + std::max(levels.need, levels.target);
    return levels;
}

std::size_t JitterBuffer::render(std::span<float> out) {
    const std::size_t frames = out.size() / 2;
    const JitterLevels levels = jitter_levels(frames);
    out = out.first(levels.need);

    // The oldest samples go first: keeping the newest keeps latency bounded.
    if (queue_.size() > levels.limit) queue_.drop_front(queue_.size() - levels.limit);
    if (!playing_ && queue_.size() >= levels.target) playing_ = true;

    if (!out.empty()) {
        const std::size_t played = playing_ ? queue_.pop_into(out) : 0;
        std::fill(out.begin() + static_cast<std::ptrdiff_t>(played), out.end(), 0.0F);
    }
    // Running dry (even on exactly the last sample) means prebuffering again
    // before the next sound, rather than stuttering sample by sample.
    if (queue_.empty()) playing_ = false;
    return frames * 8;
}

}  // namespace kestrolan::desktop::session
