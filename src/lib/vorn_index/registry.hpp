// The classes and functions vorn_index registers, declared by the files that define them. The order of
// registration lives in module.cpp.
#pragma once

#include <Python.h>

#include "index/kinds/binary_index.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/kinds/ternary_index.hpp"
#include "lib/class_support.hpp"

namespace vorn::py {

extern LazyType rabitq_index_type;
extern LazyType ternary_index_type;
extern LazyType binary_index_type;

// A new Python object of the index's class that takes over the core index (a loaded or unpickled one).
PyObject* wrap_index(index::RaBitQIndex&& core);
PyObject* wrap_index(index::TernaryIndex&& core);
PyObject* wrap_index(index::BinaryIndex&& core);

extern PyMethodDef load_def;    // load(path, mmap=False)
extern PyMethodDef rebuild_def; // _rebuild(class_name, head, arrays), pickle's way back

} // namespace vorn::py
