"""Files coded as the command-line tools code them: the tools themselves.

The functions run the package's own vaskelEncoder and vaskelDecoder (in
vaskel/bin/), so that an object written from Python is the tools' object in
every byte (pieces, metadata file, checksum file, lock, atomic commit) and
either side reads what the other wrote. A tool that fails ends its own
process, not the interpreter: its message comes back as a vaskel.Error.
"""

import operator
import os
import re
import subprocess
from pathlib import Path
from collections.abc import Sequence
from typing import NamedTuple, Optional, Union

from ._vaskel import Error, ParameterError, TooManyLossesError, _coding_file_names

_BIN = Path(__file__).resolve().parent / "bin"
PathLike = Union[str, "os.PathLike[str]"]


class EncodedFile(NamedTuple):
    """What encode_file wrote: the pieces (data, then coding), the metadata
    and checksum files, and the encoder's report."""

    coding_dir: str
    pieces: list
    metadata: str
    checksums: str
    report: str


class VerifiedFile(NamedTuple):
    """What verify_file found: "intact", "repairable" or "beyond repair",
    and the decoder's report (one line a file, then the verdict). stale:
    when the file the object was encoded from is still there and holds other
    bytes since, what changed ("clip.raw modified since it was encoded
    (...)"); empty otherwise. The pieces then protect its old bytes."""

    state: str
    report: str
    stale: str = ""


def _argument(path: PathLike) -> str:
    # A leading '-' would read as an option, or as the encoder's -SIZE.
    text = os.fspath(path)
    if not isinstance(text, str):
        raise ParameterError(f"a path as bytes is not taken: {text!r}")
    if not text:
        raise ParameterError("the path is empty")
    return "./" + text if text.startswith("-") else text


def _coding_dir(argument: str, coding_dir: Optional[PathLike]) -> str:
    # Coding/ beside the file unless told otherwise: where the tools put it
    # when they run in the file's directory, and not wherever this process
    # happens to be.
    if coding_dir is not None:
        return os.fspath(coding_dir)
    return os.path.join(os.path.dirname(os.path.abspath(argument)), "Coding")


def _places(argument: str, coding_dir: Optional[PathLike], spread: Optional[Sequence[PathLike]]) -> list:
    """The tools' options for where an object's files are, and its directories."""
    if spread is None:
        directory = _coding_dir(argument, coding_dir)
        return ["--coding-dir", directory], [directory]
    if coding_dir is not None:
        raise ParameterError("coding_dir and spread are each a place for the pieces: give one of them")
    if isinstance(spread, (str, bytes)) or not isinstance(spread, Sequence):
        raise ParameterError(f"spread is {type(spread).__name__}, not a list of directories")
    directories = [os.fspath(d) for d in spread]
    if not directories:
        raise ParameterError("spread lists no directory")
    for d in directories:
        if not isinstance(d, str) or not d:
            raise ParameterError(f"spread holds {d!r}, not the path of a directory")
        if "," in d:
            raise ParameterError(f"spread holds {d!r}: the tools' --spread list is split at commas")
    return ["--spread", ",".join(directories)], directories


def _number(value, name: str) -> str:
    try:
        return str(operator.index(value))
    except TypeError:
        raise ParameterError(f"{name} is {type(value).__name__}, not an int") from None


def _run(tool: str, arguments: list, statuses=(0,)) -> subprocess.CompletedProcess:
    done = subprocess.run([str(_BIN / tool), *arguments], stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          errors="replace")
    if done.returncode not in statuses:
        _raise(tool, done)
    return done


def _raise(tool: str, done: subprocess.CompletedProcess):
    lines = [line for line in done.stderr.splitlines()
             if line and not line.startswith(f"{tool}: ") and not line.startswith(("Lost ", "Repaired ", "Rebuilt "))]
    message = "\n".join(lines) or f"{tool} ended with status {done.returncode}"
    if any(line.startswith("usage:") for line in lines):
        raise ParameterError(f"{tool}: " + "\n".join(line for line in lines if not line.startswith("usage:")))
    if "can be rebuilt" in message or "cannot rebuild" in message or "beyond repair" in message:
        raise TooManyLossesError(f"{tool}: {message}")
    raise Error(f"{tool}: {message}")


