"""vorn demo: compressed k-nearest-neighbour search.

Compresses data sets with RaBitQ (1, 2, 4 and 8 bits per dimension) and with ternary codes, answers
k-NN queries from the compressed codes, and reports how small the codes are and how good the
answers are against exact search on the original float32 vectors, alone and after re-ranking a
few candidates exactly.

    python3.14 bench/demo.py                          # the three built-in data sets
    python3.14 bench/demo.py --data digits            # one of them: synthetic, digits, spectrum
    python3.14 bench/demo.py --plot recall.png        # also draw recall@10 against bytes per vector
    python3.14 bench/demo.py --base data.fvecs        # your own vectors (.npy or .fvecs)
    python3.14 bench/demo.py --base base.npy --queries queries.npy --limit 20000
"""

from __future__ import annotations

import argparse
import os
import sys
import time
from dataclasses import dataclass, field

import numpy as np

import vorn

K = 10
RERANK = (2, 5)  # re-rank the best R x K candidates by estimate exactly


# ---------------------------------------------------------------- data


@dataclass
class Dataset:
    name: str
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
        return Dataset(name, "synthetic clustered data (64 isotropic Gaussian clusters, seed 2026)", base, queries)
    if name == "spectrum":
        base, queries = decaying_spectrum(10_000, 100, 128, seed=2026)
        return Dataset(name, "synthetic embeddings (variance ~ 1/i, 100 topics, rotated, seed 2026)", base, queries)
    base, queries = digits(100, seed=2026)
    return Dataset(name, "scikit-learn digits (8 x 8 images, 100 held out as queries)", base, queries)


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
    name = os.path.basename(args.base)
    return Dataset(name, name, base[: args.limit], queries)


# ---------------------------------------------------------------- scoring


class Progress:
    """A one-line progress bar on stderr (only when stderr is a terminal)."""

    def __init__(self, label: str, total: int):
        self.label, self.total, self.done = label, total, 0
        self.live = sys.stderr.isatty()
        self.last = 0.0

    def advance(self, n: int = 1) -> None:
        self.done += n
        now = time.monotonic()
        if self.live and (now - self.last > 0.1 or self.done >= self.total):
            self.last = now
            width = 30
            filled = int(width * self.done / max(self.total, 1))
            sys.stderr.write(f"\r  {self.label:<34} [{'#' * filled}{'.' * (width - filled)}] {self.done}/{self.total}")
            sys.stderr.flush()

    def close(self) -> None:
        if self.live:
            sys.stderr.write("\r" + " " * 90 + "\r")
            sys.stderr.flush()


def smallest(distances: np.ndarray, count: int) -> np.ndarray:
    """Column indexes of the `count` smallest values of every row, in no particular order."""
    count = min(count, distances.shape[1])
    return np.argpartition(distances, count - 1, axis=1)[:, :count]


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
        found_distances = np.take_along_axis(self.distances, found, axis=1)
        return float(np.mean(found_distances <= self.kth[:, None]))

    def reranked_recall(self, estimates: np.ndarray, factor: int) -> float:
        """Recall@K after taking the best factor x K candidates by estimate and ranking them by
        their exact distance."""
        candidates = smallest(estimates, factor * K)
        exact = np.take_along_axis(self.distances, candidates, axis=1)
        return self.recall(np.take_along_axis(candidates, smallest(exact, K), axis=1))


def quantize_all(quantizer, base: np.ndarray, label: str) -> tuple[list, float]:
    """Quantize every base vector one call at a time, as a user's indexing loop would."""
    progress = Progress(label, len(base))
    start = time.perf_counter()
    codes = []
    for i, vector in enumerate(base):
        codes.append(quantizer.quantize(vector))
        if i % 256 == 255 or i == len(base) - 1:
            progress.advance(min(256, i + 1 - progress.done))
    seconds = time.perf_counter() - start
    progress.close()
    return codes, seconds


def score_all(score, queries: np.ndarray, codes: list, label: str) -> tuple[np.ndarray, float]:
    """score(query, code) for every pair, one call each, with the time it took."""
    progress = Progress(label, len(queries))
    result = np.empty((len(queries), len(codes)), dtype=np.float32)
    start = time.perf_counter()
    for qi, query in enumerate(queries):
        result[qi] = [score(query, code) for code in codes]
        progress.advance()
    seconds = time.perf_counter() - start
    progress.close()
    return result, seconds


@dataclass
class Row:
    method: str
    bytes: int
    recall: float
    reranked: list[float]
    quantize_rate: float
    estimate_rate: float
    extra: float  # RaBitQ: mean relative error of the estimate; ternary: mean sparsity


