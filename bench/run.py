"""vorn benchmarks: each task timed against the strongest baseline a user would otherwise write.

Every competitor of a task runs in the same process, interleaved, several times; the table shows
medians and the ratio baseline time / vorn time (above 1 means vorn is faster). Baselines run on one
thread, like vorn: numpy on OpenBLAS with one thread, faiss with one OpenMP thread. Forms a baseline
can precompute once (a +-1 matrix, a decoded vector, a trained index) are built outside the timing.

The second table is whole-set k-NN search with vorn_index, each time beside the recall@10 of the
competitor that took it. `--only calls` or `--only index` runs one table (make bench ARGS="--only index").
"""

from __future__ import annotations

import os

# One BLAS and OpenMP thread, set before numpy or faiss load their thread pools.
os.environ["OPENBLAS_NUM_THREADS"] = "1"
os.environ["OMP_NUM_THREADS"] = "1"

import argparse  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import subprocess  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
import timeit  # noqa: E402

import numpy as np  # noqa: E402

# bench/demo.py, beside this file: the data sets and the exact search the index rows share with the demo.
import demo  # noqa: E402
import vorn  # noqa: E402
import vorn_index  # noqa: E402

try:
    import faiss

    faiss.omp_set_num_threads(1)
except ImportError:  # faiss is optional: its rows are skipped
    faiss = None

REPEATS = 7


def per_call(fn, calls: int) -> float:
    # timeit's loop is the leanest Python can run and keeps the garbage collector out of the timing.
    return timeit.Timer(fn).timeit(number=calls) / calls


def interleaved(competitors: dict, calls: int) -> dict:
    """Median seconds per call of each competitor, runs interleaved so load affects all alike."""
    for fn in competitors.values():  # warm up caches and lazy imports
        fn()
    samples = {name: [] for name in competitors}
    for _ in range(REPEATS):
        for name, fn in competitors.items():
            samples[name].append(per_call(fn, calls))
    return {name: statistics.median(times) for name, times in samples.items()}


def cpu_name() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def blas_name() -> str:
    """The BLAS numpy actually loaded, with its thread count (threadpoolctl reads it from the library)."""
    try:
        import threadpoolctl

        for pool in threadpoolctl.threadpool_info():
            if pool.get("user_api") == "blas":
                return (
                    f"{pool.get('internal_api')} {pool.get('version')} ({pool.get('filepath')}), "
                    f"{pool.get('num_threads')} thread(s), kernels for {pool.get('architecture', '?')}"
                )
    except ImportError:
        pass
    blas = np.show_config(mode="dicts").get("Build Dependencies", {}).get("blas", {})
    return f"{blas.get('name', 'unknown')}, OPENBLAS_NUM_THREADS={os.environ['OPENBLAS_NUM_THREADS']}"


def fmt_time(seconds: float) -> str:
    for unit, scale in (("s", 1), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:.3g} {unit}"
    return f"{seconds / 1e-9:.3g} ns"


ROWS = []


def report(task: str, times: dict, vorn_key: str, targets: dict) -> None:
    """One row per baseline; `targets` maps a baseline to its target ratio (no entry: for context)."""
    for name, seconds in times.items():
        if name == vorn_key:
            continue
        ROWS.append((task, fmt_time(times[vorn_key]), name, fmt_time(seconds), seconds / times[vorn_key],
                     targets.get(name, "")))
    print(f"  done: {task}", file=sys.stderr)


# ---------------------------------------------------------------- tasks


def gram_schmidt_seconds(variants: str | None) -> dict:
    """Seconds of the 768 x 768 Gram-Schmidt kernel at every level this CPU runs (native helper)."""
    if not variants or not os.path.exists(variants):
        return {}
    lines = subprocess.run([variants, "--gram-schmidt", "768"], capture_output=True, text=True, check=True).stdout
    return {level: float(seconds) for level, seconds in (line.split() for line in lines.splitlines())}


def print_lane_scan_levels(variants: str | None) -> None:
    """The index's lane scan at every level this CPU runs (native helper): what a CPU with AVX2 but no
    AVX-512 gets, which the search rows above (run at this CPU's best level) cannot show."""
    if not variants or not os.path.exists(variants):
        return
    lines = subprocess.run([variants, "--lane-scan"], capture_output=True, text=True, check=True).stdout
    seconds: dict[str, dict[str, float]] = {}
    for line in lines.splitlines():
        level, bits, value = line.split()[:3]
        seconds.setdefault(level, {})[bits] = float(value)
    print("\nvorn_index lane scan per instruction-set level, native, one query over 100,000 x 128 codes"
          "\n(the scan alone: no table, no top-k; median of 7, processor time)\n")
    rows = [(level, *(fmt_time(by_bits[bits]) for bits in ("1", "4", "8"))) for level, by_bits in seconds.items()]
    print_markdown(("level", "1 bit", "4 bits", "8 bits"), rows)


