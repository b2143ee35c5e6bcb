// AVX2 Hamming scan: simd_ops' AVX2 counts, eight compares at a time.
#include <immintrin.h>

#include "index/hamming_scan/lanes.hpp"

namespace vorn::index {

namespace {

struct U32x8 {
    using reg = __m256i;
    static constexpr std::size_t lanes = 8;
    static reg load(const std::uint32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static reg set1(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    // Bit l set where count l < worst (unsigned): min(count, worst) == count and count != worst.
    static unsigned below(reg counts, reg worst) {
        const reg at_most = _mm256_cmpeq_epi32(_mm256_min_epu32(counts, worst), counts);
        const reg equal = _mm256_cmpeq_epi32(counts, worst);
        return static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_andnot_si256(equal, at_most))));
    }
};

std::size_t hamming_scan_avx2(const std::uint8_t* query, std::size_t code_bytes, const std::uint8_t* codes,
                              std::size_t rows, CountBound bound, CountCandidate* out) {
    return lanes::hamming_scan<U32x8>(simd_ops::avx2_hamming_kernels, query, code_bytes, codes, rows, bound,
                                      out);
}

} // namespace

const HammingScanKernels avx2_hamming_scan_kernels = {hamming_scan_avx2};

} // namespace vorn::index
