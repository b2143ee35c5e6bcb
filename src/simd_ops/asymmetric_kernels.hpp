// The asymmetric family: sums of a float query's values signed by the bits of packed 1-bit codes, one
// table per instruction-set level.
//
// Each code's sum runs strictly in index order from +0.0, one rounded addition per dimension, exactly
// as the scalar kernel adds. The vector levels put one code in each SIMD lane: a block of codes is
// first transposed so that one vector load brings the same 32-bit word of every lane's code, then
// each dimension selects +q[i] or -q[i] per lane from that word and adds it to the lane's own sum.
// Several vectors of lanes run side by side so that their dependent additions overlap; no lane ever
// splits or reorders its sum, so every level gives the scalar kernel's bits. Interfaces take plain
// pointers and sizes so that each ISA's file can be compiled with its own target flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::simd_ops {

struct AsymmetricKernels {
    // out[r] = +0.0 + sum over i < d of (bit i of row r set ? q[i] : negated[i]), in index order, with
    // negated[i] = -q[i]. Row r starts at codes + r * width and holds at least ceil(d / 8) bytes; no
    // byte past those is read.
    void (*batch_inner_product)(const float* q, const float* negated, std::size_t d,
                                const std::uint8_t* codes, std::size_t width, std::size_t rows, float* out);
    // The same over codes that lie apart: row r starts at codes[r].
    void (*gathered_inner_product)(const float* q, const float* negated, std::size_t d,
                                   const std::uint8_t* const* codes, std::size_t rows, float* out);
};

extern const AsymmetricKernels scalar_asymmetric_kernels;
extern const AsymmetricKernels avx2_asymmetric_kernels;
extern const AsymmetricKernels avx512_asymmetric_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<AsymmetricKernels> asymmetric_kernels;

// The scalar reference for one code: +0.0 + sum over i < d of (bit i set ? q[i] : -q[i]), in index
// order; a clear bit flips the sign of q[i] exactly.
float inner_product_scalar(const float* q, std::size_t d, const std::uint8_t* codes);

} // namespace vorn::simd_ops
