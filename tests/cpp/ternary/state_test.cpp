// Serial states of ternary vectors and quantizers: round trips that give the same codes, refusals of
// states this library would not write, and the fuzz of support/state_fuzz.hpp.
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
#include "support/state_fuzz.hpp"

namespace vorn::ternary {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using test::sample_floats;

std::vector<std::byte> with_byte(std::vector<std::byte> state, std::size_t at, int value) {
    state[at] = static_cast<std::byte>(value);
    return state;
}

std::vector<std::byte> with_u64(std::vector<std::byte> state, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        state[at + i] = static_cast<std::byte>(value >> (8 * i));
    }
    return state;
}

std::vector<std::byte> shortened(const std::vector<std::byte>& state, std::size_t by) {
    return {state.begin(), state.end() - static_cast<std::ptrdiff_t>(by)};
}

std::vector<std::byte> lengthened(std::vector<std::byte> state) {
    state.push_back(std::byte{0});
    return state;
}

template <class T>
std::string refusal(const Result<T>& loaded) {
    return loaded ? std::string() : loaded.error().display();
}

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
        EXPECT_EQ(state.size(), 13 + (d + 3) / 4);
        const Result<TernaryVector> back = vector_from_state(state);
        ASSERT_TRUE(back.has_value()) << back.error().display();
        expect_same_record(*back, record);
    }
}

TEST(TernaryState, VectorStatesThisLibraryWouldNotWriteAreRefused) {
    // +1, -1, 0, +1, -1: codes 0x49 0x02 at offsets 13 and 14.
    const std::vector<std::byte> good =
        vector_state(encode_ternary(std::vector<std::int8_t>{1, -1, 0, 1, -1}, 2.0f));
    const std::string prefix = "invalid TernaryVector state: ";
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {with_byte(good, 0, 0), "format version 0, expected 1"},
        {std::vector<std::byte>(good.begin(), good.begin() + 12),
         "length 12, shorter than the 13 bytes every state has"},
        {shortened(good, 1), "length 14, expected 15"},
        {lengthened(good), "length 16, expected 15"},
        {with_u64(good, 1, 9), "length 15, expected 16"},
        {with_u64(good, 1, UINT64_MAX), "length 15, expected 4611686018427387917"},
        {with_byte(good, 13, 0x4D), "code 11 at index 1"},
        {with_byte(good, 14, 0x0E), "code 11 at index 5"},
        {with_byte(good, 14, 0x42), "a non-zero code past the dimension"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(refusal(vector_from_state(c.state)), prefix + c.message);
    }
    EXPECT_EQ(refusal(vector_from_state(good)), "");
}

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
        EXPECT_EQ(quantizer_state(*back), state);
        EXPECT_EQ(back->dimension(), original.dimension());
        EXPECT_EQ(back->training_mean().has_value(), original.training_mean().has_value());
        EXPECT_EQ(back->dimension_thresholds().has_value(), original.dimension_thresholds().has_value());
        if (original.dimension() > 64) {
            continue;
        }
        for (std::uint32_t salt = 0; salt < 4; ++salt) {
            const std::vector<float> x = sample_floats(original.dimension(), 10 + salt);
            expect_same_record(*back->quantize(x), *original.quantize(x));
        }
    }
}

TEST(TernaryState, QuantizerStatesThisLibraryWouldNotWriteAreRefused) {
    const std::vector<std::byte> good = quantizer_state(fitted(4, true, 0.5f)); // 25 + 16 + 32 bytes
    const std::vector<std::byte> bare = quantizer_state(TernaryQuantizer(4));
    // Offsets after the version byte: dimension 1, high 9, low 13, normalize 17, target flag 18, target
    // 19, mean flag 23, pairs flag 24, lists 25.
    const std::string prefix = "invalid TernaryQuantizer state: ";
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {with_byte(good, 0, 3), "format version 3, expected 1"},
        {std::vector<std::byte>(bare.begin(), bare.begin() + 20),
         "length 20, shorter than the 25 bytes every state has"},
        {shortened(good, 4), "length 69, expected 73"},
        {lengthened(good), "length 74, expected 73"},
        {lengthened(bare), "length 26, expected 25"},
        {with_byte(good, 17, 2), "normalize flag 2 is neither 0 nor 1"},
        {with_byte(good, 18, 3), "target sparsity flag 3 is neither 0 nor 1"},
        {with_byte(bare, 20, 1), "an absent target sparsity is not +0.0"},
        {with_byte(good, 23, 4), "training mean flag 4 is neither 0 nor 1"},
        {with_byte(good, 24, 5), "dimension thresholds flag 5 is neither 0 nor 1"},
        {with_byte(good, 23, 0), "dimension thresholds without a training mean and a target sparsity"},
        {with_byte(with_byte(good, 18, 0), 22, 0),
         "dimension thresholds without a training mean and a target sparsity"},
        {with_byte(good, 24, 0), "length 73, expected 41"},
        {with_u64(good, 1, 5), "length 73, expected 85"},
        // A huge dimension with fitted lists cannot match the state's length; none is allocated.
        {with_u64(good, 1, std::uint64_t{1} << 40), "length 73, expected 13194139533337"},
        {with_u64(good, 1, UINT64_MAX), "length 73, expected 18446744073709551615"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(refusal(quantizer_from_state(c.state)), prefix + c.message);
    }
    EXPECT_EQ(refusal(quantizer_from_state(good)), "");
}

TEST(TernaryState, FuzzedStatesAreRefusedOrLoadExactly) {
    test::fuzz_state(
        vector_state(*TernaryQuantizer(11, 0.2f, -0.2f).quantize(sample_floats(11, 3))), vector_from_state,
        [](const TernaryVector& v) { return vector_state(v); }, 2000, 3);
    test::fuzz_state(
        quantizer_state(fitted(5, true, 0.5f)), quantizer_from_state,
        [](const TernaryQuantizer& q) { return quantizer_state(q); }, 2000, 4);
}

} // namespace
} // namespace vorn::ternary
