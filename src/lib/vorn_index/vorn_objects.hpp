// Objects of the vorn module, as vorn_index reads them.
//
// The two modules share no C API. An index takes what it needs from a vorn object's pickled state:
// the object's own __reduce__ gives (vorn._rebuild, (class name, state bytes)), and the cores parse
// those bytes back (rabitq::quantizer_from_state, ternary::vector_from_state, ...), checking them as
// they would check any pickle. The state is the object's complete value, so what an index builds from
// it is a snapshot that later changes to the object (fit, set_centroid) do not reach.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>

#include "lib/once.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

// One class of module vorn, looked up (and vorn imported) at its first use and kept for the process.
class VornClass {
public:
    explicit VornClass(const char* name) : name_(name) {}

    const char* name() const { return name_; }
    // Borrowed; nullptr with an exception set when vorn cannot be imported.
    PyTypeObject* get();

    // 1 when `obj` is an instance of this class, 0 when not, -1 on error.
    int check(PyObject* obj);
    // Whether `obj` is an instance; if not, TypeError "argument '{argument}': '{type}' object is not an
    // instance of '{Class}'" ("'None' is not an instance of ..." for None).
    bool check_argument(PyObject* obj, const char* argument);

private:
    const char* name_;
    Once<PyTypeObject> type_;
};

extern VornClass rabitq_quantizer_class;
extern VornClass quantized_vector_class;
extern VornClass ternary_quantizer_class;
extern VornClass ternary_vector_class;

// TypeError "{argument}[{index}]: '{type}' object is not an instance of '{Class}'" ("'None' is not an
// instance of ..." for None): the refusal of one item of an iterable argument.
std::nullptr_t raise_item_not_instance(PyObject* obj, const char* argument, std::size_t index,
                                       const char* class_name);

// The state bytes of an instance of a vorn class (a bytes object), or nullptr with an exception set.
Ref vorn_state(PyObject* obj);

// The contents of a bytes object. Immutable, so readable with the GIL released while a reference is
// held.
std::span<const std::byte> bytes_view(PyObject* bytes);

} // namespace vorn::py
