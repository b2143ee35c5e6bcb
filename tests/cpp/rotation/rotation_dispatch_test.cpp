// Every ISA level of the Gram-Schmidt kernel against the scalar kernel, over sizes that hit every tail
// of the vector and pass widths, with rows that hold NaN, infinities, -0.0, tiny values, zero rows and
// repeated rows. Results must be identical, never merely close.
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rotation/gaussian.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "rotation/orthogonal_rotation.hpp"
#include "support/counting_check.hpp"
#include "support/kernel_cases.hpp"

namespace vorn::rotation {
namespace {

const bool reported = test::report_family(gram_schmidt_kernels.family());

// Empty when both hold the same bits, else the row and column where they first differ.
std::string first_difference(const std::vector<float>& got, const std::vector<float>& want, std::size_t n) {
    const std::string where = test::first_difference(got, want);
    if (where.empty() || got.size() != want.size()) {
        return where;
    }
    for (std::size_t i = 0;; ++i) {
        if (!test::same_bits(got[i], want[i])) {
            return "row " + std::to_string(i / n) + " column " + std::to_string(i % n) + ": " + where;
        }
    }
}

// `start` Gaussian basis rows followed by `count` new rows of mixed kinds: mostly Gaussian, some with
// special values, some zero or tiny (they collapse to the fallback), some repeating an earlier row
// (nearly collapsing), some scaled far up.
std::vector<float> test_matrix(std::size_t n, std::size_t start, std::size_t count, std::mt19937_64& rng) {
    const std::vector<float>& specials = test::special_floats();
    std::normal_distribution<float> normal;
    std::vector<float> m((start + count) * n);
    for (float& x : m) {
        x = normal(rng);
    }
    for (std::size_t i = start; i < start + count; ++i) {
        float* row = m.data() + i * n;
        switch (rng() % 10) {
        case 0:
            row[rng() % n] = specials[rng() % specials.size()];
            row[rng() % n] = specials[rng() % specials.size()];
            break;
        case 1:
            for (std::size_t k = 0; k < n; ++k) {
                row[k] = rng() % 3 == 0 ? -0.0f : 0.0f;
            }
            break;
        case 2:
            for (std::size_t k = 0; k < n; ++k) {
                row[k] *= 1e-12f;
            }
            break;
        case 3:
            if (i > 0) {
                const float* earlier = m.data() + (rng() % i) * n;
                for (std::size_t k = 0; k < n; ++k) {
                    row[k] = earlier[k];
                }
            }
            break;
        case 4:
            for (std::size_t k = 0; k < n; ++k) {
                row[k] *= 1e30f;
            }
            break;
        default:
            break;
        }
    }
    return m;
}

class GramSchmidtLevels : public ::testing::TestWithParam<Isa> {
protected:
    void SetUp() override { VORN_SKIP_UNLESS_SUPPORTED(GetParam()); }

