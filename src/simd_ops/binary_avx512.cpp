// AVX-512 kernels with VPOPCNTDQ. Hamming counts 64 bytes per instruction (four 16-byte codes at a
// time in the common case); the batch inner product runs sixteen codes side by side, one per lane,
// each lane adding its code's signed query values in index order like the scalar kernel.
// GCC 12's AVX-512 headers start some intrinsics from _mm512_undefined_*(), which its own
// uninitialised-value analysis then reports; the values are never read.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "simd_ops/kernels.hpp"

namespace vorn::simd_ops {

namespace {

std::uint64_t hamming_words(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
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

std::uint64_t hamming_avx512(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    if (n < 128) {
        return hamming_words(a, b, n); // a horizontal sum costs more than it saves on short codes
    }
    __m512i acc = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(a + i), _mm512_loadu_si512(b + i));
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    if (i < n) {
        const __mmask64 tail = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(n - i));
        const __m512i x =
            _mm512_xor_si512(_mm512_maskz_loadu_epi8(tail, a + i), _mm512_maskz_loadu_epi8(tail, b + i));
        acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
    }
    return static_cast<std::uint64_t>(_mm512_reduce_add_epi64(acc));
}

void batch_hamming_avx512(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes,
                          std::size_t width, std::size_t rows, std::uint32_t* out) {
    std::size_t r = 0;
    if (n == 16 && width == 16) {
        // Four codes per register: XOR with the query repeated in each 128-bit lane, count each
        // 64-bit half, then add the two halves of every code.
        const __m512i q = _mm512_broadcast_i32x4(_mm_loadu_si128(reinterpret_cast<const __m128i*>(query)));
        for (; r + 4 <= rows; r += 4) {
            const __m512i counts =
                _mm512_popcnt_epi64(_mm512_xor_si512(_mm512_loadu_si512(codes + r * 16), q));
            const __m512i pairs = _mm512_add_epi64(counts, _mm512_bsrli_epi128(counts, 8));
            const __m256i four = _mm512_castsi512_si256(_mm512_maskz_compress_epi64(0x55, pairs));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + r), _mm256_cvtepi64_epi32(four));
        }
    }
    for (; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming_avx512(query, codes + r * width, n));
    }
}

void batch_inner_product_avx512(const float* q, std::size_t d, const std::uint8_t* codes, std::size_t width,
                                std::size_t rows, float* out) {
    constexpr std::size_t lanes = 16;
    const std::size_t words = (d + 31) / 32; // 32-bit words read per code
    const std::size_t total = rows * width;
    std::size_t r = 0;
    if (width <= static_cast<std::size_t>(INT_MAX) / lanes && d > 0) {
        std::vector<float> negated(d);
        for (std::size_t i = 0; i < d; ++i) {
            negated[i] = -q[i];
        }
        const int w = static_cast<int>(width);
        const __m512i offsets = _mm512_mullo_epi32(
            _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15), _mm512_set1_epi32(w));
        // A word read may reach up to 3 bytes past a code's needed bytes; it stays inside the buffer
        // unless it is the buffer's very end, which the scalar tail below handles.
        for (; r + lanes <= rows && (r + lanes - 1) * width + 4 * words <= total; r += lanes) {
            const std::uint8_t* base = codes + r * width;
            __m512 sum = _mm512_setzero_ps();
            for (std::size_t g = 0; g < words; ++g) {
                const __m512i bits = _mm512_i32gather_epi32(offsets, base + 4 * g, 1);
                const std::size_t count = std::min<std::size_t>(32, d - 32 * g);
                for (std::size_t b = 0; b < count; ++b) {
                    const std::size_t i = 32 * g + b;
                    const __mmask16 set =
                        _mm512_test_epi32_mask(bits, _mm512_set1_epi32(static_cast<int>(1u << b)));
                    const __m512 term =
                        _mm512_mask_blend_ps(set, _mm512_set1_ps(negated[i]), _mm512_set1_ps(q[i]));
                    sum = _mm512_add_ps(sum, term);
                }
            }
            _mm512_storeu_ps(out + r, sum);
        }
    }
    for (; r < rows; ++r) {
        out[r] = inner_product_scalar(q, d, codes + r * width);
    }
}

} // namespace

const BinaryKernels avx512_kernels = {hamming_avx512, batch_hamming_avx512, batch_inner_product_avx512};

} // namespace vorn::simd_ops
