#include "lib/vorn_index/persistence.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "lib/buffer_export.hpp"
#include "lib/class_support.hpp"
#include "lib/entry_points.hpp"
#include "lib/errors.hpp"
#include "lib/gil.hpp"
#include "lib/interrupts.hpp"
#include "lib/py_ref.hpp"
#include "lib/vorn_index/memory_request.hpp"
#include "lib/vorn_index/registry.hpp"

namespace vorn::py {

namespace {

// ---- The sending side: a read-only buffer over one array of an index's shared snapshot.

struct SnapshotArray {
    std::shared_ptr<const void> owner; // the snapshot, immutable while anyone holds it
    std::span<const std::byte> bytes;
};

int snapshot_array_buffer(PyObject* self, Py_buffer* view, int flags) {
    const SnapshotArray& array = as_instance<SnapshotArray>(self)->value;
    // The snapshot is never written: a request for a writable buffer is refused with BufferError.
    return PyBuffer_FillInfo(view, self, const_cast<std::byte*>(array.bytes.data()),
                             static_cast<Py_ssize_t>(array.bytes.size()), 1, flags);
}

std::string snapshot_array_repr(const SnapshotArray& array) {
    return "<vorn_index array of " + std::to_string(array.bytes.size()) + " bytes>";
}

LazyType snapshot_array_type{[] {
    ClassDescription description = describe_class<SnapshotArray>(
        "vorn_index._SnapshotArray", "A read-only buffer over one array of an index, as pickle sends it.",
        repr_entry<SnapshotArray, snapshot_array_repr>, nullptr, nullptr);
    description.buffer = snapshot_array_buffer;
    return description;
}()};

PyObject* array_object(const std::shared_ptr<const void>& owner, std::span<const std::byte> bytes,
                       std::int64_t protocol) {
    if (protocol < 5) {
        const auto asked = [](std::uint64_t protocol, std::uint64_t) {
            return "pickle protocol " + std::to_string(protocol);
        };
        const MemoryRequest copy{asked, static_cast<std::uint64_t>(protocol), 0, bytes.size(),
                                 "to copy an array of the index (protocol 5 sends it without a copy)"};
        if (!copy.fits()) {
            return nullptr;
        }
        PyObject* copied = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes.data()),
                                                     static_cast<Py_ssize_t>(bytes.size()));
        return copied != nullptr || !PyErr_ExceptionMatches(PyExc_MemoryError) ? copied : copy.refuse();
    }
    Ref array = Ref::steal(new_instance(snapshot_array_type, SnapshotArray{owner, bytes}));
    return array ? PyPickleBuffer_FromObject(array.get()) : nullptr;
}

// ---- The receiving side: the Python buffers an index reads in place.

// Exports of the received buffers, given back when the index lets go of them: when it is deleted, or
// at its first add (which copies them first), with the GIL released. Giving a buffer back needs the
// interpreter, so the destructor takes the GIL itself, on whichever thread it runs; no thread that
// holds the GIL ever waits for an index's lock, so this cannot deadlock.
class HeldBuffers {
public:
    explicit HeldBuffers(std::size_t count) { views_.reserve(count); }
    HeldBuffers(const HeldBuffers&) = delete;
    HeldBuffers& operator=(const HeldBuffers&) = delete;
    ~HeldBuffers() {
        const PyGILState_STATE gil = PyGILState_Ensure();
        for (Py_buffer& view : views_) {
            PyBuffer_Release(&view);
        }
        PyGILState_Release(gil);
    }

    // Exports `obj` as one contiguous block; false with the exporter's exception set when it cannot.
    bool hold(PyObject* obj) {
        Py_buffer view{};
        if (PyObject_GetBuffer(obj, &view, PyBUF_SIMPLE) < 0) {
            return false;
        }
        views_.push_back(view); // reserved: never reallocates
        return true;
    }
    std::span<const std::byte> bytes(std::size_t i) const {
        return {static_cast<const std::byte*>(views_[i].buf), static_cast<std::size_t>(views_[i].len)};
    }

private:
    std::vector<Py_buffer> views_;
};

constexpr struct {
    const char* name;
    index::IndexKind kind;
} kinds[] = {
    {"RaBitQIndex", index::IndexKind::rabitq},
    {"TernaryIndex", index::IndexKind::ternary},
    {"BinaryIndex", index::IndexKind::binary},
};

// The Python object of a core index of any kind.
PyObject* index_object(index::AnyIndex&& core) {
    return std::visit([](auto&& one) { return wrap_index(std::move(one)); }, std::move(core));
}

// A loaded index, built with the GIL held: a RaBitQIndex builds its rotation here, and Ctrl-C stops it.
PyObject* build_index(index::LoadedIndex&& loaded) {
    return index_object(std::move(loaded).build(python_signals()));
}

constexpr Signature<3> rebuild_signature{nullptr, "_rebuild", {"class_name", "head", "arrays"}, 3};

