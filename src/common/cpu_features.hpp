// Instruction-set levels the kernels are built for, and which of them this CPU runs.
//
// Each level includes everything of the level before it and names exactly the target flags its
// files are compiled with (CMakeLists.txt maps the file suffix to the flags):
//   scalar            x86-64 baseline (SSE2)                                  *.cpp
//   avx2              + AVX2, POPCNT, BMI2 (Haswell)                          *_avx2.cpp
//   avx512            + AVX-512 F, BW, VL, DQ (Skylake-SP, Cascade Lake)      *_avx512.cpp
//   avx512_vpopcntdq  + AVX-512 VPOPCNTDQ (Ice Lake, Zen 4+)                 *_avx512_vpopcntdq.cpp
//
// A kernel family offers the levels whose instructions it can use (the float kernels stop at avx512,
// the popcount kernels go on to avx512_vpopcntdq), and runs the widest of them this CPU supports
// (common/dispatch.hpp). The choice comes from the CPU alone, never from the environment: the module
// has no configuration. Tests call each level's kernels directly to compare them with the scalar ones.
#pragma once

#include <span>
#include <string>

namespace vorn {

enum class Isa {
    scalar,
    avx2,
    avx512,
    avx512_vpopcntdq,
};

// The CPU features the levels are made of.
struct CpuFeatures {
    bool avx2 = false;
    bool popcnt = false;
    bool bmi2 = false;
    bool avx512f = false;
    bool avx512bw = false;
    bool avx512vl = false;
    bool avx512dq = false;
    bool avx512vpopcntdq = false;
};

// What this CPU (and its operating system, which must save the wider registers) offers; read once.
const CpuFeatures& cpu_features();

// The features of `level` that `features` lacks, upper case and separated by spaces ("AVX512_VPOPCNTDQ");
// empty when it has them all.
std::string missing_features(Isa level, const CpuFeatures& features);

bool isa_supported(Isa level);
const char* isa_name(Isa level);
// Every level, scalar first.
std::span<const Isa> all_isas();

} // namespace vorn
