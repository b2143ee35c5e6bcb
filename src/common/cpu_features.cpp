/*
 * Detects this CPU's instruction-set features once and says which kernel levels it can run.
 * `detect` queries the compiler builtins, and `cpu_features` caches the result in a function-local
 * static. `missing_features` walks the requirement table, and `isa_supported` caches its answer
 * per level on first call. Both depend on the `Isa` enumerators being declared narrowest first.
 */
#include "common/cpu_features.hpp"

namespace vorn {

namespace {

CpuFeatures detect() {
    // Sets up the builtin's CPU data before any `__builtin_cpu_supports` query below.
    __builtin_cpu_init();
    // __builtin_cpu_supports also checks that the OS saves the wider registers (XCR0).
    CpuFeatures f;
    f.avx2 = __builtin_cpu_supports("avx2");
    f.popcnt = __builtin_cpu_supports("popcnt");
    f.bmi2 = __builtin_cpu_supports("bmi2");
    f.avx512f = __builtin_cpu_supports("avx512f");
    f.avx512bw = __builtin_cpu_supports("avx512bw");
    f.avx512vl = __builtin_cpu_supports("avx512vl");
    f.avx512dq = __builtin_cpu_supports("avx512dq");
    f.avx512vpopcntdq = __builtin_cpu_supports("avx512vpopcntdq");
    return f;
}

struct Requirement {
    Isa level; // the first level that needs the feature; every wider level needs it too
    bool CpuFeatures::*feature;
    const char* name;
};

// Each feature is listed once, at its first level; wider levels pick it up through the `<=`
// comparison in `missing_features`.
constexpr Requirement requirements[] = {
    {Isa::avx2, &CpuFeatures::avx2, "AVX2"},
    {Isa::avx2, &CpuFeatures::popcnt, "POPCNT"},
    {Isa::avx2, &CpuFeatures::bmi2, "BMI2"},
    {Isa::avx512, &CpuFeatures::avx512f, "AVX512F"},
    {Isa::avx512, &CpuFeatures::avx512bw, "AVX512BW"},
    {Isa::avx512, &CpuFeatures::avx512vl, "AVX512VL"},
    {Isa::avx512, &CpuFeatures::avx512dq, "AVX512DQ"},
    {Isa::avx512_vpopcntdq, &CpuFeatures::avx512vpopcntdq, "AVX512_VPOPCNTDQ"},
};

constexpr Isa levels[] = {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq};

} // namespace

const CpuFeatures& cpu_features() {
    static const CpuFeatures features = detect();
    return features;
}

std::string missing_features(Isa level, const CpuFeatures& features) {
    std::string missing;
    for (const Requirement& r : requirements) {
        // For `Isa::avx512` on a CPU lacking only BMI2 and AVX512DQ, this yields "BMI2 AVX512DQ";
        // the VPOPCNTDQ row is skipped because its level is wider.
        if (r.level <= level && !(features.*r.feature)) {
            missing += missing.empty() ? "" : " ";
            missing += r.name;
        }
    }
    return missing;
}

bool isa_supported(Isa level) {
    // The entries must follow the enum order, because the lookup below indexes by the enumerator's
    // integer value.
    static const bool supported[] = {
        true,
        missing_features(Isa::avx2, cpu_features()).empty(),
        missing_features(Isa::avx512, cpu_features()).empty(),
        missing_features(Isa::avx512_vpopcntdq, cpu_features()).empty(),
    };
    return supported[static_cast<int>(level)];
}

const char* isa_name(Isa level) {
    switch (level) {
    case Isa::scalar:
        return "scalar";
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    case Isa::avx512_vpopcntdq:
        return "avx512_vpopcntdq";
    }
    return "unknown";
}

std::span<const Isa> all_isas() {
    return levels;
}

} // namespace vorn