// A class name that is not a str, a head that is no buffer and arrays that are not a tuple of buffers
// are TypeErrors like any other argument of the wrong type; a str that names no index class is a
// ValueError, like a malformed state.
PyObject* rebuild_body(const Slots<3>& slot) {
    if (!PyUnicode_Check(slot[0])) {
        raise_not_instance(slot[0], "str");
        prefix_argument_error("class_name");
        return nullptr;
    }
    const auto known = std::find_if(std::begin(kinds), std::end(kinds), [&](const auto& entry) {
        return PyUnicode_EqualToUTF8(slot[0], entry.name);
    });
    if (known == std::end(kinds)) {
        return PyErr_Format(PyExc_ValueError, "_rebuild() got an unknown class name %R", slot[0]);
    }
    BufferExport head;
    if (!head.take(slot[1])) {
        prefix_argument_error("head");
        return nullptr;
    }
    if (!PyTuple_Check(slot[2])) {
        raise_not_instance(slot[2], "tuple");
        prefix_argument_error("arrays");
        return nullptr;
    }
    const std::size_t count = static_cast<std::size_t>(PyTuple_GET_SIZE(slot[2]));
    auto buffers = std::make_shared<HeldBuffers>(count);
    std::vector<std::span<const std::byte>> arrays;
    for (std::size_t i = 0; i < count; ++i) {
        if (!buffers->hold(PyTuple_GET_ITEM(slot[2], static_cast<Py_ssize_t>(i)))) {
            prefix_argument_error("arrays");
            return nullptr;
        }
        arrays.push_back(buffers->bytes(i));
    }
    const std::span<const std::byte> head_bytes(static_cast<const std::byte*>(head.data()),
                                                head.size_bytes());
    Result<index::LoadedIndex> loaded = without_gil(
        [&] { return index::index_from_state(head_bytes, arrays, std::move(buffers), known->kind); });
    if (!loaded) {
        return raise_value_error(loaded.error());
    }
    return build_index(std::move(*loaded));
}

constexpr Signature<2> load_signature{nullptr, "load", {"path", "mmap"}, 1};

PyObject* load_body(const Slots<2>& slot) {
    std::string path;
    bool mapped = false;
    if (!convert_path(slot[0], "path", path) ||
        (slot[1] != nullptr && !convert_bool(slot[1], "mmap", mapped))) {
        return nullptr;
    }
    index::FileResult<index::LoadedIndex> loaded =
        interruptible_without_gil([&](const InterruptCheck& interrupt) {
            return index::read_index_file(path, mapped ? index::ReadMode::mapped : index::ReadMode::read,
                                          interrupt);
        });
    if (!loaded) {
        return raise_file_error(loaded.error(), slot[0]);
    }
    return build_index(std::move(*loaded));
}

} // namespace

bool convert_path(PyObject* obj, const char* name, std::string& out) {
    PyObject* raw = nullptr;
    if (PyUnicode_FSConverter(obj, &raw) == 0) {
        prefix_argument_error(name);
        return false;
    }
    Ref encoded = Ref::steal(raw);
    out.assign(PyBytes_AS_STRING(encoded.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded.get())));
    return true;
}

std::nullptr_t raise_file_error(const index::FileError& error, PyObject* path) {
    if (const auto* system = std::get_if<index::SystemError>(&error)) {
        errno = system->code;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path);
        return nullptr;
    }
    if (const auto* shortfall = std::get_if<index::MemoryShortfall>(&error)) {
        const auto asked = [](std::uint64_t, std::uint64_t) { return std::string("load()"); };
        const MemoryRequest read{asked, 0, 0, shortfall->bytes,
                                 "to read the file's arrays (load(path, mmap=True) maps them instead)"};
        return read.fits() ? read.refuse() : nullptr;
    }
    return raise_value_error(std::get<VQuantError>(error));
}

PyObject* index_reduction(const IndexSnapshot& snapshot, std::int64_t protocol) {
    Ref rebuild = Ref::steal(PyImport_ImportModuleAttrString("vorn_index", "_rebuild"));
    if (!rebuild) {
        return nullptr;
    }
    const index::IndexImage& image = snapshot.image;
    const index::EncodedHead head = index::encode_head(image);
    Ref name = Ref::steal(PyUnicode_FromString(index::kind_name(image.kind)));
    Ref head_bytes = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(head.bytes.data()),
                                                          static_cast<Py_ssize_t>(head.bytes.size())));
    Ref arrays = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(image.arrays.size())));
    if (!name || !head_bytes || !arrays) {
        return nullptr;
    }
    for (std::size_t i = 0; i < image.arrays.size(); ++i) {
        PyObject* array = array_object(snapshot.owner, image.arrays[i], protocol);
        if (array == nullptr) {
            return nullptr;
        }
        PyTuple_SET_ITEM(arrays.get(), static_cast<Py_ssize_t>(i), array);
    }
    return Py_BuildValue("(O(OOO))", rebuild.get(), name.get(), head_bytes.get(), arrays.get());
}

PyMethodDef load_def = function_def<load_signature, load_body>(
    "load(path, mmap=False)\n--\n\n"
    "Read an index that save() wrote: a RaBitQIndex, TernaryIndex or BinaryIndex whose\n"
    "searches give the saved index's answers, bit for bit.\n\n"
    "path is a str or an os.PathLike. With mmap=True the code arrays are mapped read-only\n"
    "instead of read: opening takes milliseconds at any size, and the first searches read\n"
    "the pages they touch. The first add to a mapped index copies the arrays into memory\n"
    "(the file is never written). The file must not be changed or truncated while an index\n"
    "maps it; save() over it is safe, as it replaces the file with a new one.\n\n"
    "A RaBitQIndex rebuilds its rotation from the seed; Ctrl-C stops the reading and the\n"
    "rebuilding. Every length in the file is checked against its size before anything is\n"
    "read or mapped: a file that save() did not write raises ValueError \"invalid {Kind}\n"
    "file: ...\"; OSError when the file cannot be read; MemoryError when its arrays do not\n"
    "fit in memory (mmap=True maps them instead).");

PyMethodDef rebuild_def = function_def<rebuild_signature, rebuild_body>(
    "_rebuild(class_name, head, arrays)\n--\n\n"
    "Rebuild an index from what its __reduce_ex__ gave (used by pickle and copy).");

} // namespace vorn::py
