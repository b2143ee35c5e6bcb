// AVX-512 Hamming scan: simd_ops' AVX-512 (nibble lookup) counts, sixteen compares at a time.
#include "index/hamming_scan/avx512_lanes.hpp"
#include "index/hamming_scan/lanes.hpp"

namespace vorn::index {

namespace {

struct Compare16 : lanes::U32x16<Compare16> {};

std::size_t hamming_scan_avx512(const std::uint8_t* query, std::size_t code_bytes, const std::uint8_t* codes,
                                std::size_t rows, CountBound bound, CountCandidate* out) {
    return lanes::hamming_scan<Compare16>(simd_ops::avx512_hamming_kernels, query, code_bytes, codes, rows,
                                          bound, out);
}

} // namespace

const HammingScanKernels avx512_hamming_scan_kernels = {hamming_scan_avx512};

} // namespace vorn::index
