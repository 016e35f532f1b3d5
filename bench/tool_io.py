#!/usr/bin/env python3
"""vaskelEncoder (and, given --decoder, vaskelDecoder) against plain I/O.

For each input size and geometry, in one run: the tool's wall time and peak
resident memory (/usr/bin/time), and the time of the same I/O done plainly
and sequentially in large blocks:

  encode   read the input once, write the k data pieces and m coding pieces
           (of the size the encoder gives them), each flushed with fsync as
           the encoder flushes its pieces before renaming them
  decode   two pieces lost (the first data piece and the first coding
           piece): read the k + m - 2 survivors, write the two pieces and the
           original file, flushed

The input is random bytes, read once before the runs so that it is in the
page cache. Each figure is the best of --reps runs. Scratch files go to
--dir (default: a new directory in $TMPDIR) and are removed at the end;
mind the free space: a 4 GiB input with k 10 m 4 takes about 16 GiB.

    bench/tool_io.py --encoder build/encoder/vaskelEncoder \
        [--decoder build/decoder/vaskelDecoder] [--sizes 1,4] [--geometries 4:2,10:4]
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

GIB = 1 << 30
BLOCK = 8 << 20
STRIPE = 8 * 256  # w 8, packetsize 256: the encoder's defaults


def piece_size(size, k):
    per = -(-size // k)
    return -(-per // STRIPE) * STRIPE


def make_input(path, size):
    """Random bytes; beyond 1 GiB the first GiB repeated, which is as random to the encoder."""
    first = min(size, GIB)
    with open(path, "wb") as f:
        left = first
        while left:
            n = min(left, 64 << 20)
            f.write(os.urandom(n))
            left -= n
    buf = bytearray(BLOCK)
    with open(path, "r+b", buffering=0) as f:
        done = first
        while done < size:
            f.seek(done % first)
            n = f.readinto(memoryview(buf)[: min(BLOCK, size - done)])
            f.seek(done)
            write_all(f.fileno(), memoryview(buf)[:n])
            done += n


def warm(path):
    with open(path, "rb", buffering=0) as f:
        buf = bytearray(BLOCK)
        while f.readinto(buf):
            pass


def write_all(fd, view):
    while len(view):
        n = os.write(fd, view)
        view = view[n:]


def copy_out(src, fd, n, buf):
    """n bytes from file object src into fd, zeros past src's end."""
    view = memoryview(buf)
    while n:
        want = min(n, len(buf))
        got = src.readinto(view[:want])
        if got < want:
            view[got:want] = bytes(want - got)
        write_all(fd, view[:want])
        n -= want


