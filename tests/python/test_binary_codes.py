"""Packing, unpacking, Hamming distances and the asymmetric 1-bit kernels."""

import numpy as np
import pytest
from hypothesis import given
from hypothesis import strategies as st

import vorn


@pytest.mark.parametrize(
    "values, packed",
    [
        ([], []),
        ([1], [1]),
        ([0, 0, 0, 0, 0, 0, 0, 1], [128]),
        ([1, 0, 0, 0, 0, 0, 0, 0, 1], [1, 1]),
        ([1, 1, 0, 1], [0x0B]),
        ([2, 0, 255], [5]),
        ([0] * 17, [0, 0, 0]),
        ([1] * 16, [255, 255]),
        ([1] * 129, [255] * 16 + [1]),
    ],
)
def test_pack_binary(values, packed):
    result = vorn.pack_binary(values)
    assert result.dtype == np.uint8
    assert result.tolist() == packed


@pytest.mark.parametrize(
    "packed, dim, values",
    [
        (b"\x05", 3, [1, 0, 1]),
        (b"\x05", 0, []),
        ([255], 8, [1] * 8),
        ([1, 255], 8, [1, 0, 0, 0, 0, 0, 0, 0]),
        ([0xFF], 3, [1, 1, 1]),
    ],
)
def test_unpack_binary(packed, dim, values):
    assert vorn.unpack_binary(packed, dim).tolist() == values


@given(st.lists(st.integers(0, 255), max_size=300))
def test_pack_unpack_roundtrip(values):
    assert vorn.unpack_binary(vorn.pack_binary(values), len(values)).tolist() == [1 if v else 0 for v in values]


@given(st.binary(max_size=70))
def test_unpack_pack_roundtrip(data):
    assert bytes(vorn.pack_binary(vorn.unpack_binary(data, 8 * len(data)))) == data


@pytest.mark.parametrize(
    "a, b, distance",
    [
        (b"", b"", 0),
        ([0xFF], [0x00], 8),
        ([1, 2, 3], [1, 2, 3], 0),
        (b"\xff", b"\x00\xff", 8),
        (b"\x0f\xff", b"\x00", 4),
        (b"", b"\xff", 0),
        (b"\xff" * 9, b"\x00" * 9, 72),
        (np.array([5], dtype=np.uint8), b"\x03", 2),
    ],
)
def test_hamming_distance(a, b, distance):
    assert vorn.hamming_distance(a, b) == distance


@given(st.binary(max_size=40), st.binary(max_size=40))
def test_hamming_matches_python_ints(a, b):
    m = min(len(a), len(b))
    expected = (int.from_bytes(a[:m], "little") ^ int.from_bytes(b[:m], "little")).bit_count()
    assert vorn.hamming_distance(a, b) == expected
    assert vorn.batch_hamming_distances(a, [b]).tolist() == [expected]


def test_batch_hamming_mixed_lengths_and_forms():
    result = vorn.batch_hamming_distances(b"\x0f", [b"\x00", [255], np.array([15, 1], dtype=np.uint8), b""])
    assert result.dtype == np.uint32
    assert result.tolist() == [4, 4, 0, 0]
    assert vorn.batch_hamming_distances([1], ()).shape == (0,)


def test_batch_functions_take_2d_arrays_row_by_row():
    rng = np.random.default_rng(1)
    codes = rng.integers(0, 256, size=(37, 3), dtype=np.uint8)
    query_bits = bytes(codes[5])
    rows = [bytes(row) for row in codes]
    assert vorn.batch_hamming_distances(query_bits, codes).tolist() == vorn.batch_hamming_distances(query_bits, rows).tolist()
    query = rng.standard_normal(20).astype(np.float32)
    assert np.array_equal(vorn.batch_asymmetric_l2(query, codes), vorn.batch_asymmetric_l2(query, rows))


def test_batch_2d_array_with_no_rows_or_no_columns():
    assert vorn.batch_hamming_distances(b"\x01", np.zeros((0, 4), dtype=np.uint8)).shape == (0,)
    assert vorn.batch_hamming_distances(b"\x01", np.zeros((3, 0), dtype=np.uint8)).tolist() == [0, 0, 0]


@pytest.mark.parametrize(
    "query, codes, expected",
    [
        ([1.0, 2.0, 3.0], [5], 2.0),
        ([1.0, 2.0, 3.0], [253], 2.0),  # bits above the dimension are ignored
        ([1.0, 2.0, 3.0], [5, 255], 2.0),  # surplus bytes are ignored
        ([], [], 0.0),
        ([], b"xyz", 0.0),
    ],
)
def test_asymmetric_inner_product(query, codes, expected):
    assert vorn.asymmetric_inner_product(query, codes) == expected


