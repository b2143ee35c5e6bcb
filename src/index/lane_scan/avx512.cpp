// AVX-512 lane scan: a whole block of sixteen codes per register, four blocks side by side. Codes of up
// to 4 bits are looked up with one vpermps per dimension (it reads the low 4 bits of each index, so a
// 1-bit code shares one shifted index among four dimensions and a 2-bit code among two); wider codes
// are computed in the lanes.
#include "common/f32x16_lanes.hpp"
#include "index/lane_scan/lanes.hpp"

namespace vorn::index {

namespace {

struct Lanes16 : vorn::lanes::F32x16<Lanes16> {
    using ireg = __m512i;
    using mask = __mmask16;
    static constexpr int chains = 4;
    static constexpr std::size_t index_bits = 4;
    static constexpr std::size_t lookup_bits = 4;

    // Unaligned: borrowed arrays (a mapped file) need not start on a register boundary.
    static ireg load_words(const std::uint32_t* p) { return _mm512_loadu_si512(p); }
    static ireg zero_words() { return _mm512_setzero_si512(); }
    static ireg set1_words(std::uint32_t x) { return _mm512_set1_epi32(static_cast<int>(x)); }
    template <std::size_t N>
    static ireg shift_right(ireg x) {
        return _mm512_srli_epi32(x, N);
    }
    template <std::size_t N>
    static ireg shift_left(ireg x) {
        return _mm512_slli_epi32(x, N);
    }
    // By a count known only at run time (a count of 32 or more gives zero).
    static ireg shift_right_by(ireg x, int n) { return _mm512_srl_epi32(x, _mm_cvtsi32_si128(n)); }
    static ireg shift_left_by(ireg x, int n) { return _mm512_sll_epi32(x, _mm_cvtsi32_si128(n)); }
    static ireg or_words(ireg a, ireg b) { return _mm512_or_si512(a, b); }
    // (a & b) | c.
    static ireg and_or(ireg a, ireg b, ireg c) { return _mm512_ternarylogic_epi32(a, b, c, 0xEA); }
    static reg as_float(ireg x) { return _mm512_castsi512_ps(x); }
    // table[index & 15] per lane.
    static reg lookup(const float* table, ireg index) {
        return _mm512_permutexvar_ps(index, _mm512_loadu_ps(table));
    }

    static reg div(reg a, reg b) { return _mm512_div_ps(a, b); }
    // b where either operand is NaN (vmaxps returns its second operand then).
    static reg max_or_second(reg a, reg b) { return _mm512_max_ps(a, b); }
    static reg negate(reg a) {
        return _mm512_castsi512_ps(
            _mm512_xor_si512(_mm512_castps_si512(a), _mm512_set1_epi32(static_cast<int>(0x80000000u))));
    }
    static mask less(reg a, reg b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static mask ordered(reg a) { return _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q); }
    // if_set where the mask is set, else otherwise.
    static reg blend(mask m, reg otherwise, reg if_set) { return _mm512_mask_blend_ps(m, otherwise, if_set); }
    static unsigned mask_bits(mask m) { return static_cast<unsigned>(m); }
};

} // namespace

const LaneScanKernels avx512_lane_scan_kernels = {Lanes16::index_bits, Lanes16::lookup_bits,
                                                  lanes::scan<Lanes16>};

} // namespace vorn::index
