// Saving an index to a file and reading one back, read into memory or mapped (persistence/format.hpp gives
// the layout).
//
// Saving writes a new file beside the target (same directory, a name no one else uses) and renames it
// over the target: readers see the old file or the new one, never a part, and a file that an index has
// mapped keeps its pages (its inode lives on), so saving over it is safe. Like numpy.save, it does not
// flush the file to the disk (no fsync): that is the caller's choice (os.sync) where a power failure
// must not lose it.
//
// Reading checks everything before it allocates or maps: the preamble and the header are read with
// pread (their length checked against the file's size first), then CheckedHead::check; only then are
// the arrays read into one 64-byte aligned block, or mapped read-only (MAP_SHARED, PROT_READ) and not
// read at all: the first searches fault their pages in. The bytes between arrays must be zero (a few
// bytes; the array contents are not checked, see persistence/format.hpp). A mapped file must not be changed
// or truncated by anyone while an index reads it: the pages would change under it, and a truncated
// page ends the process with SIGBUS, as with any mapping.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/vquant_error.hpp"
#include "index/persistence/image.hpp"

namespace vorn::index {

// A system call that failed, with its errno.
struct SystemError {
    int code;
};

// Either the system refused (the binding raises OSError with errno and the file name), or the file's
// contents were refused ("invalid {Kind} file: ...", a ValueError).
using FileError = std::variant<SystemError, VQuantError>;

template <class T>
using FileResult = std::expected<T, FileError>;

FileResult<void> save_index_file(const std::string& path, const IndexImage& image);

enum class ReadMode {
    read,   // the arrays are read into memory
    mapped, // the arrays are mapped read-only, not read
};

// The index saved at `path`, checked and ready to build (LoadedIndex::build).
FileResult<LoadedIndex> read_index_file(const std::string& path, ReadMode mode);

} // namespace vorn::index
