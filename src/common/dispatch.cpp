/*
 * Chooses a kernel family's level from its ordered list against the CPU's features, and renders
 * that choice, with the features each skipped level lacks, as one line.
 */
#include "common/dispatch.hpp"

namespace vorn {

Isa select_level(const KernelFamily& family, const CpuFeatures& features) {
    Isa chosen = Isa::scalar;
    for (const Isa level : family.levels) {
        // A later supported level overwrites an earlier one, so the widest wins; scalar stays if
        // none qualify.
        if (missing_features(level, features).empty()) {
            chosen = level;
        }
    }
    return chosen;
}

std::string describe_family(const KernelFamily& family, const CpuFeatures& features) {
    std::string text = std::string(family.name) + ": runs " + isa_name(select_level(family, features));
    std::string lacking;
    for (const Isa level : family.levels) {
        const std::string missing = missing_features(level, features);
        if (!missing.empty()) {
            lacking += lacking.empty() ? "" : ", ";
            lacking += std::string(isa_name(level)) + " (" + missing + ")";
        }
    }
    return text + "; lacks " + (lacking.empty() ? "none" : lacking);
}

} // namespace vorn
