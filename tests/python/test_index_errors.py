"""Every exact error of vorn_index in one table. A row is (call, exception type, text); the text is checked
by `expect_error` (conftest.py): the whole text, a prefix when it ends with ": ", or None for a text that is
NumPy's or the interpreter's own. Then the MemoryErrors, whose texts name the machine's memory."""

import os
import re
import subprocess
import sys

import numpy as np
import pytest

import vorn
import vorn_index

D = 8
RQ = vorn.RaBitQQuantizer(D, 1, 4)
TQ = vorn.TernaryQuantizer(D)
ROWS = np.ones((3, D), np.float32)


def rabitq(n=3):
    index = vorn_index.RaBitQIndex(RQ)
    index.add(np.ones((n, D), np.float32))
    return index


def ternary(n=3):
    index = vorn_index.TernaryIndex(TQ)
    index.add(np.ones((n, D), np.float32))
    return index


def binary(n=3):
    index = vorn_index.BinaryIndex(12)
    index.add(np.zeros((n, 2), np.uint8))
    return index


R_NEW = "RaBitQIndex.__new__()"
R_SEARCH = "RaBitQIndex.search()"
T_NEW = "TernaryIndex.__new__()"
B_NEW = "BinaryIndex.__new__()"

CONSTRUCTORS = [
    (lambda: vorn_index.RaBitQIndex([]), TypeError,
     "argument 'quantizer': 'list' object is not an instance of 'RaBitQQuantizer'"),
    (lambda: vorn_index.RaBitQIndex(None), TypeError,
     "argument 'quantizer': 'None' is not an instance of 'RaBitQQuantizer'"),
    (lambda: vorn_index.RaBitQIndex(TQ), TypeError,
     "argument 'quantizer': 'TernaryQuantizer' object is not an instance of 'RaBitQQuantizer'"),
    (lambda: vorn_index.RaBitQIndex(), TypeError, f"{R_NEW} missing 1 required positional argument: 'quantizer'"),
    (lambda: vorn_index.RaBitQIndex(RQ, 1), TypeError, f"{R_NEW} takes 1 positional arguments but 2 were given"),
    (lambda: vorn_index.RaBitQIndex.__new__(vorn_index.RaBitQIndex, q=RQ), TypeError,
     f"{R_NEW} got an unexpected keyword argument 'q'"),
    (lambda: vorn_index.TernaryIndex(RQ), TypeError,
     "argument 'quantizer': 'RaBitQQuantizer' object is not an instance of 'TernaryQuantizer'"),
    (lambda: vorn_index.TernaryIndex(TQ, "l2"), ValueError, "metric must be 'cosine' or 'ip', got 'l2'"),
    (lambda: vorn_index.TernaryIndex(TQ, "IP"), ValueError, "metric must be 'cosine' or 'ip', got 'IP'"),
    (lambda: vorn_index.TernaryIndex(TQ, None), TypeError,
     "argument 'metric': 'NoneType' object is not an instance of 'str'"),
    (lambda: vorn_index.TernaryIndex(TQ, metric=b"ip"), TypeError,
     "argument 'metric': 'bytes' object is not an instance of 'str'"),
    (lambda: vorn_index.TernaryIndex(TQ, "ip", 1), TypeError,
     f"{T_NEW} takes from 1 to 2 positional arguments but 3 were given"),
    # A ternary quantizer of any dimension allocates nothing; an index takes at most 65536 dimensions.
    (lambda: vorn_index.TernaryIndex(vorn.TernaryQuantizer(2**40)), ValueError,
     "dimension 1099511627776 is above 65536, the largest a TernaryIndex takes"),
    (lambda: vorn_index.BinaryIndex(0), ValueError, "invalid config: nbits -- must be > 0"),
    (lambda: vorn_index.BinaryIndex(2**31), ValueError, "invalid config: nbits -- must be <= 2147483640"),
    (lambda: vorn_index.BinaryIndex(-1), OverflowError, None),
    (lambda: vorn_index.BinaryIndex(8.0), TypeError,
     "argument 'nbits': 'float' object cannot be interpreted as an integer"),
    (lambda: vorn_index.BinaryIndex(), TypeError, f"{B_NEW} missing 1 required positional argument: 'nbits'"),
]

