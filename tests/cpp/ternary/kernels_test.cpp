/*
 * Tests the ternary distance kernels against hand-worked five-field examples, fixed results for
 * mismatched or empty inputs, and IEEE edge cases such as signed zeros, NaN and infinity in the
 * query. Two randomized tests compare every kernel with a per-field reference loop. The integer
 * kernels are checked over byte counts, and the float kernels over dimensions, that end at every
 * position within a packed byte and around larger boundaries. quantize_raw is the only way most
 * tests build vectors: with normalisation off and thresholds ±0.3, it turns +1, -1 and 0 into the
 * same ternary values.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "support/kernel_cases.hpp"
#include "ternary/kernels.hpp"
#include "ternary/quantizer.hpp"

namespace {

using namespace vorn::ternary;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// On failure this records a test failure and returns a default vector, so the calling test keeps
// running instead of dereferencing an empty optional.
TernaryVector quantize_raw(const std::vector<float>& values) {
    // Unnormalised with the default thresholds, so +-1 and 0 map to themselves.
    const TernaryQuantizer q(values.size(), 0.3f, -0.3f, false);
    auto v = q.quantize(values);
    EXPECT_TRUE(v.has_value());
    return v ? std::move(*v) : TernaryVector{};
}

// a and b share dimension 5, and their results are worked by hand below. zero5 has no non-zero
// field, c6 is one field longer than a for the mismatch cases, and query is the float side of the
// asymmetric kernels.
class TernaryKernelExample : public ::testing::Test {
protected:
    const TernaryVector a = quantize_raw({1.0f, -1.0f, 0.0f, 1.0f, -1.0f});
    const TernaryVector b = quantize_raw({1.0f, 1.0f, 0.0f, -1.0f, 0.0f});
    const TernaryVector zero5 = quantize_raw({0.0f, 0.0f, 0.0f, 0.0f, 0.0f});
    const TernaryVector c6 = quantize_raw({1.0f, -1.0f, 0.0f, 1.0f, -1.0f, 1.0f});
    const std::vector<float> query{0.5f, 2.0f, 3.0f, -1.0f, 4.0f};
};

TEST_F(TernaryKernelExample, Codes) {
    // Fields take two bits each, starting at the lowest bit, with 01 for +1 and 10 for -1. For a,
    // bits 01|00|10|01 read from high to low give 0x49, and field 4 alone gives 0x02. For b,
    // 10|00|01|01 gives 0x85.
    EXPECT_EQ(a.packed_codes, (std::vector<std::uint8_t>{0x49, 0x02}));
    EXPECT_EQ(b.packed_codes, (std::vector<std::uint8_t>{0x85, 0x00}));
}

TEST_F(TernaryKernelExample, TernaryPairs) {
    // a and b differ in fields 1, 3 and 4, which gives 3. Their products are 1 - 1 + 0 - 1 + 0 =
    // -1, and the self products count the non-zero fields: 4 and 3.
    EXPECT_EQ(ternary_hamming(a, b), std::optional<std::size_t>{3});
    EXPECT_EQ(ternary_hamming(a, a), std::optional<std::size_t>{0});
    EXPECT_EQ(ternary_inner_product(a, b), -1);
    EXPECT_EQ(ternary_inner_product(a, a), 4);
    EXPECT_EQ(ternary_inner_product(b, b), 3);
    // -1 / (sqrt(4) * sqrt(3)) is about -0.2887, compared exactly as the float widened to double.
    EXPECT_EQ(static_cast<double>(ternary_cosine_similarity(a, b)), -0.28867512941360474);
    EXPECT_EQ(ternary_cosine_similarity(a, a), 1.0f);
}

TEST_F(TernaryKernelExample, QueryAgainstCodes) {
    // 0.5 - 2 + 0 - 1 - 4 = -6.5. The field 2 value of 3.0 meets a zero code.
    EXPECT_EQ(asymmetric_inner_product(query, a), -6.5f);
    // The query norm is sqrt(30.25) = 5.5 and a's norm is 2, so the distance is 1 - (-6.5 / 11) ≈
    // 1.5909.
    EXPECT_EQ(static_cast<double>(asymmetric_cosine_distance(query, a)), 1.5909090042114258);
}

TEST_F(TernaryKernelExample, MismatchedDimensionsGiveFixedValues) {
    // Unequal dimensions give no Hamming count, while the other kernels return neutral values: 0
    // for products and similarity, and 1 for distance.
    EXPECT_EQ(ternary_hamming(a, c6), std::nullopt);
    EXPECT_EQ(ternary_inner_product(a, c6), 0);
    EXPECT_EQ(ternary_cosine_similarity(a, c6), 0.0f);
    const std::vector<float> short_query{1.0f, 2.0f, 3.0f, 4.0f};
    EXPECT_EQ(asymmetric_inner_product(short_query, a), 0.0f);
    EXPECT_EQ(asymmetric_cosine_distance(short_query, a), 1.0f);
    // An empty query is a length mismatch too and gives the same fixed distance.
    EXPECT_EQ(asymmetric_cosine_distance(std::vector<float>{}, a), 1.0f);
    // A NaN query norm passes the zero test: 1 - 0 / NaN.
    EXPECT_TRUE(std::isnan(asymmetric_cosine_distance(std::vector<float>{kNaN, 1.0f}, a)));
}

TEST_F(TernaryKernelExample, AllZeroVector) {
    // A zero norm on either side yields similarity 0 instead of dividing by zero.
    EXPECT_EQ(ternary_cosine_similarity(zero5, a), 0.0f);
    EXPECT_EQ(ternary_cosine_similarity(a, zero5), 0.0f);
    EXPECT_EQ(ternary_cosine_similarity(zero5, zero5), 0.0f);
    EXPECT_EQ(ternary_inner_product(zero5, a), 0);
    // Hamming compares codes, so zero5 differs from a exactly where a is non-zero, which is 4
    // fields.
    EXPECT_EQ(ternary_hamming(zero5, a), std::optional<std::size_t>{4});
    EXPECT_EQ(asymmetric_cosine_distance(query, zero5), 1.0f);
    EXPECT_EQ(asymmetric_cosine_distance(std::vector<float>(5, 0.0f), zero5), 1.0f);
}

TEST_F(TernaryKernelExample, ZeroQuery) {
    const std::vector<float> zeros(5, 0.0f);
    const float ip = asymmetric_inner_product(zeros, a);
    EXPECT_EQ(ip, 0.0f);
    // The product sum must be +0.0, not -0.0, even though a has negative fields.
    EXPECT_FALSE(std::signbit(ip));
    EXPECT_EQ(asymmetric_cosine_distance(zeros, a), 1.0f);
    // The sum starts from +0.0: -1 * 0 and 0 * -0 are -0.0, but +0.0 + -0.0 stays +0.0.
    EXPECT_FALSE(std::signbit(asymmetric_inner_product(std::vector<float>(5, -0.0f), zero5)));
    // 0.0 * -1 is -0.0 on its own; added to the +0.0 start, it gives +0.0.
    EXPECT_FALSE(std::signbit(asymmetric_inner_product(std::vector<float>{0.0f}, quantize_raw({-1.0f}))));
}

TEST_F(TernaryKernelExample, NonFiniteQueryAtZeroField) {
    // Field 2 of a is 0; its product with infinity is NaN and is not skipped.
    EXPECT_TRUE(std::isnan(asymmetric_inner_product(std::vector<float>{0.5f, 2.0f, kInf, -1.0f, 4.0f}, a)));
    EXPECT_TRUE(std::isnan(asymmetric_inner_product(std::vector<float>{0.5f, 2.0f, kNaN, -1.0f, 4.0f}, a)));
    EXPECT_TRUE(
        std::isnan(asymmetric_inner_product(std::vector<float>{kInf, 0.0f, 0.0f, 0.0f, 0.0f}, zero5)));
}

// Pins the exact float rounding of a left-to-right sum, so reordering or vectorising the kernel
// would change these results.
TEST(TernaryKernels, AsymmetricInnerProductAddsInIndexOrder) {
    // In order: 1e8 + 1 -> 1e8, - 1e8 -> 0, + 1 -> 1. Cancelling the large terms first gives 2.
    const TernaryVector ones = quantize_raw({1.0f, 1.0f, 1.0f, 1.0f});
    EXPECT_EQ(asymmetric_inner_product(std::vector<float>{1e8f, 1.0f, -1e8f, 1.0f}, ones), 1.0f);
    const TernaryVector mixed = quantize_raw({1.0f, -1.0f, -1.0f, 0.0f, 1.0f});
    // 1e8 + (-1 * -1) rounds to 1e8, then + (-1 * 1e8) gives 0. Field 3 is zero, which adds 5 * 0
    // = 0, and the last field adds 1, giving 1.
    EXPECT_EQ(asymmetric_inner_product(std::vector<float>{1e8f, -1.0f, 1e8f, 5.0f, 1.0f}, mixed), 1.0f);
}

TEST(TernaryKernels, CosineIsClampedToUnitRange) {
    // For k non-zero values on both sides the quotient is k / (sqrt(k) * sqrt(k)) in floats: for
    // k = 2, 7, 8 it rounds to 1.0000001 and is clamped to 1; for k = 6 and 19 it stays below 1.
    struct Case {
        std::size_t k;
        double expected;
    };
    // Each k is paired with the expected similarity of k equal non-zero fields with themselves.
    // The negative case expects the same magnitude with its sign flipped.
    const Case cases[] = {
        {1, 1.0}, {2, 1.0}, {4, 1.0}, {7, 1.0}, {8, 1.0}, {6, 0.9999999403953552}, {19, 0.9999998807907104}};
    for (const Case& c : cases) {
        const TernaryVector plus = quantize_raw(std::vector<float>(c.k, 1.0f));
        const TernaryVector minus = quantize_raw(std::vector<float>(c.k, -1.0f));
        EXPECT_EQ(static_cast<double>(ternary_cosine_similarity(plus, plus)), c.expected) << "k " << c.k;
        EXPECT_EQ(static_cast<double>(ternary_cosine_similarity(plus, minus)), -c.expected) << "k " << c.k;
    }
}

// Random codes (all four 2-bit codes, 11 included) against per-field references, for byte counts
// that cover every tail of the 8-byte word loop.
TEST(TernaryKernels, WordKernelsMatchPerFieldReference) {
    // A fixed seed keeps the random codes, and any failure, reproducible.
    std::mt19937_64 rng(12345);
    std::vector<std::size_t> byte_counts;
    for (std::size_t n = 0; n <= 17; ++n) {
        byte_counts.push_back(n);
    }
    // These byte counts cross the 8-byte word boundary several times, so every remainder of the
    // word loop is reached more than once.
    for (std::size_t n = 60; n <= 70; ++n) {
        byte_counts.push_back(n);
    }
    for (const std::size_t n : {127, 128, 129, 1000}) {
        byte_counts.push_back(n);
    }

    const auto random_record = [&rng](std::size_t dimension, bool with_elevens) {
        TernaryVector v;
        v.dimension = dimension;
        v.packed_codes.assign(ternary_byte_count(dimension), 0);
        for (std::size_t i = 0; i < dimension; ++i) {
            std::uint8_t code = static_cast<std::uint8_t>(rng() % 4);
            // Even rounds use only valid codes. Odd rounds keep 11 to check how the kernels treat
            // it.
            if (!with_elevens && code == 0b11) {
                code = 0b00;
            }
            write_ternary_field(v.packed_codes, i, code);
        }
        return v;
    };

    for (const std::size_t bytes : byte_counts) {
        for (std::size_t missing = 0; missing < 4; ++missing) {
            // With zero bytes, a positive missing count would wrap the unsigned dimension, so only
            // dimension 0 is tried.
            if (bytes == 0 && missing > 0) {
                continue;
            }
            // Dropping 0 to 3 fields leaves the last byte full or partly filled.
            const std::size_t dimension = bytes * 4 - missing;
            for (int round = 0; round < 4; ++round) {
                const bool with_elevens = round % 2 == 1;
                const TernaryVector a = random_record(dimension, with_elevens);
                // Round 3 compares a vector with a copy of itself, with 11 codes included, where
                // the Hamming count must be 0.
                const TernaryVector b = round == 3 ? a : random_record(dimension, with_elevens);

                std::size_t differing = 0;
                std::int32_t products = 0;
                for (std::size_t i = 0; i < dimension; ++i) {
                    const unsigned code_a = (a.packed_codes[i / 4] >> (2 * (i % 4))) & 3u;
                    const unsigned code_b = (b.packed_codes[i / 4] >> (2 * (i % 4))) & 3u;
                    // Hamming counts raw code differences, so 11 against 00 counts as differing
                    // even though both read as 0 in the product.
                    differing += code_a != code_b ? 1 : 0;
                    // Only 01 and 10 carry a value. 11 is read as 0, like 00.
                    const int value_a = code_a == 1 ? 1 : (code_a == 2 ? -1 : 0);
                    const int value_b = code_b == 1 ? 1 : (code_b == 2 ? -1 : 0);
                    products += value_a * value_b;
                }
                SCOPED_TRACE(testing::Message()
                             << "bytes " << bytes << ", dimension " << dimension << ", round " << round);
                EXPECT_EQ(ternary_hamming(a, b), std::optional<std::size_t>{differing});
                EXPECT_EQ(ternary_inner_product(a, b), products);
                // The product must be symmetric in its arguments.
                EXPECT_EQ(ternary_inner_product(b, a), products);
            }
        }
    }
}

// The float kernels against the per-field definition, bit for bit: every dimension around the byte and
// table boundaries, all four 2-bit codes, queries holding NaN, infinities, signed zeros and values whose
// sums lose low bits when reordered.
TEST(TernaryKernels, FloatKernelsMatchPerFieldReference) {
    std::mt19937_64 rng(77);
    std::vector<std::size_t> dimensions;
    for (std::size_t d = 0; d <= 17; ++d) {
        dimensions.push_back(d);
    }
    // These dimensions cover each field position in a byte and the boundaries at 64 and 384
    // fields, plus a large odd size.
    for (const std::size_t d : {63, 64, 65, 383, 384, 385, 1001}) {
        dimensions.push_back(d);
    }
    for (const std::size_t d : dimensions) {
        for (int round = 0; round < 6; ++round) {
            TernaryVector v;
            v.dimension = d;
            v.packed_codes.assign(ternary_byte_count(d), 0);
            for (std::size_t i = 0; i < d; ++i) {
                const auto code = static_cast<std::uint8_t>(rng() % 4);
                write_ternary_field(v.packed_codes, i, code);
                // The counts are filled here because the reference norm below is built from them,
                // not from the codes.
                v.positive_count += code == kCodePositive;
                v.negative_count += code == kCodeNegative;
            }
            // The first three rounds use Gaussian queries. The last three mix in special values,
            // per the test comment above.
            const std::vector<float> query = round < 3 ? vorn::test::gaussian_floats(d, rng)
                                                       : vorn::test::floats_with_specials(d, rng, 1e3f);
            // The test requires the kernel to match these start values bit for bit. ip starts at
            // +0.0, so signed-zero products still sum to +0.0, and squares starts at -0.0, so an
            // empty query's norm is sqrt(-0.0) = -0.0.
            float ip = 0.0f;
            float squares = -0.0f;
            for (std::size_t i = 0; i < d; ++i) {
                // Adding one field at a time in index order is the definition the kernel's
                // rounding must reproduce.
                ip = ip + static_cast<float>(ternary_field(v.packed_codes, i)) * query[i];
                squares = squares + query[i] * query[i];
            }
            const float qn = std::sqrt(squares);
            const float vn = std::sqrt(static_cast<float>(v.positive_count + v.negative_count));
            // A NaN norm fails both less-than tests and goes on to the division, which gives NaN.
            const float distance = (qn < kNormEpsilon || vn < kNormEpsilon) ? 1.0f : 1.0f - ip / (qn * vn);
            SCOPED_TRACE(testing::Message() << "dimension " << d << ", round " << round);
            EXPECT_TRUE(
                vorn::test::same_bits(asymmetric_inner_product(query, v), ip, /*nan_may_differ=*/true));
            EXPECT_TRUE(vorn::test::same_bits(asymmetric_cosine_distance(query, v), distance,
                                              /*nan_may_differ=*/true));
        }
    }
}

TEST(TernaryKernels, DimensionZero) {
    // A dimension-0 vector is equal to itself in Hamming terms, and all other kernels take their
    // zero-norm results.
    const TernaryVector empty = quantize_raw({});
    EXPECT_EQ(ternary_hamming(empty, empty), std::optional<std::size_t>{0});
    EXPECT_EQ(ternary_inner_product(empty, empty), 0);
    EXPECT_EQ(ternary_cosine_similarity(empty, empty), 0.0f);
    EXPECT_EQ(asymmetric_inner_product(std::vector<float>{}, empty), 0.0f);
    EXPECT_EQ(asymmetric_cosine_distance(std::vector<float>{}, empty), 1.0f);
}

} // namespace
