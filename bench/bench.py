#!/usr/bin/env python3
"""Drives rez_bench.exe under Wine and turns its rounds into the bench's
table, results.json and an SVG chart.

    bench.py --build DIR [--x64-build DIR64 --x64-prefix PREFIX64 --wine64 LOADER]
             [--smoke] [--previous results.json]

DIR is the windows build tree; WINEPREFIX must name its prefix, with a Wine
server already up. With DIR64, the 64-bit library's rows (X64_PARTS) are
measured in that build tree under the wine64 LOADER in PREFIX64 (its server
up too), after the 32-bit run, and each stands beside its 32-bit row. While the bench holds its idle windows, this script counts
the context switches and CPU time of the Wine processes in /proc (the Linux
side of Wine is where they show), per thread, for the host, the service, the
minimal pairs that anchor them and the wineserver.
"""
import argparse
import datetime
import json
import os
import statistics
import struct
import subprocess
import sys
import threading
import time

BENCH_HOST = "rez_bench.exe"
NAMES = ("rez_bench.exe", "rezidodora.exe", "rez_bench_pair_client.exe", "rez_bench_pair_server.exe",
         "rez_bench_check_client.exe", "rez_bench_check_server.exe")


# The parts of the bench measured for the 64-bit library as well: the working
# set, posts, notifications and round trips, each (but the working set)
# against a raw pipe between the same two processes.
X64_PARTS = "ws,posts,notify,rtt"
X64_SUFFIX = ", x64"


def beside(figures, figures_x64):
    """The figures with each x64 figure (renamed with X64_SUFFIX) right after
    the 32-bit figure of its name; x64 figures without one at the end."""
    renamed = [dict(f, name=f["name"] + X64_SUFFIX) for f in figures_x64]
    by_name = {f["name"][:-len(X64_SUFFIX)]: f for f in renamed}
    out = []
    for f in figures:
        out.append(f)
        if f["name"] in by_name:
            out.append(by_name.pop(f["name"]))
    return out + [f for f in renamed if f["name"][:-len(X64_SUFFIX)] in by_name]


def win_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


