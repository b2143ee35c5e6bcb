// Throwaway scalar stand-in of the index core, so that the binding can be tested before the real core
// lands: brute force over the per-call functions. Deleted when the index core is merged.
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "index/binary_index.hpp"
#include "index/rabitq_index.hpp"
#include "index/rerank.hpp"
#include "index/ternary_index.hpp"
#include "rabitq/prepared_query.hpp"
#include "simd_ops/binary.hpp"
#include "ternary/kernels.hpp"

namespace vorn::index {

namespace {

// Whether (a, ia) ranks before (b, ib). For floats every NaN ranks after every number and NaNs are
// ordered among themselves by id. Equal values, -0.0 and +0.0 included, go to the smaller id.
// Otherwise the ranking decides: smaller first when ascending, larger first when descending.
template <class D>
bool better(D a, std::int64_t ia, D b, std::int64_t ib, Ranking r) {
    if constexpr (std::is_floating_point_v<D>) {
        const bool na = std::isnan(a), nb = std::isnan(b);
        if (na || nb) {
            return na != nb ? nb : ia < ib;
        }
    }
    if (a == b) {
        return ia < ib;
    }
    return r == Ranking::ascending ? a < b : a > b;
}

// Brute force on one thread: for each query it scores every code i (its id is i), sorts all ids by
// `better` and copies the first min(k, size). Slots past `size` keep `worst` and id -1.
template <class D, class Score>
Neighbors<D> top_k(std::size_t queries, std::size_t size, std::size_t k, Ranking r, D worst, Score&& score) {
    // Every slot starts as padding, so a short index needs no special case in the copy below.
    Neighbors<D> out{queries, k, std::vector<D>(queries * k, worst), std::vector<std::int64_t>(queries * k, -1)};
    std::vector<D> d(size);
    std::vector<std::int64_t> ids(size);
    for (std::size_t q = 0; q < queries; ++q) {
        for (std::size_t i = 0; i < size; ++i) {
            d[i] = score(q, i);
            ids[i] = static_cast<std::int64_t>(i);
        }
        // The whole id list is sorted; ties are broken by id, so the order is fully determined.
        std::sort(ids.begin(), ids.end(), [&](auto a, auto b) { return better(d[a], a, d[b], b, r); });
        for (std::size_t j = 0; j < std::min(k, size); ++j) {
            out.distances[q * k + j] = d[ids[j]];
            out.ids[q * k + j] = ids[j];
        }
    }
    return out;
}

} // namespace

// Records are kept in insertion order, and a record's position in records_ is its search id.
RaBitQIndex::RaBitQIndex(rabitq::RaBitQQuantizer quantizer) : quantizer_(std::move(quantizer)) {}
const rabitq::RaBitQQuantizer& RaBitQIndex::quantizer() const { return quantizer_; }
std::size_t RaBitQIndex::size() const { return records_.size(); }
std::size_t RaBitQIndex::dimension() const { return quantizer_.dimension(); }
std::size_t RaBitQIndex::total_bits() const { return quantizer_.config().total_bits; }
std::uint64_t RaBitQIndex::seed() const { return quantizer_.seed(); }
// Counts only the records' bytes, record_size each, not the vector's own capacity.
std::size_t RaBitQIndex::nbytes() const { return records_.size() * quantizer_.record_size(); }

// The trailing thread count is unnamed and unused here.
Result<void> RaBitQIndex::add(std::span<const float> vectors, std::size_t count, std::size_t) {
    const std::size_t d = dimension();
    if (vectors.size() != count * d) {
        return fail(VQuantError::dimension_mismatch(count * d, vectors.size()));
    }
    for (std::size_t i = 0; i < count; ++i) {
        // Each vector is quantized on its own and appended, so the i-th vector of this call gets
        // id size() + i, with size() taken before the call.
        records_.push_back(*quantizer_.quantize(vectors.subspan(i * d, d)));
    }
    return {};
}

// Every dimension is checked before anything is appended, so a mismatch leaves the index
// unchanged.
Result<void> RaBitQIndex::add_records(std::span<const rabitq::QuantizedVectorView> records) {
    for (const auto& r : records) {
        if (r.dimension() != dimension()) {
            return fail(VQuantError::dimension_mismatch(dimension(), r.dimension()));
        }
    }
    for (const auto& r : records) {
        // Each view is rebuilt from its bytes into a QuantizedVector that records_ then holds.
        auto copy = rabitq::QuantizedVector::from_bytes(r.bytes());
        records_.push_back(std::move(*copy));
    }
    return {};
}

Result<Neighbors<float>> RaBitQIndex::search(std::span<const float> queries, std::size_t count, std::size_t k,
                                             std::size_t) const {
    const std::size_t d = dimension();
    if (queries.size() != count * d) {
        return fail(VQuantError::dimension_mismatch(count * d, queries.size()));
    }
    // Every query is prepared once, before scoring, and then reused against every record.
    std::vector<rabitq::PreparedQuery> prepared;
    for (std::size_t q = 0; q < count; ++q) {
        prepared.push_back(*quantizer_.prepare_query(queries.subspan(q * d, d)));
    }
    // Approximate squared L2 is ranked ascending, with padding +inf.
    return top_k<float>(count, records_.size(), k, Ranking::ascending, std::numeric_limits<float>::infinity(),
                        [&](std::size_t q, std::size_t i) { return *rabitq::approximate_l2_sqr(prepared[q], records_[i]); });
}

TernaryIndex::TernaryIndex(ternary::TernaryQuantizer quantizer, TernaryMetric metric)
    : quantizer_(std::move(quantizer)), metric_(metric) {}
const ternary::TernaryQuantizer& TernaryIndex::quantizer() const { return quantizer_; }
TernaryMetric TernaryIndex::metric() const { return metric_; }
std::size_t TernaryIndex::size() const { return records_.size(); }
std::size_t TernaryIndex::dimension() const { return quantizer_.dimension(); }
// Per record: the ternary byte count for this dimension plus 4 bytes.
std::size_t TernaryIndex::nbytes() const { return records_.size() * (ternary::ternary_byte_count(dimension()) + 4); }

Result<void> TernaryIndex::add(std::span<const float> vectors, std::size_t count, std::size_t) {
    const std::size_t d = dimension();
    if (vectors.size() != count * d) {
        return fail(VQuantError::dimension_mismatch(count * d, vectors.size()));
    }
    for (std::size_t i = 0; i < count; ++i) {
        records_.push_back(*quantizer_.quantize(vectors.subspan(i * d, d)));
    }
    return {};
}

// Same check-all-first rule as the RaBitQ index, with records given by pointer and each one
// appended.
Result<void> TernaryIndex::add_records(std::span<const ternary::TernaryVector* const> records) {
    for (const auto* r : records) {
        if (r->dimension != dimension()) {
            return fail(VQuantError::dimension_mismatch(dimension(), r->dimension));
        }
    }
    for (const auto* r : records) {
        records_.push_back(*r);
    }
    return {};
}

Result<Neighbors<float>> TernaryIndex::search(std::span<const float> queries, std::size_t count, std::size_t k,
                                              std::size_t) const {
    const std::size_t d = dimension();
    if (queries.size() != count * d) {
        return fail(VQuantError::dimension_mismatch(count * d, queries.size()));
    }
    // Cosine distances rank ascending with padding +inf; inner products rank descending with
    // padding -inf, the padding neighbors.hpp gives each ranking.
    const bool cosine = metric_ == TernaryMetric::cosine;
    return top_k<float>(count, records_.size(), k, cosine ? Ranking::ascending : Ranking::descending,
                        cosine ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity(),
                        [&](std::size_t q, std::size_t i) {
                            auto query = queries.subspan(q * d, d);
                            return cosine ? ternary::asymmetric_cosine_distance(query, records_[i])
                                          : ternary::asymmetric_inner_product(query, records_[i]);
                        });
}

// A zero bit count is rejected, which also keeps code_bytes() above zero for the division in
// size().
Result<BinaryIndex> BinaryIndex::create(std::size_t nbits) {
    if (nbits == 0) {
        return fail(VQuantError::invalid_config("nbits", "must be > 0"));
    }
    return BinaryIndex(nbits);
}
std::size_t BinaryIndex::nbits() const { return nbits_; }
// Rounded up to whole bytes: nbits = 10 gives 2.
std::size_t BinaryIndex::code_bytes() const { return (nbits_ + 7) / 8; }
std::size_t BinaryIndex::size() const { return codes_.size() / code_bytes(); }
// Reports the byte vector's capacity, which can exceed size() * code_bytes().
std::size_t BinaryIndex::nbytes() const { return codes_.capacity(); }

// Codes are appended as raw bytes, code_bytes() per code, with ids following their order.
Result<void> BinaryIndex::add(std::span<const std::uint8_t> codes, std::size_t count) {
    if (codes.size() != count * code_bytes()) {
        return fail(VQuantError::dimension_mismatch(count * code_bytes(), codes.size()));
    }
    codes_.insert(codes_.end(), codes.begin(), codes.end());
    return {};
}

Result<Neighbors<std::int32_t>> BinaryIndex::search(std::span<const std::uint8_t> queries, std::size_t count,
                                                     std::size_t k, std::size_t) const {
    const std::size_t w = code_bytes();
    if (queries.size() != count * w) {
        return fail(VQuantError::dimension_mismatch(count * w, queries.size()));
    }
    // Hamming counts are cast to int32 and ranked ascending, with padding INT32_MAX.
    return top_k<std::int32_t>(count, size(), k, Ranking::ascending, std::numeric_limits<std::int32_t>::max(),
                               [&](std::size_t q, std::size_t i) {
                                   return static_cast<std::int32_t>(simd_ops::hamming_distance(
                                       queries.subspan(q * w, w), std::span(codes_).subspan(i * w, w)));
                               });
}

// Sums each squared difference in index order from +0.0, then sorts every real candidate. The
// trailing thread count is unused.
Result<Neighbors<float>> rerank_exact(std::span<const float> queries, std::size_t dimension,
                                      const Neighbors<float>& candidates, std::span<const float> rows,
                                      std::size_t k, std::size_t) {
    const std::size_t c = candidates.k, nq = candidates.queries;
    // queries must hold nq * dimension floats and rows must hold nq * c * dimension.
    if (queries.size() != nq * dimension || rows.size() != nq * c * dimension) {
        return fail(VQuantError::dimension_mismatch(nq * c * dimension, rows.size()));
    }
    Neighbors<float> out{nq, k, std::vector<float>(nq * k, std::numeric_limits<float>::infinity()),
                         std::vector<std::int64_t>(nq * k, -1)};
    for (std::size_t q = 0; q < nq; ++q) {
        std::vector<std::pair<float, std::int64_t>> scored;
        for (std::size_t j = 0; j < c; ++j) {
            const std::int64_t id = candidates.ids[q * c + j];
            // Candidates of id -1 are skipped and their rows left unread.
            if (id < 0) {
                continue;
            }
            float s = 0.0f;
            for (std::size_t i = 0; i < dimension; ++i) {
                const float diff = queries[q * dimension + i] - rows[(q * c + j) * dimension + i];
                const float sq = diff * diff;
                s = s + sq;
            }
            scored.emplace_back(s, id);
        }
        // Full ascending sort under `better`, so the ties and NaNs follow the same order as top_k.
        std::sort(scored.begin(), scored.end(), [](auto a, auto b) {
            return better(a.first, a.second, b.first, b.second, Ranking::ascending);
        });
        // Copies min(k, real candidates) pairs; the remaining slots keep -1 and +inf.
        for (std::size_t j = 0; j < std::min(k, scored.size()); ++j) {
            out.distances[q * k + j] = scored[j].first;
            out.ids[q * k + j] = scored[j].second;
        }
    }
    return out;
}

} // namespace vorn::index
