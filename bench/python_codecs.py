#!/usr/bin/env python3
"""vaskel's Python calls beside the C API, zfec and PyECLib, in one run.

Pins itself (and so vaskel_bench, which it runs for the C API's figures) to
one core, codes the same data with each, checks every result, and prints a
Markdown table: GiB/s of data (k x piece bytes) per second of CPU time of
the one thread that codes, one core. The cases run in
turn, round after round (each round one vaskel_bench run and a few calls of
every other case), and each figure is the median of its rounds, so that a
machine whose load drifts slows every case alike.

    python3 -m venv /tmp/bench-venv
    /tmp/bench-venv/bin/pip install ./python numpy zfec pyeclib
    /tmp/bench-venv/bin/python bench/python_codecs.py --bench build/bench/vaskel_bench

The decode column loses data pieces 0 and 1 and coding pieces 0 and 1 (k 10,
m 4). The C API and Plan.run rebuild all four; Codec.decode, zfec and
PyECLib give back the data only.

Every library runs in one memory state, named above its table (--memory;
both by default, one table each, each in a process of its own):
- fresh: glibc as it comes, which maps every large block anew and returns
  it when freed, so that the outputs of every call (vaskel's fragments,
  PyECLib's, zfec's blocks) are fresh pages that fault in as they are
  written;
- reused: glibc keeping freed memory for the next call
  (MALLOC_MMAP_THRESHOLD_ and MALLOC_TRIM_THRESHOLD_ set), so that a call's
  outputs land on pages already mapped, as in a server that codes object
  after object.
The Plan.run rows and the C API's (vaskel_bench's `slices` layout, 4 KiB
pages) code into buffers made once, in either state.
"""

import argparse
import shlex
import json
import mmap
import os
import statistics
import subprocess
import sys
import time

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")  # numpy's BLAS threads would spin on the one core
import numpy as np  # noqa: E402

import vaskel  # noqa: E402

K, M, W, PACKETSIZE = 10, 4, 8, 256
LOST_DATA = [0, 1]  # and coding pieces 0 and 1: the pattern of vaskel_bench's cpu_decode
LOST = LOST_DATA + [K, K + 1]


def seconds(call, calls):
    """Mean CPU seconds of this thread a call over `calls` calls. On a shared
    machine the wall clock also counts the time other processes hold the
    core; the work runs on this thread alone (one core, one thread)."""
    start = time.thread_time()
    for _ in range(calls):
        call()
    return (time.thread_time() - start) / calls


# The environment of each memory state (see the docstring).
MEMORY_STATES = {
    "fresh": {},
    "reused": {"MALLOC_MMAP_THRESHOLD_": "33554432", "MALLOC_TRIM_THRESHOLD_": "1073741824"},
}
MALLOC_VARIABLES = sorted({v for e in MEMORY_STATES.values() for v in e})


def huge_page_rows(rows, size):
    """Rows on 2 MiB boundaries in memory asked for in huge pages, as
    vaskel_alloc and the tools' segments ask for it."""
    huge = 2 << 20
    out = []
    for _ in range(rows):
        area = mmap.mmap(-1, size + huge)
        area.madvise(mmap.MADV_HUGEPAGE)
        whole = np.frombuffer(area, np.uint8)
        start = -whole.ctypes.data % huge
        out.append(whole[start:start + size])
    return out


