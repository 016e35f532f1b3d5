"""encode_file, decode_file and verify_file: the tools' objects, from Python
and the command line alike."""

import os
import shutil
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vaskel

BUILD = os.environ.get("VASKEL_BUILD_DIR")


@pytest.fixture
def sample(rng, tmp_path):
    path = tmp_path / "clip.raw"
    data = rng.integers(0, 256, 200_003, dtype=np.uint8).tobytes()
    path.write_bytes(data)
    return path, data


def test_round_trip_through_lost_pieces(sample):
    path, data = sample
    encoded = vaskel.encode_file(path, 4, 2, 8, 256)
    assert encoded.coding_dir == str(path.parent / "Coding")
    assert [Path(p).name for p in encoded.pieces] == [f"clip_{n}.raw" for n in ("k1", "k2", "k3", "k4", "m1", "m2")]
    assert Path(encoded.metadata).is_file() and Path(encoded.checksums).is_file()
    assert "Encoding Time" in encoded.report
    fragments = vaskel.Codec(4, 2, 8, 256).encode(data)
    assert [Path(p).read_bytes() for p in encoded.pieces] == [f[vaskel.FRAGMENT_HEADER_SIZE:] for f in fragments]

    os.remove(encoded.pieces[1])
    os.remove(encoded.pieces[4])
    decoded = vaskel.decode_file(path)
    assert decoded == str(path.parent / "Coding" / "clip_decoded.raw")
    assert Path(decoded).read_bytes() == data
    assert Path(encoded.pieces[1]).is_file()  # written back
    assert vaskel.verify_file(path).state == "intact"


def test_verify_tells_intact_repairable_and_beyond_repair(sample):
    path, data = sample
    encoded = vaskel.encode_file(path, 3, 2)
    assert vaskel.verify_file(path) == vaskel.VerifiedFile("intact", vaskel.verify_file(path).report)
    piece = Path(encoded.pieces[0])
    damaged = bytearray(piece.read_bytes())
    damaged[1000] ^= 1
    piece.write_bytes(bytes(damaged))
    verdict = vaskel.verify_file(path)
    assert verdict.state == "repairable" and "damaged" in verdict.report
    os.remove(encoded.pieces[1])
    os.remove(encoded.pieces[2])
    assert vaskel.verify_file(path).state == "beyond repair"
    with pytest.raises(vaskel.TooManyLossesError):
        vaskel.decode_file(path)


def test_verify_says_a_file_changed_since_its_encode_is_stale(sample):
    path, data = sample
    vaskel.encode_file(path, 3, 2)
    assert vaskel.verify_file(path).stale == ""
    path.write_bytes(data + b"more")
    verdict = vaskel.verify_file(path)
    assert verdict.state == "intact"
    assert verdict.stale == f"{path} modified since it was encoded ({len(data)} bytes then, {len(data) + 4} now)"
    assert Path(vaskel.decode_file(path)).read_bytes() == data


def test_coding_dir_and_output_are_where_asked(sample, tmp_path):
    path, data = sample
    elsewhere = tmp_path / "objects"
    encoded = vaskel.encode_file(str(path), 2, 1, coding_dir=elsewhere)
    assert encoded.coding_dir == str(elsewhere) and all(Path(p).parent == elsewhere for p in encoded.pieces)
    os.remove(encoded.pieces[0])
    out = tmp_path / "restored.raw"
    assert vaskel.decode_file(path, coding_dir=elsewhere, output=out) == str(out)
    assert out.read_bytes() == data


