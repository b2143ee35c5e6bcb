// The Hamming family: differing bits between packed codes, one table per instruction-set level.
//
// Counts are exact integers, so the levels may group their work freely and still agree to the bit:
//   scalar            64-bit words, the compiler's portable population count
//   avx2, avx512      nibble lookup (vpshufb on 32 or 64 bytes) summed per 64-bit lane; long inputs
//                     go through a Harley-Seal carry-save tree first, so one lookup serves 16 vectors
//   avx512_vpopcntdq  the hardware vector population count
// Interfaces take plain pointers and sizes, never vector register types, so each ISA's file can be
// compiled with its own target flags.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::simd_ops {

struct HammingKernels {
    // Differing bits between a[0..n) and b[0..n).
    std::uint64_t (*hamming)(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);
    // out[r] = hamming(query, row r) over the first n bytes of each row (n <= width). The caller keeps
    // n below 2^29 bytes so that every count fits in 32 bits.
    void (*batch_hamming)(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out);
    // The same over codes that lie apart, each with its own size: out[r] = hamming(query, codes[r]) over
    // the first min(n, sizes[r]) bytes. The caller keeps n below 2^29 bytes.
    void (*gathered_hamming)(const std::uint8_t* query, std::size_t n, const std::uint8_t* const* codes,
                             const std::size_t* sizes, std::size_t rows, std::uint32_t* out);
};

extern const HammingKernels scalar_hamming_kernels;
extern const HammingKernels avx2_hamming_kernels;
extern const HammingKernels avx512_hamming_kernels;
extern const HammingKernels avx512_vpopcntdq_hamming_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<HammingKernels> hamming_kernels;

// The scalar reference, also the short-input path of every level.
std::uint64_t hamming_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n);

} // namespace vorn::simd_ops
