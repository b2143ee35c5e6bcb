// The Hamming kernels of the vector levels, written once over a popcount lane type P.
//
// P holds `bytes` bytes per register and counts the set bits of each 64-bit lane (popcount_u64), by
// nibble lookup or by the hardware instruction. On top of that:
//   - hamming runs whole registers, sums the 64-bit lanes at the end and counts the last bytes (and
//     inputs too short to pay for the final sum) 64 bits at a time with the scalar POPCNT instruction.
//     Where popcount_u64 is a lookup (P::harley_seal), blocks of 16 registers first go through a
//     Harley-Seal carry-save tree (Mula, Kurz and Lemire, "Faster population counts using AVX2
//     instructions"), so that one lookup counts 16 registers: each carry-save step turns three
//     inputs of weight w into one of weight w and one of weight 2w, and the counts of the ones,
//     twos, fours, eights and sixteens registers are weighted by shifts at the end.
//   - batch_hamming over 16-byte codes (128 dimensions, the common RaBitQ width) XORs bytes/16 codes
//     per register with the query repeated in every 128-bit lane, counts each 64-bit half, and packs
//     the counts of four registers into one register of 32-bit counts in code order (code_counts16).
// Counts are exact, so any grouping gives the scalar kernel's result.
//
// Register variables carry their lane shape: _u8xn holds P::bytes bytes, _u64xn their 64-bit lanes.
//
// Included only by the level files (the scalar one uses hamming_words). Everything here is a template
// over a lane type that each file defines in an anonymous namespace, so every instantiation stays local
// to its file and no code compiled with wider target flags can be picked by the linker for the baseline
// build. For the same reason nothing here calls into the standard library (builtins only).
#pragma once

#include <cstddef>
#include <cstdint>

#include "simd_ops/hamming_kernels.hpp"

namespace vorn::simd_ops::lanes {

// Differing bits of n bytes, 64 bits at a time (with the POPCNT instruction on every vector level).
template <class P>
std::uint64_t hamming_words(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    std::uint64_t count = 0;
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        std::uint64_t wa, wb;
        __builtin_memcpy(&wa, a + i, 8);
        __builtin_memcpy(&wb, b + i, 8);
        count += static_cast<std::uint64_t>(__builtin_popcountll(wa ^ wb));
    }
    for (; i < n; ++i) {
        count += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(a[i] ^ b[i])));
    }
    return count;
}

// Carry-save adder: (high, low) = the two-bit sum of the bits of a, b and c, lane by lane.
template <class P>
void carry_save(typename P::reg& high, typename P::reg& low, typename P::reg a, typename P::reg b,
                typename P::reg c) {
    const typename P::reg u = P::xor_(a, b);
    high = P::or_(P::and_(a, b), P::and_(u, c));
    low = P::xor_(u, c);
}

// Adds registers x[first .. first + 4) into `ones` and `twos` and returns the fours they carry.
template <class P, class X>
typename P::reg carry_four(typename P::reg& ones, typename P::reg& twos, X x, std::size_t first) {
    typename P::reg twos_a, twos_b, fours;
    carry_save<P>(twos_a, ones, ones, x(first), x(first + 1));
    carry_save<P>(twos_b, ones, ones, x(first + 2), x(first + 3));
    carry_save<P>(fours, twos, twos, twos_a, twos_b);
    return fours;
}

// Adds registers x[first .. first + 8) into `ones`, `twos` and `fours` and returns the eights they carry.
template <class P, class X>
typename P::reg carry_eight(typename P::reg& ones, typename P::reg& twos, typename P::reg& fours, X x,
                            std::size_t first) {
    const typename P::reg fours_a = carry_four<P>(ones, twos, x, first);
    const typename P::reg fours_b = carry_four<P>(ones, twos, x, first + 4);
    typename P::reg eights;
    carry_save<P>(eights, fours, fours, fours_a, fours_b);
    return eights;
}

