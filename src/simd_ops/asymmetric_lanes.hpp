// The asymmetric batch kernel of the vector levels, written once over a float lane type V.
//
// Codes are taken in blocks of V::lanes * Chains, one code per lane. A block's codes are first
// transposed, 32 dimensions at a time: word g of lane j (bytes 4g .. 4g + 3 of code j, little-endian,
// only the code's first ceil(d / 8) bytes read) goes to words[g * block + j], so that one aligned load
// brings word g of `lanes` codes. Then dimension i = 32g + b selects, in every lane, +q[i] where bit b
// of the lane's word is set and -q[i] where it is clear (V::select), and adds that term to the lane's
// own sum. Each lane's sum therefore runs from +0.0 over i = 0, 1, ... with one rounded addition per
// dimension, exactly the scalar kernel's order; the Chains vectors of lanes are independent, so their
// additions overlap instead of waiting for each other.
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

#include "simd_ops/asymmetric_kernels.hpp"

namespace vorn::simd_ops::lanes {

// Words transposed per pass: 1024 dimensions, so the block's scratch stays small for any d.
constexpr std::size_t kWindowWords = 32;

// Where the codes of a batch lie: back to back, `width` bytes apart (the rows of a 2-D array) ...
// (Templates over the file's lane type like everything here, so that each file keeps its own copy.)
template <class V>
struct StridedRows {
    const std::uint8_t* codes;
    std::size_t width;
    const std::uint8_t* row(std::size_t j) const { return codes + j * width; }
    StridedRows from(std::size_t first) const { return {codes + first * width, width}; }
};

// ... or each at its own address (a list of code objects).
template <class V>
struct GatheredRows {
    const std::uint8_t* const* codes;
    const std::uint8_t* row(std::size_t j) const { return codes[j]; }
    GatheredRows from(std::size_t first) const { return {codes + first}; }
};

// words[g * block + j] = word (first_word + g) of code j for j < count, zero for count <= j < block.
template <class V, class Rows>
void transpose_words(Rows rows, std::size_t count, std::size_t need, std::size_t first_word,
                     std::size_t num_words, std::size_t block, std::uint32_t* words) {
    // Words wholly inside the needed bytes are copied as they are; at most one, the code's last, is
    // partial and assembled byte by byte.
    constexpr std::size_t L = V::lanes;
    const std::size_t first_byte = 4 * first_word;
    const std::size_t whole_in_code = (need - first_byte) / 4;
    const std::size_t whole = whole_in_code < num_words ? whole_in_code : num_words;
    const std::size_t partial_bytes = whole < num_words ? need - first_byte - 4 * whole : 0;
    // Four whole words of a full vector of lanes at a time go through registers (V::transpose_words4):
    // one 16-byte load per code and four aligned stores instead of a load and a store per word.
    const std::size_t grouped_words = whole / 4 * 4;
    const std::size_t grouped_lanes = count / L * L;
    for (std::size_t j0 = 0; j0 < grouped_lanes; j0 += L) {
        const std::uint8_t* lane_codes[L];
        for (std::size_t m = 0; m < L; ++m) {
            lane_codes[m] = rows.row(j0 + m) + first_byte;
        }
        for (std::size_t g = 0; g < grouped_words; g += 4) {
            V::transpose_words4(lane_codes, 4 * g, words + g * block + j0, block);
        }
    }
    // The lanes done above only need their remaining words, if any.
    const bool grouped_done = grouped_words == whole && partial_bytes == 0;
    for (std::size_t j = grouped_done ? grouped_lanes : 0; j < count; ++j) {
        const std::uint8_t* code = rows.row(j) + first_byte;
        for (std::size_t g = j < grouped_lanes ? grouped_words : 0; g < whole; ++g) {
            __builtin_memcpy(&words[g * block + j], code + 4 * g, 4);
        }
        if (partial_bytes != 0) {
            std::uint32_t word = 0;
            for (std::size_t k = 0; k < partial_bytes; ++k) {
                word |= static_cast<std::uint32_t>(code[4 * whole + k]) << (8 * k);
            }
            words[whole * block + j] = word;
        }
    }
    for (std::size_t j = count; j < block; ++j) {
        for (std::size_t g = 0; g < num_words; ++g) {
            words[g * block + j] = 0;
        }
    }
}

// Rows [0, count) of one block, count <= V::lanes * Chains.
template <class V, int Chains, class Rows>
void inner_product_block(const float* q, const float* negated, std::size_t d, Rows rows, std::size_t count,
                         float* out) {
    using reg = typename V::reg;
    using word_reg = typename V::word_reg;
    constexpr std::size_t L = V::lanes;
    constexpr std::size_t block = L * Chains;
    alignas(64) std::uint32_t words[kWindowWords * block];
    const std::size_t need = (d + 7) / 8;
    const std::size_t total_words = (d + 31) / 32;
    reg sums_f32xn[Chains];
    for (int c = 0; c < Chains; ++c) {
        sums_f32xn[c] = V::set1(0.0f);
    }
    for (std::size_t first_word = 0; first_word < total_words; first_word += kWindowWords) {
        const std::size_t left = total_words - first_word;
        const std::size_t num_words = left < kWindowWords ? left : kWindowWords;
        transpose_words<V>(rows, count, need, first_word, num_words, block, words);
        for (std::size_t g = 0; g < num_words; ++g) {
            word_reg words_u32xn[Chains];
            for (int c = 0; c < Chains; ++c) {
                words_u32xn[c] = V::load_words(words + g * block + c * L);
            }
            const std::size_t base = 32 * (first_word + g);
            const float* q_word = q + base;
            const float* negated_word = negated + base;
            if (d - base >= 32) {
                // Unrolled by 8, not 32: fully unrolled, GCC computes every term first and spills them.
#pragma GCC unroll 8
                for (int b = 0; b < 32; ++b) {
                    const reg positive_f32xn = V::set1(q_word[b]);
                    const reg negative_f32xn = V::set1(negated_word[b]);
                    for (int c = 0; c < Chains; ++c) {
                        sums_f32xn[c] = V::add(sums_f32xn[c],
                                               V::select(words_u32xn[c], b, negative_f32xn, positive_f32xn));
                    }
                }
            } else {
                const int bits = static_cast<int>(d - base);
                for (int b = 0; b < bits; ++b) {
                    const reg positive_f32xn = V::set1(q_word[b]);
                    const reg negative_f32xn = V::set1(negated_word[b]);
                    for (int c = 0; c < Chains; ++c) {
                        sums_f32xn[c] = V::add(sums_f32xn[c],
                                               V::select(words_u32xn[c], b, negative_f32xn, positive_f32xn));
                    }
                }
            }
        }
    }
    if (count == block) {
        for (int c = 0; c < Chains; ++c) {
            V::store(out + c * L, sums_f32xn[c]);
        }
        return;
    }
    alignas(64) float all[block];
    for (int c = 0; c < Chains; ++c) {
        V::store(all + c * L, sums_f32xn[c]);
    }
    for (std::size_t j = 0; j < count && j < block; ++j) {
        out[j] = all[j];
    }
}

// inner_product_block<V, chains> for a chain count known only at run time (1 .. V::chains).
template <class V, class Rows, int Chains = V::chains>
void inner_product_chains(std::size_t chains, const float* q, const float* negated, std::size_t d, Rows rows,
                          std::size_t count, float* out) {
    if constexpr (Chains > 1) {
        if (chains < static_cast<std::size_t>(Chains)) {
            inner_product_chains<V, Rows, Chains - 1>(chains, q, negated, d, rows, count, out);
            return;
        }
    }
    inner_product_block<V, Chains>(q, negated, d, rows, count, out);
}

template <class V, class Rows>
void inner_product_rows(const float* q, const float* negated, std::size_t d, Rows rows, std::size_t count,
                        float* out) {
    constexpr std::size_t block = V::lanes * V::chains;
    for (std::size_t first = 0; first < count; first += block) {
        const std::size_t in_block = count - first < block ? count - first : block;
        const std::size_t chains = (in_block + V::lanes - 1) / V::lanes;
        inner_product_chains<V>(chains, q, negated, d, rows.from(first), in_block, out + first);
    }
}

// The kernels behind AsymmetricKernels::batch_inner_product and gathered_inner_product.
template <class V>
void batch_inner_product(const float* q, const float* negated, std::size_t d, const std::uint8_t* codes,
                         std::size_t width, std::size_t rows, float* out) {
    inner_product_rows<V>(q, negated, d, StridedRows<V>{codes, width}, rows, out);
}

template <class V>
void gathered_inner_product(const float* q, const float* negated, std::size_t d,
                            const std::uint8_t* const* codes, std::size_t rows, float* out) {
    inner_product_rows<V>(q, negated, d, GatheredRows<V>{codes}, rows, out);
}

} // namespace vorn::simd_ops::lanes