def run_rabitq(data: Dataset, truth: Truth, bits: int) -> Row:
    dim = data.base.shape[1]
    quantizer = vorn.RaBitQQuantizer(dim, seed=42, total_bits=bits)
    quantizer.fit(data.base)
    label = f"RaBitQ {bits} bit"
    codes, quantize_seconds = quantize_all(quantizer, data.base, f"{label}: quantizing")
    estimates, search_seconds = score_all(quantizer.approximate_l2_sqr, data.queries, codes, f"{label}: searching")

    positive = truth.distances > 0
    relative_error = np.abs(estimates[positive] - truth.distances[positive]) / truth.distances[positive]
    code_bytes = len(codes[0].binary_codes) + len(codes[0].extended_codes)
    return Row(
        method=label,
        bytes=code_bytes + 8,  # the codes plus the two factors the estimate reads (f_add, f_rescale)
        recall=truth.recall(smallest(estimates, K)),
        reranked=[truth.reranked_recall(estimates, r) for r in RERANK],
        quantize_rate=len(codes) / quantize_seconds,
        estimate_rate=estimates.size / search_seconds,
        extra=float(np.mean(relative_error)),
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
    codes, quantize_seconds = quantize_all(quantizer, data.base, f"{label}: quantizing")
    # The codes are of vectors centred on the training mean, while the asymmetric distance takes the
    # query as it is given: centre the queries the same way (this alone more than doubles recall on
    # the digits).
    centred_queries = (data.queries - data.base.mean(axis=0)).astype(np.float32)
    distances, search_seconds = score_all(
        vorn.ternary_asymmetric_cosine_distance, centred_queries, codes, f"{label}: searching"
    )
    return Row(
        method=label,
        bytes=codes[0].memory_bytes,
        recall=truth.recall(smallest(distances, K)),
        reranked=[truth.reranked_recall(distances, r) for r in RERANK],
        quantize_rate=len(codes) / quantize_seconds,
        estimate_rate=distances.size / search_seconds,
        extra=float(np.mean([c.sparsity for c in codes])),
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


def print_table(title: str, width: int, extra_name: str, extra_format: str, rows: list[Row], dim: int) -> None:
    rerank_names = [f"rerank {r}x" for r in RERANK]
    print(title)
    print(
        f"{'method':<{width}} {'bytes/vec':>9} {'ratio':>6} {'recall@10':>9} "
        + " ".join(f"{n:>9}" for n in rerank_names)
        + f" {extra_name:>8} {'quantized/s':>12} {'estimates/s':>12}"
    )
    for r in rows:
        print(
            f"{r.method:<{width}} {r.bytes:>9} {4 * dim / r.bytes:>5.1f}x {r.recall:>9.3f} "
            + " ".join(f"{v:>9.3f}" for v in r.reranked)
            + f" {r.extra:>8{extra_format}} {r.quantize_rate:>12,.0f} {r.estimate_rate:>12,.0f}"
        )


def run_dataset(data: Dataset, bits: list[int]) -> tuple[list[Row], list[Row]]:
    n, dim = data.base.shape
    print(f"== {data.description}: {n} base vectors, {len(data.queries)} queries, {dim} dimensions")
    print(f"uncompressed: {4 * dim} bytes per vector (float32); exact search gives the reference answers\n")

    l2 = Truth(squared_l2(data.queries, data.base))
    rabitq = [run_rabitq(data, l2, b) for b in bits]
    print_table("RaBitQ: estimated squared L2 distance from the codes and 2 factors per vector",
                14, "rel.err", ".4f", rabitq, dim)

    cosine = Truth(cosine_distance(data.queries, data.base))
    ternary = [run_ternary(data, cosine, label, q) for label, q in ternary_quantizers(dim)]
    print()
    print_table("Ternary: -1/0/+1 per dimension, cosine search with float queries against the codes",
                31, "sparsity", ".3f", ternary, dim)
    print()
    return rabitq, ternary


def plot(path: str, results: list[tuple[Dataset, list[Row], list[Row]]]) -> None:
    """recall@10 against bytes per vector, one panel per data set."""
    import warnings

    with warnings.catch_warnings():  # Debian's pyparsing still compiles with a SyntaxWarning on 3.14
        warnings.simplefilter("ignore", SyntaxWarning)
        import matplotlib

        matplotlib.use("Agg")
        import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, len(results), figsize=(5.2 * len(results), 4.4), squeeze=False)
    for ax, (data, rabitq, ternary) in zip(axes[0], results):
        sizes = [r.bytes for r in rabitq]
        ax.plot(sizes, [r.recall for r in rabitq], "o-", color="C0", label="RaBitQ 1/2/4/8 bits")
        for factor, style in zip(range(len(RERANK)), ("s--", "^:")):
            ax.plot(sizes, [r.reranked[factor] for r in rabitq], style, color="C0", alpha=0.7,
                    label=f"RaBitQ + exact re-rank of {RERANK[factor]} x 10")
        for i, r in enumerate(ternary):
            x = r.bytes * 1.05 ** (i - (len(ternary) - 1) / 2)  # side by side: all have the same size
            ax.plot([x], [r.recall], "D", color=f"C{i + 1}", label=f"ternary {r.method}")
            ax.plot([x], [r.reranked[-1]], "D", color=f"C{i + 1}", alpha=0.5, markerfacecolor="none")
        dim = data.base.shape[1]
        ax.plot([4 * dim], [1.0], "k*", markersize=10, label="float32, exact")
        ax.set_xscale("log", base=2)
        ax.set_ylim(-0.02, 1.03)
        ax.set_xlabel("bytes per vector")
        ax.set_title(f"{data.name}: {len(data.base)} x {dim}", fontsize=10)
        ax.grid(alpha=0.3)
    axes[0][0].set_ylabel("recall@10")
    handles, labels = axes[0][0].get_legend_handles_labels()
    fig.legend(handles, labels, loc="lower center", ncol=4, fontsize=8, frameon=False)
    fig.suptitle(f"vorn {vorn.__version__}: recall@10 against code size (ternary hollow: re-rank {RERANK[-1]} x 10)",
                 fontsize=11)
    fig.tight_layout(rect=(0, 0.12, 1, 1))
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
    print(f"vorn {vorn.__version__} demo: compressed {K}-nearest-neighbour search\n")
    results = [(data, *run_dataset(data, args.bits)) for data in datasets]
    print(
        "recall@10: share of the exact 10 nearest neighbours found from the codes alone; rerank Rx: the same after\n"
        "ranking the best R x 10 candidates by their exact distance; rel.err: mean |estimate - exact| / exact of\n"
        "the squared distance; sparsity: share of zeros. Rates are per single Python call."
    )
    if args.plot:
        plot(args.plot, results)


if __name__ == "__main__":
    main()
