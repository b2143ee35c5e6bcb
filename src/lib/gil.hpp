// Running C++ work with the GIL released (on a free-threaded interpreter: detached from it), so that
// other Python threads run meanwhile. The work must not touch any Python object; the GIL is taken
// back when the scope ends, also when the work throws, so that the exception reaches `guarded` with
// the GIL held.
#pragma once

#include <Python.h>

#include <utility>

namespace vorn::py {

class ReleasedGil {
public:
    ReleasedGil() : state_(PyEval_SaveThread()) {}
    ReleasedGil(const ReleasedGil&) = delete;
    ReleasedGil& operator=(const ReleasedGil&) = delete;
    ~ReleasedGil() { PyEval_RestoreThread(state_); }

private:
    PyThreadState* state_;
};

template <class Work>
decltype(auto) without_gil(Work&& work) {
    ReleasedGil released;
    return std::forward<Work>(work)();
}

} // namespace vorn::py
