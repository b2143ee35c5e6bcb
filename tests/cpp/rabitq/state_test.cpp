// Serial states of quantized vectors and quantizers: round trips that give the same bytes, codes and
// estimates, refusals of states this library would not write, and the fuzz of support/state_fuzz.hpp.
#include "rabitq/state.hpp"

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serial_state.hpp"
#include "support/samples.hpp"
#include "support/state_fuzz.hpp"

namespace vorn::rabitq {
namespace {

using test::sample_floats;

RaBitQQuantizer quantizer(std::size_t dimension, std::uint64_t seed, std::size_t total_bits,
                          std::optional<float> fixed_rescale = std::nullopt) {
    return *RaBitQQuantizer::with_config(dimension, seed, RaBitQConfig{total_bits, fixed_rescale});
}

std::vector<std::byte> record_bytes_of(QuantizedVectorView record) {
    return {record.bytes().begin(), record.bytes().end()};
}

std::string refusal(std::span<const std::byte> state) {
    const Result<RaBitQQuantizer> loaded = quantizer_from_state(state);
    return loaded ? std::string() : loaded.error().display();
}

// A little-endian u64 written over state[at .. at + 8).
std::vector<std::byte> with_u64(std::vector<std::byte> state, std::size_t at, std::uint64_t value) {
    for (std::size_t i = 0; i < 8; ++i) {
        state[at + i] = static_cast<std::byte>(value >> (8 * i));
    }
    return state;
}

std::vector<std::byte> with_byte(std::vector<std::byte> state, std::size_t at, int value) {
    state[at] = static_cast<std::byte>(value);
    return state;
}

TEST(RaBitQState, VectorStateIsTheVersionAndTheRecordBlock) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        for (std::size_t d : {1u, 13u, 64u}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << d);
            const QuantizedVector record = *quantizer(d, d, total_bits).quantize(sample_floats(d, 3));
            const std::vector<std::byte> state = vector_state(record);
            ASSERT_EQ(state.size(), 1 + record.bytes().size());
            EXPECT_EQ(state[0], std::byte{kStateFormatVersion});
            const Result<QuantizedVector> back = vector_from_state(state);
            ASSERT_TRUE(back.has_value()) << back.error().display();
            EXPECT_EQ(record_bytes_of(*back), record_bytes_of(record));
        }
    }
    EXPECT_EQ(vector_from_state({}).error().display(), "invalid QuantizedVector state: empty");
    const std::vector<std::byte> state = vector_state(*quantizer(8, 1, 4).quantize(sample_floats(8, 1)));
    EXPECT_EQ(vector_from_state(with_byte(state, 0, 0)).error().display(),
              "invalid QuantizedVector state: format version 0, expected 1");
    // The block itself is checked by from_bytes (quantized_vector_test.cpp).
    EXPECT_EQ(vector_from_state(std::span(state).first(state.size() - 1)).error().display(),
              "invalid QuantizedVector bytes: length 35, expected 36 for dimension 8 and ex_bits 3");
}

