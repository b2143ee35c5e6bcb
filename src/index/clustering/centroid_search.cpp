#include "index/clustering/centroid_search.hpp"

#include <algorithm>
#include <cmath>

#include "index/search/top_k.hpp"
#include "index/threads/parallel.hpp"

namespace vorn::index {

namespace {

constexpr std::size_t kBlockPoints = 96;    // points scored together: a multiple of every level's rows
constexpr float kNormLimit = 0x1p100f;      // above this squared norm the bound's arithmetic could overflow
constexpr float kUnitRoundoff = 0x1p-24f;   // u
constexpr float kUnderflowUnit = 0x1p-149f; // the smallest subnormal, twice the error of an underflow

// The k best of `count` (distance, list) pairs under the total order of top_k.hpp, best first.
void k_best(std::vector<Scored<float>>& pairs, std::size_t k, std::uint32_t* lists) {
    const auto before = [](const Scored<float>& a, const Scored<float>& b) { return ranks_before(a, b); };
    std::partial_sort(pairs.begin(), pairs.begin() + static_cast<std::ptrdiff_t>(k), pairs.end(), before);
    for (std::size_t r = 0; r < k; ++r) {
        lists[r] = static_cast<std::uint32_t>(pairs[r].id);
    }
}

// Exact distances of x to the listed centroids: four independent sums side by side, each in index order.
void exact_distances(const float* x, const float* centroids, std::size_t d, const std::uint32_t* lists,
                     std::size_t count, float* out) {
    std::size_t c = 0;
    for (; c + 4 <= count; c += 4) {
        const float* a = centroids + lists[c] * d;
        const float* b = centroids + lists[c + 1] * d;
        const float* e = centroids + lists[c + 2] * d;
        const float* f = centroids + lists[c + 3] * d;
        float sa = 0.0f, sb = 0.0f, se = 0.0f, sf = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            const float da = x[i] - a[i];
            const float db = x[i] - b[i];
            const float de = x[i] - e[i];
            const float df = x[i] - f[i];
            sa = sa + da * da;
            sb = sb + db * db;
            se = se + de * de;
            sf = sf + df * df;
        }
        out[c] = sa;
        out[c + 1] = sb;
        out[c + 2] = se;
        out[c + 3] = sf;
    }
    for (; c < count; ++c) {
        out[c] = exact_squared_distance(x, centroids + lists[c] * d, d);
    }
}

} // namespace

float exact_squared_distance(const float* x, const float* c, std::size_t dimension) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < dimension; ++i) {
        const float diff = x[i] - c[i];
        sum = sum + diff * diff;
    }
    return sum;
}

CentroidSearch::CentroidSearch(std::span<const float> centroids, std::size_t dimension,
                               const CentroidScoreKernels& kernels)
    : nlist_(centroids.size() / dimension), dimension_(dimension),
      padded_((nlist_ + kCentroidPanel - 1) / kCentroidPanel * kCentroidPanel), kernels_(&kernels),
      centroids_(centroids.begin(), centroids.end()), shift_(dimension), panels_(padded_ * dimension),
      norms_(padded_, INFINITY), widths_(padded_, 0.0f) {
    const std::size_t d = dimension_;
    // m: the mean of the centroids (any vector would do; the mean keeps |c~| small).
    bool finite = true;
    for (std::size_t i = 0; i < d; ++i) {
        double sum = 0.0;
        for (std::size_t j = 0; j < nlist_; ++j) {
            sum += static_cast<double>(centroids_[j * d + i]);
        }
        shift_[i] = static_cast<float>(sum / static_cast<double>(nlist_));
        finite = finite && std::isfinite(shift_[i]);
    }
    const float k_factor = static_cast<float>(4 * d + 32) * kUnitRoundoff;
    relative_ = 2.0f * k_factor;
    slack_ = static_cast<float>(4 * (3 * d + 12)) * kUnderflowUnit;
    float largest = 0.0f;
    for (std::size_t j = 0; j < nlist_; ++j) {
        float* panel = panels_.data() + j / kCentroidPanel * d * kCentroidPanel + j % kCentroidPanel;
        float norm = 0.0f;
        for (std::size_t i = 0; i < d; ++i) {
            const float shifted = centroids_[j * d + i] - shift_[i];
            panel[i * kCentroidPanel] = shifted;
            norm = norm + shifted * shifted;
        }
        norms_[j] = norm;
        widths_[j] = relative_ * norm;
        largest = std::fmax(largest, std::isnan(norm) ? INFINITY : norm);
    }
    screened_ = finite && largest <= kNormLimit;
}

