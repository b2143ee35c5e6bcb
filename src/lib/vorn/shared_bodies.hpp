// Bodies shared by several entry points: fit of both quantizer classes, quantize for a record that
// moves into its object (a QuantizedVector is instead written in place, see rabitq_classes.cpp), and the
// (query, quantized) pair of the distance estimates. A quantizer object's value is a State holding
// the core quantizer as `core`, beside what its repr shows; both cores have the same fit.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "lib/args.hpp"
#include "lib/class_support.hpp"
#include "lib/convert.hpp"
#include "lib/errors.hpp"
#include "lib/interrupts.hpp"
#include "lib/results.hpp"

namespace vorn::py {

// fit(vectors, num_vectors=None): the optional count (None or omitted means none), the training data,
// one core fit, which Ctrl-C stops (the pending handlers run every 10 ms of work). A failed, interrupted
// conversion or fit leaves the quantizer as it was.
template <class State>
PyObject* fit_body(State& state, const Slots<2>& slot) {
    std::optional<std::uint64_t> count;
    if (slot[1] != nullptr && slot[1] != Py_None) {
        std::uint64_t value = 0;
        if (!convert_u64(slot[1], "num_vectors", value)) {
            return nullptr;
        }
        count = value;
    }
    std::vector<float> data;
    std::size_t n = 0;
    if (!extract_training_data(slot[0], count, data, n)) {
        return nullptr;
    }
    PacedInterrupt interrupt(python_signals());
    return none_result(state.core.fit(data, n, interrupt.check()));
}

// quantize(vector): the core record, moved into a new object of `RecordType`.
template <LazyType& RecordType, class State>
PyObject* quantize_body(const State& state, const Slots<1>& slot) {
    std::vector<float> vector;
    if (!extract_f32_vec(slot[0], vector)) {
        return nullptr;
    }
    auto record = state.core.quantize(vector);
    if (!record) {
        return raise_value_error(record.error());
    }
    return new_instance(RecordType, std::move(*record));
}

// The (query, quantized) pair of the distance estimates, as use(query, record). `quantized` is
// checked first, so a wrong record is what gets reported when both arguments are bad; it stays
// borrowed while the query is converted and used.
template <class Record, class Fn>
PyObject* with_query_and_record(const Slots<2>& slot, LazyType& record_type, Fn&& use) {
    SharedArgument<Record> record(slot[1], record_type, "quantized");
    if (!record.ok()) {
        return nullptr;
    }
    std::vector<float> query;
    if (!extract_f32_vec(slot[0], query)) {
        return nullptr;
    }
    return use(query, record.get());
}

} // namespace vorn::py
