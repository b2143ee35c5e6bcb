#include "common/cpu_features.hpp"

#include <vector>

namespace vorn {

namespace {

Isa detect() {
    __builtin_cpu_init();
    // __builtin_cpu_supports also checks that the OS saves the wider registers (XCR0).
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
        __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
        __builtin_cpu_supports("avx512vpopcntdq") && __builtin_cpu_supports("avx2") &&
        __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2")) {
        return Isa::avx512;
    }
    if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") &&
        __builtin_cpu_supports("bmi2")) {
        return Isa::avx2;
    }
    return Isa::scalar;
}

} // namespace

Isa best_isa() {
    static const Isa isa = detect();
    return isa;
}

bool isa_supported(Isa isa) {
    return static_cast<int>(isa) <= static_cast<int>(best_isa());
}

const char* isa_name(Isa isa) {
    switch (isa) {
    case Isa::scalar:
        return "scalar";
    case Isa::avx2:
        return "avx2";
    case Isa::avx512:
        return "avx512";
    }
    return "unknown";
}

std::span<const Isa> supported_isas() {
    static const std::vector<Isa> levels = [] {
        std::vector<Isa> all;
        for (Isa isa : {Isa::scalar, Isa::avx2, Isa::avx512}) {
            if (isa_supported(isa)) {
                all.push_back(isa);
            }
        }
        return all;
    }();
    return levels;
}

} // namespace vorn
