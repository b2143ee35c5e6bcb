/*
 * Renders a VQuantError two ways by visiting its variant: display() gives the user-facing message,
 * debug() names the alternative and its fields for invariant-failure text. Each visit must handle
 * all three alternatives or it fails to compile.
 */
#include "common/vquant_error.hpp"

namespace vorn {

namespace {
// Merges several lambdas into one callable whose overloaded call operators std::visit picks by
// alternative type.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
} // namespace

std::string VQuantError::display() const {
    return std::visit(Overloaded{
                          [](const DimensionMismatch& e) {
                              return "dimension mismatch: expected " + std::to_string(e.expected) + ", got " +
                                     std::to_string(e.got);
                          },
                          [](const InvalidConfig& e) {
                              return std::string("invalid config: ") + e.field + " -- " + e.reason;
                          },
                          [](const OtherError& e) { return e.message; },
                      },
                      value_);
}

std::string VQuantError::debug() const {
    return std::visit(Overloaded{
                          [](const DimensionMismatch& e) {
                              return "DimensionMismatch { expected: " + std::to_string(e.expected) +
                                     ", got: " + std::to_string(e.got) + " }";
                          },
                          [](const InvalidConfig& e) {
                              // Field and reason are quoted but not escaped, so a quote inside
                              // them appears as is.
                              return std::string("InvalidConfig { field: \"") + e.field + "\", reason: \"" +
                                     e.reason + "\" }";
                          },
                          [](const OtherError& e) { return "Other(\"" + e.message + "\")"; },
                      },
                      value_);
}

} // namespace vorn
