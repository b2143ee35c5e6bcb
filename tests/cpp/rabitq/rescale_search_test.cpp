#include "rabitq/rescale_search.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

RaBitQQuantizer make_quantizer(std::size_t dimension, std::optional<float> fixed = std::nullopt) {
    return *RaBitQQuantizer::with_config(dimension, 1, RaBitQConfig{4, fixed});
}

std::vector<float> normalised(std::vector<float> r) {
    float sum = 0.0f;
    for (float x : r) {
        sum = sum + x * x;
    }
    const float norm = std::sqrt(sum);
    for (float& x : r) {
        x = std::fabs(x) / norm;
    }
    return r;
}

TEST(BestRescaleFactor, DegenerateInputsGiveOne) {
    EXPECT_EQ(best_rescale_factor({}, 3), 1.0);
    EXPECT_EQ(best_rescale_factor(std::vector<float>{0.0f, 0.0f}, 3), 1.0);
    EXPECT_EQ(best_rescale_factor(std::vector<float>{0x1p-52f, 0.0f}, 3), 1.0);
    EXPECT_EQ(best_rescale_factor(std::vector<float>{kNaN, kNaN}, 3), 1.0); // NaN is ignored by the max
    EXPECT_NE(best_rescale_factor(std::vector<float>{0x1p-51f, 0.0f}, 3), 1.0);
}

// The search runs from fraction * (2^ex_bits + 9) / max_a and only accepts scales below its end.
TEST(BestRescaleFactor, StaysInsideTheSearchRange) {
    const double fraction[] = {0.0, 0.15, 0.20, 0.52, 0.59, 0.71, 0.75, 0.77};
    const std::vector<float> a = normalised({0.3f, -1.7f, 0.9f, 2.2f, -0.1f, 0.0f, 1.1f, -0.6f});
    const float max_a = a[3];
    for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
        SCOPED_TRACE(ex_bits);
        const double t_end = static_cast<double>((1u << ex_bits) + 9) / max_a;
        const double t = best_rescale_factor(a, ex_bits);
        EXPECT_GE(t, t_end * fraction[ex_bits]);
        EXPECT_LT(t, t_end);
    }
}

// Candidates with equal scales are taken in index order. In this residual the order decides the
// outcome: taking tied candidates with the larger index first would pick 11.52171851804373 and the
// magnitude levels 3, 7, 3, 0, 3, 3 instead.
TEST(BestRescaleFactor, EqualScalesAreTakenInIndexOrder) {
    const std::vector<float> r = {5.0f, -12.0f, -4.0f, 1.0f, -5.0f, 5.0f};
    EXPECT_EQ(best_rescale_factor(normalised(r), 3), 12.2898325232455);
    // Levels 4, 7, 3, 0, 4, 4; the negative components mirrored to 7 - level.
    EXPECT_EQ(make_quantizer(6).compute_extended_codes(r, 3), (std::vector<std::uint16_t>{4, 0, 4, 0, 3, 4}));
}

TEST(BestRescaleFactor, CandidateOrder) {
    using detail::pops_after;
    using C = detail::RescaleCandidate;
    EXPECT_TRUE(pops_after(C{2.0, 0}, C{1.0, 5}));
    EXPECT_FALSE(pops_after(C{1.0, 5}, C{2.0, 0}));
    EXPECT_TRUE(pops_after(C{1.0, 3}, C{1.0, 2})); // equal t: smaller index first
    EXPECT_FALSE(pops_after(C{1.0, 2}, C{1.0, 3}));
    EXPECT_FALSE(pops_after(C{1.0, 2}, C{1.0, 2}));
    EXPECT_TRUE(pops_after(C{0.0, 0}, C{-0.0, 1})); // IEEE total order: -0.0 before +0.0
}

// A single non-zero component among several reaches the top level; the others stay at 0, a negative
// component mirrors to 0, and -0.0 is not negative.
TEST(ExtendedCodes, SingleNonZeroComponent) {
    const RaBitQQuantizer q = make_quantizer(6);
    for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
        SCOPED_TRACE(ex_bits);
        const std::uint16_t max_code = static_cast<std::uint16_t>((1u << ex_bits) - 1);
        EXPECT_EQ(q.compute_extended_codes(std::vector<float>{0.0f, -0.0f, 2.5f, 0.0f, 0.0f, 0.0f}, ex_bits),
                  (std::vector<std::uint16_t>{0, 0, max_code, 0, 0, 0}));
        EXPECT_EQ(q.compute_extended_codes(std::vector<float>{0.0f, -0.0f, -2.5f, 0.0f, 0.0f, 0.0f}, ex_bits),
                  (std::vector<std::uint16_t>{0, 0, 0, 0, 0, 0}));
    }
}

// With one component only the cosine is 1.0 at every level, so the first scale the search visits
// stays: floor((2^ex_bits + 9) * fraction) + 1, which reaches max_code only up to 4 extended bits.
TEST(ExtendedCodes, OneDimensionalResidualKeepsFirstLevel) {
    const RaBitQQuantizer q = make_quantizer(1);
    const std::uint16_t level[] = {0, 1, 3, 7, 15, 30, 55, 106};
    for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
        SCOPED_TRACE(ex_bits);
        const std::uint16_t max_code = static_cast<std::uint16_t>((1u << ex_bits) - 1);
        EXPECT_EQ(q.compute_extended_codes(std::vector<float>{0.75f}, ex_bits),
                  std::vector<std::uint16_t>{level[ex_bits]});
        EXPECT_EQ(q.compute_extended_codes(std::vector<float>{-0.75f}, ex_bits),
                  std::vector<std::uint16_t>{static_cast<std::uint16_t>(max_code - level[ex_bits])});
    }
}

TEST(ExtendedCodes, NaNComponentZeroesLevelsButNegativesStillMirror) {
    const RaBitQQuantizer q = make_quantizer(4);
    EXPECT_EQ(q.compute_extended_codes(std::vector<float>{1.0f, kNaN, -2.0f, 0.5f}, 3),
              (std::vector<std::uint16_t>{0, 0, 7, 0}));
}

TEST(ExtendedCodes, EmptyOrTinyResidualGivesDimensionZeros) {
    const RaBitQQuantizer q = make_quantizer(3);
    const std::vector<std::uint16_t> zeros(3, 0);
    EXPECT_EQ(q.compute_extended_codes({}, 3), zeros);
    EXPECT_EQ(q.compute_extended_codes(std::vector<float>{0.0f, 0.0f, 0.0f}, 3), zeros);
    // Norm 1e-7 is at most 2^-23: no search and no mirroring.
    EXPECT_EQ(q.compute_extended_codes(std::vector<float>{-1e-7f, 0.0f, 0.0f}, 3), zeros);
}

TEST(ExtendedCodes, FixedRescaleFactorReplacesTheSearch) {
    // |r| = 5, so the magnitudes are 0.6 and 0.8; times 5 they are levels 3 and 4.
    const std::vector<float> r = {3.0f, -4.0f};
    EXPECT_EQ(make_quantizer(2, 5.0f).compute_extended_codes(r, 3), (std::vector<std::uint16_t>{3, 3}));
    // Levels are clamped to max_code.
    EXPECT_EQ(make_quantizer(2, 100.0f).compute_extended_codes(r, 3), (std::vector<std::uint16_t>{7, 0}));
    // A negative scale would give negative levels; they are clamped to 0 before mirroring.
    EXPECT_EQ(make_quantizer(2, -5.0f).compute_extended_codes(r, 3), (std::vector<std::uint16_t>{0, 7}));
}

} // namespace
} // namespace vorn::rabitq
