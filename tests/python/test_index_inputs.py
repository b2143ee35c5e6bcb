"""Every form in which NumPy users pass vectors, queries and codes gives the index the same values.

The values are small integers and halves, exact in every dtype of the table, so that each form must give
exactly the answer of the float32 C-ordered array.
"""

import numpy as np
import pytest

import vorn
import vorn_index

D = 12


def base_rows(n=40):
    rng = np.random.default_rng(2)
    return (rng.integers(-8, 9, (n, D)) / 2).astype(np.float32)


def misaligned(x):
    raw = np.zeros(x.nbytes + 1, dtype=np.uint8)
    array = raw[1:].view(x.dtype).reshape(x.shape)
    array[...] = x
    assert not array.flags.aligned
    return array


def strided(x):
    wide = np.zeros((x.shape[0], 2 * x.shape[1]), dtype=x.dtype)
    wide[:, ::2] = x
    return wide[:, ::2]


def memmap_of(x, tmp_path):
    path = tmp_path / "rows.npy"
    np.save(path, x)
    return np.load(path, mmap_mode="r")


def read_only(x):
    y = x.copy()
    y.flags.writeable = False
    return y


# (name, form): every form holds the rows of the float32 array it is given.
FLOAT_FORMS = [
    ("float32", lambda x, tmp: x),
    ("read-only float32", lambda x, tmp: read_only(x)),
    ("float64", lambda x, tmp: x.astype(np.float64)),
    ("float16", lambda x, tmp: x.astype(np.float16)),
    ("longdouble", lambda x, tmp: x.astype(np.longdouble)),
    ("int32", lambda x, tmp: (x * 2).astype(np.int32)),
    ("uint8 of non-negative rows", lambda x, tmp: np.abs(x * 2).astype(np.uint8)),
    ("big-endian float32", lambda x, tmp: x.astype(">f4")),
    ("Fortran order", lambda x, tmp: np.asfortranarray(x)),
    ("strided", lambda x, tmp: strided(x)),
    ("misaligned", lambda x, tmp: misaligned(x)),
    ("list of lists", lambda x, tmp: x.tolist()),
    ("tuple of tuples", lambda x, tmp: tuple(map(tuple, x.tolist()))),
    ("list of arrays", lambda x, tmp: list(x)),
    ("memmap", lambda x, tmp: memmap_of(x, tmp)),
]


def values_of(name, x):
    """The float32 rows a form stands for (integer forms hold scaled rows)."""
    if name == "int32":
        return (x * 2).astype(np.int32).astype(np.float32)
    if name.startswith("uint8"):
        return np.abs(x * 2).astype(np.uint8).astype(np.float32)
    return x


def assert_same(a, b):
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[0].view(np.int32), b[0].view(np.int32))


@pytest.mark.parametrize("name, form", FLOAT_FORMS, ids=[name for name, _ in FLOAT_FORMS])
@pytest.mark.parametrize("make", [
    lambda: vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 4, 3)),
    lambda: vorn_index.TernaryIndex(vorn.TernaryQuantizer(D, normalize=False)),
], ids=["rabitq", "ternary"])
def test_float_forms_of_vectors_and_queries(name, form, make, tmp_path):
    x = base_rows()
    values = values_of(name, x)
    reference = make()
    reference.add(values)
    expected = reference.search(values[:9], 6)

    from_form = make()
    from_form.add(form(x, tmp_path))
    assert_same(from_form.search(values[:9], 6), expected)
    assert_same(reference.search(form(x[:9], tmp_path), 6), expected)
    # One query as a 1-D row in the same form.
    assert_same(reference.search(form(x[:9], tmp_path)[0], 6), reference.search(values[:1], 6))


def test_float32_rows_are_read_as_they_are_and_other_numbers_rounded_as_vorn_rounds_them():
    """Huge float64 values become inf and tiny ones round to float32, as quantize(list) does; no warning."""
    rows = np.array([[1e300, -1e300, 1e-300, 0.1, 2**60 + 1, -3.0, 1 / 3, 7.0]] * 3, dtype=np.float64)
    quantizer = vorn.RaBitQQuantizer(8, 1, 4)
    index = vorn_index.RaBitQIndex(quantizer)
    index.add(rows)
    table = [quantizer.approximate_l2_sqr(rows[0].tolist(), quantizer.quantize(row.tolist())) for row in rows]
    distances, ids = index.search(rows[0].tolist(), 3)
    np.testing.assert_array_equal(distances[0], np.array(table, dtype=np.float32))


CODE_FORMS = [
    ("uint8 array", lambda c: c),
    ("Fortran order", lambda c: np.asfortranarray(c)),
    ("strided", lambda c: strided(c)),
    ("list of bytes", lambda c: [bytes(row) for row in c]),
    ("list of bytearrays", lambda c: [bytearray(row) for row in c]),
    ("tuple of lists of ints", lambda c: tuple(row.tolist() for row in c)),
    ("list of 1-D arrays", lambda c: list(c)),
]


@pytest.mark.parametrize("name, form", CODE_FORMS, ids=[name for name, _ in CODE_FORMS])
def test_code_forms(name, form):
    rng = np.random.default_rng(4)
    codes = rng.integers(0, 256, (30, 5), dtype=np.uint8)
    reference = vorn_index.BinaryIndex(40)
    reference.add(codes)
    expected = reference.search(codes[:7], 4)
    index = vorn_index.BinaryIndex(40)
    index.add(form(codes))
    assert_same(index.search(codes[:7], 4), expected)
    assert_same(reference.search(form(codes[:7]), 4), expected)


@pytest.mark.parametrize("one", [lambda c: c, lambda c: bytes(c), lambda c: bytearray(c)],
                         ids=["1-D array", "bytes", "bytearray"])
def test_one_query_code(one):
    codes = np.arange(50, dtype=np.uint8).reshape(10, 5)
    index = vorn_index.BinaryIndex(40)
    index.add(codes)
    assert_same(index.search(one(codes[3]), 4), index.search(codes[3:4], 4))


def test_empty_inputs_add_nothing():
    for index, empty in [
        (vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 1)), np.zeros((0, D), np.float32)),
        (vorn_index.TernaryIndex(vorn.TernaryQuantizer(D)), np.zeros((0, D), np.float64)),
        (vorn_index.BinaryIndex(8), np.zeros((0, 1), np.uint8)),
        (vorn_index.BinaryIndex(8), []),
    ]:
        index.add(empty)
        assert len(index) == 0


def test_the_caller_may_change_its_arrays_afterwards():
    x = base_rows()
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 4, 3))
    index.add(x)
    queries = x[:5].copy()
    answer = index.search(queries, 4)
    x[:] = 100.0
    queries[:] = -100.0
    assert_same(index.search(base_rows()[:5], 4), answer)
