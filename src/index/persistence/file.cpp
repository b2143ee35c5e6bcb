#include "index/persistence/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "common/memory.hpp"
#include "index/persistence/mappings.hpp"
#include "index/storage/huge_pages.hpp"

namespace vorn::index {

namespace {

// Bytes written or read between two questions to the interrupt: milliseconds of work.
constexpr std::size_t kSliceBytes = std::size_t{16} << 20;
// Symbolic links followed before giving up with ELOOP, as the kernel does.
constexpr int kMaxLinks = 40;

// An open file descriptor, closed with the object.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports the error close found (a delayed write error on some file systems).
    int close() {
        const int result = ::close(std::exchange(fd_, -1));
        return result == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// A file being written under a temporary name: removed with the object unless it was renamed into place.
class TemporaryFile {
public:
    TemporaryFile(Descriptor fd, std::string name) : fd_(std::move(fd)), name_(std::move(name)) {}
    TemporaryFile(TemporaryFile&& other) noexcept
        : fd_(std::move(other.fd_)), name_(std::exchange(other.name_, std::string())) {}
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (!name_.empty()) {
            ::unlink(name_.c_str());
        }
    }
    Descriptor& fd() { return fd_; }
    // Closes the file and renames it to `target`: 0, or the errno of what failed.
    int commit(const std::string& target) {
        if (const int error = fd_.close(); error != 0) {
            return error;
        }
        if (::rename(name_.c_str(), target.c_str()) != 0) {
            return errno;
        }
        name_.clear();
        return 0;
    }

private:
    Descriptor fd_;
    std::string name_;
};

// Memory for arrays read from a file, 64-byte aligned like the index's own storage, in huge pages when
// large, and not zeroed first: the read fills every byte.
class ReadBlock {
public:
    explicit ReadBlock(std::size_t size)
        : data_(static_cast<std::byte*>(::operator new (size, std::align_val_t{kArrayAlignment}))),
          size_(size) {
        advise_huge_pages(data_, size_);
    }
    ReadBlock(const ReadBlock&) = delete;
    ReadBlock& operator=(const ReadBlock&) = delete;
    ~ReadBlock() { ::operator delete (data_, std::align_val_t{kArrayAlignment}); }
    std::byte* data() { return data_; }
    std::size_t size() const { return size_; }

private:
    std::byte* data_;
    std::size_t size_;
};

SystemError last_error() {
    return SystemError{errno};
}

// Reads exactly `size` bytes at `offset`, asking `interrupt` between slices. 0, errno, or -1 when the
// file ended first (it shrank since it was measured).
int read_at(int fd, std::byte* out, std::size_t size, std::uint64_t offset,
            const InterruptCheck& interrupt = InterruptCheck()) {
    while (size > 0) {
        interrupt.stop_if_requested();
        const ssize_t got = ::pread(fd, out, std::min(size, kSliceBytes), static_cast<off_t>(offset));
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        if (got == 0) {
            return -1;
        }
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return 0;
}

int write_all(int fd, const std::byte* data, std::size_t size, const InterruptCheck& interrupt) {
    while (size > 0) {
        interrupt.stop_if_requested();
        const ssize_t put = ::write(fd, data, std::min(size, kSliceBytes));
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return 0;
}

// What saving to a path replaces.
struct SaveTarget {
    std::string path;                  // where the chain of symbolic links ends
    std::optional<mode_t> permissions; // of the regular file there; none when there is nothing
};

// Where a symbolic link at `link` points: its text, read relative to the link's directory.
FileResult<std::string> link_destination(const std::string& link, std::size_t length) {
    std::string text(length + 1, '\0');
    const ssize_t got = ::readlink(link.c_str(), text.data(), text.size());
    if (got < 0) {
        return std::unexpected(last_error());
    }
    if (static_cast<std::size_t>(got) > length) {
        return std::unexpected(SystemError{EAGAIN}); // the link changed while it was read
    }
    text.resize(static_cast<std::size_t>(got));
    const std::size_t slash = link.rfind('/');
    if (text.starts_with('/') || slash == std::string::npos) {
        return text;
    }
    return link.substr(0, slash + 1) + text;
}

const char* kind_of_node(mode_t mode) {
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "no regular file";
}

FileResult<SaveTarget> save_target(const std::string& path) {
    std::string target = path;
    for (int links = 0;; ++links) {
        struct stat status {};
        if (::lstat(target.c_str(), &status) != 0) {
            if (errno == ENOENT) {
                return SaveTarget{std::move(target), std::nullopt}; // a new file (or a missing directory)
            }
            return std::unexpected(last_error());
        }
        if (S_ISLNK(status.st_mode)) {
            if (links == kMaxLinks) {
                return std::unexpected(SystemError{ELOOP});
            }
            FileResult<std::string> next = link_destination(target, static_cast<std::size_t>(status.st_size));
            if (!next) {
                return std::unexpected(next.error());
            }
            target = std::move(*next);
            continue;
        }
        if (S_ISDIR(status.st_mode)) {
            return std::unexpected(SystemError{EISDIR});
        }
        if (!S_ISREG(status.st_mode)) {
            return std::unexpected(VQuantError::other(std::string("the path names ") +
                                                      kind_of_node(status.st_mode) + ", not a regular file"));
        }
        if (::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0) {
            return std::unexpected(last_error());
        }
        return SaveTarget{std::move(target), status.st_mode & 07777};
    }
}

// A new file beside `path`, named so that no other writer (thread or process) picks the same name.
FileResult<TemporaryFile> create_beside(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        std::string name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid()) {
            return FileResult<TemporaryFile>(std::in_place, std::move(fd), std::move(name));
        }
        if (errno != EEXIST || attempt == 100) {
            return std::unexpected(last_error());
        }
    }
}

FileResult<void> write_file(int fd, const IndexImage& image, const InterruptCheck& interrupt) {
    const EncodedHead head = encode_head(image);
    static constexpr std::byte zeros[kArrayAlignment] = {};
    std::uint64_t written = 0;
    const auto put = [&](const std::byte* data, std::size_t size) {
        written += size;
        return write_all(fd, data, size, interrupt);
    };
    if (const int error = put(head.bytes.data(), head.bytes.size()); error != 0) {
        return std::unexpected(SystemError{error});
    }
    for (std::size_t i = 0; i < image.arrays.size(); ++i) {
        const std::span<const std::byte> array = image.arrays[i];
        if (const int error = put(zeros, head.arrays[i].offset - written); error != 0) {
            return std::unexpected(SystemError{error});
        }
        if (const int error = put(array.data(), array.size()); error != 0) {
            return std::unexpected(SystemError{error});
        }
    }
    return {};
}

// Whether bytes [from, to) of the file (to - from < 64) are zero.
FileResult<bool> zero_between(int fd, std::uint64_t from, std::uint64_t to) {
    std::byte gap[kArrayAlignment] = {};
    const int error = read_at(fd, gap, to - from, from);
    if (error > 0) {
        return std::unexpected(SystemError{error});
    }
    return error == 0 && std::all_of(gap, gap + (to - from), [](std::byte b) { return b == std::byte{0}; });
}

// A block for `size` bytes of arrays, or the shortfall when the machine cannot hold it.
FileResult<std::shared_ptr<ReadBlock>> read_block(std::uint64_t size) {
    if (size > physical_memory_bytes()) {
        return std::unexpected(MemoryShortfall{size});
    }
    try {
        return std::make_shared<ReadBlock>(static_cast<std::size_t>(size));
    } catch (const std::bad_alloc&) {
        return std::unexpected(MemoryShortfall{size});
    }
}

} // namespace

FileResult<void> save_index_file(const std::string& path, const IndexImage& image,
                                 const InterruptCheck& interrupt) {
    FileResult<SaveTarget> target = save_target(path);
    if (!target) {
        return std::unexpected(target.error());
    }
    FileResult<TemporaryFile> file = create_beside(target->path);
    if (!file) {
        return std::unexpected(file.error());
    }
    if (FileResult<void> written = write_file(file->fd().get(), image, interrupt); !written) {
        return written;
    }
    if (target->permissions && ::fchmod(file->fd().get(), *target->permissions) != 0) {
        return std::unexpected(last_error());
    }
    if (const int error = file->commit(target->path); error != 0) {
        return std::unexpected(SystemError{error});
    }
    return {};
}

FileResult<LoadedIndex> read_index_file(const std::string& path, ReadMode mode,
                                        const InterruptCheck& interrupt) {
    // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below as no regular file.
    Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (!fd.valid()) {
        return std::unexpected(last_error());
    }
    struct stat status {};
    if (::fstat(fd.get(), &status) != 0) {
        return std::unexpected(last_error());
    }
    if (S_ISDIR(status.st_mode)) {
        return std::unexpected(SystemError{EISDIR});
    }
    if (!S_ISREG(status.st_mode)) {
        return std::unexpected(VQuantError::other("invalid index file: not a regular file"));
    }
    const std::uint64_t size = static_cast<std::uint64_t>(status.st_size);

    std::byte first[kPreambleBytes] = {};
    const std::size_t first_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPreambleBytes));
    if (const int error = read_at(fd.get(), first, first_size, 0); error > 0) {
        return std::unexpected(SystemError{error});
    }
    Result<Preamble> preamble = read_preamble({first, first_size}, size, Medium::file, std::nullopt);
    if (!preamble) {
        return std::unexpected(preamble.error());
    }
    const IndexKind kind = preamble->kind;
    const auto changed = [&] {
        return std::unexpected(invalid_index(kind, Medium::file, "changed while read"));
    };
    // At most the file's size, checked by read_preamble.
    std::vector<std::byte> head(preamble->head_bytes);
    if (const int error = read_at(fd.get(), head.data(), head.size(), 0); error != 0) {
        return error > 0 ? FileResult<LoadedIndex>(std::unexpected(SystemError{error})) : changed();
    }
    Result<IndexHead> read = read_head(head, *preamble, size, Medium::file);
    if (!read) {
        return std::unexpected(read.error());
    }
    const std::vector<ArrayExtent> extents = read->arrays;
    Result<CheckedHead> checked = CheckedHead::check(std::move(*read), Medium::file);
    if (!checked) {
        return std::unexpected(checked.error());
    }
    // The padding before each array.
    std::uint64_t end = preamble->head_bytes;
    for (std::size_t i = 0; i < extents.size(); ++i) {
        FileResult<bool> zero = zero_between(fd.get(), end, extents[i].offset);
        if (!zero) {
            return std::unexpected(zero.error());
        }
        if (!*zero) {
            return std::unexpected(invalid_index(
                kind, Medium::file, std::string("nonzero bytes before the ") + array_name(kind, i)));
        }
        end = extents[i].offset + extents[i].length;
    }

    // The arrays run from the first one's offset to the end of the file.
    const std::uint64_t first_offset = extents.front().offset;
    std::vector<std::span<const std::byte>> arrays;
    std::shared_ptr<const void> owner;
    const std::byte* base = nullptr; // where byte first_offset of the file is
    if (size == first_offset) {
        // Every array is empty: nothing to read or map.
    } else if (mode == ReadMode::mapped) {
        std::shared_ptr<const FileMapping> mapping = FileMapping::map(fd.get(), size);
        if (!mapping) {
            return std::unexpected(last_error());
        }
        base = mapping->data() + first_offset;
        owner = std::move(mapping);
    } else {
        FileResult<std::shared_ptr<ReadBlock>> block = read_block(size - first_offset);
        if (!block) {
            return std::unexpected(block.error());
        }
        const int error = read_at(fd.get(), (*block)->data(), (*block)->size(), first_offset, interrupt);
        if (error != 0) {
            return error > 0 ? FileResult<LoadedIndex>(std::unexpected(SystemError{error})) : changed();
        }
        base = (*block)->data();
        owner = std::move(*block);
    }
    for (const ArrayExtent& extent : extents) {
        arrays.emplace_back(base == nullptr ? nullptr : base + (extent.offset - first_offset), extent.length);
    }
    if (Result<void> padded = checked->check_padding(arrays, Medium::file); !padded) {
        return std::unexpected(padded.error());
    }
    return LoadedIndex{std::move(*checked), std::move(arrays), std::move(owner)};
}

} // namespace vorn::index
