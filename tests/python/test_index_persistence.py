"""Saving, loading, memory-mapping and pickling the three index classes.

Every round trip answers bit for bit as the original. An add after loading, mapping or unpickling
copies the arrays first: the file and the sender stay as they were. A file or pickle that save() or
__reduce_ex__ did not write raises ValueError "invalid {Kind} file: ..." ("state" for pickles), never a
crash (the C++ tests hold the full table of texts and the fuzz; here each kind of refusal once, then
truncation and bit-flip loops through the Python surface); the system's failures are OSError with
errno and the file name.
"""

import copy
import errno
import os
import pathlib
import pickle
import signal
import stat
import subprocess
import sys
import time

import numpy as np
import pytest

import vorn
import vorn_index
from states import crc32c, sealed

D = 12
RNG = np.random.default_rng(3)
ROWS = RNG.standard_normal((70, D)).astype(np.float32)
QUERIES = RNG.standard_normal((4, D)).astype(np.float32)
CODES = RNG.integers(0, 256, (70, 2), dtype=np.uint8)
KINDS = ["rabitq", "ternary", "binary"]


def make(kind, n=50):
    """An index of `kind` holding the first n rows, every optional part of its quantizer set."""
    if kind == "rabitq":
        quantizer = vorn.RaBitQQuantizer(D, 5, 3)
        quantizer.fit(ROWS)
        index = vorn_index.RaBitQIndex(quantizer)
    elif kind == "ternary":
        quantizer = vorn.TernaryQuantizer(D, target_sparsity=0.4)
        quantizer.fit(ROWS)
        index = vorn_index.TernaryIndex(quantizer, "ip")
    else:
        index = vorn_index.BinaryIndex(13)
    add_rows(index, 0, n)
    return index


def add_rows(index, first, end):
    index.add(CODES[first:end] if isinstance(index, vorn_index.BinaryIndex) else ROWS[first:end])


def answer(index):
    """What a user sees of an index: its repr and every code's rank and distance bits for a few queries."""
    queries = CODES[60:64] if isinstance(index, vorn_index.BinaryIndex) else QUERIES
    distances, ids = index.search(queries, len(index) + 2)
    return repr(index), distances.tobytes(), ids.tobytes()


def resealed(data):
    """The head's checksum recomputed, the header length read from the data."""
    data = bytearray(data)
    end = 24 + int.from_bytes(data[16:24], "little")
    data[end : end + 4] = crc32c(data[:end]).to_bytes(4, "little")
    return bytes(data)


def with_u64(data, at, value):
    return resealed(data[:at] + value.to_bytes(8, "little") + data[at + 8 :])


def head_size(data):
    return 28 + int.from_bytes(data[16:24], "little")


# ---- round trips


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("mmap", [False, True])
@pytest.mark.parametrize("path_type", [str, pathlib.Path, os.fsencode])
def test_save_and_load_answer_bit_for_bit(tmp_path, kind, mmap, path_type):
    index = make(kind)
    path = path_type(str(tmp_path / "index.vorn"))
    index.save(path)
    loaded = vorn_index.load(path, mmap=mmap)
    assert type(loaded) is type(index)
    assert answer(loaded) == answer(index)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n", [0, 1, 16, 17])
def test_small_and_empty_indexes_round_trip(tmp_path, kind, n):
    index = make(kind, n)
    index.save(tmp_path / "index")
    for mmap in (False, True):
        assert answer(vorn_index.load(tmp_path / "index", mmap)) == answer(index)
    assert answer(pickle.loads(pickle.dumps(index))) == answer(index)


