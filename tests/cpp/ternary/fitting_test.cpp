#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include <gtest/gtest.h>

#include "ternary/fitting.hpp"
#include "ternary/quantizer.hpp"

namespace {

using vorn::ternary::sort_total_order;
using vorn::ternary::TernaryQuantizer;
using vorn::ternary::threshold_positions;
using vorn::ternary::ThresholdPair;
using vorn::ternary::ThresholdPositions;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

std::uint32_t bits(float f) {
    return std::bit_cast<std::uint32_t>(f);
}

// Compares threshold lists bit for bit, so -0.0 and +0.0 (and NaN payloads) are told apart.
void expect_pairs(const std::optional<std::vector<ThresholdPair>>& actual,
                  const std::vector<ThresholdPair>& expected) {
    ASSERT_TRUE(actual.has_value());
    ASSERT_EQ(actual->size(), expected.size());
    for (std::size_t j = 0; j < expected.size(); ++j) {
        EXPECT_EQ(bits((*actual)[j].low), bits(expected[j].low)) << "low of dimension " << j;
        EXPECT_EQ(bits((*actual)[j].high), bits(expected[j].high)) << "high of dimension " << j;
    }
}

std::int8_t quantize_one(const TernaryQuantizer& q, float x) {
    const auto v = q.quantize(std::vector<float>{x});
    EXPECT_TRUE(v.has_value());
    return v ? v->to_list().at(0) : std::int8_t{99};
}

TEST(TernaryFit, OneDimensionalExample) {
    TernaryQuantizer q(1, 0.3f, -0.3f, false, 0.5f);
    ASSERT_TRUE(q.fit(std::vector<float>{4.0f, 1.0f, 3.0f, 2.0f}, 4));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{2.5f}));
    expect_pairs(q.dimension_thresholds(), {{-0.5f, 1.5f}});
    EXPECT_EQ(quantize_one(q, 5.0f), 1);
    EXPECT_EQ(quantize_one(q, 4.0f), 0); // 1.5 is not strictly above 1.5
    EXPECT_EQ(quantize_one(q, 2.0f), 0);
    EXPECT_EQ(quantize_one(q, 1.0f), -1);
    // fit never touches the global thresholds.
    EXPECT_EQ(q.threshold_high(), 0.3f);
    EXPECT_EQ(q.threshold_low(), -0.3f);
}

TEST(TernaryFit, NormalisingQuantizerTakesPairsFromNormalisedRows) {
    // Same training set, but normalising: each one-dimensional centred row 1.5, -1.5, 0.5, -0.5
    // normalises to +-1, so the sorted column is -1, -1, 1, 1 and positions 1 and 3 give (-1, 1).
    TernaryQuantizer q(1, 0.3f, -0.3f, true, 0.5f);
    ASSERT_TRUE(q.fit(std::vector<float>{4.0f, 1.0f, 3.0f, 2.0f}, 4));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{2.5f}));
    expect_pairs(q.dimension_thresholds(), {{-1.0f, 1.0f}});
    EXPECT_EQ(quantize_one(q, 5.0f), 0); // 2.5 -> 1.0, not above 1.0
    EXPECT_EQ(quantize_one(q, 1.0f), 0); // -1.5 -> -1.0, not below -1.0
    EXPECT_EQ(quantize_one(q, 2.5f), 0); // the mean itself: norm 0, left as it is
}

TEST(TernaryFit, NormalisedRowsFollowQuantizeArithmetic) {
    // Two dimensions, rows centred on the mean (2, 20): (-1, -10), (1, 10), (0, 0), (0, 0). The zero
    // rows have norm 0 and are left as they are (dividing them would put NaN at an end of each
    // column); the others are divided by their norms, rounded as quantize rounds them.
    const std::vector<float> data{1.0f, 10.0f, 3.0f, 30.0f, 2.0f, 20.0f, 2.0f, 20.0f};
    TernaryQuantizer q(2, 0.3f, -0.3f, true, 1.0f); // positions 0 and 3: column minimum and maximum
    ASSERT_TRUE(q.fit(data, 4));
    ASSERT_EQ(q.training_mean(), (std::vector<float>{2.0f, 20.0f}));
    // Recompute each centred, normalised row with the same float operations as quantize.
    std::vector<float> low(2, kInf), high(2, -kInf);
    for (std::size_t i = 0; i < 4; ++i) {
        float c[2] = {data[2 * i] - 2.0f, data[2 * i + 1] - 20.0f};
        float sum = -0.0f;
        for (const float x : c) {
            const float square = x * x;
            sum = sum + square;
        }
        const float norm = std::sqrt(sum);
        for (std::size_t j = 0; j < 2; ++j) {
            const float value = norm > 1e-10f ? c[j] / norm : c[j];
            low[j] = std::min(low[j], value);
            high[j] = std::max(high[j], value);
        }
    }
    expect_pairs(q.dimension_thresholds(), {{low[0], high[0]}, {low[1], high[1]}});
}

