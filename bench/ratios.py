#!/usr/bin/env python3
"""vaskel_bench's JSON (--benchmark_out=FILE --benchmark_out_format=json) as
the README's table: per geometry and layout, the CPU engine's rows beside
ISA-L's, klauspost/reedsolomon's and the streaming loop's of the same runs,
GiB/s of data, the median of every repetition in every file given, and the
ratios of the medians.

    bench/ratios.py run1.json [run2.json ...]
    bench/ratios.py --wide run.json     # one line per geometry and layout

--wide gives every workload one cell, "vaskel / ISA-L / klauspost = x ISA-L,
x klauspost; share of the ceiling".

Where a run has isal_encode_all_threads and no isal_encode (a run on
several cores), that row stands for ISA-L's encode. The ceiling is the faster of stream_ceiling and stream_ceiling_nt (reads k
devices, writes m): the traffic of an encode and of a decode that rebuilds m
devices; a decode of one data device writes one, and has no ceiling here.
"""

import argparse
import json
import statistics
import sys
from collections import defaultdict

WORKLOADS = [  # (label, the CPU engine's row, ISA-L's, klauspost's, whether the ceiling applies)
    ("encode", "cpu_encode", "isal_encode", "klauspost_encode", True),
    ("decode", "cpu_decode", "isal_decode", "klauspost_decode", True),
    ("decode of 1 data device", "cpu_decode_one_data", "isal_decode_one_data", "klauspost_decode_one_data", False),
    ("decode of a new pattern", "cpu_decode_new_pattern", "isal_decode_new_pattern", "klauspost_decode_new_pattern",
     True),
]


def load(paths, cpu_time=False):
    """{(row, geometry): [GiB/s, ...]} over the iterations of every file;
    per CPU second of the calling thread where cpu_time is set."""
    figures = defaultdict(list)
    labels = {}
    for path in paths:
        with open(path) as f:
            run = json.load(f)
        for b in run["benchmarks"]:
            if b.get("run_type", "iteration") != "iteration" or "bytes_per_second" not in b:
                continue
            if b.get("error_occurred"):
                continue
            parts = b["run_name"].split("/")
            row, geometry = parts[0], "/".join(p for p in parts[1:] if p != "real_time")
            scale = b["real_time"] / b["cpu_time"] if cpu_time and b.get("cpu_time") else 1.0
            figures[(row, geometry)].append(b["bytes_per_second"] * scale / 2**30)
            labels[(row, geometry)] = b.get("label", "")
    return figures, labels


def describe(geometry):
    fields = dict(p.split(":", 1) for p in geometry.split("/") if ":" in p)
    layout = geometry.split("/")[-1]
    size = f"{fields['MiB']} MiB" if "MiB" in fields else f"{fields['KiB']} KiB"
    return f"k {fields['k']} m {fields['m']}, packetsize {fields['packetsize']}, {size}, {layout}"


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("json", nargs="+")
    parser.add_argument("--wide", action="store_true", help="one line per geometry and layout")
    parser.add_argument("--cpu-time", action="store_true",
                        help="bytes per CPU second of the calling thread, not per wall-clock second: for one-core runs "
                             "on a shared machine, whose core other jobs' threads also get (the rows' work runs on the "
                             "calling thread when the process has one core)")
    args = parser.parse_args()
    figures, labels = load(args.json, args.cpu_time)
    median = {key: statistics.median(v) for key, v in figures.items()}
    geometries = sorted({g for _, g in figures}, key=lambda g: [int(x) if x.isdigit() else x
                                                                for p in g.split("/") for x in p.split(":")])
    if not geometries:
        sys.exit("no figures in " + ", ".join(args.json))
    runs = max(len(v) for v in figures.values())
    clock = "CPU second of the calling thread" if args.cpu_time else "wall-clock second"
    print(f"GiB/s of data per {clock}, median of up to {runs} runs; vaskel (interpreter) / ISA-L / klauspost = "
          "ratios; ceiling: the streaming loop")
    print()
    if args.wide:
        print("| geometry, layout | ceiling | " + " | ".join(w[0] for w in WORKLOADS) + " |")
        print("|---|---|" + "---|" * len(WORKLOADS))
    else:
        print("| geometry, layout | workload | vaskel | ISA-L | klauspost | ceiling | x ISA-L | x klauspost | of ceiling |")
        print("|---|---|---|---|---|---|---|---|---|")

    def fig(row, g):
        v = median.get((row, g))
        return v, (f"{v:.1f}" if v is not None else "-")

    for g in geometries:
        ceiling = max([v for v in (median.get(("stream_ceiling", g)), median.get(("stream_ceiling_nt", g)))
                       if v is not None], default=None)
        wide = []
        for name, ours, isal, peer, bounded in WORKLOADS:
            v, text = fig(ours, g)
            if v is None:
                wide.append("-")
                continue
            interp, itext = fig(ours + "_interpreter", g)
            if interp is not None:
                text += f" ({itext})"
            if "interpreter" in labels.get((ours, g), "") and "_interpreter" not in ours:
                text += " interpreted"
            i, itxt = fig(isal, g)
            if i is None:  # a run of the all-core rows only (several cores)
                i, itxt = fig(isal + "_all_threads", g)
            k, ktxt = fig(peer, g)
            c = ceiling if bounded else None
            ri, rk, rc = (f"{v / i:.2f}x" if i else "-", f"{v / k:.2f}x" if k else "-", f"{v / c:.0%}" if c else "")
            if args.wide:
                wide.append(f"{text} / {itxt} / {ktxt} = {ri}, {rk}" + (f"; {rc}" if rc else ""))
                continue
            cells = [describe(g), name, text, itxt, ktxt, f"{c:.1f}" if c else "-", ri, rk, rc or "-"]
            print("| " + " | ".join(cells) + " |")
        if args.wide and any(cell != "-" for cell in wide):
            print(f"| {describe(g)} | {f'{ceiling:.1f}' if ceiling else '-'} | " + " | ".join(wide) + " |")


if __name__ == "__main__":
    main()
