#include "rabitq/quantizer.hpp"

#include <cstdint>
#include <new>

#include "rabitq/apply_rotation.hpp"
#include "rabitq/shared_rotation.hpp"

namespace vorn::rabitq {

Result<RaBitQQuantizer> RaBitQQuantizer::with_config(std::size_t dimension, std::uint64_t seed,
                                                     RaBitQConfig config, const InterruptCheck& interrupt) {
    if (Result<void> checked = check_shape(dimension, config); !checked) {
        return fail(checked.error());
    }
    // A rotation whose element count overflows or exceeds what a vector can hold could never be
    // allocated; report it as allocation failure (std::bad_alloc, which the Python layer turns into
    // MemoryError) before touching memory, rather than letting a wrapped product allocate too little.
    std::size_t elements = 0;
    if (__builtin_mul_overflow(dimension, dimension, &elements) ||
        elements > std::vector<float>().max_size()) {
        throw std::bad_alloc();
    }
    return RaBitQQuantizer(dimension, seed, config, shared_rotation(dimension, seed, interrupt));
}

RaBitQQuantizer::RaBitQQuantizer(std::size_t dimension, std::uint64_t seed, RaBitQConfig config,
                                 std::shared_ptr<const std::vector<float>> rotation)
    : dimension_(dimension), seed_(seed), config_(config), rotation_transposed_(std::move(rotation)) {}

Result<void> RaBitQQuantizer::set_centroid(std::vector<float> centroid) {
    if (centroid.size() != dimension_) {
        return fail(VQuantError::dimension_mismatch(dimension_, centroid.size()));
    }
    centroid_ = std::move(centroid);
    ++centroid_version_;
    return {};
}

Result<void> RaBitQQuantizer::fit(std::span<const float> vectors, std::size_t num_vectors,
                                  const InterruptCheck& interrupt) {
    std::size_t expected = 0;
    // When num_vectors * dimension overflows no buffer can match it; SIZE_MAX is reported as the
    // expected length, the closest representable value.
    const bool overflow = __builtin_mul_overflow(num_vectors, dimension_, &expected);
    if (overflow) {
        expected = SIZE_MAX;
    }
    if (overflow || vectors.size() != expected) {
        return fail(VQuantError::dimension_mismatch(expected, vectors.size()));
    }
    std::vector<float> sum(dimension_, 0.0f);
    const std::size_t rows_per_check = steps_per_check(dimension_);
    for (std::size_t v = 0; v < num_vectors; ++v) {
        if (v % rows_per_check == 0) {
            interrupt.stop_if_requested();
        }
        const float* row = vectors.data() + v * dimension_;
        for (std::size_t j = 0; j < dimension_; ++j) {
            sum[j] = row[j] + sum[j];
        }
    }
    // No vectors: 0 / 0 makes every element NaN.
    const float n = static_cast<float>(num_vectors);
    for (float& s : sum) {
        s = s / n;
    }
    centroid_ = std::move(sum);
    ++centroid_version_;
    return {};
}

std::vector<float> RaBitQQuantizer::rotate(std::span<const float> x) const {
    return apply_rotation_transposed(x, *rotation_transposed_, dimension_);
}

} // namespace vorn::rabitq
