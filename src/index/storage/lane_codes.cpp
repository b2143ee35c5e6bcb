/*
 * Builds, grows, shrinks and writes the blocked lane layout. borrow wraps external arrays after
 * checking their lengths. append_zeros and drop_last keep both arrays at whole blocks for size_
 * codes, and set_code scatters one code's words and factors into its lane. The append template
 * pairs append_zeros with drop_last so that a failed fill can be undone.
 */
#include "index/storage/lane_codes.hpp"

#include <utility>

namespace vorn::index {

Result<LaneCodes> LaneCodes::borrow(std::size_t dimension, std::size_t bits, std::size_t factors_per_code,
                                    std::size_t size, std::span<const std::uint32_t> words,
                                    std::span<const float> factors, std::shared_ptr<const void> owner) {
    LaneCodes codes(dimension, bits, factors_per_code);
    const std::size_t blocks = block_count(size);
    // Lengths always cover whole blocks. For example, 20 codes give 2 blocks, so with 3 words per
    // code the words array must hold 2 * 3 * 16 = 96 words.
    const std::size_t expected_words = blocks * codes.words_per_code_ * kBlockLanes;
    const std::size_t expected_factors = blocks * factors_per_code * kBlockLanes;
    if (words.size() != expected_words) {
        return fail(VQuantError::dimension_mismatch(expected_words, words.size()));
    }
    if (factors.size() != expected_factors) {
        return fail(VQuantError::dimension_mismatch(expected_factors, factors.size()));
    }
    codes.words_ = FlatArray<std::uint32_t>(words, owner);
    // owner is copied into the words array and then moved into the factors array, so both arrays
    // hold it.
    codes.factors_ = FlatArray<float>(factors, std::move(owner));
    codes.size_ = size;
    return codes;
}

std::shared_ptr<const void> LaneCodes::share() {
    using Owners = std::pair<std::shared_ptr<const void>, std::shared_ptr<const void>>;
    // The pair holds the owners of both arrays, so the one returned pointer keeps both snapshots
    // alive.
    return std::make_shared<const Owners>(words_.share(), factors_.share());
}

std::size_t LaneCodes::append_zeros(std::size_t count, const InterruptCheck& interrupt) {
    const std::size_t first = size_;
    if (count == 0) {
        return first;
    }
    const std::size_t blocks = block_count(size_ + count);
    // Both arrays grow before anything is counted; when the second growth fails (or is interrupted),
    // the first is cut back, so that the arrays keep the lengths size() gives (what a save writes).
    const std::size_t words_before = words_.size();
    words_.grow(blocks * words_per_code_ * kBlockLanes, interrupt);
    try {
        factors_.grow(blocks * factors_per_code_ * kBlockLanes, interrupt);
    } catch (...) {
        words_.truncate(words_before);
        throw;
    }
    size_ += count;
    return first;
}

void LaneCodes::drop_last(std::size_t count) {
    if (count == 0) {
        return;
    }
    // count must not exceed size_. The arrays are cut back to the whole blocks that the remaining
    // codes need.
    size_ -= count;
    const std::size_t blocks = block_count(size_);
    words_.truncate(blocks * words_per_code_ * kBlockLanes);
    factors_.truncate(blocks * factors_per_code_ * kBlockLanes);
    // The lanes past the new last code of the last block were written; zero them again.
    if (size_ % kBlockLanes != 0) {
        // With 20 codes left, block 1 keeps lanes 0 to 3, and lanes 4 to 15 of every word row and
        // factor row are set back to zero.
        const std::size_t block = size_ / kBlockLanes;
        for (std::size_t lane = size_ % kBlockLanes; lane < kBlockLanes; ++lane) {
            for (std::size_t w = 0; w < words_per_code_; ++w) {
                words_.owned_data()[(block * words_per_code_ + w) * kBlockLanes + lane] = 0;
            }
            for (std::size_t f = 0; f < factors_per_code_; ++f) {
                factors_.owned_data()[(block * factors_per_code_ + f) * kBlockLanes + lane] = 0.0f;
            }
        }
    }
}

void LaneCodes::set_code(std::size_t index, const std::uint32_t* stream, const float* factors) {
    const std::size_t block = index / kBlockLanes;
    const std::size_t lane = index % kBlockLanes;
    // words points at word 0 of this lane. Each further word of the same code sits 16 entries on,
    // one row of the block at a time, and the factors follow the same stride.
    std::uint32_t* words = words_.owned_data() + block * words_per_code_ * kBlockLanes + lane;
    for (std::size_t w = 0; w < words_per_code_; ++w) {
        words[w * kBlockLanes] = stream[w];
    }
    float* block_factors = factors_.owned_data() + block * factors_per_code_ * kBlockLanes + lane;
    for (std::size_t f = 0; f < factors_per_code_; ++f) {
        block_factors[f * kBlockLanes] = factors[f];
    }
}

} // namespace vorn::index
