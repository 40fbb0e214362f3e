// A hand-built SPA buffer with one data block, for driving stream callbacks
// without a PipeWire daemon: the data area, its maximum size and chunk can
// each be made absent or odd.
#pragma once

#include <spa/buffer/buffer.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrolan::testing {

struct FakeSpaBuffer {
    struct Shape {
        std::uint32_t max_bytes = 0;
        bool with_data = true;
        bool with_chunk = true;
        std::uint32_t chunk_bytes = 0;  // what a capture buffer reports as filled
    };

    explicit FakeSpaBuffer(Shape shape) : area(shape.max_bytes / sizeof(float) + 1, kUntouched) {
        chunk.size = shape.chunk_bytes;
        chunk.stride = 99;
        chunk.offset = 12345;
        data.type = SPA_DATA_MemPtr;
        data.maxsize = shape.max_bytes;
        data.data = shape.with_data ? area.data() : nullptr;
        data.chunk = shape.with_chunk ? &chunk : nullptr;
        buffer.n_datas = 1;
        buffer.datas = &data;
    }
    FakeSpaBuffer(const FakeSpaBuffer&) = delete;
    FakeSpaBuffer& operator=(const FakeSpaBuffer&) = delete;

    spa_buffer* get() { return &buffer; }

    // Marks samples nobody wrote; the area has one spare sample past max_bytes.
    static constexpr float kUntouched = -7.0F;

    std::vector<float> area;
    spa_chunk chunk{};
    spa_data data{};
    spa_buffer buffer{};
};

}  // namespace kestrolan::testing
