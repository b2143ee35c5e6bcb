// The Python class TernaryIndex: a core TernaryIndex (index/ternary_index.hpp) behind the lock of
// shared_index.hpp, built from a snapshot of a vorn.TernaryQuantizer.
#include <Python.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "index/kinds/ternary_index.hpp"
#include "lib/entry_points.hpp"
#include "lib/vorn_index/index_bodies.hpp"
#include "lib/vorn_index/persistence.hpp"
#include "lib/vorn_index/registry.hpp"
#include "lib/vorn_index/shared_index.hpp"
#include "ternary/state.hpp"

namespace vorn::py {

namespace {

// What each Python TernaryIndex holds: the shared core, plus copies of its dimension, metric and
// code size taken once, so attributes, the repr and argument checks need not take the lock.
struct TernaryIndexValue {
    SharedIndex<index::TernaryIndex> index;
    // Fixed at construction; read without the lock.
    std::size_t dimension;
    index::TernaryMetric metric;
    std::size_t code_bytes;
};

// Reads the three fixed values before the move, since after it the core is reached only through
// SharedIndex.
TernaryIndexValue value_of(index::TernaryIndex&& core) {
    const std::size_t dimension = core.dimension();
    const index::TernaryMetric metric = core.metric();
    const std::size_t code_bytes = core.code_bytes();
    return TernaryIndexValue{SharedIndex(std::move(core)), dimension, metric, code_bytes};
}

constexpr const char* owner = "TernaryIndex";
constexpr Signature<2> new_signature{owner, "__new__", {"quantizer", "metric"}, 1};
constexpr Signature<2> add_signature{owner, "add", {"vectors", "threads"}, 1, 1};
constexpr Signature<1> add_codes_signature{owner, "add_codes", {"codes"}, 1};
constexpr Signature<3> search_signature{owner, "search", {"queries", "k", "threads"}, 2, 2};
constexpr Signature<1> save_signature{owner, "save", {"path"}, 1};
constexpr Signature<1> reduce_ex_signature{owner, "__reduce_ex__", {"protocol"}, 1};

// The metrics by their Python names.
constexpr struct {
    const char* name;
    index::TernaryMetric metric;
} metrics[] = {
    {"cosine", index::TernaryMetric::cosine},
    {"ip", index::TernaryMetric::inner_product},
};

// Walks the metrics table in the opposite direction to convert_metric, so one new entry serves
// both the argument and the attribute. It returns "?" only for a metric missing from the table.
const char* metric_name(index::TernaryMetric metric) {
    for (const auto& entry : metrics) {
        if (entry.metric == metric) {
            return entry.name;
        }
    }
    return "?";
}

// A str naming one of the metrics; TypeError "argument 'metric': ..." for another type, ValueError
// "metric must be 'cosine' or 'ip', got {repr}" for another text.
bool convert_metric(PyObject* obj, index::TernaryMetric& out) {
    // No argument given: the default 'cosine' of the class signature.
    if (obj == nullptr) {
        out = index::TernaryMetric::cosine;
        return true;
    }
    if (!PyUnicode_Check(obj)) {
        raise_not_instance(obj, "str");
        prefix_argument_error("metric");
        return false;
    }
    for (const auto& entry : metrics) {
        // An exact comparison, so 'Cosine' or ' ip' is refused.
        if (PyUnicode_EqualToUTF8(obj, entry.name)) {
            out = entry.metric;
            return true;
        }
    }
    PyErr_Format(PyExc_ValueError, "metric must be 'cosine' or 'ip', got %R", obj);
    return false;
}

PyObject* new_body(PyTypeObject* type, const Slots<2>& slot) {
    index::TernaryMetric metric{};
    // Both arguments are checked before the quantizer's __reduce__ is called, so a bad metric
    // fails without reading any state.
    if (!ternary_quantizer_class.check_argument(slot[0], "quantizer") || !convert_metric(slot[1], metric)) {
        return nullptr;
    }
    // Pickled state makes the index's quantizer a snapshot: later fits on the Python object do not
    // reach it.
    Ref state = vorn_state(slot[0]);
    if (!state) {
        return nullptr;
    }
    Result<ternary::TernaryQuantizer> quantizer = ternary::quantizer_from_state(bytes_view(state.get()));
    if (!quantizer) {
        // These bytes came from the object's own __reduce__, so a refusal is reported as an
        // internal failure, not a ValueError.
        return raise_internal_failure("the state of a vorn.TernaryQuantizer was refused: " +
                                      quantizer.error().display());
    }
    // A quantizer of any dimension is valid (it allocates nothing until fitted); an index bounds it.
    if (Result<void> fits = index::TernaryIndex::check_dimension(quantizer->dimension()); !fits) {
        return raise_value_error(fits.error());
    }
    return new_instance(type, value_of(index::TernaryIndex(std::move(*quantizer), metric)));
}

// Every record is read and checked before any is added, so a refused one leaves the index as it was.
PyObject* add_codes_body(TernaryIndexValue& value, const Slots<1>& slot) {
    std::vector<ternary::TernaryVector> records;
    const bool read = read_code_states(slot[0], ternary_vector_class, [&](std::size_t i, PyObject* state) {
        Result<ternary::TernaryVector> record = ternary::vector_from_state(bytes_view(state));
        if (!record) {
            raise_internal_failure("the state of a vorn.TernaryVector was refused: " +
                                   record.error().display());
            return false;
        }
        // i is the item's position in the iterable, as in "codes[3] has dimension 64, expected
        // 128".
        if (record->dimension != value.dimension) {
            PyErr_Format(PyExc_ValueError, "codes[%zu] has dimension %zu, expected %zu", i, record->dimension,
                         value.dimension);
            return false;
        }
        records.push_back(std::move(*record));
        return true;
    });
    if (!read) {
        return nullptr;
    }
    // Pointers are taken only once records is complete, since a push_back that reallocates would
    // move every record already stored.
    std::vector<const ternary::TernaryVector*> pointers;
    pointers.reserve(records.size());
    for (const ternary::TernaryVector& record : records) {
        pointers.push_back(&record);
    }
    // The lambda has the shape SharedIndex::write hands work: the core and the interrupt check.
    // records and pointers stay alive through it as locals of this body.
    return checked_add(value, add_request(pointers.size(), value.code_bytes, true),
                       [&](index::TernaryIndex& core, const auto& interrupt) {
                           return core.add_records(pointers, interrupt);
                       });
}

std::size_t read_dimension(const TernaryIndexValue& value) {
    return value.dimension;
}
std::string_view read_metric(const TernaryIndexValue& value) {
    return metric_name(value.metric);
}

// size() reads the published count, so the repr never waits for an add; a new index of dimension
// 128 gives TernaryIndex(dimension=128, metric='cosine', size=0).
std::string index_repr(const TernaryIndexValue& value) {
    return "TernaryIndex(dimension=" + std::to_string(value.dimension) + ", metric='" +
           metric_name(value.metric) + "', size=" + std::to_string(value.index.size()) + ")";
}

// The all-null entry ends the PyGetSetDef array.
PyGetSetDef attributes[] = {
    attribute_def<TernaryIndexValue, read_dimension>("dimension", "Vector dimension."),
    attribute_def<TernaryIndexValue, read_metric>("metric", "The ranking: 'cosine' or 'ip'."),
    attribute_def<TernaryIndexValue, read_nbytes<TernaryIndexValue>>(
        "nbytes", "Bytes held for the codes and their norms."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Each method pairs Use::own_lock with one of the signatures above; the all-null entry ends the
// PyMethodDef array.
PyMethodDef methods[] = {
    method_def<TernaryIndexValue, Use::own_lock, add_signature, add_vectors_body<TernaryIndexValue>>(
        "add($self, vectors, *, threads=None)\n--\n\n"
        "Quantize vectors of shape (n, dimension) and append their codes.\n\n"
        "Each code is bit for bit quantizer.quantize(row); the new ids run on from len(index).\n"
        "threads=None uses every CPU this process may run on. Ctrl-C stops it and adds nothing."),
    method_def<TernaryIndexValue, Use::own_lock, add_codes_signature, add_codes_body>(
        "add_codes($self, codes)\n--\n\n"
        "Append vorn.TernaryVector objects (any iterable of them).\n\n"
        "Each must have the index's dimension; if one does not, nothing is added, and nothing\n"
        "either when Ctrl-C stops it."),
    method_def<TernaryIndexValue, Use::own_lock, search_signature, search_vectors_body<TernaryIndexValue>>(
        "search($self, queries, k, *, threads=None)\n--\n\n"
        "The k best codes of each query, as (distances, ids).\n\n"
        "queries has shape (nq, dimension), or (dimension,) for one query. distances (float32)\n"
        "and ids (int64) have shape (nq, k). With metric 'cosine' each distance is bit for bit\n"
        "ternary_asymmetric_cosine_distance(query, code), smallest first; with 'ip' it is\n"
        "ternary_asymmetric_inner_product(query, code), largest first; ties by id. A row runs\n"
        "short of codes with id -1 (distance inf, or -inf for 'ip').\n"
        "threads=None uses every CPU this process may run on; the answer never depends on it."),
    method_def<TernaryIndexValue, Use::own_lock, save_signature, save_body<TernaryIndexValue>>(save_doc),
    method_def<TernaryIndexValue, Use::own_lock, reduce_ex_signature, reduce_ex_body<TernaryIndexValue>>(
        reduce_ex_doc),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// Builds the Python object for a core made without __new__, as by load and by pickle's rebuild.
PyObject* wrap_index(index::TernaryIndex&& core) {
    return new_instance(ternary_index_type, value_of(std::move(core)));
}

// The docstring's first line, before "--", is the signature Python shows for the class.
LazyType ternary_index_type{describe_index_class<TernaryIndexValue, new_signature, new_body, index_repr>(
    "vorn_index.TernaryIndex",
    "TernaryIndex(quantizer, metric='cosine')\n--\n\n"
    "A set of ternary codes searched as a whole.\n\n"
    "The index keeps its own snapshot of `quantizer` (a vorn.TernaryQuantizer, fitted or\n"
    "not): a later fit on it does not change the index. metric 'cosine' ranks by the\n"
    "asymmetric cosine distance, 'ip' by the asymmetric inner product. Codes get the ids\n"
    "0, 1, 2, ... in the order they are added. The dimension may be at most 65536.\n\n"
    "save(path) writes it to a file, vorn_index.load(path) reads it back; it pickles too.",
    methods, attributes)};

} // namespace vorn::py
