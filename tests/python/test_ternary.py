"""TernaryQuantizer and TernaryVector: the class surface, quantization, fitting, errors and borrows."""

import gc
import math
import weakref

import numpy as np
import pytest

import vorn

TQ = vorn.TernaryQuantizer
TV = vorn.TernaryVector

QUANTIZER_DOC = (
    "TernaryQuantizer(dimension, threshold_high=0.3, threshold_low=..., normalize=True, target_sparsity=None)\n"
    "--\n\nTernary quantizer: maps each dimension to {-1, 0, +1}.\n\nValues above `threshold_high` become +1, "
    "below `threshold_low` become -1,\nand values in between become 0. Optionally L2-normalizes input first.\n\n"
    "Args:\n    dimension: vector dimension.\n    threshold_high: values above this become +1 (default 0.3).\n"
    "    threshold_low: values below this become -1 (default -0.3).\n    normalize: L2-normalize before "
    "thresholding (default True).\n    target_sparsity: adaptive sparsity target, or None (default None)."
)
VECTOR_DOC = (
    "Ternary quantized vector ({-1, 0, +1} per dimension).\n\nStores values in a compact 2-bit encoding. Access "
    "individual values\nwith `get()` or retrieve all values with `to_list()`."
)
METHOD_DOCS = [
    (TQ, "fit", "fit($self, vectors, num_vectors=None)\n--\n\nFit adaptive thresholds from training vectors.\n\n"
     "Accepts either:\n  - A 2D numpy float32 array of shape (n, dimension) -- num_vectors\n    is inferred from "
     "shape[0].\n  - A flat list or 1D numpy array of floats (row-major) with an\n    explicit `num_vectors` "
     "parameter."),
    (TQ, "quantize", "quantize($self, vector)\n--\n\nQuantize a single vector.\n\nAccepts a list of floats or a "
     "numpy float32 1D array."),
    (TV, "get", "get($self, idx)\n--\n\nGet the ternary value at index (returns -1, 0, or +1)."),
    (TV, "to_list", "to_list($self)\n--\n\nReturn all ternary values as a list."),
]
ATTRIBUTE_DOCS = {
    "dimension": "Number of dimensions.",
    "original_norm": "L2 norm of the original (pre-quantization) vector.",
    "sparsity": "Fraction of dimensions that are zero.",
    "memory_bytes": "Memory usage in bytes.",
}

HAVE_GC = 1 << 14
BASETYPE = 1 << 10
IMMUTABLETYPE = 1 << 8


A = [1, -1, 0, 1, -1]


# ---- type properties


@pytest.mark.parametrize("cls, name, doc", [(TQ, "TernaryQuantizer", QUANTIZER_DOC), (TV, "TernaryVector", VECTOR_DOC)])
def test_type_properties(ternary, cls, name, doc):
    assert cls.__module__ == "builtins"
    assert cls.__name__ == cls.__qualname__ == name
    assert cls.__doc__ == doc.split("--\n\n", 1)[-1]
    assert cls.__flags__ & IMMUTABLETYPE
    assert not cls.__flags__ & (BASETYPE | HAVE_GC)
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    instance = TQ(5) if cls is TQ else ternary(A)
    assert not gc.is_tracked(instance)
    with pytest.raises(AttributeError):
        instance.anything = 1
    with pytest.raises(TypeError):
        weakref.ref(instance)
    with pytest.raises(TypeError):
        cls.some_class_attribute = 1


def test_text_signatures_and_method_docs():
    assert TQ.__text_signature__ == (
        "(dimension, threshold_high=0.3, threshold_low=..., normalize=True, target_sparsity=None)"
    )
    assert TV.__text_signature__ is None
    for cls, name, doc in METHOD_DOCS:
        method = getattr(cls, name)
        signature, _, body = doc.partition("\n--\n\n")
        assert method.__text_signature__ == signature[len(name) :]
        assert method.__doc__ == body


def test_vector_attributes_in_order_read_only(ternary):
    getsets = [name for name, value in vars(TV).items() if type(value).__name__ == "getset_descriptor"]
    assert getsets == list(ATTRIBUTE_DOCS)
    v = ternary(A)
    for name, doc in ATTRIBUTE_DOCS.items():
        assert getattr(TV, name).__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(v, name, 1)


