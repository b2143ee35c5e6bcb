// Serial states of a quantized vector and of a quantizer (common/serial_state.hpp gives the envelope:
// the version byte before the fields, the checksum after them).
//
// QuantizedVector, after the version byte: the record block exactly as bytes() gives it (header,
// packed sign bits, packed extended codes), checked by QuantizedVector::from_bytes.
//
// RaBitQQuantizer, after the version byte (23 bytes of fixed fields, then the centroid):
//   u64 dimension, u64 seed, u8 total_bits,
//   u8 fixed rescale factor present (0/1), f32 that factor (+0.0 when absent),
//   u8 centroid present (0/1), then dimension f32 centroid values when present.
// The rotation is not stored: it is rebuilt from the seed, bit for bit the one the quantizer had, so
// a restored quantizer gives the same codes and estimates.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "rabitq/quantized_vector.hpp"
#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {

// The largest dimension a quantizer state may announce. A state's dimension alone decides a
// 4 * dimension^2-byte rotation and its O(dimension^3) construction, before anything else in the
// state could be checked against it; a corrupted or hostile length field must not turn into a
// terabyte allocation or days of work. 2^16 dimensions is a 16 GiB rotation that takes hours to build,
// beyond any practical use; a larger one is refused with an error before anything is allocated.
inline constexpr std::size_t kMaxStateDimension = std::size_t{1} << 16;

std::vector<std::byte> vector_state(QuantizedVectorView record);
Result<QuantizedVector> vector_from_state(std::span<const std::byte> state);

std::vector<std::byte> quantizer_state(const RaBitQQuantizer& quantizer);

// Every field is checked before the rotation is built. Throws std::bad_alloc only when a rotation
// within kMaxStateDimension cannot be allocated, and Interrupted when `interrupt` abandons building it
// (RaBitQQuantizer::with_config). The same as quantizer_from_fields(read_quantizer_state(state)).
Result<RaBitQQuantizer> quantizer_from_state(std::span<const std::byte> state,
                                             const InterruptCheck& interrupt = InterruptCheck());

// A quantizer state read and checked, everything but the rotation: what a loader of larger data (a
// saved index) checks that data against before it pays for the rotation, the one costly step.
struct QuantizerFields {
    std::size_t dimension; // 1 .. kMaxStateDimension
    std::uint64_t seed;
    RaBitQConfig config;
    std::optional<std::vector<float>> centroid; // `dimension` values when present
};

// Every check of quantizer_from_state, with its errors; allocates no more than the state's length.
Result<QuantizerFields> read_quantizer_state(std::span<const std::byte> state);

// Builds the rotation from the seed and sets the centroid (throws as quantizer_from_state does).
RaBitQQuantizer quantizer_from_fields(QuantizerFields fields,
                                      const InterruptCheck& interrupt = InterruptCheck());

} // namespace vorn::rabitq
