"""Module registration and the properties shared by every function."""

import inspect
import sys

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


REGISTERED = [
    "__version__",
    "pack_binary",
    "unpack_binary",
    "hamming_distance",
    "asymmetric_inner_product",
    "asymmetric_l2_squared",
    "multibit_inner_product",
    "batch_hamming_distances",
    "batch_asymmetric_l2",
    "QuantizedVector",
    "RaBitQQuantizer",
    "TernaryVector",
    "TernaryQuantizer",
    "ternary_inner_product",
    "ternary_cosine_similarity",
    "ternary_asymmetric_inner_product",
    "ternary_asymmetric_cosine_distance",
    "ternary_hamming",
]


def test_all_lists_registered_names_in_order():
    assert vorn.__all__ == REGISTERED
    for name in vorn.__all__:
        assert hasattr(vorn, name)


@pytest.mark.parametrize("name", ["QuantizedVector", "RaBitQQuantizer", "TernaryVector", "TernaryQuantizer"])
def test_class_properties(name):
    cls = getattr(vorn, name)
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)


def test_internal_failure_is_not_an_exception():
    """Broken invariants must not be swallowed by `except Exception`."""
    import subprocess
    import sys

    code = """
import sys
sys.modules['numpy'] = None
import vorn
try:
    try:
        vorn.pack_binary([1])
    except Exception:
        raise AssertionError('caught by except Exception')
except BaseException as e:
    assert type(e).__bases__ == (BaseException,), type(e).__bases__
"""
    subprocess.run([sys.executable, "-c", code], check=True)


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


def test_keyword_names_built_at_run_time_match_by_text():
    """Names written at a call site are interned and match the parameter names by pointer; a name built at
    run time is another str with the same text, which the parser matches by text."""
    codes, seed, total_bits = "".join(["co", "des"]), "".join(["se", "ed"]), "".join(["total_", "bits"])
    assert codes is not sys.intern("codes") and total_bits is not sys.intern("total_bits")
    assert list(vorn.pack_binary(**{codes: [1]})) == list(vorn.pack_binary([1]))
    assert repr(vorn.RaBitQQuantizer(8, **{seed: 1, total_bits: 2})) == "RaBitQQuantizer(dimension=8, total_bits=2)"
    with pytest.raises(TypeError, match=r"^pack_binary\(\) got multiple values for argument 'codes'$"):
        vorn.pack_binary([1], **{codes: [1]})
    with pytest.raises(TypeError, match=r"^pack_binary\(\) got an unexpected keyword argument 'codez'$"):
        vorn.pack_binary(**{"".join(["code", "z"]): [1]})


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


def test_first_use_of_numpy_from_many_threads_at_once():
    """NumPy's C API is loaded by the first call that meets an array; threads arriving together all proceed."""
    import subprocess
    import sys

    code = """
import threading
import numpy as np
import vorn
start = threading.Barrier(8)
results = []

def first_use():
    start.wait()
    vector = vorn.TernaryQuantizer(4).quantize(np.array([3.0, 0.0, -4.0, 0.5], dtype=np.float32))
    results.append((type(vector), vorn.pack_binary(np.ones(9, dtype=np.uint8)).tolist()))

threads = [threading.Thread(target=first_use) for _ in range(8)]
for t in threads:
    t.start()
for t in threads:
    t.join()
assert results == [(vorn.TernaryVector, [255, 1])] * 8, results
"""
    subprocess.run([sys.executable, "-c", code], check=True, timeout=60)
