// The classes vorn_index registers, declared by the files that define them. The order of
// registration lives in module.cpp.
#pragma once

#include "lib/class_support.hpp"

namespace vorn::py {

extern LazyType rabitq_index_type;
extern LazyType ternary_index_type;
extern LazyType binary_index_type;

} // namespace vorn::py
