#include "ternary/ternary_vector.hpp"

namespace vorn::ternary {

std::optional<std::int8_t> TernaryVector::get(std::size_t i) const {
    if (i >= dimension) {
        return std::nullopt;
    }
    return ternary_field(packed_codes, i);
}

std::vector<std::int8_t> TernaryVector::to_list() const {
    std::vector<std::int8_t> values(dimension);
    for (std::size_t i = 0; i < dimension; ++i) {
        values[i] = ternary_field(packed_codes, i);
    }
    return values;
}

float TernaryVector::sparsity() const {
    // The counts are added as integers; the sum and the dimension are each rounded to a float
    // once. 0 / 0 gives NaN for an empty record, and 1 - NaN stays NaN.
    const float nonzero = static_cast<float>(positive_count + negative_count);
    const float total = static_cast<float>(dimension);
    return 1.0f - nonzero / total;
}

TernaryVector encode_ternary(std::span<const std::int8_t> values, float original_norm) {
    TernaryVector v;
    v.dimension = values.size();
    v.packed_codes.assign(ternary_byte_count(values.size()), 0);
    v.original_norm = original_norm;
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 0) {
            write_ternary_field(v.packed_codes, i, kCodePositive);
            ++v.positive_count;
        } else if (values[i] < 0) {
            write_ternary_field(v.packed_codes, i, kCodeNegative);
            ++v.negative_count;
        }
    }
    return v;
}

} // namespace vorn::ternary
