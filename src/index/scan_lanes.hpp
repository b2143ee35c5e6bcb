// The lane scan of the vector levels, written once over a lane type V (see scan_kernels.hpp for the
// sums and the tables).
//
// V holds V::lanes codes per register (16 for AVX-512: a whole block; 8 for AVX2: half a block); a
// "lane group" is one register's worth of codes. Word w of a group's codes is one aligned load, since
// the block interleaves its codes' words. Dimensions go 32 at a time, the `bits` words of that group
// of dimensions loaded once per lane group; for each dimension the code's field is shifted down
// (fields that cross a word boundary are joined from two words, known at compile time per bit width),
// then either looked up in the query's table with one permute (V::lookup, which reads only the low
// index_bits bits of each index, so the bits above the field need no mask), or turned into its weight
// and multiplied by the query value. Each term is added to its lane's own sum; V::chains lane groups
// run side by side so that their dependent additions overlap. No lane's sum is split or reordered.
//
// Register variables carry their lane shape: _f32xn holds V::lanes floats, _u32xn as many words.
//
// Included only by the ISA files. Everything here is a template over a lane type that each file
// defines in an anonymous namespace, so every instantiation stays local to its file and no code
// compiled with wider target flags can be picked by the linker for the baseline build. For the same
// reason nothing here calls into the standard library (builtins only).
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "index/scan_kernels.hpp"