void CentroidSearch::nearest(const float* const* rows, std::size_t count, std::size_t k, std::uint32_t* lists,
                             Scratch& scratch) const {
    const std::size_t d = dimension_;
    if (!screened_) {
        for (std::size_t p = 0; p < count; ++p) {
            nearest_by_scan(rows[p], k, lists + p * k, scratch);
        }
        return;
    }
    // Room for one block (or the whole call, when smaller: a single query needs one row of scores).
    // (A scratch may have served other searches before: each buffer is checked on its own.)
    const std::size_t block = std::min(kBlockPoints, count);
    for (auto [buffer, size] : {std::pair{&scratch.centred, block * d}, std::pair{&scratch.norms, block},
                                std::pair{&scratch.scores, block * padded_}}) {
        if (buffer->size() < size) {
            buffer->resize(size);
        }
    }
    for (std::size_t first = 0; first < count; first += kBlockPoints) {
        const std::size_t n = std::min(kBlockPoints, count - first);
        for (std::size_t p = 0; p < n; ++p) {
            const float* x = rows[first + p];
            float* centred = scratch.centred.data() + p * d;
            float norm = 0.0f;
            for (std::size_t i = 0; i < d; ++i) {
                centred[i] = x[i] - shift_[i];
                norm = norm + centred[i] * centred[i];
            }
            scratch.norms[p] = norm;
        }
        kernels_->scores(scratch.centred.data(), n, d, panels_.data(), norms_.data(), padded_,
                         scratch.scores.data(), padded_);
        for (std::size_t p = 0; p < n; ++p) {
            const float norm = scratch.norms[p];
            std::uint32_t* out = lists + (first + p) * k;
            if (norm <= kNormLimit) { // false for NaN
                nearest_screened(rows[first + p], norm, scratch.scores.data() + p * padded_, k, out, scratch);
            } else {
                nearest_by_scan(rows[first + p], k, out, scratch);
            }
        }
    }
}

bool CentroidSearch::certainly_nearer(double upper, double lower) const {
    if (!(upper >= 0.0 && lower > upper)) { // NaN, +inf and crossed bounds fail here
        return false;
    }
    const double relative = 2.0 * static_cast<double>(dimension_ + 3) * 0x1p-24;
    const double slack = 2.0 * static_cast<double>(slack_);
    return upper * upper * (1.0 + relative) + slack < lower * lower * (1.0 - relative) - slack;
}

CentroidSearch::Neighbours CentroidSearch::neighbours(std::size_t count, std::size_t threads,
                                                      const InterruptCheck& interrupt) const {
    // The count + 1 nearest of each centroid by exact sum (itself among them, unless duplicates of it
    // with lower numbers push it out), itself left out. A real distance is at least (sum - slack) / (1 +
    // relative) squared; any centroid not listed has a sum at least the last one's.
    const std::size_t k = std::min(count + 1, nlist_);
    Neighbours out;
    out.per_list = k - 1;
    out.lists.resize(nlist_ * out.per_list);
    out.lower.resize(nlist_ * out.per_list);
    out.beyond.resize(nlist_);
    const double relative = 2.0 * static_cast<double>(dimension_ + 3) * 0x1p-24;
    const double slack = 2.0 * static_cast<double>(slack_);
    const auto lower_distance = [&](const float* c, std::uint32_t j) {
        const double sum = exact_squared_distance(c, centroids_.data() + j * dimension_, dimension_);
        const double square = (sum - slack) / (1.0 + relative);
        return square > 0.0 ? std::nextafter(static_cast<float>(std::sqrt(square) * (1.0 - 0x1p-40)), 0.0f)
                            : 0.0f;
    };
    std::vector<const float*> rows(nlist_);
    for (std::size_t j = 0; j < nlist_; ++j) {
        rows[j] = centroids_.data() + j * dimension_;
    }
    std::vector<std::uint32_t> nearest_lists(nlist_ * k);
    // Pieces of about 2^30 multiply-adds, shared among threads, the interrupt asked between them.
    const std::size_t piece =
        std::max<std::size_t>(kBlockPoints, (std::size_t{1} << 30) / (nlist_ * dimension_ + 1));
    const std::size_t shares = std::max<std::size_t>(1, threads);
    for (std::size_t first = 0; first < nlist_; first += piece * shares) {
        interrupt.stop_if_requested();
        parallel_for(shares, shares, [&](std::size_t t) {
            const std::size_t from = std::min(nlist_, first + t * piece);
            const std::size_t to = std::min(nlist_, from + piece);
            Scratch scratch;
            nearest(rows.data() + from, to - from, k, nearest_lists.data() + from * k, scratch);
        });
    }
    for (std::size_t a = 0; a < nlist_; ++a) {
        const std::uint32_t* found = nearest_lists.data() + a * k;
        std::size_t kept = 0;
        for (std::size_t t = 0; t < k && kept < out.per_list; ++t) {
            if (found[t] != a) {
                out.lists[a * out.per_list + kept] = found[t];
                out.lower[a * out.per_list + kept] = lower_distance(rows[a], found[t]);
                ++kept;
            }
        }
        // The last of the k found bounds every centroid not found (and a missing self changes nothing);
        // when all were found, nothing is beyond.
        out.beyond[a] = k == nlist_ ? INFINITY : lower_distance(rows[a], found[k - 1]);
    }
    return out;
}

