"""vorn demo: compressed k-nearest-neighbour search.

Compresses data sets with RaBitQ (1, 2, 4 and 8 bits per dimension) and with ternary codes into the
indexes of vorn_index, answers k-NN queries from the compressed codes in one search call, and reports
how small the codes are, how fast the search is and how good the answers are against exact search on
the original float32 vectors, alone and after re-ranking a few candidates exactly.

    python3.14 bench/demo.py                          # the three built-in data sets
    python3.14 bench/demo.py --data digits            # one of them: synthetic, digits, spectrum
    python3.14 bench/demo.py --plot recall.png        # also draw recall@10 against bytes per vector
    python3.14 bench/demo.py --base data.fvecs        # your own vectors (.npy or .fvecs)
    python3.14 bench/demo.py --base base.npy --queries queries.npy --limit 20000
"""

from __future__ import annotations

import argparse
import os
import subprocess
import sys
import time
from dataclasses import dataclass, field

import numpy as np

import vorn
import vorn_index

K = 10
RERANK = (2, 5)  # re-rank the best R x K candidates by estimate exactly


# ---------------------------------------------------------------- data


@dataclass
class Dataset:
    name: str  # as --data names it
    title: str  # a few words, as the plot's panels and docs/demo.md call it
    description: str
    base: np.ndarray
    queries: np.ndarray


