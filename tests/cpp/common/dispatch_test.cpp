// Which level a family runs on CPUs of each kind, and how the choice is reported.
#include <iostream>
#include <string>

#include <gtest/gtest.h>

#include "common/dispatch.hpp"

namespace vorn {
namespace {

// Holds the three features that missing_features names for the avx2 level.
CpuFeatures haswell() {
    CpuFeatures f;
    f.avx2 = f.popcnt = f.bmi2 = true;
    return f;
}

// Adds the four AVX-512 features of the avx512 level but not VPOPCNTDQ.
CpuFeatures skylake_sp() {
    CpuFeatures f = haswell();
    f.avx512f = f.avx512bw = f.avx512vl = f.avx512dq = true;
    return f;
}

// Has every feature, so missing_features for the top level is empty.
CpuFeatures ice_lake() {
    CpuFeatures f = skylake_sp();
    f.avx512vpopcntdq = true;
    return f;
}

// The float family stops at avx512, so it never depends on VPOPCNTDQ. Only the popcount family has
// the extra level.
constexpr Isa float_levels[] = {Isa::scalar, Isa::avx2, Isa::avx512};
constexpr Isa popcount_levels[] = {Isa::scalar, Isa::avx2, Isa::avx512, Isa::avx512_vpopcntdq};
constexpr KernelFamily float_family{"float", float_levels};
constexpr KernelFamily popcount_family{"popcount", popcount_levels};

// One row: a label for failure messages, a feature set, and the level expected for each family.
struct ChoiceCase {
    const char* cpu;
    CpuFeatures features;
    Isa float_level;
    Isa popcount_level;
};

TEST(SelectLevel, EachFamilyRunsTheWidestLevelWhoseFeaturesAreAllPresent) {
    CpuFeatures no_bw = ice_lake(); // AVX-512 F with VPOPCNTDQ but without BW (Knights Mill)
    // Only AVX-512F and VPOPCNTDQ remain. Both families fall back to avx2, because a level also
    // needs every feature of the levels below it.
    no_bw.avx512bw = no_bw.avx512vl = no_bw.avx512dq = false;
    CpuFeatures avx2_without_bmi2 = haswell();
    // With AVX2 present but BMI2 absent, the avx2 level is incomplete, so both families drop to
    // scalar.
    avx2_without_bmi2.bmi2 = false;
    const ChoiceCase cases[] = {
        {"baseline x86-64", CpuFeatures{}, Isa::scalar, Isa::scalar},
        {"AVX2 without BMI2", avx2_without_bmi2, Isa::scalar, Isa::scalar},
        {"Haswell", haswell(), Isa::avx2, Isa::avx2},
        // The CPU of the issue: float kernels must not wait for VPOPCNTDQ.
        {"Skylake-SP", skylake_sp(), Isa::avx512, Isa::avx512},
        {"Ice Lake", ice_lake(), Isa::avx512, Isa::avx512_vpopcntdq},
        {"AVX-512 F without BW", no_bw, Isa::avx2, Isa::avx2},
    };
    for (const ChoiceCase& c : cases) {
        // Streaming c.cpu names the row that failed.
        EXPECT_EQ(select_level(float_family, c.features), c.float_level) << c.cpu;
        EXPECT_EQ(select_level(popcount_family, c.features), c.popcount_level) << c.cpu;
    }
}

TEST(MissingFeatures, NamesEveryAbsentFeatureOfTheLevelAndTheLevelsBelow) {
    // The scalar level requires nothing.
    EXPECT_EQ(missing_features(Isa::scalar, CpuFeatures{}), "");
    EXPECT_EQ(missing_features(Isa::avx2, CpuFeatures{}), "AVX2 POPCNT BMI2");
    EXPECT_EQ(missing_features(Isa::avx512, haswell()), "AVX512F AVX512BW AVX512VL AVX512DQ");
    EXPECT_EQ(missing_features(Isa::avx512_vpopcntdq, skylake_sp()), "AVX512_VPOPCNTDQ");
    // The missing features accumulate in level order from avx2 upward.
    EXPECT_EQ(missing_features(Isa::avx512_vpopcntdq, CpuFeatures{}),
              "AVX2 POPCNT BMI2 AVX512F AVX512BW AVX512VL AVX512DQ AVX512_VPOPCNTDQ");
    EXPECT_EQ(missing_features(Isa::avx512_vpopcntdq, ice_lake()), "");
}

TEST(DescribeFamily, SaysWhatRunsAndWhatIsLacking) {
    // Each unusable level is listed with its own missing features in parentheses, or "none" when
    // nothing is lacking.
    EXPECT_EQ(describe_family(popcount_family, skylake_sp()),
              "popcount: runs avx512; lacks avx512_vpopcntdq (AVX512_VPOPCNTDQ)");
    EXPECT_EQ(describe_family(float_family, skylake_sp()), "float: runs avx512; lacks none");
    EXPECT_EQ(describe_family(float_family, CpuFeatures{}),
              "float: runs scalar; lacks avx2 (AVX2 POPCNT BMI2), avx512 (AVX2 POPCNT BMI2 AVX512F AVX512BW "
              "AVX512VL AVX512DQ)");
}

// The detected CPU: the scalar level always runs, and the supported levels are those with nothing
// missing (this also prints what the machine running the tests offers).
TEST(CpuFeatures, SupportedLevelsAreThoseWithNothingMissing) {
    // The rest depends on the machine running the test; only scalar is certain.
    EXPECT_TRUE(isa_supported(Isa::scalar));
    for (const Isa level : all_isas()) {
        const std::string missing = missing_features(level, cpu_features());
        EXPECT_EQ(isa_supported(level), missing.empty()) << isa_name(level);
        // This output is printed for information and is not asserted.
        std::cout << "[ cpu      ] " << isa_name(level) << ": "
                  << (missing.empty() ? "supported" : "lacks " + missing) << "\n";
    }
}

// The id tells which entry at() returned.
struct Table {
    int id;
};
constexpr Table scalar_table{0}, avx2_table{2};
// Levels and tables are paired by position; constinit requires the object to be
// constant-initialised.
constinit const KernelDispatch<Table> tables{
    "tables", {Isa::scalar, Isa::avx2}, {&scalar_table, &avx2_table}};

TEST(KernelDispatch, ReturnsEachLevelsTableAndRefusesALevelTheFamilyLacks) {
    EXPECT_EQ(tables.at(Isa::scalar).id, 0);
    EXPECT_EQ(tables.at(Isa::avx2).id, 2);
    // Asking for a level outside the family's list throws instead of falling back.
    EXPECT_THROW(tables.at(Isa::avx512), InvariantFailure);
    // active() follows the detected CPU: the avx2 table when avx2 is supported, otherwise the
    // scalar one.
    EXPECT_EQ(&tables.active(), isa_supported(Isa::avx2) ? &avx2_table : &scalar_table);
    EXPECT_STREQ(tables.family().name, "tables");
    EXPECT_EQ(tables.family().levels.size(), 2u);
}

} // namespace
} // namespace vorn