QUERIES_AND_VECTORS = [
    (lambda: rabitq().search(np.ones((4, 64), np.float32), 1), ValueError,
     "queries must have shape (n, 8), got (4, 64)"),
    (lambda: rabitq().search(np.ones(7, np.float32), 1), ValueError, "queries must have shape (n, 8), got (7,)"),
    (lambda: rabitq().search(np.ones((1, 2, 8), np.float32), 1), ValueError,
     "queries must have shape (n, 8), got (1, 2, 8)"),
    (lambda: rabitq().search(1.0, 1), ValueError, "queries must have shape (n, 8), got ()"),
    (lambda: rabitq().search([], 1), ValueError, "queries must have shape (n, 8), got (0,)"),
    (lambda: rabitq().search("abc", 1), TypeError, "queries must hold numbers, got dtype '<U3'"),
    (lambda: rabitq().search(None, 1), TypeError, "queries must hold numbers, got dtype 'object'"),
    (lambda: rabitq().search([[1.0] * 7 + [None]], 1), TypeError, "queries must hold numbers, got dtype 'object'"),
    (lambda: rabitq().search(np.ones((1, D), bool), 1), TypeError, "queries must hold numbers, got dtype 'bool'"),
    (lambda: rabitq().search(np.ones((1, D), complex), 1), TypeError,
     "queries must hold numbers, got dtype 'complex128'"),
    (lambda: rabitq().search([[1.0] * D, [1.0]], 1), ValueError, None),  # ragged: NumPy's own error
    (lambda: ternary().search(np.ones((2, 3)), 1), ValueError, "queries must have shape (n, 8), got (2, 3)"),
    (lambda: rabitq().add(np.ones(D, np.float32)), ValueError, "vectors must have shape (n, 8), got (8,)"),
    (lambda: rabitq().add(np.ones((2, 9))), ValueError, "vectors must have shape (n, 8), got (2, 9)"),
    (lambda: ternary().add([["x"] * D]), TypeError, "vectors must hold numbers, got dtype '<U1'"),
    (lambda: ternary().add(ROWS, 2), TypeError, "TernaryIndex.add() takes 1 positional arguments but 2 were given"),
]

COUNTS = [
    (lambda: rabitq().search(ROWS, 0), ValueError, "k must be at least 1, got 0"),
    (lambda: rabitq().search(ROWS, -3), ValueError, "k must be at least 1, got -3"),
    (lambda: rabitq().search(ROWS, 2**64), OverflowError, None),
    (lambda: rabitq().search(ROWS, 1.0), TypeError, "argument 'k': 'float' object cannot be interpreted as an integer"),
    (lambda: rabitq().search(ROWS, None), TypeError, "argument 'k': "),
    (lambda: ternary().search(ROWS, 1, threads=0), ValueError, "threads must be at least 1, got 0"),
    (lambda: binary().search(np.zeros(2, np.uint8), 1, threads=-2), ValueError, "threads must be at least 1, got -2"),
    (lambda: rabitq().add(ROWS, threads="2"), TypeError, "argument 'threads': "),
    (lambda: rabitq().search(ROWS, 1, 2), TypeError, f"{R_SEARCH} takes 2 positional arguments but 3 were given"),
    (lambda: rabitq().search(ROWS), TypeError, f"{R_SEARCH} missing 1 required positional argument: 'k'"),
    (lambda: rabitq().search(ROWS, 1, thread=1), TypeError, f"{R_SEARCH} got an unexpected keyword argument 'thread'"),
    (lambda: rabitq().search(ROWS, 1, candidates=4), ValueError, "candidates requires rerank"),
    (lambda: rabitq().search(ROWS, 5, rerank=ROWS, candidates=4), ValueError,
     "candidates must be at least k (5), got 4"),
    (lambda: rabitq().search(ROWS, 1, rerank=ROWS, candidates=0), ValueError, "candidates must be at least 1, got 0"),
]