def reference_inner_product(query, codes):
    total = np.float32(0.0)
    for i, q in enumerate(np.asarray(query, dtype=np.float32)):
        bit = (codes[i // 8] >> (i % 8)) & 1
        total = np.float32(total + (q if bit else -q))
    return total


@given(st.lists(st.floats(width=32, allow_nan=False, allow_infinity=False), max_size=40), st.binary(min_size=5, max_size=5))
def test_asymmetric_inner_product_sums_in_index_order(query, codes):
    with np.errstate(over="ignore"):
        expected = reference_inner_product(query, codes)
    assert vorn.asymmetric_inner_product(query, codes) == float(expected)


@pytest.mark.parametrize(
    "query, codes, expected",
    [([1.0, -1.0], [1], 0.0), ([1.0, -1.0], [2], 8.0), ([], [], 0.0)],
)
def test_asymmetric_l2_squared(query, codes, expected):
    assert vorn.asymmetric_l2_squared(query, codes) == expected


def test_batch_l2_equals_single_l2_bit_for_bit():
    rng = np.random.default_rng(7)
    query = rng.standard_normal(33).astype(np.float32)
    codes = [bytes(rng.integers(0, 256, size=5, dtype=np.uint8)) for _ in range(20)]
    batch = vorn.batch_asymmetric_l2(query, codes)
    assert batch.dtype == np.float32
    assert [float(x) for x in batch] == [vorn.asymmetric_l2_squared(query, c) for c in codes]
    assert vorn.batch_asymmetric_l2([], [b"", b"x"]).tolist() == [0.0, 0.0]


OTHER_ELEMENT_KINDS = [list, bytearray, tuple, lambda row: row.copy(), memoryview]


def mixed_code_list(rows):
    """The rows of a 2-D array as a code list: one element in three of another kind, the rest exact bytes."""
    kinds = OTHER_ELEMENT_KINDS
    return [kinds[i // 3 % len(kinds)](row) if i % 3 == 0 else bytes(row) for i, row in enumerate(rows)]


@pytest.mark.parametrize("count", [255, 256, 257, 600])  # codes are read in chunks of 256
def test_batch_functions_read_every_element_kind_across_chunks(count):
    rng = np.random.default_rng(count)
    codes = rng.integers(0, 256, size=(count, 17), dtype=np.uint8)
    as_list = mixed_code_list(codes)
    query_bits = bytes(codes[3])
    assert np.array_equal(vorn.batch_hamming_distances(query_bits, as_list), vorn.batch_hamming_distances(query_bits, codes))
    query = rng.standard_normal(130).astype(np.float32)
    assert np.array_equal(vorn.batch_asymmetric_l2(query, as_list), vorn.batch_asymmetric_l2(query, codes))


class ClearsWhenRead:
    """An integer whose conversion empties the code list it is read from."""

    def __init__(self, codes):
        self.codes = codes

    def __index__(self):
        self.codes.clear()
        return 0


def test_code_list_emptied_while_its_elements_convert():
    # The elements were taken when the call began: the list's later fate changes nothing.
    codes = [bytes([i % 256]) * 2 for i in range(300)]
    expected = vorn.batch_hamming_distances(b"\x0f\x0f", codes + [[0]]).tolist()
    codes.append([ClearsWhenRead(codes)])
    assert vorn.batch_hamming_distances(b"\x0f\x0f", codes).tolist() == expected
    assert codes == []


@pytest.mark.parametrize(
    "query, codes, bits, expected",
    [
        ([1.0, 1.0], [0, 15], 4, 0.0),
        ([2.0], [3], 2, 3.0),
        ([1.0, 1.0, 1.0], [1], 1, 0.5),
        ([2.0], np.array([3], dtype=np.uint16), 2, 3.0),
        ([2.0], b"\x03", 2, 3.0),
        ([2.0], [1], 0, 2.0),  # total_bits 0: centre 0.0
    ],
)
def test_multibit_inner_product(query, codes, bits, expected):
    assert vorn.multibit_inner_product(query, codes, bits) == expected


@pytest.mark.parametrize("query, codes", [([], []), ([1.0], [])])
def test_multibit_inner_product_empty_is_negative_zero(query, codes):
    result = vorn.multibit_inner_product(query, codes, 4)
    assert result == 0.0 and np.signbit(result)