PROTOCOLS = [(2, False), (3, False), (4, False), (5, False), (5, True)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("protocol, out_of_band", PROTOCOLS)
def test_pickle_answers_bit_for_bit(kind, protocol, out_of_band):
    index = make(kind)
    buffers = []
    data = pickle.dumps(index, protocol=protocol, buffer_callback=buffers.append if out_of_band else None)
    if out_of_band:
        # The arrays travel beside the stream, which holds only the head.
        assert len(buffers) == (1 if kind == "binary" else 2)
        assert all(isinstance(b, pickle.PickleBuffer) and b.raw().readonly for b in buffers)
        assert len(data) < 512
    else:
        assert len(data) > index.nbytes // 2
    restored = pickle.loads(data, buffers=buffers)
    assert answer(restored) == answer(index)


@pytest.mark.parametrize("kind", KINDS)
def test_copy_and_deepcopy(kind):
    index = make(kind)
    for duplicate in (copy.copy(index), copy.deepcopy(index)):
        assert duplicate is not index and answer(duplicate) == answer(index)


def pickled_in_process(index):
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    return pickle.loads(data, buffers=buffers)


SOURCES = {
    "load": lambda index, path: vorn_index.load(path),
    "mmap": lambda index, path: vorn_index.load(path, mmap=True),
    "pickle": lambda index, path: pickle.loads(pickle.dumps(index)),
    "pickle out of band": lambda index, path: pickled_in_process(index),
}


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("source", SOURCES)
def test_add_after_loading_copies_and_leaves_the_source_as_it_was(tmp_path, kind, source):
    index = make(kind)
    path = tmp_path / "index"
    index.save(path)
    saved = path.read_bytes()
    before = answer(index)
    loaded = SOURCES[source](index, path)
    add_rows(loaded, 50, 60)
    expected = make(kind, 60)
    assert answer(loaded) == answer(expected)
    assert path.read_bytes() == saved
    assert answer(index) == before
    # The sender grows too: what it sent stays as it was (a shared snapshot, copied by the sender's add).
    again = SOURCES[source](index, path)
    add_rows(index, 50, 60)
    assert answer(again) == before
    assert answer(index) == answer(expected)


def test_received_buffers_are_read_in_place_at_any_alignment_and_held():
    index = make("rabitq")
    buffers = []
    data = pickle.dumps(index, protocol=5, buffer_callback=buffers.append)
    # Out-of-band buffers one byte into bytearrays: misaligned, so the index copies them; and as they
    # came, aligned, read in place and held: the bytearray cannot be resized while the index reads it.
    shifted = [memoryview(bytearray(b"\0" + bytes(b.raw())))[1:] for b in buffers]
    assert answer(pickle.loads(data, buffers=shifted)) == answer(index)
    held = [bytearray(b.raw()) for b in buffers]
    restored = pickle.loads(data, buffers=held)
    with pytest.raises(BufferError):
        held[0].extend(b"\0")
    del buffers, shifted
    assert answer(restored) == answer(index)
    add_rows(restored, 50, 51)  # copies, then gives the buffers back
    held[0].extend(b"\0")


def test_saving_over_a_mapped_file_leaves_the_mapped_index_as_it_was(tmp_path):
    path = tmp_path / "index"
    index = make("rabitq")
    index.save(path)
    mapped = vorn_index.load(path, mmap=True)
    make("rabitq", 7).save(path)
    assert answer(mapped) == answer(index)
    assert len(vorn_index.load(path)) == 7
    assert sorted(p.name for p in tmp_path.iterdir()) == ["index"]  # no temporary file left behind


# ---- refusals


def announcing(tmp_path, dimension, empty=None):
    """The file of an empty index (a RaBitQIndex by default) whose quantizer (no centroid or fitted lists:
    its state has the same length at any dimension) announces `dimension`, the quantizer's state and the
    head sealed again."""
    path = tmp_path / "empty"
    (vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(16, 1)) if empty is None else empty).save(path)
    data = path.read_bytes()
    end = head_size(data)
    state = data[88 : end - 4]
    big = sealed(state[:1] + dimension.to_bytes(8, "little") + state[9:-4])
    return resealed(data[:88] + big + data[end - 4 :])


def saved(tmp_path, kind="rabitq", n=17):
    path = tmp_path / "index"
    make(kind, n).save(path)
    return path.read_bytes()


def file_error(tmp_path, data):
    path = tmp_path / "bad"
    path.write_bytes(data)
    with pytest.raises(ValueError) as refused:
        vorn_index.load(path)
    with pytest.raises(ValueError) as refused_mapped:
        vorn_index.load(path, mmap=True)
    assert str(refused.value) == str(refused_mapped.value)
    return str(refused.value)


