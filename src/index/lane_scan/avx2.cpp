// AVX2 lane scan: half a block (eight codes) per register, four halves side by side. Codes of up to 3
// bits are looked up with one vpermps per dimension (it reads the low 3 bits of each index, so a 1-bit
// code shares one shifted index among three dimensions); wider codes are computed in the lanes.
#include "common/f32x8_lanes.hpp"
#include "index/lane_scan/lanes.hpp"

namespace vorn::index {

namespace {

struct Lanes8 : vorn::lanes::F32x8<Lanes8> {
    using ireg = __m256i;
    using mask = __m256;
    static constexpr int chains = 4;
    static constexpr std::size_t index_bits = 3;
    static constexpr std::size_t lookup_bits = 3;

    // Unaligned: borrowed arrays (a mapped file) need not start on a register boundary.
    static ireg load_words(const std::uint32_t* p) {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    static ireg zero_words() { return _mm256_setzero_si256(); }
    static ireg set1_words(std::uint32_t x) { return _mm256_set1_epi32(static_cast<int>(x)); }
    template <std::size_t N>
    static ireg shift_right(ireg x) {
        return _mm256_srli_epi32(x, N);
    }
    template <std::size_t N>
    static ireg shift_left(ireg x) {
        return _mm256_slli_epi32(x, N);
    }
    // By a count known only at run time (a count of 32 or more gives zero).
    static ireg shift_right_by(ireg x, int n) { return _mm256_srl_epi32(x, _mm_cvtsi32_si128(n)); }
    static ireg shift_left_by(ireg x, int n) { return _mm256_sll_epi32(x, _mm_cvtsi32_si128(n)); }
    static ireg or_words(ireg a, ireg b) { return _mm256_or_si256(a, b); }
    // (a & b) | c.
    static ireg and_or(ireg a, ireg b, ireg c) { return _mm256_or_si256(_mm256_and_si256(a, b), c); }
    static reg as_float(ireg x) { return _mm256_castsi256_ps(x); }
    // table[index & 7] per lane.
    static reg lookup(const float* table, ireg index) {
        return _mm256_permutevar8x32_ps(_mm256_loadu_ps(table), index);
    }

    static reg div(reg a, reg b) { return _mm256_div_ps(a, b); }
    // b where either operand is NaN (vmaxps returns its second operand then).
    static reg max_or_second(reg a, reg b) { return _mm256_max_ps(a, b); }
    static reg negate(reg a) {
        return _mm256_xor_ps(a, _mm256_castsi256_ps(_mm256_set1_epi32(static_cast<int>(0x80000000u))));
    }
    static mask less(reg a, reg b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static mask ordered(reg a) { return _mm256_cmp_ps(a, a, _CMP_ORD_Q); }
    // if_set where the mask is set, else otherwise.
    static reg blend(mask m, reg otherwise, reg if_set) { return _mm256_blendv_ps(otherwise, if_set, m); }
    static unsigned mask_bits(mask m) { return static_cast<unsigned>(_mm256_movemask_ps(m)); }
};

} // namespace

const LaneScanKernels avx2_lane_scan_kernels = {Lanes8::index_bits, Lanes8::lookup_bits, lanes::scan<Lanes8>};

} // namespace vorn::index
