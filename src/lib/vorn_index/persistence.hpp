// Saving, loading and pickling the index classes. The cores do the work (index/persistence/file.hpp,
// index/persistence/image.hpp); this side converts the arguments, runs the file work with the GIL released,
// builds a RaBitQIndex's rotation with the GIL held (so that Ctrl-C stops it) and maps the errors: a
// system call's failure is OSError with errno and the file name, refused contents a ValueError.
//
// Pickling: __reduce_ex__ returns (vorn_index._rebuild, (class name, head, arrays)), the head being the
// bytes a saved file begins with and the arrays the index's arrays. The index first makes its arrays an
// immutable shared snapshot (moved, not copied; its next add copies them), so the arrays can leave
// without a copy and stay valid whatever the index does next: from protocol 5 on as
// pickle.PickleBuffer objects over that snapshot (out of band with a buffer_callback, written straight
// into the stream otherwise), before it as bytes. _rebuild checks the head and the arrays exactly as a
// file's, then builds the index over the received buffers, read in place (copied only when misaligned)
// and held until the index lets go of them.
#pragma once

#include <Python.h>

#include <cstdint>
#include <memory>
#include <string>

#include "index/persistence/file.hpp"
#include "index/persistence/image.hpp"
#include "lib/args.hpp"

namespace vorn::py {

// A path: str, bytes or os.PathLike, as the file system encodes it. TypeError "argument '{name}': ..."
// otherwise; ValueError for an embedded null character.
bool convert_path(PyObject* obj, const char* name, std::string& out);

// OSError (its subclass for errno) with the file name `path`, ValueError with the refusal's text, or
// MemoryError saying how much reading the file needs.
std::nullptr_t raise_file_error(const index::FileError& error, PyObject* path);

// An index's image with the owner that keeps its arrays unchanged and alive (an index's shared snapshot).
struct IndexSnapshot {
    index::IndexImage image;
    std::shared_ptr<const void> owner;
};

// (vorn_index._rebuild, (class name, head, arrays)) for pickle `protocol`.
PyObject* index_reduction(const IndexSnapshot& snapshot, std::int64_t protocol);

// save(path) of an index class: the file is written under the index's shared lock, with the GIL released.
template <class Value>
PyObject* save_body(const Value& value, const Slots<1>& slot) {
    std::string path;
    if (!convert_path(slot[0], "path", path)) {
        return nullptr;
    }
    const index::FileResult<void> saved =
        value.index.read([&](const auto& core, const InterruptCheck& interrupt) {
            return index::save_index_file(path, index::image_of(core), interrupt);
        });
    if (!saved) {
        return raise_file_error(saved.error(), slot[0]);
    }
    Py_RETURN_NONE;
}

// __reduce_ex__(protocol) of an index class. Taking the snapshot changes how the index holds its arrays
// (not what they hold), so it takes the index alone, briefly.
template <class Value>
PyObject* reduce_ex_body(Value& value, const Slots<1>& slot) {
    std::int64_t protocol = 0;
    if (!convert_i64(slot[0], "protocol", protocol)) {
        return nullptr;
    }
    const IndexSnapshot snapshot = value.index.write([](auto& core, const InterruptCheck&) {
        std::shared_ptr<const void> owner = core.share_arrays();
        return IndexSnapshot{index::image_of(core), std::move(owner)};
    });
    return index_reduction(snapshot, protocol);
}

inline constexpr const char* save_doc =
    "save($self, path)\n--\n\n"
    "Write the index to a file: path is a str or an os.PathLike.\n\n"
    "The file holds the quantizer's state and the code arrays, aligned so that\n"
    "vorn_index.load(path, mmap=True) can map them. A symbolic link is followed to its\n"
    "target. The file is written beside the target, given its permission bits and renamed\n"
    "over it: nobody sees half a file, an index that mapped the old file keeps reading it,\n"
    "and a hard link to the old file keeps the old contents. OSError when the file cannot be\n"
    "written (PermissionError for a read-only target, IsADirectoryError for a directory);\n"
    "ValueError for a path naming a FIFO, a device or a socket. Ctrl-C stops it and leaves\n"
    "the target as it was.";

inline constexpr const char* reduce_ex_doc = "__reduce_ex__($self, protocol, /)\n--\n\nHelper for pickle.";

} // namespace vorn::py
