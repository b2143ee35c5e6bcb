// RaBitQ quantizer core: a seeded orthogonal rotation, an optional centroid, and the operations that
// quantize a vector and estimate distances from its codes. Plain C++ with value results; a Python
// wrapper owns one instance and maps the errors.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "rabitq/config.hpp"
#include "rabitq/prepared_query.hpp"
#include "rabitq/quantized_vector.hpp"

namespace vorn::rabitq {

class RaBitQQuantizer {
public:
    // Checks the shape (check_shape in config.hpp: the dimension, then total_bits) and builds the
    // dimension x dimension rotation from the seed, an O(dimension^3) work that `interrupt` can abandon.
    // Throws std::bad_alloc when the rotation cannot be allocated, and Interrupted, having freed
    // everything, when `interrupt` asks to stop.
    static Result<RaBitQQuantizer> with_config(std::size_t dimension, std::uint64_t seed, RaBitQConfig config,
                                               const InterruptCheck& interrupt = InterruptCheck());

    // Replaces the centroid. DimensionMismatch {dimension, centroid.size()} leaves the old one in place.
    Result<void> set_centroid(std::vector<float> centroid);

    // Replaces the centroid by the element-wise mean of `num_vectors` row-major vectors. A length
    // other than num_vectors * dimension gives DimensionMismatch and leaves the centroid unchanged, and so
    // does Interrupted when `interrupt` (asked every few tens of microseconds of work) stops it.
    Result<void> fit(std::span<const float> vectors, std::size_t num_vectors,
                     const InterruptCheck& interrupt = InterruptCheck());

    // Centres on the centroid (zero vector when none is set), rotates and encodes. DimensionMismatch
    // {dimension, vector.size()} for a vector of the wrong length.
    Result<QuantizedVector> quantize(std::span<const float> vector) const;

    // Size of this quantizer's records: record_bytes(dimension, total_bits - 1).
    std::size_t record_size() const;

    // quantize, written into `record` (record_size() bytes, aligned for the header, for example the
    // tail of a Python object): the header is constructed at its start and every byte is written.
    // A record of another size is a broken invariant (InvariantFailure).
    Result<void> quantize_into(std::span<const float> vector, std::span<std::byte> record) const;

    // The work of quantize, without a length check. Uses the first min(vector.size(), centroid.size())
    // elements of both; residual elements past that count as zero.
    QuantizedVector quantize_with_centroid(std::span<const float> vector,
                                           std::span<const float> centroid) const;

    // Extended codes (0 .. 2^ex_bits - 1) of a rotated residual r, negative components mirrored.
    // An empty or near-zero r gives `dimension` zeros.
    std::vector<std::uint16_t> compute_extended_codes(std::span<const float> r, std::size_t ex_bits) const;

    // The query centred and rotated for estimates (see prepared_query.hpp). DimensionMismatch
    // {dimension, query.size()} for a query of the wrong length.
    Result<PreparedQuery> prepare_query(std::span<const float> query) const;

    // Estimated squared Euclidean distance between `query` and the vector that `quantized` encodes,
    // clamped below at 0: prepare_query, then approximate_l2_sqr(prepared, quantized).
    // DimensionMismatch {dimension, query.size()} for a query of the wrong length, or {dimension,
    // quantized.dimension()} for a record of a smaller dimension.
    Result<float> approximate_l2_sqr(std::span<const float> query, QuantizedVectorView quantized) const;

    // The correctly rounded square root of approximate_l2_sqr; its errors pass through unchanged.
    Result<float> approximate_distance(std::span<const float> query, QuantizedVectorView quantized) const;

    std::size_t dimension() const { return dimension_; }
    const RaBitQConfig& config() const { return config_; }
    // The seed the rotation was built from: with the dimension it rebuilds the rotation bit for bit, so
    // it is what a saved quantizer keeps instead of the matrix.
    std::uint64_t seed() const { return seed_; }
    // The dimension x dimension rotation R, column-major (R[i][k] at k * dimension + i): the layout the
    // rotation kernels read. transpose_rotation gives the row-major matrix back.
    std::span<const float> rotation_transposed() const { return *rotation_transposed_; }
    // Counts the successful set_centroid and fit calls: a preparation made at another count used
    // another centroid.
    std::uint64_t centroid_version() const { return centroid_version_; }
    // The centroid, or nullopt before the first successful set_centroid or fit.
    std::optional<std::span<const float>> centroid() const {
        if (!centroid_) {
            return std::nullopt;
        }
        return std::span<const float>(*centroid_);
    }

private:
    RaBitQQuantizer(std::size_t dimension, std::uint64_t seed, RaBitQConfig config,
                    std::shared_ptr<const std::vector<float>> rotation);

    // R x for a vector of `dimension` elements, bit for bit apply_rotation(x, R, dimension()).
    // Every rotation of the quantizer goes through here.
    std::vector<float> rotate(std::span<const float> x) const;

    // quantize_with_centroid into a record block of record_size() bytes; no centroid counts as the zero
    // vector.
    void write_record(std::span<const float> vector, std::optional<std::span<const float>> centroid,
                      std::byte* record) const;

    // The grid of the extended codes of one residual r: its normalised magnitudes and the scale.
    struct ExtendedScale {
        const float* magnitudes; // |r[i]| / |r|, held per thread until the next search
        double t;
        std::int32_t max_code;

        // The extended codes of r (the residual these magnitudes came from) into codes[0 .. r.size()).
        void codes(std::span<const float> r, std::uint16_t* codes) const;
    };

    // Normalises r (given sum_sq = sum of r[i]^2 in index order) and finds its scale. Nothing when r is
    // empty or its norm is at most 2^-23: every extended code is then 0.
    std::optional<ExtendedScale> extended_scale(std::span<const float> r, std::size_t ex_bits,
                                                float sum_sq) const;

    std::size_t dimension_;
    std::uint64_t seed_;
    RaBitQConfig config_;
    // R column-major; immutable, and shared with the other quantizers of the same dimension and seed
    // (shared_rotation.hpp).
    std::shared_ptr<const std::vector<float>> rotation_transposed_;
    std::optional<std::vector<float>> centroid_;
    std::uint64_t centroid_version_ = 0;
};

} // namespace vorn::rabitq