def bench_rotation_construction(variants: str | None):
    d = 768
    rng = np.random.default_rng(5)

    def numpy_qr():
        return np.linalg.qr(rng.standard_normal((d, d), dtype=np.float32))

    competitors = {"vorn": lambda: vorn.RaBitQQuantizer(d, 7), "numpy.linalg.qr, draw included": numpy_qr}
    faiss_name = "faiss RandomRotationMatrix(768, 768).init"
    if faiss is not None:
        competitors[faiss_name] = lambda: faiss.RandomRotationMatrix(d, d).init(7)
    times = interleaved(competitors, 1)
    levels = gram_schmidt_seconds(variants)
    with_avx512 = "avx512" in levels
    report("RaBitQQuantizer(768, seed) construction", times, "vorn",
           {faiss_name: ">= 1.5x (AVX-512 F)" if with_avx512 else ">= 1x (AVX2 only)"})
    # A CPU with AVX2 but no AVX-512 runs the same construction with the AVX2 Gram-Schmidt kernel: the
    # estimate swaps the one kernel's time, measured natively on this CPU (faiss keeps its own kernels).
    if with_avx512 and "avx2" in levels and faiss is not None:
        estimate = {"vorn": times["vorn"] - levels["avx512"] + levels["avx2"], faiss_name: times[faiss_name]}
        report("RaBitQQuantizer(768, seed) construction, AVX2 only (estimate)", estimate, "vorn",
               {faiss_name: ">= 1x (AVX2 only)"})


def bench_hamming_batch(floor: str | None):
    rng = np.random.default_rng(2)
    codes = rng.integers(0, 256, size=(1_000_000, 16), dtype=np.uint8)
    query = codes[12345].copy()
    codes64 = codes.view(np.uint64)
    q64 = query.view(np.uint64)
    xor_buf = np.empty_like(codes64)
    cnt_buf = np.empty(codes64.shape, dtype=np.uint8)
    out = np.empty(len(codes), dtype=np.uint32)

    def numpy_best():
        np.bitwise_xor(codes64, q64, out=xor_buf)
        np.bitwise_count(xor_buf, out=cnt_buf)
        return np.add(cnt_buf[:, 0], cnt_buf[:, 1], out=out, dtype=np.uint32)

    assert np.array_equal(numpy_best(), vorn.batch_hamming_distances(query, codes))
    competitors = {"vorn": lambda: vorn.batch_hamming_distances(query, codes), "numpy bitwise_count": numpy_best}
    if faiss is not None:
        index = faiss.IndexBinaryFlat(128)
        index.add(codes)
        qb = query[None, :]
        competitors["faiss IndexBinaryFlat (full distance scan)"] = lambda: index.search(qb, len(codes))
    times = interleaved(competitors, 3)
    if floor and os.path.exists(floor):
        seconds = float(subprocess.run([floor], capture_output=True, text=True, check=True).stdout.split()[0])
        times["C++ popcount scan (hardware floor)"] = seconds
    report("batch_hamming_distances, 1 x 1M codes of 16 B, 2-D uint8", times, "vorn",
           {"numpy bitwise_count": ">= 3x", "C++ popcount scan (hardware floor)": ">= 0.5x"})


def bench_hamming_list():
    rng = np.random.default_rng(9)
    codes = [bytes(row) for row in rng.integers(0, 256, size=(10_000, 16), dtype=np.uint8)]
    query = codes[77]
    q64 = np.frombuffer(query, dtype=np.uint64)

    def numpy_join():
        c64 = np.frombuffer(b"".join(codes), dtype=np.uint64).reshape(-1, 2)
        counts = np.bitwise_count(c64 ^ q64)
        return counts[:, 0].astype(np.uint32) + counts[:, 1]

    assert np.array_equal(numpy_join(), vorn.batch_hamming_distances(query, codes))
    times = interleaved(
        {"vorn": lambda: vorn.batch_hamming_distances(query, codes), 'numpy b"".join + bitwise_count': numpy_join},
        20,
    )
    report("batch_hamming_distances, list of 10,000 bytes of 16 B", times, "vorn",
           {'numpy b"".join + bitwise_count': ">= 1x"})


def bench_batch_asymmetric_l2():
    rng = np.random.default_rng(3)
    d, n = 128, 100_000
    signs = rng.choice(np.array([-1.0, 1.0], dtype=np.float32), size=(n, d))
    codes = np.packbits(signs > 0, axis=1, bitorder="little")
    query = rng.standard_normal(d).astype(np.float32)
    norm = np.float32(query @ query)
    out = np.empty(n, dtype=np.float32)

    def numpy_best():
        np.matmul(signs, query, out=out)
        np.multiply(out, -2.0, out=out)
        return np.add(out, norm + d, out=out)

    assert np.allclose(numpy_best(), vorn.batch_asymmetric_l2(query, codes), rtol=1e-4, atol=1e-2)
    competitors = {"vorn": lambda: vorn.batch_asymmetric_l2(query, codes), "numpy, +-1 matrix precomputed": numpy_best}
    if faiss is not None:
        index = faiss.IndexFlatL2(d)
        index.add(signs)
        qf = query[None, :]
        competitors["faiss IndexFlatL2 on +-1 vectors"] = lambda: index.search(qf, n)
    report("batch_asymmetric_l2, 1 x 100,000 codes, D=128, 2-D uint8", interleaved(competitors, 3), "vorn",
           {"numpy, +-1 matrix precomputed": ">= 4x"})


def ternary_setup(d: int):
    rng = np.random.default_rng(8)
    vector = rng.standard_normal(d).astype(np.float32)
    # Components of a normalised vector are about 1/sqrt(d) in size: thresholds on that scale give a
    # code with both signs and zeros (the defaults of +-0.3 would zero every component here).
    threshold = float(np.float32(0.5 / np.sqrt(d)))
    quantizer = vorn.TernaryQuantizer(d, threshold_high=threshold, threshold_low=-threshold)
    return rng, vector, threshold, quantizer


