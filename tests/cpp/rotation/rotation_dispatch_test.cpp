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

namespace vorn::rotation {
namespace {

const std::size_t tail_sizes[] = {0, 1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129};

// Empty when both hold the same bits, else where they first differ.
std::string first_difference(const std::vector<float>& got, const std::vector<float>& want, std::size_t n) {
    if (got.size() != want.size()) {
        return "size " + std::to_string(got.size()) + " vs " + std::to_string(want.size());
    }
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::bit_cast<std::uint32_t>(got[i]) != std::bit_cast<std::uint32_t>(want[i])) {
            return "row " + std::to_string(i / n) + " column " + std::to_string(i % n) + ": " +
                   std::to_string(got[i]) + " vs " + std::to_string(want[i]);
        }
    }
    return {};
}

// `start` Gaussian basis rows followed by `count` new rows of mixed kinds: mostly Gaussian, some with
// special values, some zero or tiny (they collapse to the fallback), some repeating an earlier row
// (nearly collapsing), some scaled far up.
std::vector<float> test_matrix(std::size_t n, std::size_t start, std::size_t count, std::mt19937_64& rng) {
    const float specials[] = {std::numeric_limits<float>::quiet_NaN(),
                              std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(),
                              -0.0f,
                              3e38f,
                              1e-40f};
    std::normal_distribution<float> normal;
    std::vector<float> m((start + count) * n);
    for (float& x : m) {
        x = normal(rng);
    }
    for (std::size_t i = start; i < start + count; ++i) {
        float* row = m.data() + i * n;
        switch (rng() % 10) {
        case 0:
            row[rng() % n] = specials[rng() % 6];
            row[rng() % n] = specials[rng() % 6];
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
    void SetUp() override {
        if (!isa_supported(GetParam())) {
            GTEST_SKIP() << isa_name(GetParam()) << " not supported here";
        }
    }

    // Runs the level's kernel and the scalar kernel on the same rows and compares every bit.
    void expect_same_as_scalar(const std::vector<float>& matrix, std::size_t n, std::size_t start,
                               std::size_t count) {
        const GramSchmidtKernels& kernels = gram_schmidt_kernels(GetParam());
        std::vector<float> want = matrix;
        scalar_gram_schmidt_kernels.orthonormalise_rows(want.data(), start, count, n, nullptr);
        std::vector<float> got = matrix;
        std::vector<float> scratch(kernels.scratch_rows * n);
        kernels.orthonormalise_rows(got.data(), start, count, n, scratch.data());
        EXPECT_EQ(first_difference(got, want, n), "")
            << "n=" << n << " start=" << start << " count=" << count;
    }
};

TEST_P(GramSchmidtLevels, EveryRowAndColumnCountMatchesScalar) {
    std::mt19937_64 rng(11);
    for (std::size_t n : tail_sizes) {
        if (n == 0) {
            continue; // the kernels need at least one column
        }
        for (std::size_t count : tail_sizes) {
            for (std::size_t start : {0, 1, 9, 33}) {
                expect_same_as_scalar(test_matrix(n, start, count, rng), n, start, count);
            }
        }
    }
}

TEST_P(GramSchmidtLevels, EveryBasisCountMatchesScalar) {
    std::mt19937_64 rng(12);
    for (std::size_t start : tail_sizes) {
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
    for (std::size_t n : tail_sizes) {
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
    const GramSchmidtKernels& kernels = gram_schmidt_kernels(GetParam());
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 5},   {3, 3},   {16, 20},
                                                          {40, 12}, {65, 65}, {129, 150}};
    for (const auto& [n, m] : shapes) {
        for (std::uint64_t seed : {0ULL, 7ULL, ~0ULL}) {
            std::vector<float> got(n * m);
            std::uint64_t state = seed;
            for (float& x : got) {
                x = next_gaussian(state);
            }
            std::vector<float> scratch(kernels.scratch_rows * n);
            kernels.orthonormalise_rows(got.data(), 0, m, n, scratch.data());
            EXPECT_EQ(first_difference(got, detail::orthogonal_rotation_matrix_reference(n, m, seed), n), "")
                << n << "x" << m << " seed " << seed;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(AllLevels, GramSchmidtLevels, ::testing::Values(Isa::scalar, Isa::avx2, Isa::avx512),
                         [](const auto& info) { return std::string(isa_name(info.param)); });

} // namespace
} // namespace vorn::rotation
