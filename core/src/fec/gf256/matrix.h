// Dense matrices over GF(2^8), row-major.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

namespace kestrolan::fec::gf256 {

// Why the codec refused a call; message() gives the text.
enum class CodecError : std::uint8_t {
    TooFewDataShards,
    TooFewParityShards,
    TooManyShards,
    WrongShardCount,
    EmptyShard,
    UnequalShardLength,
    TooFewShardsPresent,
    SingularMatrix,
};
std::string_view message(CodecError error);

class Matrix {
public:
    Matrix() = default;
    Matrix(std::size_t rows, std::size_t cols) : cells_(rows * cols, 0), rows_(rows), cols_(cols) {}
    static Matrix identity(std::size_t size);

    std::size_t rows() const { return rows_; }
    std::size_t cols() const { return cols_; }
    std::uint8_t get(std::size_t r, std::size_t c) const { return cells_[r * cols_ + c]; }
    void set(std::size_t r, std::size_t c, std::uint8_t value) { cells_[r * cols_ + c] = value; }
    std::span<const std::uint8_t> row(std::size_t r) const { return {cells_.data() + r * cols_, cols_}; }
    std::span<std::uint8_t> row(std::size_t r) { return {cells_.data() + r * cols_, cols_}; }

    Matrix multiply(const Matrix& rhs) const;
    // Rows 0..row_end-1, columns col_begin..col_end-1.
    Matrix sub_matrix(std::size_t row_end, std::size_t col_begin, std::size_t col_end) const;
    // Gauss-Jordan; SingularMatrix when there is no inverse. A non-square
    // matrix is a programming error and stops the process.
    std::expected<Matrix, CodecError> invert() const;

    friend bool operator==(const Matrix&, const Matrix&) = default;

private:
    void swap_rows(std::size_t a, std::size_t b);
    // row[dst] ^= factor * row[src]
    void add_scaled_row(std::size_t dst, std::size_t src, std::uint8_t factor);

    std::vector<std::uint8_t> cells_;
    std::size_t rows_ = 0;
    std::size_t cols_ = 0;
};

}  // namespace kestrolan::fec::gf256