def bench_ternary_quantize():
    d = 384
    _, vector, threshold, quantizer = ternary_setup(d)

    def numpy_quantize():
        n = np.sqrt(vector @ vector)
        c = vector / n if n > 1e-10 else vector
        values = (c > threshold).astype(np.int8) - (c < -threshold).astype(np.int8)
        return np.packbits(np.stack([values > 0, values < 0], axis=1).ravel(), bitorder="little")

    times = interleaved({"vorn": lambda: quantizer.quantize(vector), "numpy threshold + pack": numpy_quantize}, 5000)
    report("TernaryQuantizer.quantize, d=384, per call", times, "vorn", {"numpy threshold + pack": ">= 5x"})


def bench_ternary_cosine():
    d = 384
    rng, vector, _, quantizer = ternary_setup(d)
    code = quantizer.quantize(vector)
    values = np.asarray(code.to_list(), dtype=np.float32)
    nonzero = np.float32(np.sqrt(np.count_nonzero(values)))
    query = rng.standard_normal(d).astype(np.float32)

    def numpy_cosine():
        return float(1.0 - (query @ values) / (np.sqrt(query @ query) * nonzero))

    times = interleaved(
        {"vorn": lambda: vorn.ternary_asymmetric_cosine_distance(query, code), "numpy, decoded values": numpy_cosine},
        100000,
    )
    report("ternary_asymmetric_cosine_distance, d=384, per call", times, "vorn", {"numpy, decoded values": ">= 5x"})


def bench_hamming_single():
    rng = np.random.default_rng(1)
    a, b = bytes(rng.integers(0, 256, 16, dtype=np.uint8)), bytes(rng.integers(0, 256, 16, dtype=np.uint8))
    hd = vorn.hamming_distance
    from_bytes = int.from_bytes
    times = interleaved(
        {
            "vorn": lambda: hd(a, b),
            "python int xor bit_count": lambda: (from_bytes(a, "little") ^ from_bytes(b, "little")).bit_count(),
            "trivial builtin isinstance(a, bytes)": lambda: isinstance(a, bytes),
        },
        100000,
    )
    report("hamming_distance, 2 x 16 bytes, per call", times, "vorn",
           {"python int xor bit_count": ">= 2.5x", "trivial builtin isinstance(a, bytes)": ">= 0.33x"})


def bench_asymmetric_l2_single():
    rng = np.random.default_rng(4)
    d = 128
    sign = rng.choice(np.array([-1.0, 1.0], dtype=np.float32), size=d)
    code = np.packbits(sign > 0, bitorder="little")
    query = rng.standard_normal(d).astype(np.float32)

    def numpy_best():
        return float(query @ query + d - 2.0 * (query @ sign))

    times = interleaved(
        {"vorn": lambda: vorn.asymmetric_l2_squared(query, code), "numpy, +-1 vector precomputed": numpy_best}, 20000
    )
    report("asymmetric_l2_squared, D=128, per call", times, "vorn", {"numpy, +-1 vector precomputed": ">= 4x"})


def bench_estimate():
    """One estimate per call with a new query every time, so nothing of the query can be reused."""
    rng = np.random.default_rng(7)
    d = 128
    quantizer = vorn.RaBitQQuantizer(d, 7, 4)
    train = rng.standard_normal((1000, d)).astype(np.float32)
    quantizer.fit(train)
    code = quantizer.quantize(train[1])
    queries = [train[i].copy() for i in range(2, 258)]
    # numpy doing the same maths with its own rotation, centroid and codes
    rotation = np.linalg.qr(rng.standard_normal((d, d)))[0].astype(np.float32)
    centroid = train.mean(0)
    centred_codes = np.asarray(code.codes, dtype=np.float32) - np.float32(2**code.ex_bits - 0.5)
    f_add, f_rescale = np.float32(code.f_add), np.float32(code.f_rescale)

    def numpy_same_maths():
        out = []
        for query in queries:
            qc = query - centroid
            qr = rotation @ qc
            out.append(float(qc @ qc + f_add + f_rescale * (qr @ centred_codes)))
        return out

    estimate = quantizer.approximate_l2_sqr
    times = interleaved({"vorn": lambda: [estimate(q, code) for q in queries], "numpy": numpy_same_maths}, 20)
    times = {name: seconds / len(queries) for name, seconds in times.items()}
    report("approximate_l2_sqr, d=128, a new query each call", times, "vorn", {"numpy": ">= 6x"})


def kernel_variants(path: str | None) -> list[str]:
    """One line per kernel family: the variant this CPU runs and the variants it lacks."""
    if not path or not os.path.exists(path):
        return ["(kernel_variants helper not built: configure with -DVORN_BUILD_BENCH=ON)"]
    return subprocess.run([path], capture_output=True, text=True, check=True).stdout.splitlines()


