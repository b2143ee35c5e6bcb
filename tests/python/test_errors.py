"""Every exact error of the module in one table: argument parsing, conversions, core errors, class checks.

A row is (call, exception type, text); the text is checked by `expect_error` (conftest.py): the whole text,
a prefix when it ends with ": ", or None for the interpreter's own text without an "argument" prefix.
"""

import numpy as np
import pytest

import vorn
from states import fields, sealed, unchecked

Q = vorn.RaBitQQuantizer
TQ = vorn.TernaryQuantizer
TV = vorn.TernaryVector

X8 = [0.5, -1.25, 2.0, 0.75, -0.5, 1.5, -2.25, 0.125]
QUERY5 = [0.5, 2.0, 3.0, -1.0, 4.0]

NOT_SEQUENCE = "'int' object is not an instance of 'Sequence'"
NONE_NOT_SEQUENCE = "'NoneType' object is not an instance of 'Sequence'"
STR_REFUSAL = "a 'str' cannot be extracted as a vector"
NOT_CONTIGUOUS = "The given array is not contiguous or is misaligned."
OUT_OF_RANGE = "out of range integral type conversion attempted"
NO_COUNT = "num_vectors is required when vectors is not a 2D numpy array"


def record():
    return Q(8, 1).quantize(X8)


def short_record():
    """A record made for 4 dimensions: too few codes for a quantizer of 8."""
    return Q(4, 1).quantize([1.0, 2.0, 3.0, 4.0])


def vector5():
    """The TernaryVector (+1, -1, 0, +1, -1)."""
    return TQ(5, 0.5, -0.5, False).quantize([1.0, -1.0, 0.0, 1.0, -1.0])


def misaligned_f32(n):
    raw = np.zeros(4 * n + 1, dtype=np.uint8)
    array = raw[1:].view(np.float32)
    assert not array.flags.aligned
    return array


class Strange(TypeError):
    """A TypeError subclass: passes the binding layer without the argument prefix."""


class StrangeIndex:
    def __index__(self):
        raise Strange("nope")


class Boom:
    def __float__(self):
        raise ZeroDivisionError("boom")


class BadIter(list):
    def __iter__(self):
        raise KeyError("iter")


def by_new(cls):
    return lambda *args, **kwargs: cls.__new__(cls, *args, **kwargs)


def constructor_rows(cls, rows):
    """Each (args, kwargs, error, message) row once through the class call and once through __new__."""
    return [
        (lambda c=construct, a=args, k=kwargs: c(*a, **k), error, message)
        for construct in (cls, by_new(cls))
        for args, kwargs, error, message in rows
    ]


# ---- argument parsing, shared by every entry point

PARSING = [
    (lambda: vorn.pack_binary(), TypeError, "pack_binary() missing 1 required positional argument: 'codes'"),
    (lambda: vorn.unpack_binary(), TypeError,
     "unpack_binary() missing 2 required positional arguments: 'packed' and 'dim'"),
    (lambda: vorn.multibit_inner_product(), TypeError,
     "multibit_inner_product() missing 3 required positional arguments: 'query', 'codes', and 'total_bits'"),
    (lambda: vorn.multibit_inner_product(codes=[1]), TypeError,
     "multibit_inner_product() missing 2 required positional arguments: 'query' and 'total_bits'"),
    (lambda: vorn.pack_binary([1], [2]), TypeError, "pack_binary() takes 1 positional arguments but 2 were given"),
    (lambda: vorn.hamming_distance(1, 2, 3), TypeError,
     "hamming_distance() takes 2 positional arguments but 3 were given"),
    (lambda: vorn.hamming_distance(a=b"", c=b""), TypeError,
     "hamming_distance() got an unexpected keyword argument 'c'"),
    (lambda: vorn.hamming_distance(b"", a=b""), TypeError, "hamming_distance() got multiple values for argument 'a'"),
]

# ---- the binding layer's conversions (prefixed) and the body's conversions (unprefixed)

