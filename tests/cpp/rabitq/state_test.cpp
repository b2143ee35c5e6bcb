// Serial states of quantized vectors and quantizers: round trips that give the same bytes, codes and
// estimates, version-1 states written before the checksum, refusals of states this library would not
// write, and the fuzz of support/state_fuzz.hpp.
#include "rabitq/state.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/serial_state.hpp"
#include "support/counting_check.hpp"
#include "support/samples.hpp"
#include "support/state_edits.hpp"
#include "support/state_fuzz.hpp"

namespace vorn::rabitq {
namespace {

using test::lengthened;
using test::sample_floats;
using test::shortened;
using test::with_byte;
using test::with_u64;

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

TEST(RaBitQState, VectorStateIsTheVersionTheRecordBlockAndTheChecksum) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        for (std::size_t d : {1u, 13u, 64u}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << d);
            const QuantizedVector record = *quantizer(d, d, total_bits).quantize(sample_floats(d, 3));
            const std::vector<std::byte> state = vector_state(record);
            ASSERT_EQ(state.size(), 1 + record.bytes().size() + kStateChecksumBytes);
            EXPECT_EQ(state[0], std::byte{kStateFormatVersion});
            EXPECT_TRUE(std::equal(record.bytes().begin(), record.bytes().end(), state.begin() + 1));
            const Result<QuantizedVector> back = vector_from_state(state);
            ASSERT_TRUE(back.has_value()) << back.error().display();
            EXPECT_EQ(record_bytes_of(*back), record_bytes_of(record));
        }
    }
    const std::string prefix = "invalid QuantizedVector state: ";
    EXPECT_EQ(vector_from_state({}).error().display(), prefix + "empty");
    const std::vector<std::byte> state = vector_state(*quantizer(8, 1, 4).quantize(sample_floats(8, 1)));
    EXPECT_EQ(vector_from_state(with_byte(state, 0, 0)).error().display(),
              prefix + "format version 0, expected 1 or 2");
    std::vector<std::byte> flipped = state;
    flipped[5] ^= std::byte{0x10};
    EXPECT_EQ(vector_from_state(flipped).error().display(), prefix + "checksum mismatch");
    // The block itself is checked by from_bytes (quantized_vector_test.cpp).
    EXPECT_EQ(vector_from_state(shortened(state, 1)).error().display(),
              prefix + "record length 35, expected 36 for dimension 8 and ex_bits 3");
}

