// AVX2 + POPCNT kernels. The batch inner product runs eight codes side by side, one per lane; each
// lane adds its code's signed query values in index order, exactly like the scalar kernel.
#include <immintrin.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "simd_ops/kernels.hpp"

namespace vorn::simd_ops {

namespace {

std::uint64_t hamming_avx2(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t wa, wb;
        std::memcpy(&wa, a + i, 8);
        std::memcpy(&wb, b + i, 8);
        count += static_cast<std::uint64_t>(_mm_popcnt_u64(wa ^ wb));
    }
    for (; i < n; ++i) {
        count += static_cast<std::uint64_t>(_mm_popcnt_u32(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

void batch_hamming_avx2(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                        std::size_t width, std::size_t rows, std::uint32_t* out) {
    if (n == 16) {
        std::uint64_t q0, q1;
        std::memcpy(&q0, query, 8);
        std::memcpy(&q1, query + 8, 8);
        for (std::size_t r = 0; r < rows; ++r) {
            std::uint64_t c0, c1;
            std::memcpy(&c0, codes + r * width, 8);
            std::memcpy(&c1, codes + r * width + 8, 8);
            out[r] = static_cast<std::uint32_t>(_mm_popcnt_u64(q0 ^ c0) + _mm_popcnt_u64(q1 ^ c1));
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_avx2(query, codes + r * width, n));
    }
}

void batch_inner_product_avx2(const float* q, std::size_t d, const std::uint8_t* codes, std::size_t width,
                              std::size_t rows, float* out) {
    constexpr std::size_t lanes = 8;
    const std::size_t words = (d + 31) / 32; // 32-bit words read per code
    const std::size_t total = rows * width;
    std::size_t r = 0;
    if (width <= static_cast<std::size_t>(INT_MAX) / lanes && d > 0) {
        std::vector<float> negated(d);
        for (std::size_t i = 0; i < d; ++i) {
            negated[i] = -q[i];
        }
        const int w = static_cast<int>(width);
        const __m256i offsets = _mm256_setr_epi32(0, w, 2 * w, 3 * w, 4 * w, 5 * w, 6 * w, 7 * w);
        // A word read may reach up to 3 bytes past a code's needed bytes; it stays inside the buffer
        // unless it is the buffer's very end, which the scalar tail below handles.
        for (; r + lanes <= rows && (r + lanes - 1) * width + 4 * words <= total; r += lanes) {
            const std::uint8_t* base = codes + r * width;
            __m256 sum = _mm256_setzero_ps();
            for (std::size_t g = 0; g < words; ++g) {
                const __m256i bits =
                    _mm256_i32gather_epi32(reinterpret_cast<const int*>(base + 4 * g), offsets, 1);
                const std::size_t count = std::min<std::size_t>(32, d - 32 * g);
                for (std::size_t b = 0; b < count; ++b) {
                    const std::size_t i = 32 * g + b;
                    // Bit b moved into the sign position selects +q (set) or -q (clear).
                    const __m256i select =
                        _mm256_sllv_epi32(bits, _mm256_set1_epi32(static_cast<int>(31 - b)));
                    const __m256 term = _mm256_blendv_ps(_mm256_set1_ps(negated[i]), _mm256_set1_ps(q[i]),
                                                         _mm256_castsi256_ps(select));
                    sum = _mm256_add_ps(sum, term);
                }
            }
            _mm256_storeu_ps(out + r, sum);
        }
    }
    for (; r < rows; ++r) {
        out[r] = inner_product_scalar(q, d, codes + r * width);
    }
}

} // namespace

const BinaryKernels avx2_kernels = {hamming_avx2, batch_hamming_avx2, batch_inner_product_avx2};

} // namespace vorn::simd_ops
