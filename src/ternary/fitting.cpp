#include "ternary/fitting.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "ternary/norm.hpp"
#include "ternary/quantizer.hpp"

namespace vorn::ternary {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Truncates a non-negative float product toward zero into a position, saturating, without ever
// converting an out-of-range float (undefined behaviour in C++).
std::size_t position_from_product(float product, std::size_t n) {
    // SIZE_MAX rounds up to a power of two as a float (2^64 here), so every float below it converts.
    constexpr float kSizeLimit = static_cast<float>(kSizeMax);
    std::size_t position;
    if (!(product > 0.0f)) { // negative, zero or NaN
        position = 0;
    } else if (product >= kSizeLimit) {
        position = kSizeMax;
    } else {
        position = static_cast<std::size_t>(product);
    }
    return std::min(position, n - 1);
}

// Asks `interrupt` before row i when i is a multiple of `rows_per_check` (steps_per_check of a row's
// values).
void check_every_rows(std::size_t i, std::size_t rows_per_check, const InterruptCheck& interrupt) {
    if (i % rows_per_check == 0) {
        interrupt.stop_if_requested();
    }
}

// Sorts `keys` ascending with `scratch` (as many elements) as the second buffer: four stable passes of
// 8 bits, least significant first, `interrupt` asked before each. The order is std::sort's (the keys are
// plain integers), in linear time and in slices short enough for Ctrl-C to stop a column of millions.
void sort_keys(std::vector<std::uint32_t>& keys, std::vector<std::uint32_t>& scratch,
               const InterruptCheck& interrupt) {
    for (unsigned shift = 0; shift < 32; shift += 8) {
        interrupt.stop_if_requested();
        std::size_t starts[257] = {};
        for (const std::uint32_t key : keys) {
            ++starts[((key >> shift) & 0xFFu) + 1];
        }
        if (std::find(std::begin(starts), std::end(starts), keys.size()) != std::end(starts)) {
            continue; // every key has the same digit here: the pass would not move any
        }
        for (std::size_t digit = 1; digit < 257; ++digit) {
            starts[digit] += starts[digit - 1];
        }
        for (const std::uint32_t key : keys) {
            scratch[starts[(key >> shift) & 0xFFu]++] = key;
        }
        keys.swap(scratch);
    }
}

// The norm of every centred training row when the quantizer normalises, so that a column can be read
// on the scale quantize compares with; empty otherwise. Works row by row through one scratch row.
std::vector<float> centred_row_norms(std::span<const float> data, std::size_t rows, std::size_t dim,
                                     const std::vector<float>& mean, const InterruptCheck& interrupt) {
    std::vector<float> norms(rows);
    std::vector<float> centred(dim);
    const std::size_t rows_per_check = steps_per_check(dim);
    for (std::size_t i = 0; i < rows; ++i) {
        check_every_rows(i, rows_per_check, interrupt);
        const float* row = data.data() + i * dim;
        for (std::size_t j = 0; j < dim; ++j) {
            centred[j] = row[j] - mean[j];
        }
        norms[i] = l2_norm(centred);
    }
    return norms;
}

// Column j of the training rows as quantize would see them, into `keys` (rows elements), sorted: centred
// by the mean and, when `row_norms` is not empty, divided by its row's norm unless quantize would leave
// that row as it is.
void sorted_column_keys(std::span<const float> data, std::size_t rows, std::size_t dim, std::size_t j,
                        float mean, const std::vector<float>& row_norms, std::vector<std::uint32_t>& keys,
                        std::vector<std::uint32_t>& scratch, const InterruptCheck& interrupt) {
    for (std::size_t i = 0; i < rows; ++i) {
        check_every_rows(i, steps_per_check(1), interrupt);
        float value = data[i * dim + j] - mean;
        if (!row_norms.empty() && divides_by_norm(row_norms[i])) {
            value = value / row_norms[i];
        }
        keys[i] = total_order_key(std::bit_cast<std::uint32_t>(value));
    }
    sort_keys(keys, scratch, interrupt);
}

float float_from_key(std::uint32_t key) {
    return std::bit_cast<float>(float_bits_from_key(key));
}

} // namespace