// States written before the checksum (format version 1) still load, and save again in the current
// format. The bytes are ones the version-1 writer produced.
TEST(RaBitQState, VersionOneStatesStillLoad) {
    const std::vector<std::byte> quantizer_v1 = test::from_hex(
        "0105000000000000000800000000000000030000000000010000003f000080bf00000040000000000000803f");
    const Result<RaBitQQuantizer> restored = quantizer_from_state(quantizer_v1);
    ASSERT_TRUE(restored.has_value()) << restored.error().display();
    EXPECT_EQ(restored->dimension(), 5u);
    EXPECT_EQ(restored->seed(), 8u);
    EXPECT_EQ(restored->config().total_bits, 3u);
    EXPECT_EQ(quantizer_state(*restored), test::sealed([&] {
                  std::vector<std::byte> fields = quantizer_v1;
                  fields[0] = std::byte{kStateFormatVersion};
                  return fields;
              }()));

    const std::vector<std::byte> record_v1 =
        test::from_hex("0105000000020000008063a03f10578cc0ff3f2d427e5d22c0b8adb13f6199d240026d03");
    const Result<QuantizedVector> record = vector_from_state(record_v1);
    ASSERT_TRUE(record.has_value()) << record.error().display();
    EXPECT_EQ(record->codes(), (std::vector<std::uint16_t>{1, 7, 2, 1, 3}));
    // The same record as the restored quantizer makes it now.
    EXPECT_EQ(record_bytes_of(*record),
              record_bytes_of(*restored->quantize(std::vector<float>{1.0f, 2.0f, -3.0f, 0.25f, 4.0f})));

    // Without a checksum the fields are all there is: they are checked as in the current version.
    EXPECT_EQ(refusal(test::truncated(quantizer_v1, quantizer_v1.size() - 1)),
              "invalid RaBitQQuantizer state: length 43, expected 44");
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
        EXPECT_EQ(state.size(), 24 + (c.centroid ? 4 * c.dimension : 0) + kStateChecksumBytes);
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
    const std::vector<std::byte> good = quantizer_state(fitted); // 24 + 32 + 4 bytes
    const std::vector<std::byte> bare = quantizer_state(quantizer(8, 7, 4));
    // Offsets after the version byte: dimension 1, seed 9, total_bits 17, rescale flag 18, rescale 19,
    // centroid flag 23, centroid 24; the checksum ends the state. Every edit but the first two seals
    // the state again, so that the field checks refuse it.
    const std::string prefix = "invalid RaBitQQuantizer state: ";
    std::vector<std::byte> flipped = good;
    flipped[30] ^= std::byte{0x01};
    const struct {
        std::vector<std::byte> state;
        std::string message;
    } table[] = {
        {{}, "empty"},
        {flipped, "checksum mismatch"},
        {with_byte(good, 0, 3), "format version 3, expected 1 or 2"},
        {test::truncated(bare, 27), "length 27, shorter than the 28 bytes every state has"},
        {shortened(good, 1), "length 59, expected 60"},
        {lengthened(good), "length 61, expected 60"},
        {with_byte(good, 23, 0), "length 60, expected 28"},
        {with_byte(bare, 23, 1), "length 28, expected 60"},
        {with_u64(good, 1, 0), "invalid config: dimension -- must be > 0"},
        {with_u64(good, 1, 9), "length 60, expected 64"},
        // A dimension too large to rebuild is refused before anything is allocated, with or without a
        // centroid whose length would match it.
        {with_u64(bare, 1, std::uint64_t{1} << 40),
         "dimension 1099511627776 is above 65536, the largest a state may rebuild"},
        {with_u64(bare, 1, UINT64_MAX),
         "dimension 18446744073709551615 is above 65536, the largest a state may rebuild"},
        {with_u64(bare, 1, 65537), "dimension 65537 is above 65536, the largest a state may rebuild"},
        {with_byte(good, 17, 0), "invalid config: total_bits -- must be 1-8"},
        {with_byte(good, 17, 9), "invalid config: total_bits -- must be 1-8"},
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

// Loading a state builds its rotation under the caller's InterruptCheck: asking changes nothing, and a
// yes ends the load with Interrupted.
TEST(RaBitQState, LoadingBuildsTheRotationUnderTheInterruptCheck) {
    const std::vector<std::byte> state = quantizer_state(quantizer(100, 3, 4));
    test::CountingCheck counting;
    {
        // Dropped before the next load, which would otherwise share its rotation and ask nothing.
        const Result<RaBitQQuantizer> restored = quantizer_from_state(state, counting.check());
        ASSERT_TRUE(restored.has_value());
        EXPECT_EQ(quantizer_state(*restored), state);
    }
    EXPECT_GT(counting.asked, 0u);
    test::CountingCheck stopping{0};
    EXPECT_THROW((void)quantizer_from_state(state, stopping.check()), Interrupted);
    // A refused state asks nothing: no rotation is built for it.
    test::CountingCheck unasked;
    EXPECT_FALSE(quantizer_from_state(with_byte(state, 17, 0), unasked.check()).has_value());
    EXPECT_EQ(unasked.asked, 0u);
}

TEST(RaBitQState, FuzzedStatesAreRefusedOrLoadExactly) {
    const auto load_vector = [](std::span<const std::byte> state) { return vector_from_state(state); };
    const auto save_vector = [](const QuantizedVector& r) { return vector_state(r); };
    for (std::size_t total_bits : {1u, 4u, 7u}) {
        const QuantizedVector record = *quantizer(13, 3, total_bits).quantize(sample_floats(13, 5));
        test::expect_truncations_and_bit_flips_refused(vector_state(record), load_vector);
        test::fuzz_sealed_mutations(vector_state(record), load_vector, save_vector, 2000, 11 + total_bits);
    }
    const auto load = [](std::span<const std::byte> state) { return quantizer_from_state(state); };
    const auto save = [](const RaBitQQuantizer& q) { return quantizer_state(q); };
    RaBitQQuantizer fitted = quantizer(6, 9, 3);
    ASSERT_TRUE(fitted.set_centroid(sample_floats(6, 4)).has_value());
    // No bit flip gets past the checksum, so none of a state without a centroid can ask for a large
    // rotation (one flip of the dimension of a d = 16 state would announce d = 16,400).
    test::expect_truncations_and_bit_flips_refused(quantizer_state(fitted), load);
    test::expect_truncations_and_bit_flips_refused(quantizer_state(quantizer(16, 9, 3)), load);
    // Sealed mutations only of a state with a centroid: there the length pins the dimension, while a
    // sealed mutation of a state without one may legitimately ask for a rotation of up to 2^16
    // dimensions.
    test::fuzz_sealed_mutations(quantizer_state(fitted), load, save, 500, 5);
}

} // namespace
} // namespace vorn::rabitq
