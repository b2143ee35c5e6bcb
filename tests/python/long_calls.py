"""Calls that run for seconds, for the Ctrl-C tests of test_interrupts.py, which run each in a child process:

    python -c "import long_calls; long_calls.main()" CASE DIRECTORY

sets the call up (files go to DIRECTORY), prints "ready {len}" just before it starts, and then either
"KeyboardInterrupt {time.monotonic()} {len}" when the call stops with KeyboardInterrupt, or "{error type}
{len}" for another exception, or "finished {len}" when it returns; {len} is the length of the object the
call works on (an index, or -1 for a quantizer). The setups stay cheap: rows are tiles of a small random
block, and an index to search is a saved index of 16 codes whose file is repeated block by block to a
million codes, then mapped."""

import pathlib
import signal
import sys
import time

import numpy as np

import vorn
import vorn_index
from states import crc32c


def tiled(rows, dimension):
    block = np.random.default_rng(5).standard_normal((64, dimension), dtype=np.float32)
    return np.tile(block, (rows // 64, 1))


def repeated(index, blocks, path):
    """`index` (16 codes) saved, then its file grown to `blocks` copies of those codes: the count and the
    array table of the head scaled (its checksum computed again), each array repeated. A file save()
    would write for such an index."""
    index.save(path)
    data = path.read_bytes()
    head_end = 28 + int.from_bytes(data[16:24], "little")  # the preamble, the header and its checksum
    field = lambda at: int.from_bytes(data[at : at + 8], "little")  # noqa: E731
    table = [(field(56 + 16 * i), field(64 + 16 * i)) for i in range(field(48))]
    head = bytearray(data[:head_end])
    head[24:32] = (16 * blocks).to_bytes(8, "little")
    end = head_end
    for i, (_, length) in enumerate(table):
        offset = -(-end // 64) * 64
        head[56 + 16 * i : 72 + 16 * i] = offset.to_bytes(8, "little") + (length * blocks).to_bytes(8, "little")
        end = offset + length * blocks
    head[head_end - 4 :] = crc32c(head[: head_end - 4]).to_bytes(4, "little")
    with open(path, "wb") as out:
        out.write(head)
        for offset, length in table:
            out.write(bytes(-out.tell() % 64))
            out.write(data[offset : offset + length] * blocks)
    return vorn_index.load(path, mmap=True)


def rabitq_add(threads, rows=64_000):
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(512, 3, 4))
    rows = tiled(rows, 512)
    index.add(rows[:16])
    return (lambda: index.add(rows, threads=threads)), index


def searched(make, queries, blocks, threads):
    def setup(directory):
        index = repeated(make(), blocks, directory / "index")
        return (lambda: index.search(queries, 10, threads=threads)), index

    return setup


def rabitq16():
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(128, 3, 4))
    index.add(tiled(64, 128)[:16])
    return index


def ternary16():
    index = vorn_index.TernaryIndex(vorn.TernaryQuantizer(128))
    index.add(tiled(64, 128)[:16])
    return index


def binary16():
    index = vorn_index.BinaryIndex(128)
    index.add(np.random.default_rng(6).integers(0, 256, (16, 16), dtype=np.uint8))
    return index


def ternary_add_codes(directory):
    quantizer = vorn.TernaryQuantizer(128)
    index = vorn_index.TernaryIndex(quantizer)
    index.add(tiled(64, 128)[:5])
    codes = [quantizer.quantize(tiled(64, 128)[0])] * 1_000_000
    return (lambda: index.add_codes(codes)), index


def ternary_fit(directory):
    quantizer = vorn.TernaryQuantizer(2048, target_sparsity=0.5)
    rows = tiled(16_384, 2048)
    return (lambda: quantizer.fit(rows)), None


def raising(signum, frame):
    raise RuntimeError("stopped by the handler")


def add_with_a_raising_handler(directory):
    signal.signal(signal.SIGINT, raising)
    return rabitq_add(1)


def add_with_a_handler_that_searches(directory):
    """The handler searches the very index being added to, and returns: it must not wait for the add
    (which holds the index alone), and the add then starts over."""
    call, index = rabitq_add(1, 16_000)

    def searching(signum, frame):
        print("handled", len(index), index.search(tiled(64, 512)[0], 3)[1].size, flush=True)

    signal.signal(signal.SIGINT, searching)
    return call, index


# Every search would take seconds to finish: a million codes, thousands of queries.
QUERIES = tiled(3008, 128)[:3000]
CODE_QUERIES = np.random.default_rng(7).integers(0, 256, (10_000, 16), dtype=np.uint8)
CASES = {
    "RaBitQIndex.add": lambda directory: rabitq_add(1),
    "RaBitQIndex.add on every CPU": lambda directory: rabitq_add(None),
    "TernaryIndex.add_codes": ternary_add_codes,
    "RaBitQIndex.search": searched(rabitq16, QUERIES, 62_500, 1),
    "RaBitQIndex.search on every CPU": searched(rabitq16, QUERIES, 62_500, None),
    "TernaryIndex.search": searched(ternary16, QUERIES, 62_500, 1),
    "BinaryIndex.search": searched(binary16, CODE_QUERIES, 150_000, 1),
    "TernaryQuantizer.fit": ternary_fit,
    "a handler that raises": add_with_a_raising_handler,
    "a handler that searches the same index": add_with_a_handler_that_searches,
}


def main():
    case, directory = sys.argv[1], pathlib.Path(sys.argv[2])
    call, sized = CASES[case](directory)
    size = lambda: len(sized) if sized is not None else -1  # noqa: E731
    print("ready", size(), flush=True)
    try:
        call()
    except KeyboardInterrupt:
        print("KeyboardInterrupt", time.monotonic(), size(), flush=True)
    except Exception as error:  # noqa: BLE001 - reported to the parent
        print(type(error).__name__, size(), flush=True)
    else:
        print("finished", size(), flush=True)
