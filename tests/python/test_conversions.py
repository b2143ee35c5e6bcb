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


@pytest.mark.parametrize(
    "codes, error, message",
    [
        ([256], OverflowError, "out of range integral type conversion attempted"),
        ([-1], OverflowError, "out of range integral type conversion attempted"),
        ([2**70], OverflowError, None),
        ([1.0], TypeError, "'float' object cannot be interpreted as an integer"),
        ("abc", TypeError, None),
        (5, TypeError, "'int' object is not an instance of 'Sequence'"),
        ({1: 2}, TypeError, "'dict' object is not an instance of 'Sequence'"),
        ({1}, TypeError, "'set' object is not an instance of 'Sequence'"),
        ((x for x in [1]), TypeError, "'generator' object is not an instance of 'Sequence'"),
        (np.arange(8, dtype=np.uint8)[::2], TypeError, "The given array is not contiguous or is misaligned."),
        (np.zeros((2, 2), dtype=np.uint8), TypeError, None),  # elements are rows, not integers
    ],
)
def test_u8_refusals(codes, error, message):
    with pytest.raises(error) as info:
        vorn.pack_binary(codes)
    if message is not None:
        assert str(info.value) == message


def test_empty_strided_array_is_an_empty_vector():
    assert vorn.pack_binary(np.arange(0, dtype=np.uint8)[::2]).shape == (0,)


def test_misaligned_float_array_is_refused():
    raw = np.zeros(4 * 3 + 1, dtype=np.uint8)
    misaligned = raw[1:].view(np.float32)
    assert not misaligned.flags.aligned
    with pytest.raises(TypeError, match="^The given array is not contiguous or is misaligned.$"):
        vorn.asymmetric_inner_product(misaligned, b"\x00")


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


def test_float_rounds_to_float32():
    assert vorn.asymmetric_inner_product([0.1], [1]) == 0.10000000149011612


def test_float_array_of_other_byte_order_is_read_elementwise():
    big_endian = np.array([1.5, 2.0], dtype=">f4")
    assert vorn.asymmetric_inner_product(big_endian, [3]) == 3.5


def test_element_conversion_errors_pass_unchanged():
    class Boom:
        def __float__(self):
            raise ZeroDivisionError("boom")

    with pytest.raises(ZeroDivisionError, match="boom"):
        vorn.asymmetric_inner_product([1.0, Boom()], [3])


class Shrinking(list):
    """A sequence whose elements remove later elements while being read."""

    def __iter__(self):
        for i in range(len(self)):
            if i >= len(self):
                return
            yield self[i]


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


def test_failing_len_is_ignored_and_failing_iter_raises():
    class NoLen:
        def __len__(self):
            raise RuntimeError("len")

        def __getitem__(self, i):
            if i < 1:
                return 1
            raise IndexError

    assert vorn.pack_binary(NoLen()).tolist() == [1]

    class BadIter(list):
        def __iter__(self):
            raise KeyError("iter")

    with pytest.raises(KeyError):
        vorn.pack_binary(BadIter([1]))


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