RERANK = [
    (lambda: rabitq().search(ROWS, 1, rerank=np.ones((4, D), np.float32)), ValueError,
     "rerank must have shape (3, 8), got (4, 8)"),
    (lambda: rabitq().search(ROWS, 1, rerank=np.ones((3, 9))), ValueError, "rerank must have shape (3, 8), got (3, 9)"),
    (lambda: rabitq().search(ROWS, 1, rerank=np.ones(24, np.float32)), ValueError,
     "rerank must have shape (3, 8), got (24,)"),
    (lambda: rabitq().search(ROWS, 1, rerank=[[1.0] * D] * 2), ValueError, "rerank must have shape (3, 8), got 2 rows"),
    (lambda: rabitq().search(ROWS, 1, rerank=[[1.0] * D, [1.0] * D, [1.0] * 7]), ValueError,
     "rerank[2] must have shape (8,), got (7,)"),
    (lambda: rabitq().search(ROWS, 1, rerank=np.full((3, D), "a")), TypeError, "rerank must hold numbers, got dtype '<U1'"),
    (lambda: rabitq().search(ROWS, 1, rerank=5), TypeError, None),  # no len(): the interpreter's own text
]

CODES = [
    (lambda: rabitq().add_codes(5), TypeError, "argument 'codes': 'int' object is not iterable"),
    (lambda: rabitq().add_codes([RQ.quantize([1.0] * D), None]), TypeError,
     "codes[1]: 'None' is not an instance of 'QuantizedVector'"),
    (lambda: rabitq().add_codes([TQ.quantize([1.0] * D)]), TypeError,
     "codes[0]: 'TernaryVector' object is not an instance of 'QuantizedVector'"),
    (lambda: rabitq().add_codes([vorn.RaBitQQuantizer(4, 1).quantize([1.0] * 4)]), ValueError,
     "codes[0] has dimension 4, expected 8"),
    (lambda: rabitq().add_codes([RQ.quantize([1.0] * D), vorn.RaBitQQuantizer(D, 1, 2).quantize([1.0] * D)]),
     ValueError, "codes[1] has total_bits 2, expected 4"),
    (lambda: ternary().add_codes([RQ.quantize([1.0] * D)]), TypeError,
     "codes[0]: 'QuantizedVector' object is not an instance of 'TernaryVector'"),
    (lambda: ternary().add_codes([vorn.TernaryQuantizer(9).quantize([1.0] * 9)]), ValueError,
     "codes[0] has dimension 9, expected 8"),
    (lambda: binary().add(np.zeros((2, 3), np.uint8)), ValueError, "codes must have shape (n, 2), got (2, 3)"),
    (lambda: binary().add(np.zeros(2, np.uint8)), ValueError, "codes must have shape (n, 2), got (2,)"),
    (lambda: binary().add(b"\x00\x00"), ValueError, "codes must have shape (n, 2), got (2,)"),
    (lambda: binary().add(np.zeros((2, 2), np.int64)), TypeError, "codes must be a uint8 array, got dtype 'int64'"),
    (lambda: binary().add([b"\x00\x00", b"\x00"]), ValueError, "codes[1] has 1 bytes, expected 2"),
    (lambda: binary().add([[0, 256]]), OverflowError, "out of range integral type conversion attempted"),
    (lambda: binary().add("ab"), TypeError, "argument 'codes': a 'str' cannot be extracted as a vector"),
    (lambda: binary().add(5), TypeError, "argument 'codes': 'int' object is not an instance of 'Sequence'"),
    (lambda: binary().add([5]), TypeError, "'int' object is not an instance of 'Sequence'"),
    (lambda: binary().search(b"\x00", 1), ValueError, "codes must have shape (n, 2), got (1,)"),
    (lambda: binary().search(np.zeros((1, 3), np.uint8), 1), ValueError, "codes must have shape (n, 2), got (1, 3)"),
]