def test_vector_cannot_be_instantiated():
    with pytest.raises(TypeError):
        TV()
    with pytest.raises(TypeError):
        TV.__new__(TV)


# ---- TernaryVector


def test_worked_record(ternary):
    v = ternary(A)
    assert v.dimension == 5
    assert v.memory_bytes == 2
    assert v.sparsity == 0.19999998807907104
    assert repr(v) == "TernaryVector(dimension=5, sparsity=0.20)"
    assert v.to_list() == A
    assert [v.get(i) for i in range(5)] == A
    assert v.get(4) == -1 and v.get(idx=4) == -1 and v.get(True) == -1
    assert v.original_norm == 2.0


def test_to_list_is_a_fresh_list(ternary):
    v = ternary(A)
    first = v.to_list()
    first.append(7)
    assert v.to_list() == A
    assert all(type(x) is int for x in first)


@pytest.mark.parametrize(
    "values, memory, text",
    [
        ([1, 1, -1, 0], 1, "TernaryVector(dimension=4, sparsity=0.25)"),
        ([-1], 1, "TernaryVector(dimension=1, sparsity=0.00)"),
        ([1] * 7 + [0], 2, "TernaryVector(dimension=8, sparsity=0.12)"),  # 0.125 ties to even
        ([1] * 5 + [0] * 3, 2, "TernaryVector(dimension=8, sparsity=0.38)"),  # 0.375 ties to even
        ([1] * 79 + [0] * 49, 32, "TernaryVector(dimension=128, sparsity=0.38)"),
        ([0, 0, 0], 1, "TernaryVector(dimension=3, sparsity=1.00)"),
        ([1, -1, 1], 1, "TernaryVector(dimension=3, sparsity=0.00)"),
        ([1, 0, 0], 1, "TernaryVector(dimension=3, sparsity=0.67)"),
    ],
)
def test_record_sizes_and_repr(ternary, values, memory, text):
    v = ternary(values)
    assert v.to_list() == values
    assert v.memory_bytes == memory
    assert repr(v) == text


def test_dimension_zero_record(same_float):
    v = TQ(0).quantize([])
    assert (v.dimension, v.memory_bytes, v.to_list()) == (0, 0, [])
    assert math.isnan(v.sparsity)
    assert repr(v) == "TernaryVector(dimension=0, sparsity=NaN)"
    assert same_float(v.original_norm, -0.0)


def test_vector_outlives_its_quantizer():
    q = TQ(5, 0.5, -0.5, False)
    v = q.quantize([1.0, -1.0, 0.0, 1.0, -1.0])
    del q
    gc.collect()
    assert v.to_list() == A


# ---- TernaryQuantizer: construction


def test_quantizer_repr():
    assert repr(TQ(dimension=7)) == "TernaryQuantizer(dimension=7)"
    assert repr(TQ(128)) == "TernaryQuantizer(dimension=128)"
    assert repr(TQ(2**64 - 1)) == "TernaryQuantizer(dimension=18446744073709551615)"


@pytest.mark.parametrize("construct", [TQ, lambda *a, **k: TQ.__new__(TQ, *a, **k)])
def test_constructor_arguments_by_position_keyword_and_new(construct):
    # Defaults are 0.3 and -0.3 rounded to float32; the tests are strict, so those values stay 0.
    raw = [0.3, -0.3, 0.31, -0.31]
    assert construct(4, normalize=False).quantize(raw).to_list() == [0, 0, 1, -1]
    assert construct(4, 0.3, -0.3, False, None).quantize(raw).to_list() == [0, 0, 1, -1]
    q = construct(normalize=np.bool_(False), threshold_low=-0.305, dimension=4, threshold_high=0.305)
    assert q.quantize(raw).to_list() == [0, 0, 1, -1]
    assert construct(4, 0.2, -0.2, False).quantize(raw).to_list() == [1, -1, 1, -1]
    assert construct(4, 0.2, -0.2, np.bool_(True)).quantize([3.0, 0.0, -4.0, 0.5]).to_list() == [1, 0, -1, 0]
    assert repr(construct(4, target_sparsity=0.5)) == "TernaryQuantizer(dimension=4)"