def c_api_round(bench, kib):
    """CPU seconds a call of vaskel_cpu_encode and of vaskel_cpu_decode, by
    vaskel_bench (its calling thread's, which does all the work on one core)."""
    out = subprocess.run(
        [bench, f"--geometry={K},{M},{W},{PACKETSIZE},{kib}", "--layout=slices", "--benchmark_filter=^cpu_(encode|decode)/",
         "--benchmark_min_time=0.2", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    unit = {"ns": 1e-9, "us": 1e-6, "ms": 1e-3, "s": 1.0}
    found = {b["run_name"].split("/")[0]: b["cpu_time"] * unit[b["time_unit"]] for b in json.loads(out)["benchmarks"]}
    return found["cpu_encode"], found["cpu_decode"]


def plan_cases(devices, piece, rows_of, name):
    """Plan.run on rows from rows_of, encode and decode, checked."""
    d, c = rows_of(K, piece), rows_of(M, piece)
    for row, source in zip(d, devices):
        row[:] = source
    encoder = vaskel.Plan.encode(K, M, W, PACKETSIZE)
    decoder = vaskel.Plan.decode(K, M, W, PACKETSIZE, LOST)
    encoder.run(d, c)
    expected = [bytes(x) for x in c]

    def decode():
        decoder.run(d, c)  # rebuilds the same bytes in place

    decode()
    assert [bytes(x) for x in c] == expected and all(np.array_equal(a, b) for a, b in zip(d, devices))
    return (f"vaskel `Plan.run`, {name}", lambda: encoder.run(d, c), decode)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bench", required=True, help="vaskel_bench of a build of this tree")
    parser.add_argument("--mib", type=int, default=64, help="data bytes, MiB (default 64)")
    parser.add_argument("--core", type=int, default=None, help="the core to run on (default: the last one allowed)")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=5, help="calls of each case a round")
    parser.add_argument("--memory", choices=["both"] + list(MEMORY_STATES), default="both",
                        help="the memory state every library runs in (default: both, one after the other)")
    args = parser.parse_args()

    # glibc reads its tunables when a process starts: each state runs in a
    # process of its own, started with exactly that state's variables.
    state = os.environ.get("VASKEL_BENCH_MEMORY")
    if state is None or args.memory not in ("both", state):
        for name in (list(MEMORY_STATES) if args.memory == "both" else [args.memory]):
            env = {k: v for k, v in os.environ.items() if k not in MALLOC_VARIABLES}
            env.update(MEMORY_STATES[name], VASKEL_BENCH_MEMORY=name)
            subprocess.run([sys.executable] + sys.argv, env=env, check=True)
            print()
        return

    core = args.core if args.core is not None else max(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {core})
    vaskel.set_threads(1)

    stripe = W * PACKETSIZE
    piece = -(-args.mib * 2**20 // K // stripe) * stripe
    data = np.random.default_rng(1).integers(0, 256, K * piece, dtype=np.uint8).tobytes()
    devices = np.frombuffer(data, np.uint8).reshape(K, piece)
    cases = []  # (name, encode, decode or None)

    cases.append(plan_cases(devices, piece, huge_page_rows, "buffers made once, on huge pages, each on a 2 MiB boundary"))
    cases.append(plan_cases(devices, piece, lambda n, size: [np.empty(size, np.uint8) for _ in range(n)],
                            "numpy arrays made once, 4 KiB pages"))

    codec = vaskel.Codec(K, M, W, PACKETSIZE)
    fragments = codec.encode(data)
    kept = [f for i, f in enumerate(fragments) if i not in LOST]
    assert codec.decode(kept) == data
    cases.append(("vaskel `Codec.encode` / `Codec.decode` (bytes to new fragments)", lambda: codec.encode(data),
                  lambda: codec.decode(kept)))
    reused = [bytearray(codec.fragment_size(len(data))) for _ in range(K + M)]
    codec.encode_into(data, reused)
    assert [bytes(f) for f in reused] == fragments
    cases.append(("vaskel `Codec.encode_into` (into reused buffers)", lambda: codec.encode_into(data, reused), None))
    assert codec.encode(data, reuse=True) == fragments
    cases.append(("vaskel `Codec.encode(reuse=True)` (into fragments of earlier calls no one holds)",
                  lambda: codec.encode(data, reuse=True), None))

    try:
        import zfec
        from zfec import easyfec
    except ImportError:
        print("zfec is not installed: its rows are left out", file=sys.stderr)
    else:
        blocks = [data[j * piece:(j + 1) * piece] for j in range(K)]
        encoder = zfec.Encoder(K, K + M)
        check = encoder.encode(blocks, list(range(K, K + M)))
        numbers = [i for i in range(K + M) if i not in LOST]
        survivors = [blocks[i] if i < K else check[i - K] for i in numbers]
        decoder = zfec.Decoder(K, K + M)
        assert b"".join(decoder.decode(survivors, numbers)) == data
        cases.append(("zfec `Encoder.encode` / `Decoder.decode` (k blocks)",
                      lambda: encoder.encode(blocks, list(range(K, K + M))), lambda: decoder.decode(survivors, numbers)))
        easy = easyfec.Encoder(K, K + M)
        shares = easy.encode(data)
        easy_decoder = easyfec.Decoder(K, K + M)
        padding = len(shares[0]) * K - len(data)
        picked = [shares[i] for i in numbers]
        assert easy_decoder.decode(picked, numbers, padding) == data
        cases.append(("zfec `easyfec` (bytes to shares)", lambda: easy.encode(data),
                      lambda: easy_decoder.decode(picked, numbers, padding)))

    try:
        from pyeclib.ec_iface import ECDriver
    except ImportError:
        print("PyECLib is not installed: its rows are left out", file=sys.stderr)
    else:
        for ec_type in ("isa_l_rs_vand", "liberasurecode_rs_vand"):
            try:
                driver = ECDriver(k=K, m=M, ec_type=ec_type)
                frags = driver.encode(data)
            except Exception as e:  # noqa: BLE001 - a backend this build of PyECLib lacks
                print(f"PyECLib {ec_type}: {e}", file=sys.stderr)
                continue
            kept_frags = [f for i, f in enumerate(frags) if i not in LOST]
            assert driver.decode(kept_frags) == data
            cases.append((f"PyECLib `ECDriver({ec_type})` (bytes to fragments)",
                          lambda d=driver: d.encode(data), lambda d=driver, f=kept_frags: d.decode(f)))

    times = {name: ([], []) for name, _, _ in cases}
    c_api = ([], [])
    for _ in range(args.rounds):
        if piece % 1024 == 0:
            enc, dec = c_api_round(args.bench, piece // 1024)
            c_api[0].append(enc)
            c_api[1].append(dec)
        for name, encode, decode in cases:
            times[name][0].append(seconds(encode, args.calls))
            if decode:
                times[name][1].append(seconds(decode, args.calls))

    gib = K * piece / 2**30
    variables = " ".join(f"{k}={shlex.quote(v)}" for k, v in MEMORY_STATES[state].items()) or "glibc's defaults"
    print(f"Memory state: {state} ({variables}), for every library alike.")
    print()
    print(f"k {K}, m {M}, w {W}, packetsize {PACKETSIZE}; {gib * 1024:.1f} MiB of data; one core ({core}); "
          f"GiB/s of data a CPU second, median of {args.rounds} rounds")
    print()
    print("| | encode | (time / C API's) | decode | (time / C API's) |")
    print("|---|---|---|---|---|")
    rows = ([("C API: `vaskel_cpu_encode` / `vaskel_cpu_decode` (vaskel_bench, `slices`)", c_api)] if c_api[0] else []) + \
        list(times.items())
    base = [statistics.median(t) for t in c_api] if c_api[0] else None

    def cell(samples, which):
        if not samples:
            return "-", "-"
        s = statistics.median(samples)
        return f"{gib / s:.2f}", f"{s / base[which]:.2f}x" if base else "-"

    for name, (enc, dec) in rows:
        print(f"| {name} | {' | '.join(cell(enc, 0))} | {' | '.join(cell(dec, 1))} |")


if __name__ == "__main__":
    main()