def synthetic_clusters(n_base: int, n_queries: int, dim: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Isotropic Gaussian clusters around random centres; queries come from the same mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((64, dim)).astype(np.float32) * 3.0

    def draw(n: int) -> np.ndarray:
        labels = rng.integers(0, len(centres), size=n)
        return (centres[labels] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)

    return draw(n_base), draw(n_queries)


def decaying_spectrum(n_base: int, n_queries: int, dim: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Closer to real embeddings: the variance along the i-th principal direction falls as 1 / i,
    the data sit in topics (clusters with the same decaying shape), the principal directions are
    randomly rotated away from the axes, and all vectors share a common offset."""
    rng = np.random.default_rng(seed)
    scale = (1.0 + np.arange(dim)) ** -0.5
    centres = rng.standard_normal((100, dim)) * scale * 1.5
    rotation, _ = np.linalg.qr(rng.standard_normal((dim, dim)))
    offset = rng.standard_normal(dim) * 0.5

    def draw(n: int) -> np.ndarray:
        topics = rng.integers(0, len(centres), size=n)
        points = centres[topics] + rng.standard_normal((n, dim)) * scale
        return (points @ rotation + offset).astype(np.float32)

    return draw(n_base), draw(n_queries)


def digits(n_queries: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """scikit-learn's bundled 8 x 8 handwritten digits (1,797 images, pixel values 0-16)."""
    from sklearn.datasets import load_digits  # bundled with scikit-learn, nothing is downloaded

    data = load_digits().data.astype(np.float32)
    data = data[np.random.default_rng(seed).permutation(len(data))]
    return data[n_queries:], data[:n_queries]


def builtin_dataset(name: str) -> Dataset:
    if name == "synthetic":
        base, queries = synthetic_clusters(10_000, 100, 128, seed=2026)
        return Dataset(name, "Gaussian clusters", "64 isotropic Gaussian clusters, seed 2026", base, queries)
    if name == "spectrum":
        base, queries = decaying_spectrum(10_000, 100, 128, seed=2026)
        return Dataset(name, "embedding-like spectrum", "variance ~ 1/i, 100 topics, rotated, seed 2026", base,
                       queries)
    base, queries = digits(100, seed=2026)
    return Dataset(name, "handwritten digits", "scikit-learn's 8 x 8 images, 100 held out as queries", base, queries)


def read_vectors(path: str) -> np.ndarray:
    """Reads a .npy array of shape (n, d) or an .fvecs file (each vector: int32 d, then d float32)."""
    if path.endswith(".npy"):
        data = np.load(path, allow_pickle=False)
    elif path.endswith(".fvecs"):
        raw = np.fromfile(path, dtype=np.int32)
        if raw.size == 0:
            raise SystemExit(f"{path}: empty file")
        dim = int(raw[0])
        if dim <= 0 or raw.size % (dim + 1) != 0 or not np.all(raw.reshape(-1, dim + 1)[:, 0] == dim):
            raise SystemExit(f"{path}: not a valid .fvecs file (inconsistent vector lengths)")
        data = raw.reshape(-1, dim + 1)[:, 1:].view(np.float32)
    else:
        raise SystemExit(f"{path}: expected a .npy or .fvecs file")
    if data.ndim != 2 or data.shape[0] == 0 or data.shape[1] == 0:
        raise SystemExit(f"{path}: expected a non-empty 2-D array of vectors, got shape {data.shape}")
    data = np.ascontiguousarray(data, dtype=np.float32)
    if not np.all(np.isfinite(data)):
        raise SystemExit(f"{path}: contains NaN or infinite values")
    return data


def user_dataset(args: argparse.Namespace) -> Dataset:
    base = read_vectors(args.base)
    if args.queries:
        queries = read_vectors(args.queries)
        if queries.shape[1] != base.shape[1]:
            raise SystemExit("queries and base vectors have different dimensions")
    else:
        if len(base) < 2:
            raise SystemExit("need at least 2 vectors to hold some back as queries")
        held = min(100, len(base) // 2)
        base, queries = base[:-held], base[-held:]
    if len(base) < K:
        raise SystemExit(f"need at least {K} base vectors besides the queries, got {len(base)}")
    name = os.path.basename(args.base)
    return Dataset(name, "your vectors", args.base, base[: args.limit], queries)


# ---------------------------------------------------------------- scoring


@dataclass
class Truth:
    """Exact distances of every query to every base vector, and each query's K-th smallest."""

    distances: np.ndarray
    kth: np.ndarray = field(init=False)

    def __post_init__(self) -> None:
        self.kth = np.partition(self.distances, K - 1, axis=1)[:, K - 1]

    def recall(self, found: np.ndarray) -> float:
        """Share of the K answers per query that are true K nearest neighbours. A vector tied with
        the K-th neighbour counts as one (the digits have many exactly equal distances)."""
        found_distances = np.take_along_axis(self.distances, found[:, :K], axis=1)
        return float(np.mean(found_distances <= self.kth[:, None]))


def fastest(fn, runs: int = 7) -> tuple[float, object]:
    """The best wall-clock seconds of `runs` calls of fn, and what the last call returned. A first,
    untimed call warms the caches (the first search of a process runs several times slower)."""
    result = fn()
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = fn()
        best = min(best, time.perf_counter() - start)
    return best, result


def rerank_cosine(base: np.ndarray, queries: np.ndarray, candidates: np.ndarray) -> np.ndarray:
    """The candidates of each query ranked again by their exact cosine distance, as a user of the
    ternary index would (it has no rerank of its own): the K best ids of each row."""
    rows = base[candidates]  # (queries, candidates, dimension)
    dots = np.einsum("qcd,qd->qc", rows, queries)
    cosine = dots / (np.linalg.norm(rows, axis=2) * np.linalg.norm(queries, axis=1)[:, None] + 1e-30)
    cosine[candidates < 0] = -np.inf  # a set smaller than the candidates asked for pads with id -1
    return np.take_along_axis(candidates, np.argsort(-cosine, axis=1, kind="stable")[:, :K], axis=1)


@dataclass
class Row:
    method: str
    payload: int  # bytes a code's search reads: the packed codes and the factors beside them
    in_index: float  # bytes per vector the index holds (nbytes / len)
    as_object: float  # one code as a vorn object (QuantizedVector, TernaryVector) held in a list
    recall: float
    reranked: list[float]
    extra: float  # RaBitQ: mean relative error of the estimate; ternary: mean sparsity
    ms_per_query: float  # all queries in one search call
    rerank_ms_per_query: float  # the same with the largest re-ranking
    add_rate: float  # vectors added per second


SAMPLE_QUERIES, SAMPLE_VECTORS = 10, 1000  # the relative error is measured per call on this sample

OBJECT_BYTES = """
import sys
import numpy as np
import vorn

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

dim, count = int(sys.argv[1]), 50_000
vectors = list(np.random.default_rng(1).standard_normal((256, dim)).astype(np.float32))
kept = []  # every list stays alive, so that each measurement grows the heap afresh
kinds = sys.argv[2:]
for n, kind in enumerate([kinds[0]] + kinds):  # the first round only pays the heap's one-time growth
    quantizer = vorn.TernaryQuantizer(dim) if kind == "ternary" else vorn.RaBitQQuantizer(dim, 7, int(kind))
    kept.append([quantizer.quantize(v) for v in vectors])  # the quantizer's own first allocations
    before = resident_bytes()
    kept.append([quantizer.quantize(vectors[i % len(vectors)]) for i in range(count)])
    if n > 0:
        print(kind, (resident_bytes() - before) / count)
"""
_object_bytes: dict[tuple[int, str], float] = {}


def object_bytes(dim: int, kind: str, kinds: list[str]) -> float:
    """Memory of one code kept as a vorn object in a list (a QuantizedVector for kind "1".."8", a
    TernaryVector for "ternary"): the growth of resident memory over 50,000 of them, in a fresh process.
    sys.getsizeof does not count a TernaryVector's code buffer, and neither counts the allocator's
    rounding or the list's reference. Measures all of `kinds` at once and keeps the answers."""
    if (dim, kind) not in _object_bytes:
        lines = subprocess.run([sys.executable, "-c", OBJECT_BYTES, str(dim), *kinds], capture_output=True,
                               text=True, check=True).stdout.split("\n")
        for name, value in (line.split() for line in lines if line):
            _object_bytes[(dim, name)] = float(value)
    return _object_bytes[(dim, kind)]


def relative_error(quantizer, data: Dataset, truth: Truth) -> float:
    """Mean |estimate - exact| / exact of the squared distance over a sample of (query, vector) pairs,
    with the per-call estimate (bit for bit the distance the index returns)."""
    codes = [quantizer.quantize(v) for v in data.base[:SAMPLE_VECTORS]]
    estimate = quantizer.approximate_l2_sqr
    estimates = np.array([[estimate(q, c) for c in codes] for q in data.queries[:SAMPLE_QUERIES]])
    exact = truth.distances[:SAMPLE_QUERIES, : len(codes)]
    positive = exact > 0
    return float(np.mean(np.abs(estimates[positive] - exact[positive]) / exact[positive]))


def timed_add(make_index, base: np.ndarray, runs: int = 3):
    """A new index with `base` added, and the best seconds of `runs` such adds."""
    best = float("inf")
    for _ in range(runs):
        index = make_index()
        start = time.perf_counter()
        index.add(base)
        best = min(best, time.perf_counter() - start)
    return index, best


def run_rabitq(data: Dataset, truth: Truth, bits: int, all_bits: list[int]) -> Row:
    dim = data.base.shape[1]
    quantizer = vorn.RaBitQQuantizer(dim, seed=42, total_bits=bits)
    quantizer.fit(data.base)
    index, add_seconds = timed_add(lambda: vorn_index.RaBitQIndex(quantizer), data.base)  # a snapshot of it
    search_seconds, (_, ids) = fastest(lambda: index.search(data.queries, K))
    reranked = []
    for factor in RERANK:
        rerank_seconds, (_, reranked_ids) = fastest(
            lambda factor=factor: index.search(data.queries, K, rerank=data.base, candidates=factor * K)
        )
        reranked.append(truth.recall(reranked_ids))
    code = quantizer.quantize(data.base[0])
    return Row(
        method=f"RaBitQ {bits} bit",
        # the codes and the two factors the estimate reads (f_add, f_rescale)
        payload=len(code.binary_codes) + len(code.extended_codes) + 8,
        in_index=index.nbytes / len(index),
        as_object=object_bytes(dim, str(bits), [str(b) for b in all_bits] + ["ternary"]),
        recall=truth.recall(ids),
        reranked=reranked,
        extra=relative_error(quantizer, data, truth),
        ms_per_query=1e3 * search_seconds / len(data.queries),
        rerank_ms_per_query=1e3 * rerank_seconds / len(data.queries),
        add_rate=len(data.base) / add_seconds,
    )


def ternary_quantizers(dim: int) -> list[tuple[str, vorn.TernaryQuantizer]]:
    """Thresholds apply to the centred, L2-normalised vector, whose components are about
    1/sqrt(dim) in size: the default +-0.3 zeroes nearly everything beyond a few dozen dimensions,
    so the fixed thresholds scale with 1/sqrt(dim), and the fitted ones follow each dimension's
    own spread to reach a target share of zeros."""
    fixed = 0.5 / np.sqrt(dim)
    return [
        ("default +-0.3", vorn.TernaryQuantizer(dim)),
        ("fixed +-0.5/sqrt(d)", vorn.TernaryQuantizer(dim, threshold_high=fixed, threshold_low=-fixed)),
        ("fitted, target 0.5", vorn.TernaryQuantizer(dim, target_sparsity=0.5)),
        ("fitted, target 0.7", vorn.TernaryQuantizer(dim, target_sparsity=0.7)),
    ]


def run_ternary(data: Dataset, truth: Truth, label: str, quantizer: vorn.TernaryQuantizer) -> Row:
    quantizer.fit(data.base)  # the training mean (and, with a target sparsity, the thresholds)
    index, add_seconds = timed_add(lambda: vorn_index.TernaryIndex(quantizer), data.base)  # cosine
    # The codes are of vectors centred on the training mean, while the asymmetric distance takes the
    # query as it is given: centre the queries the same way (this alone more than doubles recall on
    # the digits).
    centred = (data.queries - data.base.mean(axis=0)).astype(np.float32)
    search_seconds, (_, ids) = fastest(lambda: index.search(centred, K))
    reranked = []
    for factor in RERANK:
        rerank_seconds, reranked_ids = fastest(
            lambda factor=factor: rerank_cosine(data.base, data.queries, index.search(centred, factor * K)[1])
        )
        reranked.append(truth.recall(reranked_ids))
    codes = [quantizer.quantize(v) for v in data.base]  # per call, for the sparsity
    return Row(
        method=label,
        payload=codes[0].memory_bytes + 4,  # 2 bits per dimension and the code's norm, which the cosine reads
        in_index=index.nbytes / len(index),
        as_object=object_bytes(data.base.shape[1], "ternary", ["ternary"]),
        recall=truth.recall(ids),
        reranked=reranked,
        extra=float(np.mean([c.sparsity for c in codes])),
        ms_per_query=1e3 * search_seconds / len(data.queries),
        rerank_ms_per_query=1e3 * rerank_seconds / len(data.queries),
        add_rate=len(data.base) / add_seconds,
    )


# ---------------------------------------------------------------- report


def squared_l2(queries: np.ndarray, base: np.ndarray) -> np.ndarray:
    q64, b64 = queries.astype(np.float64), base.astype(np.float64)
    return np.maximum((q64 * q64).sum(1)[:, None] + (b64 * b64).sum(1)[None, :] - 2.0 * (q64 @ b64.T), 0.0)


def cosine_distance(queries: np.ndarray, base: np.ndarray) -> np.ndarray:
    def unit(x: np.ndarray) -> np.ndarray:
        x = x.astype(np.float64)
        return x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-12)

    return 1.0 - unit(queries) @ unit(base).T


def print_table(title: str, width: int, extra_name: str, extra_format: str, rows: list[Row]) -> None:
    rerank_names = [f"rerank {r}x" for r in RERANK]
    print(title)
    print(f"{'':<{width}} {'bytes per vector':^23}".rstrip())
    print(
        f"{'method':<{width}} {'payload':>7} {'index':>7} {'object':>7} {'recall@10':>9} "
        + " ".join(f"{n:>9}" for n in rerank_names)
        + f" {extra_name:>8} {'ms/query':>9} {f'+rerank {RERANK[-1]}x':>10} {'added/s':>11}"
    )
    for r in rows:
        print(
            f"{r.method:<{width}} {r.payload:>7} {r.in_index:>7.1f} {r.as_object:>7.0f} {r.recall:>9.3f} "
            + " ".join(f"{v:>9.3f}" for v in r.reranked)
            + f" {r.extra:>8{extra_format}} {r.ms_per_query:>9.4f} {r.rerank_ms_per_query:>10.4f}"
            + f" {r.add_rate:>11,.0f}"
        )


def run_dataset(data: Dataset, bits: list[int]) -> tuple[list[Row], list[Row]]:
    n, dim = data.base.shape
    print(f"== {data.name}: {data.description}: {n} base vectors, {len(data.queries)} queries, {dim} dimensions")
    print(f"uncompressed: {4 * dim} bytes per vector (float32); exact search gives the reference answers\n")

    l2 = Truth(squared_l2(data.queries, data.base))
    rabitq = [run_rabitq(data, l2, b, bits) for b in bits]
    print_table("RaBitQIndex: squared L2 distances estimated from the codes and 2 factors per vector",
                14, "rel.err", ".4f", rabitq)

    cosine = Truth(cosine_distance(data.queries, data.base))
    ternary = [run_ternary(data, cosine, label, q) for label, q in ternary_quantizers(dim)]
    print()
    print_table("TernaryIndex: -1/0/+1 per dimension, cosine distances of float queries to the codes",
                19, "sparsity", ".3f", ternary)
    print()
    return rabitq, ternary


def plot(path: str, results: list[tuple[Dataset, list[Row], list[Row]]]) -> None:
    """recall@10 against the bytes per vector a search holds in memory, one panel per data set: the
    codes as the index holds them, and for a re-ranked search the float32 vectors too."""
    import warnings

    with warnings.catch_warnings():  # Debian's pyparsing still compiles with a SyntaxWarning on 3.14
        warnings.simplefilter("ignore", SyntaxWarning)
        import matplotlib

        matplotlib.use("Agg")
        from matplotlib.lines import Line2D
        import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results), figsize=(5.2 * len(results), 4.9), squeeze=False)
    for ax, (data, rabitq, ternary) in zip(axes[0], results):
        dim = data.base.shape[1]
        floats = 4 * dim  # what re-ranking reads besides the codes: the original float32 vectors
        sizes = [r.in_index for r in rabitq]
        ax.plot(sizes, [r.recall for r in rabitq], "o-", color="C0", label="RaBitQ 1/2/4/8 bits, codes only")
        for factor, style in zip(range(len(RERANK)), ("s--", "^:")):
            ax.plot([s + floats for s in sizes], [r.reranked[factor] for r in rabitq], style, color="C0",
                    alpha=0.7, label=f"RaBitQ + exact re-rank of {RERANK[factor]} x 10 (codes + float32)")
        for i, r in enumerate(ternary):
            shift = 1.05**i  # side by side, never left of the true size: all four have the same size
            ax.plot([r.in_index * shift], [r.recall], "D", color=f"C{i + 1}", label=f"ternary {r.method}")
            ax.plot([(r.in_index + floats) * shift], [r.reranked[-1]], "D", color=f"C{i + 1}", alpha=0.6,
                    markerfacecolor="none")
        ax.plot([floats], [1.0], "k*", markersize=10, label="float32, exact")
        ax.set_xscale("log", base=2)
        ax.set_ylim(-0.02, 1.03)
        ax.set_xlabel("bytes per vector held in memory")
        ax.set_title(f"{data.name}: {data.title} ({len(data.base):,} x {dim})", fontsize=10)
        ax.grid(alpha=0.3)
    axes[0][0].set_ylabel("recall@10")
    handles, labels = axes[0][0].get_legend_handles_labels()
    handles.append(Line2D([], [], linestyle="none", marker="D", color="grey", markerfacecolor="none"))
    labels.append(f"hollow: that ternary setting + exact re-rank of {RERANK[-1]} x 10 (codes + float32)")
    fig.legend(handles, labels, loc="lower center", ncol=3, fontsize=8, frameon=False)
    fig.suptitle(
        f"vorn {vorn.__version__}: recall@10 against memory per vector (the codes in the index; re-ranking also "
        f"holds the float32 vectors)\nThe four ternary settings have the same size: the first is drawn at it, the "
        f"others 5%, 10% and 16% to its right so that they do not hide one another",
        fontsize=10,
    )
    fig.tight_layout(rect=(0, 0.17, 1, 1))
    fig.savefig(path, dpi=110)
    print(f"plot written to {path}")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--data", nargs="+", choices=["synthetic", "digits", "spectrum"],
                        default=["synthetic", "digits", "spectrum"], help="built-in data sets to run")
    parser.add_argument("--base", help="vectors to compress (.npy or .fvecs) instead of the built-in sets")
    parser.add_argument("--queries", help="query vectors (.npy or .fvecs); default: the last 100 base vectors")
    parser.add_argument("--limit", type=int, default=10_000, help="use at most this many base vectors")
    parser.add_argument("--bits", type=int, nargs="+", default=[1, 2, 4, 8], help="RaBitQ bits per dimension")
    parser.add_argument("--plot", metavar="FILE.png", help="draw recall@10 against bytes per vector")
    args = parser.parse_args()

    datasets = [user_dataset(args)] if args.base else [builtin_dataset(name) for name in args.data]
    print(f"vorn {vorn.__version__} demo: compressed {K}-nearest-neighbour search with vorn_index, "
          f"searches on the default threads ({len(os.sched_getaffinity(0))} CPUs)\n")
    results = [(data, *run_dataset(data, args.bits)) for data in datasets]
    print(
        "bytes per vector: payload = the packed codes and the factors a distance reads (RaBitQ: f_add and\n"
        "f_rescale; ternary: the norm); index = what the index holds per vector (nbytes / len); object = one\n"
        "code kept as a vorn object in a list (QuantizedVector, TernaryVector: resident memory over 50,000).\n"
        "Re-ranking also reads the float32 vectors: 4 x dimension bytes each, in memory or mapped from disk.\n"
        "recall@10: share of the exact 10 nearest neighbours found from the codes alone; rerank Rx: the same\n"
        "after ranking the best R x 10 candidates by their exact distance (RaBitQIndex.search(rerank=base,\n"
        f"candidates=R * 10); for ternary, numpy's cosine on the candidates); rel.err: mean |estimate - exact| /\n"
        f"exact of the squared distance over {SAMPLE_QUERIES} queries x {SAMPLE_VECTORS} vectors; sparsity: share "
        "of zeros. ms/query: one\nsearch call for all the queries (best of 7), divided by their number; "
        "added/s: vectors per second of add."
    )
    if args.plot:
        plot(args.plot, results)


if __name__ == "__main__":
    main()
