"""Module registration and the properties shared by every function."""

import inspect

import pytest

import vorn

FUNCTIONS = {
    "pack_binary": "(codes)",
    "unpack_binary": "(packed, dim)",
    "hamming_distance": "(a, b)",
    "asymmetric_inner_product": "(query, codes)",
    "asymmetric_l2_squared": "(query, codes)",
    "multibit_inner_product": "(query, codes, total_bits)",
    "batch_hamming_distances": "(query, codes)",
    "batch_asymmetric_l2": "(query, codes)",
}


def test_version_and_doc():
    assert vorn.__version__ == "0.1.2"
    assert vorn.__doc__ == ""


def test_all_lists_registered_names_in_order():
    assert vorn.__all__[0] == "__version__"
    functions = [name for name in vorn.__all__ if name in FUNCTIONS]
    assert functions == list(FUNCTIONS)
    for name in vorn.__all__:
        assert hasattr(vorn, name)


@pytest.mark.parametrize("name, signature", FUNCTIONS.items())
def test_function_properties(name, signature):
    function = getattr(vorn, name)
    assert function.__module__ == "vorn"
    assert function.__self__ is None
    assert function.__text_signature__ == signature
    assert function.__doc__.startswith(function.__doc__.split("\n")[0])
    assert not function.__doc__.startswith(name + "(")  # the signature line is not part of __doc__
    assert list(inspect.signature(function).parameters) == signature.strip("()").split(", ")


def test_parameters_can_be_passed_by_keyword():
    assert list(vorn.pack_binary(codes=[1])) == list(vorn.pack_binary([1]))
    assert vorn.hamming_distance(b=b"\x00", a=b"\xff") == 8


def test_import_does_not_load_numpy():
    import subprocess
    import sys

    code = "import sys, vorn; print('numpy' in sys.modules); vorn.hamming_distance([1], b'\\x00'); print('numpy' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


def test_works_without_numpy_until_an_array_is_needed():
    import subprocess
    import sys

    code = """
import sys
sys.modules['numpy'] = None  # makes every import of numpy fail
import vorn
assert vorn.hamming_distance([1], b'\\x00') == 1
try:
    vorn.pack_binary([1])
except BaseException as e:
    assert type(e).__name__ == 'InternalFailure' and not isinstance(e, Exception), e
    assert str(e).startswith('Failed to access NumPy array API capsule'), e
else:
    raise AssertionError('no error')
"""
    subprocess.run([sys.executable, "-c", code], check=True)
