// The lane scan of the vector levels, written once over a lane type V (see lane_scan/kernels.hpp for the
// sums and the tables).
//
// V holds V::lanes codes per register (16 for AVX-512: a whole block; 8 for AVX2: half a block); a
// "lane group" is one register's worth of codes. Word w of a group's codes is one vector load, since
// the block interleaves its codes' words. Each dimension's field is brought to the low bits of an index
// (see Reading below), then either looked up in the query's table with one permute (V::lookup, which
// reads only the low index_bits bits of each index, so the bits above the field need no mask), or
// turned into its weight and multiplied by the query value (see term for how). Each term is added to its
// lane's own sum in dimension order; V::chains lane groups run side by side so that their dependent additions
// overlap. No lane's sum is split or reordered. The distance is then finished in the lanes and compared with
// the bound, and only the lanes that pass leave the registers.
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

#include "index/lane_scan/kernels.hpp"

namespace vorn::index::lanes {

// What one call of the scan reads, with the per-query values already in lane form.
template <class V>
struct ScanState {
    std::size_t dimension;
    std::size_t words_per_code;
    std::size_t factors_per_code;
    Finish finish;
    const float* table;
    typename V::reg biased_centre_f32xn; // 2^22 + centre (see term)
    typename V::reg norm_f32xn;
    bool norm_small; // cosine: the query's norm is below 1e-10, every distance is 1
};

// How a level reads codes of Bits bits (see lane_scan/kernels.hpp for the tables):
//   - looked up (Bits <= V::lookup_bits): one shifted index serves `fields` dimensions, the largest power
//     of two that fits index_bits / Bits (AVX-512, 4 index bits: four 1-bit or two 2-bit fields);
//   - computed: one dimension per field, turned into its weight in the lane (see term) and multiplied.
// Steps of fields * Bits bits either tile a 32-bit word (1, 2, 4 and 8 bits: the word is shifted down
// step by step, no field crosses a word) or do not (3, 5, 6, 7 bits: each dimension's field is cut
// from its word, and the next one where it crosses the boundary).
template <class V, std::size_t Bits>
struct Reading {
    static constexpr bool lookup = Bits <= V::lookup_bits;
    static constexpr std::size_t fields = !lookup                     ? 1
                                          : V::index_bits / Bits >= 4 ? 4
                                          : V::index_bits / Bits >= 2 ? 2
                                                                      : 1;
    static constexpr std::size_t step_bits = fields * Bits;
    static constexpr bool whole_steps = 32 % step_bits == 0;
    static constexpr std::size_t entries =
        lookup ? std::size_t{1} << V::index_bits : 1; // table floats per dim
};

// 2^22, whose lowest mantissa bit weighs 0.5: with a field v in mantissa bits 1 .. Bits of its bits, the
// float is exactly 2^22 + v (v < 2^21).
inline constexpr float kTwoPow22 = 0x1p22f;
inline constexpr std::uint32_t kTwoPow22Bits = __builtin_bit_cast(std::uint32_t, kTwoPow22);

// Where the field of a computed term sits in its index: one bit up, so that it drops straight into the
// mantissa of 2^22 (a looked-up field sits at bit 0, where the permute reads it).
template <class V, std::size_t Bits>
inline constexpr int field_shift = Reading<V, Bits>::lookup ? 0 : 1;

// The term of each lane for the dimension whose table entry starts at `entry`, from an index that holds
// the dimension's field at bit field_shift (looked up: the entry's table reads the field's own bits).
// A computed weight is float(v) - centre, made without a conversion: (2^22 + v) - (2^22 + centre), two
// exact floats (the centre is a multiple of 0.5 below 2^21) whose difference is exact, so it is that
// value bit for bit; building 2^22 + v takes one and-or of the index.
template <class V, std::size_t Bits>
[[gnu::always_inline]] inline typename V::reg term(const ScanState<V>& state, const float* entry,
                                                   typename V::ireg index_u32xn) {
    if constexpr (Reading<V, Bits>::lookup) {
        return V::lookup(entry, index_u32xn);
    } else {
        const typename V::ireg biased_u32xn =
            V::and_or(index_u32xn, V::set1_words(((std::uint32_t{1} << Bits) - 1) << field_shift<V, Bits>),
                      V::set1_words(kTwoPow22Bits));
        const typename V::reg weight_f32xn = V::sub(V::as_float(biased_u32xn), state.biased_centre_f32xn);
        return V::mul(weight_f32xn, V::set1(*entry));
    }
}

// Adds the terms of fields 0 .. count - 1 of the current indexes (count <= fields).
template <class V, std::size_t Bits, int Chains>
[[gnu::always_inline]] inline void add_fields(const ScanState<V>& state, const float* table,
                                              std::size_t count, const typename V::ireg* index_u32xn,
                                              typename V::reg* sums_f32xn) {
    constexpr std::size_t E = Reading<V, Bits>::entries;
    [&]<std::size_t... S>(std::index_sequence<S...>) {
        (
            [&] {
                if (S < count) {
                    for (int c = 0; c < Chains; ++c) {
                        sums_f32xn[c] =
                            V::add(sums_f32xn[c], term<V, Bits>(state, table + S * E, index_u32xn[c]));
                    }
                }
            }(),
            ...);
    }
    (std::make_index_sequence<Reading<V, Bits>::fields>());
}

// Codes whose steps tile a word: each word is loaded once and shifted down one step at a time. The loop
// over steps stays a loop: unrolled over a whole word, GCC computes every term first and spills them.
template <class V, std::size_t Bits, int Chains>
[[gnu::always_inline]] inline void sums_by_steps(const ScanState<V>& state, const std::uint32_t* const* words,
                                                 typename V::reg* sums_f32xn) {
    using R = Reading<V, Bits>;
    constexpr std::size_t steps_per_word = 32 / R::step_bits;
    constexpr std::size_t table_step = R::fields * R::entries;
    const std::size_t d = state.dimension;
    const std::size_t full_steps = d / R::fields;
    const float* table = state.table;
    typename V::ireg index_u32xn[Chains];
    for (std::size_t first = 0; first < full_steps; first += steps_per_word) {
        const std::size_t steps = full_steps - first < steps_per_word ? full_steps - first : steps_per_word;
        for (int c = 0; c < Chains; ++c) {
            index_u32xn[c] = V::load_words(words[c] + first / steps_per_word * 16);
        }
        std::size_t t = 0;
        if constexpr (field_shift<V, Bits> != 0) {
            // The word's first field goes up by one bit for its term, and the next one then stands one
            // bit up after a shift right by one bit less than a step.
            typename V::ireg up_u32xn[Chains];
            for (int c = 0; c < Chains; ++c) {
                up_u32xn[c] = V::template shift_left<field_shift<V, Bits>>(index_u32xn[c]);
                index_u32xn[c] = V::template shift_right<R::step_bits - field_shift<V, Bits>>(index_u32xn[c]);
            }
            add_fields<V, Bits, Chains>(state, table, R::fields, up_u32xn, sums_f32xn);
            table += table_step;
            t = 1;
        }
        for (; t < steps; ++t) {
            add_fields<V, Bits, Chains>(state, table, R::fields, index_u32xn, sums_f32xn);
            for (int c = 0; c < Chains; ++c) {
                index_u32xn[c] = V::template shift_right<R::step_bits>(index_u32xn[c]);
            }
            table += table_step;
        }
    }
    // The last step holds fewer than `fields` dimensions; after a partial word the indexes already
    // stand at it.
    if (const std::size_t rest = d - full_steps * R::fields; rest != 0) {
        if (full_steps % steps_per_word == 0) {
            for (int c = 0; c < Chains; ++c) {
                index_u32xn[c] = V::load_words(words[c] + full_steps / steps_per_word * 16);
            }
        }
        add_fields<V, Bits, Chains>(state, table, rest, index_u32xn, sums_f32xn);
    }
}

// Codes whose fields cross word boundaries (one field per dimension): dimension i's bits start at bit
// i * Bits; the field is the word shifted right to bit field_shift (left by one bit for a computed field
// at the word's start), joined with the next word shifted left (a shift by 32 or more gives zero). Bits
// of the next field that come along are masked (computed) or lie above the bits the table reads (looked
// up: its entries repeat every 2^Bits).
template <class V, std::size_t Bits, int Chains>
[[gnu::always_inline]] inline void
sums_by_fields(const ScanState<V>& state, const std::uint32_t* const* words, typename V::reg* sums_f32xn) {
    using R = Reading<V, Bits>;
    const std::size_t d = state.dimension;
    const std::size_t last_word = state.words_per_code - 1;
    for (std::size_t i = 0; i < d; ++i) {
        const std::size_t at = i * Bits;
        const std::size_t k = at / 32;
        const int right = static_cast<int>(at % 32) - field_shift<V, Bits>;
        typename V::ireg index_u32xn[Chains];
        for (int c = 0; c < Chains; ++c) {
            const typename V::ireg word_u32xn = V::load_words(words[c] + k * 16);
            index_u32xn[c] =
                right >= 0 ? V::shift_right_by(word_u32xn, right) : V::shift_left_by(word_u32xn, -right);
        }
        if (k < last_word) {
            for (int c = 0; c < Chains; ++c) {
                index_u32xn[c] = V::or_words(
                    index_u32xn[c], V::shift_left_by(V::load_words(words[c] + (k + 1) * 16), 32 - right));
            }
        }
        add_fields<V, Bits, Chains>(state, state.table + i * R::entries, 1, index_u32xn, sums_f32xn);
    }
}

// The inner products of Chains lane groups, whose first words are at words[c].
template <class V, std::size_t Bits, int Chains>
[[gnu::always_inline]] inline void
inner_products(const ScanState<V>& state, const std::uint32_t* const* words, typename V::reg* sums_f32xn) {
    for (int c = 0; c < Chains; ++c) {
        sums_f32xn[c] = V::set1(0.0f);
    }
    if constexpr (Reading<V, Bits>::whole_steps) {
        sums_by_steps<V, Bits, Chains>(state, words, sums_f32xn);
    } else {
        sums_by_fields<V, Bits, Chains>(state, words, sums_f32xn);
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
        return V::blend(V::less(vn_f32xn, V::set1(kCosineNormEpsilon)), dist_f32xn, one_f32xn);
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

// Asks for the cache lines of blocks [first, end) counted from the range's first block (those before
// `blocks`, the blocks stored from there on: past the range's end too), into the L2 cache. A code set far
// larger than the caches comes from memory once per query, and the prefetch keeps the next blocks coming
// while the scan computes. (On the 2-core EPYC it was measured on, 8 to 128 blocks ahead, into L1 or L2,
// made no difference beyond the noise at 4 bits: the hardware prefetcher does most of the work there.)
template <class V>
[[gnu::always_inline]] inline void prefetch_blocks(const ScanState<V>& state, LaneRange range,
                                                   std::size_t first, std::size_t end, std::size_t blocks) {
    for (std::size_t block = first; block < end && block < blocks; ++block) {
        const char* words = reinterpret_cast<const char*>(range.words + block * state.words_per_code * 16);
        for (std::size_t line = 0; line < state.words_per_code; ++line) {
            __builtin_prefetch(words + line * 64, 0, 2);
        }
        const char* factors =
            reinterpret_cast<const char*>(range.factors + block * state.factors_per_code * 16);
        for (std::size_t line = 0; line < state.factors_per_code; ++line) {
            __builtin_prefetch(factors + line * 64, 0, 2);
        }
    }
}

template <class V, std::size_t Bits>
std::size_t scan_bits(const ScanState<V>& state, LaneRange range, ScanBound bound, Candidate* out) {
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t blocks_per_step = V::chains * L / 16;
    constexpr std::size_t ahead = 64; // blocks
    const std::size_t groups = (range.count + L - 1) / L;
    const std::size_t blocks = range.stored_blocks;
    std::size_t written = 0;
    std::size_t first = 0;
    for (; first + V::chains <= groups; first += V::chains) {
        const std::size_t block = first * L / 16;
        prefetch_blocks(state, range, block + ahead, block + ahead + blocks_per_step, blocks);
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
        query.table,           V::set1(kTwoPow22 + scan.centre),
        V::set1(query.norm),   scan.finish == Finish::cosine && query.norm < kCosineNormEpsilon};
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
