#!/usr/bin/env python3
"""CPU and wake-ups per thread of a process tree over a few seconds: which thread of which process
kind works, and how often it is woken.

  bench/e2e/threads.py pid [seconds, default 5]

Takes the process and every descendant, reads each thread's scheduler figures at the start and
the end (/proc/.../schedstat: time on the CPU in ns and the number of times it was run, which on
an idle process is the number of wake-ups; utime+stime where there is no schedstat), and prints
the threads that used at least 0.5 % of a core or woke at least once a second, heaviest first,
as cores and wake-ups a second, with the process's kind (a browser child's --type=..., else its
command name).
"""
import os
import sys
import time

TICK = os.sysconf("SC_CLK_TCK")


def children(pid):
    out = []
    try:
        for tid in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{tid}/children") as f:
                out += [int(c) for c in f.read().split()]
    except OSError:
        pass
    return out


def tree(root):
    seen, todo = [], [root]
    while todo:
        p = todo.pop()
        seen.append(p)
        todo += children(p)
    return seen


def kind(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            args = f.read().split(b"\0")
    except OSError:
        return "?"
    # A browser may put its whole command line into its first argument (its process title).
    args = [x for a in args for x in a.split(b" ")]
    for a in args:
        if a.startswith(b"--type="):
            t = a[7:].decode()
            sub = next((x[len(b"--utility-sub-type="):].decode() for x in args if x.startswith(b"--utility-sub-type=")), "")
            return t + (":" + sub.split(".")[-1] if sub else "")
    return "browser" if b"--remote-debugging-pipe" in args else os.path.basename(args[0].decode(errors="replace"))


def ticks(pid):
    """tid -> (name, CPU seconds, times run or None)"""
    out = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return out
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                s = f.read()
        except OSError:
            continue
        name = s[s.index("(") + 1 : s.rindex(")")]
        fields = s[s.rindex(")") + 2 :].split()
        cpu, runs = (int(fields[11]) + int(fields[12])) / TICK, None
        try:
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns, _, n = (int(x) for x in f.read().split()[:3])
            cpu, runs = ns / 1e9, n
        except (OSError, ValueError):
            pass
        out[int(tid)] = (name, cpu, runs)
    return out


def main():
    root = int(sys.argv[1])
    secs = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    pids = tree(root)
    kinds = {p: kind(p) for p in pids}
    before = {p: ticks(p) for p in pids}
    t0 = time.monotonic()
    time.sleep(secs)
    wall = time.monotonic() - t0
    rows, total, wakes, per_process = [], 0.0, 0.0, {}
    for p in pids:
        for tid, (name, cpu, runs) in ticks(p).items():
            _, cpu0, runs0 = before[p].get(tid, (name, 0.0, 0))
            c = (cpu - cpu0) / wall
            w = (runs - runs0) / wall if runs is not None and runs0 is not None else 0.0
            total += c
            wakes += w
            pc, pw = per_process.get((kinds[p], p), (0.0, 0.0))
            per_process[(kinds[p], p)] = (pc + c, pw + w)
            if c >= 0.005 or w >= 1:
                rows.append((c, w, kinds[p], p, name))
    rows.sort(reverse=True)
    print(f"total {total:.3f} cores, {wakes:.0f} wake-ups a second, over {wall:.1f} s, {len(pids)} processes")
    for (k, p), (c, w) in sorted(per_process.items(), key=lambda x: -x[1][0]):
        print(f"  {c:6.3f} {w:6.1f}/s  {k:28s} {p:7d}  (process)")
    for c, w, k, p, name in rows:
        print(f"  {c:6.3f} {w:6.1f}/s  {k:28s} {p:7d}  {name}")


if __name__ == "__main__":
    main()