# ---------------------------------------------------------------- /proc
def wine_processes(prefix):
    """Linux pids of this prefix's processes by image name (and 'wineserver')."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                env = f.read().split(b"\0")
            if ("WINEPREFIX=" + prefix).encode() not in env:
                continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                arg0 = f.read().split(b"\0")[0].decode(errors="replace")
        except OSError:
            continue
        base = arg0.replace("\\", "/").rsplit("/", 1)[-1].lower()
        if base.startswith("wineserver"):
            base = "wineserver"
        found.setdefault(base, []).append(int(entry))
    return found


def sample(pid):
    """(voluntary + involuntary switches, CPU seconds, {tid: (name, switches,
    CPU seconds)}), summed over the live threads; CPU from schedstat
    (nanoseconds: clock ticks are too coarse for these figures)."""
    switches = 0
    cpu_ns = 0
    threads = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return None
    for tid in tids:
        try:
            n = 0
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                for line in f:
                    if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                        n += int(line.split()[1])
            with open(f"/proc/{pid}/task/{tid}/schedstat") as f:
                ns = int(f.read().split()[0])
            with open(f"/proc/{pid}/task/{tid}/comm") as f:
                name = f.read().strip()
        except OSError:
            continue  # a thread that just ended
        switches += n
        cpu_ns += ns
        threads[tid] = (name, n, ns / 1e9)
    return switches, cpu_ns / 1e9, threads


class Sampler(threading.Thread):
    """Samples the prefix's processes whenever the bench writes SYNC.<tag>,
    then acknowledges with SYNC.<tag>.ack."""

    def __init__(self, sync, prefix, proc):
        super().__init__(daemon=True)
        self.sync, self.prefix, self.proc = sync, prefix, proc
        self.marks = {}  # tag: (time, {name: sample}, {name: pid})
        self.error = None

    def run(self):
        folder, stem = os.path.split(self.sync)
        while self.proc.poll() is None:
            fresh = [f for f in os.listdir(folder)
                     if f.startswith(stem + ".") and not f.endswith(".ack") and f[len(stem) + 1:] not in self.marks]
            if not fresh:
                time.sleep(0.005)
                continue
            for f in fresh:
                now = time.monotonic()
                procs = wine_processes(self.prefix)
                pids = {name: procs[name][0] for name in NAMES + ("wineserver",) if len(procs.get(name, [])) == 1}
                values = {name: sample(pid) for name, pid in pids.items()}
                tag = f[len(stem) + 1:]
                self.marks[tag] = (now, values, pids)
                with open(os.path.join(folder, f + ".ack"), "w") as out:
                    out.write("ok\n")

    def idle_marks(self):
        tags = sorted((t for t in self.marks if t.startswith("idle")), key=lambda t: int(t[4:]))
        return [self.marks[t] for t in tags]

    def windows(self):
        """Per idle window: {name: (switches per second, % of a core)}. The
        bench host's main thread is left out of the host's figures: it is
        the bench's own, which sleeps through the window and then samples."""
        out = []
        for (t0, a, pa), (t1, b, pb) in zip(self.idle_marks(), self.idle_marks()[1:]):
            span = t1 - t0
            w = {}
            for name in NAMES + ("wineserver",):
                if a.get(name) is None or b.get(name) is None or pa[name] != pb[name]:
                    raise RuntimeError(f"{name} was not there through the idle windows")
                switches, cpu = b[name][0] - a[name][0], b[name][1] - a[name][1]
                main = str(pa[name])
                if name == BENCH_HOST and main in a[name][2] and main in b[name][2]:
                    switches -= b[name][2][main][1] - a[name][2][main][1]
                    cpu -= b[name][2][main][2] - a[name][2][main][2]
                w[name] = (switches / span, 100.0 * cpu / span)
            out.append(w)
        return out

    def busiest_threads(self, name, count=4):
        """The threads of one process with the most switches per second over
        the idle windows, as 'main|thread <tid> N/s' (at most count)."""
        marks = self.idle_marks()
        (t0, a, pids), (t1, b, _) = marks[0], marks[-1]
        first, last = a[name][2], b[name][2]
        rates = [((last[tid][1] - first[tid][1]) / (t1 - t0), tid) for tid in last if tid in first]
        rates.sort(reverse=True)
        return ", ".join(f"{'main' if int(tid) == pids[name] else 'thread'} {tid}"
                         f"{' (the bench, left out)' if int(tid) == pids[name] and name == BENCH_HOST else ''} {r:.2f}/s"
                         for r, tid in rates[:count] if r >= 0.005) or "none"

    def replay_cpu(self):
        """{(round, starts): {name: CPU microseconds per start}} over each
        queue replay (ready sent to the last start's arrival)."""
        out = {}
        for tag, (t0, a, pa) in self.marks.items():
            if not (tag.startswith("queue") and tag.endswith("-ready")):
                continue
            r, starts = (int(x) for x in tag[len("queue"):-len("-ready")].split("-"))
            end = self.marks.get(tag[:-len("-ready")] + "-arrived")
            if not end:
                continue
            _, b, pb = end
            out[(r, starts)] = {name: (b[name][1] - a[name][1]) * 1e6 / (starts + 1)
                                for name in ("rez_bench.exe", "rezidodora.exe", "wineserver")
                                if a.get(name) and b.get(name) and pa[name] == pb[name]}
        return out


