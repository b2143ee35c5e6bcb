"""Search a sharded data set on a Dask cluster with one vorn_index.RaBitQIndex per shard.

The client fits one RaBitQ quantizer and sends it to the workers; every worker builds the index of its
shards and keeps it (persisted futures: codes never travel back to the client). Each batch of queries
goes to the workers once, every shard answers it with one `search` call, and the client merges the
per-shard top-k into the global top-k: global id = shard offset + local id, ties broken by global id,
exactly the order of one index over all the data. The script checks that, bit for bit, against such an
index built in the client, and prints queries per second. Then every worker saves its shards to files
and loads them again memory-mapped (the arrays are read from the page cache on demand, not copied), and
the same queries give the same answer.

    python3.14 examples/dask_shards.py                                # a LocalCluster of 2 worker processes
    python3.14 examples/dask_shards.py --n 4000 --queries 20          # a smaller run (make examples)
    python3.14 examples/dask_shards.py --scheduler tcp://HOST:8786 --save-dir /shared/dir

Against an existing cluster every worker needs vorn and NumPy installed (pip install . on each); the
functions below travel to the workers with the tasks, and the shard files go to --save-dir on each
worker's machine (a temporary directory by default).
"""

from __future__ import annotations

import argparse
import os
import tempfile
import time
import uuid

import numpy as np
from distributed import Client, Future, LocalCluster, wait

import vorn
import vorn_index

# ---------------------------------------------------------------- tasks (run on the workers)


def build_shard(quantizer: vorn.RaBitQQuantizer, vectors: np.ndarray) -> vorn_index.RaBitQIndex:
    """The shard's index; it stays on the worker that built it."""
    index = vorn_index.RaBitQIndex(quantizer)
    index.add(vectors, threads=1)  # one thread per worker process: the cluster's cores are the workers
    return index


def search_shard(
    index: vorn_index.RaBitQIndex, queries: np.ndarray, k: int, offset: int
) -> tuple[np.ndarray, np.ndarray]:
    """The shard's k best for every query in one call: (distances, global ids), both of shape (q, k)."""
    distances, ids = index.search(queries, k, threads=1)
    return distances, np.where(ids >= 0, ids + offset, -1)


def save_and_map(index: vorn_index.RaBitQIndex, path: str) -> vorn_index.RaBitQIndex:
    """Saves the shard where the worker runs and opens the file again, memory-mapped."""
    index.save(path)
    return vorn_index.load(path, mmap=True)


def remove_file(path: str) -> None:
    os.remove(path)  # a mapped index keeps reading the file's pages until it is dropped


# ---------------------------------------------------------------- client side


def merge(results: list[tuple[np.ndarray, np.ndarray]], k: int) -> tuple[np.ndarray, np.ndarray]:
    """The global top-k of every query from the per-shard top-k lists: by distance (NaN last, as numpy
    sorts it), then by global id; the padding id -1 of a short shard sorts after every real id."""
    distances = np.concatenate([d for d, _ in results], axis=1)
    ids = np.concatenate([i for _, i in results], axis=1)
    tie_key = np.where(ids >= 0, ids, np.iinfo(np.int64).max)
    order = np.lexsort((tie_key, distances), axis=1)[:, :k]
    return np.take_along_axis(distances, order, axis=1), np.take_along_axis(ids, order, axis=1)


def search(client: Client, shards: list[Future], offsets: list[int], queries: np.ndarray, k: int,
           batch: int) -> tuple[np.ndarray, np.ndarray]:
    """Every batch is sent to each worker once (broadcast) and searched by one call per shard."""
    found_distances, found_ids = [], []
    for first in range(0, len(queries), batch):
        sent = client.scatter(queries[first : first + batch], broadcast=True, hash=False)
        futures = [client.submit(search_shard, shard, sent, k, offset, pure=False)
                   for shard, offset in zip(shards, offsets)]
        distances, ids = merge(client.gather(futures), k)
        found_distances.append(distances)
        found_ids.append(ids)
    return np.concatenate(found_distances), np.concatenate(found_ids)


def check_identical(found: tuple[np.ndarray, np.ndarray], expected: tuple[np.ndarray, np.ndarray], what: str) -> None:
    same_ids = np.array_equal(found[1], expected[1])
    same_bits = np.array_equal(found[0].view(np.uint32), expected[0].view(np.uint32))
    if not (same_ids and same_bits):
        raise SystemExit(f"{what}: the merged top-k differs from one index over all the data")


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


