// The name of the extension module these helpers serve.
//
// The helpers in src/lib are one static library linked into both extension modules, vorn and
// vorn_index; each module defines this constant once, in its own module.cpp, so that every helper that
// names its module (the InternalFailure class, the fallback text of a failure) names the right one.
// A module that forgets it does not link.
#pragma once

namespace vorn::py {

extern const char* const module_name; // "vorn", "vorn_index"

} // namespace vorn::py
