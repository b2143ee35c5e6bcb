// Module definition of vorn_index: the execution step registers the version, the three index classes
// and load, appending each name to __all__, and the private _rebuild that pickle calls. NumPy and vorn are
// imported by the first call that needs them.
//
// The module declares that it does not need the GIL: every index guards its core with its own lock
// (shared_index.hpp), the attributes it reads without that lock are fixed at construction or published
// atomically, and the conversions hold buffer exports or their own copies of what they read.
#include <Python.h>

#include "lib/module_name.hpp"
#include "lib/py_ref.hpp"
#include "lib/registration.hpp"
#include "lib/vorn_index/registry.hpp"

namespace vorn::py {

extern const char* const module_name = "vorn_index";

namespace {

constexpr const char* version = VORN_VERSION; // defined by CMake from pyproject.toml, as vorn's

// The order of registration is the order of __all__.
bool module_body(PyObject* module) {
    Ref version_text = Ref::steal(PyUnicode_FromString(version));
    if (!version_text || !add_name(module, "__version__", version_text.get())) {
        return false;
    }
    for (LazyType* type : {&rabitq_index_type, &ternary_index_type, &binary_index_type}) {
        if (!add_class(module, *type)) {
            return false;
        }
    }
    if (!add_function(module, load_def)) {
        return false;
    }
    // Pickle's way back to the classes: a module attribute, but not one of the names in __all__.
    Ref rebuild = new_function(module, rebuild_def);
    return rebuild && PyObject_SetAttrString(module, rebuild_def.ml_name, rebuild.get()) == 0;
}

PyModuleDef module_def = module_definition(
    "k-nearest-neighbour search over whole sets of vorn codes: RaBitQIndex, TernaryIndex and BinaryIndex,\n"
    "saved with save() and read back with load().",
    module_slots<module_body>);

} // namespace

} // namespace vorn::py

PyMODINIT_FUNC PyInit_vorn_index(void) {
    return PyModuleDef_Init(&vorn::py::module_def);
}