# ---------------------------------------------------------------- the PE file
def debug_section_bytes(dll):
    """(bytes of .debug* sections, bytes of all sections) as mapped."""
    with open(dll, "rb") as f:
        data = f.read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    nsections = struct.unpack_from("<H", data, pe + 6)[0]
    symtab, nsyms = struct.unpack_from("<II", data, pe + 12)
    opt_size = struct.unpack_from("<H", data, pe + 20)[0]
    strtab = symtab + nsyms * 18
    debug = total = 0
    at = pe + 24 + opt_size
    for i in range(nsections):
        raw_name, vsize = struct.unpack_from("<8sI", data, at + 40 * i)
        name = raw_name.rstrip(b"\0").decode(errors="replace")
        if name.startswith("/") and symtab:
            off = strtab + int(name[1:])
            name = data[off:data.index(b"\0", off)].decode(errors="replace")
        total += vsize
        if name.startswith(".debug"):
            debug += vsize
    return debug, total


# ---------------------------------------------------------------- statistics
def judge_ok(op, value, target):
    return value >= target if op == ">=" else value <= target


def summarise(fig):
    """Adds per-round ratios or values, their median and spread, and met."""
    rounds = fig["rounds"]
    op, target, judge = fig["op"], fig["target"], fig["judge"]
    projects = [p for p, _ in rounds]
    anchors = [a for _, a in rounds if a is not None]
    out = {
        "name": fig["name"],
        "unit": fig["unit"],
        "kind": fig["kind"],
        "anchor_name": fig.get("anchor", ""),
        "project": statistics.median(projects),
        "anchor": statistics.median(anchors) if anchors else None,
        "op": op,
        "target": target,
        "judge": judge,
    }
    if fig["kind"] != "value":
        per = [p / a for p, a in rounds]
        out["rounds"] = [{"project": p, "anchor": a, "ratio": p / a} for p, a in rounds]
    else:
        # A value; an anchor beside it is shown, not subtracted.
        per = list(projects)
        out["rounds"] = [{"project": p, "anchor": a, "value": p} for p, a in rounds]
    # Ratio rows carry ratio_*, value rows value_* (and ratio_* null).
    is_ratio = fig["kind"] != "value"
    for key, v in (("median", statistics.median(per)), ("min", min(per)), ("max", max(per))):
        out["ratio_" + key] = v if is_ratio else None
        if not is_ratio:
            out["value_" + key] = v
    if judge == "max":
        judged = max(per)
    elif judge == "every":  # the worst round
        judged = min(per) if op == ">=" else max(per)
    else:
        judged = statistics.median(per)
    out["judged"] = judged
    if target is None:
        out["met"] = None
    else:
        out["met"] = judge_ok(op, judged, target) and (judge != "every" or all(judge_ok(op, v, target) for v in per))
    for key in ("note", "window_s", "stage"):
        if key in fig:
            out[key] = fig[key]
    return out


def lower_is_better(f, v):
    """A figure's ratio or value turned so that lower is better: a rate's
    ratio becomes the ratio of the times (anchor's rate / project's rate)."""
    if v is None:
        return None
    if f["kind"] == "rate":
        return 1 / v if v > 0 else float("inf")
    return v


def chart_row(f):
    """(bar, target line, whisker low, whisker high, unit) of a figure with a
    target, lower is better: a bar left of its line is a met figure."""
    lo = f["ratio_min"] if f["kind"] != "value" else f["value_min"]
    hi = f["ratio_max"] if f["kind"] != "value" else f["value_max"]
    ends = sorted((lower_is_better(f, lo), lower_is_better(f, hi)))
    if f["kind"] == "value":
        unit = f["unit"]
    elif f["kind"] == "rate":
        unit = "x the anchor's time per item"
    else:
        unit = "x the anchor's"
    return lower_is_better(f, f["judged"]), lower_is_better(f, f["target"]), ends[0], ends[1], unit


# ---------------------------------------------------------------- output
def fmt(v, unit=""):
    if v is None:
        return "-"
    a = abs(v)
    s = f"{v:.0f}" if a >= 100 else f"{v:.2f}" if a >= 1 else f"{v:.3f}"
    return s + (" " + unit if unit else "")


