// AVX-512 BW Hamming kernels (CPUs without VPOPCNTDQ, such as Skylake-SP): 64 bytes per register,
// nibble-lookup popcount.
#include "simd_ops/hamming_avx512_lanes.hpp"
#include "simd_ops/hamming_lanes.hpp"

namespace vorn::simd_ops {

namespace {
struct Local;
using U8x64 = lanes::U8x64Nibbles<Local>;
} // namespace

const HammingKernels avx512_hamming_kernels = {lanes::hamming<U8x64>, lanes::batch_hamming<U8x64>,
                                               lanes::gathered_hamming<U8x64>};

} // namespace vorn::simd_ops
