"""The benchmark's results: QPS at fixed recall, ratios to the best peer, the printed table,
``results.json`` and the recall/QPS plot."""
from __future__ import annotations

import json
import os
import platform
from pathlib import Path

TARGETS = (0.90, 0.95, 0.99)

MEMORY_NOTE = (
    "peak_rss_bytes: peak resident set size (VmHWM) of the child process that built the index, which "
    "holds the Python interpreter, NumPy and the base vectors besides the index; build_rss_bytes: that "
    "peak minus the resident size just before the build started, i.e. what the build itself added; "
    "search_rss_bytes: growth of the benchmark process's resident size while it opened the index for "
    "searching (the searcher's graph and codes; approximate, as freed memory is not always returned); "
    "index_bytes (lumek only): what the opened index holds by its own count (GraphIndex.memory_bytes: "
    "graph, codes and exact copies, not the memory-mapped vectors), and bytes_per_vector that over the "
    "base rows")


def frontier(points):
    """The sweep's points that no other point beats at once on recall and QPS, by recall: a point
    with both lower recall and lower QPS than another (a run the machine slowed) is never the one
    to use."""
    kept = [p for p in points
            if not any(q["recall"] >= p["recall"] and q["qps"] >= p["qps"]
                       and (q["recall"] > p["recall"] or q["qps"] > p["qps"]) for q in points)]
    return sorted(kept, key=lambda p: (p["recall"], -p["qps"]))


def qps_at(points, target: float):
    """Highest QPS at recall >= ``target`` on the sweep's recall/QPS frontier: each frontier point
    that reaches it, and the segment between consecutive frontier points that crosses it,
    interpolated linearly. None if the sweep never reaches ``target``."""
    curve = frontier(points)
    best = None
    for p in curve:
        if p["recall"] >= target:
            best = max(best or 0.0, p["qps"])
    for lo, hi in zip(curve, curve[1:]):
        if lo["recall"] < target <= hi["recall"]:
            t = (target - lo["recall"]) / (hi["recall"] - lo["recall"])
            best = max(best or 0.0, lo["qps"] + t * (hi["qps"] - lo["qps"]))
    return best


def summarise(configs: list[dict], baseline: str | None = None):
    """Adds ``qps_at_recall`` to every configuration, and the ratio of its QPS to the fastest
    reference configuration at the same target recall and thread count: the peers (key
    ``ratio_to_best_peer``), or with ``baseline`` the configurations whose family name contains it
    (key ``ratio_to_baseline``). Returns (what the ratios are to, key), or None when there is no
    reference."""
    for c in configs:
        c["qps_at_recall"] = {str(t): qps_at(c["points"], t) for t in TARGETS}
    if baseline is None:
        refs = [c for c in configs if c["engine"] != "lumek"]
        label, key = "best peer", "ratio_to_best_peer"
    else:
        refs = [c for c in configs if baseline in c["family"]]
        label, key = baseline, "ratio_to_baseline"
    if not refs:
        return None
    for c in configs:
        ratios = {}
        for t in TARGETS:
            rivals = [r["qps_at_recall"][str(t)] for r in refs if r["threads"] == c["threads"]]
            rivals = [q for q in rivals if q]
            mine = c["qps_at_recall"][str(t)]
            ratios[str(t)] = mine / max(rivals) if mine and rivals else None
        c[key] = ratios
    return label, key


def _mib(b):
    return f"{b / 2**20:,.0f}" if b is not None else "-"