def table(figures):
    rows = [("Figure", "Project", "Anchor", "Ratio med (min-max)", "Target", "Verdict")]
    for f in figures:
        if f["kind"] == "value":
            ratio = f"{fmt(f['value_median'])} ({fmt(f['value_min'])}-{fmt(f['value_max'])})"
            if f["judge"] == "max":
                ratio = f"p50 {fmt(f['value_median'])}, max {fmt(f['value_max'])}"
            target = f"{f['op']} {fmt(f['target'])} {f['unit']}" if f["target"] is not None else "-"
        else:
            ratio = f"{f['ratio_median']:.2f}x ({f['ratio_min']:.2f}-{f['ratio_max']:.2f})"
            target = f"{f['op']} {f['target']}x" + (" every round" if f["judge"] == "every" else "")
            if f["target"] is None:
                target = "-"
        verdict = "-" if f["met"] is None else ("met" if f["met"] else "NOT MET")
        rows.append((f["name"], fmt(f["project"], f["unit"]), fmt(f["anchor"], f["unit"] if f["anchor"] is not None else ""),
                     ratio, target, verdict))
    return columns(rows)


def columns(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(len(rows[0]))]
    lines = []
    for n, r in enumerate(rows):
        lines.append(" | ".join(c.ljust(w) for c, w in zip(r, widths)).rstrip())
        if n == 0:
            lines.append("-+-".join("-" * w for w in widths))
    return "\n".join(lines)


def stage_table(stages):
    """The stages of a message, one table per kind of message (the part of
    the name before its first ": ", and the x64 rows apart): median and
    spread of the rounds, and each stage's share of the measured message."""
    groups = {}
    for f in stages:
        prefix, name = f["name"].split(": ", 1)
        x64 = name.endswith(X64_SUFFIX)
        groups.setdefault((prefix, x64), []).append((name, f))
    tables = []
    for (prefix, x64), rows_of in groups.items():
        what = "a counts notification" if prefix == "stage" else prefix[len("stage of "):]
        whole = next((f["value_median"] for name, f in rows_of if "as measured" in name), None)
        rows = [("Stage of " + what + (X64_SUFFIX if x64 else ""), "us per message, median (min-max)",
                 "of the message")]
        for name, f in rows_of:
            share = f"{100 * f['value_median'] / whole:.0f} %" if whole else "-"
            rows.append((name, f"{fmt(f['value_median'])} ({fmt(f['value_min'])}-{fmt(f['value_max'])})", share))
        tables.append(columns(rows))
    return "\n\n".join(tables)


def esc(s):
    return s.replace("&", "&amp;").replace("<", "&lt;").replace(">", "&gt;")