    // Runs the level's kernel and the scalar kernel on the same rows and compares every bit.
    void expect_same_as_scalar(const std::vector<float>& matrix, std::size_t n, std::size_t start,
                               std::size_t count) {
        const GramSchmidtKernels& kernels = gram_schmidt_kernels.at(GetParam());
        std::vector<float> want = matrix;
        EXPECT_TRUE(
            scalar_gram_schmidt_kernels.orthonormalise_rows(want.data(), start, count, n, nullptr, {}));
        std::vector<float> got = matrix;
        std::vector<float> scratch(scratch_floats(kernels, n));
        EXPECT_TRUE(kernels.orthonormalise_rows(got.data(), start, count, n, scratch.data(), {}));
        EXPECT_EQ(first_difference(got, want, n), "")
            << "n=" << n << " start=" << start << " count=" << count;
    }
};

TEST_P(GramSchmidtLevels, EveryRowAndColumnCountMatchesScalar) {
    std::mt19937_64 rng(11);
    for (std::size_t n : test::tail_sizes) {
        if (n == 0) {
            continue; // the kernels need at least one column
        }
        for (std::size_t count : test::tail_sizes) {
            for (std::size_t start : {0, 1, 9, 33}) {
                expect_same_as_scalar(test_matrix(n, start, count, rng), n, start, count);
            }
        }
    }
}

TEST_P(GramSchmidtLevels, EveryBasisCountMatchesScalar) {
    std::mt19937_64 rng(12);
    for (std::size_t start : test::tail_sizes) {
        for (const auto& [n, count] :
             {std::pair<std::size_t, std::size_t>{1, 3}, {17, 9}, {64, 65}, {129, 33}}) {
            expect_same_as_scalar(test_matrix(n, start, count, rng), n, start, count);
        }
    }
}

// A dot product whose terms are all -0.0 is -0.0 only because the sum starts from -0.0; subtracting it
// then turns every -0.0 element into +0.0, which survives normalisation. Unit basis rows (like fallback
// rows) against non-positive new rows that are -0.0 in the basis columns make that visible.
TEST_P(GramSchmidtLevels, SignedZerosMatchScalar) {
    std::mt19937_64 rng(13);
    std::normal_distribution<float> normal;
    for (std::size_t n : test::tail_sizes) {
        if (n == 0) {
            continue;
        }
        const std::size_t start = n > 3 ? 3 : n - 1;
        for (std::size_t count : {1, 17, 65}) {
            std::vector<float> m((start + count) * n, 0.0f);
            for (std::size_t i = 0; i < start; ++i) {
                m[i * n + i] = 1.0f;
            }
            for (std::size_t i = start; i < start + count; ++i) {
                for (std::size_t k = 0; k < n; ++k) {
                    m[i * n + k] = k < start || rng() % 3 == 0 ? -0.0f : -std::fabs(normal(rng));
                }
            }
            expect_same_as_scalar(m, n, start, count);
        }
    }
}

// From the generator's draws, every level rebuilds the row-at-a-time reference matrix, including
// shapes with more rows than columns (fallback rows) and several passes of the widest level.
TEST_P(GramSchmidtLevels, ReproducesTheReferenceMatrix) {
    const GramSchmidtKernels& kernels = gram_schmidt_kernels.at(GetParam());
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 5},   {3, 3},   {16, 20},
                                                          {40, 12}, {65, 65}, {129, 150}};
    for (const auto& [n, m] : shapes) {
        for (std::uint64_t seed : {0ULL, 7ULL, ~0ULL}) {
            std::vector<float> got(n * m);
            std::uint64_t state = seed;
            for (float& x : got) {
                x = next_gaussian(state);
            }
            std::vector<float> scratch(scratch_floats(kernels, n));
            EXPECT_TRUE(kernels.orthonormalise_rows(got.data(), 0, m, n, scratch.data(), {}));
            EXPECT_EQ(first_difference(got, detail::orthogonal_rotation_matrix_reference(n, m, seed), n), "")
                << n << "x" << m << " seed " << seed;
        }
    }
}

// Each level asks before every group of rows and every 64 basis rows, without touching the matrix: a
// check that lets it finish gives the bits of no check, and one that says stop ends it at that question.
TEST_P(GramSchmidtLevels, AsksTheInterruptCheckAndStopsWhenTold) {
    const GramSchmidtKernels& kernels = gram_schmidt_kernels.at(GetParam());
    const std::size_t n = 40;
    const std::size_t m = 300;
    std::mt19937_64 rng(14);
    const std::vector<float> matrix = test_matrix(n, 0, m, rng);
    std::vector<float> scratch(scratch_floats(kernels, n));
    std::vector<float> unchecked = matrix;
    ASSERT_TRUE(kernels.orthonormalise_rows(unchecked.data(), 0, m, n, scratch.data(), {}));

    test::CountingCheck counting;
    std::vector<float> checked = matrix;
    ASSERT_TRUE(kernels.orthonormalise_rows(checked.data(), 0, m, n, scratch.data(), counting.check()));
    EXPECT_EQ(first_difference(checked, unchecked, n), "");
    // At least one question per 64 rows and per 64 basis rows of the last rows.
    EXPECT_GE(counting.asked, m / 64 + (m - 64) / kBasisRowsPerCheck);

    for (const std::size_t allowed : {std::size_t{0}, std::size_t{1}, counting.asked - 1}) {
        test::CountingCheck stopping{allowed};
        std::vector<float> stopped = matrix;
        EXPECT_FALSE(kernels.orthonormalise_rows(stopped.data(), 0, m, n, scratch.data(), stopping.check()));
        EXPECT_EQ(stopping.asked, allowed + 1) << "allowed " << allowed;
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, GramSchmidtLevels,
                         ::testing::ValuesIn(gram_schmidt_kernels.family().levels), test::level_name);

} // namespace
} // namespace vorn::rotation
