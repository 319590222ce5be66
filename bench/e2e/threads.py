#!/usr/bin/env python3
"""CPU per thread of a process tree over a few seconds: which thread of which process kind works.

  bench/e2e/threads.py pid [seconds, default 5]

Takes the process and every descendant, reads utime+stime of each thread at the start and the
end, and prints the threads that used at least 0.5 % of a core, heaviest first, as cores, with
the process's kind (a browser child's --type=..., else its command name).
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
        out[int(tid)] = (name, int(fields[11]) + int(fields[12]))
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
    rows, total, per_process = [], 0.0, {}
    for p in pids:
        for tid, (name, t) in ticks(p).items():
            t_before = before[p].get(tid, (name, 0))[1]
            c = (t - t_before) / TICK / wall
            total += c
            per_process[(kinds[p], p)] = per_process.get((kinds[p], p), 0.0) + c
            if c >= 0.005:
                rows.append((c, kinds[p], p, name))
    rows.sort(reverse=True)
    print(f"total {total:.3f} cores over {wall:.1f} s, {len(pids)} processes")
    for (k, p), c in sorted(per_process.items(), key=lambda x: -x[1]):
        print(f"  {c:6.3f}  {k:28s} {p:7d}  (process)")
    for c, k, p, name in rows:
        print(f"  {c:6.3f}  {k:28s} {p:7d}  {name}")


if __name__ == "__main__":
    main()
