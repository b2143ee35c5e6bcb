// The envelope of serial states: little-endian fields between a version byte and a checksum, and a
// reader that refuses short, corrupted or foreign states with a message and never reads past the end.
#include "common/serial_state.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/crc32c.hpp"

namespace vorn {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (const int v : values) {
        out.push_back(static_cast<std::byte>(v));
    }
    return out;
}

std::string refusal(const Result<void>& result) {
    return result ? std::string() : result.error().display();
}

TEST(SerialState, FieldsAreLittleEndianBetweenTheVersionAndTheChecksum) {
    StateWriter writer;
    writer.u64(0x0102030405060708u);
    writer.f32(1.0f);
    writer.f32(-0.0f);
    writer.flag(true);
    writer.u8(0xAB);
    const std::vector<std::byte> state = std::move(writer).take();
    const std::vector<std::byte> fields =
        bytes({2, 8, 7, 6, 5, 4, 3, 2, 1, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00, 0x80, 1, 0xAB});
    const std::uint32_t checksum = crc32c(fields);
    std::vector<std::byte> expected = fields;
    for (int shift = 0; shift < 32; shift += 8) {
        expected.push_back(static_cast<std::byte>(checksum >> shift));
    }
    EXPECT_EQ(state, expected);

    Result<StateReader> reader = StateReader::open(state, "Thing", 0);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(reader->u64(), 0x0102030405060708u);
    EXPECT_EQ(reader->f32(), 1.0f);
    EXPECT_TRUE(std::signbit(reader->f32()));
    EXPECT_EQ(reader->flag("x"), true);
    EXPECT_EQ(reader->u8(), 0xAB);
    EXPECT_TRUE(reader->rest().empty()); // the checksum is no field

    // The same fields in a version-1 state, written before the checksum existed.
    std::vector<std::byte> unchecked = fields;
    unchecked[0] = std::byte{1};
    Result<StateReader> old = StateReader::open(unchecked, "Thing", 0);
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->u64(), 0x0102030405060708u);
    EXPECT_EQ(old->rest().size(), 10u);
}

// No change of a state's bytes gets past open(): the checksum covers the version and every field, and
// is itself compared bit for bit.
TEST(SerialState, EveryFlippedBitIsRefusedBeforeAnyFieldIsRead) {
    StateWriter writer;
    writer.u64(16);
    writer.f32s(std::vector<float>{1.0f, 2.0f});
    const std::vector<std::byte> state = std::move(writer).take();
    ASSERT_TRUE(StateReader::open(state, "Thing", 8).has_value());
    for (std::size_t bit = 0; bit < 8 * state.size(); ++bit) {
        std::vector<std::byte> flipped = state;
        flipped[bit / 8] ^= static_cast<std::byte>(1u << (bit % 8));
        const Result<StateReader> reader = StateReader::open(flipped, "Thing", 8);
        ASSERT_FALSE(reader.has_value()) << "bit " << bit;
        EXPECT_EQ(reader.error().display(), bit < 8 ? "invalid Thing state: format version " +
                                                          std::to_string(2 ^ (1 << bit)) + ", expected 1 or 2"
                                                    : "invalid Thing state: checksum mismatch")
            << "bit " << bit;
    }
}

TEST(SerialState, FloatBitsSurviveIncludingNaNPayloads) {
    const std::vector<float> values = {std::bit_cast<float>(0x7FC01234u), std::bit_cast<float>(0xFF800001u),
                                       std::numeric_limits<float>::denorm_min(), -3.5f};
    StateWriter writer;
    writer.f32s(values);
    const std::vector<std::byte> state = std::move(writer).take();
    Result<StateReader> reader = StateReader::open(state, "Thing", 0);
    ASSERT_TRUE(reader.has_value());
    const std::vector<float> back = reader->f32s(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(std::bit_cast<std::uint32_t>(back[i]), std::bit_cast<std::uint32_t>(values[i]));
    }
}

