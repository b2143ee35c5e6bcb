// Prints, one line per kernel family, the variant this CPU runs and the variants it lacks, so that
// the benchmark report says which kernels it measured and which it could not.
#include <cstdio>

#include "common/dispatch.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "rabitq/rotation_kernels.hpp"
#include "rotation/gram_schmidt_kernels.hpp"
#include "simd_ops/asymmetric_kernels.hpp"
#include "simd_ops/hamming_kernels.hpp"

int main() {
    for (const vorn::KernelFamily* family :
         {&vorn::simd_ops::hamming_family, &vorn::simd_ops::asymmetric_family,
          &vorn::rotation::gram_schmidt_family, &vorn::rabitq::rotation_family,
          &vorn::rabitq::rescale::rescale_family}) {
        std::printf("%s\n", vorn::describe_family(*family).c_str());
    }
    return 0;
}
