// The error type of the cores: the texts users see, the debug form, and the invariant unwrapping.
#include <string>

#include <gtest/gtest.h>

#include "common/vquant_error.hpp"

namespace vorn {
namespace {

// Each factory has two texts: display for users, and debug naming the variant with its fields,
// strings quoted.
TEST(VQuantError, DisplayAndDebugTextsOfEveryVariant) {
    const struct {
        VQuantError error;
        const char* display;
        const char* debug;
    } cases[] = {
        {VQuantError::dimension_mismatch(2, 0), "dimension mismatch: expected 2, got 0",
         "DimensionMismatch { expected: 2, got: 0 }"},
        {VQuantError::invalid_config("total_bits", "must be 1-8"),
         "invalid config: total_bits -- must be 1-8",
         "InvalidConfig { field: \"total_bits\", reason: \"must be 1-8\" }"},
        {VQuantError::other("total_bits must be at most 30"), "total_bits must be at most 30",
         "Other(\"total_bits must be at most 30\")"},
    };
    // Both texts are compared for every case, so a change to either format shows up here.
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
}

// expect_ok returns the success value. On error it throws InvariantFailure whose message is the
// context, ": ", then the debug text.
TEST(VQuantError, ExpectOkUnwrapsValuesAndTurnsErrorsIntoInvariantFailures) {
    EXPECT_EQ(expect_ok(Result<int>(7), "seven"), 7);
    EXPECT_NO_THROW(expect_ok(Result<void>(), "nothing"));
    try {
        // fail(...) converts into the error state of Result<int>.
        expect_ok(Result<int>(fail(VQuantError::dimension_mismatch(3, 1))), "sized buffer");
        // This is reached only if expect_ok did not throw.
        FAIL() << "no exception";
    } catch (const InvariantFailure& e) {
        EXPECT_EQ(std::string(e.what()), "sized buffer: DimensionMismatch { expected: 3, got: 1 }");
    }
}

} // namespace
} // namespace vorn
