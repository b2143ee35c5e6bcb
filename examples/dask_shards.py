"""Quantize and search a sharded data set on a Dask cluster.

The data set is cut into shards. The client fits a RaBitQ and a ternary quantizer and sends them to
every worker by pickle: a pickled RaBitQQuantizer holds its seed, bit count and centroid, and the
worker rebuilds the same rotation from the seed, so it makes the same codes, bit for bit, as the
client. The workers quantize their shards and send the QuantizedVector and TernaryVector objects
back by pickle; the client checks them against quantization in its own process. Then every worker
searches its shard for each query (estimates from the codes, optionally re-ranked exactly on the
shard's own vectors) and the client merges the per-shard top-k lists.

    python3.14 examples/dask_shards.py                            # a LocalCluster of 2 worker processes
    python3.14 examples/dask_shards.py --n 4000 --queries 20      # a smaller run
    python3.14 examples/dask_shards.py --scheduler tcp://HOST:8786   # an existing cluster

Against an existing cluster every worker needs vorn and NumPy installed (pip install . on each);
the functions below travel to the workers with the tasks.
"""

from __future__ import annotations

import argparse
import time
from dataclasses import dataclass

import numpy as np
from distributed import Client, LocalCluster

import vorn


def aligned(array: np.ndarray) -> np.ndarray:
    """Dask can hand a task float32 arrays whose data is not 4-byte aligned (straight from its
    network buffers); vorn refuses those with TypeError, so such arrays are copied first."""
    return np.require(array, np.float32, ["C_CONTIGUOUS", "ALIGNED"])


@dataclass(frozen=True)
class Quantizers:
    """The fitted quantizers, scattered to every worker once, by pickle."""

    rabitq: vorn.RaBitQQuantizer
    ternary: vorn.TernaryQuantizer


def fit_quantizers(base: np.ndarray, seed: int, bits: int, ternary_sparsity: float) -> Quantizers:
    rabitq = vorn.RaBitQQuantizer(base.shape[1], seed, bits)
    rabitq.fit(base)  # centroid: the mean of the rows
    ternary = vorn.TernaryQuantizer(base.shape[1], target_sparsity=ternary_sparsity)
    ternary.fit(base)  # training mean and one threshold pair per dimension
    return Quantizers(rabitq, ternary)


@dataclass
class ShardCodes:
    rabitq: list[vorn.QuantizedVector]
    ternary: list[vorn.TernaryVector]


# ---------------------------------------------------------------- tasks (run on the workers)


def quantize_shard(quantizers: Quantizers, vectors: np.ndarray) -> ShardCodes:
    vectors = aligned(vectors)
    rabitq, ternary = quantizers.rabitq, quantizers.ternary
    return ShardCodes([rabitq.quantize(v) for v in vectors], [ternary.quantize(v) for v in vectors])


def search_shard(
    quantizers: Quantizers, vectors: np.ndarray, codes: ShardCodes, first_id: int, queries: np.ndarray, k: int,
    rerank: int,
) -> tuple[np.ndarray, np.ndarray]:
    """The shard's k best answers for every query, as (scores, global ids), both of shape (q, k).

    rerank 0 ranks by the estimated squared distance alone and returns the estimates; rerank R
    takes the R * k best estimates and ranks them by their exact squared distance.
    """
    vectors, queries = aligned(vectors), aligned(queries)
    quantizer = quantizers.rabitq
    keep = min(k, len(vectors))
    scores = np.full((len(queries), k), np.inf)
    ids = np.full((len(queries), k), -1, dtype=np.int64)
    for qi, query in enumerate(queries):
        estimates = np.array([quantizer.approximate_l2_sqr(query, code) for code in codes.rabitq])
        if rerank:
            candidates = best(estimates, rerank * k)
            exact = ((vectors[candidates].astype(np.float64) - query) ** 2).sum(axis=1)
            chosen = best(exact, keep)
            order, values = candidates[chosen], exact[chosen]
        else:
            order = best(estimates, keep)
            values = estimates[order]
        scores[qi, :keep], ids[qi, :keep] = values, order + first_id
    return scores, ids


def best(values: np.ndarray, count: int) -> np.ndarray:
    """Indexes of the `count` smallest values, smallest first; equal values by index."""
    return np.lexsort((np.arange(len(values)), values))[:count]


# ---------------------------------------------------------------- client side


def merge(results: list[tuple[np.ndarray, np.ndarray]], k: int) -> np.ndarray:
    """Merges per-shard (scores, ids) into the global top-k ids of every query."""
    scores = np.concatenate([s for s, _ in results], axis=1)
    ids = np.concatenate([i for _, i in results], axis=1)
    order = np.lexsort((ids, scores), axis=1)[:, :k]
    return np.take_along_axis(ids, order, axis=1)


def fingerprint_rabitq(code: vorn.QuantizedVector) -> bytes:
    factors = [code.delta, code.vl, code.f_add, code.f_rescale, code.f_error, code.residual_norm]
    return (
        np.array([code.dimension, code.ex_bits], np.int64).tobytes()
        + np.array(factors, np.float32).tobytes()
        + code.binary_codes
        + code.extended_codes
        + np.array(code.codes, np.uint16).tobytes()
    )


def fingerprint_ternary(code: vorn.TernaryVector) -> bytes:
    return np.array(code.to_list(), np.int8).tobytes() + np.float32(code.original_norm).tobytes()


