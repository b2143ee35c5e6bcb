// The k-nearest-neighbour search over codes in lanes, shared by the RaBitQ and ternary indexes: the
// indexes say how a query becomes the values its table is built from (and its norm); this runs the
// scans, keeps the k best per query and shares the work among threads (shared_search.hpp).
//
// Within a thread, queries go in batches whose tables fit in about 256 KiB, and codes in runs of about
// 64 KiB that every query of the batch scans while the run is in cache. Each scan reports only the codes
// that can still enter its query's top k (the bound is refreshed between runs); the first run is just
// long enough to fill the top k, since until then every code is reported.
#pragma once

#include <cstddef>
#include <functional>

#include "common/interrupt.hpp"

#include "index/lane_scan/kernels.hpp"
#include "index/search/neighbors.hpp"
#include "index/storage/lane_codes.hpp"

namespace vorn::index {

// Writes the values of query `q` that its table is built from (scan.dimension floats) and returns its
// norm. Called from several threads at once.
using PrepareQuery = std::function<float(std::size_t q, float* values)>;

// The k (>= 1) best of `codes` for `count` queries. Descending rankings use Finish::negated_inner_product
// and get their distances negated back (the padding then reads -inf). `interrupt` is asked after every
// run of codes that a batch of queries scans (well under a millisecond of work at d = 128), on every
// thread; a yes throws Interrupted.
Neighbors<float> search_lanes(const LaneCodes& codes, const LaneScan& scan, const LaneScanKernels& kernels,
                              std::size_t count, std::size_t k, std::size_t threads,
                              const PrepareQuery& prepare,
                              const InterruptCheck& interrupt = InterruptCheck());

} // namespace vorn::index