// Per-64-bit-lane counts of a XOR b over whole blocks of 16 registers; advances `i` past them.
template <class P>
typename P::reg harley_seal_blocks(const std::uint8_t* a, const std::uint8_t* b, std::size_t n,
                                   std::size_t& i) {
    using reg = typename P::reg;
    constexpr std::size_t V = P::bytes;
    reg sixteens_total_u64xn = P::zero();
    reg ones_u8xn = P::zero(), twos_u8xn = P::zero(), fours_u8xn = P::zero(), eights_u8xn = P::zero();
    for (; i + 16 * V <= n; i += 16 * V) {
        const std::uint8_t* pa = a + i;
        const std::uint8_t* pb = b + i;
        auto x = [&](std::size_t j) { return P::xor_(P::load(pa + j * V), P::load(pb + j * V)); };
        const reg eights_a_u8xn = carry_eight<P>(ones_u8xn, twos_u8xn, fours_u8xn, x, 0);
        const reg eights_b_u8xn = carry_eight<P>(ones_u8xn, twos_u8xn, fours_u8xn, x, 8);
        reg sixteens_u8xn;
        carry_save<P>(sixteens_u8xn, eights_u8xn, eights_u8xn, eights_a_u8xn, eights_b_u8xn);
        sixteens_total_u64xn = P::add_u64(sixteens_total_u64xn, P::popcount_u64(sixteens_u8xn));
    }
    reg total_u64xn = P::template shift_u64<4>(sixteens_total_u64xn);
    total_u64xn = P::add_u64(total_u64xn, P::template shift_u64<3>(P::popcount_u64(eights_u8xn)));
    total_u64xn = P::add_u64(total_u64xn, P::template shift_u64<2>(P::popcount_u64(fours_u8xn)));
    total_u64xn = P::add_u64(total_u64xn, P::template shift_u64<1>(P::popcount_u64(twos_u8xn)));
    return P::add_u64(total_u64xn, P::popcount_u64(ones_u8xn));
}

template <class P>
std::uint64_t hamming(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
    constexpr std::size_t V = P::bytes;
    if (n < 2 * V) {
        return hamming_words<P>(a, b, n); // the final sum of the lanes costs more than it saves
    }
    std::size_t i = 0;
    typename P::reg total_u64xn = P::zero();
    if constexpr (P::harley_seal) {
        total_u64xn = harley_seal_blocks<P>(a, b, n, i);
    }
    for (; i + V <= n; i += V) {
        total_u64xn = P::add_u64(total_u64xn, P::popcount_u64(P::xor_(P::load(a + i), P::load(b + i))));
    }
    return P::sum_u64(total_u64xn) + hamming_words<P>(a + i, b + i, n - i);
}

template <class P>
void batch_hamming(const std::uint8_t* query, std::size_t n, const std::uint8_t* codes, std::size_t width,
                   std::size_t rows, std::uint32_t* out) {
    using reg = typename P::reg;
    std::size_t r = 0;
    if (n == 16 && width == 16) {
        constexpr std::size_t codes_per_step = 4 * (P::bytes / 16);
        const reg query_u8xn = P::broadcast16(query);
        for (; r + codes_per_step <= rows; r += codes_per_step) {
            const std::uint8_t* block = codes + r * 16;
            const reg counts0_u64xn = P::popcount_u64(P::xor_(P::load(block), query_u8xn));
            const reg counts1_u64xn = P::popcount_u64(P::xor_(P::load(block + P::bytes), query_u8xn));
            const reg counts2_u64xn = P::popcount_u64(P::xor_(P::load(block + 2 * P::bytes), query_u8xn));
            const reg counts3_u64xn = P::popcount_u64(P::xor_(P::load(block + 3 * P::bytes), query_u8xn));
            P::store_u32(out + r,
                         P::code_counts16(counts0_u64xn, counts1_u64xn, counts2_u64xn, counts3_u64xn));
        }
    }
    for (; r < rows; ++r) {
        out[r] = static_cast<std::uint32_t>(hamming<P>(query, codes + r * width, n));
    }
}

template <class P>
void gathered_hamming(const std::uint8_t* query, std::size_t n, const std::uint8_t* const* codes,
                      const std::size_t* sizes, std::size_t rows, std::uint32_t* out) {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t common = sizes[r] < n ? sizes[r] : n;
        out[r] = static_cast<std::uint32_t>(hamming<P>(query, codes[r], common));
    }
}

} // namespace vorn::simd_ops::lanes
