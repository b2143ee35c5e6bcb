// Instruction-set levels the kernels are built for, and the one this CPU runs.
//
// The level is chosen once, from the CPU, and never from the environment: the module has no
// configuration. Tests call each level's kernels directly to compare them with the scalar ones.
#pragma once

#include <span>

namespace vorn {

enum class Isa {
    scalar, // x86-64 baseline (SSE2)
    avx2,   // AVX2 + POPCNT + BMI2
    avx512, // AVX-512 F/BW/VL/DQ + VPOPCNTDQ
};

// The widest level this CPU (and its operating system) supports; computed once.
Isa best_isa();
bool isa_supported(Isa isa);
const char* isa_name(Isa isa);
// Every level this CPU supports, scalar first.
std::span<const Isa> supported_isas();

} // namespace vorn
