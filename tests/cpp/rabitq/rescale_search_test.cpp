#include "rabitq/rescale_search.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/quantizer.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "support/kernel_cases.hpp"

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

// Truncation toward zero, saturating at the int32 range, NaN giving 0.
std::int64_t truncated(double x) {
    if (std::isnan(x)) {
        return 0;
    }
    return static_cast<std::int64_t>(std::clamp(x, -2147483648.0, 2147483647.0));
}

// The search written as its definition: a priority queue releasing one candidate per index at a time.
double queue_reference(std::span<const float> a, std::size_t ex_bits) {
    const double fraction[] = {0.0, 0.15, 0.20, 0.52, 0.59, 0.71, 0.75, 0.77, 0.81};
    const std::size_t n = a.size();
    float max_a = 0.0f;
    for (const float x : a) {
        max_a = std::fmax(max_a, x);
    }
    if (n == 0 || max_a <= 0x1p-52f) {
        return 1.0;
    }
    const std::int32_t max_code = (1 << ex_bits) - 1;
    const double t_end = static_cast<double>(static_cast<std::uint32_t>(max_code) + 10u) / max_a;
    const double t_start = t_end * fraction[std::min<std::size_t>(ex_bits, 8)];
    std::vector<std::int64_t> cur(n);
    double den = static_cast<double>(n) * 0.25;
    double num = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        cur[i] = truncated(static_cast<double>(a[i]) * t_start + 1e-5);
    }
    for (std::size_t i = 0; i < n; ++i) {
        den = den + static_cast<double>(cur[i] * (cur[i] + 1));
    }
    for (std::size_t i = 0; i < n; ++i) {
        num = num + (static_cast<double>(cur[i]) + 0.5) * static_cast<double>(a[i]);
    }
    auto later = [](const detail::RescaleCandidate& x, const detail::RescaleCandidate& y) {
        return detail::pops_after(x, y);
    };
    std::priority_queue<detail::RescaleCandidate, std::vector<detail::RescaleCandidate>, decltype(later)>
        queue(later);
    for (std::size_t i = 0; i < n; ++i) {
        if (a[i] > 0.0f) {
            queue.push({static_cast<double>(cur[i] + 1) / static_cast<double>(a[i]), i});
        }
    }
    double best_ip = 0.0;
    double best_t = t_start;
    while (!queue.empty()) {
        const auto [t, i] = queue.top();
        queue.pop();
        if (t >= t_end) {
            continue;
        }
        const std::int64_t c = ++cur[i];
        den = den + static_cast<double>(c + c);
        num = num + static_cast<double>(a[i]);
        const double ip = num / std::sqrt(den);
        if (ip > best_ip) {
            best_ip = ip;
            best_t = t;
        }
        if (c < max_code && static_cast<double>(c + 1) / static_cast<double>(a[i]) < t_end) {
            queue.push({static_cast<double>(c + 1) / static_cast<double>(a[i]), i});
        }
    }
    return best_t > 0.0 ? best_t : std::fmax(t_start, 0x1p-52);
}

// Magnitude vectors that reach every path of the search: Gaussian ones full of repeated values and
// zeros (ties between indices), all-equal ones (every scale tied n ways, more than a bucket holds),
// ones with a vanishing component (num no longer exact in any order), ones too long for a 64-bit key
// at ex_bits 1 and 2, and ones with NaN, infinite or negative elements (the general search).
std::vector<std::vector<float>> search_inputs() {
    std::mt19937_64 rng(11);
    std::normal_distribution<float> normal;
    std::vector<std::vector<float>> inputs;
    for (std::size_t n : {1, 2, 3, 7, 16, 64, 129, 300}) {
        for (int trial = 0; trial < 12; ++trial) {
            std::vector<float> r(n);
            for (auto& x : r) {
                const auto pick = rng() % 8;
                x = pick == 0 ? 0.0f : pick == 1 ? 1.0f : pick == 2 ? -2.0f : normal(rng);
            }
            inputs.push_back(normalised(r));
        }
        inputs.push_back(normalised(std::vector<float>(n, 1.0f)));
        std::vector<float> faint = normalised(std::vector<float>(n, 1.0f));
        faint[n / 2] = 1e-30f;
        inputs.push_back(faint);
    }
    std::vector<float> wide(1500);
    for (auto& x : wide) {
        x = normal(rng);
    }
    inputs.push_back(normalised(wide));
    for (const float special : {kNaN, std::numeric_limits<float>::infinity(), -0.25f}) {
        std::vector<float> odd = normalised({0.3f, 1.7f, 0.9f, 2.2f, 0.1f, 0.0f, 1.1f, 0.6f, 0.5f});
        odd[4] = special;
        inputs.push_back(odd);
    }
    return inputs;
}

class SearchLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }
};

// Every level's search releases candidates in exactly the queue's order and evaluates them with the
// same arithmetic, so it picks the same scale, bit for bit.
TEST_P(SearchLevels, MatchesThePriorityQueueDefinition) {
    const rescale::RescaleKernels& kernels = rescale::rescale_kernels.at(GetParam());
    const std::vector<std::vector<float>> inputs = search_inputs();
    for (std::size_t k = 0; k < inputs.size(); ++k) {
        for (std::size_t ex_bits = 1; ex_bits <= 7; ++ex_bits) {
            EXPECT_EQ(
                std::bit_cast<std::uint64_t>(detail::best_rescale_factor_with(kernels, inputs[k], ex_bits)),
                std::bit_cast<std::uint64_t>(queue_reference(inputs[k], ex_bits)))
                << "input " << k << " (n=" << inputs[k].size() << ") ex_bits=" << ex_bits;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, SearchLevels,
                         ::testing::ValuesIn(rescale::rescale_kernels.family().levels), test::level_name);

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
