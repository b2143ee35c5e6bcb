"""search(..., rerank=rows): the `candidates` best estimates ranked again by the exact squared distance,
summed in float32 in index order, whatever form the rows come in (np.memmap included)."""

import numpy as np
import pytest

import vorn
import vorn_index

D = 20


@pytest.fixture(scope="module")
def data():
    rng = np.random.default_rng(12)
    x = rng.standard_normal((300, D)).astype(np.float32)
    x[150:] = x[:150]  # ties among the exact distances too
    queries = rng.standard_normal((6, D)).astype(np.float32)
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 5, 2))
    index.add(x)
    return x, queries, index


def exact_squared(query, rows):
    """sum of (q[i] - x[i])^2 from +0.0 in index order, each step rounded to float32."""
    total = np.zeros(len(rows), dtype=np.float32)
    for i in range(rows.shape[1]):
        difference = query[i] - rows[:, i]
        total = total + difference * difference
    return total


def expected(index, x, queries, k, candidates):
    _, found = index.search(queries, min(candidates, len(x)))
    distances = np.full((len(queries), k), np.inf, dtype=np.float32)
    ids = np.full((len(queries), k), -1, dtype=np.int64)
    for q, row in enumerate(found):
        row = row[row >= 0]
        exact = exact_squared(queries[q], x[row])
        order = sorted(range(len(row)), key=lambda j: (exact[j], row[j]))[:k]
        distances[q, : len(order)] = exact[order]
        ids[q, : len(order)] = row[order]
    return distances, ids


def assert_same(a, b):
    np.testing.assert_array_equal(a[1], b[1])
    np.testing.assert_array_equal(a[0].view(np.int32), b[0].view(np.int32))


@pytest.mark.parametrize("k, candidates", [(1, 1), (1, None), (5, 5), (5, None), (5, 37), (10, 300), (3, 10**6)])
def test_reranked_distances_are_exact(data, k, candidates):
    x, queries, index = data
    answer = index.search(queries, k, rerank=x, candidates=candidates)
    assert_same(answer, expected(index, x, queries, k, candidates or 4 * k))


def test_k_beyond_the_index_pads_after_reranking():
    x = np.arange(3 * D, dtype=np.float32).reshape(3, D)
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 1))
    index.add(x)
    distances, ids = index.search(x[1], 5, rerank=x)
    assert sorted(ids[0, :3]) == [0, 1, 2] and ids[0, 0] == 1 and distances[0, 0] == 0.0
    assert (ids[0, 3:] == -1).all() and (distances[0, 3:] == np.inf).all()
    empty = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 1))
    distances, ids = empty.search(x, 2, rerank=np.zeros((0, D), np.float32))
    assert (ids == -1).all() and (distances == np.inf).all()


def raw_memmap(x, tmp_path):
    path = tmp_path / "rows.f32"
    x.tofile(path)
    return np.memmap(path, dtype=np.float32, mode="r", shape=x.shape)


def npy_memmap(x, tmp_path):
    path = tmp_path / "rows.npy"
    np.save(path, x)
    return np.load(path, mmap_mode="r")


def fortran_memmap(x, tmp_path):
    path = tmp_path / "rows_f.f32"
    np.asfortranarray(x).T.copy().tofile(path)  # column-major bytes
    return np.memmap(path, dtype=np.float32, mode="r", shape=x.shape, order="F")


RERANK_FORMS = [
    ("float32", lambda x, tmp: x),
    ("raw memmap", raw_memmap),
    ("npy memmap", npy_memmap),
    ("Fortran memmap", fortran_memmap),
    ("float64", lambda x, tmp: x.astype(np.float64)),
    ("big-endian", lambda x, tmp: x.astype(">f4")),
    ("strided", lambda x, tmp: np.repeat(x, 2, axis=1)[:, ::2]),
    ("list of lists", lambda x, tmp: x.tolist()),
    ("list of arrays", lambda x, tmp: list(x)),
]


@pytest.mark.parametrize("name, form", RERANK_FORMS, ids=[name for name, _ in RERANK_FORMS])
def test_rerank_forms(data, name, form, tmp_path):
    x, queries, index = data
    assert_same(index.search(queries, 7, rerank=form(x, tmp_path)), index.search(queries, 7, rerank=x))


class CountingRows:
    """A sequence of rows that records which rows are read."""

    def __init__(self, rows):
        self.rows = rows
        self.read = set()

    def __len__(self):
        return len(self.rows)

    def __getitem__(self, i):
        self.read.add(i)
        return self.rows[i]


def test_only_the_candidates_rows_are_read(data):
    x, queries, index = data
    rows = CountingRows(x)
    answer = index.search(queries[:2], 3, rerank=rows, candidates=8)
    _, candidates = index.search(queries[:2], 8)
    assert rows.read == set(candidates.ravel().tolist())
    assert_same(answer, index.search(queries[:2], 3, rerank=x, candidates=8))


def test_threads_do_not_change_the_reranked_answer(data):
    x, queries, index = data
    reference = index.search(queries, 9, rerank=x, threads=1)
    for threads in (2, 3):
        assert_same(index.search(queries, 9, rerank=x, threads=threads), reference)
