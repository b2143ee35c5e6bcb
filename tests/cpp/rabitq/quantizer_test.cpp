#include "rabitq/quantizer.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/apply_rotation.hpp"
#include "rotation/orthogonal_rotation.hpp"
#include "support/counting_check.hpp"

namespace vorn::rabitq {
namespace {

RaBitQQuantizer make(std::size_t dimension, std::size_t total_bits = 4, std::uint64_t seed = 1) {
    return *RaBitQQuantizer::with_config(dimension, seed, RaBitQConfig{total_bits, std::nullopt});
}

std::vector<float> to_vector(std::optional<std::span<const float>> s) {
    return s ? std::vector<float>(s->begin(), s->end()) : std::vector<float>{};
}

TEST(RaBitQConfigValidation, DimensionIsCheckedBeforeTotalBits) {
    struct Case {
        std::size_t dimension;
        std::size_t total_bits;
        const char* text; // nullptr: accepted
    };
    const Case table[] = {
        {0, 0, "invalid config: dimension -- must be > 0"},
        {0, 9, "invalid config: dimension -- must be > 0"},
        {0, 4, "invalid config: dimension -- must be > 0"},
        {4, 0, "invalid config: total_bits -- must be 1-8"},
        {4, 9, "invalid config: total_bits -- must be 1-8"},
        {4, 1, nullptr},
        {4, 8, nullptr},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(testing::Message() << c.dimension << ", " << c.total_bits);
        const Result<RaBitQQuantizer> q =
            RaBitQQuantizer::with_config(c.dimension, 7, RaBitQConfig{c.total_bits, {}});
        if (c.text == nullptr) {
            ASSERT_TRUE(q.has_value());
            EXPECT_EQ(q->dimension(), c.dimension);
            EXPECT_EQ(q->config().total_bits, c.total_bits);
            EXPECT_FALSE(q->centroid().has_value());
        } else {
            ASSERT_FALSE(q.has_value());
            EXPECT_TRUE(std::holds_alternative<InvalidConfig>(q.error().value()));
            EXPECT_EQ(q.error().display(), c.text);
        }
    }
}

// The quantizer keeps the seed's rotation column-major only; transposed back it is the matrix itself.
TEST(RaBitQConfigValidation, RotationComesFromTheSeed) {
    for (const std::size_t d : {1, 12, 33, 65}) {
        const RaBitQQuantizer q = make(d, 4, 99);
        const std::vector<float> expected = rotation::orthogonal_rotation_matrix(d, d, 99);
        EXPECT_EQ(transpose_rotation(q.rotation_transposed(), d), expected) << d;
    }
}

// Construction asks the InterruptCheck while it draws, orthonormalises and transposes the rotation:
// the matrix is the same as without one, and a yes at any question, the transposition's last included,
// ends it with Interrupted.
TEST(RaBitQConfigValidation, ConstructionAsksTheInterruptCheckThroughTheTransposition) {
    const std::size_t d = 100;
    test::CountingCheck counting;
    {
        // Dropped before the next constructions, which would otherwise share its rotation and ask nothing.
        const Result<RaBitQQuantizer> checked =
            RaBitQQuantizer::with_config(d, 99, RaBitQConfig{}, counting.check());
        ASSERT_TRUE(checked.has_value());
        EXPECT_EQ(transpose_rotation(checked->rotation_transposed(), d),
                  rotation::orthogonal_rotation_matrix(d, d, 99));
    }
    const std::size_t transposition_bands = (d + 31) / 32;
    EXPECT_GT(counting.asked, transposition_bands);
    for (const std::size_t allowed :
         {std::size_t{0}, counting.asked - transposition_bands, counting.asked - 1}) {
        test::CountingCheck stopping{allowed};
        EXPECT_THROW((void)RaBitQQuantizer::with_config(d, 99, RaBitQConfig{}, stopping.check()),
                     Interrupted);
        EXPECT_EQ(stopping.asked, allowed + 1);
    }
}

// Quantizers of one dimension and seed hold one rotation between them while any of them lives; a
// rotation nobody holds is built anew.
TEST(RaBitQConfigValidation, QuantizersOfOneSeedShareTheirRotation) {
    const std::size_t d = 48;
    test::CountingCheck first_build;
    std::optional<RaBitQQuantizer> first =
        *RaBitQQuantizer::with_config(d, 5, RaBitQConfig{}, first_build.check());
    test::CountingCheck shared_build;
    const RaBitQQuantizer same =
        *RaBitQQuantizer::with_config(d, 5, RaBitQConfig{1, {}}, shared_build.check());
    EXPECT_GT(first_build.asked, 0u);
    EXPECT_EQ(shared_build.asked, 0u);
    EXPECT_EQ(same.rotation_transposed().data(), first->rotation_transposed().data());
    const RaBitQQuantizer other_seed = make(d, 4, 6);
    const RaBitQQuantizer other_dimension = make(d + 1, 4, 5);
    EXPECT_NE(other_seed.rotation_transposed().data(), first->rotation_transposed().data());
    EXPECT_NE(other_dimension.rotation_transposed().data(), first->rotation_transposed().data());
    first.reset();
    EXPECT_EQ(transpose_rotation(same.rotation_transposed(), d),
              rotation::orthogonal_rotation_matrix(d, d, 5));
}

TEST(RaBitQConfigValidation, UnallocatableRotationThrowsBadAlloc) {
    // 2^33 squared overflows 64 bits; 2^31 squared exceeds what a vector of floats can hold.
    EXPECT_THROW((void)RaBitQQuantizer::with_config(std::size_t{1} << 33, 1, RaBitQConfig{}), std::bad_alloc);
    EXPECT_THROW((void)RaBitQQuantizer::with_config(std::size_t{1} << 31, 1, RaBitQConfig{}), std::bad_alloc);
    // Validation still comes first.
    EXPECT_FALSE(RaBitQQuantizer::with_config(std::size_t{1} << 33, 1, RaBitQConfig{9, {}}).has_value());
}

TEST(RaBitQFit, StoresElementWiseMean) {
    RaBitQQuantizer q = make(2);
    ASSERT_TRUE(q.fit(std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 9.0f}, 3).has_value());
    EXPECT_EQ(to_vector(q.centroid()), (std::vector<float>{3.0f, 5.0f}));
    // One vector is stored as it is.
    ASSERT_TRUE(q.fit(std::vector<float>{-0.1f, 7.25f}, 1).has_value());
    EXPECT_EQ(to_vector(q.centroid()), (std::vector<float>{-0.1f, 7.25f}));
}

TEST(RaBitQFit, SumsInVectorOrder) {
    // Sequential float sums: 1e8 + 1 rounds back to 1e8, so the mean of {1e8, 1, -1e8} is 0, not 1/3.
    RaBitQQuantizer q = make(1);
    ASSERT_TRUE(q.fit(std::vector<float>{1e8f, 1.0f, -1e8f}, 3).has_value());
    EXPECT_EQ(to_vector(q.centroid()), std::vector<float>{0.0f});
}

TEST(RaBitQFit, NoVectorsGiveNaNCentroid) {
    RaBitQQuantizer q = make(3);
    ASSERT_TRUE(q.fit({}, 0).has_value());
    const std::vector<float> c = to_vector(q.centroid());
    ASSERT_EQ(c.size(), 3u);
    for (float x : c) {
        EXPECT_TRUE(std::isnan(x));
    }
}

TEST(RaBitQFit, WrongLengthOrOverflowKeepsCentroid) {
    RaBitQQuantizer q = make(4);
    ASSERT_TRUE(q.set_centroid({1.0f, 2.0f, 3.0f, 4.0f}).has_value());
    const std::vector<float> seven(7, 1.0f);
    struct Case {
        std::size_t num_vectors;
        std::size_t expected;
    };
    const Case table[] = {
        {2, 8},
        {1, 4},
        {0, 0},
        // num_vectors * dimension overflows: no buffer can match, SIZE_MAX is reported.
        {std::numeric_limits<std::size_t>::max() / 2 + 1, std::numeric_limits<std::size_t>::max()},
        {std::numeric_limits<std::size_t>::max(), std::numeric_limits<std::size_t>::max()},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.num_vectors);
        const Result<void> r = q.fit(seven, c.num_vectors);
        ASSERT_FALSE(r.has_value());
        const auto* e = std::get_if<DimensionMismatch>(&r.error().value());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->expected, c.expected);
        EXPECT_EQ(e->got, 7u);
        EXPECT_EQ(to_vector(q.centroid()), (std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f}));
    }
}

