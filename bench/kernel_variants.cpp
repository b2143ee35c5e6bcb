// Prints, one line per kernel family, the variant this CPU runs and the variants it lacks, so that
// the benchmark report says which kernels it measured and which it could not.
//
// With `--gram-schmidt N` it instead times the Gram-Schmidt kernel of every level this CPU runs on the
// N x N rotation (median of 7 runs over the same Gaussian draws), one "level seconds" line each: the
// benchmark uses the difference between levels to estimate construction on a CPU without AVX-512.
//
// With `--lane-scan` it times the index's lane scan of every level this CPU runs, one query over
// 100,000 codes of 128 dimensions at 1, 4 and 8 bits (median of 7 runs, processor time, no code passing
// the bound so that only the scan is timed), one "level bits seconds" line each: the index search of a
// CPU with AVX2 but no AVX-512 runs the avx2 level, which the search benchmark cannot pick.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "common/dispatch.hpp"
#include "cpu_time.hpp"
#include "index/hamming_scan/kernels.hpp"
#include "index/lane_scan/kernels.hpp"
#include "index/storage/lane_codes.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "rabitq/rotation_kernels.hpp"
#include "rotation/gaussian.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "simd_ops/asymmetric_kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

namespace {

double median(std::vector<double> seconds) {
    std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
    return seconds[seconds.size() / 2];
}

void time_gram_schmidt(std::size_t n) {
    std::vector<float> draws(n * n);
    std::uint64_t state = 7;
    vorn::rotation::next_gaussians(state, draws);
    for (const vorn::Isa level : vorn::rotation::gram_schmidt_kernels.family().levels) {
        if (!vorn::isa_supported(level)) {
            continue;
        }
        const vorn::rotation::GramSchmidtKernels& kernels = vorn::rotation::gram_schmidt_kernels.at(level);
        std::vector<float> scratch(vorn::rotation::scratch_floats(kernels, n));
        std::vector<double> seconds;
        for (int run = 0; run < 7; ++run) {
            std::vector<float> matrix(draws);
            const auto start = std::chrono::steady_clock::now();
            kernels.orthonormalise_rows(matrix.data(), 0, n, n, scratch.data(), vorn::InterruptCheck());
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::printf("%s %.9f\n", vorn::isa_name(level), median(seconds));
    }
}

// Random codes and factors in lanes; the scan's speed does not depend on the values.
vorn::index::LaneCodes random_lane_codes(std::size_t count, std::size_t dimension, std::size_t bits) {
    vorn::index::LaneCodes codes(dimension, bits, 2);
    codes.append_zeros(count);
    std::mt19937 rng(11);
    std::vector<std::uint32_t> stream(codes.words_per_code());
    for (std::size_t c = 0; c < count; ++c) {
        for (std::uint32_t& word : stream) {
            word = static_cast<std::uint32_t>(rng());
        }
        if (const std::size_t used = dimension * bits % 32; used != 0) {
            stream.back() &= (std::uint32_t{1} << used) - 1; // the stream's padding bits stay zero
        }
        const float factors[2] = {static_cast<float>(rng() % 1000), static_cast<float>(rng() % 1000) * 1e-3f};
        codes.set_code(c, stream.data(), factors);
    }
    return codes;
}

void time_lane_scan() {
    constexpr std::size_t count = 100'000;
    constexpr std::size_t dimension = 128;
    for (const std::size_t bits : {std::size_t{1}, std::size_t{4}, std::size_t{8}}) {
        const vorn::index::LaneCodes codes = random_lane_codes(count, dimension, bits);
        std::vector<float> weights(std::size_t{1} << bits);
        const float centre = static_cast<float>(weights.size() - 1) / 2.0f;
        for (std::size_t v = 0; v < weights.size(); ++v) {
            weights[v] = static_cast<float>(v) - centre;
        }
        const vorn::index::LaneScan scan{dimension,
                                         bits,
                                         codes.words_per_code(),
                                         codes.factors_per_code(),
                                         vorn::index::Finish::l2_estimate,
                                         weights.data(),
                                         centre};
        std::vector<float> q(dimension);
        std::mt19937 rng(5);
        std::normal_distribution<float> normal;
        for (float& x : q) {
            x = normal(rng);
        }
        const vorn::index::LaneRange range{codes.words().data(), codes.factors().data(), count,
                                           codes.blocks()};
        std::vector<vorn::index::Candidate> out(count);
        for (const vorn::Isa level : vorn::index::lane_scan_kernels.family().levels) {
            if (!vorn::isa_supported(level)) {
                continue;
            }
            const vorn::index::LaneScanKernels& kernels = vorn::index::lane_scan_kernels.at(level);
            std::vector<float> table(vorn::index::lane_table_floats(kernels, scan));
            vorn::index::build_lane_table(kernels, scan, q.data(), table.data());
            const vorn::index::LaneQuery query{table.data(), 1.0f};
            const vorn::index::ScanBound nothing{false, -1.0f}; // distances are never negative
            std::vector<double> seconds;
            std::size_t passed = 0;
            for (int run = 0; run < 7; ++run) {
                const double start = process_cpu_seconds();
                passed += kernels.scan(scan, query, range, nothing, out.data());
                seconds.push_back(process_cpu_seconds() - start);
            }
            std::printf("%s %zu %.9f%s\n", vorn::isa_name(level), bits, median(seconds),
                        passed != 0 ? " (codes passed the bound)" : "");
        }
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--gram-schmidt") == 0) {
        time_gram_schmidt(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10)));
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--lane-scan") == 0) {
        time_lane_scan();
        return 0;
    }
    for (const vorn::KernelFamily& family :
         {vorn::simd_ops::hamming_kernels.family(), vorn::simd_ops::asymmetric_kernels.family(),
          vorn::rotation::gram_schmidt_kernels.family(), vorn::rabitq::rotation_kernels.family(),
          vorn::rabitq::rescale::rescale_kernels.family(), vorn::index::lane_scan_kernels.family(),
          vorn::index::hamming_scan_kernels.family()}) {
        std::printf("%s\n", vorn::describe_family(family).c_str());
    }
    return 0;
}
