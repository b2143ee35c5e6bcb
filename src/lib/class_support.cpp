#include "lib/class_support.hpp"

#include <string>

namespace vorn::py {

PyTypeObject* LazyType::get() {
    PyMutex_Lock(&lock_);
    if (type_ == nullptr) {
        type_ = PyType_FromSpec(&spec_);
        if (type_ != nullptr && PyType_Freeze(reinterpret_cast<PyTypeObject*>(type_)) < 0) {
            Py_CLEAR(type_);
        }
        if (type_ == nullptr) {
            PyErr_WriteUnraisable(nullptr);
            raise_internal_failure(std::string("An error occurred while initializing class ") + class_name_);
        }
    }
    PyMutex_Unlock(&lock_);
    return reinterpret_cast<PyTypeObject*>(type_);
}

} // namespace vorn::py