@pytest.mark.parametrize("call, error, message", CONSTRUCTORS + QUERIES_AND_VECTORS + COUNTS + RERANK + CODES)
def test_error(expect_error, call, error, message):
    expect_error(call, error, message)


@pytest.mark.parametrize("call", [
    lambda index: index.add_codes([RQ.quantize([1.0] * D), RQ.quantize([2.0] * D), None]),
    lambda index: index.add_codes([RQ.quantize([1.0] * D), vorn.RaBitQQuantizer(D, 1, 3).quantize([1.0] * D)]),
    lambda index: index.add(np.ones((2, D + 1))),
    lambda index: index.add([[1.0] * D, [2.0] * D, "x"]),
])
def test_a_refused_add_adds_nothing(call):
    index = rabitq(n=5)
    answer = index.search(ROWS, 10)
    with pytest.raises((TypeError, ValueError)):
        call(index)
    assert len(index) == 5
    np.testing.assert_array_equal(index.search(ROWS, 10)[1], answer[1])


# The memory an argument asks for is checked before anything is allocated: a request beyond the machine's
# memory is refused with what was asked. A candidates count beyond the index is no request: the index's
# size bounds it.
MEMORY = [
    (lambda: rabitq().search(ROWS, 2**62),
     "k = 4611686018427387904 for 3 queries needs more than 16 EiB for the answer arrays"),
    (lambda: rabitq().search(ROWS[0], 2**40), "k = 1099511627776 for 1 query needs 12 TiB for the answer arrays"),
    (lambda: ternary().search(ROWS[:2], 2**40),
     "k = 1099511627776 for 2 queries needs 24 TiB for the answer arrays"),
    (lambda: binary().search(np.zeros(2, np.uint8), 2**41),
     "k = 2199023255552 for 1 query needs 24 TiB for the answer arrays"),
    (lambda: rabitq().search(ROWS, 2**40, rerank=ROWS),
     "candidates = 1099511627776 for 3 queries needs 168 TiB for the candidates, their rows and the answer arrays"),
]


@pytest.mark.parametrize("call, asked", MEMORY)
def test_a_request_beyond_the_memory_is_refused_with_what_was_asked(call, asked):
    beyond = ", more than the [0-9.]+ [KMGT]iB of memory this machine has$"
    with pytest.raises(MemoryError, match=f"^{re.escape(asked)}{beyond}"):
        call()


def test_candidates_beyond_the_index_are_bounded_by_it():
    index = rabitq()
    expected = index.search(ROWS, 2, rerank=ROWS, candidates=3)
    for found, wanted in zip(index.search(ROWS, 2, rerank=ROWS, candidates=2**62), expected):
        np.testing.assert_array_equal(found, wanted)


LIMITED = """
import resource
import numpy as np
import vorn, vorn_index
size = [int(line.split()[1]) for line in open("/proc/self/status") if line.startswith("VmSize:")][0] * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), resource.RLIM_INFINITY))
index = vorn_index.BinaryIndex(8)
index.add(np.zeros((3, 1), np.uint8))
try:
    index.search(np.zeros(1, np.uint8), 2**28)
except MemoryError as error:
    print(error)
"""


@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="AddressSanitizer reserves terabytes")
def test_a_request_the_allocator_refuses_says_what_was_asked():
    """Under a limit of the address space a gigabyte above what the process holds, a 3 GiB answer fits the
    machine's memory but not the limit."""
    run = subprocess.run([sys.executable, "-c", LIMITED], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    asked = "k = 268435456 for 1 query needs 3 GiB for the answer arrays"
    assert run.stdout == f"{asked}, which could not be allocated\n", run.stderr
