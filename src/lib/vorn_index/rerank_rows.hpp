// The original float32 rows of `search(..., rerank=rows)`: one row of `dimension` values per id, in any
// 2-D array-like (np.memmap included). Only the candidates' rows are read, with the GIL held, into one
// buffer that the exact pass then reads with the GIL released:
//   - a float32 array that is C-contiguous and aligned (a memmap of a .npy file, typically): each row
//     is copied straight from its memory, so a memory-mapped file is only read where candidates lie;
//   - any other array (other dtypes, strides, Fortran order): NumPy takes just those rows
//     (np.take), which are then converted as queries are (float_rows.hpp);
//   - anything else (a list of rows, an object with __len__ and __getitem__): each row rerank[id] is
//     converted on its own.
// Errors: ValueError "rerank must have shape ({size}, {dimension}), got {shape}" for an array, "...,
// got {rows} rows" for other objects, "rerank[{id}] must have shape ({dimension},), got {shape}" for a
// row of another length.
#pragma once

#include <Python.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "index/search/neighbors.hpp"
#include "lib/py_ref.hpp"

namespace vorn::py {

class RerankRows {
public:
    // Checks `obj` against an index of `size` codes.
    bool open(PyObject* obj, std::size_t size, std::size_t dimension);

    // The row of every candidate, candidate j of query q at ((q * c) + j) * dimension (c =
    // candidates.k); rows of id -1 are left zero. `searched_size` is the index's size when the
    // candidates were found, for the message when an add between open() and the search made it
    // larger than the rows.
    bool gather(const index::Neighbors<float>& candidates, std::size_t searched_size,
                std::vector<float>& rows);

private:
    enum class Source { memory, array, items };

    bool refuse_rows(std::size_t size) const;
    bool gather_from_memory(const index::Neighbors<float>& candidates, std::vector<float>& rows);
    bool gather_from_array(const index::Neighbors<float>& candidates, std::vector<float>& rows);
    bool gather_items(const index::Neighbors<float>& candidates, std::vector<float>& rows);

    Ref object_;
    Source source_ = Source::items;
    std::size_t rows_ = 0;
    std::size_t dimension_ = 0;
};

} // namespace vorn::py
