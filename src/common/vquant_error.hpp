// The one error type of the cores. Cores never throw for expected failures: they return
// Result<T> values, and only the Python surface turns an error into an exception.
#pragma once

#include <cstddef>
#include <expected>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vorn {

struct DimensionMismatch {
    std::size_t expected;
    std::size_t got;
};

struct InvalidConfig {
    const char* field;  // static text
    const char* reason; // static text
};

struct OtherError {
    std::string message;
};

class VQuantError {
public:
    using Variant = std::variant<DimensionMismatch, InvalidConfig, OtherError>;

    VQuantError(DimensionMismatch e) : value_(e) {}
    VQuantError(InvalidConfig e) : value_(e) {}
    VQuantError(OtherError e) : value_(std::move(e)) {}

    static VQuantError dimension_mismatch(std::size_t expected, std::size_t got) {
        return DimensionMismatch{expected, got};
    }
    static VQuantError invalid_config(const char* field, const char* reason) {
        return InvalidConfig{field, reason};
    }
    static VQuantError other(std::string message) { return OtherError{std::move(message)}; }

    const Variant& value() const { return value_; }

    // The text users see, e.g. "dimension mismatch: expected 2, got 0".
    std::string display() const;
    // Variant name with its fields, shown only inside invariant-failure messages.
    std::string debug() const;

private:
    Variant value_;
};

template <class T>
using Result = std::expected<T, VQuantError>;

inline std::unexpected<VQuantError> fail(VQuantError e) {
    return std::unexpected<VQuantError>(std::move(e));
}

// Thrown only when an internal invariant breaks (a state the code makes impossible). The Python
// boundary turns it into InternalFailure; it never signals a user error.
class InvariantFailure : public std::logic_error {
public:
    using std::logic_error::logic_error;
};

// Unwraps a result that cannot fail unless an invariant is broken.
template <class T>
T expect_ok(Result<T>&& result, const char* what) {
    if (!result) {
        throw InvariantFailure(std::string(what) + ": " + result.error().debug());
    }
    if constexpr (!std::is_void_v<T>) {
        return std::move(*result);
    }
}

} // namespace vorn
