#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn::rabitq {

// One quantized vector: codes plus the factors the distance estimate needs. It owns its arrays and
// keeps no link to the quantizer that made it.
//
// With r the rotated residual, c = 2^ex_bits - 0.5 and x[i] = codes[i] - c the centred code, the
// reconstruction of r[i] is delta * x[i] = delta * codes[i] + vl.
struct QuantizedVector {
    std::size_t dimension = 0;
    std::uint8_t ex_bits = 0;                 // total_bits - 1
    float delta = 0.0f;                       // grid step
    float vl = 0.0f;                          // reconstruction of code 0: delta * -c
    float f_add = 0.0f;                       // |r|^2
    float f_rescale = 0.0f;                   // -2 |r|^2 / <r, x> (guarded)
    float f_error = 0.0f;                     // error bound of the estimate
    float residual_norm = 0.0f;               // |r|
    std::vector<std::uint8_t> binary_codes;   // sign bits, packed 1-bit format
    std::vector<std::uint8_t> extended_codes; // ex_bits per dimension, little-endian bit stream
    std::vector<std::uint16_t> codes;         // sign << ex_bits | extended code, one per dimension
};

namespace detail {

// c = float(2^ex_bits) + -0.5: the centre that turns a combined code into the signed grid value
// codes[i] - c = +-(level + 0.5). ldexp is exact here and, unlike a shift, defined for every ex_bits.
inline float code_centre(std::size_t ex_bits) {
    return std::ldexp(1.0f, static_cast<int>(ex_bits < 255 ? ex_bits : 255)) + -0.5f;
}

} // namespace detail

} // namespace vorn::rabitq
