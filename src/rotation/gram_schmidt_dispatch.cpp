#include "rotation/gram_schmidt_kernels.hpp"

namespace vorn::rotation {

// Float arithmetic only: AVX-512 F/BW/VL/DQ is all the widest kernel needs.
constinit const KernelDispatch<GramSchmidtKernels> gram_schmidt_kernels{
    "gram_schmidt",
    {Isa::scalar, Isa::avx2, Isa::avx512},
    {&scalar_gram_schmidt_kernels, &avx2_gram_schmidt_kernels, &avx512_gram_schmidt_kernels}};

} // namespace vorn::rotation
