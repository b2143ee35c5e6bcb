"""The five ternary distance functions: values, fixed results for mismatched inputs, errors, borrows."""

import inspect

import numpy as np
import pytest

import vorn

DOCS = {
    "ternary_inner_product": "ternary_inner_product(a, b)\n--\n\nInner product between two ternary vectors.",
    "ternary_cosine_similarity": "ternary_cosine_similarity(a, b)\n--\n\nCosine similarity between two ternary "
    "vectors.",
    "ternary_asymmetric_inner_product": "ternary_asymmetric_inner_product(query, quantized)\n--\n\nAsymmetric "
    "inner product: f32 query vs ternary codes.\n\n`query` accepts a list of floats or a numpy float32 array.",
    "ternary_asymmetric_cosine_distance": "ternary_asymmetric_cosine_distance(query, quantized)\n--\n\n"
    "Asymmetric cosine distance: 1 - cos(query, quantized).\n\n`query` accepts a list of floats or a numpy "
    "float32 array.",
    "ternary_hamming": "ternary_hamming(a, b)\n--\n\nHamming distance between two ternary vectors.\n\nReturns "
    "None if dimensions differ.",
}
PAIR = ["ternary_inner_product", "ternary_cosine_similarity", "ternary_hamming"]
ASYMMETRIC = ["ternary_asymmetric_inner_product", "ternary_asymmetric_cosine_distance"]


VALUES = {
    "A": [1, -1, 0, 1, -1],
    "B": [1, 1, 0, -1, 0],
    "ZERO": [0, 0, 0, 0, 0],
    "SHORT": [1, -1, 0, 1],
    "EMPTY": [],
}
QUERY = [0.5, 2.0, 3.0, -1.0, 4.0]


@pytest.fixture
def named(ternary):
    """`named(args)`: the arguments with each name of VALUES replaced by that TernaryVector."""
    return lambda args: [ternary(VALUES[a]) if isinstance(a, str) else a for a in args]


def test_registration_order_and_function_properties():
    names = vorn.__all__
    assert names[-7:] == ["TernaryVector", "TernaryQuantizer"] + list(DOCS)
    for name, doc in DOCS.items():
        function = getattr(vorn, name)
        signature, _, body = doc.partition("\n--\n\n")
        assert function.__module__ == "vorn"
        assert function.__self__ is None
        assert function.__text_signature__ == signature[len(name) :]
        assert function.__doc__ == body
        assert list(inspect.signature(function).parameters) == signature[len(name) + 1 : -1].split(", ")


@pytest.mark.parametrize(
    "name, args, expected",
    [
        ("ternary_hamming", ("A", "B"), 3),
        ("ternary_hamming", ("A", "A"), 0),
        ("ternary_hamming", ("EMPTY", "EMPTY"), 0),
        ("ternary_inner_product", ("A", "B"), -1),
        ("ternary_inner_product", ("A", "A"), 4),
        ("ternary_cosine_similarity", ("A", "B"), -0.28867512941360474),
        ("ternary_cosine_similarity", ("A", "A"), 1.0),
        ("ternary_asymmetric_inner_product", (QUERY, "A"), -6.5),
        ("ternary_asymmetric_cosine_distance", (QUERY, "A"), 1.5909090042114258),
        ("ternary_asymmetric_inner_product", (np.array(QUERY, dtype=np.float32), "A"), -6.5),
        ("ternary_asymmetric_cosine_distance", (tuple(QUERY), "A"), 1.5909090042114258),
        # Fixed results for mismatched dimensions.
        ("ternary_hamming", ("A", "SHORT"), None),
        ("ternary_inner_product", ("A", "SHORT"), 0),
        ("ternary_cosine_similarity", ("A", "SHORT"), 0.0),
        ("ternary_asymmetric_inner_product", (QUERY[:4], "A"), 0.0),
        ("ternary_asymmetric_cosine_distance", (QUERY[:4], "A"), 1.0),
        ("ternary_asymmetric_cosine_distance", ([float("nan")], "A"), float("nan")),  # NaN norm passes the test
        # An all-zero vector has no norm.
        ("ternary_cosine_similarity", ("ZERO", "A"), 0.0),
        ("ternary_cosine_similarity", ("ZERO", "ZERO"), 0.0),
        ("ternary_inner_product", ("ZERO", "A"), 0),
        ("ternary_hamming", ("ZERO", "A"), 4),
        ("ternary_asymmetric_cosine_distance", (QUERY, "ZERO"), 1.0),
        ("ternary_asymmetric_inner_product", (QUERY, "ZERO"), 0.0),
        # A zero or empty query.
        ("ternary_asymmetric_inner_product", ([0.0] * 5, "A"), 0.0),
        ("ternary_asymmetric_cosine_distance", ([0.0] * 5, "A"), 1.0),
        ("ternary_asymmetric_inner_product", ([], "EMPTY"), 0.0),
        ("ternary_asymmetric_cosine_distance", ([], "EMPTY"), 1.0),
        # Zero fields are multiplied too: infinity times +0.0 is NaN.
        ("ternary_asymmetric_inner_product", ([0.5, 2.0, float("inf"), -1.0, 4.0], "A"), float("nan")),
        ("ternary_asymmetric_cosine_distance", ([0.5, 2.0, float("inf"), -1.0, 4.0], "A"), float("nan")),
    ],
)
def test_values(named, same_float, name, args, expected):
    result = getattr(vorn, name)(*named(args))
    if expected is None or isinstance(expected, int):
        assert result == expected and type(result) is type(expected)
    else:
        assert type(result) is float and same_float(result, expected)