def encode_file(path: PathLike, k: int, m: int, w: int = 8, packetsize: int = 256,
                size_per_split: Optional[int] = None, *, coding_dir: Optional[PathLike] = None,
                spread: Optional[Sequence[PathLike]] = None) -> EncodedFile:
    """Codes the file at `path` into k data and m coding pieces, as vaskelEncoder does: the pieces,
    the metadata file and the checksum file go to coding_dir (Coding/ beside the file when not
    given), renamed into place only once all are whole, under the object's lock. spread, in place
    of coding_dir, lists directories (a disk each, say) to put piece i in the (i mod n)th of, each
    with the metadata and checksum files, committed as one, as --spread does. w and packetsize
    are adjusted as the encoder adjusts them (w raised until GF(2^w) holds k + m points,
    packetsize rounded up to a multiple of 8); size_per_split, bytes per piece, defaults to as few
    as the file needs. coding_dir, metadata and checksums name the first directory's."""
    argument = _argument(path)
    options, directories = _places(argument, coding_dir, spread)
    numbers = [_number(k, "k"), _number(m, "m"), _number(w, "w"), _number(packetsize, "packetsize")]
    if size_per_split is not None:
        numbers.append(_number(size_per_split, "size_per_split"))
    done = _run("vaskelEncoder", [*options, "--", argument, *numbers])
    k, m = operator.index(k), operator.index(m)
    names = [_coding_file_names(d, argument, k, m) for d in directories]
    pieces = [names[i % len(names)]["pieces"][i] for i in range(k + m)]
    if not os.path.isfile(names[0]["metadata"]):
        raise Error(f"vaskelEncoder reported success but wrote no {names[0]['metadata']}: {done.stderr.strip()}")
    return EncodedFile(directories[0], pieces, names[0]["metadata"], names[0]["checksums"], done.stdout)


def decode_file(path: PathLike, *, output: Optional[PathLike] = None, coding_dir: Optional[PathLike] = None,
                engine: Optional[str] = None, spread: Optional[Sequence[PathLike]] = None) -> str:
    """Restores the file that encode_file (or vaskelEncoder) coded from `path`, as vaskelDecoder
    does: every block of every piece checked against the checksum file, up to m lost or damaged
    pieces (or blocks of them) rebuilt and written back, and the file written to `output`
    (default: <name>_decoded<.ext> in the coding directory, the first of spread's that is there). Returns the
    path written. engine: "cpu" (the default where no GPU answers), "gm", "sm" or "sssm".
    spread: the directories encode_file spread the object over, in place of coding_dir."""
    argument = _argument(path)
    options, directories = _places(argument, coding_dir, spread)
    if output is not None:
        output = os.fspath(output)
        options += ["--output", "./" + output if output.startswith("-") else output]
    tail = [argument] if engine is None else [argument, str(engine)]
    _run("vaskelDecoder", [*options, "--", *tail])
    if output is not None:
        return output
    # Beside the pieces, in the first of the directories that is there, as the decoder puts it.
    home = next((d for d in directories if os.path.exists(d)), directories[-1])
    return _coding_file_names(home, argument, 1, 1)["decoded"]


def verify_file(path: PathLike, *, coding_dir: Optional[PathLike] = None,
                spread: Optional[Sequence[PathLike]] = None) -> VerifiedFile:
    """Checks every block of every piece of the object coded from `path` and writes nothing, as
    vaskelDecoder --verify does (spread: as decode_file's)."""
    argument = _argument(path)
    options, _ = _places(argument, coding_dir, spread)
    done = _run("vaskelDecoder", ["--verify", *options, "--", argument], statuses=(0, 1, 2, 3))
    if done.returncode == 1 and not re.search(r"^Object .*: beyond repair", done.stdout, re.M):
        _raise("vaskelDecoder", done)  # a failure, not a verdict
    # 3: intact, but the file has changed since it was encoded.
    stale = re.search(r"^stale: (.*)$", done.stdout, re.M)
    return VerifiedFile({0: "intact", 2: "repairable", 3: "intact"}.get(done.returncode, "beyond repair"), done.stdout,
                        stale.group(1) if stale else "")
