#include "rotation/orthogonal_rotation.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <new>
#include <vector>

#include <gtest/gtest.h>

#include "rotation/gaussian.hpp"
#include "support/counting_check.hpp"

namespace vorn::rotation {
namespace {

std::vector<std::uint32_t> bits_of(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) {
        out.push_back(std::bit_cast<std::uint32_t>(x));
    }
    return out;
}

// Pinned bit patterns. They were cross-checked against an independent float32 re-computation of the
// generator and the Gram-Schmidt process; any change of summation order, rounding or fused
// multiply-add shows up here.
TEST(OrthogonalRotation, GoldenBits) {
    struct Case {
        std::size_t n;
        std::uint64_t seed;
        std::vector<std::uint32_t> expected;
    };
    const Case table[] = {
        {4,
         42,
         {0x3ef3c0ac, 0x3eeb3678, 0x3f32b684, 0x3e8c2e02, 0xbe8e19bb, 0xbf13653c, 0x3e93c174, 0x3f367ec7,
          0x3e8bf15e, 0x3ea6a062, 0xbf25f82e, 0x3f21b811, 0xbf49d62c, 0x3f17c894, 0x3dc2f558, 0x3e089447}},
        {3,
         7,
         {0xbe55792d, 0xbf207565, 0xbf403337, 0xbe73ba77, 0x3f46eee0, 0xbf15291f, 0xbf72d913, 0xbd6a6bb2,
          0x3e9f5389}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.n);
        EXPECT_EQ(bits_of(orthogonal_rotation_matrix(c.n, c.n, c.seed)), c.expected);
        EXPECT_EQ(bits_of(detail::orthogonal_rotation_matrix_reference(c.n, c.n, c.seed)), c.expected);
    }
}

// The blocked driver must reproduce the row-at-a-time process bit for bit, across block boundaries,
// for non-square shapes and with fallback rows (n = 1, or more rows than columns).
TEST(OrthogonalRotation, BlockedDriverMatchesReference) {
    const std::pair<std::size_t, std::size_t> shapes[] = {{1, 1},   {1, 5},   {2, 3},   {3, 3},
                                                          {7, 7},   {8, 8},   {9, 9},   {17, 17},
                                                          {16, 20}, {33, 33}, {40, 12}, {5, 12}};
    for (const auto& [n, m] : shapes) {
        for (std::uint64_t seed : {0ULL, 3ULL, ~0ULL}) {
            SCOPED_TRACE(testing::Message() << n << "x" << m << " seed " << seed);
            const std::vector<float> blocked = orthogonal_rotation_matrix(n, m, seed);
            ASSERT_EQ(blocked.size(), n * m);
            EXPECT_EQ(bits_of(blocked), bits_of(detail::orthogonal_rotation_matrix_reference(n, m, seed)));
        }
    }
}

TEST(OrthogonalRotation, SameSeedSameBitsDifferentSeedDifferentMatrix) {
    const std::vector<float> a = orthogonal_rotation_matrix(16, 16, 99);
    EXPECT_EQ(bits_of(a), bits_of(orthogonal_rotation_matrix(16, 16, 99)));
    EXPECT_NE(bits_of(a), bits_of(orthogonal_rotation_matrix(16, 16, 100)));
    EXPECT_NE(bits_of(orthogonal_rotation_matrix(16, 16, 0)),
              bits_of(orthogonal_rotation_matrix(16, 16, ~0ULL)));
}

TEST(OrthogonalRotation, RowsAreOrthonormal) {
    for (std::size_t n : {2u, 16u, 64u}) {
        for (std::uint64_t seed : {0ULL, 1ULL, ~0ULL}) {
            SCOPED_TRACE(testing::Message() << "n " << n << " seed " << seed);
            const std::vector<float> r = orthogonal_rotation_matrix(n, n, seed);
            for (std::size_t i = 0; i < n; ++i) {
                for (std::size_t j = i; j < n; ++j) {
                    double dot = 0.0;
                    for (std::size_t k = 0; k < n; ++k) {
                        dot += static_cast<double>(r[i * n + k]) * r[j * n + k];
                    }
                    // Each row is normalised in float, so its norm is 1 up to a few roundings;
                    // orthogonality of float Gram-Schmidt degrades with the conditioning of the
                    // Gaussian start matrix (observed up to about 3e-5 at n = 64).
                    EXPECT_NEAR(dot, i == j ? 1.0 : 0.0, i == j ? 1e-6 : 1e-4);
                }
            }
        }
    }
}

TEST(OrthogonalRotation, OneColumnIsSignOfTheDrawThenFallbackRows) {
    for (std::uint64_t seed : {0ULL, 1ULL, 2ULL, 5ULL, 42ULL, ~0ULL}) {
        SCOPED_TRACE(seed);
        std::uint64_t state = seed;
        const float draw = next_gaussian(state);
        ASSERT_GT(std::fabs(draw), 1e-10f);
        const std::vector<float> single = orthogonal_rotation_matrix(1, 1, seed);
        ASSERT_EQ(single.size(), 1u);
        EXPECT_EQ(single[0], draw > 0 ? 1.0f : -1.0f);
        // Further rows reduce exactly to zero against the first and fall back to e_0 = [1].
        EXPECT_EQ(orthogonal_rotation_matrix(1, 4, seed), (std::vector<float>{single[0], 1.0f, 1.0f, 1.0f}));
    }
}

// The check is asked between slices of the draws (90,000 here: two slices) and of the Gram-Schmidt
// work; asking changes no bit, and a yes at any question ends the construction with Interrupted.
TEST(OrthogonalRotation, InterruptCheckChangesNoBitAndStopsTheConstruction) {
    const std::size_t n = 300;
    test::CountingCheck counting;
    const std::vector<float> checked = orthogonal_rotation_matrix(n, n, 5, counting.check());
    EXPECT_EQ(bits_of(checked), bits_of(detail::orthogonal_rotation_matrix_reference(n, n, 5)));
    EXPECT_GE(counting.asked, 2 + n / 64 + (n - 64) / 64);
    for (const std::size_t allowed : {std::size_t{0}, std::size_t{1}, std::size_t{2}, counting.asked - 1}) {
        test::CountingCheck stopping{allowed};
        EXPECT_THROW(orthogonal_rotation_matrix(n, n, 5, stopping.check()), Interrupted);
        EXPECT_EQ(stopping.asked, allowed + 1) << "allowed " << allowed;
    }
}

TEST(OrthogonalRotation, EmptyRowsAndUnrepresentableSizes) {
    EXPECT_TRUE(orthogonal_rotation_matrix(0, 5, 1).empty());
    EXPECT_TRUE(orthogonal_rotation_matrix(4, 0, 1).empty());
    EXPECT_THROW(orthogonal_rotation_matrix(std::size_t{1} << 33, std::size_t{1} << 33, 1), std::bad_alloc);
    EXPECT_THROW(orthogonal_rotation_matrix(std::size_t{1} << 62, 1, 1), std::bad_alloc);
}

} // namespace
} // namespace vorn::rotation
