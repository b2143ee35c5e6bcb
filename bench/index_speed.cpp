// Search speed of the index core, native (no Python in the way): ms per query for k = 10 over clustered
// float32 data, best of several runs. One-thread rows read the processor time (other processes on the
// shared machine then cost nothing); the two-thread row reads the wall clock.
//
//   index_speed [--quick]
//
// Rows: RaBitQ 100,000 x 128 at total_bits 1, 4 and 8, one query per call and 64 queries per call on one
// thread, 64 queries on two threads; RaBitQ 1,000,000 x 128 (the scaling against 100,000); ternary
// (cosine) at d = 384; binary over 1,000,000 codes of 16 bytes. The baselines (faiss, numpy) live in
// Python: bench/run.py measures them beside the Python binding.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/dispatch.hpp"
#include "cpu_time.hpp"
#include "index/hamming_scan/kernels.hpp"
#include "index/kinds/binary_index.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/kinds/ternary_index.hpp"
#include "index/lane_scan/kernels.hpp"

namespace {

using vorn::index::Neighbors;

constexpr std::size_t kK = 10;
constexpr std::size_t kQueries = 64;

// n points around 100 centres: centre ~ N(0, 3^2) per coordinate, point = centre + N(0, 1).
std::vector<float> clustered(std::size_t n, std::size_t d, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal;
    std::mt19937_64 centre_rng(12345);
    std::vector<float> centres(100 * d);
    for (float& c : centres) {
        c = normal(centre_rng) * 3.0f;
    }
    std::vector<float> rows(n * d);
    for (std::size_t r = 0; r < n; ++r) {
        const std::size_t c = rng() % 100;
        for (std::size_t i = 0; i < d; ++i) {
            rows[r * d + i] = centres[c * d + i] + normal(rng);
        }
    }
    return rows;
}

double seconds_of(const std::function<void()>& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Best of `repeats` runs of f, in ms per query: of the processor time when `cpu` (one thread: other
// processes on the machine then cost nothing), else of the wall-clock time.
double best_ms_per_query(std::size_t repeats, std::size_t queries, const std::function<void()>& f,
                         bool cpu = true) {
    double best = 1e300;
    for (std::size_t r = 0; r < repeats; ++r) {
        const double cpu_start = process_cpu_seconds();
        const double wall = seconds_of(f);
        best = std::min(best, cpu ? process_cpu_seconds() - cpu_start : wall);
    }
    return best * 1e3 / static_cast<double>(queries);
}

template <class Index>
void report_search(const char* name, const Index& index, const std::vector<float>& queries, std::size_t d,
                   std::size_t repeats, bool per_query_calls, bool two_threads) {
    const double batch =
        best_ms_per_query(repeats, kQueries, [&] { (void)index.search(queries, kQueries, kK, 1); });
    std::printf("%-34s batch of 64, 1 thread   %8.4f ms/query\n", name, batch);
    if (per_query_calls) {
        const double single = best_ms_per_query(repeats, kQueries, [&] {
            for (std::size_t q = 0; q < kQueries; ++q) {
                (void)index.search(std::span(queries).subspan(q * d, d), 1, kK, 1);
            }
        });
        std::printf("%-34s one query per call       %8.4f ms/query\n", name, single);
    }
    if (two_threads) {
        // Both in wall-clock time: the speed-up of a second thread.
        const double one_wall = best_ms_per_query(
            repeats, kQueries, [&] { (void)index.search(queries, kQueries, kK, 1); }, false);
        const double two = best_ms_per_query(
            repeats, kQueries, [&] { (void)index.search(queries, kQueries, kK, 2); }, false);
        std::printf("%-34s batch of 64, 2 threads  %8.4f ms/query  (%.2fx one thread, wall clock)\n", name,
                    two, one_wall / two);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const bool quick = argc > 1 && std::strcmp(argv[1], "--quick") == 0;
    const std::size_t repeats = quick ? 2 : 5;
    std::printf("%s\n%s\n", vorn::describe_family(vorn::index::lane_scan_kernels.family()).c_str(),
                vorn::describe_family(vorn::index::hamming_scan_kernels.family()).c_str());

    const std::size_t d = 128;
    const std::vector<float> base = clustered(quick ? 20000 : 100000, d, 1);
    const std::size_t n = base.size() / d;
    const std::vector<float> queries = clustered(kQueries, d, 2);
    for (std::size_t bits : {1, 4, 8}) {
        vorn::rabitq::RaBitQQuantizer quantizer =
            *vorn::rabitq::RaBitQQuantizer::with_config(d, 42, vorn::rabitq::RaBitQConfig{bits, {}});
        (void)quantizer.fit(base, n);
        vorn::index::RaBitQIndex index(quantizer);
        const double add_s = seconds_of([&] { (void)index.add(base, n, 2); });
        const std::string name = "rabitq n=" + std::to_string(n) + " bits=" + std::to_string(bits);
        std::printf("%-34s add on 2 threads %.2f s, %.2f bytes/vector\n", name.c_str(), add_s,
                    static_cast<double>(index.nbytes()) / static_cast<double>(n));
        report_search(name.c_str(), index, queries, d, repeats, true, true);
    }

    if (!quick) {
        const std::vector<float> big = clustered(1000000, d, 3);
        for (std::size_t bits : {1, 4}) {
            vorn::rabitq::RaBitQQuantizer quantizer =
                *vorn::rabitq::RaBitQQuantizer::with_config(d, 42, vorn::rabitq::RaBitQConfig{bits, {}});
            (void)quantizer.fit(base, n);
            vorn::index::RaBitQIndex index(quantizer);
            (void)index.add(big, 1000000, 2);
            const std::string name = "rabitq n=1000000 bits=" + std::to_string(bits);
            report_search(name.c_str(), index, queries, d, 3, true, false);
        }
    }

    const std::size_t td = 384;
    const std::vector<float> tbase = clustered(quick ? 20000 : 100000, td, 4);
    const std::vector<float> tqueries = clustered(kQueries, td, 5);
    vorn::index::TernaryIndex ternary(vorn::ternary::TernaryQuantizer(td),
                                      vorn::index::TernaryMetric::cosine);
    (void)ternary.add(tbase, tbase.size() / td, 2);
    const std::string tname = "ternary cosine n=" + std::to_string(tbase.size() / td) + " d=384";
    std::printf("%-34s %.2f bytes/vector\n", tname.c_str(),
                static_cast<double>(ternary.nbytes()) / static_cast<double>(tbase.size() / td));
    report_search(tname.c_str(), ternary, tqueries, td, repeats, true, false);

    const std::size_t bn = quick ? 100000 : 1000000;
    std::mt19937_64 rng(6);
    std::vector<std::uint8_t> codes(bn * 16);
    for (auto& b : codes) {
        b = static_cast<std::uint8_t>(rng());
    }
    std::vector<std::uint8_t> code_queries(kQueries * 16);
    for (auto& b : code_queries) {
        b = static_cast<std::uint8_t>(rng());
    }
    vorn::index::BinaryIndex binary = *vorn::index::BinaryIndex::create(128);
    (void)binary.add(codes, bn);
    const double bbatch =
        best_ms_per_query(repeats, kQueries, [&] { (void)binary.search(code_queries, kQueries, kK, 1); });
    const double bsingle = best_ms_per_query(repeats, kQueries, [&] {
        for (std::size_t q = 0; q < kQueries; ++q) {
            (void)binary.search(std::span(code_queries).subspan(q * 16, 16), 1, kK, 1);
        }
    });
    std::printf("binary n=%zu 16 B                  batch of 64, 1 thread   %8.4f ms/query\n", bn, bbatch);
    std::printf("binary n=%zu 16 B                  one query per call       %8.4f ms/query\n", bn, bsingle);
    return 0;
}
