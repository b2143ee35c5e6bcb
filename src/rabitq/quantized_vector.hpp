// One quantized vector as a single block of bytes: a 32-byte header with the dimension, ex_bits and the
// six factors, followed by the packed sign bits and the packed extended codes:
//
//   offset 0                         QuantizedVectorHeader (32 bytes)
//   offset 32                        binary_codes:   (dimension + 7) / 8 bytes, 1 bit per dimension
//   offset 32 + (dimension + 7) / 8  extended_codes: ceil(dimension * ex_bits / 8) bytes
//
// The combined code of dimension i, (sign bit << ex_bits) + extended code, is not stored: codes() and
// the estimate unpack it from the two streams. The block holds no pointers, so it can live anywhere that
// gives it 4-byte alignment (a heap block owned by QuantizedVector, or the tail of a Python object), can
// be copied with memcpy, and bytes() is its complete serial form on a little-endian machine.
// from_bytes() checks such bytes before trusting them.
//
// With r the rotated residual, c = 2^ex_bits - 0.5 and x[i] = codes[i] - c the centred code, the
// reconstruction of r[i] is delta * x[i] = delta * codes[i] + vl.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "common/vquant_error.hpp"
#include "rabitq/config.hpp"

namespace vorn::rabitq {

struct QuantizedVectorHeader {
    // A quantizer's dimension is below 2^32: its rotation has dimension^2 elements.
    std::uint32_t dimension;
    std::uint8_t ex_bits;     // total_bits - 1, 0 .. 7
    std::uint8_t reserved[3]; // zero
    float delta;              // grid step
    float vl;                 // reconstruction of code 0: delta * -c
    float f_add;              // |r|^2
    float f_rescale;          // -2 |r|^2 / <r, x> (guarded)
    float f_error;            // error bound of the estimate
    float residual_norm;      // |r|
};
static_assert(sizeof(QuantizedVectorHeader) == 32 && alignof(QuantizedVectorHeader) == 4);
static_assert(std::is_standard_layout_v<QuantizedVectorHeader> &&
              std::is_trivially_copyable_v<QuantizedVectorHeader>);

// The most extended bits a record holds: those of the widest code a quantizer makes.
inline constexpr std::size_t kMaxRecordExBits = kMaxTotalBits - 1;

std::size_t binary_code_bytes(std::size_t dimension);
std::size_t extended_code_bytes(std::size_t dimension, std::size_t ex_bits);
// Header plus both code streams.
std::size_t record_bytes(std::size_t dimension, std::size_t ex_bits);

// Read access to a record wherever its block lives. The block must outlive the view.
class QuantizedVectorView {
public:
    explicit QuantizedVectorView(const QuantizedVectorHeader& header) : header_(&header) {}

    const QuantizedVectorHeader& header() const { return *header_; }
    std::size_t dimension() const { return header_->dimension; }
    std::size_t ex_bits() const { return header_->ex_bits; }
    float delta() const { return header_->delta; }
    float vl() const { return header_->vl; }
    float f_add() const { return header_->f_add; }
    float f_rescale() const { return header_->f_rescale; }
    float f_error() const { return header_->f_error; }
    float residual_norm() const { return header_->residual_norm; }

    // The packed sign bits (1-bit format: dimension i at bit i % 8 of byte i / 8).
    std::span<const std::uint8_t> binary_codes() const;
    // The packed extended codes (one little-endian stream of ex_bits per dimension); empty for ex_bits 0.
    std::span<const std::uint8_t> extended_codes() const;
    // The combined codes, unpacked into a new array.
    std::vector<std::uint16_t> codes() const;
    // The whole block: header and both streams.
    std::span<const std::byte> bytes() const;

private:
    const std::uint8_t* streams() const {
        return reinterpret_cast<const std::uint8_t*>(header_) + sizeof(QuantizedVectorHeader);
    }

    const QuantizedVectorHeader* header_;
};

// A record that owns its block: one allocation of record_bytes(dimension, ex_bits). It never changes
// after it is made; copies are deep. A moved-from record may only be destroyed or assigned to.
class QuantizedVector : public QuantizedVectorView {
public:
    // Takes over a block whose header has been constructed at its start.
    explicit QuantizedVector(std::unique_ptr<std::byte[]> block);
    QuantizedVector(const QuantizedVector& other);
    QuantizedVector(QuantizedVector&& other) noexcept = default;
    QuantizedVector& operator=(const QuantizedVector& other);
    QuantizedVector& operator=(QuantizedVector&& other) noexcept = default;
    ~QuantizedVector() = default;

    // A record from its serial form (bytes()), after checking that it is one this library could have
    // made: a known ex_bits, zero reserved bytes, a dimension of at least 1, exactly the length that the
    // dimension and ex_bits give, and zero bits after the last code in both streams. Any other input
    // gives an Other error "invalid QuantizedVector state: {what}", since these bytes are what a
    // QuantizedVector state holds.
    static Result<QuantizedVector> from_bytes(std::span<const std::byte> bytes);

private:
    std::unique_ptr<std::byte[]> block_;
};

// A zeroed block for a record of this shape, its header constructed with dimension and ex_bits set and
// every factor +0.0. Throws std::bad_alloc when the sizes cannot be represented.
std::unique_ptr<std::byte[]> new_record_block(std::size_t dimension, std::size_t ex_bits);

namespace detail {

// c = float(2^ex_bits) + -0.5: the centre that turns a combined code into the signed grid value
// codes[i] - c = +-(level + 0.5). ldexp is exact here and, unlike a shift, defined for every ex_bits.
inline float code_centre(std::size_t ex_bits) {
    return std::ldexp(1.0f, static_cast<int>(ex_bits < 255 ? ex_bits : 255)) + -0.5f;
}

} // namespace detail

} // namespace vorn::rabitq
