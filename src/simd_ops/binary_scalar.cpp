// Scalar kernels: the reference every other level must match bit for bit.
#include <bit>
#include <cstring>

#include "simd_ops/kernels.hpp"

namespace vorn::simd_ops {

// The memcpy loads need no alignment, and the last n mod 8 bytes are counted singly, so n = 13
// gives one word and then five bytes, and n = 0 gives 0.
std::uint64_t hamming_scalar(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        count += static_cast<std::uint64_t>(std::popcount(wa ^ wb));
    }
    for (; i < n; ++i) {
        count += static_cast<std::uint64_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

// Reads d bits, least significant first, from ceil(d/8) bytes and adds from +0.0 strictly in index
// order, the order each vector lane repeats so that it matches this result bit for bit.
float inner_product_scalar(const float* q, std::size_t d, const std::uint8_t* codes) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        // A clear bit flips the sign: an exact negation.
        std::uint32_t bits = std::bit_cast<std::uint32_t>(q[i]);
        // Bit i is bit i mod 8 of byte i / 8, so i = 10 reads bit 2 of byte 1; the complement
        // turns a clear bit into a 1 in bit 31.
        bits ^= static_cast<std::uint32_t>((~codes[i / 8] >> (i % 8)) & 1u) << 31;
        sum = sum + std::bit_cast<float>(bits);
    }
    return sum;
}

namespace {

void batch_hamming_scalar(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_scalar(query, codes + r * width, n));
    }
}

void batch_inner_product_scalar(const float* q, std::size_t d, const std::uint8_t* codes, std::size_t width,
                                std::size_t rows, float* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        // Row r starts r * width bytes in, and only its first d bits are read.
        out[r] = inner_product_scalar(q, d, codes + r * width);
    }
}

} // namespace

const BinaryKernels scalar_kernels = {hamming_scalar, batch_hamming_scalar, batch_inner_product_scalar};

// Isa::scalar, and any level not listed here, falls through to the scalar table.
const BinaryKernels& binary_kernels(Isa isa) {
    switch (isa) {
    case Isa::avx512:
        return avx512_kernels;
    case Isa::avx2:
        return avx2_kernels;
    case Isa::scalar:
        break;
    }
    return scalar_kernels;
}

const BinaryKernels& active_binary_kernels() {
    // The function-local static picks the level once, on the first call, and every later call
    // returns that same table.
    static const BinaryKernels& table = binary_kernels(best_isa());
    return table;
}

} // namespace vorn::simd_ops
