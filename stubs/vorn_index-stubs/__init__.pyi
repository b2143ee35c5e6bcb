# Type stubs for the vorn_index extension module: k-nearest-neighbour search over whole sets of vorn
# codes. Like vorn, the module is a single shared library, so its types ship as this stub-only package.
#
# Input aliases follow what the module converts:
# - rows of numbers (vectors to add, queries, rows to re-rank): a 2-D NumPy array of any float or
#   integer dtype and any layout (np.memmap included; float32 C-ordered arrays are read in place), or
#   a sequence of rows; a query may also be one 1-D vector;
# - packed codes: a 2-D uint8 array of shape (n, code_size), or a sequence of rows, each bytes,
#   bytearray, a 1-D uint8 array or a sequence of ints; a query code may also be one row.
# Shapes and dtypes beyond these kinds are checked at run time only.

from collections.abc import Iterable, Sequence
from typing import Any, Final, Literal, SupportsFloat, SupportsIndex, TypeAlias, final

import numpy as np
import numpy.typing as npt

import vorn

_Number: TypeAlias = SupportsFloat | SupportsIndex
_Vector: TypeAlias = Sequence[_Number] | npt.NDArray[np.floating[Any]] | npt.NDArray[np.integer[Any]]
_Rows: TypeAlias = npt.NDArray[np.floating[Any]] | npt.NDArray[np.integer[Any]] | Sequence[_Vector]
_Queries: TypeAlias = _Rows | Sequence[_Number]
_Code: TypeAlias = bytes | bytearray | Sequence[SupportsIndex] | npt.NDArray[np.uint8]
_CodeRows: TypeAlias = npt.NDArray[np.uint8] | Sequence[_Code]
_CodeQueries: TypeAlias = _CodeRows | bytes | bytearray
# (distances, ids), both of shape (nq, k); a row that runs short of codes ends with id -1.
_Answer: TypeAlias = tuple[npt.NDArray[np.float32], npt.NDArray[np.int64]]

__version__: Final[str]
__all__ = ["__version__", "RaBitQIndex", "TernaryIndex", "BinaryIndex"]

@final
class RaBitQIndex:
    def __new__(cls, quantizer: vorn.RaBitQQuantizer) -> RaBitQIndex: ...
    @property
    def dimension(self) -> int: ...
    @property
    def total_bits(self) -> int: ...
    @property
    def seed(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
    def add(self, vectors: _Rows, *, threads: SupportsIndex | None = None) -> None: ...
    def add_codes(self, codes: Iterable[vorn.QuantizedVector]) -> None: ...
    # rerank: the original rows, one per id (len(index) rows of `dimension` values).
    def search(
        self,
        queries: _Queries,
        k: SupportsIndex,
        *,
        rerank: _Rows | None = None,
        candidates: SupportsIndex | None = None,
        threads: SupportsIndex | None = None,
    ) -> _Answer: ...

@final
class TernaryIndex:
    def __new__(cls, quantizer: vorn.TernaryQuantizer, metric: Literal["cosine", "ip"] = "cosine") -> TernaryIndex: ...
    @property
    def dimension(self) -> int: ...
    @property
    def metric(self) -> Literal["cosine", "ip"]: ...
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
    def add(self, vectors: _Rows, *, threads: SupportsIndex | None = None) -> None: ...
    def add_codes(self, codes: Iterable[vorn.TernaryVector]) -> None: ...
    def search(self, queries: _Queries, k: SupportsIndex, *, threads: SupportsIndex | None = None) -> _Answer: ...

@final
class BinaryIndex:
    def __new__(cls, nbits: SupportsIndex) -> BinaryIndex: ...
    @property
    def nbits(self) -> int: ...
    @property
    def code_size(self) -> int: ...
    @property
    def nbytes(self) -> int: ...
    def __len__(self) -> int: ...
    def add(self, codes: _CodeRows) -> None: ...
    # Hamming distances as int32, equal to vorn.hamming_distance.
    def search(
        self, codes: _CodeQueries, k: SupportsIndex, *, threads: SupportsIndex | None = None
    ) -> tuple[npt.NDArray[np.int32], npt.NDArray[np.int64]]: ...
