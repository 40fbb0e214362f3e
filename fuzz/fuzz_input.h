// Reads a fuzzer's input as a stream of choices: whatever a target asks for
// past the end comes back as zeros, so every input is a valid script.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kestrolan::fuzz {

class FuzzInput {
public:
    FuzzInput(const std::uint8_t* data, std::size_t size) : bytes_(data, size) {}

    bool empty() const { return at_ == bytes_.size(); }
    std::size_t left() const { return bytes_.size() - at_; }

    std::uint8_t byte() { return empty() ? 0 : bytes_[at_++]; }
    std::uint16_t u16() {
        const std::uint16_t low = byte();
        return static_cast<std::uint16_t>(low | (byte() << 8));
    }
    std::uint32_t u32() {
        const std::uint32_t low = u16();
        return low | (std::uint32_t{u16()} << 16);
    }
    std::uint64_t u64() {
        const std::uint64_t low = u32();
        return low | (std::uint64_t{u32()} << 32);
    }
    // Up to `n` bytes, fewer at the end of the input.
    std::span<const std::uint8_t> take(std::size_t n) {
        const std::size_t count = std::min(n, left());
        const auto out = bytes_.subspan(at_, count);
        at_ += count;
        return out;
    }
    std::span<const std::uint8_t> rest() { return take(left()); }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t at_ = 0;
};

}  // namespace kestrolan::fuzz
