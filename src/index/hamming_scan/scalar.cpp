// Scalar Hamming scan: simd_ops' scalar count per code, one comparison each.
#include "index/hamming_scan/kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

namespace vorn::index {

namespace {

// Counts each code in turn and keeps it when everything is wanted or its count is strictly below
// worst; rows are numbered from 0 within this run.
std::size_t hamming_scan_scalar(const std::uint8_t* query, std::size_t code_bytes, const std::uint8_t* codes,
                                std::size_t rows, CountBound bound, CountCandidate* out) {
    std::size_t written = 0;
    for (std::size_t r = 0; r < rows; ++r) {
        const auto count =
            static_cast<std::uint32_t>(simd_ops::hamming_scalar(query, codes + r * code_bytes, code_bytes));
        if (bound.everything || count < bound.worst) {
            out[written++] = {count, static_cast<std::uint32_t>(r)};
        }
    }
    return written;
}

} // namespace

const HammingScanKernels scalar_hamming_scan_kernels = {hamming_scan_scalar};

} // namespace vorn::index
