# Types of the vaskel package; the docstrings are the objects' own (help()).
from collections.abc import Iterable, Sequence
from os import PathLike
from typing import NamedTuple, Optional, TypedDict, Union, overload

from typing_extensions import Buffer

_Devices = Union[Buffer, Sequence[Buffer]]
_Bitmatrix = Union[Sequence[Sequence[int]], Sequence[int], None]

__version__: str
FRAGMENT_HEADER_SIZE: int
FRAGMENT_VERSION: int

class Error(Exception): ...
class ParameterError(Error, ValueError): ...
class TooManyLossesError(Error): ...
class DamagedFragmentError(Error):
    position: Optional[int]
    index: Optional[int]

class DamagedFragmentWarning(UserWarning):
    position: Optional[int]
    index: Optional[int]

class ForeignFragmentError(Error): ...
class OutOfMemoryError(Error, MemoryError): ...

def cauchy_bitmatrix(k: int, m: int, w: int = 8) -> list[list[int]]: ...
def set_threads(threads: int) -> None: ...
def device_name() -> str: ...

class FragmentInfo(TypedDict):
    k: int
    m: int
    w: int
    packetsize: int
    length: int
    index: int
    object_id: int
    crc32c: int
    header_size: int

def fragment_info(fragment: Buffer) -> FragmentInfo: ...

class Plan:
    @staticmethod
    def encode(k: int, m: int, w: int, packetsize: int, bitmatrix: _Bitmatrix = None) -> Plan: ...
    @staticmethod
    def decode(
        k: int, m: int, w: int, packetsize: int, erasures: Iterable[int], bitmatrix: _Bitmatrix = None
    ) -> Plan: ...
    def run(self, data: _Devices, coding: _Devices, threads: int = 0) -> None: ...
    @property
    def k(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def w(self) -> int: ...
    @property
    def packetsize(self) -> int: ...
    @property
    def stripe_size(self) -> int: ...
    @property
    def erasures(self) -> tuple[int, ...]: ...
    @property
    def decoding(self) -> bool: ...

class Codec:
    def __init__(self, k: int, m: int, w: int = 8, packetsize: int = 256) -> None: ...
    def encode(
        self, data: Buffer, threads: int = 0, *, rows: Optional[Iterable[int]] = None, reuse: bool = False
    ) -> list[bytes]: ...
    def encode_into(self, data: Buffer, fragments: Sequence[Buffer], threads: int = 0) -> None: ...
    @overload
    def decode(self, fragments: Iterable[Buffer]) -> bytes: ...
    @overload
    def decode(self, fragments: Iterable[Buffer], *, ranges: Iterable[tuple[int, int]]) -> list[bytes]: ...
    def reconstruct(self, fragments: Iterable[Buffer], indexes: Iterable[int]) -> list[bytes]: ...
    def update(self, fragments: Sequence[Buffer], offset: int, data: Buffer, threads: int = 0) -> None: ...
    def fragments_needed(self, missing: Iterable[int], exclude: Iterable[int] = ()) -> list[int]: ...
    def check_fragment(self, fragment: Buffer) -> FragmentInfo: ...
    def fragment_size(self, length: int) -> int: ...
    @property
    def k(self) -> int: ...
    @property
    def m(self) -> int: ...
    @property
    def w(self) -> int: ...
    @property
    def packetsize(self) -> int: ...



_Path = Union[str, PathLike[str]]

class EncodedFile(NamedTuple):
    coding_dir: str
    pieces: list[str]
    metadata: str
    checksums: str
    report: str

class VerifiedFile(NamedTuple):
    state: str
    report: str
    stale: str = ""

def encode_file(
    path: _Path, k: int, m: int, w: int = 8, packetsize: int = 256, size_per_split: Optional[int] = None,
    *, coding_dir: Optional[_Path] = None, spread: Optional[Sequence[_Path]] = None
) -> EncodedFile: ...
def decode_file(
    path: _Path, *, output: Optional[_Path] = None, coding_dir: Optional[_Path] = None, engine: Optional[str] = None,
    spread: Optional[Sequence[_Path]] = None
) -> str: ...
def verify_file(
    path: _Path, *, coding_dir: Optional[_Path] = None, spread: Optional[Sequence[_Path]] = None
) -> VerifiedFile: ...

__all__: list[str]
