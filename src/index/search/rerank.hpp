// Exact re-ranking of approximate candidates: the squared Euclidean distance between each query and
// the original float32 rows of its candidates, sum of (q[i] - x[i])^2 from +0.0 in index order (each
// difference and square rounded on its own), then the k best by (distance, id).
#pragma once

#include <cstddef>
#include <span>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/search/neighbors.hpp"

namespace vorn::index {

// `candidates` holds c = candidates.k ids per query (id -1 where the index ran short); `rows` holds,
// for query q and candidate j, the row of that id at ((q * c) + j) * dimension (unread for id -1).
// Returns k (<= c) neighbours per query, id -1 with +inf past the real candidates.
// DimensionMismatch when queries or rows do not have the sizes these counts give. `interrupt` is asked
// before every query; a yes throws Interrupted.
Result<Neighbors<float>> rerank_exact(std::span<const float> queries, std::size_t dimension,
                                      const Neighbors<float>& candidates, std::span<const float> rows,
                                      std::size_t k, std::size_t threads,
                                      const InterruptCheck& interrupt = InterruptCheck());

} // namespace vorn::index
