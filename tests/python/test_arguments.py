"""Argument parsing and the exact errors of the binding layer."""

import pytest

import vorn


@pytest.mark.parametrize(
    "call, error, message",
    [
        (lambda: vorn.pack_binary(), TypeError, "pack_binary() missing 1 required positional argument: 'codes'"),
        (
            lambda: vorn.unpack_binary(),
            TypeError,
            "unpack_binary() missing 2 required positional arguments: 'packed' and 'dim'",
        ),
        (
            lambda: vorn.multibit_inner_product(),
            TypeError,
            "multibit_inner_product() missing 3 required positional arguments: 'query', 'codes', and 'total_bits'",
        ),
        (
            lambda: vorn.multibit_inner_product(codes=[1]),
            TypeError,
            "multibit_inner_product() missing 2 required positional arguments: 'query' and 'total_bits'",
        ),
        (lambda: vorn.pack_binary([1], [2]), TypeError, "pack_binary() takes 1 positional arguments but 2 were given"),
        (
            lambda: vorn.hamming_distance(1, 2, 3),
            TypeError,
            "hamming_distance() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: vorn.hamming_distance(a=b"", c=b""),
            TypeError,
            "hamming_distance() got an unexpected keyword argument 'c'",
        ),
        (
            lambda: vorn.hamming_distance(b"", a=b""),
            TypeError,
            "hamming_distance() got multiple values for argument 'a'",
        ),
        (lambda: vorn.unpack_binary(b"", 16), ValueError, "dimension mismatch: expected 2, got 0"),
        (
            lambda: vorn.unpack_binary(b"", 1.5),
            TypeError,
            "argument 'dim': 'float' object cannot be interpreted as an integer",
        ),
        (
            lambda: vorn.batch_hamming_distances(b"", 5),
            TypeError,
            "argument 'codes': 'int' object is not an instance of 'Sequence'",
        ),
        (
            lambda: vorn.batch_hamming_distances("x", 5),
            TypeError,
            "argument 'codes': 'int' object is not an instance of 'Sequence'",
        ),
        (
            lambda: vorn.batch_hamming_distances(b"", [b"", 7]),
            TypeError,
            "'int' object is not an instance of 'Sequence'",
        ),
        (
            lambda: vorn.multibit_inner_product([1.0], [1], None),
            TypeError,
            "argument 'total_bits': 'NoneType' object cannot be interpreted as an integer",
        ),
    ],
)
def test_exact_errors(call, error, message):
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    assert str(info.value) == message


def test_prefixed_error_keeps_no_cause():
    with pytest.raises(TypeError) as info:
        vorn.unpack_binary(b"", 1.5)
    assert info.value.__cause__ is None


def test_negative_unsigned_is_overflow_without_prefix():
    with pytest.raises(OverflowError) as info:
        vorn.unpack_binary(b"", -1)
    assert not str(info.value).startswith("argument")
    with pytest.raises(OverflowError):
        vorn.unpack_binary(b"", 2**64)


def test_dim_is_converted_before_packed():
    with pytest.raises(OverflowError):
        vorn.unpack_binary("ab", -1)


def test_str_refusal_prefix_depends_on_where_it_is_converted():
    with pytest.raises(TypeError) as body:
        vorn.pack_binary("ab")
    with pytest.raises(TypeError) as binding:
        vorn.batch_hamming_distances(b"", "ab")
    assert not str(body.value).startswith("argument")
    assert str(binding.value) == "argument 'codes': " + str(body.value)


def test_index_objects_count_as_integers():
    class Index:
        def __index__(self):
            return 3

    assert list(vorn.unpack_binary(b"\x05", Index())) == [1, 0, 1]
    assert list(vorn.unpack_binary(b"\x05", True)) == [1]


def test_type_error_subclass_passes_unprefixed():
    class Strange(TypeError):
        pass

    class BadIndex:
        def __index__(self):
            raise Strange("nope")

    with pytest.raises(Strange, match="^nope$"):
        vorn.unpack_binary(b"", BadIndex())
