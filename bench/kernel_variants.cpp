// Prints, one line per kernel family, the variant this CPU runs and the variants it lacks, so that
// the benchmark report says which kernels it measured and which it could not.
//
// With `--gram-schmidt N` it instead times the Gram-Schmidt kernel of every level this CPU runs on the
// N x N rotation (median of 7 runs over the same Gaussian draws), one "level seconds" line each: the
// benchmark uses the difference between levels to estimate construction on a CPU without AVX-512.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "common/dispatch.hpp"
#include "index/hamming_scan_kernels.hpp"
#include "index/scan_kernels.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "rabitq/rotation_kernels.hpp"
#include "rotation/gaussian.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "simd_ops/asymmetric_kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

namespace {

void time_gram_schmidt(std::size_t n) {
    std::vector<float> draws(n * n);
    std::uint64_t state = 7;
    vorn::rotation::next_gaussians(state, draws);
    for (const vorn::Isa level : vorn::rotation::gram_schmidt_family.levels) {
        if (!vorn::isa_supported(level)) {
            continue;
        }
        const vorn::rotation::GramSchmidtKernels& kernels = vorn::rotation::gram_schmidt_kernels(level);
        std::vector<float> scratch(vorn::rotation::scratch_floats(kernels, n));
        std::vector<double> seconds;
        for (int run = 0; run < 7; ++run) {
            std::vector<float> matrix(draws);
            const auto start = std::chrono::steady_clock::now();
            kernels.orthonormalise_rows(matrix.data(), 0, n, n, scratch.data(), vorn::InterruptCheck());
            seconds.push_back(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        }
        std::nth_element(seconds.begin(), seconds.begin() + seconds.size() / 2, seconds.end());
        std::printf("%s %.9f\n", vorn::isa_name(level), seconds[seconds.size() / 2]);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--gram-schmidt") == 0) {
        time_gram_schmidt(static_cast<std::size_t>(std::strtoull(argv[2], nullptr, 10)));
        return 0;
    }
    for (const vorn::KernelFamily* family :
         {&vorn::simd_ops::hamming_family, &vorn::simd_ops::asymmetric_family,
          &vorn::rotation::gram_schmidt_family, &vorn::rabitq::rotation_family,
          &vorn::rabitq::rescale::rescale_family, &vorn::index::lane_scan_family,
          &vorn::index::hamming_scan_family}) {
        std::printf("%s\n", vorn::describe_family(*family).c_str());
    }
    return 0;
}
