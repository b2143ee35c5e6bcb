"""What every search returns, against the per-call functions of vorn: each distance bit for bit, the order by
(distance, id) with every NaN last, padding past the last code, and the same answer for every thread count.

Each index is checked against a brute-force answer built from vorn's own per-call functions
(`approximate_l2_sqr`, the ternary asymmetric functions, `hamming_distance`), over every tail length of the
code layout and every bit count, with duplicate rows (ties) and special values among the vectors.
"""

import math

import numpy as np
import pytest

import vorn
import vorn_index

DIMENSIONS = [1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63, 64, 65, 127, 128, 129]
INF = np.float32(np.inf)


def vectors(n, dimension, seed):
    """n rows with duplicates (rows 1 and 2 repeat row 0, so their distances tie) and special values: a zero
    row, a row of huge values, one of subnormals, and rows holding an infinity or a NaN."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n, dimension)).astype(np.float32)
    x[1] = x[2] = x[0]
    x[3] = 0.0
    x[4] = np.float32(1e30) * np.sign(x[4])
    x[5] = np.float32(1e-40)
    x[6, 0] = np.inf
    x[7, -1] = np.nan
    return x


def best_order(row, k, descending=False):
    """The k best ids of one row of distances, by (distance, id), NaNs after every number."""
    keyed = sorted(range(len(row)), key=lambda i: (math.isnan(row[i]), -row[i] if descending else row[i], i))
    return keyed[:k]


def expected_answer(table, k, worst, descending=False, dtype=np.float32):
    """(distances, ids) of shape (nq, k) from a full table of per-call distances, padded with id -1."""
    nq = len(table)
    distances = np.full((nq, k), worst, dtype=dtype)
    ids = np.full((nq, k), -1, dtype=np.int64)
    for q, row in enumerate(table):
        for j, i in enumerate(best_order(row, k, descending)):
            distances[q, j] = row[i]
            ids[q, j] = i
    return distances, ids


def assert_same_answer(answer, expected):
    distances, ids = answer
    assert distances.dtype == expected[0].dtype and ids.dtype == np.int64
    assert distances.shape == ids.shape == expected[0].shape
    assert distances.flags.c_contiguous and ids.flags.c_contiguous
    np.testing.assert_array_equal(ids, expected[1])
    # Bit for bit: -0.0 differs from 0.0, NaNs are compared by their bits too.
    np.testing.assert_array_equal(distances.view(np.int32), expected[0].view(np.int32))


@pytest.mark.parametrize("dimension", DIMENSIONS)
@pytest.mark.parametrize("total_bits", range(1, 9))
def test_rabitq_distances_are_the_per_call_estimates(dimension, total_bits):
    x = vectors(12, dimension, seed=dimension)
    queries = np.concatenate([x[:2], vectors(8, dimension, seed=1000 + dimension)[[0, 3, 4, 6, 7]]])
    quantizer = vorn.RaBitQQuantizer(dimension, 7, total_bits)
    quantizer.fit(x[8:])
    index = vorn_index.RaBitQIndex(quantizer)
    index.add(x)
    codes = [quantizer.quantize(row) for row in x]
    table = [[quantizer.approximate_l2_sqr(q, code) for code in codes] for q in queries]
    for k in (1, 5, len(x), len(x) + 3):
        assert_same_answer(index.search(queries, k), expected_answer(table, k, INF))


@pytest.mark.parametrize("dimension", DIMENSIONS)
@pytest.mark.parametrize("metric", ["cosine", "ip"])
def test_ternary_distances_are_the_per_call_functions(dimension, metric):
    x = vectors(12, dimension, seed=dimension)
    queries = np.concatenate([x[:2], vectors(8, dimension, seed=1000 + dimension)[[0, 3, 4, 6, 7]]])
    quantizer = vorn.TernaryQuantizer(dimension, normalize=dimension % 2 == 1, target_sparsity=0.5)
    quantizer.fit(x[8:])
    index = vorn_index.TernaryIndex(quantizer, metric=metric)
    index.add(x)
    codes = [quantizer.quantize(row) for row in x]
    function = vorn.ternary_asymmetric_cosine_distance if metric == "cosine" else vorn.ternary_asymmetric_inner_product
    table = [[function(q, code) for code in codes] for q in queries]
    descending = metric == "ip"
    for k in (1, 5, len(x), len(x) + 3):
        expected = expected_answer(table, k, -INF if descending else INF, descending)
        assert_same_answer(index.search(queries, k), expected)


@pytest.mark.parametrize("nbits", DIMENSIONS + [256, 1000])
def test_binary_distances_are_hamming_distances(nbits):
    rng = np.random.default_rng(nbits)
    size = (nbits + 7) // 8
    codes = np.zeros((20, size), dtype=np.uint8)
    codes[:, :] = rng.integers(0, 256, (20, size), dtype=np.uint8)
    codes[:, -1] &= (1 << (nbits % 8 or 8)) - 1  # packed codes leave the bits past nbits clear
    codes[1] = codes[2] = codes[0]
    codes[3] = 0
    queries = np.concatenate([codes[:2], codes[3:4] ^ 0xFF, codes[5:6]])
    queries[2, -1] &= (1 << (nbits % 8 or 8)) - 1
    index = vorn_index.BinaryIndex(nbits)
    index.add(codes)
    table = [[vorn.hamming_distance(q, c) for c in codes] for q in queries]
    for k in (1, 5, len(codes), len(codes) + 3):
        expected = expected_answer(table, k, np.iinfo(np.int32).max, dtype=np.int32)
        assert_same_answer(index.search(queries, k), expected)


def index_kinds(dimension=16, n=200):
    """One filled index of each kind, with its queries."""
    rng = np.random.default_rng(5)
    x = rng.standard_normal((n, dimension)).astype(np.float32)
    x[n // 2:] = x[: n - n // 2]  # every distance ties with another
    rabitq = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(dimension, 3, 2))
    rabitq.add(x)
    ternary = vorn_index.TernaryIndex(vorn.TernaryQuantizer(dimension), metric="ip")
    ternary.add(x)
    binary = vorn_index.BinaryIndex(8 * dimension)
    codes = rng.integers(0, 256, (n, dimension), dtype=np.uint8)
    codes[n // 2:] = codes[: n - n // 2]
    binary.add(codes)
    queries = rng.standard_normal((9, dimension)).astype(np.float32)
    return [(rabitq, queries), (ternary, queries), (binary, codes[:9])]


@pytest.mark.parametrize("kind", range(3))
def test_the_answer_does_not_depend_on_the_thread_count(kind):
    index, queries = index_kinds()[kind]
    reference = index.search(queries, 17, threads=1)
    for threads in (2, 3, 7, None):
        assert_same_answer(index.search(queries, 17, threads=threads), reference)


@pytest.mark.parametrize("kind", range(3))
def test_k_edges(kind):
    index, queries = index_kinds(n=10)[kind]
    n = len(index)
    full_d, full_i = index.search(queries, n)
    assert sorted(full_i[0]) == list(range(n))
    # A longer k pads every row; a shorter one is the start of the longer answer.
    padded_d, padded_i = index.search(queries, n + 4)
    np.testing.assert_array_equal(padded_i[:, :n], full_i)
    assert (padded_i[:, n:] == -1).all()
    worst = {np.dtype(np.int32): np.iinfo(np.int32).max, np.dtype(np.float32): np.inf}[padded_d.dtype]
    if isinstance(index, vorn_index.TernaryIndex):
        worst = -np.inf  # metric "ip": larger is better
    assert (padded_d[:, n:] == worst).all()
    first_d, first_i = index.search(queries, 1)
    np.testing.assert_array_equal(first_i[:, 0], full_i[:, 0])
    # One query as a 1-D array is one row of the answer; no query at all is an empty answer.
    one_d, one_i = index.search(queries[0], 3)
    assert one_d.shape == one_i.shape == (1, 3)
    np.testing.assert_array_equal(one_i[0], full_i[0, :3])
    none_d, none_i = index.search(queries[:0], 3)
    assert none_d.shape == none_i.shape == (0, 3)


@pytest.mark.parametrize("make, queries", [
    (lambda: vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(4, 1)), np.ones((2, 4), np.float32)),
    (lambda: vorn_index.TernaryIndex(vorn.TernaryQuantizer(4)), np.ones((2, 4), np.float32)),
    (lambda: vorn_index.BinaryIndex(32), np.ones((2, 4), np.uint8)),
])
def test_an_empty_index_answers_with_padding_only(make, queries):
    distances, ids = make().search(queries, 3)
    assert ids.shape == (2, 3) and (ids == -1).all()
    assert (distances == (np.iinfo(np.int32).max if distances.dtype == np.int32 else np.inf)).all()


def test_ids_run_on_across_adds_and_add_codes():
    """add, add_codes and the codes a quantizer makes of the same rows are one and the same index."""
    x = vectors(30, 33, seed=3)
    quantizer = vorn.RaBitQQuantizer(33, 9, 3)
    whole = vorn_index.RaBitQIndex(quantizer)
    whole.add(x)
    pieces = vorn_index.RaBitQIndex(quantizer)
    pieces.add(x[:10])
    pieces.add_codes(quantizer.quantize(row) for row in x[10:20])
    pieces.add(x[20:], threads=3)
    assert len(pieces) == len(whole) == 30 and pieces.nbytes >= whole.nbytes > 0
    assert_same_answer(pieces.search(x, 30), whole.search(x, 30))

    tq = vorn.TernaryQuantizer(33, normalize=False)
    whole = vorn_index.TernaryIndex(tq)
    whole.add(x)
    pieces = vorn_index.TernaryIndex(tq)
    pieces.add_codes([tq.quantize(row) for row in x[:15]])
    pieces.add(x[15:])
    assert_same_answer(pieces.search(x, 30), whole.search(x, 30))


def test_the_index_keeps_a_snapshot_of_the_quantizer():
    """fit and set_centroid on the quantizer after the index was built change nothing in the index."""
    x = vectors(40, 24, seed=8)
    quantizer = vorn.RaBitQQuantizer(24, 11, 4)
    quantizer.fit(x[:20])
    before = vorn.RaBitQQuantizer(24, 11, 4)
    before.set_centroid(x[:20].mean(axis=0, dtype=np.float32).tolist())
    index = vorn_index.RaBitQIndex(quantizer)
    index.add(x[:20])
    answer = index.search(x, 5)
    quantizer.fit(x[20:] * 3)
    quantizer.set_centroid([5.0] * 24)
    assert_same_answer(index.search(x, 5), answer)
    # Rows added afterwards are still quantized with the centroid of the snapshot.
    index.add(x[20:])
    codes = [before.quantize(row) for row in x]
    table = [[before.approximate_l2_sqr(q, code) for code in codes] for q in x[:4]]
    assert_same_answer(index.search(x[:4], 40), expected_answer(table, 40, INF))

    tq = vorn.TernaryQuantizer(24, target_sparsity=0.5)
    tq.fit(x[:20])
    reference = [tq.quantize(row).to_list() for row in x]
    ternary = vorn_index.TernaryIndex(tq)
    tq.fit(x[20:] * -2)
    ternary.add(x)
    rebuilt = vorn.TernaryQuantizer(24, target_sparsity=0.5)
    rebuilt.fit(x[:20])
    assert [rebuilt.quantize(row).to_list() for row in x] == reference
    table = [[vorn.ternary_asymmetric_cosine_distance(q, rebuilt.quantize(row)) for row in x] for q in x[:4]]
    assert_same_answer(ternary.search(x[:4], 40), expected_answer(table, 40, INF))


def test_attributes_len_and_repr():
    quantizer = vorn.RaBitQQuantizer(128, 2**64 - 1, 3)
    index = vorn_index.RaBitQIndex(quantizer)
    assert (index.dimension, index.total_bits, index.seed, len(index)) == (128, 3, 2**64 - 1, 0)
    index.add(np.zeros((1000, 128), np.float32))
    assert repr(index) == "RaBitQIndex(dimension=128, total_bits=3, size=1000)" and len(index) == 1000
    assert index.nbytes >= 1000 * (128 * 3 // 8)

    ternary = vorn_index.TernaryIndex(vorn.TernaryQuantizer(384), "ip")
    ternary.add(np.ones((7, 384), np.float32))
    assert (ternary.dimension, ternary.metric, len(ternary)) == (384, "ip", 7)
    assert repr(ternary) == "TernaryIndex(dimension=384, metric='ip', size=7)"
    assert vorn_index.TernaryIndex(vorn.TernaryQuantizer(3)).metric == "cosine"
    assert ternary.nbytes >= 7 * 96

    binary = vorn_index.BinaryIndex(13)
    binary.add(np.zeros((5, 2), np.uint8))
    assert (binary.nbits, binary.code_size, len(binary)) == (13, 2, 5)
    assert repr(binary) == "BinaryIndex(nbits=13, size=5)" and binary.nbytes >= 10
