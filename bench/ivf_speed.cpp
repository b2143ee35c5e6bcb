// Build and search speed of the partitioned RaBitQ index core, native (no Python in the way), on
// 1,000,000 x 128 float32 rows from a Gaussian mixture with uneven, anisotropic clusters and 1,000
// held-out queries, k = 10, one thread. Times are processor time (other processes on the shared
// machine then cost nothing). The exact top 10 comes from the exact nearest-centroid search with the
// rows as "centroids".
//
//   ivf_speed [--rows N] [--bits B] [--nlist L ...] [--iterations I]
//
// Rows: train and add seconds and bytes per vector for each nlist; then for each nprobe the recall@10
// of the estimates alone and re-ranked by exact distances from 2k and 5k candidates, with ms per query
// for a batch of 1,000 queries and for one query per call. The baselines (faiss, hnswlib) live in
// Python: bench/run.py measures them beside the binding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/dispatch.hpp"
#include "cpu_time.hpp"
#include "index/centroid_scores/kernels.hpp"
#include "index/kinds/ivf_rabitq_index.hpp"
#include "index/lane_scan/kernels.hpp"
#include "index/search/rerank.hpp"

namespace {

using vorn::index::Neighbors;

constexpr std::size_t kK = 10;
constexpr std::size_t kD = 128;

// A mixture of 300 clusters: centres N(0, 4^2) per coordinate, each cluster its own scale per
// coordinate (exp of N(0, 0.5^2): anisotropic) and a weight 1 / (c + 1)^0.7 (uneven sizes).
class Mixture {
public:
    Mixture() {
        std::mt19937_64 rng(7);
        std::normal_distribution<float> normal;
        centres_.resize(kClusters * kD);
        scales_.resize(kClusters * kD);
        for (std::size_t i = 0; i < centres_.size(); ++i) {
            centres_[i] = normal(rng) * 4.0f;
            scales_[i] = std::exp(normal(rng) * 0.5f);
        }
        double total = 0.0;
        for (std::size_t c = 0; c < kClusters; ++c) {
            total += 1.0 / std::pow(static_cast<double>(c + 1), 0.7);
            cumulative_.push_back(total);
        }
        for (double& w : cumulative_) {
            w /= total;
        }
    }

    std::vector<float> rows(std::size_t n, std::uint64_t seed) const {
        std::mt19937_64 rng(seed);
        std::normal_distribution<float> normal;
        std::uniform_real_distribution<double> uniform;
        std::vector<float> out(n * kD);
        for (std::size_t r = 0; r < n; ++r) {
            const std::size_t c = static_cast<std::size_t>(
                std::lower_bound(cumulative_.begin(), cumulative_.end(), uniform(rng)) - cumulative_.begin());
            const std::size_t cluster = std::min(c, kClusters - 1);
            for (std::size_t i = 0; i < kD; ++i) {
                out[r * kD + i] = centres_[cluster * kD + i] + normal(rng) * scales_[cluster * kD + i];
            }
        }
        return out;
    }

private:
    static constexpr std::size_t kClusters = 300;
    std::vector<float> centres_;
    std::vector<float> scales_;
    std::vector<double> cumulative_;
};

double cpu_seconds_of(const std::function<void()>& f) {
    const double start = process_cpu_seconds();
    f();
    return process_cpu_seconds() - start;
}

double recall_at_k(const std::vector<std::int64_t>& got, std::size_t got_k, const std::vector<std::uint32_t>& truth,
                   std::size_t queries) {
    std::size_t hits = 0;
    for (std::size_t q = 0; q < queries; ++q) {
        for (std::size_t j = 0; j < kK; ++j) {
            const std::int64_t id = got[q * got_k + j];
            hits += std::count(truth.begin() + static_cast<std::ptrdiff_t>(q * kK),
                               truth.begin() + static_cast<std::ptrdiff_t>((q + 1) * kK), id) > 0;
        }
    }
    return static_cast<double>(hits) / static_cast<double>(queries * kK);
}

// The candidates' rows beside them, then the exact top 10.
Neighbors<float> reranked(const Neighbors<float>& candidates, const std::vector<float>& base,
                          const std::vector<float>& queries) {
    std::vector<float> rows(candidates.ids.size() * kD, 0.0f);
    for (std::size_t c = 0; c < candidates.ids.size(); ++c) {
        if (candidates.ids[c] >= 0) {
            const float* row = base.data() + static_cast<std::size_t>(candidates.ids[c]) * kD;
            std::copy(row, row + kD, rows.begin() + static_cast<std::ptrdiff_t>(c * kD));
        }
    }
    return *vorn::index::rerank_exact(queries, kD, candidates, rows, kK, 1);
}

} // namespace

