#include "index/persistence/file.hpp"

#include "index/storage/huge_pages.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <new>
#include <utility>
#include <vector>

namespace vorn::index {

namespace {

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

// A read-only mapping of a whole file, unmapped when the last index that reads it lets go.
class Mapping {
public:
    Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping() { ::munmap(address_, size_); }
    const std::byte* data() const { return static_cast<const std::byte*>(address_); }

private:
    void* address_;
    std::size_t size_;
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

// Reads exactly `size` bytes at `offset`. 0, errno, or -1 when the file ended first (it shrank since it
// was measured).
int read_at(int fd, std::byte* out, std::size_t size, std::uint64_t offset) {
    while (size > 0) {
        const ssize_t got =
            ::pread(fd, out, std::min<std::size_t>(size, 1 << 30), static_cast<off_t>(offset));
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

int write_all(int fd, const std::byte* data, std::size_t size) {
    while (size > 0) {
        const ssize_t put = ::write(fd, data, std::min<std::size_t>(size, 1 << 30));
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

// A new file beside `path`, named so that no other writer (thread or process) picks the same name.
std::pair<Descriptor, std::string> create_beside(const std::string& path) {
    static std::atomic<unsigned> counter{0};
    for (int attempt = 0;; ++attempt) {
        std::string name = path + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
        Descriptor fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (fd.valid() || errno != EEXIST || attempt == 100) {
            return {std::move(fd), std::move(name)};
        }
    }
}

FileResult<void> write_file(int fd, const IndexImage& image) {
    const EncodedHead head = encode_head(image);
    static constexpr std::byte zeros[kArrayAlignment] = {};
    std::uint64_t written = 0;
    const auto put = [&](const std::byte* data, std::size_t size) {
        written += size;
        return write_all(fd, data, size);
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

} // namespace

FileResult<void> save_index_file(const std::string& path, const IndexImage& image) {
    auto [fd, temporary] = create_beside(path);
    if (!fd.valid()) {
        return std::unexpected(last_error());
    }
    FileResult<void> written = write_file(fd.get(), image);
    if (written) {
        if (const int error = fd.close(); error != 0) {
            written = std::unexpected(SystemError{error});
        } else if (::rename(temporary.c_str(), path.c_str()) != 0) {
            written = std::unexpected(last_error());
        }
    }
    if (!written) {
        ::unlink(temporary.c_str());
    }
    return written;
}

FileResult<LoadedIndex> read_index_file(const std::string& path, ReadMode mode) {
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
        void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
        if (address == MAP_FAILED) {
            return std::unexpected(last_error());
        }
        auto mapping = std::make_shared<const Mapping>(address, size);
        base = mapping->data() + first_offset;
        owner = std::move(mapping);
    } else {
        auto block = std::make_shared<ReadBlock>(size - first_offset);
        if (const int error = read_at(fd.get(), block->data(), block->size(), first_offset); error != 0) {
            return error > 0 ? FileResult<LoadedIndex>(std::unexpected(SystemError{error})) : changed();
        }
        base = block->data();
        owner = std::move(block);
    }
    for (const ArrayExtent& extent : extents) {
        arrays.emplace_back(base == nullptr ? nullptr : base + (extent.offset - first_offset), extent.length);
    }
    return LoadedIndex{std::move(*checked), std::move(arrays), std::move(owner)};
}

} // namespace vorn::index
