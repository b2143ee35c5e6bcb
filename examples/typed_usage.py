"""A small vorn program as a type-checked project would write it.

CI runs `mypy --strict` on this file against the installed stubs; the assert_type calls pin the
types the stubs give (they cost nothing at run time), and the script also runs:

    python3.14 examples/typed_usage.py
"""

from __future__ import annotations

import copy
import pickle
from typing import assert_type

import numpy as np
import numpy.typing as npt

import vorn


def nearest(quantizer: vorn.RaBitQQuantizer, query: npt.NDArray[np.float32],
            codes: list[vorn.QuantizedVector], k: int) -> list[int]:
    """Indexes of the k codes with the smallest estimated squared distance to the query."""
    estimates = [quantizer.approximate_l2_sqr(query, code) for code in codes]
    return sorted(range(len(codes)), key=estimates.__getitem__)[:k]


def main() -> None:
    rng = np.random.default_rng(7)
    base = rng.standard_normal((500, 32)).astype(np.float32)
    query = base[3] + np.float32(0.01)

    quantizer = vorn.RaBitQQuantizer(32, seed=7, total_bits=4)
    quantizer.fit(base)
    codes = [quantizer.quantize(row) for row in base]
    assert_type(codes[0], vorn.QuantizedVector)
    assert_type(codes[0].binary_codes, bytes)
    assert_type(codes[0].codes, list[int])
    assert_type(quantizer.approximate_distance(query.tolist(), codes[0]), float)
    print("RaBitQ 4 bits, 5 nearest of row 3:", nearest(quantizer, query, codes, 5))

    # Quantizers and codes pickle and copy; a copy gives the same codes, bit for bit.
    copied = copy.deepcopy(quantizer)
    assert_type(copied, vorn.RaBitQQuantizer)
    restored: vorn.QuantizedVector = pickle.loads(pickle.dumps(codes[0]))
    assert restored.codes == copied.quantize(base[0]).codes == codes[0].codes

    ternary = vorn.TernaryQuantizer(32, normalize=False, target_sparsity=0.5)
    ternary.fit(base)
    t = ternary.quantize(base[0])
    assert_type(t.to_list(), list[int])
    hamming: int | None = vorn.ternary_hamming(t, ternary.quantize(base[1]))
    print("ternary:", t, "hamming to row 1:", hamming)

    packed = vorn.pack_binary([1, 0, 1, 1])
    assert_type(packed, npt.NDArray[np.uint8])
    distances = vorn.batch_hamming_distances(packed, [b"\x00", bytes(packed), [0xFF]])
    assert_type(distances, npt.NDArray[np.uint32])
    print("packed:", packed.tolist(), "Hamming distances:", distances.tolist(), "vorn", vorn.__version__)


if __name__ == "__main__":
    main()
