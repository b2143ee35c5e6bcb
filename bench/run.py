"""vorn benchmarks: each task timed against the strongest baseline a user would otherwise write.

Every competitor of a task runs in the same process, interleaved, several times; the table shows
medians and the ratio baseline time / vorn time (above 1 means vorn is faster). Baselines run on one
thread, like vorn: numpy on OpenBLAS with one thread, faiss with one OpenMP thread. Forms a baseline
can precompute once (a +-1 matrix, a decoded vector, a trained index) are built outside the timing.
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
import timeit  # noqa: E402

import numpy as np  # noqa: E402

import vorn  # noqa: E402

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


def bench_index_open():
    """Opening a saved index memory-mapped (the arrays are mapped, not read) against reading it whole, both
    from the page cache (the file was just written): 1,000,000 x 128 at 4 bits, 72 MB of codes and
    factors. Both rebuild the quantizer's rotation from the seed, a fixed cost; the BinaryIndex row opens
    a file of the same size that has no rotation, which isolates what mapping saves."""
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
    with tempfile.TemporaryDirectory() as directory:
        for name, index in (("RaBitQIndex", rabitq), ("BinaryIndex", binary)):
            path = os.path.join(directory, name)
            index.save(path)
            megabytes = os.path.getsize(path) / 1e6
            times = interleaved({"mmap": lambda p=path: vorn_index.load(p, mmap=True),
                                 "load": lambda p=path: vorn_index.load(p)}, 3)
            full = "vorn_index.load(path): reads the arrays"
            what = "1,000,000 x 128 at 4 bits" if name == "RaBitQIndex" else "1,000,000 codes of 72 B, no rotation"
            report(f"open a saved {name}, {what} ({megabytes:.0f} MB): load(path, mmap=True)",
                   {"mmap": times["mmap"], full: times["load"]}, "mmap",
                   {full: ">= 100x (mapped in < 1% of a full load)"} if name == "RaBitQIndex" else {})
        del rabitq, binary


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--floor", help="path of the native Hamming floor program")
    parser.add_argument("--variants", help="path of the native kernel_variants program")
    args = parser.parse_args()

    print(f"vorn {vorn.__version__} benchmarks, medians of {REPEATS} interleaved runs")
    print(f"CPU: {cpu_name()} ({os.cpu_count()} logical cores)")
    print(f"numpy {np.__version__}, BLAS: {blas_name()}")
    print(f"faiss: {f'{faiss.__version__}, {faiss.omp_get_max_threads()} OpenMP thread(s)' if faiss else 'not installed'}")
    print(f"Python {platform.python_version()}")
    print("vorn kernels (variant run; variants this CPU lacks, not measured):")
    for line in kernel_variants(args.variants):
        print(f"  {line}")
    print()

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
    bench_index_open()

    print_table(("task", "vorn", "baseline", "baseline time", "ratio", "target"), ROWS)


def print_table(header: tuple, rows: list) -> None:
    """A Markdown table, padded so that it also reads well in a terminal."""
    cells = [header] + [(task, vt, name, bt, f"{ratio:.2f}x", target) for task, vt, name, bt, ratio, target in rows]
    widths = [max(len(row[i]) for row in cells) for i in range(len(header))]
    for n, row in enumerate(cells):
        print("| " + " | ".join(c.ljust(w) for c, w in zip(row, widths)) + " |")
        if n == 0:
            print("|" + "|".join("-" * (w + 2) for w in widths) + "|")


if __name__ == "__main__":
    main()
