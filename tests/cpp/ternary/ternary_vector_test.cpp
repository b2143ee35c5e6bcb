/*
 * Tests encode_ternary and TernaryVector, which pack ternary values into two-bit fields, four per
 * byte with the lowest bits first: +1 is 01, -1 is 10, 0 is 00, and 11 decodes as 0. Each test
 * builds or encodes a vector, then checks the packed bytes, the counts and every read path against
 * the input.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "ternary/ternary_vector.hpp"

namespace {

using vorn::ternary::encode_ternary;
using vorn::ternary::TernaryVector;

TEST(TernaryVector, PacksFiveValuesIntoTwoBytes) {
    const std::vector<std::int8_t> values{1, -1, 0, 1, -1};
    const TernaryVector v = encode_ternary(values, 2.5f);

    // Byte 0 is 01 | 10<<2 | 00<<4 | 01<<6 = 0x49; the fifth value fills only the low field of
    // byte 1.
    EXPECT_EQ(v.packed_codes, (std::vector<std::uint8_t>{0x49, 0x02}));
    EXPECT_EQ(v.dimension, 5u);
    EXPECT_EQ(v.positive_count, 2u);
    EXPECT_EQ(v.negative_count, 2u);
    EXPECT_EQ(v.original_norm, 2.5f);
    EXPECT_EQ(v.memory_bytes(), 2u);
    // Exact float match: one zero in five gives a value just below 0.2f, as 1 - 0.8f does.
    EXPECT_EQ(static_cast<double>(v.sparsity()), 0.19999998807907104);
    EXPECT_EQ(v.to_list(), values);
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(v.get(i), values[i]) << "index " << i;
    }
    EXPECT_EQ(v.get(5), std::nullopt);
    // An index far past the end must still come back empty.
    EXPECT_EQ(v.get(std::numeric_limits<std::size_t>::max()), std::nullopt);
}

// Each position of a byte, across several bytes, and the zero fields past the dimension.
TEST(TernaryVector, FieldLayout) {
    constexpr std::size_t kDim = 11; // 3 bytes, the last holding 3 fields
    for (std::size_t i = 0; i < kDim; ++i) {
        for (const std::int8_t value : {std::int8_t{1}, std::int8_t{-1}}) {
            std::vector<std::int8_t> values(kDim, 0);
            values[i] = value;
            const TernaryVector v = encode_ternary(values, 0.0f);
            std::vector<std::uint8_t> expected(3, 0);
            // Index i sits in byte i/4, shifted two bits per position within that byte.
            expected[i / 4] = static_cast<std::uint8_t>((value > 0 ? 0b01 : 0b10) << (2 * (i % 4)));
            EXPECT_EQ(v.packed_codes, expected) << "index " << i << ", value " << int{value};
            EXPECT_EQ(v.get(i), value);
            EXPECT_EQ(v.to_list(), values);
        }
    }
}

TEST(TernaryVector, CodeElevenReadsAsZero) {
    TernaryVector v;
    v.dimension = 4;
    // Read from the low end, the fields are 11, 01, 10, 11.
    v.packed_codes = {0b11'10'01'11};
    EXPECT_EQ(v.to_list(), (std::vector<std::int8_t>{0, 1, -1, 0}));
    EXPECT_EQ(v.get(0), 0);
    EXPECT_EQ(v.get(3), 0);
}

TEST(TernaryVector, DimensionZero) {
    const TernaryVector v = encode_ternary({}, -0.0f);
    EXPECT_TRUE(v.packed_codes.empty());
    EXPECT_EQ(v.memory_bytes(), 0u);
    EXPECT_TRUE(v.to_list().empty());
    EXPECT_EQ(v.get(0), std::nullopt);
    // With no values the sparsity ratio has no defined value and comes out NaN.
    EXPECT_TRUE(std::isnan(v.sparsity()));
}

} // namespace
