/*
 * Hands a finished core search to Python, and sizes an answer before the search allocates it. Both
 * overloads of neighbors_result funnel into one template that builds the two arrays and packs
 * them. answer_request gives callers a MemoryRequest to test with fits() before the search runs.
 */
#include "lib/vorn_index/neighbors_result.hpp"

#include <string>
#include <utility>

#include "common/serial_state.hpp"
#include "lib/numpy_bridge.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

namespace {

template <class Distance>
PyObject* pair_of_arrays(index::Neighbors<Distance>&& neighbors) {
    Ref distances =
        Ref::steal(numpy::matrix_result(std::move(neighbors.distances), neighbors.queries, neighbors.k));
    if (!distances) {
        return nullptr;
    }
    Ref ids = Ref::steal(numpy::matrix_result(std::move(neighbors.ids), neighbors.queries, neighbors.k));
    if (!ids) {
        return nullptr;
    }
    // PyTuple_Pack takes its own references to both arrays, and the two Refs drop theirs on
    // return, so the tuple ends as their only owner.
    return PyTuple_Pack(2, distances.get(), ids.get());
}

} // namespace

PyObject* neighbors_result(index::Neighbors<float>&& neighbors) {
    return pair_of_arrays(std::move(neighbors));
}

PyObject* neighbors_result(index::Neighbors<std::int32_t>&& neighbors) {
    return pair_of_arrays(std::move(neighbors));
}

MemoryRequest answer_request(std::size_t queries, std::size_t k) {
    constexpr std::uint64_t pair_bytes = sizeof(float) + sizeof(std::int64_t);
    const auto asked = [](std::uint64_t k, std::uint64_t queries) {
        return count_for_queries("k", k, queries);
    };
    // The asked lambda takes (k, queries) in the order first, second. For 1 query and k =
    // 2147483648 the product is 2^31 × 12 = 25769803776 bytes, which prints as 24 GiB.
    return {asked, k, queries, saturating_size(saturating_size(queries, k, 0), pair_bytes, 0),
            "for the answer arrays"};
}

} // namespace vorn::py