def svg_chart(figures, previous, title):
    """One row per figure with a target, each on its own scale from 0: the
    bar is the figure's ratio to its anchor (rates turned into ratios of
    times) or its value, as judged (the median, the worst round where every
    round must meet the target, the maximum where the maximum is judged);
    the black line is the target; the whisker is the rounds' spread. Lower is
    better on every row, so a bar left of its line is always a met figure.
    A previous run's bar, grey, beneath, on the same scale."""
    prev = {f["name"]: f for f in (previous or [])}
    shown = [f for f in figures if f["target"] is not None]
    left, width, row = 20, 640, 64 if previous else 52
    top = 110
    height = top + row * len(shown) + 20
    out = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{left + width + 460}" height="{height}" '
           f'font-family="sans-serif" font-size="12">',
           f'<rect width="100%" height="100%" fill="white"/>',
           f'<text x="10" y="22" font-size="15" font-weight="bold">{esc(title)}</text>',
           f'<text x="10" y="44" font-weight="bold">x axis, each row on its own scale from 0: the figure as judged, '
           f'lower is better</text>',
           f'<text x="10" y="62" fill="#444">(its ratio to its anchor, a rate\'s as the ratio of the times; or its '
           f'value in its unit); judged on the median unless the row says otherwise</text>',
           f'<text x="10" y="80" fill="#444">black line: the row\'s target; a bar left of it is met (green), right '
           f'of it not met (red); whisker: the spread of the rounds</text>']
    for i, f in enumerate(shown):
        y = top + i * row
        bar, line, lo, hi, unit = chart_row(f)
        p = prev.get(f["name"])
        pbar = chart_row(p)[0] if p and p.get("target") is not None and "judged" in p else None
        scale = max(v for v in (bar, line, hi, pbar) if v is not None and v != float("inf")) * 1.15 or 1.0
        x = lambda v: left + width * min(max(v, 0.0), scale) / scale
        how = {"every": ", judged on its worst round", "max": ", judged on its maximum"}.get(f["judge"], "")
        out.append(f'<text x="{left}" y="{y + 12}">{esc(f["name"] + how)}</text>')
        color = "#2a9d4b" if f["met"] else "#d1372e"
        out.append(f'<rect x="{left}" y="{y + 18}" width="{x(bar) - left:.1f}" height="14" fill="{color}"/>')
        out.append(f'<line x1="{x(lo):.1f}" y1="{y + 25}" x2="{x(hi):.1f}" y2="{y + 25}" stroke="black"/>'
                   f'<line x1="{x(lo):.1f}" y1="{y + 20}" x2="{x(lo):.1f}" y2="{y + 30}" stroke="black"/>'
                   f'<line x1="{x(hi):.1f}" y1="{y + 20}" x2="{x(hi):.1f}" y2="{y + 30}" stroke="black"/>')
        out.append(f'<line x1="{x(line):.1f}" y1="{y + 14}" x2="{x(line):.1f}" y2="{y + 36}" stroke="black" '
                   f'stroke-width="2"/>')
        more = " ▶" if bar > scale else ""
        out.append(f'<text x="{left + width + 8}" y="{y + 30}">{fmt(bar)}{more} (target {fmt(line)}) {esc(unit)}, '
                   f'{"met" if f["met"] else "not met"}</text>')
        out.append(f'<text x="{left}" y="{y + 46}" fill="#888" font-size="10">0</text>'
                   f'<text x="{left + width}" y="{y + 46}" fill="#888" font-size="10" text-anchor="end">'
                   f'{fmt(scale)}</text>')
        if pbar is not None:
            out.append(f'<rect x="{left}" y="{y + 36}" width="{x(pbar) - left:.1f}" height="6" fill="#999"/>'
                       f'<text x="{left + width + 8}" y="{y + 46}" fill="#666">{fmt(pbar)} before</text>')
    out.append("</svg>")
    return "\n".join(out)


# ---------------------------------------------------------------- idle rows
# (idle process, row label, anchor process, anchor label, switches target):
# each idle endpoint against the half of a minimal pair that does its work.
# The host's timer checks the service's window each second (IsWindow), so the
# host is judged against the client that checks its peer's window as well;
# the plain client stays as a reference row.
IDLE_ROWS = (
    ("rezidodora.exe", "idle reference service", "rez_bench_pair_server.exe", "minimal pair's server", 1.05),
    ("rez_bench.exe", "idle connected host", "rez_bench_check_client.exe", "minimal client with IsWindow", 1.05),
    ("rez_bench.exe", "idle connected host, against the plain minimal client", "rez_bench_pair_client.exe",
     "minimal pair's client", None),
)
IDLE_CPU_TARGETS = {"rez_bench.exe": 0.04}


def idle_figures(windows, busiest_threads):
    """The idle rows from the windows ({name: (switches/s, % of a core)} per
    window); busiest_threads(name, count) names a process's busiest threads."""
    figs = []
    for proc_name, label, anchor, anchor_label, target in IDLE_ROWS:
        threads = (f"threads, switches/s: {busiest_threads(proc_name, 8)}; "
                   f"the {anchor_label}'s: {busiest_threads(anchor, 8)}")
        figs.append({"name": f"{label}, switches (/proc)", "unit": "/s", "kind": "count", "op": "<=",
                     "target": target, "judge": "median", "anchor": anchor_label,
                     "rounds": [[w[proc_name][0], w[anchor][0]] for w in windows], "note": threads})
        if target is not None:  # the CPU once per process, beside its judged anchor
            figs.append({"name": f"{label}, CPU (/proc)", "unit": "% of a core", "kind": "value", "op": "<=",
                         "target": IDLE_CPU_TARGETS.get(proc_name), "judge": "median", "anchor": anchor_label,
                         "rounds": [[w[proc_name][1], w[anchor][1]] for w in windows]})
    return figs


