#include <cmath>

#include "rabitq/quantizer.hpp"

namespace vorn::rabitq {

// With q_c = query - centroid and q_r = R q_c:
//   |q - o|^2 ~ |q_c|^2 + f_add + f_rescale * <q_r, codes - c>.
Result<float> RaBitQQuantizer::approximate_l2_sqr(std::span<const float> query,
                                                  const QuantizedVector& quantized) const {
    const std::size_t d = dimension_;
    if (query.size() != d) {
        return fail(VQuantError::dimension_mismatch(d, query.size()));
    }
    // A record from a quantizer of smaller dimension has too few codes; refuse it with the same error
    // kind rather than read past its buffer. Surplus codes are ignored.
    if (quantized.codes.size() < d) {
        return fail(VQuantError::dimension_mismatch(d, quantized.codes.size()));
    }

    std::vector<float> centred(d);
    for (std::size_t i = 0; i < d; ++i) {
        centred[i] = query[i] - (centroid_ ? (*centroid_)[i] : 0.0f);
    }
    const std::vector<float> rotated = rotate(centred);

    const float c = detail::code_centre(quantized.ex_bits);
    float ip = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        ip = ip + rotated[i] * (static_cast<float>(quantized.codes[i]) - c);
    }
    float qn = 0.0f;
    for (std::size_t i = 0; i < d; ++i) {
        qn = qn + centred[i] * centred[i];
    }
    const float est = (qn + quantized.f_add) + (ip * quantized.f_rescale);
    return std::fmax(est, 0.0f); // a negative or NaN estimate gives 0
}

Result<float> RaBitQQuantizer::approximate_distance(std::span<const float> query,
                                                    const QuantizedVector& quantized) const {
    Result<float> l2 = approximate_l2_sqr(query, quantized);
    if (!l2) {
        return l2;
    }
    return std::sqrt(*l2);
}

} // namespace vorn::rabitq
