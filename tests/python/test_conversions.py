"""How arguments become byte and float buffers, and the arrays handed back."""

import numpy as np
import pytest

import vorn

U8_FORMS = [
    [1, 0, 255],
    (1, 0, 255),
    b"\x01\x00\xff",
    bytearray(b"\x01\x00\xff"),
    np.array([1, 0, 255], dtype=np.uint8),
    np.array([1, 0, 255], dtype=np.int64),  # not uint8: read element by element
    [np.uint8(1), np.int32(0), True * 255],
]


@pytest.mark.parametrize("codes", U8_FORMS, ids=lambda c: type(c).__name__)
def test_every_byte_form_reads_the_same(codes):
    # unpacking 3 bytes as 24 bits exposes every byte exactly
    assert vorn.unpack_binary(codes, 24).tolist() == vorn.unpack_binary(b"\x01\x00\xff", 24).tolist()


def test_empty_strided_array_is_an_empty_vector():
    assert vorn.pack_binary(np.arange(0, dtype=np.uint8)[::2]).shape == (0,)


@pytest.mark.parametrize(
    "query, expected",
    [
        (b"\x01\x02", 3.0),  # bytes are a sequence of ints for a float vector
        ([1e39, 0.0], float("inf")),  # beyond float32 range
        (np.array([1.0, 2.0], dtype=np.float64), 3.0),
        (np.array([1.0, 2.0], dtype=np.float32), 3.0),
        (np.array([1.0, 2.0], dtype=np.float32)[::-1].copy(), 3.0),
        ([np.float64(1.0), 2], 3.0),
    ],
)
def test_float_forms(query, expected):
    # both code bits set: the inner product is the plain sum of the query
    assert vorn.asymmetric_inner_product(query, [3]) == expected


def test_index_objects_count_as_integers():
    class Index:
        def __index__(self):
            return 3

    assert list(vorn.unpack_binary(b"\x05", Index())) == [1, 0, 1]
    assert list(vorn.unpack_binary(b"\x05", True)) == [1]


def test_float_rounds_to_float32():
    assert vorn.asymmetric_inner_product([0.1], [1]) == 0.10000000149011612


def test_float_array_of_other_byte_order_is_read_elementwise():
    big_endian = np.array([1.5, 2.0], dtype=">f4")
    assert vorn.asymmetric_inner_product(big_endian, [3]) == 3.5


def test_sequence_that_changes_size_while_read():
    values = []

    class Eater:
        def __init__(self, v):
            self.v = v

        def __float__(self):
            if len(values) > 1:
                values.pop()
            return self.v

    values.extend([Eater(1.0), Eater(2.0), Eater(3.0)])
    # the list shrinks during conversion: the result has only what was read, and nothing crashes
    assert vorn.asymmetric_inner_product(values, [255]) in (1.0, 3.0)


def test_lying_len_does_not_drive_allocation():
    class Lying:
        def __len__(self):
            return 2**62

        def __getitem__(self, i):
            if i < 2:
                return 1
            raise IndexError

    assert vorn.pack_binary(Lying()).tolist() == [3]


def test_failing_len_is_ignored():
    class NoLen:
        def __len__(self):
            raise RuntimeError("len")

        def __getitem__(self, i):
            if i < 1:
                return 1
            raise IndexError

    assert vorn.pack_binary(NoLen()).tolist() == [1]


@pytest.mark.parametrize(
    "call, dtype",
    [
        (lambda: vorn.pack_binary([]), np.uint8),
        (lambda: vorn.unpack_binary(b"", 0), np.uint8),
        (lambda: vorn.batch_hamming_distances(b"", []), np.uint32),
        (lambda: vorn.batch_asymmetric_l2([1.0], []), np.float32),
    ],
)
def test_empty_array_results(call, dtype):
    result = call()
    assert isinstance(result, np.ndarray)
    assert result.dtype == dtype and result.shape == (0,)


def test_array_result_owns_its_buffer_and_is_writable():
    first = vorn.pack_binary([1, 1])
    second = vorn.pack_binary([1, 1])
    assert first.flags.writeable and first.flags.c_contiguous and first.flags.aligned
    assert not first.flags.owndata
    first[0] = 0
    assert second.tolist() == [3]
    del second
    assert first.tolist() == [0]


def test_input_array_is_copied_not_referenced():
    codes = np.array([1, 0, 1], dtype=np.uint8)
    packed = vorn.pack_binary(codes)
    codes[:] = 0
    assert packed.tolist() == [5]


class Resizes:
    """A query element whose conversion changes the codes array between the two stages of the batch."""

    def __init__(self, change):
        self.change = change

    def __float__(self):
        self.change()
        return 1.0


@pytest.mark.parametrize(
    "change, rows",
    [
        (lambda codes: codes.resize((5, 2), refcheck=False), 5),  # new memory: read after the change
        (lambda codes: setattr(codes, "shape", (2, 4)), 2),  # reshaped in place: rows of the new shape
        (lambda codes: codes.resize((0, 2), refcheck=False), 0),
    ],
)
def test_code_array_changed_while_the_query_converts(change, rows):
    codes = np.full((4, 2), 0xFF, dtype=np.uint8)
    query = [Resizes(lambda: change(codes))] + [1.0] * 7
    result = vorn.batch_asymmetric_l2(query, codes)
    assert len(result) == rows
    assert result.tolist() == vorn.batch_asymmetric_l2([1.0] * 8, [bytes(row) for row in codes]).tolist()