def check_identical(remote: list[ShardCodes], local: ShardCodes) -> None:
    """Every code that came back by pickle must equal, bit for bit, the one made here."""
    rabitq = [c for shard in remote for c in shard.rabitq]
    ternary = [c for shard in remote for c in shard.ternary]
    if len(rabitq) != len(local.rabitq) or len(ternary) != len(local.ternary):
        raise SystemExit("the shards returned a different number of codes")
    for i, (a, b) in enumerate(zip(rabitq, local.rabitq)):
        if fingerprint_rabitq(a) != fingerprint_rabitq(b):
            raise SystemExit(f"RaBitQ code {i} differs between the cluster and this process")
    for i, (a, b) in enumerate(zip(ternary, local.ternary)):
        if fingerprint_ternary(a) != fingerprint_ternary(b):
            raise SystemExit(f"ternary code {i} differs between the cluster and this process")


def dataset(n: int, n_queries: int, dim: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Clusters in a space whose variance decays along the dimensions, randomly rotated."""
    rng = np.random.default_rng(seed)
    scale = (1.0 + np.arange(dim)) ** -0.5
    centres = rng.standard_normal((32, dim)) * scale * 2.0
    rotation, _ = np.linalg.qr(rng.standard_normal((dim, dim)))

    def draw(count: int) -> np.ndarray:
        points = centres[rng.integers(0, len(centres), count)] + rng.standard_normal((count, dim)) * scale
        return (points @ rotation).astype(np.float32)

    return draw(n), draw(n_queries)


def exact_top_k(base: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    b64, q64 = base.astype(np.float64), queries.astype(np.float64)
    distances = (q64**2).sum(1)[:, None] + (b64**2).sum(1)[None, :] - 2.0 * q64 @ b64.T
    return np.argsort(distances, axis=1, kind="stable")[:, :k]


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    return sum(len(set(f) & set(t)) for f, t in zip(found.tolist(), truth.tolist())) / truth.size


def run(client: Client, args: argparse.Namespace) -> None:
    base, queries = dataset(args.n, args.queries, args.dim, args.seed)
    quantizers = fit_quantizers(base, args.seed, args.bits, args.ternary_sparsity)
    bounds = np.linspace(0, len(base), args.shards + 1).astype(int)
    shards = [base[lo:hi] for lo, hi in zip(bounds[:-1], bounds[1:])]
    workers = len(client.scheduler_info()["workers"])
    print(f"vorn {vorn.__version__}: {len(base)} vectors of {args.dim} dimensions in {len(shards)} shards, {workers} workers")

    start = time.perf_counter()
    shard_futures = client.scatter(shards)
    quantizer_future = client.scatter(quantizers, broadcast=True)  # pickled once, unpickled on every worker
    code_futures = [client.submit(quantize_shard, quantizer_future, shard) for shard in shard_futures]
    remote = client.gather(code_futures)  # the codes come back by pickle
    print(f"quantized on the cluster in {time.perf_counter() - start:.2f} s (RaBitQ {args.bits} bits and ternary)")

    start = time.perf_counter()
    local = quantize_shard(quantizers, base)
    check_identical(remote, local)
    print(f"bit-identical to quantization in this process ({time.perf_counter() - start:.2f} s here)")

    def search(rerank: int) -> np.ndarray:
        futures = [
            client.submit(search_shard, quantizer_future, shard, codes, int(lo), queries, args.k, rerank, pure=False)
            for shard, codes, lo in zip(shard_futures, code_futures, bounds[:-1])
        ]
        return merge(client.gather(futures), args.k)

    start = time.perf_counter()
    by_estimate = search(0)
    seconds = time.perf_counter() - start
    single = merge([search_shard(quantizers, base, local, 0, queries, args.k, 0)], args.k)
    if not np.array_equal(by_estimate, single):
        raise SystemExit("the merged top-k differs from a search of all codes in one process")
    reranked = search(args.rerank)

    truth = exact_top_k(base, queries, args.k)
    print(f"searched {len(queries)} queries on the shards in {seconds:.2f} s; merged top-{args.k} equals a single-process search")
    print(f"recall@{args.k} by estimate: {recall(by_estimate, truth):.3f}; "
          f"after exact re-ranking of the best {args.rerank} x {args.k} per shard: {recall(reranked, truth):.3f}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--n", type=int, default=20_000, help="vectors in the data set")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=100)
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--bits", type=int, default=4, help="RaBitQ bits per dimension")
    parser.add_argument("--ternary-sparsity", type=float, default=0.5, help="target share of ternary zeros")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--rerank", type=int, default=5, help="re-rank the best R x k estimates of each shard")
    parser.add_argument("--seed", type=int, default=2026)
    args = parser.parse_args()
    if args.n < args.shards or args.shards < 1 or args.k < 1 or args.rerank < 1:
        parser.error("need n >= shards >= 1, k >= 1 and rerank >= 1")

    if args.scheduler:
        with Client(args.scheduler) as client:
            run(client, args)
    else:
        cluster = LocalCluster(
            n_workers=args.workers, threads_per_worker=1, processes=True, host="127.0.0.1", dashboard_address=None
        )
        with cluster, Client(cluster) as client:
            run(client, args)


if __name__ == "__main__":
    main()