def recall(found: np.ndarray, base: np.ndarray, queries: np.ndarray) -> float:
    """Share of the exact k nearest neighbours (float64 distances) among the ids found."""
    b64, q64 = base.astype(np.float64), queries.astype(np.float64)
    exact = (q64**2).sum(1)[:, None] + (b64**2).sum(1)[None, :] - 2.0 * q64 @ b64.T
    truth = np.argsort(exact, axis=1, kind="stable")[:, : found.shape[1]]
    return sum(len(set(f) & set(t)) for f, t in zip(found.tolist(), truth.tolist())) / truth.size


def run(client: Client, args: argparse.Namespace) -> None:
    base, queries = dataset(args.n, args.queries, args.dim, args.seed)
    bounds = np.linspace(0, len(base), args.shards + 1).astype(int)
    offsets = [int(lo) for lo in bounds[:-1]]
    workers = len(client.scheduler_info()["workers"])
    print(f"vorn {vorn.__version__}: {len(base)} vectors of {args.dim} dimensions in {args.shards} shards, "
          f"{workers} workers, RaBitQ at {args.bits} bits")

    quantizer = vorn.RaBitQQuantizer(args.dim, args.seed, args.bits)
    quantizer.fit(base)  # centroid: the mean of the rows
    start = time.perf_counter()
    # The quantizer pickles as its seed, bit count and centroid; each worker rebuilds the rotation once.
    sent_quantizer = client.scatter(quantizer, broadcast=True)
    vectors = client.scatter([base[lo:hi] for lo, hi in zip(bounds[:-1], bounds[1:])])
    shards = [client.submit(build_shard, sent_quantizer, v) for v in vectors]
    wait(shards)  # the indexes stay on the workers, held by these futures
    del vectors
    print(f"built {args.shards} shard indexes on the workers in {time.perf_counter() - start:.2f} s")

    whole = vorn_index.RaBitQIndex(quantizer)
    whole.add(base)
    start = time.perf_counter()
    expected = whole.search(queries, args.k, threads=1)
    local_seconds = time.perf_counter() - start

    search(client, shards, offsets, queries[: args.batch], args.k, args.batch)  # warm-up: imports, connections
    start = time.perf_counter()
    found = search(client, shards, offsets, queries, args.k, args.batch)
    seconds = time.perf_counter() - start
    check_identical(found, expected, "in-memory shards")
    print(f"searched {len(queries)} queries (top-{args.k}, batches of {args.batch}) in {seconds:.3f} s: "
          f"{len(queries) / seconds:,.0f} queries/s; the merged answer equals one index over all the data, "
          f"bit for bit (that index, searched here on one thread: {len(queries) / local_seconds:,.0f} queries/s)")
    checked = min(len(queries), 100)
    print(f"recall@{args.k} against exact search (first {checked} queries): "
          f"{recall(found[1][:checked], base, queries[:checked]):.3f}")

    # Saved on the workers, then mapped: the same answers, the arrays read from the files on demand.
    directory = args.save_dir or tempfile.gettempdir()
    run_id = uuid.uuid4().hex[:12]
    paths = [os.path.join(directory, f"vorn-shard-{run_id}-{i}.vorn") for i in range(args.shards)]
    start = time.perf_counter()
    mapped = [client.submit(save_and_map, shard, path) for shard, path in zip(shards, paths)]
    wait(mapped)
    print(f"saved every shard on its worker and mapped it again in {time.perf_counter() - start:.2f} s")
    del shards
    start = time.perf_counter()
    found = search(client, mapped, offsets, queries, args.k, args.batch)
    seconds = time.perf_counter() - start
    check_identical(found, expected, "mapped shards")
    print(f"mapped shards: {len(queries) / seconds:,.0f} queries/s (first touches read the pages), same answer")
    client.gather([client.submit(remove_file, path, pure=False) for path in paths])


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--scheduler", help="address of a running Dask scheduler (default: a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="worker processes of the LocalCluster")
    parser.add_argument("--n", type=int, default=200_000, help="vectors in the data set")
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--batch", type=int, default=100, help="queries sent to the shards at once")
    parser.add_argument("--shards", type=int, default=8)
    parser.add_argument("--bits", type=int, default=4, help="RaBitQ bits per dimension")
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--seed", type=int, default=2026)
    parser.add_argument("--save-dir", help="where the workers save their shard files (default: their temp dir)")
    args = parser.parse_args()
    if args.n < args.shards or args.shards < 1 or args.k < 1 or args.queries < 1 or args.batch < 1:
        parser.error("need n >= shards >= 1, k >= 1, queries >= 1 and batch >= 1")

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
