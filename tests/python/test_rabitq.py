"""RaBitQQuantizer and QuantizedVector: the class surface, argument errors, borrows and state after failures."""

import gc
import sys
import tracemalloc
import types
import weakref

import numpy as np
import pytest

import vorn

Q = vorn.RaBitQQuantizer
QV = vorn.QuantizedVector

QUANTIZER_DOC = (
    "RaBitQQuantizer(dimension, seed, total_bits=4)\n--\n\nRaBitQ quantizer with extended bit support.\n\n"
    "Quantizes vectors into 1-8 bits per dimension using randomized\nHadamard rotation and uniform scalar "
    "quantization.\n\nArgs:\n    dimension: vector dimension (must be > 0).\n    seed: random seed for rotation "
    "matrix.\n    total_bits: bits per dimension, 1-8 (default 4)."
)
VECTOR_DOC = (
    "Quantized vector produced by RaBitQ.\n\nContains binary codes, extended codes, and metadata needed for\n"
    "approximate distance computation."
)
METHOD_DOCS = {
    "fit": "fit($self, vectors, num_vectors=None)\n--\n\nFit centroid from training vectors.\n\nAccepts either:\n"
    "  - A 2D numpy float32 array of shape (n, dimension) -- num_vectors\n    is inferred from shape[0].\n"
    "  - A flat list or 1D numpy array of floats (row-major) with an\n    explicit `num_vectors` parameter.",
    "set_centroid": "set_centroid($self, centroid)\n--\n\nSet centroid directly.",
    "quantize": "quantize($self, vector)\n--\n\nQuantize a single vector.\n\nAccepts a list of floats or a numpy "
    "float32 1D array.",
    "approximate_l2_sqr": "approximate_l2_sqr($self, query, quantized)\n--\n\nApproximate L2 distance squared "
    "between query and quantized vector.\n\n`query` accepts a list of floats or a numpy float32 array.",
    "approximate_distance": "approximate_distance($self, query, quantized)\n--\n\nApproximate Euclidean distance "
    "(sqrt of L2 squared).\n\n`query` accepts a list of floats or a numpy float32 array.",
}
ATTRIBUTE_DOCS = {
    "dimension": "Vector dimension.",
    "ex_bits": "Number of extended bits (total_bits - 1).",
    "delta": "Quantization step size.",
    "vl": "Lower bound of quantization range.",
    "f_add": "Additive factor for distance estimation.",
    "f_rescale": "Rescaling factor for distance estimation.",
    "f_error": "Quantization error bound.",
    "residual_norm": "Norm of the residual after centroid subtraction.",
    "binary_codes": "Packed binary codes (1 bit per dimension).",
    "extended_codes": "Extended precision codes.",
    "codes": "Combined multi-bit codes (one u16 per dimension).",
}

X8 = [0.5, -1.25, 2.0, 0.75, -0.5, 1.5, -2.25, 0.125]


# ---- type properties


def test_registered_after_the_binary_functions():
    assert vorn.__all__[9:11] == ["QuantizedVector", "RaBitQQuantizer"]
    assert vorn.QuantizedVector is QV and vorn.RaBitQQuantizer is Q


@pytest.mark.parametrize("cls, name", [(QV, "QuantizedVector"), (Q, "RaBitQQuantizer")])
def test_type_properties(cls, name):
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__module__ == "builtins"
    assert cls.__bases__ == (object,)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    with pytest.raises(TypeError):
        cls.extra = 1  # immutable type
    instance = Q(8, 1) if cls is Q else Q(8, 1).quantize(X8)
    assert not hasattr(instance, "__dict__")
    with pytest.raises(AttributeError):
        instance.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)


