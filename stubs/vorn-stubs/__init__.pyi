# Type stubs for the vorn extension module (a single shared library, so the types ship as this
# stub-only package next to it). The four classes report __module__ "builtins" at run time; type
# checkers still see them as vorn.QuantizedVector and so on.
#
# Input aliases follow what the module converts:
# - float vectors: any sequence of numbers (floats, ints, NumPy scalars, bytes) or a 1-D NumPy
#   array; float32 arrays are copied in one block, anything else element by element;
# - integer codes: bytes, bytearray, a sequence of ints or a 1-D integer NumPy array (0-255 for
#   packed bytes, 0-65535 for the codes of multibit_inner_product);
# - training data: a 2-D float32 array of shape (n, dimension), or a flat float vector together
#   with num_vectors.
# A str is refused wherever a vector is expected (it is a Sequence to the type checker, not to
# vorn), and array shapes and dtypes beyond these kinds are checked at run time only.

from collections.abc import Callable, Sequence
from typing import Any, Final, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

_Number: TypeAlias = SupportsFloat | SupportsIndex
_FloatVector: TypeAlias = Sequence[_Number] | npt.NDArray[np.floating[Any]] | npt.NDArray[np.integer[Any]]
# bytes and bytearray are sequences of ints too.
_IntVector: TypeAlias = Sequence[SupportsIndex] | npt.NDArray[np.integer[Any]]
# A list of codes, or a 2-D uint8 array read row by row.
_CodeList: TypeAlias = Sequence[_IntVector] | npt.NDArray[np.integer[Any]]
# What __reduce__ gives pickle: the module's private rebuild function (vorn._rebuild, not part of the
# API), and its arguments, the class name and the object's state.
_Reduction: TypeAlias = tuple[Callable[[str, bytes], object], tuple[str, bytes]]

__version__: Final[str]
__all__ = [
    "__version__",
    "pack_binary",
    "unpack_binary",
    "hamming_distance",
    "asymmetric_inner_product",
    "asymmetric_l2_squared",
    "multibit_inner_product",
    "batch_hamming_distances",
    "batch_asymmetric_l2",
    "QuantizedVector",
    "RaBitQQuantizer",
    "TernaryVector",
    "TernaryQuantizer",
    "ternary_inner_product",
    "ternary_cosine_similarity",
    "ternary_asymmetric_inner_product",
    "ternary_asymmetric_cosine_distance",
    "ternary_hamming",
]

# ---- packed 1-bit codes

def pack_binary(codes: _IntVector) -> npt.NDArray[np.uint8]: ...
def unpack_binary(packed: _IntVector, dim: SupportsIndex) -> npt.NDArray[np.uint8]: ...

# Codes of different lengths are compared over their common prefix.
def hamming_distance(a: _IntVector, b: _IntVector) -> int: ...
def batch_hamming_distances(query: _IntVector, codes: _CodeList) -> npt.NDArray[np.uint32]: ...
def asymmetric_inner_product(query: _FloatVector, codes: _IntVector) -> float: ...
def asymmetric_l2_squared(query: _FloatVector, codes: _IntVector) -> float: ...
def batch_asymmetric_l2(query: _FloatVector, codes: _CodeList) -> npt.NDArray[np.float32]: ...

# `codes` holds one unsigned 16-bit integer per dimension (QuantizedVector.codes, for example).
def multibit_inner_product(query: _FloatVector, codes: _IntVector, total_bits: SupportsIndex) -> float: ...

# ---- RaBitQ

@final
class QuantizedVector:
    # No constructor: instances come from RaBitQQuantizer.quantize only (calling the class raises
    # TypeError). Like typeshed for such classes, the stub declares no __new__.
    @property
    def dimension(self) -> int: ...
    @property
    def ex_bits(self) -> int: ...
    @property
    def delta(self) -> float: ...
    @property
    def vl(self) -> float: ...
    @property
    def f_add(self) -> float: ...
    @property
    def f_rescale(self) -> float: ...
    @property
    def f_error(self) -> float: ...
    @property
    def residual_norm(self) -> float: ...
    @property
    def binary_codes(self) -> bytes: ...
    @property
    def extended_codes(self) -> bytes: ...
    @property
    def codes(self) -> list[int]: ...
    def __reduce__(self) -> _Reduction: ...

@final
class RaBitQQuantizer:
    def __new__(cls, dimension: SupportsIndex, seed: SupportsIndex, total_bits: SupportsIndex = 4) -> RaBitQQuantizer: ...
    def fit(self, vectors: _FloatVector, num_vectors: SupportsIndex | None = None) -> None: ...
    def set_centroid(self, centroid: _FloatVector) -> None: ...
    def quantize(self, vector: _FloatVector) -> QuantizedVector: ...
    def approximate_l2_sqr(self, query: _FloatVector, quantized: QuantizedVector) -> float: ...
    def approximate_distance(self, query: _FloatVector, quantized: QuantizedVector) -> float: ...
    def __reduce__(self) -> _Reduction: ...

# ---- ternary

@final
class TernaryVector:
    # No constructor: instances come from TernaryQuantizer.quantize only.
    @property
    def dimension(self) -> int: ...
    @property
    def original_norm(self) -> float: ...
    @property
    def sparsity(self) -> float: ...
    @property
    def memory_bytes(self) -> int: ...
    def get(self, idx: SupportsIndex) -> int: ...
    def to_list(self) -> list[int]: ...
    def __reduce__(self) -> _Reduction: ...

@final
class TernaryQuantizer:
    def __new__(
        cls,
        dimension: SupportsIndex,
        threshold_high: _Number = 0.3,
        threshold_low: _Number = ...,  # -0.3; the runtime signature spells this default "..."
        normalize: bool | np.bool_ = True,
        target_sparsity: _Number | None = None,
    ) -> TernaryQuantizer: ...
    def fit(self, vectors: _FloatVector, num_vectors: SupportsIndex | None = None) -> None: ...
    def quantize(self, vector: _FloatVector) -> TernaryVector: ...
    def __reduce__(self) -> _Reduction: ...

# Mismatched dimensions are not errors here: ternary_hamming gives None, the inner products 0,
# the cosine similarity 0.0 and the asymmetric cosine distance 1.0.
def ternary_inner_product(a: TernaryVector, b: TernaryVector) -> int: ...
def ternary_cosine_similarity(a: TernaryVector, b: TernaryVector) -> float: ...
def ternary_asymmetric_inner_product(query: _FloatVector, quantized: TernaryVector) -> float: ...
def ternary_asymmetric_cosine_distance(query: _FloatVector, quantized: TernaryVector) -> float: ...
def ternary_hamming(a: TernaryVector, b: TernaryVector) -> int | None: ...