def plain_encode(path, size, k, m, out_dir, flush=True):
    sps = piece_size(size, k)
    buf = bytearray(BLOCK)
    start = time.monotonic()
    fds = []
    with open(path, "rb", buffering=0) as src:
        for i in range(k + m):
            fd = os.open(os.path.join(out_dir, "p%d" % i), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
            fds.append(fd)
            if i < k:
                copy_out(src, fd, sps, buf)
            else:
                n = sps
                while n:
                    w = min(n, BLOCK)
                    write_all(fd, memoryview(buf)[:w])
                    n -= w
    for fd in fds:
        if flush:
            os.fsync(fd)
        os.close(fd)
    return time.monotonic() - start


def plain_decode(size, k, m, coding, out_dir):
    sps = piece_size(size, k)
    lost = [0, k]
    names = sorted(os.listdir(coding))
    pieces = [n for n in names if re.match(r"in_[km]\d+$", n)]
    pieces.sort(key=lambda n: (n[3], int(n[4:])))
    buf = bytearray(BLOCK)
    start = time.monotonic()
    for i, name in enumerate(pieces):
        if i in lost:
            continue
        with open(os.path.join(coding, name), "rb", buffering=0) as f:
            while f.readinto(buf):
                pass
    fds = []
    for j, n in [(0, sps), (1, sps), (2, size)]:
        fd = os.open(os.path.join(out_dir, "d%d" % j), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        fds.append(fd)
        while n:
            w = min(n, BLOCK)
            write_all(fd, memoryview(buf)[:w])
            n -= w
    for fd in fds:
        os.fsync(fd)
        os.close(fd)
    return time.monotonic() - start


def timed(cmd, cwd, must=True):
    """Wall seconds and peak resident KiB of one run; None for a run that failed, unless it must not."""
    r = subprocess.run(["/usr/bin/time", "-f", "@@ %e %M"] + cmd, cwd=cwd, capture_output=True, text=True)
    if r.returncode != 0:
        message = "%s failed (%d):\n%s" % (" ".join(cmd), r.returncode, r.stderr)
        if must:
            sys.exit(message)
        print(message, file=sys.stderr)
        return None
    wall, rss = re.findall(r"@@ ([0-9.]+) ([0-9]+)", r.stderr)[-1]
    return float(wall), int(rss), r.stdout, r.stderr


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--encoder", required=True)
    ap.add_argument("--decoder")
    ap.add_argument("--sizes", default="1,4", help="input sizes in GiB")
    ap.add_argument("--geometries", default="4:2,10:4", help="k:m pairs")
    ap.add_argument("--reps", type=int, default=3)
    ap.add_argument("--dir")
    a = ap.parse_args()
    encoder = os.path.abspath(a.encoder)
    decoder = os.path.abspath(a.decoder) if a.decoder else None
    root = tempfile.mkdtemp(prefix="vaskel-tool-io-", dir=a.dir)
    rows = []
    try:
        for gib in [float(s) for s in a.sizes.split(",")]:
            size = int(gib * GIB)
            src = os.path.join(root, "in")
            make_input(src, size)
            for km in a.geometries.split(","):
                k, m = (int(x) for x in km.split(":"))
                work = os.path.join(root, "work")
                plain = os.path.join(root, "plain")
                os.makedirs(work, exist_ok=True)
                os.makedirs(plain, exist_ok=True)
                os.replace(src, os.path.join(work, "in"))
                warm(os.path.join(work, "in"))
                best = {}

                def keep(name, value, rss=0):
                    old = best.get(name)
                    if old is None or value < old[0]:
                        best[name] = (value, max(rss, old[1] if old else 0))
                    else:
                        best[name] = (old[0], max(rss, old[1]))

                engine = ""
                for _ in range(a.reps):
                    keep("io_encode", plain_encode(os.path.join(work, "in"), size, k, m, plain))
                    shutil.rmtree(plain)
                    os.makedirs(plain)
                    keep("io_encode_nosync", plain_encode(os.path.join(work, "in"), size, k, m, plain, False))
                    shutil.rmtree(plain)
                    os.makedirs(plain)
                    subprocess.run(["sync"])
                    shutil.rmtree(os.path.join(work, "Coding"), ignore_errors=True)
                    wall, rss, out, err = timed([encoder, "in", str(k), str(m), "8"], work)
                    keep("encoder", wall, rss)
                    engine = (re.findall(r"coding on ([^\n]*)", err) or [""])[0]
                    if decoder:
                        coding = os.path.join(work, "Coding")
                        keep("io_decode", plain_decode(size, k, m, coding, plain))
                        shutil.rmtree(plain)
                        os.makedirs(plain)
                        for name in os.listdir(coding):
                            if re.match(r"in_(k|m)0*1$", name):
                                os.remove(os.path.join(coding, name))
                        run = timed([decoder, "in"], work, must=False)
                        keep("decoder", run[0] if run else float("inf"), run[1] if run else 0)
                enc, io, nosync = best["encoder"], best["io_encode"], best["io_encode_nosync"]
                rows.append(("encode", gib, k, m, enc[0], io[0], enc[1], engine, nosync[0]))
                if decoder:
                    dec, dio = best["decoder"], best["io_decode"]
                    rows.append(("decode", gib, k, m, dec[0], dio[0], dec[1], "", None))
                shutil.rmtree(os.path.join(work, "Coding"), ignore_errors=True)
                os.replace(os.path.join(work, "in"), src)
            os.remove(src)
    finally:
        shutil.rmtree(root, ignore_errors=True)

    print("plain: the same I/O flushed with fsync, as the tools flush; unflushed: without fsync (encode only)")
    print("%-7s %5s %3s %3s %9s %9s %7s %11s %7s %10s  %s" % ("tool", "GiB", "k", "m", "tool s", "plain s", "ratio",
                                                           "unflushed s", "ratio", "peak MiB", "engine"))
    for tool, gib, k, m, t, io, rss, engine, nosync in rows:
        extra = ("%11.3f %7.2f" % (nosync, t / nosync)) if nosync else "%11s %7s" % ("-", "-")
        print("%-7s %5g %3d %3d %9.3f %9.3f %7.2f %s %10.1f  %s" % (tool, gib, k, m, t, io, t / io, extra,
                                                               rss / 1024.0, engine))


if __name__ == "__main__":
    main()