int main(int argc, char** argv) {
    std::size_t n = 1000000;
    std::size_t bits = 1;
    std::size_t iterations = 10;
    std::vector<std::size_t> nlists;
    for (int a = 1; a + 1 < argc; a += 2) {
        const std::string flag = argv[a];
        const std::size_t value = std::stoul(argv[a + 1]);
        if (flag == "--rows") {
            n = value;
        } else if (flag == "--bits") {
            bits = value;
        } else if (flag == "--nlist") {
            nlists.push_back(value);
        } else if (flag == "--iterations") {
            iterations = value;
        }
    }
    if (nlists.empty()) {
        nlists = {1024, 4096};
    }
    std::printf("%s\n%s\n", vorn::describe_family(vorn::index::centroid_score_kernels.family()).c_str(),
                vorn::describe_family(vorn::index::lane_scan_kernels.family()).c_str());
    const Mixture mixture;
    const std::vector<float> base = mixture.rows(n, 1);
    const std::size_t nq = 1000;
    const std::vector<float> queries = mixture.rows(nq, 2);

    std::vector<std::uint32_t> truth(nq * kK);
    const double truth_s = cpu_seconds_of([&] {
        const vorn::index::CentroidSearch exact(base, kD);
        vorn::index::CentroidSearch::Scratch scratch;
        std::vector<const float*> rows(nq);
        for (std::size_t q = 0; q < nq; ++q) {
            rows[q] = queries.data() + q * kD;
        }
        exact.nearest(rows.data(), nq, kK, truth.data(), scratch);
    });
    std::printf("rows %zu x %zu, %zu queries, bits %zu; exact top 10 in %.1f s\n", n, kD, nq, bits, truth_s);
    std::fflush(stdout);

    for (const std::size_t nlist : nlists) {
        vorn::rabitq::RaBitQQuantizer quantizer =
            *vorn::rabitq::RaBitQQuantizer::with_config(kD, 42, vorn::rabitq::RaBitQConfig{bits, {}});
        vorn::index::IVFRaBitQIndex index =
            *vorn::index::IVFRaBitQIndex::create(quantizer, nlist, vorn::index::KMeansOptions{iterations, 256});
        const double train_s = cpu_seconds_of([&] { (void)*index.train(base, n, 1); });
        const double add_s = cpu_seconds_of([&] { (void)*index.add(base, n, 1); });
        std::printf("nlist %zu: train %.1f s, add %.1f s (train + add %.1f s, one thread), %.2f bytes/vector\n",
                    nlist, train_s, add_s, train_s + add_s,
                    static_cast<double>(index.nbytes()) / static_cast<double>(n));
        std::printf("  nprobe  recall  +rerank2k  +rerank5k   batch ms/q  (rerank5k)   single ms/q  (rerank5k)\n");
        std::fflush(stdout);
        for (const std::size_t nprobe : {1, 2, 4, 8, 16, 32, 64}) {
            Neighbors<float> plain, wide, wider;
            const double batch_s = cpu_seconds_of([&] { plain = *index.search(queries, nq, kK, nprobe, 1); });
            (void)cpu_seconds_of([&] { wide = reranked(*index.search(queries, nq, 2 * kK, nprobe, 1), base, queries); });
            Neighbors<float> rr;
            const double batch_rr_s =
                cpu_seconds_of([&] { rr = reranked(*index.search(queries, nq, 5 * kK, nprobe, 1), base, queries); });
            wider = rr;
            const double single_s = cpu_seconds_of([&] {
                for (std::size_t q = 0; q < nq; ++q) {
                    (void)*index.search(std::span(queries).subspan(q * kD, kD), 1, kK, nprobe, 1);
                }
            });
            const double single_rr_s = cpu_seconds_of([&] {
                for (std::size_t q = 0; q < nq; ++q) {
                    const std::vector<float> one(queries.begin() + static_cast<std::ptrdiff_t>(q * kD),
                                                 queries.begin() + static_cast<std::ptrdiff_t>((q + 1) * kD));
                    (void)reranked(*index.search(one, 1, 5 * kK, nprobe, 1), base, one);
                }
            });
            const double per_query = 1e3 / static_cast<double>(nq);
            std::printf("  %6zu  %6.4f  %9.4f  %9.4f   %10.4f  %10.4f   %11.4f  %10.4f\n", nprobe,
                        recall_at_k(plain.ids, kK, truth, nq), recall_at_k(wide.ids, kK, truth, nq),
                        recall_at_k(wider.ids, kK, truth, nq), batch_s * per_query, batch_rr_s * per_query,
                        single_s * per_query, single_rr_s * per_query);
            std::fflush(stdout);
        }
    }
    return 0;
}