def bench_quantize_bits():
    """quantize at every bit width against faiss IndexRaBitQ encoding one vector per call, same vectors."""
    rng = np.random.default_rng(9)
    d, count = 128, 256
    train = rng.standard_normal((2000, d)).astype(np.float32)
    # Many different vectors per timed call: one vector repeated would let branch predictors learn it.
    block = rng.standard_normal((count, d)).astype(np.float32)
    rows = [block[i : i + 1] for i in range(count)]
    vectors = [block[i] for i in range(count)]
    vorn_loops, faiss_loops = {}, {}
    for bits in (1, 2, 4, 8):
        quantizer = vorn.RaBitQQuantizer(d, 7, bits)
        quantizer.fit(train)
        vorn_loops[f"vorn {bits}"] = lambda quantize=quantizer.quantize: [quantize(v) for v in vectors]
        if faiss is not None:
            index = faiss.IndexRaBitQ(d, faiss.METRIC_L2, bits)
            index.train(train)
            faiss_loops[f"faiss {bits}"] = lambda encode=index.sa_encode: [encode(r) for r in rows]
            if bits == 1:  # faiss's own rotation in front, the same work as vorn's 1-bit quantize
                rotated = faiss.IndexPreTransform(faiss.RandomRotationMatrix(d, d), faiss.IndexRaBitQ(d, faiss.METRIC_L2))
                rotated.train(train)
                faiss_loops["faiss rotated 1"] = lambda encode=rotated.sa_encode: [encode(r) for r in rows]
    # Each library's loops interleaved among themselves: a faiss loop run just before a vorn loop leaves
    # the caches and the other core (its OpenMP workers spin for a while) busy with its own work.
    times = {name: seconds / count for name, seconds in interleaved(vorn_loops, 3).items()}
    if faiss is not None:
        threads = faiss.omp_get_max_threads()
        faiss.omp_set_num_threads(1)  # one thread, like vorn
        try:
            times.update({name: seconds / count for name, seconds in interleaved(faiss_loops, 3).items()})
        finally:
            faiss.omp_set_num_threads(threads)
    for bits in (1, 2, 4, 8):
        task = f"quantize, d=128, {bits} bit{'s' if bits > 1 else ''}, per vector ({count} different vectors)"
        if faiss is not None:
            faiss_name = f"faiss IndexRaBitQ sa_encode, {bits} bit{'s' if bits > 1 else ''}"
            competitors = {"vorn": times[f"vorn {bits}"], faiss_name: times[f"faiss {bits}"]}
            targets = {faiss_name: ">= 4x"} if bits > 1 else {}
            if bits == 1:
                rotated_name = "faiss IndexPreTransform(RandomRotationMatrix, IndexRaBitQ) sa_encode"
                competitors[rotated_name] = times["faiss rotated 1"]
                targets[rotated_name] = ">= 1.5x"
            report(task, competitors, "vorn", targets)
        if bits == 4:
            report(task, {"vorn": times["vorn 4"], "vorn quantize, 1 bit": times["vorn 1"]}, "vorn",
                   {"vorn quantize, 1 bit": ">= 0.4x (4 bits at most 2.5x the 1-bit time)"})


def bench_estimate_repeated_query():
    """One query against many records, one estimate per call: the k-NN loop of a Python index."""
    for d in (128, 768):
        rng = np.random.default_rng(11)
        train = rng.standard_normal((1000, d)).astype(np.float32)
        quantizer = vorn.RaBitQQuantizer(d, 7, 4)
        quantizer.fit(train)
        codes = [quantizer.quantize(train[i]) for i in range(300)]
        query = rng.standard_normal(d).astype(np.float32)
        estimate = quantizer.approximate_l2_sqr
        # numpy with everything that depends on the query alone computed before the timing, as a user
        # comparing one query with many records would: the rotated query and its centred norm.
        rotation = np.linalg.qr(rng.standard_normal((d, d)))[0].astype(np.float32)
        centred = query - train.mean(0)
        rotated, norm = rotation @ centred, np.float32(centred @ centred)
        centred_codes = [np.asarray(c.codes, dtype=np.float32) - np.float32(2**c.ex_bits - 0.5) for c in codes]
        factors = [(np.float32(c.f_add), np.float32(c.f_rescale)) for c in codes]
        signs = [np.packbits(rng.random(d) > 0.5, bitorder="little") for _ in codes]
        l2 = vorn.asymmetric_l2_squared

        def numpy_prepared():
            pairs = zip(centred_codes, factors)
            return [float(norm + f_add + f_rescale * (rotated @ x)) for x, (f_add, f_rescale) in pairs]

        times = interleaved(
            {
                "vorn": lambda: [estimate(query, c) for c in codes],
                "numpy, rotated query precomputed": numpy_prepared,
                "vorn asymmetric_l2_squared (1-bit codes)": lambda: [l2(query, s) for s in signs],
            },
            20,
        )
        times = {name: seconds / len(codes) for name, seconds in times.items()}
        report(f"approximate_l2_sqr, same query over 300 records, d={d}, 4 bits, per call", times, "vorn", {})


QUANTIZED_VECTOR_BYTES = """
import sys
import numpy as np
import vorn

def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * 4096

bits, count = int(sys.argv[1]), 100_000
rng = np.random.default_rng(10)
vectors = [row for row in rng.standard_normal((1000, 128)).astype(np.float32)]
quantizer = vorn.RaBitQQuantizer(128, 7, bits)
warm = [quantizer.quantize(v) for v in vectors]
before = resident_bytes()
records = [quantizer.quantize(vectors[i % 1000]) for i in range(count)]
print((resident_bytes() - before) / count)
"""


def bench_quantized_vector_bytes():
    """Memory of live QuantizedVector objects: RSS growth over 100,000 of them (the list holding them
    included), measured in a fresh interpreter so nothing else allocates meanwhile."""
    vector_bytes = 128 * 4
    for bits, limit in ((1, 128), (4, 176)):
        runs = [
            float(subprocess.run([sys.executable, "-c", QUANTIZED_VECTOR_BYTES, str(bits)], capture_output=True,
                                 text=True, check=True).stdout)
            for _ in range(3)
        ]
        per_object = statistics.median(runs)
        ROWS.append((f"bytes per QuantizedVector, d=128, {bits} bit{'s' if bits > 1 else ''} (RSS / 100k live)",
                     f"{per_object:.0f} B", "the float32 vector itself", f"{vector_bytes} B",
                     vector_bytes / per_object, f"<= {limit} B"))
        print(f"  done: bytes per QuantizedVector, {bits} bits", file=sys.stderr)


