"""Searching whole sets of vorn codes with vorn_index, as a type-checked project would write it.

CI runs `mypy --strict` on this file against the installed stubs; the assert_type calls pin the types
the stubs give (they cost nothing at run time), and the script also runs:

    python3.14 examples/typed_index_usage.py
"""

from __future__ import annotations

import pickle
import tempfile
from pathlib import Path
from typing import Literal, assert_type

import numpy as np
import numpy.typing as npt

import vorn
import vorn_index


def recall(found: npt.NDArray[np.int64], truth: npt.NDArray[np.int64]) -> float:
    """Share of the true neighbours among the ones found, over all queries."""
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def main() -> None:
    rng = np.random.default_rng(7)
    base = rng.standard_normal((2000, 32)).astype(np.float32)
    queries = base[:10] + np.float32(0.05) * rng.standard_normal((10, 32)).astype(np.float32)
    truth = np.argsort(((queries[:, None, :] - base[None, :, :]) ** 2).sum(axis=2), axis=1)[:, :5]

    quantizer = vorn.RaBitQQuantizer(32, seed=7, total_bits=4)
    quantizer.fit(base)
    index = vorn_index.RaBitQIndex(quantizer)
    index.add(base)
    assert_type(len(index), int)
    distances, ids = index.search(queries, 5)
    assert_type(distances, npt.NDArray[np.float32])
    assert_type(ids, npt.NDArray[np.int64])
    # Re-ranked by the exact distance over the 40 best estimates per query.
    exact, reranked = index.search(queries, 5, rerank=base, candidates=40, threads=2)
    print(index, f"recall@5 {recall(ids, truth):.2f}, re-ranked {recall(reranked, truth):.2f}")

    # Codes made one by one join the same index.
    index.add_codes(quantizer.quantize(row) for row in base[:3])
    one_d, one_i = index.search(base[0], 1)
    assert one_i[0, 0] == 0

    ternary = vorn_index.TernaryIndex(vorn.TernaryQuantizer(32, normalize=True), metric="ip")
    ternary.add(base.astype(np.float64))  # converted once
    assert_type(ternary.metric, Literal["cosine", "ip"])
    print(ternary, "best inner product of query 0:", ternary.search(queries[0], 1)[0][0, 0])

    binary = vorn_index.BinaryIndex(32)
    packed = np.stack([vorn.pack_binary((row > 0).astype(np.uint8)) for row in base])
    binary.add(packed)
    hamming, near = binary.search([bytes(packed[0])], 3)
    assert_type(hamming, npt.NDArray[np.int32])
    print(binary, "nearest codes of code 0:", near[0].tolist(), "at", hamming[0].tolist(),
          "vorn_index", vorn_index.__version__)

    # Saved, then read back mapped: load() returns one of the three classes, narrowed by isinstance.
    with tempfile.TemporaryDirectory() as directory:
        path = Path(directory) / "rabitq.vorn"
        index.save(path)
        loaded = vorn_index.load(path, mmap=True)
        assert_type(loaded, vorn_index.RaBitQIndex | vorn_index.TernaryIndex | vorn_index.BinaryIndex)
        assert isinstance(loaded, vorn_index.RaBitQIndex)
        assert (loaded.search(queries, 5)[1] == index.search(queries, 5)[1]).all()
    copied: vorn_index.BinaryIndex = pickle.loads(pickle.dumps(binary, protocol=5))
    print("saved, mapped and pickled:", copied)


if __name__ == "__main__":
    main()