def test_a_path_that_starts_with_a_dash_is_a_file(rng, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    Path("-5").write_bytes(b"not five zero bytes")
    encoded = vaskel.encode_file("-5", 2, 1)
    os.remove(encoded.pieces[0])
    assert Path(vaskel.decode_file("-5")).read_bytes() == b"not five zero bytes"


@pytest.mark.parametrize(
    "call,error,words",
    [
        (lambda p: vaskel.encode_file(p.parent / "absent.bin", 4, 2), vaskel.Error, "absent.bin"),
        (lambda p: vaskel.encode_file(p, 0, 2), vaskel.ParameterError, "Bad k"),
        (lambda p: vaskel.encode_file(p, 4.5, 2), vaskel.ParameterError, "k is float"),
        (lambda p: vaskel.encode_file(p, 4, 2, 40), vaskel.ParameterError, "Bad w"),
        (lambda p: vaskel.encode_file(p.parent, 4, 2), vaskel.Error, "regular|directory"),
        (lambda p: vaskel.encode_file("", 4, 2), vaskel.ParameterError, "empty"),
        (lambda p: vaskel.decode_file(p), vaskel.Error, "Coding"),
        (lambda p: vaskel.verify_file(p), vaskel.Error, "Coding"),
    ],
)
def test_failures_of_the_tools_are_errors_with_their_message(sample, call, error, words):
    path, _ = sample
    with pytest.raises(error, match=words):
        call(path)


@pytest.mark.skipif(not BUILD, reason="VASKEL_BUILD_DIR names no build of the tools")
def test_the_command_line_and_python_read_each_other_s_objects(sample):
    path, data = sample
    tools = Path(BUILD)
    vaskel.encode_file(path, 4, 2)
    os.remove(path.parent / "Coding" / "clip_k3.raw")
    subprocess.run([str(tools / "decoder" / "vaskelDecoder"), "clip.raw"], cwd=path.parent, check=True,
                   capture_output=True)
    assert (path.parent / "Coding" / "clip_decoded.raw").read_bytes() == data

    other = path.parent / "other.bin"
    other.write_bytes(data[:5000])
    subprocess.run([str(tools / "encoder" / "vaskelEncoder"), "other.bin", "3", "2"], cwd=path.parent, check=True,
                   capture_output=True)
    os.remove(path.parent / "Coding" / "other_m1.bin")
    os.remove(path.parent / "Coding" / "other_k1.bin")
    assert vaskel.verify_file(other).state == "repairable"
    assert Path(vaskel.decode_file(other)).read_bytes() == data[:5000]


def test_the_codec_and_the_tools_raise_w_alike(rng, tmp_path):
    path = tmp_path / "wide.bin"
    data = rng.integers(0, 256, 40_000, dtype=np.uint8).tobytes()
    path.write_bytes(data)
    encoded = vaskel.encode_file(path, 300, 10, 8, 8)
    codec = vaskel.Codec(300, 10, 8, 8)
    assert codec.w == 9
    assert Path(encoded.metadata).read_text().splitlines()[2].split()[2] == "9"
    fragments = codec.encode(data)
    assert [Path(p).read_bytes() for p in encoded.pieces] == [f[vaskel.FRAGMENT_HEADER_SIZE:] for f in fragments]


def test_a_spread_object_round_trips_through_a_lost_directory(sample, tmp_path):
    path, data = sample
    disks = [tmp_path / f"d{n}" for n in range(4)]
    encoded = vaskel.encode_file(path, 6, 2, spread=disks)
    assert [Path(p).parent for p in encoded.pieces] == [disks[i % 4] for i in range(8)]
    assert all((d / "clip_meta.txt").is_file() and (d / "clip_checksums.txt").is_file() for d in disks)
    assert encoded.coding_dir == str(disks[0])
    fragments = vaskel.Codec(6, 2).encode(data)
    assert [Path(p).read_bytes() for p in encoded.pieces] == [f[vaskel.FRAGMENT_HEADER_SIZE:] for f in fragments]
    shutil.rmtree(disks[0])  # a disk that dies
    assert vaskel.verify_file(path, spread=disks).state == "repairable"
    decoded = vaskel.decode_file(path, spread=disks)
    assert decoded == str(disks[1] / "clip_decoded.raw") and Path(decoded).read_bytes() == data
    disks[0].mkdir()
    vaskel.decode_file(path, spread=disks, output=tmp_path / "again.raw")
    assert vaskel.verify_file(path, spread=disks).state == "intact"
    assert Path(encoded.pieces[4]).read_bytes() == fragments[4][vaskel.FRAGMENT_HEADER_SIZE:]
