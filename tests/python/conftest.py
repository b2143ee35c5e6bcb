"""Fixtures shared by the test files, among them the one assertion of an exact error."""

import math
import struct
import types

import pytest

import vorn


def check_error(call, error, message):
    """Runs `call()` and asserts that it raises exactly `error` (not a subclass) with the text `message`.

    `message` is the whole text, or, when it ends with ": " (the "argument '<name>': " prefix), the
    beginning of it, the rest being the interpreter's own words. None asserts only that no
    "argument ...: " prefix was added, for errors whose whole text is the interpreter's.
    """
    with pytest.raises(error) as info:
        call()
    assert type(info.value) is error
    text = str(info.value)
    if message is None:
        assert not text.startswith("argument")
    elif message.endswith(": "):
        assert text.startswith(message), text
    else:
        assert text == message
    return info.value


@pytest.fixture
def expect_error():
    """`expect_error(call, error, message)`: see check_error."""
    return check_error


@pytest.fixture
def ternary():
    """`ternary(values)`: a TernaryVector holding exactly these -1/0/+1 values."""

    def make(values):
        return vorn.TernaryQuantizer(len(values), 0.5, -0.5, False).quantize([float(v) for v in values])

    return make


@pytest.fixture
def float32_bits():
    """`float32_bits(x)`: the bit pattern of a result that must be a float32 widened exactly to a Python
    float, so that -0.0 and 0.0 (and NaN payloads) are told apart."""

    def bits(x):
        packed = struct.pack("<f", x)
        assert struct.unpack("<f", packed)[0] == x or math.isnan(x), "not an exact float32"
        return struct.unpack("<I", packed)[0]

    return bits


@pytest.fixture
def same_float():
    """`same_float(x, y)`: equal with the same sign (so -0.0 differs from 0.0), or both NaN."""

    def same(x, y):
        return (math.isnan(x) and math.isnan(y)) or (x == y and math.copysign(1, x) == math.copysign(1, y))

    return same


@pytest.fixture
def snapshot(float32_bits):
    """`snapshot(record)`: every attribute of a QuantizedVector in registration order, floats by their bits."""
    names = [k for k, v in vars(vorn.QuantizedVector).items() if isinstance(v, types.GetSetDescriptorType)]

    def take(record):
        values = (getattr(record, name) for name in names)
        return tuple(float32_bits(v) if isinstance(v, float) else v for v in values)

    return take
