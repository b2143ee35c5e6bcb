// Saving an index to a file and reading one back, read into memory or mapped (persistence/format.hpp gives
// the layout).
//
// Saving writes where the path leads: through symbolic links (a dangling one included, as open() does)
// to the file they end at, which must be a regular file or nothing. A directory is refused with EISDIR,
// a FIFO, a device or a socket with "the path names a {thing}, not a regular file" (saving must never
// block on a FIFO, and a device node must never be replaced), a regular file that the caller may not
// write with EACCES (the read-only file is not replaced, as writing it in place would fail too). The
// index is written to a new file beside that target (same directory, a name no one else uses), given
// the target's permission bits, and renamed over it: readers see the old file or the new one, never a
// part, and a file that an index has mapped keeps its pages (its inode lives on), so saving over it is
// safe. A hard link to the old file keeps the old contents: replacing is what keeps the save atomic and
// a mapped reader safe, so it wins over writing the shared inode in place. Like numpy.save, it does not
// flush the file to the disk (no fsync): that is the caller's choice (os.sync) where a power failure
// must not lose it.
//
// Reading checks everything before it allocates or maps: the preamble and the header are read with
// pread (their length checked against the file's size first), then CheckedHead::check; only then are
// the arrays read into one 64-byte aligned block, or mapped read-only (MAP_SHARED, PROT_READ) and not
// read at all: the first searches fault their pages in. The bytes between arrays must be zero (a few
// bytes), and so must the lanes past the count in the last block of codes (see persistence/format.hpp
// for what else is not checked). A mapped file must not be changed or truncated by anyone while an index
// reads it: the pages would change under it, and a truncated page ends the process with SIGBUS, as with
// any mapping.
//
// Both directions move the arrays in slices of a few megabytes and ask `interrupt` between them: an
// interrupted save leaves the target as it was (the new file is removed), an interrupted read frees
// what it read.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <variant>

#include "common/interrupt.hpp"
#include "common/vquant_error.hpp"
#include "index/persistence/image.hpp"

namespace vorn::index {

// A system call that failed, with its errno.
struct SystemError {
    int code;
};

// Memory that reading a file needs and the machine cannot give: more than its physical memory, or
// refused by the allocator. The binding raises MemoryError saying how much.
struct MemoryShortfall {
    std::uint64_t bytes;
};

// Either the system refused (the binding raises OSError with errno and the file name), or the file's
// contents or kind were refused ("invalid {Kind} file: ...", a ValueError), or memory ran short.
using FileError = std::variant<SystemError, VQuantError, MemoryShortfall>;

template <class T>
using FileResult = std::expected<T, FileError>;

FileResult<void> save_index_file(const std::string& path, const IndexImage& image,
                                 const InterruptCheck& interrupt = InterruptCheck());

enum class ReadMode {
    read,   // the arrays are read into memory
    mapped, // the arrays are mapped read-only, not read
};

// The index saved at `path`, checked and ready to build (LoadedIndex::build).
FileResult<LoadedIndex> read_index_file(const std::string& path, ReadMode mode,
                                        const InterruptCheck& interrupt = InterruptCheck());

} // namespace vorn::index