// On its own training data a fitted quantizer leaves exactly the positions between the two order
// statistics at zero in every dimension, whatever the scale of the data, because the pairs and the
// quantized values are normalised alike. Rows are spread far from unit norm on purpose.
TEST(TernaryFit, ReachesTargetSparsityOnItsTrainingData) {
    constexpr std::size_t kDim = 16;
    constexpr std::size_t kRows = 200;
    std::vector<float> data(kDim * kRows);
    std::uint32_t state = 12345;
    for (float& value : data) {
        state = state * 1664525u + 1013904223u; // fixed LCG: distinct values, no ties in a column
        value = 50.0f + 1000.0f * (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
    }
    for (const bool normalize : {true, false}) {
        for (const float target : {0.2f, 0.5f, 0.9f}) {
            TernaryQuantizer q(kDim, 0.3f, -0.3f, normalize, target);
            ASSERT_TRUE(q.fit(data, kRows));
            const ThresholdPositions pos = threshold_positions(kRows, target);
            std::size_t zeros = 0;
            for (std::size_t i = 0; i < kRows; ++i) {
                const auto v = q.quantize(std::span<const float>(data).subspan(i * kDim, kDim));
                ASSERT_TRUE(v.has_value());
                zeros += kDim - v->positive_count - v->negative_count;
            }
            // Per dimension, the values at sorted positions low..high are not strictly outside the pair.
            EXPECT_EQ(zeros, kDim * (pos.high - pos.low + 1))
                << "normalize " << normalize << ", target " << target;
        }
    }
}

struct PositionCase {
    std::size_t n;
    float target;
    std::size_t low;
    std::size_t high;
};

TEST(TernaryFit, ThresholdPositions) {
    const PositionCase cases[] = {
        {10, 0.5f, 2, 7},
        {10, 0.3f, 3, 6},  // tail 0.3499999940395355
        {10, 0.8f, 0, 9},  // tail * m is 0.9999999403953552, truncated to 0
        {10, 1.0f, 0, 9},  // minimum and maximum
        {10, 0.0f, 5, 5},  // both trunc(0.5 * m)
        {10, kNaN, 0, 0},  // NaN products give 0
        {10, 2.0f, 0, 9},  // negative low product; high 15 capped
        {10, -1.0f, 9, 0}, // low 10 capped at n - 1, high product 0
        {10, -kInf, 9, 0}, // infinite low product saturates, then capped
        {10, kInf, 0, 9},
        {1, 0.5f, 0, 0},
        {4, 0.5f, 1, 3},
        // Products at and beyond the size_t range: 2^63 converts, 2^64 saturates, then n - 1 caps.
        {kSizeMax, 0.0f, std::size_t{1} << 63, std::size_t{1} << 63},
        {kSizeMax, -1.0f, kSizeMax - 1, 0},
        {kSizeMax, -kInf, kSizeMax - 1, 0},
    };
    for (const PositionCase& c : cases) {
        const ThresholdPositions p = threshold_positions(c.n, c.target);
        EXPECT_EQ(p.low, c.low) << "n " << c.n << ", target " << c.target;
        EXPECT_EQ(p.high, c.high) << "n " << c.n << ", target " << c.target;
    }
}

// The same positions seen through fit: the training values 0..9 (shuffled) have mean 4.5, so the
// pair is (low - 4.5, high - 4.5) when the column is sorted correctly.
TEST(TernaryFit, PairsPickSortedColumnPositions) {
    const std::vector<float> data{7.0f, 2.0f, 9.0f, 0.0f, 5.0f, 3.0f, 8.0f, 1.0f, 6.0f, 4.0f};
    const PositionCase cases[] = {
        {10, 0.5f, 2, 7}, {10, 0.3f, 3, 6}, {10, 0.8f, 0, 9},
        {10, 1.0f, 0, 9}, {10, 0.0f, 5, 5}, {10, kNaN, 0, 0},
    };
    for (const PositionCase& c : cases) {
        TernaryQuantizer q(1, 0.3f, -0.3f, false, c.target);
        ASSERT_TRUE(q.fit(data, 10));
        SCOPED_TRACE(testing::Message() << "target " << c.target);
        expect_pairs(q.dimension_thresholds(),
                     {{static_cast<float>(c.low) - 4.5f, static_cast<float>(c.high) - 4.5f}});
    }
}

TEST(TernaryFit, EachDimensionUsesItsOwnColumn) {
    // Three dimensions, four row-major vectors; positions 1 and 3.
    const std::vector<float> data{
        1.0f, 10.0f, -3.0f, //
        2.0f, 30.0f, -1.0f, //
        3.0f, 20.0f, -2.0f, //
        6.0f, 40.0f, -6.0f, //
    };
    TernaryQuantizer q(3, 0.3f, -0.3f, false, 0.5f);
    ASSERT_TRUE(q.fit(data, 4));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{3.0f, 25.0f, -3.0f}));
    // Sorted centred columns: {-2, -1, 0, 3}, {-15, -5, 5, 15}, {-3, 0, 1, 2}.
    expect_pairs(q.dimension_thresholds(), {{-1.0f, 3.0f}, {-5.0f, 15.0f}, {0.0f, 2.0f}});
}

