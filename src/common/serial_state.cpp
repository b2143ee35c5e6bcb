/*
 * StateWriter appends little-endian fields after the version byte and take() seals them with a
 * CRC-32C. StateReader::open checks emptiness, version, minimum length and checksum before any
 * field is read. Each read then advances a position through the checked span, throwing
 * InvariantFailure past its end and recording malformed flags or absent floats as one fault.
 */
#include "common/serial_state.hpp"

#include <bit>
#include <cstdint>

#include "common/crc32c.hpp"

namespace vorn {

namespace {

// The little-endian integer in `field` (at most 8 bytes).
std::uint64_t little_endian(std::span<const std::byte> field) {
    // Builds the value from the last byte down, so field[0] ends in the lowest byte: {0x01, 0x02}
    // gives 0x0201.
    std::uint64_t value = 0;
    for (std::size_t i = field.size(); i-- > 0;) {
        value = (value << 8) | static_cast<std::uint8_t>(field[i]);
    }
    return value;
}

} // namespace

StateWriter::StateWriter() {
    // The version byte is written first, so open() can choose whether a checksum trailer follows.
    u8(kStateFormatVersion);
}

std::vector<std::byte> StateWriter::take() && {
    // The checksum covers the version byte and every field, and is appended low byte first like
    // every other integer.
    const std::uint32_t checksum = crc32c(state_);
    for (int shift = 0; shift < 32; shift += 8) {
        u8(static_cast<std::uint8_t>(checksum >> shift));
    }
    return std::move(state_);
}

void StateWriter::u8(std::uint8_t value) {
    state_.push_back(static_cast<std::byte>(value));
}

void StateWriter::u64(std::uint64_t value) {
    for (int shift = 0; shift < 64; shift += 8) {
        u8(static_cast<std::uint8_t>(value >> shift));
    }
}

void StateWriter::f32(float value) {
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(value);
    for (int shift = 0; shift < 32; shift += 8) {
        u8(static_cast<std::uint8_t>(bits >> shift));
    }
}

void StateWriter::f32s(std::span<const float> values) {
    state_.reserve(state_.size() + 4 * values.size());
    for (const float value : values) {
        f32(value);
    }
}

void StateWriter::bytes(std::span<const std::byte> values) {
    state_.insert(state_.end(), values.begin(), values.end());
}

Result<StateReader> StateReader::open(std::span<const std::byte> state, const char* class_name,
                                      std::size_t fixed_bytes) {
    StateReader reader(state, class_name);
    // Checked before reading the version, since u8() on an empty span would throw InvariantFailure
    // instead of returning an error.
    if (state.empty()) {
        return fail(reader.invalid("empty"));
    }
    const std::uint8_t version = reader.u8();
    if (version != kStateFormatVersion && version != kUncheckedStateFormatVersion) {
        return fail(reader.invalid("format version " + std::to_string(version) + ", expected " +
                                   std::to_string(kUncheckedStateFormatVersion) + " or " +
                                   std::to_string(kStateFormatVersion)));
    }
    reader.checksum_bytes_ = version == kStateFormatVersion ? kStateChecksumBytes : 0;
    // Version byte, fixed fields and trailer: for fixed_bytes 16 a version 2 state needs at least
    // 21 bytes, a version 1 state 17.
    const std::size_t least = 1 + fixed_bytes + reader.checksum_bytes_;
    if (state.size() < least) {
        return fail(reader.invalid("length " + std::to_string(state.size()) + ", shorter than the " +
                                   std::to_string(least) + " bytes every state has"));
    }
    // Dropping the trailer here keeps it out of every read and of expect_rest; position_ already
    // stands at 1, past the version.
    reader.state_ = state.first(state.size() - reader.checksum_bytes_);
    if (reader.checksum_bytes_ != 0 &&
        crc32c(reader.state_) != little_endian(state.subspan(reader.state_.size()))) {
        return fail(reader.invalid("checksum mismatch"));
    }
    return reader;
}

Result<void> StateReader::expect_rest(std::size_t size) const {
    if (state_.size() - position_ != size) {
        return fail(invalid("length " + std::to_string(state_.size() + checksum_bytes_) + ", expected " +
                            std::to_string(saturating_size(1, size, position_ + checksum_bytes_))));
    }
    return {};
}

std::span<const std::byte> StateReader::take(std::size_t size) {
    // Comparing the remainder, not position_ + size, keeps a huge announced size from overflowing.
    if (state_.size() - position_ < size) {
        throw InvariantFailure("state read past its checked length");
    }
    const std::span<const std::byte> field = state_.subspan(position_, size);
    position_ += size;
    return field;
}

std::uint8_t StateReader::u8() {
    return static_cast<std::uint8_t>(take(1)[0]);
}

std::uint64_t StateReader::u64() {
    return little_endian(take(8));
}

float StateReader::f32() {
    return std::bit_cast<float>(static_cast<std::uint32_t>(little_endian(take(4))));
}

std::vector<float> StateReader::f32s(std::size_t count) {
    // The bytes are taken before the vector is allocated, so a count the state cannot hold fails
    // without allocating for it.
    const std::span<const std::byte> field = take(saturating_size(4, count, 0));
    std::vector<float> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = std::bit_cast<float>(static_cast<std::uint32_t>(little_endian(field.subspan(4 * i, 4))));
    }
    return values;
}

bool StateReader::flag(const char* name) {
    const std::uint8_t value = u8();
    // Only the first fault is kept, and reading goes on so the loader finishes its fixed fields
    // before asking.
    if (value > 1 && !fault_) {
        fault_ = invalid(std::string(name) + " flag " + std::to_string(value) + " is neither 0 nor 1");
    }
    return value == 1;
}

std::optional<float> StateReader::f32_if(bool present, const char* name) {
    const float value = f32();
    if (present) {
        return value;
    }
    // The bits are compared, so -0.0 and any NaN count as faults as well as nonzero values.
    if (std::bit_cast<std::uint32_t>(value) != 0 && !fault_) {
        fault_ = invalid(std::string("an absent ") + name + " is not +0.0");
    }
    return std::nullopt;
}

std::span<const std::byte> StateReader::rest() {
    return take(state_.size() - position_);
}

VQuantError StateReader::invalid(const std::string& what) const {
    return VQuantError::other("invalid " + std::string(class_name_) + " state: " + what);
}

std::size_t saturating_size(std::size_t a, std::size_t b, std::size_t c) {
    std::size_t product = 0;
    std::size_t sum = 0;
    // Overflow in the product or the sum saturates: a float count above SIZE_MAX / 4 gives
    // SIZE_MAX, which take() then refuses.
    if (__builtin_mul_overflow(a, b, &product) || __builtin_add_overflow(product, c, &sum)) {
        return SIZE_MAX;
    }
    return sum;
}

} // namespace vorn
