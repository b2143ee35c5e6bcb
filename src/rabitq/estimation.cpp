// Estimating the squared distance between a float query q and the vector o a record encodes.
//
// With q_c = q - centroid, q_r = R q_c, r the record's rotated residual and x its centred codes
// (codes - c, c = 2^ex_bits - 0.5), |q - o|^2 = |q_c|^2 + |r|^2 - 2 <q_r, r>, and <q_r, r> is estimated
// as |r|^2 <q_r, x> / <r, x>; the record stores f_add = |r|^2 and f_rescale = -2 |r|^2 / <r, x>, so
//   estimate = (|q_c|^2 + f_add) + f_rescale * <q_r, x>,
// rounded in that order. Both sums run in 32-bit floats from +0.0 in index order, each product rounded
// before it is added. A negative or NaN estimate reads 0.
#include <cmath>

#include "rabitq/packed_codes.hpp"
#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {

Result<PreparedQuery> RaBitQQuantizer::prepare_query(std::span<const float> query) const {
    const std::size_t d = dimension_;
    if (query.size() != d) {
        return fail(VQuantError::dimension_mismatch(d, query.size()));
    }
    std::vector<float> centred(d);
    for (std::size_t i = 0; i < d; ++i) {
        centred[i] = query[i] - (centroid_ ? (*centroid_)[i] : 0.0f);
    }
    float norm_sq = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        norm_sq = norm_sq + centred[i] * centred[i];
    }
    std::vector<float> rotated = rotate(centred);
    // The centred copy becomes the kept query: one allocation fewer.
    std::copy(query.begin(), query.end(), centred.begin());
    return PreparedQuery(std::move(centred), std::move(rotated), norm_sq);
}

Result<float> RaBitQQuantizer::approximate_l2_sqr(std::span<const float> query,
                                                  QuantizedVectorView quantized) const {
    const Result<PreparedQuery> prepared = prepare_query(query);
    if (!prepared) {
        return fail(prepared.error());
    }
    return rabitq::approximate_l2_sqr(*prepared, quantized);
}

Result<float> RaBitQQuantizer::approximate_distance(std::span<const float> query,
                                                    QuantizedVectorView quantized) const {
    const Result<PreparedQuery> prepared = prepare_query(query);
    if (!prepared) {
        return fail(prepared.error());
    }
    return rabitq::approximate_distance(*prepared, quantized);
}

// With q_c = query - centroid and q_r = R q_c:
//   |q - o|^2 ~ |q_c|^2 + f_add + f_rescale * <q_r, codes - c>.
// The codes are read eight at a time from the packed streams; the inner product still adds one term
// per dimension in index order.
Result<float> approximate_l2_sqr(const PreparedQuery& query, QuantizedVectorView quantized) {
    const std::size_t d = query.dimension();
    // A record from a quantizer of smaller dimension has too few codes; refuse it with the same error
    // kind rather than read past its streams. Surplus codes are ignored.
    if (quantized.dimension() < d) {
        return fail(VQuantError::dimension_mismatch(d, quantized.dimension()));
    }
    const float c = detail::code_centre(quantized.ex_bits());
    const detail::CombinedCodeGroups groups(quantized.binary_codes(), quantized.extended_codes(),
                                            quantized.ex_bits());
    const float* rotated = query.rotated().data();
    float ip = 0.0f;
    for (std::size_t first = 0; first < d; first += 8) {
        const detail::CodeGroup codes = groups.group(first / 8);
        const std::size_t group = d - first < 8 ? d - first : 8;
        for (std::size_t j = 0; j < group; ++j) {
            ip = ip + rotated[first + j] * (static_cast<float>(codes.code(j)) - c);
        }
    }
    const float est = (query.centred_norm_sq() + quantized.f_add()) + (ip * quantized.f_rescale());
    return std::fmax(est, 0.0f); // a negative or NaN estimate gives 0
}

Result<float> approximate_distance(const PreparedQuery& query, QuantizedVectorView quantized) {
    Result<float> l2 = approximate_l2_sqr(query, quantized);
    if (!l2) {
        return l2;
    }
    return std::sqrt(*l2);
}

} // namespace vorn::rabitq
