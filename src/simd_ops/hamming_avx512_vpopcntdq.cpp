// AVX-512 VPOPCNTDQ Hamming kernels: 64 bytes per register, one hardware count per register.
#include "simd_ops/hamming_avx512_lanes.hpp"
#include "simd_ops/hamming_lanes.hpp"

namespace vorn::simd_ops {

namespace {
struct U8x64Vpopcnt : lanes::U8x64Nibbles<U8x64Vpopcnt> {
    static constexpr bool harley_seal = false; // one instruction per register already
    static reg popcount_u64(reg x) { return _mm512_popcnt_epi64(x); }
};
} // namespace

const HammingKernels avx512_vpopcntdq_hamming_kernels = {
    lanes::hamming<U8x64Vpopcnt>, lanes::batch_hamming<U8x64Vpopcnt>, lanes::gathered_hamming<U8x64Vpopcnt>};

} // namespace vorn::simd_ops
