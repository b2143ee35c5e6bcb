// The k-nearest-neighbour search over codes in lanes, shared by the RaBitQ and ternary indexes: the
// indexes say how a query becomes the values its table is built from (and its norm); this runs the
// scans, keeps the k best per query and shares the work among threads.
//
// Work is split by queries when there are at least as many queries as threads (each thread scans every
// code for its own queries), otherwise by runs of blocks (each thread scans its run for every query,
// and the per-run bests are merged). Either way each query's answer is the k best of the same set under
// one total order (top_k.hpp), so it does not depend on the thread count. Within a thread, queries go
// in small batches whose tables stay in cache, and codes in runs of about 64 KiB that every query of
// the batch scans while they are in cache.
#pragma once

#include <cstddef>
#include <functional>

#include "index/lane_codes.hpp"
#include "index/neighbors.hpp"
#include "index/scan_kernels.hpp"

namespace vorn::index {

// Writes the values of query `q` that its table is built from (scan.dimension floats) and returns its
// norm. Called from several threads at once.
using PrepareQuery = std::function<float(std::size_t q, float* values)>;

// The k (>= 1) best of `codes` for `count` queries. Descending rankings use Finish::negated_inner_product
// and get their distances negated back (the padding then reads -inf).
Neighbors<float> search_lanes(const LaneCodes& codes, const LaneScan& scan, const LaneScanKernels& kernels,
                              std::size_t count, std::size_t k, std::size_t threads,
                              const PrepareQuery& prepare);

} // namespace vorn::index