def test_malformed_files_are_refused_with_their_reason(tmp_path):
    data = saved(tmp_path)
    end = head_size(data)
    rq = "invalid RaBitQIndex file: "
    cases = [
        (data[:10], "invalid index file: 10 bytes, shorter than the 24-byte preamble"),
        (data[:end], rq + "code words (256 bytes at offset 192) run past the end of the 168 bytes"),
        (data[:-1], rq + "factors (256 bytes at offset 448) run past the end of the 703 bytes"),
        (data + b"\0", rq + "705 bytes, expected 704 (the end of the last array)"),
        (b"\x89VORNIDY" + data[8:], "invalid index file: not a saved vorn_index index (wrong magic)"),
        (resealed(data[:8] + (2).to_bytes(4, "little") + data[12:]),
         "invalid index file: format version 2, expected 1"),
        (data[:100] + bytes([data[100] ^ 1]) + data[101:], rq + "header checksum mismatch"),
        (with_u64(data, 24, 2**64 - 1),
         rq + "code words of 18446744073709551615 codes of dimension 12 at 3 bits overflow 64 bits"),
        (with_u64(data, 56, 193), rq + "code words at offset 193, expected 192"),
        (with_u64(data, 72, 192), rq + "factors at offset 192, expected 448"),
        (with_u64(data, 64, 2**40),
         rq + "code words (1099511627776 bytes at offset 192) run past the end of the 704 bytes"),
        (data[:end] + b"\1" + data[end + 1 :], rq + "nonzero bytes before the code words"),
    ]
    assert (end, len(data)) == (168, 704)  # the offsets the texts name
    for bad, message in cases:
        assert file_error(tmp_path, bad) == message
    # The quantizer's own state announcing a dimension past the bound: nothing is built or allocated. A
    # ternary quantizer takes any dimension, a TernaryIndex at most as many as a RaBitQ state.
    assert file_error(tmp_path, announcing(tmp_path, 65537)) == (
        rq + "invalid RaBitQQuantizer state: dimension 65537 is above 65536, the largest a state may rebuild"
    )
    empty_ternary = vorn_index.TernaryIndex(vorn.TernaryQuantizer(16))
    assert file_error(tmp_path, announcing(tmp_path, 2**64 - 1, empty_ternary)) == (
        "invalid TernaryIndex file: dimension 18446744073709551615 is above 65536, the largest a TernaryIndex takes"
    )
    # A count lowered inside its last block of 16 leaves codes in the lanes past it.
    twenty = saved(tmp_path, "ternary", 20)
    assert file_error(tmp_path, with_u64(twenty, 24, 18)) == (
        "invalid TernaryIndex file: code words past the last of 18 codes are not zero"
    )


def test_pickles_are_refused_as_files_are():
    index = make("ternary", 17)
    rebuild, (name, head, arrays) = index.__reduce_ex__(5)
    assert rebuild is vorn_index._rebuild and name == "TernaryIndex"
    assert answer(rebuild(name, head, arrays)) == answer(index)
    cases = [
        (("RaBitQIndex", head, arrays), "invalid RaBitQIndex state: holds a TernaryIndex"),
        ((name, head, arrays[:1]), "invalid TernaryIndex state: 1 arrays, expected 2"),
        ((name, head, (arrays[0], bytes(arrays[1])[:-1])),
         "invalid TernaryIndex state: factors (128 bytes at offset 448) run past the end of the 575 bytes"),
        ((name, head[:-1], arrays), "invalid TernaryIndex state: head of 264 bytes, expected 265"),
        ((name, head[:50] + bytes([head[50] ^ 1]) + head[51:], arrays),
         "invalid TernaryIndex state: header checksum mismatch"),
        (("Index", head, arrays), "_rebuild() got an unknown class name 'Index'"),
    ]
    for arguments, message in cases:
        with pytest.raises(ValueError) as refused:
            rebuild(*arguments)
        assert str(refused.value) == message
    _, (_, head, arrays) = make("ternary", 20).__reduce_ex__(5)
    past = "past the last of 18 codes are not zero"
    with pytest.raises(ValueError, match=f"^invalid TernaryIndex state: code words {past}$"):
        rebuild(name, with_u64(head, 24, 18), arrays)


