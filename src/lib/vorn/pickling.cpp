// vorn._rebuild(class_name, state): the function pickle calls to make an object again.
#include "lib/vorn/pickling.hpp"

#include <cstring>

#include "lib/args.hpp"
#include "lib/py_ref.hpp"
#include "lib/vorn/registry.hpp"

namespace vorn::py {

PyObject* reduction(PyObject* self, std::span<const std::byte> state) {
    Ref rebuild = Ref::steal(PyImport_ImportModuleAttrString("vorn", "_rebuild"));
    if (!rebuild) {
        return nullptr;
    }
    Ref name = Ref::steal(PyType_GetName(Py_TYPE(self)));
    Ref bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(state.data()),
                                                     static_cast<Py_ssize_t>(state.size())));
    if (!name || !bytes) {
        return nullptr;
    }
    return Py_BuildValue("(O(OO))", rebuild.get(), name.get(), bytes.get());
}

namespace {

constexpr Signature<2> rebuild_signature{nullptr, "_rebuild", {"class_name", "state"}, 2};

struct Rebuilder {
    const char* class_name;
    PyObject* (*rebuild)(std::span<const std::byte> state);
};

constexpr Rebuilder rebuilders[] = {
    {"QuantizedVector", rebuild_quantized_vector},
    {"RaBitQQuantizer", rebuild_rabitq_quantizer},
    {"TernaryVector", rebuild_ternary_vector},
    {"TernaryQuantizer", rebuild_ternary_quantizer},
};

// A class name that is not a str and a state that is not bytes are TypeErrors like any other argument
// of the wrong type; a str that names no class of the module is a ValueError, like a malformed state.
PyObject* rebuild_body(const Slots<2>& slot) {
    if (!PyUnicode_Check(slot[0])) {
        raise_not_instance(slot[0], "str");
        prefix_argument_error("class_name");
        return nullptr;
    }
    if (!PyBytes_Check(slot[1])) {
        raise_not_instance(slot[1], "bytes");
        prefix_argument_error("state");
        return nullptr;
    }
    Py_ssize_t name_size = 0;
    const char* name = PyUnicode_AsUTF8AndSize(slot[0], &name_size);
    if (name == nullptr) {
        return nullptr;
    }
    const std::span<const std::byte> state(reinterpret_cast<const std::byte*>(PyBytes_AS_STRING(slot[1])),
                                           static_cast<std::size_t>(PyBytes_GET_SIZE(slot[1])));
    for (const Rebuilder& rebuilder : rebuilders) {
        if (std::strlen(rebuilder.class_name) == static_cast<std::size_t>(name_size) &&
            std::memcmp(rebuilder.class_name, name, static_cast<std::size_t>(name_size)) == 0) {
            return rebuilder.rebuild(state);
        }
    }
    return PyErr_Format(PyExc_ValueError, "_rebuild() got an unknown class name %R", slot[0]);
}

} // namespace

PyMethodDef rebuild_def = function_def<rebuild_signature, rebuild_body>(
    "_rebuild(class_name, state)\n--\n\nRebuild an object of this module from the state its "
    "__reduce__ gave (used by pickle and copy).");

} // namespace vorn::py