def test_arguments_by_keyword(named):
    A, B = named(["A", "B"])
    assert vorn.ternary_hamming(b=B, a=A) == 3
    assert vorn.ternary_inner_product(A, b=B) == -1
    assert vorn.ternary_asymmetric_inner_product(quantized=A, query=QUERY) == -6.5


def reference(name, x, y):
    """The kernels in plain Python with numpy float32 scalars, sums in index order."""
    f32 = np.float32
    if name == "ternary_hamming":
        return sum(p != q for p, q in zip(x, y))
    ip = sum(p * q for p, q in zip(x, y))
    if name == "ternary_inner_product":
        return ip
    if name == "ternary_cosine_similarity":
        na, nb = np.sqrt(f32(sum(map(abs, x)))), np.sqrt(f32(sum(map(abs, y))))
        if na < f32(1e-10) or nb < f32(1e-10):
            return 0.0
        return float(min(max(f32(ip) / (na * nb), f32(-1)), f32(1)))
    s = f32(0.0)
    for q, w in zip(x, y):
        s = f32(s + f32(w) * q)
    if name == "ternary_asymmetric_inner_product":
        return float(s)
    qn = f32(-0.0)
    for q in x:
        qn = f32(qn + f32(q * q))
    qn, vn = np.sqrt(qn), np.sqrt(f32(sum(map(abs, y))))
    if qn < f32(1e-10) or vn < f32(1e-10):
        return 1.0
    return float(f32(1) - s / (qn * vn))


@pytest.mark.parametrize("dimension", [1, 3, 4, 5, 31, 32, 33, 63, 64, 65, 127, 128, 129, 300])
def test_matches_reference_across_word_boundaries(ternary, dimension):
    rng = np.random.default_rng(dimension)
    for _ in range(4):
        x, y = (list(rng.integers(-1, 2, dimension)) for _ in range(2))
        query = rng.standard_normal(dimension).astype(np.float32)
        a, b = ternary(x), ternary(y)
        for name in PAIR:
            assert getattr(vorn, name)(a, b) == reference(name, x, y), name
        for name in ASYMMETRIC:
            assert getattr(vorn, name)(query, b) == reference(name, list(query), y), name


def test_vector_stays_readable_while_a_query_is_converted(named):
    (A,) = named(["A"])
    seen = []

    class Reads:
        def __float__(self):
            seen.append((A.to_list(), vorn.ternary_hamming(A, A), repr(A)))
            return 4.0

    assert vorn.ternary_asymmetric_inner_product([0.5, 2.0, 3.0, -1.0, Reads()], A) == -6.5
    assert seen == [([1, -1, 0, 1, -1], 0, "TernaryVector(dimension=5, sparsity=0.20)")]
