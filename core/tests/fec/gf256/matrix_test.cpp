/*
 * Checks matrix arithmetic over GF(2^8) with small literal matrices and seeded random ones. Random
 * squares are inverted and multiplied back on both sides, while fixed cases cover the row swap,
 * refusal of singular input and the slice bounds. A singular matrix comes back as an error value,
 * but a non-square one ends the process, hence the death test.
 */
#include "fec/gf256/matrix.h"

#include <gtest/gtest.h>

#include <random>

#include "fec/gf256/galois.h"

namespace kestrolan::fec::gf256 {
namespace {

Matrix from_rows(std::initializer_list<std::initializer_list<std::uint8_t>> rows) {
    // The width comes from the first row, so the list must not be empty and the rows must be
    // equally long.
    Matrix m(rows.size(), rows.begin()->size());
    std::size_t r = 0;
    for (const auto& row : rows) {
        std::size_t c = 0;
        for (const std::uint8_t v : row) m.set(r, c++, v);
        ++r;
    }
    return m;
}

TEST(Matrix, InverseTimesMatrixIsTheIdentity) {
    std::mt19937 rng(5);
    for (const std::size_t n : {1, 2, 5, 17, 64}) {
        for (int trial = 0; trial < 5; ++trial) {
            Matrix m(n, n);
            for (std::size_t r = 0; r < n; ++r)
                for (std::size_t c = 0; c < n; ++c) m.set(r, c, static_cast<std::uint8_t>(rng()));
            auto inverse = m.invert();
            if (!inverse) continue;  // a random singular matrix is possible
            EXPECT_EQ(m.multiply(*inverse), Matrix::identity(n));
            EXPECT_EQ(inverse->multiply(m), Matrix::identity(n));
        }
    }
}

TEST(Matrix, ZeroPivotIsSwappedWithALowerRow) {
    const Matrix m = from_rows({{0, 1}, {1, 0}});
    auto inverse = m.invert();
    ASSERT_TRUE(inverse);
    EXPECT_EQ(*inverse, m);
}

TEST(Matrix, SingularMatrixIsRefused) {
    // The 3x3 case hides its dependence: its last row is the XOR of the other two, 2^1=3, 4^1=5,
    // 6^1=7.
    for (const Matrix& m :
         {from_rows({{1, 2}, {1, 2}}), from_rows({{0, 0}, {0, 0}}), from_rows({{2, 4, 6}, {1, 1, 1}, {3, 5, 7}})}) {
        auto inverse = m.invert();
        ASSERT_FALSE(inverse);
        EXPECT_EQ(message(inverse.error()), "Singular matrix");
    }
}

TEST(MatrixDeathTest, InvertingANonSquareMatrixStops) {
    EXPECT_DEATH((void)Matrix(2, 3).invert(), "Cannot invert non-square matrix");
}

TEST(Matrix, SubMatrixTakesTheRowsAndColumnRange) {
    const Matrix m = from_rows({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    // Takes the first 2 rows and columns 1 up to, but not including, 3.
    EXPECT_EQ(m.sub_matrix(2, 1, 3), from_rows({{2, 3}, {5, 6}}));
}

}  // namespace
}  // namespace kestrolan::fec::gf256