TEST(TernaryFit, MeanAddsRowsInOrderThenDivides) {
    // In row order each +1 is lost against 1e8 and the sum is 0; cancelling the large values first
    // would leave 2 and a mean of 0.5. The division is a true division by n as a float.
    TernaryQuantizer q(1, 0.3f, -0.3f, false);
    ASSERT_TRUE(q.fit(std::vector<float>{1e8f, 1.0f, 1.0f, -1e8f}, 4));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{0.0f}));
    ASSERT_TRUE(q.fit(std::vector<float>{1.0f, 1.0f, 1.0f}, 3));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{1.0f}));
    // 5 / 3 is 0x1.aaaaaap+0; 5 * (1 / 3) would round to 0x1.aaaaacp+0.
    ASSERT_TRUE(q.fit(std::vector<float>{1.0f, 4.0f, 0.0f}, 3));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{0x1.aaaaaap+0f}));
}

TEST(TernaryFit, SignedZerosSortByTotalOrder) {
    // The mean is +0.0, so the centred column is {1, -1, -0.0, +0.0}; sorted -1, -0.0, +0.0, 1.
    const std::vector<float> data{1.0f, -1.0f, -0.0f, 0.0f};
    TernaryQuantizer at_one(1, 0.3f, -0.3f, false, 0.5f); // positions 1 and 3
    ASSERT_TRUE(at_one.fit(data, 4));
    expect_pairs(at_one.dimension_thresholds(), {{-0.0f, 1.0f}});
    TernaryQuantizer at_two(1, 0.3f, -0.3f, false, 0.0f); // positions 2 and 2
    ASSERT_TRUE(at_two.fit(data, 4));
    expect_pairs(at_two.dimension_thresholds(), {{0.0f, 0.0f}});
}

TEST(TernaryFit, SortTotalOrder) {
    const float negative_nan = std::bit_cast<float>(0xFFC00000u);
    const float positive_nan = std::bit_cast<float>(0x7FC00000u);
    const float negative_nan_small_payload = std::bit_cast<float>(0xFF800001u);
    const float positive_nan_large_payload = std::bit_cast<float>(0x7FFFFFFFu);
    const float denormal = std::numeric_limits<float>::denorm_min();
    const std::vector<float> expected{negative_nan,
                                      negative_nan_small_payload,
                                      -kInf,
                                      -std::numeric_limits<float>::max(),
                                      -1.0f,
                                      -denormal,
                                      -0.0f,
                                      0.0f,
                                      denormal,
                                      1.0f,
                                      std::numeric_limits<float>::max(),
                                      kInf,
                                      positive_nan,
                                      positive_nan_large_payload};
    std::vector<float> values{1.0f,
                              positive_nan_large_payload,
                              -0.0f,
                              kInf,
                              negative_nan_small_payload,
                              -1.0f,
                              denormal,
                              0.0f,
                              negative_nan,
                              -std::numeric_limits<float>::max(),
                              -kInf,
                              positive_nan,
                              std::numeric_limits<float>::max(),
                              -denormal};
    sort_total_order(values);
    ASSERT_EQ(values.size(), expected.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(bits(values[i]), bits(expected[i])) << "position " << i;
    }
}

TEST(TernaryFit, SecondFitReplacesEverything) {
    TernaryQuantizer refitted(2, 0.3f, -0.3f, false, 0.5f);
    ASSERT_TRUE(refitted.fit(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f}, 3));
    const std::vector<float> second{-1.0f, 8.0f, 4.0f, 2.0f, 0.0f, 5.0f, 9.0f, -3.0f};
    ASSERT_TRUE(refitted.fit(second, 4));

    TernaryQuantizer fresh(2, 0.3f, -0.3f, false, 0.5f);
    ASSERT_TRUE(fresh.fit(second, 4));
    EXPECT_EQ(refitted.training_mean(), fresh.training_mean());
    ASSERT_TRUE(fresh.dimension_thresholds().has_value());
    std::vector<ThresholdPair> expected = *fresh.dimension_thresholds();
    expect_pairs(refitted.dimension_thresholds(), expected);
    EXPECT_EQ(refitted.training_mean(), (std::vector<float>{3.0f, 3.0f}));
}

