/*
 * Tests the records the quantizer produces. It checks golden bits for one 8-dimensional vector at
 * 1, 4 and 8 bits; agreement among combined codes, packed sign bits and packed extended codes;
 * sign bits that follow the rotated residual; and factors recomputed literally from their
 * definition. It also covers edge cases: a vector equal to the centroid, one bit, one dimension,
 * no centroid, wrong or short lengths, and NaN input. Each test builds a quantizer with
 * with_config, optionally sets a centroid, quantizes, and reads the record's accessors. A combined
 * code puts the sign bit above ex_bits = total_bits - 1 extended bits.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/apply_rotation.hpp"
#include "rabitq/extended_code_packing.hpp"
#include "rabitq/quantizer.hpp"
#include "simd_ops/binary.hpp"
#include "support/samples.hpp"

namespace vorn::rabitq {
namespace {

using vorn::test::sample_floats;

// Compares floats by bit pattern, so signed zeros and exact rounding matter.
std::uint32_t bits(float x) {
    return std::bit_cast<std::uint32_t>(x);
}

// Turns a span of record bytes into a vector so EXPECT_EQ can compare and print it.
std::vector<std::uint8_t> copy(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

RaBitQQuantizer make(std::size_t dimension, std::size_t total_bits, std::uint64_t seed = 1) {
    return *RaBitQQuantizer::with_config(dimension, seed, RaBitQConfig{total_bits, std::nullopt});
}

// Inputs and results pinned bit for bit; they agree with an independent float32 re-computation of
// rotation, code search and factors.
TEST(Quantize, GoldenRecords) {
    // Expected factors are stored as raw float bit patterns and compared through bits().
    struct Case {
        std::size_t total_bits;
        std::vector<std::uint16_t> codes;
        std::uint32_t delta, vl, f_add, f_rescale, f_error, residual_norm;
    };
    // f_add and residual_norm are the same for every width: both depend only on the rotated
    // residual (f_add = a_sum, residual_norm = sqrt(a_sum) below), not on the codes.
    const Case table[] = {
        {1, {1, 1, 0, 1, 1, 0, 0, 1}, 0x400932ed, 0xbf8932ed, 0x41633a2f, 0xc0d3fdfc, 0x407fc3bd, 0x40712f59},
        {4,
         {13, 15, 5, 8, 14, 7, 0, 10},
         0x3e8811a2,
         0xbfff2110,
         0x41633a2f,
         0xbf0a2eff,
         0x3f2cbd2c,
         0x40712f59},
        {8,
         {197, 252, 98, 139, 210, 125, 24, 158},
         0x3c9ac4d6,
         0xc01a2a11,
         0x41633a2f,
         0xbd1ac4eb,
         0x3bfc7bf7,
         0x40712f59},
    };
    for (const Case& c : table) {
        SCOPED_TRACE(c.total_bits);
        RaBitQQuantizer q = make(8, c.total_bits);
        ASSERT_TRUE(q.set_centroid(vorn::test::golden_centroid).has_value());
        const QuantizedVector r = *q.quantize(vorn::test::golden_vector);
        EXPECT_EQ(r.dimension(), 8u);
        // One of the total bits is the sign; the rest are the extended level.
        EXPECT_EQ(r.ex_bits(), c.total_bits - 1);
        EXPECT_EQ(r.codes(), c.codes);
        EXPECT_EQ(bits(r.delta()), c.delta);
        EXPECT_EQ(bits(r.vl()), c.vl);
        EXPECT_EQ(bits(r.f_add()), c.f_add);
        EXPECT_EQ(bits(r.f_rescale()), c.f_rescale);
        EXPECT_EQ(bits(r.f_error()), c.f_error);
        EXPECT_EQ(bits(r.residual_norm()), c.residual_norm);
    }
}

// Sign bits, extended codes and combined codes describe the same codes, for every width and for
// dimensions around byte boundaries.
TEST(Quantize, RecordIsConsistent) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        for (std::size_t d : {1u, 7u, 8u, 10u, 17u}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << d);
            // The seed equals d, so each dimension uses a different quantizer.
            const RaBitQQuantizer q = make(d, total_bits, d);
            const QuantizedVector r = *q.quantize(sample_floats(d, static_cast<std::uint32_t>(total_bits)));
            const std::size_t ex_bits = total_bits - 1;
            ASSERT_EQ(r.codes().size(), d);
            // One sign bit per component, rounded up to whole bytes: d = 10 gives 2 bytes.
            ASSERT_EQ(r.binary_codes().size(), (d + 7) / 8);
            // ex_bits bits per component, rounded up: d = 10 at 4 total bits is 30 bits, 4 bytes.
            // At 1 total bit it is 0 bytes.
            ASSERT_EQ(r.extended_codes().size(), (d * ex_bits + 7) / 8);
            std::vector<std::uint8_t> signs(d);
            std::vector<std::uint16_t> ext(d);
            for (std::size_t i = 0; i < d; ++i) {
                EXPECT_LT(r.codes()[i], 1u << total_bits);
                // Splits a combined code: with 4 total bits, 13 = 0b1101 gives sign 1 and extended
                // level 5.
                signs[i] = static_cast<std::uint8_t>(r.codes()[i] >> ex_bits);
                ext[i] = static_cast<std::uint16_t>(r.codes()[i] & ((1u << ex_bits) - 1));
            }
            std::vector<std::uint8_t> packed(simd_ops::packed_size(d));
            // Repacking the split parts must reproduce the record's own packed streams exactly.
            ASSERT_TRUE(simd_ops::pack_binary_fast(signs, packed).has_value());
            EXPECT_EQ(copy(r.binary_codes()), packed);
            EXPECT_EQ(copy(r.extended_codes()), pack_extended_codes(ext, ex_bits));
            // vl is the value of code 0 on the centred grid: with 4 total bits, -7.5 * delta.
            EXPECT_EQ(bits(r.vl()), bits(r.delta() * -(static_cast<float>(1u << ex_bits) - 0.5f)));
            // With one dimension f_error stays 0, since its formula needs d - 1 > 0 (see
            // FactorsFollowTheirDefinition).
            if (d == 1) {
                EXPECT_EQ(r.f_error(), 0.0f);
            }
        }
    }
}

// The sign bit is set exactly for the non-negative components of the rotated residual.
TEST(Quantize, SignBitsFollowRotatedResidual) {
    const std::size_t d = 16;
    // 3 total bits means ex_bits 2, so shifting a code right by 2 leaves its sign bit.
    RaBitQQuantizer q = make(d, 3, 4);
    const std::vector<float> v = sample_floats(d, 1);
    const std::vector<float> c = sample_floats(d, 2);
    ASSERT_TRUE(q.set_centroid(c).has_value());
    std::vector<float> e(d);
    for (std::size_t i = 0; i < d; ++i) {
        e[i] = v[i] - c[i];
    }
    // The rotated residual recomputed with the reference rotation, independent of the quantizer's
    // kernel.
    const std::vector<float> r = apply_rotation(e, transpose_rotation(q.rotation_transposed(), d), d);
    const QuantizedVector out = *q.quantize(v);
    for (std::size_t i = 0; i < d; ++i) {
        // Both +0.0 and -0.0 compare >= 0.0 and get sign 1; a NaN would get 0.
        EXPECT_EQ(out.codes()[i] >> 2, r[i] >= 0.0f ? 1u : 0u) << i;
    }
    // For 4 or more bits the grid follows r closely: cos(theta) = D / (|r| |x|) near 1, and
    // f_rescale * D = -2 f_add up to rounding.
    RaBitQQuantizer fine = make(d, 6, 4);
    ASSERT_TRUE(fine.set_centroid(c).has_value());
    const QuantizedVector f = *fine.quantize(v);
    float dot = 0.0f, xx = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        const float x = static_cast<float>(f.codes()[i]) - 31.5f;
        dot = dot + r[i] * x;
        xx = xx + x * x;
    }
    // The cosine between r and the centred code vector, using residual_norm as |r|.
    EXPECT_GT(dot / (std::sqrt(xx) * f.residual_norm()), 0.99f);
    // f_add is |r|^2 and f_rescale is -2 |r|^2 / dot, so their product with dot cancels to -2
    // f_add up to rounding.
    EXPECT_NEAR(f.f_rescale() * dot, -2.0f * f.f_add(), 1e-5f * f.f_add());
    // dot / xx is the step that minimises |r - delta x|^2. The definition's sqrt(a) / sqrt(b) *
    // dot / (sqrt(b) sqrt(a)) reduces to the same value.
    EXPECT_NEAR(f.delta(), dot / xx, 1e-6f * std::fabs(f.delta())); // least-squares step
}

// The factors recomputed literally from the record's own codes and the reference rotation, one sum at a
// time in index order, give the same bits for every width, also with every level at max_code (the fixed
// scale), where the sums of squared codes are largest.
TEST(Quantize, FactorsFollowTheirDefinition) {
    struct Case {
        std::size_t d;
        std::optional<float> fixed_scale;
    };
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        // Dimensions 1, 9, 128 and 300; the last case repeats 300 with the fixed scale.
        for (const Case& c : {Case{1, {}}, Case{9, {}}, Case{128, {}}, Case{300, {}}, Case{300, 1e6f}}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << c.d);
            RaBitQQuantizer q =
                *RaBitQQuantizer::with_config(c.d, 3, RaBitQConfig{total_bits, c.fixed_scale});
            const std::vector<float> v = sample_floats(c.d, 7);
            const std::vector<float> centroid = sample_floats(c.d, 8);
            ASSERT_TRUE(q.set_centroid(centroid).has_value());
            const QuantizedVector record = *q.quantize(v);
            std::vector<float> e(c.d);
            for (std::size_t i = 0; i < c.d; ++i) {
                e[i] = v[i] - centroid[i];
            }
            const std::vector<float> r =
                apply_rotation(e, transpose_rotation(q.rotation_transposed(), c.d), c.d);
            const std::vector<std::uint16_t> codes = record.codes();
            // Centre of the combined codes: 2^(total_bits - 1) - 0.5, written as a sum with -0.5f.
            // For 4 bits it is 7.5.
            const float centre = static_cast<float>(1u << (total_bits - 1)) + -0.5f;
            float a_sum = 0.0f, b_sum = 0.0f, d_sum = 0.0f;
            // Three float sums in index order from +0.0: a is |r|^2, b is |x|^2, and d is r . x.
            for (std::size_t i = 0; i < c.d; ++i) {
                const float x = static_cast<float>(codes[i]) - centre;
                a_sum = a_sum + r[i] * r[i];
                b_sum = b_sum + x * x;
                d_sum = d_sum + r[i] * x;
            }
            // A dot product no larger than 2^-23 becomes infinity. For finite a, f_rescale then
            // becomes a * -2 / inf = -0.0 and tan_sq = 0 - 1 = -1, so f_error stays 0. A NaN dot
            // product is kept and propagates.
            const float g = (std::fabs(d_sum) > 0x1p-23f || std::isnan(d_sum)) ? d_sum : INFINITY;
            float f_error = 0.0f;
            // Needs d >= 2 because tan_sq is divided by d - 1.
            if (c.d >= 2) {
                const float tan_sq = ((a_sum * b_sum) / (g * g)) + (-1.0f);
                // A tan_sq that is zero, negative from rounding, infinite or NaN leaves f_error at
                // 0.
                if (tan_sq > 0.0f && tan_sq < INFINITY) {
                    // p = 1.9 * |r| * sqrt(tan^2 / (d - 1)), and f_error = 2p, written as p + p.
                    const float p =
                        (std::sqrt(a_sum) * 1.9f) * std::sqrt(tan_sq / static_cast<float>(c.d - 1));
                    f_error = p + p;
                }
            }
            float delta = 0.0f;
            // Each centred code is a half-integer, so b_sum is at least 0.25 per component; the
            // guard matters only for an empty or degenerate sum.
            if (std::sqrt(b_sum) > 0x1p-23f) {
                // The denominator is floored at 2^-23, so a zero residual gives cos 0 and delta 0
                // rather than a division by zero.
                const float cos_theta =
                    std::clamp(d_sum / std::fmax(std::sqrt(b_sum) * std::sqrt(a_sum), 0x1p-23f), -1.0f, 1.0f);
                delta = (std::sqrt(a_sum) / std::sqrt(b_sum)) * cos_theta;
            }
            EXPECT_EQ(bits(record.delta()), bits(delta));
            EXPECT_EQ(bits(record.vl()), bits(delta * -centre));
            EXPECT_EQ(bits(record.f_add()), bits(a_sum));
            EXPECT_EQ(bits(record.f_rescale()), bits((a_sum * -2.0f) / g));
            EXPECT_EQ(bits(record.f_error()), bits(f_error));
            EXPECT_EQ(bits(record.residual_norm()), bits(std::sqrt(a_sum)));
        }
    }
}

// The residual is zero, so every rotated component is +0.0, each sign bit is 1 and each extended
// level is 0: the code is 1 << ex_bits, which is 8 at 4 total bits. The five set sign bits fill
// the low bits of one byte.
TEST(Quantize, VectorEqualToCentroid) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        SCOPED_TRACE(total_bits);
        const std::size_t d = 5;
        RaBitQQuantizer q = make(d, total_bits, 3);
        const std::vector<float> c = {0.5f, -1.0f, 2.0f, 0.0f, 3.25f};
        ASSERT_TRUE(q.set_centroid(c).has_value());
        const QuantizedVector r = *q.quantize(c);
        const std::size_t ex_bits = total_bits - 1;
        EXPECT_EQ(r.codes(), std::vector<std::uint16_t>(d, static_cast<std::uint16_t>(1u << ex_bits)));
        EXPECT_EQ(copy(r.binary_codes()), std::vector<std::uint8_t>{0x1F});
        EXPECT_EQ(copy(r.extended_codes()), std::vector<std::uint8_t>((d * ex_bits + 7) / 8, 0));
        // a_sum is 0 and the dot product is 0, so g is infinite, f_rescale is 0 * -2 / inf = -0.0,
        // delta is 0 and vl is 0 * -centre = -0.0.
        EXPECT_EQ(bits(r.f_add()), bits(0.0f));
        EXPECT_EQ(bits(r.residual_norm()), bits(0.0f));
        EXPECT_EQ(bits(r.f_rescale()), bits(-0.0f));
        EXPECT_EQ(bits(r.f_error()), bits(0.0f));
        EXPECT_EQ(bits(r.delta()), bits(0.0f));
        EXPECT_EQ(bits(r.vl()), bits(-0.0f));
    }
}

// With 1 total bit, ex_bits is 0, there are no extended bytes, and each combined code is just the
// sign bit.
TEST(Quantize, OneBitCodesAreSignBits) {
    const std::size_t d = 11;
    const RaBitQQuantizer q = make(d, 1, 8);
    const QuantizedVector r = *q.quantize(sample_floats(d, 9));
    EXPECT_EQ(r.ex_bits(), 0u);
    EXPECT_TRUE(r.extended_codes().empty());
    std::vector<std::uint8_t> unpacked(d);
    simd_ops::unpack_binary(r.binary_codes(), unpacked);
    for (std::size_t i = 0; i < d; ++i) {
        EXPECT_EQ(r.codes()[i], unpacked[i]) << i;
    }
    // Centre at 1 bit is 1 - 0.5 = 0.5, so vl = -0.5 * delta.
    EXPECT_EQ(bits(r.vl()), bits(-0.5f * r.delta()));
}

// In one dimension the rotation is +-1, so the residual is one non-zero component: with its cosine
// tied at 1.0, the extended level stays at the first visited level (max_code only up to 4 bits).
TEST(Quantize, OneDimensionalVector) {
    // Expected extended level for the positive side, indexed by ex_bits.
    const std::uint16_t level[] = {0, 1, 3, 7, 15, 30, 55, 106};
    for (std::size_t total_bits = 2; total_bits <= 8; ++total_bits) {
        SCOPED_TRACE(total_bits);
        const std::size_t ex_bits = total_bits - 1;
        const std::uint16_t max_code = static_cast<std::uint16_t>((1u << ex_bits) - 1);
        const RaBitQQuantizer q = make(1, total_bits, total_bits);
        for (float x : {2.5f, -2.5f}) {
            const QuantizedVector r = *q.quantize(std::vector<float>{x});
            // The only rotation entry is +-1, so the sign of the rotated value is the sign of
            // entry times x.
            const bool positive = q.rotation_transposed()[0] * x > 0.0f;
            // Positive: sign bit plus level, 8 + 7 = 15 at ex_bits 3. Negative: mirrored, 7 - 7 =
            // 0.
            const std::uint16_t expected = positive
                                               ? static_cast<std::uint16_t>((1u << ex_bits) + level[ex_bits])
                                               : static_cast<std::uint16_t>(max_code - level[ex_bits]);
            EXPECT_EQ(r.codes(), std::vector<std::uint16_t>{expected});
            EXPECT_EQ(r.f_error(), 0.0f);
            // No centroid and a rotation of +-1, so f_add = 2.5^2 = 6.25 for either sign.
            EXPECT_EQ(r.f_add(), 6.25f);
        }
    }
}

TEST(Quantize, WithoutCentroidTheVectorItselfIsRotated) {
    const std::size_t d = 9;
    RaBitQQuantizer q = make(d, 5, 2);
    const std::vector<float> v = sample_floats(d, 3);
    const QuantizedVector plain = *q.quantize(v);
    // quantize_with_centroid returns the record directly with no length check. Subtracting a zero
    // centroid leaves v's bits unchanged, so both records must agree.
    const QuantizedVector zero = q.quantize_with_centroid(v, std::vector<float>(d, 0.0f));
    EXPECT_EQ(plain.codes(), zero.codes());
    EXPECT_EQ(bits(plain.f_add()), bits(zero.f_add()));
    EXPECT_EQ(bits(plain.delta()), bits(zero.delta()));
    // A rejected centroid leaves quantization as it was.
    ASSERT_FALSE(q.set_centroid(std::vector<float>(d - 1, 1.0f)).has_value());
    // The rejected centroid leaves the quantizer with no centroid, so v quantizes as before.
    EXPECT_EQ(q.quantize(v)->codes(), plain.codes());
}

// Lengths 0, 5 and 7 against dimension 6 are refused with both lengths reported.
TEST(Quantize, WrongLengthAndShortInputs) {
    const RaBitQQuantizer q = make(6, 4);
    for (std::size_t n : {0u, 5u, 7u}) {
        const Result<QuantizedVector> r = q.quantize(std::vector<float>(n, 1.0f));
        ASSERT_FALSE(r.has_value());
        const auto* e = std::get_if<DimensionMismatch>(&r.error().value());
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->expected, 6u);
        EXPECT_EQ(e->got, n);
    }
    // Without the length check, elements past the shorter input count as a zero residual.
    const std::vector<float> v = {1.0f, 2.0f, 3.0f, 4.0f, 5.0f, 6.0f};
    const QuantizedVector short_centroid = q.quantize_with_centroid(v, std::vector<float>{1.0f, 1.0f});
    // Zeros past index 1 in both inputs give the residual (0, 1, 0, 0, 0, 0), the same as v
    // against the two-element centroid with the rest dropped.
    const QuantizedVector padded = q.quantize_with_centroid(std::vector<float>{1.0f, 2.0f, 0, 0, 0, 0},
                                                            std::vector<float>{1.0f, 1.0f, 0, 0, 0, 0});
    EXPECT_EQ(short_centroid.codes(), padded.codes());
    EXPECT_EQ(bits(short_centroid.f_add()), bits(padded.f_add()));
}

TEST(Quantize, NonFiniteInputPropagates) {
    const RaBitQQuantizer q = make(4, 4);
    std::vector<float> v = {1.0f, std::numeric_limits<float>::quiet_NaN(), 0.5f, -2.0f};
    const QuantizedVector r = *q.quantize(v);
    // Every rotated component is NaN: sign bits 0, levels 0, nothing mirrored.
    EXPECT_EQ(r.codes(), std::vector<std::uint16_t>(4, 0));
    // The NaN reaches every sum, so f_add is NaN, and so is delta through the NaN dot product.
    EXPECT_TRUE(std::isnan(r.f_add()));
    EXPECT_TRUE(std::isnan(r.delta()));
}

} // namespace
} // namespace vorn::rabitq
