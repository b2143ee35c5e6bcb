// Build and search speed of the partitioned RaBitQ index core, native (no Python in the way), on
// 1,000,000 x 128 float32 rows from a Gaussian mixture with uneven, anisotropic clusters and 1,000
// held-out queries, k = 10, one thread. Times are processor time (other processes on the shared
// machine then cost nothing). The exact top 10 comes from the exact nearest-centroid search with the
// rows as "centroids".
//
// Re-ranking reads each candidate's float32 row from the set (prefetched) and keeps the exact top 10,
// as a user with the rows at hand would.
//
//   ivf_speed [--rows N] [--bits B] [--nlist L ...] [--iterations I] [--save DIR]
//
// --save DIR writes the rows and queries (DIR/base.f32, DIR/queries.f32: raw little-endian float32,
// row-major, 128 per row) and stops, so that a baseline can be timed on the very same data.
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

namespace {

using vorn::index::Neighbors;

constexpr std::size_t kK = 10;
constexpr std::size_t kD = 128;

// A mixture of 300 clusters shaped like embeddings: coordinate i of a centre ~ N(0, (1.5 s_i)^2) and of a
// point's offset from its centre ~ N(0, (s_i a_ci)^2), with the decaying spectrum s_i = (1 + i)^-0.5 and
// a per-cluster stretch a_ci = exp(N(0, 0.3^2)) (anisotropic), clusters drawn with weights
// 1 / (c + 1)^0.7 (uneven sizes).
class Mixture {
public:
    Mixture() {
        std::mt19937_64 rng(7);
        std::normal_distribution<float> normal;
        centres_.resize(kClusters * kD);
        scales_.resize(kClusters * kD);
        for (std::size_t c = 0; c < kClusters; ++c) {
            for (std::size_t i = 0; i < kD; ++i) {
                const float spectrum = 1.0f / std::sqrt(1.0f + static_cast<float>(i));
                centres_[c * kD + i] = normal(rng) * 1.5f * spectrum;
                scales_[c * kD + i] = spectrum * std::exp(normal(rng) * 0.3f);
            }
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

double recall_at_k(const std::vector<std::int64_t>& got, std::size_t got_k,
                   const std::vector<std::uint32_t>& truth, std::size_t queries) {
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

// The exact top 10 among each query's candidates, from the rows themselves: the rows are asked for
// first (they are scattered over the whole set, each a trip to memory), then four sums run side by side,
// each in index order.
Neighbors<float> reranked(const Neighbors<float>& candidates, const std::vector<float>& base,
                          const std::vector<float>& queries) {
    Neighbors<float> out{candidates.queries, kK, std::vector<float>(candidates.queries * kK, INFINITY),
                         std::vector<std::int64_t>(candidates.queries * kK, -1)};
    const std::size_t c = candidates.k;
    std::vector<std::pair<float, std::int64_t>> scored(c);
    for (std::size_t q = 0; q < candidates.queries; ++q) {
        const std::int64_t* ids = candidates.ids.data() + q * c;
        std::size_t n = 0;
        while (n < c && ids[n] >= 0) {
            const char* row =
                reinterpret_cast<const char*>(base.data() + static_cast<std::size_t>(ids[n]) * kD);
            for (std::size_t line = 0; line < kD * sizeof(float); line += 64) {
                __builtin_prefetch(row + line);
            }
            ++n;
        }
        const float* x = queries.data() + q * kD;
        std::size_t j = 0;
        for (; j + 4 <= n; j += 4) {
            const float* r[4];
            float sum[4] = {0.0f, 0.0f, 0.0f, 0.0f};
            for (std::size_t t = 0; t < 4; ++t) {
                r[t] = base.data() + static_cast<std::size_t>(ids[j + t]) * kD;
            }
            for (std::size_t i = 0; i < kD; ++i) {
                for (std::size_t t = 0; t < 4; ++t) {
                    const float diff = x[i] - r[t][i];
                    sum[t] = sum[t] + diff * diff;
                }
            }
            for (std::size_t t = 0; t < 4; ++t) {
                scored[j + t] = {sum[t], ids[j + t]};
            }
        }
        for (; j < n; ++j) {
            scored[j] = {vorn::index::exact_squared_distance(
                             x, base.data() + static_cast<std::size_t>(ids[j]) * kD, kD),
                         ids[j]};
        }
        const std::size_t keep = std::min(kK, n);
        std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep),
                          scored.begin() + static_cast<std::ptrdiff_t>(n));
        for (std::size_t t = 0; t < keep; ++t) {
            out.distances[q * kK + t] = scored[t].first;
            out.ids[q * kK + t] = scored[t].second;
        }
    }
    return out;
}

} // namespace

int main(int argc, char** argv) {
    std::size_t n = 1000000;
    std::size_t bits = 1;
    std::size_t iterations = 10;
    std::vector<std::size_t> nlists;
    std::string save;
    for (int a = 1; a + 1 < argc; a += 2) {
        const std::string flag = argv[a];
        if (flag == "--save") {
            save = argv[a + 1];
            continue;
        }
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
    if (!save.empty()) {
        for (const auto& [name, data] :
             {std::pair{"/base.f32", &base}, std::pair{"/queries.f32", &queries}}) {
            std::FILE* file = std::fopen((save + name).c_str(), "wb");
            if (file == nullptr ||
                std::fwrite(data->data(), sizeof(float), data->size(), file) != data->size()) {
                std::fprintf(stderr, "cannot write %s%s\n", save.c_str(), name);
                return 1;
            }
            std::fclose(file);
        }
        return 0;
    }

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
        vorn::index::IVFRaBitQIndex index = *vorn::index::IVFRaBitQIndex::create(
            quantizer, nlist, vorn::index::KMeansOptions{iterations, 256});
        const double train_s = cpu_seconds_of([&] { (void)*index.train(base, n, 1); });
        const double add_s = cpu_seconds_of([&] { (void)*index.add(base, n, 1); });
        std::printf(
            "nlist %zu: train %.1f s, add %.1f s (train + add %.1f s, one thread), %.2f bytes/vector\n",
            nlist, train_s, add_s, train_s + add_s,
            static_cast<double>(index.nbytes()) / static_cast<double>(n));
        std::printf("  nprobe | recall@10 (re-ranked from k x 1, 3, 10, 20) | batch ms/query (same)"
                    "             | one query per call ms/query (same)\n");
        std::fflush(stdout);
        for (const std::size_t nprobe : {1, 2, 4, 8, 16, 32, 64}) {
            double recall[4];
            double batch[4];
            double single[4];
            const std::size_t factors[4] = {1, 3, 10, 20};
            for (std::size_t f = 0; f < 4; ++f) {
                const std::size_t candidates = kK * factors[f];
                // Re-ranked from `candidates` estimates (none for factor 1).
                const auto answer = [&](const std::vector<float>& qs, std::size_t count) {
                    Neighbors<float> found = *index.search(qs, count, candidates, nprobe, 1);
                    return factors[f] == 1 ? found : reranked(found, base, qs);
                };
                Neighbors<float> all;
                batch[f] = cpu_seconds_of([&] { all = answer(queries, nq); }) * 1e3 / static_cast<double>(nq);
                recall[f] = recall_at_k(all.ids, all.k, truth, nq);
                std::vector<std::vector<float>> one(nq);
                for (std::size_t q = 0; q < nq; ++q) {
                    one[q].assign(queries.begin() + static_cast<std::ptrdiff_t>(q * kD),
                                  queries.begin() + static_cast<std::ptrdiff_t>((q + 1) * kD));
                }
                single[f] = cpu_seconds_of([&] {
                                for (std::size_t q = 0; q < nq; ++q) {
                                    (void)answer(one[q], 1);
                                }
                            }) *
                            1e3 / static_cast<double>(nq);
            }
            std::printf(
                "  %6zu | %6.4f %6.4f %6.4f %6.4f | %7.4f %7.4f %7.4f %7.4f | %7.4f %7.4f %7.4f %7.4f\n",
                nprobe, recall[0], recall[1], recall[2], recall[3], batch[0], batch[1], batch[2], batch[3],
                single[0], single[1], single[2], single[3]);
            std::fflush(stdout);
        }
    }
    return 0;
}
