// Serial states of ternary vectors and quantizers: round trips that give the same codes, version-1
// states written before the checksum, refusals of states this library would not write, and the fuzz
// of support/state_fuzz.hpp.
#include "ternary/state.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serial_state.hpp"
#include "support/samples.hpp"
#include "support/state_edits.hpp"
#include "support/state_fuzz.hpp"

namespace vorn::ternary {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::lengthened;
using test::sample_floats;
using test::shortened;
using test::with_byte;
using test::with_u64;

// Returns an empty string when loading succeeded and the error text otherwise, so one comparison
// checks both outcomes.
template <class T>
std::string refusal(const Result<T>& loaded) {
    return loaded ? std::string() : loaded.error().display();
}

// The norm is compared by its bits so that -0.0 against +0.0 and NaN norms count as different or
// equal exactly.
void expect_same_record(const TernaryVector& a, const TernaryVector& b) {
    EXPECT_EQ(a.packed_codes, b.packed_codes);
    EXPECT_EQ(a.dimension, b.dimension);
    EXPECT_EQ(a.positive_count, b.positive_count);
    EXPECT_EQ(a.negative_count, b.negative_count);
    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.original_norm), std::bit_cast<std::uint32_t>(b.original_norm));
}

// The counts are not stored: loading counts the codes again.
TEST(TernaryState, VectorRoundTrip) {
    for (std::size_t d : {0u, 1u, 4u, 5u, 67u}) {
        SCOPED_TRACE(testing::Message() << "dimension " << d);
        const TernaryVector record = *TernaryQuantizer(d, 0.1f, -0.1f).quantize(sample_floats(d, 1));
        const std::vector<std::byte> state = vector_state(record);
        // 13 header bytes, plus one code byte per four fields, plus the checksum. For d = 5 that
        // is 13 + 2 + 4 = 19.
        EXPECT_EQ(state.size(), 13 + (d + 3) / 4 + kStateChecksumBytes);
        const Result<TernaryVector> back = vector_from_state(state);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        expect_same_record(*back, record);
    }
}

TEST(TernaryState, VectorStatesThisLibraryWouldNotWriteAreRefused) {
    // +1, -1, 0, +1, -1: codes 0x49 0x02 at offsets 13 and 14, then the checksum.
    const std::vector<std::byte> good =
        vector_state(encode_ternary(std::vector<std::int8_t>{1, -1, 0, 1, -1}, 2.0f));
    const std::string prefix = "invalid TernaryVector state: ";
    std::vector<std::byte> flipped = good;
    // This flips one bit in the stored norm, which only the checksum can catch.
    flipped[10] ^= std::byte{0x80};
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {flipped, "checksum mismatch"},
        {with_byte(good, 0, 0), "format version 0, expected 1 or 2"},
        {test::truncated(good, 16), "length 16, shorter than the 17 bytes every state has"},
        {shortened(good, 1), "length 18, expected 19"},
        {lengthened(good), "length 20, expected 19"},
        {with_u64(good, 1, 9), "length 19, expected 20"},
        {with_u64(good, 1, UINT64_MAX), "length 19, expected 4611686018427387921"},
        {with_byte(good, 13, 0x4D), "code 11 at index 1"},
        {with_byte(good, 14, 0x0E), "code 11 at index 5"},
        {with_byte(good, 14, 0x42), "a non-zero code past the dimension"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(refusal(vector_from_state(c.state)), prefix + c.message);
    }
    EXPECT_EQ(refusal(vector_from_state(good)), "");
}

// The quantizer is fitted on five sample vectors of dimension d, so that its mean and, with a
// target sparsity, its per-dimension thresholds are stored.
TernaryQuantizer fitted(std::size_t d, bool normalize, std::optional<float> target) {
    TernaryQuantizer q(d, 0.25f, -0.125f, normalize, target);
    EXPECT_TRUE(q.fit(sample_floats(5 * d, 2), 5).has_value());
    return q;
}

TEST(TernaryState, QuantizerRoundTripGivesTheSameCodes) {
    const TernaryQuantizer cases[] = {
        TernaryQuantizer(0),
        TernaryQuantizer(7, kNaN, 0.5f, false),
        TernaryQuantizer(std::size_t{1} << 62), // no fitted lists: the dimension alone allocates nothing
        fitted(9, true, std::nullopt),
        fitted(9, true, 0.5f),
        fitted(12, false, 0.7f),
        fitted(3, false, kNaN),
    };
    for (const TernaryQuantizer& original : cases) {
        SCOPED_TRACE(testing::Message() << "dimension " << original.dimension());
        const std::vector<std::byte> state = quantizer_state(original);
        const Result<TernaryQuantizer> back = quantizer_from_state(state);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        // Re-encoding the loaded quantizer must give the same bytes, not just an equivalent
        // object.
        EXPECT_EQ(quantizer_state(*back), state);
        EXPECT_EQ(back->dimension(), original.dimension());
        EXPECT_EQ(back->training_mean().has_value(), original.training_mean().has_value());
        EXPECT_EQ(back->dimension_thresholds().has_value(), original.dimension_thresholds().has_value());
        // The 2^62 dimension is too large to build sample inputs for, so it is checked only
        // through its state.
        if (original.dimension() > 64) {
            continue;
        }
        for (std::uint32_t salt = 0; salt < 4; ++salt) {
            const std::vector<float> x = sample_floats(original.dimension(), 10 + salt);
            // Four different inputs must quantize to identical records before and after the round
            // trip.
            expect_same_record(*back->quantize(x), *original.quantize(x));
        }
    }
}

