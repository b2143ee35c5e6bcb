// Per-ISA kernel tables for the 1-bit code functions. Interfaces take plain pointers and sizes, never
// vector register types, so each ISA's file can be compiled with its own target flags.
//
// Float kernels keep every sum in strict index order: the batch kernels put one code per SIMD lane
// and add that code's terms one at a time, exactly as the scalar kernel does, so every level gives
// identical bits. Hamming counts are exact integers and may be grouped freely.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/cpu_features.hpp"

namespace vorn::simd_ops {

struct BinaryKernels {
    // Differing bits between a[0..n) and b[0..n).
    std::uint64_t (*hamming)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
    // out[r] = hamming(query, row r) over the first n bytes of each row (n <= width). The caller keeps
    // n below 2^29 bytes so that every count fits in 32 bits.
    void (*batch_hamming)(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out);
    // out[r] = +0.0 + sum over i < d of (bit i of row r set ? q[i] : -q[i]), in index order. Each row
    // holds at least ceil(d / 8) of its `width` bytes.
    void (*batch_inner_product)(const float* q, std::size_t d, const std::uint8_t* codes, std::size_t width,
                                std::size_t rows, float* out);
};

extern const BinaryKernels scalar_kernels;
extern const BinaryKernels avx2_kernels;
extern const BinaryKernels avx512_kernels;

// The table for one level (for tests and benchmarks), and the table of the CPU's best level.
const BinaryKernels& binary_kernels(Isa isa);
const BinaryKernels& active_binary_kernels();

// Scalar building blocks shared by the ISA files for their tails.
std::uint64_t hamming_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
float inner_product_scalar(const float* q, std::size_t d, const std::uint8_t* codes);

} // namespace vorn::simd_ops
