// Choosing a kernel family's variant: one table of function pointers per level the family is built
// for, the widest one this CPU supports chosen once.
//
// A family lists its levels scalar first; the scalar level is always there and always supported.
// Families stop at the level whose instructions they use: the float kernels need AVX-512 F/BW/VL/DQ
// at most, so a CPU without VPOPCNTDQ still runs them with AVX-512, while the popcount kernels use
// VPOPCNTDQ where it is present.
#pragma once

#include <array>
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

// A family's tables, one per level, in the order of its levels. Built as a constexpr object in the
// family's dispatch file, next to nothing else.
template <class Table, std::size_t N>
class KernelTables {
public:
    constexpr KernelTables(const char* name, std::array<Isa, N> levels, std::array<const Table*, N> tables)
        : name_(name), levels_(levels), tables_(tables) {}

    constexpr KernelFamily family() const { return {name_, levels_}; }

    // The table of one of the family's levels; asking for a level the family is not built for is a bug.
    const Table& at(Isa level) const {
        for (std::size_t i = 0; i < N; ++i) {
            if (levels_[i] == level) {
                return *tables_[i];
            }
        }
        throw InvariantFailure(std::string(name_) + " kernels: no variant for " + isa_name(level));
    }

    // The table of the widest level this CPU supports.
    const Table& chosen() const { return at(select_level(family())); }

private:
    const char* name_;
    std::array<Isa, N> levels_;
    std::array<const Table*, N> tables_;
};

} // namespace vorn
