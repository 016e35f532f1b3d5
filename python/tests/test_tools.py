"""The fragments against the pieces of the command-line tools of a build of
this tree (VASKEL_BUILD_DIR, which scripts/check sets)."""

import os
import subprocess
from pathlib import Path

import numpy as np
import pytest

import vaskel

BUILD = os.environ.get("VASKEL_BUILD_DIR")
pytestmark = pytest.mark.skipif(not BUILD, reason="VASKEL_BUILD_DIR names no build of the tools")


def encoder():
    return str(Path(BUILD) / "encoder" / "vaskelEncoder")


@pytest.mark.parametrize("k,m,w,packetsize,length", [(4, 2, 8, 256, 300_001), (6, 3, 4, 64, 12_345), (3, 2, 16, 8, 40)])
def test_payloads_are_the_encoder_s_pieces(rng, tmp_path, k, m, w, packetsize, length):
    data = rng.integers(0, 256, length, dtype=np.uint8).tobytes()
    (tmp_path / "sample.bin").write_bytes(data)
    subprocess.run([encoder(), "sample.bin", str(k), str(m), str(w), str(packetsize)], cwd=tmp_path, check=True,
                   capture_output=True)
    fragments = vaskel.Codec(k, m, w, packetsize).encode(data)
    names = [f"k{j + 1}" for j in range(k)] + [f"m{i + 1}" for i in range(m)]
    for name, fragment in zip(names, fragments):
        piece = (tmp_path / "Coding" / f"sample_{name}.bin").read_bytes()
        assert fragment[vaskel.FRAGMENT_HEADER_SIZE :] == piece, name