TEST(SerialState, RefusalsNameTheClassAndTheFault) {
    EXPECT_EQ(StateReader::open({}, "Thing", 0).error().display(), "invalid Thing state: empty");
    EXPECT_EQ(StateReader::open(bytes({3, 0}), "Thing", 0).error().display(),
              "invalid Thing state: format version 3, expected 1 or 2");
    EXPECT_EQ(StateReader::open(bytes({2, 0, 0, 0}), "Thing", 0).error().display(),
              "invalid Thing state: length 4, shorter than the 5 bytes every state has");
    EXPECT_EQ(StateReader::open(bytes({2, 0, 0, 0, 0}), "Thing", 0).error().display(),
              "invalid Thing state: checksum mismatch");
    // The fields below are read from a version-1 state, which has no checksum.
    // Three flags (0, 7, 1) and two absent floats (bits 1, then +0.0).
    const std::vector<std::byte> state = bytes({1, 0, 7, 1, 1, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(StateReader::open(state, "Thing", 12).error().display(),
              "invalid Thing state: length 12, shorter than the 13 bytes every state has");

    Result<StateReader> reader = StateReader::open(state, "Thing", 11);
    ASSERT_TRUE(reader.has_value());
    EXPECT_EQ(refusal(reader->expect_rest(11)), "");
    EXPECT_EQ(refusal(reader->expect_rest(10)), "invalid Thing state: length 12, expected 11");
    EXPECT_EQ(refusal(reader->expect_rest(SIZE_MAX)),
              "invalid Thing state: length 12, expected 18446744073709551615");
    // A fault of the fixed fields is kept (the first one only) and asked for once, after them.
    EXPECT_FALSE(reader->flag("first"));
    EXPECT_FALSE(reader->fault().has_value());
    EXPECT_FALSE(reader->flag("presence"));
    EXPECT_TRUE(reader->flag("third"));
    EXPECT_FALSE(reader->f32_if(false, "value").has_value());
    EXPECT_FALSE(reader->f32_if(false, "other value").has_value());
    ASSERT_TRUE(reader->fault().has_value());
    EXPECT_EQ(reader->fault()->display(), "invalid Thing state: presence flag 7 is neither 0 nor 1");

    Result<StateReader> floats = StateReader::open(state, "Thing", 11);
    ASSERT_TRUE(floats.has_value());
    for (int i = 0; i < 3; ++i) {
        (void)floats->u8();
    }
    EXPECT_EQ(floats->f32_if(true, "value"), std::bit_cast<float>(1u));
    EXPECT_FALSE(floats->fault().has_value());
    EXPECT_FALSE(floats->f32_if(false, "other value").has_value());
    EXPECT_FALSE(floats->fault().has_value());

    Result<StateReader> absent = StateReader::open(state, "Thing", 11);
    ASSERT_TRUE(absent.has_value());
    for (int i = 0; i < 3; ++i) {
        (void)absent->u8();
    }
    EXPECT_FALSE(absent->f32_if(false, "value").has_value());
    ASSERT_TRUE(absent->fault().has_value());
    EXPECT_EQ(absent->fault()->display(), "invalid Thing state: an absent value is not +0.0");
}

// Loaders check lengths before reading; a read past the end anyway is a broken invariant, not a read out
// of bounds, and an array count the state cannot hold allocates nothing.
TEST(SerialState, ReadsPastTheEndAreInvariantFailures) {
    const std::vector<std::byte> state = bytes({1, 0, 0, 0, 0});
    Result<StateReader> reader = StateReader::open(state, "Thing", 0);
    ASSERT_TRUE(reader.has_value());
    EXPECT_THROW((void)reader->u64(), InvariantFailure);
    EXPECT_THROW((void)reader->f32s(std::size_t{1} << 60), InvariantFailure);
    EXPECT_EQ(reader->f32(), 0.0f);
    EXPECT_THROW((void)reader->u8(), InvariantFailure);
}

TEST(SerialState, SaturatingSize) {
    EXPECT_EQ(saturating_size(4, 10, 3), 43u);
    EXPECT_EQ(saturating_size(12, std::size_t{1} << 62, 0), SIZE_MAX);
    EXPECT_EQ(saturating_size(1, SIZE_MAX, 1), SIZE_MAX);
}

} // namespace
} // namespace vorn