def test_constructor_accepts_anything_the_conversions_allow():
    TQ(0)
    TQ(3, float("nan"), float("nan"))
    TQ(3, 0.5, -0.5, True, float("inf"))
    TQ(3, threshold_high=1e39, threshold_low=np.float64(-2.0), target_sparsity=np.float32(0.25))


# ---- quantize


def test_quantize_normalised_example():
    v = TQ(4).quantize([3.0, 0.0, -4.0, 0.5])
    assert v.to_list() == [1, 0, -1, 0]
    assert v.memory_bytes == 1
    assert v.sparsity == 0.5
    assert v.original_norm == 5.024937629699707


@pytest.mark.parametrize(
    "quantizer, vector, values, norm",
    [
        (TQ(4), [0.0, 0.0, 0.0, 0.0], [0, 0, 0, 0], 0.0),  # norm 0 is not above 1e-10: no division
        # A NaN norm skips normalisation: the NaN becomes 0, the rest is compared unnormalised.
        (TQ(4), [float("nan"), 0.5, -0.5, 0.1], [0, 1, -1, 0], float("nan")),
        # Crossed thresholds: the high test comes first, only NaN stays 0.
        (TQ(4, -0.5, 0.5, False), [0.0, -0.5, -1.0, float("nan")], [1, -1, -1, 0], float("nan")),
        (TQ(3, 0.5, -0.5, False), [float("inf"), float("-inf"), 1e39], [1, -1, 1], float("inf")),
    ],
)
def test_quantize_edge_values(same_float, quantizer, vector, values, norm):
    v = quantizer.quantize(vector)
    assert v.to_list() == values
    assert same_float(v.original_norm, norm)


@pytest.mark.parametrize(
    "vector",
    [
        [3.0, 0.0, -4.0, 0.5],
        (3, 0, -4, 0.5),
        np.array([3.0, 0.0, -4.0, 0.5], dtype=np.float32),
        np.array([3.0, 0.0, -4.0, 0.5]),
    ],
)
def test_quantize_input_forms(vector):
    v = TQ(4).quantize(vector=vector)
    assert (v.to_list(), v.original_norm) == ([1, 0, -1, 0], 5.024937629699707)


# ---- fit


def probe(q, vectors):
    return [q.quantize(v).to_list() for v in vectors]


@pytest.mark.parametrize(
    "vectors, num_vectors",
    [
        ([4.0, 1.0, 3.0, 2.0], 4),
        (np.array([4.0, 1.0, 3.0, 2.0], dtype=np.float32), 4),
        (np.array([[4.0], [1.0], [3.0], [2.0]], dtype=np.float32), None),
        (np.array([[4.0], [1.0], [3.0], [2.0]], dtype=np.float32), 4),
    ],
)
def test_fit_sets_per_dimension_thresholds(vectors, num_vectors):
    # Mean 2.5, sorted centred column -1.5 -0.5 0.5 1.5, positions 1 and 3: the pair is (-0.5, 1.5).
    q = TQ(1, normalize=False, target_sparsity=0.5)
    assert q.fit(vectors, num_vectors) is None
    assert probe(q, [[5.0], [4.0], [2.0], [1.0], [1.9]]) == [[1], [0], [0], [-1], [-1]]


def test_fit_without_target_sets_only_the_mean():
    q = TQ(2, normalize=False)
    assert probe(q, [[2.5, 1.5]]) == [[1, 1]]
    q.fit(np.array([[1.0, 1.0], [3.0, 3.0]], dtype=np.float32))
    # Centred on (2, 2) and compared with the global thresholds.
    assert probe(q, [[2.5, 1.5], [2.2, 2.0]]) == [[1, -1], [0, 0]]
    v = q.quantize([2.5, 1.5])
    assert v.original_norm == np.float32(math.sqrt(2.5 * 2.5 + 1.5 * 1.5))  # taken before centring


