// Every level of the asymmetric family against the scalar kernel, bit for bit, over dimensions that hit
// every tail of the word and window loops, code widths with surplus bytes, row counts that leave
// partial blocks, codes back to back and codes reached through pointers, and queries holding NaN, infinities,
// signed zeros, denormals and extremes. The one freedom is which NaN comes out when a NaN meets another NaN
// (a NaN of the query meeting a sum that is already NaN, say from inf - inf): IEEE-754 leaves that open, x86
// returns the first operand, and the compiler may swap the operands of the scalar kernel's commutative
// addition. A NaN must stay a NaN.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "simd_ops/asymmetric_kernels.hpp"
#include "simd_ops/binary.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::simd_ops {
namespace {

const bool reported = test::report_family(asymmetric_kernels.family());

class AsymmetricLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }

    // The level's batch against the scalar kernel per row. The codes fill their buffer exactly, so a
    // read past the last code's needed bytes shows under the address sanitizer.
    void expect_same_as_scalar(const std::vector<float>& query, std::size_t width, std::size_t rows,
                               std::mt19937_64& rng) {
        const std::size_t d = query.size();
        const auto codes = test::random_bytes(width * rows, rng);
        std::vector<float> negated(d);
        for (std::size_t i = 0; i < d; ++i) {
            negated[i] = -query[i];
        }
        std::vector<float> got(rows + 1, 1234.5f), want(rows + 1, 1234.5f);
        asymmetric_kernels.at(GetParam())
            .batch_inner_product(query.data(), negated.data(), d, codes.data(), width, rows, got.data());
        for (std::size_t r = 0; r < rows; ++r) {
            want[r] = inner_product_scalar(query.data(), d, codes.data() + r * width);
        }
        EXPECT_EQ(test::first_difference(got, want, /*nan_may_differ=*/true), "")
            << "d=" << d << " width=" << width << " rows=" << rows;

        // The same codes reached through one pointer each, in reverse order, every code in a buffer of
        // its own (so that a read past a code's needed bytes shows under the address sanitizer).
        std::vector<std::vector<std::uint8_t>> separate(rows);
        std::vector<const std::uint8_t*> pointers(rows);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* code = codes.data() + (rows - 1 - r) * width;
            separate[r].assign(code, code + packed_size(d));
            pointers[r] = separate[r].data();
        }
        std::vector<float> gathered(rows + 1, 1234.5f), reversed(want.rbegin() + 1, want.rend());
        reversed.push_back(1234.5f);
        asymmetric_kernels.at(GetParam())
            .gathered_inner_product(query.data(), negated.data(), d, pointers.data(), rows, gathered.data());
        EXPECT_EQ(test::first_difference(gathered, reversed, /*nan_may_differ=*/true), "")
            << "gathered: d=" << d << " rows=" << rows;
    }
};

TEST_P(AsymmetricLevels, EveryDimensionWidthAndRowCountMatchesScalar) {
    std::mt19937_64 rng(3);
    for (std::size_t d : test::tail_sizes) {
        const std::size_t need = packed_size(d);
        for (std::size_t width : {need, need + 1, need + 5}) {
            for (std::size_t rows : {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 129}) {
                expect_same_as_scalar(test::floats_with_specials(d, rng, 100.0f), width, rows, rng);
            }
        }
    }
}

// Dimensions past one transposition window (1024) and with ragged last words.
TEST_P(AsymmetricLevels, LongCodesMatchScalar) {
    std::mt19937_64 rng(4);
    for (std::size_t d : {255, 256, 1023, 1024, 1025, 2100}) {
        for (std::size_t rows : {1, 17, 70}) {
            expect_same_as_scalar(test::floats_with_specials(d, rng), packed_size(d), rows, rng);
        }
    }
}

// Every special value in some position of a short code, under both signs of its bit across the rows.
TEST_P(AsymmetricLevels, SpecialValuesMatchScalar) {
    std::mt19937_64 rng(5);
    for (std::size_t d : {1, 9, 33}) {
        for (float special : test::special_floats()) {
            std::vector<float> query = test::gaussian_floats(d, rng);
            query[rng() % d] = special;
            expect_same_as_scalar(query, packed_size(d), 40, rng);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, AsymmetricLevels, ::testing::ValuesIn(asymmetric_kernels.family().levels),
                         test::level_name);

TEST(InnerProductScalar, SumsSignedValuesInIndexOrderFromPositiveZero) {
    // 1e8 + 1 - 1e8 in float32 order gives 0, not 1: the order is visible.
    const float query[] = {1e8f, 1.0f, 1e8f};
    const std::uint8_t codes[] = {0b011};
    EXPECT_EQ(inner_product_scalar(query, 3, codes), 1e8f + 1.0f - 1e8f);
    EXPECT_FALSE(std::signbit(inner_product_scalar(query, 0, codes)));
}

} // namespace
} // namespace vorn::simd_ops