TEST(TernaryFit, LengthMustBeCountTimesDimension) {
    const std::vector<float> flat{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f, 7.0f, 8.0f};
    TernaryQuantizer q(4);
    const auto wrong = q.fit(flat, 3);
    ASSERT_FALSE(wrong.has_value());
    EXPECT_EQ(wrong.error().display(), "dimension mismatch: expected 12, got 8");
    EXPECT_FALSE(q.training_mean().has_value());
    ASSERT_TRUE(q.fit(flat, 2));
    EXPECT_EQ(q.training_mean(), (std::vector<float>{3.0f, 4.0f, 5.0f, 6.0f}));
}

TEST(TernaryFit, CountTimesDimensionOverflowReportsSizeMax) {
    TernaryQuantizer q(4);
    const auto result = q.fit(std::vector<float>(8, 1.0f), kSizeMax / 2);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().display(),
              "dimension mismatch: expected " + std::to_string(kSizeMax) + ", got 8");
}

TEST(TernaryFit, ZeroVectors) {
    TernaryQuantizer q(3, 0.3f, -0.3f, false, 0.5f);
    const auto empty = q.fit(std::vector<float>{}, 0);
    ASSERT_FALSE(empty.has_value());
    EXPECT_EQ(empty.error().display(), "cannot fit on zero training vectors");
    EXPECT_FALSE(q.training_mean().has_value());
    EXPECT_FALSE(q.dimension_thresholds().has_value());

    // A non-empty buffer with n = 0 is a length mismatch first.
    const auto mismatch = q.fit(std::vector<float>{1.0f, 2.0f, 3.0f}, 0);
    ASSERT_FALSE(mismatch.has_value());
    EXPECT_EQ(mismatch.error().display(), "dimension mismatch: expected 0, got 3");

    // Dimension 0 has nothing to divide or pick: fitting succeeds with empty results.
    TernaryQuantizer none(0, 0.3f, -0.3f, true, 0.5f);
    ASSERT_TRUE(none.fit(std::vector<float>{}, 0));
    EXPECT_EQ(none.training_mean(), std::vector<float>{});
    expect_pairs(none.dimension_thresholds(), {});
    ASSERT_TRUE(none.fit(std::vector<float>{}, 5));
    EXPECT_EQ(none.training_mean(), std::vector<float>{});
}

TEST(TernaryFit, WorkIsBoundedByTheDataNotTheCount) {
    // Dimension 0 matches an empty buffer for any count; a loop over 2^62 empty rows would never end.
    for (const bool normalize : {false, true}) {
        TernaryQuantizer none(0, 0.3f, -0.3f, normalize, 0.5f);
        ASSERT_TRUE(none.fit(std::vector<float>{}, std::size_t{1} << 62));
        ASSERT_TRUE(none.fit(std::vector<float>{}, kSizeMax));
        EXPECT_EQ(none.training_mean(), std::vector<float>{});
        expect_pairs(none.dimension_thresholds(), {});
    }
}

TEST(TernaryFit, FailedFitLeavesStateUnchanged) {
    TernaryQuantizer q(2, 0.3f, -0.3f, false, 0.5f);
    ASSERT_TRUE(q.fit(std::vector<float>{1.0f, 2.0f, 3.0f, 6.0f, 5.0f, 10.0f, 7.0f, 14.0f}, 4));
    const std::vector<float> mean = *q.training_mean();
    const std::vector<ThresholdPair> pairs = *q.dimension_thresholds();
    const auto before = q.quantize(std::vector<float>{5.0f, 7.0f});
    ASSERT_TRUE(before.has_value());

    EXPECT_FALSE(q.fit(std::vector<float>{1.0f, 2.0f, 3.0f}, 2).has_value());
    EXPECT_FALSE(q.fit(std::vector<float>{}, 0).has_value());
    EXPECT_FALSE(q.fit(std::vector<float>(4, 0.0f), kSizeMax).has_value());

    EXPECT_EQ(q.training_mean(), mean);
    expect_pairs(q.dimension_thresholds(), pairs);
    const auto after = q.quantize(std::vector<float>{5.0f, 7.0f});
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->packed_codes, before->packed_codes);
}

} // namespace
