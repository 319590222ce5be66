#!/usr/bin/env python3
"""Where a flip's time goes, from a run of bench_e2e_window with TESSARY_BENCH_TRACE=dir.

Lines up, on the machine's monotonic clock, each flip the benchmark drew and saw with the frame
that carried it: the first fresh picture the host's pipeline captured after the flip ("video
frame sent": captured, taken, encoded, sent), the console receiving that sequence number ("video
frame received") and the page's worker acknowledging it or a later one ("video frame
acknowledged"). Prints the median and the 90th percentile of each stage per case, and the
stages of its three slowest flips.

  bench/e2e/trace.py dir [preset ...]
"""
import bisect
import glob
import os
import re
import statistics
import sys

FIELD = re.compile(r" (\w+)=(\S+)")


def records(path, message):
    out = []
    with open(path, errors="replace") as f:
        for line in f:
            if message in line:
                out.append({k: v for k, v in FIELD.findall(line)})
    return out


def pct(values, p):
    if not values:
        return float("nan")
    v = sorted(values)
    return v[min(len(v) - 1, int(len(v) * p))]


def main():
    d = sys.argv[1]
    presets = sys.argv[2:] or sorted({os.path.basename(p).split("-")[0] for p in glob.glob(os.path.join(d, "*-host.log"))})
    for preset in presets:
        sent = [r for r in records(os.path.join(d, preset + "-host.log"), "video frame sent") if r.get("fresh") == "true"]
        sent.sort(key=lambda r: int(r["captured_us"]))
        captured = [int(r["captured_us"]) for r in sent]
        console = os.path.join(d, preset + "-console.log")
        received = {}
        for r in records(console, "video frame received"):
            received.setdefault(int(r["seq"]), int(r["mono_us"]))
        acks = sorted((int(r["mono_us"]), int(r["seq"])) for r in records(console, "video frame acknowledged"))
        for flips in sorted(glob.glob(os.path.join(d, preset + "-*.flips"))):
            case = os.path.basename(flips)[len(preset) + 1 : -len(".flips")]
            stages = {k: [] for k in ("flip to capture", "capture to encoding", "encoding", "to the link",
                                      "host to console", "console to worker and back", "worker to screen", "total")}
            rows = []  # each traced flip's stages, for the slowest ones
            for line in open(flips):
                drawn, shown = map(int, line.split())
                if not shown:
                    continue
                i = bisect.bisect_left(captured, drawn)
                if i == len(sent):
                    continue
                f = sent[i]
                seq = int(f["seq"])
                c, t, e, s = (int(f[k]) for k in ("captured_us", "taken_us", "encoded_us", "sent_us"))
                r = received.get(seq)
                a = next((at for at, aseq in acks if r is not None and at >= r and (aseq - seq) % 2**32 < 2**31), None)
                if r is None or a is None or a > shown:
                    continue
                for k, v in (("flip to capture", c - drawn), ("capture to encoding", t - c), ("encoding", e - t),
                             ("to the link", s - e), ("host to console", r - s), ("console to worker and back", a - r),
                             ("worker to screen", shown - a), ("total", shown - drawn)):
                    stages[k].append(v / 1000)
                rows.append([v[-1] for v in stages.values()])
            n = len(stages["total"])
            print(f"{preset}, {case}: {n} flips traced; median (p90), ms")
            for k, v in stages.items():
                print(f"  {k:28s} {statistics.median(v) if v else float('nan'):7.1f} ({pct(v, 0.9):.1f})")
            # The tail: where the slowest flips spent their time, in the stages' order.
            for r in sorted(rows, key=lambda r: -r[-1])[:3]:
                print("  slow flip: " + " / ".join(f"{x:.1f}" for x in r))


if __name__ == "__main__":
    main()