TEST(TernaryState, QuantizerStatesThisLibraryWouldNotWriteAreRefused) {
    const std::vector<std::byte> good = quantizer_state(fitted(4, true, 0.5f)); // 25 + 16 + 32 + 4 bytes
    const std::vector<std::byte> bare = quantizer_state(TernaryQuantizer(4));
    // Offsets after the version byte: dimension 1, high 9, low 13, normalize 17, target flag 18, target
    // 19, mean flag 23, pairs flag 24, lists 25; the checksum ends the state.
    const std::string prefix = "invalid TernaryQuantizer state: ";
    std::vector<std::byte> flipped = good;
    // This flips a bit in the last byte, inside the checksum.
    flipped[good.size() - 1] ^= std::byte{0x04};
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {flipped, "checksum mismatch"},
        {with_byte(good, 0, 3), "format version 3, expected 1 or 2"},
        {test::truncated(bare, 20), "length 20, shorter than the 29 bytes every state has"},
        {shortened(good, 4), "length 73, expected 77"},
        {lengthened(good), "length 78, expected 77"},
        {lengthened(bare), "length 30, expected 29"},
        {with_byte(good, 17, 2), "normalize flag 2 is neither 0 nor 1"},
        {with_byte(good, 18, 3), "target sparsity flag 3 is neither 0 nor 1"},
        {with_byte(bare, 20, 1), "an absent target sparsity is not +0.0"},
        {with_byte(good, 23, 4), "training mean flag 4 is neither 0 nor 1"},
        {with_byte(good, 24, 5), "dimension thresholds flag 5 is neither 0 nor 1"},
        {with_byte(good, 23, 0), "dimension thresholds without a training mean and a target sparsity"},
        {with_byte(with_byte(good, 18, 0), 22, 0),
         "dimension thresholds without a training mean and a target sparsity"},
        {with_byte(good, 24, 0), "length 77, expected 45"},
        {with_u64(good, 1, 5), "length 77, expected 89"},
        // A huge dimension with fitted lists cannot match the state's length; none is allocated.
        {with_u64(good, 1, std::uint64_t{1} << 40), "length 77, expected 13194139533341"},
        {with_u64(good, 1, UINT64_MAX), "length 77, expected 18446744073709551615"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(refusal(quantizer_from_state(c.state)), prefix + c.message);
    }
    EXPECT_EQ(refusal(quantizer_from_state(good)), "");
}

// States written before the checksum (format version 1) still load. The bytes are ones the version-1
// writer produced.
TEST(TernaryState, VersionOneStatesStillLoad) {
    const std::vector<std::byte> vector_v1 = test::from_hex("0105000000000000006f45af400002");
    const Result<TernaryVector> record = vector_from_state(vector_v1);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(record->dimension, 5u);
    EXPECT_EQ(record->negative_count, 1u);
    // Re-writing a version-1 record gives the same fields under the current version byte, sealed
    // by test::sealed.
    EXPECT_EQ(vector_state(*record), test::sealed([&] {
                  std::vector<std::byte> fields = vector_v1;
                  fields[0] = std::byte{kStateFormatVersion};
                  return fields;
              }()));

    const std::vector<std::byte> quantizer_v1 = test::from_hex(
        "0105000000000000009a99993e9a9999be01010000003f0101000000c0000080bf000000000000803f000000402ef9e4"
        "be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e2ef9e4be2ef9e43e");
    const Result<TernaryQuantizer> quantizer = quantizer_from_state(quantizer_v1);
    ASSERT_TRUE(quantizer.has_value()) << quantizer.error().display();
    EXPECT_EQ(quantizer->target_sparsity(), 0.5f);
    // What the version-1 quantizer gave for these vectors.
    expect_same_record(*quantizer->quantize(std::vector<float>{1.0f, -2.0f, 0.0f, 3.0f, -4.0f}), *record);
    // A constant input must give the same codes the version-1 quantizer gave: only field 0 is +1.
    EXPECT_EQ(quantizer->quantize(std::vector<float>{0.5f, 0.5f, 0.5f, 0.5f, 0.5f})->packed_codes,
              (std::vector<std::uint8_t>{0x01, 0x00}));
}

TEST(TernaryState, FuzzedStatesAreRefusedOrLoadExactly) {
    const std::vector<std::byte> vector =
        vector_state(*TernaryQuantizer(11, 0.2f, -0.2f).quantize(sample_floats(11, 3)));
    const auto load_vector = [](std::span<const std::byte> state) { return vector_from_state(state); };
    // Every truncation and single-bit flip of a valid state must be refused.
    test::expect_truncations_and_bit_flips_refused(vector, load_vector);
    // Mutated states that carry a valid checksum must either be refused or load to a value that
    // the writer turns back into the same bytes.
    test::fuzz_sealed_mutations(
        vector, load_vector, [](const TernaryVector& v) { return vector_state(v); }, 2000, 3);
    const std::vector<std::byte> quantizer = quantizer_state(fitted(5, true, 0.5f));
    const auto load = [](std::span<const std::byte> state) { return quantizer_from_state(state); };
    test::expect_truncations_and_bit_flips_refused(quantizer, load);
    test::fuzz_sealed_mutations(
        quantizer, load, [](const TernaryQuantizer& q) { return quantizer_state(q); }, 2000, 4);
}

} // namespace
} // namespace vorn::ternary
