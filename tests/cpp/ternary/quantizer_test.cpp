#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ternary/quantizer.hpp"

namespace {

using vorn::ternary::TernaryQuantizer;
using vorn::ternary::TernaryVector;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

TernaryVector quantize_ok(const TernaryQuantizer& q, const std::vector<float>& x) {
    auto result = q.quantize(x);
    EXPECT_TRUE(result.has_value()) << result.error().display();
    return result ? std::move(*result) : TernaryVector{};
}

TEST(TernaryQuantize, DefaultQuantizerNormalisesBeforeThresholding) {
    const TernaryQuantizer q(4);
    EXPECT_EQ(q.threshold_high(), 0.3f);
    EXPECT_EQ(q.threshold_low(), -0.3f);
    EXPECT_TRUE(q.normalize());
    EXPECT_FALSE(q.target_sparsity().has_value());
    EXPECT_FALSE(q.training_mean().has_value());
    EXPECT_FALSE(q.dimension_thresholds().has_value());

    // Normalised: about 0.597, 0, -0.796, 0.0995; 0.5 alone would exceed 0.3.
    const TernaryVector v = quantize_ok(q, {3.0f, 0.0f, -4.0f, 0.5f});
    EXPECT_EQ(v.to_list(), (std::vector<std::int8_t>{1, 0, -1, 0}));
    EXPECT_EQ(v.packed_codes, (std::vector<std::uint8_t>{0x21}));
    EXPECT_EQ(v.positive_count, 1u);
    EXPECT_EQ(v.negative_count, 1u);
    EXPECT_EQ(v.sparsity(), 0.5f);
    EXPECT_EQ(static_cast<double>(v.original_norm), 5.024937629699707);
}

struct QuantizeCase {
    const char* name;
    float threshold_high;
    float threshold_low;
    bool normalize;
    std::vector<float> input;
    std::vector<std::int8_t> expected;
};

class TernaryQuantizeTable : public ::testing::TestWithParam<QuantizeCase> {};

TEST_P(TernaryQuantizeTable, Values) {
    const QuantizeCase& c = GetParam();
    const TernaryQuantizer q(c.input.size(), c.threshold_high, c.threshold_low, c.normalize);
    const TernaryVector v = quantize_ok(q, c.input);
    EXPECT_EQ(v.to_list(), c.expected);
    std::size_t positives = 0;
    std::size_t negatives = 0;
    for (const std::int8_t value : c.expected) {
        positives += value > 0 ? 1 : 0;
        negatives += value < 0 ? 1 : 0;
    }
    EXPECT_EQ(v.positive_count, positives);
    EXPECT_EQ(v.negative_count, negatives);
    EXPECT_EQ(v.packed_codes.size(), (c.input.size() + 3) / 4);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TernaryQuantizeTable,
    ::testing::Values(
        // 0.3 as a float equals the default threshold; the comparisons are strict.
        QuantizeCase{"StrictThresholds", 0.3f, -0.3f, false, {0.3f, -0.3f, 0.31f, -0.31f}, {0, 0, 1, -1}},
        // A zero vector is not divided by its zero norm.
        QuantizeCase{"ZeroVector", 0.3f, -0.3f, true, {0.0f, 0.0f, 0.0f}, {0, 0, 0}},
        // The norm is NaN, so nothing is divided: the other values are compared unnormalised
        // (normalised, 0.5 and -0.5 would become NaN and read 0).
        QuantizeCase{"NaNSkipsNormalisation", 0.3f, -0.3f, true, {kNaN, 0.5f, -0.5f, 0.2f}, {0, 1, -1, 0}},
        // The high test comes first, so with crossed thresholds only NaN stays 0.
        QuantizeCase{"CrossedThresholds",
                     -0.5f,
                     0.5f,
                     false,
                     {1.0f, -0.5f, -1.0f, kNaN, 0.0f, -kInf, kInf, 0.7f, 0.5f},
                     {1, -1, -1, 0, 1, -1, 1, 1, 1}},
        // Infinities pass through unnormalised vectors like any other value.
        QuantizeCase{"Infinities", 0.3f, -0.3f, false, {kInf, -kInf, 0.0f, 0.29f, -0.29f}, {1, -1, 0, 0, 0}},
        QuantizeCase{"NineValuesOverThreeBytes",
                     0.3f,
                     -0.3f,
                     false,
                     {1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 0.0f, 0.0f, -1.0f, 1.0f},
                     {1, -1, 0, 1, -1, 0, 0, -1, 1}}),
    [](const ::testing::TestParamInfo<QuantizeCase>& info) { return info.param.name; });

TEST(TernaryQuantize, NormalisationDividesByTheNorm) {
    // |(3, 14)| = sqrt(205) = 0x1.ca2b98p+3. 3 / norm is 0x1.ad1d96p-3, while 3 * (1 / norm) rounds to
    // the float just below, 0x1.ad1d94p-3; with the high threshold set there, only the true division
    // is strictly above it.
    const TernaryQuantizer q(2, 0x1.ad1d94p-3f, -1.0f, true);
    EXPECT_EQ(quantize_ok(q, {3.0f, 14.0f}).to_list(), (std::vector<std::int8_t>{1, 1}));
    const TernaryQuantizer at_quotient(2, 0x1.ad1d96p-3f, -1.0f, true);
    EXPECT_EQ(quantize_ok(at_quotient, {3.0f, 14.0f}).to_list(), (std::vector<std::int8_t>{0, 1}));
}

TEST(TernaryQuantize, OriginalNormIsTakenFromTheRawInput) {
    // A zero vector: -0.0 + 0.0 gives +0.0.
    const TernaryVector zero = quantize_ok(TernaryQuantizer(3), {0.0f, 0.0f, 0.0f});
    EXPECT_EQ(zero.original_norm, 0.0f);
    EXPECT_FALSE(std::signbit(zero.original_norm));

    const TernaryVector with_nan = quantize_ok(TernaryQuantizer(2), {kNaN, 1.0f});
    EXPECT_TRUE(std::isnan(with_nan.original_norm));

    // Fitted: the norm ignores the mean that is subtracted before thresholding.
    TernaryQuantizer fitted(2, 0.3f, -0.3f, false);
    ASSERT_TRUE(fitted.fit(std::vector<float>{10.0f, 10.0f, 20.0f, 20.0f}, 2));
    EXPECT_EQ(quantize_ok(fitted, {3.0f, 4.0f}).original_norm, 5.0f);
}

TEST(TernaryQuantize, DimensionZeroGivesEmptyRecordWithNegativeZeroNorm) {
    const TernaryVector v = quantize_ok(TernaryQuantizer(0), {});
    EXPECT_EQ(v.dimension, 0u);
    EXPECT_TRUE(v.packed_codes.empty());
    EXPECT_EQ(v.original_norm, 0.0f);
    EXPECT_TRUE(std::signbit(v.original_norm));
}

TEST(TernaryQuantize, LengthMismatchFails) {
    const TernaryQuantizer q(4);
    for (const std::vector<float>& x :
         {std::vector<float>{1.0f, 2.0f, 3.0f}, std::vector<float>(5, 1.0f), std::vector<float>{}}) {
        const auto result = q.quantize(x);
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().display(),
                  "dimension mismatch: expected 4, got " + std::to_string(x.size()));
    }
}

TEST(TernaryQuantize, FittedMeanCentresTheInput) {
    // No target sparsity: fit stores only the mean, the global thresholds stay.
    TernaryQuantizer q(2, 0.3f, -0.3f, false);
    EXPECT_EQ(quantize_ok(q, {2.5f, 1.5f}).to_list(), (std::vector<std::int8_t>{1, 1}));
    ASSERT_TRUE(q.fit(std::vector<float>{1.0f, 1.0f, 3.0f, 3.0f}, 2));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{2.0f, 2.0f}));
    EXPECT_FALSE(q.dimension_thresholds().has_value());
    EXPECT_EQ(quantize_ok(q, {2.5f, 1.5f}).to_list(), (std::vector<std::int8_t>{1, -1}));
}

} // namespace
