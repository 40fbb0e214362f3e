/*
 * Arithmetic on matrices of field elements, where addition is XOR and products come from the field
 * tables, plus the texts for codec errors. Inversion is the longest path: it widens a copy with
 * the identity, reduces it with swap_rows and add_scaled_row, and cuts the result out with
 * sub_matrix, so the source matrix stays unchanged.
 */
#include "fec/gf256/matrix.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "fec/gf256/galois.h"

namespace kestrolan::fec::gf256 {

std::string_view message(CodecError error) {
    switch (error) {
        case CodecError::TooFewDataShards: return "Too few data shards";
        case CodecError::TooFewParityShards: return "Too few parity shards";
        case CodecError::TooManyShards: return "Too many shards";
        case CodecError::WrongShardCount: return "Wrong number of shards";
        case CodecError::EmptyShard: return "Empty shard";
        case CodecError::UnequalShardLength: return "Shards of unequal length";
        case CodecError::TooFewShardsPresent: return "Too few shards present";
        case CodecError::SingularMatrix: return "Singular matrix";
    }
    return "Unknown codec error";
}

Matrix Matrix::identity(std::size_t size) {
    Matrix m(size, size);
    for (std::size_t i = 0; i < size; ++i) m.set(i, i, 1);
    return m;
}

Matrix Matrix::multiply(const Matrix& rhs) const {
    Matrix out(rows_, rhs.cols_);
    for (std::size_t r = 0; r < rows_; ++r) {
        for (std::size_t c = 0; c < rhs.cols_; ++c) {
            std::uint8_t acc = 0;
            // cols_ must equal rhs.rows(), since k walks this row and that column together.
            for (std::size_t k = 0; k < cols_; ++k) acc ^= mul(get(r, k), rhs.get(k, c));
            out.set(r, c, acc);
        }
    }
    return out;
}

Matrix Matrix::sub_matrix(std::size_t row_end, std::size_t col_begin, std::size_t col_end) const {
    Matrix out(row_end, col_end - col_begin);
    for (std::size_t r = 0; r < row_end; ++r)
        for (std::size_t c = col_begin; c < col_end; ++c) out.set(r, c - col_begin, get(r, c));
    return out;
}

void Matrix::swap_rows(std::size_t a, std::size_t b) {
    for (std::size_t c = 0; c < cols_; ++c) std::swap(cells_[a * cols_ + c], cells_[b * cols_ + c]);
}

void Matrix::add_scaled_row(std::size_t dst, std::size_t src, std::uint8_t factor) {
    const std::uint8_t* table = kTables.mul_table[factor];
    // XOR is its own inverse, so this also subtracts: with a pivot of 1 and a target entry of 5,
    // factor 5 gives 5 ^ 5 = 0.
    for (std::size_t c = 0; c < cols_; ++c) cells_[dst * cols_ + c] ^= table[cells_[src * cols_ + c]];
}

std::expected<Matrix, CodecError> Matrix::invert() const {
    if (rows_ != cols_) {
        std::fputs("Cannot invert non-square matrix\n", stderr);
        std::abort();
    }
    const std::size_t n = rows_;
    // Work on [this | I]; the right half ends up as the inverse.
    Matrix work(n, 2 * n);
    for (std::size_t r = 0; r < n; ++r) {
        for (std::size_t c = 0; c < n; ++c) work.set(r, c, get(r, c));
        work.set(r, n + r, 1);
    }
    for (std::size_t r = 0; r < n; ++r) {
        if (work.get(r, r) == 0) {
            // A zero pivot cannot be scaled to 1, so a lower row with a nonzero entry here is
            // swapped in. Rows below r are already zero left of column r, so finished columns
            // survive the swap.
            std::size_t below = r + 1;
            while (below < n && work.get(below, r) == 0) ++below;
            if (below == n) return std::unexpected(CodecError::SingularMatrix);
            work.swap_rows(r, below);
        }
        // With the pivot at 1, the entry to be cleared in another row is itself the factor to use.
        if (const std::uint8_t pivot = work.get(r, r); pivot != 1) {
            const std::uint8_t scale = inv(pivot);
            for (std::uint8_t& cell : work.row(r)) cell = mul(cell, scale);
        }
        for (std::size_t below = r + 1; below < n; ++below) {
            if (const std::uint8_t factor = work.get(below, r); factor != 0) work.add_scaled_row(below, r, factor);
        }
    }
    // The left half is now upper triangular with ones on the diagonal. Row d is zero left of
    // column d, so clearing columns in ascending order leaves those already cleared alone.
    for (std::size_t d = 0; d < n; ++d) {
        for (std::size_t above = 0; above < d; ++above) {
            if (const std::uint8_t factor = work.get(above, d); factor != 0) work.add_scaled_row(above, d, factor);
        }
    }
    return work.sub_matrix(n, n, 2 * n);
}

}  // namespace kestrolan::fec::gf256
