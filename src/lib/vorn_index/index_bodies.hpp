// Bodies shared by the three index classes, in the shape of lib/entry_points.hpp. An index object's
// value holds `index`, a SharedIndex of its core, beside the attributes fixed at construction (among
// them `dimension` and `code_bytes` for the indexes of float vectors). Every add and search checks the
// memory its arguments ask for first (memory_request.hpp) and lets Ctrl-C stop it (shared_index.hpp).
#pragma once

#include <Python.h>

#include <cstddef>
#include <string>

#include "common/serial_state.hpp"
#include "lib/args.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/py_ref.hpp"
#include "lib/results.hpp"
#include "lib/vorn_index/arguments.hpp"
#include "lib/vorn_index/float_rows.hpp"
#include "lib/vorn_index/memory_request.hpp"
#include "lib/vorn_index/neighbors_result.hpp"
#include "lib/vorn_index/vorn_objects.hpp"

namespace vorn::py {

template <class Value>
std::size_t read_size(const Value& value) {
    return value.index.size();
}

template <class Value>
std::size_t read_nbytes(const Value& value) {
    return value.index.nbytes();
}

// An index class: constructed by New(type, slots), shown by Text(value), its len() the index's size.
template <class Value, const auto& Sig, auto New, auto Text>
ClassDescription describe_index_class(const char* qualified_name, const char* doc, PyMethodDef* methods,
                                      PyGetSetDef* attributes) {
    ClassDescription description = describe_constructible_class<Value, Sig, New>(
        qualified_name, doc, repr_entry<Value, Text>, methods, attributes);
    description.length = length_entry<Value, read_size<Value>>;
    return description;
}

// The memory that appending `rows` codes of `code_bytes` bytes each asks for: "adding {rows} rows", or
// "codes" when `codes`.
inline MemoryRequest add_request(std::size_t rows, std::size_t code_bytes, bool codes = false) {
    const auto adding_rows = [](std::uint64_t rows, std::uint64_t) {
        return "adding " + std::to_string(rows) + " rows";
    };
    const auto adding_codes = [](std::uint64_t rows, std::uint64_t) {
        return "adding " + std::to_string(rows) + " codes";
    };
    return {codes ? +adding_codes : +adding_rows, rows, 0, saturating_size(rows, code_bytes, 0),
            "for their codes"};
}

// One core add alone on the index, once its memory is known to fit: add(core, interrupt) returns the
// core's Result<void>.
template <class Value, class Add>
PyObject* checked_add(Value& value, const MemoryRequest& request, Add&& add) {
    if (!request.fits()) {
        return nullptr;
    }
    return allocating(request, [&] {
        return none_result(value.index.write(
            [&](auto& core, const InterruptCheck& interrupt) { return add(core, interrupt); }));
    });
}

// One core search beside other readers, its answer known to fit: search(core, interrupt) returns the
// core's Result<Neighbors<...>>.
template <class Value, class Search>
PyObject* checked_search(const Value& value, const MemoryRequest& answer, Search&& search) {
    if (!answer.fits()) {
        return nullptr;
    }
    return allocating(answer, [&]() -> PyObject* {
        auto found = value.index.read(
            [&](const auto& core, const InterruptCheck& interrupt) { return search(core, interrupt); });
        if (!found) {
            return raise_value_error(found.error());
        }
        return neighbors_result(std::move(*found));
    });
}

// add(vectors, *, threads=None) of an index that quantizes float vectors: the rows, then one core add
// alone on the index.
template <class Value>
PyObject* add_vectors_body(Value& value, const Slots<2>& slot) {
    FloatRows vectors;
    std::size_t threads = 0;
    if (!thread_count(slot[1], threads) ||
        !vectors.convert(slot[0], "vectors", value.dimension, RowShape::matrix)) {
        return nullptr;
    }
    return checked_add(value, add_request(vectors.rows(), value.code_bytes),
                       [&](auto& core, const auto& interrupt) {
                           return core.add(vectors.values(), vectors.rows(), threads, interrupt);
                       });
}

// search(queries, k, *, threads=None) of an index of float vectors: one core search beside other readers.
template <class Value>
PyObject* search_vectors_body(const Value& value, const Slots<3>& slot) {
    std::size_t k = 0;
    std::size_t threads = 0;
    FloatRows queries;
    if (!positive_count(slot[1], "k", k) || !thread_count(slot[2], threads) ||
        !queries.convert(slot[0], "queries", value.dimension, RowShape::matrix_or_vector)) {
        return nullptr;
    }
    return checked_search(value, answer_request(queries.rows(), k),
                          [&](const auto& core, const auto& interrupt) {
                              return core.search(queries.values(), queries.rows(), k, threads, interrupt);
                          });
}

// add_codes(codes): every item of the iterable `codes` must be an instance of `cls`; read(i, state)
// takes item i's state bytes (a bytes object) and returns false with an exception set to stop. Errors:
// TypeError "argument 'codes': ..." when `codes` is not iterable, "codes[{i}]: '{type}' object is not
// an instance of '{Class}'" for a wrong item.
template <class Read>
bool read_code_states(PyObject* codes, VornClass& cls, Read&& read) {
    Ref iterator = Ref::steal(PyObject_GetIter(codes));
    if (!iterator) {
        prefix_argument_error("codes");
        return false;
    }
    for (std::size_t i = 0;; ++i) {
        PyObject* raw = nullptr;
        const int status = PyIter_NextItem(iterator.get(), &raw);
        if (status <= 0) {
            return status == 0;
        }
        Ref item = Ref::steal(raw);
        const int is_instance = cls.check(item.get());
        if (is_instance < 0) {
            return false;
        }
        if (is_instance == 0) {
            raise_item_not_instance(item.get(), "codes", i, cls.name());
            return false;
        }
        Ref state = vorn_state(item.get());
        if (!state || !read(i, state.get())) {
            return false;
        }
        // A list's iterator runs no Python code, so nothing else would look at Ctrl-C.
        if (i % 4096 == 4095 && PyErr_CheckSignals() < 0) {
            return false;
        }
    }
}

} // namespace vorn::py