@pytest.mark.parametrize("kind", KINDS)
def test_every_truncation_and_flipped_head_bit_is_refused(tmp_path, kind):
    data = saved(tmp_path, kind, 5)
    rebuild, (name, head, arrays) = make(kind, 5).__reduce_ex__(4)
    assert data.startswith(head)  # a pickle carries the head of the file
    for length in range(len(data)):
        assert file_error(tmp_path, data[:length]).startswith("invalid ")
    for length in range(len(head)):
        with pytest.raises(ValueError, match="^invalid "):
            rebuild(name, head[:length], arrays)
    for bit in range(8 * len(head)):
        flipped = bytearray(data)
        flipped[bit // 8] ^= 1 << (bit % 8)
        assert file_error(tmp_path, bytes(flipped)).startswith("invalid ")
        with pytest.raises(ValueError, match="^invalid "):
            rebuild(name, bytes(flipped[: len(head)]), arrays)


def test_system_failures_are_oserrors_with_the_file_name(tmp_path):
    missing = tmp_path / "missing"
    with pytest.raises(FileNotFoundError) as refused:
        vorn_index.load(missing)
    assert (refused.value.errno, refused.value.filename) == (errno.ENOENT, missing)
    with pytest.raises(IsADirectoryError):
        vorn_index.load(str(tmp_path))
    target = str(tmp_path / "no" / "index")
    with pytest.raises(FileNotFoundError) as refused:
        make("binary").save(target)
    assert refused.value.filename == target
    with pytest.raises(IsADirectoryError):
        make("binary").save(tmp_path)
    assert sorted(p.name for p in tmp_path.iterdir()) == []


# What save() does with what its path names: it writes through symbolic links, keeps the permission bits
# of the file it replaces, refuses what is no regular file, and replaces a hard-linked file (the other
# name keeps the old contents: replacing is what keeps a save atomic). A read-only file is refused as
# writing it would be, except for root, who may write any file.
ROOT = os.geteuid() == 0


def save_target(tmp_path, what):
    """Makes `path` name `what`, beside `target`; returns both."""
    path, target = tmp_path / "index", tmp_path / "target"
    if what in ("symbolic link", "hard link"):
        target.write_bytes(b"old")
        target.chmod(0o640)
        (path.symlink_to if what == "symbolic link" else path.hardlink_to)(target)
    elif what == "dangling symbolic link":
        path.symlink_to("target")
    elif what == "read-only file":
        path.write_bytes(b"old")
        path.chmod(0o444)
    elif what == "FIFO":
        os.mkfifo(path)
    elif what == "directory":
        path.mkdir()
    return path, target


SAVE_TARGETS = [
    # what the path names, the error or None, the file then holding the index, the file keeping b"old"
    ("symbolic link", None, "target", None),
    ("dangling symbolic link", None, "target", None),
    ("hard link", None, "index", "target"),
    ("read-only file", None if ROOT else PermissionError, "index" if ROOT else None, None if ROOT else "index"),
    ("FIFO", ValueError, None, None),
    ("directory", IsADirectoryError, None, None),
]


@pytest.mark.parametrize("what, error, saved_in, kept_in", SAVE_TARGETS)
def test_save_writes_through_links_and_refuses_what_is_no_regular_file(tmp_path, what, error, saved_in, kept_in):
    path, target = save_target(tmp_path, what)
    kinds = {p.name: (p.is_symlink(), stat.S_IFMT(p.lstat().st_mode)) for p in tmp_path.iterdir()}
    modes = {p.name: stat.S_IMODE(p.stat().st_mode) for p in tmp_path.iterdir() if p.exists()}
    index = make("binary")
    if error is None:
        index.save(path)
    else:
        with pytest.raises(error) as refused:
            index.save(path)
        assert isinstance(refused.value, ValueError) == (what == "FIFO")
        if what == "FIFO":
            assert str(refused.value) == "the path names a FIFO, not a regular file"
        else:
            assert refused.value.filename == path
    # Nothing else is written, no name changes its kind, and a replaced file keeps its permission bits.
    assert {p.name: (p.is_symlink(), stat.S_IFMT(p.lstat().st_mode)) for p in tmp_path.iterdir()} == (
        kinds | ({"target": (False, stat.S_IFREG)} if what == "dangling symbolic link" else {}))
    for name, mode in modes.items():
        assert stat.S_IMODE((tmp_path / name).stat().st_mode) == mode, name
    if saved_in:
        assert answer(vorn_index.load(tmp_path / saved_in)) == answer(index)
    if kept_in:
        assert (tmp_path / kept_in).read_bytes() == b"old"


def test_arrays_beyond_the_memory_are_refused_by_load_with_what_it_needs(tmp_path):
    """A sparse file announcing more codes than the machine's memory holds (64 bytes each). Mapping it
    works on a real machine, but not under qemu's emulation, which cannot map more than the memory."""
    memory = os.sysconf("SC_PHYS_PAGES") * os.sysconf("SC_PAGE_SIZE")
    count = memory // 64 + 16
    path = tmp_path / "big"
    vorn_index.BinaryIndex(512).save(path)
    head = with_u64(with_u64(path.read_bytes(), 24, count), 64, 64 * count)
    path.write_bytes(head)
    os.truncate(path, int.from_bytes(head[56:64], "little") + 64 * count)
    with pytest.raises(MemoryError, match=r"^load\(\) needs [0-9.]+ [GT]iB to read the file's arrays \(load\(path, "
                                          r"mmap=True\) maps them instead\), more than the [0-9.]+ [GT]iB of memory"):
        vorn_index.load(path)


def test_a_mapped_index_unpickled_in_its_own_process_holds_a_copy(tmp_path):
    """A mapped index sends its arrays without copying them; unpickled in the same process from those very
    buffers, the copy copies them, so that it never depends on the file: the file may then be changed."""
    path = tmp_path / "index"
    make("rabitq").save(path)
    mapped = vorn_index.load(path, mmap=True)
    expected = answer(mapped)
    copy = pickled_in_process(mapped)
    del mapped
    data = path.read_bytes()
    with open(path, "r+b") as file:  # in place: the pages of a mapping of this file change with it
        file.seek(head_size(data))
        file.write(b"\xff" * (len(data) - head_size(data)))
    assert answer(copy) == expected


ARGUMENT_ERRORS = [
    (lambda: vorn_index.load(3), TypeError, "argument 'path': expected str, bytes or os.PathLike object, not int"),
    (lambda: vorn_index.load("x", "yes"), TypeError, "argument 'mmap': 'str' object is not an instance of 'bool'"),
    (lambda: vorn_index.load("a\0b"), ValueError, "embedded null byte"),
    (lambda: vorn_index.load(), TypeError, "load() missing 1 required positional argument: 'path'"),
    (lambda: make("binary").save(None), TypeError,
     "argument 'path': expected str, bytes or os.PathLike object, not NoneType"),
    (lambda: vorn_index._rebuild(1, b"", ()), TypeError,
     "argument 'class_name': 'int' object is not an instance of 'str'"),
    (lambda: vorn_index._rebuild("BinaryIndex", 1, ()), TypeError,
     "argument 'head': a bytes-like object is required, not 'int'"),
    (lambda: vorn_index._rebuild("BinaryIndex", b"", [b""]), TypeError,
     "argument 'arrays': 'list' object is not an instance of 'tuple'"),
    (lambda: vorn_index._rebuild("BinaryIndex", b"", (1,)), TypeError,
     "argument 'arrays': a bytes-like object is required, not 'int'"),
    (lambda: vorn_index._rebuild("BinaryIndex", b"", ()), ValueError,
     "invalid BinaryIndex state: 0 bytes, shorter than the 24-byte preamble"),
]


@pytest.mark.parametrize("call, error, message", ARGUMENT_ERRORS)
def test_argument_errors(expect_error, call, error, message):
    expect_error(call, error, message)


# ---- Ctrl-C

INTERRUPTED_CHILD = """
import sys
import vorn_index
how, path = sys.argv[1], sys.argv[2]
data = open(path, "rb").read()
head = data[: 28 + int.from_bytes(data[16:24], "little")]
print("building", flush=True)
try:
    if how == "load":
        vorn_index.load(path)
    else:
        vorn_index._rebuild("RaBitQIndex", head, (b"", b""))
except KeyboardInterrupt:
    print("KeyboardInterrupt", flush=True)
print(len(vorn_index.BinaryIndex(8)), flush=True)
"""


@pytest.mark.parametrize("how", ["load", "unpickle"])
def test_ctrl_c_interrupts_the_rotation_of_a_loaded_index(tmp_path, how):
    """An empty index whose quantizer announces 8192 dimensions: a 200-byte file, a rotation of about
    20 s. SIGINT one second in raises KeyboardInterrupt at once instead of after the work."""
    path = tmp_path / "index"
    path.write_bytes(announcing(tmp_path, 8192))
    child = subprocess.Popen([sys.executable, "-c", INTERRUPTED_CHILD, how, str(path)], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    try:
        assert child.stdout.readline() == "building\n"
        time.sleep(1.0)
        child.send_signal(signal.SIGINT)
        sent = time.monotonic()
        out, err = child.communicate(timeout=120)
        answered = time.monotonic() - sent
    finally:
        child.kill()
        child.wait()
    assert (out, child.returncode) == ("KeyboardInterrupt\n0\n", 0), err
    assert answered < 5.0
