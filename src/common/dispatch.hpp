// Choosing a kernel family's variant: one table of function pointers per level the family is built
// for, the widest one this CPU supports chosen once.
//
// A family lists its levels scalar first; the scalar level is always there and always supported.
// Families stop at the level whose instructions they use: the float kernels need AVX-512 F/BW/VL/DQ
// at most, so a CPU without VPOPCNTDQ still runs them with AVX-512, while the popcount kernels use
// VPOPCNTDQ where it is present.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <span>
#include <string>

#include "common/cpu_features.hpp"
#include "common/vquant_error.hpp"

namespace vorn {

struct KernelFamily {
    const char* name;
    std::span<const Isa> levels; // scalar first, each wider than the one before
};

// The widest of the family's levels that `features` support.
Isa select_level(const KernelFamily& family, const CpuFeatures& features = cpu_features());

// One line for logs, tests and benchmarks: the level the family runs and the levels it skips with
// the features they lack, e.g. "hamming: runs avx512; lacks avx512_vpopcntdq (AVX512_VPOPCNTDQ)".
std::string describe_family(const KernelFamily& family, const CpuFeatures& features = cpu_features());

// A kernel family: its name, its levels (scalar first) and the table of function pointers of each
// level. Each family declares one in its header (`extern const KernelDispatch<HammingKernels>
// hamming_kernels;`) and defines it in its dispatch file from the tables its ISA files define. Callers
// run active(), the widest level this CPU supports; tests take each level's table with at(level).
template <class Table>
class KernelDispatch {
public:
    static constexpr std::size_t kMaxLevels = 4; // scalar, avx2, avx512, avx512_vpopcntdq

    template <std::size_t N>
    constexpr KernelDispatch(const char* name, const Isa (&levels)[N], const Table* const (&tables)[N])
        : name_(name), count_(N) {
        static_assert(N >= 1 && N <= kMaxLevels);
        for (std::size_t i = 0; i < N; ++i) {
            levels_[i] = levels[i];
            tables_[i] = tables[i];
        }
    }

    constexpr KernelFamily family() const { return {name_, std::span<const Isa>(levels_.data(), count_)}; }

    // The table of one of the family's levels; asking for a level the family is not built for is a bug.
    const Table& at(Isa level) const {
        for (std::size_t i = 0; i < count_; ++i) {
            if (levels_[i] == level) {
                return *tables_[i];
            }
        }
        throw InvariantFailure(std::string(name_) + " kernels: no variant for " + isa_name(level));
    }

    // The table of the widest level this CPU supports, chosen at the first call (every call chooses the
    // same one, so a race only repeats the choice).
    const Table& active() const {
        const Table* chosen = chosen_.load(std::memory_order_acquire);
        if (chosen == nullptr) {
            chosen = &at(select_level(family()));
            chosen_.store(chosen, std::memory_order_release);
        }
        return *chosen;
    }

private:
    const char* name_;
    std::array<Isa, kMaxLevels> levels_{};
    std::array<const Table*, kMaxLevels> tables_{};
    std::size_t count_;
    mutable std::atomic<const Table*> chosen_{nullptr};
};

} // namespace vorn
