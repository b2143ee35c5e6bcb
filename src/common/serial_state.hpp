// The serial state of the module's objects, what pickle stores for them: one format-version byte, then
// fixed-width fields, integers and floats little-endian (a float as the bits of its IEEE single), so a
// state means the same on every machine, then the CRC-32C of everything before it (u32, little-endian).
// A state read back is untrusted input. The checksum is checked first, before any field is read, so a
// corrupted state is refused at once, whatever its fields announce (a flipped bit of a dimension would
// otherwise ask for minutes of work). Loaders then check every length and every flag before they
// allocate or build anything, which also holds for a state a hostile writer gave a valid checksum, and
// refuse anything this library would not have written with an Other error
// "invalid {Class} state: {what}".
//
// Version 1 states, written before the checksum, are read too: the same fields without the trailer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/vquant_error.hpp"

namespace vorn {

// Raised whenever the layout of any state changes. Loaders accept this version and the one before the
// checksum, nothing else.
inline constexpr std::uint8_t kStateFormatVersion = 2;
inline constexpr std::uint8_t kUncheckedStateFormatVersion = 1;
// The bytes of the checksum that ends a state of kStateFormatVersion.
inline constexpr std::size_t kStateChecksumBytes = 4;

// Appends fields to a new state that starts with the format version; take() seals it with the checksum.
class StateWriter {
public:
    StateWriter();

    void u8(std::uint8_t value);
    void u64(std::uint64_t value);
    void f32(float value);
    void f32s(std::span<const float> values);
    void bytes(std::span<const std::byte> values);
    // A presence flag: 1 when set, else 0.
    void flag(bool value) { u8(value ? 1 : 0); }

    // The state, the checksum appended.
    std::vector<std::byte> take() &&;

private:
    std::vector<std::byte> state_;
};

// Reads a state front to back. open() checks the version, that the fields every state of the class has
// are there and the checksum; a loader then checks the rest against what those fields announce
// (expect_rest) before reading on, so a read past the end is a broken invariant (InvariantFailure),
// never a read out of bounds. The reads see the fields only, never the checksum.
class StateReader {
public:
    // The reader after the version byte, or "invalid {Class} state: ..." for an empty state, an unknown
    // version, fewer than `fixed_bytes` bytes of fields or a checksum that does not match. `class_name`
    // is a static text.
    static Result<StateReader> open(std::span<const std::byte> state, const char* class_name,
                                    std::size_t fixed_bytes);

    // Exactly `size` more bytes of fields, else an error with the state's length and the one the fields
    // announced (checksum included). An announced size that does not fit size_t is passed as SIZE_MAX.
    Result<void> expect_rest(std::size_t size) const;

    std::uint8_t u8();
    std::uint64_t u64();
    float f32();
    std::vector<float> f32s(std::size_t count);
    // A presence flag, 0 or 1. Any other value reads as false and is kept as the state's fault,
    // naming the flag; a loader reads its fixed fields, then asks for fault() once.
    bool flag(const char* name);
    // A float field that holds a value only when `present` and is written as +0.0 otherwise; another
    // absent value is kept as the state's fault, naming the field.
    std::optional<float> f32_if(bool present, const char* name);
    // The bytes not read yet, all of them consumed.
    std::span<const std::byte> rest();

    // The first fault a read found, as "invalid {Class} state: {what}"; empty when there was none.
    const std::optional<VQuantError>& fault() const { return fault_; }
    // "invalid {Class} state: {what}".
    VQuantError invalid(const std::string& what) const;

private:
    StateReader(std::span<const std::byte> state, const char* class_name)
        : state_(state), class_name_(class_name) {}
    std::span<const std::byte> take(std::size_t size);

    // The version byte and the fields: the whole state less its checksum.
    std::span<const std::byte> state_;
    std::size_t checksum_bytes_ = 0;
    std::size_t position_ = 0;
    const char* class_name_;
    std::optional<VQuantError> fault_;
};

// a * b + c, or SIZE_MAX when that does not fit: a size announced by untrusted fields.
std::size_t saturating_size(std::size_t a, std::size_t b, std::size_t c);

} // namespace vorn
