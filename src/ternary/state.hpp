// Serial states of a ternary vector and of a ternary quantizer (common/serial_state.hpp gives the
// envelope: the version byte before the fields, the checksum after them). After the version byte:
//
// TernaryVector (12 bytes of fixed fields, then the codes):
//   u64 dimension, f32 original_norm, then the (dimension + 3) / 4 code bytes of ternary_vector.hpp.
//   The +1 and -1 counts are not stored; loading counts them from the codes.
//
// TernaryQuantizer (24 bytes of fixed fields, then the fitted lists):
//   u64 dimension, f32 threshold_high, f32 threshold_low, u8 normalize (0/1),
//   u8 target sparsity present (0/1), f32 that target (+0.0 when absent),
//   u8 training mean present (0/1), u8 dimension thresholds present (0/1),
//   then dimension f32 mean values and dimension (f32 low, f32 high) pairs, each when present.
//
// A loaded state is one this library could have written: codes hold no 11 field and nothing past the
// last value, and threshold pairs come only with a training mean and a target sparsity (fit sets them
// together). The dimension alone allocates nothing: a quantizer of any dimension without fitted lists
// is a valid state, as the constructor accepts any dimension.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/vquant_error.hpp"
#include "ternary/quantizer.hpp"
#include "ternary/ternary_vector.hpp"

namespace vorn::ternary {

std::vector<std::byte> vector_state(const TernaryVector& record);
Result<TernaryVector> vector_from_state(std::span<const std::byte> state);

std::vector<std::byte> quantizer_state(const TernaryQuantizer& quantizer);
Result<TernaryQuantizer> quantizer_from_state(std::span<const std::byte> state);

} // namespace vorn::ternary
