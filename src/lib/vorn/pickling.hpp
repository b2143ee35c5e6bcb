// Pickling of the module's four classes, and with it copy.copy and copy.deepcopy.
//
// The classes report __module__ "builtins", so pickle cannot find a class by its name. Each class's
// __reduce__ instead returns (vorn._rebuild, (class name, state)): the private module function
// _rebuild (not in __all__) is what pickle imports, the class is named inside its arguments, and the
// state is a bytes object that the cores write and check (common/serial_state.hpp). A state that is
// not one this library wrote raises ValueError; nothing is built from it.
#pragma once

#include <Python.h>

#include <cstddef>
#include <span>
#include <vector>

#include "lib/borrow.hpp"
#include "lib/class_support.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"

namespace vorn::py {

// (vorn._rebuild, (type(self).__name__, bytes(state))).
PyObject* reduction(PyObject* self, std::span<const std::byte> state);

// __reduce__ of a class whose instances hold a T: State(value) gives the state, read under a shared
// borrow that is given back before the reduction is assembled (which imports vorn).
template <class T, auto State>
PyObject* reduce_entry(PyObject* self, PyObject*) {
    return guarded([&]() -> PyObject* {
        std::vector<std::byte> state;
        {
            Instance<T>* object = as_instance<T>(self);
            SharedBorrow borrow(object->borrow);
            if (!borrow.held()) {
                return nullptr;
            }
            state = State(object->value);
        }
        return reduction(self, state);
    });
}

template <class T, auto State>
PyMethodDef reduce_def() {
    return {"__reduce__", as_cfunction<reduce_entry<T, State>>(), METH_NOARGS,
            "__reduce__($self, /)\n--\n\nHelper for pickle."};
}

// A new object of one class from its state, or ValueError with the core's text. Each is defined
// beside its class.
PyObject* rebuild_quantized_vector(std::span<const std::byte> state);
PyObject* rebuild_rabitq_quantizer(std::span<const std::byte> state);
PyObject* rebuild_ternary_vector(std::span<const std::byte> state);
PyObject* rebuild_ternary_quantizer(std::span<const std::byte> state);

} // namespace vorn::py