def test_docstrings_and_text_signatures():
    assert Q.__text_signature__ == "(dimension, seed, total_bits=4)"
    assert f"RaBitQQuantizer{Q.__text_signature__}\n--\n\n{Q.__doc__}" == QUANTIZER_DOC
    assert QV.__doc__ == VECTOR_DOC
    assert QV.__text_signature__ is None
    methods = [k for k, v in vars(Q).items() if isinstance(v, types.MethodDescriptorType)]
    assert methods == [*METHOD_DOCS, "__reduce__"]  # __reduce__: pickling (test_pickling.py)
    for name, doc in METHOD_DOCS.items():
        method = getattr(Q, name)
        assert f"{name}{method.__text_signature__}\n--\n\n{method.__doc__}" == doc
    attributes = [k for k, v in vars(QV).items() if isinstance(v, types.GetSetDescriptorType)]
    assert attributes == list(ATTRIBUTE_DOCS)
    for name, doc in ATTRIBUTE_DOCS.items():
        assert getattr(QV, name).__doc__ == doc


def test_quantized_vector_cannot_be_created_or_changed():
    with pytest.raises(TypeError):
        QV()
    with pytest.raises(TypeError):
        QV.__new__(QV)
    record = Q(8, 1).quantize(X8)
    for name in ATTRIBUTE_DOCS:
        with pytest.raises(AttributeError):
            setattr(record, name, getattr(record, name))


def test_instances_release_their_type_reference():
    before = sys.getrefcount(Q), sys.getrefcount(QV)
    for _ in range(50):
        Q(4, 3).quantize([1.0, 2.0, 3.0, 4.0])
    gc.collect()
    assert (sys.getrefcount(Q), sys.getrefcount(QV)) == before


@pytest.mark.parametrize("dimension, total_bits", [(1, 1), (10, 4), (128, 1), (128, 4), (129, 8)])
def test_a_record_is_one_block_of_its_real_size(dimension, total_bits):
    quantizer = Q(dimension, 3, total_bits)
    vector = np.linspace(-1.0, 1.0, dimension, dtype=np.float32)
    quantizer.quantize(vector)  # creates the type and NumPy's C API outside the measurement
    tracemalloc.start()
    try:
        before = tracemalloc.get_traced_memory()[0]
        record = quantizer.quantize(vector)
        grown = tracemalloc.get_traced_memory()[0] - before
    finally:
        tracemalloc.stop()
    # The object head with its length, the borrow flag and the 32-byte header of factors, then the packed
    # codes: one allocation holds everything, and __sizeof__ reports exactly it.
    codes = len(record.binary_codes) + len(record.extended_codes)
    assert QV.__itemsize__ == 1
    assert QV.__basicsize__ == object.__basicsize__ + 8 + 8 + 32
    assert record.__sizeof__() == sys.getsizeof(record) == QV.__basicsize__ + codes == grown


# ---- constructor


def construct_by_call(*args, **kwargs):
    return Q(*args, **kwargs)


def construct_by_new(*args, **kwargs):
    return Q.__new__(Q, *args, **kwargs)



@pytest.mark.parametrize("construct", [construct_by_call, construct_by_new])
@pytest.mark.parametrize(
    "args, kwargs, expected",
    [
        ((128, 7), {}, "RaBitQQuantizer(dimension=128, total_bits=4)"),
        ((), {"dimension": 128, "seed": 7}, "RaBitQQuantizer(dimension=128, total_bits=4)"),
        ((3, 2**64 - 1, 1), {}, "RaBitQQuantizer(dimension=3, total_bits=1)"),
        ((3,), {"total_bits": 8, "seed": 0}, "RaBitQQuantizer(dimension=3, total_bits=8)"),
        ((True, np.uint64(5), np.int8(2)), {}, "RaBitQQuantizer(dimension=1, total_bits=2)"),
    ],
)
def test_constructor_accepts(construct, args, kwargs, expected):
    quantizer = construct(*args, **kwargs)
    assert type(quantizer) is Q
    assert repr(quantizer) == expected


CENTROID = [0.25, -0.5, 1.0, 0.0, 2.5, -1.0, 0.75, 0.5]
FAILING_CHANGES = [
    ("set_centroid", ([1.0] * 7,), {}),
    ("set_centroid", ([1.0] * 7 + ["x"],), {}),
    ("fit", ([1.0] * 15,), {"num_vectors": 2}),
    ("fit", ([1.0] * 16,), {}),
    ("fit", (np.ones((2, 8), dtype=np.float32),), {"num_vectors": 3}),
    ("fit", (np.ones((3, 7), dtype=np.float32),), {}),
    ("fit", ([1.0] * 15 + [object()],), {"num_vectors": 2}),
]


