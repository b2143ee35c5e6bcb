#include "rotation/gaussian.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "rotation/siphash.hpp"

namespace vorn::rotation {
namespace {

std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

// First draws of two seeds, computed independently (Python: the interpreter's zero-key SipHash-1-3,
// math.log, math.cos, rounding to float32).
TEST(Gaussian, FirstDrawsOfKnownSeeds) {
    struct Case {
        std::uint64_t seed;
        std::vector<std::uint32_t> draws;
    };
    const Case table[] = {
        {0, {0x3f0049a7, 0x3f96e657, 0xbdf38b7d, 0x3f0b9886}},
        {42, {0x3f571f83, 0x3f4f9616, 0x3f9db8f8, 0x3ef76e2a}},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.seed);
        std::uint64_t state = c.seed;
        for (std::uint32_t expected : c.draws) {
            EXPECT_EQ(bits(next_gaussian(state)), expected);
        }
    }
}

TEST(Gaussian, StateBecomesTheSecondHash) {
    for (std::uint64_t seed : {0ULL, 42ULL, ~0ULL}) {
        std::uint64_t state = seed;
        const float draw = next_gaussian(state);
        const std::uint64_t h1 = siphash13(seed);
        EXPECT_EQ(state, siphash13(h1));
        EXPECT_EQ(bits(draw), bits(detail::gaussian_from_hashes(h1, state)));
    }
}

TEST(Gaussian, SmallFirstHashIsClampedToLargestRadius) {
    // h1 <= 4096 gives u1 = 2^-52, radius sqrt(104 ln 2) ~ 8.4904; h2 = 0 gives cos(0) = 1.
    const float top = detail::gaussian_from_hashes(0, 0);
    EXPECT_NEAR(top, 8.4904f, 1e-4f);
    EXPECT_EQ(bits(detail::gaussian_from_hashes(4096, 0)), bits(top));
    EXPECT_LT(detail::gaussian_from_hashes(4097, 0), top);
}

TEST(Gaussian, FirstHashNearTopGivesSignedZero) {
    // 2^64 - 1024 rounds (ties to even) to 2^64, so u1 = 1.0, log gives +0.0, times -2.0 gives -0.0
    // and sqrt(-0.0) is -0.0: the draw is a zero whose sign is opposite to the cosine's.
    const std::uint64_t top = ~0ULL - 1023;
    EXPECT_EQ(bits(detail::gaussian_from_hashes(top, 0)), bits(-0.0f));         // cos(0) = 1
    EXPECT_EQ(bits(detail::gaussian_from_hashes(top, 1ULL << 63)), bits(0.0f)); // cos(pi) = -1
    EXPECT_EQ(bits(detail::gaussian_from_hashes(~0ULL, 0)), bits(-0.0f));
    // One below rounds down to 2^64 - 2048: a tiny positive radius.
    EXPECT_GT(detail::gaussian_from_hashes(top - 1, 0), 0.0f);
}

// The batched draws (hashes first, cos in angle order) are the single draws, in order, across batch
// boundaries, and leave the state where the single draws leave it.
TEST(Gaussian, BatchedDrawsEqualSingleDraws) {
    for (std::uint64_t seed : {0ULL, 7ULL, ~0ULL}) {
        for (std::size_t count : {0, 1, 255, 256, 257, 1000}) {
            std::uint64_t single_state = seed;
            std::vector<std::uint32_t> want;
            for (std::size_t i = 0; i < count; ++i) {
                want.push_back(bits(next_gaussian(single_state)));
            }
            std::uint64_t batch_state = seed;
            std::vector<float> got(count);
            next_gaussians(batch_state, got);
            std::vector<std::uint32_t> got_bits;
            for (float x : got) {
                got_bits.push_back(bits(x));
            }
            EXPECT_EQ(got_bits, want) << "seed " << seed << ", " << count << " draws";
            EXPECT_EQ(batch_state, single_state);
        }
    }
}

// The branch-free conversion rounds like the compiler's, ties to even, around every place where the
// 53-bit significand runs out.
TEST(Gaussian, HashToDoubleRoundsLikeAConversion) {
    std::vector<std::uint64_t> values = {0,
                                         1,
                                         (1ULL << 53) - 1,
                                         1ULL << 53,
                                         (1ULL << 53) + 1,
                                         (1ULL << 53) + 3,
                                         ~0ULL,
                                         ~0ULL - 1023,
                                         ~0ULL - 1024,
                                         ~0ULL - 1025,
                                         1ULL << 63,
                                         (1ULL << 63) + 1024,
                                         (1ULL << 63) + 1025,
                                         0xFFFFFFFFULL,
                                         0x100000000ULL};
    std::uint64_t state = 11;
    for (int i = 0; i < 10000; ++i) {
        state = siphash13(state);
        values.push_back(state);
        values.push_back(state >> (state % 64));
    }
    for (std::uint64_t h : values) {
        EXPECT_EQ(detail::hash_to_double(h), static_cast<double>(h)) << h;
    }
}

TEST(Gaussian, DrawsLookStandardNormal) {
    std::uint64_t state = 7;
    const int count = 20000;
    double sum = 0.0, sum_sq = 0.0;
    for (int i = 0; i < count; ++i) {
        const double x = next_gaussian(state);
        sum += x;
        sum_sq += x * x;
    }
    const double mean = sum / count;
    EXPECT_NEAR(mean, 0.0, 0.05);
    EXPECT_NEAR(sum_sq / count - mean * mean, 1.0, 0.05);
}

} // namespace
} // namespace vorn::rotation
