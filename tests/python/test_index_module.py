"""The module vorn_index: its names, version, classes and signatures."""

import inspect
import subprocess
import sys
import types

import pytest

import vorn
import vorn_index

CLASSES = ["RaBitQIndex", "TernaryIndex", "BinaryIndex"]

SIGNATURES = {
    "RaBitQIndex": "(quantizer)",
    "RaBitQIndex.add": "(self, /, vectors, *, threads=None)",
    "RaBitQIndex.add_codes": "(self, /, codes)",
    "RaBitQIndex.search": "(self, /, queries, k, *, rerank=None, candidates=None, threads=None)",
    "TernaryIndex": "(quantizer, metric='cosine')",
    "TernaryIndex.add": "(self, /, vectors, *, threads=None)",
    "TernaryIndex.add_codes": "(self, /, codes)",
    "TernaryIndex.search": "(self, /, queries, k, *, threads=None)",
    "BinaryIndex": "(nbits)",
    "BinaryIndex.add": "(self, /, codes)",
    "BinaryIndex.search": "(self, /, codes, k, *, threads=None)",
    "RaBitQIndex.save": "(self, /, path)",
    "TernaryIndex.save": "(self, /, path)",
    "BinaryIndex.save": "(self, /, path)",
    "RaBitQIndex.__reduce_ex__": "(self, protocol, /)",
    "load": "(path, mmap=False)",
    "_rebuild": "(class_name, head, arrays)",
}

ATTRIBUTES = {
    "RaBitQIndex": ["dimension", "total_bits", "seed", "nbytes"],
    "TernaryIndex": ["dimension", "metric", "nbytes"],
    "BinaryIndex": ["nbits", "code_size", "nbytes"],
}


def test_names_and_version():
    assert vorn_index.__all__ == ["__version__"] + CLASSES + ["load"]
    assert vorn_index._rebuild.__module__ == "vorn_index"  # pickle's way back, not in __all__
    assert vorn_index.__version__ == vorn.__version__


@pytest.mark.parametrize("name", CLASSES)
def test_class_properties(name):
    cls = getattr(vorn_index, name)
    assert cls.__module__ == "vorn_index"
    assert cls.__name__ == cls.__qualname__ == name
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert "__dict__" not in dir(cls) and "__weakref__" not in dir(cls)
    for attribute in ATTRIBUTES[name]:
        descriptor = inspect.getattr_static(cls, attribute)
        assert isinstance(descriptor, types.GetSetDescriptorType) and descriptor.__doc__


@pytest.mark.parametrize("path, signature", SIGNATURES.items())
def test_signatures(path, signature):
    obj = vorn_index
    for part in path.split("."):
        obj = getattr(obj, part)
    assert str(inspect.signature(obj)) == signature


def test_attributes_are_read_only():
    index = vorn_index.BinaryIndex(8)
    for attribute in ATTRIBUTES["BinaryIndex"] + ["other"]:
        with pytest.raises(AttributeError):
            setattr(index, attribute, 1)


def test_import_loads_neither_numpy_nor_vorn():
    code = "import sys, vorn_index; print('numpy' in sys.modules, 'vorn' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.split() == ["False", "False"]


def test_internal_failure_is_the_modules_own_and_not_an_exception():
    code = """
import sys
sys.modules['numpy'] = None  # makes every import of numpy fail
import vorn, vorn_index
index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(2, 1))
try:
    try:
        index.add([[1.0, 2.0]])
    except Exception:
        raise AssertionError('caught by except Exception')
except BaseException as e:
    assert type(e).__bases__ == (BaseException,), type(e).__bases__
    assert type(e).__module__ == 'vorn_index' and type(e).__name__ == 'InternalFailure', type(e)
    assert str(e).startswith('Failed to access NumPy array API capsule'), e
"""
    subprocess.run([sys.executable, "-c", code], check=True)
