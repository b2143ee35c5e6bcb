// How a search shares its work among threads, for every kind of index.
//
// With at least as many queries as threads, each thread takes a contiguous piece of the queries and
// scans every code for them. With fewer queries, each thread scans a contiguous run of the codes for
// every query, and each query's per-run bests are merged. Either way a query's answer is the k best of
// the same set under one total order (top_k.hpp), so it does not depend on the thread count.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "index/search/neighbors.hpp"
#include "index/search/top_k.hpp"
#include "index/threads/parallel.hpp"

namespace vorn::index {

// Piece p of [0, n) cut into `parts` contiguous pieces whose sizes differ by at most one.
inline std::pair<std::size_t, std::size_t> piece(std::size_t n, std::size_t parts, std::size_t p) {
    const std::size_t base = n / parts;
    const std::size_t extra = n % parts;
    const std::size_t first = p * base + std::min(p, extra);
    return {first, first + base + (p < extra ? 1 : 0)};
}

// An answer of `count` rows of k, every slot id -1 with the padding distance. Throws std::bad_alloc when
// count * k cannot be represented (no memory could hold it). The slots are filled a slice at a time,
// asking `interrupt` in between: an answer of gigabytes takes seconds to write.
template <class Distance>
Neighbors<Distance> padded_neighbors(std::size_t count, std::size_t k, Distance padding,
                                     const InterruptCheck& interrupt = InterruptCheck()) {
    constexpr std::size_t kSlotsPerSlice = std::size_t{1} << 18; // 3 MiB of answer, page faults included
    std::size_t slots = 0;
    if (__builtin_mul_overflow(count, k, &slots)) {
        throw std::bad_alloc();
    }
    Neighbors<Distance> out;
    out.queries = count;
    out.k = k;
    if (slots <= kSlotsPerSlice) {
        out.distances.assign(slots, padding);
        out.ids.assign(slots, -1);
        return out;
    }
    out.distances.reserve(slots);
    out.ids.reserve(slots);
    for (std::size_t filled = 0; filled < slots; filled += kSlotsPerSlice) {
        interrupt.stop_if_requested();
        const std::size_t slice = std::min(kSlotsPerSlice, slots - filled);
        out.distances.insert(out.distances.end(), slice, padding);
        out.ids.insert(out.ids.end(), slice, std::int64_t{-1});
    }
    return out;
}

// One thread's share: queries [first_query, end_query) against units (blocks or codes)
// [first_unit, end_unit).
struct Share {
    std::size_t first_query;
    std::size_t end_query;
    std::size_t first_unit;
    std::size_t end_unit;
};

// The bests of one share, best first, one list per query of the share.
template <class Distance>
using ShareRows = std::vector<std::vector<Scored<Distance>>>;

// Calls run(share, rows) on up to `threads` threads (rows arrives sized for the share's queries), and
// write(q, list) once per query with its final list of at most k pairs, best first. A run of codes
// gets at least `min_units` units, and so does a thread (queries times units). `run` asks `interrupt`
// between its slices of work; the threads stop together (parallel_for).
template <class Distance, class Run, class Write>
void share_search(std::size_t count, std::size_t k, std::size_t units, std::size_t threads,
                  std::size_t min_units, const Run& run, const Write& write,
                  const InterruptCheck& interrupt) {
    if (count == 0 || units == 0) {
        return;
    }
    // A thread is worth starting for min_units units of work at least.
    const std::size_t work = count > SIZE_MAX / units ? SIZE_MAX : count * units;
    threads = std::clamp<std::size_t>(work / std::max<std::size_t>(1, min_units), 1,
                                      std::max<std::size_t>(1, threads));
    if (count >= threads) {
        parallel_for(
            threads, threads,
            [&](std::size_t t) {
                const auto [first, end] = piece(count, threads, t);
                ShareRows<Distance> rows(end - first);
                run(Share{first, end, 0, units}, rows);
                for (std::size_t q = first; q < end; ++q) {
                    write(q, rows[q - first]);
                }
            },
            interrupt);
        return;
    }
    const std::size_t runs =
        std::max<std::size_t>(1, std::min(threads, units / std::max<std::size_t>(1, min_units)));
    std::vector<ShareRows<Distance>> parts(runs);
    parallel_for(
        runs, runs,
        [&](std::size_t t) {
            const auto [first, end] = piece(units, runs, t);
            parts[t].resize(count);
            run(Share{0, count, first, end}, parts[t]);
        },
        interrupt);
    std::vector<std::vector<Scored<Distance>>> per_run(runs);
    for (std::size_t q = 0; q < count; ++q) {
        for (std::size_t t = 0; t < runs; ++t) {
            per_run[t] = std::move(parts[t][q]);
        }
        write(q, merge_best<Distance>(per_run, k));
    }
}

} // namespace vorn::index