# ---------------------------------------------------------------- vorn_index: k-NN over a whole set
#
# One index search against the strongest whole-set search a user could write otherwise, with the
# recall@10 of each beside its time so that a reader sees they do the same job. Data: clustered float32
# vectors drawn like the demo's synthetic set; k = 10; every search on one thread (threads=1, one BLAS
# and one OpenMP thread) unless the row is about threads. Times are per query: one query per call (the
# common call), or a batch of 64 queries per call divided by 64.

INDEX_K = 10
INDEX_QUERIES = 64
INDEX_ROWS = []  # (task, vorn time, vorn recall, baseline, baseline time, baseline recall, ratio, target)
FAISS_SCREENING = []  # one line per bit count: every faiss setting's time and recall


def index_report(task: str, times: dict, recalls: dict, vorn_key: str, targets: dict) -> None:
    """Like `report`, with the recall@10 of each competitor (None where recall is not the point)."""
    for name, seconds in times.items():
        if name == vorn_key:
            continue
        INDEX_ROWS.append((task, fmt_time(times[vorn_key]), recalls.get(vorn_key), name, fmt_time(seconds),
                           recalls.get(name), seconds / times[vorn_key], targets.get(name, "")))
    print(f"  done: {task}", file=sys.stderr)


def clustered(n: int, d: int, seed: int) -> tuple[np.ndarray, np.ndarray]:
    """n base vectors and INDEX_QUERIES queries from the demo's mixture of isotropic Gaussian clusters."""
    return demo.synthetic_clusters(n, INDEX_QUERIES, d, seed=seed)


def per_query(competitors: dict, count: int = INDEX_QUERIES) -> dict:
    """Interleaved medians of calls that each answer `count` queries, as seconds per query."""
    return {name: seconds / count for name, seconds in interleaved(competitors, 1).items()}


def one_per_call(search, queries: np.ndarray):
    """A loop that hands the queries to `search` one by one, as 1-D vectors."""
    rows = list(queries)
    return lambda: [search(q) for q in rows]


def numpy_l2_search(base: np.ndarray, k: int):
    """Exact top-k by squared L2 in numpy, the fastest form: ||x||^2 - 2 x.q (the query's own norm does
    not change the order) with the norms precomputed, argpartition, then the k sorted. Returns the
    one-query and the batch search."""
    norms = np.einsum("ij,ij->i", base, base)
    dots = np.empty(len(base), dtype=np.float32)
    batch_dots = np.empty((INDEX_QUERIES, len(base)), dtype=np.float32)

    def one(q: np.ndarray) -> np.ndarray:
        np.matmul(base, q, out=dots)
        np.multiply(dots, -2.0, out=dots)
        np.add(dots, norms, out=dots)
        top = np.argpartition(dots, k - 1)[:k]
        return top[np.argsort(dots[top])]

    def batch(queries: np.ndarray) -> np.ndarray:
        out = batch_dots[: len(queries)]
        np.matmul(queries, base.T, out=out)
        np.multiply(out, -2.0, out=out)
        np.add(out, norms, out=out)
        top = np.argpartition(out, k - 1, axis=1)[:, :k]
        return np.take_along_axis(top, np.argsort(np.take_along_axis(out, top, axis=1), axis=1), axis=1)

    return one, batch


def faiss_rabitq_settings(base: np.ndarray, bits: int) -> dict:
    """faiss's whole-set RaBitQ searches at `bits`, each behind a random rotation like vorn's and trained
    on the same data: IndexRaBitQ with the query quantized to 0 (float), 4 and 8 bits, and
    IndexRaBitQFastScan. Maps a name to a search(queries) of 2-D float32 queries."""
    d = base.shape[1]
    plain = faiss.IndexRaBitQ(d, faiss.METRIC_L2, bits)
    fast = faiss.IndexRaBitQFastScan(d, faiss.METRIC_L2, 32, bits)
    settings = {}
    for inner, name, query_bits in ((plain, "IndexRaBitQ", (0, 4, 8)), (fast, "IndexRaBitQFastScan", (fast.qb,))):
        index = faiss.IndexPreTransform(faiss.RandomRotationMatrix(d, d), inner)
        index.train(base)
        index.add(base)
        for qb in query_bits:
            def search(queries: np.ndarray, index=index, inner=inner, qb=qb):
                inner.qb = qb  # the setting lives on the index: set it before every call
                return index.search(queries, INDEX_K)[1]

            settings[f"faiss {name} qb={qb}"] = search
    return settings


def fastest_faiss(settings: dict, queries: np.ndarray, truth, label: str) -> tuple[dict, dict]:
    """The faiss settings worth timing in full: each is first timed once on 8 single-query calls (the
    float-query setting is some 30 times slower than the others, and 7 x 64 of its calls would take
    minutes), and those within twice the best go on to the interleaved runs. Returns both searches of
    each, one query per call and batched, and every setting's recall; the screening is printed under the table."""
    screening = {}
    for name, search in settings.items():
        rows = [q[None, :] for q in queries[:8]]
        screening[name] = per_call(lambda: [search(r) for r in rows], 1) / len(rows)
    best = min(screening.values())
    recalls = {name: truth.recall(search(queries)) for name, search in settings.items()}
    FAISS_SCREENING.append(f"{label}: " + "; ".join(f"{name.removeprefix('faiss ')} {fmt_time(t)}, recall "
                                                     f"{recalls[name]:.3f}" for name, t in screening.items()))
    kept = {name: search for name, search in settings.items() if screening[name] <= 2 * best}
    single = {name: one_per_call(lambda q, s=s: s(q[None, :]), queries) for name, s in kept.items()}
    batch = {name: (lambda s=s: s(queries)) for name, s in kept.items()}
    return {"single": single, "batch": batch}, recalls


