// The Python class BinaryIndex: a core BinaryIndex (index/binary_index.hpp) of packed 1-bit codes,
// behind the lock of shared_index.hpp.
#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "index/kinds/binary_index.hpp"
#include "lib/entry_points.hpp"
#include "lib/vorn_index/code_rows.hpp"
#include "lib/vorn_index/index_bodies.hpp"
#include "lib/vorn_index/persistence.hpp"
#include "lib/vorn_index/registry.hpp"
#include "lib/vorn_index/shared_index.hpp"

namespace vorn::py {

namespace {

// The Python object's value is the locked core plus nbits and code_size copied out of it, so
// attribute getters and argument checks never take the lock.
struct BinaryIndexValue {
    SharedIndex<index::BinaryIndex> index;
    // Fixed at construction; read without the lock.
    std::size_t nbits;
    std::size_t code_size;
};

// Both sizes are read into locals before the core is moved into SharedIndex, since the moved-from
// core is not read again.
BinaryIndexValue value_of(index::BinaryIndex&& core) {
    const std::size_t nbits = core.nbits();
    const std::size_t code_size = core.code_bytes();
    return BinaryIndexValue{SharedIndex(std::move(core)), nbits, code_size};
}

constexpr const char* owner = "BinaryIndex";
constexpr Signature<1> new_signature{owner, "__new__", {"nbits"}, 1};
constexpr Signature<1> add_signature{owner, "add", {"codes"}, 1};
constexpr Signature<3> search_signature{owner, "search", {"codes", "k", "threads"}, 2, 2};
constexpr Signature<1> save_signature{owner, "save", {"path"}, 1};
constexpr Signature<1> reduce_ex_signature{owner, "__reduce_ex__", {"protocol"}, 1};

// nbits is taken as an unsigned 64-bit integer. BinaryIndex::create decides which widths it
// accepts, and its error message becomes a ValueError.
PyObject* new_body(PyTypeObject* type, const Slots<1>& slot) {
    std::uint64_t nbits = 0;
    if (!convert_u64(slot[0], "nbits", nbits)) {
        return nullptr;
    }
    Result<index::BinaryIndex> core = index::BinaryIndex::create(nbits);
    if (!core) {
        return raise_value_error(core.error());
    }
    return new_instance(type, value_of(std::move(*core)));
}

// Codes are converted with one_row_allowed false, so add rejects a bytes object or a 1-D array and
// takes only (n, code_size) arrays or lists of rows. The request counts n * code_size bytes, and
// checked_add returns before the write if that does not fit.
PyObject* add_body(BinaryIndexValue& value, const Slots<1>& slot) {
    CodeRows codes;
    if (!codes.convert(slot[0], value.code_size, false)) {
        return nullptr;
    }
    return checked_add(value, add_request(codes.rows(), value.code_size),
                       [&](index::BinaryIndex& core, const auto& interrupt) {
                           return core.add(codes.bytes(), codes.rows(), interrupt);
                       });
}

// The || chain stops at the first failure: k, then threads, then the queries. A bad k therefore
// fails before any codes are copied. With one_row_allowed true, a single code_size-byte code
// counts as one query, and the answer request is sized from its rows and k.
PyObject* search_body(const BinaryIndexValue& value, const Slots<3>& slot) {
    std::size_t k = 0;
    std::size_t threads = 0;
    CodeRows queries;
    if (!positive_count(slot[1], "k", k) || !thread_count(slot[2], threads) ||
        !queries.convert(slot[0], value.code_size, true)) {
        return nullptr;
    }
    return checked_search(value, answer_request(queries.rows(), k),
                          [&](const index::BinaryIndex& core, const auto& interrupt) {
                              return core.search(queries.bytes(), queries.rows(), k, threads, interrupt);
                          });
}

// Both getters read fields fixed at construction, without the index lock.
std::size_t read_nbits(const BinaryIndexValue& value) {
    return value.nbits;
}
std::size_t read_code_size(const BinaryIndexValue& value) {
    return value.code_size;
}

// The size comes from the SharedIndex at call time; nbits 64 with 10 codes gives
// "BinaryIndex(nbits=64, size=10)".
std::string index_repr(const BinaryIndexValue& value) {
    return "BinaryIndex(nbits=" + std::to_string(value.nbits) +
           ", size=" + std::to_string(value.index.size()) + ")";
}

// The all-null entry ends the table, as CPython requires of PyGetSetDef arrays.
PyGetSetDef attributes[] = {
    attribute_def<BinaryIndexValue, read_nbits>("nbits", "Bits per code."),
    attribute_def<BinaryIndexValue, read_code_size>("code_size", "Bytes per packed code, ceil(nbits / 8)."),
    attribute_def<BinaryIndexValue, read_nbytes<BinaryIndexValue>>("nbytes", "Bytes held for the codes."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// save and __reduce_ex__ use the shared persistence bodies, while add and search use the bodies
// above; the all-null entry ends the table.
PyMethodDef methods[] = {
    method_def<BinaryIndexValue, Use::own_lock, add_signature, add_body>(
        "add($self, codes)\n--\n\n"
        "Append packed codes: a uint8 array of shape (n, code_size), or a list of rows of\n"
        "code_size bytes each. The new ids run on from len(index)."),
    method_def<BinaryIndexValue, Use::own_lock, search_signature, search_body>(
        "search($self, codes, k, *, threads=None)\n--\n\n"
        "The k nearest codes of each query code by Hamming distance, as (distances, ids).\n\n"
        "codes has shape (nq, code_size), or (code_size,) for one query. distances (int32,\n"
        "each equal to vorn.hamming_distance) and ids (int64) have shape (nq, k), ties by id.\n"
        "A row runs short of codes with id -1 and distance 2147483647.\n"
        "threads=None uses every CPU this process may run on; the answer never depends on it."),
    method_def<BinaryIndexValue, Use::own_lock, save_signature, save_body<BinaryIndexValue>>(save_doc),
    method_def<BinaryIndexValue, Use::own_lock, reduce_ex_signature, reduce_ex_body<BinaryIndexValue>>(
        reduce_ex_doc),
    {nullptr, nullptr, 0, nullptr},
};

} // namespace

// Wraps an existing core in a new instance through the same value_of as the constructor, so nbits
// and code_size always match the core.
PyObject* wrap_index(index::BinaryIndex&& core) {
    return new_instance(binary_index_type, value_of(std::move(core)));
}

LazyType binary_index_type{describe_index_class<BinaryIndexValue, new_signature, new_body, index_repr>(
    "vorn_index.BinaryIndex",
    "BinaryIndex(nbits)\n--\n\n"
    "A set of packed 1-bit codes of nbits bits searched as a whole by Hamming distance.\n\n"
    "Codes use vorn's packed format (bit i at bit i % 8 of byte i // 8) and get the ids\n"
    "0, 1, 2, ... in the order they are added.\n\n"
    "save(path) writes it to a file, vorn_index.load(path) reads it back; it pickles too.",
    methods, attributes)};

} // namespace vorn::py
