// A query made ready for estimates against many records: centred on the quantizer's centroid and
// rotated once, with everything of the estimate that depends only on the query and the quantizer.
// RaBitQQuantizer::prepare_query makes one; approximate_l2_sqr(prepared, record) then costs one pass
// over the record's packed codes and gives the same bits as the quantizer's plain estimate.
#pragma once

#include <cstddef>
#include <cstring>
#include <span>
#include <vector>

#include "common/vquant_error.hpp"
#include "rabitq/quantized_vector.hpp"

namespace vorn::rabitq {

class PreparedQuery {
public:
    PreparedQuery(std::vector<float> query, std::vector<float> rotated, float centred_norm_sq)
        : query_(std::move(query)), rotated_(std::move(rotated)), centred_norm_sq_(centred_norm_sq) {}

    std::size_t dimension() const { return query_.size(); }
    // The float32 query as it was given.
    std::span<const float> query() const { return query_; }
    // R (query - centroid).
    std::span<const float> rotated() const { return rotated_; }
    // Sum of (query[i] - centroid[i])^2 in index order.
    float centred_norm_sq() const { return centred_norm_sq_; }

    // True when `query` has exactly the float32 bits this was prepared from (so -0.0 differs from 0.0
    // and NaNs compare by payload).
    bool made_from(std::span<const float> query) const {
        return query.size() == query_.size() &&
               std::memcmp(query.data(), query_.data(), query.size_bytes()) == 0;
    }

private:
    std::vector<float> query_;
    std::vector<float> rotated_;
    float centred_norm_sq_;
};

// |q - o|^2 ~ |q_c|^2 + f_add + f_rescale * <q_r, codes - c>, clamped below at 0 (a NaN gives 0). Reads
// the first query.dimension() codes of the record; a record with fewer gives DimensionMismatch
// {query dimension, record dimension}.
Result<float> approximate_l2_sqr(const PreparedQuery& query, QuantizedVectorView quantized);

// The correctly rounded square root of approximate_l2_sqr; its errors pass through unchanged.
Result<float> approximate_distance(const PreparedQuery& query, QuantizedVectorView quantized);

} // namespace vorn::rabitq