namespace vorn::index::lanes {

inline constexpr float kNormEpsilon = 1e-10f; // the ternary cosine's threshold, as ternary/ternary_vector.hpp

// What one call of the scan reads, with the per-query values already in lane form.
template <class V>
struct ScanState {
    std::size_t dimension;
    std::size_t words_per_code;
    std::size_t factors_per_code;
    Finish finish;
    const float* table;
    typename V::reg centre_f32xn;
    typename V::reg norm_f32xn;
    bool norm_small; // cosine: the query's norm is below 1e-10, every distance is 1
};

// Word k of the 32-dimension group that starts at `words` (one lane group's first word of the group),
// or zero when the code has no such word (the last, partial group).
template <class V>
[[gnu::always_inline]] inline typename V::ireg group_word(const std::uint32_t* words, std::size_t k,
                                                          std::size_t words_in_group) {
    return k < words_in_group ? V::load_words(words + k * 16) : V::zero_words();
}

// The `width` bits of the group's stream that start at bit Pos, in the low bits of each lane (bits
// above them hold whatever follows in the stream).
template <class V, std::size_t Pos, std::size_t Width, bool Full>
[[gnu::always_inline]] inline typename V::ireg field(const std::uint32_t* words, std::size_t words_in_group) {
    constexpr std::size_t k = Pos / 32;
    constexpr std::size_t shift = Pos % 32;
    const typename V::ireg word_u32xn =
        Full ? V::load_words(words + k * 16) : group_word<V>(words, k, words_in_group);
    typename V::ireg low_u32xn = word_u32xn;
    if constexpr (shift != 0) {
        low_u32xn = V::template shift_right<shift>(word_u32xn);
    }
    if constexpr (shift + Width > 32) {
        const typename V::ireg next_u32xn =
            Full ? V::load_words(words + (k + 1) * 16) : group_word<V>(words, k + 1, words_in_group);
        low_u32xn = V::or_words(low_u32xn, V::template shift_left<32 - shift>(next_u32xn));
    }
    return low_u32xn;
}

// Adds the terms of dimension J of the group (J < count) to the sums of the Chains lane groups.
template <class V, std::size_t Bits, int Chains, bool Full, std::size_t J>
[[gnu::always_inline]] inline void add_dimension(const ScanState<V>& state, const std::uint32_t* const* words,
                                                 const float* table, std::size_t words_in_group,
                                                 typename V::ireg* index_u32xn, typename V::reg* sums_f32xn) {
    if constexpr (Bits <= V::lookup_bits) {
        constexpr std::size_t entries = std::size_t{1} << V::index_bits;
        constexpr std::size_t fields = V::index_bits / Bits > 0 ? V::index_bits / Bits : 1;
        if constexpr (J % fields == 0) {
            constexpr std::size_t in_index = 32 - J < fields ? 32 - J : fields;
            for (int c = 0; c < Chains; ++c) {
                index_u32xn[c] = field<V, J * Bits, in_index * Bits, Full>(words[c], words_in_group);
            }
        }
        const float* entry = table + J * entries;
        for (int c = 0; c < Chains; ++c) {
            sums_f32xn[c] = V::add(sums_f32xn[c], V::lookup(entry, index_u32xn[c]));
        }
    } else {
        const typename V::reg q_f32xn = V::set1(table[J]);
        constexpr std::size_t shift = J * Bits % 32;
        constexpr bool needs_mask = shift + Bits != 32;
        const typename V::ireg mask_u32xn = V::set1_words((std::uint32_t{1} << Bits) - 1);
        for (int c = 0; c < Chains; ++c) {
            typename V::ireg value_u32xn = field<V, J * Bits, Bits, Full>(words[c], words_in_group);
            if constexpr (needs_mask) {
                value_u32xn = V::and_words(value_u32xn, mask_u32xn);
            }
            const typename V::reg weight_f32xn = V::sub(V::to_float(value_u32xn), state.centre_f32xn);
            sums_f32xn[c] = V::add(sums_f32xn[c], V::mul(weight_f32xn, q_f32xn));
        }
    }
}

// One group of 32 dimensions (Full), or the first `count` dimensions of the last one.
template <class V, std::size_t Bits, int Chains, bool Full, std::size_t... J>
[[gnu::always_inline]] inline void
add_group(const ScanState<V>& state, const std::uint32_t* const* words, const float* table, std::size_t count,
          std::size_t words_in_group, typename V::reg* sums_f32xn, std::index_sequence<J...>) {
    typename V::ireg index_u32xn[Chains];
    (
        [&] {
            if (Full || J < count) {
                add_dimension<V, Bits, Chains, Full, J>(state, words, table, words_in_group, index_u32xn,
                                                        sums_f32xn);
            }
        }(),
        ...);
}

// The inner products of Chains lane groups, whose first words are at words[c].
template <class V, std::size_t Bits, int Chains>
[[gnu::always_inline]] inline void
inner_products(const ScanState<V>& state, const std::uint32_t* const* words, typename V::reg* sums_f32xn) {
    constexpr std::size_t entries = Bits <= V::lookup_bits ? std::size_t{1} << V::index_bits : 1;
    for (int c = 0; c < Chains; ++c) {
        sums_f32xn[c] = V::set1(0.0f);
    }
    const std::size_t d = state.dimension;
    const std::uint32_t* group_words[Chains];
    std::size_t first = 0;
    for (; first + 32 <= d; first += 32) {
        for (int c = 0; c < Chains; ++c) {
            group_words[c] = words[c] + first / 32 * Bits * 16;
        }
        add_group<V, Bits, Chains, true>(state, group_words, state.table + first * entries, 32, Bits,
                                         sums_f32xn, std::make_index_sequence<32>());
    }
    if (first < d) {
        for (int c = 0; c < Chains; ++c) {
            group_words[c] = words[c] + first / 32 * Bits * 16;
        }
        add_group<V, Bits, Chains, false>(state, group_words, state.table + first * entries, d - first,
                                          state.words_per_code - first / 32 * Bits, sums_f32xn,
                                          std::make_index_sequence<32>());
    }
}

// The distance of each lane from its inner product; factors points at the lane group's first factor.
template <class V>
[[gnu::always_inline]] inline typename V::reg finish(const ScanState<V>& state, typename V::reg ip_f32xn,
                                                     const float* factors) {
    switch (state.finish) {
    case Finish::l2_estimate: {
        const typename V::reg est_f32xn =
            V::add(V::add(state.norm_f32xn, V::load(factors)), V::mul(ip_f32xn, V::load(factors + 16)));
        return V::max_or_second(est_f32xn, V::set1(0.0f)); // a NaN estimate gives 0, as fmax does
    }
    case Finish::cosine: {
        const typename V::reg one_f32xn = V::set1(1.0f);
        if (state.norm_small) {
            return one_f32xn;
        }
        const typename V::reg vn_f32xn = V::load(factors);
        const typename V::reg dist_f32xn =
            V::sub(one_f32xn, V::div(ip_f32xn, V::mul(state.norm_f32xn, vn_f32xn)));
        return V::blend(V::less(vn_f32xn, V::set1(kNormEpsilon)), dist_f32xn, one_f32xn);
    }
    case Finish::negated_inner_product:
        break;
    }
    return V::negate(ip_f32xn);
}

// Which lanes to report: bit l for lane l.
template <class V>
[[gnu::always_inline]] inline unsigned offered(typename V::reg dist_f32xn, ScanBound bound) {
    if (bound.everything) {
        return (1u << V::lanes) - 1;
    }
    if (bound.worst != bound.worst) {
        return V::mask_bits(V::ordered(dist_f32xn));
    }
    return V::mask_bits(V::less(dist_f32xn, V::set1(bound.worst)));
}

// Lane groups first .. first + Chains - 1 of the range; returns the number of candidates written.
template <class V, std::size_t Bits, int Chains>
std::size_t scan_chains(const ScanState<V>& state, LaneRange range, std::size_t first, ScanBound bound,
                        Candidate* out) {
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t parts = 16 / L;
    const std::uint32_t* words[Chains];
    const float* factors[Chains];
    for (int c = 0; c < Chains; ++c) {
        const std::size_t group = first + static_cast<std::size_t>(c);
        const std::size_t block = group / parts;
        const std::size_t part = group % parts;
        words[c] = range.words + block * state.words_per_code * 16 + part * L;
        factors[c] = range.factors + block * state.factors_per_code * 16 + part * L;
    }
    typename V::reg sums_f32xn[Chains];
    inner_products<V, Bits, Chains>(state, words, sums_f32xn);
    std::size_t written = 0;
    for (int c = 0; c < Chains; ++c) {
        const typename V::reg dist_f32xn = finish<V>(state, sums_f32xn[c], factors[c]);
        const std::size_t base = (first + static_cast<std::size_t>(c)) * L;
        unsigned lanes = offered<V>(dist_f32xn, bound);
        if (base + L > range.count) {
            lanes &= (1u << (range.count - base)) - 1;
        }
        if (lanes != 0) {
            alignas(64) float dist[L];
            V::store(dist, dist_f32xn);
            for (; lanes != 0; lanes &= lanes - 1) {
                const unsigned lane = static_cast<unsigned>(__builtin_ctz(lanes));
                out[written++] = {dist[lane], static_cast<std::uint32_t>(base + lane)};
            }
        }
    }
    return written;
}

// scan_chains for a chain count known only at run time (1 .. V::chains).
template <class V, std::size_t Bits, int Chains = V::chains>
std::size_t scan_some_chains(std::size_t chains, const ScanState<V>& state, LaneRange range,
                             std::size_t first, ScanBound bound, Candidate* out) {
    if constexpr (Chains > 1) {
        if (chains < static_cast<std::size_t>(Chains)) {
            return scan_some_chains<V, Bits, Chains - 1>(chains, state, range, first, bound, out);
        }
    }
    return scan_chains<V, Bits, Chains>(state, range, first, bound, out);
}

template <class V, std::size_t Bits>
std::size_t scan_bits(const ScanState<V>& state, LaneRange range, ScanBound bound, Candidate* out) {
    constexpr std::size_t L = V::lanes;
    const std::size_t groups = (range.count + L - 1) / L;
    std::size_t written = 0;
    std::size_t first = 0;
    for (; first + V::chains <= groups; first += V::chains) {
        written += scan_chains<V, Bits, V::chains>(state, range, first, bound, out + written);
    }
    if (first < groups) {
        written += scan_some_chains<V, Bits>(groups - first, state, range, first, bound, out + written);
    }
    return written;
}

// The kernel behind LaneScanKernels::scan.
template <class V>
std::size_t scan(const LaneScan& scan, const LaneQuery& query, LaneRange range, ScanBound bound,
                 Candidate* out) {
    const ScanState<V> state{
        scan.dimension,        scan.words_per_code,
        scan.factors_per_code, scan.finish,
        query.table,           V::set1(scan.centre),
        V::set1(query.norm),   scan.finish == Finish::cosine && query.norm < kNormEpsilon};
    switch (scan.bits) {
    case 1:
        return scan_bits<V, 1>(state, range, bound, out);
    case 2:
        return scan_bits<V, 2>(state, range, bound, out);
    case 3:
        return scan_bits<V, 3>(state, range, bound, out);
    case 4:
        return scan_bits<V, 4>(state, range, bound, out);
    case 5:
        return scan_bits<V, 5>(state, range, bound, out);
    case 6:
        return scan_bits<V, 6>(state, range, bound, out);
    case 7:
        return scan_bits<V, 7>(state, range, bound, out);
    default:
        return scan_bits<V, 8>(state, range, bound, out);
    }
}

} // namespace vorn::index::lanes
