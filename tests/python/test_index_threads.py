"""Python threads on one index: searches side by side, adds in between. Every search must see the index as
some add left it (never half an add), and len() must only ever show such sizes."""

import threading
import time

import numpy as np
import pytest

import vorn
import vorn_index

D = 16
START, BATCH, BATCHES = 60, 40, 6
RNG = np.random.default_rng(21)
ROWS = RNG.standard_normal((START + BATCH * BATCHES, D)).astype(np.float32)
CODES = RNG.integers(0, 256, (START + BATCH * BATCHES, D), dtype=np.uint8)
KINDS = {
    "rabitq": (lambda: vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 2, 3)), ROWS),
    "ternary": (lambda: vorn_index.TernaryIndex(vorn.TernaryQuantizer(D)), ROWS),
    "binary": (lambda: vorn_index.BinaryIndex(8 * D), CODES),
}


def run_together(*workers):
    """Runs each worker in its own thread, all released at once; re-raises the first failure."""
    barrier = threading.Barrier(len(workers))
    failures = []

    def run(worker):
        barrier.wait()
        try:
            worker()
        except BaseException as error:  # noqa: BLE001 - handed to the main thread
            failures.append(error)

    threads = [threading.Thread(target=run, args=(w,)) for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if failures:
        raise failures[0]


@pytest.mark.parametrize("kind", KINDS)
def test_searches_beside_adds_see_whole_adds(kind):
    make, data = KINDS[kind]
    queries = data[:5]
    sizes = [START + BATCH * b for b in range(BATCHES + 1)]
    # The answer at each size, from an index that grew alone.
    expected = {}
    reference = make()
    reference.add(data[:START])
    for size in sizes:
        if size > START:
            reference.add(data[size - BATCH: size])
        expected[size] = reference.search(queries, 12, threads=1)

    index = make()
    index.add(data[:START])
    seen_sizes = []
    done = threading.Event()

    def writer():
        # Each add waits for a few more searches (unless the readers have stopped), so that adds and
        # searches interleave.
        for size in sizes[1:]:
            target, deadline = len(seen_sizes) + 3, time.monotonic() + 10
            while len(seen_sizes) < target and time.monotonic() < deadline:
                time.sleep(0.0002)
            index.add(data[size - BATCH: size])
        done.set()

    def reader(threads):
        def read():
            while not done.is_set():
                before = len(index)
                distances, ids = index.search(queries, 12, threads=threads)
                after = len(index)
                matching = [s for s in sizes if before <= s <= after
                            and np.array_equal(ids, expected[s][1])
                            and np.array_equal(distances.view(np.int32), expected[s][0].view(np.int32))]
                assert matching, f"a search between sizes {before} and {after} matches no whole index"
                seen_sizes.append(before)
        return read

    run_together(writer, reader(1), reader(2), reader(None))
    assert len(index) == sizes[-1]
    assert set(seen_sizes) <= set(sizes) and len(set(seen_sizes)) > 1


@pytest.mark.parametrize("kind", KINDS)
def test_many_searches_at_once_give_one_answer(kind):
    make, data = KINDS[kind]
    index = make()
    index.add(data)
    expected = index.search(data[:8], 9)
    answers = []

    def search():
        for _ in range(20):
            answers.append(index.search(data[:8], 9, threads=2))

    run_together(*[search] * 4)
    for distances, ids in answers:
        np.testing.assert_array_equal(ids, expected[1])
        np.testing.assert_array_equal(distances.view(np.int32), expected[0].view(np.int32))


def test_reranked_searches_beside_adds():
    """The rows passed to rerank fit the index a search saw; an add that made the index outgrow them while the
    search waited is reported, never read past."""
    index = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 2, 3))
    index.add(ROWS[:START])
    rows = ROWS[:START]
    outcomes = []

    def search():
        for _ in range(30):
            try:
                outcomes.append(index.search(ROWS[:3], 4, rerank=rows)[1])
            except ValueError as error:
                assert str(error).startswith("rerank must have shape ("), error
                outcomes.append(None)

    def add():
        index.add(ROWS[START: START + BATCH])

    run_together(search, search, add)
    assert len(index) == START + BATCH
    reference = vorn_index.RaBitQIndex(vorn.RaBitQQuantizer(D, 2, 3))
    reference.add(rows)
    expected = reference.search(ROWS[:3], 4, rerank=rows)[1]
    assert all(ids is None or np.array_equal(ids, expected) for ids in outcomes)