def table(configs: list[dict], k: int, ratios=None) -> str:
    """The printed table; ``ratios`` is what :func:`summarise` returned."""
    label, key = ratios or (None, None)
    name_w = max([len("configuration")] + [len(c["name"]) for c in configs])
    suffix = f" (x {label})" if ratios else ""
    cell_w = max(9, len(f"QPS@0.90{suffix}"))
    head = f"{'configuration':<{name_w}}  {'build s':>7}  {'peak MiB':>8}  {'B/vector':>8}  " + "  ".join(
        f"{f'QPS@{t:.2f}{suffix}':>{cell_w}}" for t in TARGETS)
    lines = [head, "-" * len(head)]
    for c in configs:
        cells = []
        for t in TARGETS:
            q = c["qps_at_recall"][str(t)]
            cell = f"{q:,.0f}" if q else "not reached"
            if ratios and q:
                r = c[key][str(t)]
                cell += f" ({r:.2f}x)" if r else " (-)"
            cells.append(f"{cell:>{cell_w}}")
        build = f"{c['build_seconds']:.2f}" if c.get("build_seconds") is not None else "-"
        mark = "" if c.get("complete", True) else "  (interrupted)"
        per_vector = f"{c['bytes_per_vector']:,.0f}" if c.get("bytes_per_vector") else "-"
        lines.append(f"{c['name']:<{name_w}}  {build:>7}  {_mib(c.get('peak_rss_bytes')):>8}  {per_vector:>8}  "
                     + "  ".join(cells) + mark)
    lines.append(f"QPS at recall@{k} >= target, interpolated along the ef sweep's recall/QPS frontier"
                 + (f"; ratio to the fastest {'peer' if label == 'best peer' else repr(label) + ' configuration'} "
                    "at the same recall and thread count" if ratios else ""))
    return "\n".join(lines)


def cpu_model() -> str:
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or platform.machine()


def write_json(path: Path, results: dict) -> None:
    tmp = path.with_name(path.name + ".part")
    tmp.write_text(json.dumps(results, indent=1))
    os.replace(tmp, path)


def plot(path: Path, results: dict) -> str | None:
    """Draws recall@k against QPS (log axis), one line per configuration. Returns None when done,
    or the reason it was skipped."""
    try:
        from matplotlib.figure import Figure
        from matplotlib.ticker import FuncFormatter
    except ImportError:
        return "the plot needs the optional package matplotlib: pip install matplotlib (or 'lumek[plot]')"
    configs = [c for c in results["configurations"] if c["points"]]
    if not configs:
        return "no configuration has any point to draw"
    k = results["k"]
    fig = Figure(figsize=(10, 6.5))
    ax = fig.subplots()
    palette = [f"C{i}" for i in range(10)] + ["#444444", "#a0522d", "#2f4f4f", "#9acd32", "#ff1493"]
    families = list(dict.fromkeys(c["family"] for c in configs))
    for c in configs:
        pts = c["points"]
        many = c["threads"] > 1
        ax.plot([p["recall"] for p in pts], [p["qps"] for p in pts],
                color=palette[families.index(c["family"]) % len(palette)],
                linestyle="-" if many else "--", marker="o" if c["engine"] == "lumek" else "s",
                markersize=3.5, linewidth=1.4 if c["engine"] == "lumek" else 1.0, label=c["name"])
    ax.set_yscale("log")
    plain = FuncFormatter(lambda v, _: f"{v:,.0f}")
    ax.yaxis.set_major_formatter(plain)
    ax.yaxis.set_minor_formatter(plain)
    ax.set_xlabel(f"recall@{k}")
    ax.set_ylabel("queries per second (log scale)")
    ds, machine = results["dataset"], results["machine"]
    load = [x for x in machine.get("load_average") or [] if x is not None]
    load = f", load average {max(load):.1f}" if load else ""
    ax.set_title(f"{ds['name']}: {ds['base_rows']:,} x {ds['dim']} base, {ds['queries']:,} queries, {ds['metric']}\n"
                 f"{machine['cpu']}, {machine['cpus']} CPUs{load} (solid: {machine['cpus']} threads, dashed: 1 thread)",
                 fontsize=10)
    ax.annotate("up and to the right is better", xy=(0.98, 0.97), xycoords="axes fraction", ha="right",
                va="top", fontsize=9, color="#555555")
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(fontsize=7, loc="lower left", ncol=2 if len(configs) > 10 else 1)
    fig.savefig(path, dpi=110, bbox_inches="tight")
    return None
