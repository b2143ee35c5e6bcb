/*
 * Converts ternary vectors and quantizers to and from byte states inside the
 * StateWriter/StateReader envelope. Each writer emits the fixed fields first, then the variable
 * lists with no count before them. Each loader first opens the envelope with its class name and
 * fixed byte count, then reads the fixed fields. It then requires the remaining length to match
 * what those fields imply before reading any list. Last, it re-checks what the writers guarantee:
 * valid codes, zero padding and flag dependencies.
 */
#include "ternary/state.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/serial_state.hpp"

namespace vorn::ternary {

namespace {

// The class names appear in refusal texts such as "invalid TernaryVector state: ...".
constexpr const char* kVectorClass = "TernaryVector";
constexpr const char* kQuantizerClass = "TernaryQuantizer";
// dimension, original_norm.
constexpr std::size_t kVectorFixedBytes = 8 + 4;
// dimension, threshold_high, threshold_low, normalize, target flag, target, mean flag, pairs flag.
constexpr std::size_t kQuantizerFixedBytes = 8 + 4 + 4 + 1 + 1 + 4 + 1 + 1;

} // namespace

std::vector<std::byte> vector_state(const TernaryVector& record) {
    StateWriter state;
    state.u64(record.dimension);
    state.f32(record.original_norm);
    // No length is written; the loader derives the code byte count from the dimension.
    state.bytes(std::as_bytes(std::span(record.packed_codes)));
    return std::move(state).take();
}

Result<TernaryVector> vector_from_state(std::span<const std::byte> state) {
    // open refuses states shorter than the fixed fields, so the u64 and f32 reads below stay in
    // bounds.
    Result<StateReader> opened = StateReader::open(state, kVectorClass, kVectorFixedBytes);
    if (!opened) {
        return fail(opened.error());
    }
    StateReader& reader = *opened;
    TernaryVector record;
    record.dimension = reader.u64();
    record.original_norm = reader.f32();
    // An exact match is required: dimension 10 needs 3 code bytes, and 2 or 4 remaining bytes are
    // refused.
    if (Result<void> sized = reader.expect_rest(ternary_byte_count(record.dimension)); !sized) {
        return fail(sized.error());
    }
    const std::span<const std::byte> codes = reader.rest();
    record.packed_codes.resize(codes.size());
    for (std::size_t i = 0; i < codes.size(); ++i) {
        record.packed_codes[i] = static_cast<std::uint8_t>(codes[i]);
    }
    // Every field of the last byte is read: the ones past the dimension must be 00.
    for (std::size_t i = 0; i < 4 * codes.size(); ++i) {
        // Field i sits in byte i / 4 at shift 2*(i % 4); for example, i = 5 is byte 1, bits 2-3.
        const std::uint8_t code = (record.packed_codes[i / 4] >> (2 * (i % 4))) & 0b11u;
        if (code == kCodeZero) {
            continue;
        }
        if (code != kCodePositive && code != kCodeNegative) {
            return fail(reader.invalid("code 11 at index " + std::to_string(i)));
        }
        // With dimension 10, fields 10 and 11 of byte 2 must be 00, so padding can never be
        // counted.
        if (i >= record.dimension) {
            return fail(reader.invalid("a non-zero code past the dimension"));
        }
        // The counts are not stored, so they are rebuilt here from the validated codes.
        ++(code == kCodePositive ? record.positive_count : record.negative_count);
    }
    return record;
}

std::vector<std::byte> quantizer_state(const TernaryQuantizer& quantizer) {
    const std::optional<float> target = quantizer.target_sparsity();
    const auto& mean = quantizer.training_mean();
    const auto& pairs = quantizer.dimension_thresholds();
    StateWriter state;
    state.u64(quantizer.dimension());
    state.f32(quantizer.threshold_high());
    state.f32(quantizer.threshold_low());
    state.flag(quantizer.normalize());
    state.flag(target.has_value());
    // An absent target is written as +0.0, which the loader's f32_if demands when the flag is 0.
    state.f32(target.value_or(0.0f));
    state.flag(mean.has_value());
    state.flag(pairs.has_value());
    if (mean) {
        state.f32s(*mean);
    }
    if (pairs) {
        for (const ThresholdPair& pair : *pairs) {
            state.f32(pair.low);
            state.f32(pair.high);
        }
    }
    return std::move(state).take();
}

Result<TernaryQuantizer> quantizer_from_state(std::span<const std::byte> state) {
    Result<StateReader> opened = StateReader::open(state, kQuantizerClass, kQuantizerFixedBytes);
    if (!opened) {
        return fail(opened.error());
    }
    StateReader& reader = *opened;
    const std::uint64_t dimension = reader.u64();
    const float threshold_high = reader.f32();
    const float threshold_low = reader.f32();
    const bool normalize = reader.flag("normalize");
    const bool has_target = reader.flag("target sparsity");
    // The four bytes are consumed whether or not the flag is set, keeping the fixed layout.
    const std::optional<float> target = reader.f32_if(has_target, "target sparsity");
    const bool has_mean = reader.flag("training mean");
    const bool has_pairs = reader.flag("dimension thresholds");
    // The flag reads record only their first fault, so it is checked once here, after all the
    // fixed fields.
    if (reader.fault()) {
        return fail(*reader.fault());
    }
    // fit sets the pairs together with the mean and the target, so pairs alone cannot come from a
    // writer.
    if (has_pairs && !(has_mean && has_target)) {
        return fail(reader.invalid("dimension thresholds without a training mean and a target sparsity"));
    }
    const std::size_t floats_per_dimension = (has_mean ? 1 : 0) + (has_pairs ? 2 : 0);
    // saturating_size(a, b, 0) is a*b clamped to SIZE_MAX. Dimension 3 with mean and pairs needs
    // 12*3 = 36 bytes. A huge dimension saturates and fails instead of wrapping.
    if (Result<void> sized = reader.expect_rest(saturating_size(4 * floats_per_dimension, dimension, 0));
        !sized) {
        return fail(sized.error());
    }
    // The dimension alone allocates nothing, so an unfitted quantizer of any dimension loads.
    TernaryQuantizer quantizer(dimension, threshold_high, threshold_low, normalize, target);
    if (has_mean) {
        quantizer.training_mean_ = reader.f32s(dimension);
    }
    if (has_pairs) {
        // 2 * dimension cannot overflow here, because the length check above bounded it.
        const std::vector<float> values = reader.f32s(2 * dimension);
        std::vector<ThresholdPair> pairs(dimension);
        for (std::size_t i = 0; i < dimension; ++i) {
            // Pairs are stored interleaved: the even float is low and the odd float is high.
            pairs[i] = {values[2 * i], values[2 * i + 1]};
        }
        quantizer.dimension_thresholds_ = std::move(pairs);
    }
    return quantizer;
}

} // namespace vorn::ternary
