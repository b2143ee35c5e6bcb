// Codes in lanes: the storage of the RaBitQ and ternary indexes.
//
// Each code is a little-endian stream of `bits` bits per dimension (dimension i at bits i * bits ..
// i * bits + bits - 1), cut into 32-bit words: words_per_code = ceil(dimension * bits / 32). A group of
// 32 dimensions is exactly `bits` words, so the streams stay tightly packed. Codes go in blocks of 16,
// and the words of a block are interleaved: word w of the code in lane l sits at
//
//     words[(block * words_per_code + w) * 16 + l]
//
// so one 64-byte load gives word w of all sixteen lanes. Beside the words, each code has
// `factors_per_code` floats (RaBitQ: f_add and f_rescale; ternary: the norm), also in blocks:
//
//     factors[(block * factors_per_code + f) * 16 + l]
//
// The lanes past the last code of the last block are zero. The layout depends on nothing but these
// counts: the same codes give the same bytes on every machine (words are stored little-endian, as
// every supported machine runs them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/storage/flat_array.hpp"

namespace vorn::index {

inline constexpr std::size_t kBlockLanes = 16;

// ceil(dimension * bits / 32), without overflow for any dimension a quantizer accepts.
constexpr std::size_t stream_words(std::size_t dimension, std::size_t bits) {
    return dimension / 32 * bits + (dimension % 32 * bits + 31) / 32;
}

constexpr std::size_t block_count(std::size_t codes) {
    return codes / kBlockLanes + (codes % kBlockLanes != 0 ? 1 : 0);
}

class LaneCodes {
public:
    LaneCodes(std::size_t dimension, std::size_t bits, std::size_t factors_per_code)
        : dimension_(dimension), bits_(bits), words_per_code_(stream_words(dimension, bits)),
          factors_per_code_(factors_per_code) {}

    // Codes over borrowed arrays (`owner` keeps them alive; the first append copies them). The arrays
    // must have exactly the lengths that `size` codes give, else DimensionMismatch {expected length,
    // given length}, words first.
    static Result<LaneCodes> borrow(std::size_t dimension, std::size_t bits, std::size_t factors_per_code,
                                    std::size_t size, std::span<const std::uint32_t> words,
                                    std::span<const float> factors, std::shared_ptr<const void> owner);

    std::size_t dimension() const { return dimension_; }
    std::size_t bits() const { return bits_; }
    std::size_t words_per_code() const { return words_per_code_; }
    std::size_t factors_per_code() const { return factors_per_code_; }
    // Bytes of one code and its factors (a block of 16 holds 16 of them).
    std::size_t bytes_per_code() const {
        return (words_per_code_ + factors_per_code_) * sizeof(std::uint32_t);
    }
    std::size_t size() const { return size_; }
    std::size_t blocks() const { return block_count(size_); }
    std::span<const std::uint32_t> words() const { return words_.view(); }
    std::span<const float> factors() const { return factors_.view(); }
    std::size_t nbytes() const { return words_.nbytes() + factors_.nbytes(); }

    // Makes both arrays one immutable snapshot (FlatArray::share): words() and factors() stay valid and
    // unchanged for as long as the returned owner lives; the next append copies them.
    std::shared_ptr<const void> share();

    // Appends `count` zero codes; returns the index of the first. Throws std::bad_alloc, or Interrupted
    // when `interrupt` stops the growth (FlatArray::grow), and then leaves the codes as they were.
    // Appending nothing changes nothing (borrowed arrays stay borrowed).
    std::size_t append_zeros(std::size_t count, const InterruptCheck& interrupt = InterruptCheck());
    // Takes back the last `count` codes (a failed append); never allocates.
    void drop_last(std::size_t count);

    // Appends `count` zero codes and has fill(first) write them (set_code), `first` being the index of
    // the first. When fill throws (an interrupted add), the codes are taken back before the exception
    // passes on: the codes are then exactly as they were (all or nothing).
    template <class Fill>
    void append(std::size_t count, const InterruptCheck& interrupt, Fill&& fill) {
        const std::size_t first = append_zeros(count, interrupt);
        try {
            fill(first);
        } catch (...) {
            drop_last(count);
            throw;
        }
    }

    // Writes code `index` (appended before): its stream of words_per_code() words, and its factors.
    // Codes in different lanes may be written from different threads at the same time.
    void set_code(std::size_t index, const std::uint32_t* stream, const float* factors);

private:
    std::size_t dimension_;
    std::size_t bits_;
    std::size_t words_per_code_;
    std::size_t factors_per_code_;
    std::size_t size_ = 0;
    FlatArray<std::uint32_t> words_;
    FlatArray<float> factors_;
};

// Streams of `bits` bits per value, built one value at a time into a zeroed buffer of stream_words
// words.
inline void put_stream_value(std::uint32_t* stream, std::size_t i, std::size_t bits, std::uint32_t value) {
    const std::size_t at = i * bits;
    const std::size_t word = at / 32;
    const std::size_t shift = at % 32;
    stream[word] |= value << shift;
    if (shift + bits > 32) {
        stream[word + 1] |= value >> (32 - shift);
    }
}

} // namespace vorn::index
