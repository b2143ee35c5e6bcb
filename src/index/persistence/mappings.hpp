// Read-only mappings of saved files, and whether memory lies in one of them.
//
// A mapped index pickles without copying (protocol 5 sends its arrays out of band, straight from the
// mapping). Unpickled in another process, the copy reads what the network delivered; unpickled in the
// same process from the very buffers, it would read the mapped pages and keep the mapping alive after
// the index that made it is gone, so that truncating the file later would end the process with SIGBUS
// although no index the user knows of maps it. The receiving side therefore copies every array that
// lies in a live mapping of this process (index_from_state), as numpy does with a memmap: the sender
// never copies, and nothing but a mapped index ever depends on a mapped file.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace vorn::index {

// One read-only, shared mapping of a whole file, unmapped when the last index that reads it lets go.
class FileMapping {
public:
    // The mapping of the first `size` bytes of `fd` (size > 0); nullptr with errno set when mmap fails.
    static std::shared_ptr<const FileMapping> map(int fd, std::size_t size);

    FileMapping(const FileMapping&) = delete;
    FileMapping& operator=(const FileMapping&) = delete;
    ~FileMapping();

    const std::byte* data() const { return static_cast<const std::byte*>(address_); }

private:
    FileMapping(void* address, std::size_t size) : address_(address), size_(size) {}

    void* address_;
    std::size_t size_;
};

// Whether any byte of `bytes` lies in a FileMapping that is still alive.
bool inside_file_mapping(std::span<const std::byte> bytes);

} // namespace vorn::index
