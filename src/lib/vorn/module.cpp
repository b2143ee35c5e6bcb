// Module definition: the execution step registers the version, the functions and the classes in
// a fixed order, appending each name to __all__. Nothing else happens at import; NumPy is loaded
// by the first conversion that needs it.
#include <Python.h>

#include "lib/class_support.hpp"
#include "lib/module_name.hpp"
#include "lib/py_ref.hpp"
#include "lib/registration.hpp"
#include "lib/vorn/registry.hpp"

namespace vorn::py {

extern const char* const module_name = "vorn";

namespace {

constexpr const char* version = VORN_VERSION; // defined by CMake from pyproject.toml

// The order of registration is the order of __all__.
bool module_body(PyObject* module) {
    Ref version_text = Ref::steal(PyUnicode_FromString(version));
    if (!version_text || !add_name(module, "__version__", version_text.get())) {
        return false;
    }
    for (PyMethodDef* def :
         {&pack_binary_def, &unpack_binary_def, &hamming_distance_def, &asymmetric_inner_product_def,
          &asymmetric_l2_squared_def, &multibit_inner_product_def, &batch_hamming_distances_def,
          &batch_asymmetric_l2_def}) {
        if (!add_function(module, *def)) {
            return false;
        }
    }
    // RaBitQ classes
    if (!add_class(module, quantized_vector_type) || !add_class(module, rabitq_quantizer_type)) {
        return false;
    }
    // Ternary classes
    if (!add_class(module, ternary_vector_type) || !add_class(module, ternary_quantizer_type)) {
        return false;
    }
    // Ternary functions
    for (PyMethodDef* def :
         {&ternary_inner_product_def, &ternary_cosine_similarity_def, &ternary_asymmetric_inner_product_def,
          &ternary_asymmetric_cosine_distance_def, &ternary_hamming_def}) {
        if (!add_function(module, *def)) {
            return false;
        }
    }
    // Pickle's way back to the classes: a module attribute, but not one of the names in __all__.
    Ref rebuild = new_function(module, rebuild_def);
    return rebuild && PyObject_SetAttrString(module, rebuild_def.ml_name, rebuild.get()) == 0;
}

PyModuleDef module_def = module_definition("", module_slots<module_body>);

} // namespace

} // namespace vorn::py

PyMODINIT_FUNC PyInit_vorn(void) {
    return PyModuleDef_Init(&vorn::py::module_def);
}