ThresholdPositions threshold_positions(std::size_t n, float target_sparsity) {
    const float m = static_cast<float>(n);
    const float tail = (1.0f - target_sparsity) * 0.5f;
    const float low_product = tail * m;
    const float high_product = (1.0f - tail) * m;
    return {position_from_product(low_product, n), position_from_product(high_product, n)};
}

void sort_total_order(std::span<float> values) {
    std::vector<std::uint32_t> keys(values.size());
    std::vector<std::uint32_t> scratch(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        keys[i] = total_order_key(std::bit_cast<std::uint32_t>(values[i]));
    }
    sort_keys(keys, scratch, InterruptCheck());
    for (std::size_t i = 0; i < values.size(); ++i) {
        values[i] = float_from_key(keys[i]);
    }
}

Result<void> TernaryQuantizer::fit(std::span<const float> data, std::size_t n,
                                   const InterruptCheck& interrupt) {
    const std::size_t dim = dimension_;
    // A count whose product with the dimension does not fit in size_t can never match a buffer
    // length; the error reports SIZE_MAX as the expected length instead of a wrapped product.
    const bool overflows = dim != 0 && n > kSizeMax / dim;
    const std::size_t expected = overflows ? kSizeMax : n * dim;
    if (overflows || data.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, data.size()));
    }
    // Without training vectors the mean would be 0 / 0 in every dimension and no column would have
    // an element to pick as a threshold, so refuse before anything is stored. (With dimension 0
    // there is nothing to divide or pick, and the fit succeeds with empty results.)
    if (n == 0 && dim != 0) {
        return fail(VQuantError::other("cannot fit on zero training vectors"));
    }

    // Every loop below is bounded by the data: with no columns there is nothing in a row to read, so
    // a huge n with dimension 0 (which passes the length check with an empty buffer) costs nothing.
    const std::size_t rows = dim == 0 ? 0 : n;

    // Everything is built in locals and committed by move at the end, so a failure (including an
    // allocation failure) leaves the quantizer as it was.
    std::vector<float> mean(dim, 0.0f);
    const std::size_t rows_per_check = steps_per_check(dim);
    for (std::size_t i = 0; i < rows; ++i) {
        check_every_rows(i, rows_per_check, interrupt);
        const float* row = data.data() + i * dim;
        for (std::size_t j = 0; j < dim; ++j) {
            mean[j] = mean[j] + row[j];
        }
    }
    const float count = static_cast<float>(n);
    for (float& value : mean) {
        value = value / count;
    }

    std::optional<std::vector<ThresholdPair>> pairs;
    if (target_sparsity_) {
        std::vector<ThresholdPair>& built = pairs.emplace();
        built.reserve(dim);
        // quantize compares normalised values with the pairs when it normalises, so the pairs are
        // read from the training rows normalised the same way.
        const std::vector<float> row_norms =
            normalize_ ? centred_row_norms(data, rows, dim, mean, interrupt) : std::vector<float>{};
        // n > 0 whenever there is a column to read: n == 0 was refused above unless dim == 0.
        const ThresholdPositions pos =
            dim != 0 ? threshold_positions(n, *target_sparsity_) : ThresholdPositions{0, 0};
        // One column at a time through the same two buffers.
        std::vector<std::uint32_t> keys(dim != 0 ? rows : 0);
        std::vector<std::uint32_t> scratch(keys.size());
        for (std::size_t j = 0; j < dim; ++j) {
            sorted_column_keys(data, rows, dim, j, mean[j], row_norms, keys, scratch, interrupt);
            built.push_back(ThresholdPair{float_from_key(keys[pos.low]), float_from_key(keys[pos.high])});
        }
    }

    training_mean_ = std::move(mean);
    if (pairs) {
        dimension_thresholds_ = std::move(pairs);
    }
    return {};
}

} // namespace vorn::ternary
