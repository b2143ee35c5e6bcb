"""vorn demo: compressed k-nearest-neighbour search.

Compresses a data set with RaBitQ (1, 2, 4 and 8 bits per dimension) and with ternary codes, answers
k-NN queries from the compressed codes alone, and reports how small the codes are and how good the
answers are compared with exact search on the original float32 vectors.

    python3.14 bench/demo.py                      # built-in synthetic clustered data set
    python3.14 bench/demo.py --base data.fvecs    # your own vectors (.npy or .fvecs)
    python3.14 bench/demo.py --base base.npy --queries queries.npy --limit 20000
"""

from __future__ import annotations

import argparse
import os
import sys
import time

import numpy as np

import vorn

K = 10


# ---------------------------------------------------------------- data


def synthetic_dataset(n_base: int, n_queries: int, dim: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """Gaussian clusters around random centres; queries come from the same mixture."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((64, dim)).astype(np.float32) * 3.0

    def draw(n: int) -> np.ndarray:
        labels = rng.integers(0, len(centres), size=n)
        return (centres[labels] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)

    return draw(n_base), draw(n_queries)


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


# ---------------------------------------------------------------- reporting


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


def recall_at_k(found: np.ndarray, truth: np.ndarray) -> float:
    hits = sum(len(set(f.tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def top_k(distances: np.ndarray) -> np.ndarray:
    idx = np.argpartition(distances, K, axis=1)[:, :K]
    rows = np.arange(distances.shape[0])[:, None]
    return idx[rows, np.argsort(distances[rows, idx], axis=1)]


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


# ---------------------------------------------------------------- RaBitQ


def run_rabitq(base: np.ndarray, queries: np.ndarray, exact_sq: np.ndarray, truth: np.ndarray, bits: int) -> dict:
    dim = base.shape[1]
    quantizer = vorn.RaBitQQuantizer(dim, seed=42, total_bits=bits)
    quantizer.fit(base)

    codes, quantize_seconds = quantize_all(quantizer, base, f"RaBitQ {bits} bit: quantizing")

    progress = Progress(f"RaBitQ {bits} bit: searching", len(queries))
    estimates = np.empty((len(queries), len(base)), dtype=np.float32)
    start = time.perf_counter()
    for qi, query in enumerate(queries):
        estimate = quantizer.approximate_l2_sqr
        estimates[qi] = [estimate(query, code) for code in codes]
        progress.advance()
    search_seconds = time.perf_counter() - start
    progress.close()

    positive = exact_sq > 0
    relative_error = np.abs(estimates[positive] - exact_sq[positive]) / exact_sq[positive]
    sample = codes[0]
    code_bytes = len(sample.binary_codes) + len(sample.extended_codes)
    return {
        "method": f"RaBitQ {bits} bit",
        "bytes": code_bytes + 8,  # the codes plus the two factors the estimate reads (f_add, f_rescale)
        "recall": recall_at_k(top_k(estimates), truth),
        "error": float(np.mean(relative_error)),
        "quantize_rate": len(base) / quantize_seconds,
        "estimate_rate": estimates.size / search_seconds,
    }


# ---------------------------------------------------------------- ternary


def run_ternary(base: np.ndarray, queries: np.ndarray, truth_cos: np.ndarray, sparsity: float | None) -> dict:
    dim = base.shape[1]
    if sparsity is None:
        # Global thresholds on the centred, L2-normalised vector: its components are about
        # 1/sqrt(dim) in size, so the thresholds must scale the same way.
        threshold = 0.5 / np.sqrt(dim)
        quantizer = vorn.TernaryQuantizer(dim, threshold_high=threshold, threshold_low=-threshold)
        label = f"fixed +-{threshold:.3f}"
    else:
        # Per-dimension thresholds come from the raw centred training values, so the vectors are
        # compared unnormalised too.
        quantizer = vorn.TernaryQuantizer(dim, normalize=False, target_sparsity=sparsity)
        label = f"fitted, target {sparsity:g}"
    quantizer.fit(base)

    codes, quantize_seconds = quantize_all(quantizer, base, f"{label}: quantizing")

    progress = Progress(f"{label}: searching", len(queries))
    distances = np.empty((len(queries), len(base)), dtype=np.float32)
    start = time.perf_counter()
    for qi, query in enumerate(queries):
        distances[qi] = [vorn.ternary_asymmetric_cosine_distance(query, code) for code in codes]
        progress.advance()
    search_seconds = time.perf_counter() - start
    progress.close()

    return {
        "method": label,
        "bytes": codes[0].memory_bytes,
        "sparsity": float(np.mean([c.sparsity for c in codes])),
        "recall": recall_at_k(top_k(distances), truth_cos),
        "quantize_rate": len(base) / quantize_seconds,
        "estimate_rate": distances.size / search_seconds,
    }


# ---------------------------------------------------------------- main


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--base", help="vectors to compress (.npy or .fvecs); default: synthetic data")
    parser.add_argument("--queries", help="query vectors (.npy or .fvecs); default: the last 100 base vectors")
    parser.add_argument("--limit", type=int, default=10_000, help="use at most this many base vectors")
    parser.add_argument("--bits", type=int, nargs="+", default=[1, 2, 4, 8], help="RaBitQ bits per dimension")
    args = parser.parse_args()

    if args.base:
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
        base = base[: args.limit]
        source = os.path.basename(args.base)
    else:
        base, queries = synthetic_dataset(10_000, 100, 128, seed=2026)
        source = "synthetic clustered data (64 Gaussian clusters, seed 2026)"

    n, dim = base.shape
    print(f"vorn {vorn.__version__} demo: compressed {K}-nearest-neighbour search")
    print(f"data: {source}: {n} base vectors, {len(queries)} queries, {dim} dimensions")
    print(f"uncompressed: {4 * dim} bytes per vector (float32); exact search gives the reference answers\n")

    q64, b64 = queries.astype(np.float64), base.astype(np.float64)
    exact_sq = ((q64 * q64).sum(1)[:, None] + (b64 * b64).sum(1)[None, :] - 2.0 * (q64 @ b64.T)).astype(np.float32)
    truth = top_k(exact_sq)

    print("RaBitQ: estimated squared L2 distance from codes + 2 correction factors per vector")
    header = f"{'method':<14} {'bytes/vec':>9} {'ratio':>6} {'recall@10':>9} {'rel.err':>8} {'quantized/s':>12} {'estimates/s':>12}"
    print(header)
    for bits in args.bits:
        r = run_rabitq(base, queries, exact_sq, truth, bits)
        print(
            f"{r['method']:<14} {r['bytes']:>9} {4 * dim / r['bytes']:>5.1f}x {r['recall']:>9.3f} "
            f"{r['error']:>8.4f} {r['quantize_rate']:>12,.0f} {r['estimate_rate']:>12,.0f}"
        )

    base_unit = base / np.maximum(np.linalg.norm(base, axis=1, keepdims=True), 1e-12)
    query_unit = queries / np.maximum(np.linalg.norm(queries, axis=1, keepdims=True), 1e-12)
    truth_cos = top_k(-(query_unit @ base_unit.T))
    print("\nTernary: -1/0/+1 per dimension, cosine search with float queries against the codes")
    print(f"{'thresholds':<24} {'bytes/vec':>9} {'ratio':>6} {'sparsity':>8} {'recall@10':>9} {'quantized/s':>12} {'estimates/s':>12}")
    for sparsity in (None, 0.5, 0.7):
        r = run_ternary(base, queries, truth_cos, sparsity)
        print(
            f"{r['method']:<24} {r['bytes']:>9} {4 * dim / r['bytes']:>5.1f}x {r['sparsity']:>8.3f} {r['recall']:>9.3f} "
            f"{r['quantize_rate']:>12,.0f} {r['estimate_rate']:>12,.0f}"
        )
    print(
        "\nrecall@10: share of the exact 10 nearest neighbours found by searching the codes alone; "
        "rel.err: mean |estimate - exact| / exact of the squared distance."
    )


if __name__ == "__main__":
    main()