@pytest.mark.parametrize("with_centroid", [False, True])
@pytest.mark.parametrize("method, args, kwargs", FAILING_CHANGES)
def test_failed_change_keeps_the_centroid(snapshot, with_centroid, method, args, kwargs):
    quantizer = Q(8, 1)
    if with_centroid:
        quantizer.set_centroid(CENTROID)
    before = snapshot(quantizer.quantize(X8))
    with pytest.raises((TypeError, ValueError)):
        getattr(quantizer, method)(*args, **kwargs)
    assert snapshot(quantizer.quantize(X8)) == before


def test_set_centroid_accepts_any_number_sequence(snapshot):
    expected = Q(8, 1)
    expected.set_centroid(CENTROID)
    for centroid in (tuple(CENTROID), np.array(CENTROID, dtype=np.float64), np.array(CENTROID, dtype=np.float32),
                     [np.float32(c) for c in CENTROID]):
        quantizer = Q(8, 1)
        assert quantizer.set_centroid(centroid=centroid) is None
        assert snapshot(quantizer.quantize(X8)) == snapshot(expected.quantize(X8))


# ---- borrows


class CallsBack:
    """A number whose conversion calls back into the quantizer being used."""

    def __init__(self, callback):
        self.callback = callback
        self.calls = 0

    def __float__(self):
        self.calls += 1
        self.callback()
        return 0.0


def inner_calls(quantizer, record):
    return {
        "quantize": lambda: quantizer.quantize(X8),
        "estimate": lambda: quantizer.approximate_l2_sqr(X8, record),
        "repr": lambda: repr(quantizer),
        "fit": lambda: quantizer.fit([0.0] * 8, 1),
        "set_centroid": lambda: quantizer.set_centroid([0.0] * 8),
    }


OUTER_CALLS = {
    "fit": lambda q, r, e: q.fit([e] + [0.0] * 7, num_vectors=1),
    "fit_last_element": lambda q, r, e: q.fit([0.0] * 7 + [e], num_vectors=1),
    "set_centroid": lambda q, r, e: q.set_centroid([0.0] * 7 + [e]),
    "quantize": lambda q, r, e: q.quantize([e] + [0.0] * 7),
    "approximate_l2_sqr": lambda q, r, e: q.approximate_l2_sqr([e] + [0.0] * 7, r),
    "approximate_distance": lambda q, r, e: q.approximate_distance([e] + [0.0] * 7, r),
}
EXCLUSIVE = {"fit", "fit_last_element", "set_centroid"}


@pytest.mark.parametrize("outer", list(OUTER_CALLS))
@pytest.mark.parametrize("inner", ["quantize", "estimate", "repr", "fit", "set_centroid"])
def test_reentrant_calls_meet_the_borrow(expect_error, outer, inner):
    quantizer = Q(8, 1)
    record = quantizer.quantize(X8)
    element = CallsBack(inner_calls(quantizer, record)[inner])
    inner_changes = inner in ("fit", "set_centroid")
    if outer in EXCLUSIVE or inner_changes:
        expected = "Already borrowed" if inner_changes else "Already mutably borrowed"
        expect_error(lambda: OUTER_CALLS[outer](quantizer, record, element), RuntimeError, expected)
    else:
        OUTER_CALLS[outer](quantizer, record, element)  # shared inside shared is fine
    assert element.calls == 1
    # Every borrow was given back: all kinds of use work again.
    quantizer.fit(np.ones((2, 8), dtype=np.float32))
    quantizer.set_centroid(CENTROID)
    assert quantizer.approximate_l2_sqr(X8, quantizer.quantize(X8)) >= 0.0
    assert repr(quantizer) == "RaBitQQuantizer(dimension=8, total_bits=4)"


def test_record_reads_during_an_estimate():
    quantizer = Q(8, 1)
    record = quantizer.quantize(X8)
    seen = []
    element = CallsBack(lambda: seen.append((record.codes, repr(record))))
    quantizer.approximate_distance([element] + [0.0] * 7, record)
    assert seen == [(record.codes, repr(record))]
