"""Cauchy Reed-Solomon erasure coding in bitmatrix form, on the CPU engine.

Two levels:

- ``Plan``: code the caller's buffers in place, with no copy. ``Plan.encode``
  computes m coding devices from k data devices; ``Plan.decode`` rebuilds the
  devices its erasure list names from the others. ``run`` takes a (k, size)
  array (each row contiguous) or a list of k buffers, and lets the GIL go while
  the engine runs.
- ``Codec``: bytes in, k + m self-describing fragments out; ``decode`` takes
  any k of them, in any order, and checks every one.
- ``encode_file``, ``decode_file``, ``verify_file``: files coded by the
  command-line tools themselves, into the tools' object format.

Every failure is a ``vaskel.Error``; the subclasses say what kind.
"""

from ._vaskel import (
    __version__,
    FRAGMENT_HEADER_SIZE,
    FRAGMENT_VERSION,
    Codec,
    DamagedFragmentError,
    DamagedFragmentWarning,
    Error,
    ForeignFragmentError,
    OutOfMemoryError,
    ParameterError,
    Plan,
    TooManyLossesError,
    cauchy_bitmatrix,
    device_name,
    fragment_info,
    set_threads,
)
from ._files import EncodedFile, VerifiedFile, decode_file, encode_file, verify_file

__all__ = [
    "FRAGMENT_HEADER_SIZE",
    "FRAGMENT_VERSION",
    "Codec",
    "DamagedFragmentError",
    "DamagedFragmentWarning",
    "EncodedFile",
    "Error",
    "ForeignFragmentError",
    "OutOfMemoryError",
    "ParameterError",
    "Plan",
    "TooManyLossesError",
    "VerifiedFile",
    "cauchy_bitmatrix",
    "decode_file",
    "device_name",
    "encode_file",
    "fragment_info",
    "set_threads",
    "verify_file",
]
