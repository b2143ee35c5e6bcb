// Every ISA level of the rotation kernel against apply_rotation, over row and column counts that hit
// every tail, with vectors that hold NaN, infinities, -0.0 and extreme magnitudes. Results must be
// identical, never merely close: the same bits, signed zeros and infinities included. The one freedom
// is which NaN comes out when a NaN meets another NaN (say a NaN element of x meets a sum that is
// already NaN from inf - inf): IEEE-754 leaves that open, x86 returns the first operand, and the
// compiler may swap the operands of a commutative addition (it does so in the reference loop, varying
// with the position in its unrolled body). A NaN result must therefore be a NaN, of any sign and payload.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/apply_rotation.hpp"
#include "rabitq/rotation_kernels.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::rabitq {
namespace {

// A NaN result must be a NaN, of any sign and payload (see above).
constexpr bool kNanMayDiffer = true;

const bool reported = test::report_family(rotation_kernels.family());

class RotationLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }

    // The level's kernel against apply_rotation, bit for bit (with no columns every sum is its starting
    // value +0.0). The output buffer has guard elements past the last row that must stay untouched.
    void expect_same_as_reference(const std::vector<float>& x, const std::vector<float>& matrix,
                                  std::size_t rows, std::size_t dimension) {
        const std::vector<float> want =
            dimension == 0 ? std::vector<float>(rows, 0.0f) : apply_rotation(x, matrix, dimension);
        const std::vector<float> transposed = transpose_rotation(matrix, dimension);
        const float guard = -1234.5f;
        std::vector<float> got(rows + 16, guard);
        rotation_kernels.at(GetParam())
            .apply_transposed(x.data(), transposed.data(), rows, dimension, got.data());
        for (std::size_t i = rows; i < got.size(); ++i) {
            ASSERT_EQ(got[i], guard) << "rows=" << rows << " dimension=" << dimension << ": wrote element "
                                     << i;
        }
        got.resize(rows);
        EXPECT_EQ(test::first_difference(got, want, kNanMayDiffer), "")
            << "rows=" << rows << " dimension=" << dimension;
    }
};

TEST_P(RotationLevels, EveryShapeMatchesReferenceBitForBit) {
    std::mt19937_64 rng(21);
    for (std::size_t dimension : test::tail_sizes) {
        for (std::size_t rows : test::tail_sizes) {
            const std::vector<float> matrix = test::gaussian_floats(rows * dimension, rng);
            expect_same_as_reference(test::floats_with_specials(dimension, rng), matrix, rows, dimension);
        }
    }
}

// Row counts past one block of vectors (8 vectors of 8 or 16 rows), with a partial last vector.
TEST_P(RotationLevels, SeveralBlocksMatchReferenceBitForBit) {
    std::mt19937_64 rng(24);
    for (std::size_t dimension : {1, 17, 64}) {
        for (std::size_t rows : {143, 200, 255, 256, 300}) {
            const std::vector<float> matrix = test::gaussian_floats(rows * dimension, rng);
            expect_same_as_reference(test::floats_with_specials(dimension, rng), matrix, rows, dimension);
        }
    }
}

// With x = -0.0 and a non-negative matrix every product is -0.0: the sums are +0.0 only because they
// start from +0.0.
TEST_P(RotationLevels, SumsStartFromPositiveZero) {
    std::mt19937_64 rng(22);
    for (std::size_t dimension : test::tail_sizes) {
        for (std::size_t rows : {1, 15, 16, 17, 129}) {
            std::vector<float> matrix = test::gaussian_floats(rows * dimension, rng);
            for (float& v : matrix) {
                v = std::fabs(v);
            }
            expect_same_as_reference(std::vector<float>(dimension, -0.0f), matrix, rows, dimension);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, RotationLevels, ::testing::ValuesIn(rotation_kernels.family().levels),
                         test::level_name);

// The entry point the quantizer uses: same bits as the reference for square and non-square matrices
// (the row count follows the matrix, surplus elements of x are not read), and nothing for dimension 0.
TEST(ApplyRotationTransposed, MatchesReference) {
    std::mt19937_64 rng(23);
    for (const auto& [rows, dimension] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {3, 3}, {2, 5}, {40, 17}, {128, 128}, {129, 129}}) {
        const std::vector<float> matrix = test::gaussian_floats(rows * dimension, rng);
        const std::vector<float> x = test::floats_with_specials(dimension + 3, rng);
        EXPECT_EQ(test::first_difference(
                      apply_rotation_transposed(x, transpose_rotation(matrix, dimension), dimension),
                      apply_rotation(x, matrix, dimension), kNanMayDiffer),
                  "")
            << rows << "x" << dimension;
    }
    EXPECT_TRUE(transpose_rotation(std::vector<float>{1.0f}, 0).empty());
    EXPECT_TRUE(apply_rotation_transposed(std::vector<float>{1.0f}, std::vector<float>{1.0f}, 0).empty());
}

// The quantizer's copy, transposed where it lies: the same elements as transpose_rotation at every size
// around multiples of the tile width, whole and partial tiles on and off the diagonal.
TEST(TransposeSquareInPlace, MatchesTransposeRotation) {
    std::mt19937_64 rng(25);
    for (std::size_t dimension : test::tail_sizes) {
        std::vector<float> matrix = test::gaussian_floats(dimension * dimension, rng);
        const std::vector<float> want = transpose_rotation(matrix, dimension);
        transpose_square_in_place(matrix, dimension);
        EXPECT_EQ(matrix, want) << dimension;
    }
}

} // namespace
} // namespace vorn::rabitq
