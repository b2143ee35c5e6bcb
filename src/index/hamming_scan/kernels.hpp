// The Hamming scan family: counts of differing bits between one query code and a run of row-major
// codes, keeping those below a bound, one table per instruction-set level.
//
// Each level counts with simd_ops' batch Hamming kernel of the same level (exact integers, so every
// level agrees), then compares the counts with the bound in its own vector width, so that the rare
// codes that may enter the top k are picked out without a branch per code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/dispatch.hpp"

namespace vorn::index {

// A code that passed the bound: its count and its row within the run.
struct CountCandidate {
    std::uint32_t count;
    std::uint32_t row;
};

// Which codes a scan reports: all of them, or those whose count is below `worst`.
struct CountBound {
    bool everything;
    std::uint32_t worst;
};

struct HammingScanKernels {
    // The counts between `query` and rows [0, rows) of `codes` (code_bytes each, code_bytes below 2^28);
    // writes those within the bound to `out` (room for `rows`) in row order and returns how many.
    std::size_t (*scan)(const std::uint8_t* query, std::size_t code_bytes, const std::uint8_t* codes,
                        std::size_t rows, CountBound bound, CountCandidate* out);
};

extern const HammingScanKernels scalar_hamming_scan_kernels;
extern const HammingScanKernels avx2_hamming_scan_kernels;
extern const HammingScanKernels avx512_hamming_scan_kernels;
extern const HammingScanKernels avx512_vpopcntdq_hamming_scan_kernels;

// The family: the table this CPU runs (active()) and each level's (at(level), for tests).
extern const KernelDispatch<HammingScanKernels> hamming_scan_kernels;

} // namespace vorn::index