# ---------------------------------------------------------------- main
def working_set_note(figures, dll):
    debug, total = debug_section_bytes(dll)
    for f in figures:
        if f["name"].startswith("host working set"):
            f["note"] = (f"the DLL maps {total / 2**20:.2f} MiB of sections, {debug / 2**20:.2f} MiB of them .debug*")


def run_x64(args):
    """(summarised figures, notes) of the 64-bit library's parts, or (None, None)."""
    bench_dir = os.path.join(args.x64_build, "bench")
    raw_path = os.path.join(bench_dir, ("results-smoke" if args.smoke else "results") + ".rounds.json")
    if os.path.exists(raw_path):
        os.remove(raw_path)
    parts = X64_PARTS
    if args.only:
        parts = ",".join(p for p in args.only.split(",") if p in X64_PARTS.split(","))
        if not parts:
            return [], []
    cmd = [args.wine64, os.path.join(bench_dir, "rez_bench.exe"), "--out", win_path(raw_path), "--only", parts]
    if args.smoke:
        cmd.append("--smoke")
    env = dict(os.environ, WINEPREFIX=args.x64_prefix, WINEARCH="win64", WINELOADER=args.wine64)
    rc = subprocess.run(cmd, stdin=subprocess.DEVNULL, env=env).returncode
    if rc != 0 or not os.path.exists(raw_path):
        print(f"bench: the x64 rez_bench.exe failed (exit code {rc}); no figures", file=sys.stderr)
        return None, None
    with open(raw_path) as f:
        raw = json.load(f)
    figures = [summarise(f) for f in raw["figures"]]
    working_set_note(figures, os.path.join(args.x64_build, "bin", "REZidodoraAdapter.dll"))
    return figures, raw.get("notes", [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--smoke", action="store_true")
    ap.add_argument("--previous")
    ap.add_argument("--only", help="comma-separated parts of the bench (see rez_bench.exe's usage)")
    ap.add_argument("--x64-build", help="the windows-x64 build tree: its library's rows beside the 32-bit ones")
    ap.add_argument("--x64-prefix", help="the 64-bit Wine prefix of --x64-build")
    ap.add_argument("--wine64", default="/usr/lib/wine/wine64", help="the wine64 loader")
    args = ap.parse_args()
    if args.x64_build and not args.x64_prefix:
        ap.error("--x64-build needs --x64-prefix")
    prefix = os.environ["WINEPREFIX"]
    bench_dir = os.path.join(args.build, "bench")
    stem = "results-smoke" if args.smoke else "results"
    results_path = os.path.join(bench_dir, stem + ".json")
    chart_path = os.path.join(bench_dir, stem + ".svg")
    raw_path = os.path.join(bench_dir, stem + ".rounds.json")
    sync = os.path.join(bench_dir, "sync")
    for leftover in os.listdir(bench_dir):
        if leftover.startswith("sync."):
            os.remove(os.path.join(bench_dir, leftover))
    if os.path.exists(raw_path):
        os.remove(raw_path)
    previous = None
    if args.previous:
        with open(args.previous) as f:
            previous = json.load(f)["figures"]

    started = time.monotonic()
    cmd = ["wine", os.path.join(bench_dir, "rez_bench.exe"), "--out", win_path(raw_path), "--sync", win_path(sync)]
    if args.smoke:
        cmd.append("--smoke")
    if args.only:
        cmd += ["--only", args.only]
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL)
    sampler = Sampler(sync, prefix, proc)
    sampler.start()
    rc = proc.wait()
    sampler.join(5)
    for leftover in os.listdir(bench_dir):
        if leftover.startswith("sync."):
            os.remove(os.path.join(bench_dir, leftover))
    if rc != 0 or not os.path.exists(raw_path):
        print(f"bench: rez_bench.exe failed (exit code {rc}); no figures", file=sys.stderr)
        return 1
    with open(raw_path) as f:
        raw = json.load(f)
    figs, host_notes = raw["figures"], raw.get("notes", [])

    # The idle windows as /proc saw them: switches per second and CPU.
    try:
        windows = sampler.windows()
    except RuntimeError as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1
    idle_wanted = not args.only or "idle" in args.only.split(",")
    if idle_wanted and not windows:
        print("bench: the idle windows were not sampled", file=sys.stderr)
        return 1
    if windows:
        figs += idle_figures(windows, sampler.busiest_threads)
    # Which process the queue replay keeps busy, CPU per start at each count
    # (from /proc; the row at the largest count, the others in its note).
    replay = sampler.replay_cpu()
    if replay:
        sizes = sorted({n for _, n in replay})
        for proc_name, label in (("rez_bench.exe", "host"), ("rezidodora.exe", "service"), ("wineserver", "Wine server")):
            per = {n: [v[proc_name] for (r, m), v in sorted(replay.items()) if m == n and proc_name in v] for n in sizes}
            if per[sizes[-1]]:
                others = ", ".join(f"at {n}: {statistics.median(per[n]):.1f} us" for n in sizes[:-1] if per[n])
                figs.append({"name": f"cause: {label} CPU per replayed start at {sizes[-1]} starts", "unit": "us",
                             "kind": "value", "op": "<=", "target": None, "judge": "median", "anchor": "",
                             "rounds": [[v, None] for v in per[sizes[-1]]],
                             "note": f"medians {others} (from /proc, ready to the last start)"})
    if windows:
        figs.append({"name": "wineserver during the idle windows, wake-ups", "unit": "/s", "kind": "value", "op": "<=",
                     "target": None, "judge": "median", "anchor": "", "rounds": [[w["wineserver"][0], None] for w in windows]})

    figures = [summarise(f) for f in figs]
    working_set_note(figures, os.path.join(args.build, "bin", "REZidodoraAdapter.dll"))
    if args.x64_build:
        figures_x64, notes_x64 = run_x64(args)
        if figures_x64 is None:
            return 1
        figures = beside(figures, figures_x64)
        host_notes += [n + X64_SUFFIX for n in notes_x64]
    seconds = time.monotonic() - started
    run = {"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"), "smoke": args.smoke,
           "seconds": round(seconds, 1), "machine": os.uname().nodename, "cpus": os.cpu_count(),
           "cpus_used": len(os.sched_getaffinity(0))}
    with open(results_path, "w") as f:
        json.dump({"run": run, "figures": figures, "notes": host_notes}, f, indent=1)
    title = f"REZidodoraAdapter bench, {run['date']}" + (" (smoke)" if args.smoke else "")
    with open(chart_path, "w") as f:
        f.write(svg_chart(figures, previous, title))

    stages = [f for f in figures if f.get("stage")]
    print()
    print(table([f for f in figures if not f.get("stage")]))
    if stages:
        print()
        print(stage_table(stages))
    notes = [f"{f['name']}: {f['note']}" for f in figures if "note" in f and not f.get("stage")] + host_notes
    if notes:
        print()
        for n in notes:
            print("  " + n)
    print()
    print(f"bench: results in {results_path}")
    print(f"bench: chart in {chart_path}" + (f" (beside {args.previous})" if args.previous else ""))
    if run["cpus_used"] < run["cpus"]:
        print(f"bench: the Wine processes ran on {run['cpus_used']} of {run['cpus']} CPUs")
    print(f"bench: {seconds:.0f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
