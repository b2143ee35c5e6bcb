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

namespace vorn::rabitq {
namespace {

const std::size_t tail_sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};

// Empty when every element has the same bits (or both are NaN), else the first that differs.
std::string first_difference(const std::vector<float>& got, const std::vector<float>& want) {
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        const bool same = std::bit_cast<std::uint32_t>(got[i]) == std::bit_cast<std::uint32_t>(want[i]) ||
                          (std::isnan(got[i]) && std::isnan(want[i]));
        if (!same) {
            return "element " + std::to_string(i) + ": " + std::to_string(got[i]) + " vs " +
                   std::to_string(want[i]);
        }
    }
    return {};
}

// Gaussian values sprinkled with NaN, infinities, -0.0 and extreme magnitudes.
std::vector<float> random_vector(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              3e38f,
                              1e-40f};
    std::vector<float> values(n);
    for (float& v : values) {
        v = rng() % 16 == 0 ? specials[rng() % 6] : normal(rng);
    }
    return values;
}

std::vector<float> gaussian_matrix(std::size_t n, std::mt19937_64& rng) {
    std::normal_distribution<float> normal;
    std::vector<float> m(n);
    for (float& v : m) {
        v = normal(rng);
    }
    return m;
}

class RotationLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override {
        if (!isa_supported(GetParam())) {
            GTEST_SKIP() << isa_name(GetParam()) << " not supported here";
        }
    }

    // The level's kernel against apply_rotation, bit for bit (with no columns every sum is its starting
    // value +0.0). The output buffer has guard elements past the last row that must stay untouched.
    void expect_same_as_reference(const std::vector<float>& x, const std::vector<float>& matrix,
                                  std::size_t rows, std::size_t dimension) {
        const std::vector<float> want =
            dimension == 0 ? std::vector<float>(rows, 0.0f) : apply_rotation(x, matrix, dimension);
        const std::vector<float> transposed = transpose_rotation(matrix, dimension);
        const float guard = -1234.5f;
        std::vector<float> got(rows + 16, guard);
        rotation_kernels(GetParam())
            .apply_transposed(x.data(), transposed.data(), rows, dimension, got.data());
        for (std::size_t i = rows; i < got.size(); ++i) {
            ASSERT_EQ(got[i], guard) << "rows=" << rows << " dimension=" << dimension << ": wrote element "
                                     << i;
        }
        got.resize(rows);
        EXPECT_EQ(first_difference(got, want), "") << "rows=" << rows << " dimension=" << dimension;
    }
};

TEST_P(RotationLevels, EveryShapeMatchesReferenceBitForBit) {
    std::mt19937_64 rng(21);
    for (std::size_t dimension : tail_sizes) {
        for (std::size_t rows : tail_sizes) {
            const std::vector<float> matrix = gaussian_matrix(rows * dimension, rng);
            expect_same_as_reference(random_vector(dimension, rng), matrix, rows, dimension);
        }
    }
}

// With x = -0.0 and a non-negative matrix every product is -0.0: the sums are +0.0 only because they
// start from +0.0.
TEST_P(RotationLevels, SumsStartFromPositiveZero) {
    std::mt19937_64 rng(22);
    for (std::size_t dimension : tail_sizes) {
        for (std::size_t rows : {1, 15, 16, 17, 129}) {
            std::vector<float> matrix = gaussian_matrix(rows * dimension, rng);
            for (float& v : matrix) {
                v = std::fabs(v);
            }
            expect_same_as_reference(std::vector<float>(dimension, -0.0f), matrix, rows, dimension);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, RotationLevels, ::testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

// The entry point the quantizer uses: same bits as the reference for square and non-square matrices
// (the row count follows the matrix, surplus elements of x are not read), and nothing for dimension 0.
TEST(ApplyRotationTransposed, MatchesReference) {
    std::mt19937_64 rng(23);
    for (const auto& [rows, dimension] :
         {std::pair<std::size_t, std::size_t>{1, 1}, {3, 3}, {2, 5}, {40, 17}, {128, 128}, {129, 129}}) {
        const std::vector<float> matrix = gaussian_matrix(rows * dimension, rng);
        const std::vector<float> x = random_vector(dimension + 3, rng);
        EXPECT_EQ(
            first_difference(apply_rotation_transposed(x, transpose_rotation(matrix, dimension), dimension),
                             apply_rotation(x, matrix, dimension)),
            "")
            << rows << "x" << dimension;
    }
    EXPECT_TRUE(transpose_rotation(std::vector<float>{1.0f}, 0).empty());
    EXPECT_TRUE(apply_rotation_transposed(std::vector<float>{1.0f}, std::vector<float>{1.0f}, 0).empty());
}

} // namespace
} // namespace vorn::rabitq
