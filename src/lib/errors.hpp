// Turning failures into Python exceptions. Every helper here sets an exception and returns the
// value the caller should hand back to the interpreter (nullptr or false).
#pragma once

#include <Python.h>

#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"

namespace vorn::py {

// A core error becomes a plain ValueError carrying its display text.
std::nullptr_t raise_value_error(const VQuantError& error);

// InternalFailure derives from BaseException, so `except Exception` does not swallow a broken
// invariant. The class is created once per process, at first use.
std::nullptr_t raise_internal_failure(const std::string& message);

// "'{type}' object is not an instance of '{expected}'", {type} being the qualified name of the
// object's type ('NoneType' for None). The refusal of every conversion that is not a class check.
std::nullptr_t raise_not_instance(PyObject* obj, const char* expected);

// The refusal of a parameter that expects an instance of one of the module's classes: as above, but
// "'None' is not an instance of '{class_name}'" for None.
std::nullptr_t raise_not_class_instance(PyObject* obj, const char* class_name);

// If the pending exception is exactly TypeError, replaces it with
// TypeError("argument '{name}': {message}") that keeps the original's __cause__.
void prefix_argument_error(const char* name);

// MemoryError "out of memory": an allocation that no argument sized failed (those that one sizes say
// what was asked, vorn_index/memory_request.hpp). Never a MemoryError without a text.
std::nullptr_t raise_out_of_memory();

// Qualified name of the object's type, e.g. "int" or "ndarray".
std::string type_qualname(PyObject* obj);

// Runs the body of an entry point and turns any C++ exception into a Python one, so that no C++
// exception ever crosses into the interpreter. Interrupted comes from a core whose InterruptCheck
// (lib/interrupts.hpp) asked it to stop and left its exception set, which is kept.
// `on_error` is what the entry point returns once the exception is set (nullptr, -1, ...).
template <class Body, class R = std::invoke_result_t<Body>>
R guarded(Body&& body, R on_error = R{}) noexcept {
    try {
        return body();
    } catch (const Interrupted&) {
        if (!PyErr_Occurred()) {
            raise_internal_failure("a computation was interrupted without an exception");
        }
    } catch (const std::bad_alloc&) {
        raise_out_of_memory();
    } catch (const std::length_error&) {
        raise_out_of_memory();
    } catch (const InvariantFailure& e) {
        raise_internal_failure(e.what());
    } catch (const std::exception& e) {
        raise_internal_failure(e.what());
    } catch (...) {
        raise_internal_failure("internal failure: unexpected C++ exception");
    }
    return on_error;
}

} // namespace vorn::py