TEST(RaBitQSetCentroid, WrongLengthKeepsPreviousState) {
    RaBitQQuantizer q = make(3);
    Result<void> r = q.set_centroid({1.0f, 2.0f});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "dimension mismatch: expected 3, got 2");
    EXPECT_FALSE(q.centroid().has_value());

    ASSERT_TRUE(q.set_centroid({1.0f, 2.0f, 3.0f}).has_value());
    ASSERT_FALSE(q.set_centroid({1.0f, 2.0f, 3.0f, 4.0f}).has_value());
    EXPECT_EQ(to_vector(q.centroid()), (std::vector<float>{1.0f, 2.0f, 3.0f}));
}

TEST(ApplyRotation, SumsEachRowInIndexOrderFromPositiveZero) {
    // Row 0: 1e8 + 1 rounds to 1e8, then - 1e8 gives exactly 0 (any other order gives 1).
    // Row 1: products -0.0 * 1 = -0.0 added to +0.0 stay +0.0.
    // Row 2: an ordinary dot product.
    const std::vector<float> matrix = {1e8f, 1.0f, -1e8f, -0.0f, -0.0f, -0.0f, 0.5f, 2.0f, -1.0f};
    const std::vector<float> y = apply_rotation(std::vector<float>{1.0f, 1.0f, 1.0f}, matrix, 3);
    ASSERT_EQ(y.size(), 3u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[0]), 0u);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(y[1]), 0u);
    EXPECT_EQ(y[2], 1.5f);
    // The row count follows the matrix; surplus elements of x are not read.
    EXPECT_EQ(apply_rotation(std::vector<float>{2.0f, 3.0f, 99.0f}, std::vector<float>{1.0f, 1.0f}, 2),
              std::vector<float>{5.0f});
    EXPECT_TRUE(apply_rotation(std::vector<float>{1.0f}, std::vector<float>{1.0f}, 0).empty());
}

TEST(ApplyRotation, ZeroVectorGivesPositiveZeros) {
    const std::vector<float> r = rotation::orthogonal_rotation_matrix(9, 9, 5);
    for (float x : apply_rotation(std::vector<float>(9, 0.0f), r, 9)) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(x), 0u);
    }
}

} // namespace
} // namespace vorn::rabitq