def test_second_fit_replaces_mean_and_thresholds():
    q = TQ(1, normalize=False, target_sparsity=0.5)
    q.fit([4.0, 1.0, 3.0, 2.0], 4)
    q.fit(vectors=[14.0, 11.0, 13.0, 12.0], num_vectors=4)
    assert probe(q, [[15.0], [14.0], [11.0], [5.0]]) == [[1], [0], [-1], [-1]]


def test_fit_flat_list_with_count():
    q = TQ(4, normalize=False)
    q.fit([1.0, 2.0, 3.0, 4.0, 3.0, 4.0, 5.0, 6.0], num_vectors=2)
    assert probe(q, [[2.0, 3.0, 4.0, 5.0], [2.5, 2.5, 4.0, 5.5]]) == [[0, 0, 0, 0], [1, -1, 0, 1]]


def test_fit_dimension_zero_accepts_any_count():
    q = TQ(0, target_sparsity=0.5)
    q.fit([], 0)
    q.fit([], num_vectors=7)
    q.fit(np.zeros((3, 0), dtype=np.float32))
    # The work is bounded by the data: a huge count of empty rows is not walked.
    q.fit([], 2**62)
    q.fit([], 2**64 - 1)
    assert q.quantize([]).to_list() == []


def threshold_positions(n, target):
    """The two sorted positions fit reads, in the same float32 steps as the quantizer."""
    f32 = np.float32
    tail = f32(f32(1.0) - f32(target)) * f32(0.5)
    low, high = (min(int(f32(share * f32(n))), n - 1) for share in (tail, f32(1.0) - tail))
    return low, high


@pytest.mark.parametrize("normalize", [True, False])
@pytest.mark.parametrize("target", [0.2, 0.5, 0.9])
def test_fit_reaches_its_target_sparsity_on_its_training_data(normalize, target):
    # Rows far from unit norm: the pairs must be on the scale quantize compares them with.
    n, dimension = 200, 16
    rows = (np.random.default_rng(3).standard_normal((n, dimension)) * 10 + 5).astype(np.float32)
    q = TQ(dimension, normalize=normalize, target_sparsity=target)
    q.fit(rows)
    codes = [q.quantize(row).to_list() for row in rows]
    # Per dimension, exactly the values at sorted positions low..high are not strictly outside the pair.
    low, high = threshold_positions(n, target)
    assert sum(code.count(0) for code in codes) == dimension * (high - low + 1)


# ---- borrows


class CallsBack:
    """A number whose conversion calls `action` and records what it raised."""

    def __init__(self, action, value=0.0):
        self.action = action
        self.value = value
        self.errors = []

    def __float__(self):
        try:
            self.action()
        except RuntimeError as e:
            self.errors.append(str(e))
        return self.value


def test_reading_during_fit_is_refused():
    q = TQ(1, normalize=False, target_sparsity=0.5)
    readers = [CallsBack(lambda: q.quantize([0.0]), 4.0), CallsBack(lambda: repr(q), 1.0)]
    q.fit([readers[0], readers[1], 3.0, 2.0], num_vectors=4)
    assert [r.errors for r in readers] == [["Already mutably borrowed"], ["Already mutably borrowed"]]
    # The fit itself went through and the quantizer is usable afterwards.
    assert probe(q, [[5.0], [4.0], [1.0]]) == [[1], [0], [-1]]
    assert repr(q) == "TernaryQuantizer(dimension=1)"


def test_fitting_during_quantize_or_fit_is_refused():
    q = TQ(2, normalize=False)
    writer = CallsBack(lambda: q.fit([1.0, 1.0], 1), 0.4)
    nested_fit = CallsBack(lambda: q.fit([1.0, 1.0], 1), 0.0)
    reader = CallsBack(lambda: q.quantize([0.0, 0.0]), 0.0)  # shared borrows nest
    assert q.quantize([writer, reader]).to_list() == [1, 0]
    assert writer.errors == ["Already borrowed"] and reader.errors == []
    q.fit([nested_fit, 0.0], 1)
    assert nested_fit.errors == ["Already borrowed"]
    assert q.quantize([0.4, -0.4]).to_list() == [1, -1]
    q.fit([1.0, 1.0], 1)
    assert q.quantize([1.4, 0.6]).to_list() == [1, -1]
