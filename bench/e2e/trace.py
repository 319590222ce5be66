#!/usr/bin/env python3
"""Where a flip's time goes, from a run of bench_e2e_window with TESSARY_BENCH_TRACE=dir.

Lines up, on the machine's monotonic clock, each flip the benchmark drew and saw with the frame
that carried it: the first fresh picture the host's pipeline captured after the flip ("video
frame sent": captured, taken, encoded, sent), the console receiving that sequence number ("video
frame received") and the page's worker acknowledging it or a later one ("video frame
acknowledged"). Prints the median and the 90th percentile of each stage per case, and the
stages of its three slowest flips.

The connect case ("<preset>-connect.enters": Enter and the host's picture on the console's
display, per run) is lined up with the programs' "connect step" lines and the first frame's
records after each Enter: for every step, the median and the range of its time after Enter.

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


# The steps of a connect in the order they happen on its critical path; "(host)" steps are the
# agent's, the rest the console's. The frame steps are the first frame's records after Enter.
CONNECT_STEPS = [
    ("console_call", "console: the page's connect call reaches the engine"),
    ("relay_asked", "console: handshake's first message made, the relay asked"),
    ("host_incoming", "host: the relay's Incoming"),
    ("host_handshake_done", "host: handshake done (verdict sent)"),
    ("relay_granted", "console: the relay's grant"),
    ("host_lane", "console: the host's control lane"),
    ("handshake_done", "console: handshake done"),
    ("established", "console: session established"),
    ("host_confirmed", "host: the controller's confirmation"),
    ("host_approval_asked", "host: the local user asked (consent ask)"),
    ("host_approval_answered", "host: the local user's answer"),
    ("host_desktop_start", "host: desktop session starts"),
    ("host_displays_listed", "host: displays listed"),
    ("host_pipeline_started", "host: encoder thread started"),
    ("host_capture_opened", "host: capture opened"),
    ("host_pipeline_asked", "host: pipeline start returned"),
    ("host_session_started", "host: session started"),
    ("frame captured", "host: first picture captured"),
    ("host_first_image", "host: first picture read from the screen"),
    ("host_paced", "host: the pipeline's pacing wait over"),
    ("host_admitted", "host: flow control admits the picture"),
    ("frame taken", "host: first picture taken by the encoder"),
    ("host_encoder_created", "host: encoder created"),
    ("host_encoder_initialized", "host: encoder initialised (on its first picture)"),
    ("frame encoded", "host: first picture encoded"),
    ("frame sent", "host: first picture offered to the link"),
    ("host_settings_updated", "host: the console's settings (its view limit) taken"),
    ("frame received", "console: first frame received"),
    ("frame acknowledged", "console: the page's worker has it"),
    ("shown", "the host's picture on the console's display"),
]


def connects(d, preset):
    """Each run's steps, in ms after its Enter."""
    path = os.path.join(d, preset + "-connect.enters")
    if not os.path.exists(path):
        return []
    host_log = os.path.join(d, preset + "-host.log")
    console_log = os.path.join(d, preset + "-console.log")
    steps = [(int(r["mono_us"]), r["step"]) for log in (host_log, console_log) for r in records(log, "connect step")
             if "mono_us" in r and "step" in r]
    frames = []
    for r in records(host_log, "video frame sent"):
        for k, name in (("captured_us", "frame captured"), ("taken_us", "frame taken"), ("encoded_us", "frame encoded"),
                        ("sent_us", "frame sent")):
            frames.append((int(r[k]), name))
    for r in records(console_log, "video frame received"):
        frames.append((int(r["mono_us"]), "frame received"))
    for r in records(console_log, "video frame acknowledged"):
        frames.append((int(r["mono_us"]), "frame acknowledged"))
    events = sorted(steps + frames)
    runs = []
    for line in open(path):
        fields = line.split()
        enter, shown = int(fields[0]), int(fields[1])
        if not shown:
            continue
        run = {"shown": (shown - enter) / 1000, "first": fields[2:] == ["first"]}
        for t, name in events:
            if enter <= t <= shown and name not in run:
                run[name] = (t - enter) / 1000
        runs.append(run)
    return runs


def print_connects(title, runs):
    print(f"{title}: {len(runs)} runs traced; ms after Enter, median (range), and the step before it")
    prev = 0.0
    for name, what in CONNECT_STEPS:
        v = [r[name] for r in runs if name in r]
        if not v:
            continue
        m = statistics.median(v)
        print(f"  {what:58s} {m:8.1f} ({min(v):.1f}-{max(v):.1f})  +{m - prev:.1f}")
        prev = m


def main():
    d = sys.argv[1]
    presets = sys.argv[2:] or sorted({os.path.basename(p).split("-")[0] for p in glob.glob(os.path.join(d, "*-host.log"))})
    for preset in presets:
        runs = connects(d, preset)
        for title, some in ((f"{preset}, the window's first connect", [r for r in runs if r["first"]]),
                            (f"{preset}, connect", [r for r in runs if not r["first"]])):
            if some:
                print_connects(title, some)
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
