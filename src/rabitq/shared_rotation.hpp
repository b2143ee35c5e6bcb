// Rotations shared by every quantizer built from the same dimension and seed.
//
// A seed and a dimension decide the rotation bit for bit, and nothing ever writes a rotation once it is
// built, so quantizers of the same (dimension, seed) can hold one matrix between them: shards of one
// sharded index, indexes loaded from files written with one quantizer, copies and unpickled quantizers.
// Each of them then costs neither the O(d^3) construction nor the 4 d^2 bytes again, as long as another
// holder of that rotation is still alive. The registry keeps only weak references: a rotation is freed
// with its last holder, and the next quantizer of that (dimension, seed) builds it anew.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/interrupt.hpp"

namespace vorn::rabitq {

// The dimension x dimension rotation of `seed`, column-major (the quantizer's layout): the one a live
// quantizer already holds, or a new one built under `interrupt` (which may throw Interrupted) and
// registered. Safe to call from several threads; two that build the same rotation at once both get a
// correct matrix, and later callers share one of them.
std::shared_ptr<const std::vector<float>> shared_rotation(std::size_t dimension, std::uint64_t seed,
                                                          const InterruptCheck& interrupt);

} // namespace vorn::rabitq
