// Argument parsing for vectorcall entry points (METH_FASTCALL | METH_KEYWORDS).
//
// Each entry point describes its parameters once, as a constexpr Signature, and receives one
// borrowed slot per parameter (nullptr when an optional one was not given). No tuple or dict is
// built, which keeps per-call overhead to a few comparisons. Keyword names are matched as the
// interpreter matches them: by pointer against the parameter names interned once per signature (a
// name written at a call site is interned by the compiler, so this is the common case), and by text
// only for a name no pointer matched, such as one built at run time for **kwargs.
#pragma once

#include <Python.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "lib/once.hpp"

namespace vorn::py {

template <std::size_t N>
struct Signature {
    static constexpr std::size_t size = N;
    const char* owner;                // class name for methods and constructors, nullptr for functions
    const char* name;                 // "pack_binary", "fit", "__new__", ...
    std::array<const char*, N> names; // parameter names in order
    std::size_t required;             // leading parameters that must be given
    std::size_t positional = N;       // leading parameters that may be given by position; the rest are
                                      // keyword-only (after "*" in the text signature)
};

template <std::size_t N>
using Slots = std::array<PyObject*, N>;

// The slots of a signature object: SlotsOf<fit_signature>.
template <const auto& Sig>
using SlotsOf = Slots<std::remove_cvref_t<decltype(Sig)>::size>;

namespace detail {

// `count` new interned str objects of `names`, kept for the life of the process like the type objects;
// nullptr with an exception set when one cannot be made.
PyObject* const* intern_names(const char* const* names, std::size_t count);

// The parameter names of one signature as interned str objects, made at its first call with keywords.
template <const auto& Sig>
PyObject* const* interned_names() {
    static Once<PyObject* const> names;
    return names.get([] { return intern_names(Sig.names.data(), Sig.size); });
}

bool parse_arguments(const char* owner, const char* name, const char* const* names, PyObject* const* interned,
                     std::size_t count, std::size_t required, std::size_t positional, PyObject* const* args,
                     Py_ssize_t nargsf, PyObject* kwnames, PyObject** slots);

} // namespace detail

// Fills `slots` or raises the TypeError of a call that does not fit the signature.
template <const auto& Sig>
bool parse_arguments(PyObject* const* args, Py_ssize_t nargsf, PyObject* kwnames, SlotsOf<Sig>& slots) {
    constexpr std::size_t N = Sig.size;
    // The common call, every parameter positional and no keywords, needs no checks beyond the count.
    if (kwnames == nullptr) {
        if (PyVectorcall_NARGS(nargsf) == static_cast<Py_ssize_t>(N) && Sig.positional == N) {
            for (std::size_t i = 0; i < N; ++i) {
                slots[i] = args[i];
            }
            return true;
        }
        return detail::parse_arguments(Sig.owner, Sig.name, Sig.names.data(), nullptr, N, Sig.required,
                                       Sig.positional, args, nargsf, nullptr, slots.data());
    }
    PyObject* const* interned = detail::interned_names<Sig>();
    if (interned == nullptr) {
        return false;
    }
    return detail::parse_arguments(Sig.owner, Sig.name, Sig.names.data(), interned, N, Sig.required,
                                   Sig.positional, args, nargsf, kwnames, slots.data());
}

// ---- Scalar parameters converted while parsing. On failure an exception is set; a TypeError
// carries the prefix "argument '<name>': ".

// Unsigned 64-bit integer: an int, or anything with __index__. Negative or too large values raise
// the interpreter's OverflowError.
bool convert_u64(PyObject* obj, const char* name, std::uint64_t& out);
// Signed 64-bit integer, the same conversion; values beyond 64 bits raise OverflowError. For counts
// whose callers refuse zero and negative values with their own ValueError.
bool convert_i64(PyObject* obj, const char* name, std::int64_t& out);
// A Python number rounded to the nearest 32-bit float (__float__, else __index__).
bool convert_f32(PyObject* obj, const char* name, float& out);
// A Python bool or a NumPy boolean scalar; nothing else.
bool convert_bool(PyObject* obj, const char* name, bool& out);

// Element rule shared with the sequence conversions: a number as a double rounded to float.
bool element_to_f32(PyObject* obj, float& out);

} // namespace vorn::py