def bench_index_rabitq() -> None:
    """RaBitQIndex.search at 1, 4 and 8 bits against faiss's fastest setting and exact numpy, one query
    per call and batched; then two threads against one, and the memory per vector."""
    d, n = 128, 100_000
    base, queries = clustered(n, d, seed=2026)
    truth = demo.Truth(demo.squared_l2(queries, base))
    numpy_one, numpy_batch = numpy_l2_search(base, INDEX_K)
    for bits in (1, 4, 8):
        quantizer = vorn.RaBitQQuantizer(d, seed=7, total_bits=bits)
        quantizer.fit(base)
        index = vorn_index.RaBitQIndex(quantizer)
        index.add(base)
        label = f"{bits} bit{'s' if bits > 1 else ''}"
        numpy_name = "numpy exact, norms precomputed"
        competitors = {
            "single": {"vorn": one_per_call(lambda q: index.search(q, INDEX_K, threads=1), queries),
                       numpy_name: one_per_call(numpy_one, queries)},
            "batch": {"vorn": lambda: index.search(queries, INDEX_K, threads=1),
                      numpy_name: lambda: numpy_batch(queries)},
        }
        recalls = {"vorn": truth.recall(index.search(queries, INDEX_K, threads=1)[1]), numpy_name: 1.0}
        if faiss is not None:
            faiss_modes, faiss_recalls = fastest_faiss(faiss_rabitq_settings(base, bits), queries, truth, label)
            for key in competitors:
                competitors[key] |= faiss_modes[key]
            recalls |= faiss_recalls
        for mode, key in (("one query per call", "single"), ("batch of 64 per call", "batch")):
            times = per_query(competitors[key])
            faiss_times = {name: t for name, t in times.items() if name.startswith("faiss")}
            shown = {"vorn": times["vorn"], numpy_name: times[numpy_name]}
            targets = {numpy_name: ">= 3x"} if bits < 8 else {}
            if faiss_times:  # the fastest faiss setting is the baseline
                fastest = min(faiss_times, key=faiss_times.get)
                shown[fastest] = faiss_times[fastest]
                targets[fastest] = ">= 5x" if bits < 8 else ">= 2x"
            index_report(f"RaBitQIndex.search, 100,000 x 128, {label}, {mode}", shown, recalls, "vorn", targets)
        threads_row(index, queries, label)
        nbytes_row(f"RaBitQIndex nbytes / len, d=128, {label}", index, "packed codes + 8 (two float factors)",
                   d * bits // 8 + 8)


def threads_row(index, queries: np.ndarray, label: str) -> None:
    """A batch of queries on two threads against the same on one: wall-clock time, interleaved. The task
    also says how many CPUs the two-thread search kept busy on average (process time over wall time):
    on a machine shared with other work, a second thread only helps when a second core is free."""
    two = lambda: index.search(queries, INDEX_K, threads=2)  # noqa: E731
    times = per_query({"vorn": two, "the same on 1 thread": lambda: index.search(queries, INDEX_K, threads=1)})
    cpu, wall = time.process_time(), time.perf_counter()
    for _ in range(REPEATS):
        two()
    busy = (time.process_time() - cpu) / (time.perf_counter() - wall)
    index_report(f"RaBitQIndex.search, {label}, batch of 64, threads=2 ({busy:.2f} CPUs busy)", times, {}, "vorn",
                 {"the same on 1 thread": ">= 1.7x"})


def nbytes_row(task: str, index, bound_name: str, bound: int) -> None:
    """Memory held per vector against a bound in bytes; the ratio bound / held is at least 1 when met."""
    held = index.nbytes / len(index)
    INDEX_ROWS.append((task, f"{held:.1f} B", None, bound_name, f"{bound} B", None, bound / held, ">= 1x"))


def bench_index_scaling() -> None:
    """The same search over 1,000,000 vectors against the first 100,000 of them, 4 bits, one query per
    call: the time should grow about tenfold (linear), not faster."""
    d = 128
    base, queries = clustered(1_000_000, d, seed=2027)
    quantizer = vorn.RaBitQQuantizer(d, seed=7, total_bits=4)
    quantizer.fit(base[:100_000])
    small, large = vorn_index.RaBitQIndex(quantizer), vorn_index.RaBitQIndex(quantizer)
    small.add(base[:100_000])
    large.add(base)  # every CPU: building is not what is timed
    del base
    # A plain sequential read of as many bytes as the large index holds: the memory floor of one scan.
    stream = np.ones(large.nbytes // 8, dtype=np.uint64)
    times = per_query({
        "vorn": one_per_call(lambda q: large.search(q, INDEX_K, threads=1), queries),
        "100,000": one_per_call(lambda q: small.search(q, INDEX_K, threads=1), queries),
        "read": lambda: [stream.sum() for _ in range(INDEX_QUERIES)],
    })
    task = "RaBitQIndex.search, 1,000,000 x 128, 4 bits, one query per call"
    # 10 x the 100,000 time is linear growth; the target allows 12 x, a ratio of 10 / 12.
    linear = "100,000 of them, time x 10 (linear growth)"
    index_report(task, {"vorn": times["vorn"], linear: 10 * times["100,000"]}, {}, "vorn",
                 {linear: ">= 0.833x (<= 12x the 100,000 time)"})
    floor = f"numpy sum over {large.nbytes / 1e6:.0f} MB (the index's bytes read once, in order)"
    index_report(task, {"vorn": times["vorn"], floor: times["read"]}, {}, "vorn", {})


def bench_index_binary() -> None:
    """BinaryIndex top-10 over 1,000,000 random 16-byte codes against faiss IndexBinaryFlat."""
    rng = np.random.default_rng(12)
    codes = rng.integers(0, 256, size=(1_000_000, 16), dtype=np.uint8)
    queries = rng.integers(0, 256, size=(INDEX_QUERIES, 16), dtype=np.uint8)
    index = vorn_index.BinaryIndex(128)
    index.add(codes)
    codes64, queries64 = codes.view(np.uint64), queries.view(np.uint64)
    # Every Hamming distance, for recall: distances tie a lot, and a tie with the 10th counts as found.
    exact = np.stack([np.bitwise_count(codes64 ^ q).sum(axis=1, dtype=np.uint8) for q in queries64])
    truth = demo.Truth(exact)
    recalls = {"vorn": truth.recall(index.search(queries, INDEX_K, threads=1)[1])}
    competitors = {"single": {"vorn": one_per_call(lambda q: index.search(q, INDEX_K, threads=1), queries)},
                   "batch": {"vorn": lambda: index.search(queries, INDEX_K, threads=1)}}
    faiss_name = "faiss IndexBinaryFlat"
    if faiss is not None:
        flat = faiss.IndexBinaryFlat(128)
        flat.add(codes)
        recalls[faiss_name] = truth.recall(flat.search(queries, INDEX_K)[1])
        competitors["single"][faiss_name] = one_per_call(lambda q: flat.search(q[None, :], INDEX_K), queries)
        competitors["batch"][faiss_name] = lambda: flat.search(queries, INDEX_K)
    for mode, key in (("one query per call", "single"), ("batch of 64 per call", "batch")):
        index_report(f"BinaryIndex.search, 1,000,000 codes of 16 B, {mode}", per_query(competitors[key]), recalls,
                     "vorn", {faiss_name: ">= 1.5x"})


def ternary_codes_dense(quantizer, base: np.ndarray) -> np.ndarray:
    """The -1 / 0 / +1 values of every base vector's code as a float32 matrix, from vorn's own codes."""
    dense = np.empty(base.shape, dtype=np.float32)
    for i, row in enumerate(base):
        dense[i] = quantizer.quantize(row).to_list()
    return dense


def bench_index_ternary() -> None:
    """TernaryIndex (cosine) at d = 384 against numpy's cosine over the same codes as a dense float32
    matrix, with each code's norm precomputed; and the memory per vector at d = 128 and 384."""
    for d in (128, 384):
        base, queries = clustered(100_000, d, seed=2028)
        threshold = float(np.float32(0.5 / np.sqrt(d)))  # the scale of a normalised vector's components
        quantizer = vorn.TernaryQuantizer(d, threshold_high=threshold, threshold_low=-threshold)
        quantizer.fit(base)  # the training mean, subtracted from every vector before quantizing
        index = vorn_index.TernaryIndex(quantizer)
        index.add(base)
        nbytes_row(f"TernaryIndex nbytes / len, d={d}", index, "packed codes + 4 (the norm)", d // 4 + 4)
        if d != 384:
            continue
        centred = (queries - base.mean(axis=0)).astype(np.float32)  # the codes are of centred vectors
        truth = demo.Truth(demo.cosine_distance(queries, base))
        dense = ternary_codes_dense(quantizer, base)
        nonzero = np.count_nonzero(dense, axis=1)
        inverse_norms = np.where(nonzero > 0, 1.0 / np.sqrt(np.maximum(nonzero, 1)), 0.0).astype(np.float32)
        scores = np.empty(len(base), dtype=np.float32)

        def numpy_one(q: np.ndarray) -> np.ndarray:
            np.matmul(dense, q, out=scores)
            np.multiply(scores, inverse_norms, out=scores)
            np.multiply(scores, np.float32(-1.0 / np.sqrt(q @ q)), out=scores)
            np.add(scores, np.float32(1.0), out=scores)  # cosine distance; a zero code is at 1
            top = np.argpartition(scores, INDEX_K - 1)[:INDEX_K]
            return top[np.argsort(scores[top])]

        numpy_name = "numpy cosine, dense float32 codes"
        recalls = {"vorn": truth.recall(index.search(centred, INDEX_K, threads=1)[1]),
                   numpy_name: truth.recall(np.stack([numpy_one(q) for q in centred]))}
        times = per_query({"vorn": one_per_call(lambda q: index.search(q, INDEX_K, threads=1), centred),
                           numpy_name: one_per_call(numpy_one, centred)})
        index_report("TernaryIndex.search (cosine), 100,000 x 384, one query per call", times, recalls, "vorn",
                     {numpy_name: ">= 3x"})


def target_met(ratio: float, target: str) -> str:
    """yes / NO for a target such as ">= 5x" (the ratio must reach it), empty without one."""
    if not target:
        return ""
    return "yes" if ratio >= float(target.split()[1].rstrip("x")) else "NO"


def print_index_table() -> None:
    def recall(value: float | None) -> str:
        return "" if value is None else f"{value:.3f}"

    header = ("task", "vorn", "recall@10", "baseline", "baseline time", "recall@10", "ratio", "target", "met")
    rows = [(task, vt, recall(vr), name, bt, recall(br), f"{ratio:.2f}x", target, target_met(ratio, target))
            for task, vt, vr, name, bt, br, ratio, target in INDEX_ROWS]
    print_markdown(header, rows)
    met = [row[-1] for row in rows if row[-1]]
    print(f"\n{met.count('yes')} of {len(met)} targets met")
    if FAISS_SCREENING:
        print("\nfaiss settings screened per query (one run of 8 single-query calls; those within twice the fastest"
              "\nwere timed in full, and the fastest of them is the baseline above):")
        for line in FAISS_SCREENING:
            print(f"  {line}")


def bench_index_open():
    """Opening a saved index memory-mapped (the arrays are mapped, not read) against reading it whole, both
    from the page cache (the file was just written): 1,000,000 x 128 at 4 bits, 72 MB of codes and
    factors. A RaBitQIndex also needs its quantizer's rotation: shared when an index of that dimension and
    seed is alive in the process (another shard, an earlier load), else rebuilt from the seed (0.6 ms at
    d = 128), which both ways of opening then pay. Rows for both cases; the BinaryIndex row
    opens a file of the same size that has no rotation at all."""
    import tempfile

    import vorn_index

    rng = np.random.default_rng(12)
    d, n = 128, 1_000_000
    quantizer = vorn.RaBitQQuantizer(d, 7, 4)
    quantizer.fit(rng.standard_normal((10_000, d), dtype=np.float32))
    rabitq = vorn_index.RaBitQIndex(quantizer)
    for _ in range(n // 100_000):
        rabitq.add(rng.standard_normal((100_000, d), dtype=np.float32))
    binary = vorn_index.BinaryIndex(8 * (d * 4 // 8 + 8))  # 72 B per code, as the 4-bit codes and two factors
    binary.add(rng.integers(0, 256, (n, binary.code_size), dtype=np.uint8))
    full = "vorn_index.load(path): reads the arrays"
    target = {full: ">= 100x (mapped in < 1% of a full load)"}

    def open_row(path: str, what: str, targets: dict) -> None:
        times = interleaved({"mmap": lambda: vorn_index.load(path, mmap=True), "load": lambda: vorn_index.load(path)}, 3)
        megabytes = os.path.getsize(path) / 1e6
        report(f"open a saved {what} ({megabytes:.0f} MB): load(path, mmap=True)",
               {"mmap": times["mmap"], full: times["load"]}, "mmap", targets)

    with tempfile.TemporaryDirectory() as directory:
        rabitq_path, binary_path = os.path.join(directory, "rabitq"), os.path.join(directory, "binary")
        rabitq.save(rabitq_path)
        binary.save(binary_path)
        del rabitq, binary, quantizer
        # Another index of the same quantizer is alive (a mapped one, 17 us to open): every open shares its
        # rotation, as the shards of one quantizer do.
        held = vorn_index.load(rabitq_path, mmap=True)
        open_row(rabitq_path, "RaBitQIndex, 1,000,000 x 128 at 4 bits, rotation held in the process", target)
        del held
        # Nothing holds the rotation any more: every open builds it anew, as the first open in a process does.
        open_row(rabitq_path, "RaBitQIndex, 1,000,000 x 128 at 4 bits, first open in a process", {})
        open_row(binary_path, "BinaryIndex, 1,000,000 codes of 72 B (no rotation)", {})


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--floor", help="path of the native Hamming floor program")
    parser.add_argument("--variants", help="path of the native kernel_variants program")
    parser.add_argument("--only", choices=("calls", "index"),
                        help="run only the per-call rows of vorn, or only the whole-set search rows of vorn_index")
    args = parser.parse_args()

    print(f"vorn {vorn.__version__} benchmarks, medians of {REPEATS} interleaved runs, {time.strftime('%Y-%m-%d')}")
    print(f"CPU: {cpu_name()} ({os.cpu_count()} logical cores, {len(os.sched_getaffinity(0))} usable)")
    print(f"load average at the start: {load_average()}")
    print(f"numpy {np.__version__}, BLAS: {blas_name()}")
    print(f"faiss: {f'{faiss.__version__}, {faiss.omp_get_max_threads()} OpenMP thread(s)' if faiss else 'not installed'}")
    print(f"Python {platform.python_version()}")
    print("vorn kernels (variant run; variants this CPU lacks, not measured):")
    for line in kernel_variants(args.variants):
        print(f"  {line}")
    print()

    if args.only != "index":
        # The six tasks of the main table first, then the quantize rows and the remaining per-call rows.
        bench_rotation_construction(args.variants)
        bench_hamming_batch(args.floor)
        bench_hamming_list()
        bench_batch_asymmetric_l2()
        bench_ternary_quantize()
        bench_ternary_cosine()
        bench_hamming_single()
        bench_asymmetric_l2_single()
        bench_estimate()
        bench_quantize_bits()
        bench_quantized_vector_bytes()
        bench_estimate_repeated_query()
    if args.only != "calls":
        bench_index_rabitq()
        bench_index_scaling()
        bench_index_binary()
        bench_index_ternary()
        bench_index_open()

    if ROWS:
        print_table(("task", "vorn", "baseline", "baseline time", "ratio", "target"), ROWS)
    if INDEX_ROWS:
        print("\nvorn_index: k-NN over a whole set, k = 10, per query (recall@10 against exact search)\n")
        print_index_table()
        print_lane_scan_levels(args.variants)
    print(f"load average at the end: {load_average()}")


def load_average() -> str:
    return ", ".join(f"{x:.2f}" for x in os.getloadavg()) + " (1, 5, 15 minutes)"


def print_table(header: tuple, rows: list) -> None:
    print_markdown(header, [(task, vt, name, bt, f"{ratio:.2f}x", target) for task, vt, name, bt, ratio, target in rows])


def print_markdown(header: tuple, rows: list) -> None:
    """A Markdown table, padded so that it also reads well in a terminal."""
    cells = [header] + rows
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for n, row in enumerate(cells):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


if __name__ == "__main__":
    main()
