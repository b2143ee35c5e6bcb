// The Python class RaBitQIndex: a core RaBitQIndex (index/rabitq_index.hpp) behind the lock of
// shared_index.hpp, built from a snapshot of a vorn.RaBitQQuantizer.
#include <Python.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/serial_state.hpp"
#include "index/kinds/rabitq_index.hpp"
#include "index/search/rerank.hpp"
#include "lib/entry_points.hpp"
#include "lib/interrupts.hpp"
#include "lib/vorn_index/index_bodies.hpp"
#include "lib/vorn_index/persistence.hpp"
#include "lib/vorn_index/registry.hpp"
#include "lib/vorn_index/rerank_rows.hpp"
#include "lib/vorn_index/shared_index.hpp"
#include "rabitq/state.hpp"

namespace vorn::py {

namespace {

// Held inside each Python RaBitQIndex: the core behind its lock, plus copies of values the core
// fixes at construction, so that the getters and repr need no lock for them.
struct RaBitQIndexValue {
    SharedIndex<index::RaBitQIndex> index;
    // Fixed at construction; read without the lock.
    std::size_t dimension;
    std::size_t total_bits;
    std::uint64_t seed;
    std::size_t code_bytes;
};

RaBitQIndexValue value_of(index::RaBitQIndex&& core) {
    // Each value is read into a local first, because the braced list below moves core into the
    // SharedIndex, after which core is a moved-from object.
    const std::size_t dimension = core.dimension();
    const std::size_t total_bits = core.total_bits();
    const std::uint64_t seed = core.seed();
    const std::size_t code_bytes = core.code_bytes();
    return RaBitQIndexValue{SharedIndex(std::move(core)), dimension, total_bits, seed, code_bytes};
}

constexpr const char* owner = "RaBitQIndex";
constexpr Signature<1> new_signature{owner, "__new__", {"quantizer"}, 1};
constexpr Signature<2> add_signature{owner, "add", {"vectors", "threads"}, 1, 1};
constexpr Signature<1> add_codes_signature{owner, "add_codes", {"codes"}, 1};
constexpr Signature<5> search_signature{
    owner, "search", {"queries", "k", "rerank", "candidates", "threads"}, 2, 2};
constexpr Signature<1> save_signature{owner, "save", {"path"}, 1};
constexpr Signature<1> reduce_ex_signature{owner, "__reduce_ex__", {"protocol"}, 1};

// Rejects anything but a vorn.RaBitQQuantizer, then rebuilds a private quantizer from its
// serialized state bytes, so that later changes to the caller's quantizer never reach the index.
PyObject* new_body(PyTypeObject* type, const Slots<1>& slot) {
    if (!rabitq_quantizer_class.check_argument(slot[0], "quantizer")) {
        return nullptr;
    }
    Ref state = vorn_state(slot[0]);
    if (!state) {
        return nullptr;
    }
    // The rotation is rebuilt from the seed, work of the order of dimension^3 (minutes at the largest
    // dimensions): it keeps the GIL so that it can run the signal handlers, and Ctrl-C stops it.
    Result<rabitq::RaBitQQuantizer> quantizer =
        rabitq::quantizer_from_state(bytes_view(state.get()), python_signals());
    // A refused state goes out through raise_internal_failure, with the core's display() text
    // appended.
    if (!quantizer) {
        return raise_internal_failure("the state of a vorn.RaBitQQuantizer was refused: " +
                                      quantizer.error().display());
    }
    return new_instance(type, value_of(index::RaBitQIndex(std::move(*quantizer))));
}

// Every record is read and checked before any is added, so a refused one leaves the index as it was.
PyObject* add_codes_body(RaBitQIndexValue& value, const Slots<1>& slot) {
    // Every record is decoded and checked into this vector before any view is made from it or
    // anything is added.
    std::vector<rabitq::QuantizedVector> records;
    const bool read = read_code_states(slot[0], quantized_vector_class, [&](std::size_t i, PyObject* state) {
        Result<rabitq::QuantizedVector> record = rabitq::vector_from_state(bytes_view(state));
        if (!record) {
            raise_internal_failure("the state of a vorn.QuantizedVector was refused: " +
                                   record.error().display());
            return false;
        }
        // A mismatch names the item's position, e.g. "codes[2] has dimension 64, expected 128".
        if (record->dimension() != value.dimension) {
            PyErr_Format(PyExc_ValueError, "codes[%zu] has dimension %zu, expected %zu", i,
                         record->dimension(), value.dimension);
            return false;
        }
        // A record carries ex_bits, one less than the index's total_bits: an index with total_bits
        // 4 takes records with ex_bits 3.
        if (record->ex_bits() + 1 != value.total_bits) {
            PyErr_Format(PyExc_ValueError, "codes[%zu] has total_bits %zu, expected %zu", i,
                         record->ex_bits() + 1, value.total_bits);
            return false;
        }
        records.push_back(std::move(*record));
        return true;
    });
    if (!read) {
        return nullptr;
    }
    const std::vector<rabitq::QuantizedVectorView> views(records.begin(), records.end());
    // The core's add_records runs inside checked_add, under a memory request for views.size()
    // codes of code_bytes each.
    return checked_add(
        value, add_request(views.size(), value.code_bytes, true),
        [&](index::RaBitQIndex& core, const auto& interrupt) { return core.add_records(views, interrupt); });
}

// The options of a search beyond its queries.
struct SearchOptions {
    std::size_t k = 0;
    std::size_t threads = 0;
    bool rerank = false;
    std::size_t candidates = 0; // estimates re-ranked per query, when rerank
};

bool search_options(const Slots<5>& slot, SearchOptions& options) {
    if (!positive_count(slot[1], "k", options.k) || !thread_count(slot[4], options.threads)) {
        return false;
    }
    // Any object other than None turns reranking on; whether it holds usable rows is checked
    // later, in RerankRows::open.
    options.rerank = slot[2] != nullptr && slot[2] != Py_None;
    const bool candidates_given = slot[3] != nullptr && slot[3] != Py_None;
    if (!candidates_given) {
        // The default is 4 × k, e.g. 40 for k = 10. It saturates to SIZE_MAX where 4 × k would
        // overflow, and is later capped at the index size.
        options.candidates = options.k <= SIZE_MAX / 4 ? 4 * options.k : SIZE_MAX;
        return true;
    }
    // A given value is checked for positivity first, then for rerank being on, then for being at
    // least k; the first rule broken is the one reported.
    if (!positive_count(slot[3], "candidates", options.candidates)) {
        return false;
    }
    if (!options.rerank) {
        PyErr_SetString(PyExc_ValueError, "candidates requires rerank");
        return false;
    }
    if (options.candidates < options.k) {
        PyErr_Format(PyExc_ValueError, "candidates must be at least k (%zu), got %zu", options.k,
                     options.candidates);
        return false;
    }
    return true;
}

// The memory a re-ranked search asks for: `kept` candidates per query (their answer and their rows),
// then the answer of k.
MemoryRequest rerank_request(std::size_t queries, std::size_t kept, std::size_t k, std::size_t dimension) {
    constexpr std::uint64_t pair_bytes = sizeof(float) + sizeof(std::int64_t);
    // Each kept candidate costs its 12-byte pair plus its gathered row of dimension floats: with 2
    // queries, 40 kept and dimension 128 that is 80 × 524 = 41920 bytes.
    const std::size_t candidate_bytes =
        saturating_size(saturating_size(queries, kept, 0), pair_bytes + sizeof(float) * dimension, 0);
    // The message reports kept, the capped count the search uses, not the candidates argument as
    // given.
    const auto asked = [](std::uint64_t kept, std::uint64_t queries) {
        return count_for_queries("candidates", kept, queries);
    };
    // The answer of k pairs is counted on top of candidate_bytes: for k = 10 that adds 2 × 10 × 12
    // = 240 bytes.
    return {asked, kept, queries,
            saturating_size(saturating_size(queries, k, 0), pair_bytes, candidate_bytes),
            "for the candidates, their rows and the answer arrays"};
}

// With rerank, the best `candidates` estimates (no more than the index holds, no fewer than k) are found
// under the lock; their rows are gathered with the GIL held and no lock; the exact pass runs with the
// GIL released on the call's own buffers.
PyObject* rerank_body(const RaBitQIndexValue& value, const SearchOptions& options, const FloatRows& queries,
                      RerankRows& rerank) {
    // The size is captured in the same locked read as the search, so gathering checks ids against
    // the index the search saw, even if an add lands before the rows are read.
    struct Found {
        Result<index::Neighbors<float>> neighbors;
        std::size_t size; // of the index the search saw
    };
    Found found = value.index.read([&](const index::RaBitQIndex& core, const InterruptCheck& interrupt) {
        const std::size_t size = core.size();
        // kept is recomputed here because the size may have changed since search_body estimated
        // it. With candidates 40 and k 10, an index of 25 codes gives 25; one of 5 codes gives 10,
        // and those rows run short.
        const std::size_t k = std::max(options.k, std::min(options.candidates, size));
        return Found{core.search(queries.values(), queries.rows(), k, options.threads, interrupt), size};
    });
    if (!found.neighbors) {
        return raise_value_error(found.neighbors.error());
    }
    std::vector<float> rows;
    // gather copies the rows of the found ids into the call's own buffer; on failure the exception
    // it set is passed on.
    if (!rerank.gather(*found.neighbors, found.size, rows)) {
        return nullptr;
    }
    // The exact pass reads only the queries, the found estimates and the gathered rows, none of
    // the index, so it runs without lock or GIL and cuts each query's list back to options.k.
    Result<index::Neighbors<float>> exact = interruptible_without_gil([&](const InterruptCheck& interrupt) {
        return index::rerank_exact(queries.values(), value.dimension, *found.neighbors, rows, options.k,
                                   options.threads, interrupt);
    });
    if (!exact) {
        return raise_value_error(exact.error());
    }
    return neighbors_result(std::move(*exact));
}

PyObject* search_body(const RaBitQIndexValue& value, const Slots<5>& slot) {
    SearchOptions options;
    FloatRows queries;
    // The options are validated before the queries are converted, so a bad k or threads is
    // reported before any array is touched.
    if (!search_options(slot, options) ||
        !queries.convert(slot[0], "queries", value.dimension, RowShape::matrix_or_vector)) {
        return nullptr;
    }
    if (!options.rerank) {
        // Without rerank only the answer is sized, queries × k × 12 bytes, before checked_search
        // runs the core search.
        return checked_search(value, answer_request(queries.rows(), options.k),
                              [&](const index::RaBitQIndex& core, const auto& interrupt) {
                                  return core.search(queries.values(), queries.rows(), options.k,
                                                     options.threads, interrupt);
                              });
    }
    RerankRows rerank;
    // The rows are checked against the index size as it is now; rerank_body reads the size again
    // under the lock.
    if (!rerank.open(slot[2], value.index.size(), value.dimension)) {
        return nullptr;
    }
    // This kept is only the estimate for the memory check; rerank_body recomputes it under the
    // lock.
    const std::size_t kept = std::max(options.k, std::min(options.candidates, value.index.size()));
    const MemoryRequest request = rerank_request(queries.rows(), kept, options.k, value.dimension);
    // When fits() says no it has already set the MemoryError.
    if (!request.fits()) {
        return nullptr;
    }
    // A std::bad_alloc thrown while searching, gathering or re-ranking becomes the MemoryError
    // "... which could not be allocated" for this same request.
    return allocating(request, [&] { return rerank_body(value, options, queries, rerank); });
}

// The getters return values fixed at construction and take no lock.
std::size_t read_dimension(const RaBitQIndexValue& value) {
    return value.dimension;
}
std::size_t read_total_bits(const RaBitQIndexValue& value) {
    return value.total_bits;
}
std::uint64_t read_seed(const RaBitQIndexValue& value) {
    return value.seed;
}

// size is the only part read from the live index, e.g. "RaBitQIndex(dimension=128, total_bits=4,
// size=1000)".
std::string index_repr(const RaBitQIndexValue& value) {
    return "RaBitQIndex(dimension=" + std::to_string(value.dimension) +
           ", total_bits=" + std::to_string(value.total_bits) +
           ", size=" + std::to_string(value.index.size()) + ")";
}

// The all-null entry ends the table, as CPython requires of a getset array.
PyGetSetDef attributes[] = {
    attribute_def<RaBitQIndexValue, read_dimension>("dimension", "Vector dimension."),
    attribute_def<RaBitQIndexValue, read_total_bits>("total_bits", "Bits per dimension, 1-8."),
    attribute_def<RaBitQIndexValue, read_seed>("seed", "Seed of the quantizer's rotation."),
    attribute_def<RaBitQIndexValue, read_nbytes<RaBitQIndexValue>>(
        "nbytes", "Bytes held for the codes and their factors."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The all-null entry ends the method table, as CPython requires.
PyMethodDef methods[] = {
    method_def<RaBitQIndexValue, Use::own_lock, add_signature, add_vectors_body<RaBitQIndexValue>>(
        "add($self, vectors, *, threads=None)\n--\n\n"
        "Quantize vectors of shape (n, dimension) and append their codes.\n\n"
        "Each code is bit for bit quantizer.quantize(row); the new ids run on from len(index).\n"
        "threads=None uses every CPU this process may run on. Ctrl-C stops it and adds nothing."),
    method_def<RaBitQIndexValue, Use::own_lock, add_codes_signature, add_codes_body>(
        "add_codes($self, codes)\n--\n\n"
        "Append vorn.QuantizedVector objects (any iterable of them).\n\n"
        "Each must have the index's dimension and total_bits; if one does not, nothing is added,\n"
        "and nothing either when Ctrl-C stops it."),
    method_def<RaBitQIndexValue, Use::own_lock, search_signature, search_body>(
        "search($self, queries, k, *, rerank=None, candidates=None, threads=None)\n--\n\n"
        "The k nearest codes of each query, as (distances, ids).\n\n"
        "queries has shape (nq, dimension), or (dimension,) for one query. distances (float32)\n"
        "and ids (int64) have shape (nq, k), each row ordered by (distance, id); every distance\n"
        "is bit for bit quantizer.approximate_l2_sqr(query, code). A row runs short of codes\n"
        "with id -1 and distance inf.\n\n"
        "rerank: the original vectors, shape (len(index), dimension), np.memmap included. The\n"
        "`candidates` best estimates of each query (default 4 * k) are ranked again by their\n"
        "exact squared distance, and those distances are returned.\n"
        "threads=None uses every CPU this process may run on; the answer never depends on it."),
    method_def<RaBitQIndexValue, Use::own_lock, save_signature, save_body<RaBitQIndexValue>>(save_doc),
    method_def<RaBitQIndexValue, Use::own_lock, reduce_ex_signature, reduce_ex_body<RaBitQIndexValue>>(
        reduce_ex_doc),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

PyObject* wrap_index(index::RaBitQIndex&& core) {
    return new_instance(rabitq_index_type, value_of(std::move(core)));
}

LazyType rabitq_index_type{describe_index_class<RaBitQIndexValue, new_signature, new_body, index_repr>(
    "vorn_index.RaBitQIndex",
    "RaBitQIndex(quantizer)\n--\n\n"
    "A set of RaBitQ codes searched as a whole.\n\n"
    "The index keeps its own snapshot of `quantizer` (a vorn.RaBitQQuantizer, fitted or\n"
    "not): a later fit or set_centroid on it does not change the index. Codes get the ids\n"
    "0, 1, 2, ... in the order they are added.\n\n"
    "save(path) writes it to a file, vorn_index.load(path) reads it back; it pickles too.",
    methods, attributes)};

} // namespace vorn::py
