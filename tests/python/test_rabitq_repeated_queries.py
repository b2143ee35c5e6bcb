"""One query against many records, as a k-NN loop runs it: every estimate equals a fresh quantizer's, bit
for bit, whatever changed between the calls (the quantizer's centroid, the query's contents in place)
and however calls from several threads interleave."""

import sys
import threading

import numpy as np
import pytest

import vorn

Q = vorn.RaBitQQuantizer
D, SEED = 24, 5


def sample(n, seed):
    return np.random.default_rng(seed).standard_normal(n).astype(np.float32)


# Records of every code layout the estimate unpacks: sign bits only, 3 and 7 extended bits.
RECORDS = [Q(D, 40 + bits, bits).quantize(sample(D, bits)) for bits in (1, 4, 8)]
TRAINING = np.stack([sample(D, 60), sample(D, 61), sample(D, 62)])


def fresh_estimates(history, query):
    """The estimates of a quantizer that never estimated before, after the same successful changes."""
    fresh = Q(D, SEED)
    for method, argument in history:
        getattr(fresh, method)(argument)
    query = np.array(query, dtype=np.float32)  # a copy: the caller's query may change later
    return [(fresh.approximate_l2_sqr(query, r), fresh.approximate_distance(query, r)) for r in RECORDS]


def estimates(quantizer, query):
    return [(quantizer.approximate_l2_sqr(query, r), quantizer.approximate_distance(query, r)) for r in RECORDS]


def as_bits(pairs):
    return [tuple(np.float32(x).view(np.uint32) for x in pair) for pair in pairs]


def change_in_place(query):
    query[3] = query[3] + np.float32(1.0)  # same object, new contents


def zero_sign(query):
    query[0] = -0.0 if np.copysign(1.0, query[0]) > 0 else 0.0  # equal as numbers, other bits


def refused_calls(quantizer, query):
    """Calls that fail change nothing: neither the centroid nor the query."""
    for call in (lambda: quantizer.set_centroid([0.0] * (D - 1)),
                 lambda: quantizer.approximate_l2_sqr(list(query)[:-1], RECORDS[0])):
        with pytest.raises(ValueError):
            call()


# (name, change): the change gets the quantizer, its history of successful changes and the query.
CHANGES = [
    ("nothing", lambda q, history, query: None),
    ("fit", lambda q, history, query: history.append(("fit", TRAINING))),
    ("set_centroid", lambda q, history, query: history.append(("set_centroid", sample(D, 70)))),
    ("query_changed_in_place", lambda q, history, query: change_in_place(query)),
    ("sign_of_a_zero", lambda q, history, query: zero_sign(query)),
    ("refused_calls", lambda q, history, query: refused_calls(q, query)),
]


@pytest.mark.parametrize("form", [list, np.array], ids=["list", "array"])
@pytest.mark.parametrize("name, change", CHANGES, ids=[name for name, _ in CHANGES])
def test_repeated_query_matches_a_fresh_quantizer(form, name, change):
    quantizer = Q(D, SEED)
    history = [("set_centroid", sample(D, 50))]
    quantizer.set_centroid(history[0][1])
    query = form(sample(D, 51).tolist())
    if name == "sign_of_a_zero":
        query[0] = 0.0
    for _ in range(3):  # the first call prepares the query, the next ones may reuse it
        assert as_bits(estimates(quantizer, query)) == as_bits(fresh_estimates(history, query))
    applied = len(history)
    change(quantizer, history, query)
    for method, argument in history[applied:]:
        getattr(quantizer, method)(argument)
    for _ in range(3):
        assert as_bits(estimates(quantizer, query)) == as_bits(fresh_estimates(history, query))


def test_threads_sharing_a_quantizer_get_their_own_answers():
    quantizer = Q(D, SEED)
    quantizer.set_centroid(sample(D, 80))
    queries = [sample(D, 90 + t) for t in range(4)]
    expected = [as_bits(fresh_estimates([("set_centroid", sample(D, 80))], q)) for q in queries]
    wrong = []
    start = threading.Barrier(len(queries))

    def run(t):
        start.wait()
        for _ in range(200):
            got = as_bits(estimates(quantizer, queries[t]))
            if got != expected[t]:
                wrong.append(t)

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)  # with the GIL, switch threads as often as the interpreter allows
    try:
        threads = [threading.Thread(target=run, args=(t,)) for t in range(len(queries))]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert wrong == []
