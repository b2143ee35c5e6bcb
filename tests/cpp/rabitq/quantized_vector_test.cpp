/*
 * Checks the byte layout of a quantized record: a fixed header, then packed sign bits, then packed
 * extended codes. Records come from RaBitQQuantizer over sample vectors. The tests cover sizes and
 * span offsets, deep copies and moves, writing into a caller's block, and round trips through
 * from_bytes. They also check that from_bytes refuses corrupted bytes with a message naming each
 * fault.
 */
#include "rabitq/quantized_vector.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "rabitq/quantizer.hpp"
#include "support/samples.hpp"

namespace vorn::rabitq {
namespace {

using vorn::test::sample_floats;

// The salt is both the quantizer seed and the sample seed, so one salt always gives the same
// record; the Result is dereferenced unchecked.
QuantizedVector record(std::size_t dimension, std::size_t total_bits, std::uint32_t salt = 1) {
    return *RaBitQQuantizer::with_config(dimension, salt, RaBitQConfig{total_bits, std::nullopt})
                ->quantize(sample_floats(dimension, salt));
}

// Copies the view's bytes into a vector so records compare by value rather than by address.
std::vector<std::byte> bytes_of(const QuantizedVectorView& r) {
    return {r.bytes().begin(), r.bytes().end()};
}

// One block: the header, then (d + 7) / 8 bytes of sign bits, then ceil(d * ex_bits / 8) bytes of
// extended codes.
TEST(QuantizedVectorRecord, Layout) {
    EXPECT_EQ(record_bytes(128, 0), 32u + 16u);
    EXPECT_EQ(record_bytes(128, 3), 32u + 16u + 48u);
    // For d = 10 and ex_bits 3: (10 + 7) / 8 = 2 sign bytes and ceil(30 / 8) = 4 extended bytes.
    EXPECT_EQ(record_bytes(10, 3), 32u + 2u + 4u);
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        const QuantizedVector r = record(10, total_bits);
        // total_bits counts the sign bit, so ex_bits is total_bits - 1.
        EXPECT_EQ(r.bytes().size(), record_bytes(10, total_bits - 1));
        EXPECT_EQ(static_cast<const void*>(r.binary_codes().data()),
                  static_cast<const void*>(r.bytes().data() + sizeof(QuantizedVectorHeader)));
        // With d = 10 the sign bits fill 2 bytes, so extended codes begin 2 bytes after them.
        EXPECT_EQ(static_cast<const void*>(r.extended_codes().data()),
                  static_cast<const void*>(r.binary_codes().data() + 2));
    }
}

// Copies are deep; quantize_into writes the same bytes into a caller's block and refuses a block of the
// wrong size.
TEST(QuantizedVectorRecord, CopiesAndCallerBlocks) {
    const RaBitQQuantizer q = *RaBitQQuantizer::with_config(21, 5, RaBitQConfig{6, std::nullopt});
    const std::vector<float> v = sample_floats(21, 2);
    const QuantizedVector original = *q.quantize(v);
    const QuantizedVector copy = original;
    // Distinct data pointers with equal bytes show the copy owns its own buffer.
    EXPECT_NE(copy.bytes().data(), original.bytes().data());
    EXPECT_EQ(bytes_of(copy), bytes_of(original));
    QuantizedVector assigned = record(3, 2);
    assigned = copy;
    EXPECT_EQ(bytes_of(assigned), bytes_of(original));
    const QuantizedVector moved = std::move(assigned);
    EXPECT_EQ(bytes_of(moved), bytes_of(original));

    ASSERT_EQ(q.record_size(), original.bytes().size());
    // For d = 21 and ex_bits 5 the record is 32 + 3 + 14 = 49 bytes, so 128 leaves room; the 0xAB
    // fill exposes any write past record_size.
    alignas(4) std::byte block[128];
    std::memset(block, 0xAB, sizeof block);
    ASSERT_TRUE(q.quantize_into(v, {block, q.record_size()}).has_value());
    EXPECT_EQ(std::memcmp(block, original.bytes().data(), q.record_size()), 0);
    EXPECT_EQ(block[q.record_size()], std::byte{0xAB});
    // A vector of the wrong length is reported as an error, while a block of the wrong size
    // throws.
    EXPECT_FALSE(q.quantize_into(sample_floats(20, 2), {block, q.record_size()}).has_value());
    EXPECT_THROW((void)q.quantize_into(v, {block, q.record_size() + 1}), InvariantFailure);
}

TEST(QuantizedVectorRecord, BytesRoundTrip) {
    for (std::size_t total_bits = 1; total_bits <= 8; ++total_bits) {
        for (std::size_t d : {1u, 8u, 13u, 64u}) {
            SCOPED_TRACE(testing::Message() << "total_bits " << total_bits << " d " << d);
            // The salt varies with d and total_bits so each case quantizes different data.
            const QuantizedVector r = record(d, total_bits, static_cast<std::uint32_t>(d + total_bits));
            const Result<QuantizedVector> back = QuantizedVector::from_bytes(r.bytes());
            ASSERT_TRUE(back.has_value()) << back.error().display();
            EXPECT_EQ(bytes_of(*back), bytes_of(r));
            EXPECT_EQ(back->codes(), r.codes());
        }
    }
}

// Bytes no quantizer could have made are refused with a message naming the fault.
TEST(QuantizedVectorRecord, FromBytesRefusesForeignBytes) {
    // The record is 32 + 2 + 5 = 39 bytes.
    const QuantizedVector r = record(13, 4); // 2 sign bytes, 5 extended bytes (39 of 40 bits used)
    const std::vector<std::byte> good = bytes_of(r);
    auto refused = [](const std::vector<std::byte>& bytes) {
        const Result<QuantizedVector> out = QuantizedVector::from_bytes(bytes);
        return out.has_value() ? std::string() : out.error().display();
    };
    auto changed = [&](std::size_t at, std::byte value) {
        std::vector<std::byte> bytes = good;
        bytes[at] = value;
        return bytes;
    };
    const std::size_t header = sizeof(QuantizedVectorHeader);
    // Each case corrupts one part of an otherwise valid record and pairs it with the message
    // from_bytes should give.
    const struct {
        std::vector<std::byte> bytes;
        const char* message;
    } table[] = {
        {std::vector<std::byte>(good.begin(), good.begin() + 31), "record shorter than its 32-byte header"},
        {changed(4, std::byte{8}), "ex_bits 8 is above 7"},
        {changed(6, std::byte{1}), "reserved header bytes are not zero"},
        {[&] {
             // Zeroing the first four bytes is what yields the dimension 0 message.
             std::vector<std::byte> bytes = good;
             std::memset(bytes.data(), 0, 4);
             return bytes;
         }(),
         "dimension 0"},
        {std::vector<std::byte>(good.begin(), good.end() - 1),
         "record length 38, expected 39 for dimension 13 and ex_bits 3"},
        {changed(header + 1, good[header + 1] | std::byte{0x20}), "bits after the last code are not zero"},
        {changed(good.size() - 1, good.back() | std::byte{0x80}), "bits after the last code are not zero"},
    };
    // With d = 13, bit 5 of the second sign byte and bit 7 of the last extended byte lie past the
    // last code.
    for (const auto& c : table) {
        EXPECT_EQ(refused(c.bytes), std::string("invalid QuantizedVector state: ") + c.message);
    }
    // The untouched record is accepted, so refused yields an empty string.
    EXPECT_EQ(refused(good), "");
}

} // namespace
} // namespace vorn::rabitq