// The restored quantizer rebuilds the same rotation from the seed: same codes and estimates, bit for bit,
// and the same state again.
TEST(RaBitQState, QuantizerRoundTripGivesTheSameCodesAndEstimates) {
    struct Case {
        std::size_t dimension;
        std::uint64_t seed;
        std::size_t total_bits;
        std::optional<float> fixed_rescale;
        bool centroid;
    };
    const Case cases[] = {
        {1, 0, 1, std::nullopt, false},          {13, 7, 4, std::nullopt, true},
        {64, UINT64_MAX, 8, std::nullopt, true}, {33, 42, 3, 1.75f, true},
        {20, 5, 2, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dimension " << c.dimension << " seed " << c.seed);
        RaBitQQuantizer original = quantizer(c.dimension, c.seed, c.total_bits, c.fixed_rescale);
        if (c.centroid) {
            ASSERT_TRUE(original.set_centroid(sample_floats(c.dimension, 9)).has_value());
        }
        const std::vector<std::byte> state = quantizer_state(original);
        EXPECT_EQ(state.size(), 24 + (c.centroid ? 4 * c.dimension : 0));
        Result<RaBitQQuantizer> restored = quantizer_from_state(state);
        ASSERT_TRUE(restored.has_value()) << restored.error().display();
        const RaBitQQuantizer& copy = *restored;
        EXPECT_EQ(copy.seed(), c.seed);
        EXPECT_EQ(quantizer_state(copy), state);
        EXPECT_EQ(copy.config().fixed_rescale_factor, c.fixed_rescale);
        ASSERT_EQ(copy.rotation_transposed().size(), original.rotation_transposed().size());
        EXPECT_EQ(std::memcmp(copy.rotation_transposed().data(), original.rotation_transposed().data(),
                              4 * original.rotation_transposed().size()),
                  0);
        for (std::uint32_t salt = 0; salt < 4; ++salt) {
            const std::vector<float> v = sample_floats(c.dimension, salt);
            const QuantizedVector a = *original.quantize(v);
            EXPECT_EQ(record_bytes_of(*copy.quantize(v)), record_bytes_of(a));
            const std::vector<float> query = sample_floats(c.dimension, 100 + salt);
            EXPECT_EQ(std::bit_cast<std::uint32_t>(*copy.approximate_l2_sqr(query, a)),
                      std::bit_cast<std::uint32_t>(*original.approximate_l2_sqr(query, a)));
        }
    }
}

TEST(RaBitQState, QuantizerStatesThisLibraryWouldNotWriteAreRefused) {
    RaBitQQuantizer fitted = quantizer(8, 7, 4);
    ASSERT_TRUE(fitted.set_centroid(sample_floats(8, 2)).has_value());
    const std::vector<std::byte> good = quantizer_state(fitted); // 24 + 32 bytes
    const std::vector<std::byte> bare = quantizer_state(quantizer(8, 7, 4));
    // Offsets after the version byte: dimension 1, seed 9, total_bits 17, rescale flag 18, rescale 19,
    // centroid flag 23, centroid 24.
    const std::string prefix = "invalid RaBitQQuantizer state: ";
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {with_byte(good, 0, 2), "format version 2, expected 1"},
        {std::vector<std::byte>(good.begin(), good.begin() + 23),
         "length 23, shorter than the 24 bytes every state has"},
        {std::vector<std::byte>(good.begin(), good.end() - 1), "length 55, expected 56"},
        {[&] {
             std::vector<std::byte> longer = good;
             longer.push_back(std::byte{0});
             return longer;
         }(),
         "length 57, expected 56"},
        {with_byte(good, 23, 0), "length 56, expected 24"},
        {with_byte(bare, 23, 1), "length 24, expected 56"},
        {with_u64(good, 1, 0), "dimension 0"},
        {with_u64(good, 1, 9), "length 56, expected 60"},
        // A dimension too large to rebuild is refused before anything is allocated, with or without a
        // centroid whose length would match it.
        {with_u64(bare, 1, std::uint64_t{1} << 40),
         "dimension 1099511627776 is above 65536, the largest a state may rebuild"},
        {with_u64(bare, 1, UINT64_MAX),
         "dimension 18446744073709551615 is above 65536, the largest a state may rebuild"},
        {with_u64(bare, 1, 65537), "dimension 65537 is above 65536, the largest a state may rebuild"},
        {with_byte(good, 17, 0), "total_bits 0 is outside 1-8"},
        {with_byte(good, 17, 9), "total_bits 9 is outside 1-8"},
        {with_byte(good, 18, 2), "fixed rescale factor flag 2 is neither 0 nor 1"},
        {with_byte(good, 20, 1), "an absent fixed rescale factor is not +0.0"},
        {with_byte(good, 23, 255), "centroid flag 255 is neither 0 nor 1"},
    };
    for (const auto& c : table) {
        EXPECT_EQ(refusal(c.state), prefix + c.message);
    }
    EXPECT_EQ(refusal(good), "");
    EXPECT_EQ(refusal(bare), "");
}

TEST(RaBitQState, FuzzedStatesAreRefusedOrLoadExactly) {
    const auto save_vector = [](const QuantizedVector& r) { return vector_state(r); };
    for (std::size_t total_bits : {1u, 4u, 7u}) {
        const QuantizedVector record = *quantizer(13, 3, total_bits).quantize(sample_floats(13, 5));
        test::fuzz_state(vector_state(record), vector_from_state, save_vector, 2000, 11 + total_bits);
    }
    // Only states with a centroid are mutated: there the length pins the dimension, while a mutated
    // dimension of a state without one may legitimately ask for a rotation of up to 2^16 dimensions.
    RaBitQQuantizer fitted = quantizer(6, 9, 3);
    ASSERT_TRUE(fitted.set_centroid(sample_floats(6, 4)).has_value());
    test::fuzz_state(
        quantizer_state(fitted), quantizer_from_state,
        [](const RaBitQQuantizer& q) { return quantizer_state(q); }, 500, 5);
}

} // namespace
} // namespace vorn::rabitq