CONVERSIONS = [
    (lambda: vorn.unpack_binary(b"", 1.5), TypeError,
     "argument 'dim': 'float' object cannot be interpreted as an integer"),
    (lambda: vorn.unpack_binary(b"", -1), OverflowError, None),
    (lambda: vorn.unpack_binary(b"", 2**64), OverflowError, None),
    (lambda: vorn.unpack_binary("ab", -1), OverflowError, None),  # dim is converted before packed
    (lambda: vorn.unpack_binary(b"", StrangeIndex()), Strange, "nope"),  # a TypeError subclass is not prefixed
    (lambda: vorn.multibit_inner_product([1.0], [1], None), TypeError,
     "argument 'total_bits': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: vorn.batch_hamming_distances(b"", 5), TypeError, "argument 'codes': " + NOT_SEQUENCE),
    (lambda: vorn.batch_hamming_distances("x", 5), TypeError, "argument 'codes': " + NOT_SEQUENCE),  # codes first
    (lambda: vorn.batch_hamming_distances(b"", [b"", 7]), TypeError, NOT_SEQUENCE),  # an element: no prefix
    # The str refusal carries the prefix only where the binding layer converts.
    (lambda: vorn.pack_binary("ab"), TypeError, STR_REFUSAL),
    (lambda: vorn.batch_hamming_distances(b"", "ab"), TypeError, "argument 'codes': " + STR_REFUSAL),
    # Byte vectors.
    (lambda: vorn.pack_binary([256]), OverflowError, OUT_OF_RANGE),
    (lambda: vorn.pack_binary([-1]), OverflowError, OUT_OF_RANGE),
    (lambda: vorn.pack_binary([2**70]), OverflowError, None),
    (lambda: vorn.pack_binary([1.0]), TypeError, "'float' object cannot be interpreted as an integer"),
    (lambda: vorn.pack_binary("abc"), TypeError, STR_REFUSAL),
    (lambda: vorn.pack_binary(5), TypeError, NOT_SEQUENCE),
    (lambda: vorn.pack_binary({1: 2}), TypeError, "'dict' object is not an instance of 'Sequence'"),
    (lambda: vorn.pack_binary({1}), TypeError, "'set' object is not an instance of 'Sequence'"),
    (lambda: vorn.pack_binary(x for x in [1]), TypeError, "'generator' object is not an instance of 'Sequence'"),
    (lambda: vorn.pack_binary(np.arange(8, dtype=np.uint8)[::2]), TypeError, NOT_CONTIGUOUS),
    (lambda: vorn.pack_binary(np.zeros((2, 2), dtype=np.uint8)), TypeError, None),  # elements are rows
    (lambda: vorn.pack_binary(BadIter([1])), KeyError, "'iter'"),
    (lambda: vorn.hamming_distance([256], b""), OverflowError, OUT_OF_RANGE),
    (lambda: vorn.hamming_distance(b"", "x"), TypeError, STR_REFUSAL),
    # Float vectors.
    (lambda: vorn.asymmetric_inner_product(misaligned_f32(3), b"\x00"), TypeError, NOT_CONTIGUOUS),
    (lambda: vorn.asymmetric_inner_product([1.0, Boom()], [3]), ZeroDivisionError, "boom"),
    # Rows of a Fortran-ordered array are strided: each is refused like a strided 1-D array.
    (lambda: vorn.batch_hamming_distances(b"", np.asfortranarray(np.zeros((3, 2), dtype=np.uint8))), TypeError,
     NOT_CONTIGUOUS),
    # None where a vector or a code list is expected names its type.
    (lambda: vorn.pack_binary(None), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.unpack_binary(None, 8), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.hamming_distance(b"", None), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.asymmetric_l2_squared(None, b""), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.asymmetric_inner_product([1.0], None), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.batch_hamming_distances(b"", None), TypeError, "argument 'codes': " + NONE_NOT_SEQUENCE),
    (lambda: vorn.batch_hamming_distances(None, []), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.batch_asymmetric_l2([1.0], [b"\x00", None]), TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.multibit_inner_product([1.0], None, 4), TypeError, "argument 'codes': " + NONE_NOT_SEQUENCE),
    (lambda: vorn.multibit_inner_product(None, [1], 4), TypeError, NONE_NOT_SEQUENCE),
]

# ---- the binary code functions

BINARY_FUNCTIONS = [
    (lambda: vorn.unpack_binary(b"", 16), ValueError, "dimension mismatch: expected 2, got 0"),
    (lambda: vorn.unpack_binary(b"", 1), ValueError, "dimension mismatch: expected 1, got 0"),
    (lambda: vorn.unpack_binary(b"\x00", 9), ValueError, "dimension mismatch: expected 2, got 1"),
    # Checked before allocating: no attempt at a huge buffer.
    (lambda: vorn.unpack_binary(b"", 2**62), ValueError, "dimension mismatch: expected 576460752303423488, got 0"),
    (lambda: vorn.asymmetric_inner_product([1.0] * 9, [255]), ValueError, "dimension mismatch: expected 2, got 1"),
    (lambda: vorn.asymmetric_l2_squared([1.0] * 9, [255]), ValueError, "dimension mismatch: expected 2, got 1"),
    (lambda: vorn.batch_asymmetric_l2([1.0] * 9, [b"\x00\x00", b"\x00"]), ValueError,
     "dimension mismatch: expected 2, got 1"),
    (lambda: vorn.batch_asymmetric_l2([1.0], "ab"), TypeError, "argument 'codes': " + STR_REFUSAL),
    # Long lists are read in chunks of codes: the first short code is the one reported, wherever it lies,
    # and an element that cannot be converted is reported before it, even from a later chunk.
    (lambda: vorn.batch_asymmetric_l2([1.0] * 9, [b"\x00\x00"] * 600 + [b"\x00", [0], b""]), ValueError,
     "dimension mismatch: expected 2, got 1"),
    (lambda: vorn.batch_asymmetric_l2([1.0] * 9, [b"\x00\x00"] * 300 + [[0]] + [b"\x00\x00"] * 300 + [None]),
     TypeError, NONE_NOT_SEQUENCE),
    (lambda: vorn.batch_hamming_distances(b"\x00", [b"\x00"] * 700 + [[256]]), OverflowError, OUT_OF_RANGE),
    (lambda: vorn.multibit_inner_product([1.0], [70000], 4), OverflowError, OUT_OF_RANGE),
    (lambda: vorn.multibit_inner_product([1.0], "ab", 4), TypeError, "argument 'codes': " + STR_REFUSAL),
    (lambda: vorn.multibit_inner_product([1.0], [1.5], 4), TypeError,
     "argument 'codes': 'float' object cannot be interpreted as an integer"),
    (lambda: vorn.multibit_inner_product([1.0], [1], -1), OverflowError, None),
    (lambda: vorn.multibit_inner_product([1.0], [1], 31), ValueError, "total_bits must be at most 30"),
]

# ---- RaBitQQuantizer and QuantizedVector

RQ_NEW = "RaBitQQuantizer.__new__()"
RABITQ_CONSTRUCTOR = constructor_rows(Q, [
    ((0, 1), {}, ValueError, "invalid config: dimension -- must be > 0"),
    ((8, 1, 0), {}, ValueError, "invalid config: total_bits -- must be 1-8"),
    ((8, 1, 9), {}, ValueError, "invalid config: total_bits -- must be 1-8"),
    ((0, 1, 9), {}, ValueError, "invalid config: dimension -- must be > 0"),
    ((0, 1), {"total_bits": 0}, ValueError, "invalid config: dimension -- must be > 0"),
    ((8, -1), {}, OverflowError, None),
    ((-1, 1), {}, OverflowError, None),
    ((8, 2**64), {}, OverflowError, None),
    ((8, 1, -1), {}, OverflowError, None),
    ((8, 1), {"total_bits": None}, TypeError, "argument 'total_bits': "),
    ((8, 1, 4.0), {}, TypeError, "argument 'total_bits': 'float' object cannot be interpreted as an integer"),
    ((None, None), {}, TypeError, "argument 'dimension': "),
    ((8, None, None), {}, TypeError, "argument 'seed': "),
    ((8, "1"), {}, TypeError, "argument 'seed': "),
    ((), {}, TypeError, f"{RQ_NEW} missing 2 required positional arguments: 'dimension' and 'seed'"),
    ((8,), {}, TypeError, f"{RQ_NEW} missing 1 required positional argument: 'seed'"),
    ((), {"seed": 1}, TypeError, f"{RQ_NEW} missing 1 required positional argument: 'dimension'"),
    ((8, 1, 4, 5), {}, TypeError, f"{RQ_NEW} takes from 2 to 3 positional arguments but 4 were given"),
    ((8, 1), {"bits": 4}, TypeError, f"{RQ_NEW} got an unexpected keyword argument 'bits'"),
    ((8, 1), {"dimension": 8}, TypeError, f"{RQ_NEW} got multiple values for argument 'dimension'"),
    # The rotation of 2^40 dimensions cannot be held: a clean MemoryError, not a crash.
    ((2**40, 1), {}, MemoryError, None),
])

MISMATCH_8_7 = "dimension mismatch: expected 8, got 7"
RABITQ_METHODS = [
    (lambda: Q(8, 1).fit([0.0] * 16), ValueError, NO_COUNT),
    (lambda: Q(8, 1).fit(np.zeros((2, 8), dtype=np.float32), num_vectors=3), ValueError,
     "num_vectors=3 does not match array shape[0]=2"),
    (lambda: Q(8, 1).fit([0.0] * 15, num_vectors=2), ValueError, "dimension mismatch: expected 16, got 15"),
    (lambda: Q(8, 1).fit(np.zeros((2, 7), dtype=np.float32)), ValueError, "dimension mismatch: expected 16, got 14"),
    (lambda: Q(8, 1).fit([0.0] * 8, -1), OverflowError, None),
    (lambda: Q(8, 1).fit([0.0] * 8, 1.0), TypeError,
     "argument 'num_vectors': 'float' object cannot be interpreted as an integer"),
    (lambda: Q(8, 1).fit("x", num_vectors=1), TypeError, STR_REFUSAL),
    (lambda: Q(8, 1).fit(5, num_vectors=1), TypeError, NOT_SEQUENCE),
    (lambda: Q(8, 1).fit(None, num_vectors=1), TypeError, NONE_NOT_SEQUENCE),
    (lambda: Q(8, 1).fit(None), TypeError, NONE_NOT_SEQUENCE),  # conversion errors come before the count
    (lambda: Q(8, 1).fit(np.asfortranarray(np.zeros((2, 8), dtype=np.float32))), TypeError, NOT_CONTIGUOUS),
    (lambda: Q(8, 1).fit(), TypeError, "RaBitQQuantizer.fit() missing 1 required positional argument: 'vectors'"),
    (lambda: Q(8, 1).fit([0.0], 1, 2), TypeError,
     "RaBitQQuantizer.fit() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda: Q(8, 1).fit([0.0], count=1), TypeError,
     "RaBitQQuantizer.fit() got an unexpected keyword argument 'count'"),
    (lambda: Q(8, 1).set_centroid([0.0] * 7), ValueError, MISMATCH_8_7),
    (lambda: Q(8, 1).set_centroid("abcdefgh"), TypeError, "argument 'centroid': " + STR_REFUSAL),
    (lambda: Q(8, 1).set_centroid(5), TypeError, "argument 'centroid': " + NOT_SEQUENCE),
    (lambda: Q(8, 1).set_centroid(None), TypeError, "argument 'centroid': " + NONE_NOT_SEQUENCE),
    (lambda: Q(8, 1).set_centroid([0.0] * 7 + ["x"]), TypeError, "argument 'centroid': "),
    (lambda: Q(8, 1).set_centroid(), TypeError,
     "RaBitQQuantizer.set_centroid() missing 1 required positional argument: 'centroid'"),
    (lambda: Q(8, 1).set_centroid([0.0] * 8, 1), TypeError,
     "RaBitQQuantizer.set_centroid() takes 1 positional arguments but 2 were given"),
    (lambda: Q(8, 1).quantize([0.0] * 7), ValueError, MISMATCH_8_7),
    (lambda: Q(8, 1).quantize([]), ValueError, "dimension mismatch: expected 8, got 0"),
    (lambda: Q(8, 1).quantize(5), TypeError, NOT_SEQUENCE),
    (lambda: Q(8, 1).quantize(None), TypeError, NONE_NOT_SEQUENCE),
    (lambda: Q(8, 1).quantize([0.0] * 7 + [None]), TypeError, None),
    (lambda: Q(8, 1).quantize(np.arange(16, dtype=np.float32)[::2]), TypeError, NOT_CONTIGUOUS),
    (lambda: Q(8, 1).quantize(v=X8), TypeError, "RaBitQQuantizer.quantize() got an unexpected keyword argument 'v'"),
]
def estimate(method, *args, **kwargs):
    """A call of one distance estimate of Q(8, 1); "record" and "short" stand for records made by the call."""
    made = {"record": record, "short": short_record}

    def resolve(value):
        return made[value]() if isinstance(value, str) and value in made else value

    return lambda: getattr(Q(8, 1), method)(*map(resolve, args), **{k: resolve(v) for k, v in kwargs.items()})


def estimate_rows(method):
    full = f"RaBitQQuantizer.{method}()"
    not_record = "argument 'quantized': '{}' object is not an instance of 'QuantizedVector'"
    return [
        (estimate(method, X8, None), TypeError, "argument 'quantized': 'None' is not an instance of 'QuantizedVector'"),
        # `quantized` is checked before the query is converted.
        (estimate(method, 5, None), TypeError, "argument 'quantized': 'None' is not an instance of 'QuantizedVector'"),
        (estimate(method, "bad", [1]), TypeError, not_record.format("list")),
        (estimate(method, X8, Q(8, 1)), TypeError, not_record.format("RaBitQQuantizer")),
        (estimate(method, [0.0] * 7, "record"), ValueError, MISMATCH_8_7),
        (estimate(method, 5, "record"), TypeError, NOT_SEQUENCE),
        (estimate(method, None, "record"), TypeError, NONE_NOT_SEQUENCE),
        (estimate(method, X8, "short"), ValueError, "dimension mismatch: expected 8, got 4"),
        (estimate(method, X8), TypeError, f"{full} missing 1 required positional argument: 'quantized'"),
        (estimate(method, quantized="record", query=X8, q=1), TypeError,
         f"{full} got an unexpected keyword argument 'q'"),
    ]


RABITQ_METHODS += estimate_rows("approximate_l2_sqr") + estimate_rows("approximate_distance")

# ---- TernaryQuantizer and TernaryVector

TQ_NEW = "TernaryQuantizer.__new__()"
TERNARY_CONSTRUCTOR = constructor_rows(TQ, [
    ((), {}, TypeError, f"{TQ_NEW} missing 1 required positional argument: 'dimension'"),
    ((1, 0.3, -0.3, True, None, 6), {}, TypeError, f"{TQ_NEW} takes from 1 to 5 positional arguments but 6 were given"),
    ((1,), {"dimension": 1}, TypeError, f"{TQ_NEW} got multiple values for argument 'dimension'"),
    ((1,), {"sparsity": 0.5}, TypeError, f"{TQ_NEW} got an unexpected keyword argument 'sparsity'"),
    ((None,), {}, TypeError, "argument 'dimension': 'NoneType' object cannot be interpreted as an integer"),
    ((4.0,), {}, TypeError, "argument 'dimension': 'float' object cannot be interpreted as an integer"),
    ((-1,), {}, OverflowError, None),
    ((2**64,), {}, OverflowError, None),
    ((4, None), {}, TypeError, "argument 'threshold_high': "),
    ((4, 0.3, "x"), {}, TypeError, "argument 'threshold_low': "),
    ((4, 0.3, -0.3, 1), {}, TypeError, "argument 'normalize': 'int' object is not an instance of 'bool'"),
    ((4, 0.3, -0.3, None), {}, TypeError, "argument 'normalize': 'NoneType' object is not an instance of 'bool'"),
    ((4, 0.3, -0.3, True, "x"), {}, TypeError, "argument 'target_sparsity': "),
    # Converted in signature order: the first bad argument is the one reported.
    ((None, None, None, None, "x"), {}, TypeError, "argument 'dimension': "),
    ((1, None, None, None, "x"), {}, TypeError, "argument 'threshold_high': "),
    ((1, 0.3, -0.3, 0, "x"), {}, TypeError, "argument 'normalize': "),
])

TERNARY_METHODS = [
    (lambda: vector5().get(5), IndexError, "index 5 out of range for dimension 5"),
    (lambda: vector5().get(2**64 - 1), IndexError,
     "index 18446744073709551615 out of range for dimension 5"),
    (lambda: TQ(0).quantize([]).get(0), IndexError, "index 0 out of range for dimension 0"),
    (lambda: vector5().get(), TypeError, "TernaryVector.get() missing 1 required positional argument: 'idx'"),
    (lambda: vector5().get(1, 2), TypeError, "TernaryVector.get() takes 1 positional arguments but 2 were given"),
    (lambda: vector5().get(index=1), TypeError, "TernaryVector.get() got an unexpected keyword argument 'index'"),
    (lambda: vector5().get(None), TypeError,
     "argument 'idx': 'NoneType' object cannot be interpreted as an integer"),
    (lambda: vector5().get(1.0), TypeError, "argument 'idx': 'float' object cannot be interpreted as an integer"),
    (lambda: vector5().get(-1), OverflowError, None),
    (lambda: vector5().get(2**64), OverflowError, None),
    # A method called on an object of another class: the interpreter's descriptor check.
    (lambda: TV.get(TQ(1), 0), TypeError, None),
    (lambda: TV.to_list(TQ(1)), TypeError, None),
    (lambda: TV.to_list(vector5(), 1), TypeError, None),
    (lambda: TQ.quantize(vector5(), [1.0]), TypeError, None),
    (lambda: TQ(4).quantize([1.0, 2.0, 3.0]), ValueError, "dimension mismatch: expected 4, got 3"),
    (lambda: TQ(0).quantize([1.0]), ValueError, "dimension mismatch: expected 0, got 1"),
    (lambda: TQ(4).quantize(5), TypeError, NOT_SEQUENCE),
    (lambda: TQ(4).quantize(None), TypeError, NONE_NOT_SEQUENCE),
    (lambda: TQ(2).quantize("ab"), TypeError, STR_REFUSAL),
    (lambda: TQ(4).quantize(), TypeError,
     "TernaryQuantizer.quantize() missing 1 required positional argument: 'vector'"),
    (lambda: TQ(4).quantize([1.0], [2.0]), TypeError,
     "TernaryQuantizer.quantize() takes 1 positional arguments but 2 were given"),
    (lambda: TQ(4).quantize(v=[1.0]), TypeError, "TernaryQuantizer.quantize() got an unexpected keyword argument 'v'"),
]

# Failing fits of a quantizer of dimension 4, as (args, kwargs, error, message): test_failed_fit_changes_nothing
# checks each on a fresh and on a fitted quantizer, text and state.
FIT = "TernaryQuantizer.fit()"
F32_3x4 = np.zeros((3, 4), dtype=np.float32)
TERNARY_FIT_FAILURES = [
    (([0.0] * 8, 3), {}, ValueError, "dimension mismatch: expected 12, got 8"),
    ((np.zeros((3, 5), dtype=np.float32),), {}, ValueError, "dimension mismatch: expected 12, got 15"),
    (([0.0] * 8,), {}, ValueError, NO_COUNT),
    (([0.0] * 8, None), {}, ValueError, NO_COUNT),
    ((F32_3x4, 5), {}, ValueError, "num_vectors=5 does not match array shape[0]=3"),
    (([], 0), {}, ValueError, "cannot fit on zero training vectors"),
    ((np.zeros((0, 4), dtype=np.float32),), {}, ValueError, "cannot fit on zero training vectors"),
    (([0.0] * 8, "2"), {}, TypeError, "argument 'num_vectors': 'str' object cannot be interpreted as an integer"),
    (([0.0] * 8, -1), {}, OverflowError, None),
    ((F32_3x4.T,), {}, TypeError, NOT_CONTIGUOUS),
    (([0.0, "x"], 1), {}, TypeError, None),
    ((5, 1), {}, TypeError, NOT_SEQUENCE),
    ((None, 1), {}, TypeError, NONE_NOT_SEQUENCE),
    ((), {}, TypeError, f"{FIT} missing 1 required positional argument: 'vectors'"),
    (([], 0, 0), {}, TypeError, f"{FIT} takes from 1 to 2 positional arguments but 3 were given"),
    (([],), {"count": 0}, TypeError, f"{FIT} got an unexpected keyword argument 'count'"),
    (([],), {"vectors": []}, TypeError, f"{FIT} got multiple values for argument 'vectors'"),
]

# ---- the ternary distance functions

TERNARY_PAIR = ["ternary_inner_product", "ternary_cosine_similarity", "ternary_hamming"]
TERNARY_ASYMMETRIC = ["ternary_asymmetric_inner_product", "ternary_asymmetric_cosine_distance"]
NOT_A = "argument 'a': 'list' object is not an instance of 'TernaryVector'"


def with_vectors(function, args):
    """Calls `function` with each "V" in `args` replaced by a TernaryVector of dimension 5."""
    return lambda: function(*(vector5() if isinstance(x, str) and x == "V" else x for x in args))


TERNARY_FUNCTIONS = [
    (with_vectors(getattr(vorn, name), args), TypeError, message)
    for name in TERNARY_PAIR
    for args, message in [
        (([1, 0], "V"), NOT_A),
        ((None, "V"), "argument 'a': 'None' is not an instance of 'TernaryVector'"),
        (("V", TQ(5)), "argument 'b': 'TernaryQuantizer' object is not an instance of 'TernaryVector'"),
        (([1, 0], None), NOT_A),  # `a` is checked before `b`
        (("V",), f"{name}() missing 1 required positional argument: 'b'"),
        (("V", "V", "V"), f"{name}() takes 2 positional arguments but 3 were given"),
    ]
] + [
    (with_vectors(getattr(vorn, name), args), error, message)
    for name in TERNARY_ASYMMETRIC
    for args, error, message in [
        ((QUERY5, [1, 0]), TypeError, "argument 'quantized': 'list' object is not an instance of 'TernaryVector'"),
        ((QUERY5, None), TypeError, "argument 'quantized': 'None' is not an instance of 'TernaryVector'"),
        # `quantized` is checked before `query` is converted.
        (("abc", None), TypeError, "argument 'quantized': 'None' is not an instance of 'TernaryVector'"),
        ((5, "V"), TypeError, NOT_SEQUENCE),
        ((None, "V"), TypeError, NONE_NOT_SEQUENCE),
        (("abcde", "V"), TypeError, STR_REFUSAL),
        (([1.0, "x"], "V"), TypeError, None),
        ((), TypeError, f"{name}() missing 2 required positional arguments: 'query' and 'quantized'"),
    ]
]

# ---- pickled states: vorn._rebuild(class name, state), as pickle calls it

REBUILD = vorn._rebuild


def state_of(obj):
    return obj.__reduce__()[1][1]


def patched(state, at, value, size=1):
    """`state` with the little-endian integer `value` written over `size` bytes of its fields at `at`,
    sealed with a fresh checksum."""
    data = fields(state)
    return sealed(data[:at] + value.to_bytes(size, "little") + data[at + size:])


def shortened(state):
    """`state` without its last byte of fields, sealed again."""
    return sealed(fields(state)[:-1])


def lengthened(state, extra=b"\0"):
    """`state` with `extra` appended to its fields, sealed again."""
    return sealed(fields(state) + extra)


def flipped(state, at):
    """`state` with the low bit of byte `at` flipped and its checksum left as it was."""
    return state[:at] + bytes([state[at] ^ 1]) + state[at + 1:]


def rebuild_rows(class_name, rows):
    prefix = f"invalid {class_name} state: "
    return [(lambda s=state: REBUILD(class_name, s), ValueError, prefix + text) for state, text in rows]


# Offsets: QuantizedVector: version 0, then the 32-byte record header (dimension 1, ex_bits 5, reserved 6),
# the sign bits at 33 and the extended codes. RaBitQQuantizer: version 0, dimension 1, seed 9, total_bits
# 17, rescale flag 18, rescale 19, centroid flag 23, centroid 24. TernaryVector: version 0, dimension 1,
# norm 9, codes 13. TernaryQuantizer: version 0, dimension 1, thresholds 9 and 13, normalize 17, target flag
# 18, target 19, mean flag 23, pairs flag 24, lists 25. Every state ends with its 4-byte checksum.
RECORD = state_of(record())  # dimension 8, ex_bits 3: 1 + 32 + 1 + 3 + 4 bytes
RECORD10 = state_of(Q(10, 1).quantize([1.0] * 10))  # 6 unused sign bits and 2 unused extended bits
QUANTIZER = state_of(Q(8, 1))
_centred = Q(8, 1)
_centred.set_centroid(X8)
QUANTIZER_CENTRED = state_of(_centred)  # 24 + 32 + 4 bytes
VECTOR5 = state_of(vector5())  # codes 0x49 0x02
_fitted = TQ(4, target_sparsity=0.5)
_fitted.fit(np.arange(12, dtype=np.float32).reshape(3, 4))
TERNARY_FITTED = state_of(_fitted)  # 25 + 16 + 32 + 4 bytes
TERNARY = state_of(TQ(4))
BIG = 2**40
BEYOND = "is above 65536, the largest a state may rebuild"
VERSIONS = "expected 1 or 2"

STATES = rebuild_rows("QuantizedVector", [
    (b"", "empty"),
    (flipped(RECORD, 2), "checksum mismatch"),
    (patched(RECORD, 0, 3), f"format version 3, {VERSIONS}"),
    (RECORD[:36], "length 36, shorter than the 37 bytes every state has"),
    (shortened(RECORD), "record length 35, expected 36 for dimension 8 and ex_bits 3"),
    (lengthened(RECORD), "record length 37, expected 36 for dimension 8 and ex_bits 3"),
    (patched(RECORD, 1, 0, 4), "dimension 0"),
    (patched(RECORD, 1, 2**32 - 1, 4), "record length 36, expected 2147483680 for dimension 4294967295 and ex_bits 3"),
    (patched(RECORD, 5, 8), "ex_bits 8 is above 7"),
    (patched(RECORD, 6, 1), "reserved header bytes are not zero"),
    (patched(RECORD10, 34, RECORD10[34] | 0x80), "bits after the last code are not zero"),
    (patched(RECORD10, len(RECORD10) - 5, RECORD10[-5] | 0x40), "bits after the last code are not zero"),
]) + rebuild_rows("RaBitQQuantizer", [
    (b"", "empty"),
    (flipped(QUANTIZER, 1), "checksum mismatch"),
    (flipped(QUANTIZER, len(QUANTIZER) - 1), "checksum mismatch"),
    (patched(QUANTIZER, 0, 0), f"format version 0, {VERSIONS}"),
    (QUANTIZER[:27], "length 27, shorter than the 28 bytes every state has"),
    (shortened(QUANTIZER_CENTRED), "length 59, expected 60"),
    (lengthened(QUANTIZER), "length 29, expected 28"),
    (patched(QUANTIZER, 23, 1), "length 28, expected 60"),
    (patched(QUANTIZER_CENTRED, 1, 0, 8), "invalid config: dimension -- must be > 0"),
    (patched(QUANTIZER_CENTRED, 1, 7, 8), "length 60, expected 56"),
    # A dimension too large to rebuild fails before any rotation is allocated.
    (patched(QUANTIZER, 1, BIG, 8), f"dimension {BIG} {BEYOND}"),
    (patched(QUANTIZER, 1, 2**64 - 1, 8), f"dimension {2**64 - 1} {BEYOND}"),
    (patched(QUANTIZER, 17, 0), "invalid config: total_bits -- must be 1-8"),
    (patched(QUANTIZER, 17, 9), "invalid config: total_bits -- must be 1-8"),
    (patched(QUANTIZER, 18, 2), "fixed rescale factor flag 2 is neither 0 nor 1"),
    (patched(QUANTIZER, 19, 1), "an absent fixed rescale factor is not +0.0"),
    (patched(QUANTIZER, 23, 3), "centroid flag 3 is neither 0 nor 1"),
    # A state written before the checksum has none to check: its fields are checked all the same.
    (unchecked(QUANTIZER)[:-1], "length 23, shorter than the 24 bytes every state has"),
    (unchecked(patched(QUANTIZER, 17, 9)), "invalid config: total_bits -- must be 1-8"),
]) + rebuild_rows("TernaryVector", [
    (b"", "empty"),
    (flipped(VECTOR5, 13), "checksum mismatch"),
    (patched(VECTOR5, 0, 255), f"format version 255, {VERSIONS}"),
    (VECTOR5[:16], "length 16, shorter than the 17 bytes every state has"),
    (shortened(VECTOR5), "length 18, expected 19"),
    (lengthened(VECTOR5), "length 20, expected 19"),
    (patched(VECTOR5, 1, BIG, 8), f"length 19, expected {17 + BIG // 4}"),
    (patched(VECTOR5, 13, 0x4D), "code 11 at index 1"),
    (patched(VECTOR5, 14, 0x42), "a non-zero code past the dimension"),
]) + rebuild_rows("TernaryQuantizer", [
    (b"", "empty"),
    (flipped(TERNARY_FITTED, 40), "checksum mismatch"),
    (patched(TERNARY, 0, 2 ^ 0x80), f"format version 130, {VERSIONS}"),
    (TERNARY[:28], "length 28, shorter than the 29 bytes every state has"),
    (shortened(TERNARY_FITTED), "length 76, expected 77"),
    (lengthened(TERNARY, b"\0\0\0\0"), "length 33, expected 29"),
    (patched(TERNARY, 17, 2), "normalize flag 2 is neither 0 nor 1"),
    (patched(TERNARY, 18, 2), "target sparsity flag 2 is neither 0 nor 1"),
    (patched(TERNARY, 22, 0x3F), "an absent target sparsity is not +0.0"),
    (patched(TERNARY, 23, 2), "training mean flag 2 is neither 0 nor 1"),
    (patched(TERNARY, 24, 2), "dimension thresholds flag 2 is neither 0 nor 1"),
    (patched(TERNARY_FITTED, 23, 0), "dimension thresholds without a training mean and a target sparsity"),
    # A huge dimension with fitted lists cannot match the state's length; nothing is allocated for it.
    (patched(TERNARY_FITTED, 1, BIG, 8), f"length 77, expected {29 + 12 * BIG}"),
    (patched(TERNARY_FITTED, 1, 2**62, 8), "length 77, expected 18446744073709551615"),
]) + [
    (lambda: REBUILD("Nope", RECORD), ValueError, "_rebuild() got an unknown class name 'Nope'"),
    (lambda: REBUILD("builtins.QuantizedVector", RECORD), ValueError,
     "_rebuild() got an unknown class name 'builtins.QuantizedVector'"),
    # The class is named in the arguments: a state given to another class is refused by that class (here
    # the record's dimension, ex_bits and reserved bytes read as one dimension of 8 + 3 * 2^32).
    (lambda: REBUILD("TernaryVector", RECORD), ValueError, "invalid TernaryVector state: length 41, expected 3221225491"),
    (lambda: REBUILD(vorn.QuantizedVector, RECORD), TypeError, "argument 'class_name': 'type' object is not an instance of 'str'"),
    (lambda: REBUILD(None, None), TypeError, "argument 'class_name': 'NoneType' object is not an instance of 'str'"),
    (lambda: REBUILD("QuantizedVector", bytearray(RECORD)), TypeError,
     "argument 'state': 'bytearray' object is not an instance of 'bytes'"),
    (lambda: REBUILD("QuantizedVector", memoryview(RECORD)), TypeError,
     "argument 'state': 'memoryview' object is not an instance of 'bytes'"),
    (lambda: REBUILD("QuantizedVector"), TypeError, "_rebuild() missing 1 required positional argument: 'state'"),
    (lambda: REBUILD("QuantizedVector", RECORD, 1), TypeError,
     "_rebuild() takes 2 positional arguments but 3 were given"),
    (lambda: vorn.QuantizedVector.__reduce__(vector5()), TypeError, None),
    (lambda: record().__reduce__(1), TypeError, None),
]

ERRORS = (
    PARSING
    + CONVERSIONS
    + BINARY_FUNCTIONS
    + RABITQ_CONSTRUCTOR
    + RABITQ_METHODS
    + TERNARY_CONSTRUCTOR
    + TERNARY_METHODS
    + TERNARY_FUNCTIONS
    + STATES
)


@pytest.mark.parametrize("call, error, message", ERRORS)
def test_exact_errors(expect_error, call, error, message):
    expect_error(call, error, message)


def test_prefixed_error_keeps_the_cause(expect_error):
    assert expect_error(lambda: vorn.unpack_binary(b"", 1.5), TypeError, "argument 'dim': ").__cause__ is None

    class CausedIndex:
        def __index__(self):
            raise TypeError("inner") from KeyError("why")

    error = expect_error(lambda: vorn.unpack_binary(b"", CausedIndex()), TypeError, "argument 'dim': inner")
    assert type(error.__cause__) is KeyError


@pytest.mark.parametrize("args, kwargs, error, message", TERNARY_FIT_FAILURES)
def test_failed_fit_changes_nothing(expect_error, args, kwargs, error, message):
    q = TQ(4, normalize=False, target_sparsity=0.5)
    training = np.array([[4.0, 1.0, 0.0, -2.0], [1.0, 2.0, 0.5, -1.0], [3.0, 3.0, 1.0, 0.0], [2.0, 4.0, 1.5, 1.0]],
                        dtype=np.float32)
    probes = [[5.0, 4.0, 0.0, 1.0], [4.0, 1.0, 1.6, -3.0], [2.0, 2.5, 0.75, -0.5], [1.0, 4.5, -1.0, 0.9]]

    def probe():
        return [q.quantize(v).to_list() for v in probes]

    before_fit = probe()
    for fitted in (False, True):
        if fitted:
            q.fit(training)
        expected = probe()
        expect_error(lambda: q.fit(*args, **kwargs), error, message)
        assert probe() == expected
    assert expected != before_fit  # the fitted thresholds are observable through the probes