bool CentroidSearch::nearest_from(const float* x, std::uint32_t near, const Neighbours& neighbours,
                                  std::uint32_t* list, Scratch& scratch) const {
    if (!screened_) { // centroids so large that their distances may overflow: no bound is safe
        return false;
    }
    const double relative = 2.0 * static_cast<double>(dimension_ + 3) * 0x1p-24;
    const double slack = 2.0 * static_cast<double>(slack_);
    const float near_sum = exact_squared_distance(x, centroids_.data() + near * dimension_, dimension_);
    // The real distance to `near`: at most (sum + slack) / (1 - relative), square-rooted, rounded up.
    const double upper =
        std::sqrt((static_cast<double>(near_sum) + slack) / (1.0 - relative)) * (1.0 + 0x1p-40);
    const std::uint32_t* listed = neighbours.lists.data() + near * neighbours.per_list;
    const float* lower = neighbours.lower.data() + near * neighbours.per_list;
    std::size_t open = 0; // the listed neighbours that might beat `near`: a prefix, lower never decreases
    while (open < neighbours.per_list && !certainly_nearer(upper, static_cast<double>(lower[open]) - upper)) {
        ++open;
    }
    if (open == neighbours.per_list &&
        !certainly_nearer(upper, static_cast<double>(neighbours.beyond[near]) - upper)) {
        return false;
    }
    if (open == 0) {
        *list = near;
        return true;
    }
    scratch.distances.resize(open);
    exact_distances(x, centroids_.data(), dimension_, listed, open, scratch.distances.data());
    std::vector<Scored<float>>& pairs = scratch.pairs;
    pairs.resize(open + 1);
    pairs[0] = {near_sum, near};
    for (std::size_t c = 0; c < open; ++c) {
        pairs[c + 1] = {scratch.distances[c], listed[c]};
    }
    k_best(pairs, 1, list);
    return true;
}

void CentroidSearch::nearest_screened(const float* x, float norm, const float* scores, std::size_t k,
                                      std::uint32_t* lists, Scratch& scratch) const {
    // With A_j = norm + scores[j] and e_j = widths_[j] + point_width, the lower end A_j - e_j of a
    // candidate is at most the k-th smallest upper end A_m + e_m: scores[j] - widths_[j] <= limit.
    // (The padding centroids score +inf: never a candidate.)
    const float point_width = relative_ * norm + slack_;
    const float kth_upper =
        k == 1 ? kernels_->least_upper(scores, widths_.data(), padded_) : kth_least_upper(scores, k, scratch);
    const float limit = kth_upper + (point_width + point_width);
    if (scratch.candidates.size() < padded_) {
        scratch.candidates.resize(padded_);
    }
    const std::uint32_t* candidates = scratch.candidates.data();
    const std::size_t count =
        kernels_->within(scores, widths_.data(), padded_, limit, scratch.candidates.data());
    if (count < k) { // impossible for finite scores; the scan is right whatever happened
        nearest_by_scan(x, k, lists, scratch);
        return;
    }
    if (count == 1) { // the nearest for certain
        lists[0] = candidates[0];
        return;
    }
    scratch.distances.resize(count);
    exact_distances(x, centroids_.data(), dimension_, candidates, count, scratch.distances.data());
    std::vector<Scored<float>>& pairs = scratch.pairs;
    pairs.resize(count);
    for (std::size_t c = 0; c < count; ++c) {
        pairs[c] = {scratch.distances[c], candidates[c]};
    }
    k_best(pairs, k, lists);
}

float CentroidSearch::kth_least_upper(const float* scores, std::size_t k, Scratch& scratch) const {
    // A max-heap of the k smallest upper ends, fed run by run: a run of 16 whose least upper end cannot
    // enter the heap is passed over whole.
    std::vector<float>& least = scratch.run_least;
    least.resize(padded_ / kCentroidPanel);
    kernels_->run_least_uppers(scores, widths_.data(), padded_, least.data());
    std::vector<float>& heap = scratch.bounds;
    heap.clear();
    for (std::size_t run = 0; run < least.size(); ++run) {
        if (heap.size() == k && !(least[run] < heap.front())) {
            continue;
        }
        for (std::size_t j = run * kCentroidPanel; j < (run + 1) * kCentroidPanel; ++j) {
            const float upper = scores[j] + widths_[j];
            if (heap.size() < k) {
                heap.push_back(upper);
                std::push_heap(heap.begin(), heap.end());
            } else if (upper < heap.front()) {
                std::pop_heap(heap.begin(), heap.end());
                heap.back() = upper;
                std::push_heap(heap.begin(), heap.end());
            }
        }
    }
    return heap.front();
}

void CentroidSearch::nearest_by_scan(const float* x, std::size_t k, std::uint32_t* lists,
                                     Scratch& scratch) const {
    std::vector<Scored<float>>& pairs = scratch.pairs;
    pairs.resize(nlist_);
    for (std::size_t j = 0; j < nlist_; ++j) {
        pairs[j] = {exact_squared_distance(x, centroids_.data() + j * dimension_, dimension_),
                    static_cast<std::int64_t>(j)};
    }
    k_best(pairs, k, lists);
}

} // namespace vorn::index
