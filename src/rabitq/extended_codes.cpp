// The extended codes of a rotated residual r. Its normalised magnitudes a[i] = |r[i]| / |r| are graded
// at the scale t that the search picks (rescale_search.hpp), or the configuration's fixed one: level =
// truncation of a[i] * t + 1e-5, clamped to 0 .. 2^ex_bits - 1. A negative r[i] mirrors its level to
// 2^ex_bits - 1 - level, so that with the sign bit the combined code reads as a signed, centred value.
// A residual of norm at most 2^-23 gets all-zero codes. The kernels of rescale_kernels.hpp do the
// per-element work at the CPU's widest level.
#include <cmath>

#include "rabitq/quantizer.hpp"
#include "rabitq/rescale_kernels.hpp"
#include "rabitq/rescale_search.hpp"
#include "rabitq/scratch_buffer.hpp"

namespace vorn::rabitq {

namespace {

// The normalised magnitudes, kept per thread so that quantizing allocates nothing once warm. Not
// inlined, so that the compiler keeps the returned address instead of recomputing the thread_local's
// address (a dynamic loader call in a shared library) at every use.
[[gnu::noinline]] std::vector<float>& thread_magnitudes() {
    thread_local std::vector<float> magnitudes;
    return magnitudes;
}

} // namespace

std::vector<std::uint16_t> RaBitQQuantizer::compute_extended_codes(std::span<const float> r,
                                                                   std::size_t ex_bits) const {
    float sum = 0.0f;
    for (const float x : r) {
        sum = sum + std::fabs(x) * std::fabs(x);
    }
    const std::optional<ExtendedScale> scale = extended_scale(r, ex_bits, sum);
    if (!scale) {
        return std::vector<std::uint16_t>(dimension_, 0);
    }
    std::vector<std::uint16_t> codes(r.size());
    scale->codes(r, codes.data());
    return codes;
}

void RaBitQQuantizer::ExtendedScale::codes(std::span<const float> r, std::uint16_t* codes) const {
    rescale::rescale_kernels.active().extended_codes(magnitudes, r.data(), r.size(), t, max_code, codes);
}

std::optional<RaBitQQuantizer::ExtendedScale>
RaBitQQuantizer::extended_scale(std::span<const float> r, std::size_t ex_bits, float sum_sq) const {
    const std::size_t n = r.size();
    // sum_sq is also the sum of |r[i]|^2: squaring ignores the sign, bit for bit.
    const float norm = std::sqrt(sum_sq);
    if (n == 0 || norm <= 0x1p-23f) {
        return std::nullopt;
    }
    // A NaN norm passes the test above and turns every magnitude into NaN: the search then returns
    // 1.0, every level becomes 0 and only the mirroring still acts.
    float* a = detail::at_least(thread_magnitudes(), n);
    const float largest = rescale::rescale_kernels.active().magnitudes(r.data(), n, norm, a);
    const double t = config_.fixed_rescale_factor ? static_cast<double>(*config_.fixed_rescale_factor)
                                                  : best_rescale_factor({a, n}, ex_bits, largest);
    return ExtendedScale{a, t, detail::max_code_for(ex_bits)};
}

} // namespace vorn::rabitq
